#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/LdpcTestUtil.h"

using namespace ldpctest;

namespace {

double CapacityEsN0(const Sizes& s)
{
    return 10 * std::log10(std::pow(2.0, 2.0 * s.k / s.n) - 1);
}

std::vector<uint8_t> Pack(const std::vector<uint8_t>& bits, int n)
{
    std::vector<uint8_t> out(n / 8, 0);
    for (int i = 0; i < n; ++i)
        out[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
    return out;
}

}  // namespace

// The layered SIMD decoder, stopped by a full parity check, and the reference
// layered integer decoder give the same hard decisions, iterations and result on
// noisy words. The codes include rows reaching one column group twice (normal
// 1/2, short 1/2 and 8/9) and a second-part code.
TEST(FecDecodeTest, SimdAgreesWithTheReferenceLayeredDecoder)
{
    TwoPartCode two;
    const ldpc_code* codes[] = {&dvbs2_ldpc_codes[3], &dvbs2_ldpc_codes[14], &dvbs2_ldpc_codes[20], &two.code};
    EncPtr enc{dvbs2_fec_encode_init_default()};
    ASSERT_TRUE(enc);
    std::mt19937 rng(21);
    RngPtr noise{mt_rng_init(22)};
    int decoded = 0, failed = 0;
    for (const ldpc_code* code : codes) {
        const Sizes s = SizesOf(*code);
        SCOPED_TRACE(testing::Message() << "n " << s.n << " k " << s.k);
        ldpc_ref_dec* raw = nullptr;
        ASSERT_EQ(ldpc_ref_init(&raw, code, 1), 0);
        RefPtr ref{raw};
        EXPECT_EQ(ref->layer_rows, 360);
        DecPtr layered{dvbs2_fec_decode_init(DVBS2_FEC_REF_LAYERED, code)};
        ASSERT_TRUE(layered);
        for (double margin : {0.6, 1.0, 1.6}) {
            SCOPED_TRACE(margin);
            const std::vector<uint8_t> frame = EncodeRandom(enc.get(), *code, rng, 1);
            const std::vector<int8_t> soft = AwgnSoft(frame, s.n, CapacityEsN0(s) + margin, noise.get());

            DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, code)};
            ASSERT_TRUE(dec);
            SyndromeCheck check{ref.get(), s.n, 0, {}};
            std::vector<uint8_t> out(s.k / 8);
            int its = -1;
            const int result =
                dvbs2_fec_decode_cb(dec.get(), out.data(), &its, soft.data(), 20, 1, SyndromeCheck::Run, &check, 1);

            std::vector<uint8_t> bits(s.n);
            int ref_its = -2;
            const int ref_result = ldpc_decode_ref_layered_int(ref.get(), bits.data(), &ref_its, soft.data(), 20);
            EXPECT_EQ(result, ref_result);
            EXPECT_EQ(its, ref_its);
            EXPECT_TRUE(check.last_bits == bits) << "hard decisions differ";
            (result == 0 ? decoded : failed) += 1;

            if (margin != 1.0)
                continue;
            // The same through the decoder's reference mode.
            std::vector<uint8_t> out3(s.k / 8);
            int its3 = -1;
            EXPECT_EQ(dvbs2_fec_decode(layered.get(), out3.data(), &its3, soft.data(), 20, 1), ref_result);
            EXPECT_EQ(its3, ref_its);
            std::vector<uint8_t> packed = Pack(bits, s.n);
            packed.resize(s.k / 8);
            EXPECT_EQ(out3, packed);
        }
    }
    EXPECT_GT(decoded, 3);
    EXPECT_GT(failed, 1);
}

// A clean word passes the BCH test before the first iteration; a noisy one stops
// at the first iteration whose decisions the BCH code accepts.
TEST(FecDecodeTest, StopsAtTheFirstAcceptedIteration)
{
    const ldpc_code& code = dvbs2_ldpc_codes[14];
    const Sizes s = SizesOf(code);
    std::mt19937 rng(31);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);

    DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    ASSERT_TRUE(dec);
    std::vector<uint8_t> out(s.k / 8);
    int its = -1;
    const std::vector<int8_t> clean = CleanSoft(frame, s.n);
    EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, clean.data(), 50, 0), 0);
    EXPECT_EQ(its, 0);

    RngPtr noise{mt_rng_init(32)};
    const std::vector<int8_t> soft = AwgnSoft(frame, s.n, 2.0, noise.get());
    struct Spy {
        dvbs2_fec_dec* dec;
        std::vector<int> results;
        static int Run(void* user, uint8_t* bits, int k, int last)
        {
            auto* self = static_cast<Spy*>(user);
            self->results.push_back(bch_check_cb(self->dec, bits, k, last));
            return self->results.back();
        }
    } spy{dec.get(), {}};
    EXPECT_EQ(dvbs2_fec_decode_cb(dec.get(), out.data(), &its, soft.data(), 50, 0, Spy::Run, &spy, 0), 0);
    ASSERT_GT(its, 1);
    ASSERT_EQ(spy.results.size(), static_cast<size_t>(its + 1));
    for (int i = 0; i < its; ++i)
        EXPECT_EQ(spy.results[i], -1) << i;
    EXPECT_EQ(std::memcmp(out.data(), frame.data(), s.k / 8), 0);

    // The default check gives the same on a fresh decoder.
    DecPtr fresh{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    std::vector<uint8_t> out2(s.k / 8);
    int its2 = -1;
    EXPECT_EQ(dvbs2_fec_decode(fresh.get(), out2.data(), &its2, soft.data(), 50, 0), 0);
    EXPECT_EQ(its2, its);
    EXPECT_EQ(out2, out);
}

// Once the last 16 codewords all needed 20 iterations, checks start at iteration
// 16; until then from iteration 0.
TEST(FecDecodeTest, IterationHistoryDelaysTheFirstCheck)
{
    const ldpc_code& code = dvbs2_ldpc_codes[DVBS2_RATE_1_4_SHORT];
    const Sizes s = SizesOf(code);
    std::mt19937 rng(41);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<int8_t> soft = CleanSoft(EncodeRandom(enc.get(), code, rng, 0), s.n);
    DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    ASSERT_TRUE(dec);
    struct Count {
        int calls = 0;
        static int Run(void* user, uint8_t*, int, int last)
        {
            ++static_cast<Count*>(user)->calls;
            return last ? 0 : -1;
        }
    };
    std::vector<uint8_t> out(s.k / 8);
    for (int frame = 0; frame < 17; ++frame) {
        SCOPED_TRACE(frame);
        Count count;
        int its = -1;
        EXPECT_EQ(dvbs2_fec_decode_cb(dec.get(), out.data(), &its, soft.data(), 20, 0, Count::Run, &count, 0), 0);
        EXPECT_EQ(its, 20);
        EXPECT_EQ(count.calls, frame < 16 ? 21 : 5);
    }
    // A short limit still gets its final check.
    Count count;
    int its = -1;
    EXPECT_EQ(dvbs2_fec_decode_cb(dec.get(), out.data(), &its, soft.data(), 3, 0, Count::Run, &count, 0), 0);
    EXPECT_EQ(its, 3);
    EXPECT_EQ(count.calls, 2);
}

// With no iterations allowed the single check is the last and corrects with BCH;
// beyond its capability the result is -1 and out holds the hard decisions.
TEST(FecDecodeTest, ZeroIterationsCorrectWithBch)
{
    const ldpc_code& code = dvbs2_ldpc_codes[6];
    const Sizes s = SizesOf(code);
    std::mt19937 rng(51);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
    DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    ASSERT_TRUE(dec);
    for (int errors : {5, 12, 13}) {
        SCOPED_TRACE(errors);
        std::vector<int8_t> soft = CleanSoft(frame, s.n);
        for (int i = 0; i < errors; ++i)
            soft[1000 + 2011 * i] = static_cast<int8_t>(-soft[1000 + 2011 * i]);
        std::vector<uint8_t> out(s.k / 8);
        int its = -1;
        const int result = dvbs2_fec_decode(dec.get(), out.data(), &its, soft.data(), 0, 0);
        EXPECT_EQ(its, 0);
        if (errors <= 12) {
            EXPECT_EQ(result, errors);
            EXPECT_EQ(std::memcmp(out.data(), frame.data(), s.k / 8), 0);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(count_llr_bit_errors(out.data(), soft.data(), s.k / 8), 0);
        }
    }
}

// Below the threshold, with the BCH check stopping nothing, the frame fails after
// every iteration and out holds the final hard decisions, as the reference layered
// decoder gives them.
TEST(FecDecodeTest, FailedFrameLeavesTheFinalDecisions)
{
    std::mt19937 rng(52);
    RngPtr noise{mt_rng_init(53)};
    EncPtr enc{dvbs2_fec_encode_init_default()};
    for (int index : {3, 14}) {
        const ldpc_code& code = dvbs2_ldpc_codes[index];
        const Sizes s = SizesOf(code);
        SCOPED_TRACE(testing::Message() << "code " << index);
        DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
        DecPtr layered{dvbs2_fec_decode_init(DVBS2_FEC_REF_LAYERED, &code)};
        ASSERT_TRUE(dec && layered);
        const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
        const std::vector<int8_t> soft = AwgnSoft(frame, s.n, CapacityEsN0(s) - 1.0, noise.get());
        std::vector<uint8_t> out(s.k / 8), want(s.k / 8);
        int its = -1, ref_its = -2;
        EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, soft.data(), 10, 0), -1);
        EXPECT_EQ(dvbs2_fec_decode(layered.get(), want.data(), &ref_its, soft.data(), 10, 0), -1);
        EXPECT_EQ(its, 10);
        EXPECT_EQ(ref_its, 10);
        EXPECT_EQ(out, want);
    }
}

// Natural and group-major input of the same word decode alike; extreme and zero
// soft values act as the clamped ones (zero decides 0).
TEST(FecDecodeTest, InputOrderAndClamping)
{
    const ldpc_code& code = dvbs2_ldpc_codes[17];
    const Sizes s = SizesOf(code);
    std::mt19937 rng(61);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
    RngPtr noise{mt_rng_init(62)};
    const std::vector<int8_t> soft = AwgnSoft(frame, s.n, CapacityEsN0(s) + 2.0, noise.get());
    std::vector<int8_t> loud = soft;
    for (auto& v : loud)
        if (std::abs(v) >= 15)
            v = v > 0 ? 127 : -128;

    auto decode = [&](const std::vector<int8_t>& in, int internal, std::vector<uint8_t>& out, int& its) {
        DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
        out.assign(s.k / 8, 0);
        return dvbs2_fec_decode(dec.get(), out.data(), &its, in.data(), 50, internal);
    };
    std::vector<uint8_t> a, b, c;
    int ia = 0, ib = 0, ic = 0;
    const int ra = decode(soft, 0, a, ia);
    EXPECT_EQ(ra, 0);
    EXPECT_GT(ia, 0);
    EXPECT_EQ(decode(ToGroupMajor(soft, s.k, s.q), 1, b, ib), ra);
    EXPECT_EQ(decode(loud, 0, c, ic), ra);
    EXPECT_EQ(ib, ia);
    EXPECT_EQ(ic, ia);
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, a);

    const std::vector<int8_t> zeros(s.n, 0);  // decides the all-zero codeword
    EXPECT_EQ(decode(zeros, 0, a, ia), 0);
    EXPECT_EQ(ia, 0);
    EXPECT_EQ(a, std::vector<uint8_t>(s.k / 8, 0));
}

// Float soft bits in nats are quantised by 31/12 to the integer scale (NaN as 0);
// the float reference takes them as they are.
TEST(FecDecodeTest, FloatInput)
{
    const ldpc_code& code = dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT];
    const Sizes s = SizesOf(code);
    std::mt19937 rng(71);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
    RngPtr noise{mt_rng_init(72)};
    std::vector<float> llr(s.n);
    mt_rng_gauss(noise.get(), llr.data(), s.n);
    std::vector<int8_t> quantised(s.n);
    for (int i = 0; i < s.n; ++i) {
        llr[i] = (GetBit(frame.data(), i) ? -2.2f : 2.2f) + 1.4f * llr[i];
        quantised[i] = static_cast<int8_t>(std::nearbyint(llr[i] * 31.0 / 12.0));
    }
    llr[5] = std::numeric_limits<float>::quiet_NaN();
    quantised[5] = 0;
    llr[6] = -1e30f;
    quantised[6] = -127;

    DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    DecPtr twin{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    std::vector<uint8_t> a(s.k / 8), b(s.k / 8);
    int ia = -1, ib = -2;
    const int ra = dvbs2_fec_decode_float(dec.get(), a.data(), &ia, llr.data(), 50, 0);
    EXPECT_EQ(dvbs2_fec_decode(twin.get(), b.data(), &ib, quantised.data(), 50, 0), ra);
    EXPECT_EQ(ia, ib);
    EXPECT_EQ(a, b);
    EXPECT_GE(ra, 0);
    EXPECT_GT(ia, 1);
    EXPECT_EQ(std::memcmp(a.data(), frame.data(), s.k / 8), 0);

    llr[5] = 0.5f;
    DecPtr fl{dvbs2_fec_decode_init(DVBS2_FEC_REF_FLOAT, &code)};
    ASSERT_TRUE(fl);
    EXPECT_EQ(dvbs2_fec_decode_float(fl.get(), a.data(), &ia, llr.data(), 50, 0), 0);
    EXPECT_GT(ia, 1);
    EXPECT_EQ(std::memcmp(a.data(), frame.data(), s.k / 8), 0);
    EXPECT_EQ(dvbs2_fec_decode_float(fl.get(), b.data(), &ib, ToGroupMajor(llr, s.k, s.q).data(), 50, 1), 0);
    EXPECT_EQ(ib, ia);
}

TEST(FecDecodeTest, CountsSoftBitErrors)
{
    const uint8_t ref[] = {0x80, 0x0F};
    const int8_t soft[16] = {-1, 1, 1, 1, 1, 1, 1, 1, 0, 5, -3, 0, -1, -1, 2, -7};
    EXPECT_EQ(count_llr_bit_errors(ref, soft, 1), 0);
    EXPECT_EQ(count_llr_bit_errors(ref, soft, 2), 2);  // bit 10 set, bit 14 clear
}

// A row over the decoder's limit is refused at creation, by the reference
// builder too; so are rows of a record that the matrix could not hold.
TEST(FecDecodeTest, RefusesRowsOverTheLimit)
{
    std::vector<uint16_t> table;
    for (int i = 0; i < 91; ++i)
        table.push_back(static_cast<uint16_t>(2 * i));  // all in row 0, shifts 0..90
    const ldpc_code wide{table.data(), 91, 2, 3, 0, 1, {{91, 1}}, 0};
    ASSERT_EQ(ldpc_code_check(&wide), 0);
    for (int mode = DVBS2_FEC_SIMD; mode <= DVBS2_FEC_REF_LAYERED; ++mode)
        EXPECT_EQ(DecPtr(dvbs2_fec_decode_init(mode, &wide)), nullptr) << mode;
    ldpc_ref_dec* ref = nullptr;
    EXPECT_EQ(ldpc_ref_init(&ref, &wide, 1), -1);
    EXPECT_EQ(DecPtr(dvbs2_fec_decode_init(4, &dvbs2_ldpc_codes[0])), nullptr);
    EXPECT_EQ(DecPtr(dvbs2_fec_decode_init(-1, &dvbs2_ldpc_codes[0])), nullptr);

    // 84 addresses plus the two parity circulants make 86: still decoded.
    table.resize(84);
    const ldpc_code widest{table.data(), 84, 2, 3, 0, 1, {{84, 1}}, 0};
    DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &widest)};
    ASSERT_TRUE(dec);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    std::mt19937 rng(81);
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), widest, rng, 0);
    std::vector<uint8_t> out(45);
    int its = -1;
    EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, CleanSoft(frame, 1080).data(), 5, 0), 0);
    EXPECT_EQ(std::memcmp(out.data(), frame.data(), 45), 0);
}

// The second-part form: its codeword meets the group-major matrix and decodes in
// every mode from internal-order input.
TEST(FecDecodeTest, SecondParityPartCode)
{
    TwoPartCode two;
    const ldpc_code& code = two.code;
    ASSERT_EQ(ldpc_code_check(&code), 0);
    const Sizes s = SizesOf(code);
    EXPECT_EQ(s.k_bch, 1992);
    std::mt19937 rng(91);
    EncPtr enc{dvbs2_fec_encode_init(1, 1)};
    ASSERT_TRUE(enc);
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);  // group-major regardless
    std::vector<uint8_t> again(frame.begin(), frame.begin() + s.k / 8);
    again.resize(s.n / 8);
    dvbs2_fec_encode(enc.get(), again.data(), &code, 1);
    EXPECT_EQ(again, frame);

    ldpc_ref_dec* raw = nullptr;
    ASSERT_EQ(ldpc_ref_init(&raw, &code, 0), 0);
    RefPtr ref{raw};
    std::vector<uint8_t> bits = Unpack(frame.data(), s.n);
    EXPECT_EQ(ldpc_ref_syndrome(ref.get(), bits.data()), 0);
    bits[s.n - 1] ^= 1;  // a degree-1 parity bit of the second part
    EXPECT_EQ(ldpc_ref_syndrome(ref.get(), bits.data()), 1);

    // Without BCH the caller's K bits are taken whole.
    EncPtr bare{dvbs2_fec_encode_init(0, 1)};
    std::vector<uint8_t> raw_frame(frame.begin(), frame.begin() + s.k / 8);
    raw_frame.resize(s.n / 8);
    raw_frame[s.k / 8 - 1] ^= 0x01;  // inside the BCH parity: kept as given
    dvbs2_fec_encode(bare.get(), raw_frame.data(), &code, 0);
    EXPECT_EQ(raw_frame[s.k / 8 - 1], frame[s.k / 8 - 1] ^ 0x01);
    bits = Unpack(raw_frame.data(), s.n);
    EXPECT_EQ(ldpc_ref_syndrome(ref.get(), bits.data()), 0);

    const std::vector<int8_t> soft = CleanSoft(frame, s.n);
    for (int mode = DVBS2_FEC_SIMD; mode <= DVBS2_FEC_REF_LAYERED; ++mode) {
        SCOPED_TRACE(mode);
        DecPtr dec{dvbs2_fec_decode_init(mode, &code)};
        ASSERT_TRUE(dec);
        std::vector<uint8_t> out(s.k / 8);
        int its = -1;
        EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, soft.data(), 20, 0), 0);
        EXPECT_EQ(its, 0);
        EXPECT_EQ(std::memcmp(out.data(), frame.data(), s.k / 8), 0);
    }
}
