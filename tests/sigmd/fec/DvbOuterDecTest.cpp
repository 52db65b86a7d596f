/*
 * Drives a DVB outer decoder end to end and checks when it gains and loses lock, what it delivers
 * and what it counts. Streams come from the matching encoder, or from Transmitter when chosen
 * packets must be ruined, and may then be shifted, inverted or convolutionally coded. Each test
 * creates a Received, passes it to the decoder as user data, and stores the decoder's pointer in
 * it before writing any input. Collect then records packets, error flags and lock state as they
 * arrive, and ExpectRun uses the index inside each packet to prove that none was lost or altered.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "FecTestUtil.h"
#include "core/owned.h"
#include "fec/conv_enc.h"
#include "fec/dvb_outer.h"
#include "fec/dvb_outer_dec.h"
#include "fec/rs.h"

using namespace fectest;

namespace {

using Decoder = sigmd::COwned<dvb_outer_dec, &dvb_outer_dec_end>;
using OuterEncoder = sigmd::COwned<dvb_outer_enc, &dvb_outer_enc_end>;
using ConvEncoder = sigmd::COwned<conv_enc, &conv_enc_end>;
using Codec = sigmd::COwned<rs_codec, &rs_end>;

// Packet i carries its index and bytes derived from it.
std::vector<uint8_t> IndexedPacket(uint32_t i)
{
    std::vector<uint8_t> p(188);
    p[0] = 0x47;
    // The loop also fills bytes 1 to 3, which the index then overwrites, so the index must be
    // stored last. It has 24 bits, most significant byte first.
    for (int k = 1; k < 188; ++k)
        p[k] = static_cast<uint8_t>(i * 131 + k * 7 + (i >> 8));
    p[1] = static_cast<uint8_t>(i >> 16);
    p[2] = static_cast<uint8_t>(i >> 8);
    p[3] = static_cast<uint8_t>(i);
    return p;
}

// Transmit side written out so that single packets can be damaged beyond repair
// before interleaving.
class Transmitter {
public:
    Transmitter() : m_rs(rs_init(8, 239, 0x11D, 0, 1)) { dvb_prbs_generate(m_prbs, sizeof m_prbs); }

    std::vector<uint8_t> Packet(uint32_t index, bool destroy)
    {
        auto in = IndexedPacket(index);
        uint8_t block[204];
        // The first packet of each group of eight has its sync byte inverted, which marks where
        // the PRBS restarts.
        block[0] = m_count == 0 ? 0xB8 : 0x47;
        for (int i = 1; i < 188; ++i)
            block[i] = in[i] ^ m_prbs[m_count * 188 + i - 1];
        // The parity is computed over the scrambled bytes and the sync byte, and must precede the
        // damage or it would match the damaged block. Sixteen parity bytes can repair at most
        // eight wrong ones, and thirty are changed here. Bytes 1 to 3 are spared, so the index of
        // a failed packet can still be read.
        rs_encode(m_rs.get(), block + 188, block, 188);
        if (destroy)
            for (int i = 10; i < 40; ++i)
                block[i] ^= 0x5A;
        std::vector<uint8_t> out(204);
        dvb_conv_interleave(&m_interleaver, out.data(), block);
        m_count = (m_count + 1) & 7;
        return out;
    }

private:
    Codec m_rs;
    // Seven whole packets and the last one without its sync byte: the highest index used is 7 *
    // 188 + 187 - 1 = 1502. One PRBS byte passes unused under each later sync byte, so packet 1
    // starts at index 188.
    uint8_t m_prbs[8 * 188 - 1];
    dvb_interleaver m_interleaver{};
    int m_count = 0;
};

struct Received {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> errors;
    std::vector<int> locked;
    // Set after the decoder is created, because creating it already needs the address of this
    // struct. Collect reads it on each call, so it must be in place before the first write.
    dvb_outer_dec* dec = nullptr;
};

void Collect(void* user, const uint8_t* packet, int length, int error)
{
    auto* r = static_cast<Received*>(user);
    r->packets.emplace_back(packet, packet + length);
    r->errors.push_back(error);
    // Asked from inside the callback, so this is the lock state at the moment of delivery, not
    // after the whole write.
    r->locked.push_back(dvb_outer_dec_is_locked(r->dec));
}

uint32_t IndexOf(const std::vector<uint8_t>& p)
{
    return static_cast<uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}

// The packets form one gap-free run of the transmitted ones, clean and byte-exact.
void ExpectRun(const Received& r, size_t min_count)
{
    // Comes first so that packets[0] below exists. The run may start at any index, which lets a
    // decoder that joined late pass.
    ASSERT_GE(r.packets.size(), min_count);
    const uint32_t first = IndexOf(r.packets[0]);
    for (size_t k = 0; k < r.packets.size(); ++k) {
        ASSERT_EQ(r.packets[k], IndexedPacket(first + static_cast<uint32_t>(k))) << k;
        ASSERT_EQ(r.errors[k], 0) << k;
    }
}

std::vector<uint8_t> EncodedStream(int packets, int zero_lines)
{
    // The first eleven blocks also carry the initial contents of the delay lines, chosen by
    // zero_lines; the last eleven packets never leave the interleaver completely.
    OuterEncoder enc(dvb_outer_enc_init(zero_lines));
    std::vector<uint8_t> s(204 * static_cast<size_t>(packets));
    for (int i = 0; i < packets; ++i)
        dvb_outer_enc_packet(enc.get(), s.data() + 204 * i, IndexedPacket(static_cast<uint32_t>(i)).data());
    return s;
}

// The stream delayed by `shift` bits behind a garbage prefix, optionally inverted.
std::vector<uint8_t> Shifted(const std::vector<uint8_t>& s, int shift, bool invert)
{
    // One byte longer than the input to take the bits pushed out at the end.
    std::vector<uint8_t> out(s.size() + 1, 0);
    // Keeps the top `shift` bits of the garbage: a shift of 3 leaves 0xA5 & 0xE0 = 0xA0, and a
    // shift of 0 leaves nothing.
    out[0] = static_cast<uint8_t>(0xA5 & (0xFF00 >> shift));
    for (size_t i = 0; i < 8 * s.size(); ++i)
        SetBit(out.data(), static_cast<int>(i) + shift, GetBit(s.data(), static_cast<int>(i)));
    if (invert)
        for (auto& b : out)
            b = static_cast<uint8_t>(~b);
    return out;
}

} // namespace

TEST(DvbOuterDecTest, ByteModeLocksAtEveryBitShift)
{
    const auto stream = EncodedStream(60, 0);
    for (int shift = 0; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        Received r;
        Decoder dec(dvb_outer_dec_init(0, &r, Collect, -1));
        r.dec = dec.get();
        const auto in = Shifted(stream, shift, false);
        // 97 shares no factor with 204, so the call boundaries wander through the packet instead
        // of falling at fixed places.
        for (size_t i = 0; i < in.size(); i += 97)
            dvb_outer_dec_write_bytes(dec.get(), in.data() + i, static_cast<int>(std::min<size_t>(97, in.size() - i)));
        // Sixty blocks can complete at most 60 - 11 = 49 packets, so 40 leaves some slack.
        ExpectRun(r, 40);
        // the first eleven packets only fill the de-interleaver
        EXPECT_EQ(IndexOf(r.packets[0]), 0u);
        dvb_outer_stats st{};
        dvb_outer_dec_get_stats(dec.get(), &st, nullptr);
        EXPECT_EQ(st.locked, 1);
        EXPECT_EQ(st.packets[0], r.packets.size());
        EXPECT_EQ(st.search_bytes[0], 3u * 204 + 2);  // locked once the ring was full
    }
}

TEST(DvbOuterDecTest, InvertedStreamLocksOnlyWhenAllowed)
{
    const auto stream = Shifted(EncodedStream(60, 1), 3, true);
    for (int allow : {0, 1}) {
        Received r;
        Decoder dec(dvb_outer_dec_init(allow, &r, Collect, -1));
        r.dec = dec.get();
        dvb_outer_dec_write_bytes(dec.get(), stream.data(), static_cast<int>(stream.size()));
        // Without permission the same bits must produce neither a packet nor a lock.
        if (allow) {
            ExpectRun(r, 40);
        } else {
            EXPECT_TRUE(r.packets.empty());
            EXPECT_EQ(dvb_outer_dec_is_locked(dec.get()), 0);
        }
    }
}

TEST(DvbOuterDecTest, TwentyConsecutiveFailuresDropTheLockNineteenDoNot)
{
    for (int bad : {19, 20}) {
        SCOPED_TRACE(bad);
        Transmitter tx;
        std::vector<uint8_t> s;
        for (uint32_t i = 0; i < 80; ++i) {
            // The damage starts at packet 20, well after the lock, and covers 19 or 20 packets in
            // a row.
            const auto p = tx.Packet(i, i >= 20 && i < 20u + bad);
            s.insert(s.end(), p.begin(), p.end());
        }
        Received r;
        Decoder dec(dvb_outer_dec_init(0, &r, Collect, -1));
        r.dec = dec.get();
        dvb_outer_dec_write_bytes(dec.get(), s.data(), static_cast<int>(s.size()));
        // Just the packets up to the end of the damage are compared one by one, since with 20
        // failures the lock is lost there.
        ASSERT_GE(r.packets.size(), 20u + bad);
        for (int k = 0; k < 20 + bad; ++k) {
            ASSERT_EQ(IndexOf(r.packets[k]), static_cast<uint32_t>(k));  // failed ones come out descrambled
            EXPECT_EQ(r.errors[k], k >= 20);
            // Packet 39 is the twentieth failure, and its callback already sees the lock gone.
            // With 19 failures k stops at 38, so the same test demands a lock throughout.
            EXPECT_EQ(r.locked[k], k < 39) << k;
        }
        dvb_outer_stats st{};
        dvb_outer_dec_get_stats(dec.get(), &st, nullptr);
        EXPECT_EQ(st.rs_uncorrectable[0], static_cast<uint32_t>(bad));
        if (bad == 19) {  // the last packet waits for a byte of the next one
            // Eleven packets are still spread over the interleaver, and one is waiting.
            EXPECT_EQ(r.packets.size(), 80u - 11 - 1);
        }
    }
}

TEST(DvbOuterDecTest, AStreamThatLosesItsSyncIsReportedAndDropsTheLock)
{
    // 60 good packets, then the input goes all zero: zero payloads decode as codewords but
    // carry no sync bytes.
    auto s = EncodedStream(60, 0);
    s.resize(s.size() + 204 * 60, 0);
    Received r;
    Decoder dec(dvb_outer_dec_init(0, &r, Collect, -1));
    r.dec = dec.get();
    dvb_outer_dec_write_bytes(dec.get(), s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(dvb_outer_dec_is_locked(dec.get()), 0);
    // Every packet after the good ones is flagged, but for the first of a run of wrong sync
    // bytes, which may be noise; nothing is delivered once the lock is gone.
    size_t good = 0, clean_after = 0;
    // Counts the leading packets that are clean and whose index equals their position.
    while (good < r.packets.size() && r.errors[good] == 0 && IndexOf(r.packets[good]) == good)
        ++good;
    EXPECT_GE(good, 48u);
    for (size_t k = good; k < r.packets.size(); ++k)
        clean_after += r.errors[k] == 0;
    EXPECT_LE(clean_after, 1u);
    // Allows for the eleven packets that mix real bytes with zeros, one unflagged packet, and the
    // twenty failures that end the lock.
    EXPECT_LE(r.packets.size(), good + 11 + 1 + 20);
}

TEST(DvbOuterDecTest, CorrectedBytesAndBitsAreCounted)
{
    auto s = EncodedStream(40, 0);
    // every twelfth byte of a sent block (branch 0) belongs to that same packet: four
    // bit errors in three bytes of packet 20
    s[204 * 20 + 12 * 2] ^= 0x01;
    // 0x81 flips two bits in one byte, which is why the bit count below is one higher than the
    // byte count.
    s[204 * 20 + 12 * 5] ^= 0x81;
    s[204 * 20 + 12 * 9] ^= 0x10;
    Received r;
    Decoder dec(dvb_outer_dec_init(0, &r, Collect, -1));
    r.dec = dec.get();
    dvb_outer_dec_write_bytes(dec.get(), s.data(), static_cast<int>(s.size()));
    ExpectRun(r, 25);
    dvb_outer_stats st{};
    dvb_outer_dec_get_stats(dec.get(), &st, nullptr);
    EXPECT_EQ(st.rs_corrected_bytes[0], 3u);
    EXPECT_EQ(st.rs_corrected_bits[0], 4u);
    EXPECT_EQ(st.rs_uncorrectable[0], 0u);
}

TEST(DvbOuterDecTest, SoftModeDecodesEveryRateFromAnyPacketOffset)
{
    std::mt19937 rng(3);
    for (int rate = 0; rate < 5; ++rate) {
        SCOPED_TRACE(rate);
        const auto stream = EncodedStream(120, 0);
        ConvEncoder enc(conv_enc_init(rate));
        // Two coded bits per input bit is the most that any of the five rates produces.
        std::vector<uint8_t> coded(2 * stream.size());
        const int bytes = conv_encode(enc.get(), coded.data(), stream.data(), 8 * static_cast<int>(stream.size()));
        const dvb_puncture& p = dvb_puncture_table[rate];
        // start some whole periods into the stream, mid-packet
        const int skip_periods = 1000 + rate * 37;
        std::vector<int8_t> soft;
        std::uniform_int_distribution<int> noise(-2, 2);
        // Noise of at most 2 on an amplitude of 4 leaves magnitudes from 2 to 6, so it weakens
        // values but never flips a sign; the wrong signs come from the loop below.
        for (int i = skip_periods * p.coded_bits; i < 8 * bytes; ++i)
            soft.push_back(static_cast<int8_t>((GetBit(coded.data(), i) ? 4 : -4) + noise(rng)));
        for (size_t i = 0; i < soft.size(); i += 300 + i % 3)  // sparse hard errors
            soft[i] = static_cast<int8_t>(-soft[i]);

        Received r;
        Decoder dec(dvb_outer_dec_init(0, &r, Collect, rate));
        r.dec = dec.get();
        for (size_t i = 0; i < soft.size(); i += 1111)
            dvb_outer_dec_write(dec.get(), soft.data() + i, static_cast<int>(std::min<size_t>(1111, soft.size() - i)));
        ExpectRun(r, 60);
        dvb_outer_stats st{};
        viterbi_stats vs{};
        dvb_outer_dec_get_stats(dec.get(), &st, &vs);
        EXPECT_EQ(st.locked, 1);
        EXPECT_GT(vs.bits[0], 0u);
        EXPECT_GT(vs.bit_errors[0], 0u);
        // About one value in 300 was flipped, so the measured rate has to be above zero and well
        // under one percent.
        EXPECT_LT(vs.bit_errors[0], vs.bits[0] / 100);
    }
}

TEST(DvbOuterDecTest, RateChangeWhileLockedIsIgnored)
{
    const auto stream = EncodedStream(80, 0);
    ConvEncoder enc(conv_enc_init(1));
    std::vector<uint8_t> coded(2 * stream.size());
    const int bytes = conv_encode(enc.get(), coded.data(), stream.data(), 8 * static_cast<int>(stream.size()));
    std::vector<int8_t> soft(8 * static_cast<size_t>(bytes));
    for (size_t i = 0; i < soft.size(); ++i)
        soft[i] = static_cast<int8_t>(GetBit(coded.data(), static_cast<int>(i)) ? 5 : -5);
    Received r;
    Decoder dec(dvb_outer_dec_init(0, &r, Collect, 1));
    r.dec = dec.get();
    // Half the stream is forty packets, enough to lock before the rate change is tried.
    const int half = static_cast<int>(soft.size() / 2);
    dvb_outer_dec_write(dec.get(), soft.data(), half);
    ASSERT_EQ(dvb_outer_dec_is_locked(dec.get()), 1);
    dvb_outer_dec_set_rate(dec.get(), 3, 100);
    dvb_outer_dec_write(dec.get(), soft.data() + half, static_cast<int>(soft.size()) - half);
    // Fifty packets cannot come from the first half alone, so the second half must still have been
    // decoded with the old puncturing.
    ExpectRun(r, 50);
}
