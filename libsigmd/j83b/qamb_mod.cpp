/*
 * Turns transport packets into J.83 annex B symbol bytes, driven by qamb_mod_write. The packet
 * writer calls take_packet, which queues the packet and its checksum in a ring; code_block reads
 * that back as 7-bit symbols, adds parity, interleaves and randomises. push_symbols gathers the
 * result in a bit accumulator until a trellis group is ready, and five symbols per group leave
 * through emit. All coder state lives in QambMod and carries over between writes, so one instance
 * serves one continuous stream. qamb_mod_open has to build the tables before the first write.
 */
#include "j83b/qamb_mod.h"

#include <cmath>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/rs.h"
#include "j83b/qamb_common.h"
#include "stream/ts_writer.h"

namespace {

constexpr int kOutput = 5000;
// Must be a power of two, because positions are wrapped with kQambModRing - 1. take_packet leaves
// fewer than 854 bits unread, so at most about 295 bytes are ever pending.
constexpr int kQambModRing = 2048;  // framed packet bytes

struct QambMod {
    int32_t mode, word;
    void* opaque;
    sigmd_mod_write_cb output_cb;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    const uint8_t* checksum;
    // framed packets, read 7 bits at a time
    uint8_t ring[kQambModRing];
    // Both positions only grow and are masked at each access; the unread amount in bits is
    // ring_written * 8 - ring_read.
    uint64_t ring_written;  // bytes
    uint64_t ring_read;     // bits
    sigmd::COwned<rs_codec, &rs_end> rs;
    uint8_t t6[128], t3[128];
    sigmd::CRecord<qamb_delays, &qamb_delays_end> delays;
    uint8_t random[3];
    int32_t block;  // RS blocks done in the frame
    // coded symbols towards the trellis coder, MSB first
    uint64_t acc;
    // Number of valid low bits in acc. At most 37 remain before a 7-bit symbol is added, so the
    // peak of 44 fits in 64 bits.
    int32_t acc_bits;
    int32_t group;  // 256-QAM: group position in the frame
    int32_t xp, yp;
    // The previous group's four precoded bits per axis: the convolutional coder's memory, which is
    // not reset at a frame boundary.
    int32_t prev_x, prev_y;
    uint8_t conv[256];
    uint8_t point[256];  // label -> symbol byte
    uint8_t out[kOutput];
    int32_t out_fill;
};

const qamb_mod_params* qamb_mod_params_of(const void* p)
{
    return static_cast<const qamb_mod_params*>(p);
}

int default_rate(const qamb_mod_params* p)
{
    return p->symbol_rate ? p->symbol_rate : p->qam_mode == 1 ? 5360537 : 5056941;
}

void qamb_mod_default_params(void* params)
{
    auto* p = static_cast<qamb_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 5000.0f;
}

// Output leaves in full blocks of kOutput symbols; a partial block waits in out for later writes.
void emit(QambMod* s, uint8_t symbol)
{
    s->out[s->out_fill++] = symbol;
    if (s->out_fill == kOutput) {
        s->output_cb(s->opaque, s->out, kOutput, nullptr);
        s->out_fill = 0;
    }
}

// Takes the oldest n bits. The caller must have checked that acc_bits is at least n; consumed bits
// stay above the count in acc and the mask hides them.
uint32_t take_bits(QambMod* s, int n)
{
    s->acc_bits -= n;
    return static_cast<uint32_t>(s->acc >> s->acc_bits) & ((1u << n) - 1);
}

// One trellis group: the precoder inputs w and z (first step in bit 3) and the
// uncoded bits of the five symbols, placed in their labels.
void code_group(QambMod* s, int w, int z, const uint8_t uncoded[5])
{
    int x = 0, y = 0;
    for (int step = 3; step >= 0; --step) {
        const int xy = qamb_precode(s->xp, s->yp, w >> step & 1, z >> step & 1);
        s->xp = xy >> 1;
        s->yp = xy & 1;
        x = x << 1 | s->xp;
        y = y << 1 | s->yp;
    }
    // Each axis is coded at rate 4/5: the previous four bits and the current four index a table
    // entry whose five low bits go to the five symbols, highest first.
    const int cx = s->conv[s->prev_x << 4 | x], cy = s->conv[s->prev_y << 4 | y];
    s->prev_x = x;
    s->prev_y = y;
    const int coded_i = s->mode == 0 ? 3 : 4;
    for (int i = 0; i < 5; ++i) {
        // The coded bits take label bit 0 and bit 3 (64-QAM) or 4 (256-QAM), so uncoded must have
        // zeros there.
        const int label = uncoded[i] | (cx >> (4 - i) & 1) << coded_i | (cy >> (4 - i) & 1);
        emit(s, s->point[label]);
    }
}

// The precoder takes bit 3 first while trellis64 has its first pair lowest, hence the reversal:
// 1011 becomes 1101.
int reverse4(uint32_t v)
{
    return static_cast<int>((v & 1) << 3 | (v & 2) << 1 | (v & 4) >> 1 | (v & 8) >> 3);
}

// 64-QAM: four 7-bit symbols per group.
void trellis64(QambMod* s)
{
    while (s->acc_bits >= 28) {
        // The four reads must run in this order, since each takes the next symbol from the stream.
        const uint32_t a = take_bits(s, 7), b = take_bits(s, 7), c = take_bits(s, 7), d = take_bits(s, 7);
        const uint32_t t = a | b << 7, v = c | d << 7;
        // The low ten bits of t and of v give each symbol two bits apiece, symbol 0 from the
        // lowest pair; 20 uncoded bits and 8 precoder bits make up the 28.
        uint8_t uncoded[5];
        for (int i = 0; i < 5; ++i)
            uncoded[i] = static_cast<uint8_t>((t >> (2 * i) & 1) << 4 | (t >> (2 * i + 1) & 1) << 5 |
                                              (v >> (2 * i) & 1) << 1 | (v >> (2 * i + 1) & 1) << 2);
        // the precoder takes the four pairs from bit 10 up
        code_group(s, reverse4(t >> 10), reverse4(v >> 10), uncoded);
    }
}

// Spreads six bits over label bits 1 to 3 and 5 to 7, leaving 0 and 4 for the coded bits; u = 9
// gives 0x88.
uint8_t label256(uint32_t u)
{
    return static_cast<uint8_t>((u & 1) << 3 | (u >> 1 & 1) << 2 | (u >> 2 & 1) << 1 | (u >> 3 & 1) << 7 |
                                (u >> 4 & 1) << 6 | (u >> 5 & 1) << 5);
}

// 256-QAM: 38 bits per group, 30 in the last five of a frame, whose precoder inputs
// carry the sync trailer.
void trellis256(QambMod* s)
{
    for (;;) {
        const bool trailer = s->group >= QAMB_TRAILER_GROUP256;
        // A normal group takes four pairs and five sixes, 8 + 30 bits. A trailer group gets its
        // pairs from d, so it needs only 30 from the stream.
        if (s->acc_bits < (trailer ? 30 : 38))
            return;
        int w = 0, z = 0;
        uint8_t uncoded[5];
        uint32_t d = 0;
        if (trailer) {
            const int k = s->group - QAMB_TRAILER_GROUP256;
            // The fifth trailer byte has the control word in its high nibble. Word 6 gives 0x60,
            // pairs 01 10 00 00, hence w = 4 and z = 8.
            d = k < 4 ? qamb_sync256[k] : static_cast<uint32_t>(s->word << 4);
        }
        for (int i = 0; i < 4; ++i) {
            const uint32_t pair = trailer ? d >> (6 - 2 * i) & 3 : take_bits(s, 2);
            w = w << 1 | static_cast<int>(pair >> 1);
            z = z << 1 | static_cast<int>(pair & 1);
            uncoded[i] = label256(take_bits(s, 6));
        }
        uncoded[4] = label256(take_bits(s, 6));
        code_group(s, w, z, uncoded);
        // A frame's 88 x 128 x 7 = 78848 bits are 2071 groups of 38 and 5 of 30, so this count and
        // the block count in code_block wrap together without being linked.
        if (++s->group == QAMB_GROUPS256)
            s->group = 0;
    }
}

void push_symbols(QambMod* s, const uint8_t* symbols, int n)
{
    for (int k = 0; k < n; ++k) {
        s->acc = s->acc << 7 | symbols[k];
        s->acc_bits += 7;
        // 38 is the larger group size. 64-QAM could start at 28 but waits too, which only delays
        // its output: it runs at 42 bits and keeps 14.
        if (s->acc_bits >= 38) {
            if (s->mode == 0)
                trellis64(s);
            else
                trellis256(s);
        }
    }
}

uint8_t read7(QambMod* s)
{
    const uint64_t bit = s->ring_read;
    const int byte = static_cast<int>((bit >> 3) & (kQambModRing - 1));
    const uint32_t two = static_cast<uint32_t>(s->ring[byte]) << 8 | s->ring[(byte + 1) & (kQambModRing - 1)];
    s->ring_read += 7;
    // Picks 7 bits from a 16-bit window starting at offset bit & 7. At bit 7 the shift is 2: the
    // last bit of byte 0, then the top six of byte 1.
    return static_cast<uint8_t>(two >> (9 - (bit & 7)) & 0x7F);
}

void code_block(QambMod* s)
{
    uint8_t block[128];
    for (int k = 0; k < 122; ++k)
        block[k] = read7(s);
    rs_encode(s->rs.get(), block + 122, block, 122);
    // The extension symbol folds the 122 data and 5 parity symbols through t6, Horner fashion, so
    // it must come after rs_encode; it completes the 128.
    uint8_t ext = 0;
    for (int k = 0; k < 127; ++k)
        ext = static_cast<uint8_t>(s->t6[ext] ^ block[k]);
    block[127] = ext;
    qamb_delays_run(s->delays.get(), block);
    qamb_randomize(s->random, block, s->t3);
    push_symbols(s, block, 128);
    if (++s->block < (s->mode == 0 ? 60 : 88))
        return;
    s->block = 0;
    // The randomiser restarts with every frame, after the last block and before the next.
    std::memset(s->random, 127, 3);
    if (s->mode == 0) {
        // The trailer goes straight to the accumulator, bypassing parity, interleaver and
        // randomiser. The control word fills the top four bits of the fifth 7-bit symbol. For
        // 256-QAM, trellis256 inserts the trailer instead.
        const uint8_t trailer[6] = {qamb_sync64[0], qamb_sync64[1], qamb_sync64[2], qamb_sync64[3],
                                    static_cast<uint8_t>(s->word << 3), 0};
        push_symbols(s, trailer, 6);
    }
}

int take_packet(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<QambMod*>(opaque);
    for (int k = 0; k < 187; ++k)
        s->ring[(s->ring_written + static_cast<uint64_t>(k)) & (kQambModRing - 1)] = packet[1 + k];
    // The sync byte is dropped and the checksum of the other 187 bytes follows them, so a packet
    // still occupies 188 bytes.
    s->ring[(s->ring_written + 187) & (kQambModRing - 1)] = qamb_ts_checksum(s->checksum, packet + 1);
    s->ring_written += 188;
    // A block needs 854 bits. The first packet brings 1504, enough for one block with 650 left for
    // the next.
    while (s->ring_written * 8 - s->ring_read >= 122 * 7)
        code_block(s);
    return 0;
}

void qamb_mod_close(void* instance)
{
    sigmd::Destroy(static_cast<QambMod*>(instance));
}

// The first field out of range, in the last error.
int check_params(const qamb_mod_params* p)
{
    if (p->qam_mode < 0 || p->qam_mode > 1)
        return sigmd_fail(SIGMD_E_PARAM, "qam_mode", "qam_mode %d: 0 (64-QAM) or 1 (256-QAM)", p->qam_mode);
    // The range test has to come first, as it guards the table index; reserved words are the
    // entries whose i is 0.
    if (p->interleave_mode < 0 || p->interleave_mode > 15 || qamb_interleaver_table[p->interleave_mode].i == 0)
        return sigmd_fail(SIGMD_E_PARAM, "interleave_mode", "control word %d: 0..15 but 11, 13 and 15",
                          p->interleave_mode);
    if (p->symbol_rate < 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 0 (the mode's) or more", p->symbol_rate);
    return 0;
}

void* qamb_mod_open(const void* params)
{
    const qamb_mod_params* p = qamb_mod_params_of(params);
    if (check_params(p) < 0)
        return nullptr;
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    sigmd::Made<QambMod> s(sigmd::Make<QambMod>());
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the J.83 annex B modulator");
    s->mode = p->qam_mode;
    s->word = p->interleave_mode;
    s->opaque = p->h.opaque;
    s->output_cb = p->h.write_cb;
    s->checksum = qamb_build_tables();
    // The writer keeps the instance as its callback argument, so the instance must stay at this
    // address until it is closed.
    s->writer.reset(ts_writer_init(p->h.input_format, take_packet, s.get(), 0));
    s->rs.reset(rs_init(7, 122, 0x89, 1, 1));
    if (!s->writer || !s->rs || !qamb_delays_init(s->delays.get()))
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the J.83 annex B coders");
    qamb_rs_tables(s->rs.get(), s->t6, s->t3);
    const qamb_interleave& il = qamb_interleaver_table[s->word];
    qamb_delays_set(s->delays.get(), il.i, il.j, 0);
    std::memset(s->random, 127, 3);
    qamb_conv_table(s->conv);
    // 64-QAM uses the middle 8 of the 16 level indices, 4 to 11, so both modes share the same
    // centre.
    const int w = s->mode == 0 ? 8 : 16, offset = s->mode == 0 ? 4 : 0;
    const uint8_t* map = s->mode == 0 ? qamb_qam64_map : qamb_qam256_map;
    for (int pos = 0; pos < w * w; ++pos) {
        const int li = pos % w + offset, lq = w - 1 - pos / w + offset;
        // Inverts the map from grid position to label. For 64-QAM, position 10 is column 2, row 1
        // from the top: li = 6, lq = 10, byte 0xA6, or 0x6A when inverted.
        s->point[map[pos]] = static_cast<uint8_t>(p->spectral_inversion ? li << 4 | lq : lq << 4 | li);
    }
    return s.release();
}

int qamb_mod_write(void* instance, int stream, const void* data, int length)
{
    if (stream != 0 || length < 0)
        return -1;
    return ts_writer_write(static_cast<QambMod*>(instance)->writer.get(), static_cast<const uint8_t*>(data), length);
}

int qamb_mod_symbol_rate(frac64* out, const void* params)
{
    // the chain is built from this rate and the shaping before open sees the block
    const qamb_mod_params* p = qamb_mod_params_of(params);
    if (const int r = check_params(p); r < 0)
        return r;
    *out = {default_rate(p), 1};
    return 0;
}

// Symbols per input byte. Two 64-QAM frames carry 12810 bytes in 19215 symbols, exactly 3/2; a
// 256-QAM frame carries 9394 bytes in 10380, or 5190/4697. With 204-byte packets, 16 bytes of each
// yield no symbols, hence the 188/204.
int qamb_mod_stream_ratio(frac64* out, int stream, const void* params)
{
    const qamb_mod_params* p = qamb_mod_params_of(params);
    if (stream != 0 || p->qam_mode < 0 || p->qam_mode > 1)
        return -1;
    *out = p->qam_mode == 0 ? frac64{3, 2} : frac64{5190, 4697};
    if (p->h.input_format == SIGMD_FMT_TS204)
        frac64_mul2(out, out, 188, 204);
    frac64_reduce(out);
    return 0;
}

uint64_t qamb_mod_skipped(void* instance, int)
{
    return ts_writer_get_count(static_cast<QambMod*>(instance)->writer.get());
}

void qamb_mod_ofdm_params(const void*, ofdm_params* out)
{
    *out = {-1, -1, 1.0f};
}

void qamb_mod_shaping(shaping* out, const void* params)
{
    const qamb_mod_params* p = qamb_mod_params_of(params);
    // 42 and 170 are the mean energies of the 64- and 256-point grids with odd levels (2 x 21 and
    // 2 x 85), so dividing by the root makes level the RMS.
    const bool q256 = p->qam_mode == 1;
    *out = {1, q256 ? 0.12f : 0.18f, p->h.level / std::sqrt(q256 ? 170.0f : 42.0f)};
}

} // namespace

// Entries are matched to sigmd_mod_class by position, so their order and the null slots matter.
const sigmd_mod_class qamb_modulator = {
    sizeof(qamb_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_SYMBOL, SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    qamb_mod_default_params,
    qamb_mod_open,
    qamb_mod_write,
    qamb_mod_close,
    qamb_mod_symbol_rate,
    qamb_mod_stream_ratio,
    qamb_mod_skipped,
    nullptr,
    nullptr,
    qamb_mod_ofdm_params,
    nullptr,
    qamb_mod_symbol_rate,
    qamb_mod_shaping,
};
