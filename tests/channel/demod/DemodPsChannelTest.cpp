// The packet-stream demodulator channel on a simulated card whose receive DMA plays packet
// records: transport packets out of Read byte-exact, the chip interface's output per mode,
// the stream-id range, the converter's flags in the channel's, and what an attach holds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "Channel/L3/DemodInpChannelPs_Bb2.h"
#include "DemodCardFixture.h"
#include "support/L3Streams.h"
#include "Xp/Wire/FbCommands.h"
#include "Xp/Wire/FbTypes.h"

using namespace DemodTest;

namespace {

// Id of the simulated chip interface block. SetUp registers the block under it and lists it in the
// instance, and the attach test asks for its holder by the same id.
constexpr uint32_t kPsChipId = 0x3B0;

// One record: 'H', type, seconds, nanoseconds, flag byte (0x80: a whole packet), length - 1,
// payload.
Bytes PsChannelRecord(int type, uint32_t s, const Bytes& payload)
{
    // The last header byte holds the length minus one, so the payload must be 1 to 256 bytes; an
    // empty one would wrap to 255. A 188-byte packet gives 187 there and a record of 12 + 188 =
    // 200 bytes.
    Bytes r{0x48, uint8_t(type), 0, 0, 0, 0, 0, 0, 0, 0, 0x80, uint8_t(payload.size() - 1)};
    std::memcpy(r.data() + 2, &s, 4);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// Fixture that adds the chip interface to the base card and has the factory create the channel,
// but leaves attaching to each test, because the attach mode is itself under test. The tests feed
// records through the card's receive DMA and look at what Read, the flags and the recorded
// requests show.
class DemodPsChannelTest : public DemodCardTest
{
protected:
    void SetUp() override
    {
        DemodCardTest::SetUp();
        m_card.AddModelBlock(KvProxyType::SI2166ITF, 0, kPsChipId);
        m_card.AddAfInstance("AF_DEMODCHANNEL", 0, "", {{"BC_SI2166ITF_0", "", 40, kPsChipId}});
        MakeCard({"DEMOD", "INPUT", "RX_DVBS2", "RX_DVBS"}, {3});
        m_channel.reset(CreateDemodInpChannel_Bb2(m_device, 0));
        // The factory chooses the class from the card's properties. This makes sure it chose the
        // packet-stream one; a fatal failure in SetUp keeps the test body from running.
        ASSERT_NE(dynamic_cast<DemodInpChannelPs_Bb2*>(m_channel.get()), nullptr);
    }
    void TearDown() override
    {
        // The channel goes before the base class takes the card down. Left to the member's
        // destructor, it would be destroyed only after TearDown.
        m_channel.reset();
        DemodCardTest::TearDown();
    }

    // The argument pairs of the chip interface's SetEnable requests.
    std::vector<std::pair<uint32_t, uint32_t>> ChipOutputs()
    {
        // Picks the matching requests out of the host's log, in order, and then empties the log,
        // so a call returns just what was sent since the call before.
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const KvSim::SimRequest& r : m_host.Requests()) {
            int32_t cmd = 0;
            uint32_t w[2] = {};
            // 32 bytes is the least that holds both copies below: the command at 16 to 19 and the
            // two argument words at 24 to 31.
            if (r.m_code != KvProxyTypeCode(KvProxyType::SI2166ITF) || r.m_in.size() < 32)
                continue;
            std::memcpy(&cmd, r.m_in.data() + 16, 4);
            std::memcpy(w, r.m_in.data() + 24, 8);
            if (cmd == KvWire::FbCmd::SI2166ITF::SetEnable)
                out.push_back({w[0], w[1]});
        }
        m_host.ClearRequests();
        return out;
    }

    std::unique_ptr<DemodInpChannel_Bb2> m_channel;
};

// The 48 records less number 30 and number 47 leave 46 packets, so the read expects 46 * 188 =
// 8648 bytes.
TEST_F(DemodPsChannelTest, TransportPacketsReadBackAndSyncErrorsAreFlagged)
{
    std::mt19937 rng(7);
    Bytes stream, want;
    for (uint32_t i = 0; i < 48; i++) {
        Bytes ts(188);
        for (auto& b : ts)
            b = uint8_t(rng());
        // Record 30 carries a packet without its sync byte: dropped, a sync error.
        ts[0] = i == 30 ? 0x00 : 0x47;
        ts[1] = uint8_t(i);
        if (i == 20) {
            // Garbage of no whole number of words in the middle: the converter loses
            // sync and finds the records again, each converted once.
            stream.insert(stream.end(), 37, 0x55);
        }
        const Bytes rec = PsChannelRecord(2, i, ts);
        stream.insert(stream.end(), rec.begin(), rec.end());
        if (i != 30 && i != 47)  // the last record waits for the one after it
            want.insert(want.end(), ts.begin(), ts.end());
    }
    Play(stream);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    int max = 0;
    EXPECT_EQ(m_channel->GetMaxFifoSize(&max), KVAPI_OK);
    EXPECT_EQ(max, 8 * 1024 * 1024);
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(0), KVAPI_OK);
    ASSERT_EQ(m_channel->SetDemodPars(&pars), KVAPI_OK);
    // The mode has to be set before the start, since a running channel refuses it, as the end of
    // this test shows.
    ASSERT_EQ(m_channel->SetRxMode(17), KVAPI_OK);
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    Bytes got(want.size());
    ASSERT_EQ(m_channel->Read(got.data(), int(got.size())), KVAPI_OK);
    EXPECT_EQ(got, want);
    // Gives a surplus packet time to arrive. A load of 0 afterwards shows that the garbage made no
    // record come out twice and that the last record is still held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int load = -1;
    EXPECT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    int status = 0, latched = 0;
    ASSERT_EQ(m_channel->GetFlags(&status, &latched), KVAPI_OK);
    // The test looks at the latched value because good packets follow record 30 and may already
    // have cleared the current status.
    EXPECT_EQ(latched & 4, 4);
    ASSERT_EQ(m_channel->ClearFlags(4), KVAPI_OK);
    ASSERT_EQ(m_channel->GetFlags(&status, &latched), KVAPI_OK);
    EXPECT_EQ(latched & 4, 0);
    // The channel is still running here, so the mode change is refused, while Reset(0) is accepted
    // without a stop first.
    EXPECT_EQ(m_channel->SetRxMode(18), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(m_channel->Reset(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_channel->Reset(0), KVAPI_OK);
}

TEST_F(DemodPsChannelTest, GsePacketsComeOutBehindTheirHeader)
{
    // Each GSE packet alone in a record with the start flag (its first byte is no GSE
    // data); two packets more of padding let the last ones through.
    const uint8_t label[6] = {1, 2, 3, 4, 5, 6};
    Bytes stream, want;
    for (int i = 0; i < 12; i++) {
        // The helper adds 10 bytes to the PDU, so packet i has 110 + i bytes and its record 12 + 1
        // + 110 + i. Records 10 and 11 take 133 and 134 bytes, 267 together, one less than the 268
        // of a largest record, which is why just the first ten packets are expected.
        const Bytes gse = l3test::MakeGsePacket(0x0800, label, Bytes(size_t(100 + i), uint8_t(i)));
        Bytes payload{0x00};
        payload.insert(payload.end(), gse.begin(), gse.end());
        const Bytes rec = PsChannelRecord(0, 0, payload);
        stream.insert(stream.end(), rec.begin(), rec.end());
        if (i < 10) {
            // The header is 16 bytes with the packet's size after the four letters. One byte is
            // enough for it here, as the largest expected packet has 119 bytes.
            const Bytes header{'G', 'S', 'E', 'P', uint8_t(gse.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            want.insert(want.end(), header.begin(), header.end());
            want.insert(want.end(), gse.begin(), gse.end());
        }
    }
    Play(stream);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(0), KVAPI_OK);
    ASSERT_EQ(m_channel->SetDemodPars(&pars), KVAPI_OK);
    ASSERT_EQ(m_channel->SetRxMode(27), KVAPI_OK);
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    Bytes got(want.size());
    ASSERT_EQ(m_channel->Read(got.data(), int(got.size())), KVAPI_OK);
    EXPECT_EQ(got, want);
}

TEST_F(DemodPsChannelTest, AFullRingKeepsWholePacketsAndFlagsTheOverflow)
{
    // Ten megabytes of records for an 8 MiB ring nobody reads.
    Bytes unit;
    for (uint32_t i = 0; i < 1000; i++) {
        Bytes ts(188, uint8_t(i));
        ts[0] = 0x47;
        const Bytes rec = PsChannelRecord(2, i, ts);
        unit.insert(unit.end(), rec.begin(), rec.end());
    }
    m_stream = unit;
    // The source wraps at the end of m_stream, so 1000 records of 200 bytes stand for the whole
    // ten megabytes: offset 200000 gives byte 0 again. It reads m_stream on each call, so the
    // vector must not change while the DMA runs.
    m_dma.m_cdmac->SetRxSource([this](uint64_t offset, uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i)
            b[i] = m_stream[(offset + i) % m_stream.size()];
    });
    m_dma.m_cdmac->SetStreamLimit(50 * unit.size());
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(0), KVAPI_OK);
    ASSERT_EQ(m_channel->SetDemodPars(&pars), KVAPI_OK);
    // No receive mode is set, so the channel runs in its initial one, and the load below is
    // counted in bare 188-byte packets.
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    int status = 0, latched = 0;
    // Waits at most 400 * 10 ms for the overflow and leaves as soon as it is latched.
    for (int i = 0; i < 400 && (latched & 2) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(m_channel->GetFlags(&status, &latched), KVAPI_OK);
    }
    EXPECT_EQ(latched & 2, 2);
    int load = 0;
    ASSERT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
    // The ring holds 4 bytes less than its 8388608. That is room for 44620 packets or 8388560
    // bytes; the 44 bytes left over stay unused, as no packet is cut to fill them.
    EXPECT_EQ(load, 8388604 / 188 * 188);
    ASSERT_EQ(m_channel->ClearFlags(2), KVAPI_OK);
}

TEST_F(DemodPsChannelTest, ModesProgramTheChipInterfaceOutput)
{
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    using Pair = std::pair<uint32_t, uint32_t>;
    // An empty output list means that no SetEnable request may be sent. Mode 0x100001B is 27 with
    // the 0x1000000 bit, which 17 accepts and 27 does not, so it must fail before it touches the
    // chip interface.
    const struct {
        int mode;
        KVAPI_RESULT want;
        std::vector<Pair> output;
    } cases[] = {
        {17, KVAPI_OK, {{0, 2}}},
        {0x1000011, KVAPI_OK, {{0, 2}}},
        {25, KVAPI_OK, {{0, 2}}},
        {20, KVAPI_OK, {{0, 2}}},
        {27, KVAPI_OK, {{1, 3}}},
        {0x100001B, KVAPI_E_NOT_SUPPORTED, {}},
        {21, KVAPI_OK, {{1, 3}}},
    };
    // Throws away what the attach sent, so that the first case sees its own requests alone.
    ChipOutputs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(m_channel->SetRxMode(c.mode), c.want);
        EXPECT_EQ(ChipOutputs(), c.output);
    }
}

TEST_F(DemodPsChannelTest, StreamIdRangeAndTheService)
{
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    for (const auto& [isi, want] : std::vector<std::pair<int, KVAPI_RESULT>>{
             {-2, KVAPI_OK}, {0, KVAPI_OK}, {255, KVAPI_OK}, {-1, KVAPI_E_PLP_ID}, {256, KVAPI_E_PLP_ID}}) {
        SCOPED_TRACE(isi);
        const size_t before = m_service.Commands().size();
        KvDvbS2StreamSel sel;
        sel.m_Isi = isi;
        EXPECT_EQ(m_channel->SetS2StreamSelection(sel), want);
        // A refused id must send no command to the service, and an accepted one at least one. The
        // range is 0 to 255 plus the special value -2; -1 is refused.
        EXPECT_EQ(m_service.Commands().size() > before, want == KVAPI_OK);
    }
}

TEST_F(DemodPsChannelTest, AttachHoldsBothFunctionsOnlyWithExclusiveAccess)
{
    // The same channel is attached twice, first without and then with exclusive access, so the
    // difference in holders comes from that argument alone.
    ASSERT_EQ(m_channel->Attach(m_device, false), KVAPI_OK);
    EXPECT_EQ(m_card.Holder(kPsChipId, 0), nullptr);
    m_channel->Detach();
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    EXPECT_NE(m_card.Holder(kPsChipId, 0), nullptr);
    EXPECT_NE(m_card.Holder(0x100 + 1, 0), nullptr);
    m_channel->Detach();
    // Detach has to give back both blocks, or a later exclusive attach would find them taken.
    EXPECT_EQ(m_card.Holder(kPsChipId, 0), nullptr);
    EXPECT_EQ(m_card.Holder(0x100 + 1, 0), nullptr);
}

} // namespace
