// Medium frames (32400 bits) as a peer encoder sent them: gr-dtv's frames of
// tests/data/sigmd/s2_medium_frames.bin (see tests/sigmd/tools/gen_s2_medium_frames.py).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "support/LdpcTestUtil.h"

using namespace ldpctest;

namespace {

constexpr int kSentBits = 32400 - 1620;
constexpr size_t kStoredBytes = (kSentBits + 7) / 8;

struct MediumFrame {
    int code;    // list index
    int period;  // parity bits per punctured group
};
const MediumFrame kFrames[] = {{55, 15}, {56, 13}};

std::vector<uint8_t> ReadFixture()
{
    std::ifstream in(KV_TEST_DATA_DIR "/sigmd/s2_medium_frames.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Codeword bit of each sent bit: the information part, then the parity part
// without the first bit of each of its first 1620 groups of `period` bits.
std::vector<int> SentPositions(const Sizes& s, int period)
{
    std::vector<int> at;
    for (int i = 0; i < s.k; ++i)
        at.push_back(i);
    for (int p = 0; p < s.n - s.k; ++p)
        if (p >= 1620 * period || p % period != 0)
            at.push_back(s.k + p);
    return at;
}

} // namespace

TEST(S2MediumFrameTest, OurEncoderSendsThePeersBitsAndOurDecoderTakesThemBack)
{
    const std::vector<uint8_t> file = ReadFixture();
    ASSERT_EQ(file.size(), std::size(kFrames) * kStoredBytes);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    ASSERT_TRUE(enc);
    std::mt19937 rng(47);
    for (size_t f = 0; f < std::size(kFrames); ++f) {
        const ldpc_code& code = dvbs2_ldpc_codes[kFrames[f].code];
        SCOPED_TRACE(testing::Message() << "code " << kFrames[f].code);
        const Sizes s = SizesOf(code);
        const uint8_t* sent = file.data() + f * kStoredBytes;
        const std::vector<int> at = SentPositions(s, kFrames[f].period);
        ASSERT_EQ(static_cast<int>(at.size()), kSentBits);

        std::vector<uint8_t> word(s.n / 8, 0);
        for (int i = 0; i < s.k_bch; ++i)
            if (GetBit(sent, i))
                FlipBit(word.data(), i);
        dvbs2_fec_encode(enc.get(), word.data(), &code, 0);
        int differ = 0;
        for (int i = 0; i < kSentBits; ++i)
            differ += GetBit(word.data(), at[i]) != GetBit(sent, i);
        EXPECT_EQ(differ, 0) << "bits unlike the peer's";

        // Punctured bits arrive as 0 (no knowledge); the rest is clean.
        std::vector<int8_t> soft(s.n, 0);
        for (int i = 0; i < kSentBits; ++i)
            soft[at[i]] = GetBit(sent, i) ? -15 : 15;
        const std::vector<uint8_t> info(word.begin(), word.begin() + s.k / 8);
        DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
        ASSERT_TRUE(dec);
        std::vector<uint8_t> out(s.k / 8);
        int its = -1;
        EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, soft.data(), 50, 0), 0);
        EXPECT_EQ(its, 0);
        EXPECT_TRUE(out == info) << "information bits differ";

        // Twelve wrong information bits and no iteration: the outer code alone
        // corrects them.
        std::set<int> wrong;
        while (wrong.size() < 12)
            wrong.insert(static_cast<int>(rng() % s.k));
        auto noisy = soft;
        for (int i : wrong)
            noisy[i] = static_cast<int8_t>(-noisy[i]);
        EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, noisy.data(), 0, 0), 12);
        EXPECT_TRUE(out == info) << "information bits differ";

        // Wrong bits all over the frame: the LDPC iterations clear them.
        noisy = soft;
        for (int i = 0; i < kSentBits; i += 97)
            noisy[at[i]] = static_cast<int8_t>(noisy[at[i]] > 0 ? -4 : 4);
        EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, noisy.data(), 50, 0), 0);
        EXPECT_GT(its, 0);
        EXPECT_TRUE(out == info) << "information bits differ";
    }
}
