// The ASI/SDI output of a classic card or USB device, driven through the channel HAL: the
// non-IP transmit channel plus the transmit-mode checks against the port's standard and
// capabilities, the fail-safe operations, and software compression of 525/625-line SD
// frames for USB devices that carry SDI only compressed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Channel/Base/NonIpOutpChannel.h"
#include "Channel/Sdi/KvSdi.h"

namespace Kvapi {

/// Collects uncompressed 10-bit SD frames from a byte stream (found by their frame start),
/// compresses each one and hands it to the sink.
class SdiHuffmanWriter
{
public:
    using Sink = std::function<KVAPI_RESULT(const uint8_t*, int)>;

    virtual ~SdiHuffmanWriter() = default;

    /// Video standard 88 (525i59.94) or 89 (625i50); others KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT Init(int standard, Sink sink);
    /// Takes all data; the answer is the last failure of a frame's conversion or sending.
    KVAPI_RESULT Write(const uint8_t* data, int n);
    /// Drops the partial frame: collection restarts at the next frame start.
    void Reset();
    /// Empties both buffers and makes the writer inactive.
    void Clear();

    bool Active() const { return m_Active; }
    /// Bytes of the incomplete frame held.
    int HeldBytes() const { return m_Active ? m_FrameSize - m_BytesLeftInFrame : 0; }

    /// Bytes of one frame-start pattern: four packed 10-bit symbols.
    static constexpr int kPatternBytes = 5;

private:
    /// At a frame boundary: the offset into data where the frame continues, or -1 when no
    /// frame start is in it (its tail may be kept as carry).
    int FindFrameStart(const uint8_t* data, int n);
    bool Matches(const uint8_t* bytes, bool fieldPattern) const;

    bool m_Active = false;
    int32_t m_SourceFormat = 0;
    int32_t m_TargetFormat = 0;
    int32_t m_BytesLeftInFrame = 0;
    int32_t m_FrameSize = 0;
    int32_t m_SymbolBits = 10;
    int32_t m_CarryLength = 0;
    uint8_t m_Carry[32] = {};
    int32_t m_TrsState = 0;
    std::vector<uint8_t> m_Frame;
    std::vector<uint8_t> m_Compressed;
    KvSdi m_Sdi;
    Sink m_Sink;
};

class AsiSdiOutpChannel : public NonIpOutpChannel
{
public:
    using NonIpOutpChannel::NonIpOutpChannel;

    /// KVAPI_OK_FAILSAFE when the port is fail-safe capable and its FAILSAFE item is TRUE.
    KVAPI_RESULT Attach(Device* device) override;
    KVAPI_RESULT GetFailsafeAlive(bool* alive) override;
    KVAPI_RESULT GetFailsafeConfig(bool* enable, int* timeout) override;
    KVAPI_RESULT SetFailsafeAlive() override;
    KVAPI_RESULT SetFailsafeConfig(bool enable, int timeout) override;
    using NonIpOutpChannel::GetFifoLoad;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    using NonIpOutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* buffer, int bytes) override;

    const SdiHuffmanWriter& Writer() const { return m_Writer; }

protected:
    bool HasTxMode() const override { return true; }

private:
    SdiHuffmanWriter m_Writer;
};

} // namespace Kvapi
