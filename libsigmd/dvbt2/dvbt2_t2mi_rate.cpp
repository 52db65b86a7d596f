// Byte rate of a recorded T2-MI stream: stream bytes between L1-current packets over
// the T2 frame duration their L1 signals.
#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_enc_internal.h"
#include "dvbt2/dvbt2_l1_decode.h"
#include "dvbt2/dvbt2_mod.h"
#include "dvbt2/dvbt2_tables.h"
#include "dvbt2/dvbt2mi_enc.h"

// Positions and lengths come back in bits, counted from the start of the payload. The result is 0,
// or the number of bits known to be needed so far: a caller that retries with that many can be
// told a larger number, as later lengths are not read yet.
int t2mi_l1_current_fields(const uint8_t* payload, int bits, t2mi_l1_fields* out)
{
    // three fields, each a 16-bit length and its bits padded to bytes
    int32_t* at[3] = {&out->config_at, &out->dynamic_at, &out->ext_at};
    int32_t* len[3] = {&out->config_bits, &out->dynamic_bits, &out->ext_bits};
    if (bits < 232)
        return 232;
    // 232 is the 184 fixed bits plus the three 16-bit lengths, so when a field passes the check
    // the next length is in range too. Lengths 100, 50 and 0 pad to 104, 56 and 0: need ends at
    // 392, config_at is 200 and dynamic_at 320.
    int64_t need = 232;
    int pos = 184;
    for (int i = 0; i < 3; ++i) {
        *len[i] = static_cast<int32_t>(get_bits(payload, &pos, 16));
        *at[i] = pos;
        need += (int64_t(*len[i]) + 7) / 8 * 8;
        if (bits < need)
            return static_cast<int>(need);
        pos += (*len[i] + 7) / 8 * 8;
    }
    return 0;
}

namespace {

// first and last are byte positions, -1 until set. count holds intervals, one fewer than the L1
// packets taken. A duration with numerator 0 is not known yet.
struct RateState {
    int bandwidth;
    t2mi_decoder* dec;
    frac64 duration;
    int64_t first;
    int64_t last;
    int32_t count;
};

void rate_ignore_event(void*, int, const void*) {}

void rate_l1_packet(void* opaque, const uint8_t* packet, int length)
{
    auto* st = static_cast<RateState*>(opaque);
    if (length < 6 || packet[0] != 0x10)
        return;
    const int bits = packet[4] << 8 | packet[5];
    if (bits > (length - 6) * 8)
        return;
    // The first L1 that decodes sets the duration for the whole run; L1 packets before it are not
    // counted.
    if (st->duration.num == 0 && t2mi_frame_duration_from_l1(&st->duration, packet + 6, bits, st->bandwidth) != 0)
        return;
    // The decoder adds a TS packet to bytes before it parses it, null packets and other PIDs
    // included.
    const int64_t pos = static_cast<int64_t>(st->dec->bytes);
    if (st->first < 0) {
        st->first = pos;
    } else {
        ++st->count;
        st->last = pos;
    }
}

}  // namespace

int t2mi_frame_duration_from_l1(frac64* out, const uint8_t* payload, int bits, int bandwidth)
{
    t2mi_l1_fields f{};
    if (t2mi_l1_current_fields(payload, bits, &f) != 0 || bandwidth < 0 || bandwidth > 5)
        return -1;
    dvbt2_component_params c{};
    c.num_rf = 1;
    c.bandwidth = bandwidth;
    dvbt2_l1_extra extra{};
    dvbt2_l1_pre_decode(&c, payload + 2);
    const int fef = (payload[3] & 1);  // S2 bit 0 of L1-pre byte 1
    const int r = dvbt2_l1_post_config_decode(&c, &extra, payload + f.config_at / 8, f.config_bits, fef);
    sigmd_free(c.plps);
    // These ranges come before the shift, the table index and the denominator that use the values.
    if (r != 0 || c.num_t2_frames < 1 || c.fft_mode < 0 || c.fft_mode > 5 || c.guard_interval > 6)
        return -1;
    const int n = 1 << (c.fft_mode + 10);
    const int64_t ts = dvbt2_guard_samples(n, c.guard_interval) + n;
    const int64_t t_f = ts * (dvbt2_p2_symbols[c.fft_mode] + c.num_data_symbols) + 2048;
    // 64 bits: a long FEF times the frame count passes 2^31
    int64_t num = t_f;
    int64_t den = 1;
    // The FEFs are spread over the superframe: 4 frames with a FEF of 100000 T after every 2 give
    // (4 x t_f + 200000) / 4, or t_f + 50000.
    if (c.fef_length) {
        num = t_f * c.num_t2_frames + int64_t(c.fef_length) * (c.num_t2_frames / c.fef_interval);
        den = c.num_t2_frames;
    }
    frac64 fs;
    dvbt2_sample_rate(&fs, bandwidth);
    const frac64 samples = {num, den};
    frac64_div(out, &samples, &fs);
    return 0;
}

int t2mi_estimate_rate(frac64* out, int format, const uint8_t* data, int length, int bandwidth)
{
    *out = {0, 0};
    if (format != 8 && format != 9)
        return -1;
    RateState st{bandwidth, nullptr, {0, 0}, -1, -1, 0};
    const t2mi_decoder_settings ds = {format, -1, 0, &st, rate_l1_packet, rate_ignore_event};
    st.dec = t2mi_decoder_init(&ds);
    if (!st.dec)
        return -1;
    ts_writer_write(st.dec->writer, data, length);
    t2mi_decoder_end(st.dec);
    if (st.first < 0 || st.last < 0 || st.count <= 0 || st.duration.num == 0)
        return -1;
    // Five L1 packets from byte 188000 to 1128000 make 4 intervals of 235000 bytes; at 0.25 s a
    // frame that is 940000 bytes per second.
    const double bytes = static_cast<double>(st.last - st.first) / st.count;
    const double seconds = static_cast<double>(st.duration.num) / static_cast<double>(st.duration.den);
    *out = {static_cast<int64_t>(std::nearbyint(bytes / seconds)), 1};
    return 0;
}
