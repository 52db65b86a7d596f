/*
 * Checks the DTMB modulator from its tables up to whole transmissions. Table tests compare the
 * library's sequences and constellations with fixed values and with the receiver in DtmbRx.h;
 * others cover rates, refused settings, framing and the interleaver's start content. The
 * end-to-end tests write indexed transport packets, collect the frames through a write callback
 * and let the receiver recover the packets, with and without noise. The callbacks reach their
 * collector through the opaque pointer, so the collector has to outlive the modulator. Expected
 * frames are read straight after a write returns, so output has to be delivered within it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "DtmbRx.h"
#include "core/owned.h"
#include "dtmb/dtmb_internal.h"
#include "dtmb/dtmb_mod.h"
#include "mod/sigmd_mod.h"
#include "support/TsPackets.h"

namespace {

// Collects output from either callback as float pairs, so tests handle both sample formats alike.
// The lengths in calls stay in bytes of the original format: a 4200-sample frame is 16800 as int16
// and 33600 as float.
struct Capture {
    std::vector<sigmd_cf32> samples;
    std::vector<int> calls;  // bytes per callback
    int writes_seen = 0;
    std::vector<int> calls_per_write;
};

void CaptureFloat(void* opaque, const void* data, int length, const void*)
{
    auto* c = static_cast<Capture*>(opaque);
    c->calls.push_back(length);
    const auto* p = static_cast<const sigmd_cf32*>(data);
    c->samples.insert(c->samples.end(), p, p + length / 8);
}

// One sample is two int16 values, 4 bytes. A float holds each int16 value exactly, so two captures
// can still be compared bit for bit.
void CaptureInt16(void* opaque, const void* data, int length, const void*)
{
    auto* c = static_cast<Capture*>(opaque);
    c->calls.push_back(length);
    const auto* p = static_cast<const int16_t*>(data);
    for (int i = 0; i < length / 4; ++i)
        c->samples.push_back({static_cast<float>(p[2 * i]), static_cast<float>(p[2 * i + 1])});
}

dtmb_params Defaults()
{
    dtmb_params p;
    sigmd_mod_default_params(&dtmb_modulator, &p);
    return p;
}

using ModPtr = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

// The case tables fill this by position. For example {2, 4, 0, 2, 0, 0, 0} is code rate 0.8,
// 64QAM, the 240-deep interleaver, PN945, no phase change, a single carrier and no pilots.
struct Mode {
    int code_rate, constellation, interleaver_mode, header_mode, pn_phase_change, carrier_mode, dual_pilot;
};

// The receiver is told the mode and does not have to detect it. The level must equal the one the
// modulator is opened with.
dtmb_rx::Config RxConfig(const Mode& m, float level)
{
    dtmb_rx::Config c;
    c.code_rate = m.code_rate;
    c.constellation = m.constellation;
    c.interleaver_mode = m.interleaver_mode;
    c.header_mode = m.header_mode;
    c.pn_phase_change = m.pn_phase_change;
    c.carrier_mode = m.carrier_mode;
    c.dual_pilot = m.dual_pilot;
    c.output_level = level;
    return c;
}

void Apply(dtmb_params& p, const Mode& m)
{
    p.code_rate = m.code_rate;
    p.constellation = m.constellation;
    p.interleaver_mode = m.interleaver_mode;
    p.header_mode = m.header_mode;
    p.pn_phase_change = m.pn_phase_change;
    p.carrier_mode = m.carrier_mode;
    p.dual_pilot = m.dual_pilot;
}

// Indexed by constellation: kT is the FEC blocks in a group, kO the frames that carry them. A
// group is the smallest run that fills whole frames: 32QAM at rate 0.4 takes 5 blocks of 2 packets
// and gives 2 frames.
constexpr int kT[5] = {1, 1, 2, 5, 3}, kO[5] = {2, 1, 1, 2, 1};

// Modulates enough packets for `groups` real groups after the interleaver's delay and
// runs the receiver over every frame; returns the packets sent.
std::vector<uint8_t> RoundTrip(const Mode& m, int groups, float snr_db, dtmb_rx::Receiver& rx, Capture& cap)
{
    dtmb_params p = Defaults();
    Apply(p, m);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 1000.0f;
    p.h.opaque = &cap;
    p.h.write_cb = CaptureFloat;
    // An SNR of 0 or less means a clean run, with neither the multi-output stage nor noise.
    if (snr_db > 0)
        p.h.multi_output = 1;
    ModPtr mod(sigmd_mod_open(&dtmb_modulator, &p));
    // An empty result tells the caller that the modulator did not open.
    if (!mod)
        return {};
    if (snr_db > 0)
        sigmd_mod_set_noise(mod.get(), 0, 1, snr_db, 1);
    // The longest of the 52 branches is 51 * ti cells deep, and a frame carries 3744 / 52 = 72
    // cells per branch. A depth of 240 thus delays by 51 * 240 / 72 = 170 frames, which is 85
    // groups when a group has two; 720 gives 510 frames. The products divide evenly, so nothing is
    // lost to integer division.
    const int ti = m.interleaver_mode == 0 ? 240 : m.interleaver_mode == 1 ? 720 : 0;
    const int delay_groups = 51 * ti * 52 / 3744 / kO[m.constellation];
    // Rate indices 0, 1 and 2 carry 2, 3 and 4 packets per block, so 64QAM at 0.6 needs 3 * 3 = 9
    // packets per group.
    const int packets_per_group = kT[m.constellation] * (2 + m.code_rate);
    const auto ts = kvtest::IndexedPackets(static_cast<uint32_t>((delay_groups + groups) * packets_per_group));
    EXPECT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    const int len = rx.frame_len();
    EXPECT_EQ(cap.samples.size() % len, 0u);
    for (size_t f = 0; f + len <= cap.samples.size(); f += len)
        rx.PushFrame(&cap.samples[f]);
    return ts;
}

TEST(DtmbTables, GeneratedSequencesHoldTheirKnownValues)
{
    // Randomizer, library and receiver.
    uint8_t r[8];
    dtmb_prbs_bytes(r, 8, 0);
    const uint8_t want[8] = {0x03, 0xF6, 0x08, 0x34, 0x30, 0xB8, 0xA3, 0x93};
    EXPECT_EQ(std::memcmp(r, want, 8), 0);
    const auto bits = dtmb_rx::RandomizerBits(64);
    // Bits count from the most significant end of each byte, so bit 0 is the top bit of want[0].
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(bits[i], want[i / 8] >> (7 - i % 8) & 1) << i;

    // PN first words and start states.
    const struct { int mode; uint32_t first; } pn[] = {{0, 0xB0A5E9FE}, {1, 0x80249A6B}, {2, 0xFB946DFF}};
    // Room for the largest case of either dimension: 225 strings in PN420, and 119 bytes for the
    // 945 bits of the longest header.
    static uint8_t strings[225 * 119];
    for (const auto& c : pn) {
        SCOPED_TRACE(c.mode);
        int stride = 0;
        const int count = dtmb_build_pn(strings, c.mode, &stride);
        EXPECT_EQ(count, c.mode == 0 ? 225 : c.mode == 1 ? 1 : 200);
        // The cast keeps the top byte's shift unsigned; as an int, 0xB0 << 24 would not fit.
        const uint32_t got = uint32_t{strings[0]} << 24 | strings[1] << 16 | strings[2] << 8 | strings[3];
        EXPECT_EQ(got, c.first);
        const auto rb = dtmb_rx::PnBits(c.mode, 0);
        uint32_t rx = 0;
        for (int i = 0; i < 32; ++i)
            rx = rx << 1 | rb[i];
        EXPECT_EQ(rx, c.first);
        // Every frame's string is the receiver's phase of the m-sequence.
        for (int f = 0; f < count; f += 37) {
            // The step of 37 samples the strings from start to end: for 225 frames it checks 0, 37
            // and so on up to 222, and for PN595 its single string.
            const auto want_bits = dtmb_rx::PnBits(c.mode, f);
            for (size_t i = 0; i < want_bits.size(); ++i)
                ASSERT_EQ(strings[f * stride + i / 8] >> (7 - i % 8) & 1, want_bits[i]) << f << " " << i;
        }
    }
    const uint32_t s420[4] = {0xB0, 0x61, 0xD8, 0xC2}, s945[4] = {0x1F7, 0x1EE, 0x0FB, 0x1DC};
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(dtmb_pn_start_state(0, f), s420[f]);
        EXPECT_EQ(dtmb_pn_start_state(2, f), s945[f]);
    }
    EXPECT_EQ(dtmb_pn_start_state(0, 224), 0xB0u);  // the last frame reuses phase 0
    EXPECT_EQ(dtmb_pn_start_state(0, 223), dtmb_pn_start_state(0, 1));

    // System-information words.
    uint32_t si[64];
    dtmb_build_si_words(si);
    EXPECT_EQ(si[0], 0x78C82ED5u);
    EXPECT_EQ(si[3], 0x1EAE48B3u);
    // Word 35 is the bitwise complement of word 3. These two mark the first frames of superframes
    // in turn, as the round-trip test checks.
    EXPECT_EQ(si[35], 0xE151B74Cu);
    for (int w = 0; w < 64; ++w)
        ASSERT_EQ(si[w], dtmb_rx::SiWord(w)) << w;

    // Nordstrom-Robinson code words: telling entries and the weight distribution.
    const uint16_t* nr = dtmb_nr_table();
    EXPECT_EQ(nr[1], 0x01FE);
    EXPECT_EQ(nr[2], 0x0297);
    EXPECT_EQ(nr[128], 0x80CB);
    EXPECT_EQ(nr[255], 0xFFFF);
    std::map<int, int> weights;
    int dmin = 16;
    for (int a = 0; a < 256; ++a) {
        ASSERT_EQ(nr[a], dtmb_rx::NrWord(a));
        weights[__builtin_popcount(nr[a])]++;
        // Every pair has to be compared: this code is not linear, so its lowest nonzero weight
        // would not by itself prove the smallest distance.
        for (int b = a + 1; b < 256; ++b)
            dmin = std::min(dmin, __builtin_popcount(nr[a] ^ nr[b]));
    }
    EXPECT_EQ(dmin, 6);
    EXPECT_EQ(weights, (std::map<int, int>{{0, 1}, {6, 112}, {8, 30}, {10, 112}, {16, 1}}));

    // BCH: a message whose only one is its last bit leaves x^3 + 1.
    uint8_t msg[94] = {};
    // The 94 bytes are 752 message bits, the most significant first, so this sets the last one.
    // With ten parity bits behind it that bit stands for x^10, and the remainder x^3 + 1 reads as
    // 8 + 1 = 9.
    msg[93] = 1;
    EXPECT_EQ(dtmb_bch_parity(msg), 0x009u);
}

TEST(DtmbTables, ConstellationsAndCarrierPositions)
{
    sigmd_cf32 pts[116];
    // The second argument scales the amplitude: 2.0 gives each constellation a mean power of 4.
    // The four constellations lie one after another, 4 + 16 + 32 + 64 = 116 points.
    dtmb_build_points(pts, 2.0);
    const struct { int base, n, bits; } ranges[] = {{0, 4, 2}, {4, 16, 4}, {20, 32, 5}, {52, 64, 6}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.bits);
        double power = 0;
        for (int i = 0; i < r.n; ++i)
            power += pts[r.base + i].re * pts[r.base + i].re + pts[r.base + i].im * pts[r.base + i].im;
        EXPECT_NEAR(power / r.n, 4.0, 1e-4);
        // The receiver's tables, written from the grids, give the same points.
        const auto rx = dtmb_rx::Points(r.bits);
        for (int i = 0; i < r.n; ++i) {
            EXPECT_NEAR(pts[r.base + i].re, 2 * rx[i].re, 1e-5) << i;
            EXPECT_NEAR(pts[r.base + i].im, 2 * rx[i].im, 1e-5) << i;
        }
    }
    // 64QAM's raw mean power is 42: value 0 sits at (-7, -7).
    EXPECT_NEAR(pts[52].re, -7 * 2 / std::sqrt(42.0), 1e-5);

    uint16_t pos[3780];
    dtmb_carrier_positions(pos);
    // pos[k] is the frame-body position transform input k takes; body positions 0..35
    // are the system-information symbols.
    const auto rxpos = dtmb_rx::CarrierPositions();
    for (int k = 0; k < 3780; ++k)
        ASSERT_EQ(pos[k], rxpos[k]) << k;
    // Inverts the map for the 36 system-information slots. A slot that no input takes keeps -1 and
    // fails the comparison.
    std::vector<int> si_input(36, -1);
    for (int k = 0; k < 3780; ++k)
        if (pos[k] < 36)
            si_input[pos[k]] = k;
    const int si_want[10] = {0, 9, 3762, 3771, 3, 12, 3765, 3774, 6, 15};
    for (int q = 0; q < 10; ++q)
        EXPECT_EQ(si_input[q], si_want[q]) << q;
    // Inputs 0..9 take sequence positions 0, 1260, 2520, 420, 1680, 2940, 840, 2100, 3360, 140,
    // all of them system-information slots; input 1080 takes position 2, the second data symbol.
    const uint16_t first[10] = {0, 12, 24, 4, 16, 28, 8, 20, 32, 1};
    EXPECT_EQ(pos[1080], 36 + 1);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(pos[k], first[k]) << k;
}

TEST(DtmbMod, RatesFollowTheModes)
{
    // num / den is output samples per input byte. In the first case a frame has 420 + 3780 samples
    // and 3744 data symbols of 6 bits, and a block turns 6016 data bits into 7488, with 59904 = 8
    // * 7488. The second case scales by 47 / 51 = 188 / 204 for the longer packets, and the last
    // by 6 / 5 for the resampler.
    struct Case { int header, constellation, rate, format, shaping; int64_t num, den; };
    const Case cases[] = {
        {0, 4, 2, 8, 0, 4200LL * 59904, 6LL * 3744 * 6016},
        {0, 4, 2, 9, 0, 4200LL * 59904 * 47, 6LL * 3744 * 6016 * 51},
        {2, 0, 0, 8, 0, 4725LL * 59904, 1LL * 3744 * 3008},
        {1, 3, 1, 8, 1, 4375LL * 59904 * 6, 5LL * 3744 * 4512 * 5},
    };
    for (const auto& c : cases) {
        dtmb_params p = Defaults();
        p.header_mode = c.header;
        p.constellation = c.constellation;
        p.code_rate = c.rate;
        p.h.input_format = c.format;
        p.h.shaping = c.shaping;
        frac64 r{}, want{c.num, c.den};
        // The expected fraction is reduced because numerator and denominator are compared one by
        // one.
        frac64_reduce(&want);
        ASSERT_EQ(dtmb_modulator.stream_rate(&r, 0, &p), 0);
        EXPECT_EQ(r.num, want.num);
        EXPECT_EQ(r.den, want.den);
        // There is one input stream, so index 1 is refused.
        EXPECT_EQ(dtmb_modulator.stream_rate(&r, 1, &p), -1);
    }
    dtmb_params p = Defaults();
    frac64 r{};
    ASSERT_EQ(dtmb_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 7560000);
    EXPECT_EQ(r.den, 1);
    // 7560000 samples/s carry 4060800 bytes/s at PN420, 64QAM, 0.8.
    p.code_rate = 2;
    ASSERT_EQ(dtmb_modulator.stream_rate(&r, 0, &p), 0);
    EXPECT_EQ(7560000 * r.den % r.num, 0);
    EXPECT_EQ(7560000 * r.den / r.num, 4060800);
    // The rate scales with the bandwidth: 7560000 * 5 / 8 = 4725000.
    p.bandwidth = 5;
    ASSERT_EQ(dtmb_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 4725000);
    for (int bw : {4, 9}) {
        p.bandwidth = bw;
        EXPECT_EQ(dtmb_modulator.sample_rate(&r, &p), -1);
    }
    p = Defaults();
    p.h.shaping = 1;
    ASSERT_EQ(dtmb_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 9072000);
    // Values no mode gives, so a field that the call leaves untouched is noticed.
    ofdm_params op{-1, -1, 0};
    dtmb_modulator.ofdm_params(&p, &op);
    EXPECT_EQ(op.fft_size, 3780);
    EXPECT_EQ(op.guard_len, 420);
    // Shaping raises the sample rate by 6 / 5, so the signal fills only 5 / 6 of it.
    EXPECT_NEAR(op.bw_ratio, 5.0 / 6, 1e-6);
}

TEST(DtmbMod, OpenRefusesOutOfRangeModesAndResamplerFactors)
{
    // Each case changes the defaults through a function, so a refusal can be traced to that
    // change. The resampler factors are checked only with shaping on, and open does not look at
    // the bandwidth, which the rate query refuses instead.
    struct Case { const char* name; void (*set)(dtmb_params&); bool opens; };
    const Case cases[] = {
        {"defaults", [](dtmb_params&) {}, true},
        {"code_rate 3", [](dtmb_params& p) { p.code_rate = 3; }, false},
        {"code_rate -1", [](dtmb_params& p) { p.code_rate = -1; }, false},
        {"constellation 5", [](dtmb_params& p) { p.constellation = 5; }, false},
        {"interleaver 3", [](dtmb_params& p) { p.interleaver_mode = 3; }, false},
        {"header 3", [](dtmb_params& p) { p.header_mode = 3; }, false},
        {"carrier 2", [](dtmb_params& p) { p.carrier_mode = 2; }, false},
        {"bandwidth 3 still opens", [](dtmb_params& p) { p.bandwidth = 3; }, true},
        {"up 0 with shaping", [](dtmb_params& p) { p.h.shaping = 1; p.resample_up = 0; }, false},
        {"down 0 with shaping", [](dtmb_params& p) { p.h.shaping = 1; p.resample_down = 0; }, false},
        {"down -5 with shaping", [](dtmb_params& p) { p.h.shaping = 1; p.resample_down = -5; }, false},
        {"taps 0 with shaping", [](dtmb_params& p) { p.h.shaping = 1; p.resample_taps = 0; }, false},
        {"up 0 without shaping", [](dtmb_params& p) { p.resample_up = 0; }, true},
        {"NR 0.8", [](dtmb_params& p) { p.constellation = 0; p.code_rate = 2; }, true},
        {"32QAM 0.4", [](dtmb_params& p) { p.constellation = 3; p.code_rate = 0; }, true},
        {"32QAM 0.8", [](dtmb_params& p) { p.constellation = 3; p.code_rate = 2; }, true},
        // refused by the packet writer once the modulator is made
        {"input CF32", [](dtmb_params& p) { p.h.input_format = SIGMD_FMT_CF32; }, false},
    };
    Capture cap;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dtmb_params p = Defaults();
        p.h.opaque = &cap;
        p.h.write_cb = CaptureInt16;
        c.set(p);
        void* inst = dtmb_modulator.open(&p);
        EXPECT_EQ(inst != nullptr, c.opens);
        if (inst)
            dtmb_modulator.close(inst);
        // Factors that stop open must also make both rate queries fail, so a caller that asks for
        // rates first gets the same answer.
        if (p.h.shaping && !c.opens) {
            frac64 r{};
            EXPECT_EQ(dtmb_modulator.sample_rate(&r, &p), -1);
            EXPECT_EQ(dtmb_modulator.stream_rate(&r, 0, &p), -1);
        }
    }
}

TEST(DtmbMod, DefaultsGiveOneFramePerSixPacketsAndSkipMisalignedBytes)
{
    Capture a, b;
    dtmb_params p = Defaults();
    p.h.opaque = &a;
    p.h.write_cb = CaptureInt16;
    ModPtr mod(sigmd_mod_open(&dtmb_modulator, &p));
    ASSERT_TRUE(mod);
    const auto ts = kvtest::IndexedPackets(12);
    ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), 188 * 5), 188 * 5);
    EXPECT_TRUE(a.calls.empty());
    ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data() + 188 * 5, 188 * 7), 188 * 7);
    // The defaults need 3 blocks of 2 packets per frame. Five packets give nothing; twelve in all
    // give two frames of 4200 samples at 4 bytes.
    EXPECT_EQ(a.calls, (std::vector<int>{16800, 16800}));
    EXPECT_EQ(sigmd_mod_get_input_count(mod.get(), 0), 0u);

    // The same packets behind three stray bytes and as 204-byte packets with junk tails.
    dtmb_params q = Defaults();
    q.h.input_format = SIGMD_FMT_TS204;
    q.h.opaque = &b;
    q.h.write_cb = CaptureInt16;
    ModPtr mod2(sigmd_mod_open(&dtmb_modulator, &q));
    ASSERT_TRUE(mod2);
    std::vector<uint8_t> in = {0x00, 0x12, 0x34};
    for (int i = 0; i < 12; ++i) {
        in.insert(in.end(), ts.begin() + 188 * i, ts.begin() + 188 * (i + 1));
        // The tails run from 0xA5 to 0xB0 and so never hold the sync byte 0x47.
        in.insert(in.end(), 16, static_cast<uint8_t>(0xA5 + i));
    }
    ASSERT_EQ(sigmd_mod_write(mod2.get(), 0, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
    // Only the three stray bytes count as skipped; the 16-byte tails belong to their packets.
    EXPECT_EQ(sigmd_mod_get_input_count(mod2.get(), 0), 3u);
    ASSERT_EQ(b.samples.size(), a.samples.size());
    EXPECT_EQ(std::memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(sigmd_cf32)), 0);
}

TEST(DtmbMod, TwoFrameGroupsLeaveBackToBackAndShapingResamples)
{
    for (int c : {0, 3}) {
        SCOPED_TRACE(c);
        Capture cap;
        dtmb_params p = Defaults();
        p.constellation = c;
        p.h.opaque = &cap;
        p.h.write_cb = CaptureInt16;
        ModPtr mod(sigmd_mod_open(&dtmb_modulator, &p));
        ASSERT_TRUE(mod);
        const int packets = kT[c] * 2;  // rate 0.4: two packets per FEC block
        const auto ts = kvtest::IndexedPackets(static_cast<uint32_t>(packets));
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), 188 * (packets - 1)), 188 * (packets - 1));
        EXPECT_TRUE(cap.calls.empty());
        ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data() + 188 * (packets - 1), 188), 188);
        // Nothing comes out until the group's last packet, which then releases both frames.
        EXPECT_EQ(cap.calls, (std::vector<int>{16800, 16800}));
    }
    Capture cap;
    dtmb_params p = Defaults();
    p.h.shaping = 1;
    p.h.opaque = &cap;
    p.h.write_cb = CaptureInt16;
    ModPtr mod(sigmd_mod_open(&dtmb_modulator, &p));
    ASSERT_TRUE(mod);
    const auto ts = kvtest::IndexedPackets(60);
    ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    ASSERT_EQ(cap.calls.size(), 10u);
    // 6/5 of the frames' samples, less the filter's delay.
    EXPECT_LE(cap.samples.size(), 10u * 5040);
    EXPECT_GE(cap.samples.size(), 10u * 5040 - 64);
    double power = 0;
    // Measured over the second half only, which keeps the filter's start out of the mean. The root
    // mean square has to come within a tenth of 5000.
    for (size_t i = cap.samples.size() / 2; i < cap.samples.size(); ++i)
        power += cap.samples[i].re * cap.samples[i].re + cap.samples[i].im * cap.samples[i].im;
    power /= static_cast<double>(cap.samples.size() - cap.samples.size() / 2);
    EXPECT_NEAR(std::sqrt(power), 5000.0, 500.0);
}

TEST(DtmbMod, FirstFramesCarryTheInterleaverStartContent)
{
    Capture cap;
    dtmb_params p = Defaults();
    p.constellation = 1;
    p.carrier_mode = 0;
    p.header_mode = 1;  // PN595: no level change for the header
    p.h.level = 1000.0f;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.opaque = &cap;
    p.h.write_cb = CaptureFloat;
    ModPtr mod(sigmd_mod_open(&dtmb_modulator, &p));
    ASSERT_TRUE(mod);
    const auto ts = kvtest::IndexedPackets(2);
    ASSERT_EQ(sigmd_mod_write(mod.get(), 0, ts.data(), 376), 376);
    ASSERT_EQ(cap.samples.size(), 4375u);
    // Cell r of branch b's line is byte 2256 + 240 b (b - 1) / 2 + r of the sequence, ANDed with 3.
    const auto seq = dtmb_rx::RandomizerBits(8 * (2256 + 318240));
    const float a = static_cast<float>(1000.0 / std::sqrt(2.0));
    int checked = 0;
    // A frame holds 72 rows of 52 branches. Branch 0 has no delay and carries real data, so the
    // check starts at branch 1; even the shortest delayed line, 240 cells, still gives only start
    // content for 72 rows.
    for (int r = 0; r < 72; ++r)
        for (int b = 1; b < 52; ++b) {
            const int byte = 2256 + 240 * b * (b - 1) / 2 + r;
            // With bits counted from the top, bits 6 and 7 are the byte's low two. The upper one
            // sets the sign of the real part and the lower one that of the imaginary part.
            const int v = (seq[8 * byte + 6] << 1) | seq[8 * byte + 7];
            const sigmd_cf32 s = cap.samples[595 + 36 + 52 * r + b];
            ASSERT_NEAR(s.re, v & 2 ? a : -a, 0.01f) << r << " " << b;
            ASSERT_NEAR(s.im, v & 1 ? a : -a, 0.01f) << r << " " << b;
            ++checked;
        }
    EXPECT_EQ(checked, 72 * 51);
}

// FNV-1a over the output of a fixed stream: single carrier hashes every sample; with
// 3780 carriers the frame body's symbol values (the transform's input, before the
// library's FFT) and the header samples are hashed instead, so the figure does not hang
// on the FFT's rounding on a given processor.
struct Hashed {
    // Must be set before the first write, since HashOutput reads the mode through it.
    const dtmb_context* s = nullptr;
    uint64_t hash = 1469598103934665603ull;
    int frames = 0;
    void Add(const void* data, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ b[i]) * 1099511628211ull;
    }
};

void HashOutput(void* opaque, const void* data, int length, const void*)
{
    auto* h = static_cast<Hashed*>(opaque);
    ++h->frames;
    if (h->s->carrier_mode) {
        h->Add(data, static_cast<size_t>(h->s->header_len) * sizeof(sigmd_cf32));
        // The body is read from the live context during the callback, so it must still hold this
        // frame's symbols at that moment.
        h->Add(h->s->body, sizeof(h->s->body));
    } else {
        h->Add(data, static_cast<size_t>(length));
    }
}

TEST(DtmbMod, OutputOfAFixedStreamKeepsItsChecksum)
{
    const struct { const char* name; Mode mode; int packets; uint64_t hash; } cases[] = {
        {"defaults", {0, 4, 0, 0, 0, 1, 0}, 240, 0xbe7c9b909ed9b813ull},
        {"64QAM 0.8 PN945, single", {2, 4, 0, 2, 0, 0, 0}, 240, 0x1a88304d3f8709e3ull},
        {"NR 0.4 PN420 phase M720, single, pilot", {0, 0, 1, 0, 1, 0, 1}, 80, 0x8efa3edbab158218ull},
        {"32QAM 0.6 PN595, single, pilot", {1, 3, 2, 1, 0, 0, 1}, 150, 0xbabb0ebb6967cf14ull},
        {"16QAM 0.4 PN945 phase M240, single, pilot", {0, 2, 0, 2, 1, 0, 1}, 120, 0xd5f71df3901667d2ull},
        {"4QAM 0.8 PN945, 3780", {2, 1, 2, 2, 0, 1, 0}, 60, 0x1db9222790a3f13eull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hashed h;
        dtmb_params p = Defaults();
        Apply(p, c.mode);
        p.h.output_format = SIGMD_FMT_CF32;
        p.h.level = 1000.0f;
        p.h.opaque = &h;
        p.h.write_cb = HashOutput;
        // Opened through the table of functions, not sigmd_mod_open, because this pointer is the
        // context itself, whose body the hash needs. It therefore has to be closed the same way.
        auto* s = static_cast<dtmb_context*>(dtmb_modulator.open(&p));
        ASSERT_NE(s, nullptr);
        h.s = s;
        const auto ts = kvtest::IndexedPackets(static_cast<uint32_t>(c.packets));
        EXPECT_EQ(dtmb_modulator.write(s, 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
        dtmb_modulator.close(s);
        EXPECT_GT(h.frames, 10);
        // A mismatch prints the new figure in hex. Any change of the output, even in the last bit
        // of a hashed float, changes it.
        EXPECT_EQ(h.hash, c.hash) << std::hex << "0x" << h.hash;
    }
}

struct RoundTripCase {
    const char* name;
    Mode mode;
    int groups;
};

TEST(DtmbRoundTrip, ReceiverRecoversTheStreamInEveryMode)
{
    const RoundTripCase cases[] = {
        {"defaults", {0, 4, 0, 0, 0, 1, 0}, 2},
        {"NR 0.8 PN420 phase, 3780", {2, 0, 2, 0, 1, 1, 0}, 3},
        {"32QAM 0.6 PN595 phase, single, pilot", {1, 3, 2, 1, 1, 0, 1}, 2},
        {"32QAM 0.4 PN945 phase, 3780", {0, 3, 2, 2, 1, 1, 0}, 2},
        {"64QAM 0.8 PN945, single, pilot", {2, 4, 2, 2, 0, 0, 1}, 3},
        {"16QAM 0.6 M720, single", {1, 2, 1, 0, 0, 0, 0}, 2},
        {"4QAM 0.4 PN595, 3780", {0, 1, 2, 1, 0, 1, 0}, 3},
        {"NR 0.4 M240 PN945, single", {0, 0, 0, 2, 0, 0, 0}, 2},
        {"4QAM 0.8 PN420 phase, single, pilot", {2, 1, 2, 0, 1, 0, 1}, 3},
        {"16QAM 0.4 PN420 phase M240, 3780", {0, 2, 0, 0, 1, 1, 0}, 2},
    };
    // Rows are constellations, columns code rates; the first and fourth rows have one index for
    // all rates. The 720-deep interleaver adds 32, so 16QAM at 0.6 with it is 8 + 32 = 40.
    static const uint8_t kSi[5][3] = {{0, 0, 0}, {4, 5, 2}, {7, 8, 1}, {12, 12, 12}, {13, 14, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dtmb_rx::Receiver rx(RxConfig(c.mode, 1000.0f));
        Capture cap;
        const auto ts = RoundTrip(c.mode, c.groups, 0, rx, cap);
        ASSERT_FALSE(ts.empty());
        const int block = 376 + 188 * c.mode.code_rate;
        // The receiver must give just the groups sent beyond the interleaver's delay, starting
        // with the first packet of the stream.
        ASSERT_EQ(rx.ts.size(), static_cast<size_t>(c.groups * kT[c.mode.constellation] * block));
        EXPECT_EQ(std::memcmp(rx.ts.data(), ts.data(), rx.ts.size()), 0);
        EXPECT_EQ(rx.ldpc_failures, 0);
        EXPECT_EQ(rx.bch_failures, 0);
        EXPECT_EQ(rx.header_errors, 0);
        const int mode_si = kSi[c.mode.constellation][c.mode.code_rate] + (c.mode.interleaver_mode == 1 ? 32 : 0);
        const int superframe = c.mode.header_mode == 0 ? 225 : c.mode.header_mode == 1 ? 216 : 200;
        for (size_t f = 0; f < rx.si_index.size(); ++f) {
            // The first frame of a superframe carries 35 or 3 in turn and the rest the mode's
            // index. With PN420, frame 0 has 35, frame 225 has 3 and frame 450 has 35 again.
            const int want = f % superframe ? mode_si : (f / superframe) % 2 ? 3 : 35;
            ASSERT_EQ(rx.si_index[f], want) << f;
        }
        if (c.mode.dual_pilot) {
            ASSERT_FALSE(rx.pilot_est.empty());
            // The data averages out only roughly over one frame; a lost sign would give -x.
            const double h = c.mode.header_mode == 0 ? 420 : c.mode.header_mode == 1 ? 595 : 945;
            // PN420 and PN945 headers count at twice the body's power, so the body is lowered to
            // hold the mean: for PN420 by 4200 / 4620 in power. The second factor makes room for
            // the pilot's share, 1 part in 40.81.
            const double level = 1000.0 * std::sqrt(c.mode.header_mode == 1 ? 1.0 : (h + 3780) / (2 * h + 3780)) *
                                 std::sqrt(39.81 / 40.81);
            const double b2 = c.mode.header_mode == 1 ? level * level / 2 : level * level;
            // For PN420 the level is about 942 and x about 149, so estimates between about 90 and
            // 209 pass. An estimate with the wrong sign falls far outside.
            const double x = std::sqrt((b2 * h + level * level * 3780) / (h + 3780) / 39.81);
            for (double e : rx.pilot_est)
                EXPECT_NEAR(e, x, 0.4 * x);
        }
    }
}

TEST(DtmbRoundTrip, DecodesThroughTheOutputStageWithNoise)
{
    const struct { const char* name; Mode mode; float snr; } cases[] = {
        {"64QAM 0.8 3780", {2, 4, 2, 0, 0, 1, 0}, 22.0f},
        {"NR 0.4 single", {0, 0, 2, 2, 0, 0, 0}, 6.0f},
        {"32QAM 0.6 3780 PN595", {1, 3, 2, 1, 0, 1, 0}, 19.0f},
        {"4QAM 0.4 single pilot", {0, 1, 2, 0, 1, 0, 1}, 6.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = RxConfig(c.mode, 1000.0f);
        // Noise power relative to the signal: 22 dB gives about 0.0063.
        cfg.noise_var = static_cast<float>(std::pow(10.0, -c.snr / 10));
        dtmb_rx::Receiver rx(cfg);
        Capture cap;
        const auto ts = RoundTrip(c.mode, 4, c.snr, rx, cap);
        ASSERT_FALSE(ts.empty());
        ASSERT_GT(rx.ts.size(), 0u);
        // The noise is there: against a clean run of the same stream.
        dtmb_rx::Receiver clean_rx(RxConfig(c.mode, 1000.0f));
        Capture clean;
        RoundTrip(c.mode, 4, 0, clean_rx, clean);
        // The runs are subtracted sample by sample, so they must have the same length and the same
        // level.
        ASSERT_EQ(clean.samples.size(), cap.samples.size());
        double ps = 0, pn = 0;
        for (size_t i = 0; i < cap.samples.size(); ++i) {
            const double dr = cap.samples[i].re - clean.samples[i].re, di = cap.samples[i].im - clean.samples[i].im;
            ps += clean.samples[i].re * clean.samples[i].re + clean.samples[i].im * clean.samples[i].im;
            pn += dr * dr + di * di;
        }
        // Without this check a stage that added no noise would pass the decoding checks below. The
        // ratio of clean power to difference power must be within 1 dB of the SNR asked for.
        EXPECT_NEAR(10 * std::log10(ps / pn), c.snr, 1.0);
        EXPECT_EQ(std::memcmp(rx.ts.data(), ts.data(), rx.ts.size()), 0);
        EXPECT_EQ(rx.ldpc_failures, 0);
        EXPECT_EQ(rx.bch_failures, 0);
    }
}

} // namespace
