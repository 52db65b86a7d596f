// The simulated new-generation card of the FIFO tests: port 0 has a network block whose
// MAC belongs to a veth device of a network namespace (10.77.0.1/24), so the host finds the
// port's addresses. What a transmit FIFO queues the card sends; a test hands those frames
// back to a receive pipe as records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AvFifo.h"
#include "AvFifo/RxFifoImpl.h"
#include "AvFifo/TxFifoImpl.h"
#include "KvDevice.h"
#include "sim/SimHost.h"
#include "sim/SimNwBlock.h"
#include "sim/SimNwRecord.h"
#include "sim/SimPcieCard.h"
#include "support/NetNsSupport.h"
#include "Xp/Wire/NwPipeRecord.h"

namespace Kvapi::AvFifoTest {

using namespace Kvapi::AvFifo;

constexpr uint64_t kAvSerial = 5086200015ull;  // the simulated card's
constexpr int32_t kAvTxRawKind = 6;  // transmit type 3
constexpr int32_t kAvRxRawKind = 4;  // receive type 1
constexpr int32_t kAvTxVideoKind = 5;
constexpr int32_t kAvRxVideoKind = 3;

inline bool AvWaitFor(const std::function<bool()>& done, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// A received record of a sent Ethernet frame, as the card writes it.
inline std::vector<uint8_t> AvRecordOf(const std::vector<uint8_t>& frame, uint32_t seconds, uint32_t ns)
{
    const size_t fcs = KvWire::NwRecordFcsBytes;
    std::vector<uint8_t> r((KvWire::NwRecordHeaderBytes + frame.size() + fcs + 7) / 8 * 8, 0);
    KvWire::NwRecPut16(r.data(), KvWire::NwRecMarkerAt, KvWire::NwRecordMarker);
    r[KvWire::NwRecUnitsAt] = uint8_t(r.size() / 8);
    KvWire::NwRecPut16(r.data(), KvWire::NwRecFrameLenAt, uint16_t(frame.size() + fcs));
    const uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    const size_t ip = type == 0x8100 ? 18 : 14;
    const size_t udp = ip + ((frame[ip] >> 4) == 6 ? 40 : 20);
    r[KvWire::NwRecUdpWordAt] = uint8_t((KvWire::NwRecordHeaderBytes + udp) / 4);
    r[KvWire::NwRecFlagsAt] = KvWire::NwRecFlagIp;
    KvWire::NwRecPut32(r.data(), KvWire::NwRecNsAt, ns);
    KvWire::NwRecPut32(r.data(), KvWire::NwRecSecAt, seconds);
    std::memcpy(r.data() + KvWire::NwRecordHeaderBytes, frame.data(), frame.size());
    return r;
}

inline uint16_t AvGet16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

inline std::string AvMessage(const std::function<void()>& op)
{
    try {
        op();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class AvFifoCardTest : public Kvapi::Test::NetNsTest
{
protected:
    void SetUp() override
    {
        m_Card.SetProperty("CAP_IP", 0, 1);
        KvSim::SimNwConfig config;
        config.m_mac = {0x02, 0x14, 0xF4, 0x5A, 0x81, 0x02};
        config.m_kindFlags = {{3, 1}, {4, 1}, {5, 2}, {6, 2}};
        config.m_kindLimit = {{kAvTxRawKind, 1}};
        m_Nw = static_cast<KvSim::SimNwBlock*>(
            &m_Card.AddBlock(std::make_unique<KvSim::SimNwBlock>(0x300, 0, config)));
        m_Card.AddAfInstance("AF_NW", 0, "", {{"DF_NW_1", "", 46, 0x300}});
        ASSERT_EQ(m_Device.AttachToSerial(int64_t(kAvSerial)), KVAPI_OK);
    }

    /// The port's adapter in a namespace of the test's own; false when it was skipped.
    bool Namespace()
    {
        NetNsTest::SetUp();
        if (IsSkipped())
            return false;
        MakeVethPair("kva", "kvb", "02:14:f4:5a:81:02", "02:14:f4:5a:81:03");
        if (IsSkipped())
            return false;
        EXPECT_TRUE(Ip("addr add 10.77.0.1/24 dev kva"));
        return true;
    }

    static IpPars Group(uint16_t port = 5000)
    {
        IpPars p;
        const uint8_t group[4] = {239, 1, 2, 3};
        std::memcpy(p.DstIp, group, 4);
        p.DstPort = port;
        p.RtpPayloadType = 98;
        p.Ttl = 5;
        return p;
    }

    int32_t PipeOfKind(int32_t kind) const
    {
        for (const int32_t id : m_Nw->PipeIds()) {
            KvSim::SimNwPipe pipe;
            if (m_Nw->GetPipe(id, &pipe) && pipe.m_kindCode == kind)
                return id;
        }
        return 0;
    }

    /// Frames the card sends from the transmit pipe until count have come.
    std::vector<KvSim::SimNwTxFrame> Sent(size_t count, int32_t kind = kAvTxRawKind)
    {
        std::vector<KvSim::SimNwTxFrame> out;
        const int32_t id = PipeOfKind(kind);
        AvWaitFor([&] {
            for (KvSim::SimNwTxFrame& f : m_Nw->ConsumeFrames(id, 1u << 20))
                out.push_back(std::move(f));
            return out.size() >= count;
        });
        return out;
    }

    /// Waits until the FIFO has sent count frames, taking what the card sends meanwhile
    /// (a ring may hold fewer frames than sent), then the rest.
    std::vector<KvSim::SimNwTxFrame> SendAll(TxFifo& tx, int count, int32_t kind)
    {
        std::vector<KvSim::SimNwTxFrame> sent;
        auto take = [&] {
            const std::vector<KvSim::SimNwTxFrame> more = m_Nw->ConsumeFrames(PipeOfKind(kind), 1u << 22);
            sent.insert(sent.end(), more.begin(), more.end());
            return !more.empty();
        };
        EXPECT_TRUE(AvWaitFor([&] {
            const bool all = tx.GetNumFramesSent() == count;
            take();
            return all;
        }, 30000));
        while (take()) {
        }
        return sent;
    }

    /// The record is received, waiting while the ring has no room.
    void Receive(const std::vector<uint8_t>& record, int32_t kind = kAvRxRawKind)
    {
        ReceiveOn(PipeOfKind(kind), record);
    }
    /// Looking the pipe up copies every pipe's state: streams look it up once.
    void ReceiveOn(int32_t id, const std::vector<uint8_t>& record)
    {
        ASSERT_TRUE(AvWaitFor([&] { return m_Nw->ReceiveRecord(id, record); })) << "the reader stopped";
    }

    static FrameImpl* ReadOne(RxFifo& rx)
    {
        FrameImpl* frame = nullptr;
        AvWaitFor([&] {
            if (rx.GetLoad() == 0)
                return false;
            frame = rx.Read();
            return true;
        });
        return frame;
    }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard& m_Card = KvSim::SimPcieCard::AddTo(m_Host, 0);
    KvSim::SimNwBlock* m_Nw = nullptr;
    KvDevice m_Device;
};

} // namespace Kvapi::AvFifoTest
