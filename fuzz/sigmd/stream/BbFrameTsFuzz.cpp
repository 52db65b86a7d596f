// Baseband frames into the TS decoder: one decoder, or a linked data/common pair
// (flag bit 3 of a frame sends it to the common side).
#include <cstdint>
#include <cstring>

#include "FuzzFrames.h"
#include "core/owned.h"
#include "stream/bbframe_ts.h"

namespace {

void OnPacket(void* user, int, const uint8_t* pkt, int len, int flag, const time_stamp*)
{
    // Touch every byte handed out, so that ASan sees a bad pointer.
    auto* sum = static_cast<unsigned*>(user);
    for (int i = 0; i < len; ++i)
        *sum += pkt[i];
    *sum += static_cast<unsigned>(flag);
}

void OnRate(void* user, int has_rate, double rate, int upl)
{
    *static_cast<unsigned*>(user) += static_cast<unsigned>(has_rate + upl + (rate > 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int config = data[0];
    unsigned sum = 0;
    bbframe_ts_params p{};
    p.ring = config & 1;
    p.c2_rules = (config >> 1) & 1;
    p.user = &sum;
    p.packet_cb = OnPacket;
    p.rate_user = &sum;
    p.rate_cb = OnRate;
    // common goes first, while its partner still exists
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> dec{bbframe_ts_init(&p)}, common;
    if (!dec)
        return 0;
    if (config & 4) {
        p.ring = 1;
        p.c2_rules = (config >> 1) & 1;
        dec.reset(bbframe_ts_init(&p));
        common.reset(bbframe_ts_init(&p));
        if (!dec || !common || bbframe_ts_link(dec.get(), common.get()) != 0)
            return 0;
    }
    for (auto& f : SplitFrames(data + 1, size - 1)) {
        bbframe_ts* target = common && (f.flags & 8) ? common.get() : dec.get();
        bbframe_ts_decode(target, f.bytes.data(), static_cast<int>(f.bytes.size()), f.fec_failed);
        if (f.flags & 0x80)
            bbframe_ts_reset(target);
    }
    bbframe_ts_stats st;
    bbframe_ts_get_stats(dec.get(), &st);
    return 0;
}
