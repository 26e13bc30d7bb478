/*
 * Loads small record and resolver files into a ZuDNSDatabase and compares what the lookups then
 * return. Most tests go the same way: loadDatabase() writes the files into a temporary folder,
 * points the database at them and loads it, and found() turns the records of one type and name
 * into short texts that can be compared as a list. Databases and folders are local to a test or a
 * table case, so no records carry over. The rest covers load errors, the records made from the
 * machine's own identity, the choice of the forward server, file changes and the name helpers.
 */
#include "dns/ZuDNSDatabase.h"

#include "DnsTestSupport.h"

#include "ZuException.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using dnstest::loadDatabase;
using dnstest::TempFolder;

namespace {

// The record holds the address in network byte order, which is what in_addr expects, so no bytes
// are swapped.
std::string ipv4Text(std::uint32_t address)
{
    char text[INET_ADDRSTRLEN];
    in_addr a{address};
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

std::string ipv6Text(const unsigned char* address)
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, address, text, sizeof text);
}

// What a lookup gives, one text per record: "<data>|<ttl>", the address for A and AAAA, and
// "<preference> <exchange>" for MX.
std::vector<std::string> found(const ZuDNSDatabase& db, const std::string& type, const std::string& name)
{
    // The final branch takes every type text not named before it, so a misspelt type in a test
    // would silently look up CNAME records.
    const ZuDNSDatabase::RecordList* list = type == "A"      ? db.lookupA(name.c_str())
                                            : type == "AAAA" ? db.lookupAAAA(name.c_str())
                                            : type == "MX"   ? db.lookupMX(name.c_str())
                                            : type == "TXT"  ? db.lookupTXT(name.c_str())
                                            : type == "PTR"  ? db.lookupPTR(name.c_str())
                                                             : db.lookupCNAME(name.c_str());
    std::vector<std::string> out;
    // A name without records gives a null list, which the tests see as an empty Found.
    if (list == nullptr)
        return out;
    for (const ZuDNSDatabase::_SDNSRecord& r : *list) {
        // TXT, PTR and CNAME data is copied by its stored length, so a zero byte inside it would
        // show up in the comparison; MX data is read as a C string.
        std::string data = type == "A"    ? ipv4Text(r.ipv4)
                           : type == "AAAA" ? ipv6Text(r.ipv6)
                           : type == "MX"   ? std::to_string(r.preference) + " " + static_cast<const char*>(r.data)
                                            : std::string(static_cast<const char*>(r.data), r.data.length());
        out.push_back(data + "|" + std::to_string(r.ttl));
    }
    return out;
}

using Found = std::vector<std::string>;

TEST(ZuDNSDatabaseTest, RecordLinesOfEveryTypeAndTheirSkips)
{
    struct Case {
        const char* line;
        const char* type;
        const char* key;
        Found expected;
    };
    // Keys are full names in lower case with a final dot, while names inside the data have lost
    // theirs: "smtp" becomes "smtp.example.com". A line without its own TTL gets the default 3600,
    // and an MX without a preference gets 0. An expected {} means that the line was skipped
    // without an error; {"|3600"} means one record with empty data, as for TXT text outside
    // quotes.
    const Case cases[] = {
        {"web IN A 10.0.0.1", "A", "web.example.com.", {"10.0.0.1|3600"}},
        {"web6 60 IN AAAA 2001:db8::1", "AAAA", "web6.example.com.", {"2001:db8::1|60"}},
        {"t2 IN 60 A 10.0.0.2", "A", "t2.example.com.", {"10.0.0.2|60"}},
        {"Upper IN A 10.0.0.3", "A", "upper.example.com.", {"10.0.0.3|3600"}},
        {"abs.other. IN A 10.0.0.4", "A", "abs.other.", {"10.0.0.4|3600"}},
        {"@ IN A 10.0.0.5", "A", "example.com.", {"10.0.0.5|3600"}},
        {"mail IN MX 10 smtp", "MX", "mail.example.com.", {"10 smtp.example.com|3600"}},
        {"mail0 IN MX Smtp.Other.", "MX", "mail0.example.com.", {"0 smtp.other|3600"}},
        {"mx IN MX mail.x. ; note", "MX", "mx.example.com.", {"0 ; note.example.com|3600"}},
        {"txt IN TXT \"x y\" \"z\"", "TXT", "txt.example.com.", {"x yz|3600"}},
        {"esc IN TXT \"a\\\"b\\tc\\\\\"", "TXT", "esc.example.com.", {"a\"b\tc\\|3600"}},
        {"cm IN TXT \"v;w\" ; comment", "TXT", "cm.example.com.", {"v;w|3600"}},
        {"bare IN TXT plain", "TXT", "bare.example.com.", {"|3600"}},
        {"ptr IN PTR Host", "PTR", "ptr.example.com.", {"host.example.com|3600"}},
        {"alias IN CNAME web.other.", "CNAME", "alias.example.com.", {"web.other|3600"}},
        {"low IN a 10.0.0.9", "A", "low.example.com.", {}},
        {"ch CH A 10.0.0.9", "A", "ch.example.com.", {}},
        {"bad IN A 300.1.1.1", "A", "bad.example.com.", {}},
        {"zero IN A 0.0.0.0", "A", "zero.example.com.", {}},
        {"short IN A 10.1", "A", "short.example.com.", {}},
        {"bad6 IN AAAA 10.0.0.1", "AAAA", "bad6.example.com.", {}},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        ZuDNSDatabase db;
        // The origin line makes relative owners such as "web" end in example.com., and "@" stand
        // for example.com. itself.
        std::string file = std::string("$ORIGIN example.com.\n") + c.line + "\n";
        loadDatabase(db, folder, file.c_str());
        EXPECT_EQ(found(db, c.type, c.key), c.expected) << c.line;
    }
}

TEST(ZuDNSDatabaseTest, TtlAndOriginDirectivesApplyToTheLinesAfterThem)
{
    TempFolder folder;
    ZuDNSDatabase db;
    // Blanks and carriage returns around a line do not matter, and "$TTL = 30" works like "$TTL
    // 30". The lines before any directive use the default TTL and the first search domain, lan.
    // "$ORIGIN ." leads back to that domain, so y becomes y.lan. and not y., and it keeps the TTL
    // of 30 set earlier.
    loadDatabase(db, folder,
                 "; zone of the tests\r\n"
                 "\t before IN A 10.0.0.1 \r\n"
                 "$TTL 120\n"
                 "after IN A 10.0.0.2\n"
                 "own 60 IN A 10.0.0.3\n"
                 "$TTL = 30\n"
                 "$ORIGIN other.\n"
                 "x IN A 10.0.0.4\n"
                 "$ORIGIN .\n"
                 "y IN A 10.0.0.5\n",
                 "search lan home\n");
    EXPECT_EQ(found(db, "A", "before.lan."), Found{"10.0.0.1|3600"});
    EXPECT_EQ(found(db, "A", "after.lan."), Found{"10.0.0.2|120"});
    EXPECT_EQ(found(db, "A", "own.lan."), Found{"10.0.0.3|60"});
    // The directives act separately: the new origin leaves the TTL of 30 in force.
    EXPECT_EQ(found(db, "A", "x.other."), Found{"10.0.0.4|30"});
    EXPECT_EQ(found(db, "A", "y.lan."), Found{"10.0.0.5|30"});
}

// A fresh installation has no record of its own; the file's examples, once their ";" is
// removed, give the records they say.
TEST(ZuDNSDatabaseTest, TheShippedRecordFileHasNoRecordAndItsExamplesWork)
{
    std::ifstream in(CORVANE_TEST_SOURCE_DIR "/../dist/cfg/dnsrecord.txt");
    ASSERT_TRUE(in.good());
    std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string examples;
    std::size_t start = 0;
    while (start < shipped.size()) {
        std::size_t end = shipped.find('\n', start);
        // Without a final newline end is npos, and substr() then takes the rest of the text.
        std::string line = shipped.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? shipped.size() : end + 1;
        // An example has its text right after the ";", while prose has a blank there. This layout
        // of the shipped file decides what is tested, so an example written as "; name" would be
        // left out.
        if (line.size() > 1 && line[0] == ';' && line[1] != ' ')
            examples += line.substr(1) + "\n";
    }
    TempFolder folder;
    ZuDNSDatabase db;
    loadDatabase(db, folder, shipped.c_str(), "search lan\n");
    EXPECT_EQ(found(db, "A", "nas.lan."), Found{});
    EXPECT_EQ(found(db, "A", "nas.example.lan."), Found{});

    ZuDNSDatabase sample;
    // This overwrites the record file of the first database in the same folder, which does no harm
    // because that one has already been loaded and checked.
    loadDatabase(sample, folder, examples.c_str(), "search lan\n");
    EXPECT_EQ(found(sample, "A", "nas.example.lan."), Found{"192.168.1.20|3600"});
    EXPECT_EQ(found(sample, "AAAA", "nas.example.lan."), Found{"fd00::20|3600"});
    EXPECT_EQ(found(sample, "CNAME", "www.example.lan."), Found{"nas.example.lan|300"});
    EXPECT_EQ(found(sample, "A", "mail.example.lan."), Found{"192.168.1.25|3600"});
    EXPECT_EQ(found(sample, "MX", "example.lan."), Found{"10 mail.example.lan|3600"});
    EXPECT_EQ(found(sample, "TXT", "example.lan."), Found{"v=spf1 mx -all|3600"});
    EXPECT_EQ(found(sample, "PTR", "20.1.168.192.in-addr.arpa."), Found{"nas.example.lan|3600"});
}

TEST(ZuDNSDatabaseTest, WithoutDomainOrOriginRelativeNamesNeverMatchAQuestion)
{
    TempFolder folder;
    ZuDNSDatabase db;
    // With neither a search domain nor $ORIGIN there is nothing to append, so the owner stays
    // "web" without a final dot. Names in questions end in a dot, hence only the absolute owner
    // can be found that way.
    loadDatabase(db, folder, "web IN A 10.0.0.1\nweb.example.com. IN A 10.0.0.2\n");
    EXPECT_EQ(found(db, "A", "web."), Found{});
    EXPECT_EQ(found(db, "A", "web"), Found{"10.0.0.1|3600"});
    EXPECT_EQ(found(db, "A", "web.example.com."), Found{"10.0.0.2|3600"});
}

TEST(ZuDNSDatabaseTest, ABadLineStopsTheLoadWithItsNumberAndKeepsTheRecordsBefore)
{
    // Both lengths are one above their limits of 230 and 400 bytes.
    const std::string longName(231, 'n');
    const std::string longText(401, 't');
    struct Case {
        std::string line;
        const char* message;
    };
    const Case cases[] = {
        {"x IN TXT a\\b", "Illegal '\\' outside of a quote"},
        {"x \"IN\" TXT a", "Quote not allowed"},
        {"x IN TXT \"a\\q\"", "Unknown enquoted character"},
        {"x IN TXT \"a\" b", "Unenquoted text data"},
        {"$INCLUDE other.txt", "Unsupported command $INCLUDE"},
        {longName + " IN A 10.0.0.1", "Name too long (max. 230 Bytes allowed)"},
        {"x IN TXT \"" + longText + "\"", "TXT data too long (max. 400 Bytes allowed)"},
        {"x IN A", "Wrong DNS record format"},
        {"$TTL 60 ; one hour", "Wrong DNS record format"},
        {"@ IN SOA ns.example.com. admin.example.com. 1 2 3 4 5", "SOA record not supported by Corvane"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        ZuDNSDatabase db;
        // The bad line is the fourth: the origin, the empty line and the first record come before
        // it, so this also checks that empty lines are counted.
        std::string file = "$ORIGIN example.com.\n\nfirst IN A 10.0.0.1\n" + c.line + "\nlast IN A 10.0.0.2\n";
        try {
            loadDatabase(db, folder, file.c_str());
            ADD_FAILURE() << "no error for " << c.line;
        } catch (ZuException& e) {
            // The message names cfg/dnsrecord.txt even though the file loaded here lies in a
            // temporary folder.
            EXPECT_STREQ(e.getMessage(), (std::string("cfg/dnsrecord.txt (Line 4): ") + c.message).c_str());
            EXPECT_EQ(e.getId(), -1);
        }
        EXPECT_EQ(found(db, "A", "first.example.com."), Found{"10.0.0.1|3600"}) << c.line;
        EXPECT_EQ(found(db, "A", "last.example.com."), Found{}) << c.line;
    }
}

TEST(ZuDNSDatabaseTest, WildcardOwnersAnswerDeeperNamesButNotTheirParent)
{
    TempFolder folder;
    ZuDNSDatabase db;
    // "*.lan." covers names at any depth below lan., here x.y.lan., but not lan. itself, and an
    // exact owner wins over it. Wildcards work per record type: a.c.lan. would match the A
    // wildcard, yet has no AAAA record because only "*.b.lan." has one. Two lines with the same
    // owner and type form one list in file order.
    loadDatabase(db, folder,
                 "*.lan. IN A 10.0.0.1\n*.b.lan. IN AAAA ::1\nexact.lan. IN A 10.0.0.2\n"
                 "two.lan. IN A 10.0.0.3\ntwo.lan. IN A 10.0.0.4\n");
    EXPECT_EQ(found(db, "A", "x.y.lan."), Found{"10.0.0.1|3600"});
    EXPECT_EQ(found(db, "A", "exact.lan."), Found{"10.0.0.2|3600"});
    EXPECT_EQ(found(db, "A", "lan."), Found{});
    EXPECT_EQ(found(db, "AAAA", "a.b.lan."), Found{"::1|3600"});
    EXPECT_EQ(found(db, "AAAA", "a.c.lan."), Found{});
    EXPECT_EQ(found(db, "A", "two.lan."), (Found{"10.0.0.3|3600", "10.0.0.4|3600"}));
    // A reload empties the tables first: the lists are not doubled.
    db.clear();
    // load() takes no paths; it reads again the files that setFiles() named when the database was
    // first loaded.
    db.load("false", 3600);
    EXPECT_EQ(found(db, "A", "two.lan."), (Found{"10.0.0.3|3600", "10.0.0.4|3600"}));
}

TEST(ZuDNSDatabaseTest, IdentityGivesRecordsForTheMachineAndTheResolver)
{
    TempFolder folder;
    ZuDNSDatabase db;
    loadDatabase(db, folder, nullptr, "# resolver\ndomain home.lan\nnameserver fe80::1\nnameserver 192.0.2.53\n", "");
    std::string fullName = static_cast<const char*>(db.getFullName());
    std::string address = static_cast<const char*>(db.getLocalAddress());
    // The host name differs from machine to machine, so only the part from the first dot on can be
    // compared with a fixed text.
    EXPECT_EQ(fullName.substr(fullName.find('.')), ".home.lan.");
    EXPECT_EQ(found(db, "A", "home.lan."), Found{"192.0.2.53|3600"});
    // The names in these PTR records keep their final dot, unlike those read from a record file.
    EXPECT_EQ(found(db, "PTR", "53.2.0.192.in-addr.arpa."), Found{"home.lan.|3600"});
    EXPECT_EQ(found(db, "A", fullName), Found{address + "|3600"});
    ZuString reverse;
    ZuDNSDatabase::reverseName(address.c_str(), reverse);
    EXPECT_EQ(found(db, "PTR", static_cast<const char*>(reverse)), Found{fullName + "|3600"});
    EXPECT_STREQ(db.getForwardServer(), "192.0.2.53");
    // Without a domain the machine's name is its host name with a final dot.
    ZuDNSDatabase plain;
    loadDatabase(plain, folder, nullptr, "nameserver 192.0.2.53\n", "");
    std::string shortName = static_cast<const char*>(plain.getFullName());
    // The + 1 keeps the dot, so a full name "host.home.lan." gives "host.".
    EXPECT_EQ(shortName, fullName.substr(0, fullName.find('.') + 1));
    EXPECT_EQ(found(plain, "A", shortName), Found{address + "|3600"});
}

TEST(ZuDNSDatabaseTest, TheForwardServerComesFromTheSettingTheResolverOrTheFallback)
{
    struct Case {
        const char* resolver;
        const char* forwardTo;
        const char* publicResolver;
        const char* expected;
    };
    // An address in the setting wins. An empty or null setting takes the resolver's name server,
    // and the public resolver only when there is none. "false" as the setting turns forwarding off
    // even though both others are present, and "false" or null as the public resolver means no
    // fallback.
    const Case cases[] = {
        {"nameserver 192.0.2.1\n", "", "198.51.100.1", "192.0.2.1"},
        {"nameserver 192.0.2.1\n", nullptr, nullptr, "192.0.2.1"},
        {"nameserver 192.0.2.1\n", "203.0.113.5", "198.51.100.1", "203.0.113.5"},
        {"", "", "198.51.100.1", "198.51.100.1"},
        {"", "", "false", ""},
        {"", "", nullptr, ""},
        {"nameserver 192.0.2.1\n", "false", "198.51.100.1", ""},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        ZuDNSDatabase db;
        // The files are set by hand because loadDatabase() has no parameter for the public
        // resolver. The record file "none" is never written, which load() accepts.
        db.setFiles(folder.file("none").c_str(), folder.write("resolv.conf", c.resolver).c_str());
        db.load(c.forwardTo, 3600, c.publicResolver);
        EXPECT_STREQ(db.getForwardServer(), c.expected) << c.resolver << c.forwardTo;
        // hasForwardServer() must agree with the text: an empty server means there is none.
        EXPECT_EQ(db.hasForwardServer(), c.expected[0] != 0);
    }
}

TEST(ZuDNSDatabaseTest, OwnAddressesDependOnTheListenAddress)
{
    ZuDNSDatabase db;
    db.setListenAddress(inet_addr("127.0.0.1"));
    EXPECT_TRUE(db.isOwnAddress(inet_addr("127.0.0.1")));
    EXPECT_FALSE(db.isOwnAddress(inet_addr("127.0.0.2")));
    db.setListenAddress(0);
    EXPECT_TRUE(db.isOwnAddress(inet_addr("127.0.0.2")));
    EXPECT_FALSE(db.isOwnAddress(inet_addr("192.0.2.1")));
}

TEST(ZuDNSDatabaseTest, ChangesOfTheRecordFileAreSeenAfterTheLoad)
{
    TempFolder folder;
    ZuDNSDatabase db;
    loadDatabase(db, folder, "a. IN A 10.0.0.1\n");
    EXPECT_FALSE(db.recordFileChanged());
    // Changed within the same second as the load: still seen.
    folder.write("dnsrecord.txt", "a. IN A 10.0.0.2\n");
    // The first entry leaves the access time alone and the second sets the modification time to
    // now. The new content is as long as the old, so the file's size cannot give the change away.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.file("dnsrecord.txt").c_str(), times, 0), 0);
    EXPECT_TRUE(db.recordFileChanged());
    std::filesystem::remove(folder.file("dnsrecord.txt"));
    // A record file that has gone missing does not count as changed.
    EXPECT_FALSE(db.recordFileChanged());
}

TEST(ZuDNSDatabaseTest, NameHelpers)
{
    const std::pair<const char*, const char*> reverse[] = {
        {"10.0.0.7", "7.0.0.10.in-addr.arpa."}, {"192.168.1.20", "20.1.168.192.in-addr.arpa."}};
    for (const auto& [address, expected] : reverse) {
        ZuString out;
        ZuDNSDatabase::reverseName(address, out);
        EXPECT_STREQ(out, expected);
    }
    struct Case {
        const char* name;
        const char* origin;
        const char* expected;
        bool relative;
    };
    // The result says whether the name was relative, that is, not closed by a dot. Only then is
    // the origin appended, and the final dot is dropped in either case. In the last case blanks
    // and dots go from both ends, and the name still counts as relative.
    const Case qualify[] = {
        {"smtp", "example.com.", "smtp.example.com", true},
        {"smtp.other.", "example.com.", "smtp.other", false},
        {"smtp", "", "smtp", true},
        {" .smtp. ", "", "smtp", true},
    };
    for (const Case& c : qualify) {
        // qualifyName() changes the name in place, so each case works on a copy of its own.
        ZuString name(c.name);
        EXPECT_EQ(ZuDNSDatabase::qualifyName(name, ZuString(c.origin)), c.relative) << c.name;
        EXPECT_STREQ(name, c.expected);
    }
}

}  // namespace

TEST(ZuDNSDatabaseTest, ANameIsTheServersWhenAnyTableHoldsIt)
{
    TempFolder folder;
    ZuDNSDatabase db;
    loadDatabase(db, folder,
                 "$ORIGIN lan.\ntext IN TXT \"x\"\nmail IN MX 5 smtp\nwww IN CNAME nas\n"
                 "nas IN AAAA fd00::20\n*.wild IN A 10.0.0.9\n");
    // The names cover TXT, MX, CNAME and AAAA owners, and one that only the A wildcard matches.
    for (const char* name : {"text.lan.", "mail.lan.", "www.lan.", "nas.lan.", "any.wild.lan."})
        EXPECT_TRUE(db.hasName(name)) << name;
    // smtp.lan. is only the target of the MX record and owns nothing, wild.lan. is the parent of
    // the wildcard, and "nas.lan" lacks the final dot of the stored name.
    for (const char* name : {"smtp.lan.", "wild.lan.", "other.lan.", "nas.lan"})
        EXPECT_FALSE(db.hasName(name)) << name;
}
