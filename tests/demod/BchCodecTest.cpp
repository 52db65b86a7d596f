/*
 * Checks a BCH codec wrapper that is used through static calls on a handle, from creation over
 * encoding and decoding to destruction. A fresh handle refuses work until an encoder or decoder is
 * initialised, so the tests run in that order. Most build a 111-bit word from message and parity,
 * flip chosen bits and decode in place, then compare the result count and the word with what was
 * sent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Demod/BchCodec.h"

using namespace Kvapi;

namespace {

// Words of 111 bits as the carrier-ID frames carry them: GF(2^7) with
// x^7 + x^6 + 1, t = 6, so 42 parity bits after 69 message bits.
constexpr int kM = 7;
constexpr uint32_t kPoly = 193;
constexpr int kT = 6;
constexpr int kWordBits = 111;
constexpr int kMsgBits = 69;

// Bits count from the top of each byte: bit 68 is mask 0x08 of byte 8. Flipping twice restores the
// bit.
void FlipBit(uint8_t* p, int i)
{
    p[i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8));
}

// Message bits followed by parity bits, packed MSB first.
std::vector<uint8_t> CodeWord(BchCodec* codec, const uint8_t* msg)
{
    // The 42 parity bits need 6 bytes and the whole word of 111 bits needs 14.
    uint8_t parity[6] = {};
    EXPECT_EQ(BchCodec::Encode(codec, msg, parity, kMsgBits), KVAPI_OK);
    std::vector<uint8_t> word(14, 0);
    std::memcpy(word.data(), msg, 9);
    word[8] &= 0xF8;  // 69 bits: keep the top 5 of byte 8
    // The parity starts at bit 69, inside byte 8, so it is moved bit by bit. The target bits are
    // zero beforehand, which makes a flip the same as a set.
    for (int i = 0; i < 42; ++i)
        if ((parity[i / 8] << (i % 8)) & 0x80)
            FlipBit(word.data(), kMsgBits + i);
    return word;
}

class BchCodecTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(BchCodec::Create(m_codec), KVAPI_OK); }
    void TearDown() override { BchCodec::Destroy(m_codec); }

    BchCodec* m_codec = nullptr;
    const uint8_t m_msg[9] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0xA8};
};

} // namespace

TEST_F(BchCodecTest, NothingWorksBeforeInitialisation)
{
    uint8_t buf[14] = {};
    int result = 77;
    EXPECT_EQ(BchCodec::Decode(m_codec, buf, kWordBits, &result), KVAPI_E_NOT_INITIALIZED);
    // A refused call must leave the caller's result untouched.
    EXPECT_EQ(result, 77);
    EXPECT_EQ(BchCodec::Encode(m_codec, buf, buf, 8), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(BchCodecTest, RefusedParametersAreInvalidArguments)
{
    EXPECT_EQ(BchCodec::InitDecoder(m_codec, 17, 0, 6), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(BchCodec::InitDecoder(m_codec, 7, 0, 13), KVAPI_E_INVALID_ARG);
    const uint32_t g = 0x3;
    EXPECT_EQ(BchCodec::InitEncoder(m_codec, &g, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(BchCodec::InitEncoder(nullptr, &g, 1), KVAPI_E_INVALID_ARG);
}

TEST_F(BchCodecTest, DecodeCorrectsAndReportsTheCodecResult)
{
    ASSERT_EQ(BchCodec::InitDecoder(m_codec, kM, kPoly, kT), KVAPI_OK);
    auto sent = CodeWord(m_codec, m_msg);

    auto word = sent;
    int result = -5;
    ASSERT_EQ(BchCodec::Decode(m_codec, word.data(), kWordBits, &result), KVAPI_OK);
    EXPECT_EQ(result, 0);

    // Six errors are the most that t = 6 can correct. They are spread over the message (0, 17, 68)
    // and the parity (69, 90, 110), and both parts must be restored.
    for (int pos : {0, 17, 68, 69, 90, 110})
        FlipBit(word.data(), pos);
    ASSERT_EQ(BchCodec::Decode(m_codec, word.data(), kWordBits, &result), KVAPI_OK);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(word, sent);

    for (int pos : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21})
        FlipBit(word.data(), pos);
    ASSERT_EQ(BchCodec::Decode(m_codec, word.data(), kWordBits, &result), KVAPI_OK);
    // Twenty errors are beyond correction, yet the call itself succeeds; the failure is reported
    // through the result alone.
    EXPECT_EQ(result, -1);
}

TEST_F(BchCodecTest, SecondDecoderInitialisationKeepsTheFirst)
{
    ASSERT_EQ(BchCodec::InitDecoder(m_codec, kM, kPoly, kT), KVAPI_OK);
    auto sent = CodeWord(m_codec, m_msg);
    // The second call reports success although its parameters are ignored.
    EXPECT_EQ(BchCodec::InitDecoder(m_codec, 5, 0, 1), KVAPI_OK);

    auto word = sent;
    FlipBit(word.data(), 40);
    FlipBit(word.data(), 41);
    int result = 0;
    ASSERT_EQ(BchCodec::Decode(m_codec, word.data(), kWordBits, &result), KVAPI_OK);
    EXPECT_EQ(result, 2) << "still the t = 6 code of GF(2^7)";
    EXPECT_EQ(word, sent);
}

TEST_F(BchCodecTest, EncodeUsesTheDecoderWhenThereIsOne)
{
    // x^3 + x + 1: a 3-bit parity that differs from the decoder's 42 bits.
    const uint32_t g = 0xB;
    ASSERT_EQ(BchCodec::InitEncoder(m_codec, &g, 3), KVAPI_OK);
    const uint8_t msg[1] = {0x80};  // x^3 mod g = x + 1 -> parity bits 011
    uint8_t parity[6] = {};
    ASSERT_EQ(BchCodec::Encode(m_codec, msg, parity, 1), KVAPI_OK);
    // The three parity bits 011 sit at the top of the byte, giving 0x60.
    EXPECT_EQ(parity[0], 0x60);

    // Once a decoder exists it takes over the encoding from the generator set above.
    ASSERT_EQ(BchCodec::InitDecoder(m_codec, kM, kPoly, kT), KVAPI_OK);
    auto word = CodeWord(m_codec, m_msg);
    int result = -1;
    ASSERT_EQ(BchCodec::Decode(m_codec, word.data(), kWordBits, &result), KVAPI_OK);
    EXPECT_EQ(result, 0) << "parity came from the decoder's own encoder";
}

TEST_F(BchCodecTest, CreateReplacesAndDestroyClears)
{
    ASSERT_EQ(BchCodec::InitDecoder(m_codec, kM, kPoly, kT), KVAPI_OK);
    ASSERT_EQ(BchCodec::Create(m_codec), KVAPI_OK);  // frees the first (ASan watches)
    ASSERT_NE(m_codec, nullptr);
    uint8_t buf[14] = {};
    int result = 0;
    EXPECT_EQ(BchCodec::Decode(m_codec, buf, kWordBits, &result), KVAPI_E_NOT_INITIALIZED);
    BchCodec::Destroy(m_codec);
    EXPECT_EQ(m_codec, nullptr);
    BchCodec::Destroy(m_codec);  // null is ignored
}
