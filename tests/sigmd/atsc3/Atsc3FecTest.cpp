/*
 * Runs the modulator's error-correction and mapping chain and checks it stage by stage against
 * independent receiver-side calculations. A tap installed in the encoder context copies the data
 * at each stage into a Recorder, keyed by stage code. After one encode call the tests compare
 * neighbouring stages: randomizing, outer code, LDPC parity, bit order and constellation points.
 * The recorder has to be emptied before each encode, because the checks address blocks by their
 * position since the last reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3_ref_tables.h"
#include "Atsc3TestUtil.h"
#include "stream/atsc_randomizer.h"

namespace {

// Records every tap call by stage code.
struct Recorder {
    std::map<int, std::vector<std::vector<uint8_t>>> bytes;  // kinds 0 and 1 (bits packed)
    std::map<int, std::vector<std::vector<sigmd_cf32>>> cells;
    // The count as the tap passed it, which for packed bits is the number of bits. The byte
    // vectors are rounded up and lose that number, so the L1 test takes its block lengths from
    // here.
    std::map<int, std::vector<int>> counts;
    static void Tap(void* opaque, int code, int, const void* data, int count, int kind, float, int)
    {
        auto* r = static_cast<Recorder*>(opaque);
        r->counts[code].push_back(count);
        if (kind == 2) {
            const auto* c = static_cast<const sigmd_cf32*>(data);
            r->cells[code].emplace_back(c, c + count);
        } else {
            // Kind 1 counts bits and the data is packed, so 14 bits copy as (14 + 7) / 8 = 2
            // bytes; kind 0 counts bytes already.
            const int n = kind == 1 ? (count + 7) / 8 : count;
            const auto* b = static_cast<const uint8_t*>(data);
            r->bytes[code].emplace_back(b, b + n);
        }
    }
};

// The encoder context keeps a raw pointer to the rec member of this same object. Copying is
// deleted because a copy's context would go on recording into the original.
struct Ctx {
    atsc3_fec_ctx c;
    Recorder rec;
    Ctx()
    {
        EXPECT_EQ(atsc3_fec_ctx_init(&c), 0);
        c.tap = Recorder::Tap;
        c.tap_opaque = &rec;
    }
    ~Ctx() { atsc3_fec_ctx_end(&c); }
    Ctx(const Ctx&) = delete;
};

// The point a receiver expects for a cell's bits, from the published constellation
// sources and labellings.
sigmd_cf32 ExpectedPoint(int mod, int rate, unsigned v)
{
    const float a = 0.70710677f;
    if (mod == 0)
        return {(v & 1) ? -a : a, (v & 2) ? -a : a};
    if (mod <= 3) {
        const int m = 16 << (2 * (mod - 1));
        const float* w = mod == 1 ? &atsc3_nuc_16qam[rate][0][0] : mod == 2 ? &atsc3_nuc_64qam[rate][0][0]
                                                                             : &atsc3_nuc_256qam[rate][0][0];
        // The table lists the points of one quadrant. The low bits choose the point and the top
        // two bits its signs: for 16QAM, v = 13 gives r = 1 and g = 3, so point 1 with both parts
        // negated.
        const unsigned r = v % (m / 4), g = v / (m / 4);
        const float x = w[2 * r], y = w[2 * r + 1];
        return {(g & 1) ? -x : x, (g & 2) ? -y : y};
    }
    const int e = mod == 4 ? 10 : 12, half = e / 2;
    const float* u = mod == 4 ? atsc3_nuc_1024qam[rate] : atsc3_nuc_4096qam[rate];
    const uint8_t* lab = mod == 4 ? ref_label_1024qam : ref_label_4096qam;
    // Below the two sign bits, the label alternates between the axes, imaginary bit first. With e
    // = 10, bits 7, 5, 3, 1 form im and bits 6, 4, 2, 0 form re; bit 9 is the imaginary sign and
    // bit 8 the real one. The label table then turns each 4-bit value into an index of the
    // amplitude list.
    unsigned re = 0, im = 0;
    for (int k = 1; k < half; ++k) {
        im = (im << 1) | ((v >> (e - 1 - 2 * k)) & 1u);
        re = (re << 1) | ((v >> (e - 2 - 2 * k)) & 1u);
    }
    const bool neg_im = (v >> (e - 1)) & 1, neg_re = (v >> (e - 2)) & 1;
    return {neg_re ? -u[lab[re]] : u[lab[re]], neg_im ? -u[lab[im]] : u[lab[im]]};
}

unsigned CellBits(const std::vector<uint8_t>& w, int cell, int e)
{
    // The first bit read becomes the highest, so cell 2 at e = 4 is made of bits 8 to 11 with bit
    // 8 on top. ExpectedPoint relies on this order.
    unsigned v = 0;
    for (int i = 0; i < e; ++i)
        v = (v << 1) | static_cast<unsigned>(Bit(w, static_cast<long>(cell) * e + i));
    return v;
}

// Every stage of a PLP's FEC block, for all 24 codes and every constellation.
TEST(Atsc3Fec, PlpBlockStages)
{
    Ctx ctx;
    std::vector<uint8_t> rand(ATSC3_RAND_BYTES);
    vsb_randomizer_table(rand.data(), ATSC3_RAND_BYTES);
    std::mt19937 rng(7);
    // Room for the longest block at the fewest bits per cell: 64800 bits at 2 bits each.
    std::vector<sigmd_cf32> cells(32400);
    int blocks = 0;
    for (int lng = 0; lng < 2; ++lng)
        for (int rate = 0; rate < 12; ++rate)
            for (int outer = 0; outer < 3; ++outer) {
                atsc3_plp_params plp{};
                plp.inner_code_length = static_cast<uint8_t>(lng);
                plp.coderate = static_cast<uint8_t>(rate);
                plp.outer_code_type = static_cast<uint8_t>(outer);
                // Walks the constellations along with the rate and outer code instead of adding
                // another loop. Long codes reach all six; short ones stay within the first four,
                // so rate 11 with outer 2 gives 13 % 6 = 1 for long and 13 % 4 = 1 for short.
                plp.mod = static_cast<uint8_t>((rate + outer) % (lng ? 6 : 4));
                const int kbytes = atsc3_bbp_bytes(&plp);
                std::vector<uint8_t> bbp(static_cast<size_t>(kbytes));
                for (auto& b : bbp)
                    b = static_cast<uint8_t>(rng());
                // Without a fresh recorder, index 0 of every stage would still be the block of the
                // first code tested.
                ctx.rec = Recorder{};
                atsc3_plp_encode_block(&ctx.c, &plp, 5, bbp.data(), cells.data());
                ++blocks;
                Recorder& r = ctx.rec;
                const std::string what = "long " + std::to_string(lng) + " rate " + std::to_string(rate) +
                                         " outer " + std::to_string(outer);
                ASSERT_EQ(r.bytes[1].size(), 1u) << what;
                EXPECT_EQ(r.bytes[1][0], bbp);
                for (int i = 0; i < kbytes; ++i)
                    ASSERT_EQ(r.bytes[2][0][static_cast<size_t>(i)], bbp[static_cast<size_t>(i)] ^ rand[static_cast<size_t>(i)]);
                const std::vector<uint8_t>& s3 = r.bytes[3][0];
                const ldpc_code& code = *atsc3_ldpc_code(lng, rate);
                const int n = 360 * code.groups, kldpc = n - 360 * code.q;
                ASSERT_EQ(static_cast<int>(s3.size()), kldpc / 8);
                // The outer code fills the gap between the packet and the LDPC information part.
                // Type 0 puts BCH parity there, type 1 a four-byte CRC, which makes the CRC over
                // data and check bytes come out as 0, and type 2 adds nothing, so the two lengths
                // must agree.
                if (outer == 0) {
                    EXPECT_TRUE(BchParityHolds(lng ? ref_bch_factors_64800 : ref_bch_factors_16200, s3, 8 * kbytes,
                                               kldpc - 8 * kbytes))
                        << what;
                } else if (outer == 1) {
                    EXPECT_EQ(Crc32(s3.data(), kbytes + 4), 0u) << what;
                } else {
                    EXPECT_EQ(8 * kbytes, kldpc) << what;
                }
                const std::vector<uint8_t>& s4 = r.bytes[4][0];
                // The code is systematic: the information part has to reappear unchanged at the
                // front of the code word, ahead of the parity.
                EXPECT_TRUE(std::equal(s3.begin(), s3.end(), s4.begin())) << what;
                EXPECT_TRUE(ParityChecksHold(code, s4)) << what;
                const std::vector<uint8_t>& s5 = r.bytes[5][0];
                // src[i] is the position in the code word of the bit sent at place i. Differences
                // are counted and tested once, so a wrong permutation gives one failure instead of
                // thousands.
                const std::vector<int> src = InterleaverSource(plp.mod, rate, lng);
                int wrong = 0;
                for (int i = 0; i < n; ++i)
                    wrong += Bit(s5, i) != Bit(s4, src[static_cast<size_t>(i)]);
                EXPECT_EQ(wrong, 0) << what;
                const int e = 2 * plp.mod + 2;
                ASSERT_EQ(r.cells[6][0].size(), static_cast<size_t>(n / e));
                int off = 0;
                for (int k = 0; k < n / e; ++k) {
                    const sigmd_cf32 want = ExpectedPoint(plp.mod, rate, CellBits(s5, k, e));
                    const sigmd_cf32 got = r.cells[6][0][static_cast<size_t>(k)];
                    off += std::fabs(got.re - want.re) > 1e-6f || std::fabs(got.im - want.im) > 1e-6f;
                }
                EXPECT_EQ(off, 0) << what << " mod " << int(plp.mod);
            }
    EXPECT_EQ(blocks, 72);
}

// The L1 chain by a receiver's steps: cells to bits by the nearest point, the block
// read back column-wise, payload and parity checked against the LDPC code.
TEST(Atsc3Fec, L1ChainStages)
{
    struct Case {
        int basic, mode, bits;
    };
    const Case cases[] = {{1, 1, 200}, {1, 3, 200}, {1, 5, 200}, {0, 1, 200}, {0, 1, 2600}, {0, 2, 1000},
                          {0, 3, 4000}, {0, 4, 7000}, {0, 5, 600}, {0, 6, 3000}, {0, 7, 13000}};
    Ctx ctx;
    std::vector<uint8_t> rand(ATSC3_RAND_BYTES);
    vsb_randomizer_table(rand.data(), ATSC3_RAND_BYTES);
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        const std::string what = (c.basic ? "basic mode " : "detail mode ") + std::to_string(c.mode) + " bits " +
                                 std::to_string(c.bits);
        std::vector<uint8_t> in(static_cast<size_t>(c.bits / 8));
        for (auto& b : in)
            b = static_cast<uint8_t>(rng());
        std::vector<sigmd_cf32> cells(40000);
        ctx.rec = Recorder{};
        int n_blocks = 0;
        const int expect = atsc3_l1_cell_count(&n_blocks, c.bits, c.basic, c.mode);
        EXPECT_EQ(atsc3_l1_encode(&ctx.c, in.data(), c.bits, c.basic, c.mode, cells.data()), expect) << what;
        Recorder& r = ctx.rec;
        // The same six stages are tapped under codes 12 to 17 for L1-Basic and 18 to 23 for
        // L1-Detail. The names s12 to s17 below follow the L1-Basic numbers in both cases.
        const int base = c.basic ? 12 : 18;
        ASSERT_EQ(r.bytes[base].size(), static_cast<size_t>(n_blocks)) << what;
        // The payload length of a block is taken from the tap, and 168 BCH parity bits follow it.
        // The difference between kldpc and this sum is what shortening has to fill with zeros.
        const int ksig = r.counts[base][0], kbch = ksig + 168;
        const bool long_l1 = !c.basic && c.mode > 2;
        const ldpc_code& code = atsc3_ldpc_codes[long_l1 ? 16 : 6];
        const int kldpc = long_l1 ? 6480 : 3240, info = kldpc / 360;
        const uint8_t* order = atsc3_l1_group_order[c.basic ? 0 : c.mode];
        const int e = 2 * atsc3_l1_mod[c.mode] + 2;
        const int per_block = expect / n_blocks;
        std::vector<uint8_t> joined;
        for (int b = 0; b < n_blocks; ++b) {
            const std::vector<uint8_t>& s12 = r.bytes[base][static_cast<size_t>(b)];
            joined.insert(joined.end(), s12.begin(), s12.end());
            const std::vector<uint8_t>& s13 = r.bytes[base + 1][static_cast<size_t>(b)];
            for (int i = 0; i < ksig / 8; ++i)
                ASSERT_EQ(s13[static_cast<size_t>(i)], s12[static_cast<size_t>(i)] ^ rand[static_cast<size_t>(i)]);
            const std::vector<uint8_t>& s14 = r.bytes[base + 2][static_cast<size_t>(b)];
            EXPECT_TRUE(BchParityHolds(ref_bch_factors_16200, s14, ksig, 168)) << what;
            const std::vector<uint8_t>& s15 = r.bytes[base + 3][static_cast<size_t>(b)];
            EXPECT_TRUE(ParityChecksHold(code, s15)) << what;
            // Shortened positions are zeros; the payload fills the others in order.
            const int pad = kldpc - kbch, full = pad / 360, part = pad % 360;
            // Whole groups are zeroed in the order of the mode's row, then the first part bits of
            // the next one. With ksig = 200 and kldpc = 3240, kbch is 368 and pad 2872: seven full
            // groups and 352 bits of an eighth, leaving 8 + 360 = 368 positions for the payload.
            std::vector<int> kind(static_cast<size_t>(info), 0);
            for (int g = 0; g < full; ++g)
                kind[order[g]] = 2;
            if (part)
                kind[order[full]] = 1;
            long src = 0;
            for (int g = 0; g < info; ++g)
                for (int i = 0; i < 360; ++i) {
                    const bool padded = kind[static_cast<size_t>(g)] == 2 || (kind[static_cast<size_t>(g)] == 1 && i < part);
                    const int v = Bit(s15, 360L * g + i);
                    if (padded)
                        ASSERT_EQ(v, 0) << what;
                    else
                        ASSERT_EQ(v, Bit(s14, src++)) << what;
                }
            EXPECT_EQ(src, kbch);
            // Stage 16: payload, repetition, parity in the row's group order.
            const std::vector<uint8_t>& s16 = r.bytes[base + 4][static_cast<size_t>(b)];
            const int out_bits = r.counts[base + 4][static_cast<size_t>(b)];
            EXPECT_EQ(out_bits, per_block * e);
            // In mode 1 some parity is sent twice. L1-Basic repeats a fixed 3672 bits; for
            // L1-Detail the number grows with the block, so kbch = 368 gives 2 * 1403 - 508 =
            // 2298.
            const int rep = c.mode == 1 ? (c.basic ? 3672 : 2 * (61 * kbch / 16) - 508) : 0;
            // Finds parity bit j after the groups are reordered: with info = 9, j = 725 is bit 5
            // of group order[11]. The index wraps at the parity length, a multiple of 360, so a
            // long repetition starts over at the first parity group.
            auto parity = [&](long j) { return Bit(s15, 360L * order[info + (j % (16200 - kldpc)) / 360] + j % 360); };
            int bad = 0;
            for (long i = 0; i < out_bits; ++i) {
                // Repeated bits come straight after the payload, and the regular parity then
                // starts again from its own bit 0. Parity that does not fit in out_bits is
                // punctured and is not looked at.
                const int want = i < kbch ? Bit(s14, i) : i < kbch + rep ? parity(i - kbch) : parity(i - kbch - rep);
                bad += Bit(s16, i) != want;
            }
            EXPECT_EQ(bad, 0) << what;
            // Stage 17: the nearest point's label, un-rotated, read column-wise.
            const std::vector<sigmd_cf32>& s17 = r.cells[base + 5][static_cast<size_t>(b)];
            ASSERT_EQ(static_cast<int>(s17.size()), per_block);
            static const int kRate[8] = {0, 0, 0, 0, 6, 7, 7, 11};
            const int cons = atsc3_l1_mod[c.mode];
            bad = 0;
            for (int k = 0; k < per_block; ++k) {
                unsigned best = 0;
                float dmin = 1e9f;
                for (unsigned v = 0; v < (1u << e); ++v) {
                    const sigmd_cf32 pt = ExpectedPoint(cons, kRate[c.mode], v);
                    const float d = (pt.re - s17[static_cast<size_t>(k)].re) * (pt.re - s17[static_cast<size_t>(k)].re) +
                                    (pt.im - s17[static_cast<size_t>(k)].im) * (pt.im - s17[static_cast<size_t>(k)].im);
                    if (d < dmin)
                        dmin = d, best = v;
                }
                // Turns the label right by the cell's number modulo e. For e = 4 and k = 5 the
                // turn is 1, so 0011 becomes 1001. QPSK labels are taken as they are.
                const int rot = k % e;
                const unsigned v = e == 2 ? best : ((best >> rot) | (best << (e - rot))) & ((1u << e) - 1);
                // Bits were written column by column: bit j of cell k lies at j * per_block + k,
                // so the bits of one cell are a whole column apart in the stage before.
                for (int j = 0; j < e; ++j)
                    bad += static_cast<int>((v >> (e - 1 - j)) & 1u) != Bit(s16, static_cast<long>(j) * per_block + k);
            }
            EXPECT_EQ(bad, 0) << what;
        }
        // The blocks joined together can be longer than the input, so the comparison covers the
        // length of the input only.
        EXPECT_TRUE(std::equal(in.begin(), in.end(), joined.begin())) << what;
    }
}

}  // namespace
