/*
 * Collects bytes in one packet buffer that persists between writes. Each turn of the loop in
 * ts_writer_write offers a full buffer to the callback, looks for a sync byte if the buffer is
 * empty, then copies as much as fits. A refused packet stays in the buffer with its bytes counted
 * as used, so the caller goes on from the returned count.
 */
#include "stream/ts_writer.h"

#include <cstring>

#include "core/sigmd_format.h"
#include "core/utils.h"

ts_writer* ts_writer_init(int format, ts_writer_cb callback, void* opaque, int value)
{
    if ((format != SIGMD_FMT_TS188 && format != SIGMD_FMT_TS204) || !callback)
        return nullptr;
    auto* w = static_cast<ts_writer*>(sigmd_mallocz(sizeof(ts_writer)));
    if (!w)
        return nullptr;
    w->packet_size = format == SIGMD_FMT_TS188 ? 188 : 204;
    w->callback = callback;
    w->opaque = opaque;
    w->value = value;
    return w;
}

int ts_writer_write(ts_writer* w, const uint8_t* data, int length)
{
    int used = 0;
    if (length < 0)
        length = 0;
    for (;;) {
        if (w->fill == w->packet_size) {
            // a full packet, possibly refused before, goes out before new data is taken
            if (w->callback(w->opaque, w->value, w->packet) < 0)
                return used;
            w->fill = 0;
        }
        if (used == length)
            return used;
        // The sync byte is looked for only at a packet start; a 0x47 further inside is plain data.
        if (w->fill == 0) {
            const void* sync = std::memchr(data + used, 0x47, static_cast<size_t>(length - used));
            const int skip = sync ? static_cast<int>(static_cast<const uint8_t*>(sync) - (data + used)) : length - used;
            w->discarded += static_cast<uint64_t>(skip);
            used += skip;
            if (used == length)
                return used;
        }
        int k = w->packet_size - w->fill;
        if (k > length - used)
            k = length - used;
        std::memcpy(w->packet + w->fill, data + used, static_cast<size_t>(k));
        w->fill += k;
        used += k;
    }
}

uint64_t ts_writer_get_count(const ts_writer* w)
{
    return w->discarded;
}

void ts_writer_end(ts_writer* w)
{
    sigmd_free(w);
}
