// The ASI path end to end in symbol time: the encoder's symbols cross the simulated cable
// (split anywhere into 16-bit words), the transmitter end decodes them into packets with
// their link times, the receiver end turns those into receive records and the converter
// gives each receive mode's packets. Byte-exact, with each packet's leading commas and
// the set rate measured on the link and by the converter.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "AsiLink.h"
#include "Channel/Asi/AsiSymbolEncoder.h"
#include "Channel/Base/TrpFmtConverter.h"
#include "TrpRecords.h"
#include "sim/SimAsiLink.h"

using Kvapi::AsiSymbolEncoder;
using Kvapi::KvFraction;
using Kvapi::TrpFmtConverter;
using KvSim::SimAsiPacket;

namespace {

constexpr uint64_t kLoopTimeBaseNs = 5000000000ull;

// Encodes the stream in output chunks of random size and feeds the words to the cable in
// pieces of random size, odd ones included.
std::vector<SimAsiPacket> SendOverCable(AsiSymbolEncoder& enc, const std::vector<uint8_t>& ts, int linkPacket,
                                        std::mt19937& rng, KvSim::SimAsiTransmitter*& seen)
{
    static thread_local std::unique_ptr<KvSim::SimAsiTransmitter> tx;
    tx = std::make_unique<KvSim::SimAsiTransmitter>(linkPacket);
    seen = tx.get();
    std::uniform_int_distribution<int> room(1, 4000);
    std::vector<uint16_t> words;
    size_t at = 0;
    int idle = 0;
    while (idle < 2) {
        words.resize(static_cast<size_t>(room(rng)));
        int consumed = 0, produced = 0;
        enc.Encode(ts.data() + at, static_cast<int>(ts.size() - at), words.data(),
                   static_cast<int>(words.size() * 2), consumed, produced);
        at += static_cast<size_t>(consumed);
        idle = consumed == 0 && produced == 0 ? idle + 1 : 0;
        std::vector<uint8_t> bytes(static_cast<size_t>(produced));
        for (size_t i = 0; i < bytes.size() / 2; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(words[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
        size_t fed = 0;
        while (fed < bytes.size()) {
            const size_t n = std::min(bytes.size() - fed, static_cast<size_t>(room(rng) | 1));
            tx->Feed(bytes.data() + fed, n);
            fed += n;
        }
    }
    return tx->TakePackets();
}

} // namespace

TEST(AsiLoopTest, StreamCrossesTheCableByteExactAtItsRate)
{
    const struct {
        int mode;
        int in;
        int link;
    } modes[] = {{17, 188, 188}, {19, 204, 204}, {20, 188, 204}, {21, 204, 188}};
    const struct {
        int64_t bps;
        int packets;
    } rates[] = {{2000000, 60}, {27000000, 1900}, {150000000, 1200}};
    std::mt19937 rng(80);
    for (const auto& m : modes) {
        for (bool burst : {false, true}) {
            for (const auto& rate : rates) {
                SCOPED_TRACE(testing::Message() << "mode " << m.mode << (burst ? " burst" : " byte") << " at "
                                                << rate.bps);
                AsiSymbolEncoder enc;
                ASSERT_EQ(enc.SetTxMode(m.mode | (burst ? 0x20 : 0)), KVAPI_OK);
                ASSERT_EQ(enc.SetTsRate(KvFraction(rate.bps)), KVAPI_OK);
                ASSERT_EQ(enc.Restart(), KVAPI_OK);
                const auto ts = AsiTest::IndexedPackets(rate.packets, m.in);
                KvSim::SimAsiTransmitter* tx = nullptr;
                const auto packets = SendOverCable(enc, ts, m.link, rng, tx);
                EXPECT_EQ(tx->Violations(), 0u);
                EXPECT_EQ(tx->StrayBytes(), 0u);
                ASSERT_EQ(packets.size(), static_cast<size_t>(rate.packets));
                for (size_t k = 0; k < packets.size(); ++k) {
                    std::vector<uint8_t> want(ts.begin() + static_cast<long>(k) * m.in,
                                              ts.begin() + static_cast<long>(k) * m.in + std::min(m.in, m.link));
                    want.resize(static_cast<size_t>(m.link), 0);
                    ASSERT_EQ(packets[k].m_bytes, want) << "packet " << k;
                    ASSERT_GE(packets[k].m_leadingCommas, static_cast<uint32_t>(enc.LeadingCommas())) << k;
                }
                // The rate in 188-byte packets, from the link times of the first and last packet.
                const double span = static_cast<double>(packets.back().m_firstSymbol - packets.front().m_firstSymbol) /
                                    static_cast<double>(KvSim::SimAsiSymbolRate);
                const double measured = static_cast<double>(packets.size() - 1) * 1504.0 / span;
                EXPECT_LT(std::abs(measured - static_cast<double>(rate.bps)), 1504.0) << "measured " << measured;

                // The receiving end, in every receive mode, with and without either prefix.
                std::vector<uint8_t> records;
                for (size_t k = 0; k < packets.size(); ++k) {
                    const auto r = KvSim::SimAsiRecord(packets[k], kLoopTimeBaseNs, static_cast<uint16_t>(k + 65000));
                    records.insert(records.end(), r.begin(), r.end());
                }
                // Every receive mode on the slowest stream; the plain packets on the others.
                const bool sweep = rate.bps == rates[0].bps;
                for (int rx : {17, 18, 19, 20, 25}) {
                    for (int prefix : {0, 0x1000000, 0x4000000}) {
                        if (!sweep && (rx != 19 || prefix != 0))
                            continue;
                        SCOPED_TRACE(testing::Message() << "receive mode " << std::hex << (rx | prefix));
                        AsiTest::VectorSink sink;
                        TrpFmtConverter conv(&sink);
                        conv.SetRxMode(rx | prefix);
                        AsiTest::FeedInChunks(conv, records, rng, 3000);
                        std::vector<char> want;
                        for (size_t k = 0; k < packets.size(); ++k) {
                            const std::vector<uint8_t> rec(records.begin() + static_cast<long>(k) * 216,
                                                           records.begin() + static_cast<long>(k + 1) * 216);
                            const auto w = AsiTest::ExpectedOutput(rx | prefix, rec);
                            want.insert(want.end(), w.begin(), w.end());
                        }
                        ASSERT_EQ(sink.m_data, want);
                        if (span < 0.1 || prefix != 0)
                            continue;
                        // Counted in 188-byte packets whatever their size on the link.
                        const std::vector<uint8_t> last(records.end() - 216, records.end());
                        Kvapi::SecNsTime now;
                        uint32_t s = 0, ns = 0;
                        std::memcpy(&s, last.data(), 4);
                        std::memcpy(&ns, last.data() + 4, 4);
                        now.Set(s, ns);
                        int bps = 0;
                        conv.GetTsRateBps(now, bps);
                        const int64_t want188 = rx == 20 ? rate.bps * m.link / 188 : rate.bps;
                        EXPECT_NEAR(bps, static_cast<double>(want188), static_cast<double>(want188) * 0.01);
                    }
                }
            }
        }
    }
}
