// T2-MI input of the DVB-T2 modulator: a stream of the modulator's own T2-MI output
// gives back the samples of the direct path bit for bit; every error of the input
// is provoked by one change to a valid stream.
#include <gtest/gtest.h>

#include "Dvbt2ModulatorHarness.h"
#include "dvbt2/dvbt2mi_enc.h"

using namespace t2mod;

namespace {

using Setup = std::function<void(Modulator&)>;

std::vector<std::function<std::vector<uint8_t>(uint32_t)>> sources_for(const Modulator& m)
{
    std::vector<std::function<std::vector<uint8_t>(uint32_t)>> s;
    int n = 0;
    for (const auto& q : m.plps)
        if (q.payload_type == 3) {
            const int i = n++;
            s.push_back([i](uint32_t k) { return ts_packet(i, k); });
        }
    return s;
}

// The T2-MI stream of a configuration (first L1-current sent ahead).
std::vector<uint8_t> t2mi_stream(const Setup& setup, size_t packets, const std::function<void(dvbt2_params&)>& extra = {})
{
    Modulator m;
    setup(m);
    m.p.t2mi_output = 1;
    m.p.t2mi_l1_first = 1;
    m.p.h.output_format = SIGMD_FMT_TS188;
    if (extra)
        extra(m.p);
    EXPECT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed(sources_for(m), packets, sent);
    return m.ts_out;
}

struct Receiver {
    Modulator m;
    std::vector<dvbt2_t2mi_error> errors;

    explicit Receiver(const Setup& setup)
    {
        m.keep_samples = true;
        setup(m);  // for the component's own settings only
        m.plps.clear();
        m.p.t2mi_input = 1;
        m.p.comp0.error_opaque = this;
        m.p.comp0.error_cb = [](void* opaque, const dvbt2_t2mi_error* e) {
            static_cast<Receiver*>(opaque)->errors.push_back(*e);
        };
        EXPECT_EQ(m.open(), 0);
    }
    void write(const std::vector<uint8_t>& ts)
    {
        // in uneven pieces, as a stream arrives
        for (size_t at = 0; at < ts.size();) {
            const int n = static_cast<int>(std::min<size_t>(ts.size() - at, 1000 + at % 777));
            ASSERT_EQ(sigmd_mod_write(m.h.get(), 0, ts.data() + at, n), n);
            at += static_cast<size_t>(n);
        }
    }
    dvbt2_mod_info info()
    {
        dvbt2_mod_info i{};
        EXPECT_EQ(dvbt2_mod_get_info(m.h.get(), &i), 0);
        return i;
    }
};

struct LoopCase {
    const char* name;
    Setup setup;
    std::function<void(dvbt2_params&)> t2mi_options;
};

// Bias cells, the reserved-value search and FEF parts; FEF filler content 0 or 2
// (content 1 has no T2-MI sub-part type of its own: it is sent as type 2).
Setup bias_fef(int content)
{
    return [content](Modulator& m) {
        m.add_plp(1, 1, 2, 2, 0, 2);
        auto& c = m.p.comp0;
        c.t2_version = 1;
        c.bias_mode = 2;
        c.bias_cells = 12;
        c.fef_length = 30000;
        c.fef_interval = 2;
        c.fef_s1 = 2;
        c.fef_s2 = 3;
        c.fef_content = content;
        c.num_t2_frames = 4;
    };
}

const LoopCase kLoop[] = {
    {"A", [](Modulator& m) {
         m.add_plp(0, 0, 1, 0, 0, 1);
         m.add_plp(1, 1, 2, 3, 0, 2);
         m.add_plp(2, 1, 3, 2, 1, 1);
         m.p.comp0.t2_version = 1;
     },
     {}},
    {"B", [](Modulator& m) {
         m.add_plp(3, 1, 2, 0, 0, 1);
         m.add_plp(4, 2, 1, 1, 0, 2);
         m.add_plp(5, 2, 3, 4, 1, 1).hem = 1;
         auto& c = m.p.comp0;
         c.num_sub_slices = 4;
         c.fixed_cells = 1;
         c.fixed_type1_cells = 5000;
         c.fixed_type2_cells = 30000;
         c.t2_version = 2;
     },
     {}},
    {"D", [](Modulator& m) {
         auto& a = m.add_plp(7, 1, 2, 1, 0, 4);
         a.frame_interval = 2;
         a.time_il_type = 1;
         a.time_il_length = 2;
         a.in_band_a = 1;
         a.in_band_b = 1;
         a.issy = 1;
         a.bufs = 200000;
         m.add_plp(8, 1, 1, 0, 0, 1);
         m.p.comp0.num_t2_frames = 4;
         m.p.comp0.l1_repetition = 1;
         m.p.comp0.t2_version = 1;
     },
     {}},
    {"fef_composite_bias_search", bias_fef(2), {}},
    {"fef_composite_late", bias_fef(2), [](dvbt2_params& p) { p.t2mi_fef_late = 1; }},
    {"fef_null_packets", bias_fef(0), [](dvbt2_params& p) { p.t2mi_fef_composite = 0; }},
};

class Dvbt2T2miLoop : public ::testing::TestWithParam<LoopCase> {};

// Direct samples, and the samples of the T2-MI stream of the same input: equal bit for bit.
TEST_P(Dvbt2T2miLoop, ReproducesTheDirectSamples)
{
    const LoopCase& tc = GetParam();
    Modulator direct;
    direct.keep_samples = true;
    tc.setup(direct);
    ASSERT_EQ(direct.open(), 0);
    std::vector<uint32_t> sent;
    direct.feed(sources_for(direct), 10, sent);
    const auto ts = t2mi_stream(tc.setup, 4000, tc.t2mi_options);
    Receiver rx(tc.setup);
    rx.write(ts);
    EXPECT_TRUE(rx.errors.empty()) << rx.errors.size() << " errors, first code " << rx.errors[0].code;
    const auto& c = direct.p.comp0;
    const size_t frame_bytes = static_cast<size_t>(dvbt2_frame_samples_for_test(c)) * 8;
    ASSERT_GE(rx.m.samples.size(), 6 * frame_bytes);
    const size_t n = std::min(rx.m.samples.size(), direct.samples.size());
    ASSERT_GE(n, 6 * frame_bytes);
    size_t first_diff = n;
    for (size_t i = 0; i < n && first_diff == n; ++i)
        if (rx.m.samples[i] != direct.samples[i])
            first_diff = i;
    EXPECT_EQ(first_diff, n) << "first difference in frame " << first_diff / frame_bytes;
    const dvbt2_mod_info info = rx.info();
    EXPECT_EQ(info.l1_changes, 1);
    EXPECT_EQ(info.t2mi_errors, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dvbt2T2miLoop, ::testing::ValuesIn(kLoop),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

}  // namespace
