/*
 * Creates, opens and closes System V shared-memory segments that processes find by a numeric key.
 * The creating side makes a marker file, derives keys from it with ftok until shmget grants a new
 * segment, and attaches it; GetKey then prints the key as text for another process to hand to
 * Open. m_shmId and m_markerPath are set by the creating side alone, so Close removes segment and
 * marker there, while an opener just detaches.
 */
#include "Xp/Ipc/XpSharedMemLinux.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

std::unique_ptr<IXpSharedMem> Xp::CreateSharedMem()
{
    return std::make_unique<XpSharedMemLinux>();
}

namespace {
constexpr char MarkerText[] =
    "This file is created by the Vorlex KVAPI for its unique inode number and should not be "
    "deleted!!!";
} // namespace

bool XpParseIpcKey(const char* text, int32_t& key)
{
    if (text == nullptr)
        return false;
    // strtoll reports an out-of-range number through errno, so an old value must not linger here.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno != 0 || value < INT32_MIN || value > INT32_MAX || value == 0)
        return false;
    // strtoll itself skips blanks in front, so only those behind the number are left: " -5 " gives
    // -5, while "12a" stops at the 'a' and is refused.
    while (std::isspace(static_cast<unsigned char>(*end)))
        end++;
    if (*end != '\0')
        return false;
    key = static_cast<int32_t>(value);
    return true;
}

XpSharedMemLinux::~XpSharedMemLinux()
{
    Close();
}

KVAPI_RESULT XpSharedMemLinux::Create(const char* name, size_t size, void** address)
{
    if (m_address != nullptr || m_shmId >= 0)
        return KVAPI_E_IN_USE;
    // A slash would let the name leave /dev/shm.
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = XpSnprintf(m_markerPath, sizeof m_markerPath, "/dev/shm/%s", name);
        r != KVAPI_OK) {
        // Every failure path empties the path, because Close unlinks whatever it still names.
        m_markerPath[0] = '\0';
        return r;
    }
    // A marker left from an earlier run is replaced, and its absence is no error. O_EXCL below
    // then ensures that the file is one this call made.
    if (unlink(m_markerPath) != 0 && errno != ENOENT) {
        m_markerPath[0] = '\0';
        return KVAPI_E_INTERNAL;
    }
    const int fd = open(m_markerPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        m_markerPath[0] = '\0';
        return KVAPI_E_NO_PERMISSION;
    }
    const bool written = write(fd, MarkerText, sizeof MarkerText - 1) == sizeof MarkerText - 1;
    close(fd);
    if (!written) {
        unlink(m_markerPath);
        m_markerPath[0] = '\0';
        return KVAPI_E_NO_PERMISSION;
    }

    // ftok mixes the id with the file's inode and device numbers, so each id gives another key for
    // the same marker. IPC_EXCL makes shmget fail on a key already taken, and the next id is
    // tried.
    for (int id = 0; id <= 255 && m_shmId < 0; id++) {
        const key_t key = ftok(m_markerPath, id);
        if (key == -1)
            continue;
        const int shmId = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
        if (shmId >= 0) {
            m_shmId = shmId;
            m_key = key;
        }
    }
    if (m_shmId < 0) {
        unlink(m_markerPath);
        m_markerPath[0] = '\0';
        return KVAPI_E_IN_USE;
    }
    void* at = shmat(m_shmId, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        m_address = nullptr;
        unlink(m_markerPath);
        m_markerPath[0] = '\0';
        // With nothing attached, the segment would otherwise outlive the process, as System V
        // objects do.
        shmctl(m_shmId, IPC_RMID, nullptr);
        m_shmId = -1;
        return KVAPI_E_INTERNAL;
    }
    m_address = at;
    if (address != nullptr)
        *address = at;
    return KVAPI_OK;
}

KVAPI_RESULT XpSharedMemLinux::Open(const char* keyText, size_t size, void** address, bool readOnly)
{
    if (m_address != nullptr || m_shmId >= 0)
        return KVAPI_E_IN_USE;
    int32_t key;
    if (!XpParseIpcKey(keyText, key))
        return KVAPI_E_INVALID_ARG;
    // Without IPC_CREAT only an existing segment is found; a size larger than that segment also
    // fails and ends as KVAPI_E_NOT_FOUND.
    const int shmId = shmget(key, size, 0);
    if (shmId < 0)
        return KVAPI_E_NOT_FOUND;
    void* at = shmat(shmId, nullptr, readOnly ? SHM_RDONLY : 0);
    if (at == reinterpret_cast<void*>(-1)) {
        m_address = nullptr;
        return KVAPI_E_INTERNAL;
    }
    // m_shmId stays -1 on purpose: it marks this object as not the owner, so Close leaves the
    // segment to its creator.
    m_key = key;
    m_address = at;
    if (address != nullptr)
        *address = at;
    return KVAPI_OK;
}

KVAPI_RESULT XpSharedMemLinux::GetKey(char* buffer, size_t size)
{
    if (m_address == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // Keys may print as negative numbers, since ids from 128 up set the top bit; XpParseIpcKey
    // accepts the sign.
    return XpSnprintf(buffer, size, "%d", m_key);
}

void XpSharedMemLinux::Close()
{
    if (m_address != nullptr) {
        shmdt(m_address);
        m_address = nullptr;
    }
    if (m_shmId >= 0) {
        // Removal takes effect once the last process detaches, so openers still attached keep
        // their memory.
        shmctl(m_shmId, IPC_RMID, nullptr);
        m_shmId = -1;
    }
    if (m_markerPath[0] != '\0') {
        unlink(m_markerPath);
        m_markerPath[0] = '\0';
    }
}

} // namespace Kvapi
