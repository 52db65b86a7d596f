// The software demodulator reading the SDR receive firmware interface of a simulated USB
// port: whole 1 MiB chunks of the firmware's samples, in order, reach the demodulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Demod/SdrRxFwItf.h"
#include "Demod/SoftDemodulation.h"
#include "../demod/SoftDemodPlayback.h"
#include "bb2/Bb2DeviceFixture.h"
#include "demod/sigmd_dec.h"
#include "sim/SimSdrRxFirmware.h"

using namespace Kvapi;

namespace {

constexpr int kSdrSrcChunk = SoftDemodulation::kChunk;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

struct SdrSrcRecord {
    std::mutex m;
    std::vector<uint8_t> bytes;
};
SdrSrcRecord* g_sdrSrc = nullptr;

sigmd_demod_instance* SdrSrcOpen(const sigmd_demod_class* dc, void*)
{
    static sigmd_demod_instance inst;
    inst.dc = dc;
    return &inst;
}
int SdrSrcWrite(sigmd_demod_instance*, const void* s, int n)
{
    std::lock_guard<std::mutex> l(g_sdrSrc->m);
    const auto* b = static_cast<const uint8_t*>(s);
    g_sdrSrc->bytes.insert(g_sdrSrc->bytes.end(), b, b + n);
    return n;
}
void SdrSrcClose(sigmd_demod_instance*) {}
const sigmd_demod_class kSdrSrcClass = {512, nullptr, SdrSrcOpen, SdrSrcWrite, nullptr, SdrSrcClose,
                                        nullptr, nullptr, nullptr, nullptr, nullptr};

// Linear congruential generator, two steps a pair, keeping the upper 16 bits of each state because
// the low ones repeat in short cycles. The fixed seed makes every fresh copy give the same
// sequence: 777 * 1664525 + 1013904223 = 2307240148, whose upper half 35205 is the first I, -30331
// as a signed value.
struct SdrSrcGenerator {
    uint32_t m_state = 777;
    std::pair<int16_t, int16_t> operator()()
    {
        m_state = m_state * 1664525u + 1013904223u;
        const uint32_t a = m_state >> 16;
        m_state = m_state * 1664525u + 1013904223u;
        return {int16_t(uint16_t(a)), int16_t(uint16_t(m_state >> 16))};
    }
};

class SoftDemodSdrSourceTest : public Bb2DeviceTest
{
protected:
    void SetUp() override
    {
        g_sdrSrc = &m_rec;
        m_port = KvSim::SimAddSdrRxPort(m_desc, "Port1", 1, {});
        m_device = Attach();
        m_fw = std::make_unique<KvSim::SimSdrRxFirmware>(m_node, m_desc, m_port);
    }
    void TearDown() override { g_sdrSrc = nullptr; }

    SdrSrcRecord m_rec;
    KvSim::SimSdrRxPort m_port;
    std::unique_ptr<KvBb2Device> m_device;
    std::unique_ptr<KvSim::SimSdrRxFirmware> m_fw;
    // Declared last and so destroyed first, ahead of the firmware and the device it was
    // initialised with.
    SdrRxFwItf m_itf;
};

} // namespace

TEST_F(SoftDemodSdrSourceTest, FirmwareSamplesReachTheDemodulatorInWholeChunks)
{
    // Two seconds of the stream in the buffer: a stall of the loaded reader is no overflow.
    ASSERT_EQ(m_itf.Init(m_device.get(), m_port.m_port, true, 16 * kSdrSrcChunk), KVAPI_OK);
    m_fw->SetSource(SdrSrcGenerator{});
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetSdrFw(&m_itf);
    sd.SetDemodClassOverride(&kSdrSrcClass);
    KvDemodPars pars;
    pars.SetModType(6);
    pars.GetQamPars()->m_Annex = 2;
    pars.GetQamPars()->m_SymRate = 1000000;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, 2000000, 2000000), KVAPI_OK);
    // Started only once the demodulator is set up: the comparison below takes the first recorded
    // pair to be the generator's first.
    m_fw->RunThread();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto size = [&] {
        std::lock_guard<std::mutex> l(m_rec.m);
        return m_rec.bytes.size();
    };
    while (size() < size_t(2 * kSdrSrcChunk) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Starting at -1 makes a latched value of 0 proof that GetFlags wrote it.
    int flags = -1, latched = -1;
    sd.GetFlags(flags, latched);
    // A spectral-inversion change restarts the stream without counting as an overflow.
    ASSERT_EQ(sd.SetSpectralInversion(1), KVAPI_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int flags2 = -1, latched2 = -1;
    sd.GetFlags(flags2, latched2);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    m_fw->StopThread();

    EXPECT_EQ(latched, 0);
    EXPECT_EQ(latched2, 0);
    bool inv = false;
    ASSERT_EQ(sd.GetSpectralInversion(inv), KVAPI_OK);
    EXPECT_TRUE(inv);
    std::lock_guard<std::mutex> l(m_rec.m);
    // The firmware has no stream limit here, so more than two chunks may have come by the time it
    // is stopped; whatever the number, no partial chunk may be among them.
    ASSERT_GE(m_rec.bytes.size(), size_t(2 * kSdrSrcChunk));
    EXPECT_EQ(m_rec.bytes.size() % kSdrSrcChunk, 0u);
    // Only the first two chunks are compared. They were awaited before the inversion was switched
    // on; later ones may come after the restart and with inversion active, so the plain sequence
    // no longer fits them.
    SdrSrcGenerator replay;
    for (size_t at = 0; at < size_t(2 * kSdrSrcChunk); at += 4) {
        const auto [i, q] = replay();
        const uint16_t want[2] = {uint16_t(i), uint16_t(q)};
        for (int k = 0; k < 2; ++k) {
            const uint16_t got = uint16_t(m_rec.bytes[at + 2 * k] | m_rec.bytes[at + 2 * k + 1] << 8);
            ASSERT_EQ(got, want[k]) << "pair " << at / 4;
        }
    }
}

TEST_F(SoftDemodSdrSourceTest, DvbcThroughTheFirmwareComesOutByteExact)
{
    if (kSanitized)
        GTEST_SKIP() << "a signal run: not under the sanitizers";
    const Playback play = DvbcPlayback(12000);
    ASSERT_GT(play.samples.size(), size_t(8 * kSdrSrcChunk));
    // The firmware takes whole rates; the demodulator is told the signal's own.
    const int rate = int(play.sampleRate);
    ASSERT_EQ(m_itf.Init(m_device.get(), m_port.m_port, true, 4 * kSdrSrcChunk), KVAPI_OK);
    // Past the end of the signal the source yields zeros without end, so the last partial chunk of
    // signal can still be filled up and delivered. The signal is captured by reference and must
    // outlive the firmware thread.
    m_fw->SetSource([&play, at = size_t(0)]() mutable {
        int16_t iq[2] = {0, 0};
        if (at + 4 <= play.samples.size())
            std::memcpy(iq, &play.samples[at], 4);
        at += 4;
        return std::pair<int16_t, int16_t>{iq[0], iq[1]};
    });
    struct Ts {
        std::mutex m;
        std::vector<uint8_t> bytes;
        static void Data(void* o, const KvStreamSelPars*, const uint8_t* d, int n, int64_t, int64_t)
        {
            auto* t = static_cast<Ts*>(o);
            std::lock_guard<std::mutex> l(t->m);
            t->bytes.insert(t->bytes.end(), d, d + n);
        }
    } ts;
    // No class override here: the real demodulator has to lock and deliver packets to ts, which is
    // declared earlier and so outlives it.
    SoftDemodulation sd(-1, nullptr, nullptr, &Ts::Data, &ts, nullptr, nullptr, nullptr, nullptr);
    sd.SetSdrFw(&m_itf);
    KvDemodPars pars;
    pars.SetModType(6);
    pars.GetQamPars()->m_Annex = 2;
    pars.GetQamPars()->m_SymRate = play.symbolRate;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, rate), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 23;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    m_fw->RunThread();
    auto size = [&] {
        std::lock_guard<std::mutex> l(ts.m);
        return ts.bytes.size();
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for 4000 packets, a thousand more than the run demanded at the end, which leaves room
    // for losses while the demodulator settles.
    while (size() < size_t(4000 * 188) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    m_fw->StopThread();

    // The longest run of consecutive indexed packets, each byte-exact.
    std::lock_guard<std::mutex> l(ts.m);
    uint32_t best = 0, run = 0, last = 0;
    // Delivery is taken to start on a packet boundary; a trailing part of a packet is ignored.
    for (size_t at = 0; at + 188 <= ts.bytes.size(); at += 188) {
        const uint8_t* p = &ts.bytes[at];
        const uint32_t i = dvbt_test::IndexOf(p);
        // The index is read from the packet itself, and the packet rebuilt from it must match in
        // all 188 bytes.
        const bool exact = std::memcmp(p, dvbt_test::IndexedPacket(i).data(), 188) == 0;
        // Exact packets 5, 6, 7 count 1, 2, 3. An exact 9 after them starts again at 1, and a
        // damaged packet sets 0, so the next exact one begins a new run.
        run = exact && run > 0 && i == last + 1 ? run + 1 : (exact ? 1 : 0);
        last = i;
        best = std::max(best, run);
    }
    EXPECT_GE(best, 3000u);
}
