/*
 * Exercises the DVB-T2 parameter check by starting from one record known to be valid, changing a
 * field or two and comparing the return code, 0 for accepted and a negative number for a fault.
 * Record owns both the parameter structure and the PLP arrays it points into, so an edit that
 * resizes an array has to be followed by Attach before the next check. Further tests cover the
 * figures reported by the check, the fields that modes 1 to 3 fill in, and two components sharing
 * one signal. The last test compares the samples-per-byte fraction with values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_mod.h"
#include "fec/dvbs2fec_enc.h"

namespace {

dvbt2_plp_params Plp(int id)
{
    dvbt2_plp_params q{};
    q.plp_id = id;
    q.plp_type = 1;
    q.payload_type = 3;
    q.cod = 2;
    q.mod = 4;
    q.fec_type = 1;
    // Three TI blocks share the 50 FEC blocks, so the largest holds 17, or 17 x 8100 = 137700
    // cells. The "interleaver memory" case puts 100 blocks in a single one, 810000 cells, which
    // the frame could carry but the check refuses with -12.
    q.time_il_length = 3;
    q.frame_interval = 1;
    q.num_blocks = 50;
    // -1 marks the extra delay as not yet worked out; mode 3 replaces it with 0 or more.
    q.ts_extra_delay = -1;
    return q;
}

// A valid record: 32K 1/128 PP7 extended carriers, 59 data symbols, TS PLPs.
struct Record {
    dvbt2_params p;
    // p.comp0.plps and p.comp1.plps point into these two vectors, so edits to existing elements
    // are seen at once, while growing or clearing a vector leaves a stale pointer or count until
    // Attach runs.
    std::vector<dvbt2_plp_params> plps;
    std::vector<dvbt2_plp_params> lite_plps;

    explicit Record(int plp_count = 1)
    {
        std::memset(&p, 0, sizeof p);
        dvbt2_default_params(&p);
        for (int i = 0; i < plp_count; ++i)
            plps.push_back(Plp(i));
        Attach();
    }
    // A copy's p would still point into the source's vectors, so copying is ruled out.
    Record(const Record&) = delete;

    void Attach()
    {
        // Only comp0's count follows its vector; comp1.num_plps is set by AddLite.
        p.comp0.num_plps = static_cast<int32_t>(plps.size());
        p.comp0.plps = plps.data();
        p.comp1.plps = lite_plps.data();
    }

    // A T2-Lite second component: 16K 1/128 PP7, 16200-bit QPSK PLP.
    void AddLite()
    {
        lite_plps = {Plp(0)};
        lite_plps[0].fec_type = 0;
        lite_plps[0].mod = 1;
        lite_plps[0].cod = 0;
        lite_plps[0].time_il_length = 0;
        lite_plps[0].num_blocks = 10;
        lite_plps[0].in_band_b = 1;
        // No FEF is set here, so the record still fails with -21 until each component leaves room
        // for the other.
        p.two_components = 1;
        p.comp1.fft_mode = 4;
        p.comp1.t2_lite = 1;
        p.comp1.t2_version = 2;
        p.comp1.num_plps = 1;
        Attach();
    }

    // An interval of 1 puts a FEF after every T2 frame. S2 has to be odd: the table below has a
    // case with a FEF and an even S2, which gives -13.
    void Fef(dvbt2_component_params& c, int length, int offset)
    {
        c.fef_length = length;
        c.fef_interval = 1;
        c.fef_s2 = 1;
        c.component_offset = offset;
    }

    int Check(int mode = 0, dvbt2_param_info* info = nullptr)
    {
        return dvbt2_check_params(info, &p, mode);
    }
};

}  // namespace

TEST(Dvbt2ParamsTest, BaseRecordIsValidAndReportsItsFigures)
{
    Record r;
    dvbt2_param_info info{};
    ASSERT_EQ(r.Check(0, &info), 0);
    EXPECT_EQ(info.total_cells, 22432 + 59 * 27404);
    EXPECT_EQ(info.frame_samples, (59 + 1) * (32768 + 256) + 2048);
    EXPECT_EQ(info.txsig_cells, 0);
    EXPECT_EQ(info.bias_total, 0);
    EXPECT_EQ(info.p2_free_cells, 22432 - info.l1_cells);
    EXPECT_EQ(info.free_cells, info.total_cells - info.l1_cells - 50 * 8100);
}

// The check stops at its first fault, so a record with several faults shows the order. PP6 with 1K
// still has the base record's extended carriers, yet gives -11 and not -9. With 69 data symbols
// the count is odd, so -4 comes from the frame's length, (69 + 1) x 33024 + 2048 = 2313728
// samples, and not from the parity rule.
TEST(Dvbt2ParamsTest, EachFaultGivesItsCodeInCheckOrder)
{
    using Edit = std::function<void(Record&)>;
    const struct {
        const char* what;
        Edit edit;
        int want;
    } cases[] = {
        {"defaults have no PLP", [](Record& r) { r.plps.clear(); r.Attach(); }, -2},
        {"bandwidth 6", [](Record& r) { r.p.comp0.bandwidth = 6; }, -2},
        {"T2-MI input and output", [](Record& r) { r.p.t2mi_input = r.p.t2mi_output = 1; }, -2},
        {"tone reservation without iterations", [](Record& r) { r.p.comp0.tr_mode = 1; }, -2},
        {"T2-MI output needs format 8", [](Record& r) { r.p.t2mi_output = 1; }, -2},
        {"buffered input mode 1", [](Record& r) { r.p.plp_input_mode = 1; }, -2},
        {"null PLP array", [](Record& r) { r.p.comp0.plps = nullptr; }, -2},
        {"guard code 7", [](Record& r) { r.p.comp0.guard_interval = 7; }, -3},
        {"19/256 with 2K", [](Record& r) { r.p.comp0.fft_mode = 1, r.p.comp0.guard_interval = 3; }, -3},
        {"1/4 with 32K", [](Record& r) { r.p.comp0.guard_interval = 6; }, -3},
        {"PP6 with 1K (before the carrier mode)",
         [](Record& r) { r.p.comp0.fft_mode = 0, r.p.comp0.guard_interval = 4, r.p.comp0.pilot_pattern = 6; }, -11},
        {"extended carriers with 4K",
         [](Record& r) { r.p.comp0.fft_mode = 2, r.p.comp0.guard_interval = 6, r.p.comp0.pilot_pattern = 1; }, -9},
        {"FEF with an even S2", [](Record& r) { r.p.comp0.fef_length = 1000, r.p.comp0.fef_interval = 1; }, -13},
        {"32K with even data symbols", [](Record& r) { r.p.comp0.num_data_symbols = 58; }, -4},
        {"more data symbols than 250 ms hold", [](Record& r) { r.p.comp0.num_data_symbols = 69; }, -4},
        {"no sub-slices", [](Record& r) { r.p.comp0.num_sub_slices = 0; }, -10},
        {"extension bits without data",
         [](Record& r) { r.p.comp0.l1_ext_given = 1, r.p.comp0.l1_ext_bits = 100; }, -2},
        {"T2-Lite with 32K, before any PLP",
         [](Record& r) { r.p.comp0.t2_lite = 1, r.p.comp0.t2_version = 2, r.plps[0].fec_type = 7; }, -20},
        {"T2-MI L1 packet too long",
         [](Record& r) {
             // The output format is set as well because T2-MI output without it already gives -2,
             // the same code, and would hide the packet length fault.
             r.p.t2mi_output = 1, r.p.h.output_format = SIGMD_FMT_TS188, r.p.comp0.l1_ext_bits = 65535;
         },
         -2},
        {"L1 beyond the P2 symbol", [](Record& r) { r.p.comp0.l1_ext_bits = 60000; }, -7},
        {"too many bias cells", [](Record& r) { r.p.comp0.bias_cells = 100000; }, -15},
        {"PLP_ID 256", [](Record& r) { r.plps[0].plp_id = 256; }, -2},
        {"interval not dividing the frames", [](Record& r) { r.plps[0].frame_interval = 3; }, -5},
        {"type-1 interleaving without length", [](Record& r) { r.plps[0].time_il_type = 1, r.plps[0].time_il_length = 0; },
         -6},
        {"FEC block cells not divisible by sub-slices",
         [](Record& r) { r.plps[0].plp_type = 2, r.p.comp0.num_sub_slices = 7; }, -10},
        {"in-band list naming no PLP",
         [](Record& r) {
             // The PLPs have the IDs 0 and 1, so 7 in the list matches neither.
             r.plps.push_back(Plp(1));
             r.Attach();
             r.plps[0].in_band_a = 1, r.plps[0].num_other_plps = 1, r.plps[0].other_plp_ids[0] = 7;
         },
         -14},
        {"GSE needs buffered input", [](Record& r) { r.plps[0].payload_type = 2; }, -2},
        {"duplicate PLP_ID",
         [](Record& r) {
             r.plps.push_back(Plp(0));
             r.Attach();
         },
         -17},
        {"two common PLPs in a group",
         [](Record& r) {
             // The IDs differ, which keeps -17 out of the way, and both PLPs have group 0 from
             // Plp.
             r.plps.push_back(Plp(1));
             r.Attach();
             r.plps[0].plp_type = r.plps[1].plp_type = 0;
         },
         -16},
        {"receiver buffer too large", [](Record& r) { r.plps[0].issy = 1, r.plps[0].bufs = (1 << 21) + 1; }, -18},
        {"negative fixed budget", [](Record& r) { r.p.comp0.fixed_cells = 1, r.p.comp0.fixed_type1_cells = -1; }, -19},
        {"TI length beyond its 8 bits", [](Record& r) { r.plps[0].time_il_length = INT32_MAX; }, -6},
        {"no blocks", [](Record& r) { r.plps[0].num_blocks = 0; }, -8},
        {"blocks beyond their 10 bits",
         [](Record& r) { r.plps[0].time_il_length = 2, r.plps[0].num_blocks = INT32_MAX; }, -8},
        {"more blocks than cells", [](Record& r) { r.plps[0].num_blocks = 300; }, -8},
        {"interleaver memory", [](Record& r) { r.plps[0].time_il_length = 1, r.plps[0].num_blocks = 100; }, -12},
        {"two PLPs overfill frame 0",
         [](Record& r) {
             // Each PLP fits alone with 120 x 8100 = 972000 cells, but the two need 1944000 and
             // the whole frame has 1639268.
             r.plps.push_back(Plp(1));
             r.Attach();
             r.plps[0].num_blocks = r.plps[1].num_blocks = 120;
         },
         -8},
        {"two components with equal T2-Lite flags",
         [](Record& r) {
             r.AddLite();
             r.p.comp1.t2_lite = 0;
         },
         -2},
        {"two components with other bandwidths",
         [](Record& r) {
             r.AddLite();
             r.p.comp1.bandwidth = 3;
         },
         -22},
        {"two components without FEF", [](Record& r) { r.AddLite(); }, -21},
        {"T2-MI input, two components, any PID",
         [](Record& r) {
             r.AddLite();
             r.p.t2mi_input = 1;
             // An empty PLP list gives -2 in the first case, so -22 here shows that the components
             // are compared without it.
             r.plps.clear();  // not looked at
             r.Attach();
         },
         -22},
        {"T2-Lite with 64800-bit FEC",
         [](Record& r) {
             // 16K removes the objection to 32K, which gives -20 too, and leaves the 64800-bit FEC
             // as the cause.
             r.p.comp0.t2_lite = 1, r.p.comp0.t2_version = 2, r.p.comp0.fft_mode = 4;
         },
         -20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for each case keeps one edit from leaking into the next.
        Record r;
        c.edit(r);
        EXPECT_EQ(r.Check(), c.want);
    }
}

TEST(Dvbt2ParamsTest, TwoComponentsInterleaveTheirFefParts)
{
    Record r;
    r.AddLite();
    dvbt2_param_info info0, info1;
    // The check fills in both info structures even though it returns -21, and the FEF lengths
    // below are taken from them.
    ASSERT_EQ(dvbt2_check_params_info(&info0, &info1, &r.p, 0), -21);
    // Each component's FEF is exactly the other's frame.
    r.Fef(r.p.comp0, info1.frame_samples, 0);
    // The offset starts comp1's frame right where comp0's frame ends, so it fills comp0's FEF, and
    // comp1's own FEF covers comp0's next frame.
    r.Fef(r.p.comp1, info0.frame_samples, info0.frame_samples);
    r.p.comp1.fef_interval = 1;
    EXPECT_EQ(dvbt2_check_params_info(&info0, &info1, &r.p, 0), 0);
    r.p.comp1.component_offset = info0.frame_samples - 1;  // one sample of overlap
    EXPECT_EQ(dvbt2_check_params_info(&info0, &info1, &r.p, 0), -21);
}

TEST(Dvbt2ParamsTest, ModesWriteBackOnlyTheirFields)
{
    // Takes a raw byte image of the record. Each mode is tested by putting the fields it may write
    // back to their old values and asking for an identical image, so a stray write to another
    // field shows up. The image includes pointers, so it is only comparable within one record.
    auto bytes = [](const Record& r) {
        std::vector<uint8_t> v(reinterpret_cast<const uint8_t*>(&r.p),
                               reinterpret_cast<const uint8_t*>(&r.p) + sizeof r.p);
        // p holds only a pointer to the PLPs, so their bytes are added separately.
        for (const auto& q : r.plps)
            v.insert(v.end(), reinterpret_cast<const uint8_t*>(&q), reinterpret_cast<const uint8_t*>(&q + 1));
        return v;
    };

    // Mode 1: the most blocks that fit, nothing else.
    Record one;
    std::vector<uint8_t> before = bytes(one);
    ASSERT_EQ(one.Check(1), 0);
    const int blocks = one.plps[0].num_blocks;
    EXPECT_GT(blocks, 50);
    one.plps[0].num_blocks = 50;
    EXPECT_EQ(bytes(one), before);
    one.plps[0].num_blocks = blocks;
    EXPECT_EQ(one.Check(0), 0);
    // One block more has to fail, which proves that mode 1 found the maximum. Only the sign is
    // tested, as the code depends on which limit is met first.
    one.plps[0].num_blocks = blocks + 1;
    EXPECT_LT(one.Check(0), 0);

    // Mode 1 refuses a record with two PLPs.
    Record two(2);
    EXPECT_EQ(two.Check(1), -2);

    // Mode 2: data symbols and blocks; at least as efficient as mode 1's choice.
    Record searched;
    searched.p.comp0.num_data_symbols = 58;  // not valid, but mode 2 replaces it
    before = bytes(searched);
    ASSERT_EQ(searched.Check(2), 0);
    const int d = searched.p.comp0.num_data_symbols;
    // 32K needs an odd number of data symbols, as the 58-symbol case above shows.
    EXPECT_EQ(d % 2, 1);
    EXPECT_EQ(searched.Check(0), 0);
    // Payload cells per sample of the frame: 50 blocks with 59 symbols give 405000 / 1983488,
    // about 0.204.
    auto efficiency = [](int b, int symbols) { return double(b) * 8100 / ((symbols + 1) * 33024.0 + 2048); };
    EXPECT_GE(efficiency(searched.plps[0].num_blocks, d), efficiency(blocks, 59));
    searched.plps[0].num_blocks = 50;
    // Back to the invalid 58, since the image was taken with it.
    searched.p.comp0.num_data_symbols = 58;
    EXPECT_EQ(bytes(searched), before);

    // Mode 3: the TTO delays of TS PLPs and nothing else.
    Record timed(2);
    // PLP 0 gives a rate and gets its delay computed, with no extra delay. PLP 1 gives a delay,
    // which is kept, and gets only the extra delay.
    timed.plps[0].plp_rate = {2000000, 1};
    timed.plps[1].ts_delay = 100000;
    before = bytes(timed);
    ASSERT_EQ(timed.Check(3), 0);
    EXPECT_GT(timed.plps[0].ts_delay, 0);
    EXPECT_EQ(timed.plps[0].ts_extra_delay, 0);
    EXPECT_EQ(timed.plps[1].ts_delay, 100000);
    EXPECT_GE(timed.plps[1].ts_extra_delay, 0);
    timed.plps[0].ts_delay = 0;
    timed.plps[0].ts_extra_delay = -1;
    timed.plps[1].ts_extra_delay = -1;
    EXPECT_EQ(bytes(timed), before);
}

TEST(Dvbt2ParamsTest, KnownPilotCombinationsAreAdmitted)
{
    const struct {
        int fft, gi_num, gi_den, pp, miso, ext;
    } combos[] = {
        {0, 1, 8, 3, 0, 0},    {1, 1, 8, 2, 0, 0},    {2, 1, 16, 5, 0, 0},   {2, 1, 32, 7, 0, 0},
        {3, 1, 16, 8, 0, 1},   {3, 1, 32, 7, 0, 1},   {3, 19, 256, 5, 0, 1}, {4, 1, 8, 3, 0, 0},
        {4, 1, 8, 3, 0, 1},    {4, 1, 32, 6, 0, 1},   {4, 19, 128, 2, 0, 1}, {4, 19, 128, 8, 0, 1},
        {4, 19, 256, 2, 0, 1}, {5, 1, 8, 2, 0, 0},    {5, 1, 16, 2, 0, 1},   {5, 1, 16, 2, 1, 1},
        {5, 1, 16, 4, 0, 1},   {5, 1, 32, 4, 0, 0},   {5, 1, 32, 4, 0, 1},   {5, 1, 128, 7, 0, 1},
    };
    // The index is the guard_interval code, and the codes do not run in order of length: 3 is
    // 19/256 but 4 is 1/8.
    const int guards[7][2] = {{1, 128}, {1, 32}, {1, 16}, {19, 256}, {1, 8}, {19, 128}, {1, 4}};
    for (const auto& c : combos) {
        SCOPED_TRACE(testing::Message() << c.fft << " " << c.gi_num << "/" << c.gi_den << " PP" << c.pp << " miso "
                                        << c.miso << " ext " << c.ext);
        Record r;
        dvbt2_component_params& k = r.p.comp0;
        k.fft_mode = c.fft;
        k.miso = c.miso;
        k.bwt_ext = c.ext;
        k.pilot_pattern = c.pp;
        for (int g = 0; g < 7; ++g)
            if (guards[g][0] == c.gi_num && guards[g][1] == c.gi_den)
                k.guard_interval = g;
        // 32K needs an odd count.
        k.num_data_symbols = c.fft == 5 ? 21 : 20;
        // The base record's 50 blocks need 405000 cells, while 20 data symbols of 1K have at most
        // 20 x 1024 = 20480 carriers.
        r.plps[0].num_blocks = 1;
        r.plps[0].time_il_length = 0;
        EXPECT_EQ(r.Check(), 0);
    }
}

TEST(Dvbt2ParamsTest, SamplesPerByteFollowTheAllocation)
{
    Record r;
    frac64 spb;
    ASSERT_EQ(dvbt2_plp_samples_per_byte(&spb, &r.p.comp0, 0, 0), 0);
    int k_bch = dvbs2_fec_get_sizes(nullptr, nullptr, dvbt2_get_ldpc_code(1, 2));
    // One P2 and 59 data symbols with their 256-sample guard, plus 2048 for P1: 1983488 samples.
    const int64_t t_f = (59 + 1) * (32768 + 256) + 2048;
    // a frame's samples over its payload bytes
    EXPECT_EQ(spb.num * (k_bch / 8 - 10) * 50, t_f * spb.den);

    // With type-1 interleaving of length 2, the 50 blocks spread over two T2 frames. A FEF after
    // every second frame raises the mean frame length to (2 x 1983488 + 10000) / 2 = 1988488
    // samples. Null packet deletion adds 8 bits to each packet's 1504. Both sides are
    // cross-multiplied, so the fractions compare exactly.
    r.p.comp0.fef_length = 10000;
    r.p.comp0.fef_interval = 2;
    r.plps[0].time_il_type = 1;
    r.plps[0].time_il_length = 2;
    r.plps[0].npd = 1;
    ASSERT_EQ(dvbt2_plp_samples_per_byte(&spb, &r.p.comp0, 0, 0), 0);
    const int64_t b = (k_bch / 8 - 10) * 8LL * 50;
    // (1504 + 8) / (188 B) x 2 frames per block group x (2 T_F + FEF) / 2
    EXPECT_EQ(spb.num * 188 * b * 2, int64_t(1512) * 2 * (2 * t_f + 10000) * spb.den);
}
