// The software multi-PLP modulator end to end behind the virtual multi-PLP channel: the
// inputs go into the channel's FIFOs, the I/Q output into the library's receiver, and each
// PLP must come back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "KvDevice.h"
#include "KvMplpOutpChannel.h"
#include "Modulation/ModOutpChannel.h"
#include "Modulation/SwModEngine.h"
#include "Demod/ModcodTable.h"
#include "Modulation/ModPars.h"
#include "Modulation/MplpSwMod.h"
#include "Modulation/TsPackets.h"
#include "Modulation/TsSplitter.h"
#include "atsc3/atsc3_dec.h"
#include "core/owned.h"
#include "core/utils.h"
#include "device/iqmod/IqModFixture.h"
#include "sim/SimCdmac.h"
#include "demod/sigmd_dec.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_enc.h"
#include "mod/sigmd_mod.h"
#include "stream/bbframe_ts.h"
#include "modulation/TsPsiPeer.h"
#include "modulation/TsSplitterInput.h"
#include "support/TsPackets.h"
#include "S2MisLoop.h"
#include "support/LoopRecords.h"

using namespace Kvapi;

namespace {

using MplpDemodHandle = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

// Stands in for a card in AttachVirtual: GetDescriptor succeeds with a default descriptor whose
// serial is the channel's own kNoDeviceSerial, so a test needs no hardware or simulated card.
class MplpNoDevice : public KvDevice
{
public:
    KVAPI_RESULT GetDescriptor(DeviceDescriptor* d) override
    {
        *d = DeviceDescriptor{};
        d->m_Serial = KvMplpOutpChannel::kNoDeviceSerial;
        return KVAPI_OK;
    }
};

// The receiver's packets per PLP, filled on the modulator's thread.
struct MplpT2Receiver
{
    // Guards m_Packets while the modulator runs. The tests read m_Packets without it, which holds
    // only because they first stop the modulator, or feed the receiver on their own thread.
    std::mutex m_Mutex;
    // Keyed by the id given as the second argument of sigmd_demod_plp_open (101, 102), not by the
    // PLP id in the signal (1, 2).
    std::map<int, std::vector<std::vector<uint8_t>>> m_Packets;
    // Counts packets that the receiver handed over with a nonzero flag; the tests expect none.
    std::atomic<int> m_Flagged{0};
    // Packet count of the PLP that is furthest behind. It is atomic so that the waiting loops can
    // poll it without taking the mutex.
    std::atomic<int> m_Least{0};
    // Borrowed from the test's MplpDemodHandle. It must be set before the modulator sends its
    // first block, since Sink passes it on unchecked.
    sigmd_demod_instance* m_Demod = nullptr;

    // Runs inside sigmd_demod_write, so on whichever thread feeds the receiver. The data is
    // copied, and the count of the slowest PLP is brought up to date under the same lock.
    static void OnPacket(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* r = static_cast<MplpT2Receiver*>(opaque);
        std::lock_guard<std::mutex> hold(r->m_Mutex);
        r->m_Packets[id].emplace_back(data, data + length);
        r->m_Flagged += flag != 0;
        // Stays 0 until two PLPs have delivered, so a wait cannot end on one PLP alone: 50 packets
        // of 101 and none of 102 give 0, and 7 of 102 then give 7. With two entries the loop below
        // brings SIZE_MAX down to a real count, so the cast to int holds.
        size_t least = r->m_Packets.size() < 2 ? 0 : SIZE_MAX;
        for (const auto& [k, v] : r->m_Packets)
            least = std::min(least, v.size());
        r->m_Least = int(least);
    }
    // Output callback of the modulator. It accepts a single output of 16-bit I/Q and answers false
    // to other message types; the block is demodulated before the call returns.
    static bool Sink(void* context, const MplpOutputMsg* msg)
    {
        auto* r = static_cast<MplpT2Receiver*>(context);
        if (msg->m_Type != MplpOutputMsg::IqInt16 || msg->m_NumOutputs != 1)
            return false;
        sigmd_demod_write(r->m_Demod, msg->m_Buffers[0], msg->m_NumSamples * 4);
        return true;
    }
};

// The DVB-C2 receiver hands over several packets at once.
struct MplpC2Receiver : MplpT2Receiver
{
    // Cuts the block into 188-byte packets and passes them to the base callback one by one: 564
    // bytes become three packets. The flag counts once per packet, and a tail shorter than 188
    // bytes is dropped.
    static void OnPacket(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp* ts)
    {
        for (int at = 0; at + 188 <= length; at += 188)
            MplpT2Receiver::OnPacket(opaque, id, data + at, 188, flag, ts);
    }
};

// Reads back the running number that kvtest::IndexedPackets put into the packet. The tests start
// their second stream at a high number, so the first packet received tells which input it came
// from. Needs a complete packet.
uint32_t MplpIndexOf(const std::vector<uint8_t>& p)
{
    return kvtest::IndexedPacketIndex(p.data());
}


} // namespace

// Covers the whole channel life cycle: attach, set modulation, send, fill the FIFOs, wait for both
// PLPs, read the status, stop, detach. The packets are compared after the stop, when no other
// thread writes to them.
TEST(MplpSwModLoopbackTest, DvbT2TwoPlpsThroughTheVirtualChannel)
{
    // A machine without the instruction set skips the test instead of failing it.
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    const KvDvbT2Pars rec = kvtest::LoopTwoPlpT2Record();
    // Used for its figures only: the receiver must be opened at the sample rate the modulator will
    // use, and the amount of input follows from the PLP's TS rate. The signal itself is made by
    // the channel further down from the same record.
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &rec), KVAPI_OK);
    const KvFraction fs = mp.GetLibSampleRate();
    const double rate = mp.GetTsRate(0).ToDouble();
    ASSERT_GT(rate, 0.0);

    // Declared before the receiver handle and the channel, so it is destroyed after both; their
    // callbacks write into it.
    MplpT2Receiver rx;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = MplpT2Receiver::OnPacket;
    MplpDemodHandle demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    // The second argument is the id that OnPacket will get, the third the PLP id in the signal.
    // Keeping them different shows a mix-up of the two.
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 102, 2, 0));
    // Has to come before the channel starts, because Sink uses the pointer from the first block
    // on.
    rx.m_Demod = demod.get();

    // Declared before the channel, which holds on to it from AttachVirtual, so that it outlives
    // the channel.
    MplpNoDevice none;
    KvMplpOutpChannel ch;
    ASSERT_EQ(ch.AttachVirtual(&none, &MplpT2Receiver::Sink, &rx), KVAPI_OK);
    ASSERT_EQ(ch.SetModControl(11, &rec), KVAPI_OK);
    // 3 starts sending, and 1 below stops. The modulation is set first, as the FIFOs written below
    // belong to the streams of the record.
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    int size = 0;
    ASSERT_EQ(ch.GetFifoSize(1, size), KVAPI_OK);
    // 4 bytes short of 2 MiB. The size is asked for FIFO 1, so it also shows that the second PLP
    // has a FIFO of its own.
    EXPECT_EQ(size, 2097148);

    // About 0.2 s of both PLPs, the second a different part of the indexed stream.
    const auto packets = uint32_t(0.2 * rate / 8 / 188);
    // Rate times time gives bits, divided by 8 and 188 gives packets: at 10 Mbit/s, 0.2 s is 1329
    // whole packets. The second stream counts from 100000, far above the numbers of the first, so
    // no packet number occurs in both.
    const std::vector<uint8_t> ts[2] = {kvtest::IndexedPackets(packets),
                                        kvtest::IndexedPackets(100000, packets)};
    for (int s = 0; s < 2; s++)
        ASSERT_EQ(ch.WriteData(s, ts[s].data(), int(ts[s].size())), KVAPI_OK);
    // Waits 10 s at the longest (2000 times 5 ms) and ends as soon as both PLPs have 40 packets.
    // Running out of time is not an error here; the packet checks below decide.
    for (int i = 0; i < 2000 && rx.m_Least.load() < 40; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MplpDvbT2Status st[2];
    // Asked while the channel is still sending; the test checks that the call succeeds for both
    // PLPs and does not look at the values.
    ASSERT_EQ(ch.GetDvbT2Status(&st[0], &st[1]), KVAPI_OK);
    // The stop must precede the checks below, which read the received packets without the mutex.
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);
    // After the stop the FIFOs are gone, so an index that was good a moment ago is refused.
    EXPECT_EQ(ch.GetFifoSize(1, size), KVAPI_E_INVALID_FIFO_IDX);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);

    EXPECT_EQ(rx.m_Flagged.load(), 0);
    // Fatal on purpose: operator[] below would create an empty entry for a missing PLP, and taking
    // its first packet would then read past the end.
    ASSERT_EQ(rx.m_Packets.size(), 2u);
    for (int id : {101, 102}) {
        SCOPED_TRACE(id);
        ExpectIndexedPackets(rx.m_Packets[id], 40);
        // Compares two truth values: 101 must carry numbers below 100000 and 102 numbers from
        // 100000 on. PLPs that came back swapped fail for both ids.
        EXPECT_EQ(MplpIndexOf(rx.m_Packets[id][0]) >= 100000, id == 102);
    }
}

namespace {

/// The multi-PLP channel with the modulator channel it drives in view.
class MplpOnModPort : public KvMplpOutpChannel
{
public:
    // Borrowed from m_Impl and null when the implementation is of another class, so the caller
    // checks it before use.
    ModOutpChannel* Mod() { return dynamic_cast<ModOutpChannel*>(m_Impl.get()); }
};

/// The 5807's MOD port; its DMA controller hands the bytes it moves to the test.
class MplpCard5807 : public IqModTest::IqModFixture
{
protected:
    // Number of bytes the card has sent so far. It takes m_SinkLock, so it must not be called by
    // code that already holds that lock.
    size_t Sent()
    {
        std::lock_guard<std::mutex> g(m_SinkLock);
        return m_Sent.size();
    }
    // Guards m_Sent, which the DMA controller's sink extends while the test polls its size.
    std::mutex m_SinkLock;
    std::vector<uint8_t> m_Sent;
};

} // namespace

// The channel's I/Q goes to the port's modulator channel, through the card to its sink;
// the sink's samples through the library's receiver give both PLPs back.
TEST_F(MplpCard5807, DvbT2TwoPlpsThroughTheModPort)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    // The capabilities and I/O settings go in before the device is detached and attached again, so
    // the new attachment starts with them in place.
    for (const char* cap : {"CAP_TX_DVBT2", "CAP_OUTPUT"})
        m_card.SetProperty(cap, 0, 1);
    m_card.SetIoConfig(0, "IOSTD", {"MOD", "", -1, -1});
    m_card.SetIoConfig(0, "TSRATESEL", {"INTTSRATE", "", -1, -1});
    ASSERT_EQ(m_kv.Detach(), KVAPI_OK);
    ASSERT_EQ(m_kv.AttachToSerial(int64_t(IqModTest::Card5807().m_serial)), KVAPI_OK);
    Kvapi::XpSetSleepHook(m_previousSleep);
    // Installed before the channel is attached, so no byte the card sends for it is missed. The
    // bytes are copied, in order, into one long recording that is demodulated at the end.
    m_port.m_cdmac->SetTxSink([this](uint64_t, uint8_t* bytes, size_t count) {
        std::lock_guard<std::mutex> g(m_SinkLock);
        m_Sent.insert(m_Sent.end(), bytes, bytes + count);
    });

    const KvDvbT2Pars rec = kvtest::LoopTwoPlpT2Record();
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &rec), KVAPI_OK);
    const KvFraction fs = mp.GetLibSampleRate();
    const double rate = mp.GetTsRate(0).ToDouble();
    ASSERT_GT(rate, 0.0);

    MplpOnModPort ch;
    ASSERT_EQ(ch.Attach(&m_kv, 1, false), KVAPI_OK);
    ASSERT_EQ(ch.SetModControl(11, &rec), KVAPI_OK);
    // Fetched after the modulation is set, and used no later than the stop below.
    ModOutpChannel* mod = ch.Mod();
    ASSERT_NE(mod, nullptr);
    ASSERT_EQ(ch.SetRfControl(474000000.0), KVAPI_OK);

    // About 0.15 s of each PLP, the second a different part of the indexed stream.
    const auto packets = uint32_t(0.15 * rate / 8 / 188);
    const std::vector<uint8_t> ts[2] = {kvtest::IndexedPackets(packets),
                                        kvtest::IndexedPackets(100000, packets)};
    // Held with the card's controller stopped, the FIFOs filled, then sent.
    m_port.m_cdmac->Pause(true);
    // 2 holds the output: data is accepted and modulated, but nothing leaves. Together with the
    // paused controller this lets samples build up before the first one is sent.
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    for (int s = 0; s < 2; s++)
        ASSERT_EQ(ch.WriteData(s, ts[s].data(), int(ts[s].size())), KVAPI_OK);
    // The loop below dereferences Control() without a further check.
    ASSERT_NE(mod->Control(), nullptr);
    // Kept in a variable because the value is checked after Detach, when mod is no longer to be
    // used.
    const int path = mod->ModPath();
    // Gives the modulator up to 3 s (300 times 10 ms) to bring the load to 65536, so that sending
    // starts from a filled FIFO. If the level is not reached the test goes on all the same.
    for (int k = 0; k < 300; ++k) {
        // Starts from 0 in each round, so a call that leaves it untouched counts as an empty FIFO.
        int dev = 0;
        mod->Control()->GetFifoLoad(dev);
        if (dev >= 1 << 16)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The channel is switched to sending first and the controller is let go after it, the reverse
    // of the order in which they were stopped.
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    m_port.m_cdmac->Pause(false);
    // Enough samples on the card's side for the whole input, bounded.
    const auto wanted = size_t(0.12 * fs.ToDouble()) * 4;
    // The goal is 0.12 s of signal at 4 bytes a sample, less than the 0.15 s of input, so it can
    // be reached without further writes. At 5 million samples a second it would be 2,400,000
    // bytes. The wait is bounded at 10 s.
    for (int k = 0; k < 1000 && Sent() < wanted; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MplpDvbT2Status st[2];
    ASSERT_EQ(ch.GetDvbT2Status(&st[0], &st[1]), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);

    // Held to the end of the test, so m_Sent cannot change under the checks. Sent() must not be
    // called from here on: it would lock the same mutex again on the same thread.
    std::lock_guard<std::mutex> g(m_SinkLock);
    EXPECT_EQ(m_port.m_cdmac->Violations(), 0u);
    ASSERT_GE(m_Sent.size(), wanted);
    // The 5807 runs at the modulator's own rate: the samples go to the card as they are,
    // without the software engine.
    EXPECT_EQ(path, 2);
    // The recording is bytes and the receiver takes int16 values. Copying gives properly aligned
    // values, and the division drops an odd last byte.
    std::vector<int16_t> got(m_Sent.size() / 2);
    std::memcpy(got.data(), m_Sent.data(), got.size() * 2);

    // Here the receiver is fed by the test itself after the channel is gone, so Sink is not used
    // and m_Demod stays null.
    MplpT2Receiver rx;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = MplpT2Receiver::OnPacket;
    MplpDemodHandle demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 102, 2, 0));
    // The whole recording goes in with one write, its length in bytes. The callbacks run during
    // this call, so the results can be checked right after it without waiting.
    sigmd_demod_write(demod.get(), got.data(), int(got.size() * 2));
    EXPECT_EQ(rx.m_Flagged.load(), 0);
    ASSERT_EQ(rx.m_Packets.size(), 2u);
    for (int id : {101, 102}) {
        SCOPED_TRACE(id);
        ExpectIndexedPackets(rx.m_Packets[id], 40);
        EXPECT_EQ(MplpIndexOf(rx.m_Packets[id][0]) >= 100000, id == 102);
    }
}

// One transport stream of three services in one FIFO, two of them cut out by the PLPs'
// splitters: each PLP comes back as the splitter makes it, and its PAT decodes.
TEST(MplpSwModLoopbackTest, DvbT2SplitsOneStreamIntoTwoPlps)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    using namespace sptest;
    // Both inputs of the two-PLP record are replaced below by splitters that read the same FIFO.
    KvDvbT2Pars rec = kvtest::LoopTwoPlpT2Record();
    for (int k = 0; k < 2; k++) {
        KvPlpInputPars& in = rec.m_PlpInputs[size_t(k)];
        // The first argument is the FIFO: 0 for both PLPs, where the other tests give each PLP its
        // own.
        in.Init(0, 0);
        KvBigTsSplitPars& b = in.m_BigTsSplit;
        b.m_Enabled = true;
        // Video PID, service id, PMT PID and new stream id all depend on k, so each PLP keeps a
        // different service; the original stream and network ids are common to both.
        b.m_Pids = {SpVideoPid(k)};
        b.m_TsId = kSpTsId;
        b.m_OnwId = kSpOnid;
        b.m_ServiceId = SpSid(k);
        b.m_PmtPid = SpPmtPid(k);
        b.m_NewTsId = SpNewTsId(k);
        const SpBytes loop = SpServiceLoop(k);
        // Length and bytes belong together: AddService below is handed both when the expected
        // output is made.
        b.m_SdtLoopDataLength = int(loop.size());
        std::copy(loop.begin(), loop.end(), b.m_SdtLoopData);
    }
    // Each repetition's video packets carry its number, so a run can be placed only once.
    std::vector<SpPacket> in;
    for (int rep = 0; rep < 24; rep++)
        for (SpPacket p : SpInput()) {
            // p is a copy, so the packets of SpInput() stay as they are. Byte 4 gets the
            // repetition and byte 5 the low 8 bits of the packet's place in the stream: packet 300
            // gets 44. Without these marks the repetitions would look alike and a run would fit at
            // several places.
            if (TsPid(p.data()) == SpVideoPid(0) || TsPid(p.data()) == SpVideoPid(1))
                p[4] = uint8_t(rep), p[5] = uint8_t(in.size());
            in.push_back(p);
        }
    // What each PLP's splitter makes of it: its own service, the other input's in the SDT.
    std::vector<SpPacket> split[2];
    // The expected output comes from running TsSplitter directly on the same packets with the same
    // settings as the record. The test therefore shows that the channel passes the splitter's
    // output on unchanged, not that the splitter itself is right.
    for (int k = 0; k < 2; k++) {
        const KvBigTsSplitPars& b = rec.m_PlpInputs[size_t(k)].m_BigTsSplit;
        TsSplitter sp;
        sp.Configure(b.m_TsId, b.m_OnwId, b.m_ServiceId, b.m_PmtPid, b.m_NewTsId, false, 11, b.m_Pids.data(), 1);
        // Both services are added to each splitter, its own and the other PLP's, since the SDT
        // describes both. FinishService closes the list and must come before the packets are
        // split.
        for (int j = 0; j < 2; j++) {
            const KvBigTsSplitPars& o = rec.m_PlpInputs[size_t(j)].m_BigTsSplit;
            ASSERT_TRUE(sp.AddService(o.m_TsId, o.m_OnwId, o.m_ServiceId, o.m_PmtPid, o.m_NewTsId,
                                      o.m_SdtLoopDataLength, o.m_SdtLoopData));
        }
        ASSERT_TRUE(sp.FinishService());
        split[k] = SpSplit(sp, in);
    }

    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &rec), KVAPI_OK);
    MplpT2Receiver rx;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = static_cast<float>(mp.GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = MplpT2Receiver::OnPacket;
    MplpDemodHandle demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 102, 2, 0));
    rx.m_Demod = demod.get();

    MplpNoDevice none;
    KvMplpOutpChannel ch;
    ASSERT_EQ(ch.AttachVirtual(&none, &MplpT2Receiver::Sink, &rx), KVAPI_OK);
    // The overload without a modulation type; the record's class tells the channel what to make.
    ASSERT_EQ(ch.SetModControl(rec), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    std::vector<uint8_t> ts;
    for (const SpPacket& p : in)
        ts.insert(ts.end(), p.begin(), p.end());
    // One write to FIFO 0 feeds both PLPs; FIFO 1 is not written in this test.
    ASSERT_EQ(ch.WriteData(0, ts.data(), int(ts.size())), KVAPI_OK);
    // At most 10 s, until both PLPs have 200 packets, enough for several repetitions of the tables
    // and a run long enough to place.
    for (int i = 0; i < 2000 && rx.m_Least.load() < 200; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);

    EXPECT_EQ(rx.m_Flagged.load(), 0);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const auto& got = rx.m_Packets[101 + k];
        // A PLP that delivered nothing has just been given an empty entry by operator[], and stops
        // the test here.
        ASSERT_GE(got.size(), 200u);
        // The received packets are one run of the splitter's output.
        size_t at = split[k].size();
        // The value split[k].size() in at means not found and also ends the search once a run
        // fits. With 1000 packets expected and 300 received, the offsets 0 to 700 are tried, so o
        // + i stays inside the expected list. If more came back than the splitter made, the loop
        // does not run and the check below fails.
        for (size_t o = 0; o + got.size() <= split[k].size() && at == split[k].size(); o++) {
            bool run = true;
            for (size_t i = 0; run && i < got.size(); i++)
                run = std::equal(got[i].begin(), got[i].end(), split[k][o + i].begin());
            if (run)
                at = o;
        }
        EXPECT_LT(at, split[k].size()) << "no run of the splitter's output";
        // The PAT check runs only where the independent decoder is built in. The pointers
        // collected here point into got, which is not changed meanwhile.
        if (TsPsiPeer::kAvailable) {
            std::vector<const uint8_t*> pat;
            for (const auto& p : got)
                if (TsPid(p.data()) == 0)
                    pat.push_back(p.data());
            const auto decoded = TsPsiPeer::DecodePat(pat);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->tsId, SpNewTsId(k));
            // The network PID and the PLP's own service.
            EXPECT_EQ(decoded->programs, (std::vector<std::pair<int, int>>{{0, 0x10}, {SpSid(k), SpPmtPid(k)}}));
        }
    }
}

// Two input streams of multi-stream DVB-S2: the modulator's L3 frames, modulated and
// received, give each stream back byte for byte.
TEST(MplpSwModLoopbackTest, MultiStreamDvbS2)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-S2 demodulator needs AVX2 with FMA";
    KvDvbS2MisPars rec;
    rec.m_VirtOutput.m_Enabled = true;
    rec.m_VirtOutput.m_DataType = 3;
    rec.m_SymRate = 1000000;
    // The rates leave room in 1 Msymbol/s: QPSK 1/2 carries about 0.99 bits a symbol and 8PSK 3/5
    // about 1.78, so the streams need roughly 0.30 and 0.11 Msymbol/s.
    const struct
    {
        int isi, modcod, rate;
    } streams[2] = {{1, 4, 300000}, {2, 12, 200000}};  // QPSK 1/2 and 8PSK 3/5, normal frames
    for (int s = 0; s < 2; s++) {
        KvDvbS2MisStream st;
        st.m_Isi = streams[s].isi;
        st.m_TsRate = streams[s].rate;
        KvDvbS2MisModCod m;
        // Fills constellation, code rate and frame size from the MODCOD number, so the record and
        // the table above cannot disagree.
        ASSERT_EQ(GetModTableEntry(streams[s].modcod, &m.m_Constellation, &m.m_CodeRate, &m.m_FecFrame), KVAPI_OK);
        st.m_ModCods = {m};
        rec.m_Streams.push_back(st);
        // Stream s reads FIFO s.
        rec.m_PlpInputs[s].Init(s, 0);
    }
    rec.m_NumStreams = 2;

    // Collects the L3 frames as one byte string. Take copies under the mutex because the test
    // polls Size() while the modulator's worker is still adding frames.
    struct L3Sink
    {
        std::mutex m_Mutex;
        std::vector<uint8_t> m_Framed;
        static bool Take(void* o, const MplpOutputMsg* msg)
        {
            auto* self = static_cast<L3Sink*>(o);
            if (msg->m_Type != MplpOutputMsg::DvbS2L3)
                return false;
            std::lock_guard<std::mutex> hold(self->m_Mutex);
            self->m_Framed.insert(self->m_Framed.end(), msg->m_Data, msg->m_Data + msg->m_Length);
            return true;
        }
        size_t Size()
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            return m_Framed.size();
        }
    } sink;
    MplpSwMod mod;
    ASSERT_EQ(mod.SetModControl(37, &rec, -1), KVAPI_OK);
    // The output is set before Start, so the first frames already have somewhere to go.
    ASSERT_EQ(mod.SetOutput(&L3Sink::Take, &sink), KVAPI_OK);
    ASSERT_EQ(mod.Start(), KVAPI_OK);
    // The same 3 that was asked for in m_VirtOutput.m_DataType; the sink refuses messages that are
    // not L3 frames.
    ASSERT_EQ(mod.OutputType(), 3);
    // Above the 1800 packet numbers of the first stream (30 times 60), so a number shows which
    // stream a packet belongs to.
    constexpr uint32_t kMisSecondBase = 20000;
    // The worker waits on a stream that has run dry: both streams keep coming, in pieces
    // in the proportion of their rates.
    const std::vector<uint8_t> in[2] = {kvtest::IndexedPackets(30 * 60), kvtest::IndexedPackets(kMisSecondBase, 20 * 60)};
    // A step gives stream 1 30 packets, 45120 bits at 300000 bit/s, and stream 2 20 packets, 30080
    // bits at 200000 bit/s: 0.1504 s for both. Changing a rate or a piece size alone would let one
    // stream run dry early.
    for (int step = 0; step < 60; step++) {
        ASSERT_EQ(mod.WriteData(0, in[0].data() + 188 * 30 * step, 188 * 30), KVAPI_OK);
        ASSERT_EQ(mod.WriteData(1, in[1].data() + 188 * 20 * step, 188 * 20), KVAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Then until one input has run dry and the frames stopped growing (a loaded machine
    // may pause the worker for a while).
    size_t last = 0;
    // still counts rounds in a row without progress: 20 of them, 200 ms, end the wait, and 800
    // rounds, about 8 s, bound it.
    for (int i = 0, still = 0; i < 800 && still < 20; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Starts at 1, so a call that does not write the load is not taken for an empty FIFO.
        int load[2] = {1, 1};
        mod.GetFifoLoad(0, &load[0]);
        mod.GetFifoLoad(1, &load[1]);
        const size_t now = sink.Size();
        // Both conditions are needed: no new frames alone may be a paused worker, and an empty
        // FIFO alone may still have frames on the way. If either fails, the count starts again at
        // 0.
        still = now == last && (load[0] == 0 || load[1] == 0) ? still + 1 : 0;
        last = now;
    }
    MplpCountersStatus status;
    EXPECT_EQ(mod.GetDvbS2MisStatus(&status), KVAPI_OK);
    // After this the worker no longer adds frames, and m_Framed is read without the mutex.
    ASSERT_EQ(mod.Stop(), KVAPI_OK);
    ASSERT_GT(sink.m_Framed.size(), 20000u);

    std::vector<std::vector<std::vector<uint8_t>>> back;
    // A fatal failure inside the helper returns from the helper only; the wrapper ends the test
    // too, before back is indexed.
    ASSERT_NO_FATAL_FAILURE(S2MisStreamsBack(sink.m_Framed, {streams[0].isi, streams[1].isi}, &back));
    for (int s = 0; s < 2; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(MplpIndexOf(back[s][0]) >= kMisSecondBase, s == 1) << "the other stream";
        ExpectIndexedPackets(back[s], 40);
    }
}

// DVB-T from its FIFO: the receiver gives the stream back byte for byte and reads the
// constellation, code rate and mode from the TPS. (The receiver does not lock on the
// library's hierarchical signal yet, so the two-stream form is checked at set-up only.)
TEST(MplpSwModLoopbackTest, DvbTFromItsFifo)
{
    KvDvbTPars rec;
    rec.m_Bandwidth = 4;
    rec.m_Constellation = 0x20;       // 16-QAM
    rec.m_CodeRate = 0;               // 1/2
    rec.m_GuardInterval = 0x100;      // 1/32
    rec.m_TransmissionMode = 0x10000;  // 2K
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);

    // One stream, so a plain list without PLP ids is enough. m_Count mirrors its length for the
    // waiting loops, which do not lock.
    struct DvbTReceiver
    {
        std::mutex m_Mutex;
        std::vector<std::vector<uint8_t>> m_Packets;
        std::atomic<int> m_Flagged{0};
        std::atomic<int> m_Count{0};
        sigmd_demod_instance* m_Demod = nullptr;
        static void OnPacket(void* o, int, const uint8_t* data, int length, int flag, const time_stamp*)
        {
            auto* r = static_cast<DvbTReceiver*>(o);
            std::lock_guard<std::mutex> hold(r->m_Mutex);
            r->m_Packets.emplace_back(data, data + length);
            r->m_Flagged += flag != 0;
            r->m_Count = int(r->m_Packets.size());
        }
        static bool Sink(void* o, const MplpOutputMsg* msg)
        {
            auto* r = static_cast<DvbTReceiver*>(o);
            if (msg->m_Type != MplpOutputMsg::IqInt16 || msg->m_NumOutputs != 1)
                return false;
            sigmd_demod_write(r->m_Demod, msg->m_Buffers[0], msg->m_NumSamples * 4);
            return true;
        }
    } rx;
    MplpSwMod mod;
    ASSERT_EQ(mod.SetModControl(9, &rec, -1), KVAPI_OK);
    dvbt_demod_params dp{};
    sigmd_demod_default_params(dvbt_demodulator, &dp);
    // The rate is read from the modulator itself, so SetModControl has to come first.
    dp.h.sample_rate = static_cast<float>(mod.Pars().GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = DvbTReceiver::OnPacket;
    // Declared after the modulator and so closed before it: the Stop below has to come before the
    // end of the test, or the modulator's thread could write into a closed receiver.
    MplpDemodHandle demod(sigmd_demod_open(dvbt_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
    rx.m_Demod = demod.get();
    ASSERT_EQ(mod.SetOutput(&DvbTReceiver::Sink, &rx), KVAPI_OK);
    ASSERT_EQ(mod.Start(), KVAPI_OK);
    ASSERT_EQ(mod.NumStreams(), 1);

    const std::vector<uint8_t> in = kvtest::IndexedPackets(24 * 80);
    // 80 pieces of 24 packets are exactly the 1920 of the input, so the last piece ends at its
    // end. Writing stops early once 150 packets are back.
    for (int step = 0; step < 80 && rx.m_Count.load() < 150; step++) {
        ASSERT_EQ(mod.WriteData(0, in.data() + 188 * 24 * step, 188 * 24), KVAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What was written last may still be on its way; up to 2 s more for it.
    for (int i = 0; i < 400 && rx.m_Count.load() < 150; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(mod.Stop(), KVAPI_OK);

    EXPECT_EQ(rx.m_Flagged.load(), 0);
    ExpectIndexedPackets(rx.m_Packets, 100);
    dvbt_demod_info info{};
    dvbt_demod_get_info(demod.get(), &info);
    EXPECT_EQ(info.tps_locked, 1);
    EXPECT_EQ(info.hierarchy, 0);
    // The receiver reports its own numbering, not the record's flags: 1 here is the 16-QAM set as
    // 0x20, and the zeros below are rate 1/2, 2K and guard interval 1/32.
    EXPECT_EQ(info.constellation, 1);
    EXPECT_EQ(info.code_rate_hp, 0);
    EXPECT_EQ(info.fft_mode, 0);
    EXPECT_EQ(info.guard_interval, 0);
}

namespace {

/// The three-PLP record with one ALP input per PLP.
KvAtsc3Pars MplpAtsc3Record()
{
    KvAtsc3Pars r = kvtest::LoopThreePlpAtsc3Record();
    // Input i reads FIFO i; the 3 selects ALP packets where the transport stream tests pass 0.
    for (int i = 0; i < 3; i++)
        r.m_PlpInputs[i].Init(i, 3);
    return r;
}

/// An IPv4 ALP packet of 100 bytes carrying its input and running number.
std::vector<uint8_t> MplpAlpPacket(int input, uint32_t n)
{
    // 2 header bytes and 100 of payload. The header's top bits are zero for IPv4, and the 11-bit
    // length has its upper 3 bits in the first byte and the rest in the second, so 100 fits in
    // p[1] alone.
    std::vector<uint8_t> p(102);
    p[0] = 0x00;
    p[1] = 100;
    p[2] = uint8_t(input);
    // The running number, highest byte first: 399 becomes 00 00 01 8F. With the input number
    // before it no two packets of the test are equal, which makes the search for the first
    // received one unambiguous.
    for (int i = 0; i < 4; i++)
        p[3 + size_t(i)] = uint8_t(n >> (24 - 8 * i));
    // The filler depends on position, number and input, so a shifted or mixed packet differs in
    // many bytes: byte 7 of packet 0 is 49 for input 0 and 80 for input 1.
    for (size_t i = 7; i < p.size(); i++)
        p[i] = uint8_t(i * 7 + n + uint32_t(input) * 31);
    return p;
}

} // namespace

// ATSC 3.0 with ALP inputs: the library pulls each PLP's packets from its FIFO when their
// time has come, and the receiver gives each PLP back as one run of what was written.
TEST(MplpSwModLoopbackTest, Atsc3PullsAlpPacketsFromTheFifos)
{
    const KvAtsc3Pars rec = MplpAtsc3Record();
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);
    struct Atsc3Receiver
    {
        std::mutex m_Mutex;
        std::map<int, std::vector<std::vector<uint8_t>>> m_Packets;
        std::atomic<int> m_Flagged{0};
        sigmd_demod_instance* m_Demod = nullptr;
        static void OnPacket(void* o, int id, const uint8_t* data, int length, int flag, const time_stamp*)
        {
            auto* r = static_cast<Atsc3Receiver*>(o);
            std::lock_guard<std::mutex> hold(r->m_Mutex);
            r->m_Packets[id].emplace_back(data, data + length);
            r->m_Flagged += flag != 0;
        }
        static bool Sink(void* o, const MplpOutputMsg* msg)
        {
            auto* r = static_cast<Atsc3Receiver*>(o);
            if (msg->m_Type != MplpOutputMsg::IqInt16 || msg->m_NumOutputs != 1)
                return false;
            sigmd_demod_write(r->m_Demod, msg->m_Buffers[0], msg->m_NumSamples * 4);
            return true;
        }
        // Packets of the slowest PLP, worked out under the lock at the time of the call; 0 until
        // all three PLPs have delivered.
        size_t Least()
        {
            std::lock_guard<std::mutex> hold(m_Mutex);
            size_t least = m_Packets.size() < 3 ? 0 : SIZE_MAX;
            for (const auto& [k, v] : m_Packets)
                least = std::min(least, v.size());
            return least;
        }
    } rx;
    MplpSwMod mod;
    ASSERT_EQ(mod.SetModControl(69, &rec, -1), KVAPI_OK);
    atsc3_demod_params dp{};
    sigmd_demod_default_params(atsc3_demodulator, &dp);
    dp.bandwidth = 0;
    dp.h.sample_rate = static_cast<float>(mod.Pars().GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = Atsc3Receiver::OnPacket;
    MplpDemodHandle demod(sigmd_demod_open(atsc3_demodulator, &dp));
    ASSERT_TRUE(demod);
    // The ids 100, 101, 102 are given in the order of the record's subframes and PLPs. The checks
    // at the end take 100 + input as that input's PLP, so this order has to match the order of the
    // inputs.
    int n = 0;
    for (const KvAtsc3SubframePars& sf : rec.m_Subframes)
        for (const KvAtsc3PlpPars& p : sf.m_Plps)
            ASSERT_NE(sigmd_demod_plp_open(demod.get(), 100 + n++, p.m_Id, 0), nullptr);
    rx.m_Demod = demod.get();
    const std::vector<int16_t> quiet(2 * 4096, 0);
    // 777 silent samples (3108 bytes) go in first, so the signal does not begin at the receiver's
    // first sample.
    sigmd_demod_write(demod.get(), quiet.data(), 777 * 4);
    ASSERT_EQ(mod.SetOutput(&Atsc3Receiver::Sink, &rx), KVAPI_OK);

    // Packets due at once: a short duration keeps each PLP's clock behind the library's.
    std::vector<std::vector<uint8_t>> sent[3];
    for (int input = 0; input < 3; input++)
        for (uint32_t k = 0; k < 400; k++)
            sent[input].push_back(MplpAlpPacket(input, k));
    ASSERT_EQ(mod.Start(), KVAPI_OK);
    int free = 0;
    ASSERT_EQ(mod.GetFifoFree(0, &free), KVAPI_OK);
    // Asked before the first write: even an empty FIFO reports 20 bytes less than its size as
    // free, 2097128.
    EXPECT_EQ(free, 2097148 - 20);
    // Packet k goes to all three inputs before packet k + 1, so no input gets far ahead. The 400
    // durations of 1/100000 add up to just 1/250 per input.
    for (uint32_t k = 0; k < 400; k++)
        for (int input = 0; input < 3; input++)
            ASSERT_EQ(mod.WritePacket(input, sent[input][k].data(), 102, KvFraction(1, 100000)), KVAPI_OK);
    for (int i = 0; i < 1000 && rx.Least() < 100; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(mod.Stop(), KVAPI_OK);

    EXPECT_EQ(rx.m_Flagged.load(), 0);
    for (int input = 0; input < 3; input++) {
        SCOPED_TRACE(input);
        const auto& have = rx.m_Packets[100 + input];
        // Also makes sure that front() below has a packet to return.
        ASSERT_GE(have.size(), 100u);
        const auto at = std::find(sent[input].begin(), sent[input].end(), have.front());
        ASSERT_NE(at, sent[input].end()) << "not a packet of this input";
        const auto off = size_t(at - sent[input].begin());
        // Keeps the comparison inside the sent packets: a run of 120 found at packet 3 needs 123
        // of the 400. Comparing from there on shows a lost, repeated or reordered packet.
        ASSERT_LE(off + have.size(), sent[input].size());
        for (size_t i = 0; i < have.size(); i++)
            ASSERT_EQ(have[i], sent[input][off + i]) << "packet " << i;
    }
}

// DVB-T2 with T2-MI output: the post-processed stream carries PAT and PMT ten times a
// second and a PCR every 40 ms at the T2-MI rate, and the library's modulator with T2-MI
// input turns it into a signal from which the receiver gives each PLP back.
TEST(MplpSwModLoopbackTest, DvbT2T2MiOutputCarriesThePlpsAndItsTables)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    constexpr int kRate = 20000000;
    constexpr int kPmtPid = 0x20, kPcrPid = 0x21;
    KvDvbT2Pars rec = kvtest::LoopTwoPlpT2Record();
    rec.m_T2MiOutput.m_Enabled = true;
    rec.m_T2MiOutput.m_TsRate = kRate;
    rec.m_T2MiOutput.m_PmtPid = kPmtPid;
    rec.m_T2MiOutput.m_PcrPid = kPcrPid;
    // Keeps the T2-MI stream as one byte string. Messages must be exactly one 188-byte packet, so
    // the length of m_Ts stays a multiple of 188, which the parsing below relies on.
    struct T2MiSink
    {
        std::mutex m_Mutex;
        std::vector<uint8_t> m_Ts;
        std::atomic<size_t> m_Size{0};
        static bool Take(void* o, const MplpOutputMsg* msg)
        {
            auto* s = static_cast<T2MiSink*>(o);
            if (msg->m_Type != MplpOutputMsg::T2Mi || msg->m_Length != 188)
                return false;
            std::lock_guard<std::mutex> hold(s->m_Mutex);
            s->m_Ts.insert(s->m_Ts.end(), msg->m_Data, msg->m_Data + 188);
            s->m_Size = s->m_Ts.size();
            return true;
        }
    } sink;
    MplpSwMod mod;
    ASSERT_EQ(mod.SetModControl(11, &rec, -1), KVAPI_OK);
    ASSERT_EQ(mod.SetOutput(&T2MiSink::Take, &sink), KVAPI_OK);
    ASSERT_EQ(mod.Start(), KVAPI_OK);
    ASSERT_EQ(mod.OutputType(), 2);
    // 2,500,000 bytes a second for 0.4 s: 1,000,000 bytes, a little over 5319 packets.
    const size_t wanted = size_t(kRate / 8 * 0.4);  // 0.4 s of the stream
    const std::vector<uint8_t> in[2] = {kvtest::IndexedPackets(40 * 200), kvtest::IndexedPackets(100000, 40 * 200)};
    // Both PLPs get 40 packets a step, and the loop ends once the sink has enough. The 200 steps
    // use up exactly the 8000 packets prepared for each.
    for (int step = 0; step < 200 && sink.m_Size.load() < wanted; step++)
        for (int s = 0; s < 2; s++) {
            ASSERT_EQ(mod.WriteData(s, in[s].data() + 188 * 40 * step, 188 * 40), KVAPI_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    ASSERT_EQ(mod.Stop(), KVAPI_OK);
    const std::vector<uint8_t>& ts = sink.m_Ts;
    ASSERT_GE(ts.size(), wanted);

    // Tables and PCR at their rates.
    std::vector<const uint8_t*> pat, pmt;
    std::vector<std::pair<size_t, int64_t>> pcrs;  // packet index, PCR in 27 MHz ticks
    // Sorts the packets by PID and notes the place of those with a PCR. A PCR needs an adaptation
    // field, a field length of at least 7 (a flag byte and six PCR bytes) and the PCR flag.
    for (size_t k = 0; k * 188 < ts.size(); k++) {
        const uint8_t* p = &ts[188 * k];
        ASSERT_EQ(p[0], 0x47);
        const int pid = TsPid(p);
        if (pid == 0)
            pat.push_back(p);
        else if (pid == kPmtPid)
            pmt.push_back(p);
        else if (pid == kPcrPid && (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
            // The 33-bit base counts at 90 kHz and the 9-bit extension at 27 MHz, so the PCR is
            // base times 300 plus extension: a base of 3600 gives 1,080,000 ticks, 40 ms. The
            // first byte is widened before the shift, as 8 bits moved up by 25 do not fit an int.
            const int64_t base = (int64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
            const int64_t ext = ((p[10] & 1) << 8) | p[11];
            pcrs.emplace_back(k, base * 300 + ext);
        }
    }
    const double seconds = double(ts.size()) * 8 / kRate;
    // 0.4 s gives 4 tables; the margin of 2 allows for where the stream happens to begin and end.
    EXPECT_NEAR(double(pat.size()), seconds * 10, 2.0);
    EXPECT_NEAR(double(pmt.size()), seconds * 10, 2.0);
    ASSERT_GE(pcrs.size(), 5u);
    for (size_t i = 1; i < pcrs.size(); i++) {
        // A packet is 1504 bits. 40 ms at 20 Mbit/s are 800,000 bits, about 531.9 packets, so the
        // spacing cannot be exact and is allowed 1 ms. The PCR values must follow the actual
        // positions much more closely, within 1 microsecond or 27 ticks.
        const double bits = double(pcrs[i].first - pcrs[i - 1].first) * 1504;
        const double ticks = double(pcrs[i].second - pcrs[i - 1].second);
        EXPECT_NEAR(bits / kRate, 0.040, 0.001) << "PCR " << i;
        EXPECT_NEAR(ticks / 27e6, bits / kRate, 1e-6) << "PCR " << i;
    }
    if (TsPsiPeer::kAvailable) {
        const auto decodedPat = TsPsiPeer::DecodePat(pat);
        ASSERT_TRUE(decodedPat.has_value());
        EXPECT_EQ(decodedPat->programs, (std::vector<std::pair<int, int>>{{0, 0x10}, {1, kPmtPid}}));
        const auto decodedPmt = TsPsiPeer::DecodePmt(1, pmt);
        ASSERT_TRUE(decodedPmt.has_value());
        EXPECT_EQ(decodedPmt->pcrPid, kPcrPid);
        EXPECT_EQ(decodedPmt->streams, (std::vector<std::pair<int, int>>{{6, rec.m_T2MiOutput.m_Pid}}));
    }

    // The T2-MI stream into the library's modulator, its signal into the receiver.
    KvDvbT2Pars plain = kvtest::LoopTwoPlpT2Record();
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &plain), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    // The parameter block from the plain record is changed in place to take T2-MI, and
    // sigmd_mod_open below gets it through the same lib. The PLP list is emptied, count and
    // pointer together, since the PLPs are described by the T2-MI stream.
    auto* block = static_cast<dvbt2_params*>(lib->m_pPars);
    block->t2mi_input = 1;
    block->comp0.t2mi_in_pid = rec.m_T2MiOutput.m_Pid;
    block->comp0.num_plps = 0;
    block->comp0.plps = nullptr;
    MplpT2Receiver rx;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = static_cast<float>(mp.GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = MplpT2Receiver::OnPacket;
    MplpDemodHandle demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 102, 2, 0));
    rx.m_Demod = demod.get();
    block->h.opaque = &rx;
    // Hands the modulator's output bytes straight to the receiver. It runs inside sigmd_mod_write,
    // so this half of the test needs neither a thread nor a wait.
    block->h.write_cb = [](void* o, const void* data, int length, const void*) {
        sigmd_demod_write(static_cast<MplpT2Receiver*>(o)->m_Demod, data, length);
    };
    // Declared after rx and the receiver, so it is closed before them and a callback during
    // closing would still find both.
    sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close> t2(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(t2);
    // Pieces of 16 packets, the last one shorter: 5320 packets make 332 full writes and one of 8
    // packets.
    for (size_t at = 0; at < ts.size(); at += 188 * 16)
        ASSERT_GE(sigmd_mod_write(t2.get(), 0, ts.data() + at, int(std::min<size_t>(188 * 16, ts.size() - at))), 0);
    EXPECT_EQ(rx.m_Flagged.load(), 0);
    for (int id : {101, 102}) {
        SCOPED_TRACE(id);
        ExpectIndexedPackets(rx.m_Packets[id], 40);
        EXPECT_EQ(MplpIndexOf(rx.m_Packets[id][0]) >= 100000, id == 102);
    }
}

// DVB-C2, one PLP in a type-1 data slice fed from its FIFO: the stream takes the PLP id of
// the data-slice map, and the receiver gives the PLP back byte for byte.
TEST(MplpSwModLoopbackTest, DvbC2PlpFromItsFifo)
{
    KvDvbC2Pars rec = kvtest::LoopOneBlockC2Record();
    KvDvbC2DSlicePars& slice = rec.m_DSlices[0];
    // The field counts from 0: 0 is a type 1 slice, and the 1 in the next test a type 2 slice.
    slice.m_Type = 0;
    slice.m_ConstConf = false;
    KvDvbC2PlpPars plp;
    plp.Init(5);
    plp.m_Ccm = 0;
    plp.m_Hem = false;
    plp.m_FecType = 1;
    plp.m_Constellation = 2;
    plp.m_CodeRate = 3;
    slice.m_Plps = {plp};
    // One input, FIFO 0, for the one PLP of the slice.
    rec.m_NumPlpInputs = 1;
    rec.m_PlpInputs[0].Init(0, 0);
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);

    struct C2Receiver
    {
        std::mutex m_Mutex;
        std::vector<std::vector<uint8_t>> m_Packets;
        std::atomic<int> m_Count{0};
        sigmd_demod_instance* m_Demod = nullptr;
        static void OnPacket(void* o, int, const uint8_t* data, int length, int, const time_stamp*)
        {
            auto* r = static_cast<C2Receiver*>(o);
            std::lock_guard<std::mutex> hold(r->m_Mutex);
            // The receiver may deliver several packets in one block; they are cut apart here, and
            // an incomplete tail is left out.
            for (int at = 0; at + 188 <= length; at += 188)
                r->m_Packets.emplace_back(data + at, data + at + 188);
            r->m_Count = int(r->m_Packets.size());
        }
        static bool Sink(void* o, const MplpOutputMsg* msg)
        {
            auto* r = static_cast<C2Receiver*>(o);
            if (msg->m_Type != MplpOutputMsg::IqInt16 || msg->m_NumOutputs != 1)
                return false;
            sigmd_demod_write(r->m_Demod, msg->m_Buffers[0], msg->m_NumSamples * 4);
            return true;
        }
    } rx;
    MplpSwMod mod;
    ASSERT_EQ(mod.SetModControl(52, &rec, -1), KVAPI_OK);
    dvbc2_demod_params dp;
    sigmd_demod_default_params(dvbc2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(mod.Pars().GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = C2Receiver::OnPacket;
    // The receiver gets the modulator's exact sample rate, so there is no clock difference to
    // follow.
    dp.rate_track_disable = 1;
    MplpDemodHandle demod(sigmd_demod_open(dvbc2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 100, 5, 0));
    rx.m_Demod = demod.get();
    ASSERT_EQ(mod.SetOutput(&C2Receiver::Sink, &rx), KVAPI_OK);
    ASSERT_EQ(mod.Start(), KVAPI_OK);
    ASSERT_EQ(mod.NumStreams(), 1);
    // 773: the PLP's id 5 is in the low byte, so m_PlpId is not the bare id that the receiver is
    // opened with.
    EXPECT_EQ(mod.Stream(0)->m_PlpId, 3 * 256 + 5);

    const std::vector<uint8_t> ts = kvtest::IndexedPackets(16000);  // about a second
    // Pieces of 200 packets let the loop stop as soon as 1000 are back, usually well before the
    // end of the input; the last piece is cut to what is left.
    for (size_t at = 0; at < ts.size() && rx.m_Count.load() < 1000; at += 188 * 200)
        ASSERT_EQ(mod.WriteData(0, ts.data() + at, int(std::min<size_t>(188 * 200, ts.size() - at))), KVAPI_OK);
    for (int i = 0; i < 600 && rx.m_Count.load() < 1000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MplpCountersStatus status;
    EXPECT_EQ(mod.GetDvbC2Status(&status), KVAPI_OK);
    ASSERT_EQ(mod.Stop(), KVAPI_OK);
    ExpectIndexedPackets(rx.m_Packets, 1000);
}

// Two PLPs of one data slice from two FIFOs of the channel, each back through the
// library's receiver from its own input.
TEST(MplpSwModLoopbackTest, DvbC2TwoPlpsThroughTheVirtualChannel)
{
    KvDvbC2Pars rec = kvtest::LoopOneBlockC2Record();
    KvDvbC2DSlicePars& slice = rec.m_DSlices[0];
    slice.m_Type = 1;  // a type 2 slice: several PLPs, each at its own rate
    slice.m_ConstConf = false;
    // The record's own PLPs are removed, so the slice holds just the two added here. They have the
    // same modulation and rate, which leaves the id and the content to tell them apart.
    slice.m_Plps.clear();
    for (int id : {5, 6}) {
        KvDvbC2PlpPars plp;
        plp.Init(id);
        plp.m_Ccm = 0;
        plp.m_Hem = false;
        plp.m_FecType = 1;
        plp.m_Constellation = 2;
        plp.m_CodeRate = 3;
        plp.m_TsRate = 8000000;
        slice.m_Plps.push_back(plp);
    }
    rec.m_NumPlpInputs = 2;
    for (int i = 0; i < 2; i++)
        rec.m_PlpInputs[i].Init(i, 0);
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);

    ModPars mp;
    ASSERT_EQ(mp.SetModControl(52, -1, -1, -1, &rec), KVAPI_OK);
    // Its OnPacket splits the blocks, while Sink, the storage and the counters are those of the
    // base.
    MplpC2Receiver rx;
    dvbc2_demod_params dp;
    sigmd_demod_default_params(dvbc2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(mp.GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &rx;
    dp.h.write_cb = MplpC2Receiver::OnPacket;
    dp.rate_track_disable = 1;
    MplpDemodHandle demod(sigmd_demod_open(dvbc2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 105, 5, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 106, 6, 0));
    rx.m_Demod = demod.get();

    MplpNoDevice none;
    KvMplpOutpChannel ch;
    ASSERT_EQ(ch.AttachVirtual(&none, &MplpT2Receiver::Sink, &rx), KVAPI_OK);
    ASSERT_EQ(ch.SetModControl(52, &rec), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    // 6000 packets are 1,128,000 bytes, 1.128 s at the PLP's 8 Mbit/s, written to each FIFO in one
    // go.
    const std::vector<uint8_t> ts[2] = {kvtest::IndexedPackets(6000),
                                        kvtest::IndexedPackets(100000, 6000)};
    for (int s = 0; s < 2; s++)
        ASSERT_EQ(ch.WriteData(s, ts[s].data(), int(ts[s].size())), KVAPI_OK);
    // Ends when both PLPs have 400 packets, the number checked below, or after 10 s.
    for (int i = 0; i < 2000 && rx.m_Least.load() < 400; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.Detach(0), KVAPI_OK);

    EXPECT_EQ(rx.m_Flagged.load(), 0);
    ASSERT_EQ(rx.m_Packets.size(), 2u);
    for (int id : {105, 106}) {
        SCOPED_TRACE(id);
        ExpectIndexedPackets(rx.m_Packets[id], 400);
        EXPECT_EQ(MplpIndexOf(rx.m_Packets[id][0]) >= 100000, id == 106);
    }
}
