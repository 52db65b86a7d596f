/*
 * Tests the receiver's L1 path against the modulator's own encoder. Random bytes go through the
 * coding chain and noise into l1_fec_decode, while signalling bits built from a parameter record
 * go through the L1-Basic parser, then the L1-Detail parser, which needs the parsed L1-Basic, and
 * last the layout check of the subframes. Signalled produces those bits with recognisable frame
 * values, and the rejection tests change single fields of a set that was accepted. A successful
 * L1-Detail parse allocates its subframes, which the tests hand back with atsc3_l1d_free.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "Atsc3Record.h"
#include "Atsc3TestUtil.h"
#include "atsc3/atsc3_dec_l1.h"
#include "atsc3/atsc3_enc_internal.h"
#include "core/utils.h"
#include "fec/crc.h"

namespace {

using atsc3_test::Plp;
using atsc3_test::Record;

// Keeps the encoder context and the decoder together for a whole test, so one decoder instance
// serves many blocks and modes in turn. State left over from an earlier block would show as a
// failure in a later case.
struct L1Fixture {
    atsc3_fec_ctx enc{};
    atsc3_l1_dec* dec = nullptr;
    L1Fixture()
    {
        EXPECT_EQ(atsc3_fec_ctx_init(&enc), 0);
        dec = atsc3_l1_dec_init(10);
        EXPECT_NE(dec, nullptr);
    }
    ~L1Fixture()
    {
        atsc3_fec_ctx_end(&enc);
        atsc3_l1_dec_end(dec);
    }
    // The modulator's cells of the bytes through white noise at snr_db (unit power).
    std::vector<atsc3_soft_cell> Cells(const std::vector<uint8_t>& bytes, int basic, int mode, double snr_db,
                                       unsigned seed)
    {
        const int bits = static_cast<int>(bytes.size()) * 8;
        std::vector<sigmd_cf32> cells(static_cast<size_t>(atsc3_l1_cell_count(nullptr, bits, basic, mode)));
        EXPECT_EQ(atsc3_l1_encode(&enc, bytes.data(), bits, basic, mode, cells.data()), static_cast<int>(cells.size()));
        // The noise power is split equally between the real and imaginary parts. At 3 dB, var is
        // about 0.5, so each part gets a deviation of 0.5 and the cell a weight of about 2, the
        // reciprocal of the noise power.
        const double var = std::pow(10.0, -snr_db / 10.0);
        std::mt19937 rng(seed);
        std::normal_distribution<double> g(0.0, std::sqrt(var / 2));
        std::vector<atsc3_soft_cell> soft(cells.size());
        for (size_t i = 0; i < cells.size(); ++i) {
            const double nr = g(rng);
            const double ni = g(rng);
            soft[i] = {static_cast<float>(cells[i].re + nr), static_cast<float>(cells[i].im + ni),
                       static_cast<float>(1.0 / var)};
        }
        return soft;
    }
};

std::vector<uint8_t> RandomBytes(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(static_cast<size_t>(n));
    for (uint8_t& v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

// L1 fields through the modulator's coding chain and noise decode to the sent bytes,
// in every mode: one block and split ones, shortened, punctured and repeated.
TEST(Atsc3L1Decode, FecLoopBack)
{
    struct Case {
        int basic, mode, bytes;
        double snr_db;
        int blocks;
    };
    // The sizes include the limits of a block. In mode 3, 789 bytes are 6312 bits, which with 168
    // BCH bits just fill the 6480 information bits, so 790 bytes need two blocks. In mode 2, 384
    // bytes fill 3240 bits in the same way.
    const Case cases[] = {
        {1, 1, 25, -1.0, 1}, {1, 2, 25, 1.0, 1}, {1, 3, 25, 2.0, 1}, {1, 4, 25, 5.0, 1}, {1, 5, 25, 14.0, 1},
        {0, 1, 200, 1.0, 1}, {0, 1, 295, 1.0, 2}, {0, 2, 384, 3.0, 1}, {0, 3, 789, 3.0, 1}, {0, 3, 790, 3.0, 2},
        {0, 4, 1000, 8.0, 2}, {0, 5, 600, 12.0, 1}, {0, 6, 700, 20.0, 1}, {0, 7, 2000, 25.0, 3},
    };
    L1Fixture f;
    for (const Case& c : cases) {
        const std::vector<uint8_t> sent = RandomBytes(c.bytes, static_cast<unsigned>(c.mode * 100 + c.bytes));
        int blocks = 0;
        atsc3_l1_cell_count(&blocks, c.bytes * 8, c.basic, c.mode);
        EXPECT_EQ(blocks, c.blocks) << c.mode << "/" << c.bytes;
        const std::vector<atsc3_soft_cell> cells = f.Cells(sent, c.basic, c.mode, c.snr_db, 5);
        // The filler makes bytes that the decoder did not write differ from the random ones that
        // were sent.
        std::vector<uint8_t> got(sent.size(), 0xEE);
        ASSERT_EQ(l1_fec_decode(f.dec, got.data(), c.bytes, cells.data(), static_cast<int>(cells.size()), c.basic,
                                c.mode),
                  0);
        EXPECT_EQ(got, sent) << (c.basic ? "L1-Basic" : "L1-Detail") << " mode " << c.mode << ", " << c.bytes
                             << " bytes";
    }
}

// Too few cells for the information bits, more than a code word with its repetition,
// and bad modes are refused with zeroed output; noise far below the mode's threshold
// gives bytes whose CRC fails.
TEST(Atsc3L1Decode, FecRefusals)
{
    L1Fixture f;
    // Builds 21 random bytes followed by their CRC, highest byte first, in the 25 bytes that
    // L1-Basic occupies. The CRC check can then tell a good decode from a bad one.
    std::vector<uint8_t> sent = RandomBytes(21, 1);
    sent.resize(25);
    const uint32_t crc = Crc32(sent.data(), 21);
    for (int i = 0; i < 4; ++i)
        sent[static_cast<size_t>(21 + i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    std::vector<atsc3_soft_cell> cells = f.Cells(sent, 1, 3, 3.0, 2);
    std::vector<uint8_t> got(25);
    ASSERT_EQ(l1_fec_decode(f.dec, got.data(), 25, cells.data(), static_cast<int>(cells.size()), 1, 3), 0);
    EXPECT_EQ(atsc3_l1_crc_ok(f.dec, got.data(), 25), 1);
    struct Bad {
        int k, n_cells, basic, mode;
    };
    const int n = static_cast<int>(cells.size());
    std::vector<atsc3_soft_cell> many(40000, atsc3_soft_cell{0.7f, 0.7f, 1.0f});
    // The first entry is just short: 200 payload and 168 BCH bits make 368, while 183 QPSK cells
    // carry 366. The others break the mode range, the fixed 25 bytes of L1-Basic, the cell count
    // at zero or far above a code word, and the payload at zero bytes.
    for (const Bad& b : {Bad{25, 183, 1, 3}, Bad{25, n, 1, 6}, Bad{25, n, 1, 0}, Bad{24, n, 1, 3}, Bad{25, 0, 1, 3},
                         Bad{789, 40000, 0, 3}, Bad{0, n, 0, 3}, Bad{100, 100, 0, 8}}) {
        // One byte is kept even for k = 0 so that the call still receives a real buffer. The
        // filler 0xAA proves that a refusal clears the output.
        std::vector<uint8_t> out(static_cast<size_t>(b.k > 0 ? b.k : 1), 0xAA);
        EXPECT_EQ(l1_fec_decode(f.dec, out.data(), b.k, many.data(), b.n_cells, b.basic, b.mode), -1)
            << b.k << " " << b.n_cells << " " << b.mode;
        if (b.k > 0) {
            EXPECT_EQ(out, std::vector<uint8_t>(static_cast<size_t>(b.k), 0)) << b.k;
        }
    }
    cells = f.Cells(sent, 1, 3, -12.0, 2);
    // Heavy noise is no refusal: the decoder still answers 0 and delivers bytes. Callers therefore
    // have to check the CRC before they use the result. The count n still fits because the same
    // bytes and mode give the same number of cells.
    ASSERT_EQ(l1_fec_decode(f.dec, got.data(), 25, cells.data(), n, 1, 3), 0);
    EXPECT_EQ(atsc3_l1_crc_ok(f.dec, got.data(), 25), 0);
}

// The modulator's L1 bits of a record, with the frame values a frame would signal.
struct Signalled {
    std::vector<uint8_t> basic, detail;
    std::vector<int32_t> sbs;
    std::vector<std::vector<atsc3_plp_frame>> frames;
    // Row pointers into frames, one for each subframe. The frame values in f point at this vector
    // and at sbs, so the object has to stay in place and these vectors must not grow once f is
    // filled in.
    std::vector<const atsc3_plp_frame*> rows;
    atsc3_frame_values f{};
    explicit Signalled(const atsc3_mod_params& p)
    {
        crc_engine* crc = atsc3_crc32_init();
        f.preamble_symbols = 2;
        // The size of L1-Detail has to be known first: L1-Basic signals it, and the detail buffer
        // is sized from it below.
        f.l1d_bits = atsc3_l1_detail_size(&p);
        f.l1d_cells = 12345;
        f.excess = 77;
        f.time_sec = 1700000000u;
        // The digits are chosen to split into 123 ms, 456 us and 789 ns, so a mix-up of the three
        // signalled parts would be seen.
        f.time_nsec = 123456789u;
        // Three whole milliseconds at 6.912 MHz and 321 samples more. L1-Basic carries just the
        // part beyond the last whole millisecond, so the parser has to return a time offset of
        // 321.
        f.samples = 6912 * 3 + 321;
        sbs.assign(static_cast<size_t>(p.num_subframes), 99);
        frames.resize(static_cast<size_t>(p.num_subframes));
        for (int s = 0; s < p.num_subframes; ++s) {
            for (int k = 0; k < p.subframes[s].num_plps; ++k) {
                atsc3_plp_frame fr{};
                // Values depend on both the PLP and the subframe, so fields read from the wrong
                // entry do not match: the first PLP of subframe 1 starts at 1001.
                fr.start = 1000 * (k + 1) + s;
                fr.size = 5000 + k;
                fr.fec_block_start = static_cast<uint16_t>(11 + k);
                fr.cti_fec_block_start = 4000 + k;
                fr.cti_start_row = static_cast<uint16_t>(300 + k);
                for (int i = 0; i < 16; ++i)
                    fr.hti_blocks[i] = static_cast<uint16_t>(2 + i);
                frames[static_cast<size_t>(s)].push_back(fr);
            }
        }
        // Pointers are collected in a second pass, when the inner vectors have stopped growing; a
        // pointer taken earlier could be left behind by a reallocation.
        for (auto& v : frames)
            rows.push_back(v.data());
        f.sbs_null_cells = sbs.data();
        f.plps = rows.data();
        basic.resize(25);
        detail.resize(static_cast<size_t>(f.l1d_bits / 8));
        atsc3_l1_basic_bits(basic.data(), &p, &f, crc);
        atsc3_l1_detail_bits(detail.data(), &p, &f, crc);
        crc_end(crc);
    }
};

// A record's L1 parsed back field by field.
TEST(Atsc3L1Decode, ParseTheModulatorsSignalling)
{
    // The variants switch optional fields on step by step. The time gains microseconds and then
    // nanoseconds, the BSID appears from L1-Detail version 1 on, and variant 2 adds RF entries,
    // channel bonding and MIMO. A field read although absent, or skipped although present, shifts
    // those after it and fails the later comparisons.
    for (int variant = 0; variant < 3; ++variant) {
        Record r(2);
        r.p.time_info_flag = static_cast<uint8_t>(variant + 1);
        r.p.papr = 1;
        r.p.lls_flag = 1;
        r.p.preamble_reduced_carriers = 2;
        r.p.l1_detail_fec_type = 3;
        r.p.num_rf = variant == 2 ? 2 : 0;
        r.p.rf_frequency[0] = 0x1234, r.p.rf_frequency[1] = 0x4321;
        r.p.l1d_version = static_cast<uint8_t>(variant);
        r.p.l1b_version = variant == 2 ? 1 : 0;
        r.p.bsid = 0xBEEF;
        // Variant 0 uses the frame mode with a fixed length. L1-Basic then carries the length and
        // the excess samples per symbol where the other mode carries the time offset.
        if (variant == 0)
            r.p.frame_length_mode = 0, r.p.frame_length = 200;
        r.sf[1].fft_size = 1, r.sf[1].reduced_carriers = 3, r.sf[1].guard_interval = 4, r.sf[1].pilot_pattern = 7;
        r.sf[1].pilot_boost = 2, r.sf[1].sbs_first = 1, r.sf[1].num_ofdm_symbols = 40, r.sf[1].miso = 1;
        r.plps[1].push_back(Plp(9));
        r.P(1, 0).ti_mode = 1, r.P(1, 0).ci_depth = 2, r.P(1, 0).mod = 0, r.P(1, 0).ti_extended_interleaving = 1;
        r.P(1, 0).plp_type = 1, r.P(1, 0).num_subslices = 3, r.P(1, 0).subslice_interval = 7777;
        r.P(1, 1).ti_mode = 2, r.P(1, 1).hti_inter_subframe = 1, r.P(1, 1).hti_num_ti_blocks = 3;
        r.P(1, 1).hti_num_fec_blocks_max = 9, r.P(1, 1).hti_cell_interleaver = 1, r.P(1, 1).outer_code_type = 1;
        r.P(1, 1).inner_code_length = 0, r.P(1, 1).coderate = 11, r.P(1, 1).mod = 5;
        if (variant == 2) {
            r.P(1, 1).num_channel_bonded = 1, r.P(1, 1).channel_bonding_format = 2;
            r.P(1, 1).bonded_rf_id[0] = 1, r.P(1, 1).bonded_rf_id[1] = 2;
            r.sf[1].mimo_mixed = 1;
            r.P(1, 0).plp_mimo = 1, r.P(1, 0).plp_mimo_IQ_interleaving = 1;
        }
        r.Attach();
        const atsc3_mod_params& p = r.p;
        Signalled sig(p);
        atsc3_l1_basic b{};
        ASSERT_EQ(atsc3_l1b_parse(&b, sig.basic.data()), 0) << variant;
        EXPECT_EQ(b.version, p.l1b_version);
        EXPECT_EQ(b.lls_flag, 1);
        EXPECT_EQ(b.time_info_flag, p.time_info_flag);
        EXPECT_EQ(b.papr_reduction, 1);
        EXPECT_EQ(b.frame_length_mode, p.frame_length_mode);
        if (variant == 0) {
            EXPECT_EQ(b.frame_length, 200);
            EXPECT_EQ(b.excess_samples_per_symbol, 77);
        } else {
            EXPECT_EQ(b.time_offset, 321);
        }
        EXPECT_EQ(b.num_subframes, 2);
        EXPECT_EQ(b.preamble_num_symbols, 2);
        EXPECT_EQ(b.preamble_reduced_carriers, 2);
        EXPECT_EQ(b.l1d_size_bytes, sig.detail.size());
        EXPECT_EQ(b.l1d_fec_mode, 3);
        EXPECT_EQ(b.l1d_total_cells, 12345);
        EXPECT_EQ(b.first_sub_fft_size, 0);
        EXPECT_EQ(b.first_sub_guard_interval, 1);
        EXPECT_EQ(b.first_sub_num_ofdm_symbols, 20);
        EXPECT_EQ(b.first_sub_sp_pattern, 10);
        EXPECT_EQ(b.l1b_ext_flag, 0);

        atsc3_l1_detail l{};
        ASSERT_EQ(atsc3_l1d_parse(&l, sig.detail.data(), static_cast<int>(sig.detail.size()), &b), 0) << variant;
        EXPECT_EQ(l.version, p.l1d_version);
        EXPECT_EQ(l.num_rf, p.num_rf);
        if (variant == 2) {
            EXPECT_EQ(l.bonded_bsid[1], 0x4321);
        }
        EXPECT_EQ(l.time_sec, 1700000000u);
        EXPECT_EQ(l.time_msec, 123);
        EXPECT_EQ(l.time_usec, variant >= 1 ? 456 : 0);
        EXPECT_EQ(l.time_nsec, variant == 2 ? 789 : 0);
        // Version 0 of L1-Detail does not carry the BSID, so the parser must report it as absent
        // and leave the value at 0 although the record has one set.
        EXPECT_EQ(l.bsid_present, variant >= 1 ? 1 : 0);
        EXPECT_EQ(l.bsid, variant >= 1 ? 0xBEEF : 0);
        ASSERT_EQ(l.num_subframes, 2);
        const atsc3_l1_subframe& s1 = l.subframes[1];
        EXPECT_EQ(s1.fft_size, 1);
        EXPECT_EQ(s1.reduced_carriers, 3);
        EXPECT_EQ(s1.guard_interval, 4);
        EXPECT_EQ(s1.sp_pattern, 7);
        EXPECT_EQ(s1.sp_boost, 2);
        EXPECT_EQ(s1.miso, 1);
        EXPECT_EQ(s1.sbs_first, 1);
        EXPECT_EQ(s1.sbs_null_cells, 99);
        EXPECT_EQ(s1.num_ofdm_symbols, 40);
        EXPECT_EQ(s1.ext_flag, variant == 2 ? 1 : 0);
        EXPECT_EQ(l.subframes[0].frequency_interleaver, 1);
        ASSERT_EQ(s1.num_plps, 2);
        const atsc3_l1_plp& q0 = s1.plps[0];
        const atsc3_l1_plp& q1 = s1.plps[1];
        EXPECT_EQ(q0.plp_id, 1);
        EXPECT_EQ(q0.start, 1001u);
        EXPECT_EQ(q0.size, 5000u);
        EXPECT_EQ(q0.fec_type, 1);
        EXPECT_EQ(q0.ti_mode, 1);
        EXPECT_EQ(q0.cti_fec_block_start, 4000u);
        EXPECT_EQ(q0.cti_depth, 2);
        EXPECT_EQ(q0.cti_start_row, 300);
        EXPECT_EQ(q0.ti_extended_interleaving, 1);
        EXPECT_EQ(q0.plp_type, 1);
        EXPECT_EQ(q0.num_subslices, 3);
        EXPECT_EQ(q0.subslice_interval, 7777u);
        EXPECT_EQ(q0.ext_flag, variant == 2 ? 1 : 0);
        EXPECT_EQ(q0.mimo_iq_interleaving, variant == 2 ? 1 : 0);
        EXPECT_EQ(q1.plp_id, 9);
        // The signalled type joins outer code and length as 2 * outer + length: outer code 1 with
        // the short length gives 2, while the first PLP reads back as 1.
        EXPECT_EQ(q1.fec_type, 2);
        EXPECT_EQ(q1.mod, 5);
        EXPECT_EQ(q1.cod, 11);
        EXPECT_EQ(q1.ti_mode, 2);
        EXPECT_EQ(q1.hti_inter_subframe, 1);
        EXPECT_EQ(q1.hti_num_ti_blocks, 3);
        EXPECT_EQ(q1.hti_num_fec_blocks_max, 9);
        // The block counts were filled as 2, 3, 4 and so on, so entry 2 must read 4. Three entries
        // are in use for the three TI blocks set above.
        EXPECT_EQ(q1.hti_num_fec_blocks[0], 2);
        EXPECT_EQ(q1.hti_num_fec_blocks[2], 4);
        EXPECT_EQ(q1.hti_cell_interleaver, 1);
        EXPECT_EQ(q1.num_channel_bonded, variant == 2 ? 1 : 0);
        EXPECT_EQ(q1.bonded_rf_id[1], variant == 2 ? 2 : 0);
        EXPECT_EQ(l.subframes[0].plps[0].fec_block_start, 11);
        atsc3_l1d_free(&l);
        EXPECT_EQ(l.subframes, nullptr);
    }
}

void SetBits(std::vector<uint8_t>& b, int at, int width, uint32_t v)
{
    // Writes the value highest bit first, clearing bits as well as setting them, so the field's
    // former content does not matter. Width 10 at bit 11 with value 9 covers bits 11 to 20 and
    // leaves just 17 and 20 set.
    for (int i = 0; i < width; ++i) {
        const int pos = at + i;
        const uint8_t m = static_cast<uint8_t>(0x80 >> (pos & 7));
        if ((v >> (width - 1 - i)) & 1)
            b[static_cast<size_t>(pos >> 3)] |= m;
        else
            b[static_cast<size_t>(pos >> 3)] &= static_cast<uint8_t>(~m);
    }
}

// Fields of L1-Basic and L1-Detail set to values at and beyond their limits.
TEST(Atsc3L1Decode, ParseRejections)
{
    struct Edit {
        const char* what;
        int at, width;
        uint32_t value;
        int result;
    };
    Record r;
    r.p.frame_length_mode = 0, r.p.frame_length = 100;
    Signalled sig(r.p);
    // Most limits are tried on both sides, such as 9 and 10 or 1000 and 1001 for frame_length. The
    // CRC is not renewed after an edit and accepted values still parse, so atsc3_l1b_parse does
    // not check it; that is left to atsc3_l1_crc_ok.
    const Edit basic_edits[] = {
        {"frame_length 9", 11, 10, 9, -1},      {"frame_length 10", 11, 10, 10, 0},
        {"frame_length 1000", 11, 10, 1000, 0}, {"frame_length 1001", 11, 10, 1001, -1},
        {"reduced carriers 5", 45, 3, 5, -1},   {"l1d_size_bytes 24", 50, 13, 24, -1},
        {"l1d_size_bytes 25", 50, 13, 25, 0},   {"L1-Detail FEC type 7", 63, 3, 7, -1},
        {"first FFT 3", 90, 2, 3, -1},          {"first reduced carriers 5", 92, 3, 5, -1},
        {"first GI 0", 95, 4, 0, -1},           {"first GI 13", 95, 4, 13, -1},
        {"first GI 12", 95, 4, 12, 0},          {"first pattern 16", 110, 5, 16, -1},
        {"first boost 5", 115, 3, 5, -1},       {"first boost 4", 115, 3, 4, 0},
    };
    for (const Edit& e : basic_edits) {
        std::vector<uint8_t> b = sig.basic;
        SetBits(b, e.at, e.width, e.value);
        atsc3_l1_basic out{};
        EXPECT_EQ(atsc3_l1b_parse(&out, b.data()), e.result) << e.what;
    }

    // One subframe, one PLP, no RF entries, no time: the PLP fields start at bit 14.
    atsc3_l1_basic b{};
    ASSERT_EQ(atsc3_l1b_parse(&b, sig.basic.data()), 0);
    // The first entry rewrites the version with the value it already has. It must parse, which
    // shows that the refusals after it come from their edits.
    const Edit detail_edits[] = {
        {"unchanged", 0, 4, 0, 0},        {"layer 2", 21, 2, 2, -1},  {"scrambler_type 1", 71, 2, 1, -1},
        {"fec_type 6", 73, 4, 6, -1},     {"mod 6", 77, 4, 6, -1},    {"cod 12", 81, 4, 12, -1},
        {"ti_mode 3", 85, 2, 3, -1},      {"version 2 over L1-Basic version 0", 0, 4, 2, -1},
    };
    for (const Edit& e : detail_edits) {
        std::vector<uint8_t> d = sig.detail;
        SetBits(d, e.at, e.width, e.value);
        atsc3_l1_detail l{};
        EXPECT_EQ(atsc3_l1d_parse(&l, d.data(), static_cast<int>(d.size()), &b), e.result) << e.what;
        // Subframes exist exactly when the parse succeeded. A refused parse has to give back what
        // it had allocated, and freeing the empty result afterwards is allowed.
        EXPECT_EQ(l.subframes == nullptr, e.result != 0) << e.what;
        atsc3_l1d_free(&l);
    }
    // Cut short anywhere inside the fields.
    for (int k : {5, 8, 11, 12}) {
        atsc3_l1_detail l{};
        EXPECT_EQ(atsc3_l1d_parse(&l, sig.detail.data(), k, &b), -1) << k;
        EXPECT_EQ(l.subframes, nullptr);
    }
    // A pattern the FFT size and guard interval do not allow (SP3_2 with 8K GI1).
    {
        std::vector<uint8_t> bb = sig.basic;
        SetBits(bb, 110, 5, 0);
        atsc3_l1_basic b2{};
        // L1-Basic alone accepts the pattern. The combination is refused by the L1-Detail parser,
        // which takes the first subframe's OFDM parameters from the L1-Basic it is given.
        ASSERT_EQ(atsc3_l1b_parse(&b2, bb.data()), 0);
        atsc3_l1_detail l{};
        EXPECT_EQ(atsc3_l1d_parse(&l, sig.detail.data(), static_cast<int>(sig.detail.size()), &b2), -1);
    }
    // Bonded channels beyond num_rf: with one RF entry the PLP's count sits at bit 121.
    Record rb;
    rb.p.num_rf = 1;
    Signalled bonded(rb.p);
    atsc3_l1_basic bb{};
    ASSERT_EQ(atsc3_l1b_parse(&bb, bonded.basic.data()), 0);
    // With a single RF entry, 2 and 7 both ask for more channels than are listed and must be
    // refused, while 0 means no bonding and parses.
    for (uint32_t count : {0u, 2u, 7u}) {
        std::vector<uint8_t> d = bonded.detail;
        SetBits(d, 121, 3, count);
        atsc3_l1_detail l{};
        EXPECT_EQ(atsc3_l1d_parse(&l, d.data(), static_cast<int>(d.size()), &bb), count == 0 ? 0 : -1) << count;
        atsc3_l1d_free(&l);
    }
}

// Subframe capacities as the modulator lays them out, and L1-Detail values that would
// index past the subframe or the receiver's tables refused.
TEST(Atsc3L1Decode, LayoutChecks)
{
    Record r(2);
    r.p.papr = 1;
    r.sf[0].sbs_first = 1, r.sf[0].sbs_last = 1, r.sf[0].pilot_boost = 3;
    r.sf[1].fft_size = 1, r.sf[1].guard_interval = 4, r.sf[1].pilot_pattern = 7, r.sf[1].reduced_carriers = 2;
    r.plps[0].push_back(Plp(3));
    r.P(0, 0).plp_size = 20000;
    r.P(0, 1).plp_start = 20000, r.P(0, 1).plp_size = 30000, r.P(0, 1).ti_mode = 1, r.P(0, 1).ci_depth = 2;
    r.P(1, 0).plp_type = 1, r.P(1, 0).num_subslices = 4, r.P(1, 0).subslice_interval = 5000;
    r.P(1, 0).plp_size = 8000;
    r.plps[1].push_back(Plp(4));
    r.P(1, 1).ti_mode = 2, r.P(1, 1).hti_num_fec_blocks_max = 4, r.P(1, 1).hti_num_fec_blocks = 2;
    r.P(1, 1).plp_start = 30000, r.P(1, 1).plp_size = 20000;
    r.Attach();
    std::vector<atsc3_subframe_alloc> sa(2);
    std::vector<atsc3_plp_alloc> pa0(2), pa1(2);
    // The allocation check writes its results into arrays owned by the test, so both levels have
    // to be linked before the call.
    sa[0].plps = pa0.data(), sa[1].plps = pa1.data();
    atsc3_alloc_info info{};
    info.subframes = sa.data();
    atsc3_param_error e{};
    ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << e.name;
    Signalled sig(r.p);
    atsc3_l1_basic b{};
    ASSERT_EQ(atsc3_l1b_parse(&b, sig.basic.data()), 0);
    // The signalled null cells of the boundary symbols as the modulator counts them.
    // Time-interleaver values an interleaver gives: the CTI block start of input cell 11
    // at start row 301, the HTI PLP the cells of its two FEC blocks.
    auto consistent = [](atsc3_l1_detail& d) {
        // Puts the block start at input cell 11 plus the interleaver's delay of 312 rows of 887
        // cells: 11 + 276744 = 276755. The value 4001 written by Signalled would not agree with
        // start row 301.
        d.subframes[0].plps[1].cti_fec_block_start = 11 + 887 * ((11 + 301) % 887);
        d.subframes[1].plps[1].size = 2 * 8100;
    };
    atsc3_l1_detail l{};
    ASSERT_EQ(atsc3_l1d_parse(&l, sig.detail.data(), static_cast<int>(sig.detail.size()), &b), 0);
    consistent(l);
    const int dx = atsc3_sp_dxdy[10][0];
    uint16_t* cp = nullptr;
    int base = 0;
    const int total = atsc3_cp_positions(&cp, &base, 0, 0, 10);
    const int boundary = atsc3_data_cell_count(nullptr, dx, atsc3_noc(0, 0), total, cp, base, 72);
    sigmd_free(cp);
    // Signalled wrote 99 as the null-cell count, which does not fit this subframe. The true count
    // is what a boundary symbol can hold by its pilot positions less the data cells the modulator
    // puts there.
    l.subframes[0].sbs_null_cells = static_cast<uint16_t>(boundary - sa[0].sbs_data_cells);
    int32_t cap[2] = {};
    ASSERT_EQ(atsc3_l1d_layout(cap, &b, &l, info.preamble_plp_cells), 0);
    EXPECT_EQ(cap[0], sa[0].capacity);
    EXPECT_EQ(cap[1], sa[1].capacity);

    struct Edit {
        const char* what;
        std::function<void(atsc3_l1_detail&)> change;
    };
    // The sizes here are those of Signalled, not of the record. The subsliced PLP has 5000 cells
    // in 4 slices of 1250, so an interval of 1000 makes them overlap. For the HTI memory, 65 *
    // 8100 = 526500 passes 2^19 = 524288, while 64 blocks would give 518400. The first two edits
    // read cap by reference, as the layout call just before them left it.
    const Edit edits[] = {
        {"size past the subframe", [&](atsc3_l1_detail& d) { d.subframes[0].plps[1].size = static_cast<uint32_t>(cap[0]); }},
        {"start past the subframe", [&](atsc3_l1_detail& d) { d.subframes[1].plps[1].start = static_cast<uint32_t>(cap[1]); }},
        {"subslices past the subframe", [](atsc3_l1_detail& d) { d.subframes[1].plps[0].subslice_interval = 600000; }},
        {"subslices overlapping", [](atsc3_l1_detail& d) { d.subframes[1].plps[0].subslice_interval = 1000; }},
        {"CTI depth code 4", [](atsc3_l1_detail& d) { d.subframes[0].plps[1].cti_depth = 4; }},
        {"CTI start row 887", [](atsc3_l1_detail& d) { d.subframes[0].plps[1].cti_start_row = 887; }},
        {"HTI blocks above the maximum", [](atsc3_l1_detail& d) { d.subframes[1].plps[1].hti_num_fec_blocks[0] = 5; }},
        {"HTI size not its FEC blocks' cells", [](atsc3_l1_detail& d) { d.subframes[1].plps[1].size = 8100 * 3; }},
        {"HTI memory past 2^19 cells", [](atsc3_l1_detail& d) {
             d.subframes[1].plps[1].hti_num_fec_blocks_max = 65;  // 65 x 8100 cells
         }},
        {"CTI block start before the interleaver's first row", [](atsc3_l1_detail& d) {
             d.subframes[0].plps[1].cti_fec_block_start = 11 + 887 * ((11 + 301) % 887) - 887;
         }},
        {"subslices leaving the last one empty", [](atsc3_l1_detail& d) {
             d.subframes[1].plps[0].size = 6;  // 4 subslices of 2 cells: 3 hold them all
         }},
        {"enhanced layer without a core", [](atsc3_l1_detail& d) {
             d.subframes[1].plps[0].layer = 1;
             d.subframes[1].plps[1].layer = 1;
         }},
        {"more boundary symbols than symbols", [](atsc3_l1_detail& d) { d.subframes[0].num_ofdm_symbols = 1; }},
    };
    // Each edit starts from a fresh parse that is made consistent and accepted once by the layout
    // check. The refusal that follows can then be put down to the one changed value.
    for (const Edit& ed : edits) {
        atsc3_l1_detail c{};
        ASSERT_EQ(atsc3_l1d_parse(&c, sig.detail.data(), static_cast<int>(sig.detail.size()), &b), 0);
        c.subframes[0].sbs_null_cells = l.subframes[0].sbs_null_cells;
        consistent(c);
        ASSERT_EQ(atsc3_l1d_layout(cap, &b, &c, info.preamble_plp_cells), 0) << ed.what;
        ed.change(c);
        EXPECT_EQ(atsc3_l1d_layout(cap, &b, &c, info.preamble_plp_cells), -1) << ed.what;
        atsc3_l1d_free(&c);
    }
    atsc3_l1d_free(&l);
}

TEST(Atsc3L1Decode, UnspreadUndoesTheSpreading)
{
    // 11 cells over 3 symbols: rows of 3, two cells left in place.
    std::vector<atsc3_soft_cell> in(11), out(11);
    for (int i = 0; i < 11; ++i)
        in[static_cast<size_t>(i)] = {static_cast<float>(i), 0, 1};
    atsc3_l1d_unspread(out.data(), in.data(), 11, 3);
    // The real part carries the input index, so the expected list shows where each output cell
    // came from. For the first nine, output i takes input 3 * (i % 3) + i / 3: output 5 takes 3 *
    // 2 + 1 = 7. Cells 9 and 10 do not fill a row of three and stay put.
    const int want[11] = {0, 3, 6, 1, 4, 7, 2, 5, 8, 9, 10};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(out[static_cast<size_t>(i)].re, want[i]) << i;
}

}  // namespace
