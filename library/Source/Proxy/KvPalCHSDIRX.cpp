/*
 * Receives through a ring that the driver owns and maps into the process, tracking how far the
 * host has read. The order of calls is Open, AllocateBuffer, SetRxControl to start, then the
 * reading calls, and finally Close, which drops the ring and the receive state together. Unread
 * data is the distance from the local read offset to the driver's write offset, taken modulo the
 * ring size. Calls that consume data move the read offset and report it through the proxy.
 */
#include "Proxy/KvPalCHSDIRX.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Xp/XpFunctions.h"

namespace Kvapi {

void KvPalCHSDIRX::FillOwner(std::string& owner)
{
    // The generated name is stored in the caller's string: process "player" with id 1234 gives
    // "player:1234". A name already present is kept.
    if (owner.empty())
        owner = XpGetProcessName() + ":" + std::to_string(XpGetProcessId());
}

KVAPI_RESULT KvPalCHSDIRX::Open(bool flag, std::string& owner)
{
    FillOwner(owner);
    // Only the copy that is sent gets cut; the caller's string keeps its full length.
    return m_proxy->Open(flag, owner.substr(0, KvProxyCHSDIRX::MaxOwnerLength));
}

KVAPI_RESULT KvPalCHSDIRX::AllocateBuffer(const KvChSdiRxConfig& config)
{
    if (config.m_words[0] <= 0)
        return KVAPI_E_INVALID_ARG;
    // A second mapping would overwrite m_buffer and the sizes while the first is still in use, so
    // Close has to come first.
    if (HasBuffer())
        return KVAPI_E_INIT_ERROR;
    // The block is made idle before it is configured, and configured before its ring is mapped.
    // Any failure returns before the members are set, so HasBuffer stays false.
    if (auto r = m_proxy->SetOperationalMode(KvOpModeIdle); r != KVAPI_OK)
        return r;
    if (auto r = m_proxy->SetConfig(config); r != KVAPI_OK)
        return r;
    uint8_t* address = nullptr;
    uint32_t bufferSize = 0;
    uint32_t fifoSize = 0;
    if (auto r = m_proxy->MapBuffer(&address, &bufferSize, &fifoSize); r != KVAPI_OK)
        return r;
    // The proxy has checked that both sizes fit the ring's signed offsets.
    m_buffer = address;
    m_bufferSize = int32_t(bufferSize);
    m_fifoSize = int32_t(fifoSize);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::Close()
{
    // The result is kept for the caller, but it does not stop the reset below; afterwards
    // AllocateBuffer can be called again.
    const KVAPI_RESULT r = m_proxy->Close();
    // The proxy has let go of the ring either way; reading it now would fault.
    m_buffer = nullptr;
    m_bufferSize = 0;
    m_fifoSize = 0;
    m_readOffset = 0;
    m_rxControl = RxIdle;
    return r;
}

KVAPI_RESULT KvPalCHSDIRX::GetBuffer(uint8_t** buffer)
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    *buffer = m_buffer;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::GetBufferSize(int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    *size = m_bufferSize;
    return KVAPI_OK;
}

// This figure is only reported: offsets wrap at m_bufferSize, not at the usable size.
KVAPI_RESULT KvPalCHSDIRX::GetFifoSize(int* size)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    *size = m_fifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::SetRxControl(int control)
{
    if (control != RxIdle && control != RxReceive)
        return KVAPI_E_INVALID_ARG;
    // Going idle needs no ring, so a stop before AllocateBuffer or after Close succeeds.
    if (!HasBuffer() && control != RxIdle)
        return KVAPI_E_NOT_INITIALIZED;
    // A repeated start returns here and leaves the read offset of the running reception alone.
    if (control == m_rxControl)
        return KVAPI_OK;
    KVAPI_RESULT r;
    if (control == RxReceive) {
        // The local offset and the driver's are both put at 0 before the block runs, so the first
        // load is computed from a common start.
        m_readOffset = 0;
        if (r = m_proxy->SetReadOffset(0); r != KVAPI_OK)
            return r;
        r = m_proxy->SetOperationalMode(KvOpModeRun);
    } else {
        r = m_proxy->SetOperationalMode(KvOpModeIdle);
    }
    // A refused mode change leaves the old state in force, so a failed stop still counts as
    // receiving.
    if (r == KVAPI_OK)
        m_rxControl = control;
    return r;
}

KVAPI_RESULT KvPalCHSDIRX::GetRxControl(int* control)
{
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    *control = m_rxControl;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::DriverWriteOffset(int32_t* offset)
{
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    uint32_t w = 0;
    if (auto r = m_proxy->GetWriteOffset(&w); r != KVAPI_OK)
        return r;
    // The comparison is unsigned and precedes the cast, so a huge value cannot turn into a
    // negative offset. In an 8192-byte ring the last valid offset is 8191.
    if (w >= uint32_t(m_bufferSize))
        return KVAPI_E_DEV_DRIVER;  // the driver would send us off the ring
    *offset = int32_t(w);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    // While idle the driver is not asked at all, but a missing ring has already been reported as
    // an error above.
    if (!Receiving()) {
        *load = 0;
        return KVAPI_OK;
    }
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    *load = Load(w);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::GetDriverWriteOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!Receiving()) {
        *offset = 0;
        return KVAPI_OK;
    }
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    *offset = w;
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::GetReadOffset(int* offset)
{
    if (offset == nullptr)
        return KVAPI_E_INVALID_ARG;
    *offset = Receiving() ? m_readOffset : 0;
    return KVAPI_OK;
}

uint8_t* KvPalCHSDIRX::GetReadPtr(int* load, int* contiguous)
{
    // contiguous is cleared before any check, so it is 0 whenever null is returned; load is
    // written only on success.
    if (contiguous != nullptr)
        *contiguous = 0;
    if (!Receiving() || !HasBuffer())
        return nullptr;
    int32_t w = 0;
    if (DriverWriteOffset(&w) != KVAPI_OK)
        return nullptr;
    const int32_t unread = Load(w);
    if (load != nullptr)
        *load = unread;
    // Reading straight through the pointer must stop at the ring's end. With 8192 bytes, read
    // offset 8000 and write offset 208, 400 bytes are unread but only 192 are contiguous.
    if (contiguous != nullptr)
        *contiguous = std::min(unread, m_bufferSize - m_readOffset);
    return m_buffer + m_readOffset;
}

KVAPI_RESULT KvPalCHSDIRX::PeekData(void* dst, int count)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    int32_t w = 0;
    if (auto r = DriverWriteOffset(&w); r != KVAPI_OK)
        return r;
    // The load is computed from the offset just fetched, so a request for more than has arrived is
    // refused whole rather than shortened.
    if (count < 0 || count > Load(w) || count % Granule != 0)
        return KVAPI_E_INVALID_SIZE;
    if (reinterpret_cast<uintptr_t>(dst) % Granule != 0)
        return KVAPI_E_INVALID_BUF;
    // Nothing is copied for a zero count, so a null destination is accepted here and refused only
    // below.
    if (count == 0)
        return KVAPI_OK;
    if (dst == nullptr)
        return KVAPI_E_INVALID_BUF;
    // Up to the end of the ring, then the rest from its start.
    auto* out = static_cast<uint8_t*>(dst);
    // For 400 bytes at offset 8000 of an 8192-byte ring, first is 192 and the other 208 come from
    // the start. A request that ends exactly at the ring's end needs no second copy.
    const int32_t first = std::min(count, m_bufferSize - m_readOffset);
    std::memcpy(out, m_buffer + m_readOffset, size_t(first));
    if (first < count)
        std::memcpy(out + first, m_buffer, size_t(count - first));
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::Read(void* dst, int count)
{
    // PeekData makes the idle, size and alignment checks, and when it fails nothing is consumed.
    if (auto r = PeekData(dst, count); r != KVAPI_OK)
        return r;
    // The copy is done, so the local offset advances before the driver is told and stays advanced
    // whatever it answers.
    m_readOffset = Advance(m_readOffset, count);
    const KVAPI_RESULT r = m_proxy->SetReadOffset(m_readOffset);
    // A result below 0x1000 is reported as plain KVAPI_OK.
    return r < 0x1000 ? KVAPI_OK : r;
}

KVAPI_RESULT KvPalCHSDIRX::SkipData(int count)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 0)
        return KVAPI_E_INVALID_SIZE;
    const int32_t offset = Advance(m_readOffset, count);
    const KVAPI_RESULT r = m_proxy->SetReadOffset(offset);
    // Unlike Read, the local offset changes only after the driver has accepted the new one.
    if (r == KVAPI_OK)
        m_readOffset = offset;
    return r;
}

KVAPI_RESULT KvPalCHSDIRX::SetReadOffset(int offset)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    if (!HasBuffer())
        return KVAPI_E_NOT_INITIALIZED;
    // The ring size itself is refused: the position after the last byte is offset 0.
    if (offset < 0 || offset >= m_bufferSize)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = m_proxy->SetReadOffset(offset);
    if (r == KVAPI_OK)
        m_readOffset = offset;
    return r;
}

KVAPI_RESULT KvPalCHSDIRX::GetPropertyWord4(int32_t* word)
{
    if (word == nullptr)
        return KVAPI_E_INVALID_ARG;
    int flags = 0;
    std::array<int32_t, 4> words{};
    // The properties arrive together; the flags and the first three words are discarded.
    if (auto r = m_proxy->GetProperties(&flags, &words); r != KVAPI_OK)
        return r;
    *word = words[3];
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::GetRxInfo(int32_t selector, uint32_t* word, int32_t* value, bool* flag)
{
    if (!Receiving())
        return KVAPI_E_IDLE;
    return m_proxy->GetRxInfo(selector, word, value, flag);
}

KVAPI_RESULT KvPalCHSDIRX::GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust)
{
    // There is no idle test here, so the standard can be queried before reception starts.
    return KvReadRxVidStdInfo(*m_proxy, info, singleLinkAdjust);
}

} // namespace Kvapi
