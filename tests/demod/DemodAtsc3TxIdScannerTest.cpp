/*
 * Drives DemodAtsc3TxIdScanner through a port whose functions only record each measurement request
 * and report a scripted lock state. A test starts the scanner, answers the newest request by
 * calling its stored callback with hand-packed entries, then calls Step to move on to the next
 * window of four addresses. Levels and the scan count are read back through the scanner's getters.
 */
#include "Demod/DemodAtsc3TxIdScanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace Kvapi;

namespace {

// Records the measurement requests; the lock state is scripted.
struct TxIdDetector {
    struct Request {
        float threshold;
        int first, last, windows;
        void* opaque;
        DemodAtsc3TxIdScanner::ResultCb cb;
    };
    std::vector<Request> requests;
    bool locked = true;
};
// The port's lambdas capture nothing, so they find the detector through this pointer. SetUp fills
// it before any scanner call.
TxIdDetector* g_txid = nullptr;

DemodAtsc3TxIdScanner::Port TxIdPort()
{
    DemodAtsc3TxIdScanner::Port p;
    p.m_SetTxId = [](sigmd_demod_instance*, float t, int f, int l, int w, void* o, DemodAtsc3TxIdScanner::ResultCb cb) {
        g_txid->requests.push_back({t, f, l, w, o, cb});
    };
    p.m_IsLocked = [](sigmd_demod_instance*) { return g_txid->locked; };
    return p;
}

// Packs each pair into eight bytes in host byte order: the address in bytes 0 and 1, the level as
// a float in bytes 4 to 7.
std::vector<uint8_t> Entries(std::initializer_list<std::pair<int, float>> e)
{
    std::vector<uint8_t> out;
    for (const auto& [address, level] : e) {
        uint8_t b[8] = {};
        const uint16_t a = uint16_t(address);
        std::memcpy(b, &a, 2);
        b[2] = 0xEE;  // not read
        std::memcpy(b + 4, &level, 4);
        out.insert(out.end(), b, b + 8);
    }
    return out;
}

// Needs a recorded request with a callback, so it must not follow Stop, whose closing request
// carries a null one.
void Report(const TxIdDetector& d, std::initializer_list<std::pair<int, float>> e)
{
    const auto bytes = Entries(e);
    const auto& r = d.requests.back();
    r.cb(r.opaque, bytes.data(), int(e.size()));
}

class DemodAtsc3TxIdScannerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_txid = &m_det;
        m_scanner.SetPort(TxIdPort());
    }
    void TearDown() override { g_txid = nullptr; }
    float Level(int a)
    {
        std::vector<float> l;
        m_scanner.GetLevels(l);
        return l.at(size_t(a));
    }
    TxIdDetector m_det;
    DemodAtsc3TxIdScanner m_scanner;
    sigmd_demod_instance* m_demod = reinterpret_cast<sigmd_demod_instance*>(&m_det);
};

} // namespace

TEST_F(DemodAtsc3TxIdScannerTest, WindowResultsFillTheTable)
{
    ASSERT_EQ(m_scanner.Start(m_demod), 0);
    ASSERT_EQ(m_det.requests.size(), 1u);
    EXPECT_FLOAT_EQ(m_det.requests[0].threshold, -38.0f);
    EXPECT_EQ(m_det.requests[0].first, 0);
    EXPECT_EQ(m_det.requests[0].last, 3);
    EXPECT_EQ(m_det.requests[0].windows, 2);
    m_scanner.Step();  // no result yet: no new window
    EXPECT_EQ(m_det.requests.size(), 1u);

    // Address 2 is heard; 7 lies outside the window; 1 and 3 report nothing.
    Report(m_det, {{2, -21.5f}, {7, -10.0f}, {0, -30.0f}});
    Report(m_det, {{1, -5.0f}});  // a second result for the same window
    EXPECT_FLOAT_EQ(Level(2), -21.5f);
    EXPECT_FLOAT_EQ(Level(0), -30.0f);
    // Address 1 lies in the window but came only in the second report, so minus infinity shows
    // that a window takes one result.
    EXPECT_TRUE(std::isinf(Level(1)) && Level(1) < 0);
    EXPECT_TRUE(std::isinf(Level(3)));
    EXPECT_TRUE(std::isinf(Level(7)));

    m_scanner.Step();
    ASSERT_EQ(m_det.requests.size(), 2u);
    EXPECT_EQ(m_det.requests[1].first, 4);
    EXPECT_EQ(m_det.requests[1].last, 7);
    int64_t count = 0;
    m_scanner.GetScanCount(count);
    EXPECT_EQ(count, 4);
}

TEST_F(DemodAtsc3TxIdScannerTest, SweepWrapsKeepingLevelsAndRestartsOnLossOfLock)
{
    ASSERT_EQ(m_scanner.Start(m_demod), 0);
    Report(m_det, {{1, -12.0f}});
    // Step asks for a new window only once the last one is answered, hence the empty reports. 2047
    // steps of four addresses lead from 0 to 8188.
    for (int w = 0; w < 2047; ++w) {
        m_scanner.Step();
        Report(m_det, {});
    }
    ASSERT_EQ(m_det.requests.back().first, 8188);
    EXPECT_EQ(m_det.requests.back().last, 8191);
    Report(m_det, {{8190, -33.0f}});  // ignored: this window already has its result
    m_scanner.Step();
    EXPECT_EQ(m_det.requests.back().first, 0);
    EXPECT_EQ(m_det.requests.back().last, 3);
    EXPECT_FLOAT_EQ(Level(1), -12.0f);  // kept across the wrap
    int64_t count = 0;
    m_scanner.GetScanCount(count);
    EXPECT_EQ(count, 8192);

    // The window opened by the wrap is still unanswered, yet the lost lock takes effect on the
    // next Step, clearing levels and count.
    m_det.locked = false;
    m_scanner.Step();
    EXPECT_TRUE(std::isinf(Level(1)));
    m_scanner.GetScanCount(count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(m_det.requests.back().first, 0);

    ASSERT_EQ(m_scanner.Stop(), 0);
    // Stop issues one closing request with no callback and zero windows; a second Stop adds none.
    EXPECT_EQ(m_det.requests.back().cb, nullptr);
    EXPECT_EQ(m_det.requests.back().windows, 0);
    const size_t n = m_det.requests.size();
    m_scanner.Step();  // stopped: nothing asked
    m_scanner.Stop();
    EXPECT_EQ(m_det.requests.size(), n);
}
