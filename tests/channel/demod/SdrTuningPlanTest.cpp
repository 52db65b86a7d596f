// The tuning plan of an SDR receiver over kind-2 and kind-3 traits: the bandwidth and
// sample rate chosen in both passes for each standard, the direct I/Q form, and the
// refusals, which leave the plan as it was.
#include "Bb2/Bb2SdrRxUtils.h"

#include <gtest/gtest.h>

#include <functional>

#include "KvDemodPars.h"

using namespace Kvapi;

namespace {

// An empty list still yields a trait of the range kind, which the "no ranges" case relies on to
// differ from "other kind".
KvBb2TraitValue Ranges(std::vector<std::pair<int64_t, int64_t>> ranges)
{
    KvBb2TraitValue t;
    t.m_Kind = BB2_TRAIT_RANGES;
    for (const auto& [low, high] : ranges)
        t.m_Ranges.push_back({low, high});
    return t;
}

KvBb2TraitValue Single(int64_t v)
{
    KvBb2TraitValue t;
    t.m_Kind = BB2_TRAIT_VALUE;
    t.m_Value = v;
    return t;
}

// The default rate range is wide enough to hold every rate the plan table expects, so in those
// cases the bandwidth trait decides the outcome. The RF ranges leave a gap between 1000000000 and
// 1200000000, which the frequency checks at the end use.
Bb2SdrRxUtils Utils(KvBb2TraitValue bandwidth, KvBb2TraitValue rate = Ranges({{1000000, 200000000}}))
{
    SdrRxTraits t;
    t.m_RfFreq = Ranges({{40000000, 1000000000}, {1200000000, 2100000000}});
    t.m_Bandwidth = std::move(bandwidth);
    t.m_SampleRate = std::move(rate);
    return Bb2SdrRxUtils(t);
}

// The type is set first and the callback then edits the parameters of that type. Without a
// callback they stay as SetModType left them, which is how the "DVB-T code 0" case gets its
// refusal.
KvDemodPars Pars(int type, std::function<void(KvDemodPars&)> set = {})
{
    KvDemodPars p;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_EQ(p.SetModType(type), KVAPI_OK);
    if (set)
        set(p);
    return p;
}

// Each row runs one full plan. The expected rate follows the bandwidth that was chosen, not the
// one asked for: DVB-T at 7 MHz expects 7000000 × 8/7 = 8000000, but on a tuner with only 6 and 8
// MHz it expects 8000000 × 8/7 = 9142857, with the fraction cut off.
TEST(SdrTuningPlanTest, BandwidthAndSampleRateChosenPerStandard)
{
    const Bb2SdrRxUtils terrestrial = Utils(Ranges({{1700000, 1700000}, {5000000, 5000000}, {6000000, 6000000},
                                                    {7000000, 7000000}, {8000000, 8000000}}));
    // Leaves out 7 MHz, so a 7 MHz signal has to move up to 8000000, while a direct I/Q request
    // for 7000000 is refused instead of being widened.
    const Bb2SdrRxUtils sixOrEight = Utils(Ranges({{6000000, 6000000}, {8000000, 8000000}}));
    // One continuous range, so a satellite bandwidth passes through unchanged. For DVB-S, 27500001
    // × 1.35 = 37125001.35 is expected as 37125001; for DVB-S2, 20000001 × 1.2 = 24000001.2 as
    // 24000001.
    const Bb2SdrRxUtils satellite = Utils(Ranges({{1000000, 80000000}}));
    const struct {
        const char* name;
        // Points at one of the three locals above, which must stay alive while the table is in
        // use.
        const Bb2SdrRxUtils* utils;
        KvDemodPars pars;
        KVAPI_RESULT want;
        // Rows that expect a refusal carry zeros here, and the loop does not compare them.
        int standard, bandwidth, rate, dataType;
    } cases[] = {
        {"DVB-T 7 MHz", &terrestrial, Pars(9, [](auto& p) { p.GetDvbTPars()->m_Bandwidth = 3; }), KVAPI_OK, 4, 7000000, 8000000, 0},
        {"DVB-T 7 MHz on 6/8", &sixOrEight, Pars(9, [](auto& p) { p.GetDvbTPars()->m_Bandwidth = 3; }), KVAPI_OK, 4, 8000000, 9142857, 0},
        {"DVB-T2 1.7 MHz", &terrestrial, Pars(11, [](auto& p) { p.GetDvbT2Pars()->m_Bandwidth = 0; }), KVAPI_OK, 4, 1700000, 1845070, 0},
        {"DVB-T2 10 MHz", &terrestrial, Pars(11, [](auto& p) { p.GetDvbT2Pars()->m_Bandwidth = 5; }), KVAPI_E_NOT_SUPPORTED, 0, 0, 0, 0},
        {"QAM annex A", &terrestrial, Pars(4, [](auto& p) { p.GetQamPars()->m_Annex = 2; p.GetQamPars()->m_SymRate = 6900000; }), KVAPI_OK, 1, 8000000, 10666666, 1},
        {"QAM annex B 256", &sixOrEight, Pars(6, [](auto& p) { p.GetQamPars()->m_Annex = 3; p.GetQamPars()->m_SymRate = 5360537; }), KVAPI_OK, 6, 8000000, 10666666, 1},
        {"ATSC", &terrestrial, Pars(10), KVAPI_OK, 2, 6000000, 7174825, 1},
        {"ATSC 3.0 8 MHz", &terrestrial, Pars(69, [](auto& p) { p.GetAtsc3Pars()->m_Bandwidth = 2; }), KVAPI_OK, 4, 8000000, 9216000, 0},
        {"ISDB-T 6 MHz", &terrestrial, Pars(12, [](auto& p) { p.GetIsdbtPars()->m_Bandwidth = 32; }), KVAPI_OK, 3, 6000000, 6857142, 0},
        {"DVB-C2 8 MHz", &terrestrial, Pars(52, [](auto& p) { p.GetDvbC2Pars()->m_Bandwidth = 8; }), KVAPI_OK, 4, 8000000, 9142857, 0},
        {"DAB", &terrestrial, Pars(53), KVAPI_OK, 4, 1700000, 2048000, 0},
                // Symbol rates whose bandwidths are not whole numbers, so the truncation is plain.
        {"DVB-S", &satellite, Pars(0, [](auto& p) { p.GetDvbSPars()->m_SymRate = 27500001; }), KVAPI_OK, 7, 37125001, 41711251, 1},
        {"DVB-S2 wide", &satellite, Pars(32, [](auto& p) { p.GetDvbS2Pars()->m_SymRate = 45000001; }), KVAPI_OK, 7, 54000001, 60000001, 1},
        {"DVB-S2", &satellite, Pars(32, [](auto& p) { p.GetDvbS2Pars()->m_SymRate = 20000001; }), KVAPI_OK, 7, 24000001, 30590001, 1},
        {"no symbol rate", &satellite, Pars(0, [](auto& p) { p.GetDvbSPars()->m_SymRate = -1; }), KVAPI_E_INVALID_SYMRATE, 0, 0, 0, 0},
        {"DVB-T code 0", &terrestrial, Pars(9), KVAPI_E_INVALID_MODPARS, 0, 0, 0, 0},
        {"QAM annex 0", &terrestrial, Pars(4, [](auto& p) { p.GetQamPars()->m_SymRate = 6900000; }), KVAPI_E_INVALID_MODPARS, 0, 0, 0, 0},
        {"no parameters", &terrestrial, KvDemodPars{}, KVAPI_E_INVALID_MODE, 0, 0, 0, 0},
        {"I/Q", &sixOrEight, Pars(15, [](auto& p) { p.GetIqPars()->m_Bandwidth = 6000000; p.GetIqPars()->m_IqType = 1; p.GetIqPars()->m_SampleRate = 9000000; }), KVAPI_OK, 1, 6000000, 9000000, 1},
        {"I/Q unlisted bandwidth", &sixOrEight, Pars(15, [](auto& p) { p.GetIqPars()->m_Bandwidth = 7000000; p.GetIqPars()->m_SampleRate = 9000000; }), KVAPI_E_INVALID_BANDWIDTH, 0, 0, 0, 0},
        {"I/Q rate outside", &sixOrEight, Pars(15, [](auto& p) { p.GetIqPars()->m_Bandwidth = 6000000; p.GetIqPars()->m_SampleRate = 500000; }), KVAPI_E_INVALID_SAMPRATE, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects -7, so a field that still holds it was not written by the plan.
        SdrIqSettings iq{-7, -7, -7};
        SdrTunerSettings tuner{-7, -7};
        EXPECT_EQ(c.utils->MakeTuningPlan(c.pars, &iq, &tuner), c.want);
        // A refusal must leave both output structures alone; one field of each stands for the
        // whole. The remaining checks apply to an accepted plan only, hence the continue.
        if (c.want != KVAPI_OK) {
            EXPECT_EQ(iq.m_IqBandwidth, -7);  // untouched
            EXPECT_EQ(tuner.m_TunerStandard, -7);
            continue;
        }
        EXPECT_EQ(tuner.m_TunerStandard, c.standard);
        EXPECT_EQ(tuner.m_TunerBandwidth, c.bandwidth);
        // The I/Q side must carry the same bandwidth as the tuner, so both are compared with the
        // one expected value.
        EXPECT_EQ(iq.m_IqBandwidth, c.bandwidth);
        EXPECT_EQ(iq.m_IqSampleRate, c.rate);
        EXPECT_EQ(iq.m_IqDataType, c.dataType);
    }
}

// Exercises the two selectors directly, without a modulation standard in between. A required value
// slightly outside a range is clamped to its nearest end: 4960000 is 0.8 % below 5000000 and
// becomes 5000000, and 10090000 is 0.9 % above 10000000 and becomes 10000000. At 12000000 the same
// range is refused. For the single value 8000000, the limit of 0.99 lies at 7920000, so 7900000
// selects it.
TEST(SdrTuningPlanTest, SelectionPasses)
{
    const struct {
        const char* name;
        KvBb2TraitValue trait;
        int required;
        KVAPI_RESULT want;
        // Compared only when the row expects success. In the second-pass row 5000000 wins over
        // 9000000 although it is listed later, so the order of the ranges must not matter.
        int chosen;
    } cases[] = {
        {"kind 2 refuses an exact match", Single(8000000), 8000000, KVAPI_E_NOT_SUPPORTED, 0},
        {"kind 2 below 0.99", Single(8000000), 7900000, KVAPI_OK, 8000000},
        {"inside the range", Ranges({{5000000, 10000000}}), 7300000, KVAPI_OK, 7300000},
        {"just below, clamped up", Ranges({{5000000, 10000000}}), 4960000, KVAPI_OK, 5000000},
        {"just above, clamped down", Ranges({{5000000, 10000000}}), 10090000, KVAPI_OK, 10000000},
        {"second pass: smallest low above", Ranges({{9000000, 9000000}, {5000000, 6000000}}), 3000000, KVAPI_OK, 5000000},
        {"nothing wide enough", Ranges({{5000000, 10000000}}), 12000000, KVAPI_E_NOT_SUPPORTED, 0},
        {"no ranges", Ranges({}), 1000000, KVAPI_E_NOT_SUPPORTED, 0},
        {"other kind", KvBb2TraitValue{}, 1000000, KVAPI_E_NOT_SUPPORTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same trait serves as bandwidth and as sample rate, so each row holds both selectors
        // to the same rules and the same result codes.
        const Bb2SdrRxUtils u = Utils(c.trait, c.trait);
        int bw = -1, rate = -1;
        EXPECT_EQ(u.ChooseTunerBandwidth(c.required, &bw), c.want);
        EXPECT_EQ(u.ChooseSampleRate(c.required, &rate), c.want);
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(bw, c.chosen);
            EXPECT_EQ(rate, c.chosen);
        }
    }
    const Bb2SdrRxUtils u = Utils(Single(8000000));
    int v = 0;
    // A required value of zero or less is an argument error, and here the two selectors differ:
    // each returns its own code instead of the shared KVAPI_E_NOT_SUPPORTED.
    EXPECT_EQ(u.ChooseTunerBandwidth(0, &v), KVAPI_E_INVALID_BANDWIDTH);
    EXPECT_EQ(u.ChooseSampleRate(-1, &v), KVAPI_E_INVALID_RATE);
    // Both outer ends count as inside, 40000000 and 2100000000, while 1100000000 falls into the
    // gap between the two ranges.
    EXPECT_TRUE(u.IsFrequencySupported(40000000));
    EXPECT_TRUE(u.IsFrequencySupported(2100000000));
    EXPECT_FALSE(u.IsFrequencySupported(1100000000));
    // For a single-value trait only the exact value is supported, without the tolerance of the
    // selectors. Support and selection are separate questions: 8000000 is supported here, yet the
    // first row of the table expects a selection for it to be refused.
    EXPECT_TRUE(u.IsBandwidthSupported(8000000));
    EXPECT_FALSE(u.IsBandwidthSupported(7999999));
}

} // namespace
