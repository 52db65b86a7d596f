/*
 * Checks an MD5 implementation against known digests and exercises its block function directly.
 * Md5HexDigest takes a byte vector and returns upper-case hex; its tests cover short texts,
 * lengths around the padding limits and a large buffer. Md5Transform works on a caller-held state
 * of four words, which lets a message be fed in pieces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Md5.h"

using namespace Kvapi;

namespace {
std::vector<uint8_t> Bytes(const std::string& s)
{
    // Copies the characters without a terminating zero, so "" hashes as an empty message.
    return std::vector<uint8_t>(s.begin(), s.end());
}
} // namespace

TEST(Md5Test, Rfc1321SuiteInUpperCase)
{
    const struct { const char* text; const char* digest; } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Md5HexDigest(Bytes(c.text)), c.digest);
    }
}

TEST(Md5Test, PaddingWithOneAndTwoFinalBlocks)
{
    // Lengths around the point where the bit count no longer fits the last block.
    const struct { size_t n; const char* digest; } cases[] = {
        {55, "EF1772B6DFF9A122358552954AD0DF65"},  {56, "3B0C8AC703F828B04C6C197006D17218"},
        {57, "652B906D60AF96844EBD21B674F35E93"},  {63, "B06521F39153D618550606BE297466D5"},
        {64, "014842D480B571495A4A0363793F7367"},  {65, "C743A45E0D2E6A95CB859ADAE0248435"},
        {119, "8A7BD0732ED6A28CE75F6DABC90E1613"}, {120, "5F61C0CCAD4CAC44C75FF505E1F1E537"},
        {128, "E510683B3F5FFE4093D021808BC6FF70"},
    };
    // Padding adds one marker byte and an eight-byte bit count. 55 + 9 = 64 fills one block
    // exactly, while 56 + 9 = 65 needs a second; likewise 119 still fits in two blocks and 120
    // takes three.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(Md5HexDigest(std::vector<uint8_t>(c.n, 'a')), c.digest);
    }
}

TEST(Md5Test, MegabyteOfPattern)
{
    // 1048576 bytes are 16384 whole blocks, so the padding gets a block of its own. As 131 is odd,
    // the pattern runs through all 256 byte values before repeating.
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(Md5HexDigest(data), "B1E1AED0DEADC10E54F181A82EFD15E8");
}

TEST(Md5Test, TransformProcessesWholeBlocksOnly)
{
    std::vector<uint8_t> data(130);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);

    // The standard MD5 starting state. Of the 130 bytes two blocks are consumed, and the returned
    // pointer marks the two left over.
    uint32_t all[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    EXPECT_EQ(Md5Transform(all, data.data(), data.size()), data.data() + 128);

    uint32_t oneByOne[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const uint8_t* p = Md5Transform(oneByOne, data.data(), 64);
    EXPECT_EQ(p, data.data() + 64);
    // Continuing from the returned pointer with the same state must equal a single call over both
    // blocks.
    EXPECT_EQ(Md5Transform(oneByOne, p, 64), data.data() + 128);
    EXPECT_EQ(std::memcmp(all, oneByOne, sizeof all), 0);

    uint32_t untouched[4] = {1, 2, 3, 4};
    // 63 bytes are one short of a block: nothing is consumed and the state stays as it was.
    EXPECT_EQ(Md5Transform(untouched, data.data(), 63), data.data());
    EXPECT_EQ(untouched[0], 1u);
    EXPECT_EQ(untouched[3], 4u);
}
