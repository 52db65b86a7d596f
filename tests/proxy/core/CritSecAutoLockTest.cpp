/*
 * Checks that CritSecAutoLock locks when constructed and unlocks at the end of its scope only if
 * the lock was taken, using a lock that counts calls and returns a chosen result.
 */
#include <gtest/gtest.h>

#include "Proxy/Core/CritSecAutoLock.h"
#include "Xp/Threads/IXpCritSec.h"

using namespace Kvapi;

namespace {

class CountingLock : public IXpCritSec
{
public:
    explicit CountingLock(KVAPI_RESULT lockResult) : m_lockResult(lockResult) {}
    KVAPI_RESULT Create() override { return KVAPI_OK; }
    KVAPI_RESULT Lock() override
    {
        // Attempts are counted before the result is known, so a failing lock still reads 1 here.
        ++locks;
        return m_lockResult;
    }
    KVAPI_RESULT Unlock() override
    {
        ++unlocks;
        return KVAPI_OK;
    }
    void Close() override {}

    int locks = 0;
    int unlocks = 0;

private:
    KVAPI_RESULT m_lockResult;
};

} // namespace

TEST(CritSecAutoLockTest, UnlocksOnlyWhatItLocked)
{
    CountingLock lock(KVAPI_OK);
    {
        CritSecAutoLock hold(&lock);
        EXPECT_EQ(lock.locks, 1);
        EXPECT_EQ(lock.unlocks, 0);
    }
    // The inner braces matter: the guard must be destroyed before this count is read.
    EXPECT_EQ(lock.unlocks, 1);

    CountingLock failing(KVAPI_E_INTERNAL);
    {
        CritSecAutoLock hold(&failing);
    }
    EXPECT_EQ(failing.locks, 1);
    EXPECT_EQ(failing.unlocks, 0) << "a lock that was not taken is not released";

    CritSecAutoLock nothing(nullptr);  // locks nothing, and must not fault at the end
}
