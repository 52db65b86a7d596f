/*
 * Runs the DVB-S2 modulator end to end and checks the frames it hands to its write callback. Most
 * tests set up parameters, modulate a byte stream, collect one buffer per PL frame, then compare
 * symbols with values computed here or decode them back to baseband frames and packets. The
 * mapping kernels are tested alone against a slow reference. Framed input is built from records
 * with a PLS code and, in mode 2, a counter, while GSE input is pulled from a callback. Frames
 * from Params carry a level of 0.5, the amplitude that the expected symbols and the decoder calls
 * use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_mod_internal.h"
#include "dvbs2/dvbs2_tables.h"
#include "fec/dvb_outer.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_ts.h"
#include "stream/gse_bb.h"
#include "support/CpuFlagsGuard.h"
#include "support/TsPackets.h"
#include "sigmd/dvbs2/Dvbs2Receiver.h"

namespace {

using namespace dvbs2test;

// Packets for three frames of the MODCOD.
std::vector<uint8_t> StreamFor(int modcod)
{
    // The 10 bytes taken off are the baseband header, which leaves the data field. Rounding up to
    // whole packets fills the third frame with at most 188 bytes to spare: for MODCOD 3 the field
    // is 374 bytes, so 1122 bytes are needed and 6 packets give 1128.
    const int data = dvbs2_modcod_bbframe_bytes(nullptr, modcod, 0, 0) - 10;
    return kvtest::IndexedPackets(static_cast<uint32_t>(3 * data / 188 + 1));
}

// The interleaver-column kernels against a bit-by-bit mapping: every output kind and
// column count, columns on and off byte boundaries, all four rotations, with and
// without the vector path.
TEST(Dvbs2Mod, MappingKernelsMatchABitByBitMapping)
{
    const kvtest::CpuFlagsGuard guard;
    std::vector<uint8_t> data(8101), scrambling(8192);
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(next() >> 24);
    // Keeping the top two bits yields values 0 to 3, one for each quarter-turn rotation.
    for (uint8_t& r : scrambling)
        r = static_cast<uint8_t>(next() >> 30);
    std::vector<sigmd_cf32> points(1024);
    std::vector<dvbs2_cs16> pairs(1024);
    std::vector<uint8_t> indexes(1024);
    // There are 1024 entries because the widest label has 8 bits and each of the 4 rotations has
    // its own copy of the constellation: 4 x 256. Every point differs from the others, so a wrong
    // label or rotation shows in the float and int16 outputs.
    for (int k = 0; k < 1024; ++k) {
        points[size_t(k)] = {static_cast<float>(k), -0.5f * static_cast<float>(k)};
        pairs[size_t(k)] = {static_cast<int16_t>(k), static_cast<int16_t>(-k)};
        indexes[size_t(k)] = static_cast<uint8_t>(k * 7);
    }
    const void* tables[3] = {indexes.data(), points.data(), pairs.data()};
    const size_t sizes[3] = {1, sizeof(sigmd_cf32), sizeof(dvbs2_cs16)};
    const uint8_t order[8] = {2, 0, 3, 1, 4, 6, 5, 7};
    struct Case {
        int column_len, start, count;
    };
    // column length 1001 puts the columns at every bit offset; counts leave tails
    const Case cases[] = {{1001, 0, 1001}, {1001, 13, 800}, {1001, 1, 7}, {1000, 8, 992}, {1000, 0, 3}};
    for (const uint32_t flags : {0u, uint32_t(SIGMD_CPU_SET_AVX2)}) {
        if (!guard.Pin(flags))
            continue;
        for (int kind = 0; kind < 3; ++kind)
            for (int type = 1; type <= 6; ++type) {
                // Not each kind and label width has a kernel. An empty slot is skipped and does
                // not count as a failure.
                const dvbs2_map_kernel kernel = dvbs2_map_kernels[kind][type];
                if (!kernel)
                    continue;
                const int bits = type + 2;
                for (const Case& c : cases) {
                    SCOPED_TRACE(testing::Message() << "flags " << flags << " kind " << kind << " bits " << bits
                                                    << " start " << c.start << " count " << c.count);
                    // The extra byte at the end holds 0xEE in both buffers and is never written by
                    // the reference, so a kernel that stores past its last symbol fails the
                    // comparison.
                    std::vector<uint8_t> got(sizes[kind] * size_t(c.count) + 1, 0xEE), want(got);
                    EXPECT_EQ(kernel(got.data(), c.count, data.data(), c.start, c.column_len, order, tables[kind],
                                     scrambling.data() + 5),
                              c.count * static_cast<int>(sizes[kind]));
                    for (int i = 0; i < c.count; ++i) {
                        int label = 0;
                        for (int b = 0; b < bits; ++b) {
                            // Bit b of a label comes from column order[b], at the same row in each
                            // column. With column length 1001, start 13 and i = 0, the first bit
                            // is at 2 x 1001 + 13 = 2015, which is the last bit of byte 251, as
                            // bits count from the most significant end.
                            const int pos = order[b] * c.column_len + c.start + i;
                            label = label << 1 | ((data[size_t(pos >> 3)] >> (7 - (pos & 7))) & 1);
                        }
                        // The rotation sits above the label bits, so the table is addressed as
                        // four constellations in a row. With 3-bit labels, rotation 2 and label 5
                        // give entry 21.
                        const int entry = scrambling[size_t(5 + i)] << bits | label;
                        std::memcpy(&want[sizes[kind] * size_t(i)],
                                    static_cast<const uint8_t*>(tables[kind]) + sizes[kind] * size_t(entry), sizes[kind]);
                    }
                    EXPECT_EQ(got, want);
                }
            }
    }
}

TEST(Dvbs2Mod, TransportStreamsComeBackThroughEveryConstellation)
{
    struct Case {
        int modcod;
        int pilots;
    };
    const Case cases[] = {
        {8, 1},    // QPSK 1/2 normal
        {3, 1},    // QPSK 1/4 short
        {24, 1},   // 8PSK 3/5 normal: columns read 2, 1, 0
        {38, 0},   // 16APSK 3/4 normal
        {45, 1},   // 16APSK 8/9 short: columns off byte boundaries
        {46, 0},   // 16APSK 9/10 normal
        {56, 1},   // 32APSK 9/10 normal
        {61, 1},   // 8APSK 5/9
        {71, 0},   // 16APSK fixed-point list
        {81, 1},   // 32APSK 4+8+4+16
        {87, 1},   // 64APSK
        {92, 1},   // 128APSK: last symbol beyond the codeword, all-ones padding
        {95, 0},   // 256APSK point list
        {106, 1},  // S2X short 8PSK
        // VL-SNR: QPSK 2/9 punctured; BPSK medium, shortened and punctured; BPSK-S
        // spread; BPSK short.
        {117, 1},
        {118, 1},
        {121, 1},
        {126, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modcod);
        const std::vector<uint8_t> ts = StreamFor(c.modcod);
        const Frames out = Modulate(Params(SIGMD_FMT_CF32, c.modcod, c.pilots), ts);
        ASSERT_EQ(out.frames.size(), 3u);
        int length = 0;
        dvbs2_modcod_info(&length, c.modcod, c.pilots, 0);
        std::vector<std::vector<uint8_t>> bbframes;
        for (const auto& f : out.frames) {
            ASSERT_EQ(f.size(), size_t(length) * sizeof(cf));
            bbframes.push_back(DecodeFrame(Symbols(f), c.modcod, c.pilots, 0.5f, 5));
            ASSERT_FALSE(bbframes.back().empty());
        }
        const std::vector<uint8_t> back = BbframesToTs(bbframes);
        // The end of the third frame usually cuts the last packet, and a cut packet cannot be
        // returned. For MODCOD 3, 1122 of 1128 bytes are sent, so 5 of the 6 packets come back,
        // which is exactly the limit of 188 bytes less.
        ASSERT_GE(back.size(), ts.size() - 188);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), ts.begin()));
    }
}

TEST(Dvbs2Mod, BaseBandHeadersFollowThePacketsAndTheRolloff)
{
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 3, 0);
    p.rolloff = 4;
    const int data = dvbs2_modcod_bbframe_bytes(nullptr, 3, 0, 0) - 10;  // 374 bytes
    const Frames out = Modulate(p, kvtest::IndexedPackets(static_cast<uint32_t>(4 * data / 188 + 1)));
    ASSERT_EQ(out.frames.size(), 4u);
    std::vector<int> syncd;
    for (size_t i = 0; i < out.frames.size(); ++i) {
        const std::vector<uint8_t> bb = DecodeFrame(Symbols(out.frames[i]), 3, 0, 0.5f, 5);
        ASSERT_EQ(bb.size(), 384u);
        // Only the two lowest bits, the roll-off field, alternate: 11 in even frames and 01 in odd
        // ones. The upper bits stay the same, so one frame alone does not identify roll-off 4.
        EXPECT_EQ(bb[0], i % 2 ? 0xF1 : 0xF3);
        // Lengths in the header count bits, not bytes: a packet is 188 x 8 = 1504 and the data
        // field 374 x 8 = 2992.
        EXPECT_EQ(bb[2] << 8 | bb[3], 1504);
        EXPECT_EQ(bb[4] << 8 | bb[5], data * 8);
        EXPECT_EQ(bb[6], 0x47);
        syncd.push_back(bb[7] << 8 | bb[8]);
    }
    // 374 bytes per field: each frame starts with the rest of a packet cut by the one before.
    EXPECT_EQ(syncd, (std::vector<int>{0, (188 - 374 % 188) * 8, (188 - 748 % 188) * 8, (188 - 1122 % 188) * 8}));
}

TEST(Dvbs2Mod, HeaderAndDummyFramesAreTheStandardSymbols)
{
    // Framed input (mode 2) of dummy records only: each gives one dummy PL frame.
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 6, 0);
    p.input_mode = 2;
    p.pl_scrambling_code = 0;
    std::vector<uint8_t> input;
    for (int i = 0; i < 1400; ++i) {
        // A mode 2 record is a 0xB8 sync byte, the PLS code, one more byte, the counter and a
        // 10-byte baseband header, 14 bytes in all. The counter wraps at 256 along with the cast,
        // so the 1400 records run on without a gap that would add frames.
        const uint8_t record[14] = {0xB8, 0, 0xFF, static_cast<uint8_t>(i)};
        input.insert(input.end(), record, record + 14);
    }
    const Frames out = Modulate(p, input);
    ASSERT_GT(out.frames.size(), 100u);
    const std::vector<cf> f = Symbols(out.frames[0]);
    // 90 header symbols plus 3240 payload symbols.
    ASSERT_EQ(f.size(), 3330u);
    // SOF, then the PLSCODE of code 0: all zeros but for the PLS scrambling sequence.
    const uint64_t plscode = 0x719D83C953422DFAull;
    // Both words are sent most significant bit first: 26 bits of SOF, then 64 of PLSCODE. The
    // position i goes into the mapping as well as the bit, because pi/2-BPSK turns its axis from
    // symbol to symbol.
    for (int i = 0; i < 90; ++i) {
        const int bit = i < 26 ? (0x18D2E82 >> (25 - i)) & 1 : int((plscode >> (63 - (i - 26))) & 1);
        EXPECT_LT(std::abs(f[size_t(i)] - 0.5f * Pi2Bpsk(bit, i)), 1e-6f) << i;
    }
    std::vector<uint8_t> r(3240);
    dvbs2_pl_scrambling_init(r.data(), 3240, 0);
    // Before scrambling, each payload symbol is the same point at 45 degrees. Dividing by the
    // square root of 2 gives both components 0.3536, so the magnitude stays at 0.5.
    const float a = 0.5f / std::sqrt(2.0f);
    for (int i = 0; i < 3240; ++i)
        ASSERT_LT(std::abs(f[size_t(90 + i)] - cf(a, a) * Rotation(r[size_t(i)])), 1e-6f) << i;
}

TEST(Dvbs2Mod, S2xHeadersAreTheS2CodeTurnedByNinetyDegrees)
{
    // MODCOD 58 (PLS 132) against MODCOD 2 (PLS 4): the same generator rows but the
    // S2X one, so the S2X header is PLS 4's with row 0x90AC2DDD added, turned by 90 degrees.
    const Frames x = Modulate(Params(SIGMD_FMT_CF32, 58, 0), StreamFor(58));
    ASSERT_FALSE(x.frames.empty());
    const std::vector<cf> f = Symbols(x.frames[0]);
    const uint64_t scrambling = 0x719D83C953422DFAull;
    const uint32_t c = 0x90AC2DDDu ^ 0x0000FFFFu;  // PLS 132: bits 7 and 2
    // Each of the 32 code bits is sent twice, hence k / 2, and the scrambling then makes the pair
    // differ or agree. The code word is 0x90ACD222, so symbols 0 and 1 both start from a 1; the
    // scrambling bits 0 and 1 turn them into 1 and 0. The multiplication by (0, 1) is the
    // 90-degree turn that tells an S2X header from an S2 one.
    for (int k = 0; k < 64; ++k) {
        const int bit = int(((c >> (31 - k / 2)) & 1) ^ ((scrambling >> (63 - k)) & 1));
        ASSERT_LT(std::abs(f[size_t(26 + k)] - 0.5f * Pi2Bpsk(bit, 26 + k) * cf(0, 1)), 1e-6f) << k;
    }
}

// Index formats against the 280-entry table, int16 against the float output.
TEST(Dvbs2Mod, IndexAndInt16FormatsCarryTheFloatSymbols)
{
    std::vector<sigmd_cf32> s2(280);
    dvbs2_get_constellations(s2.data(), 0);
    for (int modcod : {8, 24, 38, 46, 56}) {
        SCOPED_TRACE(modcod);
        const std::vector<uint8_t> ts = StreamFor(modcod);
        const Frames iq = Modulate(Params(SIGMD_FMT_CF32, modcod, 1), ts);
        const Frames idx = Modulate(Params(SIGMD_FMT_BYTES, modcod, 1), ts);
        dvbs2_mod_params loud = Params(SIGMD_FMT_CS16, modcod, 1);
        // A level of 1 would leave int16 samples at -1, 0 or 1. At 1000 against the float run's
        // 0.5, samples are 2000 times larger, and the tolerance of 0.51 allows for rounding to the
        // nearest integer.
        loud.h.level = 1000.0f;
        const Frames s16 = Modulate(loud, ts);
        ASSERT_EQ(iq.frames.size(), 3u);
        ASSERT_EQ(idx.frames.size(), 3u);
        ASSERT_EQ(s16.frames.size(), 3u);
        const std::vector<cf> f = Symbols(iq.frames[0]);
        const std::vector<uint8_t>& k = idx.frames[0];
        ASSERT_EQ(k.size(), f.size());
        const int16_t* v = reinterpret_cast<const int16_t*>(s16.frames[0].data());
        ASSERT_EQ(s16.frames[0].size(), 4 * f.size());
        for (size_t i = 0; i < f.size(); ++i) {
            // 16APSK 9/10 sits at entries 264..279: its indexes 8..23 and QPSK 4..7.
            const int e = modcod == 46 && i >= 90 && k[i] >= 8 ? k[i] + 256 : k[i];
            if (modcod == 46 && (i < 90 || k[i] < 8)) {
                ASSERT_GE(k[i], 4);
            }
            ASSERT_LT(std::abs(0.5f * cf(s2[size_t(e)].re, s2[size_t(e)].im) - f[i]), 1e-5f) << i;
            ASSERT_NEAR(v[2 * i], 2000.0f * f[i].real(), 0.51f);
            ASSERT_NEAR(v[2 * i + 1], 2000.0f * f[i].imag(), 0.51f);
        }
        if (modcod == 8 || modcod == 24) {
            const Frames nib = Modulate(Params(SIGMD_FMT_SYM4, modcod, 1), ts);
            ASSERT_EQ(nib.frames.size(), 3u);
            ASSERT_EQ(nib.frames[0].size(), k.size() / 2);
            for (size_t i = 0; i < k.size(); ++i)
                ASSERT_EQ((nib.frames[0][i / 2] >> (i % 2 ? 0 : 4)) & 15, k[i]) << i;
        }
    }
}

TEST(Dvbs2Mod, OpenRefusesWhatTheOutputCannotCarry)
{
    struct Case {
        const char* what;
        int format;
        int modcod;
        void (*change)(dvbs2_mod_params*);
    };
    const Case cases[] = {
        {"carrier ID on indexes", SIGMD_FMT_SYM4, 6, [](dvbs2_mod_params* p) { p->cid_enable = 1; }},
        {"shaping on int16", SIGMD_FMT_CS16, 6, [](dvbs2_mod_params* p) { p->h.shaping = 1; }},
        {"roll-off 6", SIGMD_FMT_CF32, 6, [](dvbs2_mod_params* p) { p->rolloff = 6; }},
        {"input mode 4", SIGMD_FMT_CF32, 6, [](dvbs2_mod_params* p) { p->input_mode = 4; }},
        {"64APSK in format 7", SIGMD_FMT_BYTES, 87, [](dvbs2_mod_params*) {}},
        {"16APSK in format 6", SIGMD_FMT_SYM4, 38, [](dvbs2_mod_params*) {}},
        {"dummy MODCOD", SIGMD_FMT_CF32, 0, [](dvbs2_mod_params*) {}},
        {"invalid row", SIGMD_FMT_CF32, 23, [](dvbs2_mod_params*) {}},
        {"TS of format 1", SIGMD_FMT_CF32, 6, [](dvbs2_mod_params* p) { p->h.input_format = 1; }},
        {"GSE without a callback", SIGMD_FMT_CF32, 6, [](dvbs2_mod_params* p) { p->input_mode = 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dvbs2_mod_params p = Params(c.format, c.modcod, 0);
        Frames out;
        // The output callback is set before the row's change, so that a refusal comes from the
        // row's own combination and not from a missing callback. The GSE row is the exception:
        // what it lacks is the separate data callback.
        p.h.opaque = &out;
        p.h.write_cb = Collect;
        c.change(&p);
        EXPECT_EQ(sigmd_mod_open(&dvbs2_modulator, &p), nullptr);
    }
}

TEST(Dvbs2Mod, FramedRecordsGiveTheFramesOfTheTransportStream)
{
    // QPSK 1/4 short, pilots: PLS code 7.
    const int modcod = 3, pilots = 1, frames = 60;
    const int data = dvbs2_modcod_bbframe_bytes(nullptr, modcod, pilots, 0) - 10;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(static_cast<uint32_t>(frames * data / 188 + 1));
    const Frames direct = Modulate(Params(SIGMD_FMT_CF32, modcod, pilots), ts);
    ASSERT_EQ(direct.frames.size(), size_t(frames));
    std::vector<std::vector<uint8_t>> bbframes;
    for (const auto& f : direct.frames)
        bbframes.push_back(DecodeFrame(Symbols(f), modcod, pilots, 0.5f, 5));

    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        // MODCOD 6 in the parameters is deliberately unlike the records' MODCOD 3 with pilots. The
        // frames can only match the direct ones if each record's PLS code, 2 x 3 + 1 = 7, decides
        // how it is sent.
        dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 6, 0);
        p.input_mode = mode;
        std::vector<uint8_t> input = {0x00, 0xB8, 0x12};  // junk before the first record
        // The first counter is 250, so the 60 mode 2 records pass 255 and start again from 0. That
        // wrap must not count as a gap, since the number of frames has to equal the direct run's.
        const std::vector<uint8_t> records = Framed(bbframes, mode, 2 * modcod + pilots, 250);
        input.insert(input.end(), records.begin(), records.end());
        // Less than the synchronisation ring gives nothing.
        EXPECT_TRUE(Modulate(p, std::vector<uint8_t>(input.begin(), input.begin() + 14571), 333).frames.empty());

        Frames out;
        p.h.opaque = &out;
        p.h.write_cb = Collect;
        Handle h(sigmd_mod_open(&dvbs2_modulator, &p));
        ASSERT_TRUE(h);
        // Pieces of 333 bytes do not line up with the records, so a record may be split between
        // writes. Each write must still take all of its bytes, including the shorter last piece.
        for (size_t done = 0; done < input.size(); done += 333) {
            const int n = static_cast<int>(std::min<size_t>(333, input.size() - done));
            ASSERT_EQ(sigmd_mod_write(h.get(), 0, input.data() + done, n), n);
        }
        EXPECT_EQ(sigmd_mod_get_input_count(h.get(), 0), 3u);
        ASSERT_EQ(out.frames.size(), direct.frames.size());
        for (size_t i = 0; i < out.frames.size(); ++i)
            ASSERT_EQ(out.frames[i], direct.frames[i]) << i;
    }
}

TEST(Dvbs2Mod, CounterGapsBecomeDummyFramesAndBadRecordsAreDropped)
{
    // Empty records (DFL 0) of QPSK 1/4 short with counters 7, 8, 11, then further
    // records, one of an invalid row (MODCOD 23, short 9/10) and one with PLS code 0x7E.
    const std::vector<uint8_t> empty(10, 0);
    const int middle = 1100;
    std::vector<uint8_t> input = Framed({empty, empty}, 2, 6, 7);
    auto more = Framed(std::vector<std::vector<uint8_t>>(middle, empty), 2, 6, 11);
    input.insert(input.end(), more.begin(), more.end());
    // Counters run on: an invalid row, then an out-of-range code, then a good one.
    int counter = 11 + middle;
    // These are PLS codes, twice the MODCOD plus the pilot bit: 46 is MODCOD 23 and 6 is MODCOD 3,
    // both without pilots. Dropped records must still advance the expected counter; otherwise the
    // good record after them would be preceded by dummy frames.
    for (int b : {46, 0x7E, 6}) {
        more = Framed({empty}, 2, b, counter++);
        input.insert(input.end(), more.begin(), more.end());
    }
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 6, 0);
    p.input_mode = 2;
    const Frames out = Modulate(p, input, 97);
    int data_len = 0;
    dvbs2_modcod_info(&data_len, 3, 0, 0);
    std::vector<size_t> lengths;
    for (const auto& f : out.frames)
        lengths.push_back(f.size() / sizeof(cf));
    // Two records, two dummies for the absent counters 9 and 10, the 1100 middle records and the
    // final good one make 1105 frames. The two bad records add nothing.
    ASSERT_EQ(lengths.size(), 2u + 2u + size_t(middle) + 1u);
    EXPECT_EQ(lengths[0], size_t(data_len));
    EXPECT_EQ(lengths[1], size_t(data_len));
    EXPECT_EQ(lengths[2], 3330u);
    EXPECT_EQ(lengths[3], 3330u);
    EXPECT_EQ(lengths[4], size_t(data_len));
    EXPECT_EQ(lengths.back(), size_t(data_len));
}

TEST(Dvbs2Mod, VlsnrFramesHaveTheirLengthsAndHeaders)
{
    const std::vector<uint8_t> empty(10, 0);
    struct Case {
        int index;
        size_t symbols;
    };
    for (const Case c : {Case{0, 33282}, Case{1, 33282}, Case{4, 33282}, Case{9, 16686}, Case{12, 16686}}) {
        SCOPED_TRACE(c.index);
        std::vector<uint8_t> input;
        for (int i = 0; i < 1200; ++i) {
            // Mode 1 records have no counter, so they are 13 bytes long. PLS code 0xA0 marks a
            // VL-SNR frame and the third byte selects its row. 1200 records make 15600 bytes, more
            // than the 14571 that still give no output.
            const uint8_t record[13] = {0xB8, 0xA0, static_cast<uint8_t>(c.index)};
            input.insert(input.end(), record, record + 13);
        }
        dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 6, 0);
        p.input_mode = 1;
        const Frames out = Modulate(p, input);
        ASSERT_GT(out.frames.size(), 10u);
        const std::vector<cf> f = Symbols(out.frames[0]);
        ASSERT_EQ(f.size(), c.symbols);
        // The VL-SNR header: its first 56 bits are bit 15 of the row (0 for rows 0
        // and 1 alike) XORed with the fixed sequence FBF23E83 7F9BC4.
        const uint64_t head = 0xFBF23E837F9BC4ull;
        // The VL-SNR header follows the 90 symbols of the ordinary header, so its first bit is at
        // symbol 90.
        for (int i = 0; i < 56; ++i) {
            const int bit = static_cast<int>((head >> (55 - i)) & 1);
            ASSERT_LT(std::abs(f[size_t(90 + i)] - 0.5f * Pi2Bpsk(bit, i)), 1e-6f) << i;
        }
        // Every symbol lies on the unit circle times the level.
        for (const cf& s : f)
            ASSERT_NEAR(std::abs(s), 0.5f, 1e-5f);
    }
}

TEST(Dvbs2Mod, CarrierIdOnlyKeepsTheFrameTiming)
{
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 8, 1);
    p.cid_enable = 1;
    p.cid_only = 1;
    p.symbol_rate = 1000000;
    const std::vector<uint8_t> ts = StreamFor(8);
    const Frames out = Modulate(p, ts);
    // The same packets without carrier ID serve as the timing reference: the frame count and each
    // frame's size must match even though the carrier itself is left out.
    const Frames carrier = Modulate(Params(SIGMD_FMT_CF32, 8, 1), ts);
    ASSERT_EQ(out.frames.size(), carrier.frames.size());
    for (size_t i = 0; i < out.frames.size(); ++i) {
        ASSERT_EQ(out.frames[i].size(), carrier.frames[i].size());
        double power = 0;
        for (const cf& s : Symbols(out.frames[i]))
            power += std::norm(s);
        power /= double(out.frames[i].size() / sizeof(cf));
        // Far below the carrier (0.25) and not silent.
        EXPECT_LT(power, 0.25 * 0.01);
        EXPECT_GT(power, 0.0);
    }
}

TEST(Dvbs2Mod, ShapedOutputRunsAtFourThirdsOfTheSymbolRate)
{
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 8, 0);
    p.h.shaping = 1;
    const Frames out = Modulate(p, StreamFor(8));
    ASSERT_EQ(out.frames.size(), 3u);
    size_t samples = 0;
    double power = 0;
    for (const auto& f : out.frames) {
        samples += f.size() / sizeof(cf);
        for (const cf& s : Symbols(f))
            power += std::norm(s);
    }
    const size_t symbols = 3 * 32490;
    // Three frames of 32400 + 90 symbols make 97470, which gives 129960 samples at 4/3. The total
    // may be off by up to 64 samples, so the frames need not be of exactly equal length.
    EXPECT_NEAR(double(samples), symbols * 4.0 / 3.0, 64.0);
    // The level is the RMS of the shaped signal as of the symbols.
    EXPECT_NEAR(power / double(samples), 0.25, 0.25 * 0.05);
}

} // namespace


namespace {

// State shared between the modulator's callback and the test. It must outlive the open modulator,
// which holds a pointer to it.
struct GseSource {
    int next = 0;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<int64_t> times;
};

// Records of 30..1400 bytes: protocol type 0x0800, a 6-byte label, a PDU of the index.
int GseRecord(void* opaque, int arg, uint8_t* buffer, int capacity, const int64_t time[2])
{
    auto* s = static_cast<GseSource*>(opaque);
    EXPECT_EQ(arg, 77);
    EXPECT_EQ(time[1], 1000000);
    s->times.push_back(time[0]);
    // Lengths run 30, 127, 224 and so on up to 1388, then wrap to 114, so short and long records
    // mix and some are split across frames.
    const int length = 30 + (s->next * 97) % 1371;
    // Returning 0 hands over nothing and leaves next unchanged, so the same record is offered on
    // the following call. The time has already been stored by then, so times can hold more entries
    // than sent.
    if (length > capacity)
        return 0;
    buffer[0] = 0x08;
    buffer[1] = 0x00;
    for (int k = 2; k < length; ++k)
        buffer[k] = static_cast<uint8_t>(s->next * 13 + k);
    s->sent.emplace_back(buffer, buffer + length);
    ++s->next;
    return length;
}

void CollectGse(void* user, int, const uint8_t* record, int length, int, const time_stamp*)
{
    // The bytes are copied, so the result does not depend on how long the decoder keeps its
    // buffer.
    static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(record, record + length);
}

} // namespace

TEST(Dvbs2Mod, GseRecordsComeBackThroughTheGenericStreamDecoder)
{
    GseSource source;
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 8, 1);
    p.input_mode = 3;
    p.symbol_rate = 1000000;
    p.data_cb = GseRecord;
    p.data_opaque = &source;
    p.data_arg = 77;
    Frames out;
    p.h.opaque = &out;
    p.h.write_cb = Collect;
    Handle h(sigmd_mod_open(&dvbs2_modulator, &p));
    ASSERT_TRUE(h);
    EXPECT_EQ(sigmd_mod_get_stream_count(&dvbs2_modulator, &p), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(sigmd_mod_write(h.get(), 0, nullptr, 0), 0);
    ASSERT_EQ(out.frames.size(), 4u);
    std::vector<std::vector<uint8_t>> back;
    const gse_bb_params gp{&back, 0, CollectGse};
    sigmd::COwned<gse_bb, &gse_bb_end> dec(gse_bb_init(&gp));
    // One decoder takes all four frames in order, because a record cut at the end of a frame is
    // completed from the next one.
    for (const auto& f : out.frames) {
        const std::vector<uint8_t> bb = DecodeFrame(Symbols(f), 8, 1, 0.5f, 5);
        ASSERT_FALSE(bb.empty());
        gse_bb_decode(dec.get(), bb.data(), static_cast<int>(bb.size()), 0);
    }
    // Every record that ended within the four frames, in order, whole.
    ASSERT_GT(back.size(), 10u);
    // The source may have handed out records that are still unfinished after the fourth frame, so
    // only the first back.size() entries of sent are compared.
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_EQ(back[i], source.sent[i]) << i;
    // The time handed to the source is the symbols sent before the frame.
    EXPECT_EQ(source.times.front(), 0);
    // A frame here is 90 header symbols, 32400 data symbols and 22 pilot blocks of 36, or 33282 in
    // total. Times are whole multiples of it, counted in units of one symbol because time[1] is
    // the symbol rate.
    EXPECT_EQ(source.times.back() % 33282, 0);
}
