/*
 * Checks register-block classes against a simulated USB device. A test plants raw words in the
 * device, calls a block through the attached HAL, then compares the value returned, the word left
 * in the register and, in places, the log of writes or host requests. Blocks add small offsets to
 * a base address, so expected addresses are written as base plus offset. Device state lasts for a
 * whole test: a table row sees what earlier rows left unless it plants the register again.
 */
#include <vector>

#include "Device/Hal/FanBlocks.h"
#include "Device/Hal/FwbRegisterBlock.h"
#include "Device/Kvu/Kvu7xxFx3.h"
#include "Device/Kvu/TsRxMemless.h"
#include "UsbFixture.h"

namespace KvSim {
namespace {

using namespace Kvapi;

constexpr uint32_t kBase = 0x300;

class RegBlockTest : public UsbFixture
{
protected:
    RegBlock m_block{kBase, &m_hal};
};

TEST_F(RegBlockTest, FieldsReadWriteAndClear)
{
    // In {8, 4, 3, 0, 3} the first three numbers are byte offset, shift and width, so the mask is
    // 7 << 4 = 0x70. Writing 2 over all ones gives 0xFFFFFF8F | 0x20 = 0xFFFFFFAF, and 0xFF is cut
    // to 7, giving 0x70. With the fourth number at 1 the old word is not merged in, so 5 leaves
    // just 0x50.
    const struct
    {
        const char* name;
        RegField field;
        uint32_t before, value, after, readBack;
    } cases[] = {
        {"masked field keeps the rest", {8, 4, 3, 0, 3}, 0xFFFFFFFF, 2, 0xFFFFFFAF, 2},
        {"value wider than the field", {8, 4, 3, 0, 3}, 0x00000000, 0xFF, 0x00000070, 7},
        {"whole-register flag zeroes the rest", {8, 4, 3, 1, 3}, 0xFFFFFFFF, 5, 0x00000050, 5},
        {"whole-register flag drops high bits", {8, 0, 8, 0x101, 3}, 0xFFFFFFFF, 0x1234, 0x34, 0x34},
        {"width 32", {8, 0, 32, 0, 3}, 0x1, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF},
        {"top bits", {8, 24, 8, 0, 3}, 0x00FFFFFF, 0xAB, 0xABFFFFFF, 0xAB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dev.SetRegister(kBase + 8, c.before);
        ASSERT_EQ(m_block.WriteField(c.field, c.value), KVAPI_OK);
        EXPECT_EQ(m_dev.Register(kBase + 8), c.after);
        uint32_t v = 0;
        ASSERT_EQ(m_block.ReadField(c.field, &v), KVAPI_OK);
        EXPECT_EQ(v, c.readBack);
    }
    // Clearing writes ones into the field only: other write-one-to-clear bits survive.
    m_dev.SetWriteOneToClear(kBase + 4, 0x7);
    // All three bits clear on a written one, so writing the old word back with the field changed
    // would wipe bits 0 and 2 as well. Writing 0x2 alone turns 0x7 into 0x5.
    m_dev.SetRegister(kBase + 4, 0x7);
    ASSERT_EQ(m_block.ClearField({4, 1, 1, 0, 5}), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(kBase + 4), 0x5u);
    EXPECT_EQ(m_dev.m_writes.back(), std::make_pair(kBase + 4, 0x2u));
    // A failed read leaves the output.
    uint32_t v = 99;
    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(m_block.ReadField({0, 0, 8, 0, 1}, &v), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(v, 99u);
}

TEST_F(RegBlockTest, RegisterListIsOneRequestAtTheBlocksAddresses)
{
    // Offsets count from the block's base, and the three writes travel together. An empty list is
    // an argument error, not a request with nothing in it.
    const std::pair<int32_t, uint32_t> list[] = {{0, 10}, {4, 11}, {0x20, 12}};
    ASSERT_EQ(m_block.WriteRegisterList(list, 3), KVAPI_OK);
    EXPECT_EQ(m_host.Requests().size(), 1u);
    EXPECT_EQ(m_dev.Register(kBase), 10u);
    EXPECT_EQ(m_dev.Register(kBase + 4), 11u);
    EXPECT_EQ(m_dev.Register(kBase + 0x20), 12u);
    EXPECT_EQ(m_block.WriteRegisterList(list, 0), KVAPI_E_INVALID_ARG);
}

TEST_F(RegBlockTest, BridgeBlockTemperaturesAndInUseFlag)
{
    Kvu7xxFx3 bridge(&m_hal);
    // One word carries both temperatures: index 0 reads 0x21 from the lower half, index 1 reads
    // 0x33 from the upper half.
    m_dev.SetRegister(0x1000020, 0x00330021);
    int t = 0;
    ASSERT_EQ(bridge.GetTemperature(0, &t), KVAPI_OK);
    EXPECT_EQ(t, 0x21);
    ASSERT_EQ(bridge.GetTemperature(1, &t), KVAPI_OK);
    EXPECT_EQ(t, 0x33);
    EXPECT_EQ(bridge.GetTemperature(2, &t), KVAPI_E_INVALID_ARG);

    m_dev.SetWriteOneToClear(0x1000024, 1);
    // Bit 31 is set as well, to show that the in-use answer depends on bit 0 and that the clearing
    // write does not carry other bits along.
    m_dev.SetRegister(0x1000024, 0x80000001);
    bool inUse = false;
    ASSERT_EQ(bridge.IsInUse(&inUse), KVAPI_OK);
    EXPECT_TRUE(inUse);
    ASSERT_EQ(bridge.ClearInUse(), KVAPI_OK);
    ASSERT_EQ(bridge.IsInUse(&inUse), KVAPI_OK);
    EXPECT_FALSE(inUse);
    // Ones in the field, zeros elsewhere.
    EXPECT_EQ(m_dev.m_writes.back(), std::make_pair(0x1000024u, 1u));
}

// Packs the fan word at offset 4: numerator in the low ten bits, denominator from bit 10 up. The
// numerator must stay below 1024 or it runs into the denominator; 60 over 1 gives 0x3C | 0x400 =
// 0x43C.
uint32_t FanWord4(uint32_t numerator, uint32_t denominator)
{
    return numerator | denominator << 10;
}

TEST_F(RegBlockTest, FanSpeedInStepsOfTwentyScaledByTheFactors)
{
    // The speed is n / d * c * multiplier / divisor, taken down to a multiple of 20: 60 * 23 * 2 /
    // 3 = 920, while 100 / 3 = 33.3 becomes 20. Rows without factors must come first, because
    // properties set by one row stay on the device for the next.
    const struct
    {
        uint32_t n, d, c;
        int64_t multiplier, divisor;  ///< 0: property absent
        int rpm;
    } cases[] = {
        {60, 1, 23, 0, 0, 1380}, {60, 1, 24, 0, 0, 1440}, {1, 3, 100, 0, 0, 20},
        {60, 1, 23, 2, 3, 920},  {60, 1, 23, 2, 1, 2760},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << "/" << c.d << " x " << c.c << " * " << c.multiplier);
        SimUsbDevice& dev = m_dev;
        auto setFactor = [&dev](const char* name, int64_t v) {
            if (v != 0)
                dev.SetProperty(name, -1, v);
        };
        setFactor("FAN_RPM_MULTIPLIER", c.multiplier);
        setFactor("FAN_RPM_DIVISOR", c.divisor);
        m_dev.SetRegister(kBase + 4, FanWord4(c.n, c.d));
        m_dev.SetRegister(kBase + 12, c.c);
        FanTempBlock temp;
        temp.Init(kBase, &m_hal);
        FanSpeedBlock speed;
        speed.Init(kBase, &m_hal);
        int rpm = 0;
        ASSERT_EQ(temp.GetFanSpeed(&rpm), KVAPI_OK);
        EXPECT_EQ(rpm, c.rpm);
        ASSERT_EQ(speed.GetFanSpeed(&rpm), KVAPI_OK);
        EXPECT_EQ(rpm, c.rpm);
    }
}

TEST_F(RegBlockTest, FanBlocksNeverDivideByZero)
{
    m_dev.SetProperty("FAN_RPM_DIVISOR", -1, 0);
    m_dev.SetProperty("FAN_RPM_MULTIPLIER", -1, 0);
    FanSpeedBlock speed;
    speed.Init(kBase, &m_hal);
    EXPECT_EQ(speed.Divisor(), 1);
    // The denominator comes from the device, so zero is possible at run time; the read then fails
    // and leaves the caller's rpm at 7.
    m_dev.SetRegister(kBase + 4, FanWord4(60, 0));
    int rpm = 7;
    EXPECT_EQ(speed.GetFanSpeed(&rpm), KVAPI_E_INTERNAL);
    EXPECT_EQ(rpm, 7);
    // Turning a speed into a raw set point divides by the multiplier, which is 0 here, so the call
    // has to fail before it sends anything.
    m_host.ClearRequests();
    EXPECT_EQ(speed.SetSpeedSetpoint(100), KVAPI_E_INTERNAL);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(RegBlockTest, FanSetPoints)
{
    m_dev.SetProperty("FAN_RPM_MULTIPLIER", -1, 2);
    m_dev.SetProperty("FAN_RPM_DIVISOR", -1, 3);
    FanTempBlock temp;
    temp.Init(kBase, &m_hal);
    // 1000 * 3 / 2 = 1500 goes into the low 16 bits. The upper half belongs to the temperature set
    // point, and starting from all ones makes a lost bit visible.
    m_dev.SetRegister(kBase + 8, 0xFFFFFFFF);
    ASSERT_EQ(temp.SetSpeedSetpoint(1000), KVAPI_OK);  // raw 1500, other bits kept
    EXPECT_EQ(m_dev.Register(kBase + 8), 0xFFFF0000u | 1500u);
    int v = 0;
    ASSERT_EQ(temp.GetSpeedSetpoint(&v), KVAPI_OK);
    EXPECT_EQ(v, 1000);

    FanSpeedBlock speed;
    speed.Init(kBase, &m_hal);
    ASSERT_EQ(speed.SetSpeedSetpoint(1000), KVAPI_OK);  // whole register
    EXPECT_EQ(m_dev.Register(kBase + 8), 1500u);

    // 35 to 100 degrees map linearly to 0 to 2047 in the upper half, cut to an integer: (67.5 -
    // 35) / 65 * 2047 = 1023.5 gives 1023. Values outside are refused, not clamped, and the
    // register keeps its old word.
    const struct
    {
        double degrees;
        KVAPI_RESULT result;
        uint32_t raw;
    } cases[] = {{35, KVAPI_OK, 0}, {100, KVAPI_OK, 2047}, {67.5, KVAPI_OK, 1023},
                 {100.5, KVAPI_E_INVALID_ARG, 0}, {34.9, KVAPI_E_INVALID_ARG, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        m_dev.SetRegister(kBase + 8, 0x1234);
        EXPECT_EQ(temp.SetTemperatureSetpoint(c.degrees), c.result);
        const uint32_t word = m_dev.Register(kBase + 8);
        EXPECT_EQ(word & 0xFFFF, 0x1234u);
        EXPECT_EQ(word >> 16, c.raw);
    }
    m_dev.SetRegister(kBase + 8, 2047u << 16);
    double degrees = 0;
    ASSERT_EQ(temp.GetTemperatureSetpoint(&degrees), KVAPI_OK);
    EXPECT_DOUBLE_EQ(degrees, 100.0);
}

TEST_F(RegBlockTest, MemorylessReceiveBlock)
{
    TsRxMemless rx;
    int v = 0;
    EXPECT_EQ(rx.GetMode(&v), KVAPI_E_NOT_INITIALIZED);
    rx.Init(&m_hal, 1);
    EXPECT_EQ(rx.Base(), 0u);  // no property
    m_dev.SetProperty("REGISTERS_RX", 1, 0x10500);
    rx.Init(&m_hal, 1);
    EXPECT_EQ(rx.Base(), 0x500u);  // the low 16 bits

    // The mode sits above bit 0, which is set in each row to show that it is ignored. Field value
    // 1 stands for no mode, so the read fails and v stays -5.
    const struct
    {
        uint32_t field;
        KVAPI_RESULT result;
        int mode;
    } modes[] = {{0, KVAPI_OK, 0}, {1, KVAPI_E_INTERNAL, -5}, {2, KVAPI_OK, 2}, {3, KVAPI_OK, 3}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.field);
        m_dev.SetRegister(0x500 + 12, m.field << 1 | 1);
        v = -5;
        EXPECT_EQ(rx.GetMode(&v), m.result);
        EXPECT_EQ(v, m.mode);
    }
    m_dev.SetRegister(0x508, 0xF0);
    ASSERT_EQ(rx.SetRxMode(2), KVAPI_OK);
    ASSERT_EQ(rx.Clear(), KVAPI_OK);
    ASSERT_EQ(rx.SetRxControl(0x101), KVAPI_OK);  // low byte into the 1-bit field
    EXPECT_EQ(m_dev.Register(0x508), 0xFDu);
    bool enabled = false;
    ASSERT_EQ(rx.IsRxEnabled(&enabled), KVAPI_OK);
    EXPECT_TRUE(enabled);
    // Each half is read as a 15-bit field, so all ones give 0x7FFF and not 0xFFFF.
    m_dev.SetRegister(0x518, 0xFFFFFFFF);
    ASSERT_EQ(rx.GetStatusLow(&v), KVAPI_OK);
    EXPECT_EQ(v, 0x7FFF);
    ASSERT_EQ(rx.GetStatusHigh(&v), KVAPI_OK);
    EXPECT_EQ(v, 0x7FFF);
}

TEST_F(RegBlockTest, AudioRoutingFields)
{
    m_dev.SetProperty("REGISTERS_FWB", 0, 0x700);
    FwbRegisterBlock fwb;
    fwb.Init(&m_hal, 0);
    bool ok = true;
    ASSERT_EQ(fwb.CheckId(&ok), KVAPI_OK);
    EXPECT_FALSE(ok);
    m_dev.SetRegister(0x708, 1);
    ASSERT_EQ(fwb.CheckId(&ok), KVAPI_OK);
    EXPECT_TRUE(ok);

    // Field i takes three bits from bit 8 + 3 * i, so 0 to 7 pack to 0xFAC688 above the low byte,
    // whose 0x3 must survive.
    m_dev.SetRegister(0x70C, 0x3);
    ASSERT_EQ(fwb.WriteFields({0, 1, 2, 3, 4, 5, 6, 7}), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(0x70C), 0xFAC68803u);
    std::vector<int32_t> fields(8, -1);
    ASSERT_EQ(fwb.ReadFields(fields), KVAPI_OK);
    EXPECT_EQ(fields, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    m_host.ClearRequests();
    // Both calls need exactly eight entries and check this before they touch the device.
    std::vector<int32_t> seven(7);
    EXPECT_EQ(fwb.ReadFields(seven), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(fwb.WriteFields(seven), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(m_host.Requests().empty());
}

} // namespace
} // namespace KvSim
