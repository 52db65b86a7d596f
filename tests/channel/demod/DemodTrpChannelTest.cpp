// The transport-packet demodulator channel on a simulated card whose receive DMA plays
// transport records: the packets of each receive mode read back byte-exact, with ATSC 3.0
// parameters the link-layer packets back to back, a full ring that drops and flags, and
// the refusals of a running channel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "AlpStreams.h"
#include "Channel/Demod/DemodInpChannelTrp_Bb2.h"
#include "DemodCardFixture.h"
#include "channel/asi/TrpRecords.h"
#include "sim/SimFifoBlocks.h"

using namespace DemodTest;

namespace {

// Fixture with an attached channel and a DMA that delivers nothing until told to. A test tunes,
// fills m_stream, sets a mode while idle, lets the stream through with PlayAgain and then starts
// the channel. m_stream and m_played together decide which bytes the DMA gives, so m_stream must
// keep its size once it has been played.
class DemodTrpChannelTest : public DemodCardTest
{
protected:
    void SetUp() override
    {
        DemodCardTest::SetUp();
        // The port's transport receive path: DMA, burst FIFO and packet-format block in one
        // unnamed "AF_TSTRPRX" instance.
        const uint32_t base = 0x100;
        auto cdmac = std::make_unique<KvSim::SimCdmac>(m_card, uint64_t(base + 1) << 24, base + 1, 0,
                                                       KvSim::SimCdmacConfig{});
        auto burst = std::make_unique<KvSim::SimBurstFifo>(base + 2, 0);
        // The raw pointers are taken before the blocks are moved into the card, which owns them
        // from then on. m_dma and the level source merely refer to them.
        KvSim::SimCdmac* dma = cdmac.get();
        burst->SetLevelSource([dma] { return int32_t(dma->FifoLoad()); });
        m_dma = {dma, burst.get()};
        m_card.AddBlock(std::move(cdmac));
        m_card.AddBlock(std::move(burst));
        m_card.AddModelBlock(KvProxyType::TSRXFMT, 0, base + 3);
        m_card.AddAfInstance("AF_TSTRPRX", 0, "",
                             {{"BC_CDMAC_0", "", 4, base + 1}, {"BC_BURSTFIFO_0", "", 32, base + 2},
                              {"BC_TSRXFMT_0", "", 27, base + 3}});
        // The stream again and again, as far as the limit lets it.
        m_dma.m_cdmac->SetRxSource([this](uint64_t offset, uint8_t* b, size_t n) {
            // The empty case gives zeros because the remainder by a size of 0 would be undefined.
            for (size_t i = 0; i < n; ++i)
                b[i] = m_stream.empty() ? 0 : m_stream[(offset + i) % m_stream.size()];
        });
        // Keeps the DMA silent through the attach; PlayAgain raises the limit later.
        m_dma.m_cdmac->SetStreamLimit(0);
        MakeCard({"DEMOD", "INPUT", "TRPMODE", "RX_DVBS", "RX_ATSC3"}, {6}, false);
        m_channel.reset(CreateDemodInpChannel_Bb2(m_device, 0));
        ASSERT_NE(dynamic_cast<DemodInpChannelTrp_Bb2*>(m_channel.get()), nullptr);
        ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    }
    void TearDown() override
    {
        m_channel.reset();
        DemodCardTest::TearDown();
    }

    // The assertions return from this helper alone, so after a failure here the calling test still
    // goes on.
    void Tune(int modType)
    {
        KvDemodPars pars;
        ASSERT_EQ(pars.SetModType(modType), KVAPI_OK);
        ASSERT_EQ(m_channel->SetDemodPars(&pars), KVAPI_OK);
    }
    // Starts and reads `bytes` (the read waits for them), then checks nothing more comes.
    Bytes Receive(size_t bytes)
    {
        // Only non-fatal checks are possible here, since gtest's ASSERT macros need a function
        // that returns void.
        EXPECT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
        Bytes out(bytes);
        EXPECT_EQ(m_channel->Read(out.data(), int(out.size())), KVAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        int load = -1;
        EXPECT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
        EXPECT_EQ(load, 0);
        // Stopping leaves the channel idle, so a loop can set its next mode, which a running
        // channel would refuse.
        EXPECT_EQ(m_channel->SetRxControl(0), KVAPI_OK);
        return out;
    }

    // The stream once more (it must be a whole number of words).
    void PlayAgain()
    {
        // The limit counts from the start of the DMA, not per play, so it grows by one stream
        // length each time. With a 10800-byte stream the second play covers offsets 10800 to
        // 21599, which wrap to bytes 0 to 10799, and so begins at the first byte again.
        m_played += m_stream.size();
        m_dma.m_cdmac->SetStreamLimit(m_played);
    }

    std::unique_ptr<DemodInpChannel_Bb2> m_channel;
    uint64_t m_played = 0;
};

// What the transport converter itself writes for the stream in the mode.
Bytes Reference(const Bytes& stream, int mode)
{
    // Runs the converter directly in one call, without channel or DMA. A comparison with it
    // therefore tests the path around the converter, not the layout itself.
    AsiTest::VectorSink sink;
    TrpFmtConverter ref(&sink);
    ref.SetRxMode(mode);
    int consumed = 0;
    ref.Convert(reinterpret_cast<const char*>(stream.data()), int(stream.size()), consumed);
    return Bytes(sink.m_data.begin(), sink.m_data.end());
}

TEST_F(DemodTrpChannelTest, EveryReceiveModeReadsBackByteExact)
{
    Tune(0);
    Bytes stream(37, 0x33);  // garbage before the first record, of no whole number of words
    const Bytes records = AsiTest::MakeStream(600);
    stream.insert(stream.end(), records.begin(), records.end());
    // Three bytes more make the total 37 + 600 * 216 + 3 = 129640, a multiple of 4 as PlayAgain
    // needs.
    stream.insert(stream.end(), 3, 0x33);
    m_stream = stream;
    int max = 0;
    EXPECT_EQ(m_channel->GetMaxFifoSize(&max), KVAPI_OK);
    EXPECT_EQ(max, 8 * 1024 * 1024);
    for (const int mode : {17, 18, 19, 20, 25, 0x1000011, 0x4000011, 0x1000019}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(m_channel->SetRxMode(mode), KVAPI_OK);
        // The reference sees the records without the garbage, so any trace of the garbage in the
        // channel's output would show as a difference.
        const Bytes want = Reference(records, mode);
        // Two empty results would compare equal and prove nothing.
        ASSERT_FALSE(want.empty());
        PlayAgain();
        const Bytes got = Receive(want.size());
        EXPECT_EQ(got, want);
        // Mode 17 is also checked without the converter's help. Record k starts at 216 * k and its
        // packet 8 bytes later, so packet 1 of the output, bytes 188 to 375, must equal bytes 224
        // to 411 of the records.
        if (mode == 17) {
            for (size_t k = 0; k < 600; k++)
                ASSERT_TRUE(std::equal(got.begin() + std::ptrdiff_t(188 * k), got.begin() + std::ptrdiff_t(188 * k + 188),
                                       records.begin() + std::ptrdiff_t(216 * k + 8)))
                    << k;
        }
    }
}

TEST_F(DemodTrpChannelTest, Atsc3ParametersGiveTheLinkLayerPackets)
{
    Tune(69);
    std::mt19937 rng(9);
    std::vector<Bytes> units;
    Bytes want;
    // Six units of four packets each: a single one, a concatenated one, a marker and a single one
    // with an additional header. Sizes vary with u, so a swapped or lost unit changes the result.
    for (int u = 0; u < 6; u++) {
        Bytes unit;
        for (const Bytes& p : {alptest::AlpSingle(rng, 0, 150 + u), alptest::AlpConcat(rng, {40, 60}, u % 2 == 0),
                               alptest::AlpMarker(0xF1, u), alptest::AlpSingleAh(rng, 0, 90, 0, true)}) {
            unit.insert(unit.end(), p.begin(), p.end());
            if (!(p[0] == 0x08 && p[1] == 0 && p[2] == 5))  // markers are not written
                want.insert(want.end(), p.begin(), p.end());
        }
        units.push_back(unit);
    }
    Bytes stream;
    uint16_t seq = 0;
    // Each carrier packet replaces the payload of a fresh record behind its 8-byte header. The
    // sequence number counts up by one per record, so the records form an unbroken series.
    for (const Bytes& packet : alptest::CarryUnits(units)) {
        AsiTest::RecordSpec s;
        s.seconds = 1;
        s.sequence = seq++;
        Bytes r = AsiTest::MakeRecord(s);
        std::copy(packet.begin(), packet.end(), r.begin() + 8);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    m_stream = stream;
    // Stamps and padding around the packets change nothing.
    for (const int mode : {17, 0x1000012}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(m_channel->SetRxMode(mode), KVAPI_OK);
        PlayAgain();
        // The second round plays the same stream to the same channel, so it also shows that
        // nothing left from the first round gets into the output.
        EXPECT_EQ(Receive(want.size()), want);
    }
}

TEST_F(DemodTrpChannelTest, AFullRingKeepsWholePacketsAndFlagsTheOverflow)
{
    Tune(0);
    const int records = 46000;  // more packets than 8 MiB hold
    m_stream = AsiTest::MakeStream(records);
    PlayAgain();
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    // The same 4 bytes short of 8 MiB give 44620 whole packets, so 1380 of the 46000 find no room.
    const int whole = (8 * 1024 * 1024 - 4) / 188;
    int load = 0;
    // Until the ring is full; a loaded machine may take many seconds to fill 8 MiB.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (load < whole * 188 && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The load reaches its end value with the last packet that fits, but the flag needs one more
    // that does not. The pause lets that one arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, whole * 188);
    int status = 0, latched = 0;
    EXPECT_EQ(m_channel->GetFlags(&status, &latched), KVAPI_OK);
    EXPECT_EQ(latched & 2, 2);
    Bytes out(static_cast<size_t>(load));
    ASSERT_EQ(m_channel->Read(out.data(), load), KVAPI_OK);
    // Samples 45 packets across the ring. Packet k still matches record k, so the ring keeps the
    // oldest packets and drops the new ones.
    for (int k = 0; k < whole; k += 997)
        ASSERT_TRUE(std::equal(out.begin() + std::ptrdiff_t(188 * k), out.begin() + std::ptrdiff_t(188 * k + 188),
                               m_stream.begin() + std::ptrdiff_t(216 * k + 8)))
            << k;
    EXPECT_EQ(m_channel->ClearFlags(2), KVAPI_OK);
    EXPECT_EQ(m_channel->GetFlags(&status, &latched), KVAPI_OK);
    EXPECT_EQ(latched & 2, 0);
}

// Collects what the callbacks hand over. The stream type starts at -1 so that the 0 expected later
// can only come from a callback.
struct TrpDelivered {
    Bytes bytes;
    std::vector<uint64_t> times;
    int streamType = -1;
    int calls = 0;
};

void OnTrpTimed(void* user, const KvStreamSelPars& s, const uint8_t* data, int length, uint64_t time)
{
    auto* d = static_cast<TrpDelivered*>(user);
    d->bytes.insert(d->bytes.end(), data, data + length);
    // One time is stored per call, so the 50 times expected for 50 packets also show that timed
    // delivery makes one call per packet.
    d->times.push_back(time);
    d->streamType = s.m_StreamType;
    d->calls++;
}

// The untimed variant leaves `times` empty; the test then checks the bytes alone, not how they
// were divided into calls.
void OnTrpData(void* user, const KvStreamSelPars& s, const uint8_t* data, int length)
{
    auto* d = static_cast<TrpDelivered*>(user);
    d->bytes.insert(d->bytes.end(), data, data + length);
    d->streamType = s.m_StreamType;
    d->calls++;
}

TEST_F(DemodTrpChannelTest, DeliveryHandsThePacketsToTheCallbackOfTheOpenStream)
{
    // The fixture's channel holds the card exclusively, so it must go before another channel can
    // attach.
    m_channel.reset();
    m_stream = AsiTest::MakeStream(50);
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed);
        std::unique_ptr<DemodInpChannel_Bb2> ch(CreateDemodInpChannel_Bb2(m_device, 0));
        ASSERT_NE(ch, nullptr);
        ASSERT_EQ(ch->AttachDemod(m_device, true, true), KVAPI_OK);
        KvDemodPars pars;
        ASSERT_EQ(pars.SetModType(0), KVAPI_OK);
        ASSERT_EQ(ch->SetDemodPars(&pars), KVAPI_OK);
        KvStreamSelPars ts;
        ts.m_StreamId = 0;
        ts.m_StreamType = 0;
        ASSERT_EQ(ch->OpenStream(ts), KVAPI_OK);
        TrpDelivered d;
        ASSERT_EQ(timed ? ch->RegisterTimedDataCallback(OnTrpTimed, &d) : ch->RegisterDataCallback(OnTrpData, &d),
                  KVAPI_OK);
        ASSERT_EQ(ch->SetRxMode(17), KVAPI_OK);
        PlayAgain();
        ASSERT_EQ(ch->SetRxControl(1), KVAPI_OK);
        // Waits at most 1000 * 2 ms for all 9400 bytes. The exact size is checked after the stop,
        // so a surplus would fail as well as a shortage.
        for (int i = 0; i < 1000 && d.bytes.size() < 50 * 188; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(ch->SetRxControl(0), KVAPI_OK);
        ASSERT_EQ(d.bytes.size(), 50u * 188);
        for (size_t k = 0; k < 50; k++)
            ASSERT_TRUE(std::equal(d.bytes.begin() + std::ptrdiff_t(188 * k), d.bytes.begin() + std::ptrdiff_t(188 * k + 188),
                                   m_stream.begin() + std::ptrdiff_t(216 * k + 8)))
                << k;
        EXPECT_EQ(d.streamType, 0);
        if (timed) {
            ASSERT_EQ(d.times.size(), 50u);
            // The time counts at 54 MHz: 54000000 for the full second and 1000000 ns * 54 / 1000 =
            // 54000 for the rest, 54054000 in all.
            EXPECT_EQ(d.times[1], 54000000ull + 1000000ull * 54 / 1000);  // record 1 at 1.001 s
        }
        int load = -1;
        EXPECT_EQ(ch->GetFifoLoad(&load), KVAPI_OK);
        EXPECT_EQ(load, 0);
        // The callback's target `d` is declared after the channel and so destroyed before it.
        // Detaching here ends the channel's use of it in time.
        ch->Detach();
    }
}

TEST_F(DemodTrpChannelTest, RunningChannelRefusesModeChangesAndResets)
{
    Tune(0);
    m_stream = AsiTest::MakeStream(10);
    PlayAgain();
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(m_channel->SetRxMode(18), KVAPI_E_NOT_IDLE);
    int mode = 0;
    EXPECT_EQ(m_channel->GetRxMode(&mode), KVAPI_OK);
    // The refused call must leave the mode alone; 17 is the initial one, as this test sets none.
    EXPECT_EQ(mode, 17);
    EXPECT_EQ(m_channel->Reset(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_channel->Reset(0), KVAPI_OK);
    int control = -1;
    EXPECT_EQ(m_channel->GetRxControl(&control), KVAPI_OK);
    // Reset(0) also stops the channel, so the two refusals below come from an idle channel and are
    // not a matter of its running.
    EXPECT_EQ(control, 0);
    KvDvbS2StreamSel isi{};
    EXPECT_EQ(m_channel->SetS2StreamSelection(isi), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_channel->SetSpectralInversion(true), KVAPI_E_NOT_SUPPORTED);
}

} // namespace
