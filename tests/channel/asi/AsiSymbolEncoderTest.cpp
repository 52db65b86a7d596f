/*
 * Encodes generated packets and checks the resulting symbols with a separate simulated decoder, so
 * the encoder's table is not judged by itself. A stream is encoded in output pieces of random
 * size, decoded into commas and bytes, and compared with the bytes the mode should give; a
 * symbol's index serves as its time on the link. An encoder needs its mode, then a rate, then
 * Restart before it is fed, except that time-stamped modes start without a rate. No state is
 * shared between tests.
 */
#include "Channel/Asi/AsiSymbolEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AsiLink.h"
#include "sim/SimAsiDecoder.h"

using Kvapi::AsiSymbolEncoder;
using Kvapi::KvFraction;
using Kvapi::kAsiSymbolTable;
using KvSim::SimAsiDecoder;
using AsiTest::LinkSymbol;

namespace {

// Of each input packet the first `copy` bytes are kept and zeros fill the rest up to `out`. Mode
// 20 takes 188 bytes and adds 16 zeros to make 204; mode 21 takes 204 and drops the last 16.
struct ModeSizes
{
    int mode;
    int in;
    int out;
    int copy;
};
constexpr ModeSizes kAsiTestModes[] = {
    {17, 188, 188, 188}, {19, 204, 204, 204}, {20, 188, 204, 188}, {21, 204, 188, 188}, {23, 188, 188, 188}};

// Encodes all of `input` into output chunks of random size (1 symbol up to maxChunk),
// until the encoder has nothing more to give (the fill of a last packet needs no input).
std::vector<uint16_t> EncodeAll(AsiSymbolEncoder& enc, const std::vector<uint8_t>& input,
                                std::mt19937& rng, int maxChunk)
{
    std::vector<uint16_t> symbols;
    std::uniform_int_distribution<int> chunk(1, maxChunk);
    size_t at = 0;
    int idle = 0;
    // The stream counts as finished after two calls in a row that neither take nor give anything;
    // any progress sets the count back.
    while (idle < 2) {
        const int room = chunk(rng);
        // The extra word at the end is a guard. Symbols have ten bits and reach 0x3FF at most, so
        // 0xFFFF can never be mistaken for one.
        std::vector<uint16_t> out(static_cast<size_t>(room) + 1, 0xFFFF);
        int consumed = -1, produced = -1;
        // Room and produced are in bytes while the buffer holds 16-bit words, hence the factor of
        // 2 here and the division below.
        EXPECT_EQ(enc.Encode(input.data() + at, static_cast<int>(input.size() - at), out.data(),
                             room * 2, consumed, produced), KVAPI_OK);
        EXPECT_LE(produced, room * 2);
        EXPECT_EQ(out[static_cast<size_t>(room)], 0xFFFF) << "wrote past the room";
        EXPECT_GE(consumed, 0);
        at += static_cast<size_t>(consumed);
        symbols.insert(symbols.end(), out.begin(), out.begin() + produced / 2);
        idle = produced == 0 && consumed == 0 ? idle + 1 : 0;
    }
    return symbols;
}

std::vector<uint8_t> Expected(const std::vector<uint8_t>& ts, const ModeSizes& m)
{
    if (m.mode == 23)
        return ts;
    std::vector<uint8_t> out;
    // An incomplete packet at the end of the input yields nothing.
    for (size_t p = 0; p + static_cast<size_t>(m.in) <= ts.size(); p += static_cast<size_t>(m.in)) {
        out.insert(out.end(), ts.begin() + static_cast<long>(p), ts.begin() + static_cast<long>(p) + m.copy);
        out.insert(out.end(), static_cast<size_t>(m.out - m.copy), 0);
    }
    return out;
}

} // namespace

TEST(AsiSymbolEncoderTest, CodeTableAgreesWithTheSubBlockDecoder)
{
    // The table starts with the comma for each running disparity. The two forms are bitwise
    // complements, 0x17C ^ 0x3FF being 0x283, and so are the two codes of byte 0 below.
    EXPECT_EQ(kAsiSymbolTable[0].symbol, 0x17C);
    EXPECT_EQ(kAsiSymbolTable[1].symbol, 0x283);
    EXPECT_EQ(kAsiSymbolTable[Kvapi::AsiDataIndex(0, 0)].symbol, 0x0B9);
    EXPECT_EQ(kAsiSymbolTable[Kvapi::AsiDataIndex(0, 1)].symbol, 0x346);
    for (int i = 2; i < 7; ++i)
        EXPECT_EQ(kAsiSymbolTable[i].symbol, 0);
    for (int rd : {0, 1}) {
        // Here -1 stands for the comma, so one loop covers it and the 256 byte values.
        for (int b = -1; b < 256; ++b) {
            SCOPED_TRACE(testing::Message() << "byte " << b << " rd " << rd);
            const auto& e = kAsiSymbolTable[b < 0 ? rd : Kvapi::AsiDataIndex(static_cast<uint8_t>(b), rd)];
            SimAsiDecoder dec;
            uint8_t prime = 0;
            // Put the decoder at disparity rd with a neutral-or-flipping comma first.
            ASSERT_EQ(dec.Decode(kAsiSymbolTable[1 - rd].symbol, prime), SimAsiDecoder::Kind::Comma);
            // The comma meant for the opposite disparity ends at rd. For rd 1 that is 0x17C, whose
            // six ones against four zeros leave the disparity positive.
            ASSERT_EQ(dec.Disparity(), rd);
            uint8_t byte = 0;
            const auto kind = dec.Decode(e.symbol, byte);
            ASSERT_EQ(kind, b < 0 ? SimAsiDecoder::Kind::Comma : SimAsiDecoder::Kind::Data);
            if (b >= 0) {
                EXPECT_EQ(byte, b);
            }
            // A table entry's disparity is the one after its symbol, which the next symbol has to
            // be chosen by.
            EXPECT_EQ(dec.Disparity(), e.disparity);
        }
    }
}

TEST(AsiSymbolEncoderTest, ModesSetTheirSizesOrAreRefused)
{
    for (const auto& m : kAsiTestModes) {
        for (int flags : {0, 0x20, 0x40}) {
            SCOPED_TRACE(m.mode | flags);
            AsiSymbolEncoder enc;
            ASSERT_EQ(enc.SetTxMode(m.mode | flags), KVAPI_OK);
            EXPECT_EQ(enc.InPacketSize(), m.in);
            EXPECT_EQ(enc.OutPacketSize(), m.out);
            EXPECT_EQ(enc.IsRaw(), m.mode == 23);
            EXPECT_EQ(enc.IsBurst(), flags == 0x20);
            EXPECT_EQ(enc.IsTimeStamped(), flags == 0x40);
        }
    }
    const struct {
        int mode;
        KVAPI_RESULT want;
    } bad[] = {{24, KVAPI_E_NOT_IMPLEMENTED}, {24 | 0x20, KVAPI_E_NOT_IMPLEMENTED},
               {18, KVAPI_E_INVALID_ARG}, {22, KVAPI_E_INVALID_ARG}, {0, KVAPI_E_INVALID_ARG}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b.mode);
        AsiSymbolEncoder enc;
        // The encoder first gets a mode that differs from the refused ones in size and flags, so a
        // partly applied refusal would show.
        ASSERT_EQ(enc.SetTxMode(19 | 0x40), KVAPI_OK);
        EXPECT_EQ(enc.SetTxMode(b.mode), b.want);
        EXPECT_EQ(enc.OutPacketSize(), 204);
        EXPECT_TRUE(enc.IsTimeStamped());
    }
}

TEST(AsiSymbolEncoderTest, RateLimitAndLeadingCommas)
{
    // The link carries 27 million bytes per second, 216 Mbit/s, and a 204-byte mode reaches
    // 216000000 * 188 / 204, rounded down to 199058823. Commas are the whole symbols left between
    // packets, at most 2: at 214000000 a packet comes every 189.76 symbols, which leaves 1 beside
    // its 188 bytes.
    const struct {
        int mode;
        int64_t bps;
        bool ok;
        int commas;
    } cases[] = {
        {17, 216000000, true, 0},  {17, 216000001, false, -1}, {19, 199058823, true, 0},
        {19, 199058824, false, -1}, {17, 1000000, true, 2},    {17, 213000000, true, 2},
        {17, 214000000, true, 1},  {17, 215000000, true, 0},   {23, 100000000, true, 0},
        {17, 0, false, -1},        {17, -5, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " at " << c.bps);
        AsiSymbolEncoder enc;
        ASSERT_EQ(enc.SetTxMode(c.mode), KVAPI_OK);
        // A valid rate is set first, so that a refused one can be seen to leave rate and increment
        // alone.
        ASSERT_EQ(enc.SetTsRate(KvFraction(5000000)), KVAPI_OK);
        const auto r = enc.SetTsRate(KvFraction(c.bps));
        EXPECT_EQ(r, c.ok ? KVAPI_OK : KVAPI_E_INVALID_RATE);
        if (c.ok) {
            EXPECT_EQ(enc.LeadingCommas(), c.commas);
            EXPECT_EQ(enc.Increment(), c.bps * enc.OutPacketSize());
        } else {
            EXPECT_EQ(enc.Increment(), 5000000ll * enc.OutPacketSize()) << "unchanged";
            EXPECT_TRUE(enc.Rate() == KvFraction(5000000));
        }
    }
    // A mode whose packets the running rate does not fit is refused whole.
    AsiSymbolEncoder enc;
    ASSERT_EQ(enc.SetTxMode(17), KVAPI_OK);
    // 210000000 fits 188-byte packets but lies above the 199058823 that 204-byte ones allow.
    ASSERT_EQ(enc.SetTsRate(KvFraction(210000000)), KVAPI_OK);
    ASSERT_EQ(enc.Restart(), KVAPI_OK);
    EXPECT_EQ(enc.SetTxMode(19), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(enc.OutPacketSize(), 188);
    EXPECT_EQ(enc.Increment(), 210000000ll * 188);
    // Without a rate there is nothing to start.
    AsiSymbolEncoder fresh;
    ASSERT_EQ(fresh.SetTxMode(17), KVAPI_OK);
    EXPECT_EQ(fresh.Restart(), KVAPI_E_INVALID_RATE);
    EXPECT_FALSE(fresh.IsRunning());
}

// Every mode and pacing at a table of rates: the symbols are valid 8b/10b across calls of
// any size, carry the bytes after the mode's size change, give each packet its leading
// commas, and each packet starts within a few symbols of where the rate puts it.
TEST(AsiSymbolEncoderTest, StreamsLeaveByteExactAndPaced)
{
    // The fixed seed repeats the same chunk sizes on each run, so a failure can be reproduced.
    std::mt19937 rng(8109);
    for (const auto& m : kAsiTestModes) {
        for (bool burst : {false, true}) {
            for (int64_t bps : {2000000ll, 27000000ll, 150000000ll, 180000000ll}) {
                SCOPED_TRACE(testing::Message() << "mode " << m.mode << (burst ? " burst" : " byte")
                                                << " at " << bps);
                AsiSymbolEncoder enc;
                ASSERT_EQ(enc.SetTxMode(m.mode | (burst ? 0x20 : 0)), KVAPI_OK);
                ASSERT_EQ(enc.SetTsRate(KvFraction(bps)), KVAPI_OK);
                ASSERT_EQ(enc.Restart(), KVAPI_OK);
                // At 2 Mbit/s a packet comes every 20304 symbols, nearly all commas, so twelve
                // packets already make a long stream.
                const int packets = bps < 10000000 ? 12 : 60;
                const auto ts = AsiTest::IndexedPackets(packets, m.in);
                const auto symbols = EncodeAll(enc, ts, rng, 700);

                SimAsiDecoder dec;
                std::vector<LinkSymbol> link;
                ASSERT_TRUE(AsiTest::DecodeSymbols(dec, symbols.data(), symbols.size(), link));
                std::vector<uint8_t> bytes;
                std::vector<size_t> starts;  // symbol index of each packet's first byte
                // Raw mode has no packets of its own; 188 just marks the points where its timing
                // is measured.
                const size_t unit = static_cast<size_t>(m.mode == 23 ? 188 : m.out);
                for (size_t i = 0; i < link.size(); ++i) {
                    if (link[i].comma)
                        continue;
                    if (bytes.size() % unit == 0)
                        starts.push_back(i);
                    bytes.push_back(link[i].byte);
                }
                ASSERT_EQ(bytes, Expected(ts, m));

                const double period = static_cast<double>(AsiSymbolEncoder::kLineUnits) / static_cast<double>(bps);
                for (size_t k = 0; k < starts.size(); ++k) {
                    const size_t s = starts[k];
                    if (m.mode != 23) {
                        size_t commas = 0;
                        // Counts back from the packet's first byte and stops at the start of the
                        // stream. The first packet is held to its leading commas too.
                        while (commas < s && link[s - 1 - commas].comma)
                            ++commas;
                        EXPECT_GE(static_cast<int>(commas), enc.LeadingCommas()) << "packet " << k;
                    }
                    // Each start is compared with the first one plus k periods, not with its
                    // neighbour, so small errors would add up: 0.1 symbol per packet would reach
                    // 5.9 by the sixtieth and fail.
                    const double late = static_cast<double>(s) - static_cast<double>(starts[0]) -
                                        static_cast<double>(k) * period;
                    EXPECT_LT(std::abs(late), 3.0) << "packet " << k;
                    if (burst && k + 1 < starts.size()) {
                        for (size_t j = s; j < s + unit; ++j)
                            ASSERT_FALSE(link[j].comma) << "a burst packet broke at " << j - s;
                    }
                }
            }
        }
    }
}

TEST(AsiSymbolEncoderTest, SkipsToTheNextSyncByteAndSaysSo)
{
    for (int mode : {17, 17 | 0x20}) {
        SCOPED_TRACE(mode);
        AsiSymbolEncoder enc;
        ASSERT_EQ(enc.SetTxMode(mode), KVAPI_OK);
        ASSERT_EQ(enc.SetTsRate(KvFraction(1000000)), KVAPI_OK);
        ASSERT_EQ(enc.Restart(), KVAPI_OK);
        // Two packets are needed: the first is found after the stray byte, and the second clears
        // the current sync error while the latched one stays.
        auto ts = AsiTest::IndexedPackets(2, 188);
        ts.insert(ts.begin(), 0x00);
        std::mt19937 rng(1);
        const auto symbols = EncodeAll(enc, ts, rng, 64);
        EXPECT_TRUE(enc.SyncLostLatched());
        EXPECT_FALSE(enc.SyncLost()) << "the second packet was in sync";
        SimAsiDecoder dec;
        std::vector<LinkSymbol> link;
        ASSERT_TRUE(AsiTest::DecodeSymbols(dec, symbols.data(), symbols.size(), link));
        std::vector<uint8_t> bytes;
        for (const auto& l : link)
            if (!l.comma)
                bytes.push_back(l.byte);
        EXPECT_EQ(bytes, std::vector<uint8_t>(ts.begin() + 1, ts.end()));
    }
    // Raw mode sends every byte as it comes, with no leading commas.
    AsiSymbolEncoder raw;
    ASSERT_EQ(raw.SetTxMode(23), KVAPI_OK);
    ASSERT_EQ(raw.SetTsRate(KvFraction(216000000)), KVAPI_OK);
    ASSERT_EQ(raw.Restart(), KVAPI_OK);
    const std::vector<uint8_t> junk = {0x00, 0x12, 0x47, 0x99};
    uint16_t out[8];
    int consumed = 0, produced = 0;
    // There is room for eight symbols and just four bytes to send, so any stuffing would have made
    // produced larger than 8.
    raw.Encode(junk.data(), 4, out, sizeof out, consumed, produced);
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(produced, 8) << "full rate: no stuffing";
    EXPECT_FALSE(raw.SyncLostLatched());
}

TEST(AsiSymbolEncoderTest, TimeStampsPlaceEachPacket)
{
    for (int mode : {17 | 0x40, 20 | 0x40, 21 | 0x40}) {
        SCOPED_TRACE(mode);
        AsiSymbolEncoder enc;
        ASSERT_EQ(enc.SetTxMode(mode), KVAPI_OK);
        ASSERT_EQ(enc.Restart(), KVAPI_OK) << "no rate needed";
        const int in = enc.InPacketSize();
        const int out = enc.OutPacketSize();
        // Stamps in 54 MHz units: the first at once, then 1000 symbols later, then one in the past.
        const uint32_t base = 0xFFFFF000u;  // the clock wraps on the way
        // One symbol lasts two stamp units. With 188-byte packets the second stamp is base + 2376:
        // 376 units for the first packet and 2000 for the 1000 commas after it. The third lies in
        // the past, so that packet follows at once.
        const uint32_t stamps[] = {base, base + 2000 + 2 * static_cast<uint32_t>(out), base + 10};
        std::vector<uint8_t> input;
        const auto packets = AsiTest::IndexedPackets(3, in);
        for (int k = 0; k < 3; ++k) {
            // The stamp precedes its packet as four bytes, lowest first, and is not counted in
            // InPacketSize.
            for (int i = 0; i < 4; ++i)
                input.push_back(static_cast<uint8_t>(stamps[k] >> (8 * i)));
            input.insert(input.end(), packets.begin() + k * in, packets.begin() + (k + 1) * in);
        }
        std::mt19937 rng(3);
        const auto symbols = EncodeAll(enc, input, rng, 50);
        SimAsiDecoder dec;
        std::vector<LinkSymbol> link;
        ASSERT_TRUE(AsiTest::DecodeSymbols(dec, symbols.data(), symbols.size(), link));
        // With 188-byte packets this makes 1564 symbols, and the commas lie at 188 to 1187.
        // Time-stamped packets get no leading commas of their own.
        ASSERT_EQ(link.size(), static_cast<size_t>(3 * out + 1000));
        for (size_t i = 0; i < link.size(); ++i) {
            const bool stuffing = i >= static_cast<size_t>(out) && i < static_cast<size_t>(out) + 1000;
            ASSERT_EQ(link[i].comma, stuffing) << i;
        }
        EXPECT_EQ(link[static_cast<size_t>(out) + 1000].byte, 0x47);
        EXPECT_EQ(enc.Clock(), base + 2 * static_cast<uint32_t>(3 * out + 1000));
        // One entry per packet, at the clock after it; a buffer that still holds the last
        // packet keeps its entry.
        const auto queue = enc.SentQueue();
        ASSERT_EQ(queue.size(), 3u);
        EXPECT_EQ(static_cast<uint32_t>(queue[2]), enc.Clock());
        // The argument is the number of bytes still waiting in the buffer, two per symbol. 2 * out
        // is exactly one packet, so the two older entries go; 0 releases the last.
        enc.ReleaseSentPackets(2 * out);
        ASSERT_EQ(enc.SentQueue().size(), 1u);
        enc.ReleaseSentPackets(0);
        EXPECT_TRUE(enc.SentQueue().empty());
    }
}
