// Whole SDI frames as ST 2022-6 media packets (1376 bytes of SDI data each, 27 MHz
// clock), with the row and column XOR FEC packets of the IP outputs; the receiver finds
// the video standard in the payload header and reassembles the frames, through the
// receive engine when FEC is on.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "AvFifo/DataInterface.h"
#include "Channel/Base/IpTxFormat.h"
#include "Channel/Ip/RtpReceiveEngine.h"

namespace Kvapi {
class IXpThread;
}

namespace Kvapi::AvFifo::St2022 {

/// The video standard of the payload header's MAP, FRAME and FRATE; -1 when unknown.
int StandardOfHeader(int map, int frame, int frate);

class St2022Tx : public TxDataInterface
{
public:
    static constexpr int kSdiBytes = 1376;
    static constexpr int kDefaultShared = 33554432;
    static constexpr int kPacketRoom = 1632;

    St2022Tx(const St2022TxPars& pars, int alignment, int extraBytes);

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return kDefaultShared; }
    void Start() override;
    bool SendFrame(FrameImpl* frame) override;

    int FrameBytes() const { return int(m_FrameBytes); }
    int MediaPackets() const { return m_Packets; }
    int FecPackets() const { return m_FecPackets; }
    int64_t DelayNs() const { return m_Delay; }
    int64_t TrsPs() const { return m_TrsPs; }

private:
    void WriteFec(Cursor& c, IpTxKind kind, const uint8_t* fec, int bytes, const SecNsTime& when, uint32_t ts);

    St2022TxPars m_Pars;
    uint8_t m_Format[3] = {};
    uint32_t m_FrameBytes = 0;
    int m_Packets = 0;
    int m_FecPackets = 0;
    int64_t m_Delay = 0;
    int64_t m_TrsPs = 0;
    uint8_t m_FrameCount = 0;
    IpTxFec m_Fec;
    uint16_t m_FecSeq[2] = {};  // row, column
};

class St2022Rx : public RxDataInterface
{
public:
    static constexpr int kDefaultShared = 16777216;

    St2022Rx(const St2022RxPars& pars, int alignment, int extraBytes);
    ~St2022Rx() override;

    void GetPipeType(int& type, int& kind) const override;
    int GetDefaultSharedBufferSize() const override { return kDefaultShared; }
    void OnPacket(const uint8_t* record, int length) override;
    void Start(const IpPars& pars, FrameCallback callback) override;
    bool GetFecPorts(int& first, int& second) const override;
    void Stop() override;

    int VideoStandard() const { return m_Standard; }
    /// One media packet record, as the engine releases it or the pipe delivers it.
    void Parse(const uint8_t* record, int length);

private:
    static void WorkerEntry(void* arg);
    void Worker();
    void Restart();

    int32_t m_FecMode = 0;
    int m_Port = 0;
    int m_Standard = -1;
    int64_t m_Written = -1;  ///< -1: no frame under way
    uint32_t m_FrameBytes = 0;
    uint8_t m_Expected = 0;
    uint8_t m_Carry[5] = {};
    int m_CarryBytes = 0;
    std::unique_ptr<RtpReceiveEngine> m_Engine;
    std::unique_ptr<IXpThread> m_Worker;
    bool m_WorkerRunning = false;
    std::atomic<bool> m_Stop{false};
};

} // namespace Kvapi::AvFifo::St2022
