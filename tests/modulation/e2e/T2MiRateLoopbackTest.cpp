// The T2-MI analysis on the library's DVB-T2 modulator's own T2-MI output: the PID, the
// bandwidth its time stamps announce and, from 5 MiB on, the stream's rate.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KvapiFunctions.h"
#include "dvbt2/dvbt2_enc.h"
#include "dvbt2/dvbt2_mod.h"
#include "mod/sigmd_mod.h"

using namespace Kvapi;

// Drives the modulator with sixteen repeated transport packets until a callback has gathered 6 MiB
// of T2-MI output, then hands that buffer to the analysis calls. Each case sets its own rate,
// bandwidth code and PID, and the results must give those values back. The handle is closed before
// the buffer is read, and a shorter prefix of the same buffer checks the answer given for too
// little data.
TEST(T2MiRateLoopbackTest, AnalysisFindsTheModulatorsPidBandwidthAndRate)
{
    const struct
    {
        int64_t bytesPerSecond;
        int bandwidth;  // code 0..5
        // 0x1000 needs the top bit of the 13-bit PID, so a reader that drops high bits fails the
        // second case.
        int pid;
    } cases[] = {{1000000, 3, 0x40}, {1500000, 2, 0x1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytesPerSecond);
        struct Sink
        {
            std::vector<uint8_t> ts;
        } sink;
        dvbt2_params p;
        sigmd_mod_default_params(&dvbt2_modulator, &p);
        p.h.opaque = &sink;
        // The lambda captures nothing, so it reaches the sink through the opaque pointer set
        // above.
        p.h.write_cb = [](void* o, const void* d, int n, const void*) {
            auto* s = static_cast<Sink*>(o);
            s->ts.insert(s->ts.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
        };
        p.h.output_format = SIGMD_FMT_TS188;
        p.t2mi_output = 1;
        p.t2mi_ts_type = 1;  // relative time stamps carry the bandwidth
        dvbt2_plp_params plp{};
        plp.plp_id = 1;
        plp.plp_type = 1;
        plp.payload_type = 3;
        plp.mod = 1;
        plp.cod = 0;
        plp.fec_type = 1;
        plp.time_il_length = 1;
        plp.frame_interval = 1;
        auto& comp = p.comp0;
        comp.bandwidth = c.bandwidth;
        comp.fft_mode = 1;
        comp.guard_interval = 1;
        comp.pilot_pattern = 4;
        comp.bwt_ext = 0;
        comp.t2mi_pid = c.pid;
        comp.t2mi_variable_rate = 0;
        comp.t2mi_rate = {c.bytesPerSecond, 1};
        comp.num_plps = 1;
        // Held by address: plp is declared in the loop body and so outlives the handle.
        comp.plps = &plp;
        ASSERT_EQ(dvbt2_check_params(nullptr, &p, 1), 0);
        sigmd_mod_handle* h = sigmd_mod_open(&dvbt2_modulator, &p);
        ASSERT_NE(h, nullptr);
        uint8_t pkt[188 * 16];
        for (int i = 0; i < 16; ++i) {
            // The largest fill value is 15 * 13 + 1 = 196, which fits a byte. Byte 2 keeps its
            // fill, so packet 0 has PID 0x101 and packet 15 has 0x1C4.
            std::memset(pkt + 188 * i, i * 13 + 1, 188);
            pkt[188 * i] = 0x47;
            pkt[188 * i + 1] = 0x01;
        }
        const size_t wanted = 6u * 1024 * 1024;
        // The guard ends the loop if output stops growing; the size check after the close then
        // fails.
        for (int guard = 0; sink.ts.size() < wanted && guard < 10000000; ++guard) {
            const int n = sigmd_mod_write(h, 0, pkt, int(sizeof pkt));
            ASSERT_GE(n, 0);
            if (n == 0)
                sigmd_mod_write(h, -1, nullptr, 0);
        }
        sigmd_mod_close(h);
        ASSERT_GE(sink.ts.size(), wanted);
        ASSERT_EQ(sink.ts.size() % 188, 0u);

        std::vector<int> pids;
        int bandwidth = -2, rate = 0;
        ASSERT_EQ(KvapiT2MiAnalyse(sink.ts.data(), int(sink.ts.size()), pids, &bandwidth, &rate), KVAPI_OK);
        EXPECT_EQ(pids, std::vector<int>{c.pid});
        EXPECT_EQ(bandwidth, c.bandwidth);
        // Padded to its rate, the stream carries exactly that many bytes a second.
        EXPECT_NEAR(rate, 8.0 * double(c.bytesPerSecond), 8.0 * double(c.bytesPerSecond) * 1e-3);
        int direct = 0;
        ASSERT_EQ(KvapiT2MiEstimateTsRate(sink.ts.data(), int(sink.ts.size()), c.bandwidth, &direct), KVAPI_OK);
        EXPECT_EQ(direct, rate);
        // Below 5 MiB: the PIDs and bandwidth, not the rate.
        pids.clear();
        bandwidth = -2;
        // 4 MiB is 22310 packets and 24 bytes, so this prefix also ends inside a packet.
        EXPECT_EQ(KvapiT2MiAnalyse(sink.ts.data(), 4 * 1024 * 1024, pids, &bandwidth, &rate), KVAPI_E_INSUF_LOAD);
        EXPECT_EQ(pids, std::vector<int>{c.pid});
        EXPECT_EQ(bandwidth, c.bandwidth);
    }
}
