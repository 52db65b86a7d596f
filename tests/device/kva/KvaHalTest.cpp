// The card HAL over a simulated classic card: attach and the register window, register
// access and its refusals, the receive and transmit data paths and the bounded waits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "support/KvaCardFixture.h"
#include "Xp/Wire/KvaRequests.h"
#include "sim/SimCdmac.h"

using namespace KvaTest;
using Kvapi::KvaHal;
namespace W = KvWire;

namespace {

// Yields the bytes the simulated card streams from a given byte offset. It calls the same
// generator as the receive source and the FIFO hook below, so a received buffer can be compared
// with the stream at whichever position it should start.
std::vector<uint8_t> Pattern(uint64_t offset, size_t count)
{
    std::vector<uint8_t> bytes(count);
    KvSim::SimStreamPattern(offset, bytes.data(), count);
    return bytes;
}

} // namespace

using KvaHalAttachTest = KvaCardTest;

// The RX property carries bit 16 on top of the block's offset, so the RX reads below succeed only
// if the upper bits are dropped before the window address is added.
TEST_F(KvaHalAttachTest, MapsTheWindowInTwoStepsAndLocatesTheBlocks)
{
    m_card.SetProperty("REGISTERS_RX", 0, 0x10000 + kRx);  // bits above 15 are not an offset
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);

    const auto maps = Sent(W::KvaMapRegs);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].m_in, Words({0, 1, 0, 0}));
    uint64_t mapped = 0;
    // Bytes 8 to 15 of a map request are the 64-bit address field. In the first request they are
    // words 2 and 3, both zero; the second must bring an address, yet the two requests together
    // leave one mapping on the card.
    std::memcpy(&mapped, maps[1].m_in.data() + 8, 8);
    EXPECT_NE(mapped, 0u);
    EXPECT_EQ(m_card.Mappings(), 1u);

    // Each block is the window plus its property's low 16 bits.
    m_card.Reg(kRx + 8) = 0xCAFE;
    m_card.Reg(kTx + 8) = 0xBEEF;
    m_card.Reg(8) = 0x1234;
    uint32_t v = 0;
    EXPECT_EQ(hal.ReadRxRegister(8, &v), KVAPI_OK);
    EXPECT_EQ(v, 0xCAFEu);
    EXPECT_EQ(hal.ReadTxRegister(8, &v), KVAPI_OK);
    EXPECT_EQ(v, 0xBEEFu);
    EXPECT_EQ(hal.ReadRegister(8, &v), KVAPI_OK);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(hal.DmaAlignment(), 16);

    // Detaching unmaps with a single request. A later register read is refused with the same code
    // as a block that was never located, so it never reaches the window that is gone.
    hal.DetachDevice();
    EXPECT_EQ(m_card.Mappings(), 0u);
    EXPECT_EQ(Sent(W::KvaUnmapRegs).size(), 1u);
    EXPECT_EQ(hal.ReadRegister(8, &v), KVAPI_E_NOT_SUPPORTED);
}

// Channel -1 attaches the whole device: the window is mapped and plain register access works, but
// no per-channel block is looked up, so the block accessors and the receive path have nothing to
// work on.
TEST_F(KvaHalAttachTest, WholeDeviceLocatesNoChannelBlock)
{
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, -1, 0), KVAPI_OK);
    uint32_t v = 0;
    EXPECT_EQ(hal.ReadRegister(0, &v), KVAPI_OK);
    // The accessors share one signature, so a list of member pointers covers the five blocks. The
    // value is not checked, just the refusal.
    for (auto read : {&KvaHal::ReadRxRegister, &KvaHal::ReadTxRegister, &KvaHal::ReadModRegister,
                      &KvaHal::ReadRfRegister, &KvaHal::ReadGpsRegister})
        EXPECT_EQ((hal.*read)(0, &v), KVAPI_E_NOT_SUPPORTED);
    uint8_t buffer[64];
    int count = 0;
    EXPECT_EQ(hal.RxRead(buffer, 64, &count), KVAPI_E_NOT_SUPPORTED);
    // Searching backwards from position 0 can match at position 0 alone, so this is a test that
    // the name does not begin with the prefix. The attach must not even ask for block offsets.
    for (const auto& q : m_card.m_propertyQueries)
        EXPECT_TRUE(q.m_name.rfind("REGISTERS_", 0) != 0) << q.m_name;
}

TEST_F(KvaHalAttachTest, DmaAlignmentFromBits)
{
    // The property is in bits, the result in bytes: 128 gives 16 and 64 gives 8. An absent
    // property, 0, and 4 bits, which is less than a whole byte, come out as 4. 0x10080 gives the
    // same 16 as 0x80, so bits above 15 do not count.
    const struct
    {
        int64_t m_bits;  // -1: property absent
        int m_bytes;
    } cases[] = {{128, 16}, {64, 8}, {-1, 4}, {4, 4}, {0, 4}, {0x10080, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_bits);
        if (c.m_bits < 0)
            m_card.RemoveProperty("DMA_MEM_ALIGNMENT", 0);
        else
            m_card.SetProperty("DMA_MEM_ALIGNMENT", 0, c.m_bits);
        // The HAL is made anew in each round and attached after the property is set, so no
        // alignment is carried over from the row before.
        KvaHal hal;
        ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
        EXPECT_EQ(hal.DmaAlignment(), c.m_bytes);
        // No alignment divides by zero: a transfer of one unit goes through.
        alignas(64) uint8_t buffer[64];
        int count = 0;
        EXPECT_EQ(hal.TxWrite(buffer, c.m_bytes, &count), KVAPI_OK);
        EXPECT_EQ(count, c.m_bytes);
    }
}

TEST_F(KvaHalAttachTest, MissingRequiredPropertyEndsTheAttach)
{
    for (const char* name : {"DMA_READ_UP_TO_LAST_BYTE", "PORT_COUNT"}) {
        SCOPED_TRACE(name);
        // Each name gets its own host and card, so the property removed in one round is back in
        // the next and each is shown to be required by itself. Port -1 in the removal addresses
        // the device-level property.
        KvSim::SimHost host;
        auto& card = KvSim::SimKvaCard::AddTo(host, 3);
        card.RemoveProperty(name, -1);
        KvaHal hal;
        EXPECT_EQ(hal.AttachDevice(3, 0, 0), KVAPI_E_NOT_FOUND);
    }
    KvaHal hal;
    EXPECT_EQ(hal.AttachDevice(7, 0, 0), KVAPI_E_NOT_FOUND);  // no such node
}

// The port count comes from the driver and must be checked before it is used as a loop bound. 1024
// is the largest count accepted here; 1025 and a negative count are refused.
TEST_F(KvaHalAttachTest, PortCountOutsideThePortModelEndsTheAttachBeforeThePortLoop)
{
    for (int64_t count : {int64_t(-1), int64_t(1025), int64_t(5000), int64_t(0x7FFFFFFF)}) {
        SCOPED_TRACE(count);
        m_card.SetProperty("PORT_COUNT", -1, count);
        // Queries of earlier rounds are dropped, so the count below belongs to this attach alone.
        m_card.m_propertyQueries.clear();
        KvaHal hal;
        EXPECT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_E_INVALID_SIZE);
        size_t portQueries = 0;
        // The comparison adds 0 or 1, which counts the queries by this name. The limit of 16
        // leaves room for a few queries outside a port loop, while one query per port would pass
        // it at a count of 1025.
        for (const auto& q : m_card.m_propertyQueries)
            portQueries += q.m_name == "CAP_MATRIX";
        EXPECT_LT(portQueries, 16u) << "no loop over the count";
    }
    m_card.SetProperty("PORT_COUNT", -1, 1024);
    KvaHal hal;
    EXPECT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
}

TEST_F(KvaHalAttachTest, ChannelHalSharesTheRegistersOnAClonedDescriptor)
{
    KvaHal device;
    ASSERT_EQ(device.AttachDevice(0, -1, 0), KVAPI_OK);
    std::unique_ptr<Kvapi::IKvHal> channel;
    ASSERT_EQ(device.CreateChannelHal(&channel, 0, 0), KVAPI_OK);
    // One mapping belongs to the device and one to the channel. Both show the same registers,
    // which is why a write through the channel is read back through the device below.
    EXPECT_EQ(m_card.Mappings(), 2u);

    ASSERT_EQ(channel->WriteRegister(0x40, 0x5A5A), KVAPI_OK);
    uint32_t v = 0;
    EXPECT_EQ(device.ReadRegister(0x40, &v), KVAPI_OK);
    EXPECT_EQ(v, 0x5A5Au);
    EXPECT_EQ(channel->WriteRxRegister(4, 7), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kRx + 4), 7u);

    // The channel's descriptor is another one than the device's.
    const auto maps = Sent(W::KvaMapRegs);
    // Each attach sends two map requests, so entries 0 and 1 are the device's and 2 and 3 the
    // channel's. Comparing 0 with 2 compares the descriptors of the two HALs.
    ASSERT_EQ(maps.size(), 4u);
    EXPECT_NE(maps[0].m_fd, maps[2].m_fd);

    // Destroying the channel HAL gives up its own mapping and descriptor. The device must go on
    // working, since channels can end before their parent.
    channel.reset();
    EXPECT_EQ(m_card.Mappings(), 1u);
    EXPECT_EQ(device.ReadRegister(0x40, &v), KVAPI_OK);  // the parent keeps its window
}

TEST_F(KvaHalAttachTest, FailedChannelInitLeavesTheOutHalUntouched)
{
    KvaHal device;
    ASSERT_EQ(device.AttachDevice(0, -1, 0), KVAPI_OK);
    // The fault is added after the device has attached, so the map request it hits is the
    // channel's.
    m_host.AddFault({.m_code = W::KvaMapRegs, .m_status = KvWire::DRV_E_OUT_OF_RESOURCES});
    // The out pointer starts with an unrelated HAL in it. A failing call that reset or replaced
    // the pointer would show in the comparison, which an empty pointer could not reveal for a
    // reset.
    std::unique_ptr<Kvapi::IKvHal> channel = std::make_unique<KvaHal>();
    const Kvapi::IKvHal* before = channel.get();
    EXPECT_NE(device.CreateChannelHal(&channel, 0, 0), KVAPI_OK);
    EXPECT_EQ(channel.get(), before);
    EXPECT_EQ(m_card.Mappings(), 1u);
}

// When the driver has already mapped the window, the answer to the first request is enough and the
// second step is left out: one map request instead of two, with the RX block still found at its
// offset.
TEST_F(KvaHalAttachTest, PremappedWindowIsTakenWithoutMapping)
{
    m_card.Config().m_premapped = true;
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    EXPECT_EQ(Sent(W::KvaMapRegs).size(), 1u);
    m_card.Reg(kRx) = 42;
    uint32_t v = 0;
    EXPECT_EQ(hal.ReadRxRegister(0, &v), KVAPI_OK);
    EXPECT_EQ(v, 42u);
}

// The 32-bit address is widened as a signed number. With bit 31 set the upper half fills with
// ones, so 0x80000000 becomes 0xFFFFFFFF80000000; 0x7FFFF000 has that bit clear and keeps a zero
// upper half.
TEST(KvaHalWire, MapAddressWidensWithItsSign)
{
    const struct
    {
        uint32_t m_address;
        uint64_t m_field;
    } cases[] = {{0x7FFFF000u, 0x7FFFF000u},
                 {0x80000000u, 0xFFFFFFFF80000000ull},
                 {0xF7FF0000u, 0xFFFFFFFFF7FF0000ull},
                 {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(KvaHal::MapAddressField(c.m_address), c.m_field) << std::hex << c.m_address;
}

// --- registers ------------------------------------------------------------------------------

using KvaHalRegisterTest = KvaCardTest;

TEST_F(KvaHalRegisterTest, RefusesBadBlocksAndOffsetsWithoutTouchingTheWindow)
{
    // The property is removed before the attach, because the attach is what locates the blocks.
    // Both the plain and the masked write to MOD must then be refused.
    m_card.RemoveProperty("REGISTERS_MOD", 0);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    const uint32_t size = m_card.Config().m_windowSize;
    // Offsets are relative to their block, but the bound is the window's end: in the RX block,
    // size - kRx lands exactly on size, the first byte outside. Offsets 2 and 6 are not multiples
    // of 4, and size - 4 is the last word that may be written.
    const struct
    {
        const char* m_what;
        std::function<KVAPI_RESULT()> m_call;
        KVAPI_RESULT m_want;
    } cases[] = {
        {"never located", [&] { return hal.WriteModRegister(0, 1); }, KVAPI_E_NOT_SUPPORTED},
        {"field of block never located", [&] { return hal.WriteModRegisterMasked(0, 1, 0, 1); },
         KVAPI_E_NOT_SUPPORTED},
        {"unaligned", [&] { return hal.WriteRegister(2, 1); }, KVAPI_E_INVALID_ARG},
        {"negative", [&] { return hal.WriteRegister(-4, 1); }, KVAPI_E_INVALID_ARG},
        {"last word + 1", [&] { return hal.WriteRegister(int(size), 1); }, KVAPI_E_INVALID_ARG},
        {"block end beyond window", [&] { return hal.WriteRxRegister(int(size) - kRx, 1); },
         KVAPI_E_INVALID_ARG},
        {"masked unaligned", [&] { return hal.WriteRxRegisterMasked(6, 0xF, 0, 1); },
         KVAPI_E_INVALID_ARG},
        {"last word", [&] { return hal.WriteRegister(int(size) - 4, 0); }, KVAPI_OK},
    };
    // A snapshot of the window proves that refused writes changed nothing. The one accepted row
    // stores 0, so the comparison also relies on the last word being 0 beforehand.
    std::vector<uint8_t> before(m_card.Window(), m_card.Window() + size);
    for (const auto& c : cases)
        EXPECT_EQ(c.m_call(), c.m_want) << c.m_what;
    EXPECT_EQ(std::memcmp(before.data(), m_card.Window(), size), 0);
}

// The value is shifted, then masked: 0x1F5 << 8 is 0x1F500, of which mask 0xF00 keeps 0x500. The
// bits outside the mask stay, so 0xFFFF00FF becomes 0xFFFF05FF, and reading the field back gives
// 5.
TEST_F(KvaHalRegisterTest, FieldWriteKeepsTheNeighbours)
{
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    m_card.Reg(kTx + 12) = 0xFFFF00FFu;
    // A value wider than its field is cut to the field.
    ASSERT_EQ(hal.WriteTxRegisterMasked(12, 0xF00, 8, 0x1F5), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kTx + 12), 0xFFFF05FFu);
    uint32_t v = 0;
    ASSERT_EQ(hal.ReadTxRegisterField(12, 0xF00, 8, &v), KVAPI_OK);
    EXPECT_EQ(v, 5u);
    // The shift counts modulo 32.
    ASSERT_EQ(hal.ReadTxRegisterField(12, 0xF00, 40, &v), KVAPI_OK);
    EXPECT_EQ(v, 5u);
}

// The 64-bit count is put together from two registers that cannot be read at once. Word 12 is read
// twice; a second reading below the first means it wrapped. In the second row 3 follows
// 0xFFFFFFF0, so the high word is taken afresh as 8 and paired with 3, not with the old 7.
TEST_F(KvaHalRegisterTest, ReferenceClockPairsTheHighWordWithTheRightLowReading)
{
    const struct
    {
        std::vector<uint32_t> m_lows;  // successive readings of word 12
        std::vector<uint32_t> m_highs; // successive readings of word 24
        uint64_t m_want;
    } cases[] = {
        {{5, 5}, {0xFFC00001u}, (1ull << 32) | 5},           // bits 22-31 ignored
        {{0xFFFFFFF0u, 3}, {7, 8}, (8ull << 32) | 3},        // wrapped: fresh high word
        {{10, 11}, {2, 99}, (2ull << 32) | 10},              // no wrap: first readings
    };
    for (const auto& c : cases) {
        // The clock words are fed through the virtual ReadRegister, so this HAL needs no attach.
        // Other offsets fall through to the base class.
        class ClockHal : public KvaHal
        {
        public:
            std::vector<uint32_t> m_lows, m_highs;
            size_t m_l = 0, m_h = 0;
            KVAPI_RESULT ReadRegister(int offset, uint32_t* value) override
            {
                if (offset == 12)
                    *value = m_lows[std::min(m_l++, m_lows.size() - 1)];
                else if (offset == 24)
                    *value = m_highs[std::min(m_h++, m_highs.size() - 1)];
                else
                    return KvaHal::ReadRegister(offset, value);
                return KVAPI_OK;
            }
        } hal;
        hal.m_lows = c.m_lows;
        hal.m_highs = c.m_highs;
        uint64_t ticks = 0;
        ASSERT_EQ(hal.GetRefClkCnt64(&ticks), KVAPI_OK);
        EXPECT_EQ(ticks, c.m_want);
    }
}

// --- data path ------------------------------------------------------------------------------

class KvaHalDataTest : public KvaCardTest
{
protected:
    /// The FIFO holds `level` bytes; its data word continues the stream at `streamAt`.
    void Fifo(ReactiveKvaHal& hal, uint32_t level, uint64_t streamAt)
    {
        m_fifoNext = streamAt;
        // The level is captured by value and does not sink as words are taken, while the stream
        // position lives in the fixture and moves on. Returning true marks an offset the hook has
        // answered.
        hal.m_rxRead = [this, level](int offset, uint32_t* value) {
            if (offset == 24) {
                *value = level;
                return true;
            }
            if (offset == 64) {
                // Each read of the data word hands out the next four stream bytes in memory order
                // and is counted, so a test can tell how many words were taken directly.
                KvSim::SimStreamPattern(m_fifoNext, reinterpret_cast<uint8_t*>(value), 4);
                m_fifoNext += 4;
                ++m_fifoReads;
                return true;
            }
            return false;
        };
    }
    uint64_t m_fifoNext = 0;
    int m_fifoReads = 0;
};

TEST_F(KvaHalDataTest, RxReadSplitsDmaAndDirectTailByFifoLevel)
{
    // DMA may take the full length when the FIFO holds at least 40 bytes more than asked. At 1039
    // for 1000 it does not, so 960 bytes go by DMA and the last 40 as ten words. With 34 bytes,
    // eight words cover 32 and a ninth supplies the remaining 2.
    const struct
    {
        uint32_t m_level;
        int m_length;
        uint32_t m_dmaLength;  // 0: no DMA request
        int m_direct;          // FIFO word reads
    } cases[] = {
        {1039, 1000, 960, 10},  // one byte short of length + 40: the tail is read directly
        {1040, 1000, 1000, 0},  // enough: all by DMA
        {40, 32, 0, 8},         // shorter than the tail: everything directly, no DMA
        {34, 34, 0, 9},         // not a word multiple: the last word carries 2 bytes
    };
    // 64 bits make an alignment of 8 bytes. A DMA length of 1000 is a multiple of 8 but not of 16,
    // so the second row needs this smaller alignment.
    m_card.SetProperty("DMA_MEM_ALIGNMENT", 0, 64);
    // Every DMA read starts the stream anew; the FIFO word continues it after the DMA part.
    m_card.SetRxSource(0, [](uint64_t, uint8_t* bytes, size_t n) {
        KvSim::SimStreamPattern(0, bytes, n);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_length);
        ReactiveKvaHal hal;
        ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
        m_host.ClearRequests();
        m_fifoReads = 0;
        // The FIFO resumes the stream where the DMA part ends: at 960 in the first row, at 0 where
        // there is no DMA. A gap or overlap between the two parts would break the comparison with
        // the pattern.
        Fifo(hal, c.m_level, c.m_dmaLength);
        alignas(16) uint8_t buffer[1024 + 8];
        // The filler marks bytes nobody wrote; the one just behind the requested length must
        // survive.
        std::memset(buffer, 0xEE, sizeof buffer);
        int count = -1;
        ASSERT_EQ(hal.RxRead(buffer, c.m_length, &count), KVAPI_OK);
        EXPECT_EQ(count, c.m_length);
        const auto reads = Sent(W::KvaDmaRead);
        if (c.m_dmaLength == 0) {
            EXPECT_TRUE(reads.empty());
        } else {
            ASSERT_EQ(reads.size(), 1u);
            uint32_t length = 0;
            std::memcpy(&length, reads[0].m_in.data() + 16, 4);
            EXPECT_EQ(length, c.m_dmaLength);
        }
        EXPECT_EQ(m_fifoReads, c.m_direct);
        // DMA part and direct tail together are the stream, byte for byte.
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.m_length), Pattern(0, size_t(c.m_length)));
        EXPECT_EQ(buffer[c.m_length], 0xEE);
    }
}

// 38 bytes are nine words and half of a tenth. The tenth word has to be read whole from the FIFO
// but stored in part, so bytes 38 and 39 keep the filler.
TEST_F(KvaHalDataTest, DirectReadStoresExactlyCountBytes)
{
    ReactiveKvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    Fifo(hal, 64, 0);
    uint8_t buffer[48];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(hal.RxReadDirect(buffer, 38), KVAPI_OK);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 38), Pattern(0, 38));
    EXPECT_EQ(buffer[38], 0xEE);
    EXPECT_EQ(buffer[39], 0xEE);
}

// The level stays at 8 while 40 bytes are wanted. The wait ends by itself, and no data word is
// taken from the FIFO on the way to the timeout.
TEST_F(KvaHalDataTest, DirectReadOfAFifoThatNeverFillsTimesOut)
{
    ReactiveKvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    Fifo(hal, 8, 0);
    uint8_t buffer[40];
    EXPECT_EQ(hal.RxReadDirect(buffer, 40), KVAPI_E_TIMEOUT);
    EXPECT_EQ(m_fifoReads, 0);
}

TEST_F(KvaHalDataTest, TransfersCheckAlignmentBeforeAnyRequest)
{
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    m_host.ClearRequests();
    alignas(16) uint8_t buffer[256];
    int count = -1;
    // A length of zero succeeds with a count of 0 and sends no request. The calls after it each
    // break one rule: an address 8 past a 16-byte boundary, or a size of 100, which is 6 * 16 + 4.
    EXPECT_EQ(hal.TxWrite(buffer, 0, &count), KVAPI_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(hal.TxWrite(buffer + 8, 16, &count), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(hal.TxWrite(buffer, 100, &count), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(hal.DmaRead(buffer + 8, 16, &count), KVAPI_E_INVALID_BUF);
    EXPECT_TRUE(m_host.Requests().empty());

    // Multiplying by 7 modulo 256 gives 256 different byte values, so swapped, shifted or repeated
    // blocks would be noticed.
    for (size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = uint8_t(i * 7);
    ASSERT_EQ(hal.TxWrite(buffer, 256, &count), KVAPI_OK);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(m_card.m_sent[0], std::vector<uint8_t>(buffer, buffer + 256));
}

// On a matrix port the count comes from word 52 of the DMA block and not from the requested
// length: 64 bytes are asked for and 48 reported.
TEST_F(KvaHalDataTest, MatrixPortCountsFromTheDmaWord)
{
    m_card.SetProperty("CAP_MATRIX", 0, 1);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    m_card.Reg(kDma + 52) = 48;
    alignas(16) uint8_t buffer[64];
    int count = 0;
    ASSERT_EQ(hal.DmaRead(buffer, 64, &count), KVAPI_OK);
    EXPECT_EQ(count, 48);
}

TEST_F(KvaHalDataTest, AsiFifoTransfersCarryTheirKindAndMoveWholeBlocks)
{
    m_card.SetProperty("CAP_MATRIX", 0, 1);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    // The count word is set to 48 as a counter-check: had the FIFO read taken its size from there,
    // as DmaRead does on a matrix port, size would not stay 64.
    m_card.Reg(kDma + 52) = 48;
    m_host.ClearRequests();
    alignas(16) uint8_t buffer[64];
    for (size_t i = 0; i < sizeof buffer; ++i)
        buffer[i] = uint8_t(i * 5);
    // A copy is kept because the FIFO read below reuses the same buffer.
    const std::vector<uint8_t> written(buffer, buffer + 64);
    int size = 64;
    ASSERT_EQ(hal.FifoDmaWrite(buffer, &size), KVAPI_OK);
    EXPECT_EQ(m_card.m_sent[0], written);
    ASSERT_EQ(hal.FifoDmaRead(buffer, &size), KVAPI_OK);
    // The driver's count word of a matrix port is not a FIFO transfer's size.
    EXPECT_EQ(size, 64);
    // Both directions use one request layout and differ in code and kind: 6 for the write, 5 for
    // the read.
    for (const auto& [code, kind] : {std::pair{uint32_t(W::KvaTxWrite), 6u}, std::pair{uint32_t(W::KvaDmaRead), 5u}}) {
        const auto sent = Sent(code);
        ASSERT_EQ(sent.size(), 1u);
        W::KvaTransfer request{};
        ASSERT_GE(sent[0].m_in.size(), sizeof request);
        std::memcpy(&request, sent[0].m_in.data(), sizeof request);
        EXPECT_EQ(request.m_kind, kind);
        EXPECT_EQ(request.m_caller, -1);
        EXPECT_EQ(request.m_length, 64u);
    }
    int bad = 100;
    EXPECT_EQ(hal.FifoDmaRead(buffer, &bad), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(hal.FifoDmaWrite(buffer, nullptr), KVAPI_E_INVALID_ARG);
}

// --- waits that the hardware may never end --------------------------------------------------

TEST_F(KvaCardTest, BusyWaitsAreBounded)
{
    ReactiveKvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    // Word 4 of the SPI block reads 1 and so reports busy on each poll. The loops have to give up
    // by themselves.
    hal.m_spiRead = [](int offset, uint32_t* value) {
        *value = offset == 4 ? 1u : 0u;  // busy for ever
        return true;
    };
    int values[4] = {};
    std::pair<int, int> pairs[2] = {};
    // The MOD block's ready bits stay clear in plain memory.
    EXPECT_EQ(hal.SpiWriteCmd0(0x12345678), KVAPI_E_TIMEOUT);
    EXPECT_EQ(hal.SpiLatch(), KVAPI_E_TIMEOUT);
    EXPECT_EQ(hal.GetModCoefTable(1, values, 4), KVAPI_E_TIMEOUT);
    EXPECT_EQ(hal.SetModCoefTable(1, values, 4), KVAPI_E_TIMEOUT);
    EXPECT_EQ(hal.GetModFilterCoefs(pairs, 2), KVAPI_E_TIMEOUT);
    EXPECT_EQ(hal.SetModFilterCoefs(pairs, 2), KVAPI_E_TIMEOUT);
    // The registers behind the waits are still 0: a wait that times out must end the operation
    // before it writes its data.
    EXPECT_EQ(m_card.Reg(kMod + 76), 0u);
    EXPECT_EQ(m_card.Reg(kSpi + 8), 0u);
}

TEST_F(KvaCardTest, SpiWriteSendsCommandThenBytesMostSignificantFirst)
{
    ReactiveKvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    m_card.Reg(kSpi + 8) = 0xABCD0000u;
    std::vector<uint32_t> written;
    // Writes to word 8 are logged on their way to the register, which keeps the order of the
    // bytes; the register alone would show just the last one.
    class SpiHal : public ReactiveKvaHal
    {
    public:
        std::vector<uint32_t>* m_log = nullptr;

    protected:
        KVAPI_RESULT WriteSpiRegister(int offset, uint32_t value) override
        {
            if (offset == 8)
                m_log->push_back(value);
            return ReactiveKvaHal::WriteSpiRegister(offset, value);
        }
    } spi;
    spi.m_log = &written;
    ASSERT_EQ(spi.AttachDevice(0, 0, 0), KVAPI_OK);
    ASSERT_EQ(spi.SpiWrite(1, 0x123456, 3), KVAPI_OK);
    // The upper half 0xABCD is carried along in each write. Command 1 goes first, then 0x123456 as
    // 0x12, 0x34 and 0x56.
    EXPECT_EQ(written, (std::vector<uint32_t>{0xABCD0001u, 0xABCD0012u, 0xABCD0034u, 0xABCD0056u}));
    // A 32-bit value has at most four bytes. The refusal comes before the command is sent, so the
    // log stays at four entries.
    EXPECT_EQ(spi.SpiWrite(1, 0, 5), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(written.size(), 4u);
}

TEST_F(KvaCardTest, ChannelOperationsGoThroughTheBlockSlots)
{
    class SpiHal : public ReactiveKvaHal
    {
    public:
        std::vector<uint32_t> m_log;

    protected:
        KVAPI_RESULT WriteSpiRegister(int offset, uint32_t value) override
        {
            if (offset == 8)
                m_log.push_back(value & 0xFF);
            return ReactiveKvaHal::WriteSpiRegister(offset, value);
        }
    } hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);

    // The clock synthesiser: commands 0, 1 and 4 with their bytes, then the latch.
    EXPECT_EQ(hal.SetSpiClkCtrl1(0x1000000), KVAPI_E_INVALID_ARG);  // three bytes only
    EXPECT_TRUE(hal.m_log.empty());
    ASSERT_EQ(hal.SetSpiClkCtrl0(514), KVAPI_OK);
    ASSERT_EQ(hal.SetSpiClkCtrl1(116), KVAPI_OK);
    ASSERT_EQ(hal.SetSpiClkNco(0x12345678), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kSpi) & 8, 0u);
    ASSERT_EQ(hal.ApplySpiClk(), KVAPI_OK);
    // 514 is 0x00000202 and goes out as 0, 0, 2, 2 behind command 0. Command 1 carries three
    // bytes, 0, 0 and 116, and command 4 the four bytes of 0x12345678.
    EXPECT_EQ(hal.m_log, (std::vector<uint32_t>{0, 0, 0, 2, 2, 1, 0, 0, 116, 4, 0x12, 0x34,
                                                0x56, 0x78}));
    EXPECT_NE(m_card.Reg(kSpi) & 8, 0u);

    // Link status: packet code, clock, then lock, rate and inversion of RX word 8.
    m_card.Reg(kRx + 8) = 2 | 1u << 14 | 1u << 15 | 1u << 17;
    // The slots start at 9, a value none of the expected results has, so an output that was not
    // written would stand out.
    int status[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(hal.GetRxLinkStatus(&status[0], &status[1], &status[2], &status[3], &status[4],
                                  &status[5]),
              KVAPI_OK);
    EXPECT_EQ(std::vector<int>(status, status + 6), (std::vector<int>{2, -1, 1, 1, 0, 1}));

    // SDI modes are the format flags; the receive loop-back switch is the bit the
    // loop-back write checks; the transmit LED is the TX word 4 state.
    int mode = 0, stuffing = 0;
    ASSERT_EQ(hal.SetSdiRxMode(0x1200), KVAPI_OK);
    ASSERT_EQ(hal.GetSdiRxMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 0x1200);
    ASSERT_EQ(hal.SetSdiTxMode(0x1200, 1), KVAPI_OK);
    ASSERT_EQ(hal.GetSdiTxMode(&mode, &stuffing), KVAPI_OK);
    EXPECT_EQ(std::make_pair(mode, stuffing), std::make_pair(0x1200, 1));
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(hal.RxLoopbackWrite(data, 4), KVAPI_E_NO_LOOPBACK);
    ASSERT_EQ(hal.SetRxLoopback(1), KVAPI_OK);
    EXPECT_NE(m_card.Reg(kRx + 28) & 0x100, 0u);
    // With the switch on, the loop-back refusal must be gone; whether the write then succeeds is
    // left open.
    EXPECT_NE(hal.RxLoopbackWrite(data, 4), KVAPI_E_NO_LOOPBACK);
    ASSERT_EQ(hal.SetRxLoopback(0), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kRx + 28) & 0x100, 0u);
    ASSERT_EQ(hal.TxLedControl(1), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kTx + 4) >> 19 & 7, 3u);
}

TEST_F(KvaCardTest, FrontEndBlocksAtTheirOffsetInTheWindow)
{
    // Four offsets for blocks the fixture's other tests do not use, set as properties before the
    // attach so that it can find them.
    constexpr int kAdc = 0x800, kIqd = 0x900, kRpm = 0xA00, kSrc = 0xB00;
    m_card.SetProperty("REGISTERS_ADC", 0, kAdc);
    m_card.SetProperty("REGISTERS_IQD", 0, kIqd);
    m_card.SetProperty("REGISTERS_RPM", 0, 0x30000 + kRpm);
    m_card.SetProperty("REGISTERS_SRC", 0, kSrc);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    const int coefs[] = {7, -1};
    // Each row presets one register, makes the call and checks the same register. Values are cut
    // to their fields: 0x1AB goes into bits 16 to 23 as 0xAB, and 0x13 shifted by 20 leaves
    // 0x300000. The two coefficients go to one word, so the last, -1, remains.
    const struct
    {
        const char* m_what;
        int m_offset;
        uint32_t m_before;
        std::function<KVAPI_RESULT()> m_call;
        uint32_t m_after;
    } cases[] = {
        {"ADC bit 12", kAdc, 0x1, [&] { return hal.SetAdcCtrlBit12(1); }, 0x1001},
        {"ADC bit 8 of 3", kAdc, 0, [&] { return hal.SetAdcCtrlBit8(3); }, 0x100},
        {"ADC 12 high", kAdc + 12, 0xFF00FF11u, [&] { return hal.SetAdcParam12Hi(0x1AB); },
         0xFFABFF11u},
        {"ADC 40", kAdc + 40, 0, [&] { return hal.SetAdcParam40(-2); }, 0xFFFFFFFEu},
        {"ADC chip value", kAdc + 52, 0xAB00, [&] { return hal.AdcChipWrite(0x12, 0x34); }, 0xAB34},
        {"ADC chip register", kAdc + 48, 0, [&] { return hal.AdcChipWrite(0x12, 0x34); }, 0x12},
        {"IQD coefficients", kIqd + 20, 0, [&] { return hal.LoadIqdCoefs(coefs, 2); }, 0xFFFFFFFFu},
        {"IQD load flags", kIqd + 16, 0x7F, [&] { return hal.LoadIqdCoefs(coefs, 2); }, 0x7},
        {"IQD 8", kIqd + 8, 0, [&] { return hal.SetIqdParam8(0x12345); }, 0x12345},
        {"RPM 24 (offset's low 16 bits)", kRpm, 0x00FFFFFF, [&] { return hal.SetRpmField24(0x5A); },
         0x5AFFFFFFu},
        {"RPM 20", kRpm, 0, [&] { return hal.SetRpmField20(0x13); }, 0x300000},
        {"SRC enable", kSrc, 0x10, [&] { return hal.SetSrcEnable(1); }, 0x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_what);
        // Rows share the card and some share a register, so the start value is set each time and
        // no row depends on the one before.
        m_card.Reg(uint32_t(c.m_offset)) = c.m_before;
        EXPECT_EQ(c.m_call(), KVAPI_OK);
        EXPECT_EQ(m_card.Reg(uint32_t(c.m_offset)), c.m_after);
    }
    // The upper half of the word is the result: 0x00AB00CD gives 0xAB.
    m_card.Reg(kRpm + 4) = 0x00AB00CD;
    int value = 0;
    EXPECT_EQ(hal.GetRpmStatusHi(&value), KVAPI_OK);
    EXPECT_EQ(value, 0xAB);
    // A chip write waits for the busy bit, within bounds.
    m_card.Reg(kAdc + 48) = 1u << 8;
    EXPECT_EQ(hal.AdcChipWrite(1, 2), KVAPI_E_TIMEOUT);
    // The chip register still holds just the busy bit, so the timed-out write did not put its
    // register number there.
    EXPECT_EQ(m_card.Reg(kAdc + 48), 1u << 8);

    // A card without the blocks.
    KvSim::SimHost host;
    KvSim::SimKvaCard::AddTo(host, 1);
    KvaHal plain;
    ASSERT_EQ(plain.AttachDevice(1, 0, 0), KVAPI_OK);
    EXPECT_EQ(plain.SetAdcParam16(1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(plain.GetRpmStatusLo(&value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(plain.SetSrcParam16(1), KVAPI_E_NOT_SUPPORTED);
}
