// The internal extensions of the public channels over an output whose FIFO the test
// models: chunked and cancellable writes, raw entries of network outputs and their port
// option.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "KvChannelInt.h"
#include "PublicChannelFixture.h"
#include "Xp/Wire/IpTxRing.h"

using namespace Kvapi;

namespace {

/// What the model output shares with its test: a FIFO that drains on every load read.
struct FifoModel
{
    int m_Control = 3;
    int m_Size = 4096;
    std::atomic<int> m_Load{0};
    std::atomic<int> m_DrainPerRead{1 << 30};
    int m_Rate = 10000000;
    std::atomic<int> m_LoadReads{0};
    std::vector<int> m_Chunks;
    std::vector<std::vector<uint8_t>> m_Entries;  // raw frames or packets, as handed on
    std::vector<std::string> m_Calls;
};

class FifoOutp : public OutpChannel
{
public:
    FifoOutp(int port, FifoModel& m) : OutpChannel(port), m_M(m) {}
    using OutpChannel::GetFifoLoad;
    using OutpChannel::GetTsRateBps;
    using OutpChannel::SetTxJitter;
    using OutpChannel::SetTxPacketDrop;
    using OutpChannel::Write;
    KVAPI_RESULT GetTxControl(int* c) override
    {
        *c = m_M.m_Control;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetFifoSize(int* s) override
    {
        *s = m_M.m_Size;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetFifoLoad(int* l) override
    {
        ++m_M.m_LoadReads;
        *l = m_M.m_Load;
        m_M.m_Load = std::max(0, m_M.m_Load - m_M.m_DrainPerRead);
        return KVAPI_OK;
    }
    KVAPI_RESULT Write(const uint8_t*, int n) override
    {
        m_M.m_Chunks.push_back(n);
        m_M.m_Load += n;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetTsRateBps(int* r) override
    {
        *r = m_M.m_Rate;
        return KVAPI_OK;
    }
    KVAPI_RESULT WriteRawFrame(const uint8_t* b, int n) override
    {
        m_M.m_Calls.push_back("WriteRawFrame");
        m_M.m_Entries.emplace_back(b, b + n);
        return KVAPI_OK;
    }
    KVAPI_RESULT SendRawPacket(const uint8_t* b, int n) override
    {
        m_M.m_Calls.push_back("SendRawPacket");
        m_M.m_Entries.emplace_back(b, b + n);
        return KVAPI_OK;
    }
    KVAPI_RESULT SetPortOption(int v) override
    {
        m_M.m_Calls.push_back("SetPortOption " + std::to_string(v));
        return KVAPI_OK;
    }
    KVAPI_RESULT SetTxJitter(int a, int b) override
    {
        m_M.m_Calls.push_back("SetTxJitter " + std::to_string(a) + " " + std::to_string(b));
        return KVAPI_OK;
    }

private:
    FifoModel& m_M;
};

class KvChannelIntTest : public PublicChannelTest
{
protected:
    KvChannelIntTest()
    {
        SetOutpChannelFactory([this](OutpChannelClass, Device*, int port, const std::atomic<bool>*) {
            return std::unique_ptr<OutpChannel>(std::make_unique<FifoOutp>(port, m_M));
        });
        Card({CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT);
    }

    FifoModel m_M;
};

uint32_t TimeOf(const std::vector<uint8_t>& entry)
{
    uint32_t t;
    std::memcpy(&t, entry.data() + KvWire::kIpTxDescTime, 4);
    return t;
}

} // namespace

TEST_F(KvChannelIntTest, WriteCancellableWritesChunksThatFit)
{
    const std::vector<uint8_t> data(10000, 0x47);
    const volatile uint8_t cancel = 0;
    const struct
    {
        const char* what;
        int size, load;
        std::vector<int> chunks;
    } cases[] = {
        {"drained FIFO", 4096, 0, {4096, 4096, 1808}},
        // 100 bytes queued and 3000 free: the first chunk shrinks to the room.
        {"nearly empty FIFO", 3100, 100, {3000, 3100, 3100, 800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KvOutpChannelInt ch;
        ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
        m_M.m_Size = c.size;
        m_M.m_Load = c.load;
        m_M.m_Chunks.clear();
        // A read sees the load, then the card drains what was there.
        EXPECT_EQ(ch.WriteCancellable(data.data(), int(data.size()), &cancel), KVAPI_OK);
        EXPECT_EQ(m_M.m_Chunks, c.chunks);
    }
}

// A full FIFO is polled about once a millisecond until another thread cancels.
TEST_F(KvChannelIntTest, WriteCancellableWaitsWithoutSpinningUntilCancelled)
{
    KvOutpChannelInt ch;
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    m_M.m_Load = 4000;
    m_M.m_DrainPerRead = 0;
    volatile uint8_t cancel = 0;
    const std::vector<uint8_t> data(1000, 0x47);
    // Once the write has polled a few times, count its polls over a measured span: a
    // loop that sleeps between polls makes at most about one per millisecond, a spinning
    // one thousands, however loaded the machine is.
    int polls = 0;
    int64_t spanMs = 0;
    bool waited = false;
    std::thread canceller([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_M.m_LoadReads.load() < 4 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waited = m_M.m_LoadReads.load() >= 4;
        const int before = m_M.m_LoadReads.load();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        polls = m_M.m_LoadReads.load() - before;
        spanMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        __atomic_store_n(&cancel, uint8_t(1), __ATOMIC_RELEASE);
    });
    EXPECT_EQ(ch.WriteCancellable(data.data(), int(data.size()), &cancel), KVAPI_E_CANCELLED);
    canceller.join();
    EXPECT_TRUE(m_M.m_Chunks.empty());
    EXPECT_TRUE(waited) << "the write waits, polling the FIFO load";
    EXPECT_LE(polls, 2 * spanMs + 10) << "it polls without sleeping";
}

TEST_F(KvChannelIntTest, WriteCancellableChecksBeforeWriting)
{
    KvOutpChannelInt detached;
    const volatile uint8_t cancel = 0;
    const uint8_t b[4] = {};
    EXPECT_EQ(detached.WriteCancellable(b, 4, &cancel), KVAPI_E_NOT_ATTACHED);
    KvOutpChannelInt ch;
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    EXPECT_EQ(ch.WriteCancellable(b, -1, &cancel), KVAPI_E_INVALID_SIZE);
    // Without a cancel flag it is the ordinary write, chunked by nobody.
    m_M.m_Size = 2;
    EXPECT_EQ(ch.WriteCancellable(b, 4, nullptr), KVAPI_OK);
    EXPECT_EQ(m_M.m_Chunks, std::vector<int>{4});
    m_M.m_Control = 1;
    EXPECT_EQ(ch.WriteCancellable(b, 4, &cancel), KVAPI_E_IDLE);
    EXPECT_EQ(ch.SetTxJitter(5, 2), KVAPI_OK);
    EXPECT_EQ(m_M.m_Calls.back(), "SetTxJitter 5 2");
}

// 3000 bytes go as entries of 1400, 1400 and 200 data bytes, one datagram interval apart;
// without a rate there is no interval and nothing is sent.
TEST_F(KvChannelIntTest, RawDataIsCutIntoTimedEntries)
{
    NwOutpChannelInt ch;
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    ASSERT_EQ(ch.SendRawData(data.data(), int(data.size())), KVAPI_OK);
    ASSERT_EQ(m_M.m_Entries.size(), 3u);
    const uint32_t step = uint32_t(568512000000ull / uint64_t(m_M.m_Rate));
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        const auto& e = m_M.m_Entries[i];
        const size_t n = i < 2 ? 1400 : 200;
        ASSERT_EQ(e.size(), 32 + n);
        uint32_t magic;
        std::memcpy(&magic, e.data(), 4);
        EXPECT_EQ(magic, KvWire::kIpTxDescMagic);
        EXPECT_EQ((e[16] | e[17] << 8) & 0x7FF, int(n));
        EXPECT_EQ(TimeOf(e), uint32_t(i) * step);
        EXPECT_TRUE(std::equal(e.begin() + 32, e.end(), data.begin() + long(at)));
        at += n;
    }
    EXPECT_EQ(m_M.m_Calls, std::vector<std::string>(3, "SendRawPacket"));
    m_M.m_Rate = 0;
    EXPECT_EQ(ch.WriteRawData(data.data(), 100), KVAPI_E_NO_TSRATE);
    EXPECT_EQ(m_M.m_Entries.size(), 3u);
    m_M.m_Control = 1;
    m_M.m_Rate = 1000000;
    EXPECT_EQ(ch.WriteRawData(data.data(), 100), KVAPI_E_IDLE);
}

TEST_F(KvChannelIntTest, DetachSwitchesThePortOptionOffFirst)
{
    NwOutpChannelInt ch;
    EXPECT_EQ(ch.SetPortOption(true), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    ASSERT_EQ(ch.SetPortOption(true), KVAPI_OK);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);
    EXPECT_EQ(m_M.m_Calls, (std::vector<std::string>{"SetPortOption 1", "SetPortOption 0"}));
    // Left off, a second attach and detach leave it alone.
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);
    EXPECT_EQ(m_M.m_Calls.size(), 2u);
}

TEST(KvFrameBufTrParsSectTest, InitTakesTheFormatWordsInTransferOrder)
{
    uint8_t buffer[4];
    KvFrameBufTrParsSect s(42);
    EXPECT_EQ(s.Init(7, buffer, 4, 30, 10, 20, 1, 2, 3), KVAPI_OK);
    EXPECT_EQ(s.m_Frame, 7);
    EXPECT_EQ(s.m_Buffer, buffer);
    EXPECT_EQ(s.m_Format[0], 10);
    EXPECT_EQ(s.m_Format[1], 20);
    EXPECT_EQ(s.m_Format[2], 30);
    EXPECT_EQ(s.m_Extra[2], 3);
    EXPECT_EQ(s.m_Value, 42);
}

namespace {

/// The extensions over the recording implementations of the public-channel tests.
class ChannelIntPassThroughTest : public PublicChannelTest
{
protected:
    template <class Channel>
    static std::vector<KVAPI_RESULT> RegisterCalls(Channel& ch, uint32_t& read)
    {
        return {ch.ReadRegister(0x40, read), ch.ReadRegisterField(0x44, 0xF0, 4, read),
                ch.WriteRegister(0x48, 0xABCD), ch.WriteRegisterField(0x4C, 0x0F00, 8, 5),
                ch.SetLoopBackMode(1)};
    }
    const std::vector<std::string> m_RegisterLog = {
        "ReadRegister 64", "ReadRegisterField 68 240 4", "WriteRegister 72 43981",
        "WriteRegisterField 76 3840 8 5", "SetLoopBackMode 1"};
};

} // namespace

// Each call reaches the implementation with its arguments and answers its result, outside
// the usage guard; without an implementation it answers KVAPI_E_NOT_ATTACHED.
TEST_F(ChannelIntPassThroughTest, InputCallsReachTheImplementationUnchanged)
{
    Card({CAP_INPUT, CAP_SPI});
    uint8_t data[8] = {};
    uint32_t read = 0;
    KvInpChannelInt ch;
    for (KVAPI_RESULT r : RegisterCalls(ch, read))
        EXPECT_EQ(r, KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(ch.WriteLoopBackData(data, 8), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1, true), KVAPI_OK);
    m_Rec.Take();
    m_Rec.m_Record = data;
    m_Rec.m_Value = 0x1234;
    m_Rec.m_Result = KVAPI_E_NOT_SUPPORTED;
    for (KVAPI_RESULT r : RegisterCalls(ch, read))
        EXPECT_EQ(r, KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.WriteLoopBackData(data, 8), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(read, 0x1234u);
    auto want = m_RegisterLog;
    want.push_back("WriteLoopBackData 1 8");
    EXPECT_EQ(m_Rec.Take(), want);
}

TEST_F(ChannelIntPassThroughTest, OutputCallsReachTheImplementationUnchanged)
{
    RecordOutputs();
    Card({CAP_OUTPUT, CAP_SPI}, IOCONFIG_OUTPUT);
    uint8_t data[8] = {};
    uint32_t read = 0;
    const volatile uint8_t cancel = 0;
    KvOutpChannelInt ch;
    for (KVAPI_RESULT r : RegisterCalls(ch, read))
        EXPECT_EQ(r, KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(ch.ReadLoopBackData(data, 8), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(ch.SetTxJitter(5, 2), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(ch.SetTxPacketDrop(1, 2, 3), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(ch.WriteCancellable(data, 8, &cancel), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(ch.Attach(&m_KvDevice, 1), KVAPI_OK);
    m_Rec.Take();
    m_Rec.m_Record = data;
    m_Rec.m_Value = 0x5678;
    m_Rec.m_Result = KVAPI_E_BUSY;
    for (KVAPI_RESULT r : RegisterCalls(ch, read))
        EXPECT_EQ(r, KVAPI_E_BUSY);
    EXPECT_EQ(ch.ReadLoopBackData(data, 8), KVAPI_E_BUSY);
    EXPECT_EQ(read, 0x5678u);
    auto want = m_RegisterLog;
    want.push_back("ReadLoopBackData 1 8");
    EXPECT_EQ(m_Rec.Take(), want);
    // An implementation without impairment emulation keeps the base's answer.
    EXPECT_EQ(ch.SetTxJitter(5, 2), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch.SetTxPacketDrop(1, 2, 3), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(m_Rec.Take().empty());
}
