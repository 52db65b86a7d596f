/*
 * Interleaves several transport streams into one sequence of framed baseband frames, paced by a
 * clock that counts symbols and moves only when a frame or dummy slot goes out. Written bytes pass
 * through a stream's ts_writer to dvbs2_mux_packet_cb, which hands packets to the stream's
 * bbframe_builder; finished frames wait in that stream's ring. The packet callback also drives the
 * output: once no stream is due a packet, it sends a waiting frame or a dummy and looks again. The
 * streams share the clock, so one left unfed holds back the others.
 */
#include "dvbs2/dvbs2_mux.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_mod_internal.h"
#include "dvbs2/dvbs2_tables.h"
#include "fec/crc.h"
#include "stream/bbframe_builder.h"
#include "stream/ts_writer.h"

namespace {

constexpr int kFifoSize = 8;
constexpr int kMaxBbframe = 7276;

struct FifoEntry {
    // Due time, in symbols, of the packet whose write completed the frame; the frame is not sent
    // before the clock reaches it.
    double time;
    int32_t modcod;
    int32_t pilots;
    int32_t frames;
    int64_t frame_start_count;
    uint8_t frame[kMaxBbframe];
};

struct Mux;

struct MuxStream {
    Mux* mux;
    dvbs2_mux_stream_params p;
    // Copy of the caller's entries; p.modcods points into it once open has finished.
    sigmd::COwned<dvbs2_modcod_entry[], &sigmd_free> schedule;
    sigmd::COwned<ts_writer, &ts_writer_end> writer;
    sigmd::COwned<bbframe_builder, &bbframe_builder_end> builder;
    int64_t accepted;
    double next_time;
    double symbols_per_packet;
    int32_t entry;
    int32_t sent_in_entry;
    sigmd::COwned<FifoEntry[], &sigmd_free> fifo;
    int32_t write_index, read_index, count;
    // 0 for the first frame sent, 1 for the second, then stays at 2; it decides which frames get
    // their header rebuilt with a buffer status.
    int32_t header_state;
    int32_t bufstat_valid;
    // Extremes of the status before it is limited to 1..bufs.
    int32_t bufstat_min, bufstat_max;
};

struct Mux {
    int32_t rolloff;
    int32_t ext_plh;
    int32_t vlsnr_dummy;
    void* opaque;
    sigmd_mod_write_cb output_cb;
    int32_t stream_count;
    sigmd::MadeArray<MuxStream> streams;
    int64_t time;  ///< T, in symbols
    int64_t counter;
    int64_t last_sent;  ///< -1: none
    int32_t served_last;
    int64_t bufstat_clamped;
    int64_t bufstat_raised;
    sigmd::COwned<uint8_t[], &sigmd_free> record;
};

const dvbs2_mux_params* dvbs2_mux_params_of(const void* p)
{
    return static_cast<const dvbs2_mux_params*>(p);
}

namespace {

// The default mux: one transport stream at 20 Mbit/s in QPSK 3/4 frames with pilots,
// well inside the 27.5 MBd carrier.
constexpr dvbs2_modcod_entry kDefaultSchedule{7, 1, 0};
constexpr dvbs2_mux_stream_params kDefaultStream{0, 0, 0, 0, 0, 0, {2500000, 1}, 1, 0, 1, &kDefaultSchedule};

}  // namespace

void dvbs2_mux_default_params(void* params)
{
    auto* p = static_cast<dvbs2_mux_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->h.output_format = SIGMD_FMT_BYTES;
    p->h.level = 5000.0f;
    p->symbol_rate = 27500000;
    p->rolloff = 2;
    p->stream_count = 1;
    p->streams = &kDefaultStream;
}

int dvbs2_mux_get_sample_rate(frac64* out, const void* params)
{
    const dvbs2_mux_params* p = dvbs2_mux_params_of(params);
    if (p->symbol_rate <= 0)
        return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    *out = {p->symbol_rate, 1};
    return 0;
}

// Symbols per input byte. The rate counts bytes of 188-byte packets, so 204-byte packets spread
// the same symbols over more bytes: 27500000 / 2500000 gives 11, and with 204-byte input 11 * 188
// / 204 = 517/51.
int dvbs2_mux_get_stream_ratio(frac64* out, int n, const void* params)
{
    const dvbs2_mux_params* p = dvbs2_mux_params_of(params);
    if (n < 0 || n >= p->stream_count || !p->streams || p->streams[n].rate.num <= 0 || p->streams[n].rate.den <= 0)
        return -1;
    const frac64 rate = p->streams[n].rate;
    frac64 r{p->symbol_rate, 1};
    frac64_div(out, &r, &rate);
    if (p->h.input_format == SIGMD_FMT_TS204)
        frac64_mul2(out, out, 188, 204);
    frac64_reduce(out);
    return 0;
}

int dvbs2_mux_get_stream_count(const void* params)
{
    const dvbs2_mux_params* p = dvbs2_mux_params_of(params);
    if (p->stream_count < 1 || p->stream_count > 256)
        return sigmd_fail(SIGMD_E_PARAM, "stream_count", "%d streams: 1..256", p->stream_count);
    return p->stream_count;
}

int dvbs2_mux_get_output_count(const void*)
{
    return 1;
}

// Called by the builder while a packet is being written. The finished frame is stored with the
// current schedule entry, then the builder is told the length of the next frame, which may belong
// to the next entry: an entry with frames = 2 moves on after its second frame.
void dvbs2_mux_output_bbframe1(void* opaque, const uint8_t* frame, int length)
{
    auto* s = static_cast<MuxStream*>(opaque);
    sigmd_assert(s->count < kFifoSize);
    FifoEntry& e = s->fifo[s->write_index];
    const dvbs2_modcod_entry& cur = s->schedule[s->entry];
    e.time = s->next_time;
    e.modcod = cur.modcod;
    e.pilots = cur.pilots;
    e.frames = cur.frames;
    if (cur.frames != 0 && ++s->sent_in_entry >= cur.frames) {
        s->entry = (s->entry + 1) % s->p.modcod_count;
        s->sent_in_entry = 0;
    }
    bbframe_builder_set_length(s->builder.get(),
                               dvbs2_modcod_bbframe_bytes(nullptr, s->schedule[s->entry].modcod, 0, 0));
    bbframe_builder_get_counts(s->builder.get(), &e.frame_start_count);
    std::memcpy(e.frame, frame, static_cast<size_t>(length < kMaxBbframe ? length : kMaxBbframe));
    s->write_index = (s->write_index + 1) % kFifoSize;
    ++s->count;
}

// Receiver-buffer status of the frame at T: bits in the buffer when the frame starts,
// less those that left it after the delay.
void process_bufstat(Mux* m, MuxStream* s, FifoEntry& e)
{
    const int64_t t = m->time;
    int64_t out = 0;
    if (t > s->p.delay) {
        // Packets the receiver has released by now: with 2068 symbols per packet and a delay of
        // 10000, time 20340 gives 10340 / 2068 = 5. A negative lookup counts as nothing having
        // left.
        const auto n = static_cast<int64_t>(std::llround(double(t - s->p.delay) / s->symbols_per_packet));
        const int64_t v = bbframe_builder_lookup(s->builder.get(), n);
        out = v >= 0 ? v * 1528 : 0;
    }
    int64_t value = e.frame_start_count - out;
    if (value < -INT32_MAX)
        value = -INT32_MAX;
    if (value > INT32_MAX)
        value = INT32_MAX;
    auto bufstat = static_cast<int32_t>(value);
    if (!s->bufstat_valid || bufstat < s->bufstat_min)
        s->bufstat_min = bufstat;
    if (!s->bufstat_valid || bufstat > s->bufstat_max)
        s->bufstat_max = bufstat;
    s->bufstat_valid = 1;
    // Until the delay has passed the status is neither limited nor counted; afterwards a limited
    // frame adds to the mux-wide counters even if its header is not rebuilt.
    if (t >= s->p.delay) {
        if (bufstat < 1) {
            bufstat = 1;
            ++m->bufstat_raised;
        } else if (bufstat > s->p.bufs) {
            bufstat = s->p.bufs;
            ++m->bufstat_clamped;
        }
    }
    // Without hem the first frame carries the status. With hem the first frame is rebuilt with -1
    // and the second with the status. Later frames keep the header the builder gave them.
    if (s->header_state == 0)
        bbheader_build(s->builder.get(), e.frame, s->p.hem ? -1 : bufstat);
    else if (s->header_state == 1 && s->p.hem)
        bbheader_build(s->builder.get(), e.frame, bufstat);
    if (s->header_state < 2)
        ++s->header_state;
}

// Sends the oldest queued frame of the stream, whose ring must not be empty, and advances the
// clock by the frame's symbols. The status step must come first: it reads the clock before it
// moves and edits the header inside e.frame before the copy.
void send_frame(Mux* m, int index)
{
    MuxStream* s = &m->streams[index];
    FifoEntry& e = s->fifo[s->read_index];
    if (s->p.issyi)
        process_bufstat(m, s, e);
    uint8_t* r = m->record.get();
    int n = 0;
    const int mc = e.modcod;
    r[n++] = 0xB8;
    // Three forms that cannot collide. Below 58 the byte is even: 7 with pilots gives 28 | 2 = 30.
    // For 58..116 it is odd, 9 to 243, once the cast drops bit 8: 58 without pilots gives 265,
    // stored as 9. From 117 on a 3 or 7 is followed by number - 117.
    if (mc < 58) {
        r[n++] = static_cast<uint8_t>(mc << 2 | e.pilots << 1);
    } else if (mc < 117) {
        const int l = (2 * mc + 16) | e.pilots;
        r[n++] = static_cast<uint8_t>(2 * l + 1);
    } else {
        r[n++] = mc < 126 ? 3 : 7;
        r[n++] = static_cast<uint8_t>(mc - 117);
    }
    r[n++] = 0xFF;
    r[n++] = static_cast<uint8_t>(m->counter);
    int length = 0;
    const int bytes = dvbs2_modcod_bbframe_bytes(&length, mc, e.pilots, m->ext_plh);
    std::memcpy(r + n, e.frame, static_cast<size_t>(bytes));
    n += bytes;
    m->output_cb(m->opaque, r, n, nullptr);
    m->last_sent = m->counter;
    m->time += length;
    ++m->counter;
    s->read_index = (s->read_index + 1) % kFifoSize;
    --s->count;
    m->served_last = index;
}

// Fills one slot when no frame is ready. An ordinary dummy usually just raises the counter and the
// clock; a record goes out only if none was sent yet or the last lies more than 126 back. After a
// record at 10, slots 11 to 136 stay silent and 137 sends one, so the gap stays readable from the
// 8-bit counter.
void send_dummy(Mux* m)
{
    if (m->vlsnr_dummy || m->last_sent < 0 || m->counter - m->last_sent > 126) {
        uint8_t* r = m->record.get();
        int n = 0;
        r[n++] = 0xB8;
        if (m->vlsnr_dummy) {
            // Same form as in send_frame: 129 - 117 = 12, and 129 is the number for which
            // dvbs2_modcod_info gives 16686 symbols.
            r[n++] = 7;
            r[n++] = 12;
        } else {
            r[n++] = 0;
        }
        r[n++] = 0xFF;
        r[n++] = static_cast<uint8_t>(m->counter);
        std::memset(r + n, 0, 10);
        n += 10;
        m->output_cb(m->opaque, r, n, nullptr);
        m->last_sent = m->counter;
    }
    m->time += (m->vlsnr_dummy ? 16686 : 3330) + (m->ext_plh ? 90 : 0);
    ++m->counter;
    m->served_last = -1;
}

// Takes one packet for the stream in opaque, or returns -1 when that stream's ring is full. Before
// that it sends frames and dummies until at least one stream, not necessarily this one, has a
// packet due. Each slot moves the clock forward, so the loop ends.
int dvbs2_mux_packet_cb(void* opaque, int, const uint8_t* packet)
{
    auto* s = static_cast<MuxStream*>(opaque);
    Mux* m = s->mux;
    for (;;) {
        bool needed = false;
        for (int i = 0; i < m->stream_count && !needed; ++i)
            needed = m->streams[i].next_time <= double(m->time);
        if (needed) {
            if (s->count >= kFifoSize)
                return -1;
            bbframe_builder_write_packet(s->builder.get(), packet);
            ++s->accepted;
            // Multiplied out from the packet count rather than summed, so rounding errors do not
            // build up.
            s->next_time = double(s->accepted) * s->symbols_per_packet;
            return 0;
        }
        int found = -1;
        // Round robin from the stream after the last one served: with three streams and
        // served_last 1 the order is 2, 0, 1. After a dummy, served_last is -1 and the search
        // starts at stream 0.
        for (int k = 1; k <= m->stream_count && found < 0; ++k) {
            const int i = (m->served_last + k + m->stream_count) % m->stream_count;
            const MuxStream& c = m->streams[i];
            if (c.count > 0 && c.fifo[c.read_index].time <= double(m->time))
                found = i;
        }
        if (found >= 0)
            send_frame(m, found);
        else
            send_dummy(m);
    }
}

void dvbs2_mux_close(void* instance)
{
    sigmd::Destroy(static_cast<Mux*>(instance));
}

// Stream i's rate and schedule; a refusal names the field in the last error.
bool schedule_valid(const dvbs2_mux_stream_params& sp, int i)
{
    char field[64];
    const auto refuse = [&](const char* name, int k, const char* text, int64_t value) {
        if (k < 0)
            std::snprintf(field, sizeof field, "streams[%d].%s", i, name);
        else
            std::snprintf(field, sizeof field, "streams[%d].modcods[%d].%s", i, k, name);
        sigmd_fail(SIGMD_E_PARAM, field, "%s %lld", text, static_cast<long long>(value));
        return false;
    };
    if (sp.rate.num <= 0 || sp.rate.den <= 0)
        return refuse("rate", -1, "the input rate needs a positive fraction; numerator", sp.rate.num);
    if (sp.issyi && sp.bufs < 0)
        return refuse("bufs", -1, "the receiver buffer needs 0 or more bits, not", sp.bufs);
    if (sp.modcod_count < 1 || !sp.modcods)
        return refuse("modcod_count", -1, "a schedule needs 1 or more entries (and modcods), not", sp.modcod_count);
    for (int k = 0; k < sp.modcod_count; ++k) {
        const dvbs2_modcod_entry& e = sp.modcods[k];
        // Dummy and invalid rows have no BBFRAME and no constellation.
        if (!dvbs2_modcod_sendable(e.modcod, SIGMD_FMT_CF32))
            return refuse("modcod", k, "no data frames of MODCOD", e.modcod);
        if (static_cast<uint32_t>(e.pilots) > 1)
            return refuse("pilots", k, "pilots: 0 or 1, not", e.pilots);
        if (e.frames < 0)
            return refuse("frames", k, "frames: 0 (for ever) or more, not", e.frames);
    }
    return true;
}

// Builds the whole instance or returns null with the error set; until owner.release() each early
// return destroys what was made so far. The stream records and schedules are copied, so the caller
// may free them afterwards.
void* dvbs2_mux_open(const void* params)
{
    const dvbs2_mux_params* p = dvbs2_mux_params_of(params);
    if (p->stream_count < 1 || p->stream_count > 256)
        return sigmd_fail_null(SIGMD_E_PARAM, "stream_count", "%d streams: 1..256", p->stream_count);
    if (!p->streams)
        return sigmd_fail_null(SIGMD_E_PARAM, "streams", "no stream array");
    if (static_cast<uint32_t>(p->rolloff) > 5)
        return sigmd_fail_null(SIGMD_E_PARAM, "rolloff", "roll-off code %d: 0..5", p->rolloff);
    if (p->symbol_rate <= 0)
        return sigmd_fail_null(SIGMD_E_PARAM, "symbol_rate", "symbol rate %d: 1 or more", p->symbol_rate);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    dvbs2_crc8_once();
    if (!dvbs2_crc8_engine)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the CRC engine");
    sigmd::Made<Mux> owner(sigmd::Make<Mux>());
    Mux* m = owner.get();
    if (!m)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the mux");
    m->record.reset(static_cast<uint8_t*>(sigmd_malloc(DVBS2_RECORD_BYTES)));
    m->streams = sigmd::MakeArray<MuxStream>(size_t(p->stream_count));
    if (!m->record || !m->streams)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the mux's streams");
    m->stream_count = p->stream_count;
    m->rolloff = p->rolloff;
    m->ext_plh = p->ext_plh ? 1 : 0;
    m->vlsnr_dummy = p->vlsnr_dummy ? 1 : 0;
    m->opaque = p->h.opaque;
    m->output_cb = p->h.write_cb;
    // Clock, counter, ring indices and packet counts are not assigned here: they count on Make and
    // MakeArray delivering zeroed objects.
    m->last_sent = -1;
    m->served_last = -1;
    for (int i = 0; i < p->stream_count; ++i) {
        MuxStream& s = m->streams[i];
        s.mux = m;
        s.p = p->streams[i];
        if (!schedule_valid(s.p, i))
            return nullptr;
        const size_t schedule_bytes = sizeof(dvbs2_modcod_entry) * size_t(s.p.modcod_count);
        s.schedule.reset(static_cast<dvbs2_modcod_entry*>(sigmd_memdup(s.p.modcods, schedule_bytes)));
        s.fifo.reset(static_cast<FifoEntry*>(sigmd_mallocz(sizeof(FifoEntry) * kFifoSize)));
        // The stream's address is handed to the writer here and to the builder below, so the
        // streams array must not move after this.
        s.writer.reset(ts_writer_init(p->h.input_format, dvbs2_mux_packet_cb, &s, 0));
        if (!s.schedule || !s.fifo || !s.writer)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for stream %d", i);
        s.p.modcods = s.schedule.get();
        bbframe_builder_settings b{};
        b.hem = s.p.hem;
        b.npd = s.p.npd;
        b.issyi = s.p.issyi;
        b.issy_long = s.p.issy_long;
        b.bufs = s.p.bufs;
        if (s.p.issyi) {
            // ISCR ticks at the symbol rate: 188 symbol_rate / rate per packet.
            const frac64 per_packet{int64_t(188) * p->symbol_rate, 1};
            // The product above is taken in 64 bits, since 188 * 27500000 = 5170000000 passes the
            // int32 range.
            frac64_div(&b.iscr_step, &per_packet, &s.p.rate);
            b.lookup_len = 32768;
        }
        b.bbframe_bytes = dvbs2_modcod_bbframe_bytes(nullptr, s.schedule[0].modcod, 0, 0);
        b.sis = p->stream_count == 1;
        b.isi = static_cast<uint8_t>(s.p.isi);
        b.ccm = static_cast<uint8_t>(s.p.ccm);
        b.ext_code = static_cast<uint8_t>(p->rolloff);
        b.opaque = &s;
        b.frame_cb = dvbs2_mux_output_bbframe1;
        s.builder.reset(bbframe_builder_init(&b));
        if (!s.builder)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the frame builder of stream %d", i);
        // With the defaults this is 27500000 * 188 / 2500000 = 2068 symbols.
        s.symbols_per_packet = double(p->symbol_rate) * 188.0 * double(s.p.rate.den) / double(s.p.rate.num);
    }
    return owner.release();
}

// The packet callback, and with it the output callback, runs inside this call. Null data is
// accepted only with length 0.
int dvbs2_mux_write(void* instance, int n, const void* data, int length)
{
    auto* m = static_cast<Mux*>(instance);
    if (n < 0 || n >= m->stream_count || length < 0 || (length > 0 && !data))
        return -1;
    return ts_writer_write(m->streams[n].writer.get(), static_cast<const uint8_t*>(data), length);
}

uint64_t dvbs2_mux_get_skipped_count(void* instance, int n)
{
    auto* m = static_cast<Mux*>(instance);
    return n >= 0 && n < m->stream_count ? ts_writer_get_count(m->streams[n].writer.get()) : 0;
}

} // namespace

int dvbs2_mux_get_status(void* instance, int stream, dvbs2_mux_status* out)
{
    auto* m = static_cast<Mux*>(instance);
    if (stream < 0 || stream >= m->stream_count)
        return -1;
    const MuxStream& s = m->streams[stream];
    *out = {m->bufstat_clamped, m->bufstat_raised, s.bufstat_valid, s.bufstat_min, s.bufstat_max};
    return 0;
}

// Entries are matched to sigmd_mod_class by position, so their order must follow its fields.
const sigmd_mod_class dvbs2_mux_modulator = {
    sizeof(dvbs2_mux_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204},
    {SIGMD_FMT_BYTES},
    dvbs2_mux_default_params,
    dvbs2_mux_open,
    dvbs2_mux_write,
    dvbs2_mux_close,
    dvbs2_mux_get_sample_rate,
    dvbs2_mux_get_stream_ratio,
    dvbs2_mux_get_skipped_count,
    dvbs2_mux_get_stream_count,
    dvbs2_mux_get_output_count,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The class is compared before instance is used, as that pointer carries no type. Asking stream 0
// is enough: it always exists, and both counters belong to the whole mux.
int multi_mod_get_info(sigmd_mod_handle* h, uint64_t out[2])
{
    if (h == nullptr || h->cls != &dvbs2_mux_modulator || out == nullptr)
        return -1;
    dvbs2_mux_status status{};
    if (dvbs2_mux_get_status(h->instance, 0, &status) != 0)
        return -1;
    out[0] = static_cast<uint64_t>(status.bufstat_clamped);
    out[1] = static_cast<uint64_t>(status.bufstat_raised);
    return 0;
}
