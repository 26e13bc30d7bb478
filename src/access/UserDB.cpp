// The user table of cfg/ftpuser.txt.

#include "UserDB.h"

#include "ZuException.h"
#include "ZuFile.h"
#include "ZuSystem.h"

#include <vector>

UserDB::UserDB() = default;

UserDB::~UserDB() = default;

void UserDB::load(const char* path, const char* defaultDirectory)
{
    // Copies first: the arguments may be this table's own fields (reload).
    ZuString newPath(path);
    ZuString newDefault(defaultDirectory);
    filePath = std::move(newPath);
    this->defaultDirectory = std::move(newDefault);
    removeAll();
    if (!ZuSystem::existsFile(filePath, false))
        return;
    // readFile enters users one by one, so an error halfway would leave the users above the
    // failing line in the table. Emptying it again keeps a partly read file from deciding who may
    // log in.
    try {
        readFile(filePath);
    } catch (...) {
        removeAll();
        throw;
    }
}

void UserDB::reload()
{
    load(filePath, "");
}

const User* UserDB::findUser(const char* name) const
{
    if (name == nullptr || !containsKey(name))
        return nullptr;
    return &get(name);
}

void UserDB::readFile(const char* path)
{
    ZuFile file(path);
    ZuString line;
    while (file.readln(line, true))
        addLine(line);
    file.close();
}

void UserDB::addLine(ZuString& line)
{
    line.trim();
    if (line.length() == 0 || line.startsWith("#"))
        return;
    // "name;hash;folder": the first three pieces between ";" count, each trimmed.
    std::vector<ZuString> pieces;
    // The loop cuts one piece per separator. "anna;HASH;/srv;old" fills three pieces and leaves
    // "old" unused. "anna;HASH;/srv" has two separators, so the loop yields two pieces and the
    // remaining "/srv" becomes the third below. "anna;HASH" yields one piece and is dropped.
    // "anna;HASH;" leaves an empty rest, which selects the default directory.
    ZuString rest(line);
    ZuString left;
    ZuString right;
    while (pieces.size() < 3 && rest.split(";", left, right, true)) {
        pieces.push_back(left);
        rest = right;
    }
    if (pieces.size() < 3) {
        if (pieces.size() < 2)
            return;
        rest.trim();
        pieces.push_back(rest);
    }
    User user;
    user.name = pieces[0];
    user.password = pieces[1];
    user.directory = pieces[2].length() != 0 ? pieces[2] : defaultDirectory;
    if (user.name.length() == 0 || user.password.length() == 0 || user.directory.length() == 0)
        return;
    put(user.name, user);
}
