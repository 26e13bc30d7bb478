// The user table read from a temporary user file.

#include "access/UserDB.h"

#include "../http/HttpTestSupport.h"

#include "ZuException.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using httptest::TempDir;

// Walks the table with its own cursor. The loop has no separate step call, so moving to the next
// entry is left to the two cursor calls. The names come out in table order, which the caller
// compares as well as the content.
std::vector<std::string> namesInOrder(const UserDB& db)
{
    std::vector<std::string> names;
    while (db.hasMoreElements())
        names.emplace_back(static_cast<const char*>(db.getCurrentKey()));
    return names;
}

TEST(UserDBTest, ReadsTheLinesOfTheUserFile)
{
    TempDir dir;
    // Five names survive. Carol's line ends in a second ";" and so has an empty folder, which
    // takes the default, while dave's line has no third piece at all and is dropped. An empty hash
    // (erin) or an empty name also drops the line. Blanks around each piece go, as in bob's line,
    // and frank's pieces after the third are ignored.
    std::string path = dir.write("cfg/ftpuser.txt",
                                 "# name;hash;folder\n"
                                 "\n"
                                 "   \t\r\n"
                                 "alice;$6$a$hashA;/srv/alice\r\n"
                                 " \tbob ; $6$b$hashB ;  /srv/bob \t\n"
                                 "carol;$6$c$hashC;\n"
                                 "dave;$6$d$hashD\n"
                                 "erin;;/srv/erin\n"
                                 ";$6$x$hashX;/srv/x\n"
                                 "frank;$6$f$hashF;/srv/frank;extra;pieces\n"
                                 "alice;$6$a$newA;/srv/alice2\n"
                                 "#gina;$6$g$hashG;/srv/gina\n"
                                 "hank;$6$h$hashH;/srv/hank");  // no final line end
    UserDB db;
    db.load(path.c_str(), "/srv/default");
    EXPECT_STREQ(db.getFilePath(), path.c_str());
    EXPECT_STREQ(db.getDefaultDirectory(), "/srv/default");
    // A later line replaces an earlier one of the same name in place.
    EXPECT_EQ(namesInOrder(db),
              (std::vector<std::string>{"alice", "bob", "carol", "frank", "hank"}));

    struct Expected {
        const char* name;
        const char* hash;
        const char* folder;
    };
    const Expected expected[] = {
        {"alice", "$6$a$newA", "/srv/alice2"}, {"bob", "$6$b$hashB", "/srv/bob"},
        {"carol", "$6$c$hashC", "/srv/default"}, {"frank", "$6$f$hashF", "/srv/frank"},
        {"hank", "$6$h$hashH", "/srv/hank"}};
    for (const Expected& e : expected) {
        // The lookup is a separate path from the cursor walk above, so each user is fetched again
        // by name and checked field by field.
        const User* user = db.findUser(e.name);
        ASSERT_NE(user, nullptr) << e.name;
        EXPECT_STREQ(user->name, e.name);
        EXPECT_STREQ(user->password, e.hash);
        EXPECT_STREQ(user->directory, e.folder);
    }
    // "Alice" and "alice " show that the lookup compares case and does not trim its argument,
    // although load trims the names it reads.
    for (const char* absent : {"dave", "erin", "", "#gina", "gina", "Alice", "alice "})
        EXPECT_EQ(db.findUser(absent), nullptr) << absent;
    // A null name is answered like an unknown one.
    EXPECT_EQ(db.findUser(nullptr), nullptr);
}

TEST(UserDBTest, MissingFileGivesAnEmptyTableAndLoadReplacesTheOldOne)
{
    TempDir dir;
    std::string path = dir.write("ftpuser.txt", "alice;$6$a$h;/a\n");
    UserDB db;
    db.load(path.c_str(), "/d");
    // Without an entry here, the empty table after the next load would prove nothing.
    ASSERT_EQ(db.size(), 1u);
    // A load that finds no file still has to clear the table, otherwise alice would keep her entry
    // from the first load.
    db.load((dir.path() + "/missing.txt").c_str(), "/d");
    EXPECT_EQ(db.size(), 0u);
    EXPECT_EQ(db.findUser("alice"), nullptr);
    // A folder in place of the file counts as missing too.
    db.load(dir.path().c_str(), "/d");
    EXPECT_EQ(db.size(), 0u);
}

TEST(UserDBTest, ReloadReadsTheSameFileWithoutDefaultFolder)
{
    TempDir dir;
    std::string path = dir.write("ftpuser.txt", "alice;$6$a$h;/a\nbob;$6$b$h;\n");
    UserDB db;
    db.load(path.c_str(), "/d");
    ASSERT_NE(db.findUser("bob"), nullptr);
    // Same path, new content: alice's hash differs and carol is new, so each shows whether the
    // file was really read again.
    dir.write("ftpuser.txt", "alice;$6$a$changed;/a\nbob;$6$b$h;\ncarol;$6$c$h;/c\n");
    // The reload keeps the path but sets the default folder to "". Bob had "/d" from the first
    // load and now has no folder at all.
    db.reload();
    EXPECT_STREQ(db.getFilePath(), path.c_str());
    EXPECT_STREQ(db.getDefaultDirectory(), "");
    // Without a default folder a user without one of his own is left out.
    EXPECT_EQ(db.findUser("bob"), nullptr);
    // Stops the test on null, as the next line dereferences the result.
    ASSERT_NE(db.findUser("alice"), nullptr);
    EXPECT_STREQ(db.findUser("alice")->password, "$6$a$changed");
    EXPECT_NE(db.findUser("carol"), nullptr);
}

TEST(UserDBTest, TheShippedUserFileHoldsNoUser)
{
    UserDB db;
    // A default folder is passed so that a line without a folder would count as a user too and
    // could not slip past the size check.
    db.load(CORVANE_TEST_SOURCE_DIR "/../dist/cfg/ftpuser.txt", "/srv/default");
    EXPECT_EQ(db.size(), 0u);
}

}  // namespace
