/*
 * Checks the function that derives a frame's figures from an ISDB-T layer configuration and an FFT
 * index. Both tests are table-driven: a row's edit changes a fresh copy of one valid television
 * configuration, so rows don't depend on each other. The first test compares the computed figures
 * with worked values, and the second expects -1 for broken settings, then shows that an absent
 * layer may hold out-of-range values.
 */
#include <gtest/gtest.h>

#include <functional>

#include "isdbt/isdbt_mod.h"

namespace {

// Television, 13 segments in layer A, DQPSK 1/2, mode 1, guard 1/32.
isdbt_layer_config Television()
{
    // Value-initialisation leaves partial reception off and layers B and C with zero segments, so
    // an edit sets only what its row is about.
    isdbt_layer_config c{};
    c.system_type = 0;
    c.mode = 1;
    c.guard_interval = 0;
    c.layer[0] = {13, 0, 0, 0};
    return c;
}

}  // namespace

TEST(IsdbtFrameInfoTest, FiguresOfValidConfigurations)
{
    using Edit = std::function<void(isdbt_layer_config&)>;
    // For the default row the symbol is 2048 x 33/32 = 2112 samples, and the multiplex frame has
    // half as many TSPs, 1056. Layer A carries 13 x 96 x 204 x 2 x 1/2 / 1632 = 156 TSPs. The AC
    // bits, 13 x 6 x 203 = 15834, round up to 1980 bytes.
    const struct {
        const char* what;
        Edit edit;
        int fft;
        isdbt_frame_info want;
    } cases[] = {
        {"default television", [](isdbt_layer_config&) {}, 0, {2112, 156, 1056, 1980, 206, {156, 0, 0}}},
        {"mode 1, guard 1/4: 1280 TSPs a multiplex frame",
         [](isdbt_layer_config& c) { c.guard_interval = 3; }, 0, {2560, 156, 1280, 1980, 206, {156, 0, 0}}},
        {"partial reception, 64QAM 7/8 layer B, interleave 4",
         [](isdbt_layer_config& c) {
             c.mode = 3, c.guard_interval = 2, c.partial_reception = 1;
             c.layer[0] = {1, 1, 1, 2};
             c.layer[1] = {12, 3, 4, 4};
         },
         0,
         // A: 1 x 384 x 204 x 2 x 2/3 / 1632 = 64; B: 12 x 384 x 204 x 6 x 7/8 / 1632 = 3024;
         // AC: 13 x 8 carriers; delay 95 x 8 rounded up to 204s, + 206
         {9216, 3088, 4608, (13 * 8 * 203 + 7) / 8, 816 + 206, {64, 3024, 0}}},
        {"interleave 4 in mode 1 is 95 x 32", [](isdbt_layer_config& c) { c.layer[0].interleave = 4; }, 0,
         {2112, 156, 1056, 1980, 3060 + 206, {156, 0, 0}}},
        {"one-segment sound", [](isdbt_layer_config& c) { c.system_type = 1, c.layer[0] = {1, 1, 0, 0}; }, 3,
         {264, 12, 66, (2 * 203 + 7) / 8, 206, {12, 0, 0}}},
        {"three-segment sound, 16QAM 3/4 in mode 2",
         [](isdbt_layer_config& c) {
             // Layer A gives 1 x 192 x 204 x 4 x 3/4 / 1632 = 72 TSPs and layer B, with two
             // segments, 144. In the sound rows the multiplex frame is a quarter of the symbol
             // length, here 2112 / 4 = 528, not half as for television.
             c.system_type = 2, c.mode = 2, c.layer[0] = {1, 2, 2, 0}, c.layer[1] = {2, 2, 2, 0};
         },
         1, {2112, 216, 528, (3 * 4 * 203 + 7) / 8, 206, {72, 144, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        isdbt_layer_config config = Television();
        c.edit(config);
        isdbt_frame_info info{};
        // A refusal ends the whole test here, since the figures would mean nothing; the mismatches
        // below let the remaining rows run.
        ASSERT_EQ(isdbt_compute_frame_info(&info, &config, c.fft), 0);
        EXPECT_EQ(info.symbol_length, c.want.symbol_length);
        EXPECT_EQ(info.layer_tsps_total, c.want.layer_tsps_total);
        EXPECT_EQ(info.mux_frame_tsps, c.want.mux_frame_tsps);
        EXPECT_EQ(info.ac_bytes, c.want.ac_bytes);
        EXPECT_EQ(info.delay_symbols, c.want.delay_symbols);
        // Absent layers are compared too and must report 0 TSPs.
        for (int l = 0; l < 3; ++l)
            EXPECT_EQ(info.layer_tsps[l], c.want.layer_tsps[l]) << l;
    }
}

TEST(IsdbtFrameInfoTest, InvalidConfigurationsAreRefused)
{
    using Edit = std::function<void(isdbt_layer_config&)>;
    // Where a row targets another rule, the segment sum can stay valid: partial reception over 2
    // segments still adds up to 2 + 11 = 13.
    const struct {
        const char* what;
        Edit edit;
        int fft;
    } cases[] = {
        {"FFT index 6", [](isdbt_layer_config&) {}, 6},
        {"system type 3", [](isdbt_layer_config& c) { c.system_type = 3; }, 0},
        {"mode 4", [](isdbt_layer_config& c) { c.mode = 4; }, 0},
        {"guard 4", [](isdbt_layer_config& c) { c.guard_interval = 4; }, 0},
        {"negative segments", [](isdbt_layer_config& c) { c.layer[2].segments = -1; }, 0},
        {"modulation 4", [](isdbt_layer_config& c) { c.layer[0].modulation = 4; }, 0},
        {"code rate 5", [](isdbt_layer_config& c) { c.layer[0].code_rate = 5; }, 0},
        {"interleave 5", [](isdbt_layer_config& c) { c.layer[0].interleave = 5; }, 0},
        {"one-segment sound with a second layer",
         [](isdbt_layer_config& c) { c.system_type = 1, c.layer[0] = {1, 1, 0, 0}, c.layer[1] = {1, 1, 0, 0}; }, 0},
        {"partial reception over 2 segments",
         [](isdbt_layer_config& c) { c.partial_reception = 1, c.layer[0].segments = 2, c.layer[1] = {11, 1, 0, 0}; },
         0},
        {"more segments than the FFT holds", [](isdbt_layer_config&) {}, 3},
        {"5 segments", [](isdbt_layer_config& c) { c.layer[0].segments = 5; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        isdbt_layer_config config = Television();
        c.edit(config);
        isdbt_frame_info info{};
        EXPECT_EQ(isdbt_compute_frame_info(&info, &config, c.fft), -1);
    }
    // Values of an absent layer are not examined.
    isdbt_layer_config config = Television();
    // Modulation 4 and code rate 5 are refused above in layer A, but pass here because the layer
    // has zero segments and the sum stays 13.
    config.layer[1] = {0, 4, 5, 9};
    isdbt_frame_info info;
    EXPECT_EQ(isdbt_compute_frame_info(&info, &config, 0), 0);
}
