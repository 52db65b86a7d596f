/*
 * Pins down the byte layout of the commands that six DMA and FIFO proxies send, and how they
 * decode the replies. Each row holds a name, a call, the result it must return and the request it
 * must produce, plus the reply's size and bytes where there is one. Check takes the rows for one
 * proxy, and the calls themselves compare the decoded outputs. Rows capture the test's local
 * variables by reference, so a value set by one row can still be there in a later one. The last
 * test goes to the simulated host directly to make a command fail.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/CommandGolden.h"
#include "Proxy/Dma/KvProxyACCUFIFO.h"
#include "Proxy/Dma/KvProxyBURSTFIFO.h"
#include "Proxy/Dma/KvProxyCDMAC.h"
#include "Proxy/Dma/KvProxyDATAFIFO.h"
#include "Proxy/Dma/KvProxyDDRFIFO.h"
#include "Proxy/Dma/KvProxyDDRFRONT.h"

using namespace Kvapi;

namespace {

// Adds nothing to its base; a type of its own gives these tests their own suite name.
class DmaFifoCommandsTest : public CommandGoldenTest
{
};

} // namespace

TEST_F(DmaFifoCommandsTest, Cdmac)
{
    using P = KvProxyCDMAC;
    P p = Make<P>();
    // A thread-local buffer: on a 64-bit host it lies above 4 GiB, so a lost high half shows.
    alignas(4096) static thread_local uint8_t ring[4096];
    uint8_t* buffer = ring;
    if (sizeof(void*) == 8) {
        // Two shifts by 16 stand in for one by 32, which would be undefined where uintptr_t has 32
        // bits. The branch is an ordinary if, so it is compiled there too.
        ASSERT_NE(reinterpret_cast<uintptr_t>(buffer) >> 16 >> 16, 0u);
    }
    int32_t a = 0, b = 0, c = 0;
    int flags = -1;
    uint32_t u = 0, w1 = 0, w2 = 0;
    int state = -1;
    KvDmaCounters counters;

    // Rows with an empty Wire() as the request are calls refused for their arguments: direction 2,
    // a negative size, mode 3 or a null output. They expect KVAPI_E_INVALID_ARG and no request
    // bytes.
    Check<P>({
        {"register a transmit ring: the whole address", [&] { return p.RegisterBuffer(buffer, 8192, 1); },
         KVAPI_OK, Req<P>(0).I32(1).I32(8192).U64(reinterpret_cast<uintptr_t>(buffer)), 4, Wire().U32(0)},
        {"register for direction 2", [&] { return p.RegisterBuffer(buffer, 8192, 2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"register a negative size", [&] { return p.RegisterBuffer(buffer, -4096, 0); }, KVAPI_E_INVALID_ARG, Wire()},
        {"clear flags", [&] { return p.ClearFlags(); }, KVAPI_OK, Req<P>(1)},
        {"release", [&] { return p.ReleaseBuffer(); }, KVAPI_OK, Req<P>(2)},
        {"status",
         [&] {
             const auto r = p.GetStatus(&a, &b);
             EXPECT_EQ(a, 700);
             EXPECT_EQ(b, -3);
             return r;
         },
         KVAPI_OK, Req<P>(3), 8, Wire().I32(700).I32(-3)},
        {"counters",
         [&] {
             const auto r = p.GetCounters(&counters);
             EXPECT_EQ(counters.m_value[0], 1u);
             // This counter needs 33 bits, so reading only its low half would give 0.
             EXPECT_EQ(counters.m_value[3], 0x100000000ull);
             return r;
         },
         KVAPI_OK, Req<P>(4), 32, Wire().U64(1).U64(2).U64(3).U64(0x100000000ull)},
        {"properties: flag word 7 reports 3",
         [&] {
             const auto r = p.GetProperties(&flags, &a, &b, &c);
             // Bit 2 of the flag word does not reach the caller: 7 becomes 3.
             EXPECT_EQ(flags, 3);
             EXPECT_EQ(a, 2);
             EXPECT_EQ(b, 4096);
             EXPECT_EQ(c, 65536);
             return r;
         },
         KVAPI_OK, Req<P>(5), 16, Wire().U32(7).I32(2).I32(4096).I32(65536)},
        {"write offset",
         [&] {
             const auto r = p.GetWriteOffset(&u);
             EXPECT_EQ(u, 0x1234u);
             return r;
         },
         KVAPI_OK, Req<P>(6), 4, Wire().U32(0x1234)},
        {"params 7: w1 1 reports 2",
         [&] {
             const auto r = p.GetParams7(&state, &w1, &w2);
             // The state passes through unchanged, but the other two words do not: 1 on the wire
             // is reported as 2, and 0xFF as 7.
             EXPECT_EQ(state, 2);
             EXPECT_EQ(w1, 2u);
             EXPECT_EQ(w2, 7u);
             return r;
         },
         KVAPI_OK, Req<P>(7), 12, Wire().U32(2).U32(1).U32(0xFF)},
        {"params 7: w1 6 reports 1",
         [&] {
             const auto r = p.GetParams7(&state, &w1, &w2);
             EXPECT_EQ(state, 3);
             // Together with the row before, this shows that w1 is translated and not copied: 1
             // gives 2, while 6 gives 1.
             EXPECT_EQ(w1, 1u);
             return r;
         },
         KVAPI_OK, Req<P>(7), 12, Wire().U32(3).U32(6).U32(0)},
        {"params 7: state 1 is no state",
         [&] {
             // Both outputs are preset to values the reply does not hold, so the checks after the
             // call prove that a refused state writes neither of them.
             state = -1;
             w1 = 99;
             const auto r = p.GetParams7(&state, &w1, &w2);
             EXPECT_EQ(state, -1);
             EXPECT_EQ(w1, 99u);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(7), 12, Wire().U32(1).U32(1).U32(1)},
        {"read offset",
         [&] {
             const auto r = p.GetReadOffset(&u);
             EXPECT_EQ(u, 0x800u);
             return r;
         },
         KVAPI_OK, Req<P>(8), 4, Wire().U32(0x800)},
        {"clear FIFO", [&] { return p.ClearFifo(); }, KVAPI_OK, Req<P>(9)},
        {"standby", [&] { return p.SetOperationalMode(1); }, KVAPI_OK, Req<P>(10).I32(1)},
        {"mode 3", [&] { return p.SetOperationalMode(3); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set read offset", [&] { return p.SetReadOffset(4096); }, KVAPI_OK, Req<P>(11).I32(4096)},
        {"DMA mode 2", [&] { return p.SetDmaMode(2); }, KVAPI_OK, Req<P>(12).I32(2)},
        {"DMA mode 3", [&] { return p.SetDmaMode(3); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set write offset", [&] { return p.SetWriteOffset(8188); }, KVAPI_OK, Req<P>(13).I32(8188)},
        {"command 14", [&] { return p.Command14(); }, KVAPI_OK, Req<P>(14)},
        {"no output", [&] { return p.GetStatus(nullptr, &b); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}

TEST_F(DmaFifoCommandsTest, BurstFifo)
{
    using P = KvProxyBURSTFIFO;
    // SetFifoConfig sends the low byte of each argument in a full word, so 0x101 goes out as 1.
    P p = Make<P>();
    int v = -1;
    int flags = -1;
    int32_t w1 = 0, size = 0;
    uint32_t count = 0;
    std::array<int32_t, 4> status{};

    // The list is spelled as a vector because a bare braced list cannot be an operand of +.
    // ModeRows gets 3 and 8, the two command numbers that the rows here skip between 0 and 9.
    Check<P>(std::vector<Golden>{
        {"FIFO configuration: two bytes", [&] { return p.SetFifoConfig(0x101, 2); }, KVAPI_OK, Req<P>(0).U32(1).U32(2)},
        {"param 1",
         [&] {
             const auto r = p.GetParam1(&v);
             EXPECT_EQ(v, 1);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(1)},
        {"param 1 of 2",
         [&] {
             // Resets the output that the row above set to 1. A wire value of 2 is a driver error,
             // and the -1 must survive it.
             v = -1;
             const auto r = p.GetParam1(&v);
             EXPECT_EQ(v, -1);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(1), 4, Wire().U32(2)},
        {"FIFO status",
         [&] {
             const auto r = p.GetFifoStatus(&status);
             EXPECT_EQ(status, (std::array<int32_t, 4>{9, 4096, -1, 0}));
             return r;
         },
         KVAPI_OK, Req<P>(2), 16, Wire().I32(9).I32(4096).I32(-1).I32(0)},
        {"event count",
         [&] {
             const auto r = p.GetEventCount(&count);
             // The count is unsigned here, so a value with the top bit set must not turn negative.
             EXPECT_EQ(count, 0xFFFFFFFEu);
             return r;
         },
         KVAPI_OK, Req<P>(4), 4, Wire().U32(0xFFFFFFFE)},
        {"properties: bits 0 and 1 only",
         [&] {
             const auto r = p.GetProperties(&flags, &w1, &size);
             // 0xFE has bit 0 clear and bit 1 set, and the higher bits are dropped, which leaves
             // 2.
             EXPECT_EQ(flags, 2);
             EXPECT_EQ(w1, 5);
             EXPECT_EQ(size, -1);
             return r;
         },
         KVAPI_OK, Req<P>(5), 12, Wire().U32(0xFE).I32(5).I32(-1)},
        {"param 6",
         [&] {
             const auto r = p.GetParam6(&v);
             // No other row stores 0 in v, so this value can come only from the reply.
             EXPECT_EQ(v, 0);
             return r;
         },
         KVAPI_OK, Req<P>(6), 4, Wire().U32(0)},
        {"param 7", [&] { return p.SetParam7(1); }, KVAPI_OK, Req<P>(7).I32(1)},
        {"param 7 of 2", [&] { return p.SetParam7(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"param 9", [&] { return p.SetParam9(0); }, KVAPI_OK, Req<P>(9).I32(0)},
        {"param 9 of -1", [&] { return p.SetParam9(-1); }, KVAPI_E_INVALID_ARG, Wire()},
    } + ModeRows(p, 3, 8));
}

TEST_F(DmaFifoCommandsTest, DataFifo)
{
    using P = KvProxyDATAFIFO;
    P p = Make<P>();
    int v = -1;
    int flags = -1;
    // Serves both param 4 and the event count; their expected values differ, so a result left over
    // from one cannot pass for the other.
    int32_t word = 0;
    std::array<int32_t, 3> status{};
    std::array<int32_t, 4> properties{};

    // The second configuration byte is cut the same way as the first: 0x1FF is sent as 0xFF.
    // ModeRows again covers commands 3 and 8, which have no row of their own here.
    Check<P>(std::vector<Golden>{
        {"FIFO configuration: two bytes", [&] { return p.SetFifoConfig(3, 0x1FF); }, KVAPI_OK, Req<P>(0).U32(3).U32(0xFF)},
        {"param 1",
         [&] {
             const auto r = p.GetParam1(&v);
             // v starts at -1, so a 0 proves that the reply was decoded and stored.
             EXPECT_EQ(v, 0);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(0)},
        {"FIFO status",
         [&] {
             const auto r = p.GetFifoStatus(&status);
             EXPECT_EQ(status, (std::array<int32_t, 3>{1, 2, 3}));
             return r;
         },
         KVAPI_OK, Req<P>(2), 12, Wire().I32(1).I32(2).I32(3)},
        {"param 4",
         [&] {
             const auto r = p.GetParam4(&word);
             EXPECT_EQ(word, -40);
             return r;
         },
         KVAPI_OK, Req<P>(4), 4, Wire().I32(-40)},
        {"event count",
         [&] {
             const auto r = p.GetEventCount(&word);
             EXPECT_EQ(word, 17);
             return r;
         },
         KVAPI_OK, Req<P>(5), 4, Wire().I32(17)},
        {"properties",
         [&] {
             const auto r = p.GetProperties(&flags, &properties);
             // The flag word 5 has bits 0 and 2 set, and only bit 0 is reported.
             EXPECT_EQ(flags, 1);
             // The four values follow the flag word in wire order, from offset 4 up to the end of
             // the 20-byte reply.
             EXPECT_EQ(properties, (std::array<int32_t, 4>{10, 20, 30, 40}));
             return r;
         },
         KVAPI_OK, Req<P>(6), 20, Wire().U32(5).I32(10).I32(20).I32(30).I32(40)},
        {"param 7", [&] { return p.SetParam7(0); }, KVAPI_OK, Req<P>(7).I32(0)},
        {"param 7 of 5", [&] { return p.SetParam7(5); }, KVAPI_E_INVALID_ARG, Wire()},
    } + ModeRows(p, 3, 8));
}

TEST_F(DmaFifoCommandsTest, DdrFifo)
{
    using P = KvProxyDDRFIFO;
    P p = Make<P>();
    int32_t a = 0, b = 0;
    uint64_t v = 0;

    // ModeRows takes commands 1 and 3 for this proxy, the numbers left free by the rows for 0 and
    // 2.
    Check<P>(std::vector<Golden>{
        {"FIFO load",
         [&] {
             const auto r = p.GetFifoLoad(&a);
             EXPECT_EQ(a, 123456);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().I32(123456)},
        {"status: the value first on the wire",
         [&] {
             // The argument order differs from the wire order. The 64-bit value fills bytes 0 to
             // 7, then a comes from offset 8 and b from offset 12. All eight bytes of the value
             // differ, so a swapped half or a wrong offset shows.
             const auto r = p.GetStatus(&a, &v, &b);
             EXPECT_EQ(a, 5);
             EXPECT_EQ(v, 0x1122334455667788ull);
             EXPECT_EQ(b, -6);
             return r;
         },
         KVAPI_OK, Req<P>(2), 16, Wire().U64(0x1122334455667788ull).I32(5).I32(-6)},
    } + ModeRows(p, 1, 3));
}

TEST_F(DmaFifoCommandsTest, AccuFifo)
{
    using P = KvProxyACCUFIFO;
    P p = Make<P>();
    uint32_t u = 0;
    int32_t value = 0;
    bool flag = false;
    // Starts with an element that no reply contains, so GetValues has to replace the contents and
    // not append to them.
    std::vector<int32_t> values{99};

    Check<P>({
        {"param 0",
         [&] {
             const auto r = p.GetParam0(&u);
             EXPECT_EQ(u, 10u);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(10)},
        {"param 1",
         [&] {
             const auto r = p.GetParam1(&u);
             EXPECT_EQ(u, 11u);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(11)},
        {"params 2: a nonzero flag word",
         [&] {
             const auto r = p.GetParams2(&value, &flag);
             EXPECT_EQ(value, -5);
             // Any nonzero word counts as true; the 7 guards against a comparison with 1.
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(2), 8, Wire().I32(-5).U32(7)},
        {"param 3",
         [&] {
             const auto r = p.GetParam3(&u);
             EXPECT_EQ(u, 13u);
             return r;
         },
         KVAPI_OK, Req<P>(3), 4, Wire().U32(13)},
        {"values within the capacity",
         [&] {
             // The capacity sets the reply size: 4 bytes of count and 3 * 4 of values make 16. The
             // count says 2, so the 77 in the last slot must not be returned.
             const auto r = p.GetValues(&values, 3);
             EXPECT_EQ(values, (std::vector<int32_t>{10, -20}));
             return r;
         },
         KVAPI_OK, Req<P>(4).I32(3), 16, Wire().U32(2).I32(10).I32(-20).I32(77)},
        {"more values than the capacity",
         [&] {
             // The reply claims 3 values where 2 fit, in 4 + 2 * 4 = 12 bytes. The vector is
             // filled again first, so finding it empty shows that the call cleared it and did not
             // hand over the two values that did arrive.
             values = {99};
             const auto r = p.GetValues(&values, 2);
             EXPECT_TRUE(values.empty());
             return r;
         },
         KVAPI_E_OUTBUF_TOO_SMALL, Req<P>(4).I32(2), 12, Wire().U32(3).I32(1).I32(2)},
        {"negative capacity", [&] { return p.GetValues(&values, -1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"command 5", [&] { return p.Command5(); }, KVAPI_OK, Req<P>(5)},
        {"param 6", [&] { return p.SetParam6(-7); }, KVAPI_OK, Req<P>(6).I32(-7)},
        {"param 7", [&] { return p.SetParam7(9); }, KVAPI_OK, Req<P>(7).I32(9)},
    });
}

TEST_F(DmaFifoCommandsTest, DdrFront)
{
    using P = KvProxyDDRFRONT;
    P p = Make<P>();
    std::vector<uint32_t> words;
    int32_t a = 0;
    uint64_t v = 0;

    // WriteWords sends the number of words after the offset, taken from the list itself. An empty
    // list is still sent, with a count of 0, while a negative read count is refused.
    Check<P>({
        {"read words",
         [&] {
             // The reply has one leading word before the data, so two words need 4 + 2 * 4 = 12
             // bytes. That word is 0xFFFF here and must be neither returned as data nor taken as a
             // count.
             const auto r = p.ReadWords(0x100, 2, &words);
             EXPECT_EQ(words, (std::vector<uint32_t>{0xAABBCCDD, 7}));
             return r;
         },
         KVAPI_OK, Req<P>(0).I32(0x100).I32(2), 12, Wire().U32(0xFFFF).U32(0xAABBCCDD).U32(7)},
        {"read a negative count", [&] { return p.ReadWords(0, -1, &words); }, KVAPI_E_INVALID_ARG, Wire()},
        {"write words", [&] { return p.WriteWords(0x40, {1, 2, 3}); }, KVAPI_OK,
         Req<P>(1).I32(0x40).U32(3).U32(1).U32(2).U32(3)},
        {"write no words", [&] { return p.WriteWords(0x40, {}); }, KVAPI_OK, Req<P>(1).I32(0x40).U32(0)},
        {"params 2",
         [&] {
             // The 64-bit value starts at offset 8. The word at offset 4 is filled with 0xEEEEEEEE
             // so that reading the value too early would show.
             const auto r = p.GetParams2(&a, &v);
             EXPECT_EQ(a, -2);
             // The highest and lowest bits are both set, so losing either half changes the result.
             EXPECT_EQ(v, 0x8000000000000001ull);
             return r;
         },
         KVAPI_OK, Req<P>(2), 16, Wire().I32(-2).U32(0xEEEEEEEE).U64(0x8000000000000001ull)},
    });
}

TEST_F(DmaFifoCommandsTest, DriverFailureWritesNoOutput)
{
    using P = KvProxyDDRFIFO;
    P p = Make<P>();
    // The host fails the next ioctl with a driver status, which the proxy must return as the
    // matching KVAPI code.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_BUSY);
    // The preset must outlive the call: a caller may not find a load that the driver never
    // reported.
    int32_t load = -7;
    EXPECT_EQ(p.GetFifoLoad(&load), KVAPI_E_BUSY);
    EXPECT_EQ(load, -7);
}
