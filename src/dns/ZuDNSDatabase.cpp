/*
 * Builds the server's own records and finds them by name. load() fills the identity first, because
 * the forward server and the built-in records are derived from it, and reads the record file last.
 * Each record type has its own table from owner name to a list of records. Lookups return pointers
 * into these tables, so they must not overlap with load() or clear(). A and AAAA lookups fall back
 * to wildcard owners when the exact name is missing.
 */
#include "dns/ZuDNSDatabase.h"

#include "OsNetwork.h"
#include "ZuException.h"
#include "ZuSocketUtils.h"

#include <arpa/inet.h>

ZuDNSDatabase::ZuDNSDatabase()
    : recordFileTime(0)
    , hasWildcards(false)
    , listenAddress(0)
    , recordFilePath(RECORD_FILE)
    , resolverFilePath("/etc/resolv.conf")
{
}

ZuDNSDatabase::~ZuDNSDatabase() = default;

void ZuDNSDatabase::setFiles(const char* recordFile, const char* resolverFile)
{
    recordFilePath = recordFile;
    resolverFilePath = resolverFile;
}

void ZuDNSDatabase::load(const char* forwardTo, int defaultTTL, const char* publicResolver)
{
    readIdentity();
    chooseForwardServer(forwardTo, publicResolver);
    addBuiltInRecords(defaultTTL);
    readRecordFile(defaultTTL);
}

void ZuDNSDatabase::clear()
{
    for (Table* table : {&aTable, &aaaaTable, &ptrTable, &mxTable, &txtTable, &cnameTable})
        table->clear();
}

void ZuDNSDatabase::readIdentity()
{
    // The first active non-loopback address stands for the machine; the name server that DHCP
    // handed out is never taken for our own address (it may share the interface on a router).
    localAddress.clear();
    ownAddresses.clear();
    for (const os::InterfaceAddress& entry : os::interfaceIPv4Addresses()) {
        // Every address is collected for isOwnAddress(), loopback included, before the tests below
        // pick the one that stands for the machine.
        ownAddresses.push_back(entry.address);
        if (entry.loopback || localAddress.length() > 0)
            continue;
        ZuString text;
        ZuSocketUtils::ipAddr2String(entry.address, text);
        if (text.equals("127.0.0.1") || text.equals(dhcpNameServer))
            continue;
        localAddress = text;
    }
    if (localAddress.length() == 0)
        localAddress = "127.0.0.1";
    hostName = os::shortHostName().c_str();
    os::ResolverSettings resolver;
    // When the file cannot be read, the domain and name server of an earlier load stay in use.
    if (os::readResolverSettings(resolverFilePath.c_str(), resolver)) {
        localDomain = resolver.domain.c_str();
        dhcpNameServer = resolver.nameServer.c_str();
    }
}

bool ZuDNSDatabase::isOwnAddress(std::uint32_t address) const
{
    if (listenAddress != 0)
        return address == listenAddress;
    // The whole 127.0.0.0/8 network is this machine, whatever interfaces it lists.
    if ((ntohl(address) >> 24) == 127)
        return true;
    for (std::uint32_t own : ownAddresses) {
        if (own == address)
            return true;
    }
    return false;
}

void ZuDNSDatabase::chooseForwardServer(const char* forwardTo, const char* publicResolver)
{
    // The setting comes before the DHCP name server, and that before the public resolver. "false"
    // is tested last, on whichever was chosen, so a setting of "false" switches forwarding off
    // even when DHCP named a server.
    forwardServer = dhcpNameServer;
    if (forwardTo != nullptr && forwardTo[0] != 0)
        forwardServer = forwardTo;
    else if (forwardServer.length() == 0)
        forwardServer = publicResolver != nullptr ? publicResolver : "";
    if (forwardServer.equals("false"))
        forwardServer.clear();
}

void ZuDNSDatabase::addBuiltInRecords(int defaultTTL)
{
    // A domain kept from an earlier load (resolv.conf gone since) already carries its dot.
    if (localDomain.length() > 0 && localDomain[localDomain.length() - 1] != '.')
        localDomain.append(".");
    _SDNSRecord record;
    record.ttl = defaultTTL;
    ZuString key;
    if (localDomain.length() > 0 && dhcpNameServer.length() > 0) {
        record.ipv4 = static_cast<std::uint32_t>(ZuSocketUtils::ipAddr2NBO(dhcpNameServer));
        // Assigned, not appended, so a second load without clear() does not double the built-in
        // record.
        aTable[static_cast<const char*>(localDomain)] = RecordList{record};
        _SDNSRecord pointer;
        pointer.ttl = defaultTTL;
        pointer.data = localDomain;
        reverseName(dhcpNameServer, key);
        ptrTable[static_cast<const char*>(key)] = RecordList{pointer};
    }
    // Without a domain the name still ends in "." like every question's name, so that the
    // machine's own name answers as its address answers in reverse.
    fullName = hostName;
    fullName.append(".");
    fullName.append(localDomain);
    record.ipv4 = static_cast<std::uint32_t>(ZuSocketUtils::ipAddr2NBO(localAddress));
    aTable[static_cast<const char*>(fullName)] = RecordList{record};
    _SDNSRecord pointer;
    pointer.ttl = defaultTTL;
    pointer.data = fullName;
    reverseName(localAddress, key);
    ptrTable[static_cast<const char*>(key)] = RecordList{pointer};
}

// The first record of a name creates its list; later ones follow in the order they were added.
void ZuDNSDatabase::append(Table& table, const ZuString& name, const _SDNSRecord& record)
{
    table[static_cast<const char*>(name)].push_back(record);
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::find(const Table& table, const char* name)
{
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

// The dot that ends the first label of a question's name: an escaped dot ("\.") is part of the
// label.
std::size_t ZuDNSDatabase::firstLabelEnd(const std::string& name)
{
    // For a\.b.lan. the result is 4, since the backslash skips the dot at 2. A backslash at the
    // very end runs past the text and gives npos.
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\')
            ++i;
        else if (name[i] == '.')
            return i;
    }
    return std::string::npos;
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::findWithWildcards(const Table& table,
                                                                  const char* name) const
{
    const RecordList* found = find(table, name);
    // An exact owner wins over any wildcard, and without wildcard owners the walk below is spared.
    if (found != nullptr || !hasWildcards)
        return found;
    // a.b.lan. tries *.b.lan., then *.lan.; "*." alone is never tried.
    std::string rest(name);
    std::string key;
    for (;;) {
        std::size_t dot = firstLabelEnd(rest);
        if (dot == std::string::npos)
            return nullptr;
        // Each pass drops one label, so the longest matching wildcard is found first and the loop
        // ends when no label is left. The name lan. itself leaves nothing and does not match
        // *.lan. either.
        rest.erase(0, dot + 1);
        if (rest.empty())
            return nullptr;
        key = "*." + rest;
        found = find(table, key.c_str());
        if (found != nullptr)
            return found;
    }
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::lookupA(const char* name) const
{
    return findWithWildcards(aTable, name);
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::lookupAAAA(const char* name) const
{
    return findWithWildcards(aaaaTable, name);
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::lookupPTR(const char* name) const
{
    return find(ptrTable, name);
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::lookupMX(const char* name) const
{
    return find(mxTable, name);
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::lookupTXT(const char* name) const
{
    return find(txtTable, name);
}

const ZuDNSDatabase::RecordList* ZuDNSDatabase::lookupCNAME(const char* name) const
{
    return find(cnameTable, name);
}

bool ZuDNSDatabase::hasName(const char* name) const
{
    for (const RecordList* records : {lookupA(name), lookupAAAA(name), lookupPTR(name), lookupMX(name),
                                      lookupTXT(name), lookupCNAME(name)}) {
        // An owner with an empty list counts as having no records.
        if (records != nullptr && !records->empty())
            return true;
    }
    return false;
}

bool ZuDNSDatabase::qualifyName(ZuString& name, const ZuString& origin)
{
    bool relative = name.length() == 0 || name[name.length() - 1] != '.';
    if (relative && origin.length() > 0) {
        name.append(".");
        name.append(origin);
    }
    std::string text(static_cast<const char*>(name), name.length());
    std::size_t begin = text.find_first_not_of(" \t\r.");
    // Nothing but blanks and dots is left, as for the name "." alone, so the result is an empty
    // name.
    if (begin == std::string::npos) {
        name.clear();
        return relative;
    }
    std::size_t end = text.find_last_not_of(" \t\r.");
    name = text.substr(begin, end - begin + 1).c_str();
    return relative;
}

void ZuDNSDatabase::reverseName(const char* dotted, ZuString& out)
{
    // The labels of the address in reverse order: 10.0.0.7 gives 7.0.0.10.in-addr.arpa.
    std::string text(dotted);
    std::string result;
    std::size_t end = text.size();
    for (std::size_t dot = text.rfind('.'); dot != std::string::npos; dot = text.rfind('.', dot - 1)) {
        result.append(text, dot + 1, end - dot - 1).append(".");
        end = dot;
        // With the dot at 0, dot - 1 would wrap to npos and rfind would start again from the end,
        // without ever finishing.
        if (dot == 0)
            break;
    }
    // Adds the first label, or the whole text when it has no dot. The text is not checked to be an
    // address.
    result.append(text, 0, end).append(".in-addr.arpa.");
    out = result.c_str();
}

void ZuDNSDatabase::throwParseError(const char* message, int line)
{
    // The message names RECORD_FILE even when setFiles() chose another path.
    throw ZuException(ZuFormattedString("%s (Line %i): %s", RECORD_FILE, line, message), -1);
}
