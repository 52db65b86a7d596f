#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/utils.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"
#include "../../support/TsPackets.h"

namespace {

struct DemodModDel {
    void operator()(dvbc2_mod* s) const { dvbc2_modulate_end(s); }
};
struct DemodDel {
    void operator()(sigmd_demod_instance* s) const { sigmd_demod_close(s); }
};
struct L1Del {
    void operator()(dvbc2_l1_part2* r) const { dvbc2_demod_free_L1(r); }
};
using DemodPtr = std::unique_ptr<sigmd_demod_instance, DemodDel>;

dvbc2_demod_params DefaultDemodParams()
{
    dvbc2_demod_params p;
    sigmd_demod_default_params(&dvbc2_demodulator, &p);
    return p;
}

// The modulator's signal (complex float at the OFDM rate) and its baseband frames.
struct Transmitter {
    dvbc2_params p;
    std::vector<dvbc2_dslice_params> slices;
    std::vector<std::vector<dvbc2_plp_params>> plps;
    std::map<int, std::vector<std::vector<uint8_t>>> frames;  // per PLP_ID
    std::vector<sigmd_cf32> samples;
    int frame_count = 0;

    explicit Transmitter(int guard)
    {
        sigmd_mod_default_params(&dvbc2_modulator, &p);
        p.guard_interval = guard;
        p.h.output_format = SIGMD_FMT_CF32;
        p.network_id = 0x0C02;
        p.c2_system_id = 0x0098;
        p.h.write_cb = [](void* o, const void* data, int bytes, const void*) {
            auto* t = static_cast<Transmitter*>(o);
            const auto* x = static_cast<const sigmd_cf32*>(data);
            t->samples.insert(t->samples.end(), x, x + bytes / 8);
        };
        p.h.opaque = this;
        p.trace_opaque = this;
        p.trace_cb = [](void* o, int code, int id, const void* data, int count, int, float, int first) {
            auto* t = static_cast<Transmitter*>(o);
            const auto* b = static_cast<const uint8_t*>(data);
            if (code == 0)
                t->frames[id & 0xFF].emplace_back(b, b + count);
            if (code == 9 && first)
                ++t->frame_count;
        };
    }
    Transmitter(const Transmitter&) = delete;

    void Run(int frames_wanted)
    {
        for (size_t i = 0; i < slices.size(); ++i) {
            slices[i].plps = plps[i].data();
            slices[i].nb_plps = static_cast<int>(plps[i].size());
        }
        p.nb_dslices = static_cast<int>(slices.size());
        p.dslices = slices.data();
        std::unique_ptr<dvbc2_mod, DemodModDel> s(dvbc2_modulate_init(&p));
        ASSERT_TRUE(s);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(200000);
        const int streams = dvbc2_get_stream_count(&p);
        for (size_t at = 0; at + 188 * 20 <= ts.size() && frame_count <= frames_wanted; at += 188 * 20)
            for (int k = 0; k < streams; ++k)
                dvbc2_modulate_write(s.get(), k, ts.data() + at, 188 * 20);
        ASSERT_GT(frame_count, frames_wanted);
    }
};

dvbc2_plp_params DemodPlp(int id, int fec_type, int modulation, int code_rate)
{
    dvbc2_plp_params q{};
    q.plp_id = id;
    q.plp_type = 2;
    q.payload_type = 3;
    q.fec_type = fec_type;
    q.modulation = modulation;
    q.code_rate = code_rate;
    q.psisi_reprocessing = 1;
    return q;
}

struct Receiver {
    std::map<int, std::vector<std::vector<uint8_t>>> raw;  // per output id
    std::map<int, std::vector<uint8_t>> ts;
    int failed_frames = 0;
};

void OnOutput(void* o, int output_id, const uint8_t* data, int length, int flag, const time_stamp*)
{
    auto* r = static_cast<Receiver*>(o);
    if (output_id >= 100) {
        r->ts[output_id].insert(r->ts[output_id].end(), data, data + length);
        return;
    }
    if (flag)
        ++r->failed_frames;
    r->raw[output_id].emplace_back(data, data + length);
}

// got must be a gap-free run of sent.
void ExpectFrameRun(const std::vector<std::vector<uint8_t>>& sent, const std::vector<std::vector<uint8_t>>& got,
                    size_t at_least)
{
    ASSERT_GE(got.size(), at_least);
    size_t start = 0;
    while (start < sent.size() && sent[start] != got[0])
        ++start;
    ASSERT_LT(start, sent.size()) << "first received frame was never sent";
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_LT(start + k, sent.size());
        ASSERT_TRUE(sent[start + k] == got[k]) << k;
    }
}

TEST(Dvbc2DemodTest, OpenRefusesParametersTheWindowCannotUse)
{
    struct Case {
        const char* what;
        void (*set)(dvbc2_demod_params&);
        bool opens;
    };
    const Case cases[] = {
        {"defaults", [](dvbc2_demod_params&) {}, true},
        {"first bin 72", [](dvbc2_demod_params& p) { p.first_bin = 72; }, true},
        {"first bin 71", [](dvbc2_demod_params& p) { p.first_bin = 71; }, false},
        {"first bin + 3552 at the FFT size", [](dvbc2_demod_params& p) { p.first_bin = 4096 - 3552; }, false},
        {"FFT 8192", [](dvbc2_demod_params& p) { p.fft_size = 8192; }, false},
        {"bandwidth 0", [](dvbc2_demod_params& p) { p.bandwidth_mhz = 0; }, false},
        {"forced guard code 2",
         [](dvbc2_demod_params& p) {
             p.guard_fixed = 1;
             p.guard_code = 2;
         },
         false},
        {"guard code 2 not forced", [](dvbc2_demod_params& p) { p.guard_code = 2; }, true},
        {"no iterations", [](dvbc2_demod_params& p) { p.ldpc_max_its = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dvbc2_demod_params p = DefaultDemodParams();
        c.set(p);
        DemodPtr s(sigmd_demod_open(&dvbc2_demodulator, &p));
        EXPECT_EQ(s != nullptr, c.opens);
    }
}

TEST(Dvbc2DemodTest, FreshInstanceReportsNothingAndRefusesBadRequests)
{
    dvbc2_demod_params p = DefaultDemodParams();
    DemodPtr s(sigmd_demod_open(&dvbc2_demodulator, &p));
    ASSERT_TRUE(s);
    EXPECT_EQ(sigmd_demod_plp_open(s.get(), 1, 256, 0), nullptr);
    EXPECT_EQ(sigmd_demod_plp_open(s.get(), 1, -1, 0), nullptr);
    EXPECT_NE(sigmd_demod_plp_open(s.get(), 1, 7, 0), nullptr);
    EXPECT_EQ(sigmd_demod_plp_open(s.get(), 2, 7, 2), nullptr);

    dvbc2_demod_info info;
    std::memset(&info, 0x5A, sizeof info);
    dvbc2_demod_get_info(s.get(), &info);
    EXPECT_EQ(info.state, 0);
    EXPECT_EQ(+info.restarts, 0u);
    EXPECT_EQ(+info.nb_plps, 0);
    EXPECT_EQ(info.plps, nullptr);
    EXPECT_EQ(dvbc2_demod_get_L1(s.get()), nullptr);
    dvbc2_demod_free_L1(nullptr);
}

TEST(Dvbc2DemodTest, TypeOneSliceIsReceivedEndToEnd)
{
    Transmitter tx(0);
    tx.p.l1_ti_mode = 1;
    tx.slices.push_back({3, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr});
    tx.plps.push_back({DemodPlp(5, 1, 2, 3)});  // 64-QAM 4/5 64800
    tx.Run(3);

    Receiver rx;
    dvbc2_demod_params p = DefaultDemodParams();
    p.h.opaque = &rx;
    p.h.write_cb = OnOutput;
    p.h.sample_rate = static_cast<float>(8e6 * 8 / 7);
    p.rate_track_disable = 1;
    DemodPtr s(sigmd_demod_open(&dvbc2_demodulator, &p));
    ASSERT_TRUE(s);
    ASSERT_TRUE(sigmd_demod_plp_open(s.get(), 1, 5, 2));
    const auto* bytes = reinterpret_cast<const uint8_t*>(tx.samples.data());
    const size_t total = tx.samples.size() * sizeof(sigmd_cf32);
    for (size_t at = 0; at < total; at += 65536)
        sigmd_demod_write(s.get(), bytes + at, static_cast<int>(std::min<size_t>(65536, total - at)));

    dvbc2_demod_info info;
    dvbc2_demod_get_info(s.get(), &info);
    EXPECT_EQ(info.state, 3);
    EXPECT_EQ(info.guard_code, 0);
    EXPECT_EQ(+info.l1_crc_failures, 0u);
    EXPECT_EQ(+info.l1_header_failures, 0u);
    ASSERT_EQ(+info.nb_plps, 1);
    ASSERT_NE(info.plps, nullptr);
    EXPECT_EQ(info.plps[0].plp_id, 5);
    EXPECT_EQ(info.plps[0].plp_mod, 2);
    EXPECT_EQ(+info.plps[0].failed, 0u);
    EXPECT_GT(+info.plps[0].decoded, 0u);
    sigmd_free(info.plps);

    std::unique_ptr<dvbc2_l1_part2, L1Del> l1(dvbc2_demod_get_L1(s.get()));
    ASSERT_TRUE(l1);
    EXPECT_EQ(l1->network_id, 0x0C02);
    EXPECT_EQ(l1->c2_system_id, 0x0098);
    EXPECT_EQ(l1->start_frequency, tx.p.start_frequency);
    EXPECT_EQ(l1->guard_interval, 0);
    ASSERT_EQ(l1->num_dslice, 1);
    EXPECT_EQ(l1->dslices[0].dslice_id, 3);
    EXPECT_EQ(l1->dslices[0].tune_pos, 71);
    EXPECT_EQ(l1->dslices[0].offset_left, -71);
    EXPECT_EQ(l1->dslices[0].offset_right, 71);
    ASSERT_EQ(l1->dslices[0].num_plp, 1);
    EXPECT_EQ(l1->dslices[0].plps[0].plp_id, 5);
    EXPECT_EQ(l1->dslices[0].plps[0].plp_mod, 2);
    EXPECT_EQ(l1->dslices[0].plps[0].plp_cod, 3);

    EXPECT_EQ(rx.failed_frames, 0);
    ExpectFrameRun(tx.frames[5], rx.raw[1], 20);
}

}  // namespace
