/*
 * Ties a lock to a scope through two pointers, at most one of them set, which tell release what to
 * leave.
 */
#include "ZuMutexLocker.h"

#include "ZuCriticalSection.h"
#include "ZuMutex.h"

ZuMutexLocker::ZuMutexLocker() : criticalSection(nullptr), mutex(nullptr) {}

ZuMutexLocker::ZuMutexLocker(ZuCriticalSection& section) : criticalSection(&section), mutex(nullptr)
{
    section.enter();
}

ZuMutexLocker::ZuMutexLocker(ZuMutex& m) : criticalSection(nullptr), mutex(&m)
{
    m.enter(-1);
}

ZuMutexLocker::~ZuMutexLocker()
{
    release();
}

void ZuMutexLocker::lock(ZuCriticalSection& section)
{
    // Taking the new lock first means that relocking the same ZuMutex goes from depth 1 to 2 and
    // back, never free in between.
    section.enter();
    release();
    criticalSection = &section;
}

void ZuMutexLocker::lock(ZuMutex& m)
{
    m.enter(-1);
    release();
    mutex = &m;
}

void ZuMutexLocker::release()
{
    if (criticalSection != nullptr)
        criticalSection->leave();
    else if (mutex != nullptr)
        mutex->leave();
    criticalSection = nullptr;
    mutex = nullptr;
}
