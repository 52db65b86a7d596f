/*
 * Turns equalised QAM symbols into MPEG transport packets. The receiver core calls symbol_sink,
 * which gathers five symbols into a trellis group; trellis_group runs one Viterbi decoder per axis
 * and releases decided groups in batches. From there release_group rebuilds the data bits,
 * searches for the FEC frame trailer, and once locked passes 7-bit symbols to process_block for
 * derandomising, de-interleaving and Reed-Solomon decoding, and on to mpeg_symbol for packet
 * framing. Sync loss travels back through fec_sync and restart_trellis, which the earlier stages
 * test after their calls.
 */
#include "j83b/qamb_dec.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "fec/rs.h"
#include "j83b/qamb_acs.h"
#include "j83b/qamb_common.h"
#include "qam/qam_round.h"
#include "qam/qam_rx.h"

namespace {

constexpr int kWindow = 1040;  // trellis groups per traceback
constexpr int kRelease = 1024;
// The newest 16 groups, 64 trellis steps, are not released with a batch, because survivors that
// close to the end may still change; they are traced again in the next window.
constexpr int kOverlap = kWindow - kRelease;
constexpr int kWarmup = 16;
constexpr int kRealignSymbols = 105000;
constexpr int kRealignLimit = 50;
constexpr int kRsFailLimit = 100;
constexpr int kChecksumFailLimit = 100;
// Counted in 7-bit symbols: 10741 x 7 = 75187 bits, or about 50 packets.
constexpr int kMpegSearchLimit = 10741;
// Five packets of 1504 bits plus one, enough for the look-back of four packets in mpeg_symbol.
constexpr int kMarks = 7521;
constexpr int kQambDecPacketBits = 1504;

struct Axis {
    int32_t metric[16];
    uint16_t decisions[kWindow][4];
};

struct QambDemod {
    qam_demod_head head;  // first: the generic entry points read it
    int32_t interleave_level1;
    double rate;
    int32_t qam_type;
    float scale_re, scale_im, clamp;
    rs_codec* rs;
    uint8_t t6[128], t3[128];
    const uint8_t* checksum;
    int32_t fec_sync, mpeg_sync;
    // symbol grouping
    int16_t pending[5][2];
    int32_t pending_fill;
    int32_t skip;
    int32_t unsynced_symbols;
    int32_t realignments;
    // trellis
    Axis axis[2];
    sigmd_detail::qamb_acs_fn acs;
    int16_t soft[kWindow][5][2];
    // Next slot of the window; negative while the metrics warm up.
    int32_t group_count;
    int32_t restart_trellis;
    int32_t prev_nibble[2];
    int32_t last_x, last_y;
    uint8_t conv[256];
    // Index is the previous x and y in bits 9 and 8, then the x nibble and the y nibble; the value
    // is the byte the precoder was given.
    uint8_t diff[1024];
    // sync search and bit assembly
    uint8_t window[6];
    int32_t group_pos;
    uint32_t assembly;
    int32_t assembly_bits;
    // FEC frame
    int32_t blocks_per_frame, frame_blocks, sym_pos, trailer_count;
    uint8_t block[128];
    uint8_t random[3];
    qamb_delays delays;
    int32_t interleave_mode;
    int32_t drop_blocks;
    int32_t rs_fail_run;
    // MPEG framing
    qamb_parity_checker checker;
    uint8_t marks[kMarks];
    int32_t mark_index;
    int32_t search_symbols;
    uint32_t packet_reg;
    int32_t packet_bits;
    // Index 0 is the sync byte, 1 to 187 the payload and 188 the received checksum.
    uint8_t packet[189];
    int32_t packet_pos;
    int32_t checksum_fail_run;
    // counters
    int64_t rs_blocks, rs_uncorrectable, rs_corrected_bits, rs_corrected_symbols, checksum_errors, packets;
};

void qamb_default_params(void* params)
{
    auto* p = static_cast<qamb_demod_params*>(params);
    p->h.threads = 1;
    // Four thirds of the default symbol rate below.
    p->h.sample_rate = 6742588.0f;
    p->h.sample_format = SIGMD_SAMPLE_CF32;
    p->qam_type = QAMB_QAM64;
    p->symbol_rate = 5056941;
}

// Equal metrics make every start state equally likely, as nothing is known of the stream after a
// start or a slip.
void clear_metrics(QambDemod* s)
{
    std::memset(s->axis[0].metric, 0, sizeof s->axis[0].metric);
    std::memset(s->axis[1].metric, 0, sizeof s->axis[1].metric);
}

void mpeg_reset(QambDemod* s)
{
    s->mpeg_sync = 0;
    qamb_parity_reset(&s->checker);
    std::memset(s->marks, 0, sizeof s->marks);
    s->mark_index = 0;
    s->search_symbols = 0;
}

void set_interleave(QambDemod* s, int word)
{
    qamb_interleave il = qamb_interleaver_table[word & 15];
    if (il.i == 0 || (s->interleave_level1 && s->qam_type == QAMB_QAM64))
        il = {128, 1};
    // Number of blocks until the delay lines hold nothing but new symbols, since they keep old
    // contents: 128 by 1 gives 127, 8 by 16 gives 7.
    s->drop_blocks = il.i * (il.i - 1) * il.j / 128;
    qamb_delays_set(&s->delays, il.i, il.j, 1);
    // Stores the received word even where 128 by 1 was used in its place.
    s->interleave_mode = word & 15;
    s->sym_pos = 0;
    s->frame_blocks = 0;
    s->trailer_count = 0;
    s->rs_fail_run = 0;
    std::memset(s->random, 127, 3);
    mpeg_reset(s);
}

void lose_fec_sync(QambDemod* s)
{
    s->fec_sync = 0;
    s->mpeg_sync = 0;
    s->unsynced_symbols = 0;
    s->realignments = 0;
    // Acted on by trellis_group only after its release loop, so the rest of the batch still passes
    // through the sync search.
    s->restart_trellis = 1;
    s->sym_pos = 0;
}

void deliver_packet(QambDemod* s, int error)
{
    ++s->packets;
    // The stream carries the checksum where the sync byte belongs, so the sync byte is put back
    // here and packet[188] is not handed on.
    s->packet[0] = 0x47;
    if (s->head.write_cb)
        s->head.write_cb(s->head.opaque, 0, s->packet, 188, error, nullptr);
}

// One data symbol of a corrected block; false when it ended the MPEG sync.
bool mpeg_symbol(QambDemod* s, int symbol)
{
    int bit = 6;
    if (!s->mpeg_sync) {
        for (; bit >= 0; --bit) {
            qamb_parity_step(&s->checker, symbol >> bit & 1);
            const bool mark = (s->checker.e & 0xFF) == 0x47;
            s->marks[s->mark_index] = mark;
            bool agree = mark;
            // Lock needs the 0x47 output at this bit and at the same place in the four packets
            // before it, five hits in a row. A chance match in the payload rarely repeats at that
            // spacing.
            for (int k = 1; agree && k <= 4; ++k)
                agree = s->marks[(s->mark_index + kMarks - k * kQambDecPacketBits) % kMarks] != 0;
            if (agree) {
                s->mpeg_sync = 1;
                s->packet_pos = 1;
                s->checksum_fail_run = 0;
                s->packet_reg = 0;
                s->packet_bits = 0;
                if (s->head.rate_cb)
                    s->head.rate_cb(s->head.opaque, 0, s->rate);
                // The bit just taken ended a checksum byte, so the next one starts a payload. A
                // lock at bit 4 leaves bits 3 to 0 for the loop below.
                --bit;
                break;
            }
            s->mark_index = s->mark_index + 1 == kMarks ? 0 : s->mark_index + 1;
        }
        if (!s->mpeg_sync) {
            if (++s->search_symbols > kMpegSearchLimit)
                lose_fec_sync(s);
            return true;
        }
    }
    for (; bit >= 0; --bit) {
        s->packet_reg = s->packet_reg << 1 | static_cast<uint32_t>(symbol >> bit & 1);
        if (++s->packet_bits < 8)
            continue;
        s->packet_bits = 0;
        s->packet[s->packet_pos++] = static_cast<uint8_t>(s->packet_reg);
        if (s->packet_pos < 189)
            continue;
        s->packet_pos = 1;
        int error = 0;
        if (qamb_ts_checksum(s->checksum, s->packet + 1) == s->packet[188]) {
            s->checksum_fail_run = 0;
        } else {
            ++s->checksum_errors;
            error = 1;
            // The hundredth bad packet in a row ends the lock and is not delivered; earlier ones
            // go out with the error flag set.
            if (++s->checksum_fail_run >= kChecksumFailLimit) {
                mpeg_reset(s);
                return false;
            }
        }
        deliver_packet(s, error);
    }
    return true;
}

void process_block(QambDemod* s)
{
    s->sym_pos = 0;
    // Undoes the transmitter's order: the randomiser comes off before the de-interleaver. It also
    // runs for blocks that are dropped below, so its state stays in step with the frame.
    qamb_randomize(s->random, s->block, s->t3);
    qamb_delays_run(&s->delays, s->block);
    if (s->drop_blocks > 0) {
        --s->drop_blocks;
        ++s->frame_blocks;
        return;
    }
    int bits = 0;
    // Takes the first 127 of the 128 symbols. A block beyond repair is still passed on, and the
    // packet checksum then flags the damage.
    const int r = rs_decode(s->rs, &bits, s->block, 127, 0, nullptr);
    ++s->rs_blocks;
    if (r < 0) {
        ++s->rs_uncorrectable;
        if (++s->rs_fail_run > kRsFailLimit) {
            lose_fec_sync(s);
            return;
        }
    } else {
        s->rs_fail_run = 0;
        if (r > 0) {
            s->rs_corrected_bits += bits;
            s->rs_corrected_symbols += r;
        }
    }
    // Stops as soon as the MPEG or the FEC lock is lost, because the remaining symbols no longer
    // have a known place in a packet.
    for (int k = 0; k < 122; ++k)
        if (!mpeg_symbol(s, s->block[k]) || !s->fec_sync)
            break;
    ++s->frame_blocks;
}

void out_rs_sym(QambDemod* s, int symbol)
{
    // Once locked, the trailer is skipped by counting and not compared again; a slip shows up as a
    // run of Reed-Solomon failures instead.
    if (s->frame_blocks >= s->blocks_per_frame) {
        // 64-QAM: the six trailer symbols; 256-QAM frames end on a group boundary
        // and cannot get here, but a frame count is restarted rather than trusted
        if (s->qam_type != QAMB_QAM64 || ++s->trailer_count == 6) {
            s->trailer_count = 0;
            s->frame_blocks = 0;
            s->sym_pos = 0;
            std::memset(s->random, 127, 3);
        }
        if (s->qam_type == QAMB_QAM64)
            return;
    }
    s->block[s->sym_pos++] = static_cast<uint8_t>(symbol & 0x7F);
    if (s->sym_pos == 128)
        process_block(s);
}

void push_bits(QambDemod* s, uint32_t value, int n)
{
    s->assembly = s->assembly << n | value;
    s->assembly_bits += n;
    // One test is enough: at most 6 bits are left over and n is at most 6, so a call completes no
    // more than one symbol. Older bits stay in the upper part of assembly and are masked off.
    if (s->assembly_bits >= 7) {
        s->assembly_bits -= 7;
        out_rs_sym(s, static_cast<int>(s->assembly >> s->assembly_bits) & 0x7F);
        if (!s->fec_sync)
            s->assembly_bits = 0;
    }
}

// Uncoded bits of a label: 64-QAM b1 b2 b4 b5, 256-QAM b3 b2 b1 b7 b6 b5.
uint32_t uncoded(int qam_type, int label)
{
    if (qam_type == QAMB_QAM64)
        return static_cast<uint32_t>((label >> 1 & 1) | (label >> 2 & 1) << 1 | (label >> 4 & 1) << 2 |
                                     (label >> 5 & 1) << 3);
    return static_cast<uint32_t>((label >> 3 & 1) | (label >> 2 & 1) << 1 | (label >> 1 & 1) << 2 |
                                 (label >> 7 & 1) << 3 | (label >> 6 & 1) << 4 | (label >> 5 & 1) << 5);
}

void release_group(QambDemod* s, const int16_t soft[5][2], int nx, int ny)
{
    // Encodes the decided nibbles again to learn the coded bit of each of the five symbols. This
    // needs the nibble of the preceding group, so groups must arrive in order.
    const int cx = s->conv[s->prev_nibble[0] << 4 | nx], cy = s->conv[s->prev_nibble[1] << 4 | ny];
    s->prev_nibble[0] = nx;
    s->prev_nibble[1] = ny;
    const int d = s->diff[s->last_x << 9 | s->last_y << 8 | nx << 4 | ny];
    s->last_x = nx & 1;
    s->last_y = ny & 1;
    const bool q64 = s->qam_type == QAMB_QAM64;
    const int w = q64 ? 8 : 16, top = q64 ? 3 : 7, bias = static_cast<int>(8 * s->clamp) + 16;
    const uint8_t* map = q64 ? qamb_qam64_map : qamb_qam256_map;
    uint32_t u[5];
    for (int i = 0; i < 5; ++i) {
        const int bi = cx >> (4 - i) & 1, bq = cy >> (4 - i) & 1;
        // With the coded bit known, the candidate levels lie 32 soft units apart and the shift
        // picks the nearest. In 64-QAM, soft 26 with bit 1 gives (26 - 16 + 72) >> 5 = 2, so li =
        // 5, which is level 3. A soft value of 56 with bit 0 gives 4 and needs the upper clip.
        int pi = (soft[i][0] - 16 * bi + bias) >> 5, pq = (soft[i][1] - 16 * bq + bias) >> 5;
        pi = pi < 0 ? 0 : pi > top ? top : pi;
        pq = pq < 0 ? 0 : pq > top ? top : pq;
        const int li = 2 * pi + bi, lq = 2 * pq + bq;
        u[i] = uncoded(s->qam_type, map[li + w * (w - 1 - lq)]);
    }
    if (q64) {
        // 8 decoded and 20 uncoded bits make four 7-bit symbols. The in-phase half fills t and the
        // quadrature half v, with the trellis bits on top.
        uint32_t t = static_cast<uint32_t>(d >> 4) << 10, v = static_cast<uint32_t>(d & 15) << 10;
        for (int i = 0; i < 5; ++i) {
            t |= (u[i] >> 2) << (2 * i);
            v |= (u[i] & 3) << (2 * i);
        }
        const int symbols[4] = {static_cast<int>(t & 0x7F), static_cast<int>(t >> 7), static_cast<int>(v & 0x7F),
                                static_cast<int>(v >> 7)};
        for (const int sym : symbols) {
            if (s->fec_sync) {
                out_rs_sym(s, sym);
                continue;
            }
            std::memmove(s->window, s->window + 1, 5);
            s->window[5] = static_cast<uint8_t>(sym);
            // The control word sits in the upper four bits of the fifth symbol; the seven bits
            // after it must be zero. Symbols left in this group then already count as frame data.
            if (std::memcmp(s->window, qamb_sync64, 4) == 0 && (s->window[4] & 7) == 0 && s->window[5] == 0) {
                s->fec_sync = 1;
                set_interleave(s, s->window[4] >> 3);
            }
        }
        return;
    }
    if (s->fec_sync) {
        for (int i = 0; i < 4; ++i) {
            // The last five groups carry the trailer in their trellis bits, so those are left out.
            // A frame is then 2071 x 38 + 5 x 30 = 78848 bits, exactly 88 blocks of 128 symbols.
            if (s->group_pos <= QAMB_TRAILER_GROUP256 - 1)
                push_bits(s, static_cast<uint32_t>(d >> (6 - 2 * i) & 3), 2);
            push_bits(s, u[i], 6);
        }
        push_bits(s, u[4], 6);
        if (++s->group_pos == QAMB_GROUPS256) {
            s->group_pos = 0;
            s->frame_blocks = 0;
            std::memset(s->random, 127, 3);
        }
        return;
    }
    std::memmove(s->window, s->window + 1, 4);
    s->window[4] = static_cast<uint8_t>(d);
    if (std::memcmp(s->window, qamb_sync256, 4) == 0 && (d & 15) == 0) {
        s->fec_sync = 1;
        set_interleave(s, d >> 4);
        s->assembly = 0;
        s->assembly_bits = 0;
        s->group_pos = 0;
    }
}

int triangle(int v)
{
    // Folds the level grid into a soft value for the coded bit, with a period of 32: -56 gives -8
    // (bit 0), -40 gives 8 (bit 1), and -48 halfway between gives 0.
    const int w = (v + 24) & 31;
    return w >= 16 ? 24 - w : w - 8;
}

void traceback(const Axis* a, uint8_t* nibbles)
{
    // Starts from the state with the lowest metric. The low bit of a state is the input bit of its
    // step, and the stored decision supplies the bit that was shifted out at the top.
    int t = 0;
    for (int k = 1; k < 16; ++k)
        t = a->metric[k] < a->metric[t] ? k : t;
    for (int g = kWindow - 1; g >= 0; --g) {
        int nibble = 0;
        for (int step = 3; step >= 0; --step) {
            nibble |= (t & 1) << (3 - step);
            t = (t >> 1) | (a->decisions[g][step] >> t & 1) << 3;
        }
        nibbles[g] = static_cast<uint8_t>(nibble);
    }
}

void trellis_group(QambDemod* s)
{
    // Warm-up groups all write slot 0 and are overwritten; only their effect on the metrics
    // remains.
    const int slot = s->group_count < 0 ? 0 : s->group_count;
    for (int axis = 0; axis < 2; ++axis) {
        int sb[5];
        for (int i = 0; i < 5; ++i)
            sb[i] = triangle(s->pending[i][axis]);
        s->acs(s->axis[axis].metric, sb, s->axis[axis].decisions[slot]);
    }
    std::memcpy(s->soft[slot], s->pending, sizeof s->pending);
    if (++s->group_count < kWindow)
        return;
    uint8_t nx[kWindow], ny[kWindow];
    traceback(&s->axis[0], nx);
    traceback(&s->axis[1], ny);
    s->restart_trellis = 0;
    for (int g = 0; g < kRelease; ++g)
        release_group(s, s->soft[g], nx[g], ny[g]);
    // Sync was lost during the release, so the overlap is thrown away and both decoders start
    // again with a warm-up.
    if (s->restart_trellis) {
        s->restart_trellis = 0;
        s->group_count = -kWarmup;
        clear_metrics(s);
        return;
    }
    // Keeps the unreleased groups as the start of the next window. The metrics already include
    // them and are left alone.
    for (int axis = 0; axis < 2; ++axis)
        std::memmove(s->axis[axis].decisions, s->axis[axis].decisions[kRelease], sizeof(uint16_t) * 4 * kOverlap);
    std::memmove(s->soft, s->soft[kRelease], sizeof(s->soft[0]) * kOverlap);
    s->group_count = kOverlap;
}

int16_t soft_value(float x, float clamp)
{
    return static_cast<int16_t>(qam_rintf(8.0f * qam_clampf(x, -clamp, clamp)));  // NaN gives -clamp
}

int symbol_sink(void* opaque, const sigmd_cf32* symbols, int n)
{
    auto* s = static_cast<QambDemod*>(opaque);
    for (int k = 0; k < n; ++k) {
        if (s->skip > 0) {
            --s->skip;
            continue;
        }
        s->pending[s->pending_fill][0] = soft_value(symbols[k].re * s->scale_re, s->clamp);
        s->pending[s->pending_fill][1] = soft_value(symbols[k].im * s->scale_im, s->clamp);
        if (++s->pending_fill < 5)
            continue;
        s->pending_fill = 0;
        trellis_group(s);
        if (s->fec_sync)
            continue;
        s->unsynced_symbols += 5;
        // 105000 symbols are a little over ten 256-QAM frames of 10380. Dropping one symbol then
        // moves the group boundary by one of its five possible places, so 50 tries go round ten
        // times before the sink returns 1.
        if (s->unsynced_symbols < kRealignSymbols)
            continue;
        s->unsynced_symbols = 0;
        s->skip = 1;
        s->group_count = -kWarmup;
        clear_metrics(s);
        if (++s->realignments == kRealignLimit) {
            s->realignments = 0;
            s->fec_sync = 0;
            s->mpeg_sync = 0;
            return 1;
        }
    }
    return 0;
}

void qamb_close(sigmd_demod_instance* s1)
{
    auto* s = reinterpret_cast<QambDemod*>(s1);
    // The core goes first, since it holds s as the argument of its symbol sink. qamb_open also
    // comes here with parts of the instance not yet created.
    qam_rx_end(s->head.core);
    if (s->rs)
        rs_end(s->rs);
    qamb_delays_end(&s->delays);
    sigmd_free(s);
}

sigmd_demod_instance* qamb_open(const sigmd_demod_class* dc, void* params)
{
    const auto* p = static_cast<const qamb_demod_params*>(params);
    if (p->h.sample_format != SIGMD_SAMPLE_CS16 && p->h.sample_format != SIGMD_SAMPLE_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_format", "sample format %d: complex only (1 or 2)",
                               p->h.sample_format);
    if (p->qam_type < 0 || p->qam_type > 1)
        return sigmd_fail_null(SIGMD_E_PARAM, "qam_type", "qam_type %d: 0 (64-QAM) or 1 (256-QAM)", p->qam_type);
    auto* s = static_cast<QambDemod*>(qam_demod_alloc(sizeof(QambDemod), dc, &p->h));
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the J.83 annex B receiver");
    s->qam_type = p->qam_type;
    s->acs = sigmd_detail::qamb_acs_kernel();
    s->interleave_level1 = p->interleave_level1 != 0;
    const bool q64 = p->qam_type == QAMB_QAM64;
    // Payload bytes per QAM symbol. For 256-QAM a frame has 88 x 122 x 7 = 75152 bits, or 9394
    // bytes, over 10380 symbols, which is 0.905.
    s->rate = p->symbol_rate * (q64 ? 0.6666666666666666 : 0.905009633911368);
    // 42 and 170 are the mean powers of the 64- and 256-QAM grids with odd levels, so unit-power
    // symbols land on levels 1, 3, 5 and so on.
    const float root = std::sqrt(q64 ? 42.0f : 170.0f);
    s->scale_re = root;
    s->scale_im = p->spectral_inversion ? -root : root;
    s->clamp = q64 ? 7.0f : 15.0f;
    s->blocks_per_frame = q64 ? 60 : 88;
    const qam_rx_config config{p->h.sample_format == SIGMD_SAMPLE_CS16,
                               p->h.sample_rate,
                               p->symbol_rate,
                               q64 ? 0.18f : 0.12f,
                               q64 ? QAM_RX_64 : QAM_RX_256,
                               symbol_sink,
                               s,
                               p->h.plot_cb,
                               p->h.opaque};
    s->head.core = qam_rx_init(&config);
    s->rs = rs_init(7, 122, 0x89, 1, 1);
    const bool lines = qamb_delays_init(&s->delays);
    if (!s->head.core || !s->rs || !lines) {
        if (s->head.core)  // else the core said why
            sigmd_fail(SIGMD_E_NO_MEMORY, "", "no memory for the RS decoder and the de-interleaver");
        qamb_close(&s->head.base);
        return nullptr;
    }
    qamb_rs_tables(s->rs, s->t6, s->t3);
    s->checksum = qamb_build_tables();
    qamb_conv_table(s->conv);
    for (int index = 0; index < 1024; ++index) {
        int px = index >> 9 & 1, py = index >> 8 & 1, out = 0;
        for (int step = 0; step < 4; ++step) {
            const int x = index >> (7 - step) & 1, y = index >> (3 - step) & 1;
            int wz = 0;
            // Inverts the precoder by trial. The loop ends by wz = 3 because the four inputs give
            // four distinct outputs for any previous pair; from (1, 0), output (0, 0) is found at
            // wz = 1.
            while (qamb_precode(px, py, wz >> 1, wz & 1) != (x << 1 | y))
                ++wz;
            const int h = wz >> 1, l = wz & 1;
            if (q64)
                out |= l << step | h << (4 + step);  // first pair in bits 4 and 0
            else
                out |= (h << 1 | l) << (2 * (3 - step));
            px = x;
            py = y;
        }
        s->diff[index] = static_cast<uint8_t>(out);
    }
    s->group_count = -kWarmup;
    // Gives the de-interleaver a valid geometry before the first lock, which then sets the
    // received one.
    set_interleave(s, 0);
    return &s->head.base;
}

const sigmd_demod_class qamb_class = {
    sizeof(qamb_demod_params), qamb_default_params, qamb_open, qam_demod_write,     nullptr,        qamb_close,
    qam_rx_nop,                nullptr,             nullptr,   qam_demod_plot_open, qam_demod_plot_close,
};

} // namespace

const sigmd_demod_class* const qamb_demodulator = &qamb_class;

// The instance must come from qamb_open, because the pointer is cast without a check.
int qamb_symbol_sink(void* instance, const sigmd_cf32* symbols, int n)
{
    return symbol_sink(instance, symbols, n);
}

void qamb_demod_get_info(sigmd_demod_instance* s1, qamb_demod_info* info)
{
    sigmd_assert(s1->dc == qamb_demodulator);
    const auto* s = reinterpret_cast<const QambDemod*>(s1);
    std::memset(info, 0, sizeof *info);
    info->fec_sync = s->fec_sync;
    // Without FEC lock the caller sees zeros throughout, although the counters in the instance
    // keep their totals.
    if (!s->fec_sync)
        return;
    qam_rx_stats q;
    qam_rx_get_stats(s->head.core, &q);
    info->mer_db = q.mer_db;
    info->mer_valid = q.mer_valid;
    info->freq_offset_hz = q.freq_offset_hz;
    info->rate_offset = q.rate_offset;
    info->interleave_mode = s->interleave_mode;
    info->rs_blocks = s->rs_blocks;
    info->rs_uncorrectable = s->rs_uncorrectable;
    info->rs_corrected_bits = s->rs_corrected_bits;
    info->rs_corrected_symbols = s->rs_corrected_symbols;
    info->mpeg_sync = s->mpeg_sync;
    info->packets = s->packets;
    info->checksum_errors = s->checksum_errors;
}
