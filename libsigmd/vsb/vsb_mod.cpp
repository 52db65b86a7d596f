#include "vsb/vsb_mod.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "dsp/filter.h"
#include "dsp/resampler.h"
#include "fec/rs.h"
#include "qam/qam_round.h"
#include "stream/ts_writer.h"
#include "vsb/vsb_common.h"
#include "vsb/vsb_mh.h"

const vsb_mh_signature vsb_mh_signatures[2] = {
    {26,
     {15, 18, 30, 31, 46, 47, 66, 67, 69, 70, 82, 83, 98, 99, 118, 119, 121, 132, 133, 134, 135, 150, 151, 153, 166, 182},
     {64, 2, 246, 11, 111, 246, 255, 11, 109, 36, 0, 191, 255, 0, 38, 36, 244, 100, 246, 155, 222, 189, 75, 180, 0, 210}},
    {25,
     {15, 18, 30, 31, 46, 47, 66, 67, 69, 70, 82, 83, 98, 99, 118, 119, 121, 134, 135, 150, 151, 170, 171, 173, 186},
     {11, 98, 129, 26, 109, 21, 166, 171, 233, 217, 21, 98, 34, 69, 8, 106, 14, 67, 168, 69, 157, 110, 8, 91, 88}},
};

namespace {

// Interleaver output repeats its placement every slot: 156 x 207 bytes = 621 cycles.
constexpr int kVsbMhPeriod = VSB_MH_SLOT * 207;

struct VsbMhRow {
    uint8_t data_pos[187];
    int parity_pos[20];
    uint8_t parity_of_rem[20][20];  // parity bytes from the remainder of the zeroed block
};

// M/H state: the template's rows, lock and slot counters, and the M/H segments of the
// last two slots for the parity update.
struct VsbMh {
    VsbMhRow rows[VSB_MH_ROWS];
    uint8_t type[VSB_MH_ROWS][207];
    uint8_t init_state;
    int32_t locked, sig_type, misses, pid, present, counter;
    int64_t packets;    // packets since lock
    int64_t out_bytes;  // interleaver output bytes since lock
    uint64_t dropped;   // bytes of packets dropped before lock
    uint8_t seg[2][VSB_MH_ROWS][207];
    uint8_t seg_mh[2][VSB_MH_ROWS];
    int32_t source[kVsbMhPeriod];  // output index mod period -> input index mod period
    int64_t origin[VSB_GROUP_BYTES];  // per byte of the group being coded: input index, or -1
};

struct ModeRow {
    int bits;
    float pilot;
    float power;
    uint8_t sync_low, sync_high;
};
constexpr ModeRow kModes[5] = {
    {2, 1.25f, 21, 5, 10}, {1, 0.3125f, 1, 7, 8}, {2, 0.625f, 5, 6, 9}, {3, 1.25f, 21, 5, 10}, {4, 2.5f, 85, 3, 12},
};

struct VsbMod {
    int32_t mode, format, shaped;
    void* opaque;
    sigmd_mod_write_cb output_cb;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<rs_codec, &rs_end> rs;
    sigmd::COwned<uint8_t, &sigmd_free> random;  // VSB_RANDOMIZER_TABLE bytes
    int32_t random_pos;
    // byte interleaver
    int32_t branch;
    int32_t offset[VSB_BRANCHES];
    int32_t position[VSB_BRANCHES];
    uint8_t lines[VSB_INTERLEAVER_BYTES];
    // data waiting for segments
    uint8_t data[2 * VSB_GROUP_BYTES];
    int32_t data_count;
    uint8_t trellis[12];  // P S1 S0 per coder
    int32_t segment;      // data segment counter 0..311
    int32_t parity;       // field parity
    int32_t slot;         // 0..155
    uint8_t last12[12];   // symbol indexes
    sigmd_cf32 levels[16];
    sigmd::COwned<resampler, &resampler_end> shaper;
    uint8_t symbols[VSB_SEGMENT];
    uint8_t packed[VSB_SEGMENT / 2];
    sigmd_cf32 samples[VSB_SEGMENT];
    sigmd_cf32 resampled[VSB_SEGMENT];
    int16_t s16[2 * VSB_SEGMENT];
    sigmd::COwned<VsbMh, &sigmd_free> mh;  // M/H mode only
    int32_t packet_size;
};

const atsc_mod_params* vsb_mod_params_of(const void* p)
{
    return static_cast<const atsc_mod_params*>(p);
}

void atsc_mod_default_params(void* params)
{
    auto* p = static_cast<atsc_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
    p->symbol_rate_num = 1539000000;
    p->symbol_rate_den = 143;
    p->filter_taps = 32;
}

void emit_segment(VsbMod* s)
{
    if (s->format == SIGMD_FMT_SYM4_ATSC) {
        for (int k = 0; k < VSB_SEGMENT / 2; ++k)
            s->packed[k] = static_cast<uint8_t>(s->symbols[2 * k] << 4 | s->symbols[2 * k + 1]);
        s->output_cb(s->opaque, s->packed, VSB_SEGMENT / 2, nullptr);
        return;
    }
    // level x (-j)^n: the real signal moved by a quarter of the symbol rate
    for (int n = 0; n < VSB_SEGMENT; n += 4) {
        const sigmd_cf32* l = s->levels;
        s->samples[n] = {l[s->symbols[n]].re, 0};
        s->samples[n + 1] = {0, -l[s->symbols[n + 1]].re};
        s->samples[n + 2] = {-l[s->symbols[n + 2]].re, 0};
        s->samples[n + 3] = {0, l[s->symbols[n + 3]].re};
    }
    const sigmd_cf32* out = s->samples;
    int count = VSB_SEGMENT;
    if (s->shaper) {
        count = resampler_write(s->shaper.get(), s->resampled, s->samples, VSB_SEGMENT);
        out = s->resampled;
    }
    if (s->format == SIGMD_FMT_CS16) {
        for (int k = 0; k < count; ++k) {
            const float v[2] = {out[k].re, out[k].im};
            for (int c = 0; c < 2; ++c) {
                const float r = qam_rintf(v[c]);
                s->s16[2 * k + c] = static_cast<int16_t>(r > 32767.0f ? 32767 : r < -32768.0f ? -32768 : r);
            }
        }
        s->output_cb(s->opaque, s->s16, count * 4, nullptr);
    } else {
        s->output_cb(s->opaque, out, count * 8, nullptr);
    }
}

void segment_sync(VsbMod* s)
{
    const ModeRow& m = kModes[s->mode];
    s->symbols[0] = s->symbols[3] = m.sync_high;
    s->symbols[1] = s->symbols[2] = m.sync_low;
}

void field_sync(VsbMod* s)
{
    segment_sync(s);
    const ModeRow& m = kModes[s->mode];
    auto bit = [&](int at, int b) { s->symbols[at] = b ? m.sync_high : m.sync_low; };
    for (int j = 0; j < 511; ++j)
        bit(4 + j, vsb_pn511[j]);
    for (int j = 0; j < 63; ++j) {
        bit(515 + j, vsb_pn63[j]);
        bit(578 + j, vsb_pn63[j] ^ s->parity);
        bit(641 + j, vsb_pn63[j]);
    }
    for (int j = 0; j < 24; ++j)
        bit(704 + j, vsb_mode_code[s->mode][j]);
    for (int j = 0; j < 92; ++j)
        bit(728 + j, vsb_reserved_bit(j));
    for (int j = 0; j < 12; ++j) {
        if (s->mode == 0)
            s->symbols[820 + j] = s->last12[j];
        else
            bit(820 + j, vsb_reserved_bit(92 + j));
    }
    emit_segment(s);
}

void next_segment(VsbMod* s)
{
    std::memcpy(s->last12, s->symbols + VSB_SEGMENT - 12, 12);
    if (++s->segment == VSB_SEGMENTS_PER_FIELD) {
        s->segment = 0;
        s->parity ^= 1;
    }
    if (++s->slot == 156)
        s->slot = 0;
}

// GF(256) of the RS(207,187) code.
struct VsbMhGf {
    const uint8_t* alog;
    const uint8_t* log;
    uint8_t mul(uint8_t a, uint8_t b) const { return a && b ? alog[log[a] + log[b]] : 0; }
    uint8_t inv(uint8_t a) const { return alog[255 - log[a]]; }
    uint8_t pow(int64_t e) const { return alog[e % 255]; }
};

// The parity bytes of a row as a linear map of the remainder of its block with zeros
// at the parity positions: with the remainder r (degree 19 first), the syndromes are
// S_j = r(alpha^j), and the values v at locators X_e satisfy sum_e v_e X_e^j = S_j.
bool vsb_mh_parity_matrix(const VsbMhGf& g, VsbMhRow* row)
{
    uint8_t a[20][40] = {};
    for (int j = 0; j < 20; ++j) {
        for (int e = 0; e < 20; ++e)
            a[j][e] = g.pow(static_cast<int64_t>(j) * (206 - row->parity_pos[e]));
        a[j][20 + j] = 1;
    }
    for (int col = 0; col < 20; ++col) {
        int piv = col;
        while (piv < 20 && !a[piv][col])
            ++piv;
        if (piv == 20)
            return false;
        if (piv != col)
            for (int k = 0; k < 40; ++k)
                std::swap(a[piv][k], a[col][k]);
        const uint8_t iv = g.inv(a[col][col]);
        for (int k = 0; k < 40; ++k)
            a[col][k] = g.mul(a[col][k], iv);
        for (int r = 0; r < 20; ++r) {
            if (r == col || !a[r][col])
                continue;
            const uint8_t f = a[r][col];
            for (int k = 0; k < 40; ++k)
                a[r][k] ^= g.mul(f, a[col][k]);
        }
    }
    for (int e = 0; e < 20; ++e)
        for (int l = 0; l < 20; ++l) {
            uint8_t v = 0;
            for (int j = 0; j < 20; ++j)
                v ^= g.mul(a[e][20 + j], g.pow(static_cast<int64_t>(j) * (19 - l)));
            row->parity_of_rem[e][l] = v;
        }
    return true;
}

// Fills the 20 parity positions of a 207-byte block so that it is a code word.
void vsb_mh_parity(const VsbMod* s, const VsbMhRow& row, uint8_t* block)
{
    const VsbMhGf g{rs_get_antilog_table(s->rs.get()), rs_get_log_table(s->rs.get())};
    for (int e = 0; e < 20; ++e)
        block[row.parity_pos[e]] = 0;
    uint8_t rem[20];
    rs_encode(s->rs.get(), rem, block, 187);
    for (int l = 0; l < 20; ++l)
        rem[l] ^= block[187 + l];
    for (int e = 0; e < 20; ++e) {
        uint8_t v = 0;
        for (int l = 0; l < 20; ++l)
            v ^= g.mul(row.parity_of_rem[e][l], rem[l]);
        block[row.parity_pos[e]] = v;
    }
}

// Where each byte of the group about to be coded entered the interleaver (input index
// since lock), for M/H packets' trellis-initialisation bytes.
bool vsb_mh_group_origins(VsbMod* s)
{
    VsbMh* mh = s->mh.get();
    bool any = false;
    const int64_t o0 = mh->out_bytes - VSB_GROUP_BYTES;
    for (int b = 0; b < VSB_GROUP_BYTES; ++b) {
        const int64_t o = o0 + b;
        const int32_t jr = mh->source[o % kVsbMhPeriod];
        const int64_t j = o - 208LL * (jr % VSB_BRANCHES);
        mh->origin[b] = -1;
        if (j < 0)
            continue;
        const int64_t c = j / 207;
        const int k = static_cast<int>(j % 207);
        const int pos = static_cast<int>((c + 37) % VSB_MH_SLOT), bank = static_cast<int>((c + 37) / VSB_MH_SLOT & 1);
        if (pos < VSB_MH_ROWS && mh->seg_mh[bank][pos] && mh->type[pos][k] == VSB_MH_TRELLIS_INIT) {
            mh->origin[b] = j;
            any = true;
        }
    }
    return any;
}

// The corrected trellis-initialisation bytes of the group go into their packets' stored
// segments; each such packet's parity is recomputed and written where it still waits in
// the interleaver.
void mh_update_rs_bytes(VsbMod* s, const uint8_t* group)
{
    VsbMh* mh = s->mh.get();
    int64_t done[VSB_GROUP_BYTES];
    int n_done = 0;
    for (int b = 0; b < VSB_GROUP_BYTES; ++b) {
        const int64_t j = mh->origin[b];
        if (j < 0)
            continue;
        const int64_t c = j / 207;
        const int pos = static_cast<int>((c + 37) % VSB_MH_SLOT), bank = static_cast<int>((c + 37) / VSB_MH_SLOT & 1);
        mh->seg[bank][pos][j % 207] = group[b];
        bool seen = false;
        for (int i = 0; i < n_done && !seen; ++i)
            seen = done[i] == c;
        if (!seen)
            done[n_done++] = c;
    }
    for (int i = 0; i < n_done; ++i) {
        const int64_t c = done[i];
        const int pos = static_cast<int>((c + 37) % VSB_MH_SLOT), bank = static_cast<int>((c + 37) / VSB_MH_SLOT & 1);
        uint8_t* seg = mh->seg[bank][pos];
        const int* pp = mh->rows[pos].parity_pos;
        vsb_mh_parity(s, mh->rows[pos], seg);
        for (int q = 0; q < 20; ++q) {
            const int64_t j = c * 207 + pp[q];
            const int br = static_cast<int>(j % VSB_BRANCHES);
            // The template check at open keeps every such byte inside its branch.
            s->lines[s->offset[br] + static_cast<int>((j / VSB_BRANCHES) % (4 * br))] = seg[pp[q]];
        }
    }
}

// Four trellis-coded segments from one 828-byte group. In M/H mode the symbols of
// trellis-initialisation bytes take the bits that bring their encoder to the template's
// state after each pair of symbols; those bits are written back into the group.
void trellis_group(VsbMod* s, uint8_t* group)
{
    const bool force = s->mh && vsb_mh_group_origins(s);
    const int tp = s->mh ? s->mh->init_state >> 2 & 1 : 0;
    const int t1 = s->mh ? s->mh->init_state >> 1 & 1 : 0, t0 = s->mh ? s->mh->init_state & 1 : 0;
    for (int q = 0; q < 4; ++q) {
        if (s->segment == 0)
            field_sync(s);
        vsb_dibit map[VSB_DATA_SYMBOLS];
        vsb_segment_map(s->segment, map);
        segment_sync(s);
        const int first = 4 * (s->segment % 3);
        for (int p = 0; p < VSB_DATA_SYMBOLS; ++p) {
            uint8_t& st = s->trellis[(first + p) % 12];
            const int pre = st >> 2, s1 = st >> 1 & 1, s0 = st & 1;
            int x = group[map[p].byte] >> map[p].shift & 3;
            if (force && s->mh->origin[map[p].byte] >= 0) {
                const int dibit = (6 - map[p].shift) / 2;
                x = (pre ^ tp) << 1 | (s1 ^ (dibit % 2 == 0 ? t1 : t0));
                uint8_t& byte = group[map[p].byte];
                byte = static_cast<uint8_t>((byte & ~(3 << map[p].shift)) | x << map[p].shift);
            }
            const int x2 = x >> 1, x1 = x & 1;
            const int z2 = x2 ^ pre;
            s->symbols[4 + p] = static_cast<uint8_t>(4 + (z2 << 2 | x1 << 1 | s0));
            st = static_cast<uint8_t>(z2 << 2 | s0 << 1 | (s1 ^ x1));
        }
        emit_segment(s);
        next_segment(s);
    }
    if (force)
        mh_update_rs_bytes(s, group);
}

// Uncoded modes: `bits` per symbol, most significant first.
void plain_segment(VsbMod* s, const uint8_t* bytes, int bit_offset)
{
    if (s->segment == 0)
        field_sync(s);
    segment_sync(s);
    const int b = kModes[s->mode].bits, base = 8 - (1 << (b - 1));
    for (int p = 0; p < VSB_DATA_SYMBOLS; ++p) {
        int v = 0;
        for (int t = 0; t < b; ++t, ++bit_offset)
            v = v << 1 | (bytes[bit_offset >> 3] >> (7 - (bit_offset & 7)) & 1);
        s->symbols[4 + p] = static_cast<uint8_t>(base + v);
    }
    emit_segment(s);
    next_segment(s);
}

void drain(VsbMod* s)
{
    if (s->mode == 0) {
        if (s->data_count < VSB_GROUP_BYTES)
            return;
        trellis_group(s, s->data);
        s->data_count = 0;
        return;
    }
    // bytes of a whole number of segments: 207 per segment for 2 bits per symbol
    const int b = kModes[s->mode].bits;
    const int segments = b % 2 ? 2 : 1, bytes = VSB_DATA_SYMBOLS * b * segments / 8;
    if (s->data_count < bytes)
        return;
    for (int k = 0; k < segments; ++k)
        plain_segment(s, s->data, k * VSB_DATA_SYMBOLS * b);
    s->data_count = 0;
}

void vsb_interleave_block(VsbMod* s, const uint8_t* block)
{
    for (int k = 0; k < 207; ++k) {
        if (++s->branch >= VSB_BRANCHES)
            s->branch = 0;
        const int b = s->branch;
        uint8_t v = block[k];
        if (b) {
            uint8_t* cell = s->lines + s->offset[b] + s->position[b];
            const uint8_t out = *cell;
            *cell = v;
            v = out;
            if (++s->position[b] == 4 * b)
                s->position[b] = 0;
        }
        s->data[s->data_count++] = v;
    }
    if (s->mh)
        s->mh->out_bytes += 207;
    drain(s);
}

// Randomised, systematic RS(207,187): the plain path.
void vsb_plain_block(VsbMod* s, const uint8_t* packet, uint8_t* block)
{
    if (s->segment == 0 && s->data_count == 0)
        s->random_pos = 0;  // a field starts with these bytes
    for (int k = 0; k < 187; ++k)
        block[k] = static_cast<uint8_t>(packet[1 + k] ^ s->random.get()[s->random_pos + k]);
    s->random_pos = (s->random_pos + 187) % 65535;
    rs_encode(s->rs.get(), block + 187, block, 187);
}

int vsb_mod_code_packet(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<VsbMod*>(opaque);
    uint8_t block[207];
    vsb_plain_block(s, packet, block);
    vsb_interleave_block(s, block);
    return 0;
}

bool vsb_mh_matches(const uint8_t* packet, int type)
{
    const vsb_mh_signature& g = vsb_mh_signatures[type];
    for (int i = 0; i < g.count; ++i)
        if (packet[1 + g.pos[i]] != g.value[i])
            return false;
    return true;
}

int mh_modulate_packet(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<VsbMod*>(opaque);
    VsbMh* mh = s->mh.get();
    const int pid = (packet[1] & 0x1F) << 8 | packet[2];
    if (!mh->locked) {
        const int type = vsb_mh_matches(packet, 0) ? 0 : vsb_mh_matches(packet, 1) ? 1 : -1;
        if (type < 0) {
            mh->dropped += static_cast<uint64_t>(s->packet_size);
            return 0;
        }
        mh->locked = 1;
        mh->sig_type = type;
        mh->pid = pid;
        mh->misses = 0;
        mh->present = 0;
        mh->counter = 0;
        mh->packets = 0;
        mh->out_bytes = 0;
        std::memset(mh->seg_mh, 0, sizeof mh->seg_mh);
        std::memset(s->lines, 0, sizeof s->lines);
        std::memset(s->position, 0, sizeof s->position);
        s->branch = VSB_BRANCHES - 1;
        std::memset(s->trellis, 0, sizeof s->trellis);
        s->data_count = 0;
    } else if (mh->counter == 0) {
        if (vsb_mh_matches(packet, mh->sig_type))
            mh->misses = 0;
        else if (++mh->misses >= 16)
            mh->locked = 0;  // this packet still goes out
    }
    if (mh->counter == 119 || mh->counter == 275)
        mh->present = pid == mh->pid;
    const int pos = (mh->counter + 37) % VSB_MH_SLOT;
    const int bank = static_cast<int>((mh->packets + 37) / VSB_MH_SLOT & 1);
    uint8_t block[207];
    if (pos < VSB_MH_ROWS && mh->present) {
        // The packet's bytes around the placeholders; only the first three randomised.
        if (s->segment == 0 && s->data_count == 0)
            s->random_pos = 0;
        const VsbMhRow& row = mh->rows[pos];
        std::memset(block, 0, sizeof block);
        const uint8_t* in = packet + 1;
        for (int i = 0; i < 187; ++i)
            block[row.data_pos[i]] = static_cast<uint8_t>(in[i] ^ (i < 3 ? s->random.get()[s->random_pos + i] : 0));
        s->random_pos = (s->random_pos + 187) % 65535;
        vsb_mh_parity(s, row, block);
        std::memcpy(mh->seg[bank][pos], block, 207);
        mh->seg_mh[bank][pos] = 1;
    } else {
        vsb_plain_block(s, packet, block);
        if (pos < VSB_MH_ROWS)
            mh->seg_mh[bank][pos] = 0;
    }
    if (++mh->counter == 2 * VSB_MH_SLOT)
        mh->counter = 0;
    ++mh->packets;
    vsb_interleave_block(s, block);
    return 0;
}

// The template's rows and the interleaver placement; false for a template that breaks
// the stage's invariants.
bool mh_init(VsbMod* s, const vsb_mh_template* t)
{
    VsbMh* mh = s->mh.get();
    std::memcpy(mh->type, t->type, sizeof mh->type);
    mh->init_state = t->init_state & 7;
    for (int j = 0; j < kVsbMhPeriod; ++j)
        mh->source[(j + 208 * (j % VSB_BRANCHES)) % kVsbMhPeriod] = j;
    for (int r = 0; r < VSB_MH_ROWS; ++r) {
        int k = 0, d = 0;
        for (int i = 0; i < 207; ++i) {
            if (t->type[r][i] == VSB_MH_PLACEHOLDER) {
                if (k == 20)
                    return false;
                mh->rows[r].parity_pos[k++] = i;
            } else {
                if (d == 187)
                    return false;
                mh->rows[r].data_pos[d++] = static_cast<uint8_t>(i);
            }
        }
        const VsbMhGf g{rs_get_antilog_table(s->rs.get()), rs_get_log_table(s->rs.get())};
        if (k != 20 || !vsb_mh_parity_matrix(g, &mh->rows[r]))
            return false;
        // Packet 119 + r since lock holds row r; the placement repeats every slot.
        const int64_t c = 119 + r;
        for (int i = 0; i < 207; ++i) {
            if (t->type[r][i] != VSB_MH_TRELLIS_INIT)
                continue;
            const int64_t ji = c * 207 + i;
            const int64_t oi = ji + 208 * (ji % VSB_BRANCHES);
            const int64_t group_end = (oi / VSB_GROUP_BYTES + 1) * VSB_GROUP_BYTES;
            for (int q = 0; q < 20; ++q) {
                const int64_t jp = c * 207 + mh->rows[r].parity_pos[q];
                if (jp + 208 * (jp % VSB_BRANCHES) < group_end)
                    return false;
            }
        }
    }
    return true;
}

void atsc_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<VsbMod*>(instance));
}

int check_rate(const atsc_mod_params* p)
{
    if (p->symbol_rate_num <= 0 || p->symbol_rate_den <= 0)
        return sigmd_fail(SIGMD_E_PARAM, p->symbol_rate_num <= 0 ? "symbol_rate_num" : "symbol_rate_den",
                          "the symbol rate %lld/%lld needs a positive numerator and denominator",
                          static_cast<long long>(p->symbol_rate_num), static_cast<long long>(p->symbol_rate_den));
    return 0;
}

void* vsb_mod_open(const atsc_mod_params* p, const vsb_mh_template* t)
{
    const int f = p->h.output_format;
    if (!t && p->vsb_mode == 5)
        return sigmd_fail_null(SIGMD_E_NOT_BUILT, "vsb_mode",
                               "M/H (vsb_mode 5) needs the M/H group template, which the library does not hold");
    if (!t && (p->vsb_mode < 0 || p->vsb_mode > 4))
        return sigmd_fail_null(SIGMD_E_PARAM, "vsb_mode", "vsb_mode %d: 0..4", p->vsb_mode);
    if (check_rate(p) < 0)
        return nullptr;
    if (p->filter_taps > 1024)
        return sigmd_fail_null(SIGMD_E_PARAM, "filter_taps", "%d filter taps: at most 1024 (0 or below: 32)",
                               p->filter_taps);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    if (f != SIGMD_FMT_SYM4_ATSC && f != SIGMD_FMT_CF32 && f != SIGMD_FMT_CS16)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 4, 1 or 2", f);
    sigmd::Made<VsbMod> s(sigmd::Make<VsbMod>());
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the VSB modulator");
    s->mode = t ? 0 : p->vsb_mode;
    s->format = f;
    s->shaped = p->h.shaping != 0 && f != SIGMD_FMT_SYM4_ATSC;
    s->opaque = p->h.opaque;
    s->output_cb = p->h.write_cb;
    s->packet_size = p->h.input_format == SIGMD_FMT_TS204 ? 204 : 188;
    s->writer.reset(ts_writer_init(p->h.input_format, t ? mh_modulate_packet : vsb_mod_code_packet, s.get(), 0));
    s->rs.reset(rs_init(8, 235, 0x11D, 0, 1));
    s->random.reset(static_cast<uint8_t*>(sigmd_malloc(VSB_RANDOMIZER_TABLE)));
    if (t)
        s->mh.reset(static_cast<VsbMh*>(sigmd_mallocz(sizeof(VsbMh))));
    if (s->shaped)
        s->shaper.reset(resampler_create(FIR_TYPE_RRC, 0.25f, 0.1152f, kaiser_beta(23.92f), 1.0f,
                                        p->filter_taps > 0 ? p->filter_taps : 32, 3, 2, 0));
    if (!s->writer || !s->rs || !s->random || (s->shaped && !s->shaper) || (t && !s->mh))
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the VSB coders");
    if (t && !mh_init(s.get(), t))
        return sigmd_fail_null(SIGMD_E_PARAM, "", "the M/H template is not 20 parity positions a row, or they leave the "
                                                   "interleaver before their packet's trellis initialisation");
    vsb_randomizer_table(s->random.get(), VSB_RANDOMIZER_TABLE);
    int offset = 0;
    for (int b = 1; b < VSB_BRANCHES; ++b) {
        s->offset[b] = offset;
        offset += 4 * b;
    }
    s->branch = VSB_BRANCHES - 1;  // the next byte starts a cycle
    const ModeRow& m = kModes[s->mode];
    const float h2 = s->mode == 0 ? 1.5625f : m.pilot * m.pilot;
    const float l = 2.0f * p->h.level * std::sqrt(2.0f / (h2 + m.power));
    for (int i = 0; i < 16; ++i)
        s->levels[i] = {(static_cast<float>(2 * i - 15) + m.pilot) * l / 2, 0};
    std::memset(s->last12, 4, sizeof s->last12);  // no previous segment: level -7 (z = 0)
    return s.release();
}

void* atsc_mod_open(const void* params)
{
    // vsb_mode 5 needs the A/153 group template, which the library does not hold.
    return vsb_mod_open(vsb_mod_params_of(params), nullptr);
}

int atsc_mod_write(void* instance, int stream, const void* data, int length)
{
    if (stream != 0 || length < 0)
        return -1;
    return ts_writer_write(static_cast<VsbMod*>(instance)->writer.get(), static_cast<const uint8_t*>(data), length);
}

bool shaped(const atsc_mod_params* p)
{
    return p->h.shaping != 0 && p->h.output_format != SIGMD_FMT_SYM4_ATSC;
}

int atsc_mod_symbol_rate(frac64* out, const void* params)
{
    const atsc_mod_params* p = vsb_mod_params_of(params);
    if (const int r = check_rate(p); r < 0)
        return r;
    *out = {p->symbol_rate_num, p->symbol_rate_den};
    frac64_reduce(out);
    return 0;
}

int atsc_mod_sample_rate(frac64* out, const void* params)
{
    if (atsc_mod_symbol_rate(out, params) < 0)
        return -1;
    if (shaped(vsb_mod_params_of(params)))
        frac64_mul2(out, out, 2, 3);
    return 0;
}

int atsc_mod_stream_ratio(frac64* out, int stream, const void* params)
{
    const atsc_mod_params* p = vsb_mod_params_of(params);
    if (stream != 0 || p->vsb_mode < 0 || p->vsb_mode > 5)
        return -1;
    const int b = p->vsb_mode == 5 ? 2 : kModes[p->vsb_mode].bits;
    const int packet = p->h.input_format == SIGMD_FMT_TS204 ? 204 : 188;
    *out = {5008, 3 * b * packet};
    if (shaped(p))
        frac64_mul2(out, out, 2, 3);
    frac64_reduce(out);
    return 0;
}

uint64_t atsc_mod_skipped(void* instance, int)
{
    const auto* s = static_cast<VsbMod*>(instance);
    return ts_writer_get_count(s->writer.get()) + (s->mh ? s->mh->dropped : 0);
}

void atsc_mod_ofdm_params(const void* params, ofdm_params* out)
{
    *out = {-1, -1, shaped(vsb_mod_params_of(params)) ? 0.75f : 1.0f};
}

} // namespace

const sigmd_mod_class atsc_modulator = {
    sizeof(atsc_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_SYM4_ATSC, SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    atsc_mod_default_params,
    atsc_mod_open,
    atsc_mod_write,
    atsc_mod_close,
    atsc_mod_sample_rate,
    atsc_mod_stream_ratio,
    atsc_mod_skipped,
    nullptr,
    nullptr,
    atsc_mod_ofdm_params,
    nullptr,
    atsc_mod_symbol_rate,
    nullptr,
};

int atsc_mod_get_info(const sigmd_mod_handle* handle, int32_t out[2])
{
    if (handle->cls != &atsc_modulator)
        return -1;
    const auto* s = static_cast<const VsbMod*>(handle->instance);
    out[0] = s->mh ? s->mh->locked : 0;
    out[1] = s->mh ? s->mh->sig_type : 0;
    return 0;
}

void* atsc_mod_open_mh(const atsc_mod_params* params, const vsb_mh_template* t)
{
    return t ? vsb_mod_open(params, t) : nullptr;
}
