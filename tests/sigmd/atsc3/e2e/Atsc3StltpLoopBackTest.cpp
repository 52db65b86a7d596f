// The ATSC 3.0 receiver reads the signal the studio-to-transmitter input modulated: its
// raw PLP output gives back the baseband packets the stream carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../Atsc3Signal.h"
#include "../Atsc3StltpStream.h"
#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_dec_internal.h"
#include "atsc3/atsc3_stltp.h"

namespace {

struct StltpRxPacket {
    int stream;
    std::vector<uint8_t> bytes;
    int flag;
};

void StltpRxCollect(void* opaque, int stream, const uint8_t* data, int length, int flag, const time_stamp*)
{
    static_cast<std::vector<StltpRxPacket>*>(opaque)->push_back({stream, std::vector<uint8_t>(data, data + length), flag});
}

// Takes interleaved 16-bit I/Q and stores it as complex floats without rescaling. The length is in
// bytes, so length / 2 counts the shorts, and testing i + 1 drops an unpaired last one: 10 bytes
// give 5 shorts and 2 samples.
void StltpRxAppend(void* opaque, const void* data, int length, const void*)
{
    auto* v = static_cast<std::vector<sigmd_cf32>*>(opaque);
    const auto* s = static_cast<const int16_t*>(data);
    for (int i = 0; i + 1 < length / 2; i += 2)
        v->push_back({static_cast<float>(s[i]), static_cast<float>(s[i + 1])});
}

TEST(Atsc3Stltp, ReceiverDecodesTheBasebandPacketsSent)
{
    atsc3_test::Record r;
    atsc3_stltp_test::DirectRun d;
    ASSERT_TRUE(d.Run(r, 4));
    atsc3_stltp_test::Tunnel t;
    const auto tunnel =
        t.Cut(atsc3_stltp_test::InnerPackets(d.frames, atsc3_stltp_test::TmOf(r.p, d)));
    std::vector<sigmd_cf32> x;
    atsc3_stltp_params p;
    sigmd_mod_default_params(&atsc3_stltp_modulator, &p);
    p.h.opaque = &x;
    p.h.write_cb = StltpRxAppend;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_stltp_modulator, &p);
    ASSERT_NE(h, nullptr);
    for (const auto& pk : tunnel)
        sigmd_mod_write(h, 0, pk.data(), static_cast<int>(pk.size()));
    // Closed before x is looked at, since the instance may write samples through the callback
    // until then.
    sigmd_mod_close(h);
    ASSERT_FALSE(x.empty());
    x.resize(x.size() + 4096, sigmd_cf32{0, 0});
    atsc3_test::Channel(x, 800.0 / 6912000.0, 30.0, 3);

    atsc3_demod_params dp{};
    sigmd_demod_default_params(atsc3_demodulator, &dp);
    dp.h.sample_rate = 6912000.0f;
    sigmd_demod_instance* rx = sigmd_demod_open(atsc3_demodulator, &dp);
    ASSERT_NE(rx, nullptr);
    std::vector<StltpRxPacket> got;
    reinterpret_cast<atsc3_demod_ctx*>(rx)->opaque = &got;
    reinterpret_cast<atsc3_demod_ctx*>(rx)->write_cb = StltpRxCollect;
    ASSERT_NE(sigmd_demod_plp_open(rx, 7, r.P(0, 0).plp_id, 2), nullptr);
    // Feeds at most 8192 samples a call; the min shortens the last call so that it does not read
    // past x. The length goes in as bytes.
    for (size_t at = 0; at < x.size(); at += 8192)
        sigmd_demod_write(rx, x.data() + at, static_cast<int>(std::min<size_t>(8192, x.size() - at) * sizeof(sigmd_cf32)));
    sigmd_demod_close(rx);

    std::vector<std::vector<uint8_t>> want;
    // Packets of the first three of the four frames are expected back; one from the fourth would
    // run past want and fail the ASSERT_LT below.
    for (size_t f = 0; f < 3; ++f)
        for (const auto& b : d.frames[f].bbps)
            want.push_back(b.second);
    ASSERT_GE(got.size(), want.size() * 2 / 3);
    // Blocks may be missing at the start, so the first one received fixes the offset. From there
    // no gap is allowed: if got[0] equals want[2], got[1] must equal want[3].
    const auto at = std::find(want.begin(), want.end(), got.front().bytes);
    ASSERT_NE(at, want.end());
    const size_t off = static_cast<size_t>(at - want.begin());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_LT(off + i, want.size());
        EXPECT_EQ(got[i].flag, 0);
        EXPECT_TRUE(got[i].bytes == want[off + i]) << "block " << i;
    }
}

}  // namespace
