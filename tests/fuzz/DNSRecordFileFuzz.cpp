// Fuzz target: the DNS record file (ZuDNSDatabase::load of cfg/dnsrecord.txt) and answers made
// from what it loaded.
//
// Input: the record file. A bad line may end the load with its error; either way every query
// for the names the file most likely holds is answered in one response of at most 512 bytes.

#include "FuzzSupport.h"

#include "dns/ZuDNSDatabase.h"
#include "dns/ZuDNSServerWorker.h"

#include "ZuException.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> query(const char* name, unsigned type)
{
    std::vector<unsigned char> out = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const char* p = name;
    while (*p != 0) {
        const char* dot = std::strchr(p, '.');
        std::size_t n = dot != nullptr ? static_cast<std::size_t>(dot - p) : std::strlen(p);
        out.push_back(static_cast<unsigned char>(n));
        out.insert(out.end(), p, p + n);
        p += n + (dot != nullptr ? 1 : 0);
    }
    out.insert(out.end(), {0, 0, static_cast<unsigned char>(type), 0, 1});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::filesystem::path records = fuzz::scratchFolder() / "dnsrecord.txt";
    std::filesystem::path resolver = fuzz::scratchFolder() / "resolv.conf";
    fuzz::writeFile(records, data, size);
    fuzz::writeFile(resolver, reinterpret_cast<const std::uint8_t*>("domain lan\n"), 11);
    ZuDNSDatabase database;
    database.setFiles(records.c_str(), resolver.c_str());
    try {
        database.load("false", 3600);
    } catch (ZuException& e) {
        fuzz::require(std::strncmp(e.getMessage(), "cfg/dnsrecord.txt (Line ", 24) == 0, "error text",
                      e.getMessage());
    }
    ZuDNSServerWorker worker;
    worker.init(nullptr, &database, nullptr, 0);
    const char* names[] = {"web.lan", "lan", "a.b.lan", "x.example", "1.0.0.10.in-addr.arpa"};
    const unsigned types[] = {1, 28, 5, 12, 15, 16};
    for (const char* name : names) {
        for (unsigned type : types) {
            std::vector<unsigned char> q = query(name, type);
            int responses = 0;
            worker.handleRequest(q.data(), static_cast<int>(q.size()), [&responses](const unsigned char*, int n) {
                fuzz::require(n >= 12 && n <= 512, "response size");
                ++responses;
            });
            fuzz::require(responses == 1, "not exactly one response");
        }
    }
    return 0;
}
