/*
 * Tests named mutexes and shared memory blocks, which other objects and processes reach through a
 * numeric key given as text. Each kind has a marker file in /dev/shm, and the mutexes rest on
 * System V semaphore sets. Several objects are opened on one name or key and checked against each
 * other, within the process or across a fork whose child reports through its exit code. Who made
 * an object matters: its maker removes it on Close, while closing an opener leaves it in place.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Xp/Base/XpFunctions.h"
#include "Xp/Ipc/XpNamedMutexLinux.h"
#include "Xp/Ipc/XpSharedMemLinux.h"

using namespace Kvapi;

namespace {

// The process id keeps parallel runs apart and the counter keeps the tests of one run apart, as in
// kvtest_mtx_1234_0 and kvtest_held_1234_1.
std::string UniqueName(const char* stem)
{
    static int counter = 0;
    return std::string("kvtest_") + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// Named-mutex markers stay in /dev/shm by design; the tests clean up their own.
class MarkerCleanup
{
public:
    // Being a destructor's work, the unlink also happens when a failed ASSERT returns early.
    // Declared ahead of the mutexes, the object is destroyed after them, so the marker outlasts
    // their use.
    explicit MarkerCleanup(std::string name) : m_path("/dev/shm/sem." + std::move(name)) {}
    ~MarkerCleanup() { unlink(m_path.c_str()); }

private:
    std::string m_path;
};

// The mutex must be open; otherwise GetKey fails and the buffer is not filled with a usable key.
std::string KeyOf(IXpNamedMutex& m)
{
    char key[32];
    EXPECT_EQ(m.GetKey(key, sizeof key), KVAPI_OK);
    return key;
}

long MsSince(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
}

} // namespace

TEST(XpNamedMutexTest, CreateOpenLockAndKeys)
{
    const std::string name = UniqueName("mtx");
    MarkerCleanup cleanup(name);
    XpNamedMutexLinux first, second, opener, byKey;
    char key[32];
    EXPECT_EQ(first.GetKey(key, sizeof key), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(first.Lock(0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(first.Unlock(), KVAPI_E_NOT_INITIALIZED);

    ASSERT_EQ(first.Create(name.c_str()), KVAPI_OK);
    EXPECT_EQ(first.Create(name.c_str()), KVAPI_E_IN_USE);
    // Create makes a new semaphore set although the name is taken, while CreateOrOpen joins the
    // first one. That is why the keys differ here and match for the opener.
    ASSERT_EQ(second.Create(name.c_str()), KVAPI_OK);
    EXPECT_NE(KeyOf(first), KeyOf(second));  // the next free project id
    ASSERT_EQ(opener.CreateOrOpen(name.c_str()), KVAPI_OK);
    EXPECT_EQ(KeyOf(opener), KeyOf(first));
    ASSERT_EQ(byKey.OpenByKey(KeyOf(first).c_str()), KVAPI_OK);

    ASSERT_EQ(first.Lock(0), KVAPI_OK);
    auto t0 = std::chrono::steady_clock::now();
    // A lock with time-out 0 is a single try and has to come back at once instead of blocking.
    EXPECT_EQ(byKey.Lock(0), KVAPI_E_TIMEOUT);
    EXPECT_LT(MsSince(t0), 50);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(opener.Lock(150), KVAPI_E_TIMEOUT);
    EXPECT_GE(MsSince(t0), 140);
    EXPECT_EQ(second.Lock(0), KVAPI_OK);  // a different semaphore
    ASSERT_EQ(first.Unlock(), KVAPI_OK);
    // Unlocking through one object frees the lock for another, since both refer to the same
    // semaphore.
    EXPECT_EQ(byKey.Lock(0), KVAPI_OK);
    EXPECT_EQ(byKey.Unlock(), KVAPI_OK);
    EXPECT_EQ(second.Unlock(), KVAPI_OK);
}

TEST(XpNamedMutexTest, CreateOrOpenLeavesAHeldLockHeld)
{
    const std::string name = UniqueName("held");
    MarkerCleanup cleanup(name);
    XpNamedMutexLinux holder;
    ASSERT_EQ(holder.CreateOrOpen(name.c_str()), KVAPI_OK);  // makes it
    ASSERT_EQ(holder.Lock(0), KVAPI_OK);

    // Another process opens it while it is held: it must still be held.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 0 means the lock was still held, 1 that the try gave another result and 2 that
        // opening failed. _exit skips destructors, so the child's copy of the holder does not
        // clean up anything.
        XpNamedMutexLinux other;
        if (other.CreateOrOpen(name.c_str()) != KVAPI_OK)
            _exit(2);
        _exit(other.Lock(0) == KVAPI_E_TIMEOUT ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(holder.Unlock(), KVAPI_OK);

    // A set made by CreateOrOpen stays for later users; this test removes its own.
    const int semId = semget(static_cast<key_t>(std::stol(KeyOf(holder))), 1, 0);
    // Without IPC_CREAT, semget finds existing sets only, so a valid id also shows that the key
    // text is the real System V key in decimal.
    ASSERT_GE(semId, 0);
    EXPECT_EQ(semctl(semId, 0, IPC_RMID), 0);

    XpNamedMutexLinux remover;  // the maker of a set removes it on Close
    ASSERT_EQ(remover.Create(name.c_str()), KVAPI_OK);
    remover.Close();
    EXPECT_EQ(remover.Lock(0), KVAPI_E_NOT_INITIALIZED);
}

TEST(XpNamedMutexTest, LockOfAProcessThatEndsIsUndone)
{
    const std::string name = UniqueName("undo");
    MarkerCleanup cleanup(name);
    XpNamedMutexLinux m;
    ASSERT_EQ(m.Create(name.c_str()), KVAPI_OK);
    const std::string key = KeyOf(m);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        XpNamedMutexLinux other;
        // The child ends with the lock taken and runs no destructor. The parent can lock
        // afterwards only if the kernel takes back the child's semaphore operation.
        _exit(other.OpenByKey(key.c_str()) == KVAPI_OK && other.Lock(1000) == KVAPI_OK ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Checked with ASSERT because the last lock would prove nothing had the child not held the
    // mutex.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(m.Lock(1000), KVAPI_OK);
}

TEST(XpNamedMutexTest, KeyTextsAreChecked)
{
    const std::string name = UniqueName("keys");
    MarkerCleanup cleanup(name);
    XpNamedMutexLinux owner;
    ASSERT_EQ(owner.Create(name.c_str()), KVAPI_OK);
    const std::string valid = KeyOf(owner);
    // A key is a decimal number in the signed 32-bit range, with blanks allowed around it.
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits; -2147483649 is one below the
    // minimum. 123454321 is well formed but names no set, hence the different result.
    struct
    {
        std::string text;
        KVAPI_RESULT result;
    } cases[] = {
        {"  " + valid + " ", KVAPI_OK},
        {"4294967296", KVAPI_E_INVALID_ARG},
        {"-2147483649", KVAPI_E_INVALID_ARG},
        {"abc", KVAPI_E_INVALID_ARG},
        {valid + "x", KVAPI_E_INVALID_ARG},
        {"", KVAPI_E_INVALID_ARG},
        {"0", KVAPI_E_INVALID_ARG},  // would ask for a new private set
        {"123454321", KVAPI_E_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        XpNamedMutexLinux m;
        EXPECT_EQ(m.OpenByKey(c.text.c_str()), c.result);
    }
    XpNamedMutexLinux m;
    EXPECT_EQ(m.OpenByKey(nullptr), KVAPI_E_INVALID_ARG);
    // The name becomes part of a file name in /dev/shm, where a slash would point into a
    // subdirectory.
    EXPECT_EQ(m.Create("a/b"), KVAPI_E_INVALID_ARG);
}

TEST(XpSharedMemTest, CreatedBlockIsSeenByAnotherProcess)
{
    const std::string name = UniqueName("shm");
    XpSharedMemLinux owner;
    char key[32];
    EXPECT_EQ(owner.GetKey(key, sizeof key), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(owner.GetAddress(), nullptr);

    // A stale marker is replaced.
    const std::string marker = "/dev/shm/" + name;
    FILE* f = fopen(marker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("stale", f);
    fclose(f);

    void* address = nullptr;
    ASSERT_EQ(owner.Create(name.c_str(), 4096, &address), KVAPI_OK);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(owner.GetAddress(), address);
    char text[128] = {};
    f = fopen(marker.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // fgets keeps a line end, so the exact match below also shows that the marker has no trailing
    // newline and nothing left of the old text.
    ASSERT_NE(fgets(text, sizeof text, f), nullptr);
    fclose(f);
    EXPECT_STREQ(text, "This file is created by the Vorlex KVAPI for its unique inode number and "
                       "should not be deleted!!!");
    ASSERT_EQ(owner.GetKey(key, sizeof key), KVAPI_OK);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        XpSharedMemLinux opener;
        void* at = nullptr;
        if (opener.Open(key, 4096, &at, false) != KVAPI_OK)
            _exit(1);
        // The child writes through its own attachment and the parent reads through the one it made
        // before the fork, so the text can arrive only through the shared block.
        std::strcpy(static_cast<char*>(at) + 100, "written by the child");
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_STREQ(static_cast<char*>(address) + 100, "written by the child");

    XpSharedMemLinux reader, tooBig, notANumber;
    void* ro = nullptr;
    ASSERT_EQ(reader.Open(key, 4096, &ro, true), KVAPI_OK);
    EXPECT_STREQ(static_cast<char*>(ro) + 100, "written by the child");
    void* none = nullptr;
    // Asking for 8192 bytes of a 4096-byte block is answered like a missing block.
    EXPECT_EQ(tooBig.Open(key, 8192, &none, false), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(notANumber.Open("shared", 4096, &none, false), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(notANumber.Open("0", 4096, &none, false), KVAPI_E_INVALID_ARG);
    reader.Close();  // an opener does not remove the segment

    // The maker's Close removes both the marker and the segment, so the key text saved earlier
    // opens nothing any more.
    owner.Close();
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    XpSharedMemLinux late;
    EXPECT_EQ(late.Open(key, 4096, &none, false), KVAPI_E_NOT_FOUND);
}
