// Channels on a simulated classic card, through the card family's HAL, its DMA and its
// shared buffer: port 0 is an SPI output cabled to port 1, an SPI input that can also be
// served by the memoryless receiver. The last tests go through the public channel objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Channel/Ts/MemlessTsInpChannel.h"
#include "Channel/Ts/SpiInpChannel.h"
#include "Channel/Ts/SpiOutpChannel.h"
#include "Device/Core/KvEventWatcherRegistry.h"
#include "Device/Kva/KvaDevice.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "KvRef.h"
#include "PublicChannelFixture.h"
#include "SdiFrames.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

using namespace Kvapi;

namespace {

constexpr int kOut = 0;
constexpr int kIn = 1;
constexpr int kMiB = 1 << 20;
// Register blocks of the two ports in the card's window.
constexpr int kOutTx = 0x100, kOutSpi = 0x400, kInRx = 0x1200, kInDma = 0x1300;

class ClassicCardTest : public ::testing::Test
{
protected:
    ClassicCardTest() : m_card(KvSim::SimKvaCard::AddTo(m_host, 0, Config()))
    {
        const int64_t serial = 2175000123;
        m_card.SetInfo32(16, 2175);
        std::memcpy(m_card.Config().m_info.data() + 40, &serial, 8);
        m_card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        m_card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_card.SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 1);
        m_card.SetProperty("PORT_COUNT", -1, 2);
        m_card.SetProperty("REGISTERS_TX", kOut, kOutTx);
        m_card.SetProperty("REGISTERS_SPI", kOut, kOutSpi);
        m_card.SetProperty("REGISTERS_RX", kIn, kInRx);
        m_card.SetProperty("REGISTERS_DMA", kIn, kInDma);
        for (const int port : {kOut, kIn}) {
            m_card.SetProperty("CAP_SPI", port, 1);
            m_card.SetIoConfig(port, "IOSTD", "SPI");
            m_card.SetIoConfig(port, "SPIMODE", "SPIFIXEDCLK");
            m_card.SetIoConfig(port, "SPISTD", "SPILVDS1");
        }
        m_card.SetProperty("CAP_OUTPUT", kOut, 1);
        m_card.SetProperty("CAP_SPICLKINT", kOut, 1);
        m_card.SetIoConfig(kOut, "IODIR", "OUTPUT");
        m_card.SetIoConfig(kOut, "TSRATESEL", "INTTSRATE");
        m_card.SetIoConfig(kOut, "SPICLKSEL", "SPICLKINT");
        m_card.SetProperty("CAP_INPUT", kIn, 1);
        m_card.SetIoConfig(kIn, "IODIR", "INPUT");
        m_card.Cable(kOut, kIn);
        OpenDevice();
    }

    /// Opens the card again, so that capabilities set since are read.
    void OpenDevice()
    {
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        EXPECT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0,
                                    &typeCounter, -1, false),
                  KVAPI_OK);
        m_device = KvRef<Device>(device);
    }

    static KvSim::SimKvaCardConfig Config()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }

    void AttachSpi(SpiOutpChannel& out, SpiInpChannel& in, bool exclusive)
    {
        ASSERT_NE(m_device.Get(), nullptr);
        ASSERT_EQ(out.Attach(m_device.Get()), KVAPI_OK);
        ASSERT_EQ(in.Attach(m_device.Get(), exclusive), KVAPI_OK);
    }

    /// Clock detect and lock of the input's link status.
    std::pair<int, int> Link(SpiInpChannel& in)
    {
        int size = -1, invalid = -1, clock = -1, lock = -1, rateOk = -1, inversion = -1;
        EXPECT_EQ(in.GetStatus(&size, &invalid, &clock, &lock, &rateOk, &inversion), KVAPI_OK);
        return {clock, lock};
    }

    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
    KvRef<Device> m_device;
};

// A counting pattern of 32-bit words, starting at a word index.
std::vector<uint32_t> Counting(size_t words, uint32_t first)
{
    std::vector<uint32_t> v(words);
    for (size_t i = 0; i < words; i++)
        v[i] = first + uint32_t(i);
    return v;
}

TEST_F(ClassicCardTest, TransportStreamReturnsByteExactThroughTheCable)
{
    SpiOutpChannel out(kOut);
    SpiInpChannel in(kIn);
    ASSERT_NO_FATAL_FAILURE(AttachSpi(out, in, true));

    // The SPI clock goes through the card's SPI block: the NCO increment is the last
    // command the block got before its latch.
    ASSERT_EQ(out.SetSpiClock(27000000), KVAPI_OK);
    int clock = 0;
    ASSERT_EQ(out.GetSpiClock(&clock), KVAPI_OK);
    EXPECT_EQ(clock, 27000000);
    EXPECT_EQ(m_card.Reg(kOutSpi + 8) & 0xFF, 306783378u & 0xFF);
    EXPECT_NE(m_card.Reg(kOutSpi) & 8, 0u);

    ASSERT_EQ(in.SetRxMode(17), KVAPI_OK);
    int mode = 0;
    ASSERT_EQ(in.GetRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 17);
    ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);
    ASSERT_EQ(out.SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(Link(in), std::make_pair(1, 1));

    // 6 MiB written ahead of the reader by one chunk, read back in 1 MiB chunks.
    const int chunks = 6;
    const size_t words = kMiB / 4;
    std::vector<uint32_t> got(words);
    for (int c = 0; c <= chunks; c++) {
        if (c < chunks) {
            const auto chunk = Counting(words, uint32_t(c * words));
            ASSERT_EQ(out.Write(reinterpret_cast<const uint8_t*>(chunk.data()), kMiB, 0),
                      KVAPI_OK);
        }
        if (c == 0)
            continue;
        ASSERT_EQ(in.Read(reinterpret_cast<uint8_t*>(got.data()), kMiB), KVAPI_OK);
        ASSERT_EQ(got, Counting(words, uint32_t((c - 1) * words))) << "chunk " << c - 1;
    }
    EXPECT_EQ(m_card.RxFifoLoad(kIn), 0u);
    // Nothing more arrived: the next read ends with the driver's time-out.
    EXPECT_TRUE(KvapiFailed(in.Read(reinterpret_cast<uint8_t*>(got.data()), 4096)));
}

TEST_F(ClassicCardTest, SignalIsSeenOnlyByAMatchingInputWhileBothSidesRun)
{
    SpiOutpChannel out(kOut);
    SpiInpChannel in(kIn);
    ASSERT_NO_FATAL_FAILURE(AttachSpi(out, in, true));
    ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);
    const auto block = Counting(1024, 7);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());

    // Held output: the data wait in its FIFO and arrive once it sends.
    ASSERT_EQ(out.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(out.Write(bytes, 4096, 0), KVAPI_OK);
    int load = -1;
    ASSERT_EQ(out.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 4096);
    EXPECT_EQ(m_card.RxFifoLoad(kIn), 0u);
    ASSERT_EQ(out.SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(out.Write(bytes, 4096, 0), KVAPI_OK);
    ASSERT_EQ(in.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 8192);

    // An input configured for another standard sees no signal and receives nothing.
    ASSERT_EQ(in.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_ASI, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(Link(in), std::make_pair(0, 0));
    ASSERT_EQ(out.Write(bytes, 4096, 0), KVAPI_OK);
    EXPECT_EQ(m_card.RxFifoLoad(kIn), 8192u);
    ASSERT_EQ(in.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SPI, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(Link(in), std::make_pair(1, 1));

    // A stopped receiver loses what the output sends meanwhile.
    ASSERT_EQ(in.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(out.Write(bytes, 4096, 0), KVAPI_OK);
    EXPECT_EQ(m_card.RxFifoLoad(kIn), 8192u);

    std::vector<uint32_t> got(2048);
    ASSERT_EQ(in.Read(reinterpret_cast<uint8_t*>(got.data()), 8192), KVAPI_OK);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin()));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin() + 1024));
}

TEST_F(ClassicCardTest, ChannelsTakeDeviceEventsFromTheRegistry)
{
    ASSERT_NE(m_device.Get(), nullptr);
    KvEventWatcherRegistry& registry = KvEventWatcherRegistry::Instance();
    KvEventWatcher& global = registry.GlobalWatcher();
    const size_t globals = global.SubscriptionCount();
    const int64_t serial = m_device->Serial();
    {
        SpiOutpChannel out(kOut);
        SpiInpChannel in(kIn);
        ASSERT_NO_FATAL_FAILURE(AttachSpi(out, in, false));
        EXPECT_EQ(global.SubscriptionCount(), globals + 2);
        KvEventWatcher* watcher = registry.FindWatcher(serial, KV_EVENTS_DEVICE);
        ASSERT_NE(watcher, nullptr);
        EXPECT_EQ(watcher->SubscriptionCount(), 2u);

        KvEventArgs args;
        args.m_Serial = serial + 1;  // another device
        global.Dispatch(kChannelEventRemoval, args);
        EXPECT_EQ(in.CheckNotRemoved(), KVAPI_OK);
        args.m_Serial = serial;
        watcher->Dispatch(kChannelEventRemoval, args);  // not in the device mask
        EXPECT_EQ(in.CheckNotRemoved(), KVAPI_OK);
        watcher->Dispatch(kChannelEventPower, args);
        EXPECT_EQ(in.CheckNotRemoved(), KVAPI_E_EVENT_POWER);
        EXPECT_EQ(out.CheckNotRemoved(), KVAPI_E_EVENT_POWER);
        global.Dispatch(kChannelEventRemoval, args);
        EXPECT_EQ(in.CheckNotRemoved(), KVAPI_E_EVENT_REMOVAL);
        EXPECT_EQ(out.CheckNotRemoved(), KVAPI_E_EVENT_REMOVAL);

        // An attach that fails after subscribing leaves nothing behind once destroyed.
        auto wrong = std::make_unique<SpiInpChannel>(kOut);
        EXPECT_EQ(wrong->Attach(m_device.Get(), false), KVAPI_E_NO_KV_INPUT);
        wrong.reset();
        EXPECT_EQ(global.SubscriptionCount(), globals + 2);
        EXPECT_EQ(watcher->SubscriptionCount(), 2u);
    }
    EXPECT_EQ(global.SubscriptionCount(), globals);
    EXPECT_EQ(registry.FindWatcher(serial, KV_EVENTS_DEVICE), nullptr);
}

TEST_F(ClassicCardTest, MemorylessInputTakesRecordsFromTheSharedBufferOverItsWrap)
{
    ASSERT_NE(m_device.Get(), nullptr);
    constexpr int kRec = MemlessTsInpChannel::kRecordBytes;
    constexpr int kBufferRecords = MemlessTsInpChannel::kSharedBytes / kRec;
    MemlessTsInpChannel in(kIn);
    ASSERT_EQ(in.Attach(m_device.Get(), true), KVAPI_OK);
    ASSERT_EQ(in.SetRxMode(17), KVAPI_OK);
    ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);
    ASSERT_EQ(m_card.SharedBufferSize(kIn), size_t(MemlessTsInpChannel::kSharedBytes));

    // Records of 188-byte packets, each numbered in its bytes, written and read back in
    // steps until the driver's count has passed the buffer's end twice.
    const auto packet = [](int n, int j) { return uint8_t(n * 7 + j); };
    const int step = 4000;
    std::vector<uint8_t> records(size_t(step) * kRec), got(size_t(step) * 188);
    int n = 0;
    while (n < kBufferRecords * 5 / 2) {
        for (int i = 0; i < step; i++) {
            uint8_t* r = records.data() + size_t(i) * kRec;
            std::memset(r, 0, kRec);
            for (int j = 0; j < 188; j++)
                r[4 + j] = packet(n + i, j);
            r[208] = 0x58;  // a packet record, in sync
            r[209] = 188;
        }
        ASSERT_TRUE(m_card.MemlessWrite(kIn, records.data(), records.size()));
        ASSERT_EQ(in.Read(got.data(), int(got.size())), KVAPI_OK);
        for (int i = 0; i < step; i++)
            for (int j = 0; j < 188; j++)
                ASSERT_EQ(got[size_t(i) * 188 + j], packet(n + i, j)) << "packet " << n + i;
        n += step;
    }
    int load = -1;
    ASSERT_EQ(in.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);

    ASSERT_EQ(in.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(m_card.SharedBufferSize(kIn), 0u);
    EXPECT_FALSE(m_card.MemlessWrite(kIn, records.data(), kRec));
}

// The same card through the public objects: KvOutpChannel on port 1 (the SPI output),
// KvInpChannel on port 2 (the SPI input cabled to it).
class PublicClassicCardTest : public ClassicCardTest
{
protected:
    /// Opens the card with the input's extra capabilities and the ports' IO standard, then
    /// attaches both public channels, the input exclusively.
    void Open(const std::string& ioStd, const std::string& sub,
              std::initializer_list<const char*> inputCaps)
    {
        for (const char* cap : inputCaps)
            m_card.SetProperty(cap, kIn, 1);
        for (const int port : {kOut, kIn})
            m_card.SetIoConfig(port, "IOSTD", ioStd, sub);
        OpenDevice();
        ASSERT_NE(m_device.Get(), nullptr);
        m_public.Hold(m_device.Get());
        ASSERT_EQ(m_out.Attach(&m_public, kOut + 1), KVAPI_OK);
        ASSERT_EQ(m_in.Attach(&m_public, kIn + 1, true), KVAPI_OK);
    }

    void Start(int rxMode)
    {
        ASSERT_EQ(m_in.SetRxMode(rxMode), KVAPI_OK);
        ASSERT_EQ(m_in.SetRxControl(1), KVAPI_OK);
        ASSERT_EQ(m_out.SetTxControl(3), KVAPI_OK);
    }

    KVAPI_RESULT Send(const void* data, size_t bytes)
    {
        return m_out.Write(static_cast<const uint8_t*>(data), int(bytes), 0);
    }

    HoldingKvDevice m_public;
    // Declared after the device: the channels detach first.
    KvOutpChannel m_out;
    KvInpChannel m_in;
};

TEST_F(PublicClassicCardTest, TransportStreamReturnsByteExactThroughThePublicChannels)
{
    ASSERT_NO_FATAL_FAILURE(Open("SPI", "", {"CAP_TS"}));
    ASSERT_NO_FATAL_FAILURE(Start(17));

    // Per time-out, 4 MiB written by another thread in quarters while this one waits for
    // each whole 1 MiB chunk in the public read.
    const int chunks = 4;
    const size_t words = kMiB / 4;
    uint32_t first = 0;
    for (const int timeout : {-1, 2000}) {
        SCOPED_TRACE(timeout);
        std::thread writer([&, first] {
            const auto all = Counting(chunks * words, first);
            for (size_t at = 0; at < all.size(); at += words / 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_EQ(Send(all.data() + at, kMiB / 4), KVAPI_OK);
            }
        });
        std::vector<uint32_t> got(words);
        for (int c = 0; c < chunks; c++) {
            const KVAPI_RESULT r =
                m_in.Read(reinterpret_cast<uint8_t*>(got.data()), kMiB, timeout);
            EXPECT_EQ(r, KVAPI_OK) << "chunk " << c;
            if (r != KVAPI_OK)
                break;
            EXPECT_EQ(got, Counting(words, first + uint32_t(c * words))) << "chunk " << c;
        }
        writer.join();
        first += uint32_t(chunks * words);
    }
    int load = -1;
    ASSERT_EQ(m_in.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(load, 0);
    // Nothing more comes: a finite wait ends with the time-out, and data that arrive
    // later are read in order.
    std::vector<uint32_t> got(1024);
    EXPECT_EQ(m_in.Read(reinterpret_cast<uint8_t*>(got.data()), 4096, 50), KVAPI_E_TIMEOUT);
    const auto tail = Counting(1024, first);
    ASSERT_EQ(Send(tail.data(), 4096), KVAPI_OK);
    ASSERT_EQ(m_in.Read(reinterpret_cast<uint8_t*>(got.data()), 4096, 50), KVAPI_OK);
    EXPECT_EQ(got, tail);
}

TEST_F(PublicClassicCardTest, ReadFrameDeliversFixedAndCompressedSdiFrames)
{
    m_card.SetProperty("CAP_SPISDI", kOut, 1);
    m_card.SetProperty("CAP_SPIDVBMODE", kOut, 1);
    m_card.SetIoConfig(kOut, "SPIMODE", "SPIDVBMODE");
    ASSERT_NO_FATAL_FAILURE(Open("SPISDI", "SPI625I50", {"CAP_SPISDI", "CAP_HUFFMAN"}));
    ASSERT_NO_FATAL_FAILURE(Start(0x1100));

    // Fixed 625-line 8-bit frames; the second differs in one active-video sample.
    const std::vector<uint8_t> black = BlackFrame(true, 8);
    std::vector<uint8_t> marked = black;
    marked[1728 * 100 + 400] = 0x80;
    ASSERT_EQ(Send(black.data(), black.size()), KVAPI_OK);
    ASSERT_EQ(Send(marked.data(), marked.size()), KVAPI_OK);
    std::vector<uint32_t> frame(black.size() / 4 + 1000);
    for (const int timeout : {-1, 2000}) {
        const std::vector<uint8_t>& expected = timeout == -1 ? black : marked;
        int size = int(frame.size() * 4);
        ASSERT_EQ(m_in.ReadFrame(frame.data(), &size, timeout), KVAPI_OK);
        ASSERT_EQ(size, int(expected.size()));
        EXPECT_EQ(std::memcmp(frame.data(), expected.data(), expected.size()), 0) << timeout;
    }
    int size = int(frame.size() * 4);
    EXPECT_EQ(m_in.ReadFrame(frame.data(), &size, 50), KVAPI_E_TIMEOUT);
    EXPECT_EQ(size, 0);

    // Compressed frames of varying length, each a marker word and payload words that are
    // never markers, behind one another in the stream; the last one is ended by a marker
    // and followed by filler.
    ASSERT_EQ(m_in.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(m_in.ClearFifo(), KVAPI_OK);
    ASSERT_NO_FATAL_FAILURE(Start(0x1100 | 0x2000));
    constexpr uint32_t kMarker = 0xABC3FFFF;
    std::vector<std::vector<uint32_t>> frames;
    std::vector<uint32_t> stream;
    uint32_t v = 0;
    for (const int length : {40000, 70000, 25000}) {
        std::vector<uint32_t> f{kMarker};
        for (int i = 1; i < length; i++)
            f.push_back(++v & 0xFFFF);
        stream.insert(stream.end(), f.begin(), f.end());
        frames.push_back(std::move(f));
    }
    stream.push_back(kMarker);
    stream.resize(stream.size() + 10000, 0x1234);
    ASSERT_EQ(Send(stream.data(), stream.size() * 4), KVAPI_OK);
    // A buffer of 100000 words: the first frame comes with a read, the second partly from
    // the words carried over and partly from the next read, the third from the carry.
    std::vector<uint32_t> buffer(100000);
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        size = int(buffer.size() * 4);
        ASSERT_EQ(m_in.ReadFrame(buffer.data(), &size, i == 1 ? 2000 : -1), KVAPI_OK);
        ASSERT_EQ(size, int(frames[i].size() * 4));
        EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), buffer.begin()));
    }
}

} // namespace
