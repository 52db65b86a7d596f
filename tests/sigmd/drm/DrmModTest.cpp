/*
 * Feeds tagged multiplexer frames to the DRM modulator through its public interface and checks
 * what comes back: samples, error texts and stream information. A seeded Sender lays out stream
 * lengths with the receiver's own capacity functions, then builds one write per transmission
 * frame; the fixture opens the modulator and records its callbacks. The round-trip tests pass the
 * recorded samples to drm_receive and compare the decoded FAC, SDC and MSC with the bytes that
 * were sent. The refusal tests damage a good frame and expect one exact message and no output. A
 * Sender needs its configuration set before plan_lengths, and plan_lengths before next.
 */
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "DrmLayoutCounts.h"
#include "DrmReceiver.h"
#include "drm/drm_enc.h"
#include "drm/drm_tables.h"
#include "mod/sigmd_mod.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends one tag item: a 4-byte name, the value length in bits as a big-endian 32-bit number,
// then the value. The bit count is passed separately from the value, so a test can build items
// whose length field disagrees with the bytes that follow.
void put_item(Bytes& out, const char* name, uint32_t bits, const Bytes& value)
{
    out.insert(out.end(), name, name + 4);
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    out.insert(out.end(), value.begin(), value.end());
}

// The frame a multiplexer would send.
struct DrmTxFrame {
    Bytes fac, sdc;
    Bytes streams[4];
    Bytes write;
};

// Holds the transmit side of a test: the configuration shared with the receiver, the position in
// the super frame and a generator with a fixed seed, so payloads repeat from run to run. A copy
// also copies the generator state and the position, so a test that copies a used Sender resets
// frame itself.
struct Sender {
    DrmRxConfig c;
    int il_flag = 0;
    std::mt19937 rng{9};
    int frame = 0;     ///< position in the super frame
    // Applied to what part A leaves free, not to the whole capacity; values above 100 deliberately
    // overfill the frame.
    int fill = 100;    ///< percent of the MSC capacity used
    bool with_sdc = true;

    // Builds the FAC block for a position in the super frame. Starts from random bytes, then
    // overwrites the channel parameters held in the first three bytes, so fields the modulator has
    // no use for still vary and must come through the round trip unchanged.
    Bytes fac_bytes(int pos)
    {
        const bool e = c.mode == 4;
        Bytes f(e ? 15 : 9);
        for (auto& b : f)
            b = static_cast<uint8_t>(rng());
        // Mode E has four frames but three identity values: positions 0, 1, 2, 3 give 0, 1, 1, 2.
        // The toggle bit, set at position 1 alone, tells the two middle frames apart.
        int identity = pos, toggle = 0;
        if (e) {
            identity = pos == 0 ? 0 : pos == 3 ? 2 : 1;
            toggle = pos == 1;
        }
        // Mode E codes its constellation differently from the configuration: msc_code 3 (16-QAM)
        // is sent as 0, and 4-QAM as 3.
        const int msc = e ? (c.msc_code == 3 ? 0 : 3) : c.msc_code;
        // Fields the modulator reads; the others (services, reconfiguration, the
        // first service bits) keep random values.
        const uint32_t random_bits = (0xFu << 9) | (0x7u << 6) | (1u << 4) | 0xFu;
        // The first three bytes are handled as one 24-bit number with f[0] on top. The mask clears
        // bits 13 to 23 and bit 5, which are filled in below; mode E at position 3 with zero
        // occupancy, for instance, gives 2 << 21 | 1 << 20, so f[0] is 0x50.
        uint32_t ch = (static_cast<uint32_t>(f[0]) << 16 | static_cast<uint32_t>(f[1]) << 8 | f[2]) & random_bits;
        ch |= static_cast<uint32_t>(identity) << 21;
        ch |= static_cast<uint32_t>(e) << 20;
        ch |= static_cast<uint32_t>(c.so) << 17;
        ch |= static_cast<uint32_t>(il_flag) << 16;
        ch |= static_cast<uint32_t>(msc) << 14;
        ch |= static_cast<uint32_t>(c.sdc_mode) << 13;
        ch |= static_cast<uint32_t>(toggle) << 5;
        f[0] = static_cast<uint8_t>(ch >> 16);
        f[1] = static_cast<uint8_t>((ch >> 8) & 0xFF);
        f[2] = static_cast<uint8_t>(ch & 0xFF);
        // 14 x 8 + 4 = 116, so the low half of the last byte never reaches the air. Clearing it
        // lets the test compare whole bytes with the zero-padded block the receiver returns.
        if (e)
            f[14] &= 0xF0;  // 116 bits are sent
        return f;
    }

    // Stream lengths: part A in streams 0 and 1, part B in 1..3, the sum a fill of
    // the capacity.
    void plan_lengths(int hprot = 0)
    {
        const int cells = drm_spectra[c.mode][c.so].n_mux;
        if (c.msc_code == 1 || c.msc_code == 2) {
            // Stream 0 is the very strongly protected part.
            c.len_a[0] = hprot << 10;
            c.len_a[1] = cells / 80;
            int n1 = 0;
            // Part A must be set before this call, because the split between the two parts, and
            // with it the capacity, depends on the part A lengths. The result is in bits, hence
            // the division by 8.
            const int cap = drm_rx_msc_capacity(c, &n1) / 8 - c.len_a[1];
            c.len_b[0] = drm_rx_vspp_capacity(c) / 8 * fill / 100;
            const int b = cap * fill / 100;
            c.len_b[1] = b / 3;
            c.len_b[2] = b / 3;
            // The last stream takes the remainder of the division so that the sum is exact: 100
            // bytes become 33, 33 and 34.
            c.len_b[3] = b - 2 * (b / 3);
            return;
        }
        c.len_a[0] = cells / 60;
        c.len_a[1] = cells / 90;
        int n1 = 0;
        const int cap = drm_rx_msc_capacity(c, &n1) / 8 - c.len_a[0] - c.len_a[1];
        const int b = cap * fill / 100;
        c.len_b[1] = b / 3;
        c.len_b[2] = b / 3;
        c.len_b[3] = b - 2 * (b / 3);
    }

    // Builds the next frame's write and steps the position, wrapping at the end of the super
    // frame. The item order matters to the tests that patch bytes by offset: robm takes bytes 0 to
    // 8, fac_ starts at 9, and the last non-empty stream ends the write.
    DrmTxFrame next()
    {
        DrmTxFrame t;
        Bytes& w = t.write;
        put_item(w, "robm", 8, {static_cast<uint8_t>(c.mode)});
        t.fac = fac_bytes(frame);
        put_item(w, "fac_", c.mode == 4 ? 120 : 72, t.fac);
        if (frame == 0 && with_sdc) {
            // The first 4 bits of the SDC block are not part of the coded data, so a capacity of
            // 100 bits takes (100 + 4) / 8 = 13 bytes. A combination without a valid spectrum gets
            // a fixed 3 bytes instead of a computed capacity.
            const int len = drm_spectra[c.mode][c.so].valid ? std::min(210, (drm_rx_sdc_capacity(c) + 4) / 8) : 3;
            t.sdc.resize(len);
            for (auto& b : t.sdc)
                b = static_cast<uint8_t>(rng());
            put_item(w, "sdc_", 8 * len, t.sdc);
        }
        // The protection levels come first, then three bytes per stream holding two 12-bit
        // lengths: part A 0x123 and part B 0x456 are written as 12 34 56. That makes 1 + 4 x 3 =
        // 13 bytes.
        Bytes sdci = {static_cast<uint8_t>(c.prot_a << 2 | c.prot_b)};
        for (int k = 0; k < 4; ++k) {
            sdci.push_back(static_cast<uint8_t>(c.len_a[k] >> 4));
            sdci.push_back(static_cast<uint8_t>((c.len_a[k] & 15) << 4 | c.len_b[k] >> 8));
            sdci.push_back(static_cast<uint8_t>(c.len_b[k]));
        }
        put_item(w, "sdci", 8 * 13, sdci);
        for (int k = 0; k < 4; ++k) {
            // Stream 0 of a hierarchical mode is as long as its part B alone; adding len_a[0]
            // would count the protection level as bytes.
            const bool vspp = k == 0 && (c.msc_code == 1 || c.msc_code == 2);
            const int n = vspp ? c.len_b[0] : c.len_a[k] + c.len_b[k];
            // An empty stream gets no item at all.
            if (!n)
                continue;
            t.streams[k].resize(n);
            for (auto& b : t.streams[k])
                b = static_cast<uint8_t>(rng());
            static const char* kNames[4] = {"str0", "str1", "str2", "str3"};
            put_item(w, kNames[k], 8 * n, t.streams[k]);
        }
        frame = (frame + 1) % drm_modes[c.mode].frames;
        return t;
    }
};

// Owns one modulator handle and the records of its callbacks. Calling open again closes the
// previous handle and clears the records, so one test can run many configurations in a loop.
class DrmModTest : public ::testing::Test {
protected:
    void open(const DrmRxConfig& c, int zero_prefill = 0, int window = 0, int format = SIGMD_FMT_CF32)
    {
        close();
        m_out.clear();
        m_lengths.clear();
        m_errors.clear();
        sigmd_mod_default_params(&drm_modulator, &m_params);
        m_params.h.output_format = format;
        m_params.h.level = 1000.0f;
        m_params.oversampling = c.oversampling;
        m_params.zero_prefill = zero_prefill;
        m_params.window_len = window;
        m_params.spectral_inversion = c.inversion;
        m_params.h.opaque = this;
        // Called with a length in bytes. The lengths are kept for any output format, the samples
        // only for CF32, where one complex sample is 8 bytes.
        m_params.h.write_cb = [](void* o, const void* data, int length, const void*) {
            auto* self = static_cast<DrmModTest*>(o);
            self->m_lengths.push_back(length);
            if (self->m_params.h.output_format == SIGMD_FMT_CF32) {
                const auto* cfp = static_cast<const std::complex<float>*>(data);
                self->m_out.insert(self->m_out.end(), cfp, cfp + length / 8);
            }
        };
        m_params.error_opaque = this;
        m_params.error_cb = [](void* o, const char* text) { static_cast<DrmModTest*>(o)->m_errors.emplace_back(text); };
        m_handle = sigmd_mod_open(&drm_modulator, &m_params);
        ASSERT_NE(m_handle, nullptr);
    }

    // Can be called repeatedly: the handle is cleared after closing, so TearDown and a later open
    // find nothing to close twice.
    void close()
    {
        if (m_handle)
            sigmd_mod_close(m_handle);
        m_handle = nullptr;
    }

    void TearDown() override { close(); }

    // Expects the whole buffer to be consumed even when the frame is refused; refusals show up in
    // m_errors and m_lengths, not in the return value.
    void write(const Bytes& b) { EXPECT_EQ(sigmd_mod_write(m_handle, 0, b.data(), int(b.size())), int(b.size())); }

    // Reads the modulator's input counter, which the tag tests compare with the size of a refused
    // write.
    uint64_t skipped() { return drm_modulator.input_count(m_handle->instance, 0); }

    drm_mod_params m_params{};
    sigmd_mod_handle* m_handle = nullptr;
    std::vector<std::complex<float>> m_out;
    std::vector<int> m_lengths;
    std::vector<std::string> m_errors;
};

// Puts the stream bytes in the order in which the MSC carries them: part A of streams 0 to 3, then
// part B of streams 0 to 3. With part A lengths 10 and 5 and streams of 10 and 20 bytes, the
// result is 10 bytes of stream 0, 5 of stream 1, then the other 15 of stream 1.
Bytes msc_of(const DrmTxFrame& t, const DrmRxConfig& c)
{
    Bytes out;
    const bool hm = c.msc_code == 1 || c.msc_code == 2;
    // The hierarchical modes send stream 0 ahead of everything else. The remaining streams follow
    // the ordinary order, so the function calls itself once with stream 0 emptied and a
    // non-hierarchical code, which ends the recursion.
    if (hm) {
        out = t.streams[0];
        DrmRxConfig spp = c;
        spp.len_a[0] = 0;
        spp.msc_code = 0;
        DrmTxFrame rest = t;
        rest.streams[0].clear();
        const Bytes tail = msc_of(rest, spp);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
    // The minimum keeps the copy inside a stream that is shorter than its part A length, for
    // example an empty one.
    for (int k = 0; k < 4; ++k)
        out.insert(out.end(), t.streams[k].begin(), t.streams[k].begin() + std::min<size_t>(c.len_a[k], t.streams[k].size()));
    for (int k = 0; k < 4; ++k)
        if (t.streams[k].size() > static_cast<size_t>(c.len_a[k]))
            out.insert(out.end(), t.streams[k].begin() + c.len_a[k], t.streams[k].end());
    return out;
}

// Shifts the block left by half a byte and leaves the last 4 bits zero: AB CD becomes BC D0. The
// size stays that of the sent block.
Bytes sdc_bits_of(const DrmTxFrame& t)
{
    // The SDC without its first 4 bits.
    Bytes out(t.sdc.size(), 0);
    for (size_t i = 0; i + 4 < 8 * t.sdc.size(); ++i) {
        const size_t j = i + 4;
        out[i >> 3] |= static_cast<uint8_t>(((t.sdc[j >> 3] >> (7 - (j & 7))) & 1) << (7 - (i & 7)));
    }
    return out;
}

struct ModeCase {
    int mode, so, os, msc, il_flag, sdc_mode, prot_a, prot_b;
    int zero_prefill;
    // Both axes carry this noise, so the cell signal-to-noise ratio is 1 / (2 x sigma^2): 0.07
    // gives about 102, or 20 dB, and 0.25 gives 8, or 9 dB.
    float noise;  // per-axis sigma on unit cells, 0 for none
    int hprot = 0;  // hierarchical modes: the VSPP protection level
    bool inversion = false;
};

const ModeCase kModeCases[] = {
    {0, 3, 1, 0, 0, 0, 0, 1, 0, 0.0f},  // A, 64-QAM, long interleaving
    {0, 5, 2, 3, 1, 1, 1, 1, 1, 0.0f},  // A, 16-QAM, short, SDC 4-QAM
    {1, 4, 4, 0, 1, 0, 3, 2, 0, 0.0f},  // B, 64-QAM at the highest rates
    {1, 0, 1, 3, 0, 0, 0, 1, 0, 0.0f},
    {2, 3, 1, 3, 0, 1, 1, 0, 1, 0.0f},  // C
    {3, 5, 3, 0, 1, 0, 1, 1, 0, 0.0f},  // D
    {4, 0, 2, 3, 0, 0, 2, 3, 0, 0.0f},  // E, 16-QAM
    {4, 0, 4, 4, 0, 1, 1, 0, 1, 0.0f},  // E, 4-QAM
    {0, 3, 1, 2, 0, 0, 1, 1, 0, 0.0f, 2},  // A, HMsym
    {1, 5, 2, 1, 1, 1, 0, 2, 0, 0.0f, 1},  // B, HMmix
    {2, 5, 1, 1, 0, 0, 3, 3, 1, 0.0f, 3},  // C, HMmix
    {3, 3, 1, 2, 1, 0, 2, 0, 0, 0.0f, 0},  // D, HMsym
    {1, 3, 2, 0, 1, 0, 1, 1, 0, 0.0f, 0, true},  // B, spectrum inverted
    {0, 3, 1, 3, 1, 0, 0, 1, 0, 0.07f},  // noise: about 20 dB per cell
    {4, 0, 2, 4, 0, 0, 0, 0, 0, 0.25f},  // noise: about 9 dB per cell
};

// Runs the full loop for each entry of kModeCases: modulate, optionally add noise, receive,
// compare all three channels.
TEST_F(DrmModTest, ReceiverRecoversFacSdcAndStreams)
{
    for (const ModeCase& mc : kModeCases) {
        SCOPED_TRACE(testing::Message() << "mode " << mc.mode << " so " << mc.so << " os " << mc.os << " msc "
                                        << mc.msc << " noise " << mc.noise);
        Sender tx;
        tx.c.mode = mc.mode;
        tx.c.so = mc.so;
        tx.c.oversampling = mc.os;
        tx.c.msc_code = mc.msc;
        tx.c.sdc_mode = mc.sdc_mode;
        tx.c.prot_a = mc.prot_a;
        tx.c.prot_b = mc.prot_b;
        tx.il_flag = mc.il_flag;
        tx.c.inversion = mc.inversion;
        // The receiver is given the interleaver span in frames, while the FAC carries a flag: 6
        // for mode E whatever the flag, otherwise 1 for the short and 5 for the long interleaver.
        tx.c.depth = mc.mode == 4 ? 6 : mc.il_flag ? 1 : 5;
        tx.fill = 97;
        tx.plan_lengths(mc.hprot);
        open(tx.c, mc.zero_prefill);
        const int per_sf = drm_modes[mc.mode].frames;
        // A frame decodes only when the depth - 1 frames after it were sent too. Three super
        // frames leave 9 - 4 = 5 decodable frames at depth 5 and 12 - 5 = 7 in mode E, at least
        // one super frame either way; depth 1 needs no extra frames.
        const int frames = per_sf * (tx.c.depth > 1 ? 3 : 1);
        std::vector<DrmTxFrame> sent;
        for (int f = 0; f < frames; ++f) {
            sent.push_back(tx.next());
            write(sent.back().write);
        }
        EXPECT_TRUE(m_errors.empty()) << (m_errors.empty() ? "" : m_errors[0]);
        const int symbol_samples = (drm_modes[mc.mode].tu + drm_modes[mc.mode].tg) * mc.os;
        // One output callback is expected per OFDM symbol, guard interval included.
        ASSERT_EQ(m_lengths.size(), static_cast<size_t>(frames * drm_modes[mc.mode].symbols));
        EXPECT_EQ(m_lengths[0], 8 * symbol_samples);
        std::vector<std::complex<float>> rx = m_out;
        if (mc.noise > 0) {
            // Noise relative to the cells: the samples carry cells of RMS level / sqrt(N).
            // A sample sigma s gives a cell sigma s / (sqrt(N) x cell scale).
            std::mt19937 rng(3);
            const drm_spectrum& sp = drm_spectra[mc.mode][mc.so];
            const float scale = 1000.0f * std::sqrt(1.0f / float(sp.k_max - sp.k_min + 1));
            // The receiver sums N samples and divides by N x scale, so the wanted cell noise is
            // multiplied by sqrt(N) x scale to get the sample noise. For 1152 samples and 0.07
            // that is about 2.4 x scale.
            const float sample_sigma = mc.noise * std::sqrt(float(drm_modes[mc.mode].tu * mc.os)) * scale;
            std::normal_distribution<float> nd(0.0f, sample_sigma);
            for (auto& v : rx) {
                const float re = nd(rng), im = nd(rng);
                v += std::complex<float>(re, im);
            }
        }
        // The level has to match the one set in open, since the receiver has no gain control of
        // its own.
        const auto frames_rx = drm_receive(tx.c, rx, 1000.0f);
        ASSERT_EQ(frames_rx.size(), sent.size());
        int decoded = 0;
        for (size_t f = 0; f < sent.size(); ++f) {
            SCOPED_TRACE(f);
            if (mc.noise == 0) {
                EXPECT_EQ(frames_rx[f].reference_errors, 0);
            }
            Bytes fac = sent[f].fac;
            EXPECT_EQ(frames_rx[f].fac, fac);
            if (f % per_sf == 0) {
                // The SDC as sent, then zero padding up to the coded capacity.
                const Bytes want = sdc_bits_of(sent[f]);
                // A fatal check, because the iterators below would run past the end of a shorter
                // block.
                ASSERT_GE(frames_rx[f].sdc.size(), want.size());
                EXPECT_EQ(Bytes(frames_rx[f].sdc.begin(), frames_rx[f].sdc.begin() + want.size()), want);
                EXPECT_TRUE(std::all_of(frames_rx[f].sdc.begin() + want.size(), frames_rx[f].sdc.end(),
                                        [](uint8_t b) { return b == 0; }));
            }
            if (frames_rx[f].msc_decoded) {
                ++decoded;
                const Bytes want = msc_of(sent[f], tx.c);
                size_t first = 0;
                // Finds the first wrong byte, so that a failure reports a position instead of
                // dumping two long vectors. A received block that is too short stops the search
                // early and fails as well.
                while (first < want.size() && first < frames_rx[f].msc.size() && frames_rx[f].msc[first] == want[first])
                    ++first;
                EXPECT_EQ(first, want.size()) << "first difference of " << want.size() << " bytes";
            }
        }
        // Without this, a receiver that marked no frame as decoded would pass.
        EXPECT_GE(decoded, per_sf);
        drm_info info;
        ASSERT_EQ(drm_mod_get_info(m_handle, &info), 0);
        EXPECT_EQ(info.valid, 1);
        EXPECT_EQ(info.robustness_mode, mc.mode);
        EXPECT_EQ(info.spectrum_occupancy, mc.so);
        EXPECT_EQ(info.msc_mode, mc.msc);
        EXPECT_EQ(info.sdc_mode, mc.sdc_mode);
        // Mode E reports 0 whatever flag the FAC carried.
        EXPECT_EQ(info.interleaver_depth, mc.mode == 4 ? 0 : mc.il_flag);
    }
}

TEST_F(DrmModTest, CellLayoutMatchesTheCountTables)
{
    int checked = 0;
    for (int i = 0; i < kDrmLayoutRowCount; ++i) {
        const DrmLayoutRow& r = kDrmLayoutRows[i];
        const std::vector<int> msc = drm_rx_msc_cells_per_symbol(r.mode, r.so, r.frame);
        EXPECT_EQ(msc[r.symbol], r.msc) << r.mode << " " << r.so << " " << r.frame << " " << r.symbol;
        ++checked;
    }
    // Keeps the test from passing on an empty or cut-off table.
    EXPECT_GT(checked, 900);
    // Per super frame: the MSC cells carry M_TF multiplex frames and N_L dummy cells.
    for (int mode = 0; mode < 5; ++mode)
        for (int so = 0; so < 6; ++so) {
            const drm_spectrum& sp = drm_spectra[mode][so];
            if (!sp.valid)
                continue;
            int total = 0;
            for (int f = 0; f < drm_modes[mode].frames; ++f)
                for (int n : drm_rx_msc_cells_per_symbol(mode, so, f))
                    total += n;
            EXPECT_EQ(total, drm_modes[mode].frames * sp.n_mux + sp.n_l) << mode << " " << so;
        }
}

// Each case changes one good mode A frame in one place and expects exactly one message and no
// samples. The counted flag separates two kinds of refusal: with it, the input counter must equal
// the size of the write; without it, the counter must stay at zero.
TEST_F(DrmModTest, TagItemsAreCheckedWithTheirMessages)
{
    Sender tx;
    tx.c.mode = 0;
    tx.c.so = 3;
    tx.plan_lengths();
    const Bytes good = tx.next().write;
    const size_t fac_at = 9;  // "robm" item is 9 bytes
    struct Case {
        const char* what;
        Bytes write;
        std::string message;
        bool counted;
    };
    std::vector<Case> cases;
    cases.push_back({"seven bytes", Bytes(good.begin(), good.begin() + 7), "robm tag not present", true});
    {
        Bytes w = good;
        w[fac_at + 7] = 80;  // fac_ of 80 bits
        // Adds the tenth byte that the enlarged length promises, so the items behind it stay
        // aligned and the length itself is the sole fault.
        w.insert(w.begin() + fac_at + 8 + 9, 1, 0);
        cases.push_back({"fac of 80 bits", w, "invalid fac_ tag_len (80)", true});
    }
    {
        Bytes w = good;
        put_item(w, "str1", 8, {1});
        cases.push_back({"second str1", w, "duplicate stream #1", true});
    }
    {
        Bytes w = good;
        w[8] = 5;
        cases.push_back({"robm 5", w, "invalid robustness value (5)", true});
    }
    {
        Bytes w = good;
        // Claims 0xFFFFFFF8 / 8 = 536870911 bytes with none following.
        put_item(w, "xxxx", 0xFFFFFFF8u, {});
        cases.push_back({"length near 2^32", w, "buffer overrun", true});
    }
    {
        // Drops the 9-byte robm and the 17-byte fac_ items and puts robm at the end. The expected
        // message is about the FAC, so robm must be found although it is not the first item.
        Bytes w(good.begin() + fac_at + 17, good.end());
        put_item(w, "robm", 8, {0});
        cases.push_back({"no fac", w, "FAC must be present", true});
    }
    {
        Bytes w(good.begin(), good.begin() + fac_at);
        // 120 bits is a legal FAC length in itself, since mode E uses it; the frame fails because
        // mode A needs 9 bytes.
        put_item(w, "fac_", 120, Bytes(15, 0));
        cases.push_back({"mode A with a long FAC", w, "unexpected FAC length (15 bytes, expected=9)", true});
    }
    {
        Bytes w = good;
        // The item's header is 8 bytes, so this is the first FAC byte; its bit 4 is bit 20 of the
        // channel parameters, the one that marks mode E.
        w[fac_at + 8] |= 0x10;  // RM flag
        cases.push_back({"RM flag in mode A", w, "rm_flag not consistent with robustness mode", false});
    }
    {
        // The last item, str3, one byte short.
        const Bytes v(good.end() - static_cast<long>(tx.c.len_b[3]), good.end() - 1);
        // Removes the last item together with its 8-byte header, then appends it again with the
        // shortened value. Its length has no part A share, so len_b[3] is the whole stream.
        Bytes w(good.begin(), good.end() - static_cast<long>(tx.c.len_b[3]) - 8);
        put_item(w, "str3", 8 * static_cast<uint32_t>(v.size()), v);
        cases.push_back({"short stream", w,
                         "stream #3 length inconsistent with SDCI (" + std::to_string(v.size()) + " expected=" +
                             std::to_string(tx.c.len_b[3]) + ")",
                         false});
    }
    {
        Bytes w = good;
        put_item(w, "sdci", 40, Bytes(5, 0));  // (bytes - 1) not a multiple of 3
        cases.push_back({"sdci of 5 bytes", w, "invalid sdci tag_len (40)", true});
    }
    {
        Bytes w = good;
        put_item(w, "sdc_", 12, Bytes(2, 0));
        cases.push_back({"sdc_ of 12 bits", w, "invalid sdc_ tag_len (12)", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(tx.c);
        write(c.write);
        ASSERT_EQ(m_errors.size(), 1u);
        EXPECT_EQ(m_errors[0], c.message);
        EXPECT_EQ(skipped(), c.counted ? c.write.size() : 0u);
        EXPECT_TRUE(m_lengths.empty());
    }
    // Trailing bytes that make no item header are ignored.
    open(tx.c);
    Bytes w = good;
    // Five bytes are fewer than the 8 an item header needs. The frame must still produce its 15
    // symbols.
    w.insert(w.end(), {1, 2, 3, 4, 5});
    write(w);
    EXPECT_TRUE(m_errors.empty());
    EXPECT_EQ(m_lengths.size(), 15u);
}

TEST_F(DrmModTest, HierarchicalStreamZeroMustMatchItsPartB)
{
    Sender tx;
    tx.c.mode = 0;
    tx.c.so = 3;
    tx.c.msc_code = 2;
    tx.plan_lengths(1);
    Bytes w = tx.next().write;
    // str0, the very strongly protected part, one byte short of the SDCI's part B.
    static const char kStr0[] = "str0";
    const size_t at = static_cast<size_t>(std::search(w.begin(), w.end(), kStr0, kStr0 + 4) - w.begin());
    const int len = tx.c.len_b[0];
    const uint32_t bits = 8u * static_cast<uint32_t>(len - 1);
    // Rewrites the big-endian length field behind the name, and the erase below drops the last
    // value byte, so the items that follow still parse and the length check is reached.
    for (int i = 0; i < 4; ++i)
        w[at + 4 + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
    w.erase(w.begin() + static_cast<long>(at + 8 + len - 1));
    open(tx.c);
    write(w);
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], "stream #0 length inconsistent with SDCI (" + std::to_string(len - 1) +
                               " expected=" + std::to_string(len) + ")");
    EXPECT_TRUE(m_lengths.empty());
}

// Checks the limits that depend on mode, occupancy and constellation. Opening succeeds in each
// case; the refusal comes with the first frame, when the mode becomes known.
TEST_F(DrmModTest, FrameChecksAndRefusals)
{
    struct Case {
        const char* what;
        int mode, so, msc, prot_a, prot_b, os, window;
        std::string message;  // empty: accepted
    } cases[] = {
        {"mode B occupancy 4", 1, 4, 0, 0, 0, 1, 0, ""},
        {"mode C occupancy 0", 2, 0, 0, 0, 0, 1, 0, "invalid spectrum_occupancy"},
        {"mode A 16-QAM part A level 2", 0, 3, 3, 2, 0, 1, 0, "invalid part A protection level (2)"},
        {"mode E 16-QAM part A level 2", 4, 0, 3, 2, 0, 2, 0, ""},
        {"mode E at oversampling 1", 4, 0, 3, 0, 0, 1, 0, "robustness mode E needs oversampling of at least 2"},
        {"window beyond the guard", 0, 3, 0, 0, 0, 1, 129, "window_len too long (129, guard=128)"},
        {"window at the guard", 0, 3, 0, 0, 0, 1, 128, ""},
        {"mode A 16-QAM part B level 2", 0, 3, 3, 0, 2, 1, 0, "invalid part B protection level (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sender tx;
        tx.c.mode = c.mode;
        tx.c.so = c.so;
        tx.c.msc_code = c.msc;
        tx.c.prot_a = c.prot_a;
        tx.c.prot_b = c.prot_b;
        tx.c.oversampling = c.os;
        // Capacities are not asked for when the combination has no spectrum; the lengths then keep
        // their defaults, as the frame is expected to be refused earlier.
        if (drm_spectra[c.mode][c.so].valid)
            tx.plan_lengths();
        open(tx.c, 0, c.window);
        write(tx.next().write);
        if (c.message.empty()) {
            EXPECT_TRUE(m_errors.empty()) << (m_errors.empty() ? "" : m_errors[0]);
            EXPECT_EQ(m_lengths.size(), static_cast<size_t>(drm_modes[c.mode].symbols));
        } else {
            ASSERT_EQ(m_errors.size(), 1u);
            EXPECT_EQ(m_errors[0], c.message);
            EXPECT_TRUE(m_lengths.empty());
        }
    }
}

TEST_F(DrmModTest, DataSizesPaddingAndOverflow)
{
    Sender tx;
    tx.c.mode = 0;
    tx.c.so = 3;
    // Less data than the capacity is padded and decodes.
    tx.fill = 50;
    tx.plan_lengths();
    tx.il_flag = 1;
    tx.c.depth = 1;
    open(tx.c);
    std::vector<DrmTxFrame> sf;
    for (int f = 0; f < 3; ++f) {
        sf.push_back(tx.next());
        write(sf.back().write);
    }
    ASSERT_TRUE(m_errors.empty());
    const auto rx = drm_receive(tx.c, m_out, 1000.0f);
    ASSERT_EQ(rx.size(), 3u);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(rx[f].msc, msc_of(sf[f], tx.c));
    // More than the capacity.
    Sender big = tx;
    // Scales part B to 103 percent of its room, while part A stays as planned.
    big.fill = 103;
    big.frame = 0;
    big.plan_lengths();
    open(big.c);
    write(big.next().write);
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], "invalid MSC data length");
    // Part A so large that N1 reaches N_MUX - 19.
    Sender wide = tx;
    wide.frame = 0;
    // Three eighths of a byte per cell is 3 bits per cell, so part A alone claims nearly all the
    // cells and leaves too few for part B.
    wide.c.len_a[0] = drm_spectra[0][3].n_mux * 3 / 8;
    wide.c.len_a[1] = 0;
    for (int k = 1; k < 4; ++k)
        wide.c.len_b[k] = 0;
    open(wide.c);
    write(wide.next().write);
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], "N1 is too large");
    // Frame 0 without its SDC.
    Sender nosdc = tx;
    nosdc.frame = 0;
    nosdc.with_sdc = false;
    open(nosdc.c);
    write(nosdc.next().write);
    ASSERT_EQ(m_errors.size(), 1u);
    EXPECT_EQ(m_errors[0], "invalid SDC length");
    EXPECT_TRUE(m_lengths.empty());
}

// Output starts only at frame 0 of a super frame. Starting at frame 1 loses frames 1 and 2, each
// with a message, and the third write, which wraps to 0, is the first to give samples.
TEST_F(DrmModTest, FrameNumbersResynchroniseAndModeChangesRestart)
{
    Sender tx;
    tx.c.mode = 0;
    tx.c.so = 3;
    tx.plan_lengths();
    open(tx.c);
    tx.frame = 1;
    write(tx.next().write);
    write(tx.next().write);
    ASSERT_EQ(m_errors.size(), 2u);
    EXPECT_EQ(m_errors[0], "unexpected frame number (1 expected=0): skipping");
    EXPECT_EQ(m_errors[1], "unexpected frame number (2 expected=0): skipping");
    EXPECT_TRUE(m_lengths.empty());
    write(tx.next().write);
    EXPECT_EQ(m_lengths.size(), 15u);
    EXPECT_EQ(m_lengths[0], 8 * 1280);
    // Mode B in the middle of a super frame: rebuilt, waits for its frame 0.
    Sender b;
    // The new mode arrives after a single mode A frame. Its frame 1 is refused against an expected
    // 0, which shows that the frame count starts over with the mode.
    b.c.mode = 1;
    b.c.so = 3;
    b.plan_lengths();
    b.frame = 1;
    write(b.next().write);
    EXPECT_EQ(m_lengths.size(), 15u);
    EXPECT_EQ(m_errors.back(), "unexpected frame number (1 expected=0): skipping");
    b.frame = 0;
    write(b.next().write);
    EXPECT_EQ(m_lengths.size(), 30u);
    EXPECT_EQ(m_lengths.back(), 8 * 1280);
    drm_info info;
    ASSERT_EQ(drm_mod_get_info(m_handle, &info), 0);
    EXPECT_EQ(info.robustness_mode, 1);
}

TEST_F(DrmModTest, ZeroPrefillLeavesUnwrittenCellsEmpty)
{
        for (int zero : {0, 1}) {
        SCOPED_TRACE(zero);
        Sender tx;
        tx.c.mode = 0;
        tx.c.so = 3;
        tx.plan_lengths();
        open(tx.c, zero);
        write(tx.next().write);
        int zeros = 0;
        const int n = 1152;
        // After the SDC symbols: four in five MSC cells come from the memory, so
        // zeroed memory leaves the symbols with well under their full energy.
        for (int s = 2; s < 15; ++s) {
            double e = 0;
            for (int i = 0; i < n; ++i)
                e += std::norm(m_out[static_cast<size_t>(s) * 1280 + 128 + i]);
            // A symbol at full power has an energy near level squared times the sample count, so
            // 0.6 of that separates full symbols from depleted ones. The index skips the 128 guard
            // samples of each 1280-sample symbol.
            zeros += e < 0.6 * 1000.0 * 1000.0 * n;
        }
        if (zero) {
            EXPECT_GT(zeros, 10);
        } else {
            EXPECT_EQ(zeros, 0);
        }
    }
}

// Covers the helpers that need no running modulator: the robustness search must accept an item at
// any byte offset, here 3, and return -1 for value 7 or for an item cut before its value.
TEST_F(DrmModTest, FindRobustnessAndRates)
{
    const Bytes item = {'r', 'o', 'b', 'm', 0, 0, 0, 8, 3};
    EXPECT_EQ(drm_find_robustness(item.data(), 9), 3);
    Bytes bad = item;
    bad[8] = 7;
    EXPECT_EQ(drm_find_robustness(bad.data(), 9), -1);
    EXPECT_EQ(drm_find_robustness(item.data(), 8), -1);
    Bytes later = {1, 2, 3};
    later.insert(later.end(), item.begin(), item.end());
    EXPECT_EQ(drm_find_robustness(later.data(), int(later.size())), 3);
    drm_mod_params p{};
    sigmd_mod_default_params(&drm_modulator, &p);
    EXPECT_EQ(p.h.output_format, SIGMD_FMT_CS16);
    EXPECT_FLOAT_EQ(p.h.level, 5000.0f);
    p.oversampling = 3;
    frac64 r;
    ASSERT_EQ(drm_modulator.sample_rate(&r, &p), 0);
    // Three times the 48 kHz base rate.
    EXPECT_EQ(r.num, 144000);
    EXPECT_EQ(drm_modulator.stream_rate(&r, 1, &p), -1);
    // A negative window is refused.
    p.h.write_cb = [](void*, const void*, int, const void*) {};
    p.window_len = -1;
    EXPECT_EQ(drm_modulator.open(&p), nullptr);
    // A zeroed handle that does not belong to this modulator must be refused, not read.
    sigmd_mod_handle other{};
    drm_info info;
    EXPECT_EQ(drm_mod_get_info(&other, &info), -1);
}

} // namespace
