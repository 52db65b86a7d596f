// Decoders between a library output stream and the caller's data callback: the base
// passes every block through; the others turn DAB+ logical frames into AAC access units
// behind ADTS headers or into checked superframes, and DVB-S2 frames or baseband frames
// into GSE packets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Channel/L3/GseReassembly.h"
#include "KvStreamSel.h"

struct rs_codec;

namespace Kvapi {

class DemodDecoder
{
public:
    using DataCb = void (*)(void* opaque, const KvStreamSelPars* sel, const uint8_t* data, int length, int64_t tsNum,
                            int64_t tsDen);

    DemodDecoder() = default;
    virtual ~DemodDecoder() = default;
    DemodDecoder(const DemodDecoder&) = delete;
    DemodDecoder& operator=(const DemodDecoder&) = delete;

    virtual void Process(const uint8_t* data, int length, DataCb cb, void* opaque, const KvStreamSelPars* sel,
                         int64_t tsNum, int64_t tsDen)
    {
        cb(opaque, sel, data, length, tsNum, tsDen);
    }
};

/// Bitwise CRC of width w (at most 16) over bytes.
struct DabCrc
{
    int m_Width;
    uint32_t m_Poly;
    uint32_t m_Init;
    uint32_t m_FinalXor;
    uint32_t m_Mask;

    uint32_t Compute(const uint8_t* data, int length) const;

    static const DabCrc kFire;
    static const DabCrc kAccessUnit;
};

/// The superframe search and Reed-Solomon correction both DAB+ decoders share.
class DabSuperFrameSync
{
public:
    enum class Step { Collecting, Ignored, Resync, Uncorrectable, Found };

    /// bitRate in kbit/s; `front` spare bytes sit in front of the superframe.
    DabSuperFrameSync(int bitRate, int front);
    ~DabSuperFrameSync();
    DabSuperFrameSync(const DabSuperFrameSync&) = delete;
    DabSuperFrameSync& operator=(const DabSuperFrameSync&) = delete;

    Step Add(const uint8_t* data, int length);
    uint8_t* SuperFrame() { return m_Buffer.data() + m_Front; }
    uint8_t* Buffer() { return m_Buffer.data(); }
    int PayloadLength() const { return 110 * m_S; }

private:
    int m_S;
    int m_Front;
    int m_Fill = 0;
    std::vector<uint8_t> m_Buffer;
    rs_codec* m_Rs = nullptr;
};

class AacDecoder : public DemodDecoder
{
public:
    explicit AacDecoder(int bitRate) : m_Sync(bitRate, 7) {}
    void Process(const uint8_t* data, int length, DataCb cb, void* opaque, const KvStreamSelPars* sel,
                 int64_t tsNum, int64_t tsDen) override;

private:
    DabSuperFrameSync m_Sync;
};

class SuperFrameDecoder : public DemodDecoder
{
public:
    struct Counters
    {
        int32_t m_LogicalFrames = 0;
        double m_Expected = 0;
        int32_t m_Found = 0;
        int32_t m_Uncorrectable = 0;
        int32_t m_Resyncs = 0;
    };

    explicit SuperFrameDecoder(int bitRate) : m_Sync(bitRate, 0) {}
    void Process(const uint8_t* data, int length, DataCb cb, void* opaque, const KvStreamSelPars* sel,
                 int64_t tsNum, int64_t tsDen) override;
    const Counters& GetCounters() const { return m_Counters; }

private:
    DabSuperFrameSync m_Sync;
    Counters m_Counters;
};

/// GSE packets out of DVB-S2 frame records (FromL3) or baseband frames (FromBb).
class GseDecoderBase : public DemodDecoder
{
protected:
    static void OnGsePacket(void* self, const std::vector<uint8_t>& packet);
    void Store(DataCb cb, void* opaque, const KvStreamSelPars* sel, int64_t tsNum, int64_t tsDen);

    DataCb m_Cb = nullptr;
    void* m_Opaque = nullptr;
    KvStreamSelPars m_Sel;
    int64_t m_TsNum = 0;
    int64_t m_TsDen = 1;
    GseReassembler m_Gse;
};

class GseFromL3Decoder : public GseDecoderBase
{
public:
    void Process(const uint8_t* data, int length, DataCb cb, void* opaque, const KvStreamSelPars* sel,
                 int64_t tsNum, int64_t tsDen) override;
};

class GseFromBbDecoder : public GseDecoderBase
{
public:
    void Process(const uint8_t* data, int length, DataCb cb, void* opaque, const KvStreamSelPars* sel,
                 int64_t tsNum, int64_t tsDen) override;
};

/// The decoder a stream-selection record asks for (the pass-through for most).
std::unique_ptr<DemodDecoder> MakeDemodDecoder(const KvStreamSelPars& sel);

} // namespace Kvapi
