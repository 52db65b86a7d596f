/*
 * Drives the DVB-T modulator with indexed transport packets and checks the samples it returns, the
 * rates it reports and the parameters it refuses. Params installs the callback, Modulate opens a
 * modulator and writes the whole stream in one call, and Collect keeps each callback's bytes as
 * one entry, which is one OFDM symbol. Several tests compare two such runs that differ in one
 * parameter or in the input framing. The hierarchical and 204-byte tests open their own handle,
 * because Modulate feeds only stream 0 and only 188-byte packets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "support/DvbtTestUtil.h"
#include "dsp/fft.h"

using namespace dvbt_test;

namespace {

using Fft = sigmd::COwned<fft_context, &fft_end>;

struct Output {
    std::vector<std::vector<uint8_t>> symbols;
};

// Copies the data, so the stored symbols stay valid whatever the modulator does with its buffer
// after the callback returns.
void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* o = static_cast<Output*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    o->symbols.emplace_back(b, b + length);
}

dvbt_mod_params Params(Output* out)
{
    dvbt_mod_params p{};
    sigmd_mod_default_params(&dvbt_modulator, &p);
    p.h.opaque = out;
    p.h.write_cb = Collect;
    return p;
}

// Modulates `packets` indexed packets with p; the symbols produced.
Output Modulate(dvbt_mod_params p, uint32_t packets, const std::vector<uint8_t>& prefix = {})
{
    // Declared before the handle and so destroyed after it: the pointer given to the callback is
    // valid for the handle's whole life. p is a copy, so the caller's own opaque is untouched.
    Output out;
    p.h.opaque = &out;
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    EXPECT_TRUE(h);
    if (!h)
        return out;
    auto ts = IndexedStream(0, packets);
    ts.insert(ts.begin(), prefix.begin(), prefix.end());
    EXPECT_EQ(sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    // The input count holds the bytes skipped before the first packet: 0 without a prefix, 37 in
    // the garbage test.
    EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 0), prefix.size());
    return out;
}

std::vector<std::complex<float>> Samples(const std::vector<uint8_t>& symbol)
{
    // CF32 output only: 8 bytes make one complex sample. The bytes are copied rather than cast,
    // which avoids reading a byte buffer through another type.
    std::vector<std::complex<float>> v(symbol.size() / 8);
    std::memcpy(v.data(), symbol.data(), symbol.size());
    return v;
}

} // namespace

TEST(DvbtModTest, DefaultsAre8kRate78WithTheirRates)
{
    Output out;
    auto p = Params(&out);
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbt_modulator, &rate, &p), 0);
    EXPECT_EQ(rate.num, 64000000);
    EXPECT_EQ(rate.den, 7);
    ofdm_params ofdm{};
    sigmd_mod_get_ofdm_params(&dvbt_modulator, &ofdm, &p);
    EXPECT_EQ(ofdm.fft_size, 8192);
    EXPECT_EQ(ofdm.guard_len, 256);
    EXPECT_FLOAT_EQ(ofdm.bw_ratio, 6817.0f / 8192);
    // 4536 coded bytes a symbol carry 4536 x 7/8 x 188/204 input bytes
    frac64 per_byte{};
    ASSERT_EQ(sigmd_mod_get_stream_rate(&dvbt_modulator, &per_byte, 0, &p), 0);
    // The rate is in samples per input byte: a symbol of 8192 + 256 = 8448 samples carries about
    // 3657.7 bytes, so about 2.31.
    EXPECT_DOUBLE_EQ(static_cast<double>(per_byte.num) / per_byte.den, 8448.0 / (4536.0 * 7 / 8 * 188 / 204));
    EXPECT_EQ(sigmd_mod_get_stream_count(&dvbt_modulator, &p), 1);
    // Without hierarchy there is only stream 0, so asking for stream 1 fails.
    EXPECT_EQ(sigmd_mod_get_stream_rate(&dvbt_modulator, &per_byte, 1, &p), -1);

    // 4536 x 7/8 x 188 / 204 x 68 bytes make a frame: 1 symbol short of it, none more
    const auto symbols = Modulate(p, 1200).symbols;
    // 1200 x 188 = 225600 bytes at about 3657.7 a symbol give 61.7: 61 symbols come out, and the
    // started one is not sent.
    ASSERT_EQ(symbols.size(), static_cast<size_t>(1200 * 188 / (4536.0 * 7 / 8 * 188 / 204)));
    for (const auto& s : symbols)
        ASSERT_EQ(s.size(), 8448u * 4);
}

TEST(DvbtModTest, OpenRefusesValuesOutsideTheirCodes)
{
    Output out;
    const auto good = Params(&out);
    // Each entry changes a fresh copy of the good parameters. Where a value matters only in
    // combination, the entry sets both fields, as with the LP code rate, which is tested with
    // hierarchy on.
    const std::vector<std::pair<const char*, void (*)(dvbt_mod_params&)>> cases = {
        {"tx_mode 3", [](dvbt_mod_params& p) { p.tx_mode = 3; }},
        {"tx_mode -1", [](dvbt_mod_params& p) { p.tx_mode = -1; }},
        {"constellation 3", [](dvbt_mod_params& p) { p.constellation = 3; }},
        {"code_rate_hp 5", [](dvbt_mod_params& p) { p.code_rate_hp = 5; }},
        {"code_rate_lp 5 hierarchical", [](dvbt_mod_params& p) { p.hierarchy = 1, p.code_rate_lp = 5; }},
        {"guard 4", [](dvbt_mod_params& p) { p.guard_interval = 4; }},
        {"hierarchy 4", [](dvbt_mod_params& p) { p.hierarchy = 4; }},
        {"hierarchy with QPSK", [](dvbt_mod_params& p) { p.hierarchy = 2, p.constellation = 0; }},
        {"bandwidth 4", [](dvbt_mod_params& p) { p.bandwidth = 4; }},
        {"bandwidth 9", [](dvbt_mod_params& p) { p.bandwidth = 9; }},
        {"output format 3", [](dvbt_mod_params& p) { p.h.output_format = 3; }},
        {"input format 7", [](dvbt_mod_params& p) { p.h.input_format = 7; }},
        {"sfn with hierarchy", [](dvbt_mod_params& p) { p.sfn_sync = 1, p.hierarchy = 1; }},
    };
    // The unchanged parameters must open, otherwise the refusals below would prove nothing about
    // the changed field.
    ModHandle ok(sigmd_mod_open(&dvbt_modulator, &good));
    EXPECT_TRUE(ok);
    for (const auto& [name, change] : cases) {
        auto p = good;
        change(p);
        EXPECT_FALSE(ModHandle(sigmd_mod_open(&dvbt_modulator, &p))) << name;
    }
    // A stream format the packet writer refuses ends the open once the modulator is made.
    auto p = good;
    p.h.input_format = SIGMD_FMT_CF32;
    EXPECT_EQ(dvbt_modulator.open(&p), nullptr);
    p = good;
    p.bandwidth = 9;
    frac64 f{};
    // The rate queries check the parameters themselves and return -1, with no modulator opened.
    EXPECT_EQ(sigmd_mod_get_sample_rate(&dvbt_modulator, &f, &p), -1);
    p = good;
    p.code_rate_hp = 7;
    EXPECT_EQ(sigmd_mod_get_stream_rate(&dvbt_modulator, &f, 0, &p), -1);
}

// HP and LP are separate inputs, but a symbol needs a full period of both. The expected returns
// below follow from how many coded bytes each side holds, so the order of the writes matters.
TEST(DvbtModTest, HierarchicalStreamsMustBeFedInTheirRatio)
{
    Output out;
    auto p = Params(&out);
    p.tx_mode = 0;
    p.hierarchy = 2;
    p.code_rate_hp = 0;
    p.code_rate_lp = 0;
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    ASSERT_TRUE(h);
    EXPECT_EQ(sigmd_mod_get_stream_count(&dvbt_modulator, &p), 2);
    frac64 hp{}, lp{};
    ASSERT_EQ(sigmd_mod_get_stream_rate(&dvbt_modulator, &hp, 0, &p), 0);
    ASSERT_EQ(sigmd_mod_get_stream_rate(&dvbt_modulator, &lp, 1, &p), 0);
    // 2 bits per cell for HP, 4 for LP: LP carries twice the bytes
    EXPECT_DOUBLE_EQ(static_cast<double>(hp.num) * lp.den / (static_cast<double>(hp.den) * lp.num), 2.0);
    // Valid stream indices are 0 and 1 here; the index is refused even with no data to write.
    EXPECT_EQ(sigmd_mod_write(h.get(), 2, nullptr, 0), SIGMD_E_STREAM);

    // a period of HP is 378 coded bytes, one packet brings 408: the second packet is
    // refused and stays in the writer (its bytes count as taken) until LP catches up
    const auto ts = IndexedStream(0, 10);
    EXPECT_EQ(sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size())), 2 * 188);
    EXPECT_EQ(sigmd_mod_write(h.get(), 0, ts.data() + 2 * 188, 188), 0);
    EXPECT_TRUE(out.symbols.empty());
    // LP needs 756 coded bytes: the second packet sends the symbol, the fourth leaves
    // LP a period ahead again
    EXPECT_EQ(sigmd_mod_write(h.get(), 1, ts.data(), 5 * 188), 4 * 188 + 188);
    EXPECT_EQ(out.symbols.size(), 1u);
    // the waiting HP packet completes the next symbol, and the new one is taken
    EXPECT_EQ(sigmd_mod_write(h.get(), 0, ts.data() + 2 * 188, 188), 188);
    EXPECT_EQ(out.symbols.size(), 2u);
}

TEST(DvbtModTest, SpectralInversionConjugatesAndLevelSetsTheRms)
{
    Output out;
    auto p = Params(&out);
    p.tx_mode = 0;
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 5000.0f;
    const auto plain = Modulate(p, 300).symbols;
    p.spectral_inversion = 1;
    const auto inverted = Modulate(p, 300).symbols;
    ASSERT_EQ(plain.size(), inverted.size());
    ASSERT_FALSE(plain.empty());
    double power = 0;
    size_t count = 0;
    for (size_t s = 0; s < plain.size(); ++s) {
        const auto a = Samples(plain[s]), b = Samples(inverted[s]);
        for (size_t i = 0; i < a.size(); ++i) {
            // Swapping the spectrum around 0 Hz is the same as conjugating in time, so the match
            // must be exact, with no tolerance.
            ASSERT_EQ(a[i], std::conj(b[i])) << s << " " << i;
            power += std::norm(a[i]);
        }
        count += a.size();
    }
    // The level is the RMS of the complex sample, averaged over the whole run; single symbols may
    // differ from it.
    EXPECT_NEAR(std::sqrt(power / count), 5000.0, 5000.0 * 0.01);

    // int16 output: the same rounded, the peaks saturated
    p.spectral_inversion = 0;
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.level = 12000.0f;
    const auto shorts = Modulate(p, 300).symbols;
    p.h.output_format = SIGMD_FMT_CF32;
    const auto floats = Modulate(p, 300).symbols;
    int saturated = 0;
    for (size_t s = 0; s < shorts.size(); ++s) {
        const auto f = Samples(floats[s]);
        // Two int16 values make one complex sample, so v[2 * i] is the real part of sample i. Only
        // real parts are compared.
        std::vector<int16_t> v(shorts[s].size() / 2);
        std::memcpy(v.data(), shorts[s].data(), shorts[s].size());
        for (size_t i = 0; i < f.size(); ++i) {
            // The limits are applied after rounding and before the cast, since converting an
            // out-of-range float to int16_t is undefined.
            const float re = std::clamp(std::nearbyint(f[i].real()), -32768.0f, 32767.0f);
            ASSERT_EQ(v[2 * i], static_cast<int16_t>(re)) << i;
            saturated += std::fabs(f[i].real()) > 32767.0f;
        }
    }
    // Makes sure the level of 12000 really drives some peaks past 32767; without them the loop
    // would never test the clipping.
    EXPECT_GT(saturated, 0);
}

TEST(DvbtModTest, GarbageBeforeTheFirstSyncByteIsCountedNotSent)
{
    Output out;
    auto p = Params(&out);
    p.tx_mode = 0;
    const auto clean = Modulate(p, 200).symbols;
    // The filler contains no 0x47 sync byte, so no false packet start can hide in it. Modulate
    // itself checks that the 37 bytes are counted.
    const auto dirty = Modulate(p, 200, std::vector<uint8_t>(37, 0x11)).symbols;
    EXPECT_EQ(clean, dirty);
}

TEST(DvbtModTest, InputOf204BytePacketsIgnoresTheirParity)
{
    Output out;
    auto p = Params(&out);
    p.tx_mode = 0;
    const auto from188 = Modulate(p, 200).symbols;
    std::vector<uint8_t> ts204;
    for (uint32_t i = 0; i < 200; ++i) {
        auto pk = IndexedPacket(i);
        // Only the 16 added bytes are filled, with the packet's index instead of real parity. If
        // they reached the coder, the output would differ from the 188-byte run.
        pk.resize(204, static_cast<uint8_t>(i));
        ts204.insert(ts204.end(), pk.begin(), pk.end());
    }
    p.h.input_format = SIGMD_FMT_TS204;
    Output o204;
    p.h.opaque = &o204;
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    ASSERT_TRUE(h);
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, ts204.data(), static_cast<int>(ts204.size())), static_cast<int>(ts204.size()));
    EXPECT_EQ(o204.symbols, from188);
}
