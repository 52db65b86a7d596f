// Uncompressed video: the transmitter cuts frames (or fields) into RTP packets with
// sample-row-data headers, each with its own transmit time; the receiver learns the frame
// geometry from the stream and rebuilds the frames, converting the pixel packing if asked.
#pragma once

#include "AvFifo/DataInterface.h"

namespace Kvapi::AvFifo::St2110 {

/// Four 10-bit samples: host packing (40-bit little-endian, s0 lowest) to network packing
/// (big-endian, s0 first) and back, and network packing to the 8 high bits of each.
void Repack10HostToNetwork(const uint8_t* in, uint8_t* out, size_t groups);
void Repack10NetworkToHost(const uint8_t* in, uint8_t* out, size_t groups);
void Repack10NetworkTo8(const uint8_t* in, uint8_t* out, size_t groups);

class VideoTx : public TxDataInterface
{
public:
    static constexpr int kMaxPayload = 1420;

    VideoTx(const VideoTxPars& pars, int alignment, int extraBytes);
    VideoTx(const VideoTxFmtPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override;
    void Start() override;
    bool SendFrame(FrameImpl* frame) override;

    int PayloadSize() const { return m_Payload; }
    int PacketsPerFrame() const { return m_Packets; }
    int64_t TrsPs() const { return m_TrsPs; }
    int32_t TrOffset() const { return m_Pars.TrOffset; }

private:
    VideoTxPars m_Pars;
    bool m_Repack = false;
    int m_PacketRow = 0;  ///< pixel bytes per row in the packets
    int m_FrameRow = 0;   ///< bytes per row in the frame
    int m_Payload = 0;
    int m_Packets = 0;
    int64_t m_TrsPs = 0;
    uint32_t m_FirstTimestamp = 0;
};

class VideoRx : public RxDataInterface
{
public:
    static constexpr int kDefaultShared = 67108864;
    /// A learned frame larger than this is a format error.
    static constexpr int64_t kMaxFrameBytes = 64 * 1024 * 1024;

    VideoRx(const VideoRxPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return kDefaultShared; }
    void OnPacket(const uint8_t* record, int length) override;

private:
    struct Srd
    {
        int m_Length = 0;
        int m_Row = 0;
        int m_Offset = 0;
        bool m_Field = false;
    };

    void Forget();
    void FormatError();
    void Learn(const Srd* srd, int count, uint32_t seq);
    void Store(const Srd& srd, const uint8_t* data);

    int m_DataFormat = 0;
    int64_t m_FrameSize = -1;
    int64_t m_LearnBytes = -1;
    uint32_t m_LearnSeq = 0;
    bool m_Interlaced = false;
    bool m_RowStep2 = false;
    uint32_t m_LastSeq = 0;
    int64_t m_RowSize = -1;
    int64_t m_Written = 0;
    int64_t m_Received = 0;
    int m_NumRows = -1;
    int m_PrevRow = -1;
    bool m_Resync = true;
};

} // namespace Kvapi::AvFifo::St2110
