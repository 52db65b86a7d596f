/*
 * Checks the commands of the clock counter, DiSEqC, genlock, GPIO, GPS time, I2C and reboot
 * proxies. Most cases are table rows that Check runs in order: a call, its result, the exact
 * request and the reply to decode. Lengths that serve as both input and output are reloaded by
 * small helper lambdas before a call, since rows share their variables. Two cases stand outside
 * the tables: a failed ioctl on the clock counter, and the genlock listing that needs two
 * requests.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/CommandGolden.h"
#include "KvapiVidStd.h"
#include "Proxy/Board/KvProxyCLKCNT.h"
#include "Proxy/Rf/KvProxyDISEQC.h"
#include "Proxy/Board/KvProxyGENLOCKCTRL.h"
#include "Proxy/Board/KvProxyGPIO.h"
#include "Proxy/Board/KvProxyGPSTIME.h"
#include "Proxy/Board/KvProxyI2CM.h"
#include "Proxy/Board/KvProxyMBCREBOOT.h"
#include "Proxy/Board/KvProxyREBOOT.h"
#include "Xp/Wire/DriverStatus.h"

using namespace Kvapi;

namespace {

// Adds nothing to the golden fixture; it gives these tests a suite name of their own.
class BoardServiceCommandsTest : public CommandGoldenTest
{
};

// One genlock entry as the driver writes it: six words.
Wire Entry(int32_t id, uint32_t flagWord, int32_t w2, int32_t w3, uint64_t value)
{
    // The 64-bit value is split with its low word first: 0x189ABCDEF goes out as 0x89ABCDEF and
    // then 1.
    return Wire().I32(id).U32(flagWord).I32(w2).I32(w3).U32(uint32_t(value)).U32(uint32_t(value >> 32));
}

// The genlock status reply: state, two driver video standards, an unused word, a, b,
// flag, seconds, nanoseconds, c.
Wire GenlockReply(int32_t state, int32_t std1, int32_t std2, uint32_t ns = 500)
{
    // Ten words, hence the 40 bytes in the status rows. The unused word is filled with 0xEEEEEEEE
    // so that a decoder that is off by one word would show it in a field.
    return Wire().I32(state).I32(std1).I32(std2).U32(0xEEEEEEEE).I32(-16).I32(20).U32(7).U32(1700000000).U32(ns)
        .I32(36);
}

} // namespace

TEST_F(BoardServiceCommandsTest, ClockCounter)
{
    using P = KvProxyCLKCNT;
    P p = Make<P>();
    int32_t a = 0, b = 0;
    Check<P>({
        {"counters",
         [&] {
             // Both words are signed and come back in wire order.
             const auto r = p.GetCounters(&a, &b);
             EXPECT_EQ(a, 1000);
             EXPECT_EQ(b, -2);
             return r;
         },
         KVAPI_OK, Req<P>(0), 8, Wire().I32(1000).I32(-2)},
        {"no output", [&] { return p.GetCounters(&a, nullptr); }, KVAPI_E_INVALID_ARG, Wire()},
    });

    // The failure is set up for the next ioctl, so GetCounters must be the next call to reach the
    // driver.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_BUSY);
    // Neither the earlier results nor 0, so the zeros below prove that a failed call clears both
    // outputs. A caller cannot rely on its old values here.
    a = b = 99;
    EXPECT_EQ(p.GetCounters(&a, &b), KVAPI_E_BUSY);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}

// Messages carry a signed length before their bytes. A length of 0, a room of 0 and a missing
// buffer are all refused with an empty request. SetParam3 keeps the low byte, so 0x1AB goes out as
// 0xAB.
TEST_F(BoardServiceCommandsTest, Diseqc)
{
    using P = KvProxyDISEQC;
    P p = Make<P>();
    const uint8_t msg[] = {0xE0, 0x10, 0x38};
    uint8_t answer[4] = {};
    int room = 0;
    // The room is the capacity on the way in and the answer's length on the way out, so it must be
    // loaded again for each call; otherwise the 3 from one answer would be the next call's
    // capacity. The fill value shows which bytes were written.
    auto sendReceive = [&](int length, int capacity) {
        std::fill(std::begin(answer), std::end(answer), 0x55);
        room = capacity;
        return p.SendReceive(msg, length, answer, &room);
    };

    Check<P>({
        {"param 0 to 1", [&] { return p.SetParam0(1); }, KVAPI_OK, Req<P>(0).I32(1)},
        {"param 0 to 2", [&] { return p.SetParam0(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"message", [&] { return p.SendMessage(msg, 3); }, KVAPI_OK,
         Req<P>(1).I32(3).Append(WireBytes({0xE0, 0x10, 0x38}))},
        {"empty message", [&] { return p.SendMessage(msg, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"no message", [&] { return p.SendMessage(nullptr, 3); }, KVAPI_E_INVALID_BUF, Wire()},
        {"message and a 3-byte answer in 4 bytes of room",
         [&] {
             // Two of the three message bytes are sent. The answer's count is 3, so the fourth
             // reply byte, 9, is dropped and the fill value stays in its place.
             const auto r = sendReceive(2, 4);
             EXPECT_EQ(room, 3);
             EXPECT_EQ(std::vector<uint8_t>(answer, answer + 4), (std::vector<uint8_t>{0xE4, 0x01, 0x02, 0x55}));
             return r;
         },
         KVAPI_OK, Req<P>(2).I32(2).I32(4).Append(WireBytes({0xE0, 0x10})), 8,
         Wire().U32(3).Append(WireBytes({0xE4, 1, 2, 9}))},
        {"an answer longer than the room offered",
         [&] {
             // A count of 5 exceeds the 4 offered in the request, which is a driver error here and
             // not a buffer that is too small. The room keeps its 4 and the answer buffer its
             // fill.
             const auto r = sendReceive(3, 4);
             EXPECT_EQ(room, 4);
             EXPECT_EQ(answer[0], 0x55);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(2).I32(3).I32(4).Append(WireBytes({0xE0, 0x10, 0x38})), 8,
         Wire().U32(5).Append(WireBytes({1, 2, 3, 4}))},
        {"no room for an answer", [&] { return sendReceive(3, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"no answer buffer", [&] { return p.SendReceive(msg, 3, nullptr, &room); }, KVAPI_E_INVALID_BUF, Wire()},
        {"param 3: a byte", [&] { return p.SetParam3(0x1AB); }, KVAPI_OK, Req<P>(3).U32(0xAB)},
    });
}

// Covers the entry list, one pair of parameters and the status. Both the list and the status
// translate the driver's words, so the numbers in the replies and in the checks often differ.
TEST_F(BoardServiceCommandsTest, Genlock)
{
    using P = KvProxyGENLOCKCTRL;
    P p = Make<P>();
    // Starts with one entry, so a call that appended instead of replacing would leave three
    // entries after the first row, not two.
    std::vector<GenlockEntry> entries{GenlockEntry{}};
    int count = 0;
    int32_t b = 0;
    uint64_t v = 0;
    GenlockStatus status;
    // The count is the capacity on the way in and the driver's number of entries on the way out,
    // so each row sets it anew.
    auto getEntries = [&](int capacity) {
        count = capacity;
        return p.GetEntries(&entries, &count);
    };
    auto getStatus = [&] {
        status = GenlockStatus{};
        // The mapped states seen below run from 1 to 4, so -1 marks a status that was not written.
        status.m_state = -1;
        return p.GetStatus(&status);
    };
    // The entries start at byte 16: the count word and 12 bytes of padding. With 24 bytes for each
    // entry the reply for two is 16 + 48 = 64 bytes.
    const Wire twoEntries =
        Wire().U32(2).Zeros(12).Append(Entry(7, 0, -3, 4, 0x189ABCDEFull)).Append(Entry(8, 1, 5, -6, 2));

    Check<P>({
        {"two entries",
         [&] {
             // The flag is inverted on the way in: word 0 reads as 1 and word 1 as 0. The two
             // numbers change places too, so the third word of an entry ends up in m_b and the
             // fourth in m_a.
             const auto r = getEntries(2);
             EXPECT_EQ(count, 2);
             EXPECT_EQ(entries.size(), 2u);
             // An EXPECT does not stop the test, so the size is tested again before the entries
             // are indexed.
             if (entries.size() == 2) {
                 EXPECT_EQ(entries[0].m_id, 7);
                 EXPECT_EQ(entries[0].m_flag, 1);
                 EXPECT_EQ(entries[0].m_value, 0x189ABCDEFll);
                 EXPECT_EQ(entries[0].m_a, 4);
                 EXPECT_EQ(entries[0].m_b, -3);
                 EXPECT_EQ(entries[1].m_flag, 0);
                 EXPECT_EQ(entries[1].m_a, -6);
             }
             return r;
         },
         KVAPI_OK, Req<P>(4).I32(2), 16 + 2 * 24, twoEntries},
        {"more entries than room",
         [&] {
             // The driver has 3 entries for a room of 2. The count reports the 3 for a second
             // attempt, and the list is emptied, which removes the two entries of the row before.
             const auto r = getEntries(2);
             EXPECT_EQ(count, 3);
             EXPECT_TRUE(entries.empty());
             return r;
         },
         KVAPI_E_OUTBUF_TOO_SMALL, Req<P>(4).I32(2), 16 + 2 * 24, Wire().U32(3).Zeros(12)},
        {"a flag word of 2: the entries are still there",
         [&] {
             // A flag word other than 0 or 1 makes the call fail, but the list is filled all the
             // same, so a caller must look at the result and not at the size.
             const auto r = getEntries(1);
             EXPECT_EQ(entries.size(), 1u);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(4).I32(1), 16 + 24, Wire().U32(1).Zeros(12).Append(Entry(1, 2, 0, 0, 0))},
        {"a negative room", [&] { return getEntries(-1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"params 5",
         [&] {
             // The 64-bit value comes first in the reply although it is the last output of the
             // call. With the signed word and an unused one the reply is 8 + 4 + 4 = 16 bytes.
             const auto r = p.GetParams5(9, &b, &v);
             EXPECT_EQ(b, -8);
             EXPECT_EQ(v, 0x100000002ull);
             return r;
         },
         KVAPI_OK, Req<P>(5).I32(9), 16, Wire().U64(0x100000002ull).I32(-8).U32(0xEEEEEEEE)},
        {"params 6", [&] { return p.SetParams6(1, -2); }, KVAPI_OK, Req<P>(6).I32(1).I32(-2)},
        {"status: state 0, no video standard, 1080psf23.98",
         [&] {
             // State 0 becomes 1. The driver's standards are translated as well: -1 means none and
             // gives 0, and 1 gives the 1080psf23.98 constant.
             const auto r = getStatus();
             EXPECT_EQ(status.m_state, 1);
             EXPECT_EQ(status.m_vidStd1, 0);
             EXPECT_EQ(status.m_vidStd2, KVAPI_VIDSTD_1080PSF23_98);
             EXPECT_EQ(status.m_a, -16);
             EXPECT_EQ(status.m_b, 20);
             EXPECT_TRUE(status.m_flag);
             EXPECT_EQ(status.m_time.m_seconds, 1700000000u);
             EXPECT_EQ(status.m_time.m_nanoseconds, 500u);
             EXPECT_EQ(status.m_c, 36);
             return r;
         },
         KVAPI_OK, Req<P>(7), 40, GenlockReply(0, -1, 1)},
        {"status: state 4, 2160p60 and a code the drivers do not have",
         [&] {
             // State 4 becomes 3. A standard that cannot be translated gives -1 in its field
             // without failing the call, so it stays distinct from the 0 for no standard.
             const auto r = getStatus();
             EXPECT_EQ(status.m_state, 3);
             EXPECT_EQ(status.m_vidStd1, KVAPI_VIDSTD_2160P60);
             EXPECT_EQ(status.m_vidStd2, -1);
             return r;
         },
         KVAPI_OK, Req<P>(7), 40, GenlockReply(4, 4104, 9)},
        {"status: state 1",
         [&] {
             // State 1 becomes 4, and the driver's 470 is the 525i59.94 standard.
             const auto r = getStatus();
             EXPECT_EQ(status.m_state, 4);
             EXPECT_EQ(status.m_vidStd1, KVAPI_VIDSTD_525I59_94);
             return r;
         },
         KVAPI_OK, Req<P>(7), 40, GenlockReply(1, 470, 344)},
        {"status: state 2",
         [&] {
             // State 2 is the one in these rows that keeps its number.
             const auto r = getStatus();
             EXPECT_EQ(status.m_state, 2);
             return r;
         },
         KVAPI_OK, Req<P>(7), 40, GenlockReply(2, 0, 0)},
        {"status: a nanosecond count of a whole second",
         [&] {
             // A nanosecond part must stay below 1000000000, and this one is exactly that. The
             // call fails before the state is stored, so the -1 set by the helper is still there.
             const auto r = getStatus();
             EXPECT_EQ(status.m_state, -1);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(7), 40, GenlockReply(3, 0, 0, 1000000000)},
    });
}

// GetAllEntries first asks with room for 4 entries. When the driver reports 6, it repeats the
// request with that number, so the caller gets the complete list without knowing its size.
TEST_F(BoardServiceCommandsTest, GenlockAllEntriesAsksAgainWithTheReportedCount)
{
    using P = KvProxyGENLOCKCTRL;
    P p = Make<P>();
    Wire six = Wire().U32(6).Zeros(12);
    // The value sits entirely in the high word, so an entry decoded from the low word alone would
    // come out as 0.
    for (int i = 0; i < 6; ++i)
        six.Append(Entry(100 + i, 0, i, -i, uint64_t(i) << 32));
    // Both requests are answered from this one reply, and its count of 6 is what makes the first
    // attempt too small.
    m_blocks.at(FbId<P>())->SetReply(P::Cmd::GetEntries, six);

    std::vector<GenlockEntry> entries;
    ASSERT_EQ(p.GetAllEntries(&entries), KVAPI_OK);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[5].m_id, 105);
    EXPECT_EQ(entries[5].m_value, 5ll << 32);

    const std::vector<KvSim::SimRequest> sent = m_host.Requests();
    ASSERT_EQ(sent.size(), 2u);
    // The recorded input begins with two sizes: the 20 bytes of the request, a 16-byte header and
    // the capacity word, and the reply room. That room grows from 16 + 4 * 24 = 112 bytes to 16 +
    // 6 * 24 = 160 in the second request.
    EXPECT_EQ(sent[0].m_in, std::vector<uint8_t>(Wire().U32(20).U32(16 + 4 * 24).Append(Req<P>(4).I32(4))));
    EXPECT_EQ(sent[1].m_in, std::vector<uint8_t>(Wire().U32(20).U32(16 + 6 * 24).Append(Req<P>(4).I32(6))));
}

TEST_F(BoardServiceCommandsTest, GpioAndGpsTime)
{
    using G = KvProxyGPIO;
    G gpio = Make<G>();
    int32_t value = 0;
    // With its terminator this name takes 33 of the 36 bytes in the name field. One character more
    // is refused for both reading and setting, although it would still fit in 36 bytes.
    const std::string longest(32, 'n');
    Check<G>({
        {"value by name",
         [&] {
             const auto r = gpio.GetValue("LED_A", &value);
             EXPECT_EQ(value, -3);
             return r;
         },
         KVAPI_OK, Req<G>(0).Text("LED_A", 36), 4, Wire().I32(-3)},
        {"a 32-character name and its terminator", [&] { return gpio.GetValue(longest, &value); }, KVAPI_OK,
         Req<G>(0).Text(longest, 36), 4, Wire().I32(0)},
        {"a 33-character name", [&] { return gpio.GetValue(longest + "x", &value); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set a value", [&] { return gpio.SetValue("RELAY", 1); }, KVAPI_OK, Req<G>(1).Text("RELAY", 36).I32(1)},
        {"set with a 33-character name", [&] { return gpio.SetValue(longest + "x", 1); }, KVAPI_E_INVALID_ARG, Wire()},
    });

    using T = KvProxyGPSTIME;
    T gps = Make<T>();
    uint32_t a = 0, d = 0;
    bool locked = false;
    int32_t c = 0;
    Check<T>({
        {"status, locked",
         [&] {
             // The first and last words are unsigned and the third is signed, so 0xFFFFFFFF stays
             // the largest count while -3 stays negative.
             const auto r = gps.GetStatus(&a, &locked, &c, &d);
             EXPECT_EQ(a, 0xFFFFFFFFu);
             EXPECT_TRUE(locked);
             EXPECT_EQ(c, -3);
             EXPECT_EQ(d, 4u);
             return r;
         },
         KVAPI_OK, Req<T>(0), 16, Wire().U32(0xFFFFFFFF).U32(1).I32(-3).U32(4)},
        {"status: only 1 is locked",
         [&] {
             // The flag is compared with 1, so a word of 3 means not locked. The keep-alive status
             // is different: there any nonzero word is true.
             const auto r = gps.GetStatus(&a, &locked, &c, &d);
             EXPECT_FALSE(locked);
             return r;
         },
         KVAPI_OK, Req<T>(0), 16, Wire().U32(0).U32(3).I32(0).U32(0)},
        {"param 1",
         [&] {
             const auto r = gps.GetParam1(&c);
             EXPECT_EQ(c, 11);
             return r;
         },
         KVAPI_OK, Req<T>(1), 4, Wire().I32(11)},
        {"param 2 of 2 is false",
         [&] {
             // Set to true first because the row before left it false, and a call that wrote
             // nothing would pass unnoticed.
             locked = true;
             const auto r = gps.GetParam2(&locked);
             EXPECT_FALSE(locked);
             return r;
         },
         KVAPI_OK, Req<T>(2), 4, Wire().U32(2)},
        {"param 3: a byte", [&] { return gps.SetParam3(0x102); }, KVAPI_OK, Req<T>(3).U32(2)},
    });
}

// The bus address leads each request, followed by the lengths and then the data. A short answer is
// a success with a smaller count; a longer one than asked for is reported with its size and not
// copied.
TEST_F(BoardServiceCommandsTest, I2cMaster)
{
    using P = KvProxyI2CM;
    P p = Make<P>();
    uint8_t data[4] = {};
    int n = 0;
    // The length is both the number of bytes asked for and the room in the buffer. Resetting the
    // buffer and the count shows exactly what each call wrote.
    auto read = [&](int length) {
        std::fill(std::begin(data), std::end(data), 0x55);
        n = -1;
        return p.Read(0x50, length, data, &n);
    };
    const uint8_t out[] = {0x10, 0x20, 0x30};

    Check<P>({
        {"read 4 bytes",
         [&] {
             const auto r = read(4);
             EXPECT_EQ(n, 4);
             EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
             return r;
         },
         KVAPI_OK, Req<P>(0).I32(0x50).I32(4), 8, Wire().U32(4).Append(WireBytes({1, 2, 3, 4}))},
        {"read 4 bytes answered with 2",
         [&] {
             // The reply holds four bytes but its count is 2, so two are copied and the rest of
             // the buffer keeps its fill.
             const auto r = read(4);
             EXPECT_EQ(n, 2);
             EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{1, 2, 0x55, 0x55}));
             return r;
         },
         KVAPI_OK, Req<P>(0).I32(0x50).I32(4), 8, Wire().U32(2).Append(WireBytes({1, 2, 3, 4}))},
        {"read 4 bytes answered with 6",
         [&] {
             // The count passes on the driver's 6 while the buffer stays untouched, so a caller
             // must check the result before using the count as a number of valid bytes.
             const auto r = read(4);
             EXPECT_EQ(n, 6);
             EXPECT_EQ(data[0], 0x55);
             return r;
         },
         KVAPI_E_OUTBUF_TOO_SMALL, Req<P>(0).I32(0x50).I32(4), 8, Wire().U32(6).Append(WireBytes({1, 2, 3, 4}))},
        {"read a negative length", [&] { return read(-1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"write", [&] { return p.Write(0x51, 3, out); }, KVAPI_OK,
         Req<P>(1).I32(0x51).I32(3).Append(WireBytes({0x10, 0x20, 0x30}))},
        {"write a negative length", [&] { return p.Write(0x51, -3, out); }, KVAPI_E_INVALID_ARG, Wire()},
        {"write without data", [&] { return p.Write(0x51, 3, nullptr); }, KVAPI_E_INVALID_BUF, Wire()},
        {"write 2, read 3",
         [&] {
             // The request puts the read length 3 before the write length 2, the reverse of the
             // order in the call. The reply size is the count word plus the 3 bytes asked for, 7
             // in all.
             std::fill(std::begin(data), std::end(data), 0x55);
             const auto r = p.WriteRead(0x52, 2, out, 3, data, &n);
             EXPECT_EQ(n, 3);
             EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{7, 8, 9, 0x55}));
             return r;
         },
         KVAPI_OK, Req<P>(2).I32(0x52).I32(3).I32(2).Append(WireBytes({0x10, 0x20})), 7,
         Wire().U32(3).Append(WireBytes({7, 8, 9}))},
        {"write 2, read 3 answered with 4",
         [&] {
             // Replaces the 7 from the row before, so that an unwanted copy would be seen. The
             // limit is the read length of 3, not the four bytes the array has.
             data[0] = 0x55;
             const auto r = p.WriteRead(0x52, 2, out, 3, data, &n);
             EXPECT_EQ(n, 4);
             EXPECT_EQ(data[0], 0x55);
             return r;
         },
         KVAPI_E_OUTBUF_TOO_SMALL, Req<P>(2).I32(0x52).I32(3).I32(2).Append(WireBytes({0x10, 0x20})), 7,
         Wire().U32(4).Append(WireBytes({7, 8, 9}))},
        {"write a negative length, then read", [&] { return p.WriteRead(0x52, -2, out, 3, data, &n); },
         KVAPI_E_INVALID_ARG, Wire()},
        {"write, then read a negative length", [&] { return p.WriteRead(0x52, 2, out, -3, data, &n); },
         KVAPI_E_INVALID_ARG, Wire()},
    });
}

// The two reboot commands differ in number and argument width: command 2 with a 64-bit value for
// the multi-image block, and command 0 with one signed word for the plain one.
TEST_F(BoardServiceCommandsTest, RebootBlocks)
{
    using M = KvProxyMBCREBOOT;
    M multi = Make<M>();
    int64_t location = 0;
    uint64_t a = 0, b = 0;
    Check<M>({
        {"image directory",
         [&] {
             // The location needs more than 32 bits, so losing either half of the 64-bit word
             // would change it.
             const auto r = multi.GetImageDirectory(&location, &a);
             EXPECT_EQ(location, 0x100200000ll);
             EXPECT_EQ(a, 7u);
             return r;
         },
         KVAPI_OK, Req<M>(0), 16, Wire().U64(0x100200000ull).U64(7)},
        {"params 1",
         [&] {
             // The reply is 40 bytes long but the call returns the first two 64-bit values; the
             // other 24 bytes belong to the layout and must still be asked for.
             const auto r = multi.GetParams1(&a, &b);
             EXPECT_EQ(a, 1u << 20);
             EXPECT_EQ(b, ~0ull);
             return r;
         },
         KVAPI_OK, Req<M>(1), 40, Wire().U64(1u << 20).U64(~0ull).Zeros(24)},
        {"reboot into an image", [&] { return multi.Reboot(0x1122334455667788ull); }, KVAPI_OK,
         Req<M>(2).U64(0x1122334455667788ull)},
    });

    using R = KvProxyREBOOT;
    R plain = Make<R>();
    Check<R>({
        {"reboot", [&] { return plain.Reboot(-1); }, KVAPI_OK, Req<R>(0).I32(-1)},
    });
}
