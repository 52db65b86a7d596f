// The IP input of a card with a function-block core: the port's network pipe delivers every
// datagram as a record into a buffer shared with the driver; the channel's receive thread
// walks the records and unpacks them into a host ring, and with FEC on RTP packets pass
// through the receive engine, whose output a second thread unpacks. It sits above the
// channels because it embeds the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Channel/Ip/RtpReceiveEngine.h"
#include "Channel/Ip/IpInpBase.h"
#include "Channel/Ip/IpRxUnpacker.h"
#include "KvapiIpPars.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

class IXpThread;
class KvPalPipe_Nw;

class IpInpChannel_Bb2 : public IpInpBase, private IpRxFecSink
{
public:
    static constexpr int kNwAfId = 20;
    /// A record that wraps the pipe buffer's end is copied here whole.
    static constexpr int kBounceBytes = IpRxUnpacker::kMaxRecord;

    explicit IpInpChannel_Bb2(int port);
    ~IpInpChannel_Bb2() override;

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

    /// One pass over the pipe's records: KVAPI_E_INSUF_LOAD below one record header,
    /// KVAPI_E_OUT_OF_SYNC (everything dropped) at a bad record start.
    KVAPI_RESULT ProcessPipe();

protected:
    /// Resets the receive engine's counters and starts it; its failure fails the start.
    virtual KVAPI_RESULT StartEngine();

private:
    void Push(const uint8_t* record, int length) override;
    static void ReceiveEntry(void* arg);
    static void FecEntry(void* arg);
    void ReceiveLoop();
    void FecLoop();
    KVAPI_RESULT StartThreads();
    void StopThreads();
    /// Starts a configured channel's threads again (with new buffers when asked); one that
    /// cannot start is no longer configured. An unconfigured channel stays stopped.
    KVAPI_RESULT Restart(bool newBuffers);
    /// Stops reception, leaves the groups and forgets the parameters; m_ParsLock is held.
    void Unconfigure();
    void Teardown();
    void FreeBuffers();
    KVAPI_RESULT MakeBuffers(const IpPars& pars);
    bool FecOn() const { return m_Pars.m_Pars[KVAPI_IPPAR_FECMODE] != 0; }
    int FrameStandard() const;

    std::unique_ptr<KvAf> m_Af;
    KvPalPipe_Nw* m_Pipe = nullptr;
    bool m_PipeOpen = false;
    int m_PipeRing = 0;
    bool m_DualCapable = false;
    std::unique_ptr<IXpThread> m_RxThread;
    std::unique_ptr<IXpThread> m_FecThread;
    bool m_RxRunning = false;
    bool m_FecRunning = false;
    std::atomic<bool> m_Stop{false};
    AvFifo::RtpReceiveEngine m_Engine;
    IpRxUnpacker m_Unpacker;
    std::unique_ptr<uint8_t[]> m_Bounce;
};

} // namespace Kvapi
