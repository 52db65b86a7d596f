// The IP input of a classic card: the driver's IP receive engine unpacks the datagrams of
// one or two streams into a ring the channel shares with it; the channel programs the
// engine, joins the multicast groups on the host so that the network forwards them to the
// port, sizes the ring from the stream's profile and reads the received bytes out of it.
#pragma once

#include <cstdint>

#include "Channel/Ip/IpInpBase.h"
#include "KvChannelCodes.h"
#include "KvapiIpPars.h"
#include "Xp/Wire/KvaIpRxRing.h"

namespace Kvapi {

class IpInpChannel : public IpInpBase
{
public:
    /// Bytes in front of the ring: read offset, write offset, size of what follows.
    static constexpr int kHeaderBytes = int(KvWire::KvaIpRxHeaderBytes);

    explicit IpInpChannel(int port);
    ~IpInpChannel() override;

    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT CheckSdiFrame(uint32_t* buffer, int position, int* size, bool* done) override;
    KVAPI_RESULT GetFifoLoad(int* load) override;
    KVAPI_RESULT GetFlags(int* flags, int* latched) override;
    KVAPI_RESULT GetSdiFrameSize(uint32_t* buffer, int* size, bool* done) override;
    KVAPI_RESULT GetRxControl(int* control) override;
    KVAPI_RESULT GetRxMode(int* mode) override;
    KVAPI_RESULT GetStatus(int* packetSize, int* invalidBytes, int* clockDetect, int* lock,
                           int* rateOk, int* inversion) override;
    KVAPI_RESULT GetTsRateBps(int* rate) override;
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int control) override;
    KVAPI_RESULT SetRxMode(int mode) override;
    KVAPI_RESULT GetIpPars(IpPars* pars) override;
    KVAPI_RESULT GetIpStat(IpRxStatistics* statistics) override;
    KVAPI_RESULT SetIpPars(const IpPars* pars) override;
    KVAPI_RESULT SetFifoSize(int bytes) override;

    /// The sizes the shared buffer was made with.
    const IpRxSizes& Sizes() const { return m_Sizes; }
    int FecRows() const { return m_FecRows; }
    int FecColumns() const { return m_FecColumns; }

private:
    void Teardown();
    void FreeBuffer(bool withdraw);
    KVAPI_RESULT MakeBuffer(const IpPars& pars);
    /// The ring offsets, checked against the ring size; false when the driver's are bad.
    bool Offsets(uint32_t* read, uint32_t* write) const;
    int FrameVideoStandard();

    int m_Channel = -1;
    bool m_ChannelOpen = false;
    int m_RxControl = KVAPI_RXCTRL_IDLE;
    int m_RxMode = 17;
    bool m_DualCapable = false;
    int m_VideoStandard = -1;
    uint8_t* m_Buffer = nullptr;
    size_t m_BufferBytes = 0;
    IpRxSizes m_Sizes;
};

} // namespace Kvapi
