/*
 * Modulates transport packets into ISDB-S superframes of 8 frames with 48 slots each and passes
 * symbols or samples to a write callback. Bytes enter through isdbs_mod_write and reach the packet
 * handler of the input mode, by way of a ts_writer or, in mode 0, the sync search here. The
 * handlers share the position (frame, slot), the mode table and the TS ids in IsdbsMod.
 * isdbs_encode_packet stores one slot at a time and encodes and outputs the whole superframe in
 * the call that completes it, so the mode table has to be set before a superframe's first packet
 * and kept to its end.
 */
#include "isdbs/isdbs_enc.h"

#include <algorithm>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_assert.h"
#include "core/sigmd_format.h"
#include "core/utils.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "fec/rs.h"
#include "stream/ts_writer.h"

// Points of the unit circle by symbol index: 0..3 are the QPSK points, indexed by the coded bit
// pair, and 4..7 lie on the axes. BPSK uses 5 and 6, TC8PSK all eight.
const float isdbs_constellation[8][2] = {
    {0.70710677f, 0.70710677f}, {0.70710677f, -0.70710677f}, {-0.70710677f, 0.70710677f},
    {-0.70710677f, -0.70710677f}, {0.0f, 1.0f}, {1.0f, 0.0f}, {-1.0f, 0.0f}, {0.0f, -1.0f},
};

namespace {

constexpr int kIsdbsSlots = 48;
constexpr int kIsdbsFrames = 8;
constexpr int kIsdbsPacket = 204;
constexpr int kIsdbsPayload = 203;
constexpr int kIsdbsSuperframeBytes = kIsdbsFrames * kIsdbsSlots * kIsdbsPacket;  // 78336
// 192 header symbols, then 192 blocks of 203 data and 4 burst symbols: 192 + 192 * 207 = 39936.
constexpr int kIsdbsFrameSymbols = 39936;
// Shaping makes 4 samples from 3 symbols, so a frame gives 39936 * 4 / 3 = 53248; the other 16 are
// headroom.
constexpr int kIsdbsShapedCapacity = 53264;
constexpr int kIsdbsPn9Len = 511;
// Has to stay above 12: in input mode 0 the first 12 packets of a frame carry header bytes where
// 0x47 would be, so 12 misses in a row are normal.
constexpr int kIsdbsMaxMisses = 20;
constexpr uint8_t kIsdbsBpsk[2] = {5, 6};
// Indexed by the bits c2 c1 c0; the value is a row of isdbs_constellation.
constexpr uint8_t kIsdbs8psk[8] = {5, 2, 0, 4, 6, 1, 3, 7};

// In each run of period slots the first active ones carry packets and the rest are dummies. That
// way a slot stands for 812 symbols under every code: code 1 turns 203 bytes into 406 * 8 = 3248
// BPSK symbols, the share of its four slots.
struct IsdbsModeCode {
    int active;
    int period;
    int conv_index;
};
// Indexed by transmission-mode code; 0 and the codes above 7 have no entry.
constexpr IsdbsModeCode kIsdbsModeCodes[8] = {
    {0, 0, -1}, {1, 4, 0}, {1, 2, 0}, {2, 3, 1}, {3, 4, 2}, {5, 6, 3}, {7, 8, 4}, {1, 1, 0},
};

enum IsdbsHeaderState { kIsdbsHdrSearch, kIsdbsHdrAlign, kIsdbsHdrCollect, kIsdbsHdrRun };

struct IsdbsMod {
    int32_t format;
    int32_t input_mode;
    int32_t packet_len;
    void* opaque;
    sigmd_mod_write_cb write_cb;
    sigmd::COwned<rs_codec, &rs_end> rs;
    sigmd::COwned<conv_enc, &conv_enc_end> tmcc_conv;
    // One coder per table entry; conv_code remembers the code it was made for, so that an
    // unchanged entry keeps its coder.
    sigmd::COwned<conv_enc, &conv_enc_end> conv[4];
    int32_t conv_code[4];
    int conv_state;  // shared by the header and every slot coder
    sigmd::COwned<resampler, &resampler_end> shaper;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;

    // TMCC
    isdbs_mode_table table;
    uint8_t slot_entry[kIsdbsSlots];
    uint8_t slot_active[kIsdbsSlots];
    // Index into ts_ids for each slot.
    uint8_t rel_ts[kIsdbsSlots];
    uint16_t ts_ids[8];
    int32_t ts_count;
    int32_t emergency;
    // 48 information bytes and 16 of Reed-Solomon parity; frame k sends bytes 8k to 8k + 7.
    uint8_t tmcc[64];
    uint8_t tmcc_info[48];  // mode 0: the received block
    int32_t tmcc_received;

    // superframe
    int32_t frame;
    int32_t slot;
    // Packets by arrival, already outer-coded and randomised. payload holds the same bytes after
    // interleaving, without byte 0.
    uint8_t packets[kIsdbsFrames][kIsdbsSlots][kIsdbsPacket];
    uint8_t payload[kIsdbsFrames][kIsdbsSlots][kIsdbsPayload];
    // Randomising bytes for a whole superframe, looked up by position, so dummy slots and sync
    // bytes use up their share of the sequence too.
    uint8_t edisp[kIsdbsSuperframeBytes];
    uint8_t pn9[kIsdbsPn9Len];
    uint8_t symbols[kIsdbsFrameSymbols];
    uint8_t data_symbols[192 * kIsdbsPayload];
    uint8_t packed[kIsdbsFrameSymbols / 2];
    // The largest group is that of code 6: 7 payloads at rate 7/8 give 8 * 203 = 1624 bytes.
    uint8_t coded[8 * 1624 / 8 + 8];
    sigmd_cf32 points[8];
    sigmd::COwned<sigmd_cf32[], &sigmd_free> cplx;
    sigmd::COwned<sigmd_cf32[], &sigmd_free> shaped;
    sigmd::COwned<int16_t[], &sigmd_free> s16;

    // modes 1 and 2
    int32_t locked;
    uint64_t discarded;

    // mode 0
    uint8_t ring[3 * kIsdbsPacket + 1];
    int32_t ring_fill;
    int32_t ring_head;
    int32_t sync_locked;
    int32_t misses;
    uint8_t current[kIsdbsPacket];
    int32_t current_fill;
    // Bytes dropped by the sync search; discarded counts the packets that were framed but not
    // used.
    uint64_t passed_over;
    int32_t hdr_state;
    int32_t hdr_index;  // packet index within the frame, 0..47
    int32_t hdr_frame;  // frame being collected, 0..7
    int32_t hdr_current;
    // Two banks used in turn: a superframe applies a bank at its start and then refills it with
    // its own header bytes, so received headers take effect two superframes later.
    uint8_t headers[2][kIsdbsFrames][12];
};

const isdbs_mod_params* isdbs_params_of(const void* p)
{
    return static_cast<const isdbs_mod_params*>(p);
}

bool isdbs_shaped(const isdbs_mod_params* p)
{
    return p->h.output_format != SIGMD_FMT_SYM4 && p->h.shaping;
}

void isdbs_mod_default_params(void* params)
{
    auto* p = static_cast<isdbs_mod_params*>(params);
    // Plain transport packets in one TC8PSK stream: the signal most satellites carry.
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->input_mode = 2;
    p->symbol_rate = 28860000;
    p->modulation = 7;
    p->ts_id = 0x4010;
}

// With shaping the rate is 4/3 of the symbol rate: 28860000 symbols give 38480000 samples a
// second.
int isdbs_mod_get_sample_rate(frac64* out, const void* params)
{
    const isdbs_mod_params* p = isdbs_params_of(params);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    *out = isdbs_shaped(p) ? frac64{int64_t(4) * p->symbol_rate, 3} : frac64{p->symbol_rate, 1};
    frac64_reduce(out);
    return 0;
}

int isdbs_mod_get_symbol_rate(frac64* out, const void* params)
{
    const isdbs_mod_params* p = isdbs_params_of(params);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    *out = {p->symbol_rate, 1};
    return 0;
}

void isdbs_mod_get_ofdm_params(const void* params, ofdm_params* out)
{
    // 0.75 is the symbol rate divided by the shaped sample rate.
    out->bw_ratio = isdbs_shaped(isdbs_params_of(params)) ? 0.75f : 1.0f;
}

int isdbs_mod_get_stream_ratio(frac64* out, int, const void* params)
{
    // Output symbols or samples per input byte, taken over one frame. For example, mode 2 with
    // code 7, 188-byte packets and shaping gives 39936 * 4 / (48 * 188 * 3) = 832 / 141.
    const isdbs_mod_params* p = isdbs_params_of(params);
    const int64_t len = p->h.input_format == SIGMD_FMT_TS188 ? 188 : 204;
    int64_t num = kIsdbsFrameSymbols, den = kIsdbsSlots * len;
    // Input mode 2 receives no packets for dummy slots, so just active of every period slots count
    // as input. In the other modes the input has a packet for each of the 48 slots.
    if (p->input_mode == 2) {
        int active, period;
        if (isdbs_mode_group(p->modulation, &active, &period) < 0)
            return -1;
        num *= period;
        den *= active;
    }
    if (isdbs_shaped(p)) {
        num *= 4;
        den *= 3;
    }
    *out = {num, den};
    frac64_reduce(out);
    return 0;
}

// ---------------------------------------------------------------------------
// Superframe encoding

void isdbs_output_symbols(IsdbsMod* s)
{
    // Two symbol indices a byte, the earlier one in the high half.
    if (s->format == SIGMD_FMT_SYM4) {
        for (int i = 0; i < kIsdbsFrameSymbols / 2; ++i)
            s->packed[i] = static_cast<uint8_t>(s->symbols[2 * i] << 4 | s->symbols[2 * i + 1]);
        s->write_cb(s->opaque, s->packed, kIsdbsFrameSymbols / 2, nullptr);
        return;
    }
    for (int i = 0; i < kIsdbsFrameSymbols; ++i)
        s->cplx[i] = s->points[s->symbols[i]];
    const sigmd_cf32* out = s->cplx.get();
    int n = kIsdbsFrameSymbols;
    if (s->shaper) {
        n = resampler_write(s->shaper.get(), s->shaped.get(), s->cplx.get(), kIsdbsFrameSymbols);
        out = s->shaped.get();
    }
    if (s->format == SIGMD_FMT_CF32) {
        s->write_cb(s->opaque, out, n * static_cast<int>(sizeof(sigmd_cf32)), nullptr);
        return;
    }
    // The complex values are converted as one run of 2n floats; a sample then takes four bytes.
    float_to_s16(s->s16.get(), &out->re, 2 * n);
    s->write_cb(s->opaque, s->s16.get(), 4 * n, nullptr);
}

inline int isdbs_bit(const uint8_t* b, int i)
{
    return (b[i >> 3] >> (7 - (i & 7))) & 1;
}

// Fills the first 192 symbols of frame k: 12 bytes, coded at rate 1/2 into 24, one BPSK symbol per
// bit. The coder starts from the state that the previous frame's last slot left.
void isdbs_output_header(IsdbsMod* s, int k)
{
    uint8_t h[12];
    h[0] = 0x1B;
    h[1] = 0x95;
    // The sequence advances 12 bytes per header although it is applied to the eight TMCC bytes
    // alone: frame 0 uses edisp[1..8], frame 1 edisp[13..20].
    for (int i = 0; i < 8; ++i)
        h[2 + i] = s->tmcc[8 * k + i] ^ s->edisp[12 * k + 1 + i];
    // Frame 0 ends in A3 40 and the other seven in its complement, which marks where a superframe
    // starts.
    h[10] = k == 0 ? 0xA3 : 0x5C;
    h[11] = k == 0 ? 0x40 : 0xBF;
    uint8_t coded[24];
    const int n = conv_encode_with_state(s->tmcc_conv.get(), &s->conv_state, coded, h, 96);
    sigmd_assert(n == 24);
    for (int i = 0; i < 192; ++i)
        s->symbols[i] = kIsdbsBpsk[isdbs_bit(coded, i)];
}

void isdbs_slot_interleave(IsdbsMod* s)
{
    // Interleaves within a slot across the eight frames. Example: j = 204 lands in frame 1, byte
    // 1, and comes from frame 204 & 7 = 4, byte 1 + 25 = 26. Dummy slots can be passed over
    // because isdbs_map_group does not read their payload.
    for (int slot = 0; slot < kIsdbsSlots; ++slot) {
        if (!s->slot_active[slot])
            continue;
        // Sequence position j = 8 i + f holds byte i + 1 of frame f.
        for (int j = 0; j < kIsdbsFrames * kIsdbsPayload; ++j)
            s->payload[j / kIsdbsPayload][slot][j % kIsdbsPayload] = s->packets[j & 7][slot][1 + (j >> 3)];
    }
}

// Even (c2) and odd (second) bits of a payload byte, four each.
struct IsdbsSplit {
    uint8_t even[256];
    uint8_t odd[256];
    IsdbsSplit()
    {
        // Example: 0xB4 is 10110100, so even becomes 1100 and odd 0110.
        for (int v = 0; v < 256; ++v) {
            int e = 0, o = 0;
            for (int i = 0; i < 4; ++i) {
                e = e << 1 | ((v >> (7 - 2 * i)) & 1);
                o = o << 1 | ((v >> (6 - 2 * i)) & 1);
            }
            even[v] = static_cast<uint8_t>(e);
            odd[v] = static_cast<uint8_t>(o);
        }
    }
};
// Built once at program start and shared by all modulators; it is constant afterwards.
const IsdbsSplit kIsdbsSplit;

// Data symbols of one slot group into d; returns the symbols written.
int isdbs_map_group(IsdbsMod* s, uint8_t* d, int code, conv_enc* conv, const uint8_t* payload0, int k, int slot)
{
    const IsdbsModeCode& mc = kIsdbsModeCodes[code];
    if (code == 7) {  // TC8PSK: c2 uncoded, c1 c0 from the second bits
        const uint8_t* pl = payload0;
        // 203 four-bit pieces fill 101 and a half bytes; exactly 812 bits of them enter the coder.
        uint8_t second[102] = {};
        for (int i = 0; i < kIsdbsPayload; ++i) {
            const uint8_t o = kIsdbsSplit.odd[pl[i]];
            second[i >> 1] |= static_cast<uint8_t>((i & 1) ? o : o << 4);
        }
        const int n = conv_encode_with_state(conv, &s->conv_state, s->coded, second, 812);
        sigmd_assert(n == kIsdbsPayload);
        // The coder doubles the four second bits of payload byte i to the eight bits of coded[i],
        // so both line up: symbol t takes bit 3 - t of c2 and the t-th pair of c10.
        for (int i = 0; i < kIsdbsPayload; ++i) {  // four symbols a byte
            const unsigned c2 = kIsdbsSplit.even[pl[i]], c10 = s->coded[i];
            for (int t = 0; t < 4; ++t)
                d[4 * i + t] = kIsdbs8psk[((c2 >> (3 - t)) & 1) << 2 | ((c10 >> (6 - 2 * t)) & 3)];
        }
        return 812;
    }
    uint8_t input[7 * kIsdbsPayload];
    // Active slots lead their group, so their payloads are taken from slot onwards without gaps.
    // Seven, for code 6, is the most that input can hold.
    for (int a = 0; a < mc.active; ++a)
        std::memcpy(input + a * kIsdbsPayload, s->payload[k][slot + a], kIsdbsPayload);
    const int bytes = conv_encode_with_state(conv, &s->conv_state, s->coded, input, mc.active * 8 * kIsdbsPayload);
    if (code == 1) {
        sigmd_assert(bytes == 2 * kIsdbsPayload);
        for (int i = 0; i < bytes; ++i)
            for (int t = 0; t < 8; ++t)
                d[8 * i + t] = kIsdbsBpsk[(s->coded[i] >> (7 - t)) & 1];
        return 8 * bytes;
    }
    // Two coded bits make one QPSK symbol, the earlier bit on top. The pair itself is the index
    // into the first four constellation points.
    sigmd_assert(bytes == mc.period * kIsdbsPayload);
    for (int i = 0; i < bytes; ++i)
        for (int t = 0; t < 4; ++t)
            d[4 * i + t] = static_cast<uint8_t>((s->coded[i] >> (6 - 2 * t)) & 3);
    return 4 * bytes;
}

// Coding has to follow transmission order, header first and then the groups by rising slot,
// because conv_state runs on from one to the next and into the following frame.
void isdbs_encode_frame(IsdbsMod* s, int k)
{
    isdbs_output_header(s, k);
    uint8_t* d = s->data_symbols;
    int at = 0, slot = 0;
    for (int e = 0; e < 4 && s->table.entry[e].code != ISDBS_CODE_EMPTY; ++e) {
        const int code = s->table.entry[e].code;
        const int period = kIsdbsModeCodes[code].period;
        for (int g = 0; g < s->table.entry[e].count / period; ++g, slot += period)
            at += isdbs_map_group(s, d + at, code, s->conv[e].get(), s->payload[k][slot], k, slot);
    }
    // Holds for any table that isdbs_check_mode_table accepts: 48 slots * 812 symbols = 38976 =
    // 192 * 203.
    sigmd_assert(at == 192 * kIsdbsPayload);
    // Four burst symbols after every 203 data symbols.
    uint8_t* out = s->symbols + 192;
    // The burst sequence restarts in every frame. Its 768 symbols run once through the 511 bits
    // and then over the first 257 again.
    int pn = 0;
    for (int b = 0; b < 192; ++b) {
        std::memcpy(out, d + b * kIsdbsPayload, kIsdbsPayload);
        out += kIsdbsPayload;
        for (int i = 0; i < 4; ++i) {
            *out++ = kIsdbsBpsk[s->pn9[pn]];
            pn = pn + 1 == kIsdbsPn9Len ? 0 : pn + 1;
        }
    }
    sigmd_assert(out == s->symbols + kIsdbsFrameSymbols);
    isdbs_output_symbols(s);
}

void isdbs_encode_tmcc(IsdbsMod* s)
{
    // Mode 0 repeats the received block bit for bit, including fields that are not interpreted
    // here; the other modes build it from the current state.
    if (s->input_mode == 0) {
        std::memcpy(s->tmcc, s->tmcc_info, 48);
    } else {
        std::memset(s->tmcc, 0, 48);
        int pos = 0;
        put_bits(s->tmcc, &pos, 5, static_cast<uint32_t>(s->table.change_order));
        for (const auto& e : s->table.entry) {
            put_bits(s->tmcc, &pos, 4, static_cast<uint32_t>(e.code));
            put_bits(s->tmcc, &pos, 6, static_cast<uint32_t>(e.count));
        }
        for (uint8_t r : s->rel_ts)
            put_bits(s->tmcc, &pos, 3, r);
        for (int i = 0; i < 8; ++i)
            put_bits(s->tmcc, &pos, 16, i < s->ts_count ? s->ts_ids[i] : 0xFFFFu);
        put_bits(s->tmcc, &pos, 1, static_cast<uint32_t>(s->emergency));
        put_bits(s->tmcc, &pos, 5, 0);
        put_bits(s->tmcc, &pos, 29, 0x1FFFFFFFu);
        put_bits(s->tmcc, &pos, 32, 0xFFFFFFFFu);
        // 5 + 4 * 10 + 48 * 3 + 8 * 16 + 1 + 5 + 29 + 32 = 384 bits, the 48 information bytes.
        sigmd_assert(pos == 384);
    }
    rs_encode(s->rs.get(), s->tmcc + 48, s->tmcc, 48);
}

// Needs all 384 slots in place, since the interleaver reaches across the eight frames. The TMCC is
// coded before the frames because each frame's header takes eight of its bytes.
void isdbs_encode_superframe(IsdbsMod* s)
{
    isdbs_encode_tmcc(s);
    isdbs_slot_interleave(s);
    for (int k = 0; k < kIsdbsFrames; ++k)
        isdbs_encode_frame(s, k);
}

// One slot step; packet null for a dummy slot without input.
void isdbs_encode_packet(IsdbsMod* s, const uint8_t* packet)
{
    const int f = s->frame, slot = s->slot;
    if (packet && s->slot_active[slot]) {
        uint8_t* p = s->packets[f][slot];
        // Whatever follows the first 188 bytes of an input packet is not sent; fresh parity takes
        // its place.
        std::memcpy(p, packet, 188);
        // The parity covers the sync byte, so this comes before rs_encode. In mode 0 the byte may
        // have arrived as a header byte.
        p[0] = 0x47;
        rs_encode(s->rs.get(), p + 188, p, 188);
        const uint8_t* d = s->edisp + f * kIsdbsSlots * kIsdbsPacket + slot * kIsdbsPacket;
        // Byte 0 stays unrandomised; the interleaver leaves it out anyway.
        for (int i = 1; i < kIsdbsPacket; ++i)
            p[i] ^= d[i];
    }
    // Dummy slots advance the position as well, so a superframe completes after 384 steps whatever
    // the table.
    if (++s->slot < kIsdbsSlots)
        return;
    s->slot = 0;
    if (++s->frame < kIsdbsFrames)
        return;
    s->frame = 0;
    isdbs_encode_superframe(s);
}

// ---------------------------------------------------------------------------
// Transmission-mode table

int isdbs_set_mode_table(IsdbsMod* s, const isdbs_mode_table* t)
{
    // Checked before anything changes, so an invalid table leaves the current one in force.
    if (isdbs_check_mode_table(t) != 0)
        return -1;
    int slot = 0;
    for (int e = 0; e < 4; ++e) {
        const int code = t->entry[e].code;
        if (code == ISDBS_CODE_EMPTY)
            break;
        const IsdbsModeCode& mc = kIsdbsModeCodes[code];
        if (!s->conv[e] || s->conv_code[e] != code) {
            conv_enc* c = conv_enc_init(mc.conv_index);
            if (!c)
                return -1;
            s->conv[e].reset(c);
            s->conv_code[e] = code;
        }
        for (int i = 0; i < t->entry[e].count; ++i, ++slot) {
            s->slot_entry[slot] = static_cast<uint8_t>(e);
            // Example: code 3 has 2 active slots of 3, so a count of 6 starting at slot 0 makes
            // slots 0, 1, 3 and 4 active and 2 and 5 dummies.
            s->slot_active[slot] = (i % mc.period) < mc.active;
        }
    }
    s->table = *t;
    return 0;
}

isdbs_mode_table isdbs_read_table(const uint8_t* bytes, int* pos)
{
    // Reads 40 bits, four pairs of code and slot count, and moves pos past them. change_order
    // stays 0 for the caller to fill in.
    isdbs_mode_table t{};
    for (auto& e : t.entry) {
        e.code = static_cast<int32_t>(get_bits(bytes, pos, 4));
        e.count = static_cast<int32_t>(get_bits(bytes, pos, 6));
    }
    return t;
}

// ---------------------------------------------------------------------------
// Input mode 2

void isdbs_skip_dummies(IsdbsMod* s)
{
    // Ends because a checked table starts every group with an active slot, slot 0 included.
    while (!s->slot_active[s->slot])
        isdbs_encode_packet(s, nullptr);
}

// The second skip steps over the dummies behind the packet at once. A superframe that ends in
// dummy slots is therefore output with its last real packet and does not wait for the next one.
int isdbs_mode2_packet(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<IsdbsMod*>(opaque);
    isdbs_skip_dummies(s);
    isdbs_encode_packet(s, packet);
    isdbs_skip_dummies(s);
    return 0;
}

// ---------------------------------------------------------------------------
// Input mode 1

void isdbs_mode1_lose_lock(IsdbsMod* s)
{
    s->locked = 0;
    // Gives up the unfinished superframe: the packets already stored in it and the one that caused
    // the loss. At frame 1, slot 2 that is 48 + 2 + 1 = 51 packets, or 10404 bytes.
    s->discarded += static_cast<uint64_t>(kIsdbsSlots * s->frame + s->slot + 1) * kIsdbsPacket;
    s->frame = 0;
    s->slot = 0;
}

// Takes 204-byte packets whose 16 trailing bytes describe the slot. Bits 0 and 1 of byte 188 mark
// a superframe's first packet, bytes 189..193 hold the mode table and 194..195 the TS id. After a
// loss of lock, packets are dropped until the next marked one.
int isdbs_mode1_packet(void* opaque, int, const uint8_t* p)
{
    auto* s = static_cast<IsdbsMod*>(opaque);
    const bool start = (p[188] & 3) == 3;
    if (!s->locked) {
        if (!start) {
            s->discarded += kIsdbsPacket;
            return 0;
        }
        s->locked = 1;
        s->frame = 0;
        s->slot = 0;
    }
    // Reached at each superframe start, locked or just locking, so the table and TS ids are taken
    // anew every time.
    if (s->frame == 0 && s->slot == 0) {
        if (!start) {
            isdbs_mode1_lose_lock(s);
            return 0;
        }
        int pos = 0;
        isdbs_mode_table t = isdbs_read_table(p + 189, &pos);
        // The packet brings no change counter, so the TMCC sends 0.
        t.change_order = 0;
        if (isdbs_set_mode_table(s, &t) != 0) {
            isdbs_mode1_lose_lock(s);
            return 0;
        }
        s->emergency = (p[188] >> 3) & 1;
        s->ts_count = 0;
    } else if (p[188] & 1) {
        isdbs_mode1_lose_lock(s);
        return 0;
    }
    const uint16_t id = static_cast<uint16_t>(p[194] << 8 | p[195]);
    // Frame 0 numbers the TS ids in order of first appearance and notes each slot's number. In the
    // later frames a slot has to repeat the id it had in frame 0.
    if (s->frame == 0) {
        int k = 0;
        while (k < s->ts_count && s->ts_ids[k] != id)
            ++k;
        // A ninth distinct id has no relative number to go by.
        if (id == 0xFFFF || k == 8) {
            isdbs_mode1_lose_lock(s);
            return 0;
        }
        // Ids from dummy slots are entered as well, since the input has a packet for them too.
        if (k == s->ts_count)
            s->ts_ids[s->ts_count++] = id;
        s->rel_ts[s->slot] = static_cast<uint8_t>(k);
    } else if (s->ts_ids[s->rel_ts[s->slot]] != id) {
        isdbs_mode1_lose_lock(s);
        return 0;
    }
    isdbs_encode_packet(s, p);
    return 0;
}

// ---------------------------------------------------------------------------
// Input mode 0

bool isdbs_check_header(const uint8_t (*h)[12])
{
    for (int k = 0; k < kIsdbsFrames; ++k) {
        if (h[k][0] != 0x1B || h[k][1] != 0x95)
            return false;
        if (k == 0 ? (h[k][10] != 0xA3 || h[k][11] != 0x40) : (h[k][10] != 0x5C || h[k][11] != 0xBF))
            return false;
    }
    return true;
}

// Validates and applies the TMCC of a superframe's headers; false leaves the state.
bool isdbs_apply_headers(IsdbsMod* s, const uint8_t (*h)[12])
{
    if (!isdbs_check_header(h))
        return false;
    // The first six frames carry the 48 information bytes; the parity in frames 6 and 7 is not
    // used.
    uint8_t info[48];
    for (int k = 0; k < 6; ++k)
        std::memcpy(info + 8 * k, h[k] + 2, 8);
    int pos = 0;
    const int change_order = static_cast<int>(get_bits(info, &pos, 5));
    isdbs_mode_table t = isdbs_read_table(info, &pos);
    t.change_order = change_order;
    if (isdbs_set_mode_table(s, &t) != 0)
        return false;
    for (uint8_t& r : s->rel_ts)
        r = static_cast<uint8_t>(get_bits(info, &pos, 3));
    for (uint16_t& id : s->ts_ids)
        id = static_cast<uint16_t>(get_bits(info, &pos, 16));
    // All eight ids are read, with 0xFFFF where the sender left an entry empty.
    s->ts_count = 8;
    s->emergency = static_cast<int>(get_bits(info, &pos, 1));
    std::memcpy(s->tmcc_info, info, 48);
    return true;
}

// Finds the superframe from the first bytes of the packets, where frames carry their 12 header
// bytes. Search waits for 0x1B, Align checks whole headers until one belongs to frame 0, Collect
// gathers the other headers of that superframe, and Run encodes. Packets before Run count as
// discarded, those of the collected superframe among them.
void isdbs_mode0_packet(IsdbsMod* s, const uint8_t* p)
{
    const uint64_t len = static_cast<uint64_t>(s->packet_len);
    switch (s->hdr_state) {
    case kIsdbsHdrSearch:
        if (p[0] == 0x1B) {
            s->hdr_state = kIsdbsHdrAlign;
            s->headers[0][0][0] = p[0];
            s->hdr_index = 1;
        }
        s->discarded += len;
        return;
    case kIsdbsHdrAlign:
        if (s->hdr_index < 12)
            s->headers[0][0][s->hdr_index] = p[0];
        s->discarded += len;
        if (s->hdr_index == 11) {
            const uint8_t* h = s->headers[0][0];
            if (h[0] != 0x1B || h[1] != 0x95) {
                s->hdr_state = kIsdbsHdrSearch;
                return;
            }
            // This header is already in headers[0][0], so Collect goes on with packet 12 of frame
            // 0. After any other frame's header Align continues, and the next frame overwrites the
            // bytes.
            if (h[10] == 0xA3 && h[11] == 0x40) {
                s->hdr_state = kIsdbsHdrCollect;
                s->hdr_frame = 0;
            }
        }
        s->hdr_index = s->hdr_index == 47 ? 0 : s->hdr_index + 1;
        return;
    case kIsdbsHdrCollect:
        if (s->hdr_index < 12)
            s->headers[0][s->hdr_frame][s->hdr_index] = p[0];
        s->discarded += len;
        if (++s->hdr_index < kIsdbsSlots)
            return;
        s->hdr_index = 0;
        if (++s->hdr_frame < kIsdbsFrames)
            return;
        // Both banks start out with the collected headers, because the first two superframes of
        // Run have no headers of their own from two superframes back.
        std::memcpy(s->headers[1], s->headers[0], sizeof(s->headers[0]));
        s->hdr_state = kIsdbsHdrRun;
        s->tmcc_received = 0;
        s->hdr_frame = 0;
        s->hdr_current = 0;
        s->frame = 0;
        s->slot = 0;
        return;
    default:
        break;
    }
    if (s->frame == 0 && s->slot == 0) {
        // The switch has to come before applying: the chosen bank was filled two superframes ago,
        // and the store below then overwrites it with this superframe's bytes.
        s->hdr_current ^= 1;
        if (!isdbs_apply_headers(s, s->headers[s->hdr_current])) {
            s->hdr_state = kIsdbsHdrSearch;
            s->discarded += len;
            return;
        }
        s->tmcc_received = 1;
    }
    // Must follow isdbs_apply_headers, which still needs the old bytes of this bank.
    if (s->slot < 12)
        s->headers[s->hdr_current][s->frame][s->slot] = p[0];
    isdbs_encode_packet(s, p);
}

void isdbs_sync_packet(IsdbsMod* s, const uint8_t* p)
{
    if (p[0] == 0x47) {
        // A single good sync byte clears the count, so just an unbroken run of 20 misses drops the
        // lock. Up to there, packets with a wrong first byte are still passed on.
        s->misses = 0;
    } else if (++s->misses >= kIsdbsMaxMisses) {
        s->sync_locked = 0;
        s->misses = 0;
        s->ring_fill = 0;
        s->ring_head = 0;
        s->passed_over += static_cast<uint64_t>(s->packet_len);
        return;
    }
    isdbs_mode0_packet(s, p);
}

void isdbs_mode0_write(IsdbsMod* s, const uint8_t* data, int length)
{
    // Room for three packets and the first byte of a fourth. With 188-byte packets 565 bytes of
    // the array are in use, so the wrap has to use this length and not the array's size.
    const int L = s->packet_len, ring = 3 * L + 1;
    for (int i = 0; i < length;) {
        if (s->sync_locked) {
            // Locked: packets are put together in current and may span several write calls.
            const int n = std::min(L - s->current_fill, length - i);
            std::memcpy(s->current + s->current_fill, data + i, static_cast<size_t>(n));
            s->current_fill += n;
            i += n;
            if (s->current_fill == L) {
                s->current_fill = 0;
                isdbs_sync_packet(s, s->current);
            }
            continue;
        }
        s->ring[(s->ring_head + s->ring_fill) % ring] = data[i++];
        if (++s->ring_fill < ring)
            continue;
        auto at = [&](int k) { return s->ring[(s->ring_head + k) % ring]; };
        // Three sync bytes at packet distance give lock. Otherwise the oldest byte goes and the
        // window moves on by one. In a frame such a run is found among the 36 packets without a
        // header byte.
        if (at(0) != 0x47 || at(L) != 0x47 || at(2 * L) != 0x47) {
            s->ring_head = (s->ring_head + 1) % ring;
            --s->ring_fill;
            ++s->passed_over;
            continue;
        }
        s->sync_locked = 1;
        s->misses = 0;
        for (int k = 0; k < 3; ++k) {
            // The three packets go straight to the header stage, as their sync bytes have just
            // been checked.
            for (int j = 0; j < L; ++j)
                s->current[j] = at(k * L + j);
            isdbs_mode0_packet(s, s->current);
        }
        // Starts the fourth packet. This has to precede the reset of ring_head, which at() reads
        // by reference.
        s->current[0] = at(3 * L);
        s->current_fill = 1;
        s->ring_fill = 0;
        s->ring_head = 0;
    }
}

// ---------------------------------------------------------------------------
// Class slots

void isdbs_mod_close(void* instance)
{
    // Destroying the object also releases the coders, the shaper, the writer and the buffers
    // through their owners.
    sigmd::Destroy(static_cast<IsdbsMod*>(instance));
}

void* isdbs_mod_open(const void* params)
{
    const isdbs_mod_params* p = isdbs_params_of(params);
    const int f = p->h.output_format;
    if (f != SIGMD_FMT_CS16 && f != SIGMD_FMT_CF32 && f != SIGMD_FMT_SYM4)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 6, 1 or 2", f);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    if (p->h.input_format != SIGMD_FMT_TS188 && p->h.input_format != SIGMD_FMT_TS204)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.input_format", "input format %d: 8 or 9", p->h.input_format);
    if (static_cast<uint32_t>(p->input_mode) > 2)
        return sigmd_fail_null(SIGMD_E_PARAM, "input_mode", "input mode %d: 0..2", p->input_mode);
    if (p->symbol_rate <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    if (p->input_mode == 1 && p->h.input_format != SIGMD_FMT_TS204)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.input_format", "input mode 1 takes 204-byte packets (format 9)");
    if (p->input_mode == 2) {
        if (p->modulation < 1 || p->modulation > 7)
            return sigmd_fail_null(SIGMD_E_PARAM, "modulation", "transmission mode %d: 1..7", p->modulation);
        if ((p->ts_id & 0xFFFF) == 0xFFFF)
            return sigmd_fail_null(SIGMD_E_PARAM, "ts_id", "TS id 0xFFFF marks an empty entry");
        if (static_cast<uint32_t>(p->emergency_flag) > 1)
            return sigmd_fail_null(SIGMD_E_PARAM, "emergency_flag", "emergency flag %d: 0 or 1", p->emergency_flag);
    }
    // From here on an early return frees whatever has been set up, as owner holds the object until
    // release.
    sigmd::Made<IsdbsMod> owner(sigmd::Make<IsdbsMod>());
    IsdbsMod* s = owner.get();
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-S modulator");
    s->format = f;
    s->input_mode = p->input_mode;
    s->packet_len = p->h.input_format == SIGMD_FMT_TS188 ? 188 : 204;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    s->rs.reset(rs_init(8, 239, 0x11D, 0, 1));
    s->tmcc_conv.reset(conv_enc_init(0));
    if (!s->rs || !s->tmcc_conv)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the ISDB-S coders");
    // The sequence starts at byte 1, past the first sync byte; the 0 fills the place so that
    // positions in the superframe can serve as indices.
    s->edisp[0] = 0;
    dvb_prbs_generate(s->edisp + 1, kIsdbsSuperframeBytes - 1);
    // Nine-bit shift register whose feedback bit is also the output. From 0x16F bits 8 and 3 are
    // both 1, giving 0 and the next value 0x0DE; that one gives 1.
    unsigned reg = 0x16F;
    for (uint8_t& b : s->pn9) {
        const unsigned bit = ((reg >> 8) ^ (reg >> 3)) & 1;
        b = static_cast<uint8_t>(bit);
        reg = ((reg << 1) | bit) & 0x1FF;
    }
    if (f != SIGMD_FMT_SYM4) {
        // Scaling the table once lets isdbs_output_symbols look points up without a multiplication
        // per symbol.
        for (int i = 0; i < 8; ++i)
            s->points[i] = {isdbs_constellation[i][0] * p->h.level, isdbs_constellation[i][1] * p->h.level};
        s->cplx.reset(static_cast<sigmd_cf32*>(sigmd_malloc(kIsdbsFrameSymbols * sizeof(sigmd_cf32))));
        s->shaped.reset(static_cast<sigmd_cf32*>(sigmd_malloc(kIsdbsShapedCapacity * sizeof(sigmd_cf32))));
        s->s16.reset(static_cast<int16_t*>(sigmd_malloc(kIsdbsShapedCapacity * 2 * sizeof(int16_t))));
        if (!s->cplx || !s->shaped || !s->s16)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the output buffers");
        if (p->h.shaping) {
            s->shaper.reset(resampler_create(1, 0.5f, 0.35f, kaiser_beta(28.0f), 1.0f, 24, 3, 4, 0));
            if (!s->shaper)
                return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the shaping filter");
        }
    }
    if (p->input_mode == 1) {
        // The writer cuts the input into packets and calls back with s, which stays at the same
        // address until close.
        s->writer.reset(ts_writer_init(SIGMD_FMT_TS204, isdbs_mode1_packet, s, 0));
        if (!s->writer)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the packet input");
    } else if (p->input_mode == 2) {
        s->writer.reset(ts_writer_init(p->h.input_format, isdbs_mode2_packet, s, 0));
        isdbs_mode_table t{};
        // One code for all 48 slots. 48 is a multiple of every period, so the table is valid for
        // each code admitted above.
        t.entry[0] = {p->modulation, kIsdbsSlots};
        for (int e = 1; e < 4; ++e)
            t.entry[e] = {ISDBS_CODE_EMPTY, 0};
        // With a valid table the setup can fail for want of a coder alone, hence the memory error.
        if (!s->writer || isdbs_set_mode_table(s, &t) != 0)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the packet input and its coder");
        s->ts_ids[0] = static_cast<uint16_t>(p->ts_id);
        s->ts_count = 1;
        s->emergency = p->emergency_flag;
        // The table is fixed from the start, so there is no lock to wait for and
        // isdbs_mod_get_info can report it right away.
        s->locked = 1;
    }
    return owner.release();
}

int isdbs_mod_write(void* instance, int, const void* data, int length)
{
    auto* s = static_cast<IsdbsMod*>(instance);
    if (length < 0)
        return -1;
    // In modes 1 and 2 the result is that of ts_writer_write; mode 0 consumes the whole input and
    // returns its length.
    if (s->input_mode != 0)
        return ts_writer_write(s->writer.get(), static_cast<const uint8_t*>(data), length);
    isdbs_mode0_write(s, static_cast<const uint8_t*>(data), length);
    return length;
}

uint64_t isdbs_mod_get_skipped_count(void* instance, int)
{
    const auto* s = static_cast<const IsdbsMod*>(instance);
    // The two counters cover separate losses: bytes passed over in the sync search, and packets
    // dropped while no superframe was being encoded or when one was abandoned.
    if (s->input_mode == 0)
        return s->discarded + s->passed_over;
    return s->discarded + ts_writer_get_count(s->writer.get());
}

} // namespace

int isdbs_mode_group(int code, int* active, int* period)
{
    if (code < 1 || code > 7)
        return -1;
    *active = kIsdbsModeCodes[code].active;
    *period = kIsdbsModeCodes[code].period;
    return 0;
}

int isdbs_check_mode_table(const isdbs_mode_table* t)
{
    // Codes must fall strictly from entry to entry, which also rules out the same code twice. 16
    // lies above any 4-bit code, so it does not limit the first entry.
    int total = 0, used = 0, previous = 16;
    bool ended = false;
    for (const auto& e : t->entry) {
        if (e.code == ISDBS_CODE_EMPTY) {
            // Empty entries may follow the used ones but not stand between them.
            ended = true;
            continue;
        }
        int active, period;
        if (ended || isdbs_mode_group(e.code, &active, &period) < 0 || e.code >= previous)
            return -1;
        // Whole groups only, since isdbs_encode_frame divides count by period. Code 7 with 46
        // slots and code 2 with 2 pass; 47 and 1 do not, as code 2 needs pairs.
        if (e.count < 1 || e.count > kIsdbsSlots || e.count % period != 0)
            return -1;
        previous = e.code;
        total += e.count;
        ++used;
    }
    return used > 0 && total == kIsdbsSlots ? 0 : -1;
}

// The slots through which the generic modulator interface reaches this one. isdbs_mod_get_info
// also uses its address to recognise handles.
const sigmd_mod_class isdbs_modulator = {
    sizeof(isdbs_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_SYM4, SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    isdbs_mod_default_params,
    isdbs_mod_open,
    isdbs_mod_write,
    isdbs_mod_close,
    isdbs_mod_get_sample_rate,
    isdbs_mod_get_stream_ratio,
    isdbs_mod_get_skipped_count,
    nullptr,
    nullptr,
    isdbs_mod_get_ofdm_params,
    nullptr,
    isdbs_mod_get_symbol_rate,
    nullptr,
};

int isdbs_mod_get_info(const sigmd_mod_handle* h, isdbs_mod_info* info)
{
    // The instance may be cast to IsdbsMod only when the handle is of this class.
    if (!h || h->cls != &isdbs_modulator)
        return -1;
    const auto* s = static_cast<const IsdbsMod*>(h->instance);
    std::memset(info, 0, sizeof(*info));
    if (s->input_mode == 0)
        info->valid = s->hdr_state == kIsdbsHdrRun && s->tmcc_received;
    else
        info->valid = s->locked;
    // Not yet locked is no error: the result is 0 with valid and the other fields zero.
    if (!info->valid)
        return 0;
    for (int e = 0; e < 4; ++e) {
        info->codes[e] = s->table.entry[e].code;
        info->counts[e] = s->table.entry[e].count;
    }
    std::memcpy(info->relative_ts, s->rel_ts, sizeof(info->relative_ts));
    // Unused entries read 0xFFFF, the same mark that the TMCC sends.
    for (int i = 0; i < 8; ++i)
        info->ts_ids[i] = i < s->ts_count ? s->ts_ids[i] : 0xFFFF;
    info->emergency_flag = s->emergency;
    return 0;
}
