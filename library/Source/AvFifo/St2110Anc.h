// Ancillary data: one application frame of ANC packets is one RTP packet with the ANC
// payload header (extended sequence, length, packet count, field).
#pragma once

#include "AvFifo/DataInterface.h"

namespace Kvapi::AvFifo::St2110 {

/// ANC packets in the bytes up to an empty one (data count 0), and whether one was met.
int AncPacketCount(const uint8_t* data, int bytes, bool* endMet);

class AncTx : public TxDataInterface
{
public:
    static constexpr int kMaxValid = 1432;
    static constexpr int kDefaultShared = 4000000;

    AncTx(const AncPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return kDefaultShared; }
    void Start() override {}
    bool SendFrame(FrameImpl* frame) override;

private:
    int32_t m_Interlaced = 0;
};

class AncRx : public RxDataInterface
{
public:
    static constexpr int kDefaultShared = 2000000;

    AncRx(int alignment, int extraBytes) : RxDataInterface(alignment, extraBytes) {}

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return kDefaultShared; }
    void OnPacket(const uint8_t* record, int length) override;
};

} // namespace Kvapi::AvFifo::St2110
