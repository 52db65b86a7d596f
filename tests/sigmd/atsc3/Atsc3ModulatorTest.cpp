// The ATSC 3.0 modulator through the generic interface: frames of the layout's length,
// OFDM symbols that a receiver-side FFT turns back into the recorded carriers, the
// bootstrap, transmitter ID, the signalled time and the caller errors.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <algorithm>
#include <vector>

#include "Atsc3Record.h"
#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_mod_params.h"
#include "atsc3/atsc3_tables.h"
#include "dsp/fft.h"
#include "mod/sigmd_mod.h"

namespace {

using atsc3_test::Plp;
using atsc3_test::Record;
using cf = std::complex<float>;

// What one open modulator delivered and recorded.
struct Capture {
    std::vector<std::vector<cf>> out{2};
    struct Tap {
        int code, index, flag;
        std::vector<cf> cells;
        std::vector<uint8_t> bytes;
    };
    std::vector<Tap> taps;
    std::vector<int> record;  // stage codes kept
    int calls = 0;
    int input_bytes = 0;  // bytes each read_input returns; 0: no data
    uint8_t next = 0;

    static void Write(void* opaque, const void* data, int length, const void*)
    {
        auto* c = static_cast<Capture*>(opaque);
        ++c->calls;
        const int outputs = c->outputs;
        for (int o = 0; o < outputs; ++o) {
            const void* buf = outputs == 1 ? data : static_cast<const void* const*>(data)[o];
            const auto* f = static_cast<const float*>(buf);
            for (int i = 0; i < length / 8; ++i)
                c->out[static_cast<size_t>(o)].emplace_back(f[2 * i], f[2 * i + 1]);
        }
    }
    static void TapCb(void* opaque, int code, int index, const void* data, int count, int kind, float, int first)
    {
        auto* c = static_cast<Capture*>(opaque);
        bool keep = false;
        for (int r : c->record)
            keep = keep || r == code;
        if (!keep)
            return;
        Tap t{code, index, first, {}, {}};
        if (kind == 2) {
            const auto* f = static_cast<const float*>(data);
            for (int i = 0; i < count; ++i)
                t.cells.emplace_back(f[2 * i], f[2 * i + 1]);
        } else {
            const auto* b = static_cast<const uint8_t*>(data);
            t.bytes.assign(b, b + (kind == 1 ? (count + 7) / 8 : count));
        }
        c->taps.push_back(std::move(t));
    }
    static int Read(void* opaque, int, uint8_t* buffer, int capacity, const atsc3_input_time*)
    {
        auto* c = static_cast<Capture*>(opaque);
        if (c->input_bytes <= 0)
            return -1;
        const int n = c->input_bytes < capacity ? c->input_bytes : capacity;
        for (int i = 0; i < n; ++i)
            buffer[i] = c->next++;
        return n;
    }
    int outputs = 1;
};

void Connect(Record& r, Capture& c)
{
    r.p.h.output_format = SIGMD_FMT_CF32;
    r.p.h.opaque = &c;
    r.p.h.write_cb = Capture::Write;
    r.p.tap = Capture::TapCb;
    r.p.tap_opaque = &c;
    r.p.read_input = Capture::Read;
    r.p.read_input_opaque = &c;
    c.outputs = r.p.nb_outputs;
}

struct Layout {
    atsc3_alloc_info info{};
    std::vector<atsc3_subframe_alloc> sa;
    std::vector<std::vector<atsc3_plp_alloc>> pa;
    explicit Layout(Record& r)
    {
        sa.resize(r.sf.size());
        pa.resize(r.sf.size());
        for (size_t s = 0; s < r.sf.size(); ++s) {
            pa[s].resize(r.plps[s].size());
            sa[s].plps = pa[s].data();
        }
        info.subframes = sa.data();
        atsc3_param_error e{};
        EXPECT_EQ(check_plp_allocation(&info, &e, &r.p), 0) << e.name;
    }
};

struct Config {
    const char* what;
    int subframes;
    std::function<void(Record&)> change;
};

// Configurations the frame tests run over.
const Config kConfigs[] = {
    {"8K, one PLP", 1, [](Record&) {}},
    {"16K Cred 4, tone reservation, boundary symbols, 7 MHz", 1,
     [](Record& r) {
         r.p.bandwidth = 1;
         r.p.spectral_inversion = 1;
         r.p.preamble_fft_size = 1, r.p.preamble_guard_interval = 4, r.p.preamble_dx = 3;
         r.p.preamble_reduced_carriers = 4;
         r.p.papr = 1;
         r.sf[0].fft_size = 1, r.sf[0].reduced_carriers = 4, r.sf[0].guard_interval = 4, r.sf[0].pilot_pattern = 7;
         r.sf[0].pilot_boost = 2, r.sf[0].sbs_first = 1, r.sf[0].sbs_last = 1;
     }},
    {"32K, CTI and a dispersed PLP, 8 MHz", 1,
     [](Record& r) {
         r.p.bandwidth = 2;
         r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
         r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
         r.plps[0].push_back(Plp(1));
         r.P(0, 0).ti_mode = 1, r.P(0, 0).ci_depth = 1, r.P(0, 0).plp_size = 60000;
         r.P(0, 1).plp_type = 1, r.P(0, 1).num_subslices = 4, r.P(0, 1).subslice_interval = 20000;
         r.P(0, 1).plp_size = 20000, r.P(0, 1).plp_start = 62000;
         r.P(0, 1).mod = 1, r.P(0, 1).coderate = 3, r.P(0, 1).inner_code_length = 0;
         r.Attach();
     }},
    {"8K, two subframes, HTI, MISO on two outputs, time-aligned", 2,
     [](Record& r) {
         r.p.nb_outputs = 2;
         r.p.frame_length_mode = 0, r.p.frame_length = 16;
         r.p.l1_detail_fec_type = 3;
         r.sf[0].miso = 1, r.sf[0].miso_m = 2, r.sf[0].miso_index[1] = 1;
         r.sf[1].pilot_pattern = 14, r.sf[1].num_ofdm_symbols = 10;
         r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_ti_blocks = 2, r.P(0, 0).hti_num_fec_blocks_max = 8;
         r.P(0, 0).hti_num_fec_blocks = 3, r.P(0, 0).mod = 1, r.P(0, 0).coderate = 4;
         r.P(0, 0).inner_code_length = 0, r.P(0, 0).hti_cell_interleaver = 1;
         r.Attach();
     }},
    {"8K, two subframes, LDM on HTI, HTI across subframes", 2,
     [](Record& r) {
         r.p.l1_detail_fec_type = 3;
         r.sf[1].pilot_pattern = 14;
         r.P(0, 0).ti_mode = 2, r.P(0, 0).hti_num_ti_blocks = 2, r.P(0, 0).hti_num_fec_blocks_max = 8;
         r.P(0, 0).hti_num_fec_blocks = 6, r.P(0, 0).mod = 1, r.P(0, 0).coderate = 4;
         r.plps[0].push_back(Plp(5));
         r.P(0, 1).plp_layer = 1, r.P(0, 1).core_layer_plp_id = 0, r.P(0, 1).ldm_injection_level = 4;
         r.P(0, 1).mod = 3, r.P(0, 1).coderate = 10;
         r.P(1, 0).ti_mode = 2, r.P(1, 0).hti_inter_subframe = 1, r.P(1, 0).hti_num_ti_blocks = 3;
         r.P(1, 0).hti_num_fec_blocks_max = 5, r.P(1, 0).hti_num_fec_blocks = 4;
         r.Attach();
     }},
    {"8K MIMO subframe 0 with CTI, then a SISO subframe", 2,
     [](Record& r) {
         r.p.nb_outputs = 2;
         r.sf[0].mimo = 1;
         r.P(0, 0).mod = 1, r.P(0, 0).coderate = 10, r.P(0, 0).ti_mode = 1, r.P(0, 0).ci_depth = 1;
         r.P(0, 0).plp_mimo_stream_combining = 1, r.P(0, 0).plp_mimo_PH = 1;
     }},
};

TEST(Atsc3Modulator, FramesFollowTheLayout)
{
    for (const Config& c : kConfigs) {
        Record r(c.subframes);
        c.change(r);
        Capture cap;
        Connect(r, cap);
        cap.input_bytes = 188;
        Layout lay(r);
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr) << c.what;
        for (int frame = 1; frame <= 4; ++frame) {
            ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0) << c.what;
            for (int o = 0; o < r.p.nb_outputs; ++o)
                EXPECT_EQ(static_cast<int64_t>(cap.out[static_cast<size_t>(o)].size()),
                          static_cast<int64_t>(frame) * lay.info.frame_samples)
                    << c.what << " output " << o;
        }
        if (r.p.frame_length_mode == 0) {
            const int64_t fs = (16 + atsc3_bsr_coef[r.p.bandwidth]) * 384000LL;
            EXPECT_EQ(lay.info.frame_samples, fs / 1000 * 5 * r.p.frame_length) << c.what;
        }
        sigmd_mod_close(h);
    }
}

// Forward FFT of n samples (the library's transform, tested on its own).
std::vector<cf> Spectrum(const cf* x, int n)
{
    fft_context* f = fft_init(n, FFT_FLAG_OUT_OF_PLACE);
    std::vector<cf> in(x, x + n), out(static_cast<size_t>(n));
    fft_calc(f, reinterpret_cast<sigmd_cf32*>(out.data()), reinterpret_cast<sigmd_cf32*>(in.data()), nullptr);
    fft_end(f);
    return out;
}

// Every OFDM symbol of a frame: its guard is the end of its useful part, and the FFT of
// the useful part holds the recorded carriers (after MISO where it is on) at the
// symbol type's scale level / sqrt(expected carrier power).
TEST(Atsc3Modulator, SymbolsCarryTheRecordedCarriers)
{
    for (const Config& c : kConfigs) {
        Record r(c.subframes);
        c.change(r);
        Capture cap;
        Connect(r, cap);
        cap.record = {9, 10, 11};
        cap.input_bytes = 1000;
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr) << c.what;
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        sigmd_mod_close(h);

        // Symbol list: stage 9 (and 10 per output) then stage 11 per output.
        std::vector<const Capture::Tap*> carriers[2], samples[2];
        for (const auto& t : cap.taps) {
            if (t.code == 9 && t.index == 0)
                for (int o = 0; o < r.p.nb_outputs; ++o)
                    carriers[o].push_back(&t);
            if (t.code == 9 && t.index == 1)  // the second stream of a two-stream symbol
                carriers[1].back() = &t;
            if (t.code == 10) {
                // Stage 10 is stage 9 through the output's MISO response.
                const atsc3_subframe_params& f = r.sf[0];
                const std::vector<cf>& before = carriers[t.index].back()->cells;
                std::vector<cf> resp(static_cast<size_t>(8192 << f.fft_size));
                ASSERT_EQ(atsc3_miso_response(reinterpret_cast<sigmd_cf32*>(resp.data()), 8192 << f.fft_size, f.miso,
                                              f.miso_m, f.miso_index[t.index]),
                          0);
                int off = 0;
                for (size_t k = 0; k < before.size(); ++k)
                    off += std::abs(t.cells[k] - before[k] * resp[k]) > 1e-3f * (1.0f + std::abs(before[k]));
                EXPECT_EQ(off, 0) << c.what;
                carriers[t.index].back() = &t;
            }
            if (t.code == 11)
                samples[t.index].push_back(&t);
        }
        for (int o = 0; o < r.p.nb_outputs; ++o) {
            // The first sample record is the bootstrap.
            ASSERT_EQ(samples[o].size(), carriers[o].size() + 1) << c.what;
            double worst = 0.0;
            for (size_t i = 0; i < carriers[o].size(); ++i) {
                const std::vector<cf>& car = carriers[o][i]->cells;
                std::vector<cf> y = samples[o][i + 1]->cells;
                if (r.p.spectral_inversion)
                    for (cf& v : y)
                        v = std::conj(v);
                const int noc = static_cast<int>(car.size());
                int n = 8192;
                while (n < noc)
                    n *= 2;
                const int cp = static_cast<int>(y.size()) - n;
                ASSERT_GT(cp, 0) << c.what;
                for (int t = 0; t < cp; ++t)
                    ASSERT_EQ(y[static_cast<size_t>(t)], y[static_cast<size_t>(t + n)]) << c.what << " symbol " << i << " output " << o << " t " << t << " cp " << cp;
                const std::vector<cf> spec = Spectrum(y.data() + cp, n);
                // Scale from the strongest carrier; every bin must follow it.
                size_t ref = 0;
                for (size_t k = 0; k < car.size(); ++k)
                    if (std::abs(car[k]) > std::abs(car[ref]))
                        ref = k;
                const int half = (noc - 1) / 2;
                auto bin = [&](int k) { return spec[static_cast<size_t>((k - half + n) % n)]; };
                const cf g = bin(static_cast<int>(ref)) / car[ref] / static_cast<float>(n);
                EXPECT_NEAR(g.imag(), 0.0f, 1e-3f * std::abs(g)) << c.what;
                double power = 0.0;
                for (int k = 0; k < noc; ++k) {
                    const double e = std::abs(bin(k) / static_cast<float>(n) - g * car[static_cast<size_t>(k)]);
                    worst = std::max(worst, e / std::abs(g));
                    power += std::norm(car[static_cast<size_t>(k)]);
                }
                // Bins outside the occupied band are empty.
                for (int k = noc; k < n; ++k)
                    worst = std::max(worst, static_cast<double>(std::abs(bin(k)) / static_cast<float>(n) / std::abs(g)));
                // The scale brings the symbol near the level (the data cells have unit
                // power on average).
                EXPECT_NEAR(std::abs(g) * std::sqrt(power), r.p.h.level, 0.1 * r.p.h.level) << c.what << " " << i;
            }
            EXPECT_LT(worst, 1e-3) << c.what;
        }
    }
}

// The output's RMS over the frame is the configured level.
TEST(Atsc3Modulator, OutputPowerIsTheLevel)
{
    Record r;
    Capture cap;
    Connect(r, cap);
    cap.input_bytes = 500;
    r.p.h.level = 1234.0f;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
    sigmd_mod_close(h);
    double e = 0.0;
    for (const cf& v : cap.out[0])
        e += std::norm(v);
    EXPECT_NEAR(std::sqrt(e / static_cast<double>(cap.out[0].size())), 1234.0, 0.05 * 1234.0);
}

// Bootstrap: in test mode 3072 samples a symbol at the start of the frame, on the
// second output a copy or silence; resampled, the layout's count at the level.
TEST(Atsc3Modulator, BootstrapOnTheOutputs)
{
    struct Case {
        int test_mode, first_only;
    };
    for (const Case c : {Case{1, 0}, Case{1, 1}, Case{0, 0}}) {
        Record r;
        r.p.nb_outputs = 2;
        r.p.bootstrap_test_mode = static_cast<uint8_t>(c.test_mode);
        r.p.bootstrap_first_output_only = static_cast<uint8_t>(c.first_only);
        Capture cap;
        Connect(r, cap);
        cap.record = {11};
        Layout lay(r);
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        sigmd_mod_close(h);
        const int nb = r.p.bootstrap_num_symb, nbs = atsc3_bsr_coef[r.p.bandwidth];
        const int bs = c.test_mode ? 3072 * nb : (3072 + 192 * nbs) * nb;
        ASSERT_GE(cap.taps.size(), 2u);
        ASSERT_EQ(static_cast<int>(cap.taps[0].cells.size()), bs);
        EXPECT_EQ(static_cast<int64_t>(cap.out[0].size()), lay.info.frame_samples - (c.test_mode ? 192 * nbs * nb : 0));
        const std::vector<cf>& a = cap.taps[0].cells;
        const std::vector<cf>& b = cap.taps[1].cells;
        double e = 0.0, e2 = 0.0;
        for (int i = 0; i < bs; ++i) {
            e += std::norm(a[static_cast<size_t>(i)]);
            e2 += std::norm(b[static_cast<size_t>(i)]);
        }
        EXPECT_NEAR(std::sqrt(e / bs), r.p.h.level, 0.05 * r.p.h.level);
        if (c.first_only)
            EXPECT_EQ(e2, 0.0);
        else
            EXPECT_EQ(a, b);
        if (c.test_mode) {
            // The useful part of the first symbol (after its 520-sample C part) holds the
            // 1498 carriers around DC and nothing else.
            const std::vector<cf> spec = Spectrum(a.data() + 520, 2048);
            int on = 0, off_energy = 0;
            for (int k = 0; k < 2048; ++k) {
                const int f = k < 1024 ? k : k - 2048;
                const bool used = f != 0 && f >= -749 && f <= 749;
                if (used)
                    on += std::abs(spec[static_cast<size_t>(k)]) > 1.0f;
                else
                    off_energy += std::abs(spec[static_cast<size_t>(k)]) > 1e-2f * r.p.h.level;
            }
            EXPECT_EQ(on, 1498);
            EXPECT_EQ(off_energy, 0);
        }
    }
}

// Transmitter ID: the frame with chips differs from the one without by the chips at
// the injection level on the real parts of the first preamble symbol only.
TEST(Atsc3Modulator, TransmitterIdInTheFirstPreambleSymbol)
{
    std::vector<cf> plain, marked;
    for (int with = 0; with < 2; ++with) {
        Record r;
        r.p.bootstrap_test_mode = 1;
        if (with) {
            r.p.txid_injection_level_code[0] = 13;
            r.p.txid_address[0] = 77;
        }
        Capture cap;
        Connect(r, cap);
        cap.input_bytes = 300;
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        sigmd_mod_close(h);
        (with ? marked : plain) = cap.out[0];
    }
    ASSERT_EQ(plain.size(), marked.size());
    std::vector<uint8_t> chips(8191);
    atsc3_txid_sequence(chips.data(), 77);
    const float a = 5000.0f * std::pow(10.0f, -9.0f / 20.0f);
    const size_t start = 4 * 3072;
    int wrong = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        const cf d = marked[i] - plain[i];
        const float want = i >= start && i < start + 8191 ? (chips[i - start] ? a : -a) : 0.0f;
        wrong += std::abs(d.real() - want) > 1e-2f || std::abs(d.imag()) > 1e-2f;
    }
    EXPECT_EQ(wrong, 0);
}

int Bits(const std::vector<uint8_t>& b, int at, int n)
{
    int v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 1 | ((b[static_cast<size_t>((at + i) >> 3)] >> (7 - ((at + i) & 7))) & 1);
    return v;
}

class OtherInstance {};

// The signalled time: set through the handle, signalled by the next frame, counted on
// by later ones; another class's handle is left alone. Non-zero writes are refused.
TEST(Atsc3Modulator, TimeAndCallerErrors)
{
    Record r;
    r.p.time_info_flag = 3;
    Capture cap;
    Connect(r, cap);
    cap.record = {18};
    Layout lay(r);
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    ASSERT_NE(h, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(sigmd_mod_write(h, 0, &byte, 1), SIGMD_E_LENGTH);  // a run takes no data
    EXPECT_TRUE(cap.out[0].empty());
    atsc3_mod_set_time(h, 10, 999999999);
    ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
    ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
    sigmd_mod_close(h);
    ASSERT_EQ(cap.taps.size(), 2u);  // one L1-Detail block a frame
    const int64_t fs = 6912000;
    const int64_t ns = 999999999LL + lay.info.frame_samples * 1000000000LL / fs;
    const int64_t want[2][4] = {{10, 999, 999, 999},
                                {10 + ns / 1000000000, ns % 1000000000 / 1000000, ns / 1000 % 1000, ns % 1000}};
    for (int f = 0; f < 2; ++f) {
        const std::vector<uint8_t>& b = cap.taps[static_cast<size_t>(f)].bytes;
        ASSERT_GE(b.size(), 8u);
        const int64_t sec = static_cast<int64_t>(static_cast<uint32_t>(Bits(b, 7, 16)) << 16 | Bits(b, 23, 16));
        EXPECT_EQ(sec, want[f][0]) << f;
        EXPECT_EQ(Bits(b, 39, 10), want[f][1]) << f;
        EXPECT_EQ(Bits(b, 49, 10), want[f][2]) << f;
        EXPECT_EQ(Bits(b, 59, 10), want[f][3]) << f;
    }

    // A handle of another class: its instance is not touched.
    sigmd_mod_class other = atsc3_modulator;
    std::vector<uint8_t> instance(4096, 0xA5);
    sigmd_mod_handle fake{&other, instance.data(), nullptr, {}, nullptr, 0};
    atsc3_mod_set_time(&fake, 1, 2);
    EXPECT_EQ(std::count(instance.begin(), instance.end(), 0xA5), 4096);
}

}  // namespace

namespace {

// The cells of three frames: a PLP without time interleaving carries its mapped cells in
// order across frame ends and signals where its next FEC block starts; a convolutionally
// interleaved one delays the cells of branch b by b rows; positions no PLP covers hold
// +1/-1 cells, the same in every frame.
TEST(Atsc3Modulator, CellsOfSuccessiveFrames)
{
    Record r;
    r.plps[0].push_back(Plp(1));
    r.P(0, 0).mod = 0, r.P(0, 0).coderate = 2, r.P(0, 0).inner_code_length = 0, r.P(0, 0).plp_size = 10000;
    r.P(0, 1).mod = 1, r.P(0, 1).inner_code_length = 0, r.P(0, 1).ti_mode = 1, r.P(0, 1).ci_depth = 0;
    r.P(0, 1).plp_size = 20000, r.P(0, 1).plp_start = 30000;
    r.Attach();
    Capture cap;
    Connect(r, cap);
    cap.record = {6, 7, 8, 18};
    cap.input_bytes = 700;
    Layout lay(r);
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    ASSERT_NE(h, nullptr);
    constexpr int kFrames = 3;
    std::vector<std::vector<cf>> sub(kFrames);  // subframe cells per frame
    std::vector<cf> mapped[2], placed[2];
    std::vector<std::vector<uint8_t>> l1d;
    for (int f = 0; f < kFrames; ++f) {
        cap.taps.clear();
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        std::vector<cf> all;
        for (const auto& t : cap.taps) {
            if (t.code == 6)
                mapped[t.index].insert(mapped[t.index].end(), t.cells.begin(), t.cells.end());
            if (t.code == 7)
                placed[t.index].insert(placed[t.index].end(), t.cells.begin(), t.cells.end());
            if (t.code == 8)
                all.insert(all.end(), t.cells.begin(), t.cells.end());
            if (t.code == 18)
                l1d.push_back(t.bytes);
        }
        const int l1 = lay.info.l1_basic_cells + lay.info.l1_detail_cells;
        ASSERT_EQ(static_cast<int>(all.size()), l1 + lay.sa[0].capacity);
        sub[static_cast<size_t>(f)].assign(all.begin() + l1, all.end());
    }
    sigmd_mod_close(h);

    // PLP 0: the mapped cells in order; frame f places cells [f x size, (f + 1) x size).
    const int size0 = 10000, v0 = 8100;
    ASSERT_EQ(placed[0].size(), static_cast<size_t>(kFrames * size0));
    ASSERT_GE(mapped[0].size(), placed[0].size());
    EXPECT_TRUE(std::equal(placed[0].begin(), placed[0].end(), mapped[0].begin()));
    for (int f = 0; f < kFrames; ++f) {
        EXPECT_TRUE(std::equal(sub[static_cast<size_t>(f)].begin(), sub[static_cast<size_t>(f)].begin() + size0,
                               placed[0].begin() + f * size0))
            << f;
        // L1D: 7 header bits, frequency interleaver and PLP count (7), 73 bits of the PLP.
        const int d = (v0 - (f * size0) % v0) % v0;
        EXPECT_EQ(Bits(l1d[static_cast<size_t>(f)], 87, 15), d < size0 ? d : 32767) << f;
    }

    // PLP 1 through a convolutional interleaver of R rows: output i of branch i mod R is
    // input i - R x (i mod R).
    const int rows = atsc3_cti_rows[0][0];
    ASSERT_EQ(placed[1].size(), static_cast<size_t>(kFrames * 20000));
    int checked = 0, wrong = 0, empty = 0;
    for (int i = 0; i < static_cast<int>(placed[1].size()); ++i) {
        const int src = i - rows * (i % rows);
        if (src < 0) {
            empty += placed[1][static_cast<size_t>(i)] == cf(0, 0);  // random cells before the data
            continue;
        }
        ++checked;
        wrong += placed[1][static_cast<size_t>(i)] != mapped[1][static_cast<size_t>(src)];
    }
    EXPECT_GT(checked, 5000);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(empty, 0);

    // Filler between the PLPs and after the second one.
    for (int f = 0; f < kFrames; ++f) {
        const std::vector<cf>& s = sub[static_cast<size_t>(f)];
        int bad = 0, differ = 0;
        for (int p = 0; p < static_cast<int>(s.size()); ++p) {
            if (p < size0 || (p >= 30000 && p < 50000))
                continue;
            const cf c = s[static_cast<size_t>(p)];
            bad += (c != cf(1, 0) && c != cf(-1, 0));
            differ += c != sub[0][static_cast<size_t>(p)];
        }
        EXPECT_EQ(bad, 0) << f;
        EXPECT_EQ(differ, 0) << f;
    }
}

}  // namespace

namespace {

// Layered division on a core PLP without time interleaving: cells an enhanced PLP covers
// are core x a_core + enhanced x a_enh with the amplitudes of its injection level;
// the core cells it leaves uncovered carry random cells of its constellation at the
// same amplitudes. In a mixed subframe a MIMO enhanced PLP on a single-stream core
// combines its first stream and sends its second as it is.
TEST(Atsc3Modulator, LayeredDivisionCombinesTheEnhancedCells)
{
    struct Case {
        int level;
        double delta_db;
        bool mixed;
    };
    for (const Case lc : {Case{4, 2.0, false}, Case{20, 15.0, false}, Case{10, 5.0, true}}) {
        Record r;
        if (lc.mixed) {
            r.p.nb_outputs = 2;
            r.p.l1b_version = 1, r.p.l1d_version = 2;
            r.sf[0].mimo_mixed = 1;
        }
        r.P(0, 0).mod = 0, r.P(0, 0).coderate = 4, r.P(0, 0).inner_code_length = 0, r.P(0, 0).plp_size = 30000;
        r.plps[0].push_back(Plp(3));
        atsc3_plp_params& e = r.P(0, 1);
        e.plp_layer = 1, e.core_layer_plp_id = 0, e.ldm_injection_level = static_cast<uint8_t>(lc.level);
        e.mod = 1, e.coderate = 6, e.inner_code_length = 0;  // 16QAM, 4050 cells a block
        e.plp_start = 5000, e.plp_size = 12000;
        e.plp_mimo = lc.mixed ? 1 : 0;
        r.Attach();
        Capture cap;
        Connect(r, cap);
        cap.record = {6, 7};
        cap.input_bytes = 400;
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        sigmd_mod_close(h);
        std::vector<cf> core, enh, out;
        for (const auto& t : cap.taps) {
            std::vector<cf>& d = t.code == 7 ? out : t.index == 0 ? core : enh;
            if (t.code == 7 && t.index != 0)
                continue;
            d.insert(d.end(), t.cells.begin(), t.cells.end());
        }
        const size_t st = lc.mixed ? 2 : 1;
        ASSERT_EQ(out.size(), 30000u * st);
        ASSERT_GE(core.size(), 30000u);
        ASSERT_GE(enh.size(), 12000u * st);
        const double q = std::pow(10.0, lc.delta_db / 10.0);
        const float ac = static_cast<float>(std::sqrt(q / (q + 1))), ae = static_cast<float>(std::sqrt(1 / (q + 1)));
        // 16QAM points of the enhanced PLP's rate, from its own mapped cells.
        std::vector<cf> points;
        for (const cf& c : enh)
            if (std::find(points.begin(), points.end(), c) == points.end())
                points.push_back(c);
        EXPECT_EQ(points.size(), 16u);
        auto on_grid = [&](cf x) {
            float best = 1e9f;
            for (const cf& pnt : points)
                best = std::min(best, std::abs(x - pnt));
            return best < 1e-4f;
        };
        int wrong = 0, off_grid = 0;
        for (int i = 0; i < 30000; ++i) {
            const size_t at = st * static_cast<size_t>(i);
            const cf rest = (out[at] - ac * core[static_cast<size_t>(i)]) / ae;
            if (i >= 5000 && i < 17000) {
                const size_t ei = st * static_cast<size_t>(i - 5000);
                wrong += std::abs(rest - enh[ei]) > 1e-4f;
                if (lc.mixed)
                    wrong += out[at + 1] != enh[ei + 1];
            } else {
                off_grid += !on_grid(rest);
                if (lc.mixed)
                    off_grid += !on_grid(out[at + 1]);
            }
        }
        EXPECT_EQ(wrong, 0) << lc.level;
        EXPECT_EQ(off_grid, 0) << lc.level;
    }
}

}  // namespace

namespace {

// Two-stream subframes, checked by the receiver's reading of their pilots: null pilots
// give each stream every other grid position at sqrt(2) amplitude and leave the other
// stream silent there; Walsh-Hadamard pilots repeat stream 0's grid on stream 1,
// inverted on odd symbols; boundary symbols invert stream 1 on the odd multiples of Dx.
TEST(Atsc3Modulator, TwoStreamPilots)
{
    for (int null_pilots = 0; null_pilots < 2; ++null_pilots) {
        Record r;
        r.p.nb_outputs = 2;
        r.p.mimo_scattered_pilot_encoding = static_cast<uint8_t>(null_pilots);
        // The first pattern allowed for two streams with this encoding at 8K GI1.
        int pattern = 0;
        while (!atsc3_sp_allowed(0, 1, pattern, 1, null_pilots))
            ++pattern;
        ASSERT_LT(pattern, 16);
        r.sf[0].mimo = 1, r.sf[0].sbs_first = 1, r.sf[0].pilot_pattern = static_cast<uint8_t>(pattern);
        r.P(0, 0).mod = 1;
        Capture cap;
        Connect(r, cap);
        cap.record = {9};
        cap.input_bytes = 600;
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr) << null_pilots;
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        sigmd_mod_close(h);
        // The subframe's symbols: stream-1 records follow their stream-0 record.
        std::vector<std::pair<const std::vector<cf>*, const std::vector<cf>*>> sym;
        for (size_t i = 0; i + 1 < cap.taps.size(); ++i)
            if (cap.taps[i].index == 0 && cap.taps[i + 1].index == 1)
                sym.emplace_back(&cap.taps[i].cells, &cap.taps[i + 1].cells);
        ASSERT_EQ(static_cast<int>(sym.size()), r.sf[0].num_ofdm_symbols);
        const int dx = atsc3_sp_dxdy[pattern][0], dy = atsc3_sp_dxdy[pattern][1], pp = dx * dy;
        const int noc = static_cast<int>(sym[0].first->size());
        std::vector<uint8_t> prbs(static_cast<size_t>(noc));
        atsc3_pilot_prbs(prbs.data(), noc);
        const float a = std::pow(10.0f, atsc3_sp_boost_db[pattern][0] / 20.0f);
        auto ref = [&](int k, float amp) { return cf(prbs[static_cast<size_t>(k)] ? -amp : amp, 0.0f); };
        int wrong = 0, checked = 0;
        auto expect = [&](bool ok) {
            ++checked;
            wrong += !ok;
        };
        auto near = [](cf x, cf y) { return std::abs(x - y) < 1e-4f; };
        for (int l = 0; l < static_cast<int>(sym.size()); ++l) {
            const std::vector<cf>& s0 = *sym[static_cast<size_t>(l)].first;
            const std::vector<cf>& s1 = *sym[static_cast<size_t>(l)].second;
            if (l == 0) {  // boundary symbol
                for (int k = 2 * dx; k < noc - 1; k += 2 * dx)
                    expect(near(s0[static_cast<size_t>(k)], ref(k, a)) && near(s1[static_cast<size_t>(k)], ref(k, a)));
                for (int k = dx; k < noc - 1; k += 2 * dx)
                    expect(near(s0[static_cast<size_t>(k)], ref(k, a)) && near(s1[static_cast<size_t>(k)], -ref(k, a)));
                continue;
            }
            if (null_pilots) {
                const int sn = dy == 2 ? ((l + 1) >> 1) & 1 : l & 1;
                for (int t = 0; t < 2; ++t) {
                    int pt = dx * (l % dy) + (sn ^ t) * pp;
                    if (pt == 0)
                        pt = 2 * pp;
                    const std::vector<cf>& own = t ? s1 : s0;
                    const std::vector<cf>& other = t ? s0 : s1;
                    for (int k = pt; k < noc - 1; k += 2 * pp)
                        expect(near(own[static_cast<size_t>(k)], ref(k, a * 1.4142135f)) &&
                               other[static_cast<size_t>(k)] == cf(0, 0));
                }
            } else {
                int p0 = dx * (l % dy);
                if (p0 == 0)
                    p0 = pp;
                const float sign = (l & 1) ? -1.0f : 1.0f;
                for (int k = p0; k < noc - 1; k += pp)
                    expect(near(s0[static_cast<size_t>(k)], ref(k, a)) &&
                           near(s1[static_cast<size_t>(k)], sign * ref(k, a)));
                for (int k : {0, noc - 1})
                    expect(near(s0[static_cast<size_t>(k)], ref(k, a)) &&
                           near(s1[static_cast<size_t>(k)], sign * ref(k, a)));
            }
        }
        EXPECT_GT(checked, 1000) << null_pilots;
        EXPECT_EQ(wrong, 0) << null_pilots;
    }
}

// MIMO precoding undone by the receiver's steps: phase hopping, IQ polarisation and the
// rotation (its own inverse) give back the mapped cells in pairs; in a mixed subframe a
// SISO PLP travels as (cell, 0).
TEST(Atsc3Modulator, MimoPrecodingAndMixedPairs)
{
    Record r;
    r.p.nb_outputs = 2;
    r.p.l1b_version = 1, r.p.l1d_version = 2;
    r.sf[0].mimo_mixed = 1;
    r.P(0, 0).mod = 0, r.P(0, 0).coderate = 8, r.P(0, 0).plp_size = 20000;  // 35 degrees
    r.P(0, 0).plp_mimo = 1, r.P(0, 0).plp_mimo_stream_combining = 1;
    r.P(0, 0).plp_mimo_IQ_interleaving = 1, r.P(0, 0).plp_mimo_PH = 1;
    r.plps[0].push_back(Plp(1));
    r.P(0, 1).mod = 1, r.P(0, 1).coderate = 5, r.P(0, 1).inner_code_length = 0, r.P(0, 1).plp_size = 12000;
    r.Attach();
    Capture cap;
    Connect(r, cap);
    cap.record = {6, 7};
    cap.input_bytes = 900;
    // One output cannot carry the pairs: refused by the layout check the class runs
    // once its instance is made.
    r.p.nb_outputs = 1;
    EXPECT_EQ(atsc3_modulator.open(&r.p), nullptr);
    r.p.nb_outputs = 2;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
    sigmd_mod_close(h);
    std::vector<cf> mapped[2], placed[2];
    for (const auto& t : cap.taps)
        (t.code == 6 ? mapped : placed)[t.index].insert((t.code == 6 ? mapped : placed)[t.index].end(),
                                                         t.cells.begin(), t.cells.end());
    ASSERT_EQ(placed[0].size(), 2u * 20000u);
    ASSERT_EQ(placed[1].size(), 2u * 12000u);
    const int v0 = 64800 / 2 / 2;  // QPSK 64800-bit code word: pairs per FEC block
    const float c = std::cos(35.0f * 3.14159265f / 180.0f), sn = std::sin(35.0f * 3.14159265f / 180.0f);
    int wrong = 0;
    for (int i = 0; i < 20000; ++i) {
        cf x = placed[0][2 * static_cast<size_t>(i)], y = placed[0][2 * static_cast<size_t>(i) + 1];
        y *= std::polar(1.0f, -2.0f * 3.14159265f * static_cast<float>((i % v0) % 9) / 9.0f);
        const float xi = x.imag();
        x = cf(x.real(), y.imag());
        y = cf(y.real(), xi);
        const cf a(x.real() * c + y.real() * sn, x.imag() * c + y.imag() * sn);
        const cf b(x.real() * sn - y.real() * c, x.imag() * sn - y.imag() * c);
        wrong += std::abs(a - mapped[0][2 * static_cast<size_t>(i)]) > 1e-4f ||
                 std::abs(b - mapped[0][2 * static_cast<size_t>(i) + 1]) > 1e-4f;
    }
    EXPECT_EQ(wrong, 0);
    int siso_wrong = 0;
    for (int i = 0; i < 12000; ++i)
        siso_wrong += placed[1][2 * static_cast<size_t>(i)] != mapped[1][static_cast<size_t>(i)] ||
                      placed[1][2 * static_cast<size_t>(i) + 1] != cf(0, 0);
    EXPECT_EQ(siso_wrong, 0);
}

}  // namespace

namespace {

// 16-bit output: the float samples rounded to nearest and saturated, pair by pair.
TEST(Atsc3Modulator, SixteenBitOutput)
{
    std::vector<cf> ref;
    std::vector<int16_t> pairs;
    for (int fmt : {SIGMD_FMT_CF32, SIGMD_FMT_CS16}) {
        Record r;
        r.p.h.level = 20000.0f;  // peaks beyond the 16-bit range
        Capture cap;
        Connect(r, cap);
        cap.input_bytes = 333;
        r.p.h.output_format = fmt;
        if (fmt == SIGMD_FMT_CS16) {
            r.p.h.opaque = &pairs;
            r.p.h.write_cb = [](void* o, const void* data, int length, const void*) {
                auto* v = static_cast<std::vector<int16_t>*>(o);
                const auto* d = static_cast<const int16_t*>(data);
                v->insert(v->end(), d, d + length / 2);
            };
        }
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        sigmd_mod_close(h);
        if (fmt == SIGMD_FMT_CF32)
            ref = cap.out[0];
    }
    ASSERT_EQ(pairs.size(), 2 * ref.size());
    auto s16 = [](float x) {
        const float v = std::nearbyint(x);
        return static_cast<int16_t>(v > 32767.0f ? 32767 : v < -32768.0f ? -32768 : v);
    };
    int wrong = 0, saturated = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        wrong += pairs[2 * i] != s16(ref[i].real()) || pairs[2 * i + 1] != s16(ref[i].imag());
        saturated += pairs[2 * i] == 32767 || pairs[2 * i] == -32768;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(saturated, 0);
}

}  // namespace

namespace {

// Hybrid interleaving across subframes, read frame by frame: the twisted block
// interleaver's output of a frame is cut into chunks of n cells; chunk k of branch
// u = k mod T comes out u frames later at the same place in the frame (the first h
// cells, h the FEC blocks of that older frame), in the first frames a single random
// cell instead.
TEST(Atsc3Modulator, HybridInterleavingAcrossSubframes)
{
    Record r(2);
    atsc3_plp_params& q = r.P(1, 0);
    q.mod = 1, q.coderate = 4, q.inner_code_length = 0;  // 4050 cells a block
    q.ti_mode = 2, q.hti_inter_subframe = 1, q.hti_num_ti_blocks = 3;
    q.hti_num_fec_blocks_max = 5, q.hti_num_fec_blocks = 5;
    Capture cap;
    Connect(r, cap);
    cap.record = {6, 7};
    cap.input_bytes = 250;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    ASSERT_NE(h, nullptr);
    constexpr int kFrames = 4, v = 4050, n = 5, t_count = 3;
    std::vector<std::vector<cf>> mapped(kFrames), placed(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        cap.taps.clear();
        ASSERT_EQ(sigmd_mod_write(h, 0, nullptr, 0), 0);
        for (const auto& t : cap.taps)
            if (t.index == 1)
                (t.code == 6 ? mapped : placed)[static_cast<size_t>(f)].insert(
                    (t.code == 6 ? mapped : placed)[static_cast<size_t>(f)].end(), t.cells.begin(), t.cells.end());
    }
    sigmd_mod_close(h);
    // Twisted block interleaver of n blocks and n columns: output c x V + j is cell j of
    // block (c + j) mod n.
    std::vector<std::vector<cf>> tbi(kFrames, std::vector<cf>(static_cast<size_t>(n * v)));
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_EQ(mapped[static_cast<size_t>(f)].size(), static_cast<size_t>(n * v)) << f;
        for (int c = 0; c < n; ++c)
            for (int j = 0; j < v; ++j)
                tbi[static_cast<size_t>(f)][static_cast<size_t>(c * v + j)] =
                    mapped[static_cast<size_t>(f)][static_cast<size_t>(((c + j) % n) * v + j)];
    }
    for (int f = 0; f < kFrames; ++f) {
        size_t at = 0, expected = 0;
        int wrong = 0;
        for (int k = 0; k < v; ++k) {
            const int u = k % t_count;
            const int src = f - u;
            const int cells = src >= 0 ? n : 1;
            expected += static_cast<size_t>(cells);
            if (at + static_cast<size_t>(cells) > placed[static_cast<size_t>(f)].size())
                break;
            if (src >= 0)
                for (int i = 0; i < cells; ++i)
                    wrong += placed[static_cast<size_t>(f)][at + static_cast<size_t>(i)] !=
                             tbi[static_cast<size_t>(src)][static_cast<size_t>(k * n + i)];
            at += static_cast<size_t>(cells);
        }
        EXPECT_EQ(placed[static_cast<size_t>(f)].size(), expected) << f;
        EXPECT_EQ(wrong, 0) << f;
    }
}

}  // namespace
