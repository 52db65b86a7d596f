// Device operations on the HAL route: VPD, attributes, the default carrier id, GPS, LEDs,
// port probes and the reference count.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "HalDevice.h"

using namespace Kvapi;

namespace {

// Each row makes one call and names the single request the HAL must then receive, or none when the
// arguments are refused.
TEST_F(HalDeviceTest, VpdRequestsBySectionKeywordAndFlags)
{
    FourPorts();
    Init();
    uint8_t buffer[64];
    // Sixteen characters are too many for a keyword. The seven of XYZLONG in a later row are
    // accepted.
    const std::string longKeyword(16, 'K');
    struct Case
    {
        const char* m_Name;
        std::function<KVAPI_RESULT(TestDevice&)> m_Call;
        KVAPI_RESULT m_Result;
        // The section numbers are bits: reading the id uses 1, a read-only delete 2 and a plain
        // write 4, so an item read that searches both item sections sends 6, which is 2 plus 4.
        TestBoard::VpdCall m_Sent;  ///< m_Op 0: nothing sent
    };
    // The wide row cuts each character to its low byte: 0x130 becomes 0x30, the digit 0, and the
    // HAL sees S0N. Text lengths leave out the terminator, so "12345" is sent as 5. A null keyword
    // is recorded as "(null)", and the id write sends VPDID though its caller passes no keyword.
    const Case cases[] = {
        {"VPDID reads the id section without keyword",
         [&](TestDevice& d) { int n = 8; return d.VpdRead("VPDID", buffer, &n); }, KVAPI_OK,
         {'r', 1, "(null)", 8, 0, -1}},
        {"item read searches both sections",
         [&](TestDevice& d) { int n = 8; return d.VpdRead("PN", buffer, &n); }, KVAPI_OK,
         {'r', 6, "PN", 8, 0, -1}},
        {"one character", [&](TestDevice& d) { int n = 8; return d.VpdRead("P", buffer, &n); },
         KVAPI_E_KEYWORD, {0, 0, "", 0, 0, 0}},
        {"sixteen characters",
         [&](TestDevice& d) { int n = 8; return d.VpdRead(longKeyword.c_str(), buffer, &n); },
         KVAPI_E_KEYWORD, {0, 0, "", 0, 0, 0}},
        {"null keyword", [&](TestDevice& d) { int n = 8; return d.VpdRead(nullptr, buffer, &n); },
         KVAPI_E_KEYWORD, {0, 0, "", 0, 0, 0}},
        {"negative length", [&](TestDevice& d) { int n = -1; return d.VpdRead("PN", buffer, &n); },
         KVAPI_E_INVALID_SIZE, {0, 0, "", 0, 0, 0}},
        {"wide keyword cut to bytes",
         [&](TestDevice& d) { int n = 8; return d.VpdReadW(L"S\x130N", buffer, &n); }, KVAPI_OK,
         {'r', 6, "S0N", 8, 0, -1}},
        {"write", [&](TestDevice& d) { return d.VpdWriteStr("SN", "12345"); }, KVAPI_OK,
         {'w', 4, "SN", 5, 1, -1}},
        {"write with a long keyword", [&](TestDevice& d) { return d.VpdWrite("XYZLONG", buffer, 3); },
         KVAPI_OK, {'w', 4, "XYZLONG", 3, 1, -1}},
        {"delete", [&](TestDevice& d) { return d.VpdDelete("SN"); }, KVAPI_OK,
         {'d', 4, "SN", 0, 0, -1}},
        {"read-only delete on a port", [&](TestDevice& d) { return d.VpdDeleteRo("CL", 2); },
         KVAPI_OK, {'d', 2, "CL", 0, 0, 2}},
        {"id write", [&](TestDevice& d) { return d.VpdWriteId("Card", true, 1); }, KVAPI_OK,
         {'w', 1, "VPDID", 4, 3, 1}},
        {"read-only text without keyword",
         [&](TestDevice& d) { return d.VpdWriteRoStr(nullptr, "abc", false, 0); }, KVAPI_OK,
         {'w', 2, "(null)", 3, 2, 0}},
        {"section write", [&](TestDevice& d) { return d.VpdWriteSection(6, "EC", buffer, 2, 5); },
         KVAPI_OK, {'w', 6, "EC", 2, 5, -1}},
        {"section read needs a keyword",
         [&](TestDevice& d) { int n = 4; return d.VpdReadSection(2, nullptr, buffer, &n); },
         KVAPI_E_KEYWORD, {0, 0, "", 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Name);
        // The board gathers calls over the whole test, so the list is emptied to leave this row's
        // call alone in it.
        Board().m_Vpd.clear();
        EXPECT_EQ(c.m_Call(*m_Device), c.m_Result);
        // A refused keyword or length must be caught in the device, before anything reaches the
        // HAL.
        if (c.m_Sent.m_Op == 0) {
            EXPECT_TRUE(Board().m_Vpd.empty());
            continue;
        }
        // An ASSERT, because the next line takes the first element.
        ASSERT_EQ(Board().m_Vpd.size(), 1u);
        const TestBoard::VpdCall& v = Board().m_Vpd[0];
        EXPECT_EQ(v.m_Op, c.m_Sent.m_Op);
        EXPECT_EQ(v.m_Sections, c.m_Sent.m_Sections);
        EXPECT_EQ(v.m_Keyword, c.m_Sent.m_Keyword);
        EXPECT_EQ(v.m_Length, c.m_Sent.m_Length);
        EXPECT_EQ(v.m_Flags, c.m_Sent.m_Flags);
        EXPECT_EQ(v.m_Port, c.m_Sent.m_Port);
    }
}

TEST_F(HalDeviceTest, VpdTextsAreTerminatedAndLimitedByKeywordKind)
{
    FourPorts();
    Init();
    char text[64];
    // Fills the buffer so that the zero found at index 10 must have been written by the read.
    std::memset(text, 'x', sizeof text);
    Board().m_VpdValue.assign(10, 'a');
    ASSERT_EQ(m_Device->VpdReadStr("PN", text), KVAPI_OK);
    EXPECT_EQ(text[10], 0);
    EXPECT_EQ(text[9], 'a');
    // Seventy bytes do not fit the 64-byte buffer. The text is cut to 63 characters, with the
    // terminator at index 63, and the call still succeeds.
    Board().m_VpdValue.assign(70, 'b');
    ASSERT_EQ(m_Device->VpdReadStr("PN", text), KVAPI_OK);
    EXPECT_EQ(text[63], 0);
    EXPECT_EQ(text[62], 'b');

    // A standard keyword's value must stay below 63 bytes.
    wchar_t wide[128];
    std::wmemset(wide, L'?', 128);
    // 63 is the first length refused for the two-letter PN. The same value is accepted for PNLONG,
    // so the limit depends on the kind of keyword.
    Board().m_VpdValue.assign(63, 'c');
    EXPECT_EQ(m_Device->VpdReadStrW(L"PN", wide), KVAPI_E_EEPROM_FORMAT);
    // On a refused value the caller's buffer stays untouched.
    EXPECT_EQ(wide[0], L'?');
    EXPECT_EQ(m_Device->VpdReadStrW(L"PNLONG", wide), KVAPI_OK);
    EXPECT_EQ(wide[62], L'c');
    EXPECT_EQ(wide[63], 0);
    // 62 is the longest value that a standard keyword may carry.
    Board().m_VpdValue.assign(62, 'd');
    EXPECT_EQ(m_Device->VpdReadStrW(L"PN", wide), KVAPI_OK);
    EXPECT_EQ(wide[61], L'd');
    EXPECT_EQ(wide[62], 0);
    EXPECT_EQ(m_Device->VpdReadStrW(L"P", wide), KVAPI_E_KEYWORD);

    // Writing has the same limit as reading: 62 characters pass for PN, while 63 pass just for the
    // longer keyword.
    const std::wstring fits(62, L'e'), tooLong(63, L'e');
    Board().m_Vpd.clear();
    // The read reports a value that is too long as KVAPI_E_EEPROM_FORMAT, but the write answers
    // KVAPI_E_KEYWORD and sends nothing.
    EXPECT_EQ(m_Device->VpdWriteStrW(L"PN", tooLong.c_str()), KVAPI_E_KEYWORD);
    EXPECT_TRUE(Board().m_Vpd.empty());
    EXPECT_EQ(m_Device->VpdWriteStrW(L"PN", fits.c_str()), KVAPI_OK);
    EXPECT_EQ(m_Device->VpdWriteStrW(L"PNLONG", tooLong.c_str()), KVAPI_OK);
    ASSERT_EQ(Board().m_Vpd.size(), 2u);
    // Index 1 is the PNLONG write, since the refused one left no entry. All 63 characters were
    // sent.
    EXPECT_EQ(Board().m_Vpd[1].m_Length, 63);
}

TEST_F(HalDeviceTest, DeviceAttributes)
{
    FourPorts();
    // The type number goes into the identity before Init. Further down the test changes the
    // device's own m_TypeNumber instead.
    m_Device->m_Identity.m_TypeNumber = 5086;
    m_Device->m_Identity.m_PcieInfo[0] = 4;  // lanes
    m_Device->m_Identity.m_PcieInfo[1] = 8;  // what a wrong word would read
    Init();
    SetIo(1, IOCONFIG_IODIR, IOCONFIG_OUTPUT);  // the bidirectional port, for the descriptor
    SetIo(3, IOCONFIG_IODIR, IOCONFIG_INPUT);
    SetIo(2, IOCONFIG_IODIR, IOCONFIG_INPUT);
    // The rate is in Mbit/s for the four lanes set above, after line coding. Generation 1 gives
    // 2500 * 8 / 10 = 2000 a lane, so 8000; generation 2 gives twice that. Generation 3 gives 8000
    // * 128 / 130 * 4 = 31507.69, cut to 31507.
    const struct
    {
        int m_Generation;
        KVAPI_RESULT m_Result;
        int m_Value;
    } links[] = {{1, KVAPI_OK, 8000}, {2, KVAPI_OK, 16000}, {3, KVAPI_OK, 31507},
                 {4, KVAPI_E_DEVICE, 0}};
    for (const auto& l : links) {
        SCOPED_TRACE(l.m_Generation);
        m_Device->m_Identity.m_PcieInfo[2] = l.m_Generation;
        // The word after the generation gets a value that matches no row, so reading the wrong
        // word would show.
        m_Device->m_Identity.m_PcieInfo[3] = 9;
        int value = -1;
        EXPECT_EQ(m_Device->GetDeviceAttribute(19, &value), l.m_Result);
        // For the unknown generation 4 the output is set to 0, not left at -1.
        EXPECT_EQ(value, l.m_Value);
    }
    int value = -1;
    EXPECT_EQ(m_Device->GetDeviceAttribute(17, &value), KVAPI_OK);  // no "FAN_COUNT"
    EXPECT_EQ(value, 0);
    // Set after Init, so the attribute must ask for the property when it is called.
    Board().SetProp("TEMP_SENS_COUNT", -1, 3);
    EXPECT_EQ(m_Device->GetDeviceAttribute(20, &value), KVAPI_OK);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(m_Device->GetDeviceAttribute(21, &value), KVAPI_E_NOT_SUPPORTED);
    // With type 4999 the link rate is refused, although the PCIe words are still there.
    m_Device->m_TypeNumber = 4999;
    EXPECT_EQ(m_Device->GetDeviceAttribute(19, &value), KVAPI_E_NOT_SUPPORTED);
    // The type number is put back first, so that the category alone causes the next refusal.
    m_Device->m_TypeNumber = 5086;
    m_Device->m_Category = KV_CAT_USB;
    EXPECT_EQ(m_Device->GetDeviceAttribute(19, &value), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(HalDeviceTest, PortAttributesByCapability)
{
    FourPorts();
    // The demodulator port takes its limits from properties whose names begin with MOD_FREQ.
    SetCaps(1, {CAP_DEMOD});
    Board().SetProp("MOD_FREQ_ABSMAX", 1, 862000000);
    Board().SetProp("MOD_FREQ_MIN", 1, 47000000);
    Init();
    int value = 0;
    EXPECT_EQ(m_Device->GetAttribute(1, 4, &value), KVAPI_OK);
    EXPECT_EQ(value, 862000000);
    EXPECT_EQ(m_Device->GetAttribute(1, 7, &value), KVAPI_OK);
    EXPECT_EQ(value, 47000000);
    // KVAPI_E_NOT_FOUND means that the port supports the attribute but its property is missing.
    // Attribute 8 is refused as such, with KVAPI_E_NOT_SUPPORTED.
    EXPECT_EQ(m_Device->GetAttribute(1, 5, &value), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(m_Device->GetAttribute(1, 8, &value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_Device->GetAttribute(3, 4, &value), KVAPI_E_NOT_SUPPORTED);  // IP
    EXPECT_EQ(m_Device->GetAttribute(0, 4, &value), KVAPI_E_NOT_SUPPORTED);  // SDI output
    // Attribute 4 works on this port through GetAttribute, yet the variant with parameters refuses
    // it.
    EXPECT_EQ(m_Device->GetAttributeForPars(1, 4, nullptr, &value), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(HalDeviceTest, DefaultCarrierIdByTypeNumber)
{
    FourPorts();
    SetCaps(1, {CAP_DVBCID});
    // The serial is wider than the field it goes into, and its upper bits are set, so a missing
    // mask would spoil the type's bits in the result.
    m_Device->m_Identity.m_Serial = 0x7FFFF2345LL;
    Init();
    uint32_t words[2] = {};
    // Port 0 lacks CAP_DVBCID, so the capability is needed before the type number matters.
    EXPECT_EQ(m_Device->GetDefaultCarrierId(0, words), KVAPI_E_NOT_SUPPORTED);
    // The low 15 bits of the serial, 0x2345, are the same in each result. The type number decides
    // the bits above them: 0x78000 for 5807, 0x70000 for 5394 and 0x68000 for 2172. For 5807 the
    // sum is 0x7A345, below the fixed top byte 0xFE.
    const struct
    {
        int m_Type;
        uint32_t m_First;
    } cases[] = {{5807, 0xFE07A345u}, {5394, 0xFE072345u}, {2172, 0xFE06A345u}};
    for (const auto& c : cases) {
        m_Device->m_TypeNumber = c.m_Type;
        ASSERT_EQ(m_Device->GetDefaultCarrierId(1, words), KVAPI_OK);
        EXPECT_EQ(words[0], c.m_First) << c.m_Type;
        // Read with this word first, the pair is the OUI, then FF and FE, then 24 bits of the
        // device, the layout of an EUI-64 made from a 48-bit address.
        EXPECT_EQ(words[1], (KvMakerOui << 8) | 0xFF);
    }
}

TEST_F(HalDeviceTest, GpsStatusAndTime)
{
    FourPorts();
    Init();
    // The external clock may be off by 1000 Hz from 10 MHz, both ends included: 9999000 and
    // 10001000 pass, 10001001 does not. In the error bits 1 stands for counted errors, 2 for a
    // clock out of range and 4 for no clock at all, so errors with 0 Hz give 5.
    const struct
    {
        int m_Errors, m_Hz, m_Sync, m_Pps;
        int m_Status, m_ErrorBits;
        KVAPI_RESULT m_Time;
    } cases[] = {
        {0, 10000000, 2, 1, 3, 0, KVAPI_OK},
        {5, 9999000, 2, 1, 3, 1, KVAPI_OK},
        {0, 10001000, 2, 0, 2, 0, KVAPI_E_NO_GPSSYNC},
        {0, 10000000, 0, 1, 0, 0, KVAPI_E_NO_GPSCLKREF},  // PPS not read without sync
        {0, 10001001, 2, 1, 0, 2, KVAPI_E_NO_GPSCLKREF},
        {1, 0, 2, 1, 0, 5, KVAPI_E_NO_GPSCLKREF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Hz);
        Board().m_GpsErrors = c.m_Errors;
        Board().m_ExtClkHz = c.m_Hz;
        Board().m_GpsSync = c.m_Sync;
        Board().m_GpsPps = c.m_Pps;
        int status = -1, errors = -1;
        // Reading the status succeeds even when GPS is unusable; the state is told by the two
        // outputs alone.
        EXPECT_EQ(m_Device->GetGpsStatus(&status, &errors), KVAPI_OK);
        EXPECT_EQ(status, c.m_Status);
        EXPECT_EQ(errors, c.m_ErrorBits);
        int time = 0;
        // The time needs status 3. Status 2, with the PPS missing, answers KVAPI_E_NO_GPSSYNC, and
        // status 0 answers KVAPI_E_NO_GPSCLKREF.
        EXPECT_EQ(m_Device->GetGpsTime(&time), c.m_Time);
        if (c.m_Time == KVAPI_OK) {
            EXPECT_EQ(time, 1234);
        }
    }
}

TEST_F(HalDeviceTest, LedProbeAndReferenceCount)
{
    FourPorts();
    Init();
    // Mode 4 is refused while mode 5 is forwarded in the table of HAL calls below, so the check is
    // not a plain upper limit.
    EXPECT_EQ(m_Device->LedControl(4), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_Device->ProbePortAccess(2), KVAPI_OK);
    // The probe is exclusive-access command 3 on port 2, recorded as that pair.
    EXPECT_EQ(Board().m_Exclusive, (std::vector<std::pair<int, int>>{{3, 2}}));
    EXPECT_EQ(m_Device->GetRebootProxy("x"), nullptr);
    EXPECT_EQ(m_Device->GetHal(), m_Hal);

    // A new device starts with one reference, its creator's, so the first AddRef returns 2.
    EXPECT_EQ(m_Device->AddRef(), 2);
    EXPECT_EQ(m_Device->Release(), 1);
    EXPECT_EQ(Board().m_Deleted, 0);
    EXPECT_EQ(m_Device->Release(), 0);  // deletes the device and its HAL
    // The device is gone, so the pointer is cleared to keep the fixture from releasing it again.
    m_Device = nullptr;
    EXPECT_EQ(Board().m_Deleted, 1);
}

} // namespace

namespace {

// One table over the operations a device forwards to its HAL: the call that arrives, with
// the argument that names its port, fan or sensor.
TEST_F(HalDeviceTest, EachOperationReachesItsHalCall)
{
    FourPorts();
    Init();
    int a = 0, b = 0, c = 0, d = 0;
    uint32_t u = 0;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    uint8_t bytes[4] = {};
    int length = 4;
    // m_Call is the exact text the board records. Fans and sensors count from 1 at the device and
    // from 0 at the HAL, so GetFanState(2) arrives as "GetFanSpeed 1". Ports pass unchanged, and
    // I2C on port -1 goes to separate calls for the whole device.
    const struct
    {
        const char* m_Call;
        std::function<KVAPI_RESULT(Device&)> m_Op;
    } ops[] = {
        {"GetFanSpeed 1", [&](Device& x) { return x.GetFanState(2, &a); }},
        {"GetTemperature 0", [&](Device& x) { return x.GetTemperature(1, &a); }},
        {"GetDriverVersion -1", [&](Device& x) { return x.GetDriverVersion(&a, &b, &c, &d); }},
        {"RegisterEvents 12", [&](Device& x) { return x.RegisterEvents(12); }},
        {"UnregisterEvents -1", [&](Device& x) { return x.UnregisterEvents(); }},
        {"LedControl 5", [&](Device& x) { return x.LedControl(5); }},
        {"GetRefClkCnt -1", [&](Device& x) { return x.GetRefClkCnt(&u); }},
        {"GetRefClkCnt64 -1", [&](Device& x) { return x.GetRefClkCnt64(&u64); }},
        {"I2cLockPort 2", [&](Device& x) { return x.I2cLock(2, 100); }},
        {"I2cUnlockPort 2", [&](Device& x) { return x.I2cUnlock(2); }},
        {"I2cReadDev -1", [&](Device& x) { return x.I2cRead(-1, 0x50, bytes, 1); }},
        {"I2cRead 3", [&](Device& x) { return x.I2cRead(3, 0x50, bytes, 1); }},
        {"I2cWriteDev -1", [&](Device& x) { return x.I2cWrite(-1, 0x50, bytes, 1); }},
        {"I2cWrite 0", [&](Device& x) { return x.I2cWrite(0, 0x50, bytes, 1); }},
        {"GetNwCounter 1", [&](Device& x) { return x.GetNwCounter(1, 3, &i64); }},
        {"ReadPhyRegister 1", [&](Device& x) { return x.ReadPhyRegister(1, 3, &u); }},
        {"VpdReadRaw -1", [&](Device& x) { return x.VpdReadRaw(0, bytes, 0, &length, -1); }},
        {"ExclusiveAccess", [&](Device& x) { return x.ProbePortAccess(1); }},
        {"GetIoConfig", [&](Device& x) { return x.GetIoConfigValue(1, IOCONFIG_IODIR, &a); }},
        {"SetIoConfig", [&](Device& x) {
             // IODIR is chosen because it neither takes sub-ports along nor starts the genlock
             // steps. Another group could cause further HAL calls and break the count of one.
             const IoConfigRecord r{2, IOCONFIG_IODIR, IOCONFIG_INPUT, -1, -1, -1};
             return x.SetIoConfig(&r, 1);
         }},
        {"GetPropertyStr", [&](Device& x) {
             char text[8];
             int size = 8;
             // The result is dropped, since this row checks just that the call is forwarded.
             x.GetPropertyStr("NAME", 1, text, &size);
             return KVAPI_OK;
         }},
    };
    // Port 2 of a record is port index 1, the one the GetIoConfigValue row asks for.
    SetIo(2, IOCONFIG_IODIR, IOCONFIG_INPUT);
    for (const auto& op : ops) {
        SCOPED_TRACE(op.m_Call);
        Board().m_Calls.clear();
        EXPECT_EQ(op.m_Op(*m_Device), KVAPI_OK);
        // Exactly one call is allowed, so an operation that also asked the HAL something else
        // would fail here.
        ASSERT_EQ(Board().m_Calls.size(), 1u);
        EXPECT_EQ(Board().m_Calls[0], op.m_Call);
    }
    EXPECT_EQ(m_Device->GetFanState(1, &a), KVAPI_OK);
    EXPECT_EQ(a, 1500);

    // Registers go to the HAL's register primitives.
    EXPECT_EQ(m_Device->WriteRegisterMasked(8, 0xF0, 4, 3), KVAPI_OK);
    EXPECT_EQ(m_Device->ReadRegister(8, &u), KVAPI_OK);
    EXPECT_EQ(u, 0x30u);
    // Looks into the HAL's register block itself, to show that the value was stored there and not
    // just remembered by the device. It is 3 shifted left by 4, within the mask 0xF0.
    EXPECT_EQ(m_Hal->Word(TestHal::RegBlock::General, 8), 0x30u);
    std::vector<uint32_t> values;
    EXPECT_EQ(m_Device->WriteRegisters({{12, 5}, {16, 6}}, -1), KVAPI_OK);
    EXPECT_EQ(m_Device->ReadRegisters({8, 12, 16}, 3, &values, -1), KVAPI_OK);
    // The values come back in the order of the addresses: 8 still holds 0x30 from the masked
    // write, and 12 and 16 hold the 5 and 6 just written.
    EXPECT_EQ(values, (std::vector<uint32_t>{0x30, 5, 6}));
    // The count must match the address list; 2 for a single address is refused.
    EXPECT_EQ(m_Device->ReadRegisters({8}, 2, &values, -1), KVAPI_E_INVALID_ARG);
}

} // namespace
