/*
 * Tests the register blocks of one USB modulator type, each built at its own base address over the
 * fixture's HAL. Some tests compare the exact order of register writes, since the chip or filter
 * behind the block depends on it; others check how a value is scaled, rounded or mapped into
 * register bits and back. Refused input is expected to leave the register, the caller's output or
 * the request log as it was. Where a block needs a reaction from the hardware, the test plants a
 * status bit or hooks the device's writes.
 */
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "Device/Kvu/Usb3ModBlocks.h"
#include "UsbFixture.h"

namespace KvSim {
namespace {

using namespace Kvapi;

class Usb3ModBlocksTest : public UsbFixture
{
protected:
    Usb3ModBlocksTest() : UsbFixture(742) {}
};

TEST_F(Usb3ModBlocksTest, DacStartUpIsTheChipWritesInOrder)
{
    Max5868Control dac(0x420, &m_hal);
    m_dev.m_writes.clear();
    ASSERT_EQ(dac.Init(), KVAPI_OK);
    // Pairs are chip register and value, in the order they must arrive; a register such as 0x01 is
    // written several times with different values, so comparing final contents would not be
    // enough. Registers 2 to 5 take the NCO word low byte first: 62, 1D, C2, 34 make 0x34C21D62.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x00, 0x0C}, {0x00, 0x04}, {0x01, 0xFC}, {0x01, 0xF4}, {0x01, 0xF0}, {0x02, 0x62},
        {0x03, 0x1D}, {0x04, 0xC2}, {0x05, 0x34}, {0x01, 0xF1}, {0x06, 0x01}, {0x07, 0x00},
        {0x50, 0x00}, {0x51, 0x01}, {0x00, 0x00}, {0x01, 0xFD}, {0x01, 0xF1}, {0x01, 0xF1},
        {0x56, 0x00}};
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& [address, value] : m_dev.m_writes)
        got.emplace_back(address - Max5868Control::ChipBase, value);
    EXPECT_EQ(got, want);
    EXPECT_EQ(dac.NcoWord(), 0x34C21D62u);

    // The first failing write ends the sequence.
    m_dev.m_writes.clear();
    // The fault hits the first request, so no write may reach the device. The calls after it
    // succeed again.
    m_host.AddFault(SimFault{.m_errno = EIO});
    EXPECT_EQ(dac.Init(), KVAPI_E_COMMUNICATION);
    EXPECT_TRUE(m_dev.m_writes.empty());

    m_dev.m_writes.clear();
    ASSERT_EQ(dac.SetNcoFrequency(2e9, 500e6), KVAPI_OK);  // a quarter: 2^31
    EXPECT_EQ(dac.NcoWord(), 0x80000000u);
    // The fourth of the six writes puts the word's top byte, 0x80, in chip register 5.
    ASSERT_EQ(m_dev.m_writes.size(), 6u);
    EXPECT_EQ(m_dev.m_writes[3], std::make_pair(Max5868Control::ChipBase + 5, 0x80u));
    double hz = 0;
    ASSERT_EQ(dac.GetNcoFrequency(2e9, &hz), KVAPI_OK);
    EXPECT_DOUBLE_EQ(hz, 500e6);
    ASSERT_EQ(dac.SetReset(true), KVAPI_OK);
    // The reset is a bit in the block's own register at base + 4, not a chip register.
    EXPECT_EQ(m_dev.Register(0x424), 1u);
}

TEST_F(Usb3ModBlocksTest, ClockPllAndAttenuator)
{
    Hmc839RfPllControl pll(0x410, &m_hal);
    // One hertz below 5.1 GHz reads back as 5.0 GHz: the frequency is taken down to a step, not to
    // the nearest one.
    ASSERT_EQ(pll.SetFrequency(5'099'999'999), KVAPI_OK);
    uint64_t hz = 0;
    ASSERT_EQ(pll.GetFrequency(&hz), KVAPI_OK);
    EXPECT_EQ(hz, 5'000'000'000u);
    bool locked = true;
    ASSERT_EQ(pll.GetLockStatus(&locked), KVAPI_OK);
    EXPECT_FALSE(locked);
    m_dev.SetRegister(0x418, 1);
    ASSERT_EQ(pll.GetLockStatus(&locked), KVAPI_OK);
    EXPECT_TRUE(locked);

    Dat31R5Atten atten(0x400, &m_hal);
    // The register counts half decibels, rounded to nearest: 10.2 * 2 = 20.4 gives 20 and 10.25 *
    // 2 = 20.5 gives 21. The range is checked before rounding, so 31.6 is refused although it
    // would round to 63. The refused rows expect the 63 left by the 31.5 row, so they must follow
    // it.
    const struct
    {
        double db;
        KVAPI_RESULT result;
        uint32_t steps;
    } cases[] = {{0, KVAPI_OK, 0},       {10.2, KVAPI_OK, 20},  {10.25, KVAPI_OK, 21},
                 {31.5, KVAPI_OK, 63},   {31.6, KVAPI_E_INVALID_ARG, 63}, {-0.5, KVAPI_E_INVALID_ARG, 63},
                 {32, KVAPI_E_INVALID_ARG, 63}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(atten.SetAttenuation(c.db), c.result);
        EXPECT_EQ(m_dev.Register(0x404), c.steps);
    }
    double db = 0;
    ASSERT_EQ(atten.GetAttenuation(&db), KVAPI_OK);
    EXPECT_DOUBLE_EQ(db, 31.5);
}

TEST_F(Usb3ModBlocksTest, IqScalerValuesBothWays)
{
    IqScaler iq(0x360, &m_hal);
    // The raw gain is 32768 * 10^(dB / 20), cut to an integer: -20 dB is 3276.8 and becomes 3276.
    // 6.03 dB would need about 65607, more than 16 bits hold, so it is refused and the word from
    // the row before stays.
    const struct
    {
        double db;
        KVAPI_RESULT result;
        uint32_t raw;
    } gains[] = {{0, KVAPI_OK, 32768}, {-20, KVAPI_OK, 3276}, {6.0, KVAPI_OK, 65380},
                 {6.03, KVAPI_E_INVALID_ARG, 65380}};
    for (const auto& g : gains) {
        SCOPED_TRACE(g.db);
        EXPECT_EQ(iq.SetGain(g.db), g.result);
        EXPECT_EQ(m_dev.Register(0x36C), g.raw);
    }
    // Half of 32768 is 20 * log10(0.5) = -6.0206 dB.
    m_dev.SetRegister(0x36C, 16384);
    double db = 0;
    ASSERT_EQ(iq.GetGain(&db), KVAPI_OK);
    EXPECT_NEAR(db, -6.0206, 1e-4);

    // Offsets are 18-bit two's complement, so -1 is stored as 0x3FFFF and has to be sign-extended
    // on reading. The last two values are the ends of the range.
    for (int32_t offset : {0, 1, -1, 131071, -131072}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(iq.SetOffset(offset), KVAPI_OK);
        EXPECT_EQ(m_dev.Register(0x368), uint32_t(offset) & 0x3FFFF);
        int32_t back = 0;
        ASSERT_EQ(iq.GetOffset(&back), KVAPI_OK);
        EXPECT_EQ(back, offset);
    }
    // The low four bits start clear and the rest set: the two true flags must end up in bits 0 and
    // 1 without disturbing the upper 28 bits.
    m_dev.SetRegister(0x364, 0xFFFFFFF0);
    ASSERT_EQ(iq.SetIqFlags(true, false), KVAPI_OK);
    ASSERT_EQ(iq.SetOutputFlag(true), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(0x364), 0xFFFFFFF3u);
    bool first = false, second = true, on = false;
    ASSERT_EQ(iq.GetIqFlags(&first, &second), KVAPI_OK);
    ASSERT_EQ(iq.GetOutputFlag(&on), KVAPI_OK);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_TRUE(on);
}

TEST_F(Usb3ModBlocksTest, ValueMapsBothWays)
{
    IqUnpacker unpacker(0x300, &m_hal);
    MemLessFifo fifo(0x200, &m_hal);
    TestPatternControl pattern(0x320, &m_hal);
    // Each map pairs a register field with the value the caller sees, and the two need not be
    // equal: pack mode 10 is stored as 1, and FIFO mode 3 as 3 << 1, with field value 2 unused.
    // badRegs are field values without a meaning, badValues are arguments without a field value.
    const struct
    {
        const char* name;
        std::function<KVAPI_RESULT(int32_t)> set;
        std::function<KVAPI_RESULT(int32_t*)> get;
        uint32_t address, shift, mask;
        std::vector<std::pair<uint32_t, int32_t>> map;
        std::vector<uint32_t> badRegs;
        std::vector<int32_t> badValues;
    } cases[] = {
        {"pack mode", [&](int32_t v) { return unpacker.SetPackMode(v); },
         [&](int32_t* v) { return unpacker.GetPackMode(v); }, 0x304, 0, 0xF,
         {{0, -1}, {1, 10}, {2, 11}, {3, 12}, {4, 15}, {5, 16}, {6, 17}}, {7, 15}, {0, 13, 18}},
        {"FIFO mode", [&](int32_t v) { return fifo.SetMode(v); },
         [&](int32_t* v) { return fifo.GetMode(v); }, 0x204, 1, 3, {{0, 1}, {1, 2}, {3, 3}}, {2}, {0, 4}},
        {"test pattern", [&](int32_t v) { return pattern.SetPattern(v); },
         [&](int32_t* v) { return pattern.GetPattern(v); }, 0x324, 0, 0xF,
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, {6, 15}, {-1, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [reg, value] : c.map) {
            SCOPED_TRACE(value);
            ASSERT_EQ(c.set(value), KVAPI_OK);
            EXPECT_EQ(m_dev.Register(c.address) >> c.shift & c.mask, reg);
            int32_t back = -99;
            ASSERT_EQ(c.get(&back), KVAPI_OK);
            EXPECT_EQ(back, value);
        }
        for (uint32_t reg : c.badRegs) {
            // A device may hold a field value outside the map; the getter must then report an
            // error and leave the output at -99.
            m_dev.SetRegister(c.address, reg << c.shift);
            int32_t back = -99;
            EXPECT_EQ(c.get(&back), KVAPI_E_INTERNAL);
            EXPECT_EQ(back, -99);
        }
        // The checks above logged requests of their own. After this a refused value must leave the
        // log empty.
        m_host.ClearRequests();
        for (int32_t value : c.badValues)
            EXPECT_EQ(c.set(value), KVAPI_E_INTERNAL);
        EXPECT_TRUE(m_host.Requests().empty());
    }
}

TEST_F(Usb3ModBlocksTest, UnpackerTableThroughTheIndexWord)
{
    // The block's table: the index word selects a pair; bit 0 asks to read it.
    std::map<uint32_t, uint32_t> table;
    SimUsbDevice& dev = m_dev;
    // Plays the hardware's part. Writing the index word stores the data word from 0x30C in the
    // chosen pair or, with bit 0 set, puts the pair into 0x310. The data word therefore has to be
    // written before its index word, or a pair gets its neighbour's data.
    m_dev.m_onWrite = [&table, &dev](uint32_t address, uint32_t value) {
        if (address != 0x308)
            return;
        const uint32_t pair = value >> 1 & 0x1FF;
        if (value & 1)
            dev.SetRegister(0x310, table[pair]);
        else
            table[pair] = dev.Register(0x30C);
    };
    IqUnpacker unpacker(0x300, &m_hal);
    std::vector<int32_t> values;
    // 977 is odd, so the 1024 values are all different and a pair stored in the wrong place shows
    // up. They lie between -32768 and 32767, since two of them share one 32-bit word.
    for (int i = 0; i < 2 * 512; ++i)
        values.push_back((i * 977) % 65536 - 32768);
    m_host.ClearRequests();
    ASSERT_EQ(unpacker.WriteTable(values.data(), 512), KVAPI_OK);
    EXPECT_EQ(m_host.Requests().size(), 1u);  // one list
    std::vector<int32_t> back(values.size());
    ASSERT_EQ(unpacker.ReadTable(back.data(), 512), KVAPI_OK);
    EXPECT_EQ(back, values);

    m_host.ClearRequests();
    // 512 pairs is the limit set by the nine index bits. A count of zero differs by direction:
    // writing passes on the refusal of an empty list, reading has nothing to do and succeeds.
    std::vector<int32_t> big(2 * 513);
    EXPECT_EQ(unpacker.WriteTable(big.data(), 513), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(unpacker.WriteTable(big.data(), -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(unpacker.WriteTable(big.data(), 0), KVAPI_E_INVALID_ARG);  // the HAL's answer
    EXPECT_EQ(unpacker.ReadTable(big.data(), 0), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(Usb3ModBlocksTest, FifoFlagsNoiseAndBoard)
{
    MemLessFifo fifo(0x200, &m_hal);
    // Register bit 0 appears to callers as flag value 2. Clearing flag 1 therefore has nothing to
    // write, and clearing 2 writes the one that resets the bit.
    m_dev.SetWriteOneToClear(0x208, 1);
    m_dev.SetRegister(0x208, 1);
    int32_t flags = 0;
    ASSERT_EQ(fifo.GetFlags(&flags), KVAPI_OK);
    EXPECT_EQ(flags, 2);
    m_host.ClearRequests();
    ASSERT_EQ(fifo.ClearFlags(1), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty());
    ASSERT_EQ(fifo.ClearFlags(2), KVAPI_OK);
    ASSERT_EQ(fifo.GetFlags(&flags), KVAPI_OK);
    EXPECT_EQ(flags, 0);
    m_dev.SetRegister(0x20C, 0xAABBCCDD);
    uint32_t word = 0;
    ASSERT_EQ(fifo.GetStatusWord3(&word), KVAPI_OK);
    EXPECT_EQ(word, 0xAABBCCDDu);

    NoiseGenerator noise(0x340, &m_hal);
    // The register holds a coarse step in bits 8 to 10 and a fine value in the low byte. The last
    // row has an unknown mode and expects the fields of the row before it, so the order matters.
    const struct
    {
        int32_t mode;
        double level, reference;
        KVAPI_RESULT result;
        uint32_t coarse, fine;
    } cases[] = {
        {0, 0, 0, KVAPI_OK, 0, 255},
        {1, -30, 0, KVAPI_OK, 6, 255},   // g = 9.55: coarse 6, fine clamped
        {1, 10, 0, KVAPI_OK, 2, 233},    // g = 2.88: coarse 2, fine trunc(exp(5.45))
        {1, 40, 0, KVAPI_OK, 1, 14},     // g below 1
        {2, 0, 0, KVAPI_E_INVALID_MODE, 1, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.level);
        EXPECT_EQ(noise.SetNoise(c.mode, c.level, c.reference), c.result);
        EXPECT_EQ(m_dev.Register(0x344) >> 8 & 7, c.coarse);
        EXPECT_EQ(m_dev.Register(0x344) & 0xFF, c.fine);
    }
    int32_t mode = -1;
    double level = -1;
    ASSERT_EQ(noise.GetNoise(&mode, &level), KVAPI_OK);
    EXPECT_EQ(mode, 1);
    // The level is worked out from the stored steps, not remembered: coarse 1 and fine 14 give
    // 63.5 - 22.7 = 40.8, although 40 was asked for.
    EXPECT_NEAR(level, 69.5 - 6 - 8.6 * std::log(14.0), 1e-9);
    ASSERT_EQ(noise.SetNoise(0, 0, 0), KVAPI_OK);
    ASSERT_EQ(noise.GetNoise(&mode, &level), KVAPI_OK);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(level, 0);

    Usb3BoardControl board(0, &m_hal);
    m_dev.SetRegister(4, 742);
    // The info word is read by bytes: byte 1 holds the variant, 2, and byte 2 holds 3.
    m_dev.SetRegister(8, 0x00030201);
    int32_t v = 0;
    ASSERT_EQ(board.GetTypeNumber(&v), KVAPI_OK);
    EXPECT_EQ(v, 742);
    ASSERT_EQ(board.GetFirmwareVariant(&v), KVAPI_OK);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(board.GetInfoByte2(&v), KVAPI_OK);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(board.Reset(), KVAPI_OK);
    EXPECT_EQ(m_dev.m_writes.back(), std::make_pair(12u, 1u));
}

TEST_F(Usb3ModBlocksTest, SampleRateIsAnExactRatio)
{
    VsrcControl vsrc(0x350, &m_hal);
    // The step is 2^32 / rate, so 16/3 gives 2^32 * 3 / 16 = 805306368. Reading returns 2^32 /
    // step in lowest terms, without floating point. A caller must be ready for a zero denominator,
    // which a step of 0 yields.
    const struct
    {
        KvFraction rate;
        uint32_t step;
        int64_t num, den;
    } cases[] = {
        {KvFraction(16, 3), 805306368, 16, 3},
        {KvFraction(2), 0x80000000, 2, 1},
        {KvFraction(1), 0, 1, 0},  // 2^32 does not fit: the low word is 0, read as 1/0
        {KvFraction(4096, 1), 1u << 20, 4096, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_EQ(vsrc.SetSampleRate(c.rate), KVAPI_OK);
        EXPECT_EQ(m_dev.Register(0x354), c.step);
        KvFraction back;
        ASSERT_EQ(vsrc.GetSampleRate(&back), KVAPI_OK);
        EXPECT_EQ(back.m_num, c.num);
        EXPECT_EQ(back.m_den, c.den);
    }
    // 2^32 and 3 share no factor, so the ratio comes back unreduced, with a numerator wider than
    // 32 bits.
    m_dev.SetRegister(0x354, 3);
    KvFraction back;
    ASSERT_EQ(vsrc.GetSampleRate(&back), KVAPI_OK);
    EXPECT_EQ(back.m_num, int64_t(1) << 32);
    EXPECT_EQ(back.m_den, 3);
}

TEST_F(Usb3ModBlocksTest, ChannelFilterHandshakes)
{
    ChannelFilter filter(0x330, &m_hal);
    KvCoefItem items[3] = {{9, 1}, {9, -2}, {9, 0x12345}};
    m_host.ClearRequests();
    // The ready bit is never set, so the call gives up after ReadyReads polls. The request count
    // also shows that it wrote nothing while waiting.
    EXPECT_EQ(filter.WriteCoefficients(0, items, 3), KVAPI_E_TIMEOUT);
    EXPECT_EQ(m_host.Requests().size(), size_t(ChannelFilter::ReadyReads));
    EXPECT_EQ(filter.WriteCoefficients(1, items, 3), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(filter.ReadCoefficients(0, nullptr, 3), KVAPI_E_INVALID_ARG);

    m_dev.SetRegister(0x334, 1);  // ready
    m_dev.m_writes.clear();
    ASSERT_EQ(filter.WriteCoefficients(0, items, 3), KVAPI_OK);
    // Control words go to 0x334 and coefficients to 0x338. Coefficients are cut to 16 bits, so -2
    // goes out as 0xFFFE and 0x12345 as 0x2345; the items' index of 9 is not sent, their order in
    // the array counts.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x334, 4}, {0x338, 1}, {0x338, 0xFFFE}, {0x338, 0x2345}, {0x334, 0}, {0x334, 2}};
    EXPECT_EQ(m_dev.m_writes, want);

    m_dev.SetRegister(0x338, 0xFFFE);
    m_dev.m_writes.clear();
    KvCoefItem back[2] = {};
    ASSERT_EQ(filter.ReadCoefficients(0, back, 2), KVAPI_OK);
    const std::vector<std::pair<uint32_t, uint32_t>> wantRead = {
        {0x334, 4}, {0x334, 8}, {0x334, 2}};
    EXPECT_EQ(m_dev.m_writes, wantRead);
    // Reading fills in the index from the position and sign-extends the 16-bit word, so 0xFFFE
    // becomes -2 again.
    EXPECT_EQ(back[1].m_Index, 1);
    EXPECT_EQ(back[1].m_Value, -2);
    KvCoefItem none[1];
    EXPECT_EQ(filter.ReadCoefficients(0, none, 0), KVAPI_OK);
}

} // namespace
} // namespace KvSim
