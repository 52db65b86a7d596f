/*
 * Sends the modulator's L1 part 2 through the receiver and compares the parsed record with the
 * configuration it came from. RunModulator links the caller's vectors into the parameters and
 * captures the first bits and cells from the trace callback; the test then scales the cells, adds
 * optional noise, decodes, parses and copies. A second test builds records with L1Writer, whose
 * counts promise more than the record contains. Arrays from a successful parse are released with
 * c2_l1_free_arrays, a copy with dvbc2_demod_free_L1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dvbc2/dvbc2_common.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"
#include "fec/dvbs2fec_dec.h"
#include "mod/t2_sequences.h"
#include "../../support/TsPackets.h"

namespace {

// The count is in bits, while l1_bits holds them packed, rounded up to whole bytes.
struct Trace {
    std::vector<uint8_t> l1_bits;
    int l1_count = 0;
    std::vector<sigmd_cf32> l1_cells;
};

struct ModDel {
    void operator()(dvbc2_mod* s) const { dvbc2_modulate_end(s); }
};
struct DecDel {
    void operator()(dvbs2_fec_dec* d) const { dvbs2_fec_decode_end(d); }
};

// Odd ids turn psisi_reprocessing on, and the stream id is then expected to parse back as 0. PLP 1
// therefore reads 0, while PLP 2 reads 0x102.
dvbc2_plp_params Plp(int id, int type)
{
    dvbc2_plp_params q{};
    q.plp_id = id;
    q.plp_type = type;
    q.group_id = 3;
    q.payload_type = 3;
    q.fec_type = 1;
    q.modulation = 2;
    q.code_rate = 4;
    q.psisi_reprocessing = id & 1;
    q.transport_stream_id = static_cast<uint16_t>(0x100 + id);
    q.original_network_id = 0x2222;
    return q;
}

// The modulator's first L1 part 2 (bits and cells after L1 time interleaving) of a
// two-slice configuration with a notch.
Trace RunModulator(dvbc2_params& p, std::vector<dvbc2_dslice_params>& slices,
                   std::vector<std::vector<dvbc2_plp_params>>& plps, std::vector<dvbc2_notch_params>& notches)
{
    Trace t;
    // The parameters keep raw pointers into these vectors, so none of them may grow or be
    // destroyed while the modulator is in use.
    for (size_t i = 0; i < slices.size(); ++i) {
        slices[i].nb_plps = static_cast<int>(plps[i].size());
        slices[i].plps = plps[i].data();
    }
    p.nb_dslices = static_cast<int>(slices.size());
    p.dslices = slices.data();
    p.nb_notches = static_cast<int>(notches.size());
    p.notches = notches.data();
    p.h.write_cb = [](void*, const void*, int, const void*) {};
    p.trace_opaque = &t;
    p.trace_cb = [](void* o, int code, int, const void* data, int count, int, float, int) {
        auto* tr = static_cast<Trace*>(o);
        if (code == 12 && tr->l1_count == 0) {
            tr->l1_count = count;
            const auto* b = static_cast<const uint8_t*>(data);
            tr->l1_bits.assign(b, b + (count + 7) / 8);
        }
        if (code == 15 && tr->l1_cells.empty()) {
            const auto* c = static_cast<const sigmd_cf32*>(data);
            tr->l1_cells.assign(c, c + count);
        }
    };
    std::unique_ptr<dvbc2_mod, ModDel> s(dvbc2_modulate_init(&p));
    EXPECT_TRUE(s);
    if (!s)
        return t;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(3000);
    // Streams take turns with ten packets each, so that no slice is left without input, and
    // feeding stops once the first L1 cells have arrived.
    for (size_t at = 0; at < ts.size() && t.l1_cells.empty(); at += 188 * 10)
        for (int stream = 0; stream < dvbc2_get_stream_count(&p); ++stream)
            dvbc2_modulate_write(s.get(), stream, ts.data() + at, 188 * 10);
    return t;
}

TEST(Dvbc2L1Test, PreambleCellsDecodeAndParseBackToTheConfiguration)
{
    struct Case {
        int ti_mode;
        float snr_db;  // 0: clean
    };
    // One decoder serves all the cases, including the runs with zero weights that fail at the end
    // of each.
    std::unique_ptr<dvbs2_fec_dec, DecDel> dec(
        dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT]));
    ASSERT_TRUE(dec);
    // The list covers all four time interleaving modes, with noise at 9 dB on modes 2 and 0.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 9}, Case{3, 0}, Case{0, 9}}) {
        SCOPED_TRACE(c.ti_mode * 100 + static_cast<int>(c.snr_db));
        dvbc2_params p;
        sigmd_mod_default_params(&dvbc2_modulator, &p);
        p.network_id = 0x0C02;
        p.c2_system_id = 0x0098;
        p.l1_ti_mode = c.ti_mode;
        p.change_counter_init = 17;
        std::vector<dvbc2_dslice_params> slices(2);
        // The PLP count and pointer at the end stay 0 and null here; RunModulator fills them in.
        slices[0] = {5, 142, -142, -1, 1, 0, 0, 0, 1, 0, nullptr};
        slices[1] = {9, 142, 0, 141, 3, 1, 1, 1, 0, 0, nullptr};
        std::vector<std::vector<dvbc2_plp_params>> plps = {{Plp(1, 2)}, {Plp(2, 1), Plp(4, 0)}};
        plps[1][0].ts_rate = {1000000, 1};
        plps[1][1].ts_rate = {500000, 1};
        std::vector<dvbc2_notch_params> notches = {{40, 2}, {200, 4}};
        const Trace t = RunModulator(p, slices, plps, notches);
        ASSERT_GT(t.l1_count, 0);
        dvbc2_l1part2_layout lay;
        // The layout follows from the bit count and interleaving mode alone. The modulator has to
        // produce exactly that many cells, or the decoder would split them into the wrong blocks.
        ASSERT_EQ(dvbc2_dslice_layout(&lay, t.l1_count, c.ti_mode), 0);
        ASSERT_EQ(static_cast<int>(t.l1_cells.size()), lay.total_cells);

        // unit power, optional noise, weights 1 / (2 sigma^2)
        double power = 0;
        for (const sigmd_cf32& x : t.l1_cells)
            power += double(x.re) * x.re + double(x.im) * x.im;
        const float scale = static_cast<float>(1.0 / std::sqrt(power / static_cast<double>(t.l1_cells.size())));
        // Without noise, 0.05 serves only to give the weight a finite value.
        const float sigma = c.snr_db > 0 ? static_cast<float>(std::sqrt(0.5 * std::pow(10.0, -c.snr_db / 10.0))) : 0.05f;
        std::mt19937 rng(42);
        std::normal_distribution<float> noise(0.0f, c.snr_db > 0 ? sigma : 0.0f);
        std::vector<sigmd_cf32> cells;
        for (const sigmd_cf32& x : t.l1_cells) {
            const float nr = noise(rng);
            const float ni = noise(rng);
            cells.push_back({x.re * scale + nr, x.im * scale + ni});
        }
        // The weight is 4 / 0.005 = 800 without noise and about 32 at 9 dB, where sigma is about
        // 0.25.
        std::vector<float> w(cells.size(), 4.0f / (2 * sigma * sigma));
        // Room for all information bits of all blocks, rounded up to bytes, and 8 bytes more.
        std::vector<uint8_t> bits(static_cast<size_t>(lay.nb_blocks * lay.k_sig + 7) / 8 + 8);
        ASSERT_EQ(c2_l1_decode_cells(bits.data(), cells.data(), w.data(), lay, c.ti_mode, t.l1_count, dec.get(), 30), 0);
        // Only whole bytes are compared. Up to seven bits at the end, which belong to the CRC, may
        // be left out.
        ASSERT_EQ(std::memcmp(bits.data(), t.l1_bits.data(), static_cast<size_t>(t.l1_count / 8)), 0);

        dvbc2_l1_part2 r;
        ASSERT_EQ(c2_l1_parse(&r, bits.data(), t.l1_count), 0);
        EXPECT_EQ(r.network_id, 0x0C02);
        EXPECT_EQ(r.c2_system_id, 0x0098);
        EXPECT_EQ(r.start_frequency, 217824);
        // The bandwidth is counted in units of 12 carriers at this guard interval: 3408 / 12 =
        // 284.
        EXPECT_EQ(r.c2_bandwidth, 284);
        EXPECT_EQ(r.guard_interval, 1);
        EXPECT_EQ(r.c2_frame_length, 448);
        EXPECT_EQ(r.change_counter, 17);
        ASSERT_EQ(r.num_dslice, 2);
        ASSERT_EQ(r.num_notch, 2);
        for (int i = 0; i < 2; ++i) {
            const dvbc2_l1_dslice& d = r.dslices[i];
            EXPECT_EQ(d.dslice_id, slices[i].dslice_id);
            EXPECT_EQ(d.tune_pos, slices[i].tune_pos);
            EXPECT_EQ(d.offset_left, slices[i].offset_left);
            EXPECT_EQ(d.offset_right, slices[i].offset_right);
            EXPECT_EQ(d.ti_depth, slices[i].ti_depth);
            EXPECT_EQ(d.type, slices[i].dslice_type);
            EXPECT_EQ(d.fec_header_type, slices[i].fec_header_type);
            EXPECT_EQ(d.const_conf, slices[i].const_conf);
            EXPECT_EQ(d.left_notch, slices[i].left_notch);
            ASSERT_EQ(d.num_plp, static_cast<int>(plps[i].size()));
            for (int j = 0; j < d.num_plp; ++j) {
                const dvbc2_plp_params& q = plps[i][static_cast<size_t>(j)];
                EXPECT_EQ(d.plps[j].plp_id, q.plp_id);
                EXPECT_EQ(d.plps[j].plp_type, q.plp_type);
                // The group id is expected back only for PLP types 0 and 1; type 2 reads as 0.
                EXPECT_EQ(d.plps[j].plp_group_id, q.plp_type < 2 ? q.group_id : 0);
                EXPECT_EQ(d.plps[j].plp_payload_type, 3);
                // A slice of type 1 does not carry modulation, code rate and frame length in L1,
                // since its FECFrame headers signal them, so these three parse as 0.
                EXPECT_EQ(d.plps[j].plp_mod, d.type ? 0 : q.modulation);
                EXPECT_EQ(d.plps[j].plp_cod, d.type ? 0 : q.code_rate);
                EXPECT_EQ(d.plps[j].plp_fec_type, d.type ? 0 : q.fec_type);
                EXPECT_EQ(d.plps[j].psisi_reprocessing, q.psisi_reprocessing);
                EXPECT_EQ(d.plps[j].transport_stream_id, q.psisi_reprocessing ? 0 : q.transport_stream_id);
            }
        }
        EXPECT_EQ(r.notches[1].start, 200);
        EXPECT_EQ(r.notches[1].width, 4);

        // a deep copy survives the original
        dvbc2_l1_part2* copy = c2_l1_copy(&r);
        ASSERT_NE(copy, nullptr);
        // Freeing first matters: a copy that shared the arrays would now read released memory.
        c2_l1_free_arrays(&r);
        EXPECT_EQ(copy->dslices[1].plps[1].plp_id, 4);
        EXPECT_EQ(copy->notches[0].start, 40);
        dvbc2_demod_free_L1(copy);

        // cells without information fail the CRC
        std::vector<float> none(cells.size(), 0.0f);
        // Zero weights make all soft values zero, so no bit is known. This reuses the bits buffer
        // and has to follow the parsing above.
        EXPECT_EQ(c2_l1_decode_cells(bits.data(), cells.data(), none.data(), lay, c.ti_mode, t.l1_count, dec.get(), 5), -1);
    }
    dvbc2_demod_free_L1(nullptr);
}

// Bit strings built field by field, with the CRC the receiver checks first.
struct L1Writer {
    // The bits are packed most significant first and n counts them. A new byte is added when n
    // reaches a byte boundary, so Put(5, 3) on an empty writer leaves 0xA0.
    std::vector<uint8_t> b;
    int n = 0;
    void Put(uint64_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; --i, ++n) {
            if ((n & 7) == 0)
                b.push_back(0);
            if ((v >> i) & 1)
                b.back() |= static_cast<uint8_t>(0x80u >> (n & 7));
        }
    }
    int Finish()
    {
        // The length before the CRC must be even, as the L1 header signals it in units of two
        // bits. The CRC covers this padding bit too. The 8 zero bytes added afterwards are not
        // counted in the result, and nothing may be written after them, because Put changes the
        // last byte of the vector.
        if (n & 1)
            Put(0, 1);
        Put(crc32_bits(b.data(), n), 32);
        b.resize(b.size() + 8, 0);
        return n;
    }
};

void Header(L1Writer& w, int dslices, int notches)
{
    // These fields add up to 104 bits. The value 1 for the guard interval also makes the later
    // position and offset fields one bit wider.
    w.Put(1, 16);
    w.Put(2, 16);
    w.Put(217824, 24);
    w.Put(284, 16);
    w.Put(1, 2);
    w.Put(448, 10);
    w.Put(0, 8);
    w.Put(static_cast<uint64_t>(dslices), 8);
    w.Put(static_cast<uint64_t>(notches), 4);
}

TEST(Dvbc2L1Test, ParserRefusesCountsTheRecordCannotHold)
{
    struct Case {
        const char* what;
        int dslices, plps, notches;
        bool notch_all_ones;
        int want;
    };
    const Case cases[] = {
        {"empty record", 0, 0, 0, false, 0},
        {"255 slices in a short record", 255, 0, 0, false, -1},
        {"one slice claiming 255 PLPs", 1, 255, 0, false, -1},
        {"15 notches announced, none sent", 0, 0, 15, false, -1},
        {"notch start all ones", 0, 0, 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L1Writer w;
        Header(w, c.dslices, c.notches);
        if (c.dslices && c.plps) {
            // One slice of type 1, whose record has one more bit than that of type 0. Its last
            // field announces the PLP count.
            w.Put(0, 8);
            w.Put(142, 14);
            w.Put(0, 9);
            w.Put(100, 9);
            w.Put(0, 2);
            w.Put(1, 1);
            w.Put(0, 1);
            w.Put(0, 2);
            w.Put(static_cast<uint64_t>(c.plps), 8);
            // Only three PLPs are written, whatever the count says, so a claim of 255 runs past
            // the end of the record.
            for (int j = 0; j < 3; ++j) {
                w.Put(static_cast<uint64_t>(j), 8);
                // One zero bit, type 2 in two bits and payload type 3 in five: 0x43.
                w.Put(2 << 5 | 3, 8);
                w.Put(1, 1);
                w.Put(0, 8);
            }
        } else if (c.notch_all_ones) {
            w.Put((1u << 14) - 1, 14);
            w.Put(3, 9);
            w.Put(0, 8);
        }
        w.Put(0, 17);
        const int k = w.Finish();
        // The CRC has to be right, so that a refusal below can only come from the counts.
        ASSERT_EQ(crc32_bits(w.b.data(), k), 0u);
        dvbc2_l1_part2 r;
        ASSERT_EQ(c2_l1_parse(&r, w.b.data(), k), c.want);
        if (c.want == 0) {
            if (c.notch_all_ones) {
                // A start field with all 14 bits set reads back as -1, while the width is still
                // kept.
                EXPECT_EQ(r.notches[0].start, -1);
                EXPECT_EQ(r.notches[0].width, 3);
            }
            c2_l1_free_arrays(&r);
        } else {
            // After a refusal both pointers are null and there is nothing to release.
            EXPECT_EQ(r.dslices, nullptr);
            EXPECT_EQ(r.notches, nullptr);
        }
    }
    // the fixed part and the trailing fields need 153 bits
    L1Writer w;
    Header(w, 0, 0);
    w.Put(0, 17);
    const int k = w.Finish();
    dvbc2_l1_part2 r;
    // 104 bits of header and 17 of trailing fields make 121; one padding bit and the 32-bit CRC
    // bring this to 154.
    EXPECT_EQ(k, 154);
    EXPECT_EQ(c2_l1_parse(&r, w.b.data(), 152), -1);
    EXPECT_EQ(c2_l1_parse(&r, w.b.data(), 153), 0);
}

}  // namespace
