// The per-thread virtual-host setup: the default host with its built-in directories and list
// files, the virtual-host file's lines, per-host fallbacks, and the choice of a host by Host
// value.

#include "http/TlsTestSupport.h"

#include "serve/VHostTable.h"

#include "http/URIHelpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// The position is kept by the table itself: hasMoreElements() steps as well as tests, so it is
// called once per key. The keys come in the table's order, which the tests compare too.
template <class Table>
std::vector<std::string> keysOf(const Table& table)
{
    std::vector<std::string> keys;
    while (table.hasMoreElements())
        keys.push_back(str(table.getCurrentKey()));
    return keys;
}

// dir is the working folder, so the relative cfg/ files written here are the ones build() reads. A
// test writes its files and changes config first, then builds, then examines the table and the
// messages in control.
class VHostTableTest : public ::testing::Test {
protected:
    // The members are made before this body runs, so the current directory read here is already
    // dir's folder. The docPath set here is how the tests recognise a host that fell back to the
    // default root.
    VHostTableTest()
    {
        config.docPath = "/srv/www";
        ZuString cwd;
        getCurrentDirectoryUTF8(cwd);
        currDir = str(cwd);
    }
    void write(const std::string& relative, const std::string& content)
    {
        dir.temp().write(relative, content);
    }
    void build() { table.build(config, &control); }
    const VHostCFG& host(const char* key)
    {
        EXPECT_TRUE(table.getHosts().containsKey(key)) << key;
        return table.getHosts().get(key);
    }

    tlstest::WorkDir dir;
    tlstest::RecordingControl control;
    ServerCFG config;
    VHostTable table;
    std::string currDir;
};

}  // namespace

// In the lists, comments, blank lines and lines lacking either side of the ";" give no entry. "
// /Pics/ ; /srv/pics  " is trimmed and its path lowered to /pics/, and "Docs" gains its slashes to
// become /docs/.
TEST_F(VHostTableTest, WithoutVirtualHostFileTheDefaultHostHasTheBuiltInAndListedEntries)
{
    config.docPath = "C:\\www\\docs";
    write("cfg/vdir.txt",
          "# folders\n"
          "Docs;C:\\Manual\n"
          "\n"
          "noseparator\n"
          "Empty;\n"
          "  /Pics/ ; /srv/pics  \n");
    // The extensions before the ";" are split at blanks, and each gets its own entry with the same
    // handler: the last line gives .cgi and .pl, both with $.
    write("cfg/cgi.txt",
          ".php .php5;PHPBuildIn\n"
          ";no extension\n"
          "noseparator\n"
          ".cgi  .pl ; $\n");
    write("cfg/ftpuser.txt", "Bob;$6$salt$hash;/home/bob\n");
    build();

    // build() also changes the config it is given: the backslashes in docPath have become slashes
    // there, not just in the host's documentRoot.
    EXPECT_EQ(str(config.docPath), "C:/www/docs");
    ASSERT_EQ(keysOf(table.getHosts()), std::vector<std::string>{""});
    const VHostCFG& h = host("");
    EXPECT_EQ(str(h.name), "");
    EXPECT_EQ(str(h.documentRoot), "C:/www/docs");
    EXPECT_EQ(str(h.cfgDir), "cfg");
    EXPECT_EQ(str(h.phpIni), currDir + "/cfg/php.ini");

    // The built-in folder comes first, then the user's folder and the collection above it, then
    // the lines of cfg/vdir.txt in file order.
    std::vector<std::string> expectedDirs = {"/cvadmin/", "/webdav-users/bob/", "/webdav-users/",
                                             "/docs/", "/pics/"};
    EXPECT_EQ(keysOf(h.vDirs), expectedDirs);
    const VDir& admin = h.vDirs.get("/cvadmin/");
    EXPECT_EQ(str(admin.directory), currDir + "/cvadmin/");
    EXPECT_FALSE(admin.loginRequired);
    EXPECT_FALSE(admin.webDAV);
    // The address holds the user's name in lower case, while user keeps the spelling of
    // cfg/ftpuser.txt.
    const VDir& bob = h.vDirs.get("/webdav-users/bob/");
    EXPECT_EQ(str(bob.directory), "/home/bob");
    EXPECT_EQ(str(bob.user), "Bob");
    EXPECT_TRUE(bob.loginRequired);
    EXPECT_TRUE(bob.webDAV);
    const VDir& collection = h.vDirs.get("/webdav-users/");
    EXPECT_EQ(str(collection.directory), "");
    EXPECT_TRUE(collection.loginRequired);
    EXPECT_TRUE(collection.webDAV);
    EXPECT_EQ(str(h.vDirs.get("/docs/").directory), "C:/Manual");
    EXPECT_FALSE(h.vDirs.get("/docs/").loginRequired);
    EXPECT_EQ(str(h.vDirs.get("/pics/").directory), "/srv/pics");

    std::vector<std::string> expectedHandlers = {".php", ".php5", ".cgi", ".pl"};
    EXPECT_EQ(keysOf(h.cgi), expectedHandlers);
    EXPECT_EQ(str(h.cgi.get(".php5")), "PHPBuildIn");
    EXPECT_EQ(str(h.cgi.get(".pl")), "$");
    EXPECT_STREQ(h.mimeTypes.getType("html"), "text/html");

    // A rebuild starts from scratch.
    build();
    EXPECT_EQ(table.getHosts().size(), 1u);
    EXPECT_EQ(host("").vDirs.size(), expectedDirs.size());
}

// A line is name=domains;root, with the access log in the fourth field. Without a name the first
// domain serves as one and picks cfgDir too: two.test and 2.test both use cfg/vhost/two.test. A
// key keeps the spelling of the file, as Upper.TEST shows.
TEST_F(VHostTableTest, EveryDomainOfAVirtualHostLineGetsAnEntry)
{
    write("cfg/vhost.txt",
          "# hosts\n"
          "shop = shop.test, www.shop.test ; sites\\shop ; logs/a-%Y.log ; logs/shop-%Y.log\n"
          "two.test,2.test;sites/two\n"
          "lonely.test\n"
          "=;sites/nothing\n"
          "Upper.TEST;sites/upper\n"
          "plain=plain.test\n");
    build();

    std::vector<std::string> expected = {"",           "shop.test",  "www.shop.test",
                                         "two.test",   "2.test",     "Upper.TEST",
                                         "plain.test"};
    ASSERT_EQ(keysOf(table.getHosts()), expected);
    for (const char* key : {"shop.test", "www.shop.test"}) {
        const VHostCFG& shop = host(key);
        EXPECT_EQ(str(shop.name), "shop");
        EXPECT_EQ(str(shop.cfgDir), "cfg/vhost/shop");
        EXPECT_EQ(str(shop.documentRoot), "sites/shop");
        EXPECT_EQ(str(shop.accessLog), "logs/shop-%Y.log");
        EXPECT_EQ(shop.vDirs.size(), 2u);  // the built-in /cvadmin/ and /webdav-users/
    }
    for (const char* key : {"two.test", "2.test"}) {
        EXPECT_EQ(str(host(key).name), "two.test");
        EXPECT_EQ(str(host(key).cfgDir), "cfg/vhost/two.test");
        EXPECT_EQ(str(host(key).accessLog), "");
    }
    // Written without document root: the host serves docPath rather than the file system root.
    EXPECT_EQ(str(host("plain.test").documentRoot), "/srv/www");
    EXPECT_EQ(str(host("").documentRoot), "/srv/www");
    EXPECT_EQ(str(host("").name), "");
    // Lines that name no domain leave the default host alone and say so.
    EXPECT_EQ(control.find("lonely.test").size(), 1u);
    EXPECT_EQ(control.find("sites/nothing").size(), 1u);
}

// The choice is made file by file, and a host's own list replaces the default host's instead of
// adding to it: own.test has /mine/ but not /docs/, and .py but not .php. The built-in folders
// stay in both cases. The types differ: cfg/mime.txt holds for both named hosts, and
// cfg/vhost/own/mime.txt changes nothing.
TEST_F(VHostTableTest, NamedHostsUseTheirOwnFilesOrTheDefaultHosts)
{
    write("cfg/vdir.txt", "docs;/d\n");
    write("cfg/cgi.txt", ".php;PHPBuildIn\n");
    write("cfg/mime.txt", "text/x-own own\n");
    write("cfg/vhost/own/vdir.txt", "mine;/m\n");
    write("cfg/vhost/own/cgi.txt", ".py;python3\n");
    // That the file exists is enough for phpIni to point to it; its content may be empty.
    write("cfg/vhost/own/php.ini", "");
    write("cfg/vhost/own/mime.txt", "text/x-ignored own\n");
    write("cfg/vhost.txt", "own=own.test;/o\nother.test;/x\n");
    build();

    const VHostCFG& own = host("own.test");
    std::vector<std::string> ownDirs = {"/cvadmin/", "/webdav-users/", "/mine/"};
    EXPECT_EQ(keysOf(own.vDirs), ownDirs);
    EXPECT_EQ(keysOf(own.cgi), std::vector<std::string>{".py"});
    EXPECT_EQ(str(own.phpIni), currDir + "/cfg/vhost/own/php.ini");
    EXPECT_STREQ(own.mimeTypes.getType("own"), "text/x-own");

    const VHostCFG& other = host("other.test");
    std::vector<std::string> defaultDirs = {"/cvadmin/", "/webdav-users/", "/docs/"};
    EXPECT_EQ(keysOf(other.vDirs), defaultDirs);
    EXPECT_EQ(keysOf(other.cgi), std::vector<std::string>{".php"});
    EXPECT_EQ(str(other.phpIni), currDir + "/cfg/php.ini");
    EXPECT_STREQ(other.mimeTypes.getType("own"), "text/x-own");
    EXPECT_STREQ(other.mimeTypes.getType("html"), "text/plain");  // cfg/mime.txt replaces the list
}

// A host is found by the whole value, port included, or else by the part from its first dot.
// x.shop.test finds .shop.test, but y.x.shop.test gives .x.shop.test and shop.test gives .test,
// which are no entries, so the default host answers. Case counts as well: upper.test does not find
// Upper.test.
TEST_F(VHostTableTest, AHostIsFoundByItsWholeValueOrItsDotDomain)
{
    write("cfg/vhost.txt",
          "a.test;/a\n"
          "b.test:8080;/b8080\n"
          ".shop.test;/shop\n"
          "Upper.test;/upper\n");
    build();
    struct Case {
        const char* hostHeader;
        const char* documentRoot;
    } cases[] = {
        {"a.test", "/a"},           {"a.test:8080", "/srv/www"}, {"b.test:8080", "/b8080"},
        {"b.test", "/srv/www"},     {"x.shop.test", "/shop"},    {"y.x.shop.test", "/srv/www"},
        {"shop.test", "/srv/www"},  {".shop.test", "/shop"},     {"upper.test", "/srv/www"},
        {"", "/srv/www"},           {"unknown", "/srv/www"},     {"x.shop.test:81", "/srv/www"},
        {".x.shop.test", "/srv/www"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str(table.find(c.hostHeader)->documentRoot), c.documentRoot) << c.hostHeader;
    // Compares addresses: the default host itself comes back, neither null nor a copy.
    EXPECT_EQ(table.find("nothing"), &table.getDefaultHost());
}

// Folders are judged by where they lead, not by their text. linked/eve passes through a link into
// htdocs and is told; htdocs/../home begins with htdocs but ends outside and is not. carol's
// folder does not exist yet and still counts, and dave's empty field stands for the document root
// itself.
TEST_F(VHostTableTest, AUserFolderInsideTheDocumentRootIsToldOnce)
{
    write("htdocs/index.html", "home");
    write("home/bob/notes.txt", "notes");
    ASSERT_EQ(::symlink("htdocs", (dir.path() + "/linked").c_str()), 0);
    config.docPath = (dir.path() + "/htdocs").c_str();
    config.reading = 4711;
    const std::string bobHome = dir.path() + "/home/bob";
    write("cfg/ftpuser.txt", "alice;$6$salt$hash;htdocs\n"
                             "carol;$6$salt$hash;htdocs/uploads/new\n"
                             "dave;$6$salt$hash;\n"
                             "eve;$6$salt$hash;linked/eve\n"
                             "bob;$6$salt$hash;" + bobHome + "\n"
                             "mallory;$6$salt$hash;htdocs/../home\n");
    build();
    build();  // every worker builds its table: told once all the same

    struct Case {
        const char* user;
        std::string folder;
        bool told;
    } cases[] = {
        {"alice", "htdocs", true},
        {"carol", "htdocs/uploads/new", true},
        {"dave", str(config.docPath), true},
        {"eve", "linked/eve", true},
        {"bob", bobHome, false},
        {"mallory", "htdocs/../home", false},
    };
    for (const Case& c : cases) {
        std::string message = "Warning: the folder " + c.folder + " of user " + c.user +
                              " (cfg/ftpuser.txt) lies inside the document root " +
                              str(config.docPath) +
                              ": what the user uploads by WebDAV or FTP, PHP scripts too, runs "
                              "through its plain address; give the user a folder outside the "
                              "document root";
        EXPECT_EQ(control.find(message).size(), c.told ? 1u : 0u) << c.user;
    }
    // Also catches a warning worded differently from the message above: alice, carol, dave and eve
    // make four.
    EXPECT_EQ(control.find(" of user ").size(), 4u);
}

// Comment lines are counted too, so the .py line is number 3. A handler passes as an exact
// keyword, as FCGI with an address, or as a program that can be run: "/bin/sh -e" is judged
// without its argument, and a bare "sh" passes too. phpbuildin is told because the case of a
// keyword counts.
TEST_F(VHostTableTest, ListLinesThatCannotWorkAreToldOnceWithFileAndLine)
{
    write("sites/there/index.html", "here");
    write("bin/not-executable", "#!/bin/sh\n");
    write("cfg/cgi.txt", "# handlers\n"
                         ".php;PHPFCGI\n"
                         ".py /usr/bin/python3\n"
                         ".a;PHPBuildIn\n"
                         ".b;PHPCGI\n"
                         ".c;FCGI\n"
                         ".d;FCGI 127.0.0.1:9000\n"
                         ".e;$\n"
                         ".f;/bin/sh -e\n"
                         ".g;sh\n"
                         ".h;bin/not-executable\n"
                         ".i;phpbuildin\n");
    // The last two lines lack a domain or a root; whatever is said about them must not contain
    // "Warning: cfg/", or the total below would be too high.
    write("cfg/vhost.txt", "there = there.test ; " + dir.path() + "/sites/there\n"
                           "gone = gone.test ; sites/gone\n"
                           "nodomain=;sites/none\n"
                           "plain.test\n");
    config.reading = 815;
    build();
    build();  // every worker builds its table: told once all the same

    auto handler = [](int line, const char* word, const char* program) {
        return "Warning: cfg/cgi.txt line " + std::to_string(line) + ": the handler " + word +
               " is none of PHPFCGI, PHPBuildIn, FCGI <address> or $, and " + program +
               " is no program that can be run: its files answer 500";
    };
    const std::vector<std::string> told = {
        "Warning: cfg/cgi.txt line 3: .py /usr/bin/python3 has no \";\" between the extensions "
        "and the handler; the line is skipped",
        handler(5, "PHPCGI", "PHPCGI"),
        handler(6, "FCGI", "FCGI"),
        handler(11, "bin/not-executable", "bin/not-executable"),
        handler(12, "phpbuildin", "phpbuildin"),
        "Warning: cfg/vhost.txt line 2: the document root sites/gone of gone does not exist: its "
        "requests answer 404 until it is made",
    };
    for (const std::string& line : told)
        EXPECT_EQ(control.find(line).size(), 1u) << line;
    // The total shows that nothing is told about the lines that work, such as .d and .g, or about
    // the existing root of there.test.
    EXPECT_EQ(control.find("Warning: cfg/").size(), told.size());
    // A handler that cannot run is kept: its files are never sent as text.
    EXPECT_EQ(str(host("").cgi.get(".b")), "PHPCGI");
    EXPECT_FALSE(host("").cgi.containsKey(".py"));
}
