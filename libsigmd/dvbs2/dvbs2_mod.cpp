/*
 * Turns the input bytes of one modulator instance into baseband frames and hands each to
 * dvbs2_modulate_frame, which builds the PL frame. Open checks the parameter block and allocates
 * what the input mode needs. Write then takes one of three paths: transport packets are packed
 * behind a 10-byte header, framed records are found through a ring and parsed, or a GSE framer
 * fills one frame a call. The rate queries read the parameter block alone, so they work before an
 * open, and they share dvbs2_shaping_factor with open so that the reported rate matches the
 * filter.
 */
#include "dvbs2/dvbs2_mod.h"

#include <cstring>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "dvbs2/cid_gen.h"
#include "dvbs2/dvbs2_mod_internal.h"
#include "dvbs2/dvbs2_tables.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbheader_internal.h"
#include "stream/gs_framer.h"
#include "stream/ts_writer.h"

namespace {

const dvbs2_mod_params* dvbs2_mod_params_of(const void* p)
{
    return static_cast<const dvbs2_mod_params*>(p);
}

bool index_format(int format)
{
    return format == SIGMD_FMT_SYM4 || format == SIGMD_FMT_BYTES;
}

constexpr int kDvbs2MaxShapingFactor = 8;

// Samples per symbol of a requested output rate that is a whole multiple of the symbol
// rate (2 .. 8): the shaping filter interpolates to it in one stage. 0 otherwise, and
// the filter runs at 4/3 with the handle's chain resampling from there.
int dvbs2_shaping_factor(const dvbs2_mod_params* p)
{
    const frac64 rate = p->h.sample_rate;
    // Dividing INT64_MAX first keeps the product rate.den * symbol_rate below from overflowing.
    if (!p->h.shaping || rate.num <= 0 || rate.den <= 0 || p->symbol_rate <= 0 ||
        rate.den > INT64_MAX / p->symbol_rate)
        return 0;
    const int64_t unit = rate.den * p->symbol_rate;
    // At 27500000 symbols/s a rate of 55000000/1 gives k = 2, while 41250000/1 leaves a remainder
    // and gives 0.
    if (rate.num % unit != 0)
        return 0;
    const int64_t k = rate.num / unit;
    return k >= 2 && k <= kDvbs2MaxShapingFactor ? static_cast<int>(k) : 0;
}

} // namespace

// Writes only the fields listed, so the rest of the block keeps what it held before. Shaping goes
// with CF32 here because dvbs2_mod_params_valid refuses it for other outputs.
void dvbs2_mod_default_params(void* params)
{
    auto* p = static_cast<dvbs2_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CF32;
    p->h.level = 1.0f;
    p->h.shaping = 1;
    p->symbol_rate = 27500000;
    p->modcod = 6;
    p->rolloff = 2;
    p->cid.entry_count = 1;
    p->cid.entries[0] = {0, 1};
}

int dvbs2_mod_get_sample_rate(frac64* out, const void* params)
{
    const dvbs2_mod_params* p = dvbs2_mod_params_of(params);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    // For 27500000 symbols/s this gives 55000000 at factor 2, 110000000/3 when shaping without a
    // whole factor, and 27500000 without shaping.
    const int k = dvbs2_shaping_factor(p);
    if (k)
        *out = {int64_t(p->symbol_rate) * k, 1};
    else
        *out = p->h.shaping ? frac64{int64_t(p->symbol_rate) * 4, 3} : frac64{p->symbol_rate, 1};
    frac64_reduce(out);
    return 0;
}

int dvbs2_mod_get_symbol_rate(frac64* out, const void* params)
{
    const dvbs2_mod_params* p = dvbs2_mod_params_of(params);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    *out = {p->symbol_rate, 1};
    return 0;
}

int dvbs2_mod_get_stream_ratio(frac64* out, int stream, const void* params)
{
    const dvbs2_mod_params* p = dvbs2_mod_params_of(params);
    if (stream != 0)
        return -1;
    int symbols = 0;
    const int bytes = p->input_mode == 0 ? dvbs2_modcod_bbframe_bytes(&symbols, p->modcod, p->pilots, p->extended_plh)
                                         : 0;
    // Dummy or invalid frames carry no data: the rate is the placeholder then.
    if (bytes <= 10) {
        *out = {4, 1};
        return 0;
    }
    // The 10 header bytes are made here and not read from the input, so only the rest of the frame
    // counts as input.
    int64_t num = symbols, den = bytes - 10;
    // A 204-byte packet puts only 188 bytes into the frames, so each input byte yields less
    // output.
    if (p->h.input_format == SIGMD_FMT_TS204) {
        num *= 188;
        den *= 204;
    }
    if (const int k = dvbs2_shaping_factor(p)) {
        num *= k;
    } else if (p->h.shaping) {
        num *= 4;
        den *= 3;
    }
    *out = {num, den};
    frac64_reduce(out);
    return 0;
}

int dvbs2_mod_get_stream_count(const void* params)
{
    return dvbs2_mod_params_of(params)->input_mode == 3 ? 0 : 1;
}

void dvbs2_mod_get_ofdm_params(const void* params, ofdm_params* out)
{
    const dvbs2_mod_params* p = dvbs2_mod_params_of(params);
    const int k = dvbs2_shaping_factor(p);
    // Symbol rate over sample rate: 1/k for a whole factor, 3/4 for the 4/3 filter, 1 without
    // shaping.
    out->bw_ratio = k ? 1.0f / static_cast<float>(k) : p->h.shaping ? 0.75f : 1.0f;
}

bool dvbs2_modcod_sendable(int number, int output_format)
{
    // Numbers 0 and 129 are dummy frames without data. The range test also has to come before the
    // table access.
    if (number <= 0 || number > 132 || number == 129)
        return false;
    const dvbs2_modcod_row& r = dvbs2_modcod_table[number];
    if (r.type == DVBS2_TYPE_INVALID)
        return false;
    // Relies on the order of the type codes: everything from DVBS2_TYPE_BPSK upwards passes for
    // index outputs, as QPSK does.
    if (!index_format(output_format) || r.type == DVBS2_TYPE_QPSK || r.type >= DVBS2_TYPE_BPSK)
        return true;
    if (r.type == DVBS2_TYPE_8)
        return r.variant == 0;
    if (output_format == SIGMD_FMT_SYM4)
        return false;
    // Types other than these two also end here as false, since no index can stand for their
    // points.
    return (r.type == DVBS2_TYPE_16APSK && r.variant <= 5) || (r.type == DVBS2_TYPE_32APSK && r.variant <= 4);
}

bool dvbs2_mod_params_valid(const dvbs2_mod_params* p)
{
    // Records the field and value as the last error and returns false, so each check can refuse in
    // one statement.
    const auto refuse = [](const char* field, const char* text, int value) {
        sigmd_fail(SIGMD_E_PARAM, field, "%s %d", text, value);
        return false;
    };
    const int format = p->h.output_format;
    const bool iq = format == SIGMD_FMT_CS16 || format == SIGMD_FMT_CF32;
    // The unsigned cast turns a negative mode into a huge value, so one comparison covers both
    // ends.
    if (static_cast<uint32_t>(p->input_mode) > 3)
        return refuse("input_mode", "input mode: 0..3, not", p->input_mode);
    if (!iq && !index_format(format))
        return refuse("h.output_format", "output format: 6, 7, 1 or 2, not", format);
    if (p->cid_enable && !iq)
        return refuse("cid_enable", "the carrier ID needs IQ output (1 or 2), not format", format);
    if (p->h.shaping && format != SIGMD_FMT_CF32)
        return refuse("h.shaping", "the class shapes complex float output (2) only, not format", format);
    if (p->symbol_rate <= 0)
        return refuse("symbol_rate", "symbol rate: 1 or more, not", p->symbol_rate);
    if (p->pl_scrambling_code < 0 || p->pl_scrambling_code > 262141)
        return refuse("pl_scrambling_code", "PL scrambling code: 0..262141, not", p->pl_scrambling_code);
    // This bound also protects kRolloffs, which open indexes with the code when shaping.
    if (static_cast<uint32_t>(p->rolloff) > 5)
        return refuse("rolloff", "roll-off code: 0..5, not", p->rolloff);
    if (p->cid_enable && (p->cid.entry_count < 1 || p->cid.entry_count > 32))
        return refuse("cid.entry_count", "carrier-ID entries: 1..32, not", p->cid.entry_count);
    // the chips (112 kchip/s) cannot be more than 128 a symbol
    if (p->cid_enable && p->symbol_rate <= 875)
        return refuse("symbol_rate", "the carrier ID needs 876 symbol/s or more, not", p->symbol_rate);
    // Modes 1 and 2 read the MODCOD from each record, where decode_pls applies the same test.
    if ((p->input_mode == 0 || p->input_mode == 3) && !dvbs2_modcod_sendable(p->modcod, format))
        return refuse("modcod", "no data frames of this MODCOD in this output format:", p->modcod);
    if (p->input_mode == 3 && !p->data_cb)
        return refuse("data_cb", "GSE input (input mode 3) needs data_cb; input mode", p->input_mode);
    if (p->input_mode == 3 && static_cast<uint32_t>(p->gse_label_type) > 2)
        return refuse("gse_label_type", "GSE label type: 0..2, not", p->gse_label_type);
    return true;
}

namespace {

constexpr float kRolloffs[6] = {0.35f, 0.25f, 0.20f, 0.15f, 0.10f, 0.05f};

// Emits the mode 0 frame with its header and the SYNCD of the packet start.
void emit_ts_frame(dvbs2_mod* m)
{
    // The packet length in bits, 188 * 8 = 1504, high byte first: 0x05, 0xE0.
    static constexpr uint8_t kUpl[2] = {1504 >> 8, 1504 & 0xFF};
    const uint8_t ro = sigmd_bb::next_ext_bits(static_cast<uint8_t>(m->rolloff), &m->ro_toggle);
    // Fills bytes 0 to 9, which the packet callback leaves free. The data field length is the
    // whole remainder because a frame is emitted only when full.
    sigmd_bb::write_header(m->bbframe.get(), static_cast<uint8_t>(0xF0 | ro), 0, kUpl, (m->bbframe_len - 10) * 8, 0x47,
                           m->syncd, 0);
    dvbs2_modulate_frame(m, m->modcod, m->pilots, m->bbframe.get());
}

int dvbs2_ts_packet_cb(void* opaque, int, const uint8_t* packet)
{
    auto* m = static_cast<dvbs2_mod*>(opaque);
    uint8_t p[188];
    std::memcpy(p, packet, sizeof(p));
    // The sync byte's place carries the CRC-8 of the preceding packet, so the stored value must be
    // used before the next line replaces it with this packet's own.
    p[0] = static_cast<uint8_t>(m->crc);
    m->crc = static_cast<int32_t>(crc_calc(dvbs2_crc8_engine, packet + 1, 187, 0));
    const int frame = m->bbframe_len;
    // Example: with a frame of 3216 bytes and fill at 3206, take is 10 and 178 bytes remain. The
    // frame is emitted, the rest goes in at byte 10, fill becomes 188 and syncd 178 * 8 = 1424.
    int take = frame - m->fill < 188 ? frame - m->fill : 188;
    std::memcpy(m->bbframe.get() + m->fill, p, static_cast<size_t>(take));
    m->fill += take;
    int remainder = 188 - take;
    while (m->fill >= frame) {
        emit_ts_frame(m);
        m->fill = 10;
        // The packet ended exactly with the frame, so the next one starts at the first data bit.
        if (remainder == 0) {
            m->syncd = 0;
            break;
        }
        const int put = remainder < frame - 10 ? remainder : frame - 10;
        std::memcpy(m->bbframe.get() + 10, p + take, static_cast<size_t>(put));
        m->fill += put;
        if (m->fill < frame) {
            m->syncd = remainder * 8;
            break;
        }
        // The rest of the packet fills this data field completely, so no packet starts in it,
        // which DVB-S2 signals as SYNCD 65535. The loop then emits the frame and goes on with what
        // is left.
        m->syncd = 0xFFFF;
        take += put;
        remainder -= put;
    }
    return 0;
}

int dvbs2_gse_read_cb(void* opaque, uint8_t* buffer, int capacity)
{
    auto* m = static_cast<dvbs2_mod*>(opaque);
    // Output time as a fraction of a second: symbols sent so far over the symbol rate.
    const int64_t time[2] = {static_cast<int64_t>(m->symbols_out), m->symbol_rate};
    return m->data_cb(m->data_opaque, m->data_arg, buffer, capacity, time);
}

// Matches the bytes that decode_pls turns into codes 0x81 and 0x83: 0xA0 and 0xE0 in mode 1, 0x03
// and 0x07 in mode 2. Both places must change together, or prefix length and MODCOD would
// disagree.
bool vlsnr_byte(const dvbs2_mod* m, int byte1)
{
    return m->input_mode == 1 ? (byte1 & 0xBF) == 0xA0 : (byte1 & 0xFB) == 3;
}

int prefix_length(const dvbs2_mod* m, int byte1)
{
    return m->min_prefix + (vlsnr_byte(m, byte1) ? 1 : 0);
}

// Record length from its first bytes (prefix and BBHEADER), or -1 for a DFL beyond
// the largest frame.
int record_length(const uint8_t* r, int prefix)
{
    // DFL counts bits and is rounded up to bytes: 100 bits after a 2-byte prefix give 2 + 10 + 13
    // = 25. The largest DFL with a 5-byte prefix gives 7279, which fits DVBS2_RECORD_BYTES.
    const int dfl = r[prefix + 4] << 8 | r[prefix + 5];
    return dfl > DVBS2_MAX_DFL ? -1 : prefix + 10 + (dfl + 7) / 8;
}

// MODCOD and pilots of a PLS byte; -1 for a record to drop, 0 for a dummy frame.
int decode_pls(const dvbs2_mod* m, const uint8_t* r, int* pilots)
{
    const int byte = r[1];
    // Brings both layouts to one code with the pilot flag in bit 0 and the number above it. Mode 1
    // byte 0x23 and mode 2 byte 0x1A both become 13, which is MODCOD 6 with pilots.
    const int b = m->input_mode == 1 ? (byte & 0x80) | ((byte & 0x1F) << 2) | ((byte >> 5) & 3)
                                     : (byte >> 1) | ((byte & 1) << 7);
    *pilots = b & 1;
    // Codes below 128 give 0..56, codes 132..249 give 58..116, and the two VL-SNR codes take
    // 117..132 from the low four bits of the extra prefix byte.
    int modcod;
    if (b < 0x80)
        modcod = b >> 1 <= 56 ? b >> 1 : -1;
    else if ((b & 0xFD) == 0x81)
        modcod = 117 + (r[2] & 15);
    else
        modcod = b >= 132 && b <= 249 ? (b >> 1) - 8 : -1;
    // Dummy numbers leave before the check below, which would refuse them.
    if (modcod == 0 || modcod == 129)
        return modcod;
    // CF32 stands for both IQ outputs, since dvbs2_modcod_sendable treats them alike.
    const int format = m->kind != DVBS2_OUT_INDEX ? SIGMD_FMT_CF32 : m->pack4 ? SIGMD_FMT_SYM4 : SIGMD_FMT_BYTES;
    return modcod > 0 && dvbs2_modcod_sendable(modcod, format) ? modcod : -1;
}

// Clears ring, record and counter together: a new lock needs a full ring again, and the break is
// not filled with dummy frames.
void lose_lock(dvbs2_mod* m)
{
    m->locked = 0;
    m->ring_fill = 0;
    m->ring_pos = 0;
    m->previous_counter = -1;
    m->record_fill = 0;
    m->expected = 0;
}

void emit_record(dvbs2_mod* m)
{
    const uint8_t* r = m->record.get();
    if (m->input_mode == 2) {
        const int c = r[m->prefix_len - 1];
        // Sends a dummy frame for each missing counter value, modulo 256: from 254 to 1 the gap is
        // 2, for 255 and 0. A repeated value counts as a gap of 255.
        if (m->previous_counter >= 0)
            for (int gap = (c - m->previous_counter - 1) & 255; gap > 0; --gap)
                dvbs2_modulate_frame(m, 0, 0, nullptr);
        m->previous_counter = c;
    }
    int pilots;
    const int modcod = decode_pls(m, r, &pilots);
    // A negative MODCOD matches neither branch, so such a record yields no frame, although its
    // counter has been noted.
    if (modcod == 0) {
        dvbs2_modulate_frame(m, 0, pilots, nullptr);
    } else if (modcod > 0) {
        const int need = (dvbs2_modcod_info(nullptr, modcod, pilots, m->extended_plh) + 7) / 8;
        const int have = m->record_fill - m->prefix_len;
        // Short records end in zeros; the buffer holds the largest frame after any prefix.
        if (have < need)
            std::memset(m->record.get() + m->prefix_len + have, 0, static_cast<size_t>(need - have));
        dvbs2_modulate_frame(m, modcod, pilots, r + m->prefix_len);
    }
}

// Collects records across calls, since record_fill and expected persist and the input may be split
// at any byte. It returns the bytes taken, which can be fewer than length only when the lock is
// lost.
int dvbs2_bbframe_parse(dvbs2_mod* m, const uint8_t* data, int length)
{
    int used = 0;
    // Loops on with no input left while a record is complete (an empty data field).
    for (;;) {
        // The target grows in steps: the shortest prefix and header first, the true prefix once
        // byte 1 is known, then the whole record once its length is decoded.
        int target = m->min_prefix + 10;
        if (m->expected)
            target = m->expected;
        else if (m->record_fill >= 2)
            target = prefix_length(m, m->record[1]) + 10;
        const int take = target - m->record_fill < length - used ? target - m->record_fill : length - used;
        std::memcpy(m->record.get() + m->record_fill, data + used, static_cast<size_t>(take));
        m->record_fill += take;
        used += take;
        if (m->record_fill < target)
            break;
        if (!m->expected) {
            if (m->record[0] != 0xB8) {
                lose_lock(m);
                return used;
            }
            // A VL-SNR prefix is one byte longer: its BBHEADER needs one more byte.
            const int prefix = prefix_length(m, m->record[1]);
            if (m->record_fill < prefix + 10)
                continue;
            m->prefix_len = prefix;
            // A non-zero expected switches the next pass from header to data, and zero means that
            // no header has been decoded yet.
            m->expected = record_length(m->record.get(), prefix);
            if (m->expected < 0) {
                lose_lock(m);
                return used;
            }
            continue;
        }
        emit_record(m);
        m->record_fill = 0;
        m->expected = 0;
    }
    return used;
}

// Position k counts from the oldest byte, which sits at ring_pos once the ring is full.
uint8_t ring_at(const dvbs2_mod* m, int64_t k)
{
    return m->ring[(m->ring_pos + k) % DVBS2_SYNC_RING_BYTES];
}

// Three sync bytes at the distances the two records between them give.
bool ring_synchronised(const dvbs2_mod* m)
{
    int64_t at = 0;
    if (ring_at(m, 0) != 0xB8)
        return false;
    for (int i = 0; i < 2; ++i) {
        uint8_t head[16];
        for (int k = 0; k < 16; ++k)
            head[k] = ring_at(m, at + k);
        const int length = record_length(head, prefix_length(m, head[1]));
        // Two of the largest records take 2 * 7279 = 14558 bytes, so the third sync byte still
        // fits the ring of 14572. A header running past the end also fails here, because a length
        // is at least 12, so wrapped bytes cannot produce a lock.
        if (length < 0 || at + length >= DVBS2_SYNC_RING_BYTES)
            return false;
        at += length;
        if (ring_at(m, at) != 0xB8)
            return false;
    }
    return true;
}

// Runs either the parser or the sync search until the input is used up. While searching, bytes
// gather in the ring, and on a lock the ring is parsed as input, so the records that proved the
// lock are sent too.
void framed_write(dvbs2_mod* m, const uint8_t* data, int length)
{
    int used = 0;
    while (used < length) {
        if (m->locked) {
            used += dvbs2_bbframe_parse(m, data + used, length - used);
            continue;
        }
        const uint8_t byte = data[used++];
        if (m->ring_fill < DVBS2_SYNC_RING_BYTES) {
            m->ring[m->ring_fill++] = byte;
            if (m->ring_fill < DVBS2_SYNC_RING_BYTES)
                continue;
        } else {
            // The newest byte replaces the oldest, which can no longer belong to a record and is
            // counted as skipped.
            m->ring[m->ring_pos] = byte;
            m->ring_pos = (m->ring_pos + 1) % DVBS2_SYNC_RING_BYTES;
            ++m->discarded;
        }
        if (!ring_synchronised(m))
            continue;
        // Must be set before the parser runs, because the parser clears it to report a lost lock.
        m->locked = 1;
        m->record_fill = 0;
        m->expected = 0;
        // The ring's bytes, oldest first, then the rest of the input.
        const int first = DVBS2_SYNC_RING_BYTES - m->ring_pos;
        uint8_t* copy = m->ring.get();
        // Kept aside because lose_lock zeroes ring_pos while the order of the ring's bytes is
        // still needed.
        const int pos = m->ring_pos;
        int rest = dvbs2_bbframe_parse(m, copy + pos, first);
        if (rest == first && m->locked && pos)
            rest += dvbs2_bbframe_parse(m, copy, pos);
        if (!m->locked && rest < DVBS2_SYNC_RING_BYTES) {
            // Lost again inside the ring: search on from the bytes it did not take.
            uint8_t left[DVBS2_SYNC_RING_BYTES];
            const int count = DVBS2_SYNC_RING_BYTES - rest;
            for (int k = 0; k < count; ++k)
                left[k] = copy[(pos + rest + k) % DVBS2_SYNC_RING_BYTES];
            lose_lock(m);
            // The bytes come from a local copy because this call writes to the ring. The parser
            // took at least a header, so count is below the ring size and the nested call cannot
            // lock or recurse again.
            framed_write(m, left, count);
        }
    }
}

void dvbs2_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<dvbs2_mod*>(instance));
}

void* dvbs2_mod_open(const void* params)
{
    const dvbs2_mod_params* p = dvbs2_mod_params_of(params);
    if (!dvbs2_mod_params_valid(p))
        return nullptr;
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    dvbs2_bb_scrambling();
    // Holds the instance until release at the end, so the error returns below need no cleanup of
    // their own.
    sigmd::Made<dvbs2_mod> owner(sigmd::Make<dvbs2_mod>());
    dvbs2_mod* m = owner.get();
    if (!m)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S2 modulator");
    m->input_mode = p->input_mode;
    m->opaque = p->h.opaque;
    m->output_cb = p->h.write_cb;
    m->extended_plh = p->extended_plh ? 1 : 0;
    m->fec.reset(dvbs2_fec_encode_init_default());
    m->level = p->h.level;
    switch (p->h.output_format) {
    case SIGMD_FMT_CS16:
        m->kind = DVBS2_OUT_S16;
        m->unit_bytes = 4;
        break;
    case SIGMD_FMT_CF32:
        m->kind = DVBS2_OUT_FLOAT;
        m->unit_bytes = 8;
        break;
    default:
        m->kind = DVBS2_OUT_INDEX;
        m->unit_bytes = 1;
        m->pack4 = p->h.output_format == SIGMD_FMT_SYM4;
        break;
    }
    // Four-bit output is first mapped to one index per byte, so it needs room for the longest
    // frame before packing.
    if (m->pack4)
        m->staging.reset(static_cast<uint8_t*>(sigmd_malloc(DVBS2_MAX_FRAME_SYMBOLS)));
    if (!m->fec || (m->pack4 && !m->staging))
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S2 encoder");
    std::memcpy(m->plh_xor_mask, p->plh_xor_mask, sizeof(m->plh_xor_mask));
    dvbs2_pl_scrambling_init(m->scrambling, DVBS2_MAX_FRAME_SYMBOLS, p->pl_scrambling_code);
    // Needs m->kind from the switch above, since the tables are built for the output kind.
    if (dvbs2_build_mapping_tables(m, p->unit_outer_radius) < 0)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the DVB-S2 mapping tables");
    m->dummy_pattern = p->dummy_pattern ? 1 : 0;
    m->vlsnr_alt_pls = p->vlsnr_alt_pls ? 1 : 0;
    m->data_opaque = p->data_opaque;
    m->data_arg = p->data_arg;
    m->data_cb = p->data_cb;
    m->symbol_rate = p->symbol_rate;
    if (p->cid_enable) {
        const cid_gen_config config{p->symbol_rate, p->h.level, m->kind == DVBS2_OUT_S16};
        m->cid.reset(cid_gen_init(&p->cid, &config));
        if (!m->cid)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the carrier-ID generator");
        // Set only inside this branch, so the flag has no effect without the carrier ID.
        m->cid_only = p->cid_only != 0;
    }
    if (p->h.shaping) {
        const int k = dvbs2_shaping_factor(p);
        m->shaper.reset(resampler_create(1, 0.5f, kRolloffs[p->rolloff], kaiser_beta(28.0f), 1.0f, 24, k ? 1 : 3,
                                         k ? k : 4, 0));
        // The longest frame, 33372 symbols, gives 44496 samples at 4/3, within the 44512 of
        // DVBS2_SHAPED_SAMPLES. At factor 8 it needs 266976.
        const size_t samples = k ? static_cast<size_t>(k) * DVBS2_MAX_FRAME_SYMBOLS : DVBS2_SHAPED_SAMPLES;
        m->shaped.reset(static_cast<sigmd_cf32*>(sigmd_malloc(samples * sizeof(sigmd_cf32))));
        if (!m->shaper || !m->shaped)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the shaping filter");
    }
    m->out.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(m->unit_bytes) * DVBS2_MAX_FRAME_SYMBOLS)));
    dvbs2_crc8_once();
    if (!m->out || !dvbs2_crc8_engine)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the output buffer");
    if (m->input_mode == 0 || m->input_mode == 3) {
        m->modcod = p->modcod;
        m->pilots = p->pilots ? 1 : 0;
        const int bits = dvbs2_modcod_info(nullptr, p->modcod, m->pilots, m->extended_plh);
        m->bbframe.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(bits + 7) / 8)));
        if (!m->bbframe)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the baseband frame");
        if (m->input_mode == 0) {
            m->rolloff = p->rolloff;
            // Packet data starts behind the space for the BBHEADER, here and after every emitted
            // frame.
            m->fill = 10;
            m->bbframe_len = bits / 8;
            m->writer.reset(ts_writer_init(p->h.input_format, dvbs2_ts_packet_cb, m, 0));
            if (!m->writer)
                return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the packet input");
        } else {
            m->bbframe_len = bits;
            const gs_framer_settings settings{1, 0, 1, static_cast<uint8_t>(p->rolloff), 1,
                                              static_cast<uint8_t>(p->gse_label_type), m, dvbs2_gse_read_cb};
            m->gse.reset(gs_framer_init(&settings));
            if (!m->gse)
                return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the GSE framer");
        }
    } else {
        // The shortest prefix is the sync byte and the PLS byte. Mode 2 has two more, the last of
        // them the frame counter.
        m->min_prefix = m->input_mode == 1 ? 2 : 4;
        m->previous_counter = -1;
        m->ring.reset(static_cast<uint8_t*>(sigmd_malloc(DVBS2_SYNC_RING_BYTES)));
        m->record.reset(static_cast<uint8_t*>(sigmd_mallocz(DVBS2_RECORD_BYTES + 16)));
        if (!m->ring || !m->record)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the framed input");
    }
    return owner.release();
}

int dvbs2_mod_write(void* instance, int, const void* data, int length)
{
    auto* m = static_cast<dvbs2_mod*>(instance);
    if (length < 0 || (length > 0 && !data))
        return -1;
    switch (m->input_mode) {
    case 0:
        return ts_writer_write(m->writer.get(), static_cast<const uint8_t*>(data), length);
    case 3:
        // Mode 3 ignores the bytes passed in: records are fetched through dvbs2_gse_read_cb, and
        // each call sends exactly one frame.
        gs_framer_write(m->gse.get(), m->bbframe.get(), m->bbframe_len, 1);
        dvbs2_modulate_frame(m, m->modcod, m->pilots, m->bbframe.get());
        return 0;
    default:
        framed_write(m, static_cast<const uint8_t*>(data), length);
        return length;
    }
}

uint64_t dvbs2_mod_get_skipped_count(void* instance, int stream)
{
    const auto* m = static_cast<const dvbs2_mod*>(instance);
    if (stream != 0)
        return 0;
    // Only mode 0 has a writer. The framed modes report the bytes pushed out of the ring during
    // the search.
    return m->writer ? ts_writer_get_count(m->writer.get()) : m->discarded;
}

} // namespace

// The entries are positional, so their order must follow the fields of sigmd_mod_class, with
// nullptr holding the place of unused ones.
const sigmd_mod_class dvbs2_modulator = {
    sizeof(dvbs2_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_SYM4, SIGMD_FMT_BYTES, SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    dvbs2_mod_default_params,
    dvbs2_mod_open,
    dvbs2_mod_write,
    dvbs2_mod_close,
    dvbs2_mod_get_sample_rate,
    dvbs2_mod_get_stream_ratio,
    dvbs2_mod_get_skipped_count,
    dvbs2_mod_get_stream_count,
    nullptr,
    dvbs2_mod_get_ofdm_params,
    nullptr,
    dvbs2_mod_get_symbol_rate,
    nullptr,
};
