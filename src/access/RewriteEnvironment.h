#pragma once
// RewriteEnvironment: the variables that the E flag of .htaccess rewrite rules sets. They belong
// to one request (HTTPRequest::environment): every request starts with none, and only that
// request's scripts get them, added to the start-up environment. The process environment itself
// is never changed from a worker thread (setenv is not thread-safe in glibc).
//
// The operations work on the table they are given and are as thread-safe as its owner's use.

#include "http/HTTPRequest.h"

#include "ZuString.h"

class RewriteEnvironment {
public:
    // True when name can be a variable name: at least one byte, only visible ASCII (0x21-0x7E),
    // no "=".
    static bool isValidName(const char* name);
    // Sets (or replaces) the variable; false and nothing stored when the name is not valid.
    static bool set(RequestVariables& table, const char* name, const char* value);
    // Removes the variable from the table (nothing when it has none).
    static void unset(RequestVariables& table, const char* name);
    // True when the table holds the variable (set by a rule, also to the empty value).
    static bool isSet(const RequestVariables& table, const char* name);
    // value := the variable of the table, else the one of the process environment; false (value
    // empty) when neither has it.
    static bool lookup(const RequestVariables& table, const char* name, ZuString& value);

    RewriteEnvironment() = delete;
};
