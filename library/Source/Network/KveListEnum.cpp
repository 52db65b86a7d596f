/*
 * Walks the device list that a local service publishes in shared memory. Open asks the service for
 * the names of the mutex and the block, opens both and checks the layout version; any failure
 * releases what was acquired so far. Next and IsSequenceAbove then take the mutex for one short
 * copy each, so the service can change the list between two calls.
 */
#include "Network/KveListEnum.h"

#include <cstring>

#include "Device/Hal/KveSvcClient.h"
#include "Xp/Ipc/IXpNamedMutex.h"
#include "Xp/Ipc/IXpSharedMem.h"
#include "Xp/Wire/KveSvcWire.h"
#include "Xp/Xp.h"

namespace KvapiService {

KveListEnum::KveListEnum() = default;

KveListEnum::~KveListEnum()
{
    Close();
}

bool KveListEnum::Open(bool refresh)
{
    if (m_Open)
        return false;
    m_Client = std::make_unique<Kvapi::KveSvcClient>();
    if (m_Client->Open() != KVAPI_OK) {
        m_Client.reset();
        return false;
    }
    if (refresh && m_Client->RefreshDeviceList() != KVAPI_OK) {
        Close();
        return false;
    }
    char mutexName[100] = {};
    char memName[100] = {};
    if (m_Client->GetDeviceListNames(mutexName, memName) != KVAPI_OK) {
        Close();
        return false;
    }
    m_Mutex = Kvapi::Xp::Instance().CreateNamedMutex();
    if (!m_Mutex || m_Mutex->OpenByKey(mutexName) != KVAPI_OK) {
        Close();
        return false;
    }
    m_SharedMem = Kvapi::Xp::Instance().CreateSharedMem();
    void* address = nullptr;
    if (!m_SharedMem
        || m_SharedMem->Open(memName, KvWire::KveListBlockSize, &address, true) != KVAPI_OK
        || address == nullptr) {
        Close();
        return false;
    }
    m_List = static_cast<const uint8_t*>(address);
    uint32_t version = 0;
    std::memcpy(&version, m_List + KvWire::KveListVersionAt, 4);
    if (version != KvWire::KveListVersion) {
        Close();
        return false;
    }
    m_Position = -1;
    m_Open = true;
    return true;
}

// Also cleans up after an Open that stopped halfway, so any of the members may still be null here.
void KveListEnum::Close()
{
    if (m_SharedMem)
        m_SharedMem->Close();
    m_SharedMem.reset();
    m_List = nullptr;
    // An opener leaves the service's semaphore in place.
    m_Mutex.reset();
    m_Client.reset();
    m_Open = false;
}

bool KveListEnum::Lock()
{
    // m_Open is tested first because m_Mutex is null while the enumerator is closed.
    return m_Open && m_Mutex->Lock(m_LockTimeoutMs) == KVAPI_OK;
}

bool KveListEnum::Unlock()
{
    return m_Open && m_Mutex->Unlock() == KVAPI_OK;
}

bool KveListEnum::Next(Kvapi::KveDeviceInfo* info)
{
    if (!Lock())
        return false;
    int32_t count = 0;
    std::memcpy(&count, m_List + KvWire::KveListCountAt, 4);
    // The block holds 512 entries whatever the header claims.
    if (count > KvWire::KveListMaxEntries)
        count = KvWire::KveListMaxEntries;
    // The position moves only after a copy. At the end it stays on the last entry, so a later call
    // picks up an entry added since; a count of zero or below yields none.
    const int32_t next = m_Position + 1;
    bool copied = false;
    if (next >= 0 && next < count) {
        std::memcpy(info, m_List + KvWire::KveListHeaderSize + KvWire::KveListEntrySize * next,
                    KvWire::KveListEntrySize);
        m_Position = next;
        copied = true;
    }
    Unlock();
    return copied;
}

bool KveListEnum::IsSequenceAbove(intptr_t value)
{
    // A lock that is not granted gives false too, so false does not prove that the sequence is at
    // or below the value.
    if (!Lock())
        return false;
    int64_t sequence = 0;
    std::memcpy(&sequence, m_List + KvWire::KveListSequenceAt, 8);
    Unlock();
    return sequence > static_cast<int64_t>(value);
}

} // namespace KvapiService
