/*
 * Exercises the C2 parameter checker and the FECFRAME size calculation through their C interface.
 * A small fixture owns the lists that the parameter struct only points to, and starts out as a
 * record the checker accepts. The fault and variant tables each edit a fresh fixture and compare
 * the returned code, 0 meaning accepted and a negative number naming the kind of fault. Any edit
 * that changes the size of a list has to be followed by Attach, or the struct keeps stale pointers
 * and counts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "dvbc2/dvbc2_enc.h"

namespace {

dvbc2_plp_params Plp(int id)
{
    // Zeroing leaves the PLP unbundled, without ISSY, null-packet deletion, a rate or MODCOD
    // entries, so a test switches on just the feature it is about.
    dvbc2_plp_params q{};
    q.plp_id = id;
    q.plp_type = 2;
    q.payload_type = 3;
    q.fec_type = 1;
    q.modulation = 2;
    q.code_rate = 2;
    return q;
}

// A valid record: one type-2 slice of 200 grid units (2400 carriers) in the middle of
// the 3408-carrier band, guard interval 1/64 (dx 12).
struct Record {
    // Holds raw pointers into the vectors below and owns nothing itself, so it is usable only
    // while this Record lives.
    dvbc2_params p;
    std::vector<dvbc2_dslice_params> slices;
    std::vector<std::vector<dvbc2_plp_params>> plps;
    std::vector<dvbc2_notch_params> notches;
    std::vector<dvbc2_l1_update> updates;
    std::vector<dvbc2_l1_update_dslice> update_slices;
    // One array serves every slice entry of an update. Two elements are enough for a slice with up
    // to two PLPs.
    std::vector<int32_t> plp_on{1, 1};

    Record()
    {
        // Clears p first, so that no field is indeterminate whatever the defaults call leaves
        // alone.
        std::memset(&p, 0, sizeof p);
        dvbc2_default_params(&p);
        Slice(142, -100, 100, 1, {Plp(1)});
    }
    // A copied p would still point into the source's vectors. This also suppresses the implicit
    // move, so each test builds its Record in place.
    Record(const Record&) = delete;

    // The offsets are grid units relative to tune, so 142 with -100 and 100 covers units 42 to
    // 242. Type 0 is a type-1 slice and 1 a type-2 slice.
    void Slice(int tune, int left, int right, int type, std::vector<dvbc2_plp_params> list)
    {
        dvbc2_dslice_params d{};
        // The id is the index at insertion, which keeps the ids distinct as slices are added.
        d.dslice_id = static_cast<int32_t>(slices.size());
        d.tune_pos = tune;
        d.offset_left = left;
        d.offset_right = right;
        d.dslice_type = type;
        slices.push_back(d);
        plps.push_back(std::move(list));
        Attach();
    }

    // Rebuilds every pointer and count from the vectors, since growing one may move its storage.
    // Changing an element in place needs no call, because p already points at it. It also
    // overwrites nb_plps and the list counts, so a deliberately wrong count must be set
    // afterwards.
    void Attach()
    {
        for (size_t i = 0; i < slices.size(); ++i) {
            slices[i].nb_plps = static_cast<int32_t>(plps[i].size());
            slices[i].plps = plps[i].data();
        }
        p.nb_dslices = static_cast<int32_t>(slices.size());
        p.dslices = slices.data();
        p.nb_notches = static_cast<int32_t>(notches.size());
        p.notches = notches.data();
        // All updates share one array of slice entries, and all entries share plp_on. A test that
        // needs them to differ needs separate storage.
        for (auto& u : updates)
            u.dslices = update_slices.data();
        for (auto& s : update_slices)
            s.plp_on = plp_on.data();
        p.nb_l1_updates = static_cast<int32_t>(updates.size());
        p.l1_updates = updates.data();
    }

    // One L1 update per slice entry given.
    void Update(std::vector<dvbc2_l1_update_dslice> entries, int frames = 10)
    {
        update_slices = std::move(entries);
        // Builds a single update lasting the given number of frames. The null pointers here and in
        // the entries are placeholders that Attach fills in.
        updates = {{frames, nullptr, 0}};
        Attach();
    }

    int Check(dvbc2_check_info* info = nullptr) { return dvbc2_check_params(info, &p); }
};

}  // namespace

TEST(Dvbc2ParamsTest, BaseRecordReportsItsGeometry)
{
    Record r;
    dvbc2_check_info info{};
    ASSERT_EQ(r.Check(&info), 0);
    EXPECT_EQ(info.l1_part2_bits, 272);  // 104 + 62 per slice + 57 per PLP + 17, even, + 32
    EXPECT_EQ(info.nb_preamble_symbols, 1);
    // One preamble symbol plus 448 data symbols.
    EXPECT_EQ(info.symbols_per_frame, 449);
    EXPECT_EQ(info.dx, 12);
    EXPECT_EQ(info.fft_size, 4096);
    // 1704 is half of the 3408-carrier band, so the centre is 219528, counted from the start at
    // 217824.
    EXPECT_EQ(info.centre_carrier, 217824 + 1704);
    // Half the FFT less half the band puts the first carrier in bin 344.
    EXPECT_EQ(info.first_carrier, 2048 - 1704);
    // The guard adds 4096 / 64 = 64 samples to each symbol.
    EXPECT_EQ(dvbc2_frame_samples(&r.p), (4096 + 64) * 449);

    r.p.centre_mode = 2;  // rounded to the 1/64 guard's 64-carrier step, half up
    ASSERT_EQ(r.Check(&info), 0);
    EXPECT_EQ(info.centre_carrier % 64, 0);
    // 219528 / 64 is 3430.125, which rounds to 3430, and 3430 * 64 = 219520. The centre drops by
    // 8, so the first carrier moves up by 8, from bin 344 to 352.
    EXPECT_EQ(info.centre_carrier, 219520);
    EXPECT_EQ(info.first_carrier, 2048 + 217824 - 219520);
}

// Each edit breaks the valid record in one respect and expects the code for that fault. In the
// tuning cases 142 * 12 = 1704 is the middle of the band, and one unit either way is refused
// although the slice's own edges, 41 to 241 or 43 to 243, stay within the band's 284 units.
TEST(Dvbc2ParamsTest, EachFaultGivesItsCode)
{
    using Edit = std::function<void(Record&)>;
    const struct {
        const char* what;
        Edit edit;
        int want;
    } cases[] = {
        {"no data slice", [](Record& r) { r.slices.clear(), r.plps.clear(), r.Attach(); }, -2},
        {"guard code 2", [](Record& r) { r.p.guard_interval = 2; }, -2},
        {"bandwidth 9 MHz", [](Record& r) { r.p.bandwidth_mhz = 9; }, -2},
        {"start off the grid", [](Record& r) { r.p.start_frequency = 217830; }, -3},
        {"start at 2^24", [](Record& r) { r.p.start_frequency = 1 << 24; }, -3},
        {"L1 TI mode 4", [](Record& r) { r.p.l1_ti_mode = 4; }, -2},
        {"negative change counter", [](Record& r) { r.p.change_counter_init = -1; }, -2},
        {"null notch list", [](Record& r) { r.p.nb_notches = 1; }, -2},
        {"window off the grid", [](Record& r) { r.p.window_offset = 6; }, -2},
        {"window beyond the band", [](Record& r) { r.p.window_offset = 12, r.p.window_width = 3408; }, -2},
        {"slice id 256", [](Record& r) { r.slices[0].dslice_id = 256; }, -2},
        {"offset beyond its range", [](Record& r) { r.slices[0].offset_left = -300; }, -5},
        {"tuned too low", [](Record& r) { r.slices[0].tune_pos = 141; }, -4},
        {"tuned too high", [](Record& r) { r.slices[0].tune_pos = 143; }, -4},
        {"offsets crossed", [](Record& r) { r.slices[0].offset_left = 10, r.slices[0].offset_right = 5; }, -5},
        {"more than 3408 carriers",
         [](Record& r) {
             // The band is widened so that the width is what fails: 300 units of 12 are 3600
             // carriers, above the limit of 3408.
             r.p.c2_bandwidth = 600;
             r.slices[0].tune_pos = 300, r.slices[0].offset_left = -150, r.slices[0].offset_right = 150;
         },
         -5},
        {"slices overlap",
         [](Record& r) {
             r.p.c2_bandwidth = 600;
             // This slice covers units 290 to 310 and the next one 300 to 320, so they share 300
             // to 310. The second PLP has its own id to keep the duplicate test out of the way.
             r.slices[0].tune_pos = 300, r.slices[0].offset_left = -10, r.slices[0].offset_right = 10;
             r.Slice(300, 0, 20, 1, {Plp(2)});
         },
         -6},
        {"TI depth 4", [](Record& r) { r.slices[0].ti_depth = 4; }, -2},
        {"type-1 slice with two PLPs", [](Record& r) { r.slices[0].dslice_type = 0, r.plps[0].push_back(Plp(2)), r.Attach(); },
         -2},
        {"GSE in a type-1 slice", [](Record& r) { r.slices[0].dslice_type = 0, r.plps[0][0].payload_type = 2; }, -2},
        {"payload type 4", [](Record& r) { r.plps[0][0].payload_type = 4; }, -2},
        {"65536-QAM is the last", [](Record& r) { r.plps[0][0].modulation = 8; }, -2},
        {"duplicate PLP_ID", [](Record& r) { r.plps[0].push_back(Plp(1)), r.Attach(); }, -8},
        {"bundled PLP without ISSY", [](Record& r) { r.plps[0][0].plp_bundled = 1; }, -9},
        {"bundled id of an unbundled PLP",
         [](Record& r) {
             auto q = Plp(1);
             // The added PLP is valid as a bundled one, since it has ISSY. The fault is that the
             // first PLP uses the same id without being bundled.
             q.plp_bundled = q.issyi = 1;
             r.plps[0].push_back(q);
             r.Attach();
         },
         -9},
        {"null-packet deletion in a type-1 slice", [](Record& r) { r.slices[0].dslice_type = 0, r.plps[0][0].npd = 1; },
         -12},
        {"rate in a type-1 slice", [](Record& r) { r.slices[0].dslice_type = 0, r.plps[0][0].ts_rate = {1000, 1}; },
         -13},
        {"MODCOD schedule without entries", [](Record& r) { r.plps[0][0].nb_modcods = 2; }, -2},
        {"notch below the band", [](Record& r) { r.notches = {{-1, 2}}, r.Attach(); }, -7},
        {"72-carrier notch over the slice", [](Record& r) { r.notches = {{100, 6}}, r.Attach(); }, -10},
        {"L1 update of 0 frames", [](Record& r) { r.Update({{1, -100, 100, nullptr}}, 0); }, -2},
        {"L1 update switching off a slice with data", [](Record& r) { r.Update({{0, -100, 100, nullptr}}); }, -2},
        {"L1 update turning a PLP with data off",
         [](Record& r) {
             // Set before Update, whose call to Attach takes the address of this array.
             r.plp_on = {0};
             r.Update({{1, -100, 100, nullptr}});
         },
         -2},
        {"L1 update narrowing a type-1 slice",
         [](Record& r) {
             r.slices[0].dslice_type = 0;
             r.Update({{1, -90, 100, nullptr}});
         },
         -5},
        {"L1 part 2 beyond four preamble symbols",
         [](Record& r) {
             r.p.l1_ti_mode = 2;
             // Adds 170 slices without carriers, which cannot overlap, each with a fresh PLP id.
             // By the sum in the base test each adds 62 + 57 = 119 bits, so 171 slices need 104 +
             // 171 * 119 + 17 + 32 = 20502 bits.
             for (int i = 2; i < 172; ++i)
                 r.Slice(142, 0, 0, 1, {Plp(i)});
         },
         -11},
        {"rates beyond the slice", [](Record& r) { r.plps[0][0].ts_rate = {1000000000, 1}; }, -14},
        {"rated slice with reserved tones", [](Record& r) { r.p.reserved_tones = 1, r.plps[0][0].ts_rate = {1000, 1}; },
         -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record r;
        c.edit(r);
        dvbc2_check_info info{};
        // A marker that a successful check would overwrite, as the base record gives 12.
        info.dx = -7;
        EXPECT_EQ(r.Check(&info), c.want);
        EXPECT_EQ(info.dx, -7);  // written only on success
    }
}

// Counterparts to the fault table, showing where a rule stops applying. The 72-carrier notch and
// the one starting at -1 are refused there but pass here with notch_edge_mode set, and a
// 48-carrier notch passes without it.
TEST(Dvbc2ParamsTest, ValidVariantsPass)
{
    using Edit = std::function<void(Record&)>;
    const struct {
        const char* what;
        Edit edit;
    } cases[] = {
        {"guard 1/128 with the default start",
         [](Record& r) {
             r.p.guard_interval = 0;
             // With dx 24 the units are twice as wide, so halving the numbers keeps the same
             // carriers: 71 * 24 = 1704 and 100 * 24 = 2400. The start 217824 is also a multiple
             // of 24.
             r.slices[0].tune_pos = 71, r.slices[0].offset_left = -50, r.slices[0].offset_right = 50;
         }},
        {"slice without carriers skips the tune test", [](Record& r) { r.slices[0].tune_pos = 0, r.slices[0].offset_right = -100; }},
        {"48-carrier notch inside the slice", [](Record& r) { r.notches = {{100, 4}}, r.Attach(); }},
        {"wide notch with the edge mode", [](Record& r) { r.p.notch_edge_mode = 1, r.notches = {{100, 6}}, r.Attach(); }},
        {"notch one unit beyond the edge", [](Record& r) { r.p.notch_edge_mode = 1, r.notches = {{-1, 2}}, r.Attach(); }},
        {"rate that fits", [](Record& r) { r.plps[0][0].ts_rate = {2000000, 1}; }},
        {"L1 update moving a type-2 slice", [](Record& r) { r.Update({{1, -50, 60, nullptr}}); }},
        {"bundled PLPs with ISSY",
         [](Record& r) {
             r.plps[0][0].plp_bundled = r.plps[0][0].issyi = 1;
             // The braces copy the PLP into the argument before Slice can reallocate plps. Both
             // slices then carry PLP 1, which is allowed because both copies are bundled and have
             // ISSY.
             r.Slice(142, 0, 0, 1, {r.plps[0][0]});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record r;
        c.edit(r);
        // Passes no info, so this also covers the checker accepting a null output pointer.
        EXPECT_EQ(r.Check(), 0);
    }
}

// Cells are the frame's bits divided by the bits per cell, for example 64800 / 6 = 10800. Bytes
// are the BCH input less the 10-byte baseband header, so 48408 bits give 6051 - 10 = 6041. In a
// type-2 slice the FECFRAME header adds 32 cells for header 0 and 16 for header 1; a type-1 slice
// adds none.
TEST(Dvbc2ParamsTest, FecFramesUseTheCodesOfTheirFrameSize)
{
    const struct {
        int fec_type, rate, modulation, slice_type, header;
        int cells, bytes;
    } cases[] = {
        {0, 1, 2, 0, 0, 2700, 10632 / 8 - 10},   // 16200-bit 2/3
        {0, 5, 1, 0, 0, 4050, 14232 / 8 - 10},   // 16200-bit 8/9
        {1, 1, 2, 0, 0, 10800, 43040 / 8 - 10},  // 64800-bit 2/3 (the DVB-T2 table)
        {1, 5, 7, 0, 0, 4050, 58192 / 8 - 10},   // 64800-bit 9/10, 16 bits a cell
        {1, 2, 2, 1, 0, 10800 + 32, 48408 / 8 - 10},
        {1, 2, 2, 1, 1, 10800 + 16, 48408 / 8 - 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fec_type << " " << c.rate << " " << c.modulation);
        // The entry takes modulation before code rate, the reverse of the case table, so the two
        // are swapped here.
        const dvbc2_modcod_entry e{c.fec_type, c.modulation, c.rate, 0, 1};
        int cells = -1, bytes = -1;
        ASSERT_EQ(dvbc2_fecframe_sizes(&cells, &bytes, &e, c.slice_type, c.header), 0);
        EXPECT_EQ(cells, c.cells);
        EXPECT_EQ(bytes, c.bytes);
    }
    // With 1 as the fourth value, two FECFRAMEs share one header: 2 * 10800 + 32 = 21632 cells and
    // 2 * 6041 = 12082 bytes.
    const dvbc2_modcod_entry twice{1, 2, 2, 1, 1};
    int cells, bytes;
    ASSERT_EQ(dvbc2_fecframe_sizes(&cells, &bytes, &twice, 1, 0), 0);
    EXPECT_EQ(cells, 2 * 10800 + 32);
    EXPECT_EQ(bytes, 2 * (48408 / 8 - 10));
    // FEC types 0 and 1 are the two frame lengths, so 2 is refused, and the outputs are not looked
    // at afterwards.
    const dvbc2_modcod_entry bad{2, 2, 2, 0, 1};
    EXPECT_EQ(dvbc2_fecframe_sizes(&cells, &bytes, &bad, 1, 0), -1);
}
