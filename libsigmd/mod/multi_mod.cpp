/*
 * Runs several modulators as one by giving each a callback that adds its samples to a shared ring,
 * then sends out the stretch of the ring that has samples from every channel. Opening picks one
 * common rate, copies each channel's block, sets that rate and the channel's offset in the copy,
 * and points its output at the ring. Writes go by stream number to the channel that owns the
 * stream; its samples return through the callback, and the slowest channel decides how much is
 * delivered. Ring positions and counts have no lock, so calls on one instance must not overlap.
 */
#include "mod/multi_mod.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/owned.h"
#include "mod/iq_mod.h"

namespace {

struct MultiInstance;

// One channel of the mix. Its address is the opaque pointer of its handle's callback, so the array
// must not move while the handle is open.
struct Channel {
    MultiInstance* owner;
    const sigmd_mod_class* cls;
    sigmd_mod_handle* handle;
    // Ring index for the channel's next sample: (read_pos + pending) mod length between calls.
    int64_t write_pos;
    // Samples added but not yet delivered, 0 to length. After a mix at least one channel stands at
    // 0.
    int64_t pending;
    int32_t stream_count;
};

// The ring is zero beyond the samples that channels have added, which is why mix can add without
// knowing which channel comes first.
struct MultiInstance {
    int32_t output_format;
    void* opaque;
    sigmd_mod_write_cb write_cb;
    int32_t channel_count;
    sigmd_cf32* ring;
    int64_t length;  // L, in complex samples
    int64_t read_pos;
    // Half the ring. A channel with this many pending samples takes no more input until the others
    // catch up.
    int64_t threshold;
    Channel* channels;
};

const multi_mod_params* multi_mod_params_of(const void* p)
{
    return static_cast<const multi_mod_params*>(p);
}

// Null entries cannot be opened: the whole block is refused. With `record` the
// refusal names the field in the last error.
bool channels_valid(const multi_mod_params* p, bool record = false)
{
    if (p->channel_count < 1 || !p->channels) {
        if (record)
            sigmd_fail(SIGMD_E_PARAM, p->channel_count < 1 ? "channel_count" : "channels",
                       "%d channels and an array of them: 1 or more", p->channel_count);
        return false;
    }
    for (int i = 0; i < p->channel_count; ++i)
        if (!p->channels[i].cls || !p->channels[i].params) {
            if (record) {
                char field[32];
                std::snprintf(field, sizeof field, "channels[%d].%s", i, p->channels[i].cls ? "params" : "cls");
                sigmd_fail(SIGMD_E_NULL, field, "channel %d needs a class and its parameter block", i);
            }
            return false;
        }
    return true;
}

// Puts channel i before the field of the thread's record: "channels[1].params.bandwidth".
void name_channel(int i)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "channels[%d].params", i);
    // Without a field name the prefix itself becomes the field. The record is copied first because
    // sigmd_fail rewrites the one being read.
    if (sigmd_last_error()->field[0] == '\0') {
        const sigmd_error e = *sigmd_last_error();
        sigmd_fail(e.code ? e.code : SIGMD_E_PARAM, prefix, "%s", e.code ? e.text : "the channel's block is refused");
        return;
    }
    // With a ten-digit index the prefix has 27 characters; the dot makes 28, which still fits the
    // buffer with its terminator.
    std::strncat(prefix, ".", sizeof prefix - std::strlen(prefix) - 1);
    sigmd_error_prefix(prefix);
}

// A channel's rate with an empty record: a failure comes back named after the channel,
// a success leaves the caller's record as it was.
int channel_rate(int i, const sigmd_mod_class* cls, frac64* rate, const void* block)
{
    // Held by value, since the record is cleared here and may be written again by the class.
    const sigmd_error saved = *sigmd_last_error();
    sigmd_clear_error();
    const int r = sigmd_mod_get_sample_rate(cls, rate, block);
    if (r < 0) {
        name_channel(i);
        return r;
    }
    if (saved.code)
        sigmd_fail(saved.code, saved.field, "%s", saved.text);
    return r;
}

using Block = sigmd::COwned<uint8_t, &sigmd_free>;

// A channel's parameters as the mix drives them; null when memory runs out.
Block channel_copy(const multi_mod_channel& c)
{
    // The copy is flat: pointers inside the class's own fields still refer to the caller's data.
    Block b(static_cast<uint8_t*>(sigmd_memdup(c.params, static_cast<size_t>(c.cls->params_size))));
    if (b) {
        auto* h = reinterpret_cast<sigmd_mod_header*>(b.get());
        h->output_format = SIGMD_FMT_CF32;
        // The channel's own rate limits are opened wide; only the limits in the mix's header take
        // part in the choice of rate.
        h->min_rate = 0;
        h->max_rate = INT32_MAX;
        h->opaque = nullptr;
        h->write_cb = nullptr;
    }
    return b;
}

// A rounded value for comparisons and band edges; the exact fraction is kept beside it. The
// denominator must not be 0.
double as_double(const frac64& f)
{
    return static_cast<double>(f.num) / static_cast<double>(f.den);
}

// Picks the rate from the widest channel and the farthest band edge. Two channels of 8 MHz with a
// bw_ratio of 0.75 at offsets of +3 and -3 MHz have their edge at 3 + 3 = 6 MHz: 2.3 x 6 = 13.8 is
// below 2 x 8 = 16, so 16 MHz is taken if the header's limits allow it. At +4 and -4 MHz the edge
// is 7 and about 16.1 MHz wins.
int common_rate(frac64* out, const void* params)
{
    const multi_mod_params* p = multi_mod_params_of(params);
    if (!channels_valid(p, true))
        return -1;
    frac64 widest{0, 1};
    double edge = 0.0;
    for (int i = 0; i < p->channel_count; ++i) {
        const multi_mod_channel& c = p->channels[i];
        Block copy = channel_copy(c);
        if (!copy)
            return sigmd_fail(SIGMD_E_NO_MEMORY, "", "no memory for a copy of channel %d's block", i);
        frac64 rate;
        ofdm_params geometry;
        if (channel_rate(i, c.cls, &rate, copy.get()) < 0)
            return -1;
        sigmd_mod_get_ofdm_params(c.cls, &geometry, copy.get());
        // The negated comparison refuses a NaN ratio as well, and the denominator is tested before
        // as_double divides by it.
        if (!(geometry.bw_ratio > 0.0f) || rate.den <= 0) {
            char field[32];
            std::snprintf(field, sizeof field, "channels[%d].cls", i);
            return sigmd_fail(SIGMD_E_PARAM, field, "channel %d's class gives no occupied bandwidth", i);
        }
        if (as_double(rate) > as_double(widest))
            widest = rate;
        // Half the occupied width plus the distance from the centre. The offset becomes a double
        // before fabs, so even INT32_MIN has a valid magnitude.
        const double e = as_double(rate) * geometry.bw_ratio / 2 + std::fabs(static_cast<double>(c.offset));
        if (e > edge)
            edge = e;
    }
    const double f = as_double(widest) * p->channel_count;
    const double c = 2.3 * edge;
    if (f >= c && f >= p->h.min_rate && f <= p->h.max_rate) {
        // Multiplies the fraction instead of rounding f, so the rate stays exact: two channels of
        // 64/7 MHz give 128/7 MHz.
        frac64_mul_int(out, &widest, p->channel_count);
        return 0;
    }
    if (c > static_cast<double>(INT64_MAX))
        return sigmd_fail(SIGMD_E_PARAM, "channels", "the channels' offsets need a rate beyond 64 bits");
    *out = {static_cast<int64_t>(c), 1};
    return 0;
}

// The default: one pass-through channel of complex int16 samples at 64/7 MHz, centred.
const iq_mod_params& default_channel_params()
{
    static const iq_mod_params block = [] {
        iq_mod_params b{};
        sigmd_mod_default_params(&iq_modulator, &b);
        return b;
    }();
    return block;
}

// The channel record and its block are static and shared by all default blocks, so the pointer
// stays valid after the return and must not be freed.
void multi_default_params(void* params)
{
    auto* p = static_cast<multi_mod_params*>(params);
    static const multi_mod_channel channel{&iq_modulator, &default_channel_params(), 0};
    p->h.input_format = SIGMD_FMT_CS16;
    p->h.output_format = SIGMD_FMT_CS16;
    p->h.level = 1.0f;
    p->channel_count = 1;
    p->channels = &channel;
}

// Adds up the channels' stream counts; a block that channels_valid refuses counts as 0 streams.
int multi_stream_count(const void* params)
{
    const multi_mod_params* p = multi_mod_params_of(params);
    if (!channels_valid(p))
        return 0;
    int n = 0;
    for (int i = 0; i < p->channel_count; ++i)
        n += sigmd_mod_get_stream_count(p->channels[i].cls, p->channels[i].params);
    return n;
}

int multi_sample_rate(frac64* out, const void* params)
{
    return common_rate(out, params);
}

// Finds the channel that owns the stream, then asks its class for the rate with the mix's common
// rate set in a copy of the block, as multi_open does. The result therefore matches the opened
// channel, not the rate in the caller's block.
int multi_stream_rate(frac64* out, int stream, const void* params)
{
    const multi_mod_params* p = multi_mod_params_of(params);
    if (!channels_valid(p) || stream < 0)
        return -1;
    for (int i = 0; i < p->channel_count; ++i) {
        const multi_mod_channel& c = p->channels[i];
        const int n = sigmd_mod_get_stream_count(c.cls, c.params);
        if (stream >= n) {
            stream -= n;
            continue;
        }
        frac64 rate;
        if (common_rate(&rate, params) < 0)
            return -1;
        Block copy = channel_copy(c);
        if (!copy)
            return -1;
        reinterpret_cast<sigmd_mod_header*>(copy.get())->sample_rate = rate;
        return sigmd_mod_get_stream_rate(c.cls, out, stream, copy.get());
    }
    return -1;
}

// Sends count samples from read_pos on, in two callbacks when they run past the end of the ring.
// The callback gets a pointer into the ring, and those samples are erased as soon as it returns.
void deliver(MultiInstance* s, int64_t count)
{
    while (count > 0) {
        const int64_t piece = count < s->length - s->read_pos ? count : s->length - s->read_pos;
        sigmd_cf32* at = s->ring + s->read_pos;
        const int n = static_cast<int>(piece);
        if (s->output_format == SIGMD_FMT_CS16) {
            // in place: each int16 pair lands below the floats still to be read
            float_to_s16(reinterpret_cast<int16_t*>(at), reinterpret_cast<const float*>(at), 2 * n);
            s->write_cb(s->opaque, at, 4 * n, nullptr);
        } else {
            s->write_cb(s->opaque, at, 8 * n, nullptr);
        }
        // Clears the full float size, also after int16 output that filled only half of it: mix
        // adds to whatever is here on the next lap.
        std::memset(at, 0, sizeof(sigmd_cf32) * static_cast<size_t>(piece));
        s->read_pos = (s->read_pos + piece) % s->length;
        count -= piece;
    }
}

// Output callback of every channel: adds the samples at the channel's own write position, then
// delivers as many as all channels have. If channel 0 adds 100 samples while channel 1 has none,
// nothing goes out; when channel 1 then adds 60, those 60 are delivered and channel 0 keeps 40
// pending.
void mix(void* opaque, const void* data, int length, const void*)
{
    auto* c = static_cast<Channel*>(opaque);
    MultiInstance* s = c->owner;
    int64_t count = length / static_cast<int>(sizeof(sigmd_cf32));
    // Samples beyond a full ring would overwrite ones not yet delivered: they are dropped.
    if (count > s->length - c->pending)
        count = s->length - c->pending;
    auto* in = static_cast<const sigmd_cf32*>(data);
    for (int64_t done = 0; done < count;) {
        // Stops at the end of the ring; the rest continues at index 0 on the next pass.
        const int64_t piece = count - done < s->length - c->write_pos ? count - done : s->length - c->write_pos;
        float* dst = reinterpret_cast<float*>(s->ring + c->write_pos);
        vec_add_f32(dst, static_cast<int>(2 * piece), dst, reinterpret_cast<const float*>(in + done));
        c->write_pos = (c->write_pos + piece) % s->length;
        done += piece;
    }
    c->pending += count;
    // The smallest pending count is the part that no channel will add to any more.
    int64_t m = c->pending;
    for (int i = 0; i < s->channel_count; ++i)
        if (s->channels[i].pending < m)
            m = s->channels[i].pending;
    if (m == 0)
        return;
    for (int i = 0; i < s->channel_count; ++i)
        s->channels[i].pending -= m;
    deliver(s, m);
}

// Also cleans up after a multi_open that stopped halfway. The handles are closed before the
// channel array and the ring are freed, because their callbacks point into both.
void multi_close(void* instance)
{
    auto* s = static_cast<MultiInstance*>(instance);
    if (!s)
        return;
    if (s->channels)
        for (int i = 0; i < s->channel_count; ++i)
            sigmd_mod_close(s->channels[i].handle);
    sigmd_free(s->channels);
    sigmd_free(s->ring);
    sigmd_free(s);
}

// Builds the instance under an owner that runs multi_close on an early return, so channels opened
// before a failure are closed again. The block copies live only for one turn of the loop; the
// handles stay until close.
void* multi_open(const void* params)
{
    const multi_mod_params* p = multi_mod_params_of(params);
    frac64 rate;
    if (p->h.output_format != SIGMD_FMT_CS16 && p->h.output_format != SIGMD_FMT_CF32)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.output_format", "output format %d: 1 or 2", p->h.output_format);
    if (!p->h.write_cb)
        return sigmd_fail_null(SIGMD_E_PARAM, "h.write_cb", "no output callback");
    if (common_rate(&rate, params) < 0)
        return nullptr;
    // Zeroed memory matters: multi_close tests the channels pointer and reads channel_count even
    // if nothing more was set.
    sigmd::COwned<void, &multi_close> owner(sigmd_mallocz(sizeof(MultiInstance)));
    auto* s = static_cast<MultiInstance*>(owner.get());
    if (!s)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for the multi-channel modulator");
    s->output_format = p->h.output_format;
    s->opaque = p->h.opaque;
    s->write_cb = p->h.write_cb;
    // Two seconds of output, a multiple of 4 samples.
    const int64_t seconds = (rate.num + rate.den - 1) / rate.den;
    // At 64/7 MHz the second rounds up to 9142858 samples; twice that is 18285716, already a
    // multiple of 4, and the threshold is 9142858.
    s->length = (2 * seconds + 3) / 4 * 4;
    s->threshold = s->length / 2;
    if (s->length <= 0 || static_cast<uint64_t>(s->length) > SIZE_MAX / sizeof(sigmd_cf32))
        return sigmd_fail_null(SIGMD_E_PARAM, "h.sample_rate", "two seconds at the mix's rate do not fit in memory");
    s->ring = static_cast<sigmd_cf32*>(sigmd_mallocz(sizeof(sigmd_cf32) * static_cast<size_t>(s->length)));
    s->channels = static_cast<Channel*>(sigmd_mallocz(sizeof(Channel) * static_cast<size_t>(p->channel_count)));
    if (!s->ring || !s->channels)
        return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for two seconds of the mix");
    // Set only once the array exists, since multi_close walks that many entries.
    s->channel_count = p->channel_count;
    for (int i = 0; i < p->channel_count; ++i) {
        const multi_mod_channel& c = p->channels[i];
        Channel& ch = s->channels[i];
        ch.owner = s;
        ch.cls = c.cls;
        Block copy = channel_copy(c);
        if (!copy)
            return sigmd_fail_null(SIGMD_E_NO_MEMORY, "", "no memory for a copy of channel %d's block", i);
        auto* h = reinterpret_cast<sigmd_mod_header*>(copy.get());
        h->sample_rate = rate;
        // The channel's own modulator does the frequency shift, which leaves mix with a plain
        // addition.
        h->if_freq = c.offset;
        h->opaque = &ch;
        h->write_cb = mix;
        // the mix adds one signal per channel
        if (sigmd_mod_get_output_count(c.cls, copy.get()) != 1) {
            char field[32];
            std::snprintf(field, sizeof field, "channels[%d].cls", i);
            return sigmd_fail_null(SIGMD_E_PARAM, field, "channel %d gives several signals: the mix adds one each", i);
        }
        // Counted from the same copy that is opened, so the routing in multi_write agrees with the
        // handle's streams.
        ch.stream_count = sigmd_mod_get_stream_count(c.cls, copy.get());
        ch.handle = sigmd_mod_open(c.cls, copy.get());
        if (!ch.handle) {
            name_channel(i);
            return nullptr;
        }
    }
    return owner.release();
}

// Passes data to the channel that owns the stream, or to every channel for a negative stream. A
// channel at the threshold is skipped and 0 is returned for it, so the caller should go on feeding
// the other channels: only their samples bring its pending count down.
int multi_write(void* instance, int stream, const void* data, int length)
{
    auto* s = static_cast<MultiInstance*>(instance);
    if (stream < 0) {
        for (int i = 0; i < s->channel_count; ++i)
            if (s->channels[i].pending < s->threshold)
                sigmd_mod_write(s->channels[i].handle, -1, data, length);
        return 0;
    }
    for (int i = 0; i < s->channel_count; ++i) {
        Channel& c = s->channels[i];
        // With stream counts of 2 and 3, stream 3 passes channel 0 and becomes stream 1 of channel
        // 1.
        if (stream >= c.stream_count) {
            stream -= c.stream_count;
            continue;
        }
        return c.pending < s->threshold ? sigmd_mod_write(c.handle, stream, data, length) : 0;
    }
    return -1;
}

// Routes like multi_write; a negative stream or one past the last channel gives UINT64_MAX.
uint64_t multi_input_count(void* instance, int stream)
{
    auto* s = static_cast<MultiInstance*>(instance);
    if (stream >= 0)
        for (int i = 0; i < s->channel_count; ++i) {
            if (stream < s->channels[i].stream_count)
                return sigmd_mod_get_input_count(s->channels[i].handle, stream);
            stream -= s->channels[i].stream_count;
        }
    return UINT64_MAX;
}

}  // namespace

// The entries are positional and must keep the order of the members of sigmd_mod_class.
const sigmd_mod_class multi_modulator = {
    sizeof(multi_mod_params),
    {SIGMD_FMT_TS188, SIGMD_FMT_TS204, SIGMD_FMT_CS16, SIGMD_FMT_CF32, SIGMD_FMT_RS16, SIGMD_FMT_RF32},
    {SIGMD_FMT_CS16, SIGMD_FMT_CF32},
    multi_default_params,
    multi_open,
    multi_write,
    multi_close,
    multi_sample_rate,
    multi_stream_rate,
    multi_input_count,
    multi_stream_count,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The class is compared before the cast, as another class's instance has a different layout. The
// handle still belongs to the mix, which closes it in multi_close.
sigmd_mod_handle* multi_mod_get_channel(sigmd_mod_handle* h, int n)
{
    if (h->cls != &multi_modulator)
        return nullptr;
    auto* s = static_cast<MultiInstance*>(h->instance);
    return n >= 0 && n < s->channel_count ? s->channels[n].handle : nullptr;
}
