/*
 * Turns a hard byte stream or punctured soft values into descrambled 188-byte transport packets
 * handed to a callback. While unlocked, bytes (in soft mode from Viterbi traceback) pass through
 * push_search into a ring until four sync bytes a packet apart match at some bit shift. Then byte
 * mode cuts packets from the ring, soft mode decodes two packets at a time between known sync
 * bytes, and both feed dvb_outer_dec_packet. That function drops the lock after a run of bad
 * packets, which sends the writers back to searching. The mutex guards only the counters, so one
 * thread must do the writing.
 */
#include "fec/dvb_outer_dec.h"

#include <algorithm>
#include <cstring>

#include "core/owned.h"
#include "core/utils.h"
#include "fec/dvb_outer.h"
#include "fec/rs.h"

namespace {

// The sync bytes sit at offsets 0, 204, 408 and 612, and offset 613 supplies the low bits of the
// last one when the pattern is not byte-aligned, which makes 614 bytes.
constexpr int kDvbOuterDecRing = 3 * 204 + 2;  // four sync bytes apart by a packet, and a byte for the shift
constexpr int kSoftBuffer = 6543;
constexpr int kSearchCapacity = 1695;  // decision steps held while searching
constexpr int kBlockSteps = 3264;      // two packets
constexpr int kFillPackets = 11;       // packets the de-interleaver delays by
constexpr int kFailuresToUnlock = 20;
// A single wrong sync byte is noise the RS code repairs; a run of them is a lost stream.
constexpr int kSyncMissesReported = 2;

// kCounters must stay last, as it sizes the counter array.
enum Counter { kSearchBytes, kPackets, kRsUncorrectable, kRsBytes, kRsBits, kVitBits, kVitErrors, kCounters };

} // namespace

struct dvb_outer_dec {
    int32_t allow_inverted;
    int32_t locked;  // read by other threads
    int32_t inverted;
    // One sequence spans eight packets and starts after the first sync byte, so byte i of packet d
    // uses entry 188 d + i - 1; the highest is 7 * 188 + 186 = 1502.
    uint8_t prbs[8 * 188 - 1];
    uint8_t ring[kDvbOuterDecRing];
    int32_t fill;
    int32_t wpos;
    int32_t rpos;
    int32_t shift;
    dvb_deinterleaver deint;
    int32_t since_lock;
    int32_t failures;
    int32_t sync_misses;  // consecutive packets whose received sync byte was wrong
    int32_t counter;  // index modulo 8 of the next received packet, 0 at an inverted sync byte
    void* user;
    dvb_outer_packet_cb callback;
    sigmd::COwned<rs_codec, &rs_end> rs;
    int32_t rate_index;  // negative in byte mode
    sigmd::COwned<viterbi_dec, &viterbi_end> vit;
    sigmd::COwned<uint64_t, &sigmd_free> decisions;
    int32_t dec_count;
    int32_t period;
    int32_t coded_bits;
    sigmd::COwned<int8_t, &sigmd_free> soft;
    // Values gathered so far: part of one puncturing period while searching, part of a two-packet
    // block once locked.
    int32_t soft_fill;
    int32_t soft_target;
    int32_t phase;
    int32_t skip;
    int64_t step_base;  // trellis step of decisions[0] since the search began, at phase 0
    uint64_t pending_search;
    pthread_mutex_t mutex;  // made right after the decoder
    uint64_t counters[kCounters];

    ~dvb_outer_dec() { pthread_mutex_destroy(&mutex); }
};

namespace {

void add_counter(dvb_outer_dec* d, Counter c, uint64_t n)
{
    d->counters[c] += n;
}

// The search counts its bytes in pending_search without the mutex; adding them here once per write
// call saves taking the lock for each byte.
void flush_search(dvb_outer_dec* d)
{
    if (!d->pending_search)
        return;
    pthread_mutex_lock(&d->mutex);
    add_counter(d, kSearchBytes, d->pending_search);
    pthread_mutex_unlock(&d->mutex);
    d->pending_search = 0;
}

void set_locked(dvb_outer_dec* d, int v)
{
    __atomic_store_n(&d->locked, v, __ATOMIC_RELAXED);
}

// Shift 0..7 at which the four bytes a packet apart from the candidate carry the sync
// pattern, or -1; sets the inversion found.
int find_sync(dvb_outer_dec* d, int candidate)
{
    for (int s = 0; s < 8; ++s) {
        uint8_t v[4];
        for (int i = 0; i < 4; ++i) {
            const int p = (candidate + 204 * i) % kDvbOuterDecRing;
            const unsigned pair = static_cast<unsigned>(d->ring[p]) << 8 | d->ring[(p + 1) % kDvbOuterDecRing];
            // With s = 3 this joins the low five bits of the first byte and the top three of the
            // second.
            v[i] = static_cast<uint8_t>(pair >> (8 - s));
        }
        if (v[0] == 0xB8 && v[1] == 0x47 && v[2] == 0x47 && v[3] == 0x47) {
            d->inverted = 0;
            return s;
        }
        // Inverting the bits swaps 0xB8 and 0x47, so an inverted group start reads 0x47 and then
        // three times 0xB8.
        if (d->allow_inverted && v[0] == 0x47 && v[1] == 0xB8 && v[2] == 0xB8 && v[3] == 0xB8) {
            d->inverted = 1;
            return s;
        }
    }
    return -1;
}

// Appends a byte while searching; true when the sync pattern now starts at the oldest.
bool push_search(dvb_outer_dec* d, uint8_t byte)
{
    ++d->pending_search;
    d->ring[d->wpos] = byte;
    d->wpos = d->wpos + 1 == kDvbOuterDecRing ? 0 : d->wpos + 1;
    if (d->fill < kDvbOuterDecRing)
        ++d->fill;
    if (d->fill < kDvbOuterDecRing)
        return false;
    // In a full ring the next write position is also the oldest byte.
    const int s = find_sync(d, d->wpos);
    if (s < 0)
        return false;
    d->shift = s;
    d->rpos = d->wpos;
    // The oldest packet opens a group of eight. fill stays at 614, so in byte mode extract_packets
    // cuts three packets at once and leaves 2 bytes.
    d->counter = 0;
    d->since_lock = 0;
    d->failures = 0;
    d->sync_misses = 0;
    set_locked(d, 1);
    return true;
}

// A packet needs 205 bytes because its last byte may borrow bits from the next one, but only 204
// are consumed. The lock is tested on each round since dvb_outer_dec_packet may clear it; bytes
// still in the ring then count towards the new search.
void extract_packets(dvb_outer_dec* d)
{
    while (d->locked && d->fill >= 205) {
        uint8_t p[205];
        for (int i = 0; i < 205; ++i)
            p[i] = d->ring[(d->rpos + i) % kDvbOuterDecRing];
        if (d->shift)
            for (int i = 0; i < 204; ++i)
                p[i] = static_cast<uint8_t>(p[i] << d->shift | p[i + 1] >> (8 - d->shift));
        d->rpos = (d->rpos + 204) % kDvbOuterDecRing;
        d->fill -= 204;
        dvb_outer_dec_packet(d, p);
    }
}

void restart_search(dvb_outer_dec* d)
{
    d->fill = 0;
    d->soft_fill = 0;
    d->dec_count = 0;
    d->step_base = 0;
    d->phase = 0;
    if (d->vit)
        viterbi_set_start(d->vit.get(), 0, 0, 0);
}

// The decoded stream carries the sync pattern with its last sync byte ending `shift`
// bits into the byte that starts at trellis step `byte_step`: decode from the next
// packet start onwards with known sync bytes.
void align_blocks(dvb_outer_dec* d, int64_t byte_step)
{
    // Steps before `now` have already left the soft input, so decoding resumes at the first packet
    // start from there on. With start 5000 and now 5600, start moves on by 1632 to 6632 and index
    // becomes 4.
    const int64_t now = d->step_base + d->dec_count;
    int64_t start = byte_step + d->shift;  // first payload bit of packet 3
    int index = 3;
    while (start < now) {
        start += 8 * 204;
        ++index;
    }
    d->counter = index & 7;
    const int steps = static_cast<int>(start - now);
    // The search runs whole puncturing periods, so `now` lies at phase 0, and the packet start
    // falls steps mod period into one.
    d->skip = viterbi_punct_len(d->vit.get(), steps, 0);
    d->phase = steps % d->period;
    d->soft_target = viterbi_punct_len(d->vit.get(), kBlockSteps, d->phase);
    d->soft_fill = 0;
    d->dec_count = 0;
}

// Decision buffer full while searching: decode its older part into bytes and look for
// the sync pattern in them.
void search_decisions(dvb_outer_dec* d)
{
    // Holds back at least the 64 newest steps, since a path traced from the best state needs some
    // length before it can be relied on. From 1695 steps f is 203: 1624 steps become bytes and 71
    // remain. The first traceback covers the held-back steps without output and yields the state
    // from which the second one starts.
    const int f = (d->dec_count - 64) / 8;
    const int state =
        viterbi_traceback(d->decisions.get(), d->dec_count, d->dec_count - 8 * f, viterbi_best_state(d->vit.get()),
                          nullptr);
    uint8_t bytes[kSearchCapacity / 8];
    viterbi_traceback(d->decisions.get(), 8 * f, 8 * f, state, bytes);
    for (int i = 0; i < f; ++i)
        if (push_search(d, bytes[i])) {
            // The matching byte is the one at ring offset 613 and starts 8 i steps after
            // decisions[0]. Later bytes are dropped, as align_blocks resumes from the soft input.
            align_blocks(d, d->step_base + 8 * i);
            return;
        }
    uint64_t* decisions = d->decisions.get();
    std::memmove(decisions, decisions + 8 * f, sizeof(uint64_t) * static_cast<size_t>(d->dec_count - 8 * f));
    d->dec_count -= 8 * f;
    d->step_base += 8 * f;
}

// Gives the sync byte as received, so inversion swaps the two values; dvb_outer_dec_packet
// complements it back.
uint8_t expected_sync(const dvb_outer_dec* d, int index)
{
    const bool first = (index & 7) == 0;
    return (first != static_cast<bool>(d->inverted)) ? 0xB8 : 0x47;
}

// A block runs from just after one sync byte to the end of the sync byte two packets later, 408
// bytes or 3264 steps. The three known sync bytes frame it at offsets 0, 204 and 408.
void decode_locked(dvb_outer_dec* d)
{
    uint8_t area[409];
    area[0] = expected_sync(d, d->counter);
    area[204] = expected_sync(d, d->counter + 1);
    area[408] = expected_sync(d, d->counter + 2);
    int bits = 0, errors = 0;
    viterbi_decode_block(d->vit.get(), area, d->soft.get(), d->soft_fill, &d->phase, 2, d->decisions.get(), &bits,
                         &errors, d->rate_index);
    pthread_mutex_lock(&d->mutex);
    add_counter(d, kVitBits, static_cast<uint64_t>(bits));
    add_counter(d, kVitErrors, static_cast<uint64_t>(errors));
    pthread_mutex_unlock(&d->mutex);
    dvb_outer_dec_packet(d, area);
    // The first packet may have cost the lock, and the second is then discarded.
    if (d->locked)
        dvb_outer_dec_packet(d, area + 204);
    d->soft_fill = 0;
    if (d->locked) {
        d->soft_target = viterbi_punct_len(d->vit.get(), kBlockSteps, d->phase);
        return;
    }
    // resume the search on a period boundary
    d->skip = d->phase ? viterbi_punct_len(d->vit.get(), d->period - d->phase, d->phase) : 0;
    // This clears phase, so skip has to be computed before it.
    restart_search(d);
}

void run_periods(dvb_outer_dec* d, const int8_t* soft, int periods)
{
    viterbi_run(d->vit.get(), d->decisions.get() + d->dec_count, soft, periods * d->period, 0);
    d->dec_count += periods * d->period;
}

} // namespace

// Each swap stores the new byte and takes out the oldest, so a line of (11 - j) * 17 bytes delays
// branch j by 11 - j packets. Together with the interleaver's j packets that makes 11 on each
// branch, and branch 11 passes straight through. Positions and line lengths are multiples of 17,
// so the inner loop cannot cross the end of a line.
void dvb_conv_deinterleave(dvb_deinterleaver* state, uint8_t* packet204)
{
    uint8_t* line = state->memory;
    for (int j = 0; j < 11; ++j) {
        const int length = (11 - j) * 17;
        int32_t& pos = state->positions[j];
        uint8_t* cell = line + pos;
        for (int i = 0; i < 17; ++i)
            std::swap(packet204[12 * i + j], cell[i]);
        pos = pos + 17 == length ? 0 : pos + 17;
        line += length;
    }
}

dvb_outer_dec* dvb_outer_dec_init(int allow_inverted, void* user_data, dvb_outer_packet_cb callback, int rate_index)
{
    if (rate_index > 4)
        return nullptr;
    sigmd::Made<dvb_outer_dec> d(sigmd::Make<dvb_outer_dec>());
    if (!d)
        return nullptr;
    // The destructor destroys the mutex, and the early returns below run it, so this has to come
    // first.
    pthread_mutex_init(&d->mutex, nullptr);
    d->allow_inverted = allow_inverted != 0;
    d->user = user_data;
    d->callback = callback;
    d->rate_index = rate_index < 0 ? -1 : rate_index;
    dvb_prbs_generate(d->prbs, sizeof d->prbs);
    // Sixteen parity bytes correct up to 8 wrong bytes; the 204-byte packet is the 255-byte code
    // word shortened by 51.
    d->rs.reset(rs_init(8, 239, 0x11D, 0, 1));
    bool ok = d->rs != nullptr;
    if (ok && rate_index >= 0) {
        d->vit.reset(viterbi_init(rate_index));
        // Sized for a locked block, which takes more steps than the search ever holds.
        d->decisions.reset(static_cast<uint64_t*>(sigmd_malloc(sizeof(uint64_t) * kBlockSteps)));
        d->soft.reset(static_cast<int8_t*>(sigmd_malloc(kSoftBuffer)));
        ok = d->vit && d->decisions && d->soft;
        if (ok) {
            d->period = d->vit->period;
            d->coded_bits = d->vit->coded_bits;
        }
    }
    if (!ok)
        return nullptr;
    return d.release();
}

void dvb_outer_dec_end(dvb_outer_dec* dec)
{
    sigmd::Destroy(dec);
}

void dvb_outer_dec_write_bytes(dvb_outer_dec* dec, const uint8_t* bytes, int n)
{
    if (dec->rate_index >= 0)
        return;
    for (int i = 0; i < n; ++i) {
        // The lock is looked at again for each byte, because extract_packets can lose it in the
        // middle of a buffer.
        if (dec->locked) {
            dec->ring[dec->wpos] = bytes[i];
            dec->wpos = dec->wpos + 1 == kDvbOuterDecRing ? 0 : dec->wpos + 1;
            ++dec->fill;
            extract_packets(dec);
        } else if (push_search(dec, bytes[i])) {
            extract_packets(dec);
        }
    }
    flush_search(dec);
}

void dvb_outer_dec_write(dvb_outer_dec* dec, const int8_t* soft, int n)
{
    if (!dec->vit)
        return;
    while (n > 0) {
        if (dec->skip > 0) {
            const int k = std::min(dec->skip, n);
            dec->skip -= k;
            soft += k;
            n -= k;
            continue;
        }
        if (dec->locked) {
            const int k = std::min(dec->soft_target - dec->soft_fill, n);
            std::memcpy(dec->soft.get() + dec->soft_fill, soft, static_cast<size_t>(k));
            dec->soft_fill += k;
            soft += k;
            n -= k;
            if (dec->soft_fill == dec->soft_target)
                decode_locked(dec);
            continue;
        }
        // Waiting for soft_fill to be 0 keeps the decisions ending on a period boundary, which
        // align_blocks relies on. This pass takes no input but leaves at most 71 steps, so the
        // loop moves on.
        if (dec->soft_fill == 0 && dec->dec_count + dec->period > kSearchCapacity) {
            search_decisions(dec);
            continue;
        }
        // Whole periods run straight from the caller's buffer; a remainder is collected in soft
        // and completed by later input.
        if (dec->soft_fill == 0 && n >= dec->coded_bits) {
            const int periods = std::min(n / dec->coded_bits, (kSearchCapacity - dec->dec_count) / dec->period);
            run_periods(dec, soft, periods);
            soft += periods * dec->coded_bits;
            n -= periods * dec->coded_bits;
            continue;
        }
        const int k = std::min(dec->coded_bits - dec->soft_fill, n);
        std::memcpy(dec->soft.get() + dec->soft_fill, soft, static_cast<size_t>(k));
        dec->soft_fill += k;
        soft += k;
        n -= k;
        if (dec->soft_fill == dec->coded_bits) {
            run_periods(dec, dec->soft.get(), 1);
            dec->soft_fill = 0;
        }
    }
    flush_search(dec);
}

void dvb_outer_dec_set_rate(dvb_outer_dec* dec, int rate_index, int skip)
{
    if (dec->locked || dec->rate_index < 0 || rate_index < 0 || rate_index > 4)
        return;
    // The new decoder is made before the old one is released, so a failure leaves the current rate
    // working.
    viterbi_dec* v = viterbi_init(rate_index);
    if (!v)
        return;
    dec->vit.reset(v);
    dec->rate_index = rate_index;
    dec->period = v->period;
    dec->coded_bits = v->coded_bits;
    dec->skip = std::max(skip, 0);
    restart_search(dec);
}

void dvb_outer_dec_get_stats(dvb_outer_dec* dec, dvb_outer_stats* stats, viterbi_stats* vstats)
{
    uint64_t c[kCounters];
    pthread_mutex_lock(&dec->mutex);
    std::memcpy(c, dec->counters, sizeof c);
    pthread_mutex_unlock(&dec->mutex);
    auto put = [](uint32_t w[2], uint64_t v) {
        w[0] = static_cast<uint32_t>(v);
        w[1] = static_cast<uint32_t>(v >> 32);
    };
    // Read after the copy, so the flag may be newer than the counters beside it.
    stats->locked = dvb_outer_dec_is_locked(dec);
    put(stats->search_bytes, c[kSearchBytes]);
    put(stats->packets, c[kPackets]);
    put(stats->rs_uncorrectable, c[kRsUncorrectable]);
    put(stats->rs_corrected_bytes, c[kRsBytes]);
    put(stats->rs_corrected_bits, c[kRsBits]);
    if (vstats && dec->vit) {
        put(vstats->bits, c[kVitBits]);
        put(vstats->bit_errors, c[kVitErrors]);
    }
}

int dvb_outer_dec_is_locked(const dvb_outer_dec* dec)
{
    return __atomic_load_n(&dec->locked, __ATOMIC_RELAXED);
}

void dvb_outer_dec_packet(dvb_outer_dec* dec, uint8_t* packet204)
{
    uint8_t* p = packet204;
    if (dec->inverted)
        for (int i = 0; i < 204; ++i)
            p[i] = static_cast<uint8_t>(~p[i]);
    dvb_conv_deinterleave(&dec->deint, p);
    // The packet leaving the de-interleaver was received 11 packets ago, 3 modulo 8. The twelfth
    // packet after the lock has counter 3 and so gives d = 0, the start of a group.
    const int d = (dec->counter + 8 - kFillPackets % 8) & 7;
    dec->counter = (dec->counter + 1) & 7;
    // Until 11 packets have gone in, the output still holds bytes from before the lock.
    if (dec->since_lock < kFillPackets) {
        ++dec->since_lock;
        return;
    }
    // An all-zero or otherwise lost stream may still decode (the sync byte written below
    // is one correctable error), so the received sync byte is checked: a run of wrong ones
    // flags the packets and counts towards the loss of lock like RS failures.
    const uint8_t sync = d == 0 ? 0xB8 : 0x47;
    dec->sync_misses = p[0] == sync ? 0 : dec->sync_misses + 1;
    const bool sync_lost = dec->sync_misses >= kSyncMissesReported;
    p[0] = sync;
    int bits = 0;
    const int r = rs_decode(dec->rs.get(), &bits, p, 204, 0, nullptr);
    pthread_mutex_lock(&dec->mutex);
    if (r < 0) {
        add_counter(dec, kRsUncorrectable, 1);
    } else if (r > 0) {
        add_counter(dec, kRsBytes, static_cast<uint64_t>(r));
        add_counter(dec, kRsBits, static_cast<uint64_t>(bits));
    }
    if (r < 0 || sync_lost) {
        // Only an unbroken run gets this far, as one good packet resets it. If the RS code keeps
        // succeeding while the sync bytes are wrong, the first miss is free and misses 2 to 21
        // make up the 20 failures.
        if (++dec->failures >= kFailuresToUnlock)
            set_locked(dec, 0);
    } else {
        dec->failures = 0;
    }
    add_counter(dec, kPackets, 1);
    pthread_mutex_unlock(&dec->mutex);
    // Failed packets are descrambled and delivered too, with the error flag set, including the one
    // that ends the lock.
    const uint8_t* prbs = dec->prbs + d * 188;
    for (int i = 1; i < 188; ++i)
        p[i] ^= prbs[i - 1];
    p[0] = 0x47;
    dec->callback(dec->user, p, 188, r < 0 || sync_lost);
}
