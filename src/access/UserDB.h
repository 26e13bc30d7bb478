#pragma once
// UserDB: the table of users read from the user file (cfg/ftpuser.txt), user name -> User, in
// file order. Each worker owns one and reloads it with its configuration, so it needs no lock;
// it is not thread-safe.
//
// File format, one user per line: "name;hash;folder". Lines are trimmed (spaces, TABs, CRs);
// empty lines and lines starting with "#" are skipped; the pieces between ";" are trimmed; a line
// with fewer than three pieces is skipped and pieces after the third are ignored; an empty folder
// takes the default directory; a user is entered only when name, hash and folder are all
// non-empty; a later line of the same name replaces the earlier one.
//
// Iterate with hasMoreElements / getCurrentKey / getCurrentValue (a const User&).

#include "User.h"
#include "ZuHashtable.h"
#include "ZuString.h"

class UserDB : public ZuHashtable<ZuString, User, const char*, const User&> {
public:
    // An empty table with empty file path and default directory.
    UserDB();
    ~UserDB() override;

    // Remembers path and defaultDirectory, empties the table and reads the file when it exists
    // (a missing file leaves the table empty). A file that exists but cannot be opened or read
    // throws the ZuFileException of ZuFile; the table is then empty.
    void load(const char* path, const char* defaultDirectory);
    // load(getFilePath(), "").
    void reload();

    // The user of that name (exact, case-sensitive), or null. The pointer stays valid until the
    // table is changed or reloaded.
    const User* findUser(const char* name) const;

    const ZuString& getFilePath() const { return filePath; }
    const ZuString& getDefaultDirectory() const { return defaultDirectory; }

private:
    void readFile(const char* path);
    void addLine(ZuString& line);

    ZuString filePath;
    ZuString defaultDirectory;
};
