// The I/Q and carrier-ID demodulator channels on a simulated card whose receive DMA plays
// numbered sample words: the words out of Read in order across a full ring, the tuning
// through the service and the receive path, the refusals of the raw path, and the serial
// input of the carrier-ID function following reception. With software demodulation the
// DMA plays a modulated DVB-T signal and Read gives back its transport stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Channel/Sdr/DemodInpChannelCid_Bb2.h"
#include "Demod/AdvDemod_Bb2.h"
#include "DemodCardFixture.h"
#include "KvInpChannel.h"
#include "KvStatistic.h"
#include "Xp/Wire/FbCommands.h"
#include "Xp/Wire/FbTypes.h"
#include "dvbt/dvbt_mod.h"
#include "sim/SimIqDemodRx.h"
#include "support/DvbtTestUtil.h"

using namespace DemodTest;

namespace {

// The block and the function's declaration both carry this ID, so the tests can ask the card who
// holds the serial input.
constexpr uint32_t kIqSerialInId = 0x3A0;
// Divided into the 1,792,000 samples/s most tests ask for, this gives the ratio 1/4 checked in the
// down-converter's configuration.
constexpr int32_t kIqFrontEndRate = 7168000;  // four times the carrier-ID sample rate

// Word k of the simulated receive source.
uint32_t PatternWord(uint64_t k)
{
    // The product wraps and is cut to 32 bits. The multiplier is odd, so the first 2^32 words all
    // differ, and a lost, repeated or swapped word can't go unnoticed. Word 0 is 1.
    return uint32_t(k * 0x9E3779B1ull + 1);
}

// Builds I/Q parameters without checking their validity, so that tests can also make sets a
// channel has to refuse. EXPECT is used because a function that returns a value can't use ASSERT.
KvDemodPars IqPars(int32_t bandwidth, int32_t sampleRate)
{
    KvDemodPars pars;
    EXPECT_EQ(pars.SetModType(15), KVAPI_OK);
    // Fetched after the type is set, and written through without a null check, so the type has to
    // be accepted first.
    KvDemodIqPars* iq = pars.GetIqPars();
    iq->m_Bandwidth = bandwidth;
    iq->m_IqType = 1;
    iq->m_SampleRate = sampleRate;
    return pars;
}

// The modulator's write callback: opaque is the byte vector set in IqDvbtSamples, and length
// counts bytes, not samples.
void IqAppendSamples(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<uint8_t>*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    v->insert(v->end(), b, b + length);
}

// The library's DVB-T modulator (2K, 16-QAM, 1/2, 8 MHz) over `packets` indexed packets,
// as complex 16-bit sample words.
std::vector<uint8_t> IqDvbtSamples(uint32_t packets, double* sampleRate)
{
    std::vector<uint8_t> out;
    dvbt_mod_params mp = dvbt_test::ModParams2k();
    mp.h.output_format = 1;
    mp.h.level = 3000.0f;
    mp.h.multi_output = 1;
    // The callback appends to out as long as the modulator lives, so out is declared before the
    // handle.
    mp.h.opaque = &out;
    mp.h.write_cb = IqAppendSamples;
    frac64 rate{};
    if (sigmd_mod_get_sample_rate(&dvbt_modulator, &rate, &mp) != 0)
        return {};
    *sampleRate = double(rate.num) / double(rate.den);
    dvbt_test::ModHandle mod(sigmd_mod_open(&dvbt_modulator, &mp));
    if (mod == nullptr)
        return {};
    // Goes in blocks of 64 packets, so a count that is no multiple of 64 is rounded up: 2048 takes
    // 32 writes, while 100 would send 128 packets.
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = dvbt_test::IndexedStream(first, 64);
        sigmd_mod_write(mod.get(), 0, ts.data(), int(ts.size()));
    }
    mod.reset();  // flushes the last symbols
    out.resize(out.size() & ~size_t{3});
    return out;
}

KvDemodPars IqDvbtPars()
{
    KvDemodPars pars;
    EXPECT_EQ(pars.SetModType(9), KVAPI_OK);
    // The fields are set by position below, so the values must keep the order in which the
    // structure declares its members.
    KvDemodDvbTPars* t = pars.GetDvbTPars();
    // As the modulator sends: 8 MHz, 1/2, 16-QAM, guard 1/32, native interleaving, 2K.
    *t = {0, 4, 0x20, 0x100, 0x1000, 0x10000};
    // Catches a bad combination here, where it would otherwise look like a refusal by the channel
    // under test.
    EXPECT_EQ(pars.CheckValidity(), KVAPI_OK);
    return pars;
}

// Common ground for the I/Q port tests. m_channel stays null until a test calls MakeIqCard, which
// builds the card model and service state first and then the channel on top of them.
class DemodIqChannelTest : public DemodCardTest
{
protected:
    // The device type decides how the channel tunes; the derived fixtures pass other types to get
    // a port without receiver traits or one whose service tunes I/Q itself.
    explicit DemodIqChannelTest(int32_t typeNumber = 5376) : DemodCardTest(typeNumber) {}

    /// An I/Q port: the DMA path (default numbered words, up to `limit` bytes), the I/Q
    /// group and, with cid, the carrier-ID function with its serial input.
    void MakeIqCard(bool cid, uint64_t limit, bool serialInput = true)
    {
        KvSim::SimCdmacConfig config;
        config.m_keepsUp = true;
        m_dma = m_card.AddDmaChannel(0, config);
        // Counted in bytes. Once this much has been played the source ends, which lets a test wait
        // for a load that no longer changes.
        m_dma.m_cdmac->SetStreamLimit(limit);
        KvSim::SimAddIqDemodRx(m_card, 0);
        std::vector<std::string> caps{"DEMOD", "INPUT", "RX_IQ", "RX_DVBS", "RX_DVBT"};
        // RX_CID decides which class the factory makes: with it a DemodInpChannelCid_Bb2, without
        // it a DemodInpChannelIq_Bb2 that is not one.
        if (cid) {
            caps.push_back("RX_CID");
            std::vector<KvSim::SimFbDecl> blocks;
            // Without the serial input the function is still declared, but with an empty block
            // list, which is what makes Attach fail with KVAPI_E_NOT_FOUND.
            if (serialInput) {
                m_card.AddModelBlock(KvProxyType::IOSERIN, 0, kIqSerialInId);
                blocks.push_back({"BC_IOSERIN_0", "", 39, kIqSerialInId});  // the driver's code
            }
            m_card.AddAfInstance("AF_CIDCHANNEL", 0, "", blocks);
        }
        m_service.Update([](auto& rx) {
            rx.frontEndRate = kIqFrontEndRate;
            // The frequency check's limits (4, 5) and the traits' (6, 7) alike.
            rx.attributes = {{4, 2150}, {5, 950}, {6, 2150}, {7, 950}};
        });
        MakeCard(caps, {1}, false);
        // Port index 0 here is the port that KvInpChannel and AdvDemod_Bb2 call 1.
        m_channel.reset(CreateDemodInpChannel_Bb2(m_device, 0));
        ASSERT_NE(m_channel, nullptr);
    }
    void TearDown() override
    {
        // The channel goes before the fixture's device and card: deleting an attached channel
        // gives back its blocks, and that needs both still there.
        m_channel.reset();
        DemodCardTest::TearDown();
    }

    // The argument words of the requests of a block type and command, in order.
    std::vector<uint32_t> Arguments(uint32_t code, int32_t command)
    {
        std::vector<uint32_t> out;
        for (const KvSim::SimRequest& r : m_host.Requests()) {
            // The command stands at byte 16 and the first argument at byte 24, so a request needs
            // 24 + 4 = 28 bytes before both can be copied out.
            if (r.m_code != code || r.m_in.size() < 28)
                continue;
            int32_t cmd = 0;
            uint32_t arg = 0;
            std::memcpy(&cmd, r.m_in.data() + 16, 4);
            std::memcpy(&arg, r.m_in.data() + 24, 4);
            if (cmd == command)
                out.push_back(arg);
        }
        return out;
    }

    // Owned by the fixture. Tests that put an AdvDemod_Bb2 on the port reset it first.
    std::unique_ptr<DemodInpChannel_Bb2> m_channel;
};

TEST_F(DemodIqChannelTest, SamplesComeOutInOrderAcrossAFullRing)
{
    // More than the ring holds: the ring fills to its size less 4 bytes, the rest waits
    // in the DMA ring and follows after the wrap.
    constexpr uint64_t kTotal = DemodInpChannelIq_Bb2::kRingSize + 256 * 1024;
    MakeIqCard(false, kTotal);
    ASSERT_NE(dynamic_cast<DemodInpChannelIq_Bb2*>(m_channel.get()), nullptr);
    ASSERT_EQ(dynamic_cast<DemodInpChannelCid_Bb2*>(m_channel.get()), nullptr);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    int max = 0;
    EXPECT_EQ(m_channel->GetMaxFifoSize(&max), KVAPI_OK);
    EXPECT_EQ(max, 64 * 1024 * 1024);
    const KvDemodPars pars = IqPars(1700000, 1792000);
    ASSERT_EQ(m_channel->SetDemodPars(&pars), KVAPI_OK);
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);

    int load = 0;
    // Waits for the ring to fill with nobody reading. The limit of 2000 rounds of 5 ms, some ten
    // seconds, turns a stalled DMA into a failed check below instead of a hang.
    for (int i = 0; i < 2000 && load < max - 4; i++) {
        ASSERT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
        if (load < max - 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(load, max - 4);

    std::vector<uint32_t> words(kTotal / 4);
    // One read larger than the ring: it can only complete if the DMA goes on filling while the
    // read drains, which takes the data across the wrap.
    ASSERT_EQ(m_channel->Read(reinterpret_cast<uint8_t*>(words.data()), int(kTotal)), KVAPI_OK);
    // Mismatches are counted and checked once; an assertion per word could print millions of
    // failures.
    size_t wrong = 0;
    for (size_t k = 0; k < words.size(); k++)
        wrong += words[k] != PatternWord(k);
    EXPECT_EQ(wrong, 0u);
    // The source ended at exactly kTotal bytes, so nothing may be left once they are read.
    EXPECT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);

    // Reset stops and answers for the raw path; reading then ends at once.
    EXPECT_EQ(m_channel->Reset(0), KVAPI_E_NOT_IMPLEMENTED);
    int control = -1;
    EXPECT_EQ(m_channel->GetRxControl(&control), KVAPI_OK);
    EXPECT_EQ(control, 0);
    uint8_t byte = 0;
    EXPECT_EQ(m_channel->Read(&byte, 1), KVAPI_E_IDLE);
}

TEST_F(DemodIqChannelTest, TuningGoesThroughThePlanToTheServiceAndTheReceivePath)
{
    MakeIqCard(false, 0);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    int lowMHz = 0;
    // Attribute 7 is the lower tuner limit in MHz, 950 from MakeIqCard, and is scaled to Hz for
    // each comparison with the service.
    ASSERT_EQ(m_channel->GetAttribute(7, &lowMHz), KVAPI_OK);
    ASSERT_GT(lowMHz, 0);

    // Right after the attach the channel is at the port's lower limit.
    const KvDemodPars cid = IqPars(1700000, 1792000);
    // Drops the requests of the attach, so the search below sees only what tuning and starting
    // send.
    m_host.ClearRequests();
    ASSERT_EQ(m_channel->SetDemodPars(&cid), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, int64_t(lowMHz) * 1000000);
    // The down-converter gets rate / front-end rate (1/4) when reception starts.
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    bool seen = false;
    // Looks for the configuration by block type and command, with the same request layout as in
    // Arguments but two argument words, at bytes 24 and 28.
    for (const KvSim::SimRequest& r : m_host.Requests()) {
        uint32_t cmd = 0, w[2] = {};
        std::memcpy(&cmd, r.m_in.data() + 16, 4);
        if (r.m_code != KvProxyTypeCode(KvProxyType::IQDOWNSRC) || cmd != KvWire::FbCmd::IQDOWNSRC::SetConfig)
            continue;
        std::memcpy(w, r.m_in.data() + 24, 8);
        // The ratio is a fraction of 2^32: 1,792,000 / 7,168,000 = 1/4, and 2^32 / 4 = 2^30.
        EXPECT_EQ(w[1], 1u << 30);
        seen = true;
    }
    // Without this the loop would pass even if no configuration had been sent.
    EXPECT_TRUE(seen);
    // The rates are the path's while it runs.
    const KvDemodPars other = IqPars(1700000, 896000);
    EXPECT_EQ(m_channel->SetDemodPars(&other), KVAPI_E_NOT_IDLE);
    // The cases below need an idle channel, or they would be answered with KVAPI_E_NOT_IDLE.
    ASSERT_EQ(m_channel->SetRxControl(0), KVAPI_OK);

    // 5 MHz above the lower limit, 955 MHz here, so that only the parameters can cause a refusal
    // at this frequency.
    const int64_t hz = int64_t(lowMHz) * 1000000 + 5000000;
    struct Case {
        const char* name;
        KvDemodPars pars;
        int64_t hz;
        KVAPI_RESULT want;
    };
    KvDemodPars loopBack;
    ASSERT_EQ(loopBack.SetModType(51), KVAPI_OK);
    // The parameters are valid in themselves, so the refusal in the table comes from the port and
    // not from the validity check.
    ASSERT_EQ(loopBack.CheckValidity(), KVAPI_OK);
    // Each refusal has one cause of its own. The two frequency cases ask for 1 Hz below the limit,
    // 949,999,999 Hz, to pin down the edge.
    const Case cases[] = {
        {"I/Q in the traits", IqPars(8000000, 9142857), hz, KVAPI_OK},
        {"bandwidth outside the traits", IqPars(2000000, 1792000), hz, KVAPI_E_INVALID_BANDWIDTH},
        {"sample rate outside the traits", IqPars(8000000, 50000000), hz, KVAPI_E_INVALID_SAMPRATE},
        {"below the tuner range", IqPars(1700000, 1792000), int64_t(lowMHz) * 1000000 - 1, KVAPI_E_INVALID_FREQ},
        {"DVB-T through the software demodulator", IqDvbtPars(), hz, KVAPI_OK},
        {"DVB-T below the tuner range", IqDvbtPars(), int64_t(lowMHz) * 1000000 - 1, KVAPI_E_INVALID_FREQ},
        {"a standard the port does not take", loopBack, hz, KVAPI_E_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1 Hz serves as a marker: an accepted tune overwrites it with the requested frequency,
        // and a refused one must leave it, which shows that nothing reached the tuner.
        m_service.Update([&](auto& rx) { rx.tunerHz = 1; });
        EXPECT_EQ(m_channel->Tune(c.hz, &c.pars), c.want);
        EXPECT_EQ(m_service.State().tunerHz, c.want == KVAPI_OK ? c.hz : 1);
    }

    // The raw path's fixed status and its refusals.
    const KvDemodPars raw = IqPars(1700000, 1792000);
    // The last accepted case was DVB-T, so raw I/Q parameters are set again before the raw path's
    // answers are checked.
    ASSERT_EQ(m_channel->SetDemodPars(&raw), KVAPI_OK);
    int v[6] = {};
    ASSERT_EQ(m_channel->GetStatus(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), KVAPI_OK);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{2, -1, 1, -1, 1, -1}));
    int count = 0;
    EXPECT_EQ(m_channel->GetPars(0, nullptr), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_channel->GetSupportedPars(&count, nullptr), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_channel->OpenStream(KvStreamSelPars{}), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_channel->SetRxMode(18), KVAPI_E_NOT_SUPPORTED);
    KvDvbT2StreamSel t2{};
    EXPECT_EQ(m_channel->GetStreamSelection(&t2), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(DemodIqChannelTest, OnlyTheRfLevelsOfTheServiceAreSupportedStatistics)
{
    MakeIqCard(false, 0);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    m_service.Update([](auto& rx) {
        // The service offers four statistics, but only 5 and 7 may come through on the raw path.
        // 512, the lock, is among those supported once the software demodulator runs.
        for (const int32_t id : {3, 5, 7, 512}) {
            KvStatistic s(id);
            std::wstring text;
            EXPECT_EQ(s.ToXml(text), KVAPI_OK);
            rx.statistics[id] = text;
        }
    });
    KvStatistic stats[8];
    // Goes in as the capacity of the array and comes back as the number of entries filled, here 8
    // and then 2.
    int count = 8;
    ASSERT_EQ(m_channel->GetSupportedStatistics(&count, stats), KVAPI_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(stats[0].m_StatisticId, 5);
    EXPECT_EQ(stats[1].m_StatisticId, 7);
    // A capacity of zero has to give an error rather than success with an empty list.
    count = 0;
    EXPECT_EQ(m_channel->GetSupportedStatistics(&count, stats), KVAPI_E_BUF_TOO_SMALL);
}

TEST_F(DemodIqChannelTest, WithoutExclusiveAccessOnlyTheServiceAnswers)
{
    MakeIqCard(false, 0);
    ASSERT_EQ(m_channel->Attach(m_device, false), KVAPI_OK);
    KvDemodPars pars;
    // The service is made to fail command 35, which GetDemodPars sends. Getting exactly this error
    // back shows that the channel passes the service's answer on.
    m_service.SetResult(35, int32_t(KVAPI_E_IN_USE));
    EXPECT_EQ(m_channel->GetDemodPars(&pars), KVAPI_E_IN_USE);
    EXPECT_EQ(m_service.Commands().back(), 35);
    uint8_t byte = 0;
    EXPECT_EQ(m_channel->Read(&byte, 1), KVAPI_E_EXCL_ACCESS_REQD);
    EXPECT_EQ(m_channel->SetRxControl(1), KVAPI_E_EXCL_ACCESS_REQD);
    EXPECT_EQ(m_channel->GetPars(0, nullptr), KVAPI_E_NOT_SUPPORTED);
    // No receiver traits without the receive path.
    const KvDemodPars iq = IqPars(1700000, 1792000);
    // 1000 MHz lies within the service's limits of 950 to 2150 MHz, so the refusal can't come from
    // the frequency.
    EXPECT_EQ(m_channel->Tune(int64_t(1000) * 1000000, &iq), KVAPI_E_NOT_SUPPORTED);
    // Nothing of the port is held: another channel may take it.
    std::unique_ptr<DemodInpChannel_Bb2> second(CreateDemodInpChannel_Bb2(m_device, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Attach(m_device, true), KVAPI_OK);
}

// The same tests' setup on a type for which the channel has no receiver traits, so there is
// nothing to check I/Q or DVB-T parameters against.
class DemodIqOtherDevicesTest : public DemodIqChannelTest
{
protected:
    DemodIqOtherDevicesTest() : DemodIqChannelTest(5086) {}
};

TEST_F(DemodIqOtherDevicesTest, WithoutReceiverTraitsIqTuningIsRefused)
{
    MakeIqCard(false, 0);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    const KvDemodPars pars = IqPars(1700000, 1792000);
    // Even the parameters that type 5376 accepts are refused here.
    EXPECT_EQ(m_channel->SetDemodPars(&pars), KVAPI_E_NOT_SUPPORTED);
}

// A type whose I/Q tuning goes to the service as one command, 37, with the frequency and rate in
// its text.
class DemodIq5923Test : public DemodIqChannelTest
{
protected:
    DemodIq5923Test() : DemodIqChannelTest(5923) {}
};

TEST_F(DemodIq5923Test, TheServiceTunesIqItself)
{
    MakeIqCard(false, 0);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    const int64_t hz = int64_t(1200) * 1000000;
    // Marks the current end of the command list; CommandsSince then gives only what was sent after
    // it.
    const size_t before = m_service.Commands().size();
    const KvDemodPars wide = IqPars(100000000, 160000000);
    ASSERT_EQ(m_channel->Tune(hz, &wide), KVAPI_OK);
    EXPECT_EQ(CommandsSince(before), std::vector<int32_t>{37});
    EXPECT_NE(m_service.State().lastText.find(L"1200000000"), std::wstring::npos);
    // The type's own I/Q rules come first: nothing is sent.
    const KvDemodPars narrow = IqPars(1700000, 1792000);
    EXPECT_EQ(m_channel->Tune(hz, &narrow), KVAPI_E_INVALID_BANDWIDTH);
    // Still the single command of the accepted tune, so the refused one was stopped before the
    // service.
    EXPECT_EQ(CommandsSince(before), std::vector<int32_t>{37});
}

TEST_F(DemodIq5923Test, SoftwareDvbSTunesIqAtTheRateTheSymbolRateChooses)
{
    MakeIqCard(false, 0);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    const int64_t hz = int64_t(1200) * 1000000;
    // Only the symbol rate is set, after the type; the other DVB-S fields keep what SetModType
    // gave them.
    auto dvbs = [](int symbolRate) {
        KvDemodPars pars;
        EXPECT_EQ(pars.SetModType(0), KVAPI_OK);
        pars.GetDvbSPars()->m_SymRate = symbolRate;
        return pars;
    };
    // The I/Q rate has to cover 1.35 times the symbol rate: 3,000,000 needs 4,050,000 and gets
    // 5,000,000, and 30,000,000 needs 40,500,000 and gets 80,000,000. 60,000,000 would need
    // 81,000,000, above the highest rate, and is refused.
    const struct {
        const char* name;
        KvDemodPars pars;
        KVAPI_RESULT want;
        const wchar_t* rate;  // in the service's I/Q tune
    } cases[] = {
        {"3 Msym/s", dvbs(3000000), KVAPI_OK, L"5000000"},
        {"30 Msym/s", dvbs(30000000), KVAPI_OK, L"80000000"},
        {"60 Msym/s", dvbs(60000000), KVAPI_E_INVALID_SYMRATE, nullptr},
        {"DVB-T", IqDvbtPars(), KVAPI_E_NOT_SUPPORTED, nullptr},
    };
    // The checks come first: DVB-T outside the tuner range.
    const KvDemodPars dvbt = IqDvbtPars();
    // 100 MHz is below the tuner's range. The same parameters at 1200 MHz give
    // KVAPI_E_NOT_SUPPORTED in the table, so the frequency is judged before the type's lack of
    // DVB-T.
    EXPECT_EQ(m_channel->Tune(int64_t(100) * 1000000, &dvbt), KVAPI_E_INVALID_FREQ);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the text of the previous tune, which could otherwise satisfy the search for the
        // rate.
        m_service.Update([](auto& rx) { rx.lastText.clear(); });
        const size_t before = m_service.Commands().size();
        EXPECT_EQ(m_channel->Tune(hz, &c.pars), c.want);
        if (c.want != KVAPI_OK) {
            EXPECT_TRUE(CommandsSince(before).empty());
            // Refused cases stop here, as they have no rate string: the pointer is null and must
            // not reach find.
            continue;
        }
        EXPECT_EQ(CommandsSince(before), std::vector<int32_t>{37});
        const std::wstring text = m_service.State().lastText;
        EXPECT_NE(text.find(c.rate), std::wstring::npos);
        // Now the software demodulator answers for the parameters.
        KvDemodPars now;
        ASSERT_EQ(m_channel->GetDemodPars(&now), KVAPI_OK);
        EXPECT_EQ(now.GetModType(), 0);
        EXPECT_EQ(now.GetDvbSPars()->m_SymRate, c.pars.GetDvbSPars()->m_SymRate);
        int max = 0;
        EXPECT_EQ(m_channel->GetMaxFifoSize(&max), KVAPI_OK);
        // The software demodulator's buffer, 8,388,604 bytes, against 64 MiB on the raw path; the
        // size shows which of the two is in use.
        EXPECT_EQ(max, 8 * 1024 * 1024 - 4);
    }
}

TEST(DemodIqSampleRateTest, DvbSSymbolRatesChooseTheSampleRate)
{
    // The comments give 1.35 times the symbol rate, and the smallest of 5, 10, 20, 40 and 80
    // million that covers it is chosen. The pair 3703703 and 3703704 sits on either side of the
    // first step, and 59259259 is just under the last.
    const struct {
        int symbolRate;
        KVAPI_RESULT want;
        int rate;
    } cases[] = {
        {3000000, KVAPI_OK, 5000000},    // 4,050,000
        {3703703, KVAPI_OK, 5000000},    // just below 5,000,000
        {3703704, KVAPI_OK, 10000000},   // 5,000,000.4
        {10000000, KVAPI_OK, 20000000},  // 13,500,000
        {27500000, KVAPI_OK, 40000000},  // 37,125,000
        {30000000, KVAPI_OK, 80000000},  // 40,500,000
        {59259259, KVAPI_OK, 80000000},  // 79,999,999.65
        {60000000, KVAPI_E_INVALID_SYMRATE, 0},
        {-1, KVAPI_E_INVALID_SYMRATE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbolRate);
        // Cleared for each case, so a refusal must leave no rate behind, neither a chosen one nor
        // that of the case before.
        int rate = 0;
        EXPECT_EQ(ChooseDvbSSampleRate5923(c.symbolRate, &rate), c.want);
        EXPECT_EQ(rate, c.rate);
    }
}

TEST_F(DemodIqChannelTest, SoftwareDvbTComesOutAsTheModulatorsStream)
{
    constexpr uint32_t kPackets = 2048;
    double rate = 0;
    const std::vector<uint8_t> samples = IqDvbtSamples(kPackets, &rate);
    ASSERT_FALSE(samples.empty());
    // Silence after the signal, so the demodulator's last whole read covers its end.
    MakeIqCard(false, samples.size() + 2 * 1024 * 1024);
    // Fills each request from byte position at and pads with zeros: 1000 bytes before the end, a
    // request for 4096 gives 1000 signal bytes and 3096 zeros. samples is captured by reference,
    // so it has to outlive the reception.
    m_dma.m_cdmac->SetRxSource([&samples](uint64_t at, uint8_t* bytes, size_t count) {
        const size_t n = at < samples.size() ? std::min(count, size_t(samples.size() - at)) : 0;
        std::memcpy(bytes, samples.data() + at, n);
        std::memset(bytes + n, 0, count - n);
    });
    m_service.Update([](auto& rx) {
        // Four times the sample rate of 8 MHz DVB-T (64/7 MHz, about 9,142,857 per second), so the
        // down-converter again works at 1/4.
        rx.frontEndRate = 4 * 9142857;
        KvStatistic level(5);
        EXPECT_EQ(level.SetValue(-42), KVAPI_OK);
        std::wstring text;
        EXPECT_EQ(level.ToXml(text), KVAPI_OK);
        rx.statistics[5] = text;
    });
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    const KvDemodPars pars = IqDvbtPars();
    const int64_t hz = int64_t(1000) * 1000000;
    ASSERT_EQ(m_channel->Tune(hz, &pars), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, hz);
    KvDemodPars now;
    ASSERT_EQ(m_channel->GetDemodPars(&now), KVAPI_OK);
    EXPECT_EQ(now.GetModType(), 9);
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);

    // Everything played is demodulated once the load stands still.
    int load = 0, last = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Two equal loads 300 ms apart count as finished, but only above zero, so the time before the
    // first packet doesn't end the wait. Nobody reads meanwhile: 2048 packets are 385,024 bytes
    // and fit in the 8 MiB buffer.
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
        if (load > 0 && load == last)
            break;
        last = load;
    }
    ASSERT_GE(load, 1024 * 188);
    // Rounds the load down to whole 188-byte packets, so the last one compared is complete.
    std::vector<uint8_t> ts(size_t(load - load % 188));
    ASSERT_EQ(m_channel->Read(ts.data(), int(ts.size())), KVAPI_OK);
    // From the first packet on, the modulator's stream byte for byte up to its last
    // packet (the silence after it may still come out as packets).
    const uint32_t first = dvbt_test::IndexOf(ts.data());
    const size_t got = ts.size() / 188;
    EXPECT_LT(first, kPackets / 2);
    size_t exact = 0;
    // The bounds are tested before the packets are compared: got keeps the iterators inside ts,
    // and kPackets ends the run where the silence begins.
    while (exact < got && first + exact < kPackets &&
           std::equal(ts.begin() + long(exact * 188), ts.begin() + long(exact * 188 + 188),
                      dvbt_test::IndexedPacket(first + uint32_t(exact)).begin()))
        exact++;
    // Only the decoders' delay (a dozen packets) may be missing at the end.
    EXPECT_GE(first + exact, kPackets - 16) << first << " " << exact << " of " << got;

    // Lock from the software demodulator, the RF level from the service.
    int v[6] = {};
    ASSERT_EQ(m_channel->GetStatus(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), KVAPI_OK);
    EXPECT_EQ(v[4], 1);
    // One request mixes both sources: 512 is answered by the software demodulator, and 5 by the
    // service with the level set above.
    KvStatistic stats[2] = {KvStatistic(512), KvStatistic(5)};
    ASSERT_EQ(m_channel->GetStatistics(2, stats), KVAPI_OK);
    bool locked = false;
    ASSERT_EQ(stats[0].GetValue(locked), KVAPI_OK);
    EXPECT_TRUE(locked);
    int level = 0;
    ASSERT_EQ(stats[1].GetValue(level), KVAPI_OK);
    EXPECT_EQ(level, -42);
    KvStatistic supported[64];
    int count = 64;
    ASSERT_EQ(m_channel->GetSupportedStatistics(&count, supported), KVAPI_OK);
    EXPECT_GT(count, 0);
    EXPECT_TRUE(std::any_of(supported, supported + count, [](const KvStatistic& s) { return s.m_StatisticId == 512; }));
    EXPECT_EQ(supported[count - 1].m_StatisticId, 5);  // the service's RF level comes last
    // The selections are asked for through the base class, which takes both the DVB-T and the
    // DVB-T2 structure.
    InpChannel* inp = m_channel.get();
    KvDvbTStreamSel dvbtSel;
    EXPECT_EQ(inp->GetStreamSelection(&dvbtSel), KVAPI_OK);
    KvDvbT2StreamSel t2Sel;
    EXPECT_NE(inp->GetStreamSelection(&t2Sel), KVAPI_OK);

    // Back to raw I/Q only once idle: the software demodulator stops.
    const KvDemodPars iq = IqPars(1700000, 1792000);
    // The channel is still receiving, so the change of path is refused and the software
    // demodulator stays in charge.
    EXPECT_EQ(m_channel->Tune(hz, &iq), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(m_channel->SetRxControl(0), KVAPI_OK);
    // Changes the frequency alone; the parameters read back below must still be DVB-T.
    EXPECT_EQ(m_channel->SetTunerFrequency(hz + 8000000, 0), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, hz + 8000000);
    ASSERT_EQ(m_channel->GetDemodPars(&now), KVAPI_OK);
    EXPECT_EQ(now.GetModType(), 9);
    ASSERT_EQ(m_channel->Tune(hz, &iq), KVAPI_OK);
    int max = 0;
    EXPECT_EQ(m_channel->GetMaxFifoSize(&max), KVAPI_OK);
    EXPECT_EQ(max, 64 * 1024 * 1024);
    EXPECT_EQ(m_channel->GetPars(0, nullptr), KVAPI_E_NOT_SUPPORTED);
    // The same call succeeded while the software demodulator was active, so this shows that it is
    // gone.
    EXPECT_EQ(inp->GetStreamSelection(&dvbtSel), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(DemodIqChannelTest, CarrierIdSerialInputFollowsReception)
{
    MakeIqCard(true, 4096);
    ASSERT_NE(dynamic_cast<DemodInpChannelCid_Bb2*>(m_channel.get()), nullptr);
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    // The carrier-ID function is taken at the attach, before any reception starts.
    EXPECT_NE(m_card.Holder(kIqSerialInId, 0), nullptr);
    const KvDemodPars pars = IqPars(1700000, 1792000);
    ASSERT_EQ(m_channel->SetDemodPars(&pars), KVAPI_OK);
    const uint32_t serialIn = KvProxyTypeCode(KvProxyType::IOSERIN);
    const int32_t setMode = KvWire::FbCmd::IOSERIN::SetOperationalMode;
    m_host.ClearRequests();
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    // Comparing the whole list also shows that the mode is set exactly once at the start.
    EXPECT_EQ(Arguments(serialIn, setMode), std::vector<uint32_t>{2});
    // Run after the DMA path started.
    const auto all = m_host.Requests();
    // Positions count from 1, so that 0 means not found. lastDma is set once, at the first DMA
    // request, while serial is overwritten up to the last request to the serial input.
    size_t lastDma = 0, serial = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].m_code == KvSim::SimCdmac::Code && lastDma == 0)
            lastDma = i + 1;
        if (all[i].m_code == serialIn)
            serial = i + 1;
    }
    EXPECT_GT(lastDma, 0u);
    EXPECT_GT(serial, lastDma);
    m_host.ClearRequests();
    ASSERT_EQ(m_channel->SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(Arguments(serialIn, setMode), std::vector<uint32_t>{0});
    m_channel->Detach();
    EXPECT_EQ(m_card.Holder(kIqSerialInId, 0), nullptr);
}

TEST_F(DemodIqChannelTest, CarrierIdFunctionIsReleasedOnEveryPath)
{
    MakeIqCard(true, 0);
    // Taken without exclusive access to the channel too, and given back on detach.
    ASSERT_EQ(m_channel->Attach(m_device, false), KVAPI_OK);
    EXPECT_NE(m_card.Holder(kIqSerialInId, 0), nullptr);
    m_channel->Detach();
    EXPECT_EQ(m_card.Holder(kIqSerialInId, 0), nullptr);
    // Deleting an attached channel gives it back as well.
    ASSERT_EQ(m_channel->Attach(m_device, true), KVAPI_OK);
    m_channel.reset();
    EXPECT_EQ(m_card.Holder(kIqSerialInId, 0), nullptr);
    // The DMA channel's block, which the exclusive attach took in addition, must be free as well.
    const uint32_t dmaId = 0x100 + 1;
    EXPECT_EQ(m_card.Holder(dmaId, 0), nullptr);
}

TEST_F(DemodIqChannelTest, CarrierIdPortWithoutSerialInputFailsAndHoldsNothing)
{
    MakeIqCard(true, 0, false);
    EXPECT_EQ(m_channel->Attach(m_device, true), KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(m_channel->IsAttached());
    // A failed attach has to give back whatever it took before it found the serial input missing.
    EXPECT_EQ(m_card.Holder(0x100 + 1, 0), nullptr);
    uint8_t byte = 0;
    // The channel counts as never attached: the answer is neither that of an idle channel nor that
    // of one lacking exclusive access.
    EXPECT_EQ(m_channel->Read(&byte, 1), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(DemodIqChannelTest, PublicChannelAttachesACarrierIdPort)
{
    // This also creates m_channel, but the test never attaches it, so the port is free for the
    // public channel.
    MakeIqCard(true, 64 * 1024);
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(int64_t(kDemodSerial)), KVAPI_OK);
    KvInpChannel channel;
    ASSERT_EQ(channel.Attach(&device, 1, true), KVAPI_OK);
    KvDemodPars pars = IqPars(1700000, 1792000);
    ASSERT_EQ(channel.SetDemodControl(&pars), KVAPI_OK);
    ASSERT_EQ(channel.SetRxControl(1), KVAPI_OK);
    // 1024 words are the 4096 bytes read below, well within the 64 KiB that the source plays.
    std::vector<uint32_t> words(1024);
    ASSERT_EQ(channel.Read(reinterpret_cast<uint8_t*>(words.data()), 4096), KVAPI_OK);
    for (size_t k = 0; k < words.size(); k++)
        ASSERT_EQ(words[k], PatternWord(k)) << k;
    // The channel is detached before the device it was attached through.
    EXPECT_EQ(channel.Detach(0), KVAPI_OK);
    device.Detach();
}

} // namespace

namespace {

// Collects what the timed callback delivers. The test reads it while reception is still running,
// so each access goes through the mutex.
struct AdvIqSink
{
    std::mutex m;
    std::vector<uint8_t> bytes;
    // One entry for each callback, not for each packet, so its size says nothing about the amount
    // of data.
    std::vector<uint64_t> stamps;
    // Static, so that it fits a plain callback; the sink comes back through the user pointer given
    // at registration. The data is copied under the lock.
    static void Timed(void* user, const KvStreamSelPars&, const uint8_t* data, int length, uint64_t t)
    {
        auto* s = static_cast<AdvIqSink*>(user);
        std::lock_guard<std::mutex> l(s->m);
        s->bytes.insert(s->bytes.end(), data, data + length);
        s->stamps.push_back(t);
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes.size();
    }
};

} // namespace

// The advanced demodulator of the I/Q port: traits from the service's tuner limits on type
// 5376, and the modulator's stream through its timed data callback.
TEST_F(DemodIqChannelTest, AdvancedDemodulatorOfTheIqPortDeliversTheModulatorsStream)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The first branch tests the macros GCC defines, the second Clang's __has_feature. That one is
    // nested because a compiler without __has_feature could not parse the expression.
    GTEST_SKIP() << "a whole DVB-T signal is too slow under the sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a whole DVB-T signal is too slow under the sanitizers";
#endif
#endif
    constexpr uint32_t kPackets = 2048;
    double rate = 0;
    const std::vector<uint8_t> samples = IqDvbtSamples(kPackets, &rate);
    ASSERT_FALSE(samples.empty());
    MakeIqCard(false, samples.size() + 2 * 1024 * 1024);
    m_dma.m_cdmac->SetRxSource([&samples](uint64_t at, uint8_t* bytes, size_t count) {
        const size_t n = at < samples.size() ? std::min(count, size_t(samples.size() - at)) : 0;
        std::memcpy(bytes, samples.data() + at, n);
        std::memset(bytes + n, 0, count - n);
    });
    m_service.Update([](auto& rx) { rx.frontEndRate = 4 * 9142857; });
    // Frees the port for the advanced demodulator, which attaches to it exclusively.
    m_channel.reset();
    AdvDemod_Bb2 adv;
    ASSERT_EQ(adv.Attach(m_device, 1, true), KVAPI_OK);
    // A second attach on the same object is refused, and the first stays in force for the rest of
    // the test.
    EXPECT_EQ(adv.Attach(m_device, 1, true), KVAPI_E_INIT_ERROR);
    // The RF trait is the service's 950 to 2150 MHz.
    EXPECT_EQ(adv.SetTunerFrequency(int64_t(900) * 1000000, -1), KVAPI_E_INVALID_FREQ);
    AdvIqSink sink;
    ASSERT_EQ(adv.RegisterTimedDataCallback(&AdvIqSink::Timed, &sink), KVAPI_OK);
    const int64_t hz = int64_t(1000) * 1000000;
    ASSERT_EQ(adv.Tune(hz, IqDvbtPars()), KVAPI_OK);
    EXPECT_EQ(m_service.State().tunerHz, hz);
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 15;
    ASSERT_EQ(adv.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(adv.SetRxControl(1), KVAPI_OK);
    size_t seen = 0;
    int quiet = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends after ten polls in a row without growth, about two seconds, and counts them only once
    // data has come. A new block sets the count back to zero, and the 60 seconds limit the whole
    // wait.
    while (std::chrono::steady_clock::now() < end && quiet < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t now = sink.Size();
        quiet = now == seen && now > 0 ? quiet + 1 : 0;
        seen = now;
    }
    // Reception is stopped before the sink is locked for the rest of the test, as a callback would
    // wait for that lock.
    EXPECT_EQ(adv.SetRxControl(0), KVAPI_OK);
    std::lock_guard<std::mutex> l(sink.m);
    ASSERT_GE(sink.bytes.size(), size_t(1024) * 188);
    const uint32_t first = dvbt_test::IndexOf(sink.bytes.data());
    EXPECT_LT(first, kPackets / 2);
    size_t exact = 0;
    // The callback's data is not cut to whole packets, so a packet is compared only when all its
    // 188 bytes are there: packet 0 needs 188 bytes, packet 1 needs 376.
    while ((exact + 1) * 188 <= sink.bytes.size() && first + exact < kPackets &&
           std::equal(sink.bytes.begin() + long(exact * 188), sink.bytes.begin() + long(exact * 188 + 188),
                      dvbt_test::IndexedPacket(first + uint32_t(exact)).begin()))
        ++exact;
    // Byte-exact from the first packet on; the last few may not have left the
    // demodulator when the stream stops (12 of 2048 in the runs seen).
    EXPECT_GE(first + exact, kPackets - 64);
    // Equal neighbouring stamps are accepted; only a step back in time fails.
    EXPECT_TRUE(std::is_sorted(sink.stamps.begin(), sink.stamps.end()));
}

TEST_F(DemodIqOtherDevicesTest, AdvancedDemodulatorWithoutTraitsRefusesTuning)
{
    MakeIqCard(false, 0);
    m_channel.reset();
    AdvDemod_Bb2 adv;
    ASSERT_EQ(adv.Attach(m_device, 1, true), KVAPI_OK);
    // 1000 MHz is within the service's limits, so the refusal comes from the missing traits and
    // not from the frequency.
    EXPECT_EQ(adv.SetTunerFrequency(int64_t(1000) * 1000000, -1), KVAPI_E_NOT_SUPPORTED);
    // The parameters are taken; the missing plan is answered at the start.
    EXPECT_EQ(adv.SetDemodPars(IqDvbtPars()), KVAPI_OK);
    EXPECT_EQ(adv.SetRxControl(1), KVAPI_E_NOT_SUPPORTED);
    // Attaches beside the first demodulator, which still has exclusive access. Its tuning is
    // refused for lack of access, so that check comes before the one for traits.
    AdvDemod_Bb2 shared;
    ASSERT_EQ(shared.Attach(m_device, 1, false), KVAPI_OK);
    EXPECT_EQ(shared.SetTunerFrequency(int64_t(1000) * 1000000, -1), KVAPI_E_EXCL_ACCESS_REQD);
}
