/*
 * Simulates a receiver's buffers over the transmitted frames and reports overruns, underflows and
 * signalling faults through a callback. Each PLP that is not common gets its own Model, which also
 * follows the common PLP of its group. Cells fill a time-interleaving block, one decoding chain
 * turns finished blocks into packets, and a de-jitter buffer stores these and reads them out at
 * the packet rate. These steps run as events from a time-ordered heap, with time in samples.
 * Clock, heap and buffers carry over between calls, so dvbt2_rbm_frame must be given the frames in
 * order.
 */
#include "dvbt2/dvbt2_rbm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_tables.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"

namespace {

constexpr int kPacketBits = 1528;  // every user packet in the de-jitter buffer
constexpr int kPacketsPerBlock = 44;
// Whole packets needed for kDefaultSize: 197177 / 1528 is 129.04, rounded up.
constexpr int kDefaultSlots = 130;
constexpr int64_t kDefaultSize = 197177;
constexpr int64_t kDefaultThreshold = 131072;
// As a first ISSY byte this lies outside the ISCR, BUFS and TTO codes, so the packet carries no
// timing.
constexpr uint8_t kNoIssy = 0xFF;

enum Kind {
    EV_STOP,
    EV_SYMBOL,
    EV_CELLS,
    EV_P2_CELLS,
    EV_L1_IDLE,
    EV_BLOCK_DECODED,
    EV_FIRST_PACKET,
    EV_DECODE_PACKET,
    EV_WRITE_END,
    EV_READ_START,
    EV_READ_END,
    EV_RETRY,
    EV_STATUS,
};

enum { CHAIN_IDLE = 0, CHAIN_DECODE_PLP = 1, CHAIN_DECODE_L1 = 2 };

// arg is a PLP index, except for EV_CELLS, where it is the run generation. seq makes events of
// equal time run in the order they were queued.
struct Event {
    double time;
    uint64_t seq;
    int kind;
    int arg;
};

// What is kept of one baseband frame: positions and timing, not payload. boundary is the bit of
// the data field where the first packet starting there begins. cont is 1 when packets[0] began in
// an earlier frame and ends at boundary. A negative tto means that none was given with the frame.
struct FecBlock {
    int32_t boundary;
    int32_t dfl;
    int32_t upl;
    int32_t cont;
    int32_t count;
    int32_t tto;
    uint8_t packets[kPacketsPerBlock][4];  // DNP, 3 ISSY bytes
};

// dnp is the number of deleted nulls still to be read out ahead of this packet; read_end counts it
// down.
struct Slot {
    uint8_t dnp;
    uint8_t issy[3];
};

// Cell addresses from start up to, but not including, end.
struct Range {
    int64_t start;
    int64_t end;
    int plp;
};

struct Plp {
    const rbm_plp_config* cfg;
    bool member;
    int which;  // 0 the data PLP, 1 the common PLP
    bool rate_given, rate_known;
    double interval, read_rate;
    double cell_rate, fec_rate;
    int kbch_bytes;
    int cells_per_block;
    int p_i, n_ti, max_blocks;  // n_ti 0: one TI block per FEC block

    // Blocks parsed but not yet decoded. load_ti_block adds them, fec_schedule takes them out, and
    // one entry stays unused.
    FecBlock* ring;
    int ring_size, ring_w, ring_r, ring_count;

    // Current interleaving frame.
    int n_blocks, n_ti_cur, ti_loaded, fec_loaded;
    const uint8_t* bbframes;
    int tto_first;
    double if_start, tto_ref;
    // TI memory in three stages: rx is the block arriving, avail the one being decoded and pending
    // what waits behind it. dec_cells counts the decoded cells of avail.
    int64_t rx_cells, rx_size;
    int rx_blocks;
    int64_t dec_cells, avail_size, pending_size;
    int avail_blocks, pending_blocks;

    // Baseband-frame parsing.
    uint8_t partial[200];
    int partial_bits;
    bool partial_valid;
    uint8_t partial_issy[3];
    int last_issyi, last_mode;
    bool iscr_first;
    int iscr_width;
    int64_t first_iscr, last_iscr, last_raw, first_pkt, last_pkt, pkt_no;

    // FEC output into the de-jitter buffer.
    FecBlock cur;
    int dj_rindex;
    double block_start;
    int last_write_pos;
    // Set when a TTO has fixed the start of reading. Packets are stored only while it is set, and
    // an underflow clears it.
    bool tto_held;
    bool bufs_seen;
    int64_t bufs;

    Slot* slots;
    int slot_count, slot_w, slot_r, slot_used;
    // fill is in bits of stored packets; fill_rem is the fraction left over by add_fill.
    int64_t fill, fill_rem, size_bits, threshold;
    bool reading, writing;
    double read_start, write_start, write_rate;
    bool iscr_ref_set;
    int64_t iscr_ref;
    double iscr_ref_time;
    bool retry_pending;
};

struct Model {
    const rbm_config* cfg;  // the set's copy
    int data_index, data_id, common_id;
    double fs, l1_time, ts, tf;
    int n_p2, c_p2, c_data, n_fc, c_fc;
    int n_post, c_post, k_post;
    int single_plp;

    Event* events;
    int ev_count, ev_cap;
    // Never reset between frames, so ties are also settled correctly against events left from an
    // earlier frame.
    uint64_t ev_seq;
    bool broken;  // an event could not be queued: the model stops
    double now;
    bool stop;
    double frame_start, frame_dur;
    int frame_idx;
    int64_t sub_slice_interval;
    int sym_idx;

    rbm_plp_frame* frame_plps;  // the running frame's records
    Range* ranges;
    int n_ranges, range_idx;
    int64_t to_receive, cell_pos;
    bool run_active;
    int run_gen;
    int64_t run_size;
    double run_start, run_rate;
    int run_plp;

    int chain_state, chain_plp, last_decoded;
    double chain_start;

    int n_plps;
    Plp* plps;
};

// ---------------------------------------------------------------------------
// Events: a binary heap ordered by time, then by the order of queueing.

bool before(const Event& a, const Event& b)
{
    return a.time < b.time || (a.time == b.time && a.seq < b.seq);
}

// Adds an event and moves it up past later parents. If the heap cannot grow, the event is lost and
// broken is set, which ends this frame and turns later ones into no-ops.
void schedule(Model* m, double time, int kind, int arg)
{
    if (m->ev_count == m->ev_cap) {
        const int cap = m->ev_cap * 2;
        auto* e = static_cast<Event*>(sigmd_malloc(sizeof(Event) * static_cast<size_t>(cap)));
        if (!e) {
            m->broken = true;
            return;
        }
        std::memcpy(e, m->events, sizeof(Event) * static_cast<size_t>(m->ev_count));
        sigmd_free(m->events);
        m->events = e;
        m->ev_cap = cap;
    }
    int i = m->ev_count++;
    const Event ev = {time, m->ev_seq++, kind, arg};
    while (i > 0 && before(ev, m->events[(i - 1) / 2])) {
        m->events[i] = m->events[(i - 1) / 2];
        i = (i - 1) / 2;
    }
    m->events[i] = ev;
}

// The heap must not be empty. The last entry refills the root: earlier children move up until the
// place is found where it belongs.
Event pop(Model* m)
{
    const Event top = m->events[0];
    const Event last = m->events[--m->ev_count];
    int i = 0;
    for (;;) {
        int c = 2 * i + 1;
        if (c >= m->ev_count)
            break;
        if (c + 1 < m->ev_count && before(m->events[c + 1], m->events[c]))
            ++c;
        if (!before(m->events[c], last))
            break;
        m->events[i] = m->events[c];
        i = c;
    }
    if (m->ev_count > 0)
        m->events[i] = last;
    return top;
}

// ---------------------------------------------------------------------------
// Reports

void report(Model* m, int which, int code, int64_t a = 0, int64_t b = 0, int64_t c = 0, int64_t d = 0)
{
    if (!m->cfg->report_cb)
        return;
    // Report values are 32-bit, so larger counts saturate instead of wrapping.
    const auto clamp = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    rbm_report r{};
    r.plp_id = m->data_id;
    r.plp_index = m->data_index;
    r.time = m->now;
    r.which = which;
    r.code = code;
    r.values[0] = clamp(a);
    r.values[1] = clamp(b);
    r.values[2] = clamp(c);
    r.values[3] = clamp(d);
    m->cfg->report_cb(m->cfg->opaque, &r);
}

void report_plp(Model* m, const Plp& p, int code, int64_t a = 0, int64_t b = 0)
{
    report(m, p.which, code, a, b);
}

// ---------------------------------------------------------------------------
// De-jitter buffer

double fullness(const Model* m, const Plp& p)
{
    double f = static_cast<double>(p.fill);
    // fill only changes when a packet or block ends. What was read or written since then is
    // estimated from the time elapsed, up to one packet in each direction.
    if (p.reading)
        f -= std::min<double>(kPacketBits, (m->now - p.read_start) * p.read_rate);
    if (p.writing)
        f += std::min<double>(kPacketBits, (m->now - p.write_start) * p.write_rate);
    return f;
}

// Moves the packets to a new array, oldest first from index 0. If the allocation fails, the old
// array stays in use untouched. count must be above zero because it is used as a divisor.
bool set_slots(Plp& p, int count)
{
    auto* s = static_cast<Slot*>(sigmd_malloc(sizeof(Slot) * static_cast<size_t>(count)));
    if (!s)
        return false;
    // The packets held stay, up to the new count; the others leave the buffer.
    if (p.slot_used > count) {
        p.fill = std::max<int64_t>(0, p.fill - static_cast<int64_t>(p.slot_used - count) * kPacketBits);
        // The newest packets are the ones given up, since the copy starts at the read position.
        p.slot_used = count;
    }
    for (int i = 0; i < p.slot_used; ++i)
        s[i] = p.slots[(p.slot_r + i) % p.slot_count];
    sigmd_free(p.slots);
    p.slots = s;
    p.slot_count = count;
    p.slot_r = 0;
    p.slot_w = p.slot_used % count;
    return true;
}

void djb_defaults(Plp& p)
{
    // A buffer holding more packets than the default array has room for keeps its larger array, so
    // no stored packet is lost.
    if (p.slot_count != kDefaultSlots && p.slot_used <= kDefaultSlots)
        set_slots(p, kDefaultSlots);
    p.size_bits = kDefaultSize;
    p.threshold = kDefaultThreshold;
}

// Converts bits as transmitted, upl to a packet, into stored bits, 1528 to a packet. The remainder
// is carried so that pieces of a packet add up without drift: with upl 1504, 752 bits add 764,
// while 100 bits add 101 and leave 896 for the next call.
void add_fill(Plp& p, int bits, int upl)
{
    if (bits <= 0 || upl <= 0)
        return;
    const int64_t x = static_cast<int64_t>(bits) * kPacketBits + p.fill_rem;
    p.fill += x / upl;
    p.fill_rem = x % upl;
}

// ISCR of an ISSY field: a 15- or 22-bit value and its width, or 0.
int iscr_of(const uint8_t* issy, int64_t* v)
{
    if (issy[0] < 0x80) {
        *v = (issy[0] & 0x7F) << 8 | issy[1];
        return 15;
    }
    if (issy[0] < 0xC0) {
        *v = (issy[0] & 0x3F) << 16 | issy[1] << 8 | issy[2];
        return 22;
    }
    return 0;
}

// Reads the low w bits as a signed number, so the difference of two wrapping counters comes out
// the short way round: with w = 15, 32767 gives -1.
int64_t sign_extend(int64_t x, int w)
{
    const int64_t mod = int64_t{1} << w;
    const int64_t v = x & (mod - 1);
    return v >= mod / 2 ? v - mod : v;
}

void fec_schedule(Model* m);

// Begins one packet interval, in which a null or the oldest packet is read. With too little data
// or no known rate it queues nothing and clears tto_held, so reading stops until decode_packet
// meets another TTO.
void read_start(Model* m, int i)
{
    Plp& p = m->plps[i];
    if (p.fill < kPacketBits || p.slot_used == 0) {
        report_plp(m, p, RBM_DJB_UNDERFLOW);
        p.tto_held = false;
        return;
    }
    if (!p.rate_known) {
        report_plp(m, p, RBM_NO_RATE);
        p.tto_held = false;
        return;
    }
    const Slot& s = p.slots[p.slot_r];
    if (s.dnp == 0) {
        if (p.fill == kPacketBits)
            report_plp(m, p, RBM_DJB_UNDERFLOW);
        int64_t v;
        if (const int w = iscr_of(s.issy, &v)) {
            // The first ISCR read out becomes the reference. Later ones are expected to equal it
            // plus the samples elapsed, modulo the counter's width: with reference 1000, an ISCR
            // of 1503 read 500 samples later deviates by 3.
            if (!p.iscr_ref_set) {
                p.iscr_ref_set = true;
                p.iscr_ref = v;
                p.iscr_ref_time = m->now;
            } else {
                const int64_t dev = sign_extend(v - (p.iscr_ref + std::llround(m->now - p.iscr_ref_time)), w);
                if (dev > 20 || dev < -20) {
                    report_plp(m, p, RBM_ISCR_DEVIATION, dev);
                } else if (!p.rate_given && dev != 0) {
                    // An estimated rate is pulled gently towards the stream, a millionth of a
                    // sample per sample of deviation. read_rate is derived from interval and has
                    // to be updated with it.
                    p.interval += static_cast<double>(dev) * 1e-6;
                    p.read_rate = kPacketBits / p.interval;
                }
            }
        }
    }
    p.reading = s.dnp == 0;  // a re-inserted null takes nothing from the buffer
    p.read_start = m->now;
    schedule(m, m->now + p.interval, EV_READ_END, i);
}

// A slot with dnp 2 takes three intervals: two nulls that only count dnp down, then the packet,
// which frees the slot and its bits. The next read begins at once, and the decoder is tried again
// because there may now be room.
void read_end(Model* m, int i)
{
    Plp& p = m->plps[i];
    p.reading = false;
    if (p.slot_used > 0) {
        Slot& s = p.slots[p.slot_r];
        if (s.dnp > 0) {
            --s.dnp;
        } else {
            p.slot_r = (p.slot_r + 1) % p.slot_count;
            --p.slot_used;
            p.fill -= kPacketBits;
        }
    }
    read_start(m, i);
    fec_schedule(m);
}

// The first BUFS of a PLP sets up the buffer. Later ones are only compared with it: a change is
// reported, but the buffer keeps its size.
void bufs_field(Model* m, Plp& p, const uint8_t* issy, int upl)
{
    static const int kShift[4] = {0, 10, 20, 13};
    // Ten bits of value and a two-bit unit: bytes C5 00 hold unit 1 and value 256, which gives 256
    // << 10 = 262144 bits.
    const int64_t value = static_cast<int64_t>((issy[0] & 3) << 8 | issy[1]) << kShift[(issy[0] >> 2) & 3];
    if (p.bufs_seen) {
        if (value != p.bufs) {
            report_plp(m, p, RBM_BUFS_CHANGED, p.bufs, value);
            p.bufs = value;
        }
        return;
    }
    p.bufs_seen = true;
    p.bufs = value;
    const double d = 8.0 * p.kbch_bytes - 80, u = upl;
    const int64_t threshold = std::max<int64_t>(0, value - std::llround(6112 * d / u));
    const int64_t size = threshold + static_cast<int64_t>(std::ceil(kPacketBits * d / u));
    // The new size must exceed two packets and hold what is stored now. set_slots is tested last
    // because it changes the buffer, which must not happen for a size already refused.
    if (size <= 2 * kPacketBits || size < fullness(m, p) || size / kPacketBits + 1 > INT32_MAX / 2 ||
        !set_slots(p, static_cast<int>((size + kPacketBits - 1) / kPacketBits))) {
        report_plp(m, p, RBM_BUFS_UNUSABLE, value);
        djb_defaults(p);
        return;
    }
    p.size_bits = size;
    p.threshold = threshold;
}

// Runs when the last bit of a packet of p.cur leaves the decoder. It queues the event for the
// following packet itself, so the packets of a block form a chain started by first_packet.
void decode_packet(Model* m, int i)
{
    Plp& p = m->plps[i];
    FecBlock& b = p.cur;
    if (p.dj_rindex >= b.count)
        return;
    const int j = p.dj_rindex++;
    uint8_t* pk = b.packets[j];
    // End of packet j in the data field. With boundary 100 and upl 1504, a continued packet 0 ends
    // at 100 and packet 1 at 1604; without cont, packet 0 ends at 1604.
    const int end = b.boundary + (j + (b.cont ? 0 : 1)) * b.upl;
    const uint8_t* issy = pk + 1;
    if ((issy[0] & 0xF0) == 0xC0)
        bufs_field(m, p, issy, b.upl);
    if ((issy[0] & 0xF0) == 0xD0 && !p.tto_held) {
        int64_t tto = b.tto;
        if (tto < 0) {
            const int e = (issy[0] & 0x0F) << 1 | issy[1] >> 7;
            const int64_t mant = (issy[1] & 0x7F) << 8 | issy[2];
            // The mantissa has 8 fraction bits, so the exponent shifts it by e - 8, rounding up
            // when bits fall off. Bytes D1 81 10 give e = 3 and mantissa 272, and 272 / 32 = 8.5
            // becomes 9.
            tto = e >= 8 ? mant << (e - 8) : (mant + (int64_t{1} << (8 - e)) - 1) >> (8 - e);
        }
        double start = p.tto_ref + static_cast<double>(tto);
        if (start < m->now) {
            report_plp(m, p, RBM_TTO_PAST, tto);
            start = m->now;
        }
        p.tto_held = true;
        schedule(m, start, EV_READ_START, i);
        // The TTO is the read time of this packet itself. Nulls left in front of it would be read
        // first and delay it.
        pk[0] = 0;
    }
    if (p.tto_held) {
        // Packets ahead of the first TTO are not stored, as nothing says when to read them. On
        // overflow the packet is dropped, and last_write_pos still advances below so that its bits
        // are not charged to the next one.
        if (p.fill < static_cast<int64_t>(p.slot_count) * kPacketBits) {
            Slot& s = p.slots[p.slot_w];
            s.dnp = pk[0];
            std::memcpy(s.issy, issy, 3);
            p.slot_w = (p.slot_w + 1) % p.slot_count;
            ++p.slot_used;
            add_fill(p, end - p.last_write_pos, b.upl);
        } else {
            report_plp(m, p, RBM_DJB_OVERFLOW, p.fill, static_cast<int64_t>(p.slot_count) * kPacketBits);
        }
    }
    p.last_write_pos = end;
    p.write_start = m->now;
    if (j + 1 < b.count) {
        const int next_end = b.boundary + (j + 1 + (b.cont ? 0 : 1)) * b.upl;
        // The 80 header bits are decoded ahead of the data field, which shifts each position in
        // the field by that much.
        schedule(m, p.block_start + (next_end + 80) / p.fec_rate, EV_DECODE_PACKET, i);
    } else if (b.dfl > end) {
        schedule(m, p.block_start + (b.dfl + 80) / p.fec_rate, EV_WRITE_END, i);
    }
}

// Accounts for the bits behind the last packet end, the beginning of a packet that a following
// block completes.
void write_end(Model* m, int i)
{
    Plp& p = m->plps[i];
    add_fill(p, p.cur.dfl - p.last_write_pos, p.cur.upl);
    p.last_write_pos = p.cur.dfl;
    p.write_start = m->now;
}

void first_packet(Model* m, int i)
{
    Plp& p = m->plps[i];
    const FecBlock& b = p.cur;
    // A block in which no packet ends still brings data, so it goes straight to EV_WRITE_END; an
    // empty one queues nothing.
    if (b.count > 0) {
        const int end = b.boundary + (b.cont ? 0 : b.upl);
        schedule(m, p.block_start + (end + 80) / p.fec_rate, EV_DECODE_PACKET, i);
    } else if (b.dfl > 0) {
        schedule(m, p.block_start + (b.dfl + 80) / p.fec_rate, EV_WRITE_END, i);
    }
}

// ---------------------------------------------------------------------------
// Baseband frames into FEC blocks

void track_packet(Plp& p, FecBlock& b, int dnp, const uint8_t issy[3])
{
    // The deleted nulls came before this packet, so they are counted before its ISCR is noted.
    // pkt_no therefore numbers the stream with its nulls, and an interval derived from it covers
    // them as well.
    p.pkt_no += dnp;
    int64_t v;
    if (const int w = iscr_of(issy, &v)) {
        if (!p.iscr_first || w != p.iscr_width) {
            p.iscr_first = true;
            p.iscr_width = w;
            p.first_iscr = p.last_iscr = p.last_raw = v;
            p.first_pkt = p.last_pkt = p.pkt_no;
        } else {
            // Unwraps the counter by adding the advance modulo its width: with 15 bits, going from
            // 32000 to 200 adds 968.
            p.last_iscr += (v - p.last_raw) & ((int64_t{1} << w) - 1);
            p.last_raw = v;
            p.last_pkt = p.pkt_no;
        }
    }
    ++p.pkt_no;
    // Packets beyond the array's bound still count in pkt_no but get no entry in the block.
    if (b.count < kPacketsPerBlock) {
        uint8_t* e = b.packets[b.count++];
        e[0] = static_cast<uint8_t>(dnp);
        std::memcpy(e + 1, issy, 3);
    }
}

// One whole user packet of upl bits at bit pos of data: its DNP and ISSY.
void take_packet(Plp& p, FecBlock& b, const uint8_t* data, int pos, bool nm, int npd, int issy_len,
                 const uint8_t* hem_issy)
{
    uint8_t issy[3] = {kNoIssy, kNoIssy, kNoIssy};
    // The 187 bytes after the sync byte come first, then ISSY in normal mode, then DNP. get_bits
    // moves at along, so the order of these reads matters.
    int at = pos + 187 * 8;
    if (nm) {
        if (issy_len > 0) {
            issy[0] = static_cast<uint8_t>(get_bits(data, &at, 8));
            issy[1] = static_cast<uint8_t>(get_bits(data, &at, 8));
            issy[2] = issy_len == 3 ? static_cast<uint8_t>(get_bits(data, &at, 8)) : 0;
        }
    } else if (hem_issy) {
        std::memcpy(issy, hem_issy, 3);
    }
    const int dnp = npd ? static_cast<int>(get_bits(data, &at, 8)) : 0;
    track_packet(p, b, dnp, issy);
}

// Afterwards no packet start is known, and continuation bits are ignored until a frame supplies a
// new boundary.
void drop_partial(Plp& p)
{
    p.partial_valid = false;
    p.partial_bits = 0;
}

// Finds the packets that end in one frame's data field, joining those split between frames through
// p.partial. Frames must therefore be parsed in order, including those whose block is thrown away.
// A frame rejected early leaves b with zero lengths: it still costs decoding time but adds nothing
// to the buffer.
void parse_bbframe(Model* m, Plp& p, const uint8_t* f, int tto, FecBlock& b)
{
    // packets is left unset; a count of 0 keeps it from being read.
    std::memset(&b, 0, offsetof(FecBlock, packets));
    b.tto = tto;
    // The sender adds the mode to the CRC byte, so the difference is 0 in normal mode and 1 in
    // high efficiency mode. Anything larger means a damaged header.
    const unsigned x = crc_calc(dvbs2_crc8_engine, f, 9, 0) ^ f[9];
    if (x > 1) {
        report_plp(m, p, RBM_HEADER_CRC, x);
        drop_partial(p);
        return;
    }
    if ((f[0] >> 6) != 3) {
        drop_partial(p);  // a generic stream (GSE) carries no transport packets to time
        return;
    }
    const int mode = static_cast<int>(x);
    const int issyi = (f[0] >> 3) & 1, npd = (f[0] >> 2) & 1;
    if (p.last_mode >= 0 && mode != p.last_mode)
        report_plp(m, p, RBM_MODE_CHANGED);
    if (p.last_issyi >= 0 && issyi != p.last_issyi)
        report_plp(m, p, RBM_ISSYI_CHANGED);
    p.last_mode = mode;
    p.last_issyi = issyi;
    const int dfl = f[4] << 8 | f[5];
    int syncd = f[7] << 8 | f[8];
    if (dfl > 8 * p.kbch_bytes - 80) {
        report_plp(m, p, RBM_DFL);
        drop_partial(p);
        return;
    }
    if (syncd != 0xFFFF && syncd >= dfl) {
        report_plp(m, p, RBM_SYNCD, syncd, dfl);
        // SYNCD equal to DFL is reported but then treated as a frame in which no packet starts; a
        // larger value loses the frame.
        if (syncd != dfl) {
            drop_partial(p);
            return;
        }
        syncd = 0xFFFF;
    }
    const bool nm = mode == 0;
    int upl, issy_len = 0, boundary = -1;
    // High efficiency mode reuses the UPL and SYNC bytes of the header for the ISSY of the first
    // packet starting in the frame.
    const uint8_t hem_issy[3] = {f[2], f[3], f[6]};
    if (nm) {
        upl = f[2] << 8 | f[3];
        // In normal mode a packet has 1504 bits, 8 more with DNP and 16 or 24 more with ISSY. The
        // longest, 1536 bits, fits in the 200 bytes of partial.
        const int base = npd ? 1512 : 1504;
        if (issyi ? (upl != base + 16 && upl != base + 24) : upl != base) {
            report_plp(m, p, RBM_UPL);
            drop_partial(p);
            return;
        }
        issy_len = (upl - base) / 8;
        if (syncd != 0xFFFF) {
            // In normal mode SYNCD points at the CRC byte that closes the previous packet, so the
            // next one starts 8 bits later. If that byte began in the previous frame the sum
            // passes upl: SYNCD 1500 with upl 1504 gives a start at bit 4.
            boundary = syncd + 8;
            if (boundary >= upl)
                boundary -= upl;
        }
    } else {
        upl = npd ? 1504 : 1496;
        boundary = syncd != 0xFFFF ? syncd : -1;
    }
    b.upl = upl;
    b.dfl = dfl;
    const uint8_t* field = f + 10;

    if (boundary < 0) {
        // No packet starts here: the whole field continues the pending packet.
        b.boundary = dfl;
        if (!p.partial_valid)
            return;
        if (p.partial_bits + dfl > upl) {
            report_plp(m, p, RBM_BOUNDARY, dfl, p.partial_bits);
            drop_partial(p);
            return;
        }
        bit_copy(p.partial, field, p.partial_bits, 0, dfl);
        p.partial_bits += dfl;
        if (p.partial_bits == upl) {
            take_packet(p, b, p.partial, 0, nm, npd, issy_len, p.partial_issy);
            // Together with boundary set to dfl, this places the packet's end on the last bit of
            // the field.
            b.cont = 1;
            // partial_valid stays set, so the next frame may start a packet at its very first bit.
            p.partial_bits = 0;
            std::memset(p.partial_issy, kNoIssy, 3);
        }
        return;
    }
    if (boundary > dfl)
        boundary = dfl;  // a SYNCD of DFL (- 8 in normal mode) starts nothing here
    if (p.partial_valid && (p.partial_bits > 0 || boundary > 0)) {
        // The saved bits and those before the boundary must make exactly one packet: with upl
        // 1504, 1000 saved bits need a boundary at 504.
        if (p.partial_bits > 0 && p.partial_bits + boundary == upl) {
            bit_copy(p.partial, field, p.partial_bits, 0, boundary);
            take_packet(p, b, p.partial, 0, nm, npd, issy_len, p.partial_issy);
            b.cont = 1;
        } else {
            report_plp(m, p, RBM_BOUNDARY, boundary, p.partial_bits);
        }
    }
    drop_partial(p);
    b.boundary = boundary;
    int pos = boundary;
    bool first = true;
    for (; pos + upl <= dfl; pos += upl) {
        take_packet(p, b, field, pos, nm, npd, issy_len, !nm && issyi && first ? hem_issy : nullptr);
        first = false;
    }
    p.partial_bits = dfl - pos;
    bit_copy(p.partial, field, 0, pos, p.partial_bits);
    p.partial_valid = true;
    // The header's ISSY belongs to the first packet starting in the frame. If no whole packet did,
    // that is the unfinished one just saved.
    if (!nm && issyi && first && p.partial_bits > 0)
        std::memcpy(p.partial_issy, hem_issy, 3);
    else
        std::memset(p.partial_issy, kNoIssy, 3);
}

// ---------------------------------------------------------------------------
// Time de-interleaving and FEC decoding

bool receiving(const Plp& p)
{
    return p.rx_size > 0;
}

bool avail_pending(const Plp& p)
{
    return p.avail_size > 0 && p.dec_cells < p.avail_size;
}

// Compares the cells written for the arriving TI block with the cells the decoder has taken from
// the one before, as both share the de-interleaver memory. It applies only with time interleaving
// on and both blocks in progress.
void check_tdi(Model* m, int i)
{
    Plp& p = m->plps[i];
    if (p.cfg->time_il_length == 0 || !avail_pending(p) || !receiving(p))
        return;
    // rx_cells and dec_cells move in whole runs and blocks, so the shares of the current run and
    // the current decoding are added from the elapsed time.
    double a = static_cast<double>(p.rx_cells);
    if (m->run_active && m->run_plp == i)
        a += std::min<double>(static_cast<double>(m->run_size), (m->now - m->run_start) * m->run_rate);
    double b = static_cast<double>(p.dec_cells);
    if (m->chain_state == CHAIN_DECODE_PLP && m->chain_plp == i)
        b += std::min<double>(p.cells_per_block, (m->now - m->chain_start) * p.cell_rate);
    const double n_rx = 5.0 * p.rx_blocks;
    const double n_max = p.max_blocks, n_av = p.avail_blocks, n_c = p.cells_per_block;
    // When received, available and maximum block counts are equal, d reduces to a: each cell
    // written needs one already decoded. A smaller received block demands more: with maximum 2,
    // received 1, available 2 and a = 7, d is 2 + 10 + 5 = 17.
    const double d = std::fmod(a, n_rx) + 5 * n_max * std::floor(a / n_rx) + 5 * (n_max - p.rx_blocks) -
                     n_c * (n_max - n_av);
    const double x = m->single_plp ? 4000 : 0;
    if (b < std::max(d, a) - x)
        report_plp(m, p, RBM_TDI_OVERRUN, std::llround(a), std::llround(b));
}

// Makes the next non-empty TI block of the interleaving frame the arriving one and parses its
// baseband frames ahead of its cells. When none is left, rx_size stays 0 and further cells of the
// PLP are not counted.
void load_ti_block(Model* m, Plp& p)
{
    p.rx_size = 0;
    p.rx_cells = 0;
    while (p.ti_loaded < p.n_ti_cur) {
        const int n = p.ti_loaded++;
        // The remainder goes to the last TI blocks: 7 FEC blocks in 3 TI blocks are split 2, 2, 3.
        const int count = p.n_blocks / p.n_ti_cur + (n >= p.n_ti_cur - p.n_blocks % p.n_ti_cur ? 1 : 0);
        if (count == 0)
            continue;
        p.rx_size = static_cast<int64_t>(count) * p.cells_per_block;
        p.rx_blocks = count;
        p.iscr_first = false;
        for (int k = 0; k < count; ++k) {
            const int idx = p.fec_loaded++;
            const int tto = idx == 0 ? p.tto_first : -1;
            FecBlock scratch;
            // With the ring full the frame is still parsed, into scratch, because the packet split
            // between frames and the ISCR tracking depend on seeing each one.
            FecBlock& b = p.ring_count < p.ring_size - 1 ? p.ring[p.ring_w] : scratch;
            if (p.bbframes)
                parse_bbframe(m, p, p.bbframes + static_cast<size_t>(idx) * p.kbch_bytes, tto, b);
            else
                std::memset(&b, 0, offsetof(FecBlock, packets));
            if (&b != &scratch) {
                p.ring_w = (p.ring_w + 1) % p.ring_size;
                ++p.ring_count;
            }
        }
        // Without a configured rate, the interval is the ISCR advance per packet inside this TI
        // block: 50000 samples over 25 packets give 2000. One estimate is enough; read_start
        // refines it later.
        if (!p.rate_known && p.iscr_first && p.last_iscr != p.first_iscr && p.last_pkt > p.first_pkt) {
            p.interval = static_cast<double>(p.last_iscr - p.first_iscr) / static_cast<double>(p.last_pkt - p.first_pkt);
            p.read_rate = kPacketBits / p.interval;
            p.rate_known = true;
        }
        return;
    }
}

void ti_block_complete(Model* m, Plp& p)
{
    // With ISSY switched off there is no timing to check, so the parsed blocks are discarded
    // instead of being passed to the decoder.
    if (p.last_issyi != 0) {
        if (p.avail_size == 0) {
            p.avail_size = p.rx_size;
            p.avail_blocks = p.rx_blocks;
            p.dec_cells = 0;
        } else if (p.pending_size == 0) {
            p.pending_size = p.rx_size;
            p.pending_blocks = p.rx_blocks;
        } else {
            report_plp(m, p, RBM_TI_BLOCKS_HELD);
            p.pending_size += p.rx_size;
            p.pending_blocks += p.rx_blocks;
        }
        // Copied now because p2_start overwrites if_start at the next interleaving frame, while
        // blocks of this one may still be waiting to be decoded.
        p.tto_ref = p.if_start;
    } else {
        p.ring_count = 0;
        p.ring_r = p.ring_w;
    }
    load_ti_block(m, p);
}

// Starts the next block if the chain is idle, trying the PLPs in turn after the one decoded last.
// It is called again whenever something that could have held it back changes: cells arrive, a
// packet is read, a block ends or L1 decoding finishes.
void fec_schedule(Model* m)
{
    if (m->chain_state != CHAIN_IDLE)
        return;
    // The chain must be free when the P2 symbols begin, 2048 samples into a frame, since p2_start
    // claims it for L1. A block that would end later is left waiting.
    const double deadline = (m->sym_idx < 0 ? m->frame_start : m->frame_start + m->frame_dur) + 2047.9;
    for (int k = 1; k <= m->n_plps; ++k) {
        const int i = (m->last_decoded + k) % m->n_plps;
        Plp& p = m->plps[i];
        if (!p.member || !avail_pending(p))
            continue;
        const double duration = p.cells_per_block / p.cell_rate;
        if (m->now + duration > deadline)
            continue;
        const double full = fullness(m, p);
        // Decoding starts only at or below the threshold; a fuller buffer passes the turn to the
        // next PLP.
        if (full <= static_cast<double>(p.threshold)) {
            check_tdi(m, i);
            m->chain_state = CHAIN_DECODE_PLP;
            m->chain_plp = i;
            m->chain_start = m->now;
            m->last_decoded = i;
            if (p.ring_count > 0) {
                p.cur = p.ring[p.ring_r];
                p.ring_r = (p.ring_r + 1) % p.ring_size;
                --p.ring_count;
            } else {
                std::memset(&p.cur, 0, offsetof(FecBlock, packets));
            }
            p.dj_rindex = 0;
            p.block_start = m->now;
            p.last_write_pos = 0;
            p.write_rate = p.cur.upl > 0 ? kPacketBits * p.fec_rate / p.cur.upl : 0;
            p.writing = true;
            p.write_start = m->now;
            schedule(m, m->now + duration, EV_BLOCK_DECODED, i);
            schedule(m, m->now + 80 / p.fec_rate, EV_FIRST_PACKET, i);
            return;
        }
        const bool next_null = p.slot_used > 0 && p.slots[p.slot_r].dnp > 0;
        // Tries again at the moment the packet being read brings the buffer down to the threshold:
        // 764 bits too many at 0.5 bits per sample take 1528 samples. In other cases read_end
        // calls this function anyway, and retry_pending prevents a second event.
        if (p.threshold >= p.fill - kPacketBits && !next_null && p.rate_known && !p.retry_pending) {
            p.retry_pending = true;
            schedule(m, m->now + (full - static_cast<double>(p.threshold)) / p.read_rate + 0.1, EV_RETRY, i);
        }
    }
}

void block_decoded(Model* m, int i)
{
    Plp& p = m->plps[i];
    p.dec_cells += p.cells_per_block;
    // The waiting TI block moves up once the last cell of the current one is decoded, and
    // dec_cells starts over for it.
    if (p.dec_cells >= p.avail_size) {
        p.avail_size = p.pending_size;
        p.avail_blocks = p.pending_blocks;
        p.pending_size = 0;
        p.pending_blocks = 0;
        p.dec_cells = 0;
    }
    p.writing = false;
    m->chain_state = CHAIN_IDLE;
    check_tdi(m, i);
    fec_schedule(m);
}

// ---------------------------------------------------------------------------
// Cells

void receive_cells(Model* m)
{
    if (m->run_active || m->to_receive <= 0)
        return;
    // Ranges are sorted, so those behind the cell position can be skipped for good. A run then
    // ends at the first of these: the cells on hand, the edge of a range, or the end of the TI
    // block, so it belongs to one PLP or to none.
    while (m->range_idx < m->n_ranges && m->cell_pos >= m->ranges[m->range_idx].end)
        ++m->range_idx;
    int64_t run = m->to_receive;
    int plp = -1;
    if (m->range_idx < m->n_ranges) {
        const Range& r = m->ranges[m->range_idx];
        if (m->cell_pos < r.start) {
            run = std::min(run, r.start - m->cell_pos);
        } else {
            run = std::min(run, r.end - m->cell_pos);
            Plp& p = m->plps[r.plp];
            if (receiving(p)) {
                run = std::min(run, p.rx_size - p.rx_cells);
                plp = r.plp;
                check_tdi(m, plp);
            }
        }
    }
    const bool last = m->sym_idx == m->n_p2 + m->cfg->num_data_symbols - 1;
    double rate = 1.0;
    // P2 cells come at one per sample. Those of a data symbol are spread over slightly less than
    // its length, so that the run ends before the next symbol's event.
    if (m->sym_idx >= m->n_p2)
        rate = (last && m->n_fc > 0 ? m->n_fc : m->c_data) / (m->ts - 0.1);
    m->run_active = true;
    m->run_size = run;
    m->run_start = m->now;
    m->run_rate = rate;
    m->run_plp = plp;
    schedule(m, m->now + static_cast<double>(run) / rate, EV_CELLS, m->run_gen);
}

void cells_received(Model* m, int gen)
{
    if (gen != m->run_gen || !m->run_active)
        return;  // a run of a frame that was cut short
    m->run_active = false;
    m->to_receive -= m->run_size;
    m->cell_pos += m->run_size;
    if (m->run_plp >= 0) {
        Plp& p = m->plps[m->run_plp];
        p.rx_cells += m->run_size;
        if (p.rx_cells >= p.rx_size)
            ti_block_complete(m, p);
    }
    // A finished TI block may have given the decoder work, so it is tried before the next run is
    // set up.
    fec_schedule(m);
    receive_cells(m);
}

// True in the first frame of an interleaving frame. With first_frame_idx 1, frame_interval 2 and
// p_i 2, that is frames 1, 5 and 9.
bool if_starts(const Plp& p, int frame_idx)
{
    const int64_t x = static_cast<int64_t>(frame_idx) - p.cfg->first_frame_idx;
    const int fi = p.cfg->frame_interval;
    return x % fi == 0 && (x / fi) % p.p_i == 0;
}

// The cells of every PLP of the model in this frame, in address order; ranges that
// overlap are reported once.
void set_cell_ranges(Model* m)
{
    m->n_ranges = 0;
    m->range_idx = 0;
    for (int i = 0; i < m->n_plps; ++i) {
        const Plp& p = m->plps[i];
        const rbm_plp_frame& f = m->frame_plps[i];
        if (!p.member || f.num_blocks <= 0)
            continue;
        const int64_t cells = static_cast<int64_t>(std::min(f.num_blocks, 1023)) * p.cells_per_block;
        const bool sliced = p.cfg->plp_type == 2;
        const int subs = sliced ? m->cfg->num_sub_slices : 1;
        // An interleaving frame's cells are shared equally by its p_i frames and, for type 2, by
        // the sub-slices. With an interval of 5000, first cell 300 and length 200, the slices are
        // 300-499, 5300-5499 and so on.
        const int64_t len = cells / (static_cast<int64_t>(subs) * p.p_i);
        for (int k = 0; k < subs; ++k) {
            const int64_t start = static_cast<int64_t>(k) * m->sub_slice_interval + f.first_cell;
            m->ranges[m->n_ranges++] = {start, start + len, i};
        }
    }
    std::stable_sort(m->ranges, m->ranges + m->n_ranges,
                     [](const Range& a, const Range& b) { return a.start < b.start; });
    for (int k = 0; k + 1 < m->n_ranges; ++k)
        if (m->ranges[k].end > m->ranges[k + 1].start) {
            report(m, -1, RBM_CELL_OVERLAP, m->plps[m->ranges[k].plp].cfg->plp_id,
                   m->plps[m->ranges[k + 1].plp].cfg->plp_id);
            break;
        }
}

// Runs at the first P2 symbol. It gives up what is left of the last frame's cells, loads the first
// TI block of each PLP whose interleaving frame starts here, and reserves the decoding chain for
// L1.
void p2_start(Model* m)
{
    if (m->run_active || m->to_receive > 0 || (m->n_ranges > 0 && m->cell_pos < m->ranges[m->n_ranges - 1].end))
        report(m, -1, RBM_CELLS_LATE);
    if (m->run_active) {
        m->run_active = false;
        // The cut run's event is still in the heap; the new generation makes cells_received ignore
        // it.
        ++m->run_gen;
    }
    m->to_receive = 0;
    m->cell_pos = 0;
    set_cell_ranges(m);

    for (int i = 0; i < m->n_plps; ++i) {
        Plp& p = m->plps[i];
        if (!p.member || !if_starts(p, m->frame_idx))
            continue;
        const rbm_plp_frame& f = m->frame_plps[i];
        p.n_blocks = std::clamp(f.num_blocks, 0, 1023);
        p.n_ti_cur = p.n_ti > 0 ? p.n_ti : p.n_blocks;
        p.ti_loaded = p.fec_loaded = 0;
        p.if_start = m->frame_start;
        p.bbframes = f.bbframes;
        p.tto_first = f.tto;
        p.rx_size = p.rx_cells = 0;
        if (p.n_blocks > 0)
            load_ti_block(m, p);
    }

    const double mm = std::max<double>(m->c_post, m->l1_time);
    const double l1_end = m->now + 230 + m->l1_time + 25 + (m->n_post - 1) * mm + m->c_post + m->l1_time;
    schedule(m, l1_end, EV_L1_IDLE, 0);
    sigmd_assert(m->chain_state == CHAIN_IDLE);
    m->chain_state = CHAIN_DECODE_L1;
    // The cells sharing the P2 symbols with L1 are held back until L1-post has been decoded and
    // its k_post bits taken in, eight per sample.
    schedule(m, l1_end + std::ceil(m->k_post / 8.0), EV_P2_CELLS, 0);
}

// sym_idx is -1 during P1, so the first call makes it 0. P2 cells are released by EV_P2_CELLS, and
// only data symbols add theirs here. The event chain ends with the last symbol and restarts with
// the next frame.
void symbol_decoded(Model* m)
{
    ++m->sym_idx;
    if (m->sym_idx == 0)
        p2_start(m);
    const int last = m->n_p2 + m->cfg->num_data_symbols - 1;
    if (m->sym_idx >= m->n_p2) {
        m->to_receive += m->sym_idx == last && m->c_fc > 0 ? m->c_fc : m->c_data;
        receive_cells(m);
    }
    if (m->sym_idx < last)
        schedule(m, m->now + m->ts, EV_SYMBOL, 0);
}

void status(Model* m)
{
    for (int i = 0; i < m->n_plps; ++i) {
        const Plp& p = m->plps[i];
        if (p.member)
            report(m, p.which, RBM_STATUS, p.rx_cells + p.pending_size, p.dec_cells, p.avail_size - p.dec_cells,
                   std::llround(fullness(m, p)));
    }
    // Requeues itself, so status_period must be above zero or the clock would stop advancing;
    // dvbt2_rbm_init enforces this.
    schedule(m, m->now + m->cfg->status_period, EV_STATUS, 0);
}

void run_event(Model* m, const Event& e)
{
    switch (e.kind) {
    case EV_STOP:
        m->stop = true;
        break;
    case EV_SYMBOL:
        symbol_decoded(m);
        break;
    case EV_CELLS:
        cells_received(m, e.arg);
        break;
    case EV_P2_CELLS: {
        // What the P2 symbols hold once the L1 cells are taken off, and zero if L1 needs them all.
        const int64_t cells = static_cast<int64_t>(m->n_p2) * m->c_p2 - (static_cast<int64_t>(m->n_post) * m->c_post + 1840);
        m->to_receive += std::max<int64_t>(cells, 0);
        receive_cells(m);
        break;
    }
    case EV_L1_IDLE:
        sigmd_assert(m->chain_state == CHAIN_DECODE_L1);
        m->chain_state = CHAIN_IDLE;
        fec_schedule(m);
        break;
    case EV_BLOCK_DECODED:
        block_decoded(m, e.arg);
        break;
    case EV_FIRST_PACKET:
        first_packet(m, e.arg);
        break;
    case EV_DECODE_PACKET:
        decode_packet(m, e.arg);
        break;
    case EV_WRITE_END:
        write_end(m, e.arg);
        break;
    case EV_READ_START:
        read_start(m, e.arg);
        break;
    case EV_READ_END:
        read_end(m, e.arg);
        break;
    case EV_RETRY:
        m->plps[e.arg].retry_pending = false;
        fec_schedule(m);
        break;
    case EV_STATUS:
        status(m);
        break;
    default:
        break;
    }
}

// Runs events until the frame's end. Those set for later stay in the heap for the next call, and
// now is left at the end, where the next frame begins.
void run_frame(Model* m, const rbm_frame_info* f)
{
    if (m->broken)
        return;
    const rbm_config& c = *m->cfg;
    m->frame_idx = f->frame_idx;
    std::memcpy(m->frame_plps, f->plps, sizeof(rbm_plp_frame) * static_cast<size_t>(m->n_plps));
    m->sub_slice_interval = f->sub_slice_interval;
    double dur = m->tf;
    // A FEF part follows each fef_interval-th frame: with an interval of 2, frames 1, 3 and 5 last
    // longer.
    if (c.fef_length > 0 && (int64_t{f->frame_idx} + 1) % c.fef_interval == 0)
        dur += c.fef_length;
    m->frame_start = m->now;
    m->frame_dur = dur;
    m->stop = false;
    schedule(m, m->now + dur, EV_STOP, 0);
    schedule(m, m->now + 2048, EV_SYMBOL, 0);
    m->sym_idx = -1;
    while (!m->stop && m->ev_count > 0 && !m->broken) {
        const Event e = pop(m);
        m->now = e.time;
        run_event(m, e);
    }
    // The caller's BBFRAMEs are valid during this call only; a TI block whose
    // cells come later (they ran past their frame) loads empty blocks.
    for (int i = 0; i < m->n_plps; ++i)
        m->plps[i].bbframes = nullptr;
    if (!c.issy_check)
        return;
    for (int i = 0; i < m->n_plps; ++i) {
        const Plp& p = m->plps[i];
        if (!p.member || p.last_issyi != 1 || !if_starts(p, f->frame_idx))
            continue;
        const int n = m->frame_plps[i].num_blocks;
        // In a frame where an interleaving frame starts, a PLP using ISSY is reported if it has no
        // block in normal mode, or at most two in high efficiency mode.
        if (p.last_mode == 0 ? n == 0 : n <= 2)
            report_plp(m, p, RBM_ISSY_SIGNALLING, n);
    }
}

} // namespace

// cfg.plps points at the set's own copy, and the models keep pointers into cfg and plps, so a set
// must stay where it was allocated.
struct dvbt2_rbm_set {
    rbm_config cfg;
    rbm_plp_config* plps;
    int n_models;
    Model* models;
};

namespace {

constexpr double kLiteCellRate[4] = {7.6e6, 4.0e6, 2.7e6, 2.0e6};

// Also handles a model whose initialisation stopped halfway: the memory was zeroed, and plps is
// checked before its entries are visited.
void model_free(Model& m)
{
    for (int i = 0; m.plps && i < m.n_plps; ++i) {
        sigmd_free(m.plps[i].ring);
        sigmd_free(m.plps[i].slots);
    }
    sigmd_free(m.plps);
    sigmd_free(m.events);
    sigmd_free(m.ranges);
    sigmd_free(m.frame_plps);
}

// These limits protect later code: mod indexes the rate tables, group_id the table of common PLPs,
// and frame_interval and the length for type 1 are divisors in if_starts. A rate.num of 0 means
// that the rate is to be estimated.
bool plp_config_valid(const rbm_plp_config& p)
{
    return p.plp_id >= 0 && p.plp_id <= 255 && p.group_id >= 0 && p.group_id <= 255 && p.plp_type >= 0 &&
           p.plp_type <= 2 && p.mod >= 1 && p.mod <= 4 && dvbt2_get_ldpc_code(p.fec_type, p.cod) &&
           (p.time_il_type == 0 || p.time_il_type == 1) && p.time_il_length >= 0 && p.time_il_length <= 255 &&
           (p.time_il_type == 0 || p.time_il_length > 0) && p.frame_interval >= 1 && p.frame_interval <= 255 &&
           p.first_frame_idx >= 0 && p.num_blocks_max >= 0 && p.num_blocks_max <= 1023 && p.rate.num >= 0 &&
           (p.rate.num == 0 || p.rate.den > 0);
}

bool plp_init(Plp& p, const rbm_plp_config* cfg, const rbm_config& c, double fs)
{
    static const int kBits[5] = {1, 2, 4, 6, 8};
    p.cfg = cfg;
    const int bpc = kBits[cfg->mod];
    p.kbch_bytes = dvbs2_fec_get_sizes(nullptr, nullptr, dvbt2_get_ldpc_code(cfg->fec_type, cfg->cod)) / 8;
    // A long block of 64800 bits at 6 bits per cell has 10800 cells.
    p.cells_per_block = (cfg->fec_type ? 64800 : 16200) / bpc;
    const double r = c.bandwidth == 5 ? 9.5e6 : 7.6e6;
    p.cell_rate = (c.t2_lite ? kLiteCellRate[cfg->mod - 1] : r) / fs;
    // Dividing by fs turns rates per second into rates per sample, the unit of the model's clock.
    p.fec_rate = bpc * p.cell_rate;
    if (cfg->rate.num > 0) {
        p.rate_given = p.rate_known = true;
        p.interval = 188.0 * fs * static_cast<double>(cfg->rate.den) / static_cast<double>(cfg->rate.num);
        p.read_rate = kPacketBits / p.interval;
    }
    // Type 1 spreads a single TI block over p_i frames. Type 0 divides the blocks of one frame
    // among n_ti TI blocks, so the largest is the rounded-up share: 7 blocks in 3 give 3.
    if (cfg->time_il_type == 1) {
        p.n_ti = 1;
        p.p_i = cfg->time_il_length;
        p.max_blocks = cfg->num_blocks_max;
    } else {
        p.p_i = 1;
        p.n_ti = cfg->time_il_length;
        p.max_blocks = cfg->time_il_length > 0 ? (cfg->num_blocks_max + cfg->time_il_length - 1) / cfg->time_il_length : 1;
    }
    // Room for two full TI blocks, one being decoded and one arriving, plus the entry that stays
    // unused.
    p.ring_size = 2 * p.max_blocks + 2;
    p.ring = static_cast<FecBlock*>(sigmd_mallocz(sizeof(FecBlock) * static_cast<size_t>(p.ring_size)));
    p.last_issyi = p.last_mode = -1;
    std::memset(p.partial_issy, kNoIssy, 3);
    p.slot_count = kDefaultSlots;
    p.slots = static_cast<Slot*>(sigmd_mallocz(sizeof(Slot) * kDefaultSlots));
    p.size_bits = kDefaultSize;
    p.threshold = kDefaultThreshold;
    return p.ring && p.slots;
}

// Times are converted to samples through fs. On failure the caller has to release what was
// allocated so far, which dvbt2_rbm_end does.
bool model_init(Model& m, const rbm_config& c, int data_index, int common_id)
{
    m.cfg = &c;
    m.data_index = data_index;
    m.data_id = c.plps[data_index].plp_id;
    m.common_id = common_id;
    frac64 rate;
    dvbt2_sample_rate(&rate, c.bandwidth);
    m.fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    m.l1_time = c.t2_lite ? 0.45e-3 * m.fs : 2025.0 / ((c.bandwidth == 5 ? 9.5e6 : 7.6e6) / m.fs);
    m.n_p2 = dvbt2_p2_symbols[c.fft_mode];
    dvbt2_get_cell_counts(&m.c_p2, &m.c_data, &m.n_fc, &m.c_fc, c.fft_mode, c.miso, c.guard_interval, c.papr,
                          c.extended, c.pilot_pattern);
    const int fft = 1024 << c.fft_mode;
    m.ts = fft + dvbt2_guard_samples(fft, c.guard_interval);
    m.tf = 2048 + (m.n_p2 + c.num_data_symbols) * m.ts;
    dvbt2_l1_post_fec post;
    dvbt2_l1_post_fec_params(&post, c.l1_post_size, c.l1_mod, m.n_p2);
    m.n_post = post.blocks;
    m.c_post = post.blocks > 0 ? post.cells / post.blocks : 0;
    m.k_post = post.k_sig;
    m.single_plp = c.num_plps == 1;
    m.n_plps = c.num_plps;

    m.ev_cap = 32;
    m.events = static_cast<Event*>(sigmd_malloc(sizeof(Event) * static_cast<size_t>(m.ev_cap)));
    m.plps = static_cast<Plp*>(sigmd_mallocz(sizeof(Plp) * static_cast<size_t>(c.num_plps)));
    m.frame_plps = static_cast<rbm_plp_frame*>(sigmd_mallocz(sizeof(rbm_plp_frame) * static_cast<size_t>(c.num_plps)));
    m.ranges = static_cast<Range*>(sigmd_malloc(sizeof(Range) * 2 * static_cast<size_t>(std::max(1, c.num_sub_slices))));
    if (!m.events || !m.plps || !m.frame_plps || !m.ranges)
        return false;
    for (int i = 0; i < c.num_plps; ++i) {
        Plp& p = m.plps[i];
        const int id = c.plps[i].plp_id;
        if (!plp_init(p, &c.plps[i], c, m.fs))
            return false;
        // PLPs outside the model still get an entry, so that an index means the same PLP in plps,
        // frame_plps and the configuration.
        p.member = id == m.data_id || id == common_id;
        p.which = id == m.data_id ? 0 : 1;
    }
    // Makes the first search in fec_schedule begin at PLP 0.
    m.last_decoded = m.n_plps - 1;
    if (c.status_reports)
        schedule(&m, 0, EV_STATUS, 0);
    return true;
}

} // namespace

// Checks the configuration, copies it with its PLP list and builds the models. The caller may free
// its own copy afterwards, except for opaque, which goes to each report. Returns null if a value
// is refused or memory runs out.
dvbt2_rbm_set* dvbt2_rbm_init(const rbm_config* config)
{
    if (!config)
        return nullptr;
    const rbm_config& c = *config;
    if (c.bandwidth < 0 || c.bandwidth > 5 || c.num_rf != 1 || c.fft_mode < 0 || c.fft_mode > 5 ||
        c.guard_interval < 0 || c.guard_interval > 6 || c.num_data_symbols < 1 || c.num_data_symbols > 4095 ||
        c.num_sub_slices < 0 || c.num_sub_slices > 32767 || c.l1_mod < 0 || c.l1_mod > 3 || c.fef_length < 0 ||
        (c.fef_length > 0 && c.fef_interval < 1) || c.num_plps < 0 || c.num_plps > 255 ||
        (c.num_plps > 0 && !c.plps) || (c.status_reports && c.status_period <= 0))
        return nullptr;
    for (int i = 0; i < c.num_plps; ++i)
        if (!plp_config_valid(c.plps[i]) || (c.plps[i].plp_type == 2 && c.num_sub_slices < 1))
            return nullptr;
    int c_p2, c_data, n_fc, c_fc;
    dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, c.fft_mode, c.miso, c.guard_interval, c.papr, c.extended,
                          c.pilot_pattern);
    dvbt2_l1_post_fec post;
    dvbt2_l1_post_fec_params(&post, c.l1_post_size, c.l1_mod, dvbt2_p2_symbols[c.fft_mode]);
    if (c_data <= 0 || c_p2 <= 0 || post.blocks <= 0)
        return nullptr;
    // L1 decoding must end within the frame it starts in.
    frac64 rate;
    dvbt2_sample_rate(&rate, c.bandwidth);
    const double fs = static_cast<double>(rate.num) / static_cast<double>(rate.den);
    const double l1 = c.t2_lite ? 0.45e-3 * fs : 2025.0 / ((c.bandwidth == 5 ? 9.5e6 : 7.6e6) / fs);
    const double c_post = post.cells / post.blocks;
    const int fft = 1024 << c.fft_mode;
    const double ts = fft + dvbt2_guard_samples(fft, c.guard_interval);
    const double tf = 2048 + (dvbt2_p2_symbols[c.fft_mode] + c.num_data_symbols) * ts;
    // The same sum as the timing in p2_start, with 230 + 25 as 255; the two must be kept in step.
    // If L1 ran past the frame, the chain would still be busy at the next p2_start, which asserts
    // that it is idle.
    if (255 + 2 * l1 + (post.blocks - 1) * std::max(c_post, l1) + c_post + std::ceil(post.k_sig / 8.0) >= tf - 2048)
        return nullptr;

    auto* set = static_cast<dvbt2_rbm_set*>(sigmd_mallocz(sizeof(dvbt2_rbm_set)));
    if (!set)
        return nullptr;
    set->cfg = c;
    if (c.num_plps > 0) {
        set->plps = static_cast<rbm_plp_config*>(sigmd_malloc(sizeof(rbm_plp_config) * static_cast<size_t>(c.num_plps)));
        if (!set->plps) {
            dvbt2_rbm_end(set);
            return nullptr;
        }
        std::memcpy(set->plps, c.plps, sizeof(rbm_plp_config) * static_cast<size_t>(c.num_plps));
    }
    set->cfg.plps = set->plps;
    int common[256];
    // -1 matches no plp_id, so a group without a common PLP adds no second member. If a group
    // lists several, the last one counts.
    std::fill(common, common + 256, -1);
    int n = 0;
    for (int i = 0; i < c.num_plps; ++i) {
        if (c.plps[i].plp_type == 0)
            common[c.plps[i].group_id] = c.plps[i].plp_id;
        else
            ++n;
    }
    // At least one entry is requested, so that a configuration without data PLPs does not ask for
    // zero bytes.
    set->models = static_cast<Model*>(sigmd_mallocz(sizeof(Model) * static_cast<size_t>(std::max(n, 1))));
    if (!set->models) {
        dvbt2_rbm_end(set);
        return nullptr;
    }
    for (int i = 0; i < c.num_plps; ++i) {
        if (c.plps[i].plp_type == 0)
            continue;
        // Counted before it is initialised, so that dvbt2_rbm_end also frees a model that failed
        // partway.
        Model& m = set->models[set->n_models++];
        if (!model_init(m, set->cfg, i, common[c.plps[i].group_id])) {
            dvbt2_rbm_end(set);
            return nullptr;
        }
    }
    return set;
}

// set must not be null. frame->plps needs one record per configured PLP, in the order of the
// configuration. The models run one after another and share nothing but that configuration, so
// their reports come model by model, not in order of time.
void dvbt2_rbm_frame(dvbt2_rbm_set* set, const rbm_frame_info* frame)
{
    if (!frame || (set->cfg.num_plps > 0 && !frame->plps))
        return;
    for (int i = 0; i < set->n_models; ++i)
        run_frame(&set->models[i], frame);
}

// Accepts null and a set that is only partly built, which is how dvbt2_rbm_init cleans up after a
// failure.
void dvbt2_rbm_end(dvbt2_rbm_set* set)
{
    if (!set)
        return;
    for (int i = 0; i < set->n_models; ++i)
        model_free(set->models[i]);
    sigmd_free(set->models);
    sigmd_free(set->plps);
    sigmd_free(set);
}
