/*
 * Checks the satellite receiver, demodulator and statistics proxies, with most weight on the
 * arithmetic between reply words and physical values. Fixed request and reply rows cover the plain
 * commands. The conversions run over case tables from the included file: symbol rates go through a
 * block that stores the words and answers them back, while arbitrary words for rates, carrier
 * offsets and ratios are scripted as replies. Outputs start from marker values in many places, so
 * a refused call that still writes its output is noticed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "support/BoardGolden.h"
#include "Proxy/Rf/KvProxyLNBH25_5923.h"
#include "Proxy/Rf/KvProxyS2CRDEMOD_5923.h"
#include "Proxy/Rf/KvProxyS2STATS_5923.h"

using namespace Kvapi;

namespace {

// One rate setting and its way back: fs and rate go in, want is the result of setting, d, a and b
// are the words the block must then hold, and readBack is the rate read from them. When want is an
// error, the words and readBack are not looked at.
struct SymbolRateCase
{
    int32_t fs, rate;
    KVAPI_RESULT want;
    uint32_t d, a, b;
    int32_t readBack;
};
// Reply words given directly, so that combinations the setter might not produce can be tested;
// rate counts only when want is KVAPI_OK.
struct ReadBackCase
{
    int32_t fs, d, a;
    KVAPI_RESULT want;
    int32_t rate;
};
// word and divisor are the first and third words of the scripted reply, and fs is passed by the
// caller; offset is compared only on success.
struct CarrierOffsetCase
{
    int32_t fs;
    uint32_t word;
    int32_t divisor;
    KVAPI_RESULT want;
    int32_t offset;
};
struct RatioCase
{
    uint32_t a, b;
    double db;
};

// Expectations computed with exact fractions by sat_receiver_cases.py.
#include "SatReceiverCases.inc"

/// A receiver block that keeps the symbol-rate words it is given and answers them back,
/// as the hardware holds them.
class SymbolRateBlock : public KvSim::SimFunctionBlock
{
public:
    SymbolRateBlock(uint32_t fbId, int32_t port)
        : SimFunctionBlock(KvProxyLNBH25_5923::IoctlCode, fbId, port)
    {
    }

    std::array<uint32_t, 3> m_words{};  // d, A, B
    // Counts accepted set requests, which lets a test tell a rate refused in the proxy from one
    // that was sent.
    int m_sets = 0;

    int32_t Command(KvSim::SimFbCall& call) override
    {
        switch (call.m_command) {
        case KvWire::FbCmd::LNBH25_5923::GetSymbolRate:
            if (!call.HasReply(16))
                return KvWire::DRV_E_BUF_TOO_SMALL;
            call.Put<uint32_t>(0, m_words[0]);
            // The reply order differs from the request order: d, B, a zero, A at offsets 0, 4, 8
            // and 12. The proxy takes the rate from words 0 and 3, so swapping these lines would
            // make it read B as A.
            call.Put<uint32_t>(4, m_words[2]);
            call.Put<uint32_t>(8, 0);
            call.Put<uint32_t>(12, m_words[1]);
            return KvWire::DRV_OK;
        case KvWire::FbCmd::LNBH25_5923::SetSymbolRate:
            if (!call.HasRequest(28))
                return KvWire::DRV_E_INVALID_ARG;
            // The three words sit behind the first 16 bytes of the request, at offsets 16, 20 and
            // 24, which gives the 28 bytes checked above.
            for (uint32_t i = 0; i < 3; ++i)
                m_words[i] = call.Get<uint32_t>(16 + 4 * i);
            ++m_sets;
            return KvWire::DRV_OK;
        default:
            return KvWire::DRV_E_NOT_SUPPORTED;
        }
    }
};

class SatReceiverCommandsTest : public BoardGoldenTest
{
protected:
    using Rx = KvProxyLNBH25_5923;

    /// A scripted reply for one command of the receiver block.
    void Script(int32_t command, const Wire& reply)
    {
        // at() needs an existing entry, so the tests make the proxy before they script a reply; a
        // later call for the same command sets the reply for the next case.
        m_blocks.at(FbId<Rx>())->SetReply(command, reply);
    }
};

} // namespace

TEST_F(SatReceiverCommandsTest, ReceiverCommands)
{
    using P = Rx;
    P p = Make<P>();
    int value = -1;
    int32_t i = 0;
    double db = 0;
    KvSatRxStatus status;
    std::array<int32_t, 5> words{};
    // v starts at -1 and the error rows expect -1, so a word outside -1 to 5 must leave the output
    // untouched. Accepted words are translated rather than passed on: -1 becomes 65280 and 0
    // becomes 2048.
    auto param1 = [&](int want) {
        return [&p, want] {
            int v = -1;
            const auto r = p.GetParam1(&v);
            EXPECT_EQ(v, want);
            return r;
        };
    };
    // Words 1 and 2 change places on the way to the caller, 0 stays 0, and 3 is refused with v
    // still at -1.
    auto param3 = [&](int want) {
        return [&p, want] {
            int v = -1;
            const auto r = p.GetParam3(&v);
            EXPECT_EQ(v, want);
            return r;
        };
    };
    Check<P>(std::vector<Golden>{
        {"param 1: -1", param1(65280), KVAPI_OK, Req<P>(1), 4, Wire().I32(-1)},
        {"param 1: 0", param1(2048), KVAPI_OK, Req<P>(1), 4, Wire().I32(0)},
        {"param 1: 5", param1(768), KVAPI_OK, Req<P>(1), 4, Wire().I32(5)},
        {"param 1: 6", param1(-1), KVAPI_E_DEV_DRIVER, Req<P>(1), 4, Wire().I32(6)},
        {"param 1: -2", param1(-1), KVAPI_E_DEV_DRIVER, Req<P>(1), 4, Wire().I32(-2)},
        {"ratio: a = b",
         [&] {
             const auto r = p.GetRatioDb(&db);
             // Equal words cancel out and leave the constant part of the result, which equals 10 *
             // log10(16384).
             EXPECT_NEAR(db, 42.144199392957367, 1e-12);
             return r;
         },
         KVAPI_OK, Req<P>(2), 8, Wire().U32(77).U32(77)},
        {"param 3: 0", param3(0), KVAPI_OK, Req<P>(3), 4, Wire().U32(0)},
        {"param 3: 1 reads 2", param3(2), KVAPI_OK, Req<P>(3), 4, Wire().U32(1)},
        {"param 3: 2 reads 1", param3(1), KVAPI_OK, Req<P>(3), 4, Wire().U32(2)},
        {"param 3: 3", param3(-1), KVAPI_E_DEV_DRIVER, Req<P>(3), 4, Wire().U32(3)},
        {"status",
         [&] {
             const auto r = p.GetStatus(&status);
             EXPECT_TRUE(status.m_flag0);
             // The word is 0x100: its low byte is 0, so cutting it to a byte would give 0. Any
             // nonzero word has to come out as 1, as the 2 does for m_flag0.
             EXPECT_EQ(status.m_flag1, 1);
             EXPECT_FALSE(status.m_flag2);
             EXPECT_EQ(status.m_w3, -3);
             return r;
         },
         KVAPI_OK, Req<P>(4), 16, Wire().U32(2).U32(0x100).U32(0).I32(-3)},
        {"symbol rate: words 0 and 3 of the reply",
         [&] {
             const auto r = p.GetSymbolRate(100000000, &i);
             // The numbers fit fs * 65536 / (A * d) with the fraction dropped: 100000000 * 65536 /
             // 238313 is about 27499968.5. The 99s in words 1 and 2 would spoil the result if they
             // were used.
             EXPECT_EQ(i, 27499968);
             return r;
         },
         KVAPI_OK, Req<P>(5), 16, Wire().I32(1).I32(99).I32(99).I32(238313)},
        {"param 7", [&] { return p.SetParam7(2); }, KVAPI_OK, Req<P>(7).I32(2)},
        {"param 7 of 3", [&] { return p.SetParam7(3); }, KVAPI_E_INVALID_ARG, Wire()},
        {"set symbol rate: d, A, B", [&] { return p.SetSymbolRate(100000000, 27500000); }, KVAPI_OK,
         Req<P>(8).U32(1).U32(238313).U32(36045)},
        {"set symbol rate: decimation 16", [&] { return p.SetSymbolRate(100000000, 1000000); }, KVAPI_OK,
         Req<P>(8).U32(16).U32(409600).U32(20972)},
        {"set symbol rate 80000", [&] { return p.SetSymbolRate(100000000, 80000); }, KVAPI_E_INVALID_SYMRATE, Wire()},
        {"set symbol rate at clock 0", [&] { return p.SetSymbolRate(0, 1000000); }, KVAPI_E_INVALID_SYMRATE, Wire()},
        {"command 9", [&] { return p.Command9(); }, KVAPI_OK, Req<P>(9)},
        {"params 10",
         [&] {
             const auto r = p.GetParams10(&words);
             EXPECT_EQ(words, (std::array<int32_t, 5>{-1, 2, -3, 4, -5}));
             return r;
         },
         KVAPI_OK, Req<P>(10), 20, Wire().I32(-1).I32(2).I32(-3).I32(4).I32(-5)},
        {"carrier offset: words 0 and 2",
         [&] {
             const auto r = p.GetCarrierOffset(100000000, &i);
             // The numbers fit a 20-bit signed count: 0x80000 is -524288, and -524288 * 100000000
             // / 2^20 = -50000000 with divisor 1.
             EXPECT_EQ(i, -50000000);
             return r;
         },
         KVAPI_OK, Req<P>(11), 12, Wire().U32(0x80000).U32(5).I32(1)},
        {"carrier offset: divisor 0",
         [&] {
             // A zero divisor is noticed only in the reply, so the request still goes out; the
             // marker 7 shows that no offset is written.
             i = 7;
             const auto r = p.GetCarrierOffset(100000000, &i);
             EXPECT_EQ(i, 7);
             return r;
         },
         KVAPI_E_INTERNAL, Req<P>(11), 12, Wire().U32(0x80000).U32(5).I32(0)},
        {"command 12", [&] { return p.Command12(); }, KVAPI_OK, Req<P>(12)},
        {"params 13: value first in the reply",
         [&] {
             const auto r = p.GetParams13(&value, &i);
             // The reply holds -44 and then 2, while the call takes the mode output first, so the
             // two are crossed over on reading.
             EXPECT_EQ(value, 2);
             EXPECT_EQ(i, -44);
             return r;
         },
         KVAPI_OK, Req<P>(13), 8, Wire().I32(-44).U32(2)},
        {"params 13: mode 3", [&] { return p.GetParams13(&value, &i); }, KVAPI_E_DEV_DRIVER, Req<P>(13), 8,
         Wire().I32(0).U32(3)},
        {"params 14: mode first in the request", [&] { return p.SetParams14(1, -44); }, KVAPI_OK,
         Req<P>(14).I32(1).I32(-44)},
        {"params 14: mode 3", [&] { return p.SetParams14(3, 0); }, KVAPI_E_INVALID_ARG, Wire()},
    } + TwoStateRows(p, 0, 6));
}

TEST_F(SatReceiverCommandsTest, SymbolRateWordsAndTheirReadBack)
{
    // The card owns the block and the reference is kept to look into it. Block and proxy must be
    // given the same id, 0x2000, for the requests to meet; the proxy is built by hand here instead
    // of through Make.
    auto& block = static_cast<SymbolRateBlock&>(
        m_card.AddBlock(std::make_unique<SymbolRateBlock>(0x2000, kPort)));
    Rx p(m_core.GetDriver(), "", kPort, 0x2000);
    for (const SymbolRateCase& c : kSymbolRateCases) {
        SCOPED_TRACE(std::to_string(c.fs) + " Hz, " + std::to_string(c.rate) + " Bd");
        const int sets = block.m_sets;
        ASSERT_EQ(p.SetSymbolRate(c.fs, c.rate), c.want);
        // After a refusal the block still holds the words of an earlier case, so only the counter
        // is compared and the rest is skipped.
        if (c.want != KVAPI_OK) {
            EXPECT_EQ(block.m_sets, sets) << "a refused rate reached the block";
            continue;
        }
        // As an example, 27500000 Bd at 100000000 Hz gives d = 1, A = 65536 / 0.275 rounded to
        // 238313 and B = 131072 * 0.275 rounded to 36045.
        EXPECT_EQ(block.m_words, (std::array<uint32_t, 3>{c.d, c.a, c.b}));
        int32_t rate = -1;
        ASSERT_EQ(p.GetSymbolRate(c.fs, &rate), KVAPI_OK);
        EXPECT_EQ(rate, c.readBack);
    }
}

TEST_F(SatReceiverCommandsTest, SymbolRateFromReplyWords)
{
    Rx p = Make<Rx>();
    for (const ReadBackCase& c : kReadBackCases) {
        SCOPED_TRACE(std::to_string(c.fs) + " Hz, d " + std::to_string(c.d) + ", A " + std::to_string(c.a));
        // Command 5 answers four words; only the first and the last carry the case, as in the
        // reply of SymbolRateBlock.
        Script(5, Wire().I32(c.d).U32(0).U32(0).I32(c.a));
        int32_t rate = -1;
        ASSERT_EQ(p.GetSymbolRate(c.fs, &rate), c.want);
        EXPECT_EQ(rate, c.want == KVAPI_OK ? c.rate : -1);
    }
}

TEST_F(SatReceiverCommandsTest, CarrierOffset)
{
    Rx p = Make<Rx>();
    for (const CarrierOffsetCase& c : kCarrierOffsetCases) {
        SCOPED_TRACE(std::to_string(c.fs) + " Hz, count " + std::to_string(c.word) + ", divisor " +
                     std::to_string(c.divisor));
        // The middle word is all ones so that a proxy reading it in place of the count or the
        // divisor gives a wrong offset.
        Script(11, Wire().U32(c.word).U32(0xFFFFFFFF).I32(c.divisor));
        int32_t offset = 12345;
        ASSERT_EQ(p.GetCarrierOffset(c.fs, &offset), c.want);
        EXPECT_EQ(offset, c.want == KVAPI_OK ? c.offset : 12345);
    }
}

TEST_F(SatReceiverCommandsTest, LevelRatioInDecibels)
{
    Rx p = Make<Rx>();
    for (const RatioCase& c : kRatioCases) {
        SCOPED_TRACE(std::to_string(c.a) + " / " + std::to_string(c.b));
        Script(2, Wire().U32(c.a).U32(c.b));
        double db = 0;
        ASSERT_EQ(p.GetRatioDb(&db), KVAPI_OK);
        if (std::fabs(c.db) >= 2147483647.0)
            EXPECT_EQ(db, c.db);  // the fixed answers for a zero word are exact
        else
            EXPECT_NEAR(db, c.db, 1e-12);
    }
}

TEST_F(SatReceiverCommandsTest, DemodulatorTable)
{
    using P = KvProxyS2CRDEMOD_5923;
    P p = Make<P>();
    int32_t a = 0, b = 0;
    bool flag = false;
    std::vector<KvS2TableEntry> entries{KvS2TableEntry{}};
    // A count word and two entries of 12 bytes, 28 in all. An entry is five single bytes, three
    // filler bytes and a signed 32-bit word; the 0xAA fillers must not reach any field.
    const Wire twoEntries = Wire()
                                .U32(2)
                                .Append(Bytes({0xFF, 0x80, 0, 3, 1, 0xAA, 0xAA, 0xAA}))
                                .I32(-5)
                                .Append(Bytes({1, 2, 9, 0, 2, 0, 0, 0}))
                                .I32(70000);
    Check<P>(std::vector<Golden>{
        {"command 0", [&] { return p.Command0(); }, KVAPI_OK, Req<P>(0)},
        {"status",
         [&] {
             const auto r = p.GetStatus(&a, &b, &flag);
             EXPECT_EQ(a, -1);
             EXPECT_EQ(b, 2);
             EXPECT_TRUE(flag);
             return r;
         },
         KVAPI_OK, Req<P>(2), 12, Wire().I32(-1).I32(2).U32(4)},
        {"table: 12-byte entries after the count",
         [&] {
             const auto r = p.GetTable(2, &entries);
             EXPECT_EQ(entries.size(), 2u);
             // EXPECT_EQ does not stop the test, so this guard keeps a short list from being
             // indexed past its end.
             if (entries.size() == 2) {
                 EXPECT_EQ(entries[0].m_e0, 255);
                 EXPECT_EQ(entries[0].m_e1, 128);
                 EXPECT_FALSE(entries[0].m_e2);
                 EXPECT_TRUE(entries[0].m_e3);
                 EXPECT_EQ(entries[0].m_e4, 1);
                 EXPECT_EQ(entries[0].m_e8, -5);
                 EXPECT_EQ(entries[1].m_e0, 1);
                 EXPECT_EQ(entries[1].m_e1, 2);
                 EXPECT_TRUE(entries[1].m_e2);
                 EXPECT_FALSE(entries[1].m_e3);
                 EXPECT_EQ(entries[1].m_e4, 0);  // only 1 counts
                 EXPECT_EQ(entries[1].m_e8, 70000);
             }
             return r;
         },
         KVAPI_OK, Req<P>(3).I32(2), 28, twoEntries},
        {"table: another count from the driver",
         [&] {
             const auto r = p.GetTable(2, &entries);
             // Two entries were asked for and the driver reports 3; a mismatch drops the whole
             // list instead of keeping a part of it.
             EXPECT_TRUE(entries.empty());
             return r;
         },
         KVAPI_E_DEV_DRIVER, Req<P>(3).I32(2), 28, Wire().U32(3)},
        {"table: none", [&] { return p.GetTable(0, &entries); }, KVAPI_OK, Req<P>(3).I32(0), 4, Wire().U32(0)},
        {"table: a negative count",
         [&] {
             // Earlier rows leave the list empty, so it gets an entry first; otherwise the check
             // for clearing would prove nothing.
             entries.resize(1);
             const auto r = p.GetTable(-1, &entries);
             EXPECT_TRUE(entries.empty());
             return r;
         },
         KVAPI_E_INVALID_ARG, Wire()},
    } + TwoStateRows(p, 1, 4));
}

TEST_F(SatReceiverCommandsTest, StatisticPairs)
{
    using P = KvProxyS2STATS_5923;
    P p = Make<P>();
    std::vector<KvS2Pair> pairs{KvS2Pair{}};
    Check<P>({
        {"pairs: sign-extended, x first",
         [&] {
             const auto r = p.GetPairs(3, 3, &pairs);
             EXPECT_EQ(pairs.size(), 3u);
             if (pairs.size() == 3) {
                 EXPECT_EQ(pairs[0].m_x, -1);
                 EXPECT_EQ(pairs[0].m_y, 1);
                 // Each half is 16 bits, low byte first: 00 80 is 0x8000 and reads -32768, FF 7F
                 // reads 32767. The pairs start after a leading word that is ignored, 4 + 3 * 4 =
                 // 16 bytes.
                 EXPECT_EQ(pairs[1].m_x, -32768);
                 EXPECT_EQ(pairs[1].m_y, 32767);
                 EXPECT_EQ(pairs[2].m_x, 0);
                 EXPECT_EQ(pairs[2].m_y, -2);
             }
             return r;
         },
         KVAPI_OK, Req<P>(0).I32(3).I32(3), 16,
         Wire().U32(0xBAD).Append(Bytes({0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0xFE, 0xFF}))},
        {"no pairs",
         [&] {
             pairs.resize(1);
             const auto r = p.GetPairs(0, 0, &pairs);
             // A count of 0 is valid and still sends a request, whose reply is just the leading
             // word; the -1 in the next row is refused without one. Both must empty the list.
             EXPECT_TRUE(pairs.empty());
             return r;
         },
         KVAPI_OK, Req<P>(0).I32(0).I32(0), 4, Wire().U32(0)},
        {"a negative count",
         [&] {
             pairs.resize(1);
             const auto r = p.GetPairs(0, -1, &pairs);
             EXPECT_TRUE(pairs.empty());
             return r;
         },
         KVAPI_E_INVALID_ARG, Wire()},
    });
}
