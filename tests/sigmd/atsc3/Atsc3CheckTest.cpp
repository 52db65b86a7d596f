/*
 * Exercises the check of a modulator parameter record: the verdict, the field and indices it
 * blames, and the frame layout it computes. Tests start from a valid record, change a few fields
 * and run the check, whose result is 0 for a pass, -1 for a named field and -2 for two PLPs that
 * overlap. The rule tests ask for the verdict alone, while the layout tests supply output arrays
 * and compare them with published cell tables and independently computed sizes, frame lengths and
 * rates. Changes to the PLP lists have to be attached to the record before the check reads it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "atsc3/atsc3_mod_params.h"
#include "atsc3/atsc3_tables.h"
#include "atsc3_ref_tables.h"
#include "Atsc3Record.h"

namespace {

using atsc3_test::Plp;
using atsc3_test::Record;

// The check's return value together with a copy of its error record. An index of -1 means the
// error does not belong to a subframe or PLP.
struct Outcome {
    int result;
    std::string name;
    int subframe, plp, plp2;
};

// Runs the check without asking for a layout.
Outcome Check(const atsc3_mod_params* p)
{
    atsc3_param_error e;
    // The error record starts filled with junk, so an index the check failed to set would show up
    // as a wrong value instead of a plausible zero.
    std::memset(&e, 0x55, sizeof e);
    const int r = check_plp_allocation(nullptr, &e, p);
    return {r, e.name, e.subframe, e.plp, e.plp2};
}

TEST(Atsc3Check, DefaultsAndTheValidRecord)
{
    atsc3_mod_params p;
    std::memset(&p, 0, sizeof p);
    sigmd_mod_default_params(&atsc3_modulator, &p);
    EXPECT_EQ(sigmd_mod_get_params_size(&atsc3_modulator), static_cast<int>(sizeof(atsc3_mod_params)));
    EXPECT_EQ(p.h.input_format, 7);
    EXPECT_EQ(p.h.output_format, 1);
    EXPECT_EQ(p.h.level, 5000.0f);
    EXPECT_EQ(p.bootstrap_q, 137);
    EXPECT_EQ(p.l1_basic_reserved[5], 0xFF);
    // the defaults pass: one subframe with one PLP
    Outcome o = Check(&p);
    EXPECT_EQ(o.result, 0) << o.name;
    ASSERT_EQ(p.num_subframes, 1);
    ASSERT_EQ(p.subframes[0].num_plps, 1);
    // Valid guard interval indices run from 1 to 12, so a zeroed field is refused.
    p.preamble_guard_interval = 0;
    EXPECT_EQ(Check(&p).name, "preamble_guard_interval");
    p.preamble_guard_interval = 1;
    p.num_subframes = 0;
    EXPECT_EQ(Check(&p).name, "num_subframes");
    // An all-zero subframe passes the rules that come before guard_interval, where zero is a legal
    // choice. The error carries subframe 0 but PLP -1, since no PLP has been reached.
    atsc3_subframe_params zero{};
    p.num_subframes = 1;
    p.subframes = &zero;
    o = Check(&p);
    EXPECT_EQ(o.name, "guard_interval");
    EXPECT_EQ(o.subframe, 0);
    EXPECT_EQ(o.plp, -1);

    Record r;
    o = Check(&r.p);
    EXPECT_EQ(o.result, 0) << o.name;
    // A pass has to clear the error record as well: an empty name and indices of -1 replace the
    // junk put there by the helper.
    EXPECT_EQ(o.name, "");
    EXPECT_EQ(o.subframe, -1);
    EXPECT_EQ(o.plp2, -1);
    // Both the layout and the error record are optional.
    EXPECT_EQ(check_plp_allocation(nullptr, nullptr, &r.p), 0);
}

// Every rule: a change to the valid record and the name and indices it is refused with.
TEST(Atsc3Check, EveryRuleNamesItsField)
{
    // The indices are those expected in the error, and subframes is the size of the record that
    // the change is applied to.
    struct Case {
        const char* name;
        int subframe, plp;
        std::function<void(Record&)> change;
        int subframes = 1;
    };
    // One error is reported per run, so a change must keep the rules checked earlier satisfied.
    // That is why some cases set prerequisites, such as a second output or an L1 version, besides
    // the field they aim at.
    const Case cases[] = {
        {"nb_outputs", -1, -1, [](Record& r) { r.p.nb_outputs = 3; }},
        {"bandwidth", -1, -1, [](Record& r) { r.p.bandwidth = 3; }},
        {"bootstrap_test_mode", -1, -1, [](Record& r) { r.p.bootstrap_test_mode = 2; }},
        {"bootstrap_q", -1, -1, [](Record& r) { r.p.bootstrap_q = 0; }},
        {"bootstrap_q", -1, -1, [](Record& r) { r.p.bootstrap_q = 1499; }},
        {"bootstrap_minor_version", -1, -1, [](Record& r) { r.p.bootstrap_minor_version = 9; }},
        {"bootstrap_num_symb", -1, -1, [](Record& r) { r.p.bootstrap_num_symb = 1; }},
        {"bootstrap_num_symb", -1, -1, [](Record& r) { r.p.bootstrap_num_symb = 17; }},
        {"bootstrap_custom_data_enable", -1, -1, [](Record& r) { r.p.bootstrap_custom_data_enable = 2; }},
        {"bootstrap_custom_data_len[0]", -1, -1, [](Record& r) { r.p.bootstrap_custom_data_enable = 1; }},
        {"bootstrap_custom_data[0]", -1, -1,
         [](Record& r) {
             r.p.bootstrap_custom_data_enable = 1;
             r.p.bootstrap_num_symb = 2;
             r.p.bootstrap_custom_data_len[0] = 3;
             // The value 8 needs four bits and the declared length is three.
             r.p.bootstrap_custom_data[0] = 8;
         }},
        {"bootstrap_custom_data_len[2]", -1, -1,
         [](Record& r) {
             r.p.bootstrap_custom_data_enable = 1;
             for (int i = 0; i < 2; ++i)
                 r.p.bootstrap_custom_data_len[i] = 11;
             // The first two lengths sit at the upper limit of 11, so the third is the one to
             // fail.
             r.p.bootstrap_custom_data_len[2] = 12;
         }},
        {"frame_length_mode", -1, -1, [](Record& r) { r.p.frame_length_mode = 2; }},
        {"frame_length", -1, -1, [](Record& r) { r.p.frame_length = 1; }},
        {"frame_length", -1, -1, [](Record& r) { r.p.frame_length_mode = 0; }},
        {"frame_length", -1, -1, [](Record& r) { r.p.frame_length_mode = 0, r.p.frame_length = 1024; }},
        {"lls_flag", -1, -1, [](Record& r) { r.p.lls_flag = 2; }},
        {"mimo_scattered_pilot_encoding", -1, -1, [](Record& r) { r.p.mimo_scattered_pilot_encoding = 2; }},
        {"num_rf", -1, -1, [](Record& r) { r.p.num_rf = 8; }},
        {"l1b_version", -1, -1, [](Record& r) { r.p.l1b_version = 2; }},
        {"l1d_version", -1, -1, [](Record& r) { r.p.l1d_version = 3; }},
        {"time_info_flag", -1, -1, [](Record& r) { r.p.time_info_flag = 4; }},
        {"time_nsec", -1, -1, [](Record& r) { r.p.time_nsec = 1000000000; }},
        {"papr", -1, -1, [](Record& r) { r.p.papr = 4; }},
        {"l1_basic_mode", -1, -1, [](Record& r) { r.p.l1_basic_mode = 0; }},
        {"l1_basic_mode", -1, -1, [](Record& r) { r.p.l1_basic_mode = 6; }},
        {"preamble_fft_size", -1, -1, [](Record& r) { r.p.preamble_fft_size = 3; }},
        {"preamble_guard_interval", -1, -1, [](Record& r) { r.p.preamble_guard_interval = 13; }},
        {"preamble_dx", -1, -1, [](Record& r) { r.p.preamble_dx = 8; }},
        {"preamble", -1, -1, [](Record& r) { r.p.preamble_dx = 4; }},
        {"preamble_reduced_carriers", -1, -1, [](Record& r) { r.p.preamble_reduced_carriers = 5; }},
        {"preamble_frequency_interleaver", -1, -1, [](Record& r) { r.p.preamble_frequency_interleaver = 2; }},
        {"preamble_block_interleaver", -1, -1, [](Record& r) { r.p.preamble_block_interleaver = 2; }},
        {"l1_detail_fec_type", -1, -1, [](Record& r) { r.p.l1_detail_fec_type = 8; }},
        {"l1_detail_additional_parity_mode", -1, -1, [](Record& r) { r.p.l1_detail_additional_parity_mode = 3; }},
        {"l1_dummy", -1, -1, [](Record& r) { r.p.l1_dummy = 2; }},
        {"l1_detail_reserved_size", -1, -1, [](Record& r) { r.p.l1_dummy = 1, r.p.l1_detail_reserved_size = 12; }},
        {"txid_injection_level_code[0]", -1, -1, [](Record& r) { r.p.txid_injection_level_code[0] = 14; }},
        {"txid_address[0]", -1, -1, [](Record& r) { r.p.txid_address[0] = 8192; }},
        {"txid_address[1]", -1, -1, [](Record& r) { r.p.nb_outputs = 2, r.p.txid_address[1] = 8192; }},
        {"num_subframes", -1, -1, [](Record& r) { r.p.num_subframes = 257; }},
        {"fft_size", 0, -1, [](Record& r) { r.sf[0].fft_size = 3; }},
        {"reduced_carriers", 0, -1, [](Record& r) { r.sf[0].reduced_carriers = 5; }},
        {"frequency_interleaver", 0, -1, [](Record& r) { r.sf[0].frequency_interleaver = 2; }},
        {"mimo", 0, -1, [](Record& r) { r.sf[0].mimo = 1; }},
        {"mimo_mixed", 0, -1, [](Record& r) { r.sf[0].mimo_mixed = 1; }},
        {"mimo_mixed", 0, -1,
         [](Record& r) {
             r.p.nb_outputs = 2, r.p.l1b_version = 1, r.p.l1d_version = 2;
             // The second output and the L1 versions are in place, which leaves the combination of
             // mimo and mimo_mixed to be refused.
             r.sf[0].mimo = 1, r.sf[0].mimo_mixed = 1, r.sf[0].pilot_pattern = 6;
         }},
        {"mimo_scattered_pilot_encoding", 0, -1,
         [](Record& r) {
             // This field belongs to the whole frame and 1 is a legal value by itself. The
             // conflict arises with a subframe that uses mimo_mixed, so the error carries that
             // subframe's index.
             r.p.nb_outputs = 2, r.p.l1b_version = 1, r.p.l1d_version = 2, r.p.mimo_scattered_pilot_encoding = 1;
             r.sf[0].mimo_mixed = 1;
         }},
        {"miso", 0, -1, [](Record& r) { r.sf[0].miso = 3; }},
        {"miso_m", 0, -1, [](Record& r) { r.sf[0].miso = 1, r.sf[0].miso_m = 5; }},
        {"miso_index[0]", 0, -1, [](Record& r) { r.sf[0].miso = 1, r.sf[0].miso_m = 2, r.sf[0].miso_index[0] = 2; }},
        {"miso_index[1]", 0, -1,
         [](Record& r) { r.p.nb_outputs = 2, r.sf[0].miso = 2, r.sf[0].miso_m = 3, r.sf[0].miso_index[1] = 3; }},
        {"guard_interval", 0, -1, [](Record& r) { r.sf[0].guard_interval = 13; }},
        {"guard_interval", 0, -1, [](Record& r) { r.sf[0].guard_interval = 8; }},  // 2432 > 8192 / 4
        {"pilot_pattern", 0, -1, [](Record& r) { r.sf[0].pilot_pattern = 16; }},
        {"pilot_pattern", 0, -1, [](Record& r) { r.sf[0].pilot_pattern = 0; }},
        {"pilot_boost", 0, -1, [](Record& r) { r.sf[0].pilot_boost = 5; }},
        {"sbs_first", 0, -1, [](Record& r) { r.sf[0].sbs_first = 2; }},
        {"sbs_last", 0, -1, [](Record& r) { r.sf[0].sbs_last = 2; }},
        {"num_ofdm_symbols", 0, -1, [](Record& r) { r.sf[0].num_ofdm_symbols = 7; }},
        {"num_ofdm_symbols", 0, -1, [](Record& r) { r.sf[0].num_ofdm_symbols = 2049; }},
        {"num_plps", 0, -1, [](Record& r) { r.plps[0].clear(), r.Attach(); }},
        {"num_plps", 1, -1,
         [](Record& r) {
             // PLPs are counted over the whole frame: the 60 of subframe 0 pass, and the five of
             // subframe 1 take the total to 65.
             r.plps[0].clear();
             for (int i = 0; i < 60; ++i)
                 r.plps[0].push_back(Plp(i));
             for (int i = 0; i < 5; ++i)
                 r.plps[1].push_back(Plp(60 + i % 4));
             // Changing the vectors does not alter the counts stored in the subframe records, so
             // they have to be attached again.
             r.Attach();
         },
         2},
        {"plp_id", 0, 0, [](Record& r) { r.P(0, 0).plp_id = 64; }},
        {"plp_id", 1, 0, [](Record& r) { r.P(1, 0).plp_id = 0; }, 2},
        {"plp_lls_flag", 0, 0, [](Record& r) { r.P(0, 0).plp_lls_flag = 2; }},
        {"plp_layer", 0, 0, [](Record& r) { r.P(0, 0).plp_layer = 2; }},
        {"plp_mimo", 0, 0, [](Record& r) { r.P(0, 0).plp_mimo = 1; }},
        {"plp_mimo_stream_combining", 0, 0, [](Record& r) { r.P(0, 0).plp_mimo_stream_combining = 2; }},
        {"plp_mimo_IQ_interleaving", 0, 0, [](Record& r) { r.P(0, 0).plp_mimo_IQ_interleaving = 2; }},
        {"plp_mimo_PH", 0, 0, [](Record& r) { r.P(0, 0).plp_mimo_PH = 2; }},
        {"mod", 0, 0, [](Record& r) { r.P(0, 0).mod = 6; }},
        {"coderate", 0, 0, [](Record& r) { r.P(0, 0).coderate = 12; }},
        {"outer_code_type", 0, 0, [](Record& r) { r.P(0, 0).outer_code_type = 3; }},
        {"inner_code_length", 0, 0, [](Record& r) { r.P(0, 0).inner_code_length = 2; }},
        {"mod", 0, 0, [](Record& r) { r.P(0, 0).inner_code_length = 0, r.P(0, 0).mod = 5; }},
        {"mod", 0, 0,
         [](Record& r) {
             // Under MIMO the record's own mod is already refused with the short code, so the case
             // leaves mod untouched.
             r.p.nb_outputs = 2, r.sf[0].mimo = 1, r.sf[0].pilot_pattern = 6;
             r.P(0, 0).inner_code_length = 0;
         }},
        {"counter_mode", 0, 0, [](Record& r) { r.P(0, 0).counter_mode = 2; }},
        {"num_channel_bonded", 0, 0, [](Record& r) { r.P(0, 0).num_channel_bonded = 1; }},
        {"channel_bonding_format", 0, 0, [](Record& r) { r.P(0, 0).channel_bonding_format = 1; }},
        {"bonded_rf_id", 0, 0,
         [](Record& r) { r.p.num_rf = 1, r.P(0, 0).num_channel_bonded = 1, r.P(0, 0).bonded_rf_id[1] = 2; }},
        {"bbframe_select_num", 0, 0, [](Record& r) { r.P(0, 0).bbframe_select_period = 4; }},
        {"bbframe_select_num", 0, 0, [](Record& r) { r.P(0, 0).bbframe_select_period = 4, r.P(0, 0).bbframe_select_num = 5; }},
        {"bbframe_select_start", 0, 0,
         [](Record& r) {
             // A window of two starting at 3 would reach 5, past the period of 4.
             r.P(0, 0).bbframe_select_period = 4, r.P(0, 0).bbframe_select_num = 2, r.P(0, 0).bbframe_select_start = 3;
         }},
        {"raw_bbframe_input", 0, 0, [](Record& r) { r.P(0, 0).raw_bbframe_input = 2; }},
        {"ldm_injection_level", 0, 0, [](Record& r) { r.P(0, 0).plp_layer = 1, r.P(0, 0).ldm_injection_level = 31; }},
        {"core_layer_plp_id", 0, 0, [](Record& r) { r.P(0, 0).plp_layer = 1, r.P(0, 0).core_layer_plp_id = 5; }},
        {"core_layer_plp_id", 0, 0, [](Record& r) { r.P(0, 0).plp_layer = 1; }},  // names itself
        {"ti_extended_interleaving", 0, 0,
         [](Record& r) {
             r.plps[0].push_back(Plp(1));
             r.P(0, 0).mod = 0, r.P(0, 0).ti_mode = 1, r.P(0, 0).ti_extended_interleaving = 1;
             // PLP 1 becomes an enhanced layer over PLP 0, its default core. The error names PLP
             // 0, which holds the interleaving field.
             r.P(0, 1).plp_layer = 1;
             r.Attach();
         }},
        {"plp_type", 0, 0, [](Record& r) { r.P(0, 0).plp_type = 2; }},
        {"num_subslices", 0, 0, [](Record& r) { r.P(0, 0).plp_type = 1, r.P(0, 0).num_subslices = 0; }},
        {"subslice_interval", 0, 0, [](Record& r) { r.P(0, 0).plp_type = 1, r.P(0, 0).subslice_interval = 0; }},
        {"ti_mode", 0, 0, [](Record& r) { r.P(0, 0).ti_mode = 3; }},
        {"ci_depth", 0, 0, [](Record& r) { r.P(0, 0).ci_depth = 4; }},
        {"ti_extended_interleaving", 0, 0, [](Record& r) { r.P(0, 0).ti_extended_interleaving = 1; }},
        {"hti_inter_subframe", 0, 0, [](Record& r) { r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_inter_subframe = 2; }},
        {"hti_num_ti_blocks", 0, 0, [](Record& r) { r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_ti_blocks = 17; }},
        {"hti_num_fec_blocks_max", 0, 0, [](Record& r) { r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_fec_blocks_max = 0; }},
        {"hti_cell_interleaver", 0, 0, [](Record& r) { r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_cell_interleaver = 2; }},
        {"hti_num_fec_blocks", 0, 0, [](Record& r) { r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_fec_blocks = 2; }},
    };
    for (const Case& c : cases) {
        // A fresh record for each case keeps one change from hiding the next.
        Record r(c.subframes);
        c.change(r);
        const Outcome o = Check(&r.p);
        EXPECT_EQ(o.result, -1) << c.name;
        EXPECT_EQ(o.name, c.name);
        EXPECT_EQ(o.subframe, c.subframe) << c.name;
        EXPECT_EQ(o.plp, c.plp) << c.name;
        // The second PLP index is used for overlaps, so a rule on a single field leaves it at -1.
        EXPECT_EQ(o.plp2, -1) << c.name;
    }
}

TEST(Atsc3Check, EntriesOfTheSecondOutputAreReadOnlyWithTwoOutputs)
{
    Record r;
    // 9000 exceeds the largest address of 8191, 20 is above the injection code limit and 7 is
    // outside a MISO group of two. They pass because a record with one output does not use the
    // entries at index 1.
    r.p.txid_address[1] = 9000;
    r.p.txid_injection_level_code[1] = 20;
    r.sf[0].miso = 1;
    r.sf[0].miso_m = 2;
    r.sf[0].miso_index[1] = 7;
    EXPECT_EQ(Check(&r.p).result, 0);
    // Two custom entries with bootstrap_num_symb 3: the third length is never read.
    r.p.bootstrap_custom_data_enable = 1;
    r.p.bootstrap_num_symb = 3;
    r.p.bootstrap_custom_data_len[0] = r.p.bootstrap_custom_data_len[1] = 11;
    // The largest value that 11 bits hold.
    r.p.bootstrap_custom_data[1] = 2047;
    EXPECT_EQ(Check(&r.p).result, 0);
}

TEST(Atsc3Check, LayoutRules)
{
    // An overlap gives -2, an empty name and a pair of PLPs. Other failures give -1 and a field
    // name.
    struct Case {
        const char* what;
        int result;
        const char* name;
        int subframe, plp, plp2;
        std::function<void(Record&)> change;
        int subframes = 1;
    };
    const Case cases[] = {
        {"overlap", -2, "", 0, 0, 1,
         [](Record& r) {
             r.plps[0].push_back(Plp(1));
             r.P(0, 0).plp_start = 0, r.P(0, 0).plp_size = 20;
             // PLP 0 covers cells 0 to 19 and PLP 1 cells 10 to 29, so they share 10 to 19.
             r.P(0, 1).plp_start = 10, r.P(0, 1).plp_size = 20;
             r.Attach();
         }},
        {"overlap, later PLP first", -2, "", 0, 1, 0,
         [](Record& r) {
             r.plps[0].push_back(Plp(1));
             r.P(0, 0).plp_start = 100, r.P(0, 0).plp_size = 20;
             // PLP 1 covers 90 to 109 and PLP 0 covers 100 to 119. The pair is reported in order
             // of position, not index, so PLP 1 comes first.
             r.P(0, 1).plp_start = 90, r.P(0, 1).plp_size = 20;
             r.Attach();
         }},
        // Two preamble symbols (the L1 cells exceed the first): 21 + 2 is odd.
        {"32K odd symbols", -1, "num_ofdm_symbols", 0, -1, -1,
         [](Record& r) { r.sf[0].fft_size = 2, r.sf[0].pilot_pattern = 14, r.sf[0].num_ofdm_symbols = 21; }},
        {"32K odd symbols, second subframe", -1, "num_ofdm_symbols", 1, -1, -1,
         [](Record& r) { r.sf[1].fft_size = 2, r.sf[1].pilot_pattern = 14, r.sf[1].num_ofdm_symbols = 21; }, 2},
        {"five seconds", -1, "num_ofdm_symbols", 0, -1, -1,
         [](Record& r) {
             for (auto& f : r.sf)
                 f.fft_size = 2, f.guard_interval = 12, f.pilot_pattern = 0, f.num_ofdm_symbols = 2048;
         },
         2},
        {"short time-aligned frame", -1, "frame_length", -1, -1, -1,
         [](Record& r) { r.p.frame_length_mode = 0, r.p.frame_length = 1; }},
        {"PLP beyond the capacity", -1, "plp_size", 0, 0, -1, [](Record& r) { r.P(0, 0).plp_size = 200000; }},
        {"start above 24 bits", -1, "plp_size", 0, 0, -1, [](Record& r) { r.P(0, 0).plp_start = 16777216; }},
        {"subslice interval below the slice", -1, "subslice_interval", 0, 0, -1,
         [](Record& r) { r.P(0, 0).plp_type = 1, r.P(0, 0).num_subslices = 4, r.P(0, 0).subslice_interval = 100; }},
        {"too many subslices", -1, "num_subslices", 0, 0, -1,
         [](Record& r) {
             // Slice sizes round up, so ten cells in six slices means two cells a slice. Five
             // slices use them up and the sixth would be empty. The interval of 10 is wide enough
             // not to be the reason.
             r.P(0, 0).plp_type = 1, r.P(0, 0).plp_size = 10, r.P(0, 0).num_subslices = 6, r.P(0, 0).subslice_interval = 10;
         }},
        {"HTI memory", -1, "hti_num_fec_blocks_max", 0, 0, -1,
         [](Record& r) { r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_fec_blocks_max = 65; }},  // 8100 x 65 > 2^19
        {"HTI capacity", -1, "hti_num_fec_blocks_max", 0, 0, -1,
         [](Record& r) { r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_fec_blocks_max = 20; }},
        {"HTI across subframes, memory", -1, "hti_num_fec_blocks_max", 0, 0, -1,
         [](Record& r) {
             // The long subframe gives enough capacity for the memory rule to be the one that
             // fails.
             r.sf[0].num_ofdm_symbols = 400;
             r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_inter_subframe = 1, r.P(0, 0).hti_num_ti_blocks = 4;
             // Thirty blocks of 8100 cells are 243000, below 2^19 on their own. The refusal comes
             // from interleaving them across four subframes.
             r.P(0, 0).hti_num_fec_blocks_max = 30;
         }},
        {"many preamble symbols", -1, "preamble_num_symbols", -1, -1, -1,
         [](Record& r) {
             // The reserved bits inflate L1-Detail until it needs too many preamble symbols. The
             // error names that resulting count, not the size that caused it.
             r.p.l1_dummy = 1, r.p.l1_detail_reserved_size = 50000;
         }},
    };
    for (const Case& c : cases) {
        Record r(c.subframes);
        c.change(r);
        const Outcome o = Check(&r.p);
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(o.name, c.name) << c.what;
        EXPECT_EQ(o.subframe, c.subframe) << c.what;
        EXPECT_EQ(o.plp, c.plp) << c.what;
        EXPECT_EQ(o.plp2, c.plp2) << c.what;
    }
    // A 32K subframe 0 after one preamble symbol needs an odd count.
    Record r;
    r.sf[0].fft_size = 2, r.sf[0].pilot_pattern = 14, r.sf[0].num_ofdm_symbols = 21;
    // The 32K preamble holds the L1 cells in one symbol where the record's own needs two. The
    // total becomes 21 + 1 = 22, which is even, so the count refused above passes here.
    r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 1, r.p.preamble_dx = 7;
    atsc3_alloc_info info{};
    atsc3_subframe_alloc sa{};
    info.subframes = &sa;
    ASSERT_EQ(check_plp_allocation(&info, nullptr, &r.p), 0);
    EXPECT_EQ(info.preamble_symbols, 1);
}

// Looks up data cells per symbol by FFT size and pilot spacing. Columns 3 to 7 belong to carrier
// reductions 0 to 4, and -1 for a missing row makes the caller's comparison fail.
int RefCells(const int32_t (*table)[8], int rows, int fft, int pattern, int cred)
{
    for (int i = 0; i < rows; ++i)
        if (table[i][0] == (8192 << fft) && table[i][1] == atsc3_sp_dxdy[pattern][0] &&
            table[i][2] == atsc3_sp_dxdy[pattern][1])
            return table[i][3 + cred];
    return -1;
}

// Looks up data cells of a preamble symbol by FFT size, guard interval and Dx, with the carrier
// reductions in columns 5 to 9. A structure that is not in the table gives -1.
int RefPreambleCells(int fft, int gi, int dx, int cred)
{
    for (const auto& r : ref_preamble_cells)
        if (r[0] == (8192 << fft) && r[1] == gi && r[3] == dx)
            return r[5 + cred];
    return -1;
}

// Layouts of configurations against the published cell tables and the frame formula.
TEST(Atsc3Check, LayoutsOfConfigurations)
{
    // A change that yields a valid layout, with l1d_bits left at 0 where the L1-Detail size is not
    // compared.
    struct Case {
        const char* what;
        int subframes;
        std::function<void(Record&)> change;
        int l1d_bits;  // the L1-Detail size worked out by hand
    };
    const Case cases[] = {
        {"8K, one PLP", 1, [](Record&) {}, 200},
        {"16K Cred 4, tone reservation, boundary symbols", 1,
         [](Record& r) {
             r.p.preamble_fft_size = 1, r.p.preamble_guard_interval = 4, r.p.preamble_dx = 3;
             r.p.preamble_reduced_carriers = 4;
             // Bit 0 of papr turns tone reservation on, which takes cells from the later preamble
             // symbols and from the subframe's symbols.
             r.p.papr = 1;
             r.sf[0].fft_size = 1, r.sf[0].reduced_carriers = 4, r.sf[0].guard_interval = 4, r.sf[0].pilot_pattern = 7;
             // Both boundary symbols are on, so two symbols of the subframe have the smaller cell
             // count.
             r.sf[0].pilot_boost = 2, r.sf[0].sbs_first = 1, r.sf[0].sbs_last = 1;
         },
         200},  // 7 + 20 + 88 = 115 bits, padded to 168, + 32
        {"32K, CTI, two PLPs, dispersed", 1,
         [](Record& r) {
             r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
             r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 23;
             r.plps[0].push_back(Plp(1));
             r.P(0, 0).ti_mode = 1, r.P(0, 0).ci_depth = 2, r.P(0, 0).plp_size = 200000;
             r.P(0, 1).plp_type = 1, r.P(0, 1).num_subslices = 4, r.P(0, 1).subslice_interval = 60000;
             // Four slices of 10000 cells begin at 250000, 310000, 370000 and 430000, clear of the
             // 200000 cells of PLP 0.
             r.P(0, 1).plp_size = 40000, r.P(0, 1).plp_start = 250000;
             r.Attach();
         },
         0},
        {"8K, two subframes, LDM and HTI", 2,
         [](Record& r) {
             r.p.l1_detail_fec_type = 3;
             r.sf[1].pilot_pattern = 14;
             r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_ti_blocks = 2, r.P(0, 0).hti_num_fec_blocks_max = 8;
             // With this interleaver the size follows from the blocks: mod 1 gives 64800 / 4 =
             // 16200 cells a block, so six blocks make 97200.
             r.P(0, 0).hti_num_fec_blocks = 6, r.P(0, 0).mod = 1, r.P(0, 0).coderate = 4;
             r.plps[0].push_back(Plp(5));
             // The enhanced PLP shares the cells of PLP 0 and adds nothing to the cells in use.
             r.P(0, 1).plp_layer = 1, r.P(0, 1).core_layer_plp_id = 0, r.P(0, 1).ldm_injection_level = 4;
             r.P(0, 1).mod = 3, r.P(0, 1).coderate = 10;
             r.P(1, 0).ti_mode = 2, r.P(1, 0).hti_inter_subframe = 1, r.P(1, 0).hti_num_ti_blocks = 3;
             // Four blocks of 8100 cells are sent out of a maximum of five, and the size follows
             // the four.
             r.P(1, 0).hti_num_fec_blocks_max = 5, r.P(1, 0).hti_num_fec_blocks = 4;
             r.Attach();
         },
         0},
    };
    for (const Case& c : cases) {
        Record r(c.subframes);
        c.change(r);
        atsc3_alloc_info info{};
        std::vector<atsc3_subframe_alloc> sa(r.sf.size());
        // The outer vector gets its final size here, so the pointers taken in the loop stay valid
        // through the check.
        std::vector<std::vector<atsc3_plp_alloc>> pa(r.sf.size());
        for (size_t s = 0; s < r.sf.size(); ++s) {
            pa[s].resize(r.plps[s].size());
            sa[s].plps = pa[s].data();
        }
        info.subframes = sa.data();
        atsc3_param_error e{};
        ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << c.what << ": " << e.name;

        const int pf = r.p.preamble_fft_size, pdx = atsc3_dx_list[r.p.preamble_dx];
        EXPECT_EQ(info.l1_basic_cells, atsc3_l1_cell_count(nullptr, 200, 1, r.p.l1_basic_mode)) << c.what;
        if (c.l1d_bits) {
            EXPECT_EQ(info.l1_detail_bytes * 8, c.l1d_bits) << c.what;
        }
        EXPECT_EQ(info.l1_detail_cells,
                  atsc3_l1_cell_count(nullptr, info.l1_detail_bytes * 8, 0, r.p.l1_detail_fec_type))
            << c.what;
        const int tr = (r.p.papr & 1) ? 72 << pf : 0;
        // The first preamble symbol has the Cred 4 cell count whatever the record asks for, and
        // loses nothing to tone reservation. The symbols after it use the requested reduction,
        // less the tones.
        EXPECT_EQ(info.preamble_first_cells, RefPreambleCells(pf, r.p.preamble_guard_interval, pdx, 4)) << c.what;
        EXPECT_EQ(info.preamble_cells,
                  RefPreambleCells(pf, r.p.preamble_guard_interval, pdx, r.p.preamble_reduced_carriers) - tr)
            << c.what;
        const int l1 = info.l1_basic_cells + info.l1_detail_cells;
        int n = 1;
        // Finds the smallest number of symbols that holds both L1 parts, given that the first
        // symbol has its own size.
        while (info.preamble_first_cells + (n - 1) * info.preamble_cells < l1)
            ++n;
        EXPECT_EQ(info.preamble_symbols, n) << c.what;
        // The cells that L1 leaves over in the preamble are offered to PLPs and reappear below in
        // the capacity of subframe 0.
        EXPECT_EQ(info.preamble_plp_cells, info.preamble_first_cells + (n - 1) * info.preamble_cells - l1) << c.what;

        const int64_t fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000LL;
        // A bootstrap symbol takes 192 x 2 + 3072 = 3456 samples at 6 MHz. Preamble and subframe
        // symbols take their FFT length plus the guard interval.
        int64_t samples = r.p.bootstrap_num_symb * (192 * atsc3_bsr_coef[r.p.bandwidth] + 3072) +
                          n * ((8192 << pf) + atsc3_gi_samples[r.p.preamble_guard_interval]);
        for (const auto& f : r.sf)
            samples += f.num_ofdm_symbols * ((8192 << f.fft_size) + atsc3_gi_samples[f.guard_interval]);
        EXPECT_EQ(info.frame_samples, samples) << c.what;

        for (size_t s = 0; s < r.sf.size(); ++s) {
            const atsc3_subframe_params& f = r.sf[s];
            const int trs = (r.p.papr & 1) ? 72 << f.fft_size : 0;
            const int data = RefCells(ref_data_cells, 48, f.fft_size, f.pilot_pattern, f.reduced_carriers) - trs;
            EXPECT_EQ(sa[s].data_cells, data) << c.what;
            // Zero, one or two boundary symbols, depending on which ends of the subframe have one.
            const int nsbs = f.sbs_first + f.sbs_last;
            const int sbs = nsbs ? atsc3_sbs_data_cells[f.reduced_carriers][f.fft_size][f.pilot_boost][f.pilot_pattern] - trs
                                 : 0;
            EXPECT_EQ(sa[s].sbs_data_cells, sbs) << c.what;
            // Boundary symbols are counted at their own size. The spare preamble cells belong to
            // the first subframe alone.
            const int cap = (f.num_ofdm_symbols - nsbs) * data + nsbs * sbs + (s == 0 ? info.preamble_plp_cells : 0);
            EXPECT_EQ(sa[s].capacity, cap) << c.what;
            int64_t core = 0;
            for (size_t k = 0; k < r.plps[s].size(); ++k) {
                const atsc3_plp_params& q = r.plps[s][k];
                const atsc3_plp_alloc& a = pa[s][k];
                // A block has 16200 or 64800 bits and a cell carries 2 x mod + 2 of them. The long
                // code with mod 3 therefore takes 64800 / 8 = 8100 cells.
                const int v = (16200 << (2 * q.inner_code_length)) / (2 * q.mod + 2);
                EXPECT_EQ(a.fec_block_cells, v) << c.what;
                // Enhanced PLPs lie on top of their core's cells, so counting them would use the
                // same cells twice.
                if (q.plp_layer == 0)
                    core += a.size;
                if (q.ti_mode == 2) {
                    EXPECT_EQ(a.size, v * q.hti_num_fec_blocks) << c.what;
                }
                // Rates: size x fs / (V x samples) FEC blocks per second.
                EXPECT_EQ(static_cast<__int128>(a.fec_blocks_per_sec.num) * v * samples,
                          static_cast<__int128>(a.fec_blocks_per_sec.den) * a.size * fs)
                    << c.what;
                // Code rates are fifteenths starting at 2: index 10 with the long code gives 64800
                // x 12 / 15 = 51840 bits, or 6480 bytes.
                const int kldpc = (16200 << (2 * q.inner_code_length)) * (q.coderate + 2) / 15;
                // The outer code takes 24 bytes with the long code or 21 with the short one, and
                // two more bytes come off. The 6480 bytes above leave 6454.
                const int payload = kldpc / 8 - (q.inner_code_length ? 24 : 21) - 2;
                EXPECT_EQ(static_cast<__int128>(a.bytes_per_sec.num) * a.fec_blocks_per_sec.den,
                          static_cast<__int128>(a.fec_blocks_per_sec.num) * payload * a.bytes_per_sec.den)
                    << c.what;
            }
            // Clamped at zero, so cells in use beyond the capacity would not give a negative
            // figure.
            EXPECT_EQ(sa[s].unallocated, std::max<int64_t>(0, cap - core)) << c.what;
        }
    }
}

TEST(Atsc3Check, PlpPositions)
{
    // Automatic starts follow each other; a dispersed PLP moves the next start only past
    // its first subslice; an enhanced PLP maps its start through the core's subslices.
    Record r;
    // Enough symbols for the positions used below to fit the capacity.
    r.sf[0].num_ofdm_symbols = 40;
    r.plps[0] = {Plp(0), Plp(1), Plp(2), Plp(3)};
    r.P(0, 0).plp_size = 1000;
    // Slices round up to 1001 cells, which makes 1001, 1001 and 999. With the interval of 2500
    // they begin at 1000, 3500 and 6000.
    r.P(0, 1).plp_type = 1, r.P(0, 1).num_subslices = 3, r.P(0, 1).subslice_interval = 2500, r.P(0, 1).plp_size = 3001;
    r.P(0, 2).plp_size = 2000;
    // The start of an enhanced PLP is an offset into its core's cells, not a position in the
    // subframe. PLP 3 refers to the dispersed PLP 1, so its offset has to be mapped through the
    // slices.
    r.P(0, 3).plp_layer = 1, r.P(0, 3).core_layer_plp_id = 1, r.P(0, 3).plp_start = 1500, r.P(0, 3).plp_size = 900;
    r.Attach();
    atsc3_alloc_info info{};
    atsc3_subframe_alloc sa{};
    atsc3_plp_alloc pa[4]{};
    sa.plps = pa;
    info.subframes = &sa;
    atsc3_param_error e{};
    ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), -2);  // PLP 2 at 2001 runs into PLP 1's slice at 3500
    EXPECT_EQ(e.plp, 2);
    EXPECT_EQ(e.plp2, 1);
    // The slices now begin at 1000, 4002 and 7004, and the last one, 999 cells long, ends just
    // before 8003.
    r.P(0, 1).subslice_interval = 3002;
    // This is 8003, the first cell after the last slice. Setting it explicitly replaces the
    // automatic start at 2001.
    r.P(0, 2).plp_start = 1000 + 2 * 3002 + 999;
    ASSERT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << e.name;
    EXPECT_EQ(pa[0].start, 0);
    EXPECT_EQ(pa[1].start, 1000);
    // The first slice uses up 1001 of the 1500 cells, so the PLP starts 499 cells into the second
    // slice: 4002 + 499 = 4501.
    EXPECT_EQ(pa[3].start, 1000 + 3002 + 1500 - 1001);  // offset 1500 in slices of 1001
    EXPECT_EQ(pa[3].size, 900);
    // The sizes of the three core PLPs are subtracted and the 900 cells of the enhanced one are
    // not.
    EXPECT_EQ(sa.unallocated, sa.capacity - 1000 - 3001 - 2000);
    // Without a PLP array the subframe's figures still come back; without an info
    // record only the verdict.
    sa.plps = nullptr;
    ASSERT_EQ(check_plp_allocation(&info, nullptr, &r.p), 0);
    EXPECT_GT(sa.capacity, 0);
    // The check leaves the caller's null pointer in place and does not supply an array of its own.
    EXPECT_EQ(sa.plps, nullptr);
}

}  // namespace
