#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "DabTestUtil.h"
#include "support/FastRandom.h"
#include "core/utils.h"
#include "dab/dab_dec.h"
#include "dsp/iftobb.h"

using namespace dab_test;

namespace {

using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

struct Received {
    std::map<int, std::vector<std::vector<uint8_t>>> outputs;  // by output id
    std::map<int, std::vector<int>> flags;
    std::vector<std::vector<uint8_t>> fibs;
    std::map<int, double> rates;
};

void OnWrite(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp*)
{
    auto* rx = static_cast<Received*>(opaque);
    rx->outputs[id].emplace_back(data, data + length);
    rx->flags[id].push_back(flag);
}

void OnRate(void* opaque, int id, double rate)
{
    static_cast<Received*>(opaque)->rates[id] = rate;
}

void OnFib(void* opaque, const uint8_t* fib, int, int)
{
    static_cast<Received*>(opaque)->fibs.emplace_back(fib, fib + 32);
}

Demod OpenDemod(Received* rx)
{
    dab_demod_params p;
    sigmd_demod_default_params(dab_demodulator, &p);
    p.h.opaque = rx;
    p.h.write_cb = OnWrite;
    p.h.rate_cb = OnRate;
    p.fib_cb = OnFib;
    return Demod(sigmd_demod_open(dab_demodulator, &p));
}

struct Channel {
    float snr_db = 0;  // 0: no noise
    float carriers = 0;
    float ppm = 0;
    std::vector<sigmd_path> paths;
};

struct Tii {
    int comb = -1, pattern = -1;  // -1: none
};

void ToDemod(void* opaque, const void* data, int length, const void*)
{
    sigmd_demod_write(static_cast<sigmd_demod_instance*>(opaque), data, length);
}

// Modulates `frames` ETI frames of the ensemble through the output stage (noise, paths,
// carrier and clock offset) into the demodulator.
void Transmit(Ensemble& e, int frames, sigmd_demod_instance* demod, const Channel& ch = {}, Tii tii = {})
{
    dab_mod_params p{};
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 1.0f;
    p.h.multi_output = 1;
    p.h.opaque = demod;
    p.h.write_cb = ToDemod;
    p.tii_enabled = tii.comb >= 0;
    p.tii_comb = tii.comb;
    p.tii_pattern = tii.pattern;
    ModHandle h(sigmd_mod_open(&dab_modulator, &p));
    ASSERT_TRUE(h);
    if (ch.snr_db)
        sigmd_mod_set_noise(h.get(), 0, 1, ch.snr_db, 1);
    if (!ch.paths.empty()) {
        ASSERT_EQ(sigmd_mod_set_paths(h.get(), 0, ch.paths.data(), static_cast<int>(ch.paths.size())), 0);
    }
    dab_mode_consts m;
    dab_mode_get(&m, e.mode);
    ASSERT_EQ(sigmd_mod_set_freq_offset(h.get(), 0, ch.carriers / static_cast<float>(m.fft_size)), 0);
    if (ch.ppm) {
        ASSERT_EQ(sigmd_mod_set_rate_offset(h.get(), 0, 1, ch.ppm * 1e-6f), 0);
    }
    for (int f = 0; f < frames; ++f) {
        auto eti = e.Next();
        sigmd_mod_write(h.get(), 0, eti.data(), static_cast<int>(eti.size()));
    }
}

// The index of the sent frame whose stream `sub` equals the first output, or -1.
int FindStart(const Ensemble& e, size_t sub, const std::vector<uint8_t>& first)
{
    for (size_t f = 0; f < e.data.size(); ++f)
        if (e.data[f][sub] == first)
            return static_cast<int>(f);
    return -1;
}

// Every output of sub-channel `sub` equals the stream sent 15 CIFs earlier, up to the
// last frame sent but the last `short_by` ones (still in the channel's delay).
void ExpectStream(const Ensemble& e, size_t sub, const std::vector<std::vector<uint8_t>>& got, size_t min_count,
                  int short_by = 0)
{
    ASSERT_GE(got.size(), min_count) << "sub-channel " << sub;
    const int start = FindStart(e, sub, got[0]);
    ASSERT_GE(start, 0) << "sub-channel " << sub;
    for (size_t k = 0; k < got.size(); ++k)
        ASSERT_EQ(got[k], e.data[static_cast<size_t>(start) + k][sub]) << "sub-channel " << sub << " CIF " << k;
    EXPECT_EQ(static_cast<int>(static_cast<size_t>(start) + got.size()) - 1 + 15 + short_by,
              static_cast<int>(e.data.size()) - 1)
        << "sub-channel " << sub;
}

// As ExpectStream, allowing the last CIF to be still held in the channel's filters.
void ExpectDelivered(const Ensemble& e, size_t sub, const std::vector<std::vector<uint8_t>>& got)
{
    ASSERT_FALSE(got.empty()) << "sub-channel " << sub;
    const int start = FindStart(e, sub, got[0]);
    const int missing = static_cast<int>(e.data.size()) - 1 - (start + static_cast<int>(got.size()) - 1 + 15);
    EXPECT_TRUE(missing == 0 || missing == 1) << missing;
    ExpectStream(e, sub, got, 4, missing);
}

std::vector<EnsembleSub> ThreeSubs()
{
    // UEP 64 kbit/s level 3, EEP-3A 128 kbit/s, EEP-2B 64 kbit/s
    return {{3, 0, 0x12, 24, false}, {9, 48, 0x22, 48, false}, {12, 200, 0x25, 24, false}};
}

const dab_subch_params kThreeSubs[3] = {{0, 0, 3, 64, 0, 0}, {48, 1, 3, 128, 0, 0}, {200, 1, 2, 64, 1, 0}};

// Frames a demodulator needs to reach mode m in its search, lock and fill the
// time de-interleaver, with some to spare.
int FramesFor(int mode)
{
    return mode == 1 ? 56 : mode == 2 ? 64 : mode == 3 ? 72 : 64;
}

}  // namespace

// Every mode over a clean channel: lock and mode, FIBs without CRC or bit errors and
// equal to those sent, and each opened sub-channel's bytes equal to the stream sent 15
// CIFs earlier, frame after frame.
TEST(DabLoopback, ModesLockAndDeliverSubchannels)
{
    for (int mode = 1; mode <= 4; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        Ensemble e;
        e.mode = mode;
        e.subs = ThreeSubs();
        Received rx;
        Demod demod = OpenDemod(&rx);
        ASSERT_TRUE(demod);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100 + i, &kThreeSubs[i]));
        dab_demod_tii_set(demod.get(), 1, -3.0f, 1);
        Transmit(e, FramesFor(mode), demod.get());
        dab_tii_info* tii = nullptr;
        EXPECT_EQ(dab_demod_tii_get(demod.get(), &tii), 0);
        EXPECT_EQ(tii, nullptr);
        dab_demod_info info;
        dab_demod_get_info(demod.get(), &info);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.mode, mode);
        EXPECT_EQ(info.fib_errors[0], 0u);
        EXPECT_GT(info.fibs[0], 0u);
        EXPECT_EQ(info.fic_bit_errors[0], 0u);
        EXPECT_GT(info.fic_bits[0], 0u);
        EXPECT_GT(info.snr, 30.0f);
        EXPECT_EQ(info.snr_valid, 1);
        EXPECT_EQ(info.mer_valid, 1);
        EXPECT_GT(info.mer, 30.0f);
        ASSERT_FALSE(rx.fibs.empty());
        for (const auto& fib : rx.fibs) {
            bool sent = false;
            for (const auto& fic : e.fics)
                for (size_t i = 0; i + 32 <= fic.size() && !sent; i += 32)
                    sent = std::equal(fib.begin(), fib.end(), fic.begin() + static_cast<long>(i));
            ASSERT_TRUE(sent);
        }
        for (int i = 0; i < 3; ++i) {
            ExpectDelivered(e, static_cast<size_t>(i), rx.outputs[100 + i]);
            EXPECT_DOUBLE_EQ(rx.rates[100 + i], kThreeSubs[i].bit_rate * 125.0);
        }
    }
}

// The channels: noise, carrier and clock offset, an echo inside the guard;
// FIC and streams come through whole and TII reports exactly the transmitter sent.
TEST(DabLoopback, ImpairedChannelsAndTii)
{
    struct Case {
        int mode;
        Channel ch;
        Tii tii;
    };
    const Case cases[] = {
        {1, {12, 3.3f, 20, {}}, {5, 17}},
        {2, {15, 0, 0, {{OUTPUT_PATH_STATIC, 0, 1, 0, 0, 0}, {OUTPUT_PATH_STATIC, 90, 0.5f, 1.0f, 0, 0}}}, {23, 69}},
        {3, {10, 0, 0, {}}, {11, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        Ensemble e;
        e.mode = c.mode;
        e.subs = ThreeSubs();
        Received rx;
        Demod demod = OpenDemod(&rx);
        ASSERT_TRUE(demod);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100 + i, &kThreeSubs[i]));
        // an echo makes the pairs' levels differ by up to 7 dB
        // (an evaluation may find the TII frames on the other parity first)
        dab_demod_tii_set(demod.get(), 1, -10.0f, 1);
        Transmit(e, FramesFor(c.mode) + 24, demod.get(), c.ch, c.tii);
        dab_demod_info info;
        dab_demod_get_info(demod.get(), &info);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.fib_errors[0], 0u);
        EXPECT_GT(info.fic_bit_errors[0], 0u);
        dab_mode_consts m;
        dab_mode_get(&m, c.mode);
        // within 2 % of a carrier spacing (the guard of mode III is short)
        const float spacing = 2048000.0f / static_cast<float>(m.fft_size);
        EXPECT_NEAR(info.freq_offset, c.ch.carriers * spacing, 0.02f * spacing);
        if (c.ch.paths.empty()) {
            EXPECT_NEAR(info.snr, c.ch.snr_db, 3.0f);
        }
        for (int i = 0; i < 3; ++i)
            ExpectDelivered(e, static_cast<size_t>(i), rx.outputs[100 + i]);
        dab_tii_info* tii = nullptr;
        ASSERT_EQ(dab_demod_tii_get(demod.get(), &tii), 1);
        EXPECT_EQ(tii[0].comb, c.tii.comb);
        EXPECT_EQ(tii[0].pattern, c.tii.pattern);
        sigmd_free(tii);
    }
}

// Mode IV, two transmitters of one ensemble 80 samples apart with different TII codes:
// both are reported, and the streams come through.
TEST(DabLoopback, TwoTransmittersTii)
{
    Ensemble e;
    e.mode = 4;
    e.subs = ThreeSubs();
    Received rx;
    Demod demod = OpenDemod(&rx);
    ASSERT_TRUE(demod);
    ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100, &kThreeSubs[0]));
    dab_demod_tii_set(demod.get(), 1, -10.0f, 1);
    Collected a, b;
    dab_mod_params pa = FloatParams(&a), pb = FloatParams(&b);
    pa.tii_enabled = pb.tii_enabled = 1;
    pb.tii_comb = 9;
    pb.tii_pattern = 33;
    ModHandle ha(sigmd_mod_open(&dab_modulator, &pa)), hb(sigmd_mod_open(&dab_modulator, &pb));
    ASSERT_TRUE(ha && hb);
    kvtest::SplitMix64 noise{9};
    const float sigma = std::sqrt(2.0f / std::pow(10.0f, 1.8f) / 0.75f / 2.0f);
    std::vector<std::complex<float>> delayed(80);
    for (int f = 0; f < FramesFor(4) + 24; ++f) {
        auto eti = e.Next();
        sigmd_mod_write(ha.get(), 0, eti.data(), static_cast<int>(eti.size()));
        sigmd_mod_write(hb.get(), 0, eti.data(), static_cast<int>(eti.size()));
        std::vector<std::complex<float>> sa, sb;
        for (auto& sym : a.symbols)
            sa.insert(sa.end(), sym.begin(), sym.end());
        for (auto& sym : b.symbols)
            sb.insert(sb.end(), sym.begin(), sym.end());
        a.symbols.clear();
        b.symbols.clear();
        ASSERT_EQ(sa.size(), sb.size());
        // b arrives 80 samples after a
        sb.insert(sb.begin(), delayed.begin(), delayed.end());
        delayed.assign(sb.end() - 80, sb.end());
        for (size_t i = 0; i < sa.size(); ++i) {
            double re, im;
            noise.Gaussians(re, im);
            sa[i] += sb[i] + std::complex<float>(sigma * static_cast<float>(re), sigma * static_cast<float>(im));
        }
        sigmd_demod_write(demod.get(), sa.data(), static_cast<int>(sa.size() * 8));
    }
    dab_demod_info info;
    dab_demod_get_info(demod.get(), &info);
    EXPECT_EQ(info.locked, 1);
    EXPECT_EQ(info.mode, 4);
    EXPECT_EQ(info.fib_errors[0], 0u);
    ExpectDelivered(e, 0, rx.outputs[100]);
    dab_tii_info* tii = nullptr;
    ASSERT_EQ(dab_demod_tii_get(demod.get(), &tii), 2);
    EXPECT_EQ(tii[0].comb, 0);
    EXPECT_EQ(tii[0].pattern, 0);
    EXPECT_EQ(tii[1].comb, 9);
    EXPECT_EQ(tii[1].pattern, 33);
    sigmd_free(tii);
}

// A DMB sub-channel and a data sub-channel opened alone: the TS packets come back
// whole with no RS failures, the data bytes exactly; the DMB rate is 188/204 of the
// sub-channel's.
TEST(DabLoopback, DmbAndDataSubchannels)
{
    Ensemble e;
    e.mode = 2;
    e.subs = {{3, 0, 0x12, 24, false}, {6, 100, 0x22, 48, true}};
    Received rx;
    Demod demod = OpenDemod(&rx);
    ASSERT_TRUE(demod);
    const dab_subch_params dmb = {100, 1, 3, 128, 0, 1};
    void* out = dab_demod_plp_open(demod.get(), 6, &dmb);
    ASSERT_TRUE(out);
    Transmit(e, FramesFor(2) + 10, demod.get(), {18, 0, 0, {}});
    const auto& packets = rx.outputs[6];
    ASSERT_GE(packets.size(), 20u);
    const auto& sent = e.dmb[6].sent;
    size_t first = 0;
    while (first < sent.size() && sent[first] != packets[0])
        ++first;
    ASSERT_LT(first, sent.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(packets[i], sent[first + i]) << i;
        ASSERT_EQ(rx.flags[6][i], 0);
    }
    EXPECT_DOUBLE_EQ(rx.rates[6], 16000.0 * 188.0 / 204.0);
    dab_subch_info info;
    dab_demod_plp_get_info(demod.get(), out, &info);
    EXPECT_EQ(info.dmb, 1);
    EXPECT_EQ(info.ts_sync, 1);
    EXPECT_EQ(info.packets[0], packets.size());
    EXPECT_EQ(info.rs_uncorrectable[0], 0u);
    EXPECT_GT(info.bits[0], 0u);
    EXPECT_EQ(rx.outputs.count(3), 0u);
}

// The ensemble output: one ETI frame per CIF with the input's FIC in the same CIF,
// each stream 15 CIFs later, FC and STC as in the input, valid CRCs, TIST all ones
// and 0x55 padding.
TEST(DabLoopback, EnsembleAsEti)
{
    for (int mode : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        Ensemble e;
        e.mode = mode;
        e.subs = ThreeSubs();
        Received rx;
        Demod demod = OpenDemod(&rx);
        ASSERT_TRUE(demod);
        void* ens = dab_demod_ensemble_open(demod.get(), 42);
        ASSERT_TRUE(ens);
        const dab_subch_params extra = {600, 1, 3, 64, 0, 0};
        EXPECT_EQ(dab_demod_plp_open(demod.get(), 1, &extra), nullptr);
        Transmit(e, FramesFor(mode) + 8, demod.get());
        const auto& frames = rx.outputs[42];
        ASSERT_GE(frames.size(), 24u);
        int full = 0;
        for (const auto& f : frames) {
            ASSERT_EQ(f.size(), 6144u);
            const size_t idx = f[4];  // FCT: the input frame (fewer than 250 sent)
            ASSERT_LT(idx, e.frames.size());
            const auto& in = e.frames[idx];
            EXPECT_EQ(f[0], 0xFF);
            EXPECT_TRUE(std::equal(f.begin() + 1, f.begin() + 4, in.begin() + 1));
            const int nst = f[5] & 0x7F;
            const size_t fic_bytes = mode == 3 ? 128 : 96;
            const size_t fic_at = 8 + 4 * static_cast<size_t>(nst) + 4;
            EXPECT_TRUE(std::equal(f.begin() + static_cast<long>(fic_at), f.begin() + static_cast<long>(fic_at + fic_bytes),
                                   e.fics[idx].begin()));
            // EOH CRC over FC, STC and MNSC
            const uint32_t eoh = dab_crc16(f.data() + 4, 4 * nst + 6);
            EXPECT_EQ(eoh, (uint32_t(f[fic_at - 2]) << 8) | f[fic_at - 1]);
            size_t end = fic_at + fic_bytes;
            std::map<int, size_t> data_at;  // SCID to data position
            std::vector<uint32_t> stc;
            for (int s = 0; s < nst; ++s) {
                const uint8_t* p = f.data() + 8 + 4 * s;
                stc.push_back(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
                data_at[p[0] >> 2] = end;
                end += 8 * static_cast<size_t>((p[2] & 3) << 8 | p[3]);
            }
            const uint32_t eof = dab_crc16(f.data() + fic_at, static_cast<int>(end - fic_at));
            EXPECT_EQ(eof, (uint32_t(f[end]) << 8) | f[end + 1]);
            EXPECT_TRUE(std::all_of(f.begin() + static_cast<long>(end + 4), f.begin() + static_cast<long>(end + 8),
                                    [](uint8_t b) { return b == 0xFF; }));
            EXPECT_TRUE(std::all_of(f.begin() + static_cast<long>(end + 8), f.end(), [](uint8_t b) { return b == 0x55; }));
            if (nst != 3)
                continue;
            ++full;
            // FC (FCT, NST, FP, MID, FL) and the STC entries as sent, in any order
            EXPECT_TRUE(std::equal(f.begin() + 4, f.begin() + 8, in.begin() + 4));
            std::vector<uint32_t> want;
            for (int s = 0; s < 3; ++s)
                want.push_back(uint32_t(in[8 + 4 * s]) << 24 | uint32_t(in[9 + 4 * s]) << 16 |
                               uint32_t(in[10 + 4 * s]) << 8 | in[11 + 4 * s]);
            std::sort(stc.begin(), stc.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(stc, want);
            ASSERT_GE(idx, 15u);
            for (size_t s = 0; s < 3; ++s) {
                const auto& d = e.data[idx - 15][s];
                EXPECT_TRUE(std::equal(d.begin(), d.end(), f.begin() + static_cast<long>(data_at[e.subs[s].id])))
                    << "frame " << idx << " sub-channel " << s;
            }
        }
        EXPECT_GE(full, 8);
        dab_subch_info info{};
        dab_demod_plp_get_info(demod.get(), ens, &info);
        EXPECT_GT(info.bits[0], 0u);
        EXPECT_EQ(info.bit_errors[0], 0u);
        // closing the ensemble output removes its decoders; a sub-channel may open again
        sigmd_demod_plp_close(demod.get(), ens);
        void* sub = dab_demod_plp_open(demod.get(), 1, &extra);
        EXPECT_TRUE(sub);
        sigmd_demod_plp_close(demod.get(), sub);
    }
}

// Acquisition: a mode I signal locks with the third null spaced one frame from the
// previous; 20 CIFs of failed FIBs lose the lock, and a good signal locks again and
// the sub-channel output resumes.
TEST(DabLoopback, LockLossAndRelock)
{
    Ensemble e;
    e.mode = 1;
    e.subs = ThreeSubs();
    Received rx;
    Demod demod = OpenDemod(&rx);
    ASSERT_TRUE(demod);
    ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100, &kThreeSubs[0]));
    Collected out;
    dab_mod_params p = FloatParams(&out);
    ModHandle h(sigmd_mod_open(&dab_modulator, &p));
    ASSERT_TRUE(h);
    std::vector<std::complex<float>> samples;
    auto frames = [&](int n) {
        for (int f = 0; f < n; ++f) {
            auto eti = e.Next();
            sigmd_mod_write(h.get(), 0, eti.data(), static_cast<int>(eti.size()));
        }
        for (auto& sym : out.symbols)
            samples.insert(samples.end(), sym.begin(), sym.end());
        out.symbols.clear();
    };
    auto feed = [&](size_t n) {
        n = std::min(n, samples.size());
        sigmd_demod_write(demod.get(), samples.data(), static_cast<int>(n * 8));
        samples.erase(samples.begin(), samples.begin() + static_cast<long>(n));
    };
    dab_demod_info info;
    auto locked = [&] {
        dab_demod_get_info(demod.get(), &info);
        return info.locked;
    };
    // nulls at the frame starts: the first falls in the warm-up, the second sets the
    // reference, the third to fifth are consistent; the fifth ends 2656 samples into
    // frame 4 and locks one null length later
    frames(4 * 5);
    feed(4 * 196608 + 2656 + 2656 - 200);
    EXPECT_EQ(locked(), 0);
    EXPECT_EQ(info.mode, 0);
    feed(400);
    EXPECT_EQ(locked(), 1);
    EXPECT_EQ(info.mode, 1);
    frames(4 * 6);
    feed(samples.size());
    EXPECT_EQ(locked(), 1);
    EXPECT_EQ(info.fib_errors[0], 0u);
    const size_t before = rx.outputs[100].size();
    EXPECT_GT(before, 0u);
    // 20 CIFs (60 FIBs, five frames) of CRC failures
    e.bad_crc = true;
    frames(4 * 4);
    feed(samples.size());
    EXPECT_EQ(locked(), 1);
    frames(4);
    feed(samples.size());
    EXPECT_EQ(locked(), 0);
    e.bad_crc = false;
    frames(4 * 12);
    feed(samples.size());
    EXPECT_EQ(locked(), 1);
    EXPECT_EQ(info.fib_errors[0], 60u);  // counters survive the loss
    const std::vector<std::complex<float>> tail(256);
    sigmd_demod_write(demod.get(), tail.data(), static_cast<int>(tail.size() * 8));
    const auto& got = rx.outputs[100];
    ASSERT_GT(got.size(), before + 4);
    const int start = FindStart(e, 0, got.back());
    EXPECT_EQ(start, static_cast<int>(e.data.size()) - 1 - 15);
}

// A 0 dB echo late in the guard (mode I 504 samples, mode III 63): the window must hold both
// paths, not sit half a guard about the stronger one.
TEST(DabLoopback, EchoesLateInTheGuard)
{
    struct Case {
        int mode, delay;
        float echo_db;
    };
    for (const Case c : {Case{1, 450, 0.0f}, Case{3, 50, 0.0f}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " delay " << c.delay);
        Ensemble e;
        e.mode = c.mode;
        e.subs = ThreeSubs();
        Received rx;
        Demod demod = OpenDemod(&rx);
        ASSERT_TRUE(demod);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100 + i, &kThreeSubs[i]));
        const Channel ch{15, 0, 0,
                         {{OUTPUT_PATH_STATIC, 0, 1, 0, 0, 0},
                          {OUTPUT_PATH_STATIC, c.delay, std::pow(10.0f, c.echo_db / 20), 1.0f, 0, 0}}};
        Transmit(e, FramesFor(c.mode) + 24, demod.get(), ch);
        dab_demod_info info;
        dab_demod_get_info(demod.get(), &info);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.fib_errors[0], 0u);
        for (int i = 0; i < 3; ++i)
            ExpectDelivered(e, static_cast<size_t>(i), rx.outputs[100 + i]);
    }
}

// A -3 dB echo fades one carrier in six to 7-12 dB below the mean, yet at 18 dB C/N their
// cells keep the right sign: the rate-3/4 EEP 4-A sub-channel only comes through when their
// soft values stay small ones instead of erasures. Mode I, a guard of 504 samples.
TEST(DabLoopback, WeakProtectionUnderAnEcho)
{
    for (const int delay : {100, 300, 450}) {
        SCOPED_TRACE(testing::Message() << "delay " << delay);
        Ensemble e;
        e.mode = 1;
        e.subs = {{4, 256, 0x23, 24, 0}};
        Received rx;
        Demod demod = OpenDemod(&rx);
        ASSERT_TRUE(demod);
        const dab_subch_params eep4a{256, 1, 4, 64, 0, 0};
        ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100, &eep4a));
        const Channel ch{18,
                         0,
                         0,
                         {{OUTPUT_PATH_STATIC, 0, 1, 0, 0, 0},
                          {OUTPUT_PATH_STATIC, delay, std::pow(10.0f, -3.0f / 20), 2.0f, 0, 0}}};
        Transmit(e, FramesFor(1) + 24, demod.get(), ch);
        dab_demod_info info;
        dab_demod_get_info(demod.get(), &info);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.fib_errors[0], 0u);
        ExpectDelivered(e, 0, rx.outputs[100]);
    }
}

// Sampling clocks 100 ppm apart either way with carrier offsets near the edge of the
// integer search (mode I 96 carriers, mode III 12): lock, FIBs and streams whole, and the
// offset read back.
TEST(DabLoopback, ClockAndCarrierOffsetsAtTheEdges)
{
    struct Case {
        int mode;
        float ppm, carriers;
    };
    for (const Case c : {Case{1, 100.0f, 90.3f}, Case{3, -100.0f, -11.4f}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.ppm << " ppm");
        Ensemble e;
        e.mode = c.mode;
        e.subs = ThreeSubs();
        Received rx;
        Demod demod = OpenDemod(&rx);
        ASSERT_TRUE(demod);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100 + i, &kThreeSubs[i]));
        Transmit(e, FramesFor(c.mode) + 24, demod.get(), {15, c.carriers, c.ppm, {}});
        dab_demod_info info;
        dab_demod_get_info(demod.get(), &info);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.fib_errors[0], 0u);
        dab_mode_consts m;
        dab_mode_get(&m, c.mode);
        const float spacing = 2048000.0f / static_cast<float>(m.fft_size);
        EXPECT_NEAR(info.freq_offset, c.carriers * spacing, 0.05f * spacing);
        for (int i = 0; i < 3; ++i)
            ExpectDelivered(e, static_cast<size_t>(i), rx.outputs[100 + i]);
    }
}
