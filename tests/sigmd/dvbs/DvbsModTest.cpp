/*
 * Runs the DVB-S modulator and checks its rates, refusals, output formats and signal levels, and
 * that its symbols decode back to the packets sent. Modulate opens a modulator, writes a transport
 * stream in uneven pieces and closes it, while Collect gathers the output blocks in an Output. The
 * tests compare such runs with each other, or turn the symbols into soft values for the outer
 * decoder, whose OnPacket callback fills a Received. A code rate is an index from 0 to 4 into
 * kModNum and kModDen. With KV_GRDTV_PYTHON defined, a last test compares the symbols with those
 * of an external transmitter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "core/sigmd_format.h"
#include "dvbs/dvbs_mod.h"
#include "fec/dvb_outer_dec.h"
#include "support/TsPackets.h"

namespace {

// Numerator and denominator of the code rate share one index: 2 stands for 3/4 and 4 for 7/8.
constexpr int kModNum[5] = {1, 2, 3, 5, 7};
constexpr int kModDen[5] = {2, 3, 4, 6, 8};

struct Output {
    std::vector<uint8_t> bytes;
    // One entry per callback, which lets a test see how the output was split and not just its
    // total.
    std::vector<int> lengths;  // per call
};

void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* o = static_cast<Output*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    o->bytes.insert(o->bytes.end(), b, b + length);
    o->lengths.push_back(length);
}

// The defaults have to be filled in first, since the two fields set afterwards replace values from
// them.
dvbs_mod_params Params(int code_rate, int format)
{
    dvbs_mod_params p{};
    sigmd_mod_default_params(&dvbs_modulator, &p);
    p.code_rate = code_rate;
    p.h.output_format = format;
    return p;
}

// Packets carrying their index in bytes 1..4 after the sync byte.
Output Modulate(dvbs_mod_params p, const std::vector<uint8_t>& ts)
{
    // The callback writes here through a raw pointer, so the handle is closed before the result is
    // handed back.
    Output out;
    p.h.opaque = &out;
    p.h.write_cb = Collect;
    sigmd_mod_handle* h = sigmd_mod_open(&dvbs_modulator, &p);
    EXPECT_NE(h, nullptr);
    if (!h)
        return out;
    // Uneven writes: packets are cut out of the byte stream.
    for (size_t done = 0; done < ts.size();) {
        // 1000 is no multiple of 188: the first write holds five packets (940 bytes) and 60 bytes
        // of the sixth.
        const int n = static_cast<int>(std::min<size_t>(1000, ts.size() - done));
        EXPECT_EQ(sigmd_mod_write(h, 0, ts.data() + done, n), n);
        done += static_cast<size_t>(n);
    }
    sigmd_mod_close(h);
    return out;
}

TEST(DvbsMod, DefaultsAndRates)
{
    dvbs_mod_params p{};
    sigmd_mod_default_params(&dvbs_modulator, &p);
    EXPECT_EQ(p.h.input_format, SIGMD_FMT_TS188);
    EXPECT_EQ(p.h.output_format, SIGMD_FMT_CS16);  // shaped by the generic chain
    EXPECT_EQ(p.code_rate, 0);
    EXPECT_EQ(p.symbol_rate, 27500000);
    EXPECT_FLOAT_EQ(p.h.level, 5000.0f);
    frac64 r{};
    ASSERT_EQ(dvbs_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 27500000);
    EXPECT_EQ(r.den, 1);
    shaping sh{};
    p.h.level = 2.0f;
    dvbs_modulator.shaping(&sh, &p);
    EXPECT_EQ(sh.type, 1);
    EXPECT_FLOAT_EQ(sh.rolloff, 0.35f);
    EXPECT_FLOAT_EQ(sh.gain, std::sqrt(2.0f));

    struct Case {
        int code_rate, input_format, stream;
        int result;
        int64_t num, den;
    };
    // The expected rate is symbols per input byte. At rate 1/2 a 188-byte packet grows to 204
    // bytes, or 1632 bits, coded to 3264 bits and so 1632 QPSK symbols: 1632 / 188 = 408 / 47.
    // With 204-byte input at 7/8 it is 8 x 8 / 7 / 2 = 32 / 7.
    const Case cases[] = {
        {0, SIGMD_FMT_TS188, 0, 0, 408, 47},
        {4, SIGMD_FMT_TS204, 0, 0, 32, 7},
        {2, SIGMD_FMT_TS188, 0, 0, 1632 * 4, 2 * 3 * 188},
        {0, SIGMD_FMT_TS188, 1, -1, 0, 0},
        {5, SIGMD_FMT_TS188, 0, -1, 0, 0},
        {-1, SIGMD_FMT_TS188, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        p.code_rate = c.code_rate;
        p.h.input_format = c.input_format;
        // Numerator and denominator are compared separately, so the fraction must be in lowest
        // terms: 6528 / 1128 at rate 3/4 becomes 272 / 47.
        frac64 want{c.num, c.den};
        if (c.result == 0)
            frac64_reduce(&want);
        ASSERT_EQ(dvbs_modulator.stream_rate(&r, c.stream, &p), c.result) << c.code_rate;
        if (c.result == 0) {
            EXPECT_EQ(r.num, want.num) << c.code_rate;
            EXPECT_EQ(r.den, want.den) << c.code_rate;
        }
    }
}

TEST(DvbsMod, OpenRefusesCodeRatesOutsideTheTable)
{
    Output out;
    for (int rate : {5, -1, 100}) {
        dvbs_mod_params p = Params(rate, SIGMD_FMT_SYM2);
        p.h.opaque = &out;
        p.h.write_cb = Collect;
        EXPECT_EQ(sigmd_mod_open(&dvbs_modulator, &p), nullptr) << rate;
    }
    // A stream format the packet writer refuses ends the open once the modulator is made.
    dvbs_mod_params p = Params(1, SIGMD_FMT_SYM2);
    p.h.opaque = &out;
    p.h.write_cb = Collect;
    p.h.input_format = SIGMD_FMT_CF32;
    // This calls the class's own open directly, so the refusal comes from the modulator and not
    // from sigmd_mod_open.
    EXPECT_EQ(dvbs_modulator.open(&p), nullptr);
}

TEST(DvbsMod, FormatsCarryTheSameSymbolsPerPacket)
{
    const auto ts = kvtest::IndexedPackets(16);
    for (int rate = 0; rate <= 4; ++rate) {
        SCOPED_TRACE(rate);
        const Output bits = Modulate(Params(rate, SIGMD_FMT_SYM2), ts);
        const Output values = Modulate(Params(rate, SIGMD_FMT_BYTES), ts);
        const Output symbols = Modulate(Params(rate, SIGMD_FMT_SYMBOL), ts);
        // The per-packet bounds below rest on one callback for each packet.
        ASSERT_EQ(bits.lengths.size(), 16u);
        // 1632 x D / N coded bits per packet (408 bytes at rate 1/2); at 5/6 and 7/8
        // they are not whole bytes and the remainder (and bits short of a table
        // lookup) wait for the next packet.
        const int per_packet = 1632 * kModDen[rate] / kModNum[rate] / 8;
        // At 7/8, 13056 / 7 gives 1865 bits and so 233 whole bytes; a block may hold up to two
        // more from bits carried over.
        for (size_t i = 0; i < bits.lengths.size(); ++i) {
            EXPECT_GE(bits.lengths[i], per_packet);
            EXPECT_LE(bits.lengths[i], per_packet + 2);
            EXPECT_EQ(values.lengths[i], 4 * bits.lengths[i]);
        }
        // Taken over the whole run, because the carried bits add up: at 7/8 the total is 3730
        // bytes, while 16 x 233 is only 3728.
        EXPECT_EQ(bits.bytes.size(), size_t(16 * 1632 * kModDen[rate] / kModNum[rate] / 8));
        ASSERT_EQ(values.bytes.size(), 4 * bits.bytes.size());
        ASSERT_EQ(symbols.bytes.size(), values.bytes.size());
        // Each nibble is 8 for a zero bit and 7 for a one. The high bit of the value sets the low
        // nibble and the low bit the high nibble, so value 1 gives 0x78.
        const uint8_t layout[4] = {0x88, 0x78, 0x87, 0x77};
        for (size_t i = 0; i < values.bytes.size(); ++i) {
            // Four symbols share a byte, the first in the top two bits: symbol 5 is in byte 1,
            // shifted down by 4.
            const int v = (bits.bytes[i / 4] >> (6 - 2 * (i % 4))) & 3;
            ASSERT_EQ(values.bytes[i], v) << i;
            ASSERT_EQ(symbols.bytes[i], layout[v]) << i;
        }
    }
}

TEST(DvbsMod, ComplexOutputIsQpskAtTheLevel)
{
    const auto ts = kvtest::IndexedPackets(8);
    const Output values = Modulate(Params(2, SIGMD_FMT_BYTES), ts);
    dvbs_mod_params p = Params(2, SIGMD_FMT_CF32);
    p.h.level = 3.0f;
    // Without shaping there is one complex sample per symbol, which the size check below relies
    // on.
    p.h.shaping = 0;
    const Output iq = Modulate(p, ts);
    ASSERT_EQ(iq.bytes.size(), values.bytes.size() * sizeof(std::complex<float>));
    // The level is the magnitude of the symbol, so each component is 3 / sqrt(2), about 2.12. A
    // set bit makes its component negative.
    const float a = 3.0f / std::sqrt(2.0f);
    for (size_t i = 0; i < values.bytes.size(); ++i) {
        std::complex<float> s;
        std::memcpy(&s, &iq.bytes[i * sizeof(s)], sizeof(s));
        const int v = values.bytes[i];
        ASSERT_NEAR(s.real(), (v & 2) ? -a : a, 1e-5f) << i;
        ASSERT_NEAR(s.imag(), (v & 1) ? -a : a, 1e-5f) << i;
    }
}

struct Received {
    std::vector<std::vector<uint8_t>> packets;
    int errors = 0;
};

void OnPacket(void* user, const uint8_t* packet, int length, int error)
{
    auto* r = static_cast<Received*>(user);
    r->packets.emplace_back(packet, packet + length);
    r->errors += error;
}

TEST(DvbsMod, SymbolsDecodeBackToTheStreamThroughCodeErrors)
{
    const uint32_t count = 120;
    const auto ts = kvtest::IndexedPackets(count);
    for (int rate = 0; rate <= 4; ++rate) {
        SCOPED_TRACE(rate);
        const Output values = Modulate(Params(rate, SIGMD_FMT_BYTES), ts);
        // Two soft values per symbol, in-phase bit first; one in 400 decisions wrong.
        std::vector<int8_t> soft;
        // Seeding by rate gives each rate its own error pattern, the same on every run.
        std::mt19937 rng(static_cast<uint32_t>(rate) + 1);
        for (uint8_t v : values.bytes)
            for (int b : {(v >> 1) & 1, v & 1}) {
                // A one is positive and a zero negative. An error flips the sign and keeps the
                // magnitude, so the decoder gets no hint that the decision is doubtful.
                const int8_t s = b ? 6 : -6;
                soft.push_back(rng() % 400 == 0 ? static_cast<int8_t>(-s) : s);
            }
        Received rx;
        dvb_outer_dec* dec = dvb_outer_dec_init(0, &rx, OnPacket, rate);
        ASSERT_NE(dec, nullptr);
        dvb_outer_dec_write(dec, soft.data(), static_cast<int>(soft.size()));
        dvb_outer_dec_end(dec);
        // Lock takes a few packets and the de-interleaver holds 11 back.
        ASSERT_GT(rx.packets.size(), count / 2);
        EXPECT_EQ(rx.errors, 0);
        // The number of packets lost before lock is not fixed, so the first index is worked out
        // from the last packet. If that carries 119 and 100 packets arrived, the first is 20.
        uint32_t first = 0;
        for (int k = 0; k < 4; ++k)
            first = (first << 8) | rx.packets.back()[1 + k];
        first -= static_cast<uint32_t>(rx.packets.size() - 1);
        for (size_t i = 0; i < rx.packets.size(); ++i) {
            // Indices must run on without a gap, so a packet dropped in the middle fails here as
            // well.
            const uint8_t* want = &ts[188 * (first + i)];
            ASSERT_EQ(std::memcmp(rx.packets[i].data(), want, 188), 0) << "packet " << first + i;
        }
    }
}

} // namespace

#if defined(KV_GRDTV_PYTHON)
#include "support/ChannelTestUtil.h"

// The peer's outer and inner coders give our format 7 symbols, for every rate, once
// the interleavers' start-up (whose delay lines the two fill differently) has passed.
TEST(DvbsMod, PeerTransmitterGivesTheSameSymbols)
{
    // The order must match kModNum and kModDen, as the same index picks the rate on both sides.
    const char* rates[5] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
    const uint32_t packets = 96;
    for (int rate = 0; rate < 5; ++rate) {
        SCOPED_TRACE(rates[rate]);
        const std::vector<uint8_t> peer = channel_test::RunPeer(
            std::string(KV_GRDTV_PYTHON) + " " + KV_DVBS_PEER_SCRIPT + " --rate " + rates[rate], packets);
        ASSERT_FALSE(peer.empty());
        dvbs_mod_params p = Params(rate, SIGMD_FMT_BYTES);
        const auto ts = dvbt_test::IndexedStream(0, packets);
        const Output ours = Modulate(p, ts);
        // Symbols per packet: 1632 coded pairs at rate 1/2, fewer after puncturing.
        const size_t per_packet = size_t(1632) * kModDen[rate] / (2 * kModNum[rate]);
        // Skips 24 packets, which is 39168 symbols at rate 1/2.
        const size_t start = 24 * per_packet;
        // The two outputs may differ in length, so only the common part is compared, and it must
        // reach at least 40 packets past the start.
        const size_t n = std::min(peer.size(), ours.bytes.size());
        ASSERT_GT(n, start + 40 * per_packet);
        for (size_t i = start; i < n; ++i)
            ASSERT_EQ(peer[i], ours.bytes[i]) << "symbol " << i;
    }
}
#endif
