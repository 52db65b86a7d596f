/*
 * Turns multiplex frames given as tag items into DRM baseband samples. One write carries one
 * frame: drm_mod_write parses and checks it, then drm_modulate_frame codes the FAC, SDC and MSC
 * into cells, interleaves the MSC cells over several frames and passes them through a FIFO to the
 * symbol builder, which calls the output callback once per OFDM symbol. DrmMod keeps the geometry,
 * interleaver, FIFO and expected frame number between writes. Frames must arrive in superframe
 * order, and a change of mode, occupancy or depth starts again at frame 0. A faulty frame is
 * reported and dropped, while the write still returns its length.
 */
#include "drm/drm_enc.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/owned.h"
#include "core/sigmd_assert.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "drm/drm_tables.h"
#include "dsp/fft.h"
#include "dsp/ofdm_output.h"

namespace {

constexpr int kDrmModeE = 4;
// The octal generators are stored with their bits reversed, because the newest input bit enters
// the register at bit 0: 133 octal is 1011011, which read backwards is 1101101, or 0x6D.
constexpr uint8_t kDrmMotherTaps[6] = {0x6D, 0x4F, 0x53, 0x6D, 0x4F, 0x53};  // 133 171 145 133 171 145
// Frames of a superframe do not all take the same number of MSC cells from the FIFO, so part of
// one frame may wait while the next is pushed.
constexpr int kDrmFifoFrames = 2;

// Values 0 to 3 match the two-bit MSC field of the FAC outside mode E. Value 4 lies beyond that
// field and is reached through the mode E mapping in drm_mod_write.
enum DrmMscCode { kDrm64Qam = 0, kDrmHmI = 1, kDrmHmIq = 2, kDrm16Qam = 3, kDrm4Qam = 4 };

// Items of one write.
struct DrmFrame {
    // The pointers refer to the caller's write buffer and must not outlive the write.
    const uint8_t* fac;
    int fac_len;
    const uint8_t* sdc;
    int sdc_len;
    int robm;
    bool has_sdci;
    int prot_a, prot_b;
    int sdci_streams;
    // Byte lengths of parts A and B per stream, 12 bits each; entries from sdci_streams on stay 0.
    int len_a[4], len_b[4];
    const uint8_t* str[4];
    int str_len[4];
    bool has_str[4];
};

// State of one modulator. The owned buffers are released with the object, and those that depend on
// the geometry are created when a frame first needs them.
struct DrmMod {
    int32_t format;
    float level;
    void* opaque;
    sigmd_mod_write_cb write_cb;
    int32_t oversampling;
    int32_t zero_prefill;
    void* error_opaque;
    drm_error_cb error_cb;
    int32_t window_len;
    uint64_t errors;
    // Bytes of writes refused before the RM flag is compared; later refusals show up in errors
    // alone.
    uint64_t discarded;

    // the last FAC that passed the RM check
    int32_t fac_known;
    // Holds the code after the mode E mapping. It is stored before the remaining checks, so it can
    // describe a frame that was then refused.
    int32_t msc_code;
    int32_t sdc_mode;
    int32_t il_flag;

    // geometry
    int32_t mode;  // -1 until a frame is accepted
    int32_t so;
    // Transform and guard length in output samples, oversampling included.
    int32_t n;
    int32_t g;
    sigmd::COwned<fft_context, &fft_end> fft;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fft_in;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fft_out;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fft_scratch;
    sigmd::COwned<uint8_t[], &sigmd_free> out;
    sigmd::COwned<uint8_t[], &sigmd_free> reserved;
    sigmd::COwned<ofdm_output, &ofdm_output_end> stage;
    float cell_scale;
    // Mode E fills all 244 cells, the other modes the first 65.
    sigmd_cf32 fac_cells[244];
    sigmd::COwned<sigmd_cf32[], &sigmd_free> sdc_cells;

    // cell interleaver and FIFO
    int32_t depth;
    // 0 means that no interleaver exists, which makes the next frame build one.
    int32_t n_mux;
    // depth rows of n_mux cells, one row per multiplex frame; slot is the row that the next frame
    // overwrites.
    sigmd::COwned<sigmd_cf32[], &sigmd_free> memory;
    sigmd::COwned<int32_t[], &sigmd_free> cell_perm;
    int32_t slot;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> fifo;
    int32_t fifo_read, fifo_count;
    // Number of the frame expected next within the superframe.
    int32_t frame;

    float amp4[2], amp16[4], amp64[8], amp64h[8];
    sigmd_cf32 phase[1024];
};

const drm_mod_params* drm_params_of(const void* p)
{
    return static_cast<const drm_mod_params*>(p);
}

// Sends the text to the callback, stores it as the last error and counts it. It does not stop
// anything, so each caller has to leave the frame itself. Texts over 127 characters are cut.
void drm_report_error(DrmMod* s, const char* fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (s->error_cb)
        s->error_cb(s->error_opaque, text);
    // the frame is dropped, the write goes on: the text is also the thread's last error
    sigmd_fail(SIGMD_E_PARAM, "data", "%s", text);
    ++s->errors;
}

// ---------------------------------------------------------------------------
// Coding helpers; bits travel one per byte.

std::vector<uint8_t> drm_unpack_bits(const uint8_t* data, int bits)
{
    // Most significant bit first: 0xA0 becomes 1, 0, 1, 0, 0, 0, 0, 0. The count need not fill the
    // last byte; 116 bits read 15 bytes and ignore the last four bits.
    std::vector<uint8_t> out(static_cast<size_t>(bits));
    for (int i = 0; i < bits; ++i)
        out[i] = (data[i >> 3] >> (7 - (i & 7))) & 1;
    return out;
}

// XORs the bits with a shift register sequence that starts from all ones on each call, so every
// block is dispersed on its own. The sequence begins 0, 0, 0, 0, 0, 1.
void drm_disperse(uint8_t* bits, int n)
{
    unsigned reg = 0x1FF;
    for (int i = 0; i < n; ++i) {
        const unsigned b = ((reg >> 8) ^ (reg >> 4)) & 1;
        reg = ((reg << 1) | b) & 0x1FF;
        bits[i] ^= static_cast<uint8_t>(b);
    }
}

// Output element i = input element P(i).
std::vector<int> drm_permutation(int n, int t0)
{
    std::vector<int> p(static_cast<size_t>(n));
    if (n == 0)
        return p;
    // Steps through the numbers below s, the smallest power of two not under n, and skips those
    // that are n or more. For n = 10 and t0 = 5, s is 16 and q is 3, which gives 0, 3, 2, 4, 7, 6,
    // 1, 8, 5, 9.
    int s = 1;
    while (s < n)
        s <<= 1;
    const int q = s / 4 - 1;
    p[0] = 0;
    int prev = 0;
    for (int i = 1; i < n; ++i) {
        // Ends because the recurrence comes back to values below n; t0 has to make it visit all of
        // them, as t0 = 1 modulo 4 does when q is odd. Otherwise values would repeat.
        do
            prev = (t0 * prev + q) % s;
        while (prev >= n);
        p[i] = prev;
    }
    return p;
}

void drm_bit_interleave(uint8_t* bits, int n, int t0)
{
    // A t0 of 0 selects no interleaving for the level.
    if (t0 == 0 || n == 0)
        return;
    const std::vector<int> p = drm_permutation(n, t0);
    // The copy is needed because each output may read a position that an earlier step has already
    // overwritten.
    std::vector<uint8_t> in(bits, bits + n);
    for (int i = 0; i < n; ++i)
        bits[i] = in[p[i]];
}

// Convolutional encoder with six outputs per input bit, thinned by puncturing. state holds the
// last six bits and survives between encode calls, so part B continues the code that part A began;
// tail must come last.
struct DrmConv {
    unsigned state = 0;

    void step(int bit, uint8_t* outs)
    {
        const unsigned w = ((state << 1) | static_cast<unsigned>(bit)) & 0x7F;
        // Each output is the parity of the tapped bits. From state 0 an input of 1 gives w = 1,
        // and since all taps include bit 0, all six outputs are 1.
        for (int b = 0; b < 6; ++b)
            outs[b] = static_cast<uint8_t>(__builtin_popcount(w & kDrmMotherTaps[b]) & 1);
        state = w & 0x3F;
    }

    // n input bits at a rate; appends the sent bits.
    void encode(const uint8_t* in, int n, int rate, std::vector<uint8_t>& out)
    {
        const drm_puncture& p = drm_punctures[rate];
        uint8_t o[6];
        for (int i = 0; i < n; ++i) {
            step(in[i], o);
            // The puncturing column restarts at 0 on each call, although the register state
            // carries on.
            const int j = i % p.rx;
            for (int b = 0; b < 6; ++b)
                if (p.bits[b][j])
                    out.push_back(o[b]);
        }
    }

    // Six zero bits bring the register back to 0. r_p picks a pattern that sends 12 + r_p bits,
    // which fills the space that whole puncturing periods of part B leave over.
    void tail(int r_p, std::vector<uint8_t>& out)
    {
        uint8_t o[6];
        for (int j = 0; j < 6; ++j) {
            step(0, o);
            for (int b = 0; b < 6; ++b)
                if (drm_tail_patterns[r_p][b][j])
                    out.push_back(o[b]);
        }
    }
};

// How one coding level splits its input between the two protection parts; r_p is the rest handed
// to the tail.
struct DrmLevelPlan {
    int rate_a, rate_b;
    int bits_a, bits_b;  // input bits of each part
    int r_p;
    int t0;
};

// Standard mapping of P levels over n1 + n2 cells; false when the data is longer than
// the capacity. data holds the bits (padded and dispersed here).
bool drm_encode_sm(const DrmMod* s, sigmd_cf32* cells, std::vector<uint8_t> data, int levels, const int* rates_a,
                   const int* rates_b, const int* t0, int n1, int n2)
{
    DrmLevelPlan plan[3];
    int l_mux = 0;
    for (int p = 0; p < levels; ++p) {
        const drm_puncture& a = drm_punctures[rates_a[p]];
        const drm_puncture& b = drm_punctures[rates_b[p]];
        plan[p].rate_a = rates_a[p];
        plan[p].rate_b = rates_b[p];
        plan[p].bits_a = 2 * n1 * a.rx / a.ry;
        // Reserves 12 coded bits for the tail and uses whole puncturing periods. With n2 = 100 and
        // rate 2/3, 188 / 3 gives 62 periods, so 124 input bits and r_p = 2: 186 coded bits plus a
        // tail of 14 make the 200 needed.
        plan[p].bits_b = b.rx * ((2 * n2 - 12) / b.ry);
        plan[p].r_p = (2 * n2 - 12) % b.ry;
        plan[p].t0 = t0[p];
        l_mux += plan[p].bits_a + plan[p].bits_b;
    }
    if (static_cast<int>(data.size()) > l_mux)
        return false;
    // Padding comes before dispersal, so the filler zeros are scrambled as well.
    data.resize(static_cast<size_t>(l_mux), 0);
    drm_disperse(data.data(), l_mux);
    std::vector<uint8_t> coded[3];
    int at = 0;
    DrmConv conv[3];
    // The input order is part A of all levels, then part B of all levels. Hence each level needs
    // its own encoder, whose state waits between the two loops.
    for (int p = 0; p < levels; ++p) {
        conv[p].encode(data.data() + at, plan[p].bits_a, plan[p].rate_a, coded[p]);
        at += plan[p].bits_a;
    }
    for (int p = 0; p < levels; ++p) {
        conv[p].encode(data.data() + at, plan[p].bits_b, plan[p].rate_b, coded[p]);
        at += plan[p].bits_b;
        conv[p].tail(plan[p].r_p, coded[p]);
        sigmd_assert(static_cast<int>(coded[p].size()) == 2 * (n1 + n2));
        // The parts are interleaved separately, so that bits of part A stay within the first n1
        // cells.
        drm_bit_interleave(coded[p].data(), 2 * n1, plan[p].t0);
        drm_bit_interleave(coded[p].data() + 2 * n1, 2 * n2, plan[p].t0);
    }
    sigmd_assert(at == l_mux);
    const float* amp = levels == 3 ? s->amp64 : levels == 2 ? s->amp16 : s->amp4;
    for (int i = 0; i < n1 + n2; ++i) {
        int re = 0, im = 0;
        for (int p = 0; p < levels; ++p) {
            // Level p supplies bit p of the amplitude index. In 16-QAM, level 0 = 1 and level 1 =
            // 0 give index 1, an amplitude of 1 / sqrt(10).
            re |= coded[p][2 * i] << p;
            im |= coded[p][2 * i + 1] << p;
        }
        cells[i] = {amp[re], amp[im]};
    }
    return true;
}


// Hierarchical 64-QAM (scheme 0 HMsym, 1 HMmix): the very strongly protected part
// over all cells and the SPP rows; false when either part exceeds its capacity.
bool drm_encode_hm(const DrmMod* s, sigmd_cf32* cells, std::vector<uint8_t> vspp, std::vector<uint8_t> spp, int scheme,
                   int hprot, int prot_a, int prot_b, int n1, int n2)
{
    const drm_hm_row* rows = drm_hm_rows[scheme];
    const int count = drm_hm_row_count[scheme];
    const drm_hm_rates& ra = scheme ? drm_msc_hmmix[prot_a] : drm_msc_hmsym[prot_a];
    const drm_hm_rates& rb = scheme ? drm_msc_hmmix[prot_b] : drm_msc_hmsym[prot_b];
    struct Plan {
        int rate_a, rate_b, bits_a, bits_b, r_p;
    } plan[6];
    int l_vspp = 0, l_spp = 0;
    for (int r = 0; r < count; ++r) {
        const drm_hm_row& row = rows[r];
        // A very strongly protected row has one rate over all n1 + n2 cells and therefore no part
        // A bits. row.f is the number of coded bits it contributes per cell.
        if (row.vspp) {
            const drm_puncture& p = drm_punctures[drm_msc_vspp[hprot]];
            const int l = row.f * (n1 + n2) - 12;
            plan[r] = {drm_msc_vspp[hprot], drm_msc_vspp[hprot], 0, p.rx * (l / p.ry), l % p.ry};
            l_vspp += plan[r].bits_b;
            continue;
        }
        // rate_col counts from 1.
        const int ia = ra.rate[row.rate_col - 1], ib = rb.rate[row.rate_col - 1];
        const drm_puncture& a = drm_punctures[ia];
        const drm_puncture& b = drm_punctures[ib];
        const int l = row.f * n2 - 12;
        plan[r] = {ia, ib, row.f * n1 * a.rx / a.ry, b.rx * (l / b.ry), l % b.ry};
        l_spp += plan[r].bits_a + plan[r].bits_b;
    }
    if (static_cast<int>(vspp.size()) > l_vspp || static_cast<int>(spp.size()) > l_spp)
        return false;
    vspp.resize(static_cast<size_t>(l_vspp), 0);
    spp.resize(static_cast<size_t>(l_spp), 0);
    // The two parts are dispersed separately, each from a fresh register.
    drm_disperse(vspp.data(), l_vspp);
    drm_disperse(spp.data(), l_spp);
    std::vector<uint8_t> coded[6];
    DrmConv conv[6];
    int at = 0;
    // As in the standard mapping, the part A bits of all SPP rows come before the first part B
    // bit.
    for (int r = 0; r < count; ++r)
        if (!rows[r].vspp) {
            conv[r].encode(spp.data() + at, plan[r].bits_a, plan[r].rate_a, coded[r]);
            at += plan[r].bits_a;
        }
    for (int r = 0; r < count; ++r) {
        if (rows[r].vspp) {
            conv[r].encode(vspp.data(), plan[r].bits_b, plan[r].rate_b, coded[r]);
        } else {
            conv[r].encode(spp.data() + at, plan[r].bits_b, plan[r].rate_b, coded[r]);
            at += plan[r].bits_b;
        }
        conv[r].tail(plan[r].r_p, coded[r]);
        sigmd_assert(static_cast<int>(coded[r].size()) == rows[r].f * (n1 + n2));
        drm_bit_interleave(coded[r].data(), rows[r].f * n1, rows[r].t0);
        drm_bit_interleave(coded[r].data() + rows[r].f * n1, rows[r].f * n2, rows[r].t0);
    }
    sigmd_assert(at == l_spp);
    // Scheme 0 uses the hierarchical amplitudes on both axes; scheme 1 keeps them for the real
    // axis and takes plain 64-QAM amplitudes for the imaginary one.
    const float* im_amp = scheme ? s->amp64 : s->amp64h;
    for (int i = 0; i < n1 + n2; ++i) {
        int re = 0, im = 0;
        for (int r = 0; r < count; ++r) {
            const drm_hm_row& row = rows[r];
            // Axis 0 spreads a row over both axes, two bits per cell; axis 1 feeds the real part
            // and the remaining value the imaginary part, one bit per cell.
            if (row.axis == 0) {
                re |= coded[r][2 * i] << row.level;
                im |= coded[r][2 * i + 1] << row.level;
            } else if (row.axis == 1) {
                re |= coded[r][i] << row.level;
            } else {
                im |= coded[r][i] << row.level;
            }
        }
        cells[i] = {s->amp64h[re], im_amp[im]};
    }
    return true;
}

// ---------------------------------------------------------------------------
// Geometry

void drm_free_geometry(DrmMod* s)
{
    s->fft.reset();
    s->fft_in.reset();
    s->fft_out.reset();
    s->fft_scratch.reset();
    s->out.reset();
    s->reserved.reset();
    s->sdc_cells.reset();
}

void drm_free_interleaver(DrmMod* s)
{
    s->memory.reset();
    s->cell_perm.reset();
    s->fifo.reset();
    // The zeros make the comparison in drm_modulate_frame fail, so the next frame rebuilds the
    // interleaver.
    s->n_mux = 0;
    s->depth = 0;
}

bool drm_ofdm_init(DrmMod* s, int mode, int so)
{
    drm_free_geometry(s);
    // Stays -1 until all buffers exist, so after a failed allocation the next frame tries again
    // instead of using half a geometry.
    s->mode = -1;
    const drm_mode_info& m = drm_modes[mode];
    const drm_spectrum& sp = drm_spectra[mode][so];
    s->n = m.tu * s->oversampling;
    s->g = m.tg * s->oversampling;
    s->fft.reset(fft_init(s->n, FFT_FLAG_INVERSE | FFT_FLAG_OUT_OF_PLACE));
    s->fft_in.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * s->n)));
    s->fft_out.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * s->n)));
    s->fft_scratch.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * s->n)));
    // Sized for complex floats, the larger of the two output formats, and for one symbol with its
    // guard interval.
    s->out.reset(static_cast<uint8_t*>(sigmd_malloc(sizeof(sigmd_cf32) * static_cast<size_t>(s->n + s->g))));
    s->reserved.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(s->n))));
    s->sdc_cells.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(sp.n_sdc))));
    if (!s->fft || !s->fft_in || !s->fft_out || !s->fft_scratch || !s->out || !s->reserved || !s->sdc_cells)
        return false;
    // Dividing by the root of the carrier count keeps the output level independent of the
    // bandwidth: 100 carriers scale by level / 10.
    s->cell_scale = s->level * std::sqrt(1.0f / static_cast<float>(sp.k_max - sp.k_min + 1));
    s->mode = mode;
    s->so = so;
    return true;
}

bool drm_interleaver_init(DrmMod* s, int n_mux, int depth)
{
    drm_free_interleaver(s);
    const size_t cells = static_cast<size_t>(depth) * static_cast<size_t>(n_mux);
    s->memory.reset(static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * cells)));
    s->fifo.reset(static_cast<sigmd_cf32*>(
        sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(kDrmFifoFrames) * static_cast<size_t>(n_mux))));
    s->cell_perm.reset(static_cast<int32_t*>(sigmd_malloc(sizeof(int32_t) * static_cast<size_t>(n_mux))));
    if (!s->memory || !s->fifo || !s->cell_perm)
        return false;
    const std::vector<int> perm = drm_permutation(n_mux, drm_cell_t0);
    std::memcpy(s->cell_perm.get(), perm.data(), sizeof(int32_t) * static_cast<size_t>(n_mux));
    // The first depth - 1 frames read rows that no frame has written yet. They get pseudo-random
    // 4-QAM cells here, or stay zero when zero_prefill is set.
    if (!s->zero_prefill) {
        std::vector<uint8_t> bits(2 * cells, 0);
        drm_disperse(bits.data(), static_cast<int>(bits.size()));
        for (size_t i = 0; i < cells; ++i)
            s->memory[i] = {s->amp4[bits[2 * i]], s->amp4[bits[2 * i + 1]]};
    }
    s->n_mux = n_mux;
    s->depth = depth;
    s->slot = 0;
    s->fifo_read = 0;
    s->fifo_count = 0;
    // A new interleaver expects frame 0, so the stream restarts at a superframe boundary.
    s->frame = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Tag items

int drm_tag_len_error(DrmMod* s, const uint8_t* name, uint32_t bits)
{
    // The name comes straight from the input and has no terminator, so it is printed as four
    // characters. The constant result lets callers return it directly.
    drm_report_error(s, "invalid %c%c%c%c tag_len (%d)", name[0], name[1], name[2], name[3], static_cast<int>(bits));
    return -1;
}

// 0, or -1 after reporting why the write is refused.
int drm_parse_tags(DrmMod* s, DrmFrame* f, const uint8_t* data, int length)
{
    std::memset(f, 0, sizeof(*f));
    // Marks the item as absent, since 0 is a valid mode.
    f->robm = -1;
    if (length < 8) {
        drm_report_error(s, "robm tag not present");
        return -1;
    }
    int at = 0;
    // An item has a four-byte name, a big-endian length in bits and then its value. Fewer than 8
    // bytes left at the end are ignored, and so are items with other names.
    while (length - at >= 8) {
        const uint8_t* name = data + at;
        const uint32_t bits = static_cast<uint32_t>(data[at + 4]) << 24 | static_cast<uint32_t>(data[at + 5]) << 16 |
                              static_cast<uint32_t>(data[at + 6]) << 8 | data[at + 7];
        // Rounds up to whole bytes; the 64-bit sum cannot wrap for lengths near the 32-bit limit.
        const uint64_t bytes = (static_cast<uint64_t>(bits) + 7) / 8;
        at += 8;
        // Must precede any use of the value, because the length comes from the input.
        if (bytes > static_cast<uint64_t>(length - at)) {
            drm_report_error(s, "buffer overrun");
            return -1;
        }
        const uint8_t* v = data + at;
        const int n = static_cast<int>(bytes);
        at += n;
        if (!std::memcmp(name, "fac_", 4)) {
            // Accepts the 9 or 15 bytes of either FAC size. Which one fits is decided in
            // drm_mod_write, as robm may come after this item.
            if (bits != 72 && bits != 120)
                return drm_tag_len_error(s, name, bits);
            f->fac = v;
            f->fac_len = n;
        } else if (!std::memcmp(name, "sdc_", 4)) {
            if (bits % 8 || n < 3 || n > 210)
                return drm_tag_len_error(s, name, bits);
            f->sdc = v;
            f->sdc_len = n;
        } else if (!std::memcmp(name, "robm", 4)) {
            if (bits != 8)
                return drm_tag_len_error(s, name, bits);
            if (v[0] > 4) {
                drm_report_error(s, "invalid robustness value (%d)", v[0]);
                return -1;
            }
            f->robm = v[0];
        } else if (!std::memcmp(name, "sdci", 4)) {
            // One protection byte and three bytes per stream, which allows 4, 7, 10 or 13 bytes
            // for one to four streams.
            if (bits % 8 || n < 4 || n > 13 || (n - 1) % 3)
                return drm_tag_len_error(s, name, bits);
            f->has_sdci = true;
            f->prot_a = (v[0] >> 2) & 3;
            f->prot_b = v[0] & 3;
            f->sdci_streams = (n - 1) / 3;
            for (int k = 0; k < f->sdci_streams; ++k) {
                const uint8_t* g = v + 1 + 3 * k;
                // Three bytes hold two 12-bit lengths: 12 34 56 in hex gives 0x123 for part A and
                // 0x456 for part B.
                f->len_a[k] = g[0] << 4 | g[1] >> 4;
                f->len_b[k] = (g[1] & 15) << 8 | g[2];
            }
        } else if (!std::memcmp(name, "str", 3) && name[3] >= '0' && name[3] <= '3') {
            if (bits % 8)
                return drm_tag_len_error(s, name, bits);
            const int k = name[3] - '0';
            // A second copy of a stream is refused, whereas a repeated item of another kind
            // replaces the earlier one.
            if (f->has_str[k]) {
                drm_report_error(s, "duplicate stream #%d", k);
                return -1;
            }
            f->has_str[k] = true;
            f->str[k] = v;
            f->str_len[k] = n;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Symbols

inline sigmd_cf32 drm_scaled(sigmd_cf32 c, float a)
{
    return {c.re * a, c.im * a};
}

// Fills each symbol in order of precedence: unused carriers, frequency, time and gain references,
// then FAC, and finally SDC or MSC cells on what is left. The reserved map records which carriers
// are taken, so reordering the steps would move cells.
void drm_build_frame_symbols(DrmMod* s, int frame_no)
{
    const int mode = s->mode;
    const drm_mode_info& m = drm_modes[mode];
    const drm_spectrum& sp = drm_spectra[mode][s->so];
    const drm_gain_pattern& gp = drm_gain_patterns[mode];
    const float root2 = std::sqrt(2.0f);
    const int mid = s->n / 2;
    int fac_pos = 0, sdc_pos = 0, dummy = 0;
    // Finds the first symbol that carries FAC cells. In frame 0 the symbols before it hold the
    // SDC.
    const int first_fac = [&] {
        for (int sym = 0; sym < m.symbols; ++sym)
            if (drm_fac_index[mode][sym + 1] > drm_fac_index[mode][sym])
                return sym;
        return m.symbols;
    }();
    for (int sym = 0; sym < m.symbols; ++sym) {
        sigmd_cf32* in = s->fft_in.get();
        uint8_t* res = s->reserved.get();
        std::memset(in, 0, sizeof(sigmd_cf32) * static_cast<size_t>(s->n));
        std::memset(res, 0, static_cast<size_t>(s->n));
        auto put = [&](int k, sigmd_cf32 v) {
            in[mid + k] = v;
            res[mid + k] = 1;
        };
        // Element 0 is the number of carriers listed after it. They are marked as taken but keep
        // the value zero.
        for (int i = 1; i <= drm_unused_carriers[mode][0]; ++i)
            res[mid + drm_unused_carriers[mode][i]] = 1;
        for (int i = 0; i < drm_freq_ref_count[mode]; ++i) {
            const drm_ref_cell& c = drm_freq_refs[mode][i];
            int ph = c.phase;
            if (mode == 3 && (sym & 1) && (c.k == 7 || c.k == 21))
                ph = (ph + 512) & 1023;
            put(c.k, drm_scaled(s->phase[ph], root2));
        }
        if (sym == 0)
            for (int i = 0; i < drm_time_ref_count[mode]; ++i) {
                const drm_ref_cell& c = drm_time_refs[mode][i];
                // Where a time reference falls on a frequency reference, the frequency reference
                // stays.
                if (!res[mid + c.k])
                    put(c.k, drm_scaled(s->phase[c.phase], root2));
            }
        const int nn = sym % gp.y, mm = sym / gp.y;
        const int base = gp.k0 + gp.x * nn, period = gp.x * gp.y;
        // Finds the lowest carrier from k_min on that lies on the pattern; the second modulo
        // handles a negative difference. For base 2, k_min -103 and period 20 it gives -98.
        const int first = sp.k_min + ((base - sp.k_min) % period + period) % period;
        for (int k = first; k <= sp.k_max; k += period) {
            if (res[mid + k])
                continue;
            // Signed position in the pattern, counted from base: carrier -98 with base 2 and
            // period 20 gives -5.
            const int p = (k - base) >= 0 ? (k - base) / period : -((base - k) / period);
            int ph;
            if (mode == kDrmModeE) {
                ph = static_cast<int>((static_cast<int64_t>(p) * p * drm_gain_e_r[nn][mm] + p * drm_gain_e_z[nn][mm] +
                                       drm_gain_e_q[nn][mm]) % 1024);
            } else {
                ph = static_cast<int>((4 * drm_gain_z[mode][nn][mm] + static_cast<int64_t>(p) * drm_gain_w[mode][nn][mm] +
                                       static_cast<int64_t>(p) * p * (1 + sym) * drm_gain_q[mode]) % 1024);
            }
            // The remainder of a negative sum is negative in C++, so -24 becomes index 1000.
            ph = (ph + 1024) % 1024;
            // The four carriers listed for the spectrum get amplitude 2 instead of the root of 2,
            // twice the power.
            const bool boosted = k == sp.boosted[0] || k == sp.boosted[1] || k == sp.boosted[2] || k == sp.boosted[3];
            put(k, drm_scaled(s->phase[ph], boosted ? 2.0f : root2));
        }
        // These extra references exist in two symbols of the mode E superframe, on every fourth
        // carrier, and give way to references already placed.
        if (mode == kDrmModeE && ((frame_no == 0 && sym == 4) || (frame_no == 3 && sym == 39)))
            for (int i = 0; i < 54; ++i) {
                const int k = sp.k_min + 4 * i;
                if (!res[mid + k])
                    put(k, s->phase[drm_afs_cells[i][frame_no == 0 ? 1 : 2]]);
            }
        // The index table holds running totals, so the entries of sym and sym + 1 bound the
        // carriers of this symbol.
        for (int i = drm_fac_index[mode][sym]; i < drm_fac_index[mode][sym + 1]; ++i) {
            const int k = drm_fac_carriers[i];
            sigmd_assert(s->reserved[mid + k] == 0);
            put(k, s->fac_cells[fac_pos++]);
        }
        for (int k = sp.k_min; k <= sp.k_max; ++k) {
            if (res[mid + k])
                continue;
            // The free carriers are filled from low to high. SDC cells go first in frame 0;
            // elsewhere the FIFO supplies MSC cells, and alternating filler cells replace them
            // once it is empty.
            if (frame_no == 0 && sym < first_fac) {
                in[mid + k] = s->sdc_cells[sdc_pos++];
            } else if (s->fifo_count) {
                in[mid + k] = s->fifo[s->fifo_read];
                s->fifo_read = (s->fifo_read + 1) % (kDrmFifoFrames * s->n_mux);
                --s->fifo_count;
            } else {
                in[mid + k] = dummy++ & 1 ? sigmd_cf32{1.0f, -1.0f} : sigmd_cf32{1.0f, 1.0f};
            }
            res[mid + k] = 1;
        }
        // Scaling comes after all cells are placed, so the references keep their boost over the
        // data.
        for (int k = sp.k_min; k <= sp.k_max; ++k)
            in[mid + k] = drm_scaled(in[mid + k], s->cell_scale);
        fft_calc(s->fft.get(), s->fft_out.get(), s->fft_in.get(), s->fft_scratch.get());
        const int bytes = ofdm_output_calc(s->stage.get(), s->out.get(), s->fft_out.get(), s->n, s->g);
        // The next symbol reuses this buffer, so the callback must consume the bytes before it
        // returns.
        s->write_cb(s->opaque, s->out.get(), bytes, nullptr);
    }
    // The cell counts must come out exactly: all FAC cells placed, the SDC used up in frame 0, and
    // the FIFO empty after the last frame with fewer filler cells than the superframe has frames.
    sigmd_assert(fac_pos == (mode == kDrmModeE ? 244 : 65));
    sigmd_assert(frame_no != 0 || sdc_pos == sp.n_sdc);
    sigmd_assert(frame_no != m.frames - 1 || (s->fifo_count == 0 && dummy < m.frames));
}

// ---------------------------------------------------------------------------
// Frame

bool drm_msc_rates(DrmMod* s, int prot, int* rates, int* levels, int* ry_lcm)
{
    const drm_level_rates* t = nullptr;
    if (s->mode == kDrmModeE) {
        t = s->msc_code == kDrm16Qam ? &drm_msc_16qam_e[prot] : &drm_msc_4qam_e[prot];
        *levels = s->msc_code == kDrm16Qam ? 2 : 1;
    } else if (s->msc_code == kDrm16Qam) {
        // Outside mode E, 16-QAM has protection levels 0 and 1; the 64-QAM table takes all four
        // values.
        if (prot > 1)
            return false;
        t = &drm_msc_16qam[prot];
        *levels = 2;
    } else {
        t = &drm_msc_64qam[prot];
        *levels = 3;
    }
    for (int p = 0; p < 3; ++p)
        rates[p] = t->rate[p];
    *ry_lcm = t->ry_lcm;
    return true;
}

// Sets one interleaver parameter per level used and leaves the other entries of t0 unset.
void drm_t0(int levels, int* t0)
{
    if (levels == 3)
        for (int p = 0; p < 3; ++p)
            t0[p] = drm_bit_t0_64qam[p];
    else if (levels == 2)
        for (int p = 0; p < 2; ++p)
            t0[p] = drm_bit_t0_16qam[p];
    else
        t0[0] = drm_bit_t0_4qam;
}

// Codes the multiplex frame into its cells; false after a report.
bool drm_encode_data_hm(DrmMod* s, const DrmFrame& f, std::vector<sigmd_cf32>& cells)
{
    const int scheme = s->msc_code == kDrmHmI ? 1 : 0;
    const drm_hm_row* rows = drm_hm_rows[scheme];
    const drm_hm_rates& ra = scheme ? drm_msc_hmmix[f.prot_a] : drm_msc_hmsym[f.prot_a];
    // Stream 0 has no part A in the hierarchical modes, so the top two bits of that length field
    // carry its protection level: 0x800 gives 2.
    const int hprot = f.sdci_streams > 0 ? (f.len_a[0] >> 10) & 3 : 0;
    std::vector<uint8_t> spp_bytes;
    int x = 0;
    // Collects part A of streams 1 to 3 first and part B in the next loop. The pointer sums stay
    // inside the items because drm_mod_write has matched their lengths with the SDCI.
    for (int k = 1; k < 4; ++k) {
        const int a = k < f.sdci_streams ? f.len_a[k] : 0;
        if (f.has_str[k])
            spp_bytes.insert(spp_bytes.end(), f.str[k], f.str[k] + a);
        x += a;
    }
    for (int k = 1; k < 4; ++k) {
        const int a = k < f.sdci_streams ? f.len_a[k] : 0;
        if (f.has_str[k])
            spp_bytes.insert(spp_bytes.end(), f.str[k] + a, f.str[k] + f.str_len[k]);
    }
    // N1 = ceil(8 X / (f RYlcm sum R)) RYlcm over the SPP rows' part-A rates.
    int64_t num = 0, den = 1;
    int per_cell = 0;
    for (int r = 0; r < drm_hm_row_count[scheme]; ++r) {
        if (rows[r].vspp)
            continue;
        per_cell = rows[r].f;
        const drm_puncture& p = drm_punctures[ra.rate[rows[r].rate_col - 1]];
        // Adds rx / ry to the running sum as a fraction, without rounding: 1/2 and then 2/3 give
        // 7/6.
        num = num * p.ry + static_cast<int64_t>(p.rx) * den;
        den *= p.ry;
    }
    const int64_t top = int64_t(8) * x * den, bottom = int64_t(per_cell) * ra.ry_lcm * num;
    const int n1 = static_cast<int>((top + bottom - 1) / bottom) * ra.ry_lcm;
    // Leaves at least 20 cells for part B, which also has to hold the tail bits.
    if (n1 >= s->n_mux - 19) {
        drm_report_error(s, "N1 is too large");
        return false;
    }
    cells.resize(static_cast<size_t>(s->n_mux));
    std::vector<uint8_t> vspp = f.has_str[0] ? drm_unpack_bits(f.str[0], 8 * f.str_len[0]) : std::vector<uint8_t>();
    std::vector<uint8_t> spp = drm_unpack_bits(spp_bytes.data(), 8 * static_cast<int>(spp_bytes.size()));
    if (!drm_encode_hm(s, cells.data(), std::move(vspp), std::move(spp), scheme, hprot, f.prot_a, f.prot_b, n1,
                       s->n_mux - n1)) {
        drm_report_error(s, "invalid MSC data length");
        return false;
    }
    return true;
}

bool drm_encode_data(DrmMod* s, const DrmFrame& f, std::vector<sigmd_cf32>& cells)
{
    if (s->msc_code == kDrmHmI || s->msc_code == kDrmHmIq)
        return drm_encode_data_hm(s, f, cells);
    int rates_a[3], rates_b[3], levels = 0, ry_lcm = 0, ry_unused = 0;
    // drm_mod_write has already checked the part A level, so a failure here concerns part B.
    if (!drm_msc_rates(s, f.prot_a, rates_a, &levels, &ry_lcm) ||
        !drm_msc_rates(s, f.prot_b, rates_b, &levels, &ry_unused)) {
        drm_report_error(s, "invalid part B protection level (%d)", f.prot_b);
        return false;
    }
    std::vector<uint8_t> bytes;
    int x = 0;
    for (int k = 0; k < 4; ++k) {
        const int a = k < f.sdci_streams ? f.len_a[k] : 0;
        if (f.has_str[k])
            bytes.insert(bytes.end(), f.str[k], f.str[k] + a);
        x += a;
    }
    // Part B is whatever follows part A in each stream, appended after all the part A bytes.
    for (int k = 0; k < 4; ++k) {
        const int a = k < f.sdci_streams ? f.len_a[k] : 0;
        if (f.has_str[k])
            bytes.insert(bytes.end(), f.str[k] + a, f.str[k] + f.str_len[k]);
    }
    // N1 = ceil(8 X / (2 RYlcm sum R)) RYlcm, the rate sum as a fraction.
    int64_t num = 0, den = 1;
    for (int p = 0; p < levels; ++p) {
        const drm_puncture& r = drm_punctures[rates_a[p]];
        num = num * r.ry + static_cast<int64_t>(r.rx) * den;
        den *= r.ry;
    }
    // The integer form of the ceiling. For 100 bytes in part A, a rate sum of 7/6 and ry_lcm 6,
    // 4800 / 84 rounds up to 58 and n1 is 348 cells. These hold 812 bits; one step less would hold
    // 798, too few for 800.
    const int64_t top = int64_t(8) * x * den, bottom = int64_t(2) * ry_lcm * num;
    const int n1 = static_cast<int>((top + bottom - 1) / bottom) * ry_lcm;
    if (n1 >= s->n_mux - 19) {
        drm_report_error(s, "N1 is too large");
        return false;
    }
    int t0[3];
    drm_t0(levels, t0);
    cells.resize(static_cast<size_t>(s->n_mux));
    std::vector<uint8_t> bits = drm_unpack_bits(bytes.data(), 8 * static_cast<int>(bytes.size()));
    if (!drm_encode_sm(s, cells.data(), std::move(bits), levels, rates_a, rates_b, t0, n1, s->n_mux - n1)) {
        drm_report_error(s, "invalid MSC data length");
        return false;
    }
    return true;
}

bool drm_encode_sdc(DrmMod* s, const DrmFrame& f)
{
    const drm_spectrum& sp = drm_spectra[s->mode][s->so];
    const drm_sdc_coding& c = drm_sdc_codings[s->mode == kDrmModeE][s->sdc_mode];
    // The SDC is optional while parsing but required in frame 0, the one frame for which this
    // function is called.
    if (!f.sdc) {
        drm_report_error(s, "invalid SDC length");
        return false;
    }
    const int levels = c.qam == 16 ? 2 : 1;
    int t0[3];
    drm_t0(levels, t0);
    std::vector<uint8_t> bits = drm_unpack_bits(f.sdc, 8 * f.sdc_len);
    // The first four bits of the item are not transmitted. At least three bytes are there, as
    // drm_parse_tags has checked.
    bits.erase(bits.begin(), bits.begin() + 4);
    // With n1 = 0 the whole SDC is a single part, so the same rates are passed twice.
    if (!drm_encode_sm(s, s->sdc_cells.get(), std::move(bits), levels, c.rates.rate, c.rates.rate, t0, 0, sp.n_sdc)) {
        drm_report_error(s, "invalid SDC length");
        return false;
    }
    return true;
}

void drm_encode_fac(DrmMod* s, const DrmFrame& f)
{
    const bool e = s->mode == kDrmModeE;
    const int info = e ? 116 : 72, cells = e ? 244 : 65;
    std::vector<uint8_t> bits = drm_unpack_bits(f.fac, info);
    drm_disperse(bits.data(), info);
    // Six zero bits, added after dispersal so that they stay zero, flush the encoder in place of
    // DrmConv::tail. Outside mode E, 72 + 6 bits become the 130 coded bits of 65 cells.
    bits.resize(static_cast<size_t>(info + 6), 0);
    std::vector<uint8_t> coded;
    DrmConv conv;
    conv.encode(bits.data(), info + 6, e ? 1 : 8, coded);
    sigmd_assert(static_cast<int>(coded.size()) == 2 * cells);
    drm_bit_interleave(coded.data(), 2 * cells, drm_fac_t0);
    for (int i = 0; i < cells; ++i)
        s->fac_cells[i] = {s->amp4[coded[2 * i]], s->amp4[coded[2 * i + 1]]};
}

// Takes a checked frame to the output. Settings and buffers come first, then the frame order, then
// coding. Interleaver memory and frame counter change after all coding has succeeded, so a refused
// frame leaves them as they were.
void drm_modulate_frame(DrmMod* s, const DrmFrame& f, int mode, int so, int depth, int frame_no)
{
    const int os = s->oversampling;
    if (os < 1 || os > 16) {
        drm_report_error(s, "invalid oversampling (%d)", os);
        return;
    }
    if (mode == kDrmModeE && os < 2) {
        drm_report_error(s, "robustness mode E needs oversampling of at least 2");
        return;
    }
    // The window must fit into the guard interval of the current mode, which is not known when the
    // modulator is opened.
    if (s->window_len > drm_modes[mode].tg * os) {
        drm_report_error(s, "window_len too long (%d, guard=%d)", s->window_len, drm_modes[mode].tg * os);
        return;
    }
    if (mode != s->mode || so != s->so) {
        if (!drm_ofdm_init(s, mode, so)) {
            drm_report_error(s, "out of memory");
            return;
        }
        // Forces a new interleaver even if the cell count is the same, since old cells and frame
        // position do not belong to the new geometry.
        s->n_mux = 0;
    }
    const int n_mux = drm_spectra[mode][so].n_mux;
    if (n_mux != s->n_mux || depth != s->depth) {
        if (!drm_interleaver_init(s, n_mux, depth)) {
            drm_free_interleaver(s);
            drm_report_error(s, "out of memory");
            return;
        }
    }
    // The counter does not advance on a mismatch, so frames are skipped until the expected number
    // comes round.
    if (frame_no != s->frame) {
        drm_report_error(s, "unexpected frame number (%d expected=%d): skipping", frame_no, s->frame);
        return;
    }
    drm_encode_fac(s, f);
    if (frame_no == 0 && !drm_encode_sdc(s, f))
        return;
    std::vector<sigmd_cf32> cells;
    if (!drm_encode_data(s, f, cells))
        return;
    // Cell interleaving over depth frames.
    sigmd_cf32* slot = s->memory.get() + static_cast<size_t>(s->slot) * static_cast<size_t>(n_mux);
    std::memcpy(slot, cells.data(), sizeof(sigmd_cf32) * static_cast<size_t>(n_mux));
    const int32_t* perm = s->cell_perm.get();
    const int fifo_size = kDrmFifoFrames * n_mux;
    for (int i = 0; i < n_mux; ++i) {
        // Cell i is taken from the frame i % depth back, so neighbouring cells come from different
        // frames. With depth 5 and slot 1, cell 3 reads row (1 - 3 + 5) % 5 = 3. A depth of 1
        // permutes within the frame only.
        const int back = i % depth;
        const int from = (s->slot - back + depth) % depth;
        const sigmd_cf32 c = s->memory[static_cast<size_t>(from) * static_cast<size_t>(n_mux) + perm[i]];
        sigmd_assert(s->fifo_count < fifo_size);
        s->fifo[(s->fifo_read + s->fifo_count) % fifo_size] = c;
        ++s->fifo_count;
    }
    // Moves on after reading; the row now due to be overwritten is the oldest one.
    s->slot = (s->slot + 1) % depth;
    drm_build_frame_symbols(s, frame_no);
    s->frame = (s->frame + 1) % drm_modes[mode].frames;
}

// ---------------------------------------------------------------------------
// Class slots

void drm_mod_default_params(void* params)
{
    auto* p = static_cast<drm_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_BYTES;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->oversampling = 1;
}

// The rate is 48000 Hz times the oversampling, so 4 gives 192000. On a refused value, out is not
// written.
int drm_mod_get_sample_rate(frac64* out, const void* params)
{
    const int os = drm_params_of(params)->oversampling;
    if (os < 1 || os > 16)
        return sigmd_fail(SIGMD_E_PARAM, "oversampling", "oversampling %d: 1..16", os);
    *out = {int64_t(48000) * os, 1};
    return 0;
}

int drm_mod_get_stream_ratio(frac64* out, int stream, const void*)
{
    if (stream != 0)
        return -1;
    *out = {1, 1};
    return 0;
}

void drm_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<DrmMod*>(instance));
}

// Checks the parameters and builds the tables and the output stage. Transform and interleaver
// buffers wait for the first frame, which brings the mode. On an early return the owner destroys
// the partly built instance.
void* drm_mod_open(const void* params)
{
    const drm_mod_params* p = drm_params_of(params);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    if (p->oversampling < 1 || p->oversampling > 16)
        return sigmd_fail_null(SIGMD_E_PARAM, "oversampling", "oversampling %d: 1..16", p->oversampling);
    if (p->window_len < 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "window_len", "window of %d samples: 0 or more", p->window_len);
    sigmd::Made<DrmMod> owner(sigmd::Make<DrmMod>());
    DrmMod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DRM modulator");
    s->format = p->h.output_format;
    s->level = p->h.level;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->oversampling = p->oversampling;
    s->zero_prefill = p->zero_prefill;
    s->window_len = p->window_len;
    s->error_opaque = p->error_opaque;
    s->error_cb = p->error_cb;
    // No frame has this mode or occupancy, so the first one builds the geometry.
    s->mode = -1;
    s->so = -1;
    // The tables map an index to an amplitude, scaled for a mean cell power of 1. For 16-QAM,
    // indices 0 to 3 give 3, 1, -1 and -3 over the root of 10.
    for (int i = 0; i < 2; ++i)
        s->amp4[i] = static_cast<float>((1 - 2 * i) / std::sqrt(2.0));
    for (int i = 0; i < 4; ++i)
        s->amp16[i] = static_cast<float>((3 - 2 * i) / std::sqrt(10.0));
    for (int i = 0; i < 8; ++i) {
        // amp64 falls evenly from 7 to -7. In amp64h, indices 0, 2, 4, 6 give 7, 5, 3, 1 and
        // indices 1, 3, 5, 7 give -1, -3, -5, -7, all over the root of 42.
        s->amp64[i] = static_cast<float>((7 - 2 * i) / std::sqrt(42.0));
        // hierarchical: the level-0 bit picks the sign
        s->amp64h[i] = static_cast<float>(((i & 1) ? -i : 7 - i) / std::sqrt(42.0));
    }
    // One full turn in 1024 steps, so reference phases can be added as integers modulo 1024.
    for (int i = 0; i < 1024; ++i) {
        const double a = 2 * 3.14159265358979323846 * i / 1024;
        s->phase[i] = {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
    }
    const ofdm_output_config c{p->h.output_format, 1, p->spectral_inversion, p->window_len};
    s->stage.reset(ofdm_output_init(&c));
    if (!s->stage)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the output stage");
    return owner.release();
}

// Expects one whole frame per call. A dropped frame still returns length, so callers learn of it
// through the error callback or the last error; -1 is left for a negative length.
int drm_mod_write(void* instance, int, const void* data, int length)
{
    auto* s = static_cast<DrmMod*>(instance);
    if (length < 0)
        return -1;
    DrmFrame f;
    if (drm_parse_tags(s, &f, static_cast<const uint8_t*>(data), length) != 0) {
        s->discarded += static_cast<uint64_t>(length);
        return length;
    }
    if (f.robm < 0) {
        drm_report_error(s, "robm tag not present");
        s->discarded += static_cast<uint64_t>(length);
        return length;
    }
    if (!f.fac) {
        drm_report_error(s, "FAC must be present");
        s->discarded += static_cast<uint64_t>(length);
        return length;
    }
    const int mode = f.robm;
    const int want = mode == kDrmModeE ? 15 : 9;
    if (f.fac_len != want) {
        drm_report_error(s, "unexpected FAC length (%d bytes, expected=%d)", f.fac_len, want);
        s->discarded += static_cast<uint64_t>(length);
        return length;
    }
    // The first three FAC bytes form a 24-bit word holding the channel fields. A first byte of
    // 0x26 means identity 1, RM flag 0, occupancy 3 and interleaver flag 0.
    const uint32_t ch = static_cast<uint32_t>(f.fac[0]) << 16 | static_cast<uint32_t>(f.fac[1]) << 8 | f.fac[2];
    const int identity = (ch >> 21) & 3, rm = (ch >> 20) & 1, so = (ch >> 17) & 7, il = (ch >> 16) & 1;
    const int msc = (ch >> 14) & 3, sdc_mode = (ch >> 13) & 1, toggle = (ch >> 5) & 1;
    if (rm != (mode == kDrmModeE)) {
        drm_report_error(s, "rm_flag not consistent with robustness mode");
        return length;
    }
    s->fac_known = 1;
    s->sdc_mode = sdc_mode;
    s->il_flag = il;
    int code = msc;
    // Mode E reads the MSC field differently: 0 is 16-QAM and 3 is 4-QAM. Values 1 and 2 pass
    // through here and are refused below.
    if (mode == kDrmModeE)
        code = msc == 0 ? kDrm16Qam : msc == 3 ? kDrm4Qam : msc;
    s->msc_code = code;
    // The range test comes first because so has three bits and could index past the table.
    if (so > 5 || !drm_spectra[mode][so].valid) {
        drm_report_error(s, "invalid spectrum_occupancy");
        return length;
    }
    if (mode == kDrmModeE && (msc == 1 || msc == 2)) {
        drm_report_error(s, "invalid MSC mode (%d) for robustness mode E", msc);
        return length;
    }
    // Number of frames the interleaver spans: 6 in mode E, otherwise 1 with the flag set and 5
    // without.
    const int depth = mode == kDrmModeE ? 6 : il ? 1 : 5;
    int frame_no = 0;
    // Mode E has four frames but identity 1 covers two of them, so the toggle bit tells frame 1
    // from frame 2. Identities 0 and 3 both mean frame 0.
    if (mode == kDrmModeE)
        frame_no = identity == 1 ? (toggle ? 1 : 2) : identity == 2 ? 3 : 0;
    else
        frame_no = identity == 1 ? 1 : identity == 2 ? 2 : 0;
    if (mode != kDrmModeE && code == kDrm16Qam && f.prot_a > 1) {
        drm_report_error(s, "invalid part A protection level (%d)", f.prot_a);
        return length;
    }
    const bool hierarchical = code == kDrmHmI || code == kDrmHmIq;
    if (hierarchical) {
        // Stream 0 is the very strongly protected part: its part-B length.
        const int expect = f.sdci_streams > 0 ? f.len_b[0] : 0;
        const int got = f.has_str[0] ? f.str_len[0] : 0;
        if (got != expect) {
            drm_report_error(s, "stream #%d length inconsistent with SDCI (%d expected=%d)", 0, got, expect);
            return length;
        }
    }
    // The later copies rely on this match: splitting a stream at its part A length stays inside
    // the item. A missing stream passes only if its announced length is 0.
    for (int k = hierarchical ? 1 : 0; k < 4; ++k) {
        const int expect = k < f.sdci_streams ? f.len_a[k] + f.len_b[k] : 0;
        const int got = f.has_str[k] ? f.str_len[k] : 0;
        if (got != expect) {
            drm_report_error(s, "stream #%d length inconsistent with SDCI (%d expected=%d)", k, got, expect);
            return length;
        }
    }
    drm_modulate_frame(s, f, mode, so, depth, frame_no);
    return length;
}

// Counts bytes, not frames.
uint64_t drm_mod_get_skipped_count(void* instance, int)
{
    return static_cast<const DrmMod*>(instance)->discarded;
}

} // namespace

// The entries are assigned by position, so their order has to follow the members of
// sigmd_mod_class.
const sigmd_mod_class drm_modulator = {
    sizeof(drm_mod_params),
    {SIGMD_FMT_BYTES},
    {SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    drm_mod_default_params,
    drm_mod_open,
    drm_mod_write,
    drm_mod_close,
    drm_mod_get_sample_rate,
    drm_mod_get_stream_ratio,
    drm_mod_get_skipped_count,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int drm_mod_get_info(const sigmd_mod_handle* h, drm_info* out)
{
    // The class must be compared before the cast, since another modulator's instance has a
    // different layout.
    if (!h || h->cls != &drm_modulator)
        return -1;
    const auto* s = static_cast<const DrmMod*>(h->instance);
    std::memset(out, 0, sizeof(*out));
    // Before the first geometry is built the call succeeds with all fields 0, valid included.
    if (s->mode < 0)
        return 0;
    out->valid = 1;
    out->robustness_mode = static_cast<uint8_t>(s->mode);
    out->spectrum_occupancy = static_cast<uint8_t>(s->so);
    out->msc_mode = static_cast<uint8_t>(s->msc_code);
    out->sdc_mode = static_cast<uint8_t>(s->sdc_mode);
    // Reports the FAC flag, not a number of frames: outside mode E, 0 stands for five frames and 1
    // for one.
    out->interleaver_depth = static_cast<uint8_t>(s->il_flag);
    return 0;
}

// Looks for a robm item at every byte offset without parsing the items around it, so the data may
// start anywhere. Returns the mode, or -1 if none is found.
int drm_find_robustness(const uint8_t* data, int length)
{
    if (!data || length <= 8)
        return -1;
    static const uint8_t kRobm[8] = {'r', 'o', 'b', 'm', 0, 0, 0, 8};
    // Needs the eight header bytes and the value byte within the data. A match with a value above
    // 4 is passed over and the search goes on.
    for (int i = 0; i + 8 < length; ++i)
        if (!std::memcmp(data + i, kRobm, 8) && data[i + 8] <= 4)
            return data[i + 8];
    return -1;
}
