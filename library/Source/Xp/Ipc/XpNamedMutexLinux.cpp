#include "Xp/Ipc/XpNamedMutexLinux.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Ipc/XpSharedMemLinux.h"

namespace Kvapi {

std::unique_ptr<IXpNamedMutex> Xp::CreateNamedMutex()
{
    return std::make_unique<XpNamedMutexLinux>();
}

namespace {

// The creator gives the semaphore its first unit with a plain operation, not with
// SETVAL: that also stamps the set's operation time, by which openers see that it is
// ready.
bool Initialise(int semId)
{
    sembuf op{0, 1, 0};
    return semop(semId, &op, 1) == 0;
}

// An opener that comes between the creator's semget and its first operation waits
// a moment for it instead of finding the lock taken.
void AwaitInitialised(int semId)
{
    for (int i = 0; i < 10; i++) {
        semid_ds info{};
        if (semctl(semId, 0, IPC_STAT, &info) != 0 || info.sem_otime != 0
            || semctl(semId, 0, GETVAL) != 0)
            return;
        XpSleep(10);
    }
}

bool ValidName(const char* name)
{
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr;
}

} // namespace

XpNamedMutexLinux::~XpNamedMutexLinux()
{
    Close();
}

KVAPI_RESULT XpNamedMutexLinux::MakeMarker(const char* name, bool truncate)
{
    // A path longer than the field is cut, as the peers that derive the same key do.
    XpSnprintf(m_markerPath, sizeof m_markerPath, "/dev/shm/sem.%s", name);
    struct stat st;
    if (!truncate && stat(m_markerPath, &st) == 0)
        return KVAPI_OK;
    const int fd = open(m_markerPath, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0) | O_CLOEXEC, 0644);
    if (fd < 0)
        return KVAPI_E_NO_PERMISSION;
    close(fd);
    return KVAPI_OK;
}

KVAPI_RESULT XpNamedMutexLinux::Create(const char* name)
{
    if (m_semId >= 0)
        return KVAPI_E_IN_USE;
    if (!ValidName(name))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = MakeMarker(name, true); r != KVAPI_OK)
        return r;
    for (int id = FirstProjectId; id <= LastProjectId && m_semId < 0; id++) {
        const key_t key = ftok(m_markerPath, id);
        if (key == -1)
            continue;
        const int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (semId >= 0) {
            m_semId = semId;
            m_key = key;
        }
    }
    if (m_semId < 0) {
        unlink(m_markerPath);
        return KVAPI_E_NO_PERMISSION;
    }
    m_owner = true;
    if (!Initialise(m_semId)) {
        Close();
        return KVAPI_E_NO_PERMISSION;
    }
    return KVAPI_OK;
}

KVAPI_RESULT XpNamedMutexLinux::CreateOrOpen(const char* name)
{
    if (m_semId >= 0)
        return KVAPI_E_IN_USE;
    if (!ValidName(name))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = MakeMarker(name, false); r != KVAPI_OK)
        return r;
    for (int id = FirstProjectId; id <= LastProjectId; id++) {
        const key_t key = ftok(m_markerPath, id);
        if (key == -1)
            continue;
        // Only the process that makes the set may give it its first unit: resetting
        // a set that exists would release a lock another process holds.
        int semId = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (semId >= 0) {
            if (!Initialise(semId)) {
                semctl(semId, 0, IPC_RMID);
                return KVAPI_E_NO_PERMISSION;
            }
        } else if (errno == EEXIST) {
            semId = semget(key, 1, 0);
            if (semId < 0)
                continue;
            AwaitInitialised(semId);
        } else {
            continue;
        }
        m_semId = semId;
        m_key = key;
        m_owner = false;
        return KVAPI_OK;
    }
    return KVAPI_E_NO_PERMISSION;
}

KVAPI_RESULT XpNamedMutexLinux::OpenByKey(const char* keyText)
{
    if (m_semId >= 0)
        return KVAPI_E_IN_USE;
    int32_t key;
    if (!XpParseIpcKey(keyText, key))
        return KVAPI_E_INVALID_ARG;
    const int semId = semget(key, 1, 0);
    if (semId < 0)
        return KVAPI_E_NOT_FOUND;
    m_key = key;
    m_semId = semId;
    m_owner = false;
    return KVAPI_OK;
}

KVAPI_RESULT XpNamedMutexLinux::GetKey(char* buffer, size_t size)
{
    if (m_semId < 0)
        return KVAPI_E_NOT_INITIALIZED;
    return XpSnprintf(buffer, size, "%d", m_key);
}

KVAPI_RESULT XpNamedMutexLinux::Lock(int32_t timeoutMs)
{
    if (m_semId < 0)
        return KVAPI_E_NOT_INITIALIZED;
    if (timeoutMs < 0)
        return KVAPI_E_INVALID_ARG;
    const uint64_t deadline = XpGetTimeNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    uint64_t remaining = static_cast<uint64_t>(timeoutMs) * 1000000u;
    for (;;) {
        sembuf op{0, -1, SEM_UNDO};
        timespec ts{static_cast<time_t>(remaining / 1000000000u),
                    static_cast<long>(remaining % 1000000000u)};
        if (semtimedop(m_semId, &op, 1, &ts) == 0)
            return KVAPI_OK;
        if (errno == EAGAIN)
            return KVAPI_E_TIMEOUT;
        if (errno != EINTR)
            return KVAPI_E_NO_PERMISSION;
        // a signal is no answer: wait out the rest
        const uint64_t now = XpGetTimeNs();
        remaining = now >= deadline ? 0 : deadline - now;
    }
}

KVAPI_RESULT XpNamedMutexLinux::Unlock()
{
    if (m_semId < 0)
        return KVAPI_E_NOT_INITIALIZED;
    sembuf op{0, 1, SEM_UNDO};
    if (semop(m_semId, &op, 1) != 0)
        return KVAPI_E_NO_PERMISSION;
    return KVAPI_OK;
}

void XpNamedMutexLinux::Close()
{
    // An opener keeps its id: the set is the creator's to remove.
    if (m_semId >= 0 && m_owner) {
        semctl(m_semId, 0, IPC_RMID);
        m_semId = -1;
        m_owner = false;
    }
}

} // namespace Kvapi
