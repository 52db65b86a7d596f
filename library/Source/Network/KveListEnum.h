// Reader of the device list the local network-device service keeps in shared memory:
// learns the names of the block and its named mutex from the service, maps the block
// read-only and hands out its entries one by one under the mutex.
#pragma once

#include <cstdint>
#include <memory>

#include "Rpc/KveDeviceInfo.h"

namespace Kvapi {
class IXpNamedMutex;
class IXpSharedMem;
class KveSvcClient;
} // namespace Kvapi

namespace KvapiService {

class KveListEnum
{
public:
    /// Longest wait for the list's mutex.
    static constexpr int32_t LockTimeoutMs = 10000;

    KveListEnum();
    virtual ~KveListEnum();
    KveListEnum(const KveListEnum&) = delete;
    KveListEnum& operator=(const KveListEnum&) = delete;

    /// True when the list is open and readable; false, with everything released, when the
    /// service, the list or its layout is missing, and on an enumerator already open.
    /// refresh: the service refreshes its list first.
    bool Open(bool refresh);
    void Close();
    void Rewind() { m_Position = -1; }
    /// The next entry; false at the end, when not open, or when the lock is not granted.
    bool Next(Kvapi::KveDeviceInfo* info);
    bool Lock();
    bool Unlock();
    /// The list's sequence value is greater than `value`.
    bool IsSequenceAbove(intptr_t value);
    bool IsOpen() const { return m_Open; }

    /// Tests shorten the wait for the mutex.
    void SetLockTimeout(int32_t ms) { m_LockTimeoutMs = ms; }

private:
    std::unique_ptr<Kvapi::KveSvcClient> m_Client;
    std::unique_ptr<Kvapi::IXpSharedMem> m_SharedMem;
    const uint8_t* m_List = nullptr;
    std::unique_ptr<Kvapi::IXpNamedMutex> m_Mutex;
    int32_t m_Position = -1;
    bool m_Open = false;
    int32_t m_LockTimeoutMs = LockTimeoutMs;
};

} // namespace KvapiService
