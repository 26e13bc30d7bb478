#include "RewriteEnvironment.h"

#include "ZuCriticalSection.h"
#include "ZuMutexLocker.h"

#include <cstdlib>

namespace {

// The table and its lock, made on first use so that no start-up order matters.
struct SharedTable {
    ZuCriticalSection lock;
    RewriteEnvironment::Table table;
};

SharedTable& shared()
{
    static SharedTable instance;
    return instance;
}

}  // namespace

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

bool RewriteEnvironment::set(const char* name, const char* value)
{
    if (!isValidName(name))
        return false;
    SharedTable& s = shared();
    ZuMutexLocker locker(s.lock);
    s.table.put(name, ZuString(value));
    return true;
}

bool RewriteEnvironment::lookup(const char* name, ZuString& value)
{
    value.clear();
    if (name == nullptr)
        return false;
    {
        SharedTable& s = shared();
        ZuMutexLocker locker(s.lock);
        if (s.table.containsKey(name)) {
            value = s.table.get(name);
            return true;
        }
    }
    // Reading the environment is safe: the server only changes it before its threads start.
    const char* fromProcess = std::getenv(name);
    if (fromProcess == nullptr)
        return false;
    value = fromProcess;
    return true;
}

void RewriteEnvironment::copyTo(Table& out)
{
    SharedTable& s = shared();
    ZuMutexLocker locker(s.lock);
    s.table.reset();  // a loop left by an exception must not make this one start midway
    while (s.table.hasMoreElements())
        out.put(s.table.getCurrentKey(), s.table.getCurrentValue());
}

void RewriteEnvironment::clear()
{
    SharedTable& s = shared();
    ZuMutexLocker locker(s.lock);
    s.table.removeAll();
}
