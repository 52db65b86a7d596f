// Opaque payloads, one frame per packet, with or without an RTP header.
#pragma once

#include "AvFifo/DataInterface.h"

namespace Kvapi::AvFifo::St2110 {

/// trunc((trunc(rate x 0.08) + 4095) / 4096) x 4096 + 4096: 80 ms of the stream.
int RawSharedBufferSize(int maxRate);

class RawTx : public TxDataInterface
{
public:
    static constexpr int kMaxPayloadNoRtp = 1452;
    static constexpr int kMaxPayloadRtp = 1440;

    /// std::invalid_argument for a MaxRate below 1.
    RawTx(const RawPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return RawSharedBufferSize(m_Pars.MaxRate); }
    void Start() override;
    bool SendFrame(FrameImpl* frame) override;

private:
    RawPars m_Pars;
    int m_MaxPayload = kMaxPayloadRtp;
};

class RawRx : public RxDataInterface
{
public:
    RawRx(const RawPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return RawSharedBufferSize(m_Pars.MaxRate); }
    void OnPacket(const uint8_t* record, int length) override;

private:
    RawPars m_Pars;
};

} // namespace Kvapi::AvFifo::St2110
