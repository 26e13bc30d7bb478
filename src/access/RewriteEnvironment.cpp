/*
 * Keeps variables in the table the caller passes in and falls back to the process environment when
 * reading, so a table entry hides a process variable of the same name.
 */
#include "RewriteEnvironment.h"

#include <cstdlib>

bool RewriteEnvironment::isValidName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c > 0x7E || c == '=')
            return false;
    }
    return true;
}

bool RewriteEnvironment::set(RequestVariables& table, const char* name, const char* value)
{
    if (!isValidName(name))
        return false;
    table.put(name, ZuString(value));
    return true;
}

// Ends the hiding only: a later lookup finds a process variable of that name again.
void RewriteEnvironment::unset(RequestVariables& table, const char* name)
{
    if (name != nullptr && table.containsKey(name))
        table.remove(name);
}

bool RewriteEnvironment::isSet(const RequestVariables& table, const char* name)
{
    return name != nullptr && table.containsKey(name);
}

bool RewriteEnvironment::lookup(const RequestVariables& table, const char* name, ZuString& value)
{
    // Cleared before name is read, so name must not point into value.
    value.clear();
    if (name == nullptr)
        return false;
    // An entry with an empty value counts as found.
    if (table.containsKey(name)) {
        value = table.get(name);
        return true;
    }
    // Reading the environment is safe: the server only changes it before its threads start.
    const char* fromProcess = std::getenv(name);
    if (fromProcess == nullptr)
        return false;
    value = fromProcess;
    return true;
}
