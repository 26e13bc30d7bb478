#pragma once
// ZuDNSDatabase: every record the DNS server answers by itself. It is filled from the machine's
// identity (its IPv4 address, host name, and the domain and name server of /etc/resolv.conf),
// which gives a handful of built-in records, and from the zone-like record file
// cfg/dnsrecord.txt. It also decides to which upstream name server unanswered questions go.
//
// Owner names are keys in lower case exactly as the file rules build them (a name qualified with
// an origin that ends in "." keeps that dot). Not thread-safe: the DNS server changes the
// database only while none of its workers reads it.

#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class ZuDNSDatabase {
public:
    // One record, held by value in the lists.
    struct _SDNSRecord {
        ZuString data;             // CNAME, PTR, MX: target name in lower case; TXT: the text
        std::uint32_t ipv4 = 0;    // A: network byte order
        unsigned char ipv6[16] = {};
        std::uint16_t preference = 0;  // MX
        int ttl = 0;
    };
    using RecordList = std::vector<_SDNSRecord>;

    static constexpr const char* RECORD_FILE = "cfg/dnsrecord.txt";

    ZuDNSDatabase();
    ZuDNSDatabase(const ZuDNSDatabase&) = delete;
    ZuDNSDatabase& operator=(const ZuDNSDatabase&) = delete;
    ~ZuDNSDatabase();

    // Reads the machine identity, chooses the forward server (forwardTo: the dnsForwardTo
    // setting, may be null or empty; "false" switches forwarding off; publicResolver: the server
    // used when nothing else names one, "false" or empty for none), adds the built-in records and
    // then the records of the record file. Adds to what the tables hold. Throws ZuException
    // "cfg/dnsrecord.txt (Line %i): %s" for a bad file line; the records before it stay.
    void load(const char* forwardTo, int defaultTTL, const char* publicResolver = nullptr);
    // Empties the six record tables (the identity stays).
    void clear();
    // True when the record file exists and was modified after the last load that found it.
    bool recordFileChanged() const;

    // The records of an owner name (lower case, as keyed), or null. A and AAAA follow wildcard
    // owners ("*.rest.") when the file has any. The list stays valid until the next clear/load.
    const RecordList* lookupA(const char* name) const;
    const RecordList* lookupAAAA(const char* name) const;
    const RecordList* lookupPTR(const char* name) const;
    const RecordList* lookupMX(const char* name) const;
    const RecordList* lookupTXT(const char* name) const;
    const RecordList* lookupCNAME(const char* name) const;
    // True when any table holds records of the name (wildcard owners included): the name is
    // this server's, so a type it has no records of has no answer, and is not asked upstream.
    bool hasName(const char* name) const;

    bool hasForwardServer() const { return forwardServer.length() > 0; }
    const ZuString& getForwardServer() const { return forwardServer; }
    // The address (network order) the DNS server listens on; 0 (the default) for every local
    // address.
    void setListenAddress(std::uint32_t address) { listenAddress = address; }
    // True when the DNS server listens on address (network order): forwarding there would send
    // questions back to this server. With every local address that is the loopback network and
    // each address the interfaces had at the last load.
    bool isOwnAddress(std::uint32_t address) const;

    const ZuString& getLocalAddress() const { return localAddress; }
    // The host name and the domain, or the host name and "." without a domain.
    const ZuString& getFullName() const { return fullName; }

    // Appends "." and origin to a relative name (result true; nothing is appended to a name that
    // ends in "." or when the origin is empty), then trims blanks, tabs, CRs and dots from both
    // ends, so stored target names carry no final dot.
    static bool qualifyName(ZuString& name, const ZuString& origin);
    // The reverse-lookup name of a dotted IPv4 text: 10.0.0.7 gives 7.0.0.10.in-addr.arpa.
    static void reverseName(const char* dotted, ZuString& out);
    // Throws ZuException "cfg/dnsrecord.txt (Line <line>): <message>" (id -1).
    [[noreturn]] static void throwParseError(const char* message, int line);

    // For tests: the record file and the resolver file read by load (defaults: RECORD_FILE and
    // /etc/resolv.conf).
    void setFiles(const char* recordFile, const char* resolverFile);

private:
    using Table = std::unordered_map<std::string, RecordList>;
    struct FileState;

    void readIdentity();
    void chooseForwardServer(const char* forwardTo, const char* publicResolver);
    void addBuiltInRecords(int defaultTTL);
    void readRecordFile(int defaultTTL);
    void addRecordLine(FileState& state, const std::string& line, int number);
    void addRecord(FileState& state, const std::vector<std::string>& fields,
                   const std::string& text, int ttl, int number);
    static void append(Table& table, const ZuString& name, const _SDNSRecord& record);
    static const RecordList* find(const Table& table, const char* name);
    static std::size_t firstLabelEnd(const std::string& name);
    const RecordList* findWithWildcards(const Table& table, const char* name) const;

    Table aTable;
    Table aaaaTable;
    Table ptrTable;
    Table mxTable;
    Table txtTable;
    Table cnameTable;
    ZuString localDomain;
    ZuString hostName;
    ZuString dhcpNameServer;
    ZuString forwardServer;
    ZuString localAddress;
    ZuString fullName;
    std::uint64_t recordFileTime;  // modification time in nanoseconds, 0 before a load found it
    bool hasWildcards;
    std::vector<std::uint32_t> ownAddresses;
    std::uint32_t listenAddress;
    std::string recordFilePath;
    std::string resolverFilePath;
};
