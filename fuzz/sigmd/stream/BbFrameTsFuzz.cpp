// Baseband frames into the TS decoder: one decoder, or a linked data/common pair
// (flag bit 3 of a frame sends it to the common side).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzFrames.h"
#include "core/owned.h"
#include "stream/bbframe_ts.h"

namespace {

unsigned g_bbSum;
uint8_t g_packet[188];

void OnPacket(void* user, int, const uint8_t* pkt, int len, int flag, const time_stamp*)
{
    // Packets are 188 bytes; copying all of them lets ASan check the whole range
    // (a loop over the bytes cost most of the run time in coverage callbacks).
    if (len != 188)
        std::abort();
    std::memcpy(g_packet, pkt, sizeof g_packet);
    *static_cast<unsigned*>(user) += g_packet[187] + static_cast<unsigned>(flag);
}

void OnRate(void* user, int has_rate, double rate, int upl)
{
    *static_cast<unsigned*>(user) += static_cast<unsigned>(has_rate + upl + (rate > 0));
}

using Decoder = sigmd::COwned<bbframe_ts, &bbframe_ts_end>;

Decoder Make(int ring, int c2_rules)
{
    bbframe_ts_params p{};
    p.ring = ring;
    p.c2_rules = c2_rules;
    p.user = &g_bbSum;
    p.packet_cb = OnPacket;
    p.rate_user = &g_bbSum;
    p.rate_cb = OnRate;
    Decoder d{bbframe_ts_init(&p)};
    if (!d)
        std::abort();
    return d;
}

// The decoders live across inputs, as making them (a 1 MB ring each) cost more
// than most inputs do. Every input starts them over with bbframe_ts_reset and
// bbframe_ts_reset_stats (a ring's last rate estimate survives that, as it
// survives every ring reset).
struct Decoders {
    Decoder plain[2] = {Make(0, 0), Make(0, 1)};   // by c2_rules
    Decoder data[2] = {Make(1, 0), Make(1, 1)};    // alone, or the data side of a pair
    Decoder common[2] = {Make(1, 0), Make(1, 1)};
};

bbframe_ts* Fresh(const Decoder& d)
{
    bbframe_ts_unlink(d.get());
    bbframe_ts_reset(d.get());
    bbframe_ts_reset_stats(d.get());
    return d.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Decoders decoders;
    if (size < 1)
        return 0;
    const int config = data[0];
    const int c2 = (config >> 1) & 1;
    g_bbSum = 0;
    bbframe_ts* dec;
    bbframe_ts* common = nullptr;
    if (config & 4) {
        dec = Fresh(decoders.data[c2]);
        common = Fresh(decoders.common[c2]);
        if (bbframe_ts_link(dec, common) != 0)
            std::abort();
    } else {
        dec = Fresh((config & 1) ? decoders.data[c2] : decoders.plain[c2]);
    }
    for (auto& f : SplitFrames(data + 1, size - 1)) {
        bbframe_ts* target = common && (f.flags & 8) ? common : dec;
        bbframe_ts_decode(target, f.bytes.data(), static_cast<int>(f.bytes.size()), f.fec_failed);
        if (f.flags & 0x80)
            bbframe_ts_reset(target);
    }
    bbframe_ts_stats st;
    bbframe_ts_get_stats(dec, &st);
    return 0;
}
