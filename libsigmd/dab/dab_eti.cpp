/*
 * Builds 6144-byte ETI frames from the FIBs and decoded sub-channel bytes of an ensemble. FIBs
 * with a good CRC supply the CIF count and the sub-channel list; the list opens and closes
 * decoders through callbacks, one slot per sub-channel id. Delivered bytes wait in their slot
 * until eti_builder_emit packs them with the stored FIBs. A transmission frame starts with
 * eti_builder_new_frame, and its FIBs must be stored before the emit calls, one per CIF, that send
 * them.
 */
#include "dab/dab_eti.h"

#include <cstring>

#include "core/utils.h"
#include "dab/dab_coding.h"
#include "dab/dab_tables.h"

namespace {

// Counted in CIFs. In mode 1 a frame takes off 4, so an unannounced slot goes from 50 down to 2
// and is removed at the 13th new frame.
constexpr int kTimeout = 50;

void remove_slot(eti_builder* b, eti_slot* slot)
{
    if (slot->decoder)
        b->remove_cb(b->instance, slot->decoder);
    slot->decoder = nullptr;
    slot->active = 0;
    for (eti_slot** link = &b->active; *link; link = &(*link)->next)
        if (*link == slot) {
            *link = slot->next;
            break;
        }
    // Clearing the link means that a caller walking the active list must fetch the next slot
    // before the call.
    slot->next = nullptr;
    slot->data.reset();
}

// Opens slot with its decoder; the stream length is what the decoder delivers per CIF.
void open_slot(eti_builder* b, eti_slot* slot, int id, int start, int long_form, int level, int rate, int option)
{
    int bytes = 0;
    void* decoder = b->open_cb(b->instance, id, start, long_form, level, rate, option, &bytes);
    if (!decoder)
        return;
    const int stl = bytes / 8;
    slot->data.reset(static_cast<uint8_t*>(sigmd_mallocz(static_cast<size_t>(stl) * 8 + 1)));
    // STL has 10 bits in the frame header, hence 1023. After a failure the slot stays inactive, so
    // the next announcement tries to open it again.
    if (stl < 1 || stl > 1023 || !slot->data) {
        slot->data.reset();
        b->remove_cb(b->instance, decoder);
        return;
    }
    slot->decoder = decoder;
    slot->active = 1;
    slot->id = id;
    slot->start = start;
    slot->stl = stl;
    slot->timeout = kTimeout;
    slot->present = 0;
    slot->next = b->active;
    b->active = slot;
}

// The CIF count is that of the CIF carrying the FIB; the frame's first CIF is `back`
// CIFs earlier.
void fig0_ensemble(eti_builder* b, const uint8_t* d, int len, int back)
{
    if (len < 5)
        return;
    const int low = d[4];
    int count = (d[3] & 0x1F) * 250 + low;
    // The high part counts to 19 and the low part to 249, so the largest count is 4999. With count
    // 1 and back 2 the result is 4999: fct 249, fp 7. As 5000 is a multiple of 8, the phase runs
    // on across the wrap.
    if (low < 250 && count < 5000) {
        count = (count - back + 5000) % 5000;
        b->fct = count % 250;
        b->fp = count & 7;
    }
}

// Entries take 3 bytes in short form and 4 in long form, after the FIG's header byte. An unchanged
// entry only renews the timeout; a changed one closes the decoder before the slot is set up anew.
void fig0_subchannels(eti_builder* b, const uint8_t* d, int len)
{
    if (len < 4)
        return;
    int pos = 1;
    while (len - pos >= 3) {
        const int id = d[pos] >> 2;
        const int start = (d[pos] & 3) << 8 | d[pos + 1];
        const int x = d[pos + 2];
        eti_slot* slot = &b->slots[id];
        if (x & 0x80) {
            if (len - pos < 4)
                break;
            const int option = (x >> 4) & 7, level = (x >> 2) & 3, size = (x & 3) << 8 | d[pos + 3];
            pos += 4;
            if (slot->active && slot->start == start && slot->long_form && slot->option == option &&
                slot->level == level && slot->size == size) {
                slot->timeout = kTimeout;
                continue;
            }
            if (slot->active)
                remove_slot(b, slot);
            if (option > 1)
                continue;
            // Capacity units per 8 kbit/s (option A) or 32 kbit/s (option B). Size 48 with option
            // A and level 2 gives 48 * 8 / 6 = 64 kbit/s; size 50 leaves a remainder and is
            // refused.
            static constexpr int kA[4] = {12, 8, 6, 4}, kB[4] = {27, 21, 18, 15};
            const int num = option == 0 ? size * 8 : size * 32, den = option == 0 ? kA[level] : kB[level];
            // a size that gives no whole bit rate announces no valid sub-channel
            if (size == 0 || num % den != 0)
                continue;
            slot->long_form = 1;
            slot->option = option;
            slot->level = level;
            slot->size = size;
            // The slot keeps the long-form level as sent, 0..3, while the decoder takes 1..4.
            // Short-form levels are kept as 1..5.
            open_slot(b, slot, id, start, 1, level + 1, num / den, option);
        } else {
            const int table_switch = (x >> 6) & 1, index = x & 0x3F;
            pos += 3;
            if (slot->active && slot->start == start && !slot->long_form && slot->table_index == index &&
                slot->table_switch == table_switch) {
                slot->timeout = kTimeout;
                continue;
            }
            if (slot->active)
                remove_slot(b, slot);
            if (table_switch)
                continue;
            const dab_uep_size& row = dab_uep_sizes[index];
            slot->long_form = 0;
            slot->table_switch = 0;
            slot->table_index = index;
            slot->level = row.level;
            slot->option = 0;
            open_slot(b, slot, id, start, 0, row.level, row.bit_rate, 0);
        }
    }
}

void put16(uint8_t* p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

eti_builder* eti_builder_init(void* instance, eti_frame_cb frame_cb, eti_subch_open_cb open_cb,
                              eti_subch_remove_cb remove_cb)
{
    eti_builder* b = sigmd::Make<eti_builder>();
    if (!b)
        return nullptr;
    b->instance = instance;
    b->frame_cb = frame_cb;
    b->open_cb = open_cb;
    b->remove_cb = remove_cb;
    // Gives eti_builder_fib a non-zero divisor even before the first new frame.
    b->fibs_per_cif = 3;
    b->cifs_per_frame = 1;
    return b;
}

void eti_builder_end(eti_builder* b)
{
    sigmd::Destroy(b);
}

void eti_builder_new_frame(eti_builder* b, int mode)
{
    b->cif = 0;
    b->mid = mode;
    b->fibs_per_cif = mode == 3 ? 4 : 3;
    b->cifs_per_frame = mode == 1 ? 4 : mode == 4 ? 2 : 1;
    for (eti_slot* s = b->active; s;) {
        eti_slot* next = s->next;
        if (s->timeout > b->cifs_per_frame)
            s->timeout -= b->cifs_per_frame;
        else
            remove_slot(b, s);
        s = next;
    }
}

void eti_builder_fib(eti_builder* b, int index, const uint8_t* fib, int crc_ok)
{
    if (index < 0 || index >= 12)
        return;
    if (crc_ok) {
        int pos = 0;
        while (pos < 30) {
            const int h = fib[pos];
            if (h == 0xFF)
                break;
            const int len = h & 0x1F;
            if (pos + 1 + len > 30)
                break;
            const uint8_t* d = fib + pos + 1;
            // Takes only FIG type 0 with the C/N and OE bits clear: the current configuration of
            // this ensemble.
            if (h >> 5 == 0 && len >= 1 && !(d[0] & 0xC0)) {
                const int ext = d[0] & 0x1F;
                if (ext == 0)
                    fig0_ensemble(b, d, len, index / b->fibs_per_cif);
                else if (ext == 1)
                    fig0_subchannels(b, d, len);
            }
            pos += len + 1;
        }
    }
    // A FIB that failed its CRC is not parsed but still stored, so the FIC in the frame keeps its
    // full length.
    std::memcpy(b->fibs + 32 * index, fib, 32);
}

void eti_builder_subch_data(eti_builder* b, int id, const uint8_t* data, int length)
{
    if (id < 0 || id >= 64)
        return;
    eti_slot* s = &b->slots[id];
    // Short deliveries are dropped whole; bytes beyond the stream length are ignored.
    if (!s->active || length < s->stl * 8)
        return;
    std::memcpy(s->data.get(), data, static_cast<size_t>(s->stl) * 8);
    s->present = 1;
}

void eti_builder_emit(eti_builder* b)
{
    uint8_t* f = b->frame;
    const int fic = 32 * b->fibs_per_cif;
    // streams in list order while the frame keeps room for them, EOF and TIST
    eti_slot* streams[64];
    // Fixed parts: 8 bytes of SYNC and FC, 4 of EOH, the FIC, then 8 of EOF and TIST. A stream
    // adds 4 header bytes and its data.
    int nst = 0, used = 8 + 4 + fic + 8, stl_sum = 0;
    for (eti_slot* s = b->active; s; s = s->next) {
        if (!s->present)
            continue;
        if (used + 4 + 8 * s->stl > DAB_ETI_FRAME) {
            // Drops this CIF's data so that it cannot turn up in a later frame; a smaller stream
            // further on may still fit.
            s->present = 0;
            continue;
        }
        used += 4 + 8 * s->stl;
        stl_sum += s->stl;
        streams[nst++] = s;
    }
    f[0] = 0xFF;
    static constexpr uint8_t kSync[2][3] = {{0x07, 0x3A, 0xB6}, {0xF8, 0xC5, 0x49}};
    std::memcpy(f + 1, kSync[b->fsync], 3);
    // Length in 32-bit words: stream headers, EOH, FIC and data. Mode 1 with one stream of STL 24
    // gives 1 + 1 + 24 + 48 = 74.
    const int fl = nst + 1 + 8 * b->fibs_per_cif + 2 * stl_sum;
    f[4] = static_cast<uint8_t>(b->fct);
    f[5] = static_cast<uint8_t>(0x80 | nst);
    // Mode 4 is sent as 0 in the two-bit field.
    f[6] = static_cast<uint8_t>(b->fp << 5 | (b->mid & 3) << 3 | (fl >> 8));
    f[7] = static_cast<uint8_t>(fl);
    uint8_t* p = f + 8;
    for (int i = 0; i < nst; ++i) {
        const eti_slot* s = streams[i];
        const int tpl = s->long_form ? 0x20 | s->option << 2 | s->level : 0x10 | s->table_switch << 3 | (s->level - 1);
        p[0] = static_cast<uint8_t>(s->id << 2 | s->start >> 8);
        p[1] = static_cast<uint8_t>(s->start);
        p[2] = static_cast<uint8_t>(tpl << 2 | s->stl >> 8);
        p[3] = static_cast<uint8_t>(s->stl);
        p += 4;
    }
    put16(p, 0xFFFF);
    // Covers FC, the stream headers and the two MNSC bytes just written, but not SYNC.
    put16(p + 2, dab_crc16(f + 4, 4 * nst + 6));
    p += 4;
    uint8_t* mst = p;
    // An emit beyond the frame's last CIF repeats the first CIF's FIBs, which keeps the read
    // inside the stored ones.
    std::memcpy(p, b->fibs + fic * (b->cif < b->cifs_per_frame ? b->cif : 0), static_cast<size_t>(fic));
    p += fic;
    for (int i = 0; i < nst; ++i) {
        eti_slot* s = streams[i];
        std::memcpy(p, s->data.get(), static_cast<size_t>(s->stl) * 8);
        p += s->stl * 8;
        s->present = 0;
    }
    put16(p, dab_crc16(mst, static_cast<int>(p - mst)));
    put16(p + 2, 0xFFFF);
    std::memset(p + 4, 0xFF, 4);
    p += 8;
    std::memset(p, 0x55, static_cast<size_t>(f + DAB_ETI_FRAME - p));
    b->frame_cb(b->instance, f, DAB_ETI_FRAME);
    b->fsync ^= 1;
    // The counters advance by themselves, so numbering continues when no FIG 0/0 arrives; the next
    // valid one sets them again.
    b->fp = (b->fp + 1) & 7;
    b->fct = b->fct == 249 ? 0 : b->fct + 1;
    ++b->cif;
}
