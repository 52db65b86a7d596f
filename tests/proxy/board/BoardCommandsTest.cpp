/*
 * Checks the commands of the board-level proxies: keep-alive, LEDs, sync separator, temperature
 * sensors and fans, switch, SPI masters and memories, clock, stream formatter and demodulator
 * interface. A test makes its proxy, builds a table of rows and hands it to Check, with the call,
 * the expected result, the expected request and an optional reply in each row. Rows run after the
 * table is complete, so whatever their lambdas refer to must live until Check returns. Several
 * tests append shared rows for commands that have the same layout in more than one proxy.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/BoardGolden.h"
#include "Proxy/Board/KvProxyKA.h"
#include "Proxy/Board/KvProxyLEDB.h"
#include "Proxy/Board/KvProxyLMH1981.h"
#include "Proxy/Board/KvProxySENSTEMP.h"
#include "Proxy/Rf/KvProxySI2166ITF.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "Proxy/Board/KvProxySPIMF.h"
#include "Proxy/Board/KvProxySPIPROM.h"
#include "Proxy/Dma/KvProxySWITCH.h"
#include "Proxy/Board/KvProxyTEMPFANMGR.h"
#include "Proxy/Board/KvProxyTODCLKCTRL.h"
#include "Proxy/Asi/KvProxyTSRXFMT.h"

using namespace Kvapi;

namespace {

// Holds the builders that more than one test needs: the write-protect header and the
// addressed-memory rows serve both the flash and the PROM, and the sensor reply serves the single
// sensor and the fan manager.
class BoardCommandsTest : public BoardGoldenTest
{
protected:
    /// The header of the write-protect command: the flag sits in the reserved word.
    template <class P>
    static Wire WriteProtectHeader(int32_t word)
    {
        // The header is built by hand because its last word carries the flag: 0 protects and 1
        // unprotects. The word before it is command 0, a number the other rows of the flash and
        // PROM tests do not use.
        return Wire().U32(FbId<P>()).I32(kPort).I32(0).I32(word);
    }

    /// The sensor-properties reply: two words and a name field of 96 bytes.
    static Wire SensorReply(int32_t a, int32_t b, const std::string& name)
    {
        // The sizes add up to 4 + 4 + 96 = 104 bytes, the reply size that the property rows ask
        // for.
        return Wire().I32(a).I32(b).Text(name, 96);
    }

    /// Reads and writes of an addressed SPI memory (flash or PROM): the commands differ,
    /// the layout does not.
    template <class P>
    std::vector<Golden> AddressedSpiRows(P& p, int32_t readCmd, int32_t writeCmd)
    {
        // The rows run after this function has returned, so the buffer and the length are shared
        // with the lambdas by copying the pointers; plain locals would be gone by then. The proxy
        // is held by reference and must outlive the rows.
        auto data = std::make_shared<std::array<uint8_t, 4>>();
        auto length = std::make_shared<int>(-1);
        return {
            {"read: the address and the capacity, 4 + n reply bytes",
             [&p, data, length] {
                 *data = {0, 0, 0, 0x55};
                 // The leading reply word says 3 although there is room for 4, so three bytes are
                 // copied and the 0x55 in the last place survives. The reply size of 8 is the
                 // count word plus the capacity.
                 const auto r = p.Read(0x12345678, data->data(), 4, length.get());
                 EXPECT_EQ(*length, 3);
                 EXPECT_EQ(*data, (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0x55}));
                 return r;
             },
             KVAPI_OK, Req<P>(readCmd).U32(0x12345678).U32(4), 8, Wire().U32(3).Append(Bytes({0xA1, 0xB2, 0xC3}))},
            {"read: more than the room is reported, nothing copied",
             [&p, data, length] {
                 *data = {};
                 // The driver reports 6 bytes for a room of 4. The caller learns the 6 and can
                 // come back with a larger buffer, while the four bytes that did arrive are not
                 // handed over.
                 const auto r = p.Read(0, data->data(), 4, length.get());
                 EXPECT_EQ(*length, 6);
                 EXPECT_EQ(*data, (std::array<uint8_t, 4>{}));
                 return r;
             },
             KVAPI_E_OUTBUF_TOO_SMALL, Req<P>(readCmd).U32(0).U32(4), 8, Wire().U32(6).Append(Bytes({1, 2, 3, 4}))},
            {"read: a negative capacity", [&p, data, length] { return p.Read(0, data->data(), -1, length.get()); },
             KVAPI_E_INVALID_ARG, Wire()},
            {"write: the address, the length and the bytes",
             [&p] {
                 const uint8_t bytes[] = {0xDE, 0xAD, 0xBE};
                 return p.Write(0x400, bytes, 3);
             },
             KVAPI_OK, Req<P>(writeCmd).U32(0x400).U32(3).Append(Bytes({0xDE, 0xAD, 0xBE}))},
            {"write: a negative length",
             [&p] {
                 // A valid buffer is passed, so the refusal can come from the length alone.
                 const uint8_t bytes[] = {1};
                 return p.Write(0, bytes, -1);
             },
             KVAPI_E_INVALID_ARG, Wire()},
            {"write: no data", [&p] { return p.Write(0, nullptr, 2); }, KVAPI_E_INVALID_BUF, Wire()},
        };
    }
};

} // namespace

// SetConfig reduces its first argument to the low byte, so 0x101 goes out as 1, while the second
// goes out as a full signed word.
TEST_F(BoardCommandsTest, KeepAlive)
{
    using P = KvProxyKA;
    P p = Make<P>();
    // Both flags start as the opposite of what the status row expects.
    bool f0 = false, f2 = true;
    int32_t value = 0;
    Check<P>({
        {"status: nonzero flags are set",
         [&] {
             // Any nonzero word counts as true here, as the 2 in the first word shows; a
             // comparison with 1 would break this row.
             const auto r = p.GetStatus(&f0, &value, &f2);
             EXPECT_TRUE(f0);
             EXPECT_EQ(value, -7);
             EXPECT_FALSE(f2);
             return r;
         },
         KVAPI_OK, Req<P>(0), 12, Wire().U32(2).I32(-7).U32(0)},
        {"trigger", [&] { return p.Trigger(); }, KVAPI_OK, Req<P>(1)},
        {"config: the flag as a byte", [&] { return p.SetConfig(0x101, -3); }, KVAPI_OK, Req<P>(2).U32(1).I32(-3)},
    });
}

// Reading the state and QueryLed send the same command 0 and ask for 16 bytes. SetLedControl keeps
// the low byte of each argument: 0x101 becomes 1 and 0x300 becomes 0.
TEST_F(BoardCommandsTest, Leds)
{
    using P = KvProxyLEDB;
    P p = Make<P>();
    int state = -1;
    std::vector<Golden> rows = {
        {"state: the words are not read, the LED is the hardware's",
         [&] {
             // All four reply words are 1, yet the state is 5, the one that SetLed sends with the
             // manual word at 0.
             const auto r = p.GetLedState(&state);
             EXPECT_EQ(state, 5);
             return r;
         },
         KVAPI_OK, Req<P>(0), 16, Wire().U32(1).U32(1).U32(1).U32(1)},
        {"query", [&] { return p.QueryLed(); }, KVAPI_OK, Req<P>(0), 16},
        {"control: bytes", [&] { return p.SetLedControl(0x101, 2, 0x300, 1); }, KVAPI_OK,
         Req<P>(1).U32(1).U32(2).U32(0).U32(1)},
        {"state 6", [&] { return p.SetLed(6); }, KVAPI_E_INVALID_ARG, Wire()},
        {"state -1", [&] { return p.SetLed(-1); }, KVAPI_E_INVALID_ARG, Wire()},
    };
    // What SetLed must send for each state it accepts. States 0 to 4 set the manual word and
    // choose a combination of the other three: state 3 sends 1, 1, 1, 0, which is states 1 and 2
    // together. State 5 sends four zeros. The neighbours -1 and 6 are refused by the rows above.
    const struct
    {
        int state;
        uint32_t manual, c1, c2, c3;
    } states[] = {
        {0, 1, 0, 0, 0}, {1, 1, 1, 0, 0}, {2, 1, 0, 1, 0}, {3, 1, 1, 1, 0}, {4, 1, 0, 0, 1}, {5, 0, 0, 0, 0},
    };
    // The table entry is captured by value because the loop variable no longer exists when Check
    // runs the row.
    for (const auto& s : states)
        rows.push_back({"LED state " + std::to_string(s.state), [&p, s] { return p.SetLed(s.state); }, KVAPI_OK,
                        Req<P>(1).U32(s.manual).U32(s.c1).U32(s.c2).U32(s.c3)});
    Check<P>(rows);
}

TEST_F(BoardCommandsTest, SyncSeparator)
{
    using P = KvProxyLMH1981;
    P p = Make<P>();
    KvLmh1981Status status;
    Check<P>({
        {"status: millionths become units",
         [&] {
             // The two scaled words are signed: 15734264 becomes 15.734264 and -500000 becomes
             // -0.5. Words 3 and 4 pass unchanged, any nonzero first word means valid, and 10 is
             // still an accepted format.
             const auto r = p.GetStatus(&status);
             EXPECT_TRUE(status.m_valid);
             EXPECT_DOUBLE_EQ(status.m_valueA, 15.734264);
             EXPECT_DOUBLE_EQ(status.m_valueB, -0.5);
             EXPECT_EQ(status.m_w3, 3);
             EXPECT_EQ(status.m_w4, -4);
             EXPECT_EQ(status.m_format, 10);
             return r;
         },
         KVAPI_OK, Req<P>(0), 24, Wire().U32(7).I32(15734264).I32(-500000).I32(3).I32(-4).U32(10)},
        {"format 11 is unknown",
         [&] {
             // The row before left a valid status behind, so it is cleared first. The reply would
             // give a true flag and a value of 1.0 if the fields were stored before the format is
             // checked; the row demands that they are not.
             status = KvLmh1981Status{};
             const auto r = p.GetStatus(&status);
             EXPECT_FALSE(status.m_valid);
             EXPECT_EQ(status.m_valueA, 0.0);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(0), 24, Wire().U32(1).I32(1000000).I32(0).I32(0).I32(0).U32(11)},
    });
}

TEST_F(BoardCommandsTest, TemperatureSensor)
{
    using P = KvProxySENSTEMP;
    P p = Make<P>();
    KvSensorProperties props;
    int32_t temperature = 0;
    // Fills the 96-byte name field to its last byte, which leaves no place for a terminator.
    const std::string longName(96, 'x');
    Check<P>({
        {"properties",
         [&] {
             // The words arrive in the order of the fields, and the first one is negative to show
             // that it is read as signed.
             const auto r = p.GetProperties(&props);
             EXPECT_EQ(props.m_a, -40);
             EXPECT_EQ(props.m_b, 125);
             EXPECT_EQ(props.m_name, "FPGA core");
             return r;
         },
         KVAPI_OK, Req<P>(0), 104, SensorReply(-40, 125, "FPGA core")},
        {"a name without terminator ends with its field",
         [&] {
             // The name's last byte is also the last of the 104 reply bytes, so the copy must be
             // bounded by the field; a search for a terminator would run past the reply.
             const auto r = p.GetProperties(&props);
             EXPECT_EQ(props.m_name, longName);
             return r;
         },
         KVAPI_OK, Req<P>(0), 104, Wire().I32(0).I32(0).Append(Raw(longName))},
        {"temperature",
         [&] {
             // A signed word, handed on without scaling.
             const auto r = p.GetTemperature(&temperature);
             EXPECT_EQ(temperature, -5);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().I32(-5)},
    });
}

// Commands 0, 3 and 4 carry a fan or sensor index as a signed word after the header; the two count
// commands, 1 and 2, carry nothing.
TEST_F(BoardCommandsTest, TemperatureAndFans)
{
    using P = KvProxyTEMPFANMGR;
    P p = Make<P>();
    KvFanState fan;
    KvSensorProperties props;
    int32_t value = 0;
    Check<P>({
        {"fan state: the index after the header",
         [&] {
             // The last two words are flags: 0 reads as false and 7 as true. The first two are
             // passed on as they are.
             const auto r = p.GetFanState(1, &fan);
             EXPECT_EQ(fan.m_w0, 100);
             EXPECT_EQ(fan.m_w1, 3000);
             EXPECT_FALSE(fan.m_flag2);
             EXPECT_TRUE(fan.m_flag3);
             return r;
         },
         KVAPI_OK, Req<P>(0).I32(1), 16, Wire().I32(100).I32(3000).U32(0).U32(7)},
        {"fan count",
         [&] {
             const auto r = p.GetFanCount(&value);
             EXPECT_EQ(value, 2);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().I32(2)},
        {"sensor count",
         [&] {
             const auto r = p.GetTempSensorCount(&value);
             EXPECT_EQ(value, 3);
             return r;
         },
         KVAPI_OK, Req<P>(2), 4, Wire().I32(3)},
        {"sensor properties",
         [&] {
             // The reply has the same layout as that of the single temperature sensor; the index
             // appears in the request but not in the reply.
             const auto r = p.GetTempSensorProperties(2, &props);
             EXPECT_EQ(props.m_a, 1);
             EXPECT_EQ(props.m_b, 2);
             EXPECT_EQ(props.m_name, "board");
             return r;
         },
         KVAPI_OK, Req<P>(3).I32(2), 104, SensorReply(1, 2, "board")},
        {"temperature of a sensor",
         [&] {
             // Index 0 is still sent as a word of its own, so the request has the same length for
             // the first sensor as for the others.
             const auto r = p.GetTemperature(0, &value);
             EXPECT_EQ(value, 47);
             return r;
         },
         KVAPI_OK, Req<P>(4).I32(0), 4, Wire().I32(47)},
    });
}

// Commands 0 and 1 have the same reply layout and differ in the number alone. TwoStateRows adds
// the shared rows for commands 4 and 5, which follow on from the ones listed here.
TEST_F(BoardCommandsTest, Switch)
{
    using P = KvProxySWITCH;
    P p = Make<P>();
    int32_t a = 0, b = 0;
    Check<P>(std::vector<Golden>{
        {"params 0",
         [&] {
             const auto r = p.GetParams0(&a, &b);
             EXPECT_EQ(a, 1);
             EXPECT_EQ(b, -2);
             return r;
         },
         KVAPI_OK, Req<P>(0), 8, Wire().I32(1).I32(-2)},
        {"params 1",
         [&] {
             // The outputs still hold 1 and -2 from the row before, so the different numbers here
             // prove that they were written again.
             const auto r = p.GetParams1(&a, &b);
             EXPECT_EQ(a, 3);
             EXPECT_EQ(b, 4);
             return r;
         },
         KVAPI_OK, Req<P>(1), 8, Wire().I32(3).I32(4)},
        {"position", [&] { return p.SetPosition(1, 3); }, KVAPI_OK, Req<P>(2).I32(1).I32(3)},
        {"command 3", [&] { return p.Command3(); }, KVAPI_OK, Req<P>(3)},
    } + TwoStateRows(p, 4, 5));
}

// Covers the unaddressed SPI transfers. A read sends its capacity, a write its length and bytes,
// and a combined transfer both numbers ahead of the bytes. Negative lengths and missing buffers
// are refused with an empty request, but a write of zero bytes without a buffer is a legal
// command.
TEST_F(BoardCommandsTest, SpiMaster)
{
    using P = KvProxySPIM;
    P p = Make<P>();
    KvSpimProperties props;
    std::array<uint8_t, 4> data{};
    int length = -1;
    const uint8_t out[] = {0x9F, 0x01};
    Check<P>({
        {"properties: device code 21 is 18",
         [&] {
             // The device word goes through DecodeDevice, which turns 21 into 18. The mode word is
             // limited as well: 2 passes here, and 3 is refused two rows further down.
             const auto r = p.GetProperties(&props);
             EXPECT_EQ(props.m_device, 18);
             EXPECT_EQ(props.m_w1, 7);
             EXPECT_EQ(props.m_w2, 8);
             EXPECT_EQ(props.m_mode, 2);
             EXPECT_EQ(props.m_w4, -1);
             return r;
         },
         KVAPI_OK, Req<P>(0), 20, Wire().U32(21).I32(7).I32(8).U32(2).I32(-1)},
        {"properties: device code 5 is unused", [&] { return p.GetProperties(&props); }, KVAPI_E_DEV_DRIVER,
         Req<P>(0), 20, Wire().U32(5).I32(0).I32(0).U32(0).I32(0)},
        {"properties: mode 3", [&] { return p.GetProperties(&props); }, KVAPI_E_DEV_DRIVER, Req<P>(0), 20,
         Wire().U32(0).I32(0).I32(0).U32(3).I32(0)},
        {"read: capacity, 4 + n reply bytes",
         [&] {
             // The 0x77 lies beyond the three delivered bytes and must survive the call.
             data = {0, 0, 0, 0x77};
             const auto r = p.Read(data.data(), 4, &length);
             EXPECT_EQ(length, 3);
             EXPECT_EQ(data, (std::array<uint8_t, 4>{1, 2, 3, 0x77}));
             return r;
         },
         KVAPI_OK, Req<P>(1).U32(4), 8, Wire().U32(3).Append(Bytes({1, 2, 3}))},
        {"read: 6 bytes for a room of 4",
         [&] {
             // The length is set to the 6 the driver reported even though the call fails, and the
             // buffer keeps its zeros.
             data = {};
             const auto r = p.Read(data.data(), 4, &length);
             EXPECT_EQ(length, 6);
             EXPECT_EQ(data, (std::array<uint8_t, 4>{}));
             return r;
         },
         KVAPI_E_OUTBUF_TOO_SMALL, Req<P>(1).U32(4), 8, Wire().U32(6).Append(Bytes({9, 9, 9, 9}))},
        {"read: nothing delivered",
         [&] {
             // The count word decides how much is copied, not the size of the reply: with a count
             // of 0 the four bytes that follow it are ignored and the call still succeeds.
             data = {5, 5, 5, 5};
             const auto r = p.Read(data.data(), 4, &length);
             EXPECT_EQ(length, 0);
             EXPECT_EQ(data, (std::array<uint8_t, 4>{5, 5, 5, 5}));
             return r;
         },
         KVAPI_OK, Req<P>(1).U32(4), 8, Wire().U32(0).Append(Bytes({9, 9, 9, 9}))},
        {"read: a length no room can hold",
         [&] {
             // 0x80000000 is one more than the largest int, so it cannot be reported as a needed
             // size. The reply is treated as a driver error and the length stays at -1, unlike the
             // count of 6 above.
             length = -1;
             const auto r = p.Read(data.data(), 4, &length);
             EXPECT_EQ(length, -1);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(1).U32(4), 8, Wire().U32(0x80000000u)},
        {"read: a failed call reports nothing",
         [&] {
             length = -1;
             // The failure is meant for the read that follows, so no other ioctl may come between.
             // The prepared reply with its count of 2 must not reach the caller, and the driver's
             // timeout must come out as KVAPI_E_TIMEOUT.
             m_host.FailNextIoctlStatus(KvWire::DRV_E_TIMEOUT);
             const auto r = p.Read(data.data(), 4, &length);
             EXPECT_EQ(length, -1);
             return r;
         },
         KVAPI_E_TIMEOUT, Req<P>(1).U32(4), 8, Wire().U32(2)},
        {"read: a negative capacity", [&] { return p.Read(data.data(), -4, &length); }, KVAPI_E_INVALID_ARG, Wire()},
        {"read: no buffer", [&] { return p.Read(nullptr, 4, &length); }, KVAPI_E_INVALID_BUF, Wire()},
        {"write", [&] { return p.Write(out, 2); }, KVAPI_OK, Req<P>(2).U32(2).Append(Bytes({0x9F, 0x01}))},
        {"write nothing", [&] { return p.Write(nullptr, 0); }, KVAPI_OK, Req<P>(2).U32(0)},
        {"write: a negative length", [&] { return p.Write(out, -2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"write-read: read capacity before write length",
         [&] {
             // Cleared so that the fourth byte shows whether more than the three requested ones
             // were written.
             data = {};
             // The call names the write side first, but the request carries the read capacity 3
             // before the write length 2. Swapping them would still give a request of the right
             // size, so the two numbers differ on purpose in this row. The reply size is 4 + 3 =
             // 7.
             const auto r = p.WriteRead(out, 2, data.data(), 3, &length);
             EXPECT_EQ(length, 3);
             EXPECT_EQ(data, (std::array<uint8_t, 4>{0xEF, 0x40, 0x18, 0}));
             return r;
         },
         KVAPI_OK, Req<P>(3).U32(3).U32(2).Append(Bytes({0x9F, 0x01})), 7, Wire().U32(3).Append(Bytes({0xEF, 0x40, 0x18}))},
        {"write-read: a negative write length", [&] { return p.WriteRead(out, -1, data.data(), 3, &length); },
         KVAPI_E_INVALID_ARG, Wire()},
        {"write-read: a negative read capacity", [&] { return p.WriteRead(out, 2, data.data(), -3, &length); },
         KVAPI_E_INVALID_ARG, Wire()},
    });
}

// Walks through the driver codes 0 to 23 and one far outside that range, comparing the result and
// the output of DecodeDevice with a table.
TEST(SpiDeviceCodeTest, DriverCodesMapOntoTheLibrarysNumbering)
{
    // -1: the driver never sends that code.
    const int want[] = {4, 3, 2, 1, 0, -1, 5, -1, -1, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, -1, -1};
    for (uint32_t code = 0; code < std::size(want); ++code) {
        SCOPED_TRACE(code);
        // No entry of the table is 99, so a refused code that still wrote an output would show.
        int device = 99;
        const KVAPI_RESULT r = KvProxySPIM::DecodeDevice(code, &device);
        if (want[code] < 0) {
            EXPECT_EQ(r, KVAPI_E_DEV_DRIVER);
            EXPECT_EQ(device, 99);
        } else {
            EXPECT_EQ(r, KVAPI_OK);
            EXPECT_EQ(device, want[code]);
        }
    }
    int device = 99;
    // Taken as a signed number this code is -1, so a limit check done on a signed value would let
    // it through to a lookup.
    EXPECT_EQ(KvProxySPIM::DecodeDevice(0xFFFFFFFFu, &device), KVAPI_E_DEV_DRIVER);
}

// The addressed rows use commands 3 and 4 here, after the erase command 2. The PROM test has no
// erase, so the same rows run there with commands 2 and 3.
TEST_F(BoardCommandsTest, FlashSpiMaster)
{
    using P = KvProxySPIMF;
    P p = Make<P>();
    int32_t w4 = 0, w3 = 0, w2 = 0;
    Check<P>(std::vector<Golden>{
        {"protect: 0 in the reserved word", [&] { return p.SetWriteProtect(true); }, KVAPI_OK, WriteProtectHeader<P>(0)},
        {"unprotect: 1 in the reserved word", [&] { return p.SetWriteProtect(false); }, KVAPI_OK, WriteProtectHeader<P>(1)},
        {"properties: words 4, 3, 2",
         [&] {
             // The outputs take the last three of the five reply words, in reverse order. Each
             // reply word is 10 plus its position, so the expected 14, 13 and 12 show where each
             // value came from; the words with 10 and 11 are not returned.
             const auto r = p.GetProperties(&w4, &w3, &w2);
             EXPECT_EQ(w4, 14);
             EXPECT_EQ(w3, 13);
             EXPECT_EQ(w2, 12);
             return r;
         },
         KVAPI_OK, Req<P>(1), 20, Wire().I32(10).I32(11).I32(12).I32(13).I32(14)},
        {"erase", [&] { return p.Erase(0x10000, 0x20000); }, KVAPI_OK, Req<P>(2).U32(0x10000).U32(0x20000)},
    } + AddressedSpiRows(p, 3, 4));
}

// Shares the write-protect header and the addressed rows with the flash master, but its properties
// reply has two words instead of five.
TEST_F(BoardCommandsTest, SpiProm)
{
    using P = KvProxySPIPROM;
    P p = Make<P>();
    int32_t first = 0, second = 0;
    Check<P>(std::vector<Golden>{
        {"protect", [&] { return p.SetWriteProtect(true); }, KVAPI_OK, WriteProtectHeader<P>(0)},
        {"unprotect", [&] { return p.SetWriteProtect(false); }, KVAPI_OK, WriteProtectHeader<P>(1)},
        {"properties: word 1 first",
         [&] {
             // The first output comes from the second reply word and the second output from the
             // first, so 7, 9 on the wire is returned as 9, 7.
             const auto r = p.GetProperties(&first, &second);
             EXPECT_EQ(first, 9);
             EXPECT_EQ(second, 7);
             return r;
         },
         KVAPI_OK, Req<P>(1), 8, Wire().I32(7).I32(9)},
    } + AddressedSpiRows(p, 2, 3));
}

// The first row checks the whole status and the rows added by the loop check the state and source
// mappings. The full reply is four words and two 64-bit times, 16 + 16 = 32 bytes.
TEST_F(BoardCommandsTest, TimeOfDayClock)
{
    using P = KvProxyTODCLKCTRL;
    P p = Make<P>();
    KvTodClockStatus status;
    std::vector<Golden> rows = {
        {"status",
         [&] {
             // The times arrive as nanosecond counts and are split by 1000000000:
             // 1700000000123456789 gives 1700000000 seconds and 123456789 nanoseconds, and
             // 4000000005 gives 4 and 5. State 0 becomes 4 and source 1 becomes 112.
             const auto r = p.GetStatus(&status);
             EXPECT_EQ(status.m_state, 4);
             EXPECT_EQ(status.m_source, 112);
             EXPECT_EQ(status.m_w1, -6);
             EXPECT_EQ(status.m_timeA.m_seconds, 1700000000u);
             EXPECT_EQ(status.m_timeA.m_nanoseconds, 123456789u);
             EXPECT_EQ(status.m_timeB.m_seconds, 4u);
             EXPECT_EQ(status.m_timeB.m_nanoseconds, 5u);
             return r;
         },
         KVAPI_OK, Req<P>(0), 32,
         Wire().U32(0).I32(-6).U32(1).U32(0xFFFFFFFF).I64(1700000000123456789).I64(4000000005)},
    };
    // Unknown words do not fail the call but fall back to a default. State 1 gives 2 and state 2
    // gives 3, while 7 and 0xFFFFFFFF both give 1. Source 1 gives 112, and 0, 2 and 0xFFFFFFFF
    // give 111.
    const struct
    {
        uint32_t state, source;
        int wantState, wantSource;
    } cases[] = {{1, 0, 2, 111}, {2, 2, 3, 111}, {7, 1, 1, 112}, {0xFFFFFFFF, 0xFFFFFFFF, 1, 111}};
    // The case is copied into its row, while the status is shared and overwritten by each row. The
    // replies spell out just the first three words, since nothing later is checked.
    for (const auto& c : cases)
        rows.push_back({"state " + std::to_string(c.state) + ", source " + std::to_string(c.source),
                        [&p, &status, c] {
                            const auto r = p.GetStatus(&status);
                            EXPECT_EQ(status.m_state, c.wantState);
                            EXPECT_EQ(status.m_source, c.wantSource);
                            return r;
                        },
                        KVAPI_OK, Req<P>(0), 32, Wire().U32(c.state).I32(0).U32(c.source)});
    Check<P>(rows);
}

TEST_F(BoardCommandsTest, TsReceiveFormatter)
{
    using P = KvProxyTSRXFMT;
    P p = Make<P>();
    int value = -1;
    // Builds the call for one read row from a getter and the value it should deliver. The getter
    // and the expected value are copied, because these parameters are gone when the row runs; the
    // proxy and the output are references to the test's own locals.
    auto read = [&](KVAPI_RESULT (P::*get)(int*), int want) {
        return [&p, &value, get, want] {
            // Reset before each call, so a row that expects -1 checks that a refused reply left
            // the output alone.
            value = -1;
            const auto r = (p.*get)(&value);
            EXPECT_EQ(value, want);
            return r;
        };
    };
    // Param 2 is translated: 0 stays 0, 1 becomes 2, 2 becomes 3, and 3 is refused. Param 3
    // accepts the same top value but passes it unchanged, so 2 stays 2. ModeRows covers commands 0
    // and 4, which the rows here leave out.
    Check<P>(std::vector<Golden>{
        {"raw mode", read(&P::GetRawMode, 1), KVAPI_OK, Req<P>(1), 4, Wire().U32(1)},
        {"raw mode 2", read(&P::GetRawMode, -1), KVAPI_E_DEV_DRIVER, Req<P>(1), 4, Wire().U32(2)},
        {"param 2: 0", read(&P::GetParam2, 0), KVAPI_OK, Req<P>(2), 4, Wire().U32(0)},
        {"param 2: 1 reads 2", read(&P::GetParam2, 2), KVAPI_OK, Req<P>(2), 4, Wire().U32(1)},
        {"param 2: 2 reads 3", read(&P::GetParam2, 3), KVAPI_OK, Req<P>(2), 4, Wire().U32(2)},
        {"param 2: 3", read(&P::GetParam2, -1), KVAPI_E_DEV_DRIVER, Req<P>(2), 4, Wire().U32(3)},
        {"param 3", read(&P::GetParam3, 2), KVAPI_OK, Req<P>(3), 4, Wire().U32(2)},
        {"param 3: 3", read(&P::GetParam3, -1), KVAPI_E_DEV_DRIVER, Req<P>(3), 4, Wire().U32(3)},
        {"set raw", [&] { return p.SetRawMode(1); }, KVAPI_OK, Req<P>(5).I32(1)},
        {"set raw 2", [&] { return p.SetRawMode(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set param 6", [&] { return p.SetParam6(2); }, KVAPI_OK, Req<P>(6).I32(2)},
        {"set param 6 to 3", [&] { return p.SetParam6(3); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set param 6 to -1", [&] { return p.SetParam6(-1); }, KVAPI_E_INVALID_ARG, Wire()},
    } + ModeRows(p, 0, 4));
}

// The accepted modes differ by direction: 1 is a valid reply but is refused as an argument, while
// 2 can be set. SetEnable sends both fields as signed words and refuses an enable of 2.
TEST_F(BoardCommandsTest, DemodulatorInterface)
{
    using P = KvProxySI2166ITF;
    P p = Make<P>();
    int mode = -1;
    KvSi2166Config config;
    Check<P>({
        {"standby can be read",
         [&] {
             const auto r = p.GetOperationalMode(&mode);
             EXPECT_EQ(mode, 1);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(1)},
        {"mode 3", [&] { return p.GetOperationalMode(&mode); }, KVAPI_E_DEV_DRIVER, Req<P>(0), 4, Wire().U32(3)},
        {"but not set", [&] { return p.SetOperationalMode(1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set run", [&] { return p.SetOperationalMode(2); }, KVAPI_OK, Req<P>(1).I32(2)},
        {"config",
         [&] {
             // The enable word is range-checked, as the next row shows, and the second word is
             // passed on as a signed number.
             const auto r = p.GetConfig(&config);
             EXPECT_EQ(config.m_enable, 1);
             EXPECT_EQ(config.m_value, -9);
             return r;
         },
         KVAPI_OK, Req<P>(2), 8, Wire().U32(1).I32(-9)},
        {"config: enable 2",
         [&] {
             // Clears the -9 from the row before. The reply carries a 5 in the second word, and
             // the expected 0 shows that nothing is stored once the enable word has been refused.
             config = KvSi2166Config{};
             const auto r = p.GetConfig(&config);
             EXPECT_EQ(config.m_value, 0);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(2), 8, Wire().U32(2).I32(5)},
        {"enable", [&] { return p.SetEnable({1, 77}); }, KVAPI_OK, Req<P>(3).I32(1).I32(77)},
        {"enable 2", [&] { return p.SetEnable({2, 77}); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}
