/*
 * Checks the SDI receiver proxies command by command against the exact words they exchange with
 * the driver. A row holds a call, the result it must give, the request it must send, the reply
 * size and the scripted reply; an empty request goes with arguments the proxy refuses by itself.
 * Rows of a test share the proxy and the output variables, and some count on what the row before
 * left there, so their order matters. A separate test follows the ring mapping of the channel
 * receiver through mapping, closing, a refused close and destruction.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "support/CommandGolden.h"
#include "Proxy/Sdi/KvProxyCHSDIRX.h"
#include "Proxy/Sdi/KvProxyCHSDIRXPHYONLY.h"
#include "Proxy/Sdi/KvProxySDIDMX12G.h"
#include "Proxy/Sdi/KvProxySDIRX.h"
#include "Proxy/Sdi/KvProxySDIRXF.h"
#include "Proxy/Sdi/KvProxySDIRXP.h"
#include "Proxy/Sdi/KvProxyST425LR.h"

using namespace Kvapi;

namespace {

// The twelve status words w0..w11 of a receiver.
Wire StatusWords(const std::array<uint32_t, 12>& w, size_t first = 0)
{
    // Starting at 1 leaves out word 0 and gives eleven words, 44 bytes instead of 48, for the
    // proxy whose status lacks that word.
    Wire wire;
    for (size_t i = first; i < w.size(); ++i)
        wire.U32(w[i]);
    return wire;
}

// A locked 1080-line signal at 50 frames per second on a 6G link.
constexpr std::array<uint32_t, 12> kLocked{0, 1, 0, 7, 1440, 3840, 1125, 0, 2, 0x00C09589u, 20000000, 3};

// The channel receiver with a view of the mapping it holds.
class ProbeCHSDIRX : public KvProxyCHSDIRX
{
public:
    using KvProxyCHSDIRX::KvProxyCHSDIRX;
    // Not null while the proxy holds a mapping that it has to unmap itself; a ring placed by the
    // driver leaves it null.
    uint8_t* Ring() const { return m_ringAddress; }
    uint32_t RingBytes() const { return m_ringSize; }
};

// The byte is there because mincore needs somewhere to write; the answer lies in whether the call
// succeeds. The address has to be the page-aligned start of a mapping.
bool IsCommandMapped(const void* address)
{
    unsigned char page = 0;
    return ::mincore(const_cast<void*>(address), 1, &page) == 0;
}

class SdiRxCommandsTest : public CommandGoldenTest
{
protected:
    /// A row whose call reads a status record and checks what it decoded.
    template <class P>
    Golden StatusRow(const char* what, P& p, int32_t cmd, const Wire& reply,
                     std::function<void(const KvSdiRxStatus&)> check)
    {
        // Taken from the reply, so the same helper serves records of twelve and of eleven words.
        const uint32_t size = uint32_t(reply.m_bytes.size());
        return {what,
                [&p, check] {
                    // The row runs after this function has returned, so it owns a copy of the
                    // check and refers to the proxy, which must outlive the table. The check runs
                    // before the result is compared, whatever that result is.
                    KvSdiRxStatus s;
                    const auto r = p.GetStatus(&s);
                    check(s);
                    return r;
                },
                KVAPI_OK, Req<P>(cmd), size, reply};
    }
};

} // namespace

// The simple getters and setters of this proxy are strict: a rate code outside 0 to 4, a flag
// other than 0 or 1 and standby are refused. A bad value from the driver gives KVAPI_E_DEV_DRIVER,
// a bad argument KVAPI_E_INVALID_ARG with nothing sent.
TEST_F(SdiRxCommandsTest, Receiver)
{
    using P = KvProxySDIRX;
    P p = Make<P>();
    int value = -1;
    Check<P>(std::vector<Golden>{
        {"rate code 0",
         [&] {
             const auto r = p.GetRateCode0(&value);
             EXPECT_EQ(value, 4);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(4)},
        {"rate code 5 from the driver",
         [&] {
             // Reset because the row before left 4 here; the refused code 5 must not reach the
             // caller.
             value = -1;
             const auto r = p.GetRateCode0(&value);
             EXPECT_EQ(value, -1);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(0), 4, Wire().U32(5)},
        {"rate code 3 of a negative word", [&] { return p.GetRateCode3(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(3), 4,
         Wire().U32(0xFFFFFFFF)},
        {"run",
         [&] {
             const auto r = p.GetOperationalMode(&value);
             EXPECT_EQ(value, 2);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(2)},
        {"standby from a two-state block", [&] { return p.GetOperationalMode(&value); }, KVAPI_E_DEV_DRIVER,
         Req<P>(1), 4, Wire().U32(1)},
        {"set idle", [&] { return p.SetOperationalMode(0); }, KVAPI_OK, Req<P>(5).I32(0)},
        {"set standby", [&] { return p.SetOperationalMode(1); }, KVAPI_E_INVALID_ARG, Wire()},
        {"flag 2", [&] { return p.GetFlag2(&value); }, KVAPI_OK, Req<P>(2), 4, Wire().U32(1)},
        {"flag 2 of 2", [&] { return p.GetFlag2(&value); }, KVAPI_E_DEV_DRIVER, Req<P>(2), 4, Wire().U32(2)},
        {"set flag 6", [&] { return p.SetFlag6(1); }, KVAPI_OK, Req<P>(6).I32(1)},
        {"set flag 6 to 2", [&] { return p.SetFlag6(2); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set rate 4", [&] { return p.SetRateCode(4); }, KVAPI_OK, Req<P>(7).I32(4)},
        {"set rate 5", [&] { return p.SetRateCode(5); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set rate -1", [&] { return p.SetRateCode(-1); }, KVAPI_E_INVALID_ARG, Wire()},
        StatusRow("status: all four flags, rate from the period", p, 8,
                  StatusWords({5, 1, 0, 7, 1440, 3840, 1125, 0, 2, 0x00C09589u, 20000000, 3}),
                  [](const KvSdiRxStatus& s) {
                      // Any word other than zero counts as set, so 5 and 7 become true just like
                      // 1; the geometry flag does the same with 2.
                      EXPECT_EQ(s.m_detected, (std::array<bool, 4>{true, true, false, true}));
                      EXPECT_EQ(s.m_geometry, (std::array<int32_t, 4>{1440, 3840, 1125, 0}));
                      EXPECT_TRUE(s.m_geometryFlag);
                      EXPECT_EQ(s.m_vpid, 0x00C09589u);
                      // The period is in nanoseconds: 1000000000 / 20000000 = 50.
                      EXPECT_DOUBLE_EQ(s.m_frameRate, 50.0);
                      EXPECT_EQ(s.m_rateCode, 3);
                  }),
        StatusRow("status: no period, an unknown rate code", p, 8,
                  StatusWords({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}),
                  [](const KvSdiRxStatus& s) {
                      // A period of zero gives the rate 0 and is not divided by.
                      EXPECT_EQ(s.m_frameRate, 0.0);
                      // Inside a status record an unknown rate code becomes -1 and the read still
                      // succeeds, unlike GetRateCode0, which fails on one.
                      EXPECT_EQ(s.m_rateCode, -1);
                  }),
        StatusRow("status: a negative period", p, 8,
                  StatusWords({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFF0u, 0}),
                  [](const KvSdiRxStatus& s) {
                      // 0xFFFFFFF0 is -16 as a signed word and is treated like a missing period.
                      EXPECT_EQ(s.m_frameRate, 0.0);
                      EXPECT_EQ(s.m_rateCode, 0);
                  }),
    });
}

// A bad rate handed to SetConfig gives KVAPI_E_DEV_DRIVER here, where the plain receiver answers
// KVAPI_E_INVALID_ARG and the channel receivers KVAPI_E_INVALID_RATE, so callers cannot test for
// one code. The flag is cut to its low byte before sending: 0x101 travels as 1.
TEST_F(SdiRxCommandsTest, Framer)
{
    using P = KvProxySDIRXF;
    P p = Make<P>();
    std::array<int32_t, 3> words{};
    int rate = -1;
    bool flag = false;
    int32_t a = 0, b = 0;
    Check<P>(std::vector<Golden>{
        {"params 0",
         [&] {
             const auto r = p.GetParams0(&words);
             EXPECT_EQ(words, (std::array<int32_t, 3>{-1, 2, 3}));
             return r;
         },
         KVAPI_OK, Req<P>(0), 12, Wire().I32(-1).I32(2).I32(3)},
        {"configuration",
         [&] {
             // The five reply words are the three values, the rate code and the flag, where 4
             // counts as true.
             const auto r = p.GetConfig(&words, &rate, &flag);
             EXPECT_EQ(words, (std::array<int32_t, 3>{7, 8, 9}));
             EXPECT_EQ(rate, 2);
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(1), 20, Wire().I32(7).I32(8).I32(9).U32(2).U32(4)},
        {"configuration with rate 5 writes nothing",
         [&] {
             words = {};
             const auto r = p.GetConfig(&words, &rate, &flag);
             EXPECT_EQ(words, (std::array<int32_t, 3>{}));
             // 2 is what the row before stored. The driver's code 5 is found before any output is
             // written, so neither the words nor the rate change.
             EXPECT_EQ(rate, 2);
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(1), 20, Wire().I32(1).I32(1).I32(1).U32(5).U32(0)},
        {"rate code 2", [&] { return p.GetRateCode2(&rate); }, KVAPI_OK, Req<P>(2), 4, Wire().U32(0)},
        {"set params 4", [&] { return p.SetParams4({1, -2, 3}); }, KVAPI_OK, Req<P>(4).I32(1).I32(-2).I32(3)},
        {"set configuration: the flag as a byte", [&] { return p.SetConfig({4, 5, 6}, 4, 0x101); }, KVAPI_OK,
         Req<P>(5).I32(4).I32(5).I32(6).I32(4).U32(1)},
        {"set configuration with rate 5", [&] { return p.SetConfig({4, 5, 6}, 5, 0); }, KVAPI_E_DEV_DRIVER, Wire()},
        {"params 7 of a selector",
         [&] {
             const auto r = p.GetParams7(9, &a, &b, &flag);
             // The selector 9 goes out in the request, and the reply carries two signed values and
             // the flag.
             EXPECT_EQ(a, -4);
             EXPECT_EQ(b, 5);
             EXPECT_FALSE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(7).I32(9), 12, Wire().I32(-4).I32(5).U32(0)},
        {"param 8",
         [&] {
             const auto r = p.GetParam8(&a);
             EXPECT_EQ(a, -8);
             return r;
         },
         KVAPI_OK, Req<P>(8), 4, Wire().I32(-8)},
    } + ModeRows(p, 3, 6));
}

// SetRateCode refuses 5 with KVAPI_E_DEV_DRIVER, as the framer does, although the value comes from
// the caller.
TEST_F(SdiRxCommandsTest, ProtocolStage)
{
    using P = KvProxySDIRXP;
    P p = Make<P>();
    int32_t value = 0;
    int rate = -1;
    Check<P>(std::vector<Golden>{
        {"param 0",
         [&] {
             const auto r = p.GetParam0(&value);
             EXPECT_EQ(value, 77);
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().I32(77)},
        {"rate code 1",
         [&] {
             const auto r = p.GetRateCode1(&rate);
             EXPECT_EQ(rate, 1);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(1)},
        {"rate code 3 of 5", [&] { return p.GetRateCode3(&rate); }, KVAPI_E_DEV_DRIVER, Req<P>(3), 4, Wire().U32(5)},
        {"set rate 3", [&] { return p.SetRateCode(3); }, KVAPI_OK, Req<P>(6).I32(3)},
        {"set rate 5", [&] { return p.SetRateCode(5); }, KVAPI_E_DEV_DRIVER, Wire()},
        StatusRow("status without word 0", p, 7, StatusWords(kLocked, 1), [](const KvSdiRxStatus& s) {
            // The record starts at word 1, so the first flag has no source and stays false, while
            // words 1 to 3 keep their places.
            EXPECT_EQ(s.m_detected, (std::array<bool, 4>{false, true, false, true}));
            // If the proxy expected word 0 as well, the geometry would be shifted by one and start
            // with 3840.
            EXPECT_EQ(s.m_geometry, (std::array<int32_t, 4>{1440, 3840, 1125, 0}));
            EXPECT_EQ(s.m_vpid, 0x00C09589u);
            EXPECT_EQ(s.m_rateCode, 3);
        }),
    } + ModeRows(p, 2, 5));
}

TEST_F(SdiRxCommandsTest, ChannelReceiver)
{
    using P = ProbeCHSDIRX;
    P p = Make<P>();
    // 64 characters is the longest owner accepted. With the terminator it takes 65 bytes, and
    // three zero bytes bring the field to 68, a multiple of four.
    const std::string owner64(64, 'o');
    KvChSdiRxConfig config;
    // Ports count from 1 in the record and from 0 in the request, so 1 and 2 travel as 0 and 1.
    // The request has a count and four port slots, with unused ones zero, which is why five ports
    // are refused.
    config.m_ports = {1, 2};
    config.m_words = {8192, 10000, 200, 4, 1440, 3840, 1125};
    config.m_rateCode = 2;
    config.m_interlaced = 1;
    uint32_t word = 0, bufferSize = 0, fifoSize = 0;
    int32_t value = 0;
    bool flag = false;
    int flags = -1;
    std::array<int32_t, 4> words{};
    uint8_t* address = nullptr;
    auto map = [&] {
        const auto r = p.MapBuffer(&address, &bufferSize, &fifoSize);
        // The proxy records only mappings it made itself; unmapping an address chosen by the
        // driver would take away memory it does not own.
        EXPECT_EQ(p.Ring(), nullptr) << "a ring the driver placed is not the proxy's to unmap";
        return r;
    };
    auto mapNothing = [&] {
        // The outputs start with values that are not zero, so the checks prove that a failed
        // mapping clears them. The rows using this cover a size of 0, one of 0x80000000, which
        // exceeds a signed 32-bit offset, 4100 usable bytes in a ring of 4096, and a sound reply
        // with no memory at the port's offset.
        address = reinterpret_cast<uint8_t*>(1);
        bufferSize = fifoSize = 1;
        const auto r = p.MapBuffer(&address, &bufferSize, &fifoSize);
        EXPECT_EQ(address, nullptr);
        EXPECT_EQ(bufferSize, 0u);
        EXPECT_EQ(fifoSize, 0u);
        EXPECT_EQ(p.Ring(), nullptr);
        return r;
    };
    Check<P>(std::vector<Golden>{
        {"open: a 64-character owner and its terminator", [&] { return p.Open(0x101, owner64); }, KVAPI_OK,
         Req<P>(0).U32(1).Text(owner64, 65).Zeros(3)},
        {"open without owner", [&] { return p.Open(1, ""); }, KVAPI_E_INVALID_ARG, Wire()},
        {"open with a 65-character owner", [&] { return p.Open(1, std::string(65, 'o')); }, KVAPI_E_INVALID_ARG,
         Wire()},
        {"configure two ports, counted from 0", [&] { return p.SetConfig(config); }, KVAPI_OK,
         Req<P>(1).U32(2).I32(0).I32(1).I32(0).I32(0).I32(8192).I32(10000).I32(200).I32(4).I32(1440).I32(3840)
             .I32(1125).I32(2).U32(1).U32(0)},
        {"configure at rate 5",
         [&] {
             // Changes a copy, since the other configuration rows share the valid record.
             KvChSdiRxConfig c = config;
             c.m_rateCode = 5;
             return p.SetConfig(c);
         },
         KVAPI_E_INVALID_RATE, Wire()},
        {"configure five ports",
         [&] {
             KvChSdiRxConfig c = config;
             c.m_ports = {1, 2, 3, 4, 5};
             return p.SetConfig(c);
         },
         KVAPI_E_INVALID_ARG, Wire()},
        {"receive information",
         [&] {
             const auto r = p.GetRxInfo(7, &word, &value, &flag);
             // The first word is unsigned and the second signed; the flag word 5 becomes true.
             EXPECT_EQ(word, 0xFFFFFFFFu);
             EXPECT_EQ(value, -2);
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(5).I32(7), 12, Wire().U32(0xFFFFFFFF).I32(-2).U32(5)},
        {"write offset",
         [&] {
             const auto r = p.GetWriteOffset(&word);
             EXPECT_EQ(word, 4096u);
             return r;
         },
         KVAPI_OK, Req<P>(6), 4, Wire().U32(4096)},
        {"set read offset", [&] { return p.SetReadOffset(256); }, KVAPI_OK, Req<P>(7).I32(256)},
        {"properties: flag bits 0 and 1 only",
         [&] {
             const auto r = p.GetProperties(&flags, &words);
             // The driver's word is masked: 0xFFFFFFFE & 3 = 2, so the upper bits do not reach the
             // caller.
             EXPECT_EQ(flags, 2);
             EXPECT_EQ(words, (std::array<int32_t, 4>{1, 2, 3, -4}));
             return r;
         },
         KVAPI_OK, Req<P>(8), 20, Wire().U32(0xFFFFFFFE).I32(1).I32(2).I32(3).I32(-4)},
        StatusRow("status ignores word 0", p, 9, StatusWords({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                  [](const KvSdiRxStatus& s) {
                      // Word 0 is 1 in this reply and the first flag still reads false, whereas
                      // KvProxySDIRX reports that word.
                      EXPECT_EQ(s.m_detected, (std::array<bool, 4>{}));
                  }),
        {"a ring the driver placed",
         [&] {
             const auto r = map();
             // The address is merely compared and not read through, as nothing is mapped there.
             // The second reply word, 9, shows up in no output.
             EXPECT_EQ(address, reinterpret_cast<uint8_t*>(uintptr_t(0x40000000)));
             EXPECT_EQ(bufferSize, 8192u);
             EXPECT_EQ(fifoSize, 8000u);
             return r;
         },
         KVAPI_OK, Req<P>(10), 16, Wire().U32(0x40000000).U32(9).U32(8192).U32(8000)},
        {"close", [&] { return p.Close(); }, KVAPI_OK, Req<P>(2)},
        {"a ring of no bytes", mapNothing, KVAPI_E_DEV_DRIVER, Req<P>(10), 16, Wire().U32(0).U32(0).U32(0).U32(0)},
        {"a ring beyond the signed offsets", mapNothing, KVAPI_E_DEV_DRIVER, Req<P>(10), 16,
         Wire().U32(0).U32(0).U32(0x80000000u).U32(0)},
        {"more usable bytes than the ring has", mapNothing, KVAPI_E_DEV_DRIVER, Req<P>(10), 16,
         Wire().U32(0).U32(0).U32(4096).U32(4100)},
        {"no ring at the port's offset", mapNothing, KVAPI_E_OUT_OF_MEM, Req<P>(10), 16,
         Wire().U32(0).U32(0).U32(4096).U32(4092)},
    } + ModeRows(p, 3, 4));
}

// Without an address from the driver the proxy maps the node at (port + 1) << 28 and
// keeps the mapping until Close; a refused Close forgets it without unmapping.
TEST_F(SdiRxCommandsTest, ChannelReceiverMapsItsRingAtThePortOffset)
{
    using P = ProbeCHSDIRX;
    P p = Make<P>();
    // The port of this fixture is 2, so the offset is 3 << 28, or 0x30000000. The arithmetic is
    // done in 64 bits because from port 15 on the offset no longer fits into 32.
    EXPECT_EQ(KvProxyCHSDIRX::RingOffset(kPort), uint64_t(3) << 28);
    EXPECT_EQ(KvProxyCHSDIRX::RingOffset(-1), 0u);
    uint8_t* region = m_card.AddRegion(uint64_t(kPort + 1) << 28, 8192);
    ASSERT_NE(region, nullptr);
    // The mark lies 4096 bytes in, so comparing it through the mapping checks more than the first
    // bytes of the ring.
    std::memcpy(region + 4096, "ring", 4);
    KvSim::SimScriptedBlock& block = *m_blocks.at(FbId<P>());
    // An address of zero tells the proxy to map the node itself; 8192 is the ring size and 8188
    // the usable part.
    block.SetReply(KvProxyCHSDIRX::Cmd::MapBuffer, Wire().U32(0).U32(0).U32(8192).U32(8188));

    uint8_t* address = nullptr;
    uint32_t size = 0, fifo = 0;
    ASSERT_EQ(p.MapBuffer(&address, &size, &fifo), KVAPI_OK);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(p.Ring(), address);
    EXPECT_EQ(p.RingBytes(), 8192u);
    EXPECT_EQ(std::memcmp(address + 4096, "ring", 4), 0);
    EXPECT_EQ(p.Close(), KVAPI_OK);
    EXPECT_EQ(p.Ring(), nullptr);
    // The local pointer still holds the old address, which lets the test see that Close really
    // unmapped it.
    EXPECT_FALSE(IsCommandMapped(address));

    ASSERT_EQ(p.MapBuffer(&address, &size, &fifo), KVAPI_OK);
    // From here on the driver answers Close with busy.
    block.SetReply(KvProxyCHSDIRX::Cmd::Close, {}, KvWire::DRV_E_BUSY);
    EXPECT_NE(p.Close(), KVAPI_OK);
    EXPECT_EQ(p.Ring(), nullptr);
    // The proxy has given up its pointer and will not unmap this ring any more, so the test does
    // it on the next line. Otherwise the mapping would outlive the proxy.
    EXPECT_TRUE(IsCommandMapped(address));
    ::munmap(address, 8192);

    // A proxy that goes away with its ring mapped unmaps it.
    {
        P q = Make<P>();
        // The first proxy holds no ring at this point, so this mapping belongs to q alone. Close
        // is not called on q, which leaves the unmapping to its destructor.
        ASSERT_EQ(q.MapBuffer(&address, &size, &fifo), KVAPI_OK);
        EXPECT_TRUE(IsCommandMapped(address));
    }
    EXPECT_FALSE(IsCommandMapped(address));
}

// The open record is laid out like that of the channel receiver, but the configuration is a single
// rate code and there is no ring.
TEST_F(SdiRxCommandsTest, PhysicalLayerReceiver)
{
    using P = KvProxyCHSDIRXPHYONLY;
    P p = Make<P>();
    Check<P>(std::vector<Golden>{
        {"open", [&] { return p.Open(0, "owner"); }, KVAPI_OK, Req<P>(0).U32(0).Text("owner", 65).Zeros(3)},
        {"open with a 65-character owner", [&] { return p.Open(0, std::string(65, 'x')); }, KVAPI_E_INVALID_ARG,
         Wire()},
        {"configure rate 3", [&] { return p.SetConfig(3); }, KVAPI_OK, Req<P>(1).I32(3)},
        {"configure rate 5", [&] { return p.SetConfig(5); }, KVAPI_E_INVALID_RATE, Wire()},
        {"close", [&] { return p.Close(); }, KVAPI_OK, Req<P>(2)},
        StatusRow("status", p, 5, StatusWords(kLocked), [](const KvSdiRxStatus& s) {
            // Words 0 and 2 are zero in this status, so the lock does not need them; words 1 and 3
            // are set.
            EXPECT_TRUE(s.IsLocked());
            EXPECT_EQ(s.m_geometry[2], 1125);
        }),
    } + ModeRows(p, 3, 4));
}

// Modes run from 0 to 4. The value 5 is the driver's error when it is read and the caller's when
// it is set, and in the second case nothing is sent.
TEST_F(SdiRxCommandsTest, Demultiplexer12G)
{
    using P = KvProxySDIDMX12G;
    P p = Make<P>();
    int code = -1;
    Check<P>(std::vector<Golden>{
        {"mode 4",
         [&] {
             const auto r = p.GetMode(&code);
             EXPECT_EQ(code, 4);
             return r;
         },
         KVAPI_OK, Req<P>(1), 4, Wire().U32(4)},
        {"mode 5 from the driver", [&] { return p.GetMode(&code); }, KVAPI_E_DEV_DRIVER, Req<P>(1), 4, Wire().U32(5)},
        {"set mode 0", [&] { return p.SetMode(0); }, KVAPI_OK, Req<P>(3).I32(0)},
        {"set mode 5", [&] { return p.SetMode(5); }, KVAPI_E_INVALID_ARG, Wire()},
    } + ModeRows(p, 0, 2));
}

// Four links share one word, one byte each, with the first link in the lowest byte. Setting cuts
// each number to its low byte, so 0x104 travels as 0x04, and a list of three or five links is
// refused. This block also accepts standby, which the two-state receivers do not.
TEST_F(SdiRxCommandsTest, QuadLinkMapping)
{
    using P = KvProxyST425LR;
    P p = Make<P>();
    std::vector<int> mapping;
    Check<P>(std::vector<Golden>{
        {"mapping: one byte per link",
         [&] {
             const auto r = p.GetMapping(&mapping);
             // 0xFF010203 is taken apart from the low end: 3, 2, 1, then 0xFF, which arrives as
             // 255 and not as -1.
             EXPECT_EQ(mapping, (std::vector<int>{3, 2, 1, 0xFF}));
             return r;
         },
         KVAPI_OK, Req<P>(0), 4, Wire().U32(0xFF010203u)},
        {"set mapping: low bytes", [&] { return p.SetMapping({1, 2, 3, 0x104}); }, KVAPI_OK,
         Req<P>(2).U32(0x04030201u)},
        {"set three links", [&] { return p.SetMapping({1, 2, 3}); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set five links", [&] { return p.SetMapping({1, 2, 3, 4, 5}); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set standby", [&] { return p.SetOperationalMode(1); }, KVAPI_OK, Req<P>(3).I32(1)},
        {"set mode 3", [&] { return p.SetOperationalMode(3); }, KVAPI_E_INVALID_ARG, Wire()},
    });
}
