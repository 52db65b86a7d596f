#include "vsb/atsc_fec.h"

#include <cmath>
#include <cstring>

#include "core/utils.h"
#include "fec/rs.h"
#include "qam/qam_round.h"
#include "vsb/atsc_trellis.h"
#include "vsb/vsb_common.h"

namespace {

constexpr int kPerSegment = sigmd_detail::kAtscTrellisPerSegment;
constexpr int kDropBytes = 10608;
constexpr int kAtscFecRing = 3312;
constexpr int kFailuresToReset = 200;
constexpr double kPacketRate = 7769.494575220799;

} // namespace

struct atsc_fec {
    void* opaque;
    sigmd_write_cb write_cb;
    sigmd_rate_cb rate_cb;
    int32_t packets_per_field;
    sigmd_detail::atsc_trellis_bank trellis;
    uint8_t z2[12];
    int32_t warm;  // segments decoded since the reset
    uint32_t plain_bits;  // uncoded modes: sliced bits not yet in a byte
    int32_t plain_count;
    uint8_t plain[207];
    int32_t plain_fill;
    uint8_t group[VSB_GROUP_BYTES];
    int32_t branch;
    int32_t line_offset[VSB_BRANCHES];
    int32_t line_pos[VSB_BRANCHES];
    uint8_t lines[VSB_INTERLEAVER_BYTES];
    uint8_t ring[kAtscFecRing];
    int32_t ring_read, ring_fill;
    int32_t drop;
    rs_codec* rs;
    int32_t failures;
    uint8_t random[VSB_RANDOMIZER_TABLE];
    int32_t packet_index;
    int32_t locked;
    int32_t reset_request;
    int64_t rs_blocks, rs_uncorrectable, rs_corrected_bytes, rs_corrected_bits;
};

namespace {

void deliver(atsc_fec* f, const uint8_t* block, int error)
{
    uint8_t packet[188];
    packet[0] = 0x47;
    const int offset = f->packet_index * 187 % 65535;
    for (int k = 0; k < 187; ++k)
        packet[1 + k] = static_cast<uint8_t>(block[k] ^ f->random[offset + k]);
    if (++f->packet_index >= f->packets_per_field)
        f->packet_index = 0;
    if (f->write_cb)
        f->write_cb(f->opaque, 0, packet, 188, error, nullptr);
}

} // namespace

atsc_fec* atsc_fec_init(int packets_per_field, void* opaque, sigmd_write_cb write_cb, sigmd_rate_cb rate_cb)
{
    if (packets_per_field <= 0)
        return nullptr;
    auto* f = static_cast<atsc_fec*>(sigmd_mallocz(sizeof(atsc_fec)));
    if (!f)
        return nullptr;
    f->rs = rs_init(8, 235, 0x11D, 0, 1);
    if (!f->rs) {
        sigmd_free(f);
        return nullptr;
    }
    f->opaque = opaque;
    f->write_cb = write_cb;
    f->rate_cb = rate_cb;
    f->packets_per_field = packets_per_field;
    vsb_randomizer_table(f->random, VSB_RANDOMIZER_TABLE);
    int offset = 0;
    for (int k = 1; k < VSB_BRANCHES; ++k) {
        f->line_offset[k] = offset;
        offset += 4 * k;
    }
    atsc_fec_reset(f);
    return f;
}

void atsc_fec_end(atsc_fec* f)
{
    if (!f)
        return;
    rs_end(f->rs);
    sigmd_free(f);
}

void atsc_fec_reset(atsc_fec* f)
{
    std::memset(&f->trellis, 0, sizeof f->trellis);
    std::memset(f->z2, 0, sizeof f->z2);
    std::memset(f->group, 0, sizeof f->group);
    std::memset(f->line_pos, 0, sizeof f->line_pos);
    std::memset(f->lines, 0, sizeof f->lines);
    f->warm = 0;
    f->plain_bits = 0;
    f->plain_count = 0;
    f->plain_fill = 0;
    f->branch = VSB_BRANCHES - 1;
    f->ring_read = f->ring_fill = 0;
    f->drop = kDropBytes;
    f->failures = 0;
    f->packet_index = 0;
    f->locked = 0;
    f->reset_request = 0;
}

void atsc_trellis_segment(atsc_fec* f, const float* symbols, int counter)
{
    const int n = ((counter % VSB_SEGMENTS_PER_FIELD) + VSB_SEGMENTS_PER_FIELD) % VSB_SEGMENTS_PER_FIELD;
    sigmd_detail::atsc_trellis_acs(&f->trellis, symbols, 4 * (n % 3));
    if (f->warm++ == 0)
        return;  // the first segment only trains the decoders
    const int c = (n + VSB_SEGMENTS_PER_FIELD - 1) % VSB_SEGMENTS_PER_FIELD;
    uint8_t out[12][kPerSegment];
    if (!sigmd_detail::atsc_trellis_get_data(&f->trellis, out))
        std::memset(out, 0, sizeof out);
    vsb_dibit map[VSB_DATA_SYMBOLS];
    vsb_segment_map(c, map);
    const int first = 4 * (c % 3);
    for (int p = 0; p < VSB_DATA_SYMBOLS; ++p) {
        const int d = (first + p) % 12;
        const int v = out[d][p / 12];
        const int z2 = v >> 1;
        const int x2 = z2 ^ f->z2[d];
        f->z2[d] = static_cast<uint8_t>(z2);
        const int dibit = x2 << 1 | (v & 1);
        uint8_t& byte = f->group[map[p].byte];
        byte = static_cast<uint8_t>((byte & ~(3 << map[p].shift)) | dibit << map[p].shift);
    }
    if ((c & 3) != 3)
        return;
    for (int k = 0; k < 4; ++k)
        atsc_fec_segment(f, f->group + 207 * k);
}

void atsc_plain_segment(atsc_fec* f, int vsb_mode, const float* symbols)
{
    if (vsb_mode < 1 || vsb_mode > 4)
        return;
    const int bits = vsb_mode, top = (1 << bits) - 1;
    const float bias = static_cast<float>(top) * 0.5f;
    for (int p = 0; p < VSB_DATA_SYMBOLS; ++p) {
        const float c = symbols[p];
        int v;
        if (bits == 1) {
            v = c >= 0;
        } else {
            const float r = qam_rintf(c * 0.5f + bias);
            v = r > 0 ? (r < static_cast<float>(top) ? static_cast<int>(r) : top) : 0;  // NaN gives 0
        }
        f->plain_bits = f->plain_bits << bits | static_cast<uint32_t>(v);
        f->plain_count += bits;
        while (f->plain_count >= 8) {
            f->plain_count -= 8;
            f->plain[f->plain_fill++] = static_cast<uint8_t>(f->plain_bits >> f->plain_count);
            if (f->plain_fill == 207) {
                f->plain_fill = 0;
                atsc_fec_segment(f, f->plain);
            }
        }
    }
}

void atsc_fec_segment(atsc_fec* f, const uint8_t* bytes)
{
    for (int k = 0; k < 207; ++k) {
        const int b = f->branch;
        f->branch = b == 0 ? VSB_BRANCHES - 1 : b - 1;
        uint8_t v = bytes[k];
        if (b) {
            uint8_t* cell = f->lines + f->line_offset[b] + f->line_pos[b];
            const uint8_t old = *cell;
            *cell = v;
            v = old;
            if (++f->line_pos[b] == 4 * b)
                f->line_pos[b] = 0;
        }
        if (f->drop > 0) {
            --f->drop;
            continue;
        }
        f->ring[(f->ring_read + f->ring_fill) % kAtscFecRing] = v;
        ++f->ring_fill;
    }
    while (f->ring_fill >= 207) {
        uint8_t block[207];
        for (int k = 0; k < 207; ++k)
            block[k] = f->ring[(f->ring_read + k) % kAtscFecRing];
        f->ring_read = (f->ring_read + 207) % kAtscFecRing;
        f->ring_fill -= 207;
        int bits = 0;
        const int r = rs_decode(f->rs, &bits, block, 207, 0, nullptr);
        ++f->rs_blocks;
        int error = 0;
        if (r < 0) {
            ++f->rs_uncorrectable;
            error = 1;
            if (++f->failures >= kFailuresToReset)
                f->reset_request = 1;
        } else {
            f->failures = 0;
            if (!f->locked) {
                f->locked = 1;
                if (f->rate_cb)
                    f->rate_cb(f->opaque, 0, f->packets_per_field * kPacketRate);
            }
            if (r > 0) {
                f->rs_corrected_bytes += r;
                f->rs_corrected_bits += bits;
            }
        }
        deliver(f, block, error);
    }
}

int atsc_fec_reset_requested(const atsc_fec* f)
{
    return f->reset_request;
}

void atsc_fec_get_counters(const atsc_fec* f, atsc_fec_counters* out)
{
    out->locked = f->locked;
    out->rs_blocks = f->rs_blocks;
    out->rs_uncorrectable = f->rs_uncorrectable;
    out->rs_corrected_bytes = f->rs_corrected_bytes;
    out->rs_corrected_bits = f->rs_corrected_bits;
}
