/*
 * Feeds indexed transport packets to the modulator, keeps the first baseband frame and the first
 * cells it hands to the trace callback, and checks that c2_fecframe_decode turns those cells back
 * into that frame. FirstFecFrame does the capture and rescales the cells; the first test adds
 * optional noise, chooses a soft-value weight and compares bytes. The second test passes code
 * parameters outside the supported set and expects -2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"
#include "fec/dvb_outer.h"
#include "fec/dvbs2fec_dec.h"
#include "../../support/TsPackets.h"

namespace {

struct FecCaptured {
    std::vector<uint8_t> frame;  // before scrambling
    std::vector<sigmd_cf32> cells;
};

struct FecModDel {
    void operator()(dvbc2_mod* s) const { dvbc2_modulate_end(s); }
};
struct FecDecDel {
    void operator()(dvbs2_fec_dec* d) const { dvbs2_fec_decode_end(d); }
};

// The first FECFrame of a single type-1 slice covering the band.
FecCaptured FirstFecFrame(int fec_type, int modulation, int code_rate)
{
    FecCaptured c;
    dvbc2_params p;
    sigmd_mod_default_params(&dvbc2_modulator, &p);
    dvbc2_plp_params q{};
    q.plp_id = 1;
    q.plp_type = 2;
    q.payload_type = 3;
    q.fec_type = fec_type;
    q.modulation = modulation;
    q.code_rate = code_rate;
    q.psisi_reprocessing = 1;
    // The modulator's parameters point at d and d points at q, so both are declared before the
    // modulator and outlive it.
    dvbc2_dslice_params d{0, 142, -142, 142, 0, 0, 0, 0, 0, 1, &q};
    p.nb_dslices = 1;
    p.dslices = &d;
    p.h.write_cb = [](void*, const void*, int, const void*) {};
    p.trace_opaque = &c;
    p.trace_cb = [](void* o, int code, int, const void* data, int count, int, float, int) {
        auto* cap = static_cast<FecCaptured*>(o);
        // Only the first event of each code is kept, so the frame and the cells belong to the same
        // FECFrame.
        if (code == 0 && cap->frame.empty()) {
            const auto* b = static_cast<const uint8_t*>(data);
            cap->frame.assign(b, b + count);
        }
        if (code == 3 && cap->cells.empty()) {
            const auto* x = static_cast<const sigmd_cf32*>(data);
            cap->cells.assign(x, x + count);
        }
    };
    std::unique_ptr<dvbc2_mod, FecModDel> s(dvbc2_modulate_init(&p));
    EXPECT_TRUE(s);
    if (!s)
        return c;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(400);
    for (size_t at = 0; at < ts.size() && c.cells.empty(); at += 188)
        dvbc2_modulate_write(s.get(), 0, ts.data() + at, 188);
    const float a = 5000.0f / std::sqrt(3409.0f);  // the data-cell amplitude at the default level
    for (sigmd_cf32& x : c.cells)
        x = {x.re / a, x.im / a};
    return c;
}

TEST(Dvbc2FecFrameTest, ModulatorFecFramesDecodeToTheirBasebandFrames)
{
    struct Case {
        int fec_type, modulation, code_rate;
        float snr_db;  // 0: noiseless
    };
    const Case cases[] = {
        {1, 1, 2, 0}, {0, 1, 5, 0}, {1, 2, 4, 0}, {0, 2, 1, 0}, {1, 3, 1, 0},  // 256-QAM 64800 2/3: alternative demux
        {1, 3, 3, 0}, {0, 3, 2, 0}, {1, 4, 4, 0}, {0, 4, 3, 0}, {1, 5, 5, 0}, {0, 5, 4, 0}, {1, 6, 3, 0},
        {0, 6, 1, 0}, {1, 7, 2, 0}, {0, 7, 5, 0}, {1, 4, 4, 28},                   // 1024-QAM 4/5 at 28 dB
    };
    std::vector<uint8_t> prbs(7274);
    bb_prbs_generate(prbs.data(), static_cast<int>(prbs.size()));
    for (const Case& t : cases) {
        // The trace number is not unique: 1, 4, 4 gives 144 both without noise and at 28 dB.
        SCOPED_TRACE(t.fec_type * 100 + t.modulation * 10 + t.code_rate);
        const FecCaptured c = FirstFecFrame(t.fec_type, t.modulation, t.code_rate);
        ASSERT_FALSE(c.frame.empty());
        ASSERT_EQ(static_cast<int>(c.cells.size()), c2_fecframe_cells(t.fec_type, t.modulation));
        std::unique_ptr<dvbs2_fec_dec, FecDecDel> dec(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, c2_plp_code(t.fec_type, t.code_rate)));
        ASSERT_TRUE(dec);
        std::vector<sigmd_cf32> cells = c.cells;
        // noiseless: the weakest bit's soft value about 8; with noise the LLR in the
        // decoder's scale (31/12 per nat)
        const double a = 1.0 / std::sqrt(2.0 * ((1 << (2 * t.modulation + 2)) - 1) / 3.0);
        // For 16-QAM, a is 1 / sqrt(10) and the weight 8 / 0.4 = 20. A cell on level a lies 2a
        // from the nearest level of the other sign, so its sign bit gets 20 * 4 * 0.1 = 8.
        float weight = static_cast<float>(8.0 / (4.0 * a * a));
        if (t.snr_db > 0) {
            // Noise power is split evenly over the two components. At 28 dB sigma is about 0.028,
            // which makes the weight below about 1630.
            const float sigma = static_cast<float>(std::sqrt(0.5 * std::pow(10.0, -t.snr_db / 10.0)));
            std::mt19937 rng(3);
            std::normal_distribution<float> noise(0.0f, sigma);
            for (sigmd_cf32& x : cells) {
                const float nr = noise(rng);
                const float ni = noise(rng);
                x = {x.re + nr, x.im + ni};
            }
            weight = 31.0f / 12.0f / (2 * sigma * sigma);
        }
        std::vector<float> w(cells.size(), weight);
        std::vector<uint8_t> frame(7274 + 16);
        int its = 0;
        ASSERT_GE(c2_fecframe_decode(frame.data(), &its, cells.data(), w.data(), t.fec_type, t.modulation, t.code_rate,
                                     dec.get(), 50, prbs.data()),
                  0);
        // The captured frame dates from before scrambling, so a match also shows that the decoder
        // took the PRBS off again. Only the frame's own length is compared, as the buffer is
        // larger than that.
        EXPECT_EQ(std::memcmp(frame.data(), c.frame.data(), c.frame.size()), 0);
        EXPECT_LE(its, 50);
    }
}

TEST(Dvbc2FecFrameTest, SignalledCodesWithoutADecoderAreRefused)
{
    std::vector<uint8_t> prbs(7274), frame(7290);
    // 16200 cells at 4 bits each hold a 64800-bit frame.
    std::vector<sigmd_cf32> cells(16200, sigmd_cf32{0.3f, 0.3f});
    std::vector<float> w(cells.size(), 1.0f);
    struct Case {
        int fec_type, plp_mod, plp_cod;
    };
    // Each case puts one field outside the values used above, below or beyond its range. The
    // decoder and the iteration counter are null, so the refusal has to come before either is
    // needed.
    for (const Case t : {Case{1, 0, 1}, Case{1, 8, 1}, Case{0, 1, 0}, Case{0, 1, 6}, Case{2, 1, 1}, Case{-1, 1, 1}}) {
        EXPECT_EQ(c2_fecframe_decode(frame.data(), nullptr, cells.data(), w.data(), t.fec_type, t.plp_mod, t.plp_cod,
                                     nullptr, 10, prbs.data()),
                  -2);
    }
}

}  // namespace
