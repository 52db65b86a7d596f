/*
 * Packs transport packets into baseband frames of a settable length. bbframe_builder_write_packet
 * drops or counts null packets, builds a packet image with its optional ISSY, null count and
 * CRC-8, and place_image spreads the image's bits over as many frames as it needs. emit closes a
 * frame, writes its header and passes it to frame_cb. In the rate modes a bit budget, refilled by
 * period_step, can close a frame before it is full. bbheader_build works afterwards on a finished
 * frame, replacing its ISSY fields and the CRCs that cover them.
 */
#include "stream/bbframe_builder.h"

#include <algorithm>
#include <cstring>

#include "fec/crc.h"
#include "stream/bbheader_internal.h"

namespace {

using sigmd_bb::kMaxFrameBytes;

constexpr int kHeaderBits = 80;
// Marks a frame in which no packet start has been found yet.
constexpr int kNoSyncd = 0xFFFF;
constexpr int64_t kSentPacketBits = 1528;  // every user packet as the receiver buffer counts it
constexpr int kChargedBits = 1496;         // the part of a packet image the budget pays for
// 187 packet bytes without the sync byte, up to 3 of ISSY, the deleted-null count and the CRC-8.
constexpr int kImageBytes = 187 + 3 + 1 + 1;

// The smallest capacity that still holds data after the header and the first
// packet's CRC byte.
constexpr int kMinCapacity = kHeaderBits + 16;

// ISSY field of the BUFS form for a buffer of b bits. A value that would round up
// past its 10 bits moves to the next larger unit.
void encode_bufs(uint8_t out[3], int64_t b)
{
    // Units are 0 for bits, 1 for 1024, 3 for 8192 and 2 for 2^20 bits, tried by size and rounded
    // up. For b = 2000000 the 1024 unit would need 1954, so 8192 is taken with value 245, giving
    // the bytes CC F5 00.
    int unit, value;
    if (b < 1024) {
        unit = 0, value = static_cast<int>(b);
    } else if ((b + 1023) / 1024 <= 1023) {
        unit = 1, value = static_cast<int>((b + 1023) / 1024);
    } else if ((b + 8191) / 8192 <= 1023) {
        unit = 3, value = static_cast<int>((b + 8191) / 8192);
    } else {
        unit = 2, value = static_cast<int>(std::min<int64_t>((b + (1 << 20) - 1) >> 20, 1023));
    }
    out[0] = static_cast<uint8_t>(0xC0 | unit << 2 | value >> 8);
    out[1] = static_cast<uint8_t>(value);
    out[2] = 0;
}

} // namespace

struct bbframe_builder {
    bbframe_builder_settings s;
    // Length in bits of one packet with all its added fields, the CRC included except in HEM.
    int upl;
    int issy_len;
    // Owned, and allocated at the maximum size, so a change of length needs no new memory.
    uint8_t* frame;
    int frame_bytes;  // length of the frame being filled, fixed with its capacity
    // Null packets dropped since the last one sent, at most 255 because the field is one byte.
    int dnp;
    // Next bit to write, counted from the start of the header.
    int pos;
    int capacity;
    // Bits from the start of the data field to the frame's first packet start, or kNoSyncd.
    int syncd;
    int frames_emitted;
    int ext_toggle;
    // 1 until a packet begins in this frame; a packet carried over from the last frame does not
    // clear it.
    int frame_start;
    uint8_t header_issy[3];
    uint8_t bufs_field[3];
    // 0: callback field next; 1: BUFS next; 2: ISCR from then on; -1: one ISCR, then state 0.
    int issy_state;

    uint32_t iscr;
    int64_t iscr_frac, iscr_den, iscr_step_int, iscr_step_frac;

    // Bits left in the current period; above zero whenever a packet starts, which place_image
    // relies on to make progress.
    int32_t budget;
    int64_t budget_acc;
    int32_t budget_step;
    int64_t budget_rem, budget_den;

    int64_t input_bits;
    int64_t frame_start_count;

    // Ring with one entry per input packet: how many packets had been sent by then.
    int64_t* window;
    int window_cap, window_w, window_fill;
    // oldest is the number of the input packet held in the ring's oldest entry.
    int64_t sent_count, oldest;

    uint8_t image[kImageBytes];
};

namespace {

// The first-frame reserve counts for any length, since a restart can make any later frame the
// first again.
bool valid_length(const bbframe_builder_settings& s, int bytes)
{
    return bytes > 0 && bytes <= kMaxFrameBytes && 8 * bytes - s.first_frame_reserve >= kMinCapacity;
}

// Adds a fractional step without drift. With step 7/2 the count rises by 4, 3, 4, 3: the fraction
// starts at half the denominator, which rounds to nearest. One subtraction is enough as both terms
// are below the denominator.
void iscr_advance(bbframe_builder* b)
{
    b->iscr += static_cast<uint32_t>(b->iscr_step_int);
    b->iscr_frac += b->iscr_step_frac;
    if (b->iscr_frac >= b->iscr_den) {
        b->iscr_frac -= b->iscr_den;
        ++b->iscr;
    }
}

// The short form carries 15 bits under a leading 0, the long form 22 bits under a leading 10.
void default_issy(const bbframe_builder* b, uint8_t* out, int len)
{
    const uint32_t n = b->iscr;
    if (len == 2) {
        out[0] = static_cast<uint8_t>((n >> 8) & 0x7F);
        out[1] = static_cast<uint8_t>(n);
    } else {
        out[0] = static_cast<uint8_t>(0x80 | ((n >> 16) & 0x3F));
        out[1] = static_cast<uint8_t>(n >> 8);
        out[2] = static_cast<uint8_t>(n);
    }
}

// The next field of the ISSY sequence: the caller's field, then BUFS, then ISCRs.
void next_issy(bbframe_builder* b, uint8_t* out, int len)
{
    // Without a callback the sequence is not used and BUFS is not sent in this way.
    if (!b->s.issy_cb) {
        default_issy(b, out, len);
        return;
    }
    switch (b->issy_state) {
    case 0:
        b->s.issy_cb(b->s.opaque, out, len, b->iscr, b->iscr_frac, b->iscr_den);
        b->issy_state = 1;
        break;
    case 1:
        std::memcpy(out, b->bufs_field, static_cast<size_t>(len));
        b->issy_state = 2;
        break;
    case -1:
        default_issy(b, out, len);
        b->issy_state = 0;
        break;
    default:
        default_issy(b, out, len);
        break;
    }
}

void reset_frame(bbframe_builder* b)
{
    // Data starts behind the header, which emit fills in last, when length and SYNCD are known.
    b->pos = kHeaderBits;
    b->syncd = kNoSyncd;
    b->frame_start = 1;
    if (b->s.issyi)
        std::memcpy(b->header_issy, b->bufs_field, 3);
    else
        std::memset(b->header_issy, 0, 3);
}

void emit(bbframe_builder* b)
{
    const int dfl = b->pos - kHeaderBits;
    const uint8_t matype1 = static_cast<uint8_t>(0xC0 | (b->s.sis & 1) << 5 | (b->s.ccm & 1) << 4 |
                                                 (b->s.issyi ? 1 : 0) << 3 | (b->s.npd ? 1 : 0) << 2 |
                                                 sigmd_bb::next_ext_bits(b->s.ext_code, &b->ext_toggle));
    const uint8_t matype2 = (b->s.sis & 1) ? 0 : b->s.isi;
    if (b->s.hem) {
        // HEM has no use for the packet length and sync byte, so the three ISSY bytes take their
        // places in the header.
        sigmd_bb::write_header(b->frame, matype1, matype2, b->header_issy, dfl, b->header_issy[2], b->syncd, 1);
    } else {
        const uint8_t upl[2] = {static_cast<uint8_t>(b->upl >> 8), static_cast<uint8_t>(b->upl)};
        sigmd_bb::write_header(b->frame, matype1, matype2, upl, dfl, 0x47, b->syncd, 0);
    }
    // Keeps the bits written in a partly filled byte: with 3 used, FF00 >> 3 leaves the mask E0.
    // The buffer is reused, so old bits would otherwise remain as padding.
    if (b->pos & 7)
        b->frame[b->pos >> 3] &= static_cast<uint8_t>(0xFF00 >> (b->pos & 7));
    const int used = (b->pos + 7) >> 3;
    std::memset(b->frame + used, 0, static_cast<size_t>(b->frame_bytes - used));

    // Counted before the callback so that a restart made inside it leaves 0 and the next frame
    // gets the reserve.
    ++b->frames_emitted;
    // The buffer is refilled after the call, so the callback must use or copy it at once, and it
    // must not end the builder.
    if (b->s.frame_cb)
        b->s.frame_cb(b->s.opaque, b->frame, b->frame_bytes);

    // A length set or a restart made inside the callback applies from here.
    b->frame_bytes = b->s.bbframe_bytes;
    b->capacity = 8 * b->frame_bytes - (b->frames_emitted == 0 ? b->s.first_frame_reserve : 0);
    reset_frame(b);
}

// The refill is added to what is left, so an overdraft is carried into the next period. A budget
// of 10001/4 adds 2500 bits per period and one extra bit every fourth, which keeps the average
// exact.
void period_step(bbframe_builder* b)
{
    if (b->s.period_cb)
        b->s.period_cb(b->s.opaque);
    b->budget += b->budget_step;
    b->budget_acc += b->budget_rem;
    if (b->budget_acc >= b->budget_den) {
        b->budget_acc -= b->budget_den;
        ++b->budget;
    }
}

// Budget exhausted by a charge: the frame closes with what it holds.
void charge(bbframe_builder* b, int bits)
{
    b->budget -= bits;
    if (b->budget <= 0) {
        // A frame without data is not sent; the period still advances.
        if (b->pos > kHeaderBits)
            emit(b);
        period_step(b);
    }
}

// Once the ring is full the new value replaces the oldest entry, so the range of packet numbers
// moves up by one.
void window_push(bbframe_builder* b, int64_t value)
{
    b->window[b->window_w] = value;
    if (++b->window_w == b->window_cap)
        b->window_w = 0;
    if (b->window_fill < b->window_cap)
        ++b->window_fill;
    else
        ++b->oldest;
}

// Places the image of len bits, charging its first 1496 bits to the budget.
void place_image(bbframe_builder* b, int len)
{
    // The CRC ends the image and stands directly in front of the next packet, so its position is
    // what SYNCD points at. In HEM there is none, and write_packet sets SYNCD itself.
    const int crc_at = b->s.hem ? -1 : len - 8;
    int done = 0;
    while (done < len) {
        int chunk = std::min(len - done, b->capacity - b->pos);
        const int uncharged = b->s.rate_mode ? std::max(0, kChargedBits - done) : 0;
        // Stops at the point where the budget runs out. With 1000 bits left a new image is cut
        // after 1000, the frame closes and the rest goes into the next one. Bits past the first
        // 1496 are free and not limited.
        if (uncharged > b->budget)
            chunk = std::max(0, std::min(chunk, b->budget));
        if (chunk > 0) {
            bit_copy(b->frame, b->image, b->pos, done, chunk);
            // Records the first CRC that starts in this frame; later ones must not move it.
            if (b->syncd == kNoSyncd && crc_at >= done && crc_at < done + chunk)
                b->syncd = b->pos + (crc_at - done) - kHeaderBits;
            b->pos += chunk;
        }
        done += chunk;
        bool budget_out = false;
        if (b->s.rate_mode) {
            b->budget -= std::min(chunk, uncharged);
            budget_out = b->budget <= 0;
        }
        // Also handles a chunk of 0, which occurs when a restart has set the capacity to what the
        // frame already holds: closing the frame makes the room.
        if (b->pos >= b->capacity || (budget_out && b->pos > kHeaderBits))
            emit(b);
        if (budget_out)
            period_step(b);
    }
}

} // namespace

bbframe_builder* bbframe_builder_init(const bbframe_builder_settings* settings)
{
    if (!settings)
        return nullptr;
    const bbframe_builder_settings& s = *settings;
    dvbs2_crc8_once();
    if (!dvbs2_crc8_engine || !valid_length(s, s.bbframe_bytes) || s.first_frame_reserve < 0 || s.ext_code > 5 ||
        s.rate_mode < 0 || s.rate_mode > 2 || (s.rate_mode && !s.issyi) || s.lookup_len < 0 ||
        (s.issyi && (s.bufs < 0 || s.iscr_step.num <= 0 || s.iscr_step.den <= 0)))
        return nullptr;
    int64_t budget_step = 0, budget_rem = 0;
    if (s.rate_mode) {
        if (s.period_budget.num <= 0 || s.period_budget.den <= 0)
            return nullptr;
        budget_step = s.period_budget.num / s.period_budget.den;
        budget_rem = s.period_budget.num % s.period_budget.den;
        // Each period must lift any budget left by a packet's charge above zero.
        if (budget_step < 1504 || budget_step > (1 << 30))
            return nullptr;
    }

    auto* b = static_cast<bbframe_builder*>(sigmd_mallocz(sizeof(bbframe_builder)));
    if (!b)
        return nullptr;
    b->s = s;
    b->frame = static_cast<uint8_t*>(sigmd_mallocz(kMaxFrameBytes));
    if (s.lookup_len > 0)
        b->window = static_cast<int64_t*>(sigmd_malloc(sizeof(int64_t) * static_cast<size_t>(s.lookup_len)));
    if (!b->frame || (s.lookup_len > 0 && !b->window)) {
        bbframe_builder_end(b);
        return nullptr;
    }
    b->window_cap = s.lookup_len;

    if (s.hem) {
        // The packet length in HEM is 187 bytes plus the optional null count, as ISSY travels in
        // the header and no CRC is added.
        b->upl = s.npd ? 1504 : 1496;
    } else {
        // With every option on this is 1504 + 8 + 16 + 8 = 1536 bits, the 192 bytes of
        // kImageBytes.
        b->upl = (s.npd ? 1504 : 1496) + 8 + (s.issyi ? 16 + 8 * (s.issy_long ? 1 : 0) : 0);
        // Early closing exists in HEM alone.
        b->s.early_close = 0;
    }
    if (s.issyi) {
        b->issy_len = s.hem ? 3 : 2 + (s.issy_long ? 1 : 0);
        encode_bufs(b->bufs_field, s.bufs);
        frac64 step = s.iscr_step;
        frac64_reduce(&step);
        // Halving both terms keeps the ratio nearly unchanged and the denominator below 2^31.
        while (step.den >= (int64_t{1} << 31)) {
            step.num >>= 1;
            step.den >>= 1;
        }
        b->iscr_den = step.den;
        b->iscr_step_int = step.num / step.den;
        b->iscr_step_frac = step.num % step.den;
        b->iscr_frac = step.den / 2;
    }
    if (s.rate_mode) {
        b->budget_step = static_cast<int32_t>(budget_step);
        b->budget_rem = budget_rem;
        b->budget_den = s.period_budget.den;
        // A capped start does not credit the first period's remainder; the uncapped one does.
        if (s.initial_budget_cap > 0) {
            b->budget = static_cast<int32_t>(std::min<int64_t>(budget_step, s.initial_budget_cap));
        } else {
            b->budget = b->budget_step;
            b->budget_acc = budget_rem;
        }
    }
    b->frame_bytes = s.bbframe_bytes;
    b->capacity = 8 * s.bbframe_bytes - s.first_frame_reserve;
    reset_frame(b);
    if (!s.hem) {
        // No packet precedes the first one, so its CRC slot holds 0. SYNCD is then 0 and the
        // packet itself starts at bit 88.
        b->frame[kHeaderBits / 8] = 0;  // the CRC-8 in front of the first packet
        b->pos = kHeaderBits + 8;
        b->syncd = 0;
    }
    return b;
}

void bbframe_builder_end(bbframe_builder* b)
{
    if (!b)
        return;
    sigmd_free(b->window);
    sigmd_free(b->frame);
    sigmd_free(b);
}

// Reads 188 bytes starting at the sync byte, whose value is not checked.
void bbframe_builder_write_packet(bbframe_builder* b, const uint8_t* packet)
{
    const bbframe_builder_settings& s = b->s;
    const int has_syncd = b->syncd != kNoSyncd ? 1 : 0;
    if (s.npd && (packet[1] & 0x1F) == 0x1F && packet[2] == 0xFF) {
        // A null packet is sent all the same when the count byte is full, near the end of the
        // budget in the first frames with early closing, or, in mode 2, when the budget covers one
        // whole packet but not two.
        const bool send = (s.early_close && b->budget <= 6015 && has_syncd + b->frames_emitted <= 2) ||
                          b->dnp == 255 || (s.rate_mode == 2 && b->budget >= 1504 && b->budget <= 3007);
        if (!send) {
            ++b->dnp;
            // The clock counts input packets, so it must advance for dropped ones too.
            if (s.issyi)
                iscr_advance(b);
            // Mode 2 charges a dropped null like a sent packet, which pays 8 here and 1496 in
            // place_image.
            if (s.rate_mode == 2)
                charge(b, 1504);
            return;
        }
    }
    // Must come before the frame_start test: the charge can close the frame, and the packet then
    // belongs to the new one.
    if (s.rate_mode)
        charge(b, 8);

    if (b->frame_start) {
        b->frame_start = 0;
        if (s.hem) {
            // Bits carried over from the last packet lie in front: after 400 of them SYNCD is 400.
            b->syncd = b->pos - kHeaderBits;
            if (s.issyi)
                next_issy(b, b->header_issy, 3);
            b->frame_start_count = b->input_bits;
        } else if (b->issy_state == 0 && b->syncd == kNoSyncd) {
            // No CRC has been placed in this frame, so SYNCD will point at the end of this packet
            // and the first one it announces is the next. This packet therefore gets a plain ISCR
            // and the callback's field waits for the next.
            b->frame_start_count = b->input_bits + kSentPacketBits;
            b->issy_state = -1;
        } else {
            b->frame_start_count = b->input_bits;
        }
    }
    b->input_bits += kSentPacketBits;

    if (b->window) {
        // Has to run before dnp is cleared. Three nulls dropped after 10 sent packets store 10,
        // 10, 10, and the packet itself 11.
        for (int i = 0; i < b->dnp; ++i)
            window_push(b, b->sent_count);
        window_push(b, ++b->sent_count);
    }

    uint8_t* img = b->image;
    std::memcpy(img, packet + 1, 187);
    int len = 187;
    if (!s.hem) {
        if (s.issyi) {
            next_issy(b, img + len, b->issy_len);
            len += b->issy_len;
            iscr_advance(b);
        }
        if (s.npd) {
            img[len++] = static_cast<uint8_t>(b->dnp);
            b->dnp = 0;
        }
        // Covers the ISSY and null-count bytes as well, so both must be in place first.
        img[len] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, img, len, 0));
        ++len;
    } else {
        if (s.issyi)
            iscr_advance(b);
        if (s.npd) {
            img[len++] = static_cast<uint8_t>(b->dnp);
            b->dnp = 0;
        }
    }
    place_image(b, 8 * len);

    if (s.rate_mode && s.early_close && b->budget <= 6015 && b->frames_emitted <= 1 && b->syncd != kNoSyncd)
        emit(b);
}

void bbframe_builder_restart(bbframe_builder* b)
{
    // The frame in progress keeps its data but counts as the first again, with its reserve and a
    // fresh ISSY sequence.
    b->frames_emitted = 0;
    b->issy_state = 0;
    // A frame that already holds more than the new length allows keeps its own
    // length, and its capacity never drops below what it holds.
    if (b->pos <= 8 * b->s.bbframe_bytes - b->s.first_frame_reserve)
        b->frame_bytes = b->s.bbframe_bytes;
    b->capacity = std::max(8 * b->frame_bytes - b->s.first_frame_reserve, b->pos);
}

int bbframe_builder_set_length(bbframe_builder* b, int bytes)
{
    if (!valid_length(b->s, bytes))
        return -1;
    // The frame being filled keeps its length; the new one applies when emit opens the next frame
    // or at a restart.
    b->s.bbframe_bytes = bytes;
    return 0;
}

void bbframe_builder_get_counts(const bbframe_builder* b, int64_t* frame_start_count)
{
    *frame_start_count = b->frame_start_count;
}

// n numbers the input packets from 0, dropped nulls included. Numbers not yet reached or already
// overwritten give -1, as does a builder without a window.
int64_t bbframe_builder_lookup(const bbframe_builder* b, int64_t n)
{
    if (!b->window || n < b->oldest || n >= b->oldest + b->window_fill)
        return -1;
    // Counts back from the write position. With 4 full slots, write position 1 and oldest 5, n = 5
    // gives -3, so slot 1, and n = 8 gives slot 0, the newest.
    int64_t i = b->window_w - (b->window_fill - (n - b->oldest));
    if (i < 0)
        i += b->window_cap;
    return b->window[i];
}

void issy_encode_bufstat(int bufs, int length, uint8_t* out, int value)
{
    // Unlike BUFS, the fill level is rounded down in most units; negative values count as 0.
    int64_t v = std::max(value, 0);
    const int64_t k = bufs > 0 ? bufs / 1024 : 0;
    int unit, field;
    if (v < 1024) {
        unit = 0, field = static_cast<int>(v);
    } else if (v < (1 << 20)) {
        unit = 1, field = static_cast<int>(v >> 10);
    } else if (v <= 1023 * k) {
        // This unit is 1/1024 of the buffer, rounded to nearest: for bufs = 20971520, k is 20480
        // and a half-full buffer gives 512. A buffer under 1024 bits makes k 0 and fails the test
        // above, so the division is not reached.
        unit = 3, field = static_cast<int>((v + bufs / 2048) / k);
    } else if ((v >> 20) <= 1022) {
        unit = 2, field = static_cast<int>(v >> 20);
    } else {
        unit = 2, field = 1023;
    }
    field = std::min(field, 1023);
    out[0] = static_cast<uint8_t>(0xE0 | unit << 2 | field >> 8);
    out[1] = static_cast<uint8_t>(field);
    if (length == 3)
        out[2] = 0;
}

void bbheader_build(const bbframe_builder* b, uint8_t* frame, int bufstat)
{
    const bbframe_builder_settings& s = b->s;
    if (s.hem) {
        uint8_t issy[3];
        // -1 asks for the BUFS field in place of a fill level.
        if (bufstat == -1)
            std::memcpy(issy, b->bufs_field, 3);
        else
            issy_encode_bufstat(s.bufs, 3, issy, bufstat);
        frame[2] = issy[0];
        frame[3] = issy[1];
        frame[6] = issy[2];
        // The XOR with 1 marks the header as HEM; the CRC is redone because bytes 2, 3 and 6 are
        // part of it.
        frame[9] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, frame, 9, 0) ^ 1);
        return;
    }
    const int syncd = frame[7] << 8 | frame[8];
    const int dfl = frame[4] << 8 | frame[5];
    // Two whole packets must follow SYNCD and its CRC byte: with 1536-bit packets the data field
    // needs at least SYNCD + 3080 bits. Otherwise the frame stays as it is.
    if (bufstat < 0 || syncd == kNoSyncd || dfl < syncd + 2 * b->upl + 8 || !s.issyi)
        return;
    const int bytes = b->upl / 8;
    uint8_t pkt[kImageBytes];
    for (int i = 0; i < 2; ++i) {
        // SYNCD points at the CRC of the packet before, hence the extra 8 bits.
        const int at = kHeaderBits + syncd + 8 + i * b->upl;
        bit_copy(pkt, frame, 0, at, b->upl);
        uint8_t* issy = pkt + 187;
        // The first whole packet carries BUFS and the second the fill level.
        if (i == 0)
            std::memcpy(issy, b->bufs_field, static_cast<size_t>(b->issy_len));
        else
            issy_encode_bufstat(s.bufs, b->issy_len, issy, bufstat);
        // The packet's own CRC covers the field just replaced. The frame header is unchanged here
        // and keeps its CRC.
        pkt[bytes - 1] = static_cast<uint8_t>(crc_calc(dvbs2_crc8_engine, pkt, bytes - 1, 0));
        bit_copy(frame, pkt, at, 0, b->upl);
    }
}
