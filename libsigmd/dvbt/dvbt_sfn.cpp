/*
 * Decides which transport packets reach the DVB-T modulator in a single-frequency network and what
 * time its samples carry. dvbt_sfn_init must run first, as it derives the megaframe length and the
 * tick scale the other two use. dvbt_sfn_filter then sees the input packets, drops them until an
 * acceptable initialisation packet gives the start, and later leaves each accepted time stamp
 * pending. dvbt_sfn_megaframe picks that stamp up at the megaframe's end.
 */
#include "dvbt/dvbt_sfn.h"

#include "dvbt/dvbt_mod.h"
#include "fec/conv_enc.h"

namespace {

constexpr uint32_t kMaxSts = 9999999;  // 100 ns units within a second
constexpr int kMipBandwidth[4] = {7, 8, 6, 5};  // MHz by the MIP's code

// Ticks of the time stamp, rounded; 64 bits as modulus x STS exceeds 32.
uint64_t sts_ticks(uint32_t modulus, uint32_t sts)
{
    // Adding half the divisor rounds to nearest: at 8 MHz one 100 ns unit is 6.4 ticks and gives
    // 6.
    return (static_cast<uint64_t>(modulus) * sts + 5000000) / 10000000;
}

bool is_mip(const uint8_t* p)
{
    return (p[1] & 0x7F) == 0x60 && p[2] == 0x15 && (p[3] & 0xF0) == 0x10 && p[4] == 0x00;
}

} // namespace

void dvbt_sfn_init(dvbt_sfn* s, sigmd_output_timing* timing, const dvbt_mod_params* p)
{
    *s = {};
    const int r = p->code_rate_hp;
    // 64-QAM at rate 7/8 gives 3 x 504 x 7/8 x 8 = 10584 packets.
    s->megaframe = (p->constellation + 1) * 504 * dvb_puncture_table[r].period / dvb_puncture_table[r].coded_bits * 8;
    s->constellation = p->constellation;
    s->code_rate = r;
    s->guard_interval = p->guard_interval;
    s->bandwidth = p->bandwidth;
    timing->mode = 1;
    // At 8 MHz, 64,000,000 ticks a second over 64/7 million samples make 7 ticks a sample; the
    // bandwidth cancels out.
    timing->units_per_sample = 7;
    timing->modulus = static_cast<uint32_t>(p->bandwidth) * 8000000u;
    timing->time = 0;
    timing->extra = 0xFFFF;
}

bool dvbt_sfn_filter(dvbt_sfn* s, sigmd_output_timing* timing, const uint8_t* packet, int packet_size)
{
    bool mip = is_mip(packet);
    const uint32_t sts = static_cast<uint32_t>(packet[10]) << 16 | packet[11] << 8 | packet[12];
    if (mip && sts > kMaxSts)
        mip = false;
    if (mip) {
        const uint32_t tps = static_cast<uint32_t>(packet[16]) << 24 | static_cast<uint32_t>(packet[17]) << 16 |
                             static_cast<uint32_t>(packet[18]) << 8 | packet[19];
        if (static_cast<int>(tps >> 30) != s->constellation || static_cast<int>((tps >> 24) & 7) != s->code_rate ||
            static_cast<int>((tps >> 22) & 3) != s->guard_interval || kMipBandwidth[(tps >> 18) & 3] != s->bandwidth) {
            ++s->param_errors;
            mip = false;
        }
    }
    const int pointer = packet[6] << 8 | packet[7];
    if (mip && !s->synchronised) {
        s->synchronised = 1;
        // The pointer counts the packets left before the next megaframe; dropping them makes
        // packet_index 0 fall on its first packet.
        s->skip = pointer;
        timing->time = sts_ticks(timing->modulus, sts);
        s->packet_index = 0;
        s->dropped_bytes += static_cast<uint64_t>(packet_size);
        return false;
    }
    if (!s->synchronised || s->skip > 0) {
        if (s->synchronised)
            --s->skip;
        s->dropped_bytes += static_cast<uint64_t>(packet_size);
        return false;
    }
    if (mip) {
        const int remaining = s->megaframe - 1 - s->packet_index;
        if (pointer != remaining) {
            ++s->pointer_errors;
            // With 100 packets left, a pointer of 103 drops three packets, while 97 wraps round to
            // megaframe - 3.
            s->skip = pointer - remaining;
            if (s->skip < 0)
                s->skip += s->megaframe;
        }
        s->resync_pending = 1;
        s->pending_sts = sts;
    }
    s->packet_index = s->packet_index + 1 == s->megaframe ? 0 : s->packet_index + 1;
    return true;
}

void dvbt_sfn_megaframe(dvbt_sfn* s, sigmd_output_timing* timing)
{
    if (!s->resync_pending)
        return;
    s->resync_pending = 0;
    const uint64_t modulus = timing->modulus;
    const uint64_t expected = sts_ticks(timing->modulus, s->pending_sts) % modulus;
    // the time runs modulo a second: compare the shorter way round
    const uint64_t ahead = (expected + modulus - timing->time % modulus) % modulus;
    const uint64_t distance = ahead < modulus - ahead ? ahead : modulus - ahead;
    if (distance > 14) {
        timing->time = expected;
        ++s->time_corrections;
    }
}
