/*
 * Turns the two comma lists of hosts into listener settings, resolving names but starting no
 * listener. Both lists are first cut into entries with a final port, HTTP before HTTPS; the ports
 * taken by "all" are then gathered, and a last pass resolves each entry, drops what is already
 * covered and fills the plan. That order decides which of two clashing entries survives. A bad
 * port ends the planning with an exception, while empty or covered entries cost only a warning.
 */
#include "runtime/ListenerPlan.h"

#include "runtime/CorvaneControl.h"
#include "runtime/DecimalText.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"
#include "ZuSocket.h"
#include "ZuSocketUtils.h"
#include "ZuStringTokenizer.h"

#include <arpa/inet.h>

#include <set>
#include <string>

namespace {

// One list entry before its name is resolved; port is already final, either the entry's own or the
// configured one.
struct Entry {
    bool https = false;
    ZuString host;
    int port = 0;
};

bool isIpv6Literal(const char* text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text, &address) == 1;
}

void warn(CorvaneControl* control, const ZuString& text)
{
    if (control != nullptr)
        control->log(text, 1, nullptr);
}

// Both tests are needed: decimalValue alone would read "80x" as 80, while digits alone would let
// 70000 through. An overlong number saturates at INT_MAX and so fails the range test too.
int portOf(const ZuString& portText, const ZuString& host)
{
    int port = decimalValue(portText);
    if (!isDecimalNumber(portText) || port < 1 || port > 65535)
        throw ZuException(ZuFormattedString("Invalid port \"%s\" of host %s: a port must lie "
                                            "between 1 and 65535",
                                            static_cast<const char*>(portText),
                                            static_cast<const char*>(host)),
                          -1);
    return port;
}

// Cuts one list entry into host and port text.
void splitEntry(const ZuString& piece, ZuString& host, ZuString& portText)
{
    // This test comes first because an address such as "::1" is full of colons and the split below
    // would cut it apart. portText stays empty, so the configured port applies.
    if (isIpv6Literal(piece)) {
        host = piece;
        return;
    }
    int bracket = piece.indexOf("]");
    if (bracket >= 0) {
        // For "[::1]:8080" the bracket is at index 4: the host becomes "::1", the rest is ":8080",
        // and trimming the colon leaves "8080".
        piece.substring(1, static_cast<ZuULong>(bracket), host);
        piece.substring(static_cast<ZuULong>(bracket) + 1, portText);
        portText.trim(':');
        portText.trim();
        return;
    }
    // Without a colon the whole piece is the host and portText stays empty.
    if (!piece.split(":", host, portText, true))
        host = piece;
}

// The first five entries of one list, empty ones skipped with a warning.
void collectEntries(const ServerCFG& cfg, bool https, bool sameLists, CorvaneControl* control,
                    std::vector<Entry>& entries)
{
    const ZuString& list = https ? cfg.httpsHost : cfg.httpHost;
    std::vector<ZuString> pieces;
    ZuStringTokenizer tokens(list, ",", true);
    while (tokens.hasMoreElements())
        pieces.emplace_back(tokens.nextValue());
    // When the tokenizer yields nothing, the whole list counts as one entry. An empty list thus
    // becomes a single empty entry, which the loop below skips with the warning.
    if (pieces.empty()) {
        ZuString whole(list);
        pieces.push_back(whole.trim());
    }
    // The cut comes before empty entries are skipped, so an empty entry uses up one of the five
    // places.
    if (pieces.size() > static_cast<std::size_t>(ListenerPlan::MAX_PER_KIND))
        pieces.resize(ListenerPlan::MAX_PER_KIND);
    for (const ZuString& piece : pieces) {
        if (piece.length() == 0) {
            warn(control, ZuFormattedString("Warning: empty entry in the host list \"%s\" skipped",
                                            static_cast<const char*>(list)));
            continue;
        }
        Entry entry;
        entry.https = https;
        ZuString portText;
        splitEntry(piece, entry.host, portText);
        // When both lists are equal, a port in an entry belongs to HTTP. "a:8080" in both gives
        // HTTP on 8080 and HTTPS on httpsPort; using 8080 twice would make the HTTPS entry a
        // duplicate.
        if (https)
            entry.port = portText.length() == 0 || sameLists ? cfg.httpsPort
                                                             : portOf(portText, entry.host);
        else
            entry.port = portText.length() > 0 ? portOf(portText, entry.host) : cfg.httpPort;
        entries.push_back(entry);
    }
}

// Fills address text and host name of settings from the resolved socket address.
void resolveNames(const ZuSocket& socket, UniversalServerCFG& settings)
{
    if (socket.isIPV6()) {
        in6_addr address = socket.getIpAddressIPV6();
        // The unspecified address names no particular host, so the one found for the empty host
        // name replaces it in the texts. settings.host keeps what the list said.
        if (IN6_IS_ADDR_UNSPECIFIED(&address))
            ZuSocketUtils::resolveHost("", address, settings.portText);
        ZuSocketUtils::ipAddr2String(address, settings.addressText);
        try {
            ZuSocketUtils::resolveIpAddress(address, settings.hostName, settings.port);
        } catch (ZuUnknownHostException&) {
            settings.hostName.clear();
        }
    } else {
        ZuULong address = socket.getIpAddress();
        if (address == 0)
            address = ZuSocketUtils::resolveHost("");
        ZuSocketUtils::ipAddr2String(address, settings.addressText);
        try {
            // A failed reverse lookup is no error: the name is cleared and the address text takes
            // its place at the end.
            ZuSocketUtils::resolveIpAddress(address, settings.hostName, settings.port);
        } catch (ZuUnknownHostException&) {
            settings.hostName.clear();
        }
    }
    if (settings.hostName.length() == 0)
        settings.hostName = settings.addressText;
}

}  // namespace

ListenerPlan planListeners(const ServerCFG& cfg, CorvaneControl* control)
{
    bool sameLists = cfg.httpHost.equals(cfg.httpsHost);
    std::vector<Entry> entries;
    collectEntries(cfg, false, sameLists, control, entries);
    if (!cfg.noHTTPS)
        collectEntries(cfg, true, sameLists, control, entries);

    // "all" listens on every IPv4 address of its port: a second bind there would fail.
    std::set<int> allPorts;
    for (const Entry& entry : entries) {
        if (entry.host.equals("all"))
            allPorts.insert(entry.port);
    }

    ListenerPlan plan;
    std::set<std::string> keys;
    for (const Entry& entry : entries) {
        bool all = entry.host.equals("all");
        UniversalServerCFG settings;
        settings.host = entry.host;
        settings.port = entry.port;
        settings.portText = ZuFormattedString("%u", static_cast<unsigned>(entry.port));
        settings.ssl = entry.https;
        settings.recvTimeout = static_cast<ZuULong>(cfg.receive_timeout);
        // With 0 the backlog keeps the value UniversalServerCFG starts with.
        if (cfg.listen_backlog > 0)
            settings.backlog = cfg.listen_backlog;
        settings.maxConnections = cfg.max_connections;
        settings.maxPerAddress = cfg.max_connections_per_address;
        settings.maxQueued = cfg.max_queued_requests;
        settings.minSendRate = static_cast<ZuULong>(cfg.min_send_rate);
        settings.maxSpool = static_cast<std::uint64_t>(cfg.max_spool);
        settings.maxSpoolPerAddress = static_cast<std::uint64_t>(cfg.max_spool_per_address);
        settings.eventLoops = cfg.event_loops;
        ZuSocket socket(all ? "" : static_cast<const char*>(entry.host), entry.port, false);
        // The "all" entry must be exempt, since its own port is in the set. IPv6 entries stay, as
        // "all" covers IPv4 only.
        if (!all && !socket.isIPV6() && allPorts.count(entry.port) > 0) {
            warn(control, ZuFormattedString("Warning: host %s skipped, \"all\" listens on every "
                                            "address of port %u",
                                            static_cast<const char*>(entry.host),
                                            static_cast<unsigned>(entry.port)));
            continue;
        }
        resolveNames(socket, settings);
        // The key uses the resolved address, so two names of one address on the same port give one
        // listener. HTTP entries come first and win such a clash against HTTPS; the later entry is
        // dropped without a warning.
        std::string key = std::string(settings.addressText) + ":" + std::string(settings.portText);
        if (!keys.insert(key).second)
            continue;
        (entry.https ? plan.https : plan.http).push_back(settings);
    }
    return plan;
}
