#pragma once

#include "Xp/Ipc/IXpNamedMutex.h"

namespace Kvapi {

/// A System V semaphore used as a two-state lock; its key comes from a marker file
/// "/dev/shm/sem.<name>", which stays for later runs.
class XpNamedMutexLinux : public IXpNamedMutex
{
public:
    XpNamedMutexLinux() = default;
    ~XpNamedMutexLinux() override;
    XpNamedMutexLinux(const XpNamedMutexLinux&) = delete;
    XpNamedMutexLinux& operator=(const XpNamedMutexLinux&) = delete;

    KVAPI_RESULT Create(const char* name) override;
    KVAPI_RESULT CreateOrOpen(const char* name) override;
    KVAPI_RESULT OpenByKey(const char* key) override;
    KVAPI_RESULT GetKey(char* buffer, size_t size) override;
    KVAPI_RESULT Lock(int32_t timeoutMs) override;
    KVAPI_RESULT Unlock() override;
    void Close() override;

    /// The first and last project ids tried for the key.
    static constexpr int FirstProjectId = 32;
    static constexpr int LastProjectId = 255;

private:
    KVAPI_RESULT MakeMarker(const char* name, bool truncate);

    char m_markerPath[100] = {};
    int32_t m_key = 0;
    int m_semId = -1;
    bool m_owner = false;
};

} // namespace Kvapi
