// The card driver's requests as the node gets them, the replies as the HAL decodes them,
// claims across open files, the I2C users, IP channels, DMA chunks and replies of a driver
// that lies.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "HdmiStatusRecord.h"
#include "Device/Hal/IKvaHal.h"
#include "IpRxStatistics.h"
#include "support/KvaCardFixture.h"
#include "KvapiIpPars.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Driver/XpAsyncIoCtlLinux.h"
#include "Xp/Wire/KvaRequests.h"
#include "Xp/Driver/XpDriverLinux.h"
#include "Xp/Driver/XpDriverStatus.h"
#include "sim/SimHostDescription.h"

using namespace KvaTest;
using Kvapi::KvaHal;
namespace W = KvWire;

namespace {

// The first list is taken by value, so it can be extended and returned without changing the
// caller's copy. Nested calls build a request from left to right.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The vector starts zeroed, so a text shorter than the field is padded with zero bytes. The text
// must not be longer than the field, because its full length is copied.
std::vector<uint8_t> Field(const std::string& text, size_t size)
{
    std::vector<uint8_t> bytes(size);
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

/// An integer or text property request: key, port, name, 6, 8, 0.
std::vector<uint8_t> PropRequest(int32_t type, int32_t sub, int32_t port, const std::string& name)
{
    // The name field starts after six words, at byte 24, and takes 52 bytes, so the three closing
    // words start at byte 76 and the request is 88 bytes long.
    return Cat(Cat(Words({uint32_t(type), uint32_t(sub), 0, 0, uint32_t(-1), uint32_t(port)}),
                   Field(name, 52)),
               Words({6, 8, 0}));
}

} // namespace

// Holds a HAL attached to port 0 of card 0. It belongs to the derived fixture and is therefore
// destroyed before the simulated host and card in the base.
class KvaHalRequestsTest : public KvaCardTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_hal.AttachDevice(0, 0, 0), KVAPI_OK);
        // Attaching sends requests of its own. Dropping them here lets a test count from zero.
        m_host.ClearRequests();
    }
    KvaHal m_hal;
};

// Each row makes one HAL call and compares the one resulting request byte for byte, then the
// decoded results. Rows share the card and the output variables, so their order matters: the I2C
// reads see what the I2C write row stored, and the message read returns what the message write
// sent.
TEST_F(KvaHalRequestsTest, GoldenRequests)
{
    // Register 3 starts as 0x77 and the I2C write row changes it to 0x66. The later reads expect
    // 0x66, which shows that the write reached the device.
    m_card.m_i2c[0x50].m_regs[3] = 0x77;
    m_card.m_vpd["PN"] = {'A', 'B', 'C'};
    m_card.SetStringProperty("SERIAL", 1, "S-42");
    // Prepared replies hold raw driver values that the HAL must translate. Here 5 and -1 come out
    // as 1 and 0. In the receive flags below, 0xFF is cut to 0xE and 0x31 to 0, and in the
    // transmit flags 0xFF is cut to 0x2E and 0x11 to 0.
    m_card.SetReply(W::KvaGenlockStatus, 0, Words({5, 0xFFFFFFFFu}));
    m_card.SetReply(W::KvaRxGroup, W::KvaRxCmd::GetFlags, Words({0xFF, 0x31}));
    m_card.SetReply(W::KvaTxGroup, W::KvaTxCmd::GetFlags, Words({0xFF, 0x11}));
    // The two words are spelled so that their little-endian bytes run from 0x11 to 0x88. The check
    // of the first and last byte therefore also covers the byte order.
    m_card.SetReply(W::KvaDma, W::KvaDmaCmd::Query, Words({0x44332211, 0x88776655}));
    m_card.SetReply(W::KvaDma, W::KvaDmaCmd::FifoLoad, Words({4096}));
    m_card.SetReply(W::KvaPort, W::KvaPortCmd::VidStd, Words({0xFFFFFFFFu, 7, 8, 9}));
    m_card.SetReply(W::KvaDevData, W::KvaDevDataCmd::Status, Words({1, 2, 3, 4}));
    // Three table rows against a caller with room for two: the call reports KVAPI_E_BUF_TOO_SMALL
    // but still gives the count of 3, so a caller can allocate and ask again.
    m_card.SetTableProperty("T", 1, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    m_card.SetReply(W::KvaNwGroup, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    // The speed index 5 is reported as 6, and the second word, 7, as the flag 1. In the other
    // direction, the row that sets speed 7 sends index 6.
    m_card.SetReply(W::KvaNwGroup, 2, Words({5, 7}));
    m_card.SetReply(W::KvaTxGroup, W::KvaTxCmd::FailsafeInfo, Words({3, 250, 0}));
    m_card.SetReply(W::KvaRxGroup, W::KvaRxCmd::LoopStatus, Words({0, 2}));
    // The statistics reply is 208 bytes, zero except for the fields placed below. The zeros serve
    // as denominators and empty numerators for the ratio checks.
    std::vector<uint8_t> statistics(208);
    const std::pair<int, int64_t> fields[] = {{16, 16}, {56, 5}, {60, 3}, {52, 4}, {80, 540},
                                              {176, -54000}};
    // Fields from byte 80 on are 64 bits wide and those before it 32 bits. Copying the first four
    // bytes of the 64-bit value gives its low half on a little-endian host.
    for (const auto& [at, value] : fields)
        std::memcpy(statistics.data() + at, &value, at >= 80 ? 8 : 4);
    m_card.SetReply(W::KvaIpRx, W::KvaIpRxCmd::Statistics, statistics);
    // The driver's code 344 stands for the video standard that the HAL calls 89. It is decoded
    // from this reply and encoded into the request built from rxPars, so both directions use the
    // same pair.
    m_card.SetReply(W::KvaIpRx, W::KvaIpRxCmd::GetIpPars, Words({5, 4, 10, 7, 344}));
    // Dual-stream RTP with FEC, IPv6 flag and source port, SDI 625 lines at 270 Mbit/s.
    Kvapi::IpPars rxPars;
    // The second group differs from the first in its last byte, and the ports and VLAN numbers
    // differ too, so swapped streams would show in the request. Port 5000 is 0x1388 and appears as
    // the bytes 0x88, 0x13. Port 5002 appears as 0x8A, 0x13.
    const uint8_t group1[4] = {239, 1, 2, 3}, group2[4] = {239, 1, 2, 4};
    std::memcpy(rxPars.m_Ip, group1, 4);
    std::memcpy(rxPars.m_Ip2, group2, 4);
    rxPars.m_Port = 5000;
    rxPars.m_Port2 = 5002;
    rxPars.m_StreamPars[Kvapi::KVAPI_IPSTREAM_VLANID] = 12;
    rxPars.m_Pars[Kvapi::KVAPI_IPPAR_VLANID2] = 13;
    rxPars.m_Pars[Kvapi::KVAPI_IPPAR_PROTOCOL] = 1;
    rxPars.m_Pars[Kvapi::KVAPI_IPPAR_FECMODE] = 2;
    rxPars.m_Pars[Kvapi::KVAPI_IPPAR_FLAGS] = 0x11;
    rxPars.m_Pars[Kvapi::KVAPI_IPPAR_MODE] = 2;
    rxPars.m_ExtraPars[Kvapi::KVAPI_IPPROFILE_PROFILE] = 3;
    rxPars.m_ExtraPars[Kvapi::KVAPI_IPPROFILE_MAXBITRATE] = 270000000;
    rxPars.m_ExtraPars[Kvapi::KVAPI_IPPROFILE_VIDEOSTANDARD] = 89;
    Kvapi::IpPars detected;
    // The detected-parameters reply has no port, so this 77 must survive the call. It shows that
    // the HAL fills in fields of the caller's record and does not reset it.
    detected.m_Port = 77;
    uint8_t bytes[16] = {};
    // These outputs are captured by reference and reused by many rows. A check is meaningful
    // directly after its own call, before another row overwrites the variable.
    int a = 0, b = 0, c = 0, d = 0;
    int pair[2] = {-1, -1};
    uint32_t u[4] = {};
    int channel = -1;
    // The encoder is kept by reference because later rows change its source port, its pair modes
    // and its reset count, and check them on the simulated side.
    KvSim::SimKvaEncoder& encoder = m_card.AddEncoder(0, {});
    encoder.m_sourcePort = 1;
    encoder.m_pairModes[0] = {1, 2};
    uint8_t encReply[40] = {};
    std::vector<int> pairModes;

    // All ones is how -1 appears on the wire. Several requests use it where no port or value
    // applies, for instance for events -1 or a genlock that is switched off.
    const uint32_t none = 0xFFFFFFFFu;
    const struct
    {
        const char* m_what;
        std::function<KVAPI_RESULT()> m_call;
        KVAPI_RESULT m_result;
        // The request code is compared apart from the payload, as many operations share one code
        // and differ in a command word inside m_in.
        uint32_t m_code;
        // Many of these payloads begin with two size words: the bytes that follow them and the
        // room for the reply. The three-byte flash read has four more words, so 16, and a length
        // word plus three bytes to come back, so 7.
        std::vector<uint8_t> m_in;
        // An empty function means that the request and the result code are all there is to check.
        std::function<void()> m_check;
    } cases[] = {
        {"driver version", [&] { return m_hal.GetDriverVersion(&a, &b, &c, &d); }, KVAPI_OK,
         W::KvaDriverVersion, {},
         [&] { EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{4, 20, 1, 77})); }},
        {"network driver version absent",
         [&] { return m_hal.GetSecondDriverVersion(&a, &b, &c, &d); }, KVAPI_E_NOT_SUPPORTED,
         W::KvaNwDriverVersion, {},
         [&] { EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{-1, -1, -1, -1})); }},
        {"device state", [&] { return m_hal.GetDeviceState(&u[0]); }, KVAPI_OK,
         W::KvaDeviceState, {}, [&] { EXPECT_EQ(u[0], 1u); }},
        {"genlock status", [&] { return m_hal.GetGenlockStatus(&a, &b); }, KVAPI_OK,
         W::KvaGenlockStatus, {}, [&] { EXPECT_EQ(a, 1); EXPECT_EQ(b, 0); }},
        {"genlock control on", [&] { return m_hal.SetGenlock(1, 7, 4); }, KVAPI_OK,
         W::KvaGenlockControl, Words({0, 7}), {}},
        {"genlock control off", [&] { return m_hal.SetGenlock(0, 7, 4); }, KVAPI_OK,
         W::KvaGenlockControl, Words({0, none}), {}},
        {"events all", [&] { return m_hal.RegisterEvents(-1); }, KVAPI_OK, W::KvaEventRegister,
         Words({none}), {}},
        {"events 0x1C", [&] { return m_hal.RegisterEvents(0x1C); }, KVAPI_OK,
         W::KvaEventRegister, Words({7}), {}},
        {"events 0x04", [&] { return m_hal.RegisterEvents(0x04); }, KVAPI_OK,
         W::KvaEventRegister, Words({1}), [&] { EXPECT_EQ(m_card.m_eventMask, 1u); }},
        {"events off", [&] { return m_hal.UnregisterEvents(); }, KVAPI_OK,
         W::KvaEventUnregister, {}, [&] { EXPECT_FALSE(m_card.m_eventsRegistered); }},
        {"I2C lock", [&] { return m_hal.I2cLockPort(-1, 100); }, KVAPI_OK, W::KvaI2c,
         Words({1, none, 100}), {}},
        {"I2C write", [&] {
             // The address is given as 0x51 but must go out as 0x50, because a write clears the
             // low bit. The read row does the opposite and turns 0x50 into 0x51. The first data
             // byte selects register 3 and the second is its new value.
             const uint8_t data[] = {3, 0x66};
             return m_hal.I2cWrite(-1, 0x51, data, 2);
         }, KVAPI_OK, W::KvaI2c, Cat(Words({4, none, 0x50, 2}), {3, 0x66}),
         [&] { EXPECT_EQ(m_card.m_i2c[0x50].m_regs[3], 0x66); }},
        {"I2C read", [&] { return m_hal.I2cRead(-1, 0x50, bytes, 1); }, KVAPI_OK, W::KvaI2c,
         Words({3, none, 0x51, 1}), [&] { EXPECT_EQ(bytes[0], 0x66); }},
        {"I2C write then read", [&] {
             // The combined transfer sends both addresses as they were given, unlike the separate
             // read and write, which adjust the low bit. It also names port 2 where those rows
             // pass -1.
             const uint8_t reg = 3;
             return m_hal.I2cWriteRead(2, 0x51, &reg, 1, 0x50, bytes, 1);
         }, KVAPI_OK, W::KvaI2c, Cat(Words({5, 2, 0x51, 0x50, 1, 1}), {3}),
         [&] { EXPECT_EQ(bytes[0], 0x66); }},
        {"I2C unlock", [&] { return m_hal.I2cUnlock(); }, KVAPI_OK, W::KvaI2c,
         Words({2, none}), [&] { EXPECT_EQ(m_card.I2cLockHolder(), nullptr); }},
        {"integer property", [&] {
             Kvapi::KvHalPropKey key;
             key.m_Port = 0;
             int64_t v = 0;
             // The value is local to the lambda, so it is checked here and not in m_check. It is
             // the RX block offset that the fixture put on the card.
             const KVAPI_RESULT r = m_hal.GetPropertyValue("REGISTERS_RX", key, 8, &v);
             EXPECT_EQ(v, kRx);
             return r;
         }, KVAPI_OK, W::KvaIntProperty, PropRequest(-1, 0, 0, "REGISTERS_RX"), {}},
        {"text property, explicit sub-device", [&] {
             Kvapi::KvHalPropKey key;
             key.m_Port = 1;
             key.m_TypeNumber = 2145;
             // The key's sub-device 3 is not carried in this request, whose second word is 0. The
             // type number and the port are carried. The table property row differs: its
             // sub-device 1 does appear in the request.
             key.m_SubDevice = 3;
             char text[8];
             int length = sizeof text;
             const KVAPI_RESULT r = m_hal.GetPropertyStr("SERIAL", key, text, &length);
             EXPECT_STREQ(text, "S-42");
             // The length goes in as the buffer size, 8, and comes out as the text length without
             // the terminating zero.
             EXPECT_EQ(length, 4);
             return r;
         }, KVAPI_OK, W::KvaTextProperty, PropRequest(2145, 0, 1, "SERIAL"), {}},
        {"receive flags", [&] { return m_hal.GetRxFlags(&a, &b); }, KVAPI_OK, W::KvaRxGroup,
         Words({1, 0}), [&] { EXPECT_EQ(a, 0xE); EXPECT_EQ(b, 0x0); }},
        {"transmit flags", [&] { return m_hal.GetTxFlags(&a, &b); }, KVAPI_OK, W::KvaTxGroup,
         Words({1, 0}), [&] { EXPECT_EQ(a, 0x2E); EXPECT_EQ(b, 0); }},
        {"clear transmit flags", [&] { return m_hal.TxClearFlags(0xFF); }, KVAPI_OK,
         W::KvaTxGroup, Words({2, 0, 0x2E}), {}},
        {"IP receive attach", [&] { return m_hal.IpRxAttach(&channel); }, KVAPI_OK, W::KvaIpRx,
         Words({1, 0}), [&] { EXPECT_EQ(channel, 1); }},
        {"IP receive mode 23", [&] { return m_hal.IpRxSetRxMode(1, 23); }, KVAPI_OK, W::KvaIpRx,
         Words({9, 0, 1, 5}), {}},
        {"IP receive mode 23 bit 24", [&] { return m_hal.IpRxSetRxMode(1, 23 | (1 << 24)); },
         KVAPI_OK, W::KvaIpRx, Words({9, 0, 1, 13}),
         [&] { EXPECT_EQ(m_card.m_ipChannels[1].m_mode, 13u); }},
        {"IP receive control", [&] { return m_hal.IpRxSetRxControl(1, 1); }, KVAPI_OK,
         W::KvaIpRx, Words({6, 0, 1, 1}), {}},
        {"IP receive parameters", [&] { return m_hal.IpRxSetIpPars(1, rxPars); }, KVAPI_OK,
         W::KvaIpRx,
         Cat(Cat(Cat(Cat(Cat(Cat(Words({16, 0, 1}), {239, 1, 2, 3}), std::vector<uint8_t>(12)),
                         Cat({0x88, 0x13}, std::vector<uint8_t>(18))),
                     Cat(Words({12}), Cat({239, 1, 2, 4}, std::vector<uint8_t>(12)))),
                 Cat({0x8A, 0x13}, std::vector<uint8_t>(18))),
             Cat(Words({13, 2, 6, 1, 2}), Cat({0, 0, 0, 0}, Words({344, 3, 270000000})))),
         {}},
        {"IP receive detected parameters", [&] { return m_hal.IpRxGetIpPars(1, &detected); },
         KVAPI_OK, W::KvaIpRx, Words({17, 0, 1}), [&] {
             // The reply's protocol code 5 has no translation and falls back to 2. The four words
             // after it are the FEC rows, the FEC columns, the packets per IP packet and the video
             // standard code.
             EXPECT_EQ(detected.m_Pars[Kvapi::KVAPI_IPPAR_PROTOCOL], 2) << "unknown code";
             EXPECT_EQ(detected.m_Pars[Kvapi::KVAPI_IPPAR_FECNUMROWS], 4);
             EXPECT_EQ(detected.m_Pars[Kvapi::KVAPI_IPPAR_FECNUMCOLS], 10);
             EXPECT_EQ(detected.m_Pars[Kvapi::KVAPI_IPPAR_NUMTPPERIP], 7);
             EXPECT_EQ(detected.m_ExtraPars[Kvapi::KVAPI_IPPROFILE_VIDEOSTANDARD], 89);
             EXPECT_EQ(detected.m_Port, 77) << "the rest is left";
         }},
        {"VPD read, length asked", [&] {
             // No buffer and a length of 0 ask how long the item is. The request still offers room
             // for 63 bytes, plus four for the length word, and the item's 3 comes back.
             int length = 0;
             const KVAPI_RESULT r = m_hal.VpdRead(1, "PN", nullptr, &length, -1);
             EXPECT_EQ(length, 3);
             return r;
         }, KVAPI_OK, W::KvaVpd,
         Cat(Cat(Words({36, 4 + 63, 1, 1, 2}), Field("PN", 16)), Words({0, 63})), {}},
        {"VPD write swaps flag bits 0 and 1", [&] {
             // The flags 0x5 are binary 101. Exchanging bits 0 and 1 gives binary 110, so 0x6 is
             // sent, with bit 2 unchanged.
             const uint8_t data[] = {9};
             return m_hal.VpdWrite(5, "XY", data, 1, 0x5, -1);
         }, KVAPI_OK, W::KvaVpd,
         Cat(Cat(Cat(Words({37, 0, 2, 5, 2}), Field("XY", 16)), Words({0x6, 1})), {9}),
         [&] { EXPECT_EQ(m_card.m_vpd["XY"], std::vector<uint8_t>{9}); }},
        {"VPD delete", [&] { return m_hal.VpdDelete(1, "XY", -1); }, KVAPI_OK, W::KvaVpd,
         Cat(Cat(Words({32, 0, 3, 1, 2}), Field("XY", 16)), Words({0})), {}},
        {"raw VPD read", [&] {
             // The offset 8 and the length 4 end the request. The reply room is also 8, but that
             // is four data bytes plus a length word.
             const int length = 4;
             return m_hal.VpdReadRaw(0, bytes, 8, &length, -1);
         }, KVAPI_OK, W::KvaVpd, Words({12, 8, 4, 8, 4}), {}},
        {"exclusive access", [&] { return m_hal.ExclusiveAccess(1, 0); }, KVAPI_OK, W::KvaPort,
         Words({12, 0, 1, 0, 1}), {}},
        {"exclusive access of port 3", [&] { return m_hal.ExclusiveAccess(3, 3); }, KVAPI_OK,
         W::KvaPort, Words({12, 0, 1, 3, 3}), {}},
        {"port video standard", [&] { return m_hal.GetPortVidStd(2, pair, &u[0], &u[1], &b); },
         KVAPI_OK, W::KvaPort, Words({8, 16, 6, 2}),
         [&] { EXPECT_EQ(pair[0], 0); EXPECT_EQ(pair[1], 0); EXPECT_EQ(u[0], 7u); EXPECT_EQ(b, 0); }},
        {"port standard access", [&] { return m_hal.PortStdAccess(2, 0); },
         Kvapi::XpDriverStatusToResult(W::DRV_E_IN_USE), W::KvaPortStd, Words({12, 0, 0, 0, 2}),
         {}},
        {"DMA query", [&] { return m_hal.DmaQuery(2, bytes, 100); }, KVAPI_OK, W::KvaDma,
         Words({24, 8, 1, 2, none, none, 100, 0}),
         [&] { EXPECT_EQ(bytes[0], 0x11); EXPECT_EQ(bytes[7], 0x88); }},
        {"frame-buffer FIFO load", [&] { return m_hal.GetFrmBufFifoLoad(&a); }, KVAPI_OK,
         W::KvaDma, Words({8, 4, 10, 0}), [&] { EXPECT_EQ(a, 4096); }},
        {"frame-buffer transmit control 3", [&] { return m_hal.SetFrmBufTxControl(3); }, KVAPI_OK,
         W::KvaDma, Words({12, 0, 14, 0, 3}), {}},
        {"DMA configure", [&] { return m_hal.DmaConfigure(0x1122334455ull, 0, 1, 3, 4, 5, 1); },
         KVAPI_OK, W::KvaDma, Words({32, 0, 24, 0, 0x22334455, 0x11, 7, 4, 5, 3}), {}},
        {"device status words", [&] { return m_hal.GetDevStatusWords(u); }, KVAPI_OK,
         W::KvaDevData, Words({8, 16, 2, 0}), [&] { EXPECT_EQ(u[3], 4u); }},
        {"port modes write", [&] { return m_hal.SetPortModes(-1, {1, 2, 5}); }, KVAPI_OK,
         W::KvaPortModeLog,
         Words({76, 0, 4, 0, 3, 0, 1, 2, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0}), {}},
        {"flash properties", [&] { return m_hal.FlashGetProperties(1, &u[0], &u[1], &u[2]); },
         KVAPI_OK, W::KvaSpiFlash, Words({8, 20, 3, 1}),
         [&] { EXPECT_EQ(u[0], 1u << 16); EXPECT_EQ(u[1], 4096u); EXPECT_EQ(u[2], 256u); }},
        {"flash erase", [&] { return m_hal.FlashErase(0, 4096, 4096); },
         Kvapi::XpDriverStatusToResult(W::DRV_E_NOT_INITIALIZED), W::KvaSpiFlash,
         Words({16, 0, 4, 0, 4096, 4096}), {}},
        {"MAC address", [&] { return m_hal.GetMacAddress(1, bytes); }, KVAPI_OK, W::KvaNwGroup,
         Words({1, 1}), [&] { EXPECT_EQ(bytes[5], 0x66); }},
        {"network speed", [&] { return m_hal.GetNwSpeed(1, &bytes[0], &a); }, KVAPI_OK,
         W::KvaNwGroup, Words({2, 1}), [&] { EXPECT_EQ(a, 6); EXPECT_EQ(bytes[0], 1); }},
        {"set network speed 7", [&] { return m_hal.SetNwSpeed(1, 1, 7); }, KVAPI_OK,
         W::KvaNwGroup, Words({3, 1, 6, 1}), {}},
        {"network counter 21", [&] {
             // Counter 21 lies beyond the mapped range and is sent as 0. The call still goes to
             // the driver and succeeds.
             int64_t v = 0;
             return m_hal.GetNwCounter(1, 21, &v);
         }, KVAPI_OK, W::KvaNwGroup, Words({8, 1, 0}), {}},
        {"network bypass", [&] { return m_hal.SetNwBypass(1); }, KVAPI_OK, W::KvaNwGroup,
         Words({9, 0, 1}), {}},
        {"failsafe info", [&] { return m_hal.GetFailsafeInfo(&bytes[0], &a, &bytes[1]); },
         KVAPI_OK, W::KvaTxGroup, Words({5, 0}),
         [&] { EXPECT_EQ(bytes[0], 1); EXPECT_EQ(a, 250); EXPECT_EQ(bytes[1], 0); }},
        {"loop status", [&] { return m_hal.GetRxLoopStatus(3, &bytes[0], &bytes[1]); }, KVAPI_OK,
         W::KvaRxGroup, Words({4, 3}), [&] { EXPECT_EQ(bytes[0], 1); EXPECT_EQ(bytes[1], 0); }},
        {"shared buffer start", [&] { return m_hal.DmaBufferStart(9, 5, 4096); }, KVAPI_OK,
         W::KvaSharedBuf, Words({2, 0, none, 0, 0, 0, 5, 4096}), {}},
        {"shared buffer release", [&] { return m_hal.DmaBufferRelease(2, 3); }, KVAPI_OK,
         W::KvaSharedBuf, Words({4, 0, 2, 3, 0, 0}), {}},
        {"reboot", [&] { return m_hal.RebootDevice(10); }, KVAPI_OK, W::KvaDriverOption,
         Words({10, 0}), {}},
        {"power mode", [&] { return m_hal.SetPowerMode(2); }, KVAPI_OK, W::KvaPowerMode,
         Words({2}), {}},
        {"RF parameters", [&] { return m_hal.SetRfParams(1, 2, 3, 4, 5, 6); }, KVAPI_OK,
         W::KvaRfParams, Words({32, 0, 0, 0, 1, 2, 3, 4, 5, 6}), {}},
        {"IP transmit write", [&] {
             // The payload follows the length word directly and is not padded, so this request
             // ends on a byte count that is not a multiple of four.
             const uint8_t data[] = {1, 2, 3};
             return m_hal.IpTxWrite(data, 3);
         }, KVAPI_OK, W::KvaIpTx, Cat(Words({8, 0, 3}), {1, 2, 3}), {}},
        {"IP receive statistics", [&] {
             Kvapi::IpRxStatistics s;
             const KVAPI_RESULT r = m_hal.IpRxGetStatistics(1, &s);
             // Each expected number comes from one placed field: 16 from byte 16, and 0.75 from 3
             // at byte 60 over 4 at byte 52. A nonzero count over zero becomes 1.0 and zero over
             // zero becomes 0.0, so no division by zero reaches the caller.
             EXPECT_EQ(s.m_Counters[3], 16);
             EXPECT_EQ(s.m_Ratios1[0], 1.0);   // 5 / 0
             EXPECT_EQ(s.m_Ratios1[1], 0.75);
             EXPECT_EQ(s.m_Ratios1[2], 0.0);   // 0 / 0
             // Times arrive in ticks of 54 MHz: 540 / 54 gives 10 microseconds. The next field is
             // in milliseconds, where -54000 / 54000 gives -1, so the sign is kept.
             EXPECT_EQ(s.m_TimesUs1[0], 10.0);
             EXPECT_EQ(s.m_TimesMs1[0], -1.0);
             return r;
         }, KVAPI_OK, W::KvaIpRx, Words({14, 0, 1}), {}},
        {"transport-stream rate", [&] { return m_hal.GetRxTsRateBps(&a); }, KVAPI_OK,
         W::KvaRxGroup, Words({3, 0}), [&] { EXPECT_EQ(a, 0); }},
        {"IP transmit attach", [&] { return m_hal.IpTxAttach(&channel); }, KVAPI_OK, W::KvaIpTx,
         Words({1, 0}), [&] { EXPECT_EQ(channel, 2); }},
        {"IP transmit control 2", [&] { return m_hal.IpTxSetTxControl(2, 2); }, KVAPI_OK,
         W::KvaIpTx, Words({6, 0, 2, 1}), [&] { EXPECT_EQ(m_card.m_ipChannels[2].m_control, 1u); }},
        {"IP transmit detach", [&] { return m_hal.IpTxDetach(2); }, KVAPI_OK, W::KvaIpTx,
         Words({3, 0, 2}), [&] { EXPECT_EQ(m_card.m_ipChannels.count(2), 0u); }},
        {"table property", [&] {
             Kvapi::KvHalPropKey key;
             key.m_TypeNumber = 2145;
             key.m_SubDevice = 1;
             // Room for two entries of 16 bytes makes the reply room 8 + 32. The card has three
             // rows, so this is the row that expects a failure together with a usable count.
             Kvapi::KvTableEntry entries[2];
             int n = 0;
             const KVAPI_RESULT r = m_hal.GetTableProperty(key, "T", 2, entries, &n);
             EXPECT_EQ(n, 3);
             return r;
         }, KVAPI_E_BUF_TOO_SMALL, W::KvaTableProperty,
         Cat(Cat(Words({92, 8 + 32, 2145, 1, 0, 0, none, none}), Field("T", 52)),
             Words({2, 6, 8, 0})), {}},
        {"port timing set", [&] { return m_hal.SetPortTiming({1, 2, 0, 0, 5, 6}); }, KVAPI_OK,
         W::KvaPort, Words({32, 0, 5, 0, 1, 2, none, none, 5, 6}), {}},
        {"port timing get", [&] {
             // Reads back what the row before it set. The standard given there as 0 was sent as
             // -1, and the -1 in the reply becomes 0 again, so the caller sees the value it passed
             // in.
             Kvapi::KvaPortTiming t;
             const KVAPI_RESULT r = m_hal.GetPortTiming(&t);
             EXPECT_EQ(t.m_Mode, 2);
             EXPECT_EQ(t.m_VidStd, 0);
             EXPECT_EQ(t.m_Word5, 6);
             return r;
         }, KVAPI_OK, W::KvaPort, Words({8, 24, 4, 0}), {}},
        {"port standard set", [&] { return m_hal.SetPortStd(0); }, KVAPI_OK, W::KvaPortStd,
         Words({12, 0, 4, 0, none}), {}},
        {"message write", [&] {
             // The text is padded to a fixed field of 256 bytes and its real length, 2, follows
             // the field. The next row reads this message back.
             const uint8_t data[] = {'h', 'i'};
             return m_hal.MsgWrite(data, 2, 1);
         }, KVAPI_OK, W::KvaMessage,
         Cat(Cat(Words({272, 0, 1, 0}), Field("hi", 256)), Words({2, 1})), {}},
        {"message read", [&] { return m_hal.MsgRead(bytes, 4, 5, &a); }, KVAPI_OK, W::KvaMessage,
         Words({16, 260, 2, 0, 4, 5}), [&] { EXPECT_EQ(a, 2); EXPECT_EQ(bytes[1], 'i'); }},
        {"encoder message: read the word at 12", [&] {
             // The header is nine words, 36 bytes, which is the length passed in. It asks for four
             // bytes at 12, and the request repeats it unchanged after its own seven words.
             const uint32_t header[9] = {0, 0x1234, 12, 4, 0, 0, 0, 0, 0};
             // The length must be set inside the call, because it goes in as the reply room and
             // comes out as the reply length. Earlier rows left other values in the shared
             // variable.
             a = int(sizeof encReply);
             return m_hal.EncMessage(reinterpret_cast<const uint8_t*>(header), 36, encReply, &a, 2000);
         }, KVAPI_OK, W::KvaEncoder,
         Cat(Words({56, 44, 1, 0, 2000, 36, 40}), Words({0, 0x1234, 12, 4, 0, 0, 0, 0, 0})),
         [&] { EXPECT_EQ(a, 40); EXPECT_EQ(encReply[2], 0x10); }},
        {"encoder status", [&] { return m_hal.GetEncStatus(&a, &b, &c, &d); }, KVAPI_OK, W::KvaEncoder,
         Words({8, 16, 2, 0}), [&] { EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{0, 11, 22, 33})); }},
        {"encoder reset", [&] { return m_hal.ResetEnc(); }, KVAPI_OK, W::KvaEncoder, Words({8, 0, 3, 0}),
         [&] { EXPECT_EQ(encoder.m_resets, 1); }},
        {"encoder access", [&] { return m_hal.EncAccess(1, 0); }, KVAPI_OK, W::KvaEncoder,
         Words({16, 0, 4, 0, 1, 0}), [&] { EXPECT_NE(m_card.ClaimHolder(W::KvaEncoder, 0), nullptr); }},
        {"encoder access asked for port 2", [&] { return m_hal.EncAccess(3, 2); }, KVAPI_E_NOT_SUPPORTED,
         W::KvaEncoder, Words({16, 0, 4, 0, 3, 2}), {}},
        {"encoder source port", [&] { return m_hal.GetEncSourcePort(&a); }, KVAPI_OK, W::KvaEncoder,
         Words({8, 4, 6, 0}), [&] { EXPECT_EQ(a, 1); }},
        {"encoder source port set", [&] { return m_hal.SetEncSourcePort(2); }, KVAPI_OK, W::KvaEncoder,
         Words({12, 0, 7, 0, 2}), [&] { EXPECT_EQ(encoder.m_sourcePort, 2); }},
        {"encoder pair modes", [&] { return m_hal.GetAudPairModes(-1, &pairModes); }, KVAPI_OK, W::KvaEncoder,
         Words({12, 68, 8, 0, 0}), [&] { EXPECT_EQ(pairModes, (std::vector<int>{1, 2})); }},
        {"encoder pair modes set", [&] { return m_hal.SetAudPairModes(1, {1, 2, 5}); }, KVAPI_OK, W::KvaEncoder,
         Words({48, 0, 9, 0, 1, 3, 1, 2, 0, 0, 0, 0, 0, 0}),
         [&] { EXPECT_EQ(encoder.m_pairModes[1], (std::vector<int32_t>{1, 2, 0})); }},
        {"device data exchange", [&] {
             const uint8_t data[] = {7, 8};
             // Goes in as a capacity of 4, which makes the reply room 8, and comes back as 0
             // because the reply holds no data.
             a = 4;
             return m_hal.DevDataExchange(data, 2, bytes, &a, 9);
         }, KVAPI_OK, W::KvaDevData, Cat(Words({22, 8, 0, 0, 2, 4, 9}), {7, 8}),
         [&] { EXPECT_EQ(a, 0); }},
        {"flash access", [&] { return m_hal.FlashAccess(2, 3); }, KVAPI_OK, W::KvaSpiFlash,
         Words({12, 0, 0, 2, 3}), [&] { EXPECT_NE(m_card.ClaimHolder(W::KvaSpiFlash, 2), nullptr); }},
        {"flash write protection off", [&] { return m_hal.FlashSetWriteProtect(0, 0); }, KVAPI_OK,
         W::KvaSpiFlash, Words({12, 0, 1, 0, 0}), [&] { EXPECT_FALSE(m_card.m_flashProtected); }},
        {"flash write", [&] {
             // Comes after the row that turns write protection off for the same flash index. The
             // read that follows gets these two bytes back and 0xFF for the third byte, which was
             // not written.
             const uint8_t data[] = {0x0F, 0xF0};
             return m_hal.FlashWrite(0, data, 16, 2);
         }, KVAPI_OK, W::KvaSpiFlash, Cat(Words({18, 0, 6, 0, 16, 2}), {0x0F, 0xF0}), {}},
        {"flash read", [&] { return m_hal.FlashRead(0, bytes, 16, 3); }, KVAPI_OK, W::KvaSpiFlash,
         Words({16, 7, 5, 0, 16, 3}),
         [&] { EXPECT_EQ((std::vector<uint8_t>(bytes, bytes + 3)), (std::vector<uint8_t>{0x0F, 0xF0, 0xFF})); }},
        {"DMA ownership", [&] { return m_hal.SetDmaOwner(4, 6); }, KVAPI_OK, W::KvaDmaOwner,
         Words({12, 0, 0, 6, 4}), {}},
        {"shared buffer register", [&] { return m_hal.DmaBufferCreate(2, 5, 3, 4096, bytes); },
         KVAPI_OK, W::KvaSharedBuf,
         Cat(Cat(Words({1, 0, 5, 3, 0, 0, 2, 0}), Words({uint32_t(uintptr_t(bytes)),
                                                          uint32_t(uint64_t(uintptr_t(bytes)) >> 32)})),
             Words({4096, 0})), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_what);
        // Cleared for each row, so the count below covers this row's call alone.
        m_host.ClearRequests();
        EXPECT_EQ(c.m_call(), c.m_result);
        const auto requests = m_host.Requests();
        // Exactly one request: a second one would be a hidden extra round trip, and with none the
        // accesses to the first element below would be invalid. For that reason it is an assertion
        // that ends the test.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(uint32_t(requests[0].m_code), c.m_code);
        EXPECT_EQ(requests[0].m_in, c.m_in);
        if (c.m_check)
            c.m_check();
    }
}

// Each call must be refused by the HAL itself. The results differ between calls for the same kind
// of mistake: a name of 50 characters gives KVAPI_E_BUF_TOO_SMALL for integer and text properties
// but KVAPI_E_TOO_LONG for tables.
TEST_F(KvaHalRequestsTest, RefusedArgumentsSendNothing)
{
    const std::string name50(50, 'N');
    Kvapi::KvHalPropKey key;
    int64_t v = 0;
    char text[8];
    int length = sizeof text;
    Kvapi::KvTableEntry entries[2];
    int count = 0;
    // Larger than any byte count passed with it, so a call that failed to refuse 513 or 257 bytes
    // would still read inside the array and fail on the expectation alone.
    uint8_t data[600] = {};
    // One byte short of the 4096 that the log call needs.
    uint8_t log[4095];
    int unused = 0;
    const struct
    {
        const char* m_what;
        std::function<KVAPI_RESULT()> m_call;
        KVAPI_RESULT m_want;
    } cases[] = {
        {"property name of 50", [&] { return m_hal.GetPropertyValue(name50.c_str(), key, 1, &v); },
         KVAPI_E_BUF_TOO_SMALL},
        {"text property name of 50",
         [&] { return m_hal.GetPropertyStr(name50.c_str(), key, text, &length); },
         KVAPI_E_BUF_TOO_SMALL},
        {"table property name of 50",
         [&] { return m_hal.GetTableProperty(key, name50.c_str(), 2, entries, &count); },
         KVAPI_E_TOO_LONG},
        {"VPD keyword of 16", [&] { return m_hal.VpdDelete(1, "0123456789ABCDEF", -1); },
         KVAPI_E_BUF_TOO_SMALL},
        {"VPD on a port", [&] { return m_hal.VpdDelete(1, "PN", 0); }, KVAPI_E_INVALID_ARG},
        {"I2C write of 513", [&] { return m_hal.I2cWrite(-1, 0x50, data, 513); },
         KVAPI_E_INVALID_SIZE},
        {"I2C device form on a port", [&] { return m_hal.I2cReadDev(0x50, data, 1, 0); },
         KVAPI_E_INVALID_ARG},
        {"nine port modes", [&] { return m_hal.SetPortModes(-1, std::vector<int>(9, 1)); },
         KVAPI_E_INVALID_ARG},
        {"message of 257", [&] { return m_hal.MsgWrite(data, 257, 0); }, KVAPI_E_BUF_TOO_LARGE},
        {"log into 4095", [&] { return m_hal.ReadDeviceLog(0, log, 4095, &unused); },
         KVAPI_E_BUF_TOO_SMALL},
        {"frame-buffer receive control 2", [&] { return m_hal.SetFrmBufRxControl(2); },
         KVAPI_E_INTERNAL},
        {"frame-buffer receive control -1", [&] { return m_hal.SetFrmBufRxControl(-1); },
         KVAPI_E_INTERNAL},
        {"frame-buffer transmit control 0", [&] { return m_hal.SetFrmBufTxControl(0); },
         KVAPI_E_INTERNAL},
        {"frame-buffer transmit control 4", [&] { return m_hal.SetFrmBufTxControl(4); },
         KVAPI_E_INTERNAL},
        {"IP receive mode 21", [&] { return m_hal.IpRxSetRxMode(1, 21); }, KVAPI_E_NOT_SUPPORTED},
        {"IP transmit control 4", [&] { return m_hal.IpTxSetTxControl(1, 4); }, KVAPI_E_INTERNAL},
        {"claim kind 4 of a port", [&] { return m_hal.ExclusiveAccess(4, 0); },
         KVAPI_E_NOT_SUPPORTED},
        {"timing mode 3", [&] { return m_hal.SetPortTiming({0, 3, 0, 0, 0, 0}); },
         KVAPI_E_INTERNAL},
        {"SPI byte count 0", [&] { return m_hal.SpiWrite(0, 0, 0); }, KVAPI_E_INVALID_ARG},
        {"genlock architecture 3", [&] { return m_hal.SetGenlock(1, 5, 3); },
         KVAPI_E_NOT_SUPPORTED},
    };
    // A copy of the window's first 0x1000 bytes, which include the six register blocks of the
    // fixture. Some of the refused calls, such as the SPI write, work on registers, so an empty
    // request list would not prove that they did nothing.
    const std::vector<uint8_t> window(m_card.Window(), m_card.Window() + 0x1000);
    for (const auto& c : cases)
        EXPECT_EQ(c.m_call(), c.m_want) << c.m_what;
    EXPECT_TRUE(m_host.Requests().empty());
    EXPECT_EQ(std::memcmp(window.data(), m_card.Window(), window.size()), 0);
}

TEST_F(KvaHalRequestsTest, DeviceInformationFallsBackThroughTheOlderLayouts)
{
    // Each byte holds its own offset plus one, so a field taken from the wrong place shows at
    // once. The four bytes at offset 20 are 0x15 to 0x18, which read as the little-endian word
    // 0x18171615.
    std::array<uint8_t, 64> info{};
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = uint8_t(i + 1);
    // Each value makes the simulated driver answer in a different record layout. The caller must
    // get the same 64-byte record in each case, with defaults for what a layout does not provide.
    for (int layout : {64, 65, 48, 40}) {
        SCOPED_TRACE(layout);
        m_card.Config().m_infoLayout = layout;
        m_card.Config().m_info = info;
        Kvapi::KvaDeviceInfo record;
        ASSERT_EQ(m_hal.GetDeviceInfo(&record), KVAPI_OK);
        uint8_t raw[64];
        std::memcpy(raw, &record, 64);
        int32_t last = 0;
        std::memcpy(&last, raw + 36, 4);
        // These three ranges come through unchanged in every layout. The words between them, at 20
        // and 36, are the ones that may be replaced and are checked on their own.
        EXPECT_EQ(std::memcmp(raw, info.data(), 20), 0);
        EXPECT_EQ(std::memcmp(raw + 24, info.data() + 24, 12), 0);
        EXPECT_EQ(std::memcmp(raw + 40, info.data() + 40, 8), 0);
        EXPECT_EQ(record.m_SubDvcIndex, layout == 40 ? 0 : int32_t(0x18171615));
        // Only the 64 layout provides the word at 36. With the others the record says -1 there,
        // which a reader can tell from a real value.
        if (layout != 64) {
            EXPECT_EQ(last, -1);
        }
        // The two short layouts end before byte 48, so the last 16 bytes must be zero and not
        // leftovers of the caller's record.
        if (layout == 48 || layout == 40) {
            EXPECT_EQ(std::vector<uint8_t>(raw + 48, raw + 64), std::vector<uint8_t>(16, 0));
        }
    }
    // Another failure ends the sequence with a zero record.
    m_card.Config().m_infoLayout = 64;
    // A timeout is not a sign of an older driver, so its status is returned and no other layout
    // takes its place. The type number is set to 5 beforehand to show that the record is really
    // cleared.
    m_host.AddFault({.m_code = W::KvaDeviceInfo64, .m_status = W::DRV_E_TIMEOUT});
    Kvapi::KvaDeviceInfo record;
    record.m_TypeNumber = 5;
    EXPECT_EQ(m_hal.GetDeviceInfo(&record), Kvapi::XpDriverStatusToResult(W::DRV_E_TIMEOUT));
    uint8_t raw[64];
    std::memcpy(raw, &record, 64);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 64), std::vector<uint8_t>(64, 0));
}

TEST_F(KvaHalRequestsTest, ClaimsAcrossOpenFiles)
{
    // A second HAL on the same card opens the node again and so counts as another holder, although
    // both live in one process.
    KvaHal other;
    ASSERT_EQ(other.AttachDevice(0, 0, 0), KVAPI_OK);
    // Kind 1 takes the claim and kind 2 gives it up. The two claims taken here, of the port and of
    // the flash, are held at the same time and are independent of each other.
    ASSERT_EQ(m_hal.ExclusiveAccess(1, 0), KVAPI_OK);
    ASSERT_EQ(m_hal.FlashAccess(0, 1), KVAPI_OK);
    // Acquiring what another file holds: the in-use status becomes KVAPI_E_IN_USE.
    EXPECT_EQ(other.ExclusiveAccess(1, 0), KVAPI_E_IN_USE);
    EXPECT_EQ(other.FlashAccess(0, 1), KVAPI_E_IN_USE);
    // A refused release is passed on as the OS layer maps the status; no claim rule.
    EXPECT_EQ(other.ExclusiveAccess(2, 0), Kvapi::XpDriverStatusToResult(W::DRV_E_IN_USE));
    // A system error stays a system error.
    m_host.FailNextIoctl(EIO);
    EXPECT_EQ(other.ExclusiveAccess(1, 0), KVAPI_E_COMMUNICATION);
    // Once the holder has released the port, the other file can take it. The two refused attempts
    // and the failed ioctl before it left nothing behind that blocks this.
    EXPECT_EQ(m_hal.ExclusiveAccess(2, 0), KVAPI_OK);
    EXPECT_EQ(other.ExclusiveAccess(1, 0), KVAPI_OK);
    // Closing a file gives up its claims.
    m_hal.DetachDevice();
    // The flash claim was not released explicitly, so its holder can only be gone because the file
    // was closed.
    EXPECT_EQ(m_card.ClaimHolder(W::KvaSpiFlash, 0), nullptr);
}

// Fan types 1 and 2 read the fan's register block at "FAN_ADDR" in the general window:
// numerator and denominator in the word at 4, the count at 12, rounded down to 20 rpm.
TEST_F(KvaHalRequestsTest, FanRegisterBlocksGiveTheSpeedOfFanZero)
{
    // Placed below 0x100, where the first of the fixture's blocks begins, so the fan's words do
    // not overlap a register block.
    constexpr int kFan = 0x80;
    const struct
    {
        int m_type;
        uint32_t m_ratio;  // numerator | denominator << 10
        uint32_t m_count;
        int m_fan;
        KVAPI_RESULT m_want;
        // The value -7 is what the variable held before the call. A failed call must leave it
        // there.
        int m_rpm;
    } cases[] = {
        {1, 3 | 2u << 10, 1001, 0, KVAPI_OK, 1500},         // 1501.5 -> 1500
        {2, 1 | 1u << 10, 0xFFFF1019, 0, KVAPI_OK, 4120},   // count 16 bits wide: 4121 -> 4120
        {1, 1 | 1u << 10, 0xFF000019, 0, KVAPI_OK, 20},     // count 24 bits wide: 25 -> 20
        {2, 5, 100, 0, KVAPI_E_INTERNAL, -7},               // denominator 0
        {1, 1 | 1u << 10, 100, 1, KVAPI_E_INTERNAL, -7},    // only fan 0 has a block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_type);
        // With two fans declared, fan 1 is a valid number, so its row fails for want of a register
        // block and not for a number out of range. The properties are set before a new HAL
        // attaches for each row.
        m_card.SetProperty("FAN_COUNT", -1, 2);
        m_card.SetProperty("FAN_TYPE", -1, c.m_type);
        m_card.SetProperty("FAN_ADDR", -1, kFan);
        KvaHal hal;
        ASSERT_EQ(hal.AttachDevice(0, -1, 0), KVAPI_OK);
        ASSERT_EQ(hal.WriteRegister(kFan + 4, c.m_ratio), KVAPI_OK);
        ASSERT_EQ(hal.WriteRegister(kFan + 12, c.m_count), KVAPI_OK);
        int rpm = -7;
        EXPECT_EQ(hal.GetFanSpeed(c.m_fan, &rpm), c.m_want);
        EXPECT_EQ(rpm, c.m_rpm);
        // This way of reading the speed must not leave the I2C bus locked.
        EXPECT_EQ(m_card.I2cLockHolder(), nullptr);
    }
    // Without "FAN_ADDR" there is no block to read.
    m_card.SetProperty("FAN_ADDR", -1, 0);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, -1, 0), KVAPI_OK);
    int rpm = -7;
    EXPECT_EQ(hal.GetFanSpeed(0, &rpm), KVAPI_E_INTERNAL);
}

// Runs successes and failures through the I2C paths and checks after each that the bus is
// unlocked. A lock left behind by one failed reading would block the other users of the bus.
TEST_F(KvaHalRequestsTest, FansAndSensorsUnlockTheBusOnEveryPath)
{
    m_card.SetProperty("FAN_COUNT", -1, 2);
    m_card.SetProperty("FAN_TYPE", -1, 0);
    m_card.SetProperty("FAN_I2C_ADDR", -1, 0x5C);
    m_card.SetProperty("TEMP_SENS_COUNT", -1, 2);
    m_card.SetProperty("TEMP_SENS_TYPE", -1, 0);
    m_card.SetProperty("TEMP_SENS_I2C_ADDR", -1, 0x98);
    m_card.SetInfo32(16, 5761);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, -1, 0), KVAPI_OK);
    // These references point into the card's table of I2C devices. Erasing device 0x5C ends the
    // life of the first one, so the rows that set fan registers must come before the row that
    // removes the controller.
    auto& fan = m_card.m_i2c[0x5C].m_regs;
    auto& sensor = m_card.m_i2c[0x98].m_regs;
    // Sensor 0 is reported as it stands, 45. With the type 5761 set above, sensor 1 is reported as
    // 46 although its register holds 70, so that type has its own conversion.
    sensor[0] = 45;
    sensor[1] = 70;
    KvaHal holder;  // another process's HAL
    ASSERT_EQ(holder.AttachDevice(0, -1, 0), KVAPI_OK);

    const struct
    {
        const char* m_what;
        // Runs just before the call and changes the shared card, so each row starts from what the
        // earlier rows left. The row with the bus held by another must be last, because nothing
        // gives that lock back.
        std::function<void()> m_arrange;
        std::function<KVAPI_RESULT(int*)> m_call;
        KVAPI_RESULT m_want;
        // Both running fans fit 60000 shifted left by the low two bits, divided by the count. 0xFD
        // has low bits 1, so 120000 / 60 gives 2000. For fan 1, 480000 / 80 gives 6000.
        int m_value;
    } cases[] = {
        {"fan stopped", [&] { fan[16] = 1; fan[32] = 255; },
         [&](int* v) { return hal.GetFanSpeed(0, v); }, KVAPI_OK, 0},
        {"fan 0, divisor 1, count 60", [&] { fan[16] = 0xFD; fan[32] = 60; },
         [&](int* v) { return hal.GetFanSpeed(0, v); }, KVAPI_OK, 2000},
        {"fan 1, divisor 3, count 80", [&] { fan[20] = 3; fan[33] = 80; },
         [&](int* v) { return hal.GetFanSpeed(1, v); }, KVAPI_OK, 6000},
        {"fan 2", [] {}, [&](int* v) { return hal.GetFanSpeed(2, v); }, KVAPI_E_INVALID_PORT, -7},
        {"fan controller gone", [&] { m_card.m_i2c.erase(0x5C); },
         [&](int* v) { return hal.GetFanSpeed(0, v); }, KVAPI_E_I2C, -7},
        {"sensor 0", [] {}, [&](int* v) { return hal.GetTemperature(0, v); }, KVAPI_OK, 45},
        {"sensor 1 of type 5761", [] {}, [&](int* v) { return hal.GetTemperature(1, v); },
         KVAPI_OK, 46},
        {"bus held by another", [&] { ASSERT_EQ(holder.I2cLock(0), KVAPI_OK); },
         [&](int* v) { return hal.GetTemperature(0, v); },
         Kvapi::XpDriverStatusToResult(W::DRV_E_TIMEOUT), -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_what);
        c.m_arrange();
        int value = -7;
        EXPECT_EQ(c.m_call(&value), c.m_want);
        EXPECT_EQ(value, c.m_value);
        // Asked after success and failure alike. In the last row the lock must still be there, as
        // a HAL that failed to get the bus must not release someone else's lock.
        const KvSim::SimFile* lockHolder = m_card.I2cLockHolder();
        if (std::string(c.m_what) == "bus held by another") {
            EXPECT_NE(lockHolder, nullptr);  // still the other's
        } else {
            EXPECT_EQ(lockHolder, nullptr);
        }
    }
    // The other half of the rule: none of the transfers above ran while the bus was not locked.
    EXPECT_EQ(m_card.m_i2cTransfersUnlocked, 0);
}

// The filters of both streams are sent in pieces of at most four, first those of stream 1 and then
// those of stream 2. The last flag belongs to the whole sequence: with 2 and 5 filters the chunk
// of two does not carry it, although it ends its list.
TEST_F(KvaHalRequestsTest, SourceFiltersGoInChunksOfFour)
{
    int channel = 0;
    ASSERT_EQ(m_hal.IpRxAttach(&channel), KVAPI_OK);
    const struct
    {
        size_t m_list1, m_list2;
        // {port field, count, first index, last flag} of each chunk
        std::vector<std::array<uint32_t, 4>> m_chunks;
    } cases[] = {
        {6, 0, {{0, 4, 0, 0}, {0, 2, 4, 1}}},
        {2, 5, {{0, 2, 0, 0}, {1, 4, 0, 0}, {1, 1, 4, 1}}},
        {4, 0, {{0, 4, 0, 1}}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        // The two sizes make a readable label: 25 is the row with 2 and 5 filters.
        SCOPED_TRACE(c.m_list1 * 10 + c.m_list2);
        Kvapi::IpPars pars;
        // The last address byte and the port both carry the index, so each entry can be recognised
        // in a chunk. The two lists also differ in their first address byte and their port base.
        for (size_t i = 0; i < c.m_list1; ++i)
            pars.m_SrcFlt.push_back({{10, 0, 0, uint8_t(i)}, uint16_t(1000 + i)});
        for (size_t i = 0; i < c.m_list2; ++i)
            pars.m_SrcFlt2.push_back({{11, 0, 0, uint8_t(i)}, uint16_t(2000 + i)});
        // The card collects chunks across calls, so those of the previous row have to go first.
        m_card.m_ipChannels[channel].m_filterChunks.clear();
        ASSERT_EQ(m_hal.IpRxSetIpPars(channel, pars), KVAPI_OK);
        const auto& chunks = m_card.m_ipChannels[channel].m_filterChunks;
        // Asserted, because the loop below uses the same index for the expected list. With no
        // filters both are empty and no chunk is sent at all.
        ASSERT_EQ(chunks.size(), c.m_chunks.size());
        for (size_t k = 0; k < chunks.size(); ++k) {
            W::KvaSrcFilterChunk chunk;
            std::memcpy(&chunk, chunks[k].data(), sizeof chunk);
            EXPECT_EQ(uint32_t(chunk.m_head.m_port), c.m_chunks[k][0]);
            EXPECT_EQ(chunk.m_count, c.m_chunks[k][1]);
            EXPECT_EQ(chunk.m_first, c.m_chunks[k][2]);
            EXPECT_EQ(chunk.m_last, c.m_chunks[k][3]);
            // The first index counts within its own list and starts again at 0 for stream 2, so
            // the list has to be picked by the chunk's port field.
            const auto& list = chunk.m_head.m_port == 0 ? pars.m_SrcFlt : pars.m_SrcFlt2;
            EXPECT_EQ(chunk.m_ports[0], list[chunk.m_first].m_Port);
            // Checks the far end of the chunk: a chunk of two starting at 4 must end with entry 5,
            // as 4 + 2 - 1.
            EXPECT_EQ(chunk.m_addresses[chunk.m_count - 1][3], uint8_t(chunk.m_first + chunk.m_count - 1));
        }
    }
}

// The driver may move less than it was asked for. For type 5 the HAL asks again until the length
// is reached, while for type 0 it reports the shorter length as a success.
TEST_F(KvaHalRequestsTest, ChunkTransfersAskAgainForTheRest)
{
    for (size_t i = 0; i < 4096; ++i)
        m_card.m_cardMemory[i] = uint8_t(i * 13);
    Kvapi::DmaTransferDesc desc;
    // Aligned to 16 bytes so that the buffer's own address cannot be the reason for a refusal.
    alignas(16) uint8_t host[4096];
    desc.m_Word0 = uint64_t(reinterpret_cast<uintptr_t>(host));
    // A marker that must arrive in the request's extra field. It is checked in the last request
    // sent, so a repeated request must carry it as well.
    desc.m_Word10 = 0xA5;

    const struct
    {
        int m_type;
        uint32_t m_limit;
        int m_requests;
        int m_done;
    } cases[] = {{5, 1024, 2, 2048}, {5, 0, 1, 2048}, {0, 1024, 1, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_type * 10000 + int(c.m_limit));
        desc.m_Type = c.m_type;
        m_card.m_chunkLimit = c.m_limit;
        m_host.ClearRequests();
        // Goes in as the length wanted and comes out as the length done. It is declared inside the
        // loop because type 0 with a limit of 1024 returns it as 1024.
        int length = 2048;
        ASSERT_EQ(m_hal.DmaReadChunk(0, &length, desc), KVAPI_OK);
        EXPECT_EQ(length, c.m_done);
        const auto sent = Sent(W::KvaDma);
        ASSERT_EQ(int(sent.size()), c.m_requests);
        // The first eight bytes of the input are the two size words, so the chunk request itself
        // begins after them.
        W::KvaDmaChunkRequest last;
        std::memcpy(&last, sent.back().m_in.data() + 8, sizeof last);
        EXPECT_EQ(last.m_extra, 0xA5u);
        EXPECT_EQ(last.m_head.m_command, W::KvaDmaCmd::ReadChunk);
        // The second request must continue where the first stopped: offset 1024, with the
        // remaining 2048 - 1024 bytes.
        if (c.m_requests == 2) {
            EXPECT_EQ(last.m_cardOffset, 1024u);
            EXPECT_EQ(last.m_length, 1024u);
        }
    }
    EXPECT_EQ(m_hal.DmaReadChunk(8, nullptr, desc), KVAPI_E_INVALID_ARG);
    // The refusals are told apart by their codes. A length of 100 is a wrong size, whereas 16
    // passes that check and is then refused for the card offset 8. With offset 0, the unit 48 for
    // type 0 is what fails.
    int length = 100;
    EXPECT_EQ(m_hal.DmaReadChunk(0, &length, desc), KVAPI_E_INVALID_SIZE);
    length = 16;
    EXPECT_EQ(m_hal.DmaReadChunk(8, &length, desc), KVAPI_E_INVALID_BUF);
    desc.m_Unit = 48;
    desc.m_Type = 0;
    EXPECT_EQ(m_hal.DmaReadChunk(0, &length, desc), KVAPI_E_INTERNAL);
}

// The HAL must not believe a length or count that exceeds what it asked for. Each row makes the
// driver report one, and besides the error it must leave the caller's buffer, lists and map as
// they were.
TEST_F(KvaHalRequestsTest, ARepliedLengthBeyondItsRoomIsADriverFault)
{
    // Arranges a fault that overwrites one word of the reply to the given code, at the given byte
    // offset. A reply too short to hold the word is left alone. The offset is 256 for a message
    // because its length follows the text.
    auto lie = [this](uint32_t code, size_t at, uint32_t value) {
        m_host.AddFault({.m_code = code, .m_mutateReply = [at, value](uint8_t* reply, size_t size) {
                             if (at + 4 <= size)
                                 std::memcpy(reply + at, &value, 4);
                         }});
    };
    // Larger than any reply asked for here, and filled with a marker. The first byte shows whether
    // something was copied and the last whether a copy ran past the end.
    uint8_t guard[4100 + 16];
    std::memset(guard, 0xEE, sizeof guard);
    int length = -5;
    // One recognisable element each in the modes and the table, so a list that was cleared or
    // resized before the failure was noticed would show.
    std::vector<int> modes{9};
    std::vector<Kvapi::KvaPortTableEntry> table(1);
    Kvapi::DmaTransferDesc desc;
    desc.m_Type = 6;
    alignas(16) uint8_t host[64];
    desc.m_Word0 = uint64_t(reinterpret_cast<uintptr_t>(host));
    std::vector<Kvapi::SubDvcPortMapEntry> map;

    const struct
    {
        const char* m_what;
        std::function<void()> m_arrange;
        std::function<KVAPI_RESULT()> m_call;
    } cases[] = {
        {"message of 257", [&] { lie(W::KvaMessage, 256, 257); },
         [&] { return m_hal.MsgRead(guard, 0, 0, &length); }},
        {"log of 4097", [&] { lie(W::KvaPortModeLog, 0, 4097); },
         [&] { return m_hal.ReadDeviceLog(0, guard, 4096, &length); }},
        {"17 modes", [&] { lie(W::KvaPortModeLog, 0, 17); },
         [&] { return m_hal.GetPortModes(-1, &modes); }},
        {"33 table entries", [&] { lie(W::KvaPort, 0, 33); },
         [&] { return m_hal.GetPortTable(0, &table); }},
        {"table entry data of 25", [&] { m_card.SetReply(W::KvaPort, W::KvaPortCmd::Table,
                                                         Words({1, 0, 0, 0, 0, 25})); },
         [&] { return m_hal.GetPortTable(0, &table); }},
        {"write chunk done beyond asked", [&] { lie(W::KvaDma, 0, 65); },
         [&] {
             // One byte more than the 64 asked for is reported as done. Accepting it would make
             // the remaining length negative.
             int n = 64;
             return m_hal.DmaWriteChunk(0, &n, desc);
         }},
        {"device data beyond capacity", [&] { lie(W::KvaDevData, 0, 9); },
         [&] {
             length = 8;
             return m_hal.DevDataRead(1, guard, &length, 0);
         }},
        {"sub-device port 0", [&] {
             // The first entry is valid and the second is not. The map must still be empty
             // afterwards, so the entries are checked before any of them is handed over.
             m_card.SetTableProperty("SUBDVC_PORT_MAP", 0, {{1, 0, 1, 0}, {0, 0, 1, 0}});
         }, [&] { return m_hal.GetSubDvcPortMapEntry(2145, 0, &map); }},
        {"sub-device port 1025", [&] {
             m_card.SetTableProperty("SUBDVC_PORT_MAP", 0, {{1025, 0, 1, 0}});
         }, [&] { return m_hal.GetSubDvcPortMapEntry(2145, 0, &map); }},
        {"port on the sub-device 0", [&] {
             m_card.SetTableProperty("SUBDVC_PORT_MAP", 0, {{1, 0, 1, 0}, {2, 0, 0, 0}});
         }, [&] { return m_hal.GetSubDvcPortMapEntry(2145, 0, &map); }},
        {"port on the sub-device 2^31", [&] {
             // As an unsigned word this is 2^31, but in the signed table entry it is the lowest
             // negative number. It must be refused just like the 0 in the row above.
             m_card.SetTableProperty("SUBDVC_PORT_MAP", 0, {{1, 0, INT32_MIN, 0}});
         }, [&] { return m_hal.GetSubDvcPortMapEntry(2145, 0, &map); }},
        {"encoder reply beyond the room", [&] {
             m_card.AddEncoder(0, {});
             lie(W::KvaEncoder, 0, 41);
         }, [&] {
             const uint32_t header[9] = {0, 0x1234, 12, 4, 0, 0, 0, 0, 0};
             // The room is 40 bytes and the reply claims 41, the smallest excess possible.
             length = 40;
             return m_hal.EncMessage(reinterpret_cast<const uint8_t*>(header), 36, guard, &length, 2000);
         }},
        {"17 encoder pair modes", [&] {
             m_card.AddEncoder(0, {});
             lie(W::KvaEncoder, 0, 17);
         }, [&] { return m_hal.GetAudPairModes(-1, &modes); }},
        {"65 AV list entries",
         [&] { m_card.SetReply(W::KvaPort, W::KvaPortCmd::AvList, Words({65})); },
         [&] { return m_hal.GetPortAvList(0, &modes); }},
        {"ANC capture of 4097",
         [&] { m_card.SetReply(W::KvaPort, W::KvaPortCmd::AncCapture, Words({4097})); },
         [&] { return m_hal.ReadAncCapture(0, guard, 4096, &length); }},
        {"VPD item beyond the room", [&] {
             m_card.m_vpd["PN"] = std::vector<uint8_t>(10, 1);
             // A length of 0 asks for the item's length with room for 63 bytes, so a claim of 64
             // is just beyond it, although the real item has 10.
             lie(W::KvaVpd, 0, 64);
         }, [&] {
             length = 0;
             return m_hal.VpdRead(1, "PN", guard, &length, -1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_what);
        c.m_arrange();
        EXPECT_EQ(c.m_call(), KVAPI_E_DEV_DRIVER);
        EXPECT_EQ(guard[0], 0xEE);
        EXPECT_EQ(guard[sizeof guard - 1], 0xEE);
        EXPECT_EQ(modes, std::vector<int>{9});
        EXPECT_EQ(table.size(), 1u);
        EXPECT_TRUE(map.empty());
        // Removes this row's fault so that it cannot alter the reply of a later row that uses the
        // same code. Replies set with SetReply stay on the card.
        m_host.ClearFaults();
    }
}

TEST_F(KvaHalRequestsTest, AvListAndAncCaptureReplies)
{
    // The first word is the count. It limits the result to three entries, so the 9 after them is
    // ignored. Zero and -1 are kept as ordinary entries, and the 5 already in the caller's list is
    // replaced.
    m_card.SetReply(W::KvaPort, W::KvaPortCmd::AvList, Words({3, 7, 0, 0xFFFFFFFFu, 9}));
    std::vector<int> list{5};
    ASSERT_EQ(m_hal.GetPortAvList(1, &list), KVAPI_OK);
    EXPECT_EQ(list, (std::vector<int>{7, 0, -1}));

    // The captured bytes, cut to the caller's room.
    m_card.SetReply(W::KvaPort, W::KvaPortCmd::AncCapture, Words({6, 0x04030201, 0x0605}));
    uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    int length = 0;
    ASSERT_EQ(m_hal.ReadAncCapture(1, buffer, 8, &length), KVAPI_OK);
    EXPECT_EQ(length, 6);
    // The last two bytes keep their marker, so no more than the reported six were written.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));
    ASSERT_EQ(m_hal.ReadAncCapture(1, buffer, 4, &length), KVAPI_OK);
    EXPECT_EQ(length, 4);
    // One more than the 4096 that the overlong-reply test uses as its room. It is refused as an
    // argument, whereas a room that is merely too small just shortens the data.
    EXPECT_EQ(m_hal.ReadAncCapture(1, buffer, 4097, &length), KVAPI_E_INVALID_ARG);
}

TEST_F(KvaHalRequestsTest, VpdReadWithoutInLengthReportsOnlyTheLength)
{
    m_card.m_vpd["PN"] = {'A', 'B', 'C'};
    // At 100 bytes this item is longer than the 63 that a length query first offers.
    m_card.m_vpd["SERNO"] = std::vector<uint8_t>(100, 'x');
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const struct
    {
        const char* m_keyword;
        int m_in;
        KVAPI_RESULT m_want;
        int m_length;
        // The room in the last request that the card received. A query for the long item ends with
        // 0xFFFF, while 63 is enough for the short one. When the caller gives a length, exactly
        // that is offered.
        uint32_t m_capacity;
        // Data is copied only when the caller gave a length and the item fits into it. The
        // 100-byte item with room for 4 fails, and the buffer keeps its marker.
        bool m_copied;
    } cases[] = {
        {"PN", 0, KVAPI_OK, 3, 63, false},
        {"SERNO", 0, KVAPI_OK, 100, 0xFFFF, false},
        {"PN", 4, KVAPI_OK, 3, 4, true},
        {"SERNO", 4, KVAPI_E_EEPROM_READ, 4, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.m_keyword) + std::to_string(c.m_in));
        int length = c.m_in;
        EXPECT_EQ(m_hal.VpdRead(1, c.m_keyword, buffer, &length, -1), c.m_want);
        EXPECT_EQ(length, c.m_length);
        EXPECT_EQ(m_card.m_lastVpdCapacity, c.m_capacity);
        EXPECT_EQ(buffer[0], c.m_copied ? 'A' : 0xEE);
        // The marker is renewed because a row that copied has overwritten it.
        std::memset(buffer, 0xEE, sizeof buffer);
    }
    // A missing item: not found, with an item length of 0.
    int length = 4;
    EXPECT_EQ(m_hal.VpdRead(1, "NONE", buffer, &length, -1), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(length, 0);
}

// Covers operations on single register bits and fields, in the simulated window, which behaves as
// plain memory. Hardware that clears a bit by itself is not imitated, so the reset bits are still
// set when they are checked.
TEST_F(KvaHalRequestsTest, FamilyRegisterOperations)
{
    KvaHal& h = m_hal;
    const struct
    {
        const char* m_what;
        int m_offset;  // absolute in the window
        // Chosen to show what is kept. The sync mode rows start from 0xFF: mode 3 leaves it, while
        // mode 2 clears bit 6 and gives 0xBF.
        uint32_t m_before;
        std::function<KVAPI_RESULT()> m_call;
        // Some results show the packing: register D keeps the low 16 bits of 0x12345 and puts 0xAB
        // above them, giving 0xAB2345. Pair B joins the low half of its first value to 0x3333 in
        // the upper half. The frequency 54 MHz is 2^30, a quarter of the 32-bit range.
        uint32_t m_after;
    } cases[] = {
        {"NCO 54 MHz", kRx + 124, 0, [&] { return h.SetRxNcoFreq(54000000); }, 0x40000000u},
        {"mode 19 with bit 25", kRx, 0xFFFFFFFFu,
         [&] { return h.SetRxModeBits(19 | (1 << 25)); }, 0xFF5FFFFFu},
        {"control mode 3", 12, 0x8, [&] { return h.SetGenCtrlMode(3); }, 0x7},
        {"control mode 5", kRx + 12, 0xF, [&] { return h.SetRxCtrlMode(5); }, 0xE},
        {"polarity 3", kRx, 0, [&] { return h.SetFrmBufRxPolarity(3); }, 3u << 18},
        {"register D", kRx + 96, 0, [&] { return h.SetRxRegD(1, 0x12345, 0xAB); }, 0xAB2345u},
        {"pair B", kRx + 104, 0, [&] { return h.SetRxPairB(0x11112222, 0x3333); }, 0x33332222u},
        {"clear counter", 1280, 99, [&] { return h.ClearCounterRegister(); }, 0},
        {"generic reg 8", 8, 0, [&] { return h.ClearGenReg8(); }, 0xFFFF},
        {"transmit loop-back", kTx + 28, 0, [&] { return h.SetTxLoopback(1); }, 1u << 8},
        {"receive reset", kRx + 4, 0, [&] { return h.RxReset(0); }, 1u << 22},
        {"transmit reset", kTx + 4, 0, [&] { return h.TxReset(1); }, 1u << 23},
        {"sync mode 3", kTx + 4, 0xFF, [&] { return h.SetTxSyncMode({0}, 3); }, 0xFF},
        {"sync mode 2", kTx + 4, 0xFF, [&] { return h.SetTxSyncMode({0}, 2); }, 0xBF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_what);
        m_card.Reg(uint32_t(c.m_offset)) = c.m_before;
        EXPECT_EQ(c.m_call(), KVAPI_OK);
        EXPECT_EQ(m_card.Reg(uint32_t(c.m_offset)), c.m_after);
    }
    // Reads: the value comes out of the word the call just read.
    bool flag = false;
    // Shared by the read rows on purpose. A refused read must not change it, so the row for field
    // 25 with 1 still expects the 3 of the row before, and the row for field 15 expects the
    // earlier 2. Reordering these rows breaks that.
    int value = -1;
    uint32_t word = 0;
    const struct
    {
        const char* m_what;
        int m_offset;
        uint32_t m_word;
        std::function<KVAPI_RESULT()> m_call;
        KVAPI_RESULT m_want;
        // A function and not a value, because the result has to be fetched after the call and
        // comes from either the flag or the number.
        std::function<int()> m_got;
        int m_value;
    } reads[] = {
        {"bit 27", kRx + 8, 1u << 27, [&] { return h.GetRxBit27(&flag); }, KVAPI_OK,
         [&] { return int(flag); }, 1},
        {"bit 9", kRx + 8, 1u << 10, [&] { return h.GetRxBit9(&flag); }, KVAPI_OK,
         [&] { return int(flag); }, 0},
        {"field 25 of 3", kRx + 8, 3u << 25, [&] { return h.GetRxField25(&value); }, KVAPI_OK,
         [&] { return value; }, 3},
        {"field 25 of 1", kRx + 8, 1u << 25, [&] { return h.GetRxField25(&value); },
         KVAPI_E_INTERNAL, [&] { return value; }, 3},
        {"nibble 4", kRx, 0xA5, [&] { return h.GetRxNibble4(&value); }, KVAPI_OK,
         [&] { return value; }, 0xA},
        {"bit 0 clear", kRx, 0, [&] { return h.GetRxBit0(&value); }, KVAPI_OK,
         [&] { return value; }, 2},
        {"field 15 of 3", kRx, 3u << 15, [&] { return h.GetRxField15(&value); }, KVAPI_E_INTERNAL,
         [&] { return value; }, 2},
        {"general nibble", 0, 0x1C, [&] { return h.GetGenCtrlNibble(&value); }, KVAPI_OK,
         [&] { return value; }, 0xC},
        {"general word 8", 8, 0xABCD1234u, [&] { return h.GetGenReg8(&word); }, KVAPI_OK,
         [&] { return int(word); }, 0x1234},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.m_what);
        m_card.Reg(uint32_t(r.m_offset)) = r.m_word;
        EXPECT_EQ(r.m_call(), r.m_want);
        EXPECT_EQ(r.m_got(), r.m_value);
    }
    int64_t hz = 0;
    // No register is set up here: the word still holds the 0x40000000 that the first write row
    // left, so this checks that reading undoes writing.
    ASSERT_EQ(h.GetRxNcoFreq(&hz), KVAPI_OK);
    EXPECT_EQ(hz, 54000000);
    // The value 2 in the field at bit 21 reads as mode 19, and 3 in the field at bit 24 adds bit
    // 25 to the result. It is the reverse of the write row for mode 19.
    m_card.Reg(kRx) = (2u << 21) | (3u << 24);
    int mode = 0;
    ASSERT_EQ(h.GetRxModeBits(&mode), KVAPI_OK);
    EXPECT_EQ(mode, 19 | 0x2000000);
    m_card.Reg(kRx) = 4u << 21;
    EXPECT_EQ(h.GetRxModeBits(&mode), KVAPI_E_INVALID_MODE);
    // Mode 21 has no encoding. The register must keep the 4 in its mode field, which shows that
    // the refusal comes before the write.
    EXPECT_EQ(h.SetRxModeBits(21), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_card.Reg(kRx), 4u << 21);
    EXPECT_EQ(h.SetTxSyncMode({0}, 4), KVAPI_E_INTERNAL);
    // The indirect register's done bit never comes in plain memory.
    uint16_t v = 0;
    EXPECT_EQ(h.RxIndirectRead(0x123, &v), KVAPI_E_TIMEOUT);
    // The word still holds the started access: the address 0x123 from bit 16 up and 7 in the top
    // four bits. The timeout leaves it there.
    EXPECT_EQ(m_card.Reg(kRx + 128), 0x71230000u);
}

// The maps are plain functions of their arguments, so a HAL that was never attached is enough.
TEST(KvaHalMaps, ValueMaps)
{
    KvaHal h;
    const struct
    {
        const char* m_what;
        std::function<int(int)> m_map;
        // The pairs take values from inside the range and from just outside it, to pin down the
        // fallback. Network speeds 0 to 5 map to 1 to 6 and anything tested beyond gives 0, while
        // the opposite map gives 6 for what it does not know.
        std::vector<std::pair<int, int>> m_pairs;
    } cases[] = {
        {"network speed", [&](int v) { return h.MapNwSpeed(v); }, {{0, 1}, {5, 6}, {6, 0}, {-1, 0}}},
        {"speed index", [&](int v) { return h.MapNwSpeedIndex(v); }, {{1, 0}, {6, 5}, {0, 6}, {7, 6}}},
        {"two states", [&](int v) { return h.MapTwoState(v); }, {{0, 0}, {1, 1}, {2, 2}, {-3, 2}}},
        {"receive flags", [&](int v) { return h.MapRxFlags(v); }, {{0xFF, 0xE}, {1, 0}}},
        {"transmit flags", [&](int v) { return h.MapTxFlagsOut(v); }, {{0xFF, 0x2E}, {0x10, 0}}},
        {"link code", [&](int v) { return h.MapLinkCode(v); }, {{1, 1}, {3, 3}, {4, 0}, {0, 0}}},
        {"FEC kind", [&](int v) { return h.MapFecKind(v); }, {{1, 1}, {3, 1}, {2, 2}, {4, 2}, {5, 0}}},
        {"FEC layout", [&](int v) { return h.MapFecLayout(v); }, {{0x31, 14}, {0, 1}, {1, 2}}},
        {"receive control", [&](int v) { return h.MapRxControl(v); }, {{0, 0}, {1, 1}, {2, -1}}},
        {"transmit control", [&](int v) { return h.MapTxControl(v); },
         {{1, 0}, {2, 1}, {3, 3}, {0, -1}, {4, -1}}},
        {"HDMI code", [&](int v) { return h.MapHdmiCode(v); }, {{2, 2}, {3, -1}, {-1, -1}}},
        {"counter", [&](int v) { return h.MapNwCounter(v); }, {{1, 1}, {20, 20}, {21, 0}}},
        {"VPD section", [&](int v) { return h.MapVpdSection(v); }, {{0xF, 7}}},
        {"packet size 3/0", [&](int v) { return h.MapPacketSize(3, v, 0); },
         {{0, 0}, {1, -1}, {2, 2}, {3, 3}}},
        {"packet size 3/1", [&](int v) { return h.MapPacketSize(3, v, 1); },
         {{1, 1}, {3, -1}}},
        {"packet size 12", [&](int v) { return h.MapPacketSize(12, v, 0); }, {{2, 2}, {3, -1}}},
        {"packet size 4", [&](int v) { return h.MapPacketSize(4, v, 0); }, {{0, -1}}},
    };
    for (const auto& c : cases)
        for (const auto& [in, out] : c.m_pairs)
            EXPECT_EQ(c.m_map(in), out) << c.m_what << " " << in;
}

// Decodes replies that are written by hand into the request's output, so no driver takes part.
TEST_F(KvaHalRequestsTest, EventsDecode)
{
    Kvapi::IXpAsyncIoCtl request;
    ASSERT_EQ(m_hal.InitEventRequest(&request), KVAPI_OK);
    EXPECT_EQ(request.m_code, W::KvaEventWait);
    // Types 1, 2 and 4 are reported as 4, 8 and 16, the same shift by two that turns the mask 0x1C
    // into 7 on registering. For the first two types the values 1 and 2 are exchanged. For the
    // third the value goes up by one and the extra word is passed on.
    const struct
    {
        std::vector<uint32_t> m_reply;
        // An unknown type or value gives an error with the outputs set to 0. A reply that is too
        // short is refused earlier and leaves them alone. The largest positive value wraps to
        // INT32_MIN when one is added.
        KVAPI_RESULT m_want;
        int m_type, m_value, m_extra;
    } cases[] = {
        {{1, 1, 9}, KVAPI_OK, 4, 2, 0}, {{1, 2, 9}, KVAPI_OK, 4, 1, 0},
        {{2, 2, 9}, KVAPI_OK, 8, 2, 0}, {{4, 6, 9}, KVAPI_OK, 16, 7, 9},
        {{4, 0x7FFFFFFF, 9}, KVAPI_OK, 16, INT32_MIN, 9},
        {{1, 3, 0}, KVAPI_E_DEV_DRIVER, 0, 0, 0}, {{3, 1, 0}, KVAPI_E_DEV_DRIVER, 0, 0, 0},
        {{4, 1}, KVAPI_E_DEV_DRIVER, -1, -1, -1},  // short reply
    };
    for (const auto& c : cases) {
        // The output must have exactly the size of the row's reply, since the decoder recognises
        // the two-word reply by its size.
        request.ResizeOutput(uint32_t(4 * c.m_reply.size()));
        uint32_t size = 0;
        std::memcpy(request.GetOutputBuffer(&size), c.m_reply.data(), 4 * c.m_reply.size());
        // Set to -1 so that outputs left alone can be told from outputs written as 0.
        int type = -1, value = -1, extra = -1;
        EXPECT_EQ(m_hal.DecodeEventRequest(&request, &type, &value, &extra), c.m_want);
        EXPECT_EQ(type, c.m_type);
        EXPECT_EQ(value, c.m_value);
        EXPECT_EQ(extra, c.m_extra);
    }
}

TEST(KvaHalNodes, DriverVersionOfANodeAndTheFallbackNode)
{
    KvSim::SimHost host;
    auto& card = KvSim::SimKvaCard::AddTo(host, 2);
    // Without a version the card node refuses the request, like a driver that does not know it.
    card.Config().m_driverVersion.reset();
    KvSim::SimKvaVersionNode::AddTo(host, 2, {4, 21, 0, 5});
    int v[4] = {0, 0, 0, 0};
    // A version node with the same index exists, but the call does not turn to it: it reports the
    // refusal and sets all four numbers to -1.
    EXPECT_EQ(KvaHal::GetNodeDriverVersion(2, &v[0], &v[1], &v[2], &v[3]), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ((std::vector<int>(v, v + 4)), (std::vector<int>{-1, -1, -1, -1}));
    v[0] = 0;
    EXPECT_EQ(KvaHal::GetNodeDriverVersion(5, &v[0], &v[1], &v[2], &v[3]), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(v[0], 0);  // not written when the node does not open

    // The fallback node answers the version request only.
    Kvapi::XpDriverLinux driver("");
    // The node is opened by its full path here, whereas the HAL goes by an index.
    ASSERT_EQ(driver.Open("/dev/Kva9xx2"), KVAPI_OK);
    int32_t version[4] = {};
    uint32_t size = sizeof version;
    // One buffer serves as input and output. The size goes in as its capacity, and the version
    // that was given to the node comes back in order, so 21 is the second number.
    ASSERT_EQ(driver.IoCtl(W::KvaDriverVersionAlt, version, sizeof version, version, &size, nullptr),
              KVAPI_OK);
    EXPECT_EQ(version[1], 21);
}

// Follows a text description through to the HAL: the type, the information layout and the driver
// version given there must come back from the ordinary calls.
TEST(KvaHalNodes, DescriptionKeyword)
{
    KvSim::SimHost host;
    std::string error;
    ASSERT_TRUE(KvSim::BuildSimHost(host, "kva 1 type=2175 info=40 driver=4.30.0.1\n", &error))
        << error;
    int v[4] = {};
    EXPECT_EQ(KvaHal::GetNodeDriverVersion(1, &v[0], &v[1], &v[2], &v[3]), KVAPI_OK);
    EXPECT_EQ(v[1], 30);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(1, -1, 0), KVAPI_OK);
    Kvapi::KvaDeviceInfo info;
    ASSERT_EQ(hal.GetDeviceInfo(&info), KVAPI_OK);
    EXPECT_EQ(info.m_TypeNumber, 2175);
    // The description asked for the 40 layout, which has no such field, so the record reports it
    // as unknown.
    EXPECT_EQ(info.m_LastFirmwareVersion, -1);
    // The information size must be one of the known layouts. 41 is none of them, so the
    // description is refused.
    EXPECT_FALSE(KvSim::BuildSimHost(host, "kva 2 info=41\n", &error));
}

TEST_F(KvaHalRequestsTest, HdmiStatusAndItsSupportedFormats)
{
    // The reply is built as 34 words so that a field can be named by its word number. Fields not
    // set below stay 0 and must decode to cleared flags.
    std::vector<uint32_t> w(34, 0);
    w[7] = 1;            // the flag read last
    w[9] = 5;
    w[16] = 3;
    w[19] = 7;           // not an HDMI code
    // One word carries two results: the low byte 0xCD and the second byte 0xAB.
    w[24] = 0xABCD;
    // The two words form a bit list of supported formats. Bit 0 of the first is format 0, and bit
    // 1 of the second is 32 + 1 = 33.
    w[30] = 1;           // formats 0 and 33
    w[31] = 2;
    std::vector<uint8_t> reply;
    for (uint32_t word : w)
        for (int k = 0; k < 4; ++k)
            reply.push_back(uint8_t(word >> (8 * k)));
    m_card.SetReply(W::KvaHdmi, 1, reply);
    // The same answer is given for each format asked about. Its -1 is reported as 0 and its 2
    // stays.
    m_card.SetReply(W::KvaHdmi, 2, Words({0xFFFFFFFFu, 2}));
    Kvapi::HdmiStatusRecord status;
    // Three old entries, so that the result of two shows that the list is replaced and not
    // extended.
    status.m_Formats.assign(3, {9, 9});
    ASSERT_EQ(m_hal.HdmiGetStatus(&status), KVAPI_OK);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(status.m_Flags[i], i == 14 || i == 8) << i;
    EXPECT_EQ(status.m_LinkCode, 3);
    EXPECT_EQ(status.m_Code, -1);
    EXPECT_EQ(status.m_LowByte, 0xCD);
    EXPECT_EQ(status.m_SecondByte, 0xAB);
    ASSERT_EQ(status.m_Formats.size(), 2u);
    EXPECT_EQ(status.m_Formats[1], (std::pair<int32_t, int32_t>{0, 2}));
    const auto items = Sent(W::KvaHdmi);
    // One request for the status and one for each format bit that was set. The last one names
    // format 33.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].m_in, Words({2, 0, 33}));
}

TEST_F(KvaHalRequestsTest, IoConfigurationRoundTrip)
{
    using namespace Kvapi;
    // The records count ports from 1 and the card from 0, so the record for port 2 arrives as port
    // 1. Both go to the card in one call, but as two separate writes.
    const IoConfigRecord set[] = {
        {1, IOCONFIG_IODIR, IOCONFIG_INPUT, IOCONFIG_INPUT, -1, -1},
        {2, IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_OUTPUT, -1, -1},
    };
    ASSERT_EQ(m_hal.SetIoConfig(set, 2), KVAPI_OK);
    ASSERT_EQ(m_card.m_ioConfigWrites.size(), 2u);
    // Only the item of the HAL's own port (0-based 0) carries the own-port flag.
    EXPECT_EQ(m_card.m_ioConfigWrites[0].m_ownPort, 1);
    EXPECT_EQ(m_card.m_ioConfigWrites[1].m_ownPort, 0);
    EXPECT_EQ(m_card.m_ioConfigWrites[1].m_port, 1);

    // Asked for in the opposite order to the writes, so the values can be right only if each
    // answer is matched by its port and not by its position.
    IoConfigRecord got[2] = {{2, IOCONFIG_IODIR}, {1, IOCONFIG_IODIR}};
    ASSERT_EQ(m_hal.GetIoConfig(got, 2), KVAPI_OK);
    EXPECT_EQ(got[0].m_Value, IOCONFIG_OUTPUT);
    EXPECT_EQ(got[1].m_Value, IOCONFIG_INPUT);
    EXPECT_EQ(got[1].m_SubValue, IOCONFIG_INPUT);

    // Port 3 was not configured, so the driver has no such item and its status is passed on.
    IoConfigRecord missing[1] = {{3, IOCONFIG_IODIR}};
    EXPECT_EQ(m_hal.GetIoConfig(missing, 1), XpDriverStatusToResult(W::DRV_E_NOT_FOUND));
    // The option number 113 is refused by the HAL before anything is sent. The requests are
    // cleared first so that the empty list proves it.
    IoConfigRecord bad[1] = {{1, 113}};
    m_host.ClearRequests();
    EXPECT_NE(m_hal.GetIoConfig(bad, 1), KVAPI_OK);
    EXPECT_TRUE(m_host.Requests().empty());
}

TEST_F(KvaHalRequestsTest, AnEventTravelsThroughTheAsynchronousWait)
{
    // The device object's part: a request loaded by the HAL, waited for on the node.
    Kvapi::XpDriverLinux driver(KvaHal::NodePrefix);
    // A separate open file on the card's node, independent of the one the HAL has. The HAL only
    // prepares and decodes the request, and this driver carries it.
    ASSERT_EQ(driver.OpenByIndex(0, false, 0, 0, nullptr), KVAPI_OK);
    Kvapi::XpAsyncIoCtlLinux request;
    ASSERT_EQ(m_hal.InitEventRequest(&request), KVAPI_OK);
    ASSERT_EQ(driver.StartAsyncIoCtl(&request), KVAPI_OK);
    // Posted after the wait was started, so the event completes a request that is already pending.
    m_card.PostEvent(4, 2, 77);
    ASSERT_EQ(driver.WaitAsyncIoCtl(&request), KVAPI_OK);
    int type = 0, value = 0, extra = 0;
    ASSERT_EQ(m_hal.DecodeEventRequest(&request, &type, &value, &extra), KVAPI_OK);
    // The driver's type 4 becomes 16 and its value 2 becomes 3, as in the decoding table, and the
    // extra word arrives unchanged.
    EXPECT_EQ(type, 16);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(extra, 77);
}
