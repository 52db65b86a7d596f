// Prepared library parameters through the library's own modulator and demodulator: the
// indexed TS comes back gap-free and byte-exact, at the rate the parameters give.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "Demod/ModcodTable.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"
#include "Modulation/TsSplitter.h"
#include "modulation/TsSplitterInput.h"
#include "core/utils.h"
#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "dvbs/dvbs_dec.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_mux.h"
#include "stream/bbframe_ts.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"
#include "dab/dab_dec.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt2/dvbt2_dec.h"
#include "isdbt/isdbt_dec.h"
#include "isdbt/isdbt_mod.h"
#include "vsb/atsc_dec.h"
#include "j83b/qamb_dec.h"
#include "mod/multi_mod.h"
#include "mod/sigmd_mod.h"
#include "support/TsPackets.h"
#include "S2MisLoop.h"
#include "../../sigmd/dab/DabTestUtil.h"
#include "support/LoopRecords.h"

using namespace Kvapi;

namespace {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using DemodHandle = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

// The context of both callbacks in a loopback: samples leave the modulator through OnSamples into
// demod, and decoded packets return through OnPacket. The demod pointer is borrowed from a handle
// and must be set before anything is fed. The tests read the results straight after the last
// write, without waiting.
struct Loop
{
    std::vector<std::vector<uint8_t>> packets;
    int flagged = 0;
    int64_t samples = 0;
    sigmd_demod_instance* demod = nullptr;
    // Bytes in one complex sample: 4 for 16-bit I/Q, 8 for float pairs. It has to match the
    // modulator's output format, or the sample count and the durations derived from it are wrong.
    int sampleBytes = 4;

    // Keeps a copy of the packet whether or not it is flagged. Flags are only counted here, and
    // ExpectIndexedRun insists on a count of zero.
    static void OnPacket(void* opaque, int, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* l = static_cast<Loop*>(opaque);
        l->packets.emplace_back(data, data + length);
        l->flagged += flag != 0;
    }
    // Counts before passing on, so samples covers what the modulator produced, including the part
    // the receiver needs to lock.
    static void OnSamples(void* opaque, const void* data, int length, const void*)
    {
        auto* l = static_cast<Loop*>(opaque);
        l->samples += length / l->sampleBytes;
        sigmd_demod_write(l->demod, data, length);
    }
};

// The position in the indexed stream that the packet itself carries. Tests that give two inputs
// different parts of the stream use it to tell them apart.
uint32_t IndexOf(const std::vector<uint8_t>& p)
{
    return kvtest::IndexedPacketIndex(p.data());
}

/// The packets are one gap-free run of the indexed stream, byte-exact.
void ExpectIndexedRun(const Loop& l, size_t minCount)
{
    // The comparison below sees bytes alone, so packets the demodulator flagged are ruled out
    // separately.
    EXPECT_EQ(l.flagged, 0);
    ExpectIndexedPackets(l.packets, minCount);
}

/// Writes the indexed stream in blocks until `bytes` went in.
void Feed(sigmd_mod_handle* mod, int64_t bytes)
{
    // Rounds up to whole packets with at least one to spare: 1880 bytes, exactly ten packets,
    // become eleven.
    const int64_t packets = bytes / 188 + 1;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(static_cast<uint32_t>(packets));
    // Blocks are 64 packets, or 12032 bytes, and the last may be shorter. The modulator must take
    // each block whole, so this suits single-input modulators; tests with two inputs run their own
    // loop. A refused block ends Feed but not the calling test, whose own checks then see a
    // shorter stream.
    for (size_t at = 0; at < ts.size(); at += 188 * 64) {
        const int n = static_cast<int>(std::min<size_t>(188 * 64, ts.size() - at));
        ASSERT_EQ(sigmd_mod_write(mod, 0, ts.data() + at, n), n);
    }
}

} // namespace

// Follows the pattern of the other tests here: set the parameters, prepare the block, open the
// receiver, hang the callbacks in the block, open the modulator and feed it.
TEST(ModParsLoopbackTest, DvbTFromExtraParametersAlone)
{
    // 8 MHz, QPSK, rate 1/2, guard 1/32, native interleaver, 2K.
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(9, 0, 4 + 0x10 + 0x100 + 0x2000 + 0x10000, -1, nullptr), KVAPI_OK);
    ASSERT_EQ(mp.m_Data.CheckValidity(), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    const KvFraction fs = mp.GetLibSampleRate();
    ASSERT_EQ(fs, KvFraction(64000000, 7));
    EXPECT_EQ(mp.GetBandwidth(), 8000000);
    // In one symbol 1512 data carriers of 2 bits at rate 1/2 give 1512 bits, of which 188/204 are
    // transport stream. A symbol lasts 2048 + 64 = 2112 samples at 64/7 MHz, so the rate is about
    // 6.03 Mbit/s.
    const KvFraction ts = mp.GetTsRate(0);
    EXPECT_EQ(ts, KvFraction(int64_t(1512) * 2 * 188 * 64000000, int64_t(2) * 204 * 2112 * 7));  // 4.98 Mbit/s
    // Remembered so the end of the test can show that the rate queries and the use of the block
    // caused no further translation.
    const int calls = mp.TranslationCount();

    // The order of declaration matters: locals are destroyed in reverse, so the modulator closes
    // while the demodulator is still open, and both close while the loop still exists.
    Loop loop;
    dvbt_demod_params dp{};
    sigmd_demod_default_params(dvbt_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &loop;
    dp.h.write_cb = Loop::OnPacket;
    DemodHandle demod(sigmd_demod_open(dvbt_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
    loop.demod = demod.get();

    // The prepared block starts with the common header, which is what allows this cast for
    // different modulator classes. Preparation leaves the sink to the caller, who must fill it in
    // before opening the modulator.
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &loop;
    h->write_cb = Loop::OnSamples;
    ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    const int frames = 8;
    // 68 symbols of 2112 samples at 64/7 MHz last about 15.7 ms.
    const double frameSeconds = 68.0 * 2112 / fs.ToDouble();
    // A frame holds 68 * 1512 / (204 * 8) = 63 packets, so eight frames take about 504. Only 100
    // must come back, which leaves room for the receiver's lock.
    Feed(mod.get(), static_cast<int64_t>(frames * frameSeconds * ts.ToDouble() / 8));
    ExpectIndexedRun(loop, 100);
    // What went out over whole frames is what the TS rate says went in.
    const double seconds = static_cast<double>(loop.samples) / fs.ToDouble();
    // The output may differ by about one frame, since input that does not complete a frame stays
    // in the modulator.
    EXPECT_NEAR(seconds, frames * frameSeconds, frameSeconds * 1.01);
    EXPECT_EQ(mp.TranslationCount(), calls) << "no query prepared the parameters again";
}

TEST(ModParsLoopbackTest, DvbSBySymbolRateAndByTsRate)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-S demodulator needs AVX2 with FMA";
    // The same signal is described from either end: one pass gives the symbol rate and derives the
    // TS rate, the other goes the opposite way. Both must arrive at the same pair.
    for (const bool byTsRate : {false, true}) {
        SCOPED_TRACE(byTsRate ? "TS rate" : "symbol rate");
        ModPars mp;
        ASSERT_EQ(mp.SetModControl(0, 0, 0, -1, nullptr), KVAPI_OK);  // rate 1/2
        // One million symbols of 2 bits at rate 1/2, times 188/204, is about 921569 bit/s. Kept as
        // a fraction, it leads back to exactly 1000000 symbols per second; a rounded rate would
        // not.
        const KvFraction wanted(int64_t(1000000) * 2 * 188, 2 * 204);
        if (byTsRate)
            mp.SetTsRate(wanted);
        else
            mp.SetSymbolRate(1000000);
        ASSERT_EQ(mp.m_Data.CheckValidity(), KVAPI_OK);
        EXPECT_EQ(mp.GetSymbolRate(), KvFraction(1000000, 1));
        EXPECT_EQ(mp.GetTsRate(0), wanted);
        ModLibPars* lib = mp.GetLibPars();
        ASSERT_NE(lib, nullptr);
        // The engine shapes DVB-S itself at a rate of its choosing; do the same here.
        auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
        // These changes come after GetLibPars has prepared the block and before the modulator is
        // opened from it.
        h->output_format = SIGMD_FMT_CF32;
        h->shaping = 1;
        h->level = 1.0f;
        // 2.5 samples per symbol at 1 Msymbol/s. The receiver below must be given the same rate.
        h->sample_rate = {2500000, 1};

        Loop loop;
        // The output was switched to float pairs above, so a sample is 8 bytes instead of the
        // default 4.
        loop.sampleBytes = 8;
        dvbs_demod_params dp{};
        sigmd_demod_default_params(dvbs_demodulator, &dp);
        dp.h.sample_rate = 2500000.0f;
        dp.h.opaque = &loop;
        dp.h.write_cb = Loop::OnPacket;
        dp.symbol_rate = 1000000;
        dp.code_rate = 0;
        DemodHandle demod(sigmd_demod_open(dvbs_demodulator, &dp));
        ASSERT_TRUE(demod);
        loop.demod = demod.get();
        h->opaque = &loop;
        h->write_cb = Loop::OnSamples;
        ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
        ASSERT_TRUE(mod);
        // 87500 + 112800 = 200300 bytes, which Feed rounds up to 1066 packets or about 1.7 seconds
        // of signal. The 300 required leave the rest for the receiver's lock.
        Feed(mod.get(), 700000 / 8 + 600 * 188);
        ExpectIndexedRun(loop, 300);
    }
}

// The library shapes J.83 and ATSC signals for a device without a hardware modulator.
TEST(ModParsLoopbackTest, QamAnnexAAndAtscShapedByTheLibrary)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the single-carrier demodulators need AVX2 with FMA";
    // Each row gives the modulation type, its two extra parameters and the length of signal to
    // send. The type and the first parameter also choose the receiver further down, so a new row
    // needs a matching branch there.
    const struct
    {
        const char* what;
        int type, x0, x1;
        double seconds;
    } cases[] = {{"64-QAM annex A", 6, 2, 0, 0.25}, {"8-VSB", 10, 0, 64, 0.25}, {"64-QAM annex B", 6, 3, 0, 0.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModPars mp;
        // Set before the modulation, because the device decides who shapes the signal;
        // UsesLibShaping is checked below to confirm the choice.
        mp.m_HwTypeNumber = 5807;
        ASSERT_EQ(mp.SetModControl(c.type, c.x0, c.x1, -1, nullptr), KVAPI_OK);
        ASSERT_EQ(mp.m_Data.CheckValidity(), KVAPI_OK);
        ASSERT_TRUE(mp.UsesLibShaping());
        ModLibPars* lib = mp.GetLibPars();
        ASSERT_NE(lib, nullptr);
        const KvFraction fs = mp.GetLibSampleRate();
        // A zero denominator means there is no rate, and the divisions below depend on one.
        ASSERT_NE(fs.m_den, 0);
        const KvFraction ts = mp.GetTsRate(0);
        ASSERT_GT(ts, KvFraction(0, 1));

        Loop loop;
        // Left empty until the branch for this row's standard opens it, and declared outside the
        // branches so that the receiver lives to the end of the pass.
        DemodHandle demod;
        if (c.type == 10) {
            // 8-VSB has 4500000 / 286 * 684, about 10762238, symbols per second with 2 net bits
            // each. Of these 188/208 and 312 of 313 segments carry transport stream, which gives
            // 19392658 bit/s.
            EXPECT_EQ(ts.Round(), 19392658);
            atsc_demod_params dp{};
            sigmd_demod_default_params(atsc_demodulator, &dp);
            dp.h.sample_rate = static_cast<float>(fs.ToDouble());
            dp.h.sample_format = SIGMD_SAMPLE_CS16;
            dp.h.opaque = &loop;
            dp.h.write_cb = Loop::OnPacket;
            dp.vsb_mode = 0;
            dp.start_delay_ms = 2;
            demod.reset(sigmd_demod_open(atsc_demodulator, &dp));
        } else if (c.x0 == 3) {
            EXPECT_EQ(mp.GetSymbolRate(), KvFraction(5056941, 1));
            qamb_demod_params dp{};
            sigmd_demod_default_params(qamb_demodulator, &dp);
            dp.h.sample_rate = static_cast<float>(fs.ToDouble());
            dp.h.sample_format = SIGMD_SAMPLE_CS16;
            dp.h.opaque = &loop;
            dp.h.write_cb = Loop::OnPacket;
            dp.qam_type = 0;
            dp.symbol_rate = 5056941;
            demod.reset(sigmd_demod_open(qamb_demodulator, &dp));
        } else {
            // 6875000 symbols of 6 bits, times 188/204, is about 38.01 Mbit/s.
            EXPECT_EQ(ts, KvFraction(int64_t(6875000) * 6 * 188, 204));
            dvbc_demod_params dp{};
            sigmd_demod_default_params(dvbc_demodulator, &dp);
            dp.h.sample_rate = static_cast<float>(fs.ToDouble());
            dp.h.sample_format = SIGMD_SAMPLE_CS16;
            dp.h.opaque = &loop;
            dp.h.write_cb = Loop::OnPacket;
            dp.symbol_rate = 6875000;
            dp.roll_off = 0.15f;
            dp.constellation = 2;
            demod.reset(sigmd_demod_open(dvbc_demodulator, &dp));
        }
        ASSERT_TRUE(demod);
        loop.demod = demod.get();
        auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
        h->opaque = &loop;
        h->write_cb = Loop::OnSamples;
        ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
        ASSERT_TRUE(mod);
        // A quarter of a second is far more than the 200 packets asked for: annex A at 38.01
        // Mbit/s sends about 6300.
        Feed(mod.get(), static_cast<int64_t>(c.seconds * ts.ToDouble() / 8));
        ExpectIndexedRun(loop, 200);
        // Ten milliseconds of slack cover what the modulator still holds when the input ends.
        EXPECT_NEAR(static_cast<double>(loop.samples) / fs.ToDouble(), c.seconds, 0.01);
    }
}

namespace {

// Like Loop, but for a signal with several PLPs: the modulator has one sample output, and the
// receiver hands out packets under the id each PLP was opened with. Flags are counted over all ids
// together.
struct T2Loop
{
    std::map<int, std::vector<std::vector<uint8_t>>> packets;  ///< by output id
    int flagged = 0;
    sigmd_demod_instance* demod = nullptr;

    static void OnPacket(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* l = static_cast<T2Loop*>(opaque);
        l->packets[id].emplace_back(data, data + length);
        l->flagged += flag != 0;
    }
    static void OnSamples(void* opaque, const void* data, int length, const void*)
    {
        sigmd_demod_write(static_cast<T2Loop*>(opaque)->demod, data, length);
    }
};

} // namespace

TEST(ModParsLoopbackTest, DvbT2WithTwoPlps)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    KvDvbT2Pars rec = kvtest::LoopShortT2Record(2, false);
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);
    // The frame length is taken from the record itself, so the rate check below does not rest on
    // the block that ModPars prepares.
    KvDvbT2ParamInfo info{};
    ASSERT_EQ(rec.GetParamInfo(&info), KVAPI_OK);

    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &rec), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(mp.GetLibStreamCount(), 2);
    const KvFraction fs = mp.GetLibSampleRate();
    ASSERT_EQ(fs, KvFraction(64000000, 7));
    EXPECT_EQ(mp.GetBandwidth(), 8000000);
    // Index s of the rate is also the modulator input that PLP is fed through.
    const KvFraction rate[2] = {mp.GetTsRate(0), mp.GetTsRate(1)};
    ASSERT_GT(rate[0], KvFraction(0, 1));
    EXPECT_EQ(rate[0], rate[1]);
    // Whole frames carry whole FEC blocks: 5 blocks of 16K 1/2 a frame, less the headers.
    const double frameSeconds = info.m_FrameSamples / fs.ToDouble();
    // Each block carries 7032 / 8 - 10 = 869 bytes, so five give 34760 bits a frame. Sync bytes
    // are not transmitted, so 187 bytes on air stand for 188 of transport stream, and the rate
    // counts 34760 * 188 / 187, about 34946 bits a frame.
    EXPECT_NEAR(rate[0].ToDouble() * frameSeconds, (7032 / 8 - 10) * 8.0 * 5 * 188 / 187, 1e-6);

    T2Loop loop;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &loop;
    dp.h.write_cb = T2Loop::OnPacket;
    DemodHandle demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    // PLPs 1 and 2 are delivered under ids 101 and 102. These ids are the keys of loop.packets,
    // kept different from the PLP numbers so the two cannot be confused.
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 102, 2, 0));
    loop.demod = demod.get();
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &loop;
    h->write_cb = T2Loop::OnSamples;
    ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);

    const int frames = 14;
    // About 23.2 packets go into a frame for each PLP, so 14 frames need 325 and a fraction,
    // rounded up to 326.
    const auto packets = static_cast<uint32_t>(frames * frameSeconds * rate[0].ToDouble() / 8 / 188) + 1;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(packets);
    size_t at[2] = {0, 0};
    // The inputs take turns with at most 8 packets each, because both PLPs share the frames and
    // one cannot run far ahead of the other. The modulator may take less than offered, even
    // nothing, and the position moves only by what it took. The limit on rounds ends the loop if
    // neither input advances.
    for (int rounds = 0; (at[0] < ts.size() || at[1] < ts.size()) && rounds < 100000; rounds++)
        for (int s = 0; s < 2; s++) {
            if (at[s] >= ts.size())
                continue;
            const int n = static_cast<int>(std::min<size_t>(188 * 8, ts.size() - at[s]));
            const int taken = sigmd_mod_write(mod.get(), s, ts.data() + at[s], n);
            ASSERT_GE(taken, 0);
            at[s] += static_cast<size_t>(taken);
        }
    ASSERT_EQ(at[0], ts.size());
    EXPECT_EQ(loop.flagged, 0);
    for (int id : {101, 102}) {
        SCOPED_TRACE(id);
        // Wrapped in a Loop only to reuse the check for a single stream. Its own flag count stays
        // zero, which is why the count over both PLPs is tested above.
        Loop one;
        one.packets = loop.packets[id];
        ExpectIndexedRun(one, 40);
    }
}

TEST(ModParsLoopbackTest, DvbS28PskFromExtraParameters)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-S2 demodulator needs AVX2 with FMA";
    // 8PSK 2/3, normal frames, no pilots, at 1 Msymbol/s.
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(33, 1, 0, 0, nullptr), KVAPI_OK);
    mp.SetSymbolRate(1000000);
    ASSERT_EQ(mp.m_Data.CheckValidity(), KVAPI_OK);
    // The expected value is 1000000 * 42960 / 21690, about 1.98 Mbit/s. Pilots would add symbols
    // to the divisor, so this holds for frames without them.
    const KvFraction ts = mp.GetTsRate(0);
    // A normal 2/3 frame: 43040 data bits less the 80-bit header, in 64800 / 3 symbols and
    // its header slot.
    EXPECT_EQ(ts, KvFraction(int64_t(1000000) * (43040 - 80), 21600 + 90));
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->output_format = SIGMD_FMT_CF32;
    h->shaping = 1;
    h->level = 1.0f;
    h->sample_rate = {2500000, 1};

    Loop loop;
    // Follows from the switch to float pairs in the block above; the duration check at the end
    // divides by it.
    loop.sampleBytes = 8;
    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.sample_rate = 2500000.0f;
    dp.h.opaque = &loop;
    dp.h.write_cb = Loop::OnPacket;
    dp.symbol_rate = 1000000;
    DemodHandle demod(sigmd_demod_open(dvbs2_demodulator, &dp));
    ASSERT_TRUE(demod);
    loop.demod = demod.get();
    h->opaque = &loop;
    h->write_cb = Loop::OnSamples;
    ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    // 1.4 seconds at 1.98 Mbit/s is about 1844 packets.
    Feed(mod.get(), static_cast<int64_t>(1.4 * ts.ToDouble() / 8));
    ExpectIndexedRun(loop, 200);
    EXPECT_NEAR(static_cast<double>(loop.samples) / 2500000.0, 1.4, 0.05);
}

namespace {

/// Shifts each block of 16-bit I/Q pairs by a fixed frequency on its way to the receiver.
struct ShiftLoop : Loop
{
    // Radians per sample, with the sign opposite to the channel's offset so that the channel lands
    // on zero frequency.
    double phaseStep = 0;
    // Carried from one block to the next. Starting again at zero in each call would put a phase
    // jump at every block boundary.
    double phase = 0;
    std::vector<float> shifted;

    // Multiplies each pair by a rotating unit vector: (re + j im) * (c + j d). The input is 16-bit
    // pairs of 4 bytes and the output float pairs of 8, so the receiver has to be opened for CF32.
    static void OnShiftedSamples(void* opaque, const void* data, int length, const void*)
    {
        auto* l = static_cast<ShiftLoop*>(opaque);
        const auto* s = static_cast<const int16_t*>(data);
        const int n = length / 4;
        // The buffer is a member, so its memory is reused between calls. It holds two floats for
        // each pair.
        l->shifted.resize(static_cast<size_t>(2 * n));
        for (int i = 0; i < n; i++) {
            const double c = std::cos(l->phase), d = std::sin(l->phase);
            const double re = s[2 * i], im = s[2 * i + 1];
            l->shifted[2 * static_cast<size_t>(i)] = static_cast<float>(re * c - im * d);
            l->shifted[2 * static_cast<size_t>(i) + 1] = static_cast<float>(re * d + im * c);
            // Keeps the angle within one turn, so the precision of the sum does not fall as the
            // run gets longer. The sign of a negative step is preserved.
            l->phase = std::fmod(l->phase + l->phaseStep, 2 * M_PI);
        }
        // Counted in pairs directly, so sampleBytes plays no part in this path.
        l->samples += n;
        sigmd_demod_write(l->demod, l->shifted.data(), n * 8);
    }
};

} // namespace

TEST(ModParsLoopbackTest, TwoDvbTChannelsSideBySide)
{
    // Two 8 MHz channels 8 MHz apart, QPSK 1/2, 2K; each is received on its own.
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(9, 0, 4 + 0x10 + 0x100 + 0x2000 + 0x10000, -1, nullptr), KVAPI_OK);
    // Turns the single DVB-T setting into two equal channels. The block then belongs to
    // multi_modulator and takes two input streams, while GetTsRate(0) remains the rate of one
    // channel.
    ASSERT_EQ(mp.SetMultiModConfig(2, 8000000), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(lib->m_pClass, &multi_modulator);
    const KvFraction fs = mp.GetLibSampleRate();
    // Two channels of 8 MHz side by side need a sample rate above 16 MHz.
    ASSERT_GT(fs, KvFraction(16000000, 1)) << fs.ToDouble();
    const KvFraction ts = mp.GetTsRate(0);
    EXPECT_EQ(ts, KvFraction(int64_t(1512) * 2 * 188 * 64000000, int64_t(2) * 204 * 2112 * 7));
    EXPECT_EQ(mp.GetLibStreamCount(), 2);

    // Each pass opens a new modulator and receiver from the same block and sends both channels
    // again; only the shift before the receiver changes.
    for (const int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        ShiftLoop loop;
        // The channels lie 4 MHz either side of the centre. For channel 0 the offset is negative,
        // so the step is positive and moves the signal up by 4 MHz.
        const double offset = channel == 0 ? -4000000.0 : 4000000.0;
        loop.phaseStep = -2 * M_PI * offset / fs.ToDouble();
        dvbt_demod_params dp{};
        sigmd_demod_default_params(dvbt_demodulator, &dp);
        dp.h.sample_rate = static_cast<float>(fs.ToDouble());
        dp.h.sample_format = SIGMD_SAMPLE_CF32;
        dp.h.opaque = &loop;
        // OnPacket reads opaque as a Loop although a ShiftLoop is passed. That relies on Loop
        // being the first and only base, without virtual functions in the derived type.
        dp.h.write_cb = Loop::OnPacket;
        DemodHandle demod(sigmd_demod_open(dvbt_demodulator, &dp));
        ASSERT_TRUE(demod);
        ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
        loop.demod = demod.get();
        auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
        h->opaque = &loop;
        h->write_cb = ShiftLoop::OnShiftedSamples;
        ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
        ASSERT_TRUE(mod);
        // Each channel its own part of the indexed stream, block by block.
        const double frameSeconds = 68.0 * 2112 * 7 / 64000000.0;
        const int64_t bytes = static_cast<int64_t>(8 * frameSeconds * ts.ToDouble() / 8);
        const uint32_t count = static_cast<uint32_t>(bytes / 188 + 1);
        // Far beyond the roughly 505 packets a channel sends, so an index of 20000 or more can
        // only come from the second input.
        constexpr uint32_t kSecondBase = 20000;
        const std::vector<uint8_t> all = kvtest::IndexedPackets(kSecondBase + count);
        const uint8_t* in[2] = {all.data(), all.data() + size_t(188) * kSecondBase};
        const size_t length = size_t(188) * count;
        size_t at[2] = {0, 0};
        // Both inputs are fed in step, at most 16 packets a turn, since the combined signal needs
        // samples of both channels. Positions advance by what was taken, and the round limit ends
        // a loop that makes no progress.
        for (int rounds = 0; (at[0] < length || at[1] < length) && rounds < 100000; rounds++)
            for (int s = 0; s < 2; s++) {
                if (at[s] >= length)
                    continue;
                const int n = static_cast<int>(std::min<size_t>(188 * 16, length - at[s]));
                const int taken = sigmd_mod_write(mod.get(), s, in[s] + at[s], n);
                ASSERT_GE(taken, 0);
                at[s] += static_cast<size_t>(taken);
            }
        ASSERT_FALSE(loop.packets.empty());
        // The first packet shows whose stream arrived. The run check alone would also accept a
        // clean reception of the wrong channel.
        EXPECT_EQ(IndexOf(loop.packets[0]) >= kSecondBase, channel == 1);
        ExpectIndexedRun(loop, 100);
    }
}

// Two services cut out of one transport stream by the splitter go out as the two PLPs and
// come back from the receiver as the splitter made them, byte for byte.
TEST(ModParsLoopbackTest, SplitServicesAsTwoPlps)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    using namespace sptest;
    KvDvbT2Pars rec = kvtest::LoopShortT2Record(2, false);
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(11, -1, -1, -1, &rec), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);

    // Each repetition's video packets carry its number, so a run can be placed only once.
    std::vector<SpPacket> in;
    for (int rep = 0; rep < 8; rep++)
        for (SpPacket p : SpInput()) {
            // Byte 4 takes the repetition and byte 5 the low eight bits of the position in the
            // input, so packet 300 gets 44. Other PIDs are left as they are.
            if (TsPid(p.data()) == SpVideoPid(0) || TsPid(p.data()) == SpVideoPid(1))
                p[4] = uint8_t(rep), p[5] = uint8_t(in.size());
            in.push_back(p);
        }
    std::vector<std::vector<uint8_t>> split[2];
    // Each service has a splitter of its own, but both read the same input. Output k later feeds
    // modulator input k and is what PLP k + 1 must return.
    for (int k = 0; k < 2; k++) {
        TsSplitter sp;
        SpConfigure(sp, k, false, 11);
        for (const SpPacket& p : SpSplit(sp, in))
            split[k].emplace_back(p.begin(), p.end());
    }

    T2Loop loop;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = static_cast<float>(mp.GetLibSampleRate().ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &loop;
    dp.h.write_cb = T2Loop::OnPacket;
    DemodHandle demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 102, 2, 0));
    loop.demod = demod.get();
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &loop;
    h->write_cb = T2Loop::OnSamples;
    ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    // Positions count packets here, not bytes. Both run to in.size(), so the loop depends on each
    // splitter giving one packet for each packet it reads.
    size_t at[2] = {0, 0};
    for (int rounds = 0; (at[0] < in.size() || at[1] < in.size()) && rounds < 100000; rounds++)
        for (int s = 0; s < 2; s++)
            if (at[s] < in.size()) {
                const int taken = sigmd_mod_write(mod.get(), s, split[s][at[s]].data(), 188);
                ASSERT_GE(taken, 0);
                // Moves on only when the whole packet was taken; otherwise the same packet is
                // offered again in the next round.
                at[s] += taken == 188 ? 1 : 0;
            }
    ASSERT_EQ(at[0], in.size());
    EXPECT_EQ(loop.flagged, 0);
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const auto& got = loop.packets[101 + k];
        // Also keeps the search below from succeeding on an empty or very short run.
        ASSERT_GT(got.size(), in.size() / 2);
        // The received packets are one run of the splitter's output.
        size_t from = 0;
        // Slides the received run along the splitter's output until it fits. With 10 packets
        // received of 16, positions 0 to 6 are tried; without a match it stops at 7, and 7 + 10 >
        // 16 fails the check after the loop.
        while (from + got.size() <= split[k].size() &&
               !std::equal(got.begin(), got.end(), split[k].begin() + long(from)))
            from++;
        EXPECT_LE(from + got.size(), split[k].size()) << "no run of the splitter's output";
    }
}

TEST(ModParsLoopbackTest, DvbC2FromItsRecord)
{
    // One type-1 data slice with one PLP (64-QAM 4/5, 64800), L1 time interleaving mode 1, in
    // a C2 system one L1 block wide.
    KvDvbC2Pars rec = kvtest::LoopOneBlockC2Record();
    // A reference into the record, so the changes below alter the record that is handed to
    // ModPars.
    KvDvbC2DSlicePars& slice = rec.m_DSlices[0];
    slice.m_Type = 0;
    slice.m_ConstConf = false;
    KvDvbC2PlpPars plp;
    // The id 5 returns twice below: in the prepared block, and as the PLP the receiver opens under
    // output id 100.
    plp.Init(5);
    plp.m_Ccm = 0;
    plp.m_Hem = false;
    plp.m_FecType = 1;
    plp.m_Constellation = 2;
    plp.m_CodeRate = 3;
    slice.m_Plps = {plp};
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);

    ModPars mp;
    ASSERT_EQ(mp.SetModControl(52, -1, -1, -1, &rec), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(lib->m_pClass, &dvbc2_modulator);
    const KvFraction fs = mp.GetLibSampleRate();
    ASSERT_EQ(fs, KvFraction(64000000, 7));
    EXPECT_EQ(mp.GetBandwidth(), 8000000);
    // Reads the block back to show that the record's values arrived there, before any signal is
    // made from them.
    const auto* block = static_cast<const dvbc2_params*>(lib->m_pPars);
    ASSERT_EQ(block->nb_dslices, 1);
    ASSERT_EQ(block->dslices[0].nb_plps, 1);
    EXPECT_EQ(block->dslices[0].plps[0].plp_id, 5);
    EXPECT_EQ(block->dslices[0].tune_pos, 71);
    EXPECT_EQ(block->l1_ti_mode, 1);
    EXPECT_EQ(block->network_id, 0x0C02);

    // Collects the output as one run of bytes instead of packets, whatever the size of the pieces
    // the receiver delivers. It is cut into packets after the run.
    struct C2Loop
    {
        std::vector<uint8_t> ts;
        sigmd_demod_instance* demod = nullptr;
        int64_t samples = 0;
    } loop;
    dvbc2_demod_params dp;
    sigmd_demod_default_params(dvbc2_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &loop;
    // A lambda without captures converts to the plain function pointer the library wants, so its
    // state has to come through the opaque pointer.
    dp.h.write_cb = [](void* o, int, const uint8_t* data, int length, int, const time_stamp*) {
        auto* l = static_cast<C2Loop*>(o);
        l->ts.insert(l->ts.end(), data, data + length);
    };
    dp.rate_track_disable = 1;
    DemodHandle demod(sigmd_demod_open(dvbc2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 100, 5, 0));
    loop.demod = demod.get();

    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &loop;
    h->write_cb = [](void* o, const void* data, int length, const void*) {
        auto* l = static_cast<C2Loop*>(o);
        l->samples += length / 4;
        sigmd_demod_write(l->demod, data, length);
    };
    ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    const KvFraction ts = mp.GetTsRate(0);
    ASSERT_GT(ts.ToDouble(), 20e6);
    // Four C2 frames of 448 data symbols, 4096 + 32 samples each.
    const double frameSeconds = (448.0 + 1) * (4096 + 32) / fs.ToDouble();
    // A frame is 449 * 4128 = 1853472 samples, about 0.203 seconds. Four of them at more than 20
    // Mbit/s hold over 10000 packets, against the 1000 that must come back.
    Feed(mod.get(), static_cast<int64_t>(4 * frameSeconds * ts.ToDouble() / 8));
    dvbc2_demod_info info;
    dvbc2_demod_get_info(demod.get(), &info);
    EXPECT_EQ(+info.state, 3) << "samples " << loop.samples << " TS " << loop.ts.size();

    Loop got;
    // Cutting at multiples of 188 is right only if the output starts on a packet boundary and is
    // whole; the packet comparison below would show a shifted start.
    ASSERT_EQ(loop.ts.size() % 188, 0u);
    for (size_t at = 0; at < loop.ts.size(); at += 188)
        got.packets.emplace_back(loop.ts.begin() + static_cast<std::ptrdiff_t>(at),
                                 loop.ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
    ExpectIndexedRun(got, 1000);
    EXPECT_GT(loop.samples, 0);
}

namespace {

/// The multiplexer's broadcast TS into the modulator, the samples into the receiver.
struct IsdbtLoop : Loop
{
    // Borrowed like demod, and set once the modulator is open, which must be before the first
    // write to the multiplexer.
    sigmd_mod_handle* mod = nullptr;
    int written = 0;

    // The multiplexer's output callback. Its packets must be taken at once, as nothing here would
    // offer them again; only those accepted are counted.
    static void ToModulator(void* context, const uint8_t* packet, int length)
    {
        auto* l = static_cast<IsdbtLoop*>(context);
        ASSERT_EQ(sigmd_mod_write(l->mod, 0, packet, length), length);
        l->written++;
    }
};

} // namespace

// The record's layers go out in the broadcast TS the multiplexer builds (its IIP carries
// the layer settings) through the block ModPars prepared.
TEST(ModParsLoopbackTest, IsdbtFromItsRecord)
{
    // Mode 1, guard 1/32, 13 segments of one layer, 16-QAM 1/2: 288 + 24 packets a frame.
    KvIsdbtPars rec;
    rec.m_Multiplex = rec.m_ParsFilled = true;
    rec.m_Mode = 1;
    rec.m_Guard = 0;
    rec.m_PartialReception = 0;
    rec.m_InfoPacketPid = 0x1FF0;
    rec.m_Layers[0] = {};
    rec.m_Layers[0].m_NumSegments = 13, rec.m_Layers[0].m_Modulation = 2, rec.m_Layers[0].m_CodeRate = 0;
    rec.m_Layers[0].m_TimeInterleave = 0;
    rec.m_Layers[1].m_NumSegments = rec.m_Layers[2].m_NumSegments = 0;
    // The one PID goes to layer 1, which is m_Layers[0]; the other two layers have no segments.
    rec.m_PidLayers = {{0x100, 1}};
    rec.m_ParXtra0 = (22 << 12) | 0x120 | 13;
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(lib->m_pClass, &isdbt_modulator);
    // The modulator must expect the multiplexer's broadcast TS, not plain packets, and the full 13
    // segments in its one signal.
    const auto* block = static_cast<isdbt_mod_params*>(lib->m_pPars);
    EXPECT_EQ(block->h.input_format, SIGMD_FMT_TS204);
    EXPECT_EQ(block->signal_segments[0], 13);
    const KvFraction fs = mp.GetLibSampleRate();
    ASSERT_EQ(fs, KvFraction(512000000, 63));

    IsdbtLoop loop;
    isdbt_demod_params dp{};
    sigmd_demod_default_params(isdbt_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &loop;
    dp.h.write_cb = Loop::OnPacket;
    DemodHandle demod(sigmd_demod_open(isdbt_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
    loop.demod = demod.get();
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &loop;
    h->write_cb = Loop::OnSamples;
    ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    loop.mod = mod.get();

    IsdbtMux mux;
    // The multiplexer is set up from the same ModPars as the modulator's block, so the two agree
    // on the frame.
    ASSERT_EQ(mux.Init(&mp, &IsdbtLoop::ToModulator, &loop), KVAPI_OK);
    ASSERT_EQ(mux.PacketsPerFrame(), 1056);
    constexpr int kIsdbtFrames = 10;
    // Below the 288 + 24 = 312 packets the layer carries in a frame, so the multiplexer can keep
    // up with the input.
    constexpr int kIsdbtPerFrame = 280;
    uint32_t next = 0;
    // Eleven frames go in and ten are expected out, 10560 packets, because the multiplexer keeps
    // the last one.
    for (int f = 0; f <= kIsdbtFrames; f++) {
        std::vector<uint8_t> ts;
        for (int i = 0; i < 1056; i++) {
            std::array<uint8_t, 188> p{};
            // The data fills the first 280 slots of each frame, and null packets the other 776.
            if (int(next) < (f + 1) * kIsdbtPerFrame)
                p = kvtest::PidPacket(0x100, next++);
            else
                p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
            ts.insert(ts.end(), p.begin(), p.end());
        }
        ASSERT_EQ(mux.Write(ts.data(), int(ts.size())), KVAPI_OK);
    }
    EXPECT_EQ(loop.written, kIsdbtFrames * 1056);
    EXPECT_EQ(loop.flagged, 0);
    std::vector<uint32_t> got;
    for (const std::vector<uint8_t>& p : loop.packets) {
        ASSERT_EQ(p.size(), 188u);
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid == 0x1FFF || pid == 0x1FF0)  // nulls and the IIP
            continue;
        ASSERT_EQ(pid, 0x100);
        // Rebuilding the packet from the index it carries checks its content without knowing where
        // reception began.
        const uint32_t k = kvtest::PidPacketIndex(p.data());
        const auto want = kvtest::PidPacket(pid, k);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), p.begin())) << k;
        got.push_back(k);
    }
    // After the receiver's lock (about four frames), a gap-free run into the last frames.
    ASSERT_GT(got.size(), size_t(kIsdbtPerFrame * (kIsdbtFrames - 6)));
    // Only the step between neighbours is checked, as the first index depends on when the receiver
    // locked.
    for (size_t k = 1; k < got.size(); k++)
        ASSERT_EQ(got[k], got[k - 1] + 1) << k;
    // After eleven frames next is 3080, so the last packet received must have an index above 2240.
    EXPECT_GT(got.back() + 3 * kIsdbtPerFrame, next);  // the last frame in the multiplexer, one in the receiver
}

// ETI frames of a two-sub-channel ensemble through the DAB block ModPars prepared: each
// sub-channel's bytes come back as the frames carried them.
TEST(ModParsLoopbackTest, DabEtiFrames)
{
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(53, -1, -1, -1, nullptr), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    ASSERT_EQ(lib->m_pClass, &dab_modulator);
    const KvFraction fs = mp.GetLibSampleRate();
    ASSERT_EQ(fs, KvFraction(2048000, 1));

    // Holds the received bytes by output id, one entry for each callback. The comparison at the
    // end takes an entry to be one sub-channel's data of one frame.
    struct DabLoop
    {
        std::map<int, std::vector<std::vector<uint8_t>>> got;
        int flagged = 0;
        sigmd_demod_instance* demod = nullptr;
    } loop;
    dab_demod_params dp;
    sigmd_demod_default_params(dab_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &loop;
    dp.h.write_cb = [](void* o, int id, const uint8_t* data, int length, int flag, const time_stamp*) {
        auto* l = static_cast<DabLoop*>(o);
        l->got[id].emplace_back(data, data + length);
        l->flagged += flag != 0;
    };
    DemodHandle demod(sigmd_demod_open(dab_demodulator, &dp));
    ASSERT_TRUE(demod);
    // UEP 64 kbit/s level 3 and EEP-3A 128 kbit/s.
    const dab_subch_params subs[2] = {{0, 0, 3, 64, 0, 0}, {48, 1, 3, 128, 0, 0}};
    // The ids 100 and 101 follow the order of the ensemble's sub-channels below, so k selects the
    // same one in loop.got and in e.data.
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100 + i, &subs[i]));
    loop.demod = demod.get();

    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &loop;
    h->write_cb = [](void* o, const void* data, int length, const void*) {
        sigmd_demod_write(static_cast<DabLoop*>(o)->demod, data, length);
    };
    ModHandle mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    dab_test::Ensemble e;
    e.mode = 1;
    // These must describe the same sub-channels as the receiver's settings: starts 0 and 48 in
    // both, and sizes in units of 8 bytes. 64 kbit/s over 24 ms is 192 bytes or 24 units, and 128
    // kbit/s is 48.
    e.subs = {{3, 0, 0x12, 24, 0}, {9, 48, 0x22, 48, 0}};
    constexpr int kDabFrames = 56;  // search, lock and the time de-interleaver
    for (int f = 0; f < kDabFrames; f++) {
        // Next also records the sub-channel bytes of the frame in e.data, which is the reference
        // for the comparison.
        const std::vector<uint8_t> eti = e.Next();
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, eti.data(), static_cast<int>(eti.size())),
                  static_cast<int>(eti.size()));
    }
    EXPECT_EQ(loop.flagged, 0);
    for (size_t k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const auto& got = loop.got[100 + static_cast<int>(k)];
        ASSERT_GE(got.size(), 16u);
        size_t start = 0;
        // Frames sent before the receiver locked are missing, so the first entry received is
        // looked up among those sent. If it is not found, start ends at the size, which the next
        // check refuses.
        while (start < e.data.size() && e.data[start][k] != got[0])
            start++;
        ASSERT_LT(start, e.data.size()) << "not a frame's bytes";
        // Makes sure the indexing in the loop below stays within the recorded frames.
        ASSERT_LE(start + got.size(), e.data.size());
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], e.data[start + i][k]) << "CIF " << i;
        // Up to the frames still in the time de-interleaver (15 CIFs) and the filters.
        EXPECT_GE(start + got.size() + 16, e.data.size());
    }
}

// Two transport streams of their own MODCODs through the multi-stream block (the mux's
// framed baseband frames) and the framed-input DVB-S2 block behind it; the receiver's
// baseband frames, split by ISI, give each stream back.
TEST(ModParsLoopbackTest, MultiStreamDvbS2)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-S2 demodulator needs AVX2 with FMA";
    KvDvbS2MisPars rec;
    rec.m_VirtOutput.m_Enabled = true;
    rec.m_VirtOutput.m_DataType = 3;
    rec.m_SymRate = 1000000;
    // The MODCOD is given by number and the rate in bit/s. The order of the rows is the order of
    // the modulator inputs, and the ISI, not the row, identifies a stream at the receiver.
    const struct
    {
        int isi, modcod, rate;
    } streams[2] = {{1, 4, 300000}, {2, 12, 200000}};  // QPSK 1/2 and 8PSK 3/5, normal frames
    for (const auto& st : streams) {
        KvDvbS2MisStream s;
        s.m_Isi = st.isi;
        s.m_TsRate = st.rate;
        KvDvbS2MisModCod m;
        // Translates the MODCOD number into the constellation, code rate and frame size the record
        // wants. The prepared block turns them back into a number, and 12 is checked there.
        ASSERT_EQ(GetModTableEntry(st.modcod, &m.m_Constellation, &m.m_CodeRate, &m.m_FecFrame), KVAPI_OK);
        s.m_ModCods = {m};
        rec.m_Streams.push_back(s);
    }
    rec.m_NumStreams = 2;
    ModPars muxPars;
    ASSERT_EQ(muxPars.SetModControl(37, -1, -1, -1, &rec), KVAPI_OK);
    ASSERT_EQ(muxPars.m_Data.CheckValidity(), KVAPI_OK);
    ModLibPars* muxLib = muxPars.GetLibPars();
    ASSERT_NE(muxLib, nullptr);
    ASSERT_EQ(muxLib->m_pClass, &dvbs2_mux_modulator);
    const auto* muxBlock = static_cast<const dvbs2_mux_params*>(muxLib->m_pPars);
    ASSERT_EQ(muxBlock->stream_count, 2);
    EXPECT_EQ(muxBlock->streams[1].isi, 2);
    EXPECT_EQ(muxBlock->streams[1].modcods[0].modcod, 12);

    // The mux: each stream its own part of the indexed stream, fed in turn.
    std::vector<uint8_t> framed;
    // First half of the chain: the mux block writes its framed output into a byte vector, which is
    // modulated only after the mux has finished.
    auto* mh = static_cast<sigmd_mod_header*>(muxLib->m_pPars);
    mh->opaque = &framed;
    mh->write_cb = [](void* o, const void* data, int length, const void*) {
        const auto* b = static_cast<const uint8_t*>(data);
        static_cast<std::vector<uint8_t>*>(o)->insert(static_cast<std::vector<uint8_t>*>(o)->end(), b, b + length);
    };
    constexpr uint32_t kMisSecondBase = 20000;
    const std::vector<uint8_t> all = kvtest::IndexedPackets(kMisSecondBase + 200);
    // At 300000 and 200000 bit/s the two lengths last about equally long, so neither stream has to
    // go on long after the other has ended. The second fits the 200 packets generated beyond its
    // base.
    const size_t length[2] = {size_t(188) * 280, size_t(188) * 190};  // 1.4 s and 1.43 s
    const uint8_t* in[2] = {all.data(), all.data() + size_t(188) * kMisSecondBase};
    {
        // The inner scope closes the mux before its output is read, so the callback can no longer
        // add to framed.
        ModHandle mux(sigmd_mod_open(muxLib->m_pClass, muxLib->m_pPars));
        ASSERT_TRUE(mux) << sigmd_last_error()->field << ": " << sigmd_last_error()->text;
        size_t at[2] = {0, 0};
        // Runs until a full round moves nothing, either because both streams are used up or
        // because neither input accepts more. Some input may therefore remain unsent.
        for (bool more = true; more;) {
            more = false;
            for (int s = 0; s < 2; s++) {
                const size_t n = std::min<size_t>(188 * 4, length[s] - at[s]);
                if (n == 0)
                    continue;
                const int taken = sigmd_mod_write(mux.get(), s, in[s] + at[s], static_cast<int>(n));
                ASSERT_GE(taken, 0);
                at[s] += static_cast<size_t>(taken);
                more = more || taken > 0;
            }
        }
    }
    ASSERT_GT(framed.size(), 20000u);

    std::vector<std::vector<std::vector<uint8_t>>> back;
    // An assertion that fails inside the helper leaves only the helper. Without this wrapper the
    // test would go on to index streams that were never filled.
    ASSERT_NO_FATAL_FAILURE(S2MisStreamsBack(framed, {streams[0].isi, streams[1].isi}, &back));
    for (int s = 0; s < 2; s++) {
        SCOPED_TRACE(s);
        // The second stream starts at packet 20000, so the first index tells whether the
        // receiver's split by ISI gave each stream its own packets.
        EXPECT_EQ(IndexOf(back[s][0]) >= kMisSecondBase, s == 1) << "the other stream";
        ExpectIndexedPackets(back[s], 40);
    }
}
