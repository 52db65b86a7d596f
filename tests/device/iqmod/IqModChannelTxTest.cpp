/*
 * Exercises the transmit side of IqModChannel: its three states, the writing of samples and the
 * reported fill level. State 1 is idle, 2 is hold and 3 is send, and a change between idle and
 * send passes through hold. The expected block commands are kept as one list per transition and
 * joined for longer moves, then compared with the fixture's log. Data written in the send state is
 * collected by a sink on the simulated DMA ring and compared with the source.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IqModFixture.h"
#include "Xp/Wire/DriverStatus.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"

using Kvapi::IqModChannel;
using namespace IqModTest;

namespace {

using Lines = std::vector<std::string>;

// The block commands of each transition, without the DMA ring's own requests.
const Lines kIdleToHold = {"BURSTFIFO 8 1", "DDRFIFO 3 2", "IQSYNC 6 1"};
// Blocks are started with IQSYNC last and stopped with it first. kSendToHold runs mostly in
// reverse, so a change to one list usually needs the matching change in the other.
const Lines kHoldToSend = {"IQJESD 4 2",  "BURSTFIFO 8 2", "DDRFIFO 3 2",    "IQUNPCK 2 2",
                           "IQ_DATA_PATH 1 2", "TIME_STAMP 1 2", "IQFIR 4 2", "IQMISC 10 2",
                           "IQUP 5 2",    "IQSYNC 6 2",    "BURSTFIFO 0 1 1", "BURSTFIFO 4"};
const Lines kSendToHold = {"IQSYNC 6 1",  "IQUP 5 0",      "IQMISC 10 0",  "IQFIR 4 0",
                           "TIME_STAMP 1 0", "IQ_DATA_PATH 1 0", "IQUNPCK 2 0", "BURSTFIFO 8 1",
                           "DDRFIFO 3 2", "IQJESD 4 0"};
const Lines kHoldToIdle = {"IQSYNC 6 0", "BURSTFIFO 8 0", "DDRFIFO 3 0", "BURSTFIFO 4"};

// Concatenates in call order, since the comparison with the log is order-sensitive.
Lines Join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class IqModTxTest : public IqModFixture
{
protected:
    int State(IqModChannel& c)
    {
        int s = 0;
        EXPECT_EQ(c.GetTxControl(s), KVAPI_OK);
        return s;
    }
};

TEST_F(IqModTxTest, TransitionsSendTheirBlockCommands)
{
    auto c = Ready();
    // The steps share one control, so each starts in the state the previous one left. Asking for
    // the current state, as in the second step, must send nothing.
    const struct
    {
        int m_to;
        Lines m_want;
    } steps[] = {
        {3, Join({kIdleToHold, kHoldToSend})},
        {3, {}},
        {1, Join({kSendToHold, kHoldToIdle})},
        {2, kIdleToHold},
        {3, kHoldToSend},
        {2, kSendToHold},
        {1, kHoldToIdle},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.m_to);
        m_log.clear();
        EXPECT_EQ(c->SetTxControl(s.m_to, -1), KVAPI_OK);
        EXPECT_EQ(Log(), s.m_want);
        EXPECT_EQ(State(*c), s.m_to);
    }
    for (const int bad : {0, 4, -1}) {
        m_log.clear();
        EXPECT_EQ(c->SetTxControl(bad, -1), KVAPI_E_INVALID_ARG);
        EXPECT_TRUE(m_log.empty());
    }
}

TEST_F(IqModTxTest, AFailingTransitionStopsWhereItFailed)
{
    auto c = Ready();
    // The failure hits one call. The retry from hold then sends the whole hold-to-send list again,
    // including the blocks that had already been switched.
    m_port.Block("IQFIR").Fail(4, KvWire::DRV_E_INVALID_MODE);
    EXPECT_EQ(c->SetTxControl(3, -1), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(State(*c), 2) << "idle to hold went through";
    EXPECT_EQ(Log().back(), "IQFIR 4 2");
    m_log.clear();
    EXPECT_EQ(c->SetTxControl(3, -1), KVAPI_OK);
    EXPECT_EQ(Log(), kHoldToSend);

    // Reset goes back to idle and clears the latched flags.
    m_log.clear();
    EXPECT_EQ(c->Reset(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(c->Reset(-1), KVAPI_E_INVALID_MODE);
    EXPECT_TRUE(m_log.empty());
    EXPECT_EQ(c->Reset(1), KVAPI_OK);
    // BURSTFIFO 4 ends the move to idle and is sent once more by Reset itself, so it appears twice
    // in a row.
    EXPECT_EQ(Log(), Join({kSendToHold, kHoldToIdle, {"BURSTFIFO 4"}}));
}

TEST_F(IqModTxTest, WriteArrivesAtTheRingSinkByteExact)
{
    std::mutex mutex;
    std::vector<uint8_t> sent;
    // The sink can run while the test thread is working, so both sides take the mutex before
    // touching the collected bytes.
    m_port.m_cdmac->SetTxSink([&](uint64_t, uint8_t* bytes, size_t count) {
        std::lock_guard lock(mutex);
        sent.insert(sent.end(), bytes, bytes + count);
    });
    auto c = Ready();
    std::vector<uint8_t> data(256 * 1024);  // heap storage: aligned for the ring
    // i * 7 alone repeats every 256 bytes and would hide a lost or swapped block. The second term
    // shifts the pattern every 512 bytes: byte 0 is 0, byte 512 is 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + (i >> 9));
    int written = -1;
    EXPECT_EQ(c->Write(data.data(), 1024, &written), KVAPI_E_INTERNAL) << "idle";
    EXPECT_EQ(written, 0);
    EXPECT_EQ(c->Write(nullptr, 1024, &written), KVAPI_E_INVALID_ARG);

    ASSERT_EQ(c->SetTxControl(3, -1), KVAPI_OK);
    int size = 0;
    int load = -1;
    ASSERT_EQ(c->SetFifoSize(8 * 1024 * 1024), KVAPI_OK);
    ASSERT_EQ(c->GetFifoSize(size), KVAPI_OK);
    EXPECT_EQ(size, 8 * 1024 * 1024);
    for (size_t at = 0; at < data.size(); at += 64 * 1024) {
        ASSERT_EQ(c->Write(data.data() + at, 64 * 1024, &written), KVAPI_OK);
        EXPECT_EQ(written, 64 * 1024);
        ASSERT_EQ(c->GetFifoLoad(load), KVAPI_OK);
        EXPECT_LE(load, 8 * 1024 * 1024);
    }
    // A write as large as the whole ring is refused, and written must drop from 65536 to 0.
    EXPECT_EQ(c->Write(data.data(), IqModChannel::RingSize, &written), KVAPI_E_BUF_TOO_LARGE);
    EXPECT_EQ(written, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The lock is released before the sleep so the sink can go on. After ten seconds the loop
    // gives up and the size check below fails instead of the test hanging.
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (sent.size() >= data.size() || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(sent.size(), data.size());
    EXPECT_TRUE(sent == data);
}

TEST_F(IqModTxTest, FifoLoadIsCappedAndZeroWhileIdle)
{
    auto c = Ready();
    int load = -1;
    EXPECT_EQ(c->GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    EXPECT_TRUE(m_log.empty()) << "idle answers from memory";

    // With the ring paused, the 4096 bytes written below stay in it and form a constant part of
    // each expected load.
    m_port.m_cdmac->Pause(true);
    ASSERT_EQ(c->SetTxControl(2, -1), KVAPI_OK);
    alignas(4) static uint8_t block[4096] = {};
    ASSERT_EQ(c->Write(block, sizeof block, nullptr), KVAPI_OK);
    // The load is the DDR level, at least 0, plus 4096, capped at the FIFO size: 1000 gives 5096
    // with 64 MiB, but 3000 when the size is 3000.
    const struct
    {
        int32_t m_ddr;
        int m_fifoSize;
        int m_want;
    } cases[] = {
        {1000, 64 << 20, 1000 + 4096},
        {0, 64 << 20, 4096},
        {1 << 30, 64 << 20, 64 << 20},  // a block reporting more than there can be
        {-5000, 64 << 20, 4096},        // a negative level counts as empty
        {1000, 3000, 3000},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.m_ddr);
        m_port.m_ddrFifo->SetLevel(k.m_ddr);
        ASSERT_EQ(c->SetFifoSize(k.m_fifoSize), KVAPI_OK);
        ASSERT_EQ(c->GetFifoLoad(load), KVAPI_OK);
        EXPECT_EQ(load, k.m_want);
    }
    // 64 MiB itself was accepted in the cases above; one byte more is refused.
    EXPECT_EQ(c->SetFifoSize(64 * 1024 * 1024 + 1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(c->SetFifoSize(-1), KVAPI_E_INVALID_SIZE);
}

} // namespace
