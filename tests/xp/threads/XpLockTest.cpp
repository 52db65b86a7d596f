/*
 * Runs one set of tests over both lock kinds, the critical section and the mutex, so the two must
 * keep the same contract. MakeLock picks the factory call by type and the fixture holds the
 * result, which still has to be created before use. The tests go through the creation states, then
 * recursion and ownership across two threads, and finally mutual exclusion under load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Threads/IXpMutex.h"
#include "Xp/Xp.h"

using namespace Kvapi;

namespace {

// Declared without a body: a lock type added to LockTypes needs its own specialisation, or the
// program will not link.
template <class Lock>
std::unique_ptr<Lock> MakeLock();
template <>
std::unique_ptr<IXpCritSec> MakeLock<IXpCritSec>()
{
    return Xp::Instance().CreateCritSec();
}
template <>
std::unique_ptr<IXpMutex> MakeLock<IXpMutex>()
{
    return Xp::Instance().CreateMutex();
}

template <class Lock>
class XpLockTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with a lock that is not
    // yet created.
    std::unique_ptr<Lock> m_lock{MakeLock<Lock>()};
};

using LockTypes = ::testing::Types<IXpCritSec, IXpMutex>;
TYPED_TEST_SUITE(XpLockTest, LockTypes);

} // namespace

TYPED_TEST(XpLockTest, CreateStates)
{
    // The this-> is required because the base class depends on the template parameter, and a bare
    // m_lock would not be found.
    auto& lock = *this->m_lock;
    EXPECT_EQ(lock.Lock(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(lock.Unlock(), KVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(lock.Create(), KVAPI_OK);
    EXPECT_EQ(lock.Create(), KVAPI_E_IN_USE);
    lock.Close();
    EXPECT_EQ(lock.Lock(), KVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(lock.Create(), KVAPI_OK);
    EXPECT_EQ(lock.Lock(), KVAPI_OK);
    EXPECT_EQ(lock.Unlock(), KVAPI_OK);
}

TYPED_TEST(XpLockTest, RecursiveAndOnlyTheOwnerUnlocks)
{
    auto& lock = *this->m_lock;
    ASSERT_EQ(lock.Create(), KVAPI_OK);
    ASSERT_EQ(lock.Lock(), KVAPI_OK);
    // The second Lock by the same thread must not block; it raises the depth to two, so two Unlock
    // calls are needed before another thread can enter.
    ASSERT_EQ(lock.Lock(), KVAPI_OK);

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        EXPECT_EQ(lock.Unlock(), KVAPI_E_NOT_LOCKED);
        // Refused, not executed: the lock is still ours, so this blocks.
        EXPECT_EQ(lock.Lock(), KVAPI_OK);
        acquired = true;
        EXPECT_EQ(lock.Unlock(), KVAPI_OK);
    });
    // Gives the other thread time to reach its blocking Lock; otherwise the flag could be false
    // just because the thread had not run yet.
    usleep(50000);
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(lock.Unlock(), KVAPI_OK);
    EXPECT_FALSE(acquired.load());  // one level still held
    EXPECT_EQ(lock.Unlock(), KVAPI_OK);
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(lock.Unlock(), KVAPI_E_NOT_LOCKED);  // nobody holds it
}

TYPED_TEST(XpLockTest, SerialisesConcurrentWriters)
{
    auto& lock = *this->m_lock;
    ASSERT_EQ(lock.Create(), KVAPI_OK);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long total = 0;  // plain on purpose: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                lock.Lock();
                // Nested on purpose: the first Unlock below must not let another thread in while
                // the outer level is held.
                lock.Lock();
                ++total;
                lock.Unlock();
                lock.Unlock();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // An increment is a read followed by a write, so overlapping threads would lose counts and
    // miss 4 * 20000 = 80000.
    EXPECT_EQ(total, long{kThreads} * kRounds);
}
