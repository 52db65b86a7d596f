// The channel SDI receiver of the matrix's receive channels: the owner, the receive ring
// that the driver fills and maps into the process, and the video standard it receives.
#pragma once

#include <array>
#include <string>

#include "Proxy/KvPalSpecific.h"
#include "Proxy/KvProxyCHSDIRX.h"
#include "Proxy/KvRxVidStdInfo.h"

namespace Kvapi {

class KvPalCHSDIRX : public KvPalSpecific<KvProxyCHSDIRX>
{
public:
    static constexpr int RxIdle = 0;
    static constexpr int RxReceive = 1;
    /// Transfers are whole 32-bit words.
    static constexpr int32_t Granule = 4;

    /// std::bad_cast when the proxy is not a KvProxyCHSDIRX.
    explicit KvPalCHSDIRX(KvProxy& proxy) : KvPalSpecific(proxy) {}

    /// An empty owner becomes the process's name, ":" and its id.
    static void FillOwner(std::string& owner);

    /// An empty owner is replaced, in the caller's string; at most 64 characters are sent.
    KVAPI_RESULT Open(bool flag, std::string& owner);
    /// Sets the receiver idle, configures it and maps its ring. The ring size (word 0 of
    /// the configuration) must be positive; a ring that exists is KVAPI_E_INIT_ERROR.
    KVAPI_RESULT AllocateBuffer(const KvChSdiRxConfig& config);
    /// Closes the channel; the ring is gone afterwards and reception stopped.
    KVAPI_RESULT Close();

    KVAPI_RESULT GetBuffer(uint8_t** buffer);
    KVAPI_RESULT GetBufferSize(int* size);
    /// The usable bytes as the driver reports them.
    KVAPI_RESULT GetFifoSize(int* size);

    /// 0 idle, 1 receive; starting resets the read offset.
    KVAPI_RESULT SetRxControl(int control);
    KVAPI_RESULT GetRxControl(int* control);
    /// Bytes the card wrote that the host has not read; 0 while idle.
    KVAPI_RESULT GetFifoLoad(int* load);
    /// 0 while idle.
    KVAPI_RESULT GetDriverWriteOffset(int* offset);
    KVAPI_RESULT GetReadOffset(int* offset);

    /// The next unread byte, the unread bytes and those of them before the ring wraps;
    /// null while idle or when the driver's offset cannot be read.
    uint8_t* GetReadPtr(int* load, int* contiguous);
    uint8_t* GetReadPtr(int* load) { return GetReadPtr(load, nullptr); }
    uint8_t* GetReadPtr() { return GetReadPtr(nullptr, nullptr); }

    /// Copies count unread bytes (a multiple of 4 into a 4-byte aligned destination)
    /// without consuming them.
    KVAPI_RESULT PeekData(void* dst, int count);
    /// Copies and consumes.
    KVAPI_RESULT Read(void* dst, int count);
    /// Consumes without copying.
    KVAPI_RESULT SkipData(int count);
    KVAPI_RESULT SetReadOffset(int offset);

    /// The fourth word after the flags of the block's properties.
    KVAPI_RESULT GetPropertyWord4(int32_t* word);
    /// KVAPI_E_IDLE while idle.
    KVAPI_RESULT GetRxInfo(int32_t selector, uint32_t* word, int32_t* value, bool* flag);
    KVAPI_RESULT GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust);

private:
    bool HasBuffer() const { return m_buffer != nullptr; }
    bool Receiving() const { return m_rxControl == RxReceive; }
    /// The driver's write offset, which must lie inside the ring.
    KVAPI_RESULT DriverWriteOffset(int32_t* offset);
    int32_t Load(int32_t writeOffset) const
    {
        return int32_t((int64_t(m_bufferSize) + writeOffset - m_readOffset) % m_bufferSize);
    }
    int32_t Advance(int32_t offset, int32_t count) const
    {
        return int32_t((int64_t(offset) + count) % m_bufferSize);
    }

    uint8_t* m_buffer = nullptr;  // the driver's ring; the proxy keeps its mapping
    int32_t m_bufferSize = 0;
    int32_t m_fifoSize = 0;
    int32_t m_readOffset = 0;
    int32_t m_rxControl = RxIdle;
};

} // namespace Kvapi
