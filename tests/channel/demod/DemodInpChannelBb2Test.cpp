// The new-generation demodulator channel base and its service-backed operations, through
// the layer-3 variant on a simulated card against the stand-in demodulation service: the
// attach rules, the checks of every operation and the request it sends, parameters that
// change only after the service's OK, selections, status, and the L3 frames read back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/L3/DemodInpChannelL3_Bb2.h"
#include "DemodCardFixture.h"
#include "KvConstelPoint.h"
#include "KvLnbStatus.h"
#include "KvStatistic.h"
#include "support/L3Streams.h"

using namespace DemodTest;
using namespace l3test;

namespace {

// A 64-bit constant, so the products are 64-bit too: 2150 * kMHz is 2150000000, more than a 32-bit
// int can hold.
constexpr int64_t kMHz = 1000000;

// The plain parameter set most tests use. It checks with EXPECT because ASSERT cannot be used in a
// function that returns a value.
KvDemodPars DvbSPars()
{
    KvDemodPars p;
    EXPECT_EQ(p.SetModType(0), KVAPI_OK);
    return p;
}

// Parameters of a second modulation, which lets a test see whether the current ones were replaced.
// The port accepts them only with the RX_ISDBT capability.
KvDemodPars IsdbtPars()
{
    KvDemodPars p;
    EXPECT_EQ(p.SetModType(12), KVAPI_OK);
    p.GetIsdbtPars()->m_Bandwidth = 16;
    p.GetIsdbtPars()->m_NumSegments = 13;
    return p;
}

// Takes ownership of the new channel, which is not yet attached. The pointer may be null, so
// callers check it.
std::unique_ptr<DemodInpChannel_Bb2> MakeChannel(Device* device)
{
    return std::unique_ptr<DemodInpChannel_Bb2>(CreateDemodInpChannel_Bb2(device, 0));
}

// Adds one channel on port 0 to the card fixture. Tests that need an unattached channel call
// MakeL3Card and MakeChannel themselves and leave m_channel empty.
class DemodInpChannelBb2Test : public DemodCardTest
{
protected:
    // An L3 port, attached; exclusive as asked.
    void Attach(bool exclusive = true, const std::vector<std::string>& extraCaps = {})
    {
        MakeL3Card(extraCaps);
        m_channel = MakeChannel(m_device);
        ASSERT_NE(m_channel, nullptr);
        ASSERT_EQ(m_channel->Attach(m_device, exclusive), KVAPI_OK);
    }
    void TearDown() override
    {
        // The channel is destroyed first, since the base TearDown releases the device and stops
        // the service it uses.
        m_channel.reset();
        DemodCardTest::TearDown();
    }

    std::unique_ptr<DemodInpChannel_Bb2> m_channel;
};

// Attaches a new channel under each service version and checks that a refused attach leaves it
// detached, with its operations still answering "not initialized".
TEST_F(DemodInpChannelBb2Test, AttachNeedsAServiceNewerThan512)
{
    MakeL3Card();
    const struct {
        int version[4];
        KVAPI_RESULT want;
    } cases[] = {
        {{5, 1, 2, 99}, KVAPI_E_SERVICE_INCOMP},
        {{5, 0, 9, 0}, KVAPI_E_SERVICE_INCOMP},
        {{5, 1, 3, 0}, KVAPI_OK},
        {{5, 2, 0, 0}, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version[2]);
        m_service.SetVersion(c.version[0], c.version[1], c.version[2], c.version[3]);
        // Created inside the loop, so an accepted channel is destroyed and its exclusive access is
        // free before the next row attaches.
        auto channel = MakeChannel(m_device);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->Attach(m_device, true), c.want);
        EXPECT_EQ(channel->IsAttached(), c.want == KVAPI_OK);
        int value = 0;
        EXPECT_EQ(channel->GetAttribute(4, &value), c.want == KVAPI_OK ? KVAPI_OK : KVAPI_E_NOT_INITIALIZED);
    }
}

TEST_F(DemodInpChannelBb2Test, AttachReadsTheFrequencyLimitsAndRefusesASecondAttach)
{
    Attach();
    // Indexed by id - 4: attributes 4 and 5 are the upper and lower limit, 2150 and 950, while 6
    // and 7 give the wider pair 2200 and 900.
    const int want[] = {2150, 950, 2200, 900};
    for (int id = 4; id <= 7; id++) {
        int value = 0;
        EXPECT_EQ(m_channel->GetAttribute(id, &value), KVAPI_OK);
        EXPECT_EQ(value, want[id - 4]);
    }
    int value = 0;
    EXPECT_EQ(m_channel->GetAttribute(8, &value), KVAPI_E_NOT_SUPPORTED);
    // The second attach fails without disturbing the first, which the following calls show by
    // still working.
    EXPECT_EQ(m_channel->AttachDemod(m_device, true, false), KVAPI_E_INIT_ERROR);
    EXPECT_TRUE(m_channel->IsAttached());
    int control = -1;
    // Reception is off after an attach until SetRxControl starts it.
    EXPECT_EQ(m_channel->GetRxControl(&control), KVAPI_OK);
    EXPECT_EQ(control, 0);

    // The frequency limits, both included.
    const struct {
        int64_t hz;
        KVAPI_RESULT want;
    } freqs[] = {
        {950 * kMHz, KVAPI_OK}, {2150 * kMHz, KVAPI_OK}, {950 * kMHz - 1, KVAPI_E_INVALID_FREQ},
        {2150 * kMHz + 1, KVAPI_E_INVALID_FREQ}};
    // Attributes 4 and 5 are the pair that binds. 950 MHz less 1 Hz is refused although it lies
    // above the 900 of attribute 7. SetTunerFrequency and Tune must agree on each value.
    for (const auto& f : freqs) {
        SCOPED_TRACE(f.hz);
        EXPECT_EQ(m_channel->SetTunerFrequency(f.hz, 0), f.want);
        const KvDemodPars pars = DvbSPars();
        EXPECT_EQ(m_channel->Tune(f.hz, &pars), f.want);
    }
}

// Calls a channel that was created but never attached. The error codes differ on purpose, since
// some checks come before the attach check and some operations do not have it.
TEST_F(DemodInpChannelBb2Test, DetachedChannelRefusesEverythingButWhatNeedsNoService)
{
    MakeL3Card();
    auto channel = MakeChannel(m_device);
    ASSERT_NE(channel, nullptr);
    int a = 0, b = 0;
    uint8_t byte = 0;
    EXPECT_EQ(channel->Reset(2), KVAPI_E_INVALID_MODE);  // before the attach check
    // A valid mode gets past the mode check and only then meets the missing attach.
    EXPECT_EQ(channel->Reset(0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(channel->GetFifoLoad(&a), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(channel->GetFlags(&a, &b), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(channel->Read(&byte, 1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(channel->SetRxControl(1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(channel->SetTunerFrequency(1000 * kMHz, 0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(channel->LnbSetVoltage(13), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(channel->GetAttribute(4, &a), KVAPI_E_NOT_INITIALIZED);
    // No client was ever made.
    KvDemodPars pars = DvbSPars();
    EXPECT_EQ(channel->StartBlindScan(nullptr, nullptr, &pars, 950 * kMHz, 2150 * kMHz, kMHz),
              KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(channel->CancelBlindScan(), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(channel->CancelSpectrumScan(), KVAPI_E_NOT_SUPPORTED);
    // The ISDB-T form looks only at the current parameters.
    EXPECT_EQ(channel->GetStreamSelection(static_cast<KvIsdbtStreamSel*>(nullptr)), KVAPI_E_INVALID_MODE);
    // CheckReadSize looks at its arguments alone, so it works unattached. A negative size is
    // refused, and 3 shows that the size need not be a multiple of four.
    EXPECT_EQ(channel->CheckReadSize(nullptr, -1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(channel->CheckReadSize(&byte, 3), KVAPI_OK);
    // None of the refusals above may have reached the service.
    EXPECT_TRUE(m_service.Commands().empty());
}

// Attaches without exclusive access, then checks that operations on the receive path are refused
// while tuning still goes through.
TEST_F(DemodInpChannelBb2Test, WithoutExclusiveAccessOnlyControlWorks)
{
    Attach(false);
    EXPECT_FALSE(m_channel->IsExclusive());
    int a = 0, b = 0;
    uint8_t byte = 0;
    // The calls are stored as functions so that one loop can demand the same error from each of
    // them. Their arguments are valid, so the access check is what stops them.
    const std::vector<std::pair<const char*, std::function<KVAPI_RESULT()>>> receive = {
        {"ClearFlags", [&] { return m_channel->ClearFlags(2); }},
        {"GetFifoLoad", [&] { return m_channel->GetFifoLoad(&a); }},
        {"GetFlags", [&] { return m_channel->GetFlags(&a, &b); }},
        {"GetMaxFifoSize", [&] { return m_channel->GetMaxFifoSize(&a); }},
        {"GetRxControl", [&] { return m_channel->GetRxControl(&a); }},
        {"GetRxMode", [&] { return m_channel->GetRxMode(&a); }},
        {"GetTsRateBps", [&] { return m_channel->GetTsRateBps(&a); }},
        {"Read", [&] { return m_channel->Read(&byte, 1); }},
        {"Reset", [&] { return m_channel->Reset(0); }},
        {"SetRxControl", [&] { return m_channel->SetRxControl(1); }},
        {"SetRxMode", [&] { return m_channel->SetRxMode(18); }},
        {"SetSpectralInversion", [&] { return m_channel->SetSpectralInversion(true); }},
    };
    for (const auto& [name, op] : receive) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(), KVAPI_E_EXCL_ACCESS_REQD);
    }
    // Taken after the refused calls, so the list compared below holds the tuning request alone.
    const size_t before = m_service.Commands().size();
    EXPECT_EQ(m_channel->SetTunerFrequency(1200 * kMHz, 0), KVAPI_OK);
    EXPECT_EQ(CommandsSince(before), (std::vector<int32_t>{46}));
    EXPECT_EQ(m_service.State().tunerHz, 1200 * kMHz);

    // Nothing was taken: another channel attaches the data path.
    auto other = MakeChannel(m_device);
    ASSERT_NE(other, nullptr);
    // Attaches exclusively while m_channel is still attached, which would fail if the
    // non-exclusive attach had claimed the DMA function.
    EXPECT_EQ(other->Attach(m_device, true), KVAPI_OK);
}

// Runs a table of operations on one attached channel and compares both the result and the exact
// list of commands each one sends.
TEST_F(DemodInpChannelBb2Test, EachOperationChecksThenAsksTheService)
{
    Attach(true);
    const KvDemodPars dvbs = DvbSPars();
    KvDemodPars atsc;
    ASSERT_EQ(atsc.SetModType(10), KVAPI_OK);  // valid, but the port has no RX_ATSC
    // Four points, as many as the GetConstellationPoints row asks for.
    m_service.Update([](auto& rx) { rx.constellation = {{1, 2}, {3, 4}, {5, 6}, {7, 8}}; });
    int a = 0, b = 0, c = 0, d = 0;
    int64_t hz = 0;
    LnbStatus lnb{};
    KvDemodPars got;
    KvStatistic stats[1] = {KvStatistic(5)};
    int count = 0;
    KvConstelPoint points[4] = {};
    const uint8_t diseqc[3] = {0xE0, 0x10, 0x38};
    KvDvbT2StreamSel t2{};
    t2.m_PlpId = 5;
    KvDvbC2StreamSel c2{};
    c2.m_DSliceId = 1;
    c2.m_PlpId = 2;
    KvStreamSelPars stream;
    stream.m_StreamId = 0;
    stream.m_StreamType = 0;
    std::vector<KvStreamSelPars> open;
    // An empty command list means the call must be answered inside the channel. The rows share one
    // channel and run in order, so state carries over: CloseStream(0) closes the stream that the
    // OpenStream row opened. The four-value forms send 36 and 37, the same commands as the forms
    // that take a parameter object. The ATSC 3.0 selection sends 58 and then 57, closing before it
    // opens.
    const struct {
        const char* name;
        std::function<KVAPI_RESULT()> op;
        KVAPI_RESULT want;
        std::vector<int32_t> commands;
    } cases[] = {
        {"SetAntPower", [&] { return m_channel->SetAntPower(1); }, KVAPI_OK, {25}},
        {"SetChannelOption", [&] { return m_channel->SetChannelOption(3); }, KVAPI_OK, {34}},
        {"LnbSetVoltage", [&] { return m_channel->LnbSetVoltage(18); }, KVAPI_OK, {17}},
        {"LnbEnableTone", [&] { return m_channel->LnbEnableTone(true); }, KVAPI_OK, {18}},
        {"LnbSendBurst", [&] { return m_channel->LnbSendBurst(1); }, KVAPI_OK, {19}},
        {"LnbSendDiseqcMsg", [&] { return m_channel->LnbSendDiseqcMsg(diseqc, 3); }, KVAPI_OK, {20}},
        {"LnbEnable", [&] { return m_channel->LnbEnable(true); }, KVAPI_OK, {64}},
        {"LnbGetStatus", [&] { return m_channel->LnbGetStatus(&lnb); }, KVAPI_OK, {65}},
        {"GetTunerFrequency", [&] { return m_channel->GetTunerFrequency(&hz, 0); }, KVAPI_OK, {45}},
        {"CancelSpectrumScan", [&] { return m_channel->CancelSpectrumScan(); }, KVAPI_OK, {53}},
        {"CancelBlindScan", [&] { return m_channel->CancelBlindScan(); }, KVAPI_OK, {51}},
        {"GetDemodControl", [&] { return m_channel->GetDemodControl(&a, &b, &c, &d); }, KVAPI_OK, {6}},
        {"SetDemodPars", [&] { return m_channel->SetDemodPars(&dvbs); }, KVAPI_OK, {36}},
        {"GetDemodPars", [&] { return m_channel->GetDemodPars(&got); }, KVAPI_OK, {35}},
        {"SetDemodPars unsupported", [&] { return m_channel->SetDemodPars(&atsc); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"SetDemodControl", [&] { return m_channel->SetDemodControl(0, 0, 0, -1); }, KVAPI_OK, {36}},
        {"Tune", [&] { return m_channel->Tune(1000 * kMHz, &dvbs); }, KVAPI_OK, {37}},
        {"Tune four values", [&] { return m_channel->Tune(1000 * kMHz, 0, 0, 0, -1); }, KVAPI_OK, {37}},
        {"Tune unsupported", [&] { return m_channel->Tune(1000 * kMHz, &atsc); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"SetErrorStatMode", [&] { return m_channel->SetErrorStatMode(1, 2); }, KVAPI_OK, {32}},
        {"SetServiceFlag", [&] { return m_channel->SetServiceFlag(true); }, KVAPI_OK, {49}},
        {"SetServiceMode", [&] { return m_channel->SetServiceMode(1); }, KVAPI_OK, {47}},
        {"SetServiceMode 2", [&] { return m_channel->SetServiceMode(2); }, KVAPI_E_INVALID_MODE, {}},
        {"SetServiceMode -1", [&] { return m_channel->SetServiceMode(-1); }, KVAPI_E_INVALID_MODE, {}},
        {"GetStatistics", [&] { return m_channel->GetStatistics(1, stats); }, KVAPI_OK, {38}},
        {"GetSupportedStatistics", [&] { return m_channel->GetSupportedStatistics(&count, nullptr); }, KVAPI_OK, {54}},
        {"GetConstellationPoints", [&] { return m_channel->GetConstellationPoints(0, points, 4); }, KVAPI_OK, {56}},
        {"SetT2Selection", [&] { return m_channel->SetStreamSelection(t2); }, KVAPI_OK, {42}},
        {"GetT2Selection", [&] { return m_channel->GetStreamSelection(&t2); }, KVAPI_OK, {41}},
        {"SetC2Selection", [&] { return m_channel->SetStreamSelection(c2); }, KVAPI_OK, {40}},
        {"GetC2Selection", [&] { return m_channel->GetStreamSelection(&c2); }, KVAPI_OK, {39}},
        {"OpenStream", [&] { return m_channel->OpenStream(stream); }, KVAPI_OK, {57, 59}},
        {"CloseStream", [&] { return m_channel->CloseStream(0); }, KVAPI_OK, {58, 59}},
        {"GetOpenStreams", [&] { return m_channel->GetOpenStreams(&open); }, KVAPI_OK, {59}},
        {"SetAtsc3Selection", [&] { return m_channel->SetStreamSelection(KvAtsc3StreamSel{7}); }, KVAPI_OK, {58, 57}},
        {"BlindScan", [&] { return m_channel->BlindScan(0, &a, nullptr, 0, 0, 0); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"GetPars", [&] { return m_channel->GetPars(0, nullptr); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"SetPars", [&] { return m_channel->SetPars(0, nullptr); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"GetSupportedPars", [&] { return m_channel->GetSupportedPars(&a, nullptr); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"RegisterEventCallback", [&] { return m_channel->RegisterEventCallback(nullptr, 0); }, KVAPI_E_NOT_SUPPORTED, {}},
        {"PolarityControl", [&] { return m_channel->PolarityControl(1); }, KVAPI_E_NOT_SUPPORTED, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Counted anew for each row, so commands of earlier rows or of the attach do not show up
        // in the comparison.
        const size_t before = m_service.Commands().size();
        EXPECT_EQ(k.op(), k.want);
        EXPECT_EQ(CommandsSince(before), k.commands);
    }
    // The result code alone would not show that arguments arrive, so the service's state is read
    // as well; 18 is the value given to LnbSetVoltage.
    EXPECT_EQ(m_service.State().voltage, 18);
    EXPECT_EQ(m_service.State().modeSwitch, 1);
    EXPECT_EQ(m_service.State().enable, 1);
}

// With the VIRTUAL capability the channel turns down these operations itself, before any request
// is made, but parameters can still be set and read.
TEST_F(DemodInpChannelBb2Test, VirtualPortRefusesServiceOperations)
{
    Attach(true, {"VIRTUAL"});
    int a = 0, b = 0, c = 0, d = 0;
    const size_t before = m_service.Commands().size();
    EXPECT_EQ(m_channel->SetAntPower(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_channel->LnbSetVoltage(13), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_channel->GetStatus(&a, &b, &c, &d, &a, &b), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_channel->SetDemodControl(0, 0, 0, -1), KVAPI_E_NOT_SUPPORTED);
    // Checked before the accepted calls below, which do send commands.
    EXPECT_TRUE(CommandsSince(before).empty());
    // The four-value form comes from the parameters the service holds.
    const KvDemodPars dvbs = DvbSPars();
    EXPECT_EQ(m_channel->SetDemodPars(&dvbs), KVAPI_OK);
    EXPECT_EQ(m_channel->GetDemodControl(&a, &b, &c, &d), KVAPI_OK);
    // GetDemodControl sends 35 here, the command of GetDemodPars, while on an ordinary port it
    // sends 6.
    EXPECT_EQ(CommandsSince(before), (std::vector<int32_t>{36, 35}));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, -1);
}

// Tries values at and just past the limits of each kind of selection. An invalid id must be caught
// in the channel, so the service sees only the valid ones.
TEST_F(DemodInpChannelBb2Test, SelectionIdsOutsideTheirRangesAreNotSent)
{
    Attach(true);
    // Accepted are 0 to 63 and the special value -2; -1 is not special here and is refused.
    const struct {
        int32_t plp;
        KVAPI_RESULT want;
    } atsc3[] = {{-2, KVAPI_OK}, {0, KVAPI_OK}, {63, KVAPI_OK}, {64, KVAPI_E_PLP_ID}, {-1, KVAPI_E_PLP_ID}};
    for (const auto& c : atsc3) {
        SCOPED_TRACE(c.plp);
        EXPECT_EQ(m_channel->SetStreamSelection(KvAtsc3StreamSel{c.plp}), c.want);
    }
    // Each row serves both standards. Slice and PLP accept 0 to 255 or -2, and the common PLP
    // accepts -1 as well. DVB-T2 has no slice, so the two rows with a bad slice fail for DVB-C2
    // only.
    const struct {
        int32_t slice, plp, common;
        KVAPI_RESULT c2, t2;
    } ids[] = {
        {-2, -2, -2, KVAPI_OK, KVAPI_OK},
        {255, 255, 255, KVAPI_OK, KVAPI_OK},
        {0, 0, -1, KVAPI_OK, KVAPI_OK},
        {0, -1, 0, KVAPI_E_PLP_ID, KVAPI_E_PLP_ID},
        {0, 256, 0, KVAPI_E_PLP_ID, KVAPI_E_PLP_ID},
        {0, 0, 256, KVAPI_E_PLP_ID, KVAPI_E_PLP_ID},
        {-1, 0, 0, KVAPI_E_DSLICE_ID, KVAPI_OK},
        {256, 0, 0, KVAPI_E_DSLICE_ID, KVAPI_OK},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(testing::Message() << c.slice << "/" << c.plp << "/" << c.common);
        const size_t before = m_service.Commands().size();
        EXPECT_EQ(m_channel->SetStreamSelection(KvDvbC2StreamSel{c.slice, c.plp, c.common}), c.c2);
        EXPECT_EQ(m_channel->SetStreamSelection(KvDvbT2StreamSel{c.plp, c.common}), c.t2);
        // One command for each accepted selection: 2 for the first row, 1 for {-1, 0, 0}, where
        // only DVB-T2 passes, and 0 for {0, 256, 0}.
        EXPECT_EQ(CommandsSince(before).size(), size_t(c.c2 == KVAPI_OK) + size_t(c.t2 == KVAPI_OK));
    }
    // The layer-3 input-stream selection.
    const struct {
        // The range differs from the PLP ids above: -1 is accepted and -2 refused.
        int32_t isi;
        KVAPI_RESULT want;
    } isis[] = {{-1, KVAPI_OK}, {255, KVAPI_OK}, {256, KVAPI_E_PLP_ID}, {-2, KVAPI_E_PLP_ID}};
    for (const auto& c : isis) {
        SCOPED_TRACE(c.isi);
        EXPECT_EQ(m_channel->SetS2StreamSelection(KvDvbS2StreamSel{c.isi}), c.want);
        KvDvbS2StreamSel back{};
        EXPECT_EQ(m_channel->GetS2StreamSelection(&back), KVAPI_OK);
        // Read back only after an accepted value; a refused one says nothing about what the
        // selection holds.
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(back.m_Isi, c.isi);
        }
    }
}

// Lets the service refuse new parameters, first through SetDemodPars and then through Tune, and
// checks each time that the channel keeps those it had.
TEST_F(DemodInpChannelBb2Test, ParametersChangeOnlyAfterTheServiceAccepts)
{
    // With RX_ISDBT the parameters pass the channel's own capability check, so the refusal below
    // really comes from the service.
    Attach(true, {"RX_ISDBT"});
    const KvDemodPars isdbt = IsdbtPars();
    // The typed null selects the ISDB-T overload. That call returns OK when the current parameters
    // are ISDB-T and KVAPI_E_INVALID_MODE otherwise, even for null, so it serves as a probe of the
    // current modulation.
    KvIsdbtStreamSel* none = nullptr;
    // 36 is the command SetDemodPars sends; 37, used further down, belongs to Tune.
    m_service.SetResult(36, int32_t(KVAPI_E_INVALID_MODPARS));
    EXPECT_EQ(m_channel->SetDemodPars(&isdbt), KVAPI_E_INVALID_MODPARS);
    EXPECT_EQ(m_channel->GetStreamSelection(none), KVAPI_E_INVALID_MODE);
    // Without current parameters reception does not start.
    EXPECT_NE(m_channel->SetRxControl(1), KVAPI_OK);
    m_service.SetResult(36, 0);
    EXPECT_EQ(m_channel->SetDemodPars(&isdbt), KVAPI_OK);
    EXPECT_EQ(m_channel->GetStreamSelection(none), KVAPI_OK);

    const KvDemodPars dvbs = DvbSPars();
    m_service.SetResult(37, int32_t(KVAPI_E_INVALID_FREQ));
    EXPECT_EQ(m_channel->Tune(1000 * kMHz, &dvbs), KVAPI_E_INVALID_FREQ);
    EXPECT_EQ(m_channel->GetStreamSelection(none), KVAPI_OK);  // still ISDB-T
    m_service.SetResult(37, 0);
    EXPECT_EQ(m_channel->Tune(1000 * kMHz, &dvbs), KVAPI_OK);
    // The accepted Tune has made DVB-S current, so the ISDB-T probe fails again.
    EXPECT_EQ(m_channel->GetStreamSelection(none), KVAPI_E_INVALID_MODE);
}

// Feeds the service a lock statistic that is true, false or absent, and checks the six values
// GetStatus derives from it.
TEST_F(DemodInpChannelBb2Test, StatusFollowsTheLockStatistic)
{
    Attach(true);
    // An absent statistic counts as unlocked and not as an error. The second, fourth and sixth
    // outputs stay 0, -1 and -1 whatever the lock.
    const struct {
        const char* name;
        bool haveStatistic;
        bool locked;
        int packetSize, clock, rateOk;
    } cases[] = {
        {"locked", true, true, 2, 1, 1},
        {"unlocked", true, false, 0, 0, 0},
        {"no lock statistic", false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.Update([&](auto& rx) {
            // Erased first, so the "no lock statistic" row does not inherit the entry of the row
            // before it.
            rx.statistics.erase(512);
            if (c.haveStatistic) {
                KvStatistic lock(512);
                EXPECT_EQ(lock.SetValue(c.locked), KVAPI_OK);
                std::wstring text;
                // The service keeps its statistics as XML text, so the value is serialised before
                // it is stored.
                EXPECT_EQ(lock.ToXml(text), KVAPI_OK);
                rx.statistics[512] = text;
            }
        });
        // Filled with 7, which no row expects, so an output that GetStatus leaves unwritten is
        // noticed.
        int v[6] = {7, 7, 7, 7, 7, 7};
        ASSERT_EQ(m_channel->GetStatus(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), KVAPI_OK);
        EXPECT_EQ(v[0], c.packetSize);
        EXPECT_EQ(v[1], 0);
        EXPECT_EQ(v[2], c.clock);
        EXPECT_EQ(v[3], -1);
        EXPECT_EQ(v[4], c.rateOk);
        EXPECT_EQ(v[5], -1);
    }
    // When the statistics request itself fails, GetStatus passes the error on, unlike the case of
    // a missing statistic.
    m_service.SetResult(38, int32_t(KVAPI_E_NOT_SUPPORTED));
    int v[6] = {};
    EXPECT_EQ(m_channel->GetStatus(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), KVAPI_E_NOT_SUPPORTED);
}

// A transport stream in 8PSK 9/10 frames, 8-byte time prefixes, 2 ms apart.
struct L3Input {
    // ts keeps the packets a reader should get back, and stream holds the bytes the DMA path plays
    // to produce them.
    TsStream ts;
    Bytes stream;
};

L3Input MakeL3Input(int packets)
{
    // A fixed seed gives the same stream on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    L3Input in;
    in.ts = MakeTsStream(rng, packets, false, 0);
    int i = 0;
    for (const Bytes& f : CutTsFrames(in.ts, {3000}, 0xF0)) {
        // Starts at one second and adds 2 ms per frame. For i = 3 this is 1006000000 ns, which the
        // record stores as 1 s and 6000000 ns.
        const uint64_t ns = 1000000000ull + uint64_t(i) * 2000000;
        // The last argument is the padding that brings a frame to 7274 bytes, so 7000 bytes would
        // get 274. The comparison keeps the unsigned subtraction from wrapping for longer frames.
        // The counter passed as uint8_t starts again at 0 after 255 frames.
        const Bytes r = MakeRecord(8, SignallingOfKey(68), uint8_t(i), f, uint32_t(ns / 1000000000),
                                   uint32_t(ns % 1000000000), f.size() < 7274 ? 7274 - f.size() : 0);
        in.stream.insert(in.stream.end(), r.begin(), r.end());
        ++i;
    }
    return in;
}

// Plays recorded frames through the DMA path and compares what Read returns with the packets they
// were built from.
TEST_F(DemodInpChannelBb2Test, ReadGivesTheTransportPacketsOfTheFrames)
{
    Attach(true);
    const L3Input in = MakeL3Input(300);
    Play(in.stream);
    const KvDemodPars dvbs = DvbSPars();
    ASSERT_EQ(m_channel->SetDemodPars(&dvbs), KVAPI_OK);
    // The mode has to be chosen before reception starts; the call after SetRxControl(1) shows that
    // it is refused from then on.
    ASSERT_EQ(m_channel->SetRxMode(17), KVAPI_OK);
    ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(m_channel->SetRxMode(18), KVAPI_E_NOT_IDLE);
    // The count comes from the expected packets and not from the 300 asked for, so the read never
    // waits for data that will not come.
    const size_t packets = in.ts.expected.size();
    Bytes out(packets * 188);
    // More than is there at first: the read waits for the rest.
    ASSERT_EQ(m_channel->Read(out.data(), int(out.size())), KVAPI_OK);
    // Compared packet by packet, so a mismatch reports the index of the first wrong one.
    for (size_t k = 0; k < packets; ++k)
        ASSERT_TRUE(std::equal(out.begin() + std::ptrdiff_t(k * 188), out.begin() + std::ptrdiff_t(k * 188 + 188),
                               in.ts.expected[k].begin()))
            << k;
    int max = 0;
    EXPECT_EQ(m_channel->GetMaxFifoSize(&max), KVAPI_OK);
    EXPECT_GT(max, 0);
}

// Blocks a reader on a stream with no data and ends the wait in two ways, each with its own result
// code.
TEST_F(DemodInpChannelBb2Test, AWaitingReadEndsWhenReceptionStopsOrTheChannelDetaches)
{
    Attach(true);
    // An empty stream sets the limit to 0, so Read can never be satisfied and has to wait.
    Play({});
    const KvDemodPars dvbs = DvbSPars();
    ASSERT_EQ(m_channel->SetDemodPars(&dvbs), KVAPI_OK);
    // Stopping comes first because the channel can be started again afterwards, with the
    // parameters set above still in force. After Detach it could not.
    for (const bool detach : {false, true}) {
        SCOPED_TRACE(detach);
        ASSERT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
        Bytes out(4096);
        KVAPI_RESULT r = KVAPI_OK;
        std::thread reader([&] { r = m_channel->Read(out.data(), int(out.size())); });
        // Gives the reader time to be inside Read before the other thread acts. Without it,
        // reception could stop before the wait had begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (detach)
            m_channel->Detach();
        else
            EXPECT_EQ(m_channel->SetRxControl(0), KVAPI_OK);
        // Joined before r is read and before out and r, which the thread uses by reference, go out
        // of scope. If the wait did not end, the test would hang here.
        reader.join();
        EXPECT_EQ(r, detach ? KVAPI_E_CANCELLED : KVAPI_E_IDLE);
    }
    EXPECT_FALSE(m_channel->IsAttached());
    // Detach gave the DMA function back.
    auto other = MakeChannel(m_device);
    ASSERT_NE(other, nullptr);
    // An exclusive attach would fail if the first channel still held the port.
    EXPECT_EQ(other->Attach(m_device, true), KVAPI_OK);
}

} // namespace
