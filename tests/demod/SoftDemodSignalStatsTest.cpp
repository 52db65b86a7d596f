// Statistics of real library demodulators: a modulator whose output stage adds noise at a
// set SNR, played through the application sample callback; the DVB-C MER must follow the
// SNR, and the history must give error rates once the receiver locks.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <type_traits>
#include <thread>
#include <vector>

#include "Demod/SoftDemodQueries.h"
#include "Demod/SoftDemodulation.h"
#include "SoftDemodPlayback.h"
#include "dvbt/dvbt_mod.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_enc.h"
#include "support/DvbtTestUtil.h"

using namespace Kvapi;

namespace {

// The modulator's complex 16-bit output with noise at snrDb in the signal's bandwidth, at
// an RMS level that keeps the peaks inside 16 bits.
template <class Params>
Playback SigNoisyPlayback(const sigmd_mod_class* mc, Params mp, uint32_t packets, float snrDb, float level)
{
    Playback out;
    if constexpr (std::is_same_v<Params, dvbt2_params>) {
        // The PLP's FEC blocks are sized for the format the output will have.
        mp.h.output_format = 1;
        if (dvbt2_check_params(nullptr, &mp, 1) != 0)
            return out;
    }
    mp.h.output_format = 1;
    mp.h.level = level;
    mp.h.multi_output = 1;
    mp.h.noise_seed = 7;
    mp.h.opaque = &out.samples;
    mp.h.write_cb = PlaybackAppend;
    frac64 rate{};
    if (sigmd_mod_get_sample_rate(mc, &rate, &mp) != 0)
        return out;
    out.sampleRate = double(rate.num) / double(rate.den);
    sigmd_mod_handle* mod = sigmd_mod_open(mc, &mp);
    if (mod == nullptr)
        return out;
    sigmd_mod_set_noise(mod, 0, 1, snrDb, 1);
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = dvbt_test::IndexedStream(first, 64);
        sigmd_mod_write(mod, 0, ts.data(), int(ts.size()));
    }
    sigmd_mod_close(mod);
    return out;
}

void SigDiscard(void*, const KvStreamSelPars*, const uint8_t*, int, int64_t, int64_t) {}

// Plays everything, then reads the statistics while the last snapshots still stand.
std::vector<KvStatistic> SigPlayAndRead(const Playback& play, const KvDemodPars& pars, int streamType,
                                        std::vector<KvStatistic> request, int p0 = 0, int p1 = 0,
                                        const SoftDemodLibQueries* queries = nullptr)
{
    PlaybackSource src{&play.samples};
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &SigDiscard, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetLibQueries(queries);
    EXPECT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = streamType;
    sel.m_Pars[0] = p0;
    sel.m_Pars[1] = p1;
    EXPECT_EQ(sd.OpenStream(sel), KVAPI_OK);
    EXPECT_EQ(sd.SetRxControl(1), KVAPI_OK);
    src.go = true;
    const uint64_t chunks = play.samples.size() / SoftDemodulation::kChunk;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sd.NumSamples() < chunks * (SoftDemodulation::kChunk / 4) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(sd.RefreshCount(), 2);
    if (queries != nullptr)
        sd.SetLibQueries(nullptr);  // the records the refreshes saw stay as they were
    EXPECT_EQ(sd.GetStatistics(request), KVAPI_OK);
    EXPECT_EQ(sd.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    return request;
}

std::vector<KvStatistic> SigRequest(std::initializer_list<int> ids)
{
    std::vector<KvStatistic> v;
    for (int id : ids)
        SoftDemodulation::AppendStatistic(v, id, 0);
    return v;
}

void SigExpectMer(const KvStatistic& st, double snrDb)
{
    ASSERT_EQ(st.m_Result, KVAPI_OK);
    int mer = 0;
    st.GetValue(mer);
    EXPECT_NEAR(mer / 10.0, snrDb, 1.0);
}

void SigExpectRate(const KvStatistic& st, double most)
{
    ASSERT_EQ(st.m_Result, KVAPI_OK) << st.m_StatisticId;
    double v = -1;
    st.GetValue(v);
    EXPECT_GE(v, 0.0) << st.m_StatisticId;
    EXPECT_LE(v, most) << st.m_StatisticId;
}

} // namespace

TEST(SoftDemodSignalStatsTest, DvbcMerFollowsTheInjectedSnr)
{
    dvbc_mod_params mp{};
    sigmd_mod_default_params(&dvbc_modulator, &mp);
    mp.qam_mode = 2;  // 64-QAM
    const float snr = 26.0f;
    const Playback play = SigNoisyPlayback(&dvbc_modulator, mp, 9000, snr, 9590.0f);
    ASSERT_FALSE(play.samples.empty());
    KvDemodPars pars;
    pars.SetModType(6);
    pars.GetQamPars()->m_Annex = 2;
    pars.GetQamPars()->m_SymRate = mp.symbol_rate;
    const auto got = SigPlayAndRead(play, pars, 23, SigRequest({512, 262, 259, 264, 778}));
    bool locked = false;
    got[0].GetValue(locked);
    EXPECT_TRUE(locked);
    SigExpectMer(got[1], snr);
    SigExpectRate(got[2], 1e-3);
    SigExpectRate(got[3], 1e-3);
    ASSERT_EQ(got[4].m_Result, KVAPI_OK);
    const KvRsDecStats* rs = nullptr;
    ASSERT_EQ(got[4].GetValue(rs), KVAPI_OK);
    EXPECT_TRUE(rs->m_Locked);
    EXPECT_GT(rs->m_Counters[1], 1000);
}

TEST(SoftDemodSignalStatsTest, DvbtLocksWithRatesAndTps)
{
    dvbt_mod_params mp = dvbt_test::ModParams2k();
    const float snr = 22.0f;
    const Playback play = SigNoisyPlayback(&dvbt_modulator, mp, 4000, snr, 3000.0f);
    ASSERT_FALSE(play.samples.empty());
    KvDemodPars pars;
    pars.SetModType(9);
    pars.GetDvbTPars()->m_Bandwidth = 4;
    const auto got = SigPlayAndRead(play, pars, 15, SigRequest({512, 262, 263, 260, 259, 264, 779}));
    bool locked = false;
    got[0].GetValue(locked);
    EXPECT_TRUE(locked);
    SigExpectMer(got[1], snr);
    SigExpectMer(got[2], snr);
    SigExpectRate(got[3], 0.2);
    SigExpectRate(got[4], 1e-2);
    SigExpectRate(got[5], 1e-2);
    ASSERT_EQ(got[6].m_Result, KVAPI_OK);
    const KvTpsInfo* tps = nullptr;
    ASSERT_EQ(got[6].GetValue(tps), KVAPI_OK);
    EXPECT_EQ(tps->m_Constellation, 32);  // 16-QAM
    EXPECT_EQ(tps->m_HpCodeRate, 0);       // 1/2
    EXPECT_EQ(tps->m_Guard, 256);          // 1/32
    EXPECT_EQ(tps->m_Mode, 65536);         // 2K
}

TEST(SoftDemodSignalStatsTest, DvbT2LocksWithPlpRatesAndLayerOne)
{
    dvbt2_params mp{};
    sigmd_mod_default_params(&dvbt2_modulator, &mp);
    mp.h.input_format = 8;
    dvbt2_plp_params plp{};
    plp.plp_id = 0;
    plp.plp_type = 1;
    plp.payload_type = 3;
    plp.mod = 1;
    plp.cod = 0;
    plp.fec_type = 1;
    plp.time_il_length = 1;
    plp.frame_interval = 1;
    mp.comp0.bandwidth = 4;
    mp.comp0.fft_mode = 1;
    mp.comp0.guard_interval = 1;
    mp.comp0.pilot_pattern = 4;
    mp.comp0.bwt_ext = 0;
    mp.comp0.num_plps = 1;
    mp.comp0.plps = &plp;
    const float snr = 20.0f;
    const Playback play = SigNoisyPlayback(&dvbt2_modulator, mp, 6000, snr, 3000.0f);
    ASSERT_FALSE(play.samples.empty());
    KvDemodPars pars;
    pars.SetModType(11);
    pars.GetDvbT2Pars()->m_Bandwidth = 4;
    const auto got = SigPlayAndRead(play, pars, 16, SigRequest({512, 262, 263, 278, 770}), 0, -1);
    bool locked = false;
    got[0].GetValue(locked);
    EXPECT_TRUE(locked);
    // The C/N follows the SNR; the PLP MER is taken on the data cells, which carry 0.37 dB
    // less than the average power beside the boosted pilots of PP4, and through the channel
    // estimate (see DvbT2PlpMerOnTheReferenceChannelMeetsTheSnr); 14.7 and 11.2 dB while
    // the rate loop ran away within the 1 MiB writes.
    ASSERT_EQ(got[1].m_Result, KVAPI_OK);
    int plpMer = 0;
    got[1].GetValue(plpMer);
    EXPECT_LE(plpMer / 10.0, snr);
    EXPECT_GE(plpMer / 10.0, snr - 1.0);
    SigExpectMer(got[2], snr);
    SigExpectRate(got[3], 1e-3);
    ASSERT_EQ(got[4].m_Result, KVAPI_OK);
    const KvT2L1Data* l1 = nullptr;
    ASSERT_EQ(got[4].GetValue(l1), KVAPI_OK);
    ASSERT_EQ(l1->m_L1Post.m_Plps.size(), 1u);
    EXPECT_EQ(l1->m_L1Post.m_Plps[0].m_PlpId, 0);
}

// The receiver's rate loop must not depend on how the samples are cut into writes: with
// writes of 1 MiB it added the same slope once per symbol before the input stage took the
// new rate, and the C/N and MER fell far below the SNR.
TEST(SoftDemodSignalStatsTest, DvbT2MerDoesNotDependOnTheWriteSize)
{
    dvbt2_params mp{};
    sigmd_mod_default_params(&dvbt2_modulator, &mp);
    mp.h.input_format = 8;
    dvbt2_plp_params plp{};
    plp.plp_type = 1;
    plp.payload_type = 3;
    plp.mod = 1;
    plp.fec_type = 1;
    plp.time_il_length = 1;
    plp.frame_interval = 1;
    mp.comp0.bandwidth = 4;
    mp.comp0.fft_mode = 1;
    mp.comp0.guard_interval = 1;
    mp.comp0.pilot_pattern = 4;
    mp.comp0.bwt_ext = 0;
    mp.comp0.num_plps = 1;
    mp.comp0.plps = &plp;
    for (const float snr : {14.0f, 26.0f}) {
        SCOPED_TRACE(snr);
        const Playback play = SigNoisyPlayback(&dvbt2_modulator, mp, 6000, snr, 3000.0f);
        ASSERT_FALSE(play.samples.empty());
        float mer[2] = {0, 0};
        for (int w = 0; w < 2; ++w) {
            const size_t write = w == 0 ? 16384 : size_t(SoftDemodulation::kChunk);
            dvbt2_demod_params dp{};
            sigmd_demod_default_params(dvbt2_demodulator, &dp);
            dp.h.sample_rate = float(play.sampleRate);
            dp.h.sample_format = SIGMD_SAMPLE_CS16;
            dp.h.threads = 2;
            dp.bandwidth = 4;
            sigmd_demod_instance* d = sigmd_demod_open(dvbt2_demodulator, &dp);
            ASSERT_NE(d, nullptr);
            ASSERT_NE(sigmd_demod_plp_open(d, 0, 0, 0), nullptr);
            for (size_t at = 0; at + write <= play.samples.size(); at += write)
                sigmd_demod_write(d, play.samples.data() + at, int(write));
            dvbt2_demod_info i{};
            dvbt2_demod_get_info(d, &i);
            const bool plpMer = i.num_plps == 1 && i.plps[0].mer_valid;
            mer[w] = plpMer ? i.plps[0].mer : 0.0f;
            sigmd_free(i.plps);
            sigmd_demod_close(d);
            EXPECT_TRUE(plpMer) << write;
            EXPECT_EQ(i.cn_valid, 1) << write;
            EXPECT_NEAR(i.cn, snr, 1.0) << write;
        }
        EXPECT_NEAR(mer[1], mer[0], 0.3);
        EXPECT_LE(mer[1], snr);
        EXPECT_GE(mer[1], snr - 1.0f);
    }
}

// The PLP MER itself is exact: given the noiseless received signal as its channel (the
// reference-channel mode), the receiver reads the set SNR less only the boosted pilots'
// share of the power (0.37 dB with PP4). Its own channel estimate, in frames without a
// frame-closing symbol, averages the scattered pilots over the symbols: it costs little
// more (each symbol's own pilots alone cost about 1.2 dB).
TEST(SoftDemodSignalStatsTest, DvbT2PlpMerOnTheReferenceChannelMeetsTheSnr)
{
    dvbt2_params mp{};
    sigmd_mod_default_params(&dvbt2_modulator, &mp);
    mp.h.input_format = 8;
    dvbt2_plp_params plp{};
    plp.plp_type = 1;
    plp.payload_type = 3;
    plp.mod = 1;
    plp.fec_type = 1;
    plp.time_il_length = 1;
    plp.frame_interval = 1;
    mp.comp0.bandwidth = 4;
    mp.comp0.fft_mode = 1;
    mp.comp0.guard_interval = 1;
    mp.comp0.pilot_pattern = 4;
    mp.comp0.bwt_ext = 0;
    mp.comp0.num_plps = 1;
    mp.comp0.plps = &plp;
    const float snr = 20.0f;
    const Playback clean = SigNoisyPlayback(&dvbt2_modulator, mp, 4000, 200.0f, 3000.0f);
    const Playback play = SigNoisyPlayback(&dvbt2_modulator, mp, 4000, snr, 3000.0f);
    ASSERT_FALSE(play.samples.empty());
    ASSERT_EQ(play.samples.size(), clean.samples.size());
    float mer[2] = {0, 0};
    for (int reference = 0; reference < 2; ++reference) {
        SCOPED_TRACE(reference);
        dvbt2_demod_params dp{};
        sigmd_demod_default_params(dvbt2_demodulator, &dp);
        dp.h.sample_rate = float(play.sampleRate);
        dp.h.sample_format = SIGMD_SAMPLE_CS16;
        dp.bandwidth = 4;
        if (reference) {
            dp.chan_est_mode = 1;
            dp.ref_inputs = 1;
            dp.rate_track_disable = 1;
        }
        sigmd_demod_instance* d = sigmd_demod_open(dvbt2_demodulator, &dp);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(sigmd_demod_plp_open(d, 0, 0, 0), nullptr);
        const size_t write = 16384;
        for (size_t at = 0; at + write <= play.samples.size(); at += write) {
            // the received signal, the path received without noise, the path as sent
            const void* streams[3] = {play.samples.data() + at, clean.samples.data() + at, clean.samples.data() + at};
            sigmd_demod_write(d, reference ? static_cast<const void*>(streams) : play.samples.data() + at, int(write));
        }
        dvbt2_demod_info i{};
        dvbt2_demod_get_info(d, &i);
        const bool valid = i.num_plps == 1 && i.plps[0].mer_valid;
        mer[reference] = valid ? i.plps[0].mer : 0.0f;
        sigmd_free(i.plps);
        sigmd_demod_close(d);
        EXPECT_TRUE(valid);
    }
    EXPECT_LE(mer[1], snr);
    EXPECT_GE(mer[1], snr - 0.5f);
    EXPECT_LE(mer[0], mer[1] + 0.1f);
    EXPECT_GE(mer[0], mer[1] - 0.5f);
    EXPECT_GE(mer[0], snr - 1.0f);
}

namespace {

// Every DVB-T record the library gave the history's refreshes.
std::mutex g_sigDvbtMutex;
std::vector<dvbt_demod_info>* g_sigDvbtSeen = nullptr;

void SigRecordDvbt(sigmd_demod_instance* s, dvbt_demod_info* info)
{
    dvbt_demod_get_info(s, info);
    std::lock_guard<std::mutex> l(g_sigDvbtMutex);
    if (g_sigDvbtSeen != nullptr)
        g_sigDvbtSeen->push_back(*info);
}

int64_t SigCount(const uint32_t w[2])
{
    return int64_t(uint64_t(w[1]) << 32 | w[0]);
}

} // namespace

// Near threshold the rates are the library counters' differences between the oldest and
// the newest record of the window.
TEST(SoftDemodSignalStatsTest, DvbtRatesAreTheCounterDifferencesOverTheWindow)
{
    dvbt_mod_params mp = dvbt_test::ModParams2k();
    const Playback play = SigNoisyPlayback(&dvbt_modulator, mp, 4000, 11.0f, 3000.0f);
    ASSERT_FALSE(play.samples.empty());
    std::vector<dvbt_demod_info> seen;
    g_sigDvbtSeen = &seen;
    SoftDemodLibQueries q = SoftDemodLibraryQueries();
    q.m_DvbT = SigRecordDvbt;
    KvDemodPars pars;
    pars.SetModType(9);
    pars.GetDvbTPars()->m_Bandwidth = 4;
    const auto got = SigPlayAndRead(play, pars, 15, SigRequest({259, 260, 264, 258}), 0, 0, &q);
    std::lock_guard<std::mutex> l(g_sigDvbtMutex);
    g_sigDvbtSeen = nullptr;
    // The window: the last run of locked records, at most 49 of them.
    size_t first = seen.size();
    while (first > 0 && seen[first - 1].tps_locked != 0 && seen.size() - (first - 1) <= 49)
        --first;
    ASSERT_LT(first + 1, seen.size());
    const dvbt_demod_info& o = seen[first];
    const dvbt_demod_info& n = seen.back();
    const int64_t packets = SigCount(n.ts.packets) - SigCount(o.ts.packets);
    const int64_t vitBits = SigCount(n.viterbi.bits) - SigCount(o.viterbi.bits);
    ASSERT_GT(packets, 0);
    ASSERT_GT(vitBits, 0);
    const double berPreRs = double(SigCount(n.ts.rs_corrected_bits) - SigCount(o.ts.rs_corrected_bits)) /
                            (1504.0 * double(packets));
    const double berPreVit = double(SigCount(n.viterbi.bit_errors) - SigCount(o.viterbi.bit_errors)) / double(vitBits);
    const double per = double(SigCount(n.ts.rs_uncorrectable) - SigCount(o.ts.rs_uncorrectable)) / double(packets);
    double v = -1;
    ASSERT_EQ(got[0].m_Result, KVAPI_OK);
    got[0].GetValue(v);
    EXPECT_DOUBLE_EQ(v, berPreRs);
    ASSERT_EQ(got[1].m_Result, KVAPI_OK);
    got[1].GetValue(v);
    EXPECT_DOUBLE_EQ(v, berPreVit);
    EXPECT_GT(v, 0.0);  // near threshold the inner decoder corrects
    ASSERT_EQ(got[2].m_Result, KVAPI_OK);
    got[2].GetValue(v);
    EXPECT_DOUBLE_EQ(v, per);
    ASSERT_EQ(got[3].m_Result, KVAPI_OK);
    got[3].GetValue(v);
    EXPECT_DOUBLE_EQ(v, berPreRs);
}

namespace {

std::vector<dvbs2_demod_info>* g_sigS2Seen = nullptr;

void SigRecordDvbs2(sigmd_demod_instance* s, dvbs2_demod_info* info)
{
    dvbs2_demod_get_info(s, info);
    std::lock_guard<std::mutex> l(g_sigDvbtMutex);
    if (g_sigS2Seen != nullptr)
        g_sigS2Seen->push_back(*info);
}

} // namespace

// DVB-S2 keeps every refresh, locked or not: the window is the last 49 records.
TEST(SoftDemodSignalStatsTest, DvbS2RatesAreTheCounterDifferencesOverTheWindow)
{
    dvbs2_mod_params mp{};
    sigmd_mod_default_params(&dvbs2_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4;
    mp.h.shaping = 0;
    mp.h.sample_rate = {2000000, 1};
    mp.symbol_rate = 1000000;
    mp.pilots = 1;
    mp.pl_scrambling_code = 0;
    Playback play = SigNoisyPlayback(&dvbs2_modulator, mp, 1200, 0.5f, 9590.0f);
    ASSERT_FALSE(play.samples.empty());
    play.sampleRate = 2000000;
    std::vector<dvbs2_demod_info> seen;
    {
        std::lock_guard<std::mutex> l(g_sigDvbtMutex);
        g_sigS2Seen = &seen;
    }
    SoftDemodLibQueries q = SoftDemodLibraryQueries();
    q.m_DvbS2 = SigRecordDvbs2;
    KvDemodPars pars;
    pars.SetModType(32);
    pars.GetDvbS2Pars()->m_SymRate = 1000000;
    const auto got = SigPlayAndRead(play, pars, 12, SigRequest({278, 270, 257, 512}), -1, 0, &q);
    std::lock_guard<std::mutex> l(g_sigDvbtMutex);
    g_sigS2Seen = nullptr;
    ASSERT_GE(seen.size(), 2u);
    const dvbs2_demod_info& o = seen[seen.size() > 49 ? seen.size() - 49 : 0];
    const dvbs2_demod_info& n = seen.back();
    const int64_t frames = n.fec.frames - o.fec.frames;
    const int64_t bits = n.fec.data_bits - o.fec.data_bits;
    ASSERT_GT(frames, 0);
    ASSERT_GT(bits, 0);
    double v = -1;
    ASSERT_EQ(got[0].m_Result, KVAPI_OK);
    got[0].GetValue(v);
    EXPECT_DOUBLE_EQ(v, double(n.fec.frames_failed - o.fec.frames_failed) / double(frames));
    EXPECT_GT(v, 0.0);  // at 0.5 dB some frames stay uncorrected
    ASSERT_EQ(got[1].m_Result, KVAPI_OK);
    got[1].GetValue(v);
    EXPECT_DOUBLE_EQ(v, double(n.fec.raw_bit_errors - o.fec.raw_bit_errors) / double(bits));
    ASSERT_EQ(got[2].m_Result, KVAPI_OK);
    got[2].GetValue(v);
    EXPECT_DOUBLE_EQ(v, double(n.fec.corrected_bits - o.fec.corrected_bits) / double(bits));
    EXPECT_EQ(got[3].m_Result, KVAPI_OK);
}
