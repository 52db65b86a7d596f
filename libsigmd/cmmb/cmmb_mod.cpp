/*
 * Turns transport packets into coded multiplex frames and supplies the class table through which a
 * caller drives the modulator. cmmb_write feeds a ts_writer whose callback, cmmb_process_packet,
 * sorts packets by a type word: a header sets up a frame record and a blank buffer, data packets
 * fill that buffer, and the next header or frame start sends it to cmmb_encode_mf. The pending
 * number, its buffer and slots_used carry this state from packet to packet, so the order of
 * flushing and parsing matters. Opening fixes the sizes of the chosen bandwidth before it builds
 * the tables and the filler frame that depend on them.
 */
#include "cmmb/cmmb_mod.h"

#include <cmath>
#include <cstring>

#include "cmmb/cmmb_internal.h"
#include "core/utils.h"

namespace {

// Payload bytes in one data packet; a header gives its frame length as a count of these.
constexpr int kCmmbChunk = 144;
// Record 40 follows the 40 records a stream can address (0..39), so no header can overwrite it.
constexpr int kCmmbFiller = 40;

const cmmb_params* cmmb_params_of(const void* p)
{
    return static_cast<const cmmb_params*>(p);
}

void cmmb_default_params(void* params)
{
    auto* p = static_cast<cmmb_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 1.0f;
    p->bandwidth_mode = 1;
    p->input_rate_num = 6509312;
    p->input_rate_den = 1;
    p->pid = -1;
    p->txid_area = 0;
    p->txid_local = 128;
}

void cmmb_close(void* instance)
{
    sigmd::Destroy(static_cast<cmmb_context*>(instance));
}

// Resets pending to -1 after coding, so a second call does nothing and data packets are dropped
// until another header is accepted.
void cmmb_flush_mf(cmmb_context* s)
{
    if (s->pending < 0)
        return;
    cmmb_encode_mf(s, s->pending, s->pending_data.get());
    s->pending_data.reset();
    s->pending = -1;
}

// A header that fails a test leaves pending at -1, so the data packets after it are ignored. The
// caller flushes first, because this replaces the buffer and checks slots_used, which must already
// count the previous frame.
void cmmb_header(cmmb_context* s, const uint8_t* p)
{
    const int number = p[17] & 0x3F;
    const int chunks = p[29] << 8 | p[30];
    // Four 2-bit fields, lowest bits first: 0x95 gives modulation 1 (QPSK), rate 1 (3/4),
    // interleaver 1 and rs_mode 2.
    const int modulation = p[31] & 3, rate = p[31] >> 2 & 3, rs_mode = p[31] >> 6 & 3;
    int interleaver = p[31] >> 4 & 3;
    if (interleaver == 0)
        interleaver = 1;
    const int scrambling = p[32] >> 5 & 7;
    const int slots = p[33] & 0x3F;
    // In the 2 MHz mode the modulation must be below the interleaver number: QPSK (1) needs 2 or
    // 3, 16QAM (2) needs 3. The last test keeps the total at 40 slots, so with 38 used a header
    // asking for 3 is dropped.
    if (number > 39 || modulation == 3 || rate > 1 || (s->bandwidth_mode == 0 && modulation >= interleaver) ||
        slots < 1 || slots > 40 || slots + s->slots_used > 40)
        return;
    // Slot numbers feed a 6-bit field and the transmitter-ID choice.
    for (int i = 0; i < slots; ++i)
        if (p[34 + i] > 39)
            return;
    if (cmmb_configure_mf(s, number, kCmmbChunk * chunks, slots, p + 34, modulation, rate, interleaver, rs_mode,
                          scrambling) < 0)
        return;
    // Zero-filled, so a chunk whose packet is lost is coded as zeros.
    s->pending_data.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(kCmmbChunk) * chunks)));
    if (!s->pending_data)
        return;
    // Set last: pending >= 0 tells the other methods that the record is configured and the buffer
    // exists.
    s->pending = number;
    s->pending_chunks = chunks;
}

void cmmb_frame_start(cmmb_context* s)
{
    // The first frame start has no complete frame before it, so nothing is filled then.
    if (s->started) {
        cmmb_mf_config* f = &s->mf[kCmmbFiller];
        const sigmd::COwned<uint8_t[], &sigmd_free> zeros{
            static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(f->bytes)))};
        if (zeros) {
            // The loop ends because cmmb_encode_mf advances slots_used. The count doubles as the
            // slot number: with 37 used, filler goes to slots 37, 38 and 39.
            while (s->slots_used < 40) {
                f->slots[0] = static_cast<uint8_t>(s->slots_used);
                cmmb_encode_mf(s, kCmmbFiller, zeros.get());
            }
        }
    }
    s->started = 1;
    s->slots_used = 0;
}

int cmmb_process_packet(void* opaque, int, const uint8_t* p)
{
    auto* s = static_cast<cmmb_context*>(opaque);
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    // With pid -1 the null PID is skipped; otherwise everything but the chosen PID is.
    if (s->pid == -1 ? pid == 0x1FFF : pid != s->pid)
        return 0;
    const int type = p[13] << 8 | p[14];
    if (type == 0x5555) {
        const int n = p[17] << 8 | p[18];
        // Chunk numbers start at 1: chunk 3 fills bytes 288..431. The upper bound keeps the copy
        // inside the buffer, and a repeated chunk overwrites the earlier one.
        if (s->pending >= 0 && n >= 1 && n <= s->pending_chunks)
            std::memcpy(s->pending_data.get() + kCmmbChunk * (n - 1), p + 19, kCmmbChunk);
    } else if (type == 0x3333) {
        cmmb_flush_mf(s);
        cmmb_header(s, p);
    } else if (type == 0x1111) {
        // The last frame must be coded before the free slots are counted, or filler would take its
        // slots.
        cmmb_flush_mf(s);
        cmmb_frame_start(s);
    }
    return 0;
}

int cmmb_write(void* instance, int, const void* data, int length)
{
    if (length < 0)
        return -1;
    return ts_writer_write(static_cast<cmmb_context*>(instance)->writer.get(), static_cast<const uint8_t*>(data), length);
}

void* cmmb_open(const void* params)
{
    return cmmb_open_with_tables(params, &cmmb_std_tables);
}

int cmmb_get_sample_rate(frac64* out, const void* params)
{
    const int mode = cmmb_params_of(params)->bandwidth_mode;
    if (mode != 0 && mode != 1)
        return sigmd_fail(SIGMD_E_PARAM, "bandwidth_mode", "bandwidth_mode %d: 0 (2 MHz) or 1 (8 MHz)", mode);
    *out = {mode ? 10000000 : 2500000, 1};
    return 0;
}

int cmmb_get_stream_ratio(frac64* out, int stream, const void* params)
{
    const cmmb_params* p = cmmb_params_of(params);
    frac64 rate;
    if (stream != 0 || cmmb_get_sample_rate(&rate, params) < 0 || p->input_rate_num <= 0 || p->input_rate_den <= 0)
        return -1;
    // Sample rate over byte rate, that is output samples per input byte: 10000000 / 6509312, about
    // 1.536, for the defaults.
    return frac64_mul2(out, &rate, p->input_rate_den, p->input_rate_num) < 0 ? -1 : 0;
}

uint64_t cmmb_get_skipped_count(void* instance, int)
{
    return ts_writer_get_count(static_cast<cmmb_context*>(instance)->writer.get());
}

// These figures must agree with the sizes set at open: 536 is guard 512 plus window 24, 134 is 128
// plus 6, and the fractions are used cells over FFT size, 3076 / 4096 and 628 / 1024.
void cmmb_get_ofdm_params(const void* params, ofdm_params* out)
{
    if (cmmb_params_of(params)->bandwidth_mode == 0)
        *out = {1024, 134, 0.61328125f};
    else
        *out = {4096, 536, 0.7509765625f};
}

} // namespace

void* cmmb_open_with_tables(const void* params, const cmmb_tables* tables)
{
    const cmmb_params* p = cmmb_params_of(params);
    // The unsigned casts here and below make negative values huge, so one comparison covers both
    // ends of the range.
    if (static_cast<uint32_t>(p->bandwidth_mode) > 1)
        return sigmd_fail_null(SIGMD_E_PARAM, "bandwidth_mode", "bandwidth_mode %d: 0 (2 MHz) or 1 (8 MHz)",
                               p->bandwidth_mode);
    if (static_cast<uint32_t>(p->txid_area) > 127)
        return sigmd_fail_null(SIGMD_E_PARAM, "txid_area", "txid_area %d: 0..127", p->txid_area);
    if (static_cast<uint32_t>(p->txid_local) > 255)
        return sigmd_fail_null(SIGMD_E_PARAM, "txid_local", "txid_local %d: 0..255", p->txid_local);
    if (p->pid < -1 || p->pid > 0x1FFF)
        return sigmd_fail_null(SIGMD_E_PARAM, "pid", "PID %d: -1 (every PID) or 0..8191", p->pid);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    if (!tables || cmmb_tables_missing(tables, p->bandwidth_mode) != 0)
        return sigmd_fail_null(SIGMD_E_NOT_BUILT, "bandwidth_mode",
                               "the library lacks tables of this bandwidth mode (transmitter-ID sequences, "
                               "continual pilots, information-pilot groups): CMMB does not open");
    sigmd::Made<cmmb_context> owner(sigmd::Make<cmmb_context>());
    cmmb_context* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the CMMB modulator");
    s->output_format = p->h.output_format;
    s->opaque = p->h.opaque;
    s->output_cb = p->h.write_cb;
    s->bandwidth_mode = p->bandwidth_mode;
    s->pid = p->pid;
    s->txid_area = static_cast<uint8_t>(p->txid_area);
    // With bit 7 set the local part picks rows 128..255 of the ID table, while the area picks
    // 0..127. Parameters 0 and 128 therefore send the same ID.
    s->txid_local = static_cast<uint8_t>(p->txid_local | 0x80);
    s->tables = *tables;
    s->pending = -1;
    for (auto& c : s->mf)
        c.ctx = s;
    s->writer.reset(ts_writer_init(p->h.input_format, cmmb_process_packet, s, 0));
    const bool wide = p->bandwidth_mode == 1;
    // The 2 MHz mode divides the 8 MHz sizes by four: FFT 1024, window 6, guard 128, sync 512.
    s->shift = wide ? 0 : 2;
    s->n = 4096 >> s->shift;
    s->used = wide ? 3076 : 628;
    s->data_cells = wide ? 2610 : 522;
    // A slot's codewords must fit its data cells: 15 x 9216 = 138240 of 53 x 2610 = 138330, or 3 x
    // 9216 = 27648 of 53 x 522 = 27666.
    s->codewords = wide ? 15 : 3;
    s->window = 24 >> s->shift;
    s->guard = 512 >> s->shift;
    s->txid_n = 256 >> s->shift;
    s->txid_guard = wide ? 104 : 26;
    s->sync_n = 2048 >> s->shift;
    s->fft.reset(fft_init(s->n, FFT_FLAG_INVERSE));
    s->fft_txid.reset(fft_init(s->txid_n, FFT_FLAG_INVERSE));
    s->fft_sync.reset(fft_init(s->sync_n, FFT_FLAG_INVERSE));
    // Makes up for the empty bins, so that the requested level is the RMS of a data symbol: a
    // factor of about 1.154 at 8 MHz.
    s->level = static_cast<float>(p->h.level * std::sqrt(static_cast<float>(s->n) / static_cast<float>(s->used)));
    const ofdm_output_config oc{p->h.output_format, 0, 0, s->window};
    s->out.reset(ofdm_output_init(&oc));
    const size_t cw = static_cast<size_t>(s->codewords) * CMMB_CODEWORD;
    s->codeword_buf.reset(static_cast<uint8_t*>(sigmd_mallocz(cw)));
    s->planes.reset(static_cast<uint8_t*>(sigmd_mallocz(4 * cw)));
    s->scratch.reset(static_cast<uint8_t*>(sigmd_mallocz(CMMB_CODEWORD)));
    static const int kK[3] = {224, 192, 176};
    for (int i = 0; i < 3; ++i)
        s->rs[i].reset(rs_init(8, kK[i] + 15, 0x11D, 1, 1));
    const uint8_t filler_slot = 0;
    // cmmb_slot_init reads the level, sizes and tables set above, so it must come after them. The
    // filler is one BPSK slot at rate 1/2: 576 bytes are the 4608 information bits of a 9216-bit
    // codeword.
    if (!s->writer || !s->fft || !s->fft_txid || !s->fft_sync || !s->out || !s->codeword_buf || !s->planes ||
        !s->scratch || !s->rs[0] || !s->rs[1] || !s->rs[2] || cmmb_slot_init(s) < 0 ||
        cmmb_configure_mf(s, kCmmbFiller, 576 * s->codewords, 1, &filler_slot, 0, 0, 1, 0, 0) < 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the CMMB coders and symbol builder");
    // Up to here a failed return destroys the partly built instance; now the caller owns it and
    // ends it with cmmb_close.
    return owner.release();
}

// Steps packet by packet while the sync byte is found and byte by byte while it is not. The loop
// condition keeps a whole packet in the buffer, so the type bytes can be read.
int cmmb_find_frame_length(frac64* out, int format, const uint8_t* buffer, int length)
{
    const int size = format == SIGMD_FMT_TS188 ? 188 : format == SIGMD_FMT_TS204 ? 204 : 0;
    if (!size || !buffer || length < 0)
        return -1;
    int64_t start = -1;
    int lost = 0;
    for (int off = 0; off + size <= length;) {
        const uint8_t* p = buffer + off;
        if (p[0] != 0x47) {
            ++off;
            ++lost;
            continue;
        }
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const int type = p[13] << 8 | p[14];
        if (pid != 0x1FFF && type != 0x3333 && type != 0x5555) {
            if (type != 0x1111)
                return -1;
            // Bytes skipped since the last frame start spoil the distance, so this start becomes
            // the new origin and the search goes on to the next one.
            if (start >= 0 && lost == 0) {
                *out = {off - start, 1};
                return 0;
            }
            start = off;
            lost = 0;
        }
        off += size;
    }
    return -1;
}

// The entries are matched by position, so their order must follow sigmd_mod_class.
const sigmd_mod_class cmmb_modulator = {
    sizeof(cmmb_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    cmmb_default_params,
    cmmb_open,
    cmmb_write,
    cmmb_close,
    cmmb_get_sample_rate,
    cmmb_get_stream_ratio,
    cmmb_get_skipped_count,
    nullptr,
    nullptr,
    cmmb_get_ofdm_params,
    nullptr,
    nullptr,
    nullptr,
};
