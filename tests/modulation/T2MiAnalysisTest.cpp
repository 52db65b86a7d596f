#include "Modulation/T2MiAnalysis.h"

#include <gtest/gtest.h>

#include <vector>

#include "KvapiFunctions.h"
#include "dvbt2/dvbt2mi_enc.h"

namespace Kvapi {
namespace {

// T2-MI on `pid`: baseband-frame packets with a time stamp of `bandwidth` per frame, null
// padded to a constant rate, until `bytes` of TS are written.
std::vector<uint8_t> AnaStream(int pid, int bandwidth, size_t bytes)
{
    std::vector<uint8_t> ts;
    t2mi_encoder_settings es{};
    es.opaque = &ts;
    es.ts_cb = [](void* o, const uint8_t* p, int n) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        v->insert(v->end(), p, p + n);
    };
    es.pid = pid;
    es.rate_control = 1;
    es.rate_num = 500000;
    es.rate_den = 1;
    t2mi_encoder* enc = t2mi_encoder_init(&es);
    EXPECT_NE(enc, nullptr);
    if (enc == nullptr)
        return ts;
    EXPECT_EQ(t2mi_set_frame_duration(enc, 1, 10), 0);
    std::vector<uint8_t> payload(900, 0x3C);
    t2mi_timestamp stamp{};
    stamp.type = 1;
    stamp.bandwidth = bandwidth;
    for (int frame = 0; ts.size() < bytes; ++frame) {
        t2mi_build_packet(enc, frame % 16, &stamp, 0);
        for (int k = 0; k < 4; ++k)
            t2mi_encode_raw_packet(enc, 0, frame % 16, payload.data(), 3, payload.data(), 8 * 700, 0);
        t2mi_frame_end(enc, 0);
    }
    t2mi_encoder_end(enc);
    ts.resize(bytes / 188 * 188);
    return ts;
}

TEST(T2MiAnalysisTest, PidsAndTheHighestPidsBandwidth)
{
    // Two PIDs interleaved packet by packet, bandwidth 8 MHz (4) on 0x200 and 1.7 MHz (0) on
    // 0x300, and one PID whose every packet has a broken CRC.
    const std::vector<uint8_t> a = AnaStream(0x200, 4, 188 * 3000);
    const std::vector<uint8_t> b = AnaStream(0x300, 0, 188 * 3000);
    std::vector<uint8_t> c = AnaStream(0x100, 2, 188 * 3000);
    for (size_t at = 0; at < c.size(); at += 188)
        for (size_t i = 5; i < 188; ++i)
            c[at + i] ^= 0x01;
    std::vector<uint8_t> ts(5, 0x00);  // garbage before sync
    for (size_t at = 0; at < a.size(); at += 188) {
        ts.insert(ts.end(), a.begin() + long(at), a.begin() + long(at + 188));
        ts.insert(ts.end(), b.begin() + long(at), b.begin() + long(at + 188));
        ts.insert(ts.end(), c.begin() + long(at), c.begin() + long(at + 188));
    }
    std::vector<int> pids = {99};
    int bw = 0, rate = 0;
    EXPECT_EQ(KvapiT2MiAnalyse(ts.data(), int(ts.size()), pids, &bw, &rate), KVAPI_E_INSUF_LOAD);
    EXPECT_EQ(pids, (std::vector<int>{0x200, 0x300}));
    EXPECT_EQ(bw, 0) << "the higher PID's bandwidth";

    // Swapped bandwidths: now 0x300 reports 4.
    const std::vector<uint8_t> b4 = AnaStream(0x300, 4, 188 * 600), a0 = AnaStream(0x200, 0, 188 * 600);
    std::vector<uint8_t> ts2 = a0;
    ts2.insert(ts2.end(), b4.begin(), b4.end());
    EXPECT_EQ(KvapiT2MiAnalyse(ts2.data(), int(ts2.size()), pids, &bw, &rate), KVAPI_E_INSUF_LOAD);
    EXPECT_EQ(bw, 4);

    // Only broken packets: nothing listed.
    EXPECT_EQ(KvapiT2MiAnalyse(c.data(), int(c.size()), pids, &bw, &rate), KVAPI_E_INVALID_TSTYPE);
    EXPECT_TRUE(pids.empty());
}

TEST(T2MiAnalysisTest, SyncPacketSizeAndSizeLimits)
{
    const std::vector<uint8_t> good = AnaStream(0x200, 3, 188 * 40);
    std::vector<int> pids;
    int bw = -7, rate = 0;
    EXPECT_EQ(KvapiT2MiAnalyse(good.data(), 1019, pids, &bw, &rate), KVAPI_E_INVALID_TSTYPE);
    EXPECT_EQ(KvapiT2MiAnalyse(good.data(), int(good.size()), pids, &bw, &rate), KVAPI_E_INSUF_LOAD);
    EXPECT_EQ(bw, 3);
    EXPECT_EQ(KvapiT2MiAnalyse(nullptr, 5000, pids, &bw, &rate), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvapiT2MiAnalyse(good.data(), int(good.size()), pids, nullptr, &rate), KVAPI_E_INVALID_ARG);

    // The same packets with 16-byte trailers: 204-byte TS is refused.
    std::vector<uint8_t> ts204;
    for (size_t at = 0; at < good.size(); at += 188) {
        ts204.insert(ts204.end(), good.begin() + long(at), good.begin() + long(at + 188));
        ts204.resize(ts204.size() + 16, 0x00);
    }
    EXPECT_EQ(KvapiT2MiAnalyse(ts204.data(), int(ts204.size()), pids, &bw, &rate), KVAPI_E_INVALID_TSTYPE);

    // Four sync bytes at 188-byte spacing are enough: the fifth may be anything.
    std::vector<uint8_t> lone(1100, 0x00);
    for (int k = 0; k < 4; ++k)
        lone[size_t(188 * k)] = 0x47;
    lone[752] = 0x12;
    EXPECT_EQ(KvapiT2MiAnalyse(lone.data(), int(lone.size()), pids, &bw, &rate), KVAPI_E_INVALID_TSTYPE)
        << "synchronised, but no T2-MI";

    // The rate step: from exactly 5 MiB on the library's estimate decides; this stream
    // has no L1 for it to measure.
    std::vector<uint8_t> big = AnaStream(0x200, 3, size_t(kT2MiRateMinBytes) + 188 * 10);
    EXPECT_EQ(KvapiT2MiEstimateTsRate(big.data(), kT2MiRateMinBytes - 1, 3, &rate), KVAPI_E_INSUF_LOAD);
    EXPECT_EQ(KvapiT2MiEstimateTsRate(big.data(), kT2MiRateMinBytes, 3, &rate), KVAPI_E_INVALID_TSTYPE);
    EXPECT_EQ(KvapiT2MiEstimateTsRate(nullptr, kT2MiRateMinBytes, 3, &rate), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(KvapiT2MiAnalyse(big.data(), int(big.size()), pids, &bw, &rate), KVAPI_E_INVALID_TSTYPE);
    EXPECT_EQ(pids, std::vector<int>{0x200});
    big[188] = 0x00;
    EXPECT_EQ(KvapiT2MiEstimateTsRate(big.data(), int(big.size()), 3, &rate), KVAPI_E_INVALID_TSTYPE);
}

} // namespace
} // namespace Kvapi
