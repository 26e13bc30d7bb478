#pragma once
// The record database of the DNS fuzz targets (records of every type, wildcards included, from a
// record file in the scratch folder, forwarding off) and a worker that answers from it.

#include "FuzzSupport.h"

#include "dns/ZuDNSDatabase.h"
#include "dns/ZuDNSServerWorker.h"

#include <cstring>

namespace fuzz {

inline ZuDNSDatabase& dnsDatabase()
{
    static ZuDNSDatabase* db = [] {
        static const char* const RECORDS =
            "$ORIGIN lan.\n"
            "web IN A 10.0.0.1\nweb IN A 10.0.0.2\nweb IN AAAA 2001:db8::1\n"
            "mail IN MX 10 smtp\ntxt IN TXT \"a long text that runs on\"\n"
            "alias IN CNAME web\n1.0.0.10.in-addr.arpa. IN PTR web\n*.wild IN A 10.0.0.3\n";
        auto* created = new ZuDNSDatabase;
        std::filesystem::path records = scratchFolder() / "dnsrecord.txt";
        writeFile(records, reinterpret_cast<const std::uint8_t*>(RECORDS), std::strlen(RECORDS));
        std::filesystem::path resolver = scratchFolder() / "resolv.conf";
        writeFile(resolver, reinterpret_cast<const std::uint8_t*>("domain lan\n"), 11);
        created->setFiles(records.c_str(), resolver.c_str());
        created->load("false", 3600);
        return created;
    }();
    return *db;
}

// A worker over that database, without a thread, for handleRequest.
inline ZuDNSServerWorker& dnsWorker()
{
    static ZuDNSServerWorker worker;
    static const bool ready = [] {
        worker.init(nullptr, &dnsDatabase(), nullptr, 0);
        return true;
    }();
    (void)ready;
    return worker;
}

}  // namespace fuzz
