#pragma once
// RewriteEnvironment: the process-wide table of variables that the E flag of .htaccess rewrite
// rules sets. The process environment itself is never changed from a worker thread (setenv is not
// thread-safe in glibc): later requests see the variables through ENV: references, and child
// processes get them when their environment is built from the start-up environment plus this
// table.
//
// Every operation is thread-safe (one lock for the table).

#include "ZuHashtable.h"
#include "ZuString.h"

class RewriteEnvironment {
public:
    using Table = ZuHashtable<ZuString, ZuString, const char*, const ZuString&>;

    // True when name can be a variable name: at least one byte, only visible ASCII (0x21-0x7E),
    // no "=".
    static bool isValidName(const char* name);
    // Sets (or replaces) the variable; false and nothing stored when the name is not valid.
    static bool set(const char* name, const char* value);
    // value := the variable of this table, else the one of the process environment; false (value
    // empty) when neither has it.
    static bool lookup(const char* name, ZuString& value);
    // Puts every variable of the table into out (replacing entries of the same name), in the
    // order they were first set: what a child process's environment adds to the start-up one.
    static void copyTo(Table& out);
    // Forgets every variable (for a restart of the server and for tests).
    static void clear();

    RewriteEnvironment() = delete;
};
