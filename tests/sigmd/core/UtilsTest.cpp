/*
 * Tests the helpers in core/utils.h: aligned memory, CPU flag selection, 64-bit fractions, sample
 * conversion, vector kernels, bit strings, small ring records and the assertion macro. Expected
 * values are either worked out by hand or come from a slow, simple model that runs beside the fast
 * routine. The CPU flags are process-wide state that picks the conversion path, so tests that
 * change them hold a CpuFlagsGuard and set the word again right before each call they compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/utils.h"
#include "support/CpuFlagsGuard.h"

using kvtest::CpuFlagsGuard;

TEST(SigmdMemoryTest, BlocksAreAlignedAndKeepTheRawPointerInFront)
{
    // Size 0 must still yield a real block, and 63, 64 and 4097 sit around the 64-byte alignment
    // step.
    for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{4097}}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(sigmd_malloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        void* raw;
        // The pointer-sized bytes just before the block hold the address of the underlying
        // allocation. The two range checks below require room for that pointer and at most 63
        // further bytes of padding.
        std::memcpy(&raw, p - sizeof(void*), sizeof raw);
        EXPECT_GE(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(raw) + sizeof(void*));
        EXPECT_LT(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(raw) + 64 + sizeof(void*));
        std::memset(p, 0xA5, size);  // the whole block is usable (ASan checks it)
        sigmd_free(p);
    }
    sigmd_free(nullptr);
    // Adding the alignment padding to a size this large would wrap around to a small number, so
    // the request has to fail instead of returning a tiny block.
    EXPECT_EQ(sigmd_malloc(SIZE_MAX - 8), nullptr);
}

TEST(SigmdMemoryTest, ZeroedBlocksCopiesAndFreep)
{
    auto* z = static_cast<unsigned char*>(sigmd_mallocz(100));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(z[i], 0);
    // Takes the address of the pointer, so it can null the caller's variable as well as free the
    // block.
    sigmd_freep(&z);
    EXPECT_EQ(z, nullptr);

    char* s = sigmd_strdup("rate");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "rate");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 64, 0u);
    const uint8_t bytes[3] = {1, 2, 3};
    auto* d = static_cast<uint8_t*>(sigmd_memdup(bytes, 3));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(d, bytes, 3), 0);
    sigmd_free(s);
    sigmd_free(d);
}

TEST(SigmdCpuFlagsTest, DetectionAndForcedSets)
{
    CpuFlagsGuard guard;
    uint32_t f = sigmd_get_cpu_flags();
    EXPECT_NE(f & SIGMD_CPU_DETECTED, 0u);
#if defined(__x86_64__)
    EXPECT_EQ(f & (SIGMD_CPU_SSE | SIGMD_CPU_SSE2), SIGMD_CPU_SSE | SIGMD_CPU_SSE2);  // x86-64 baseline
#endif
    const uint32_t sse2 = SIGMD_CPU_DETECTED | SIGMD_CPU_SSE | SIGMD_CPU_SSE2;
    const uint32_t ssse3 = sse2 | SIGMD_CPU_SSSE3, avx2 = ssse3 | SIGMD_CPU_AVX2;
    // Order matters here: the three rejected names come after avx2 and must leave the avx2 word in
    // force. Matching is exact, so a trailing space is refused.
    const struct { const char* name; int rc; uint32_t word; } cases[] = {
        {"sse2", 0, sse2}, {"ssse3", 0, ssse3}, {"avx2", 0, avx2},
        {"sse", -1, avx2}, {"avx2 ", -1, avx2}, {"", -1, avx2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sigmd_set_cpu_flags(c.name), c.rc);
        EXPECT_EQ(sigmd_get_cpu_flags(), c.word);
    }
}

TEST(Frac64Test, MatchesPythonFractions)
{
    struct Case {
        const char* op;
        int64_t xn, xd, yn, yd, n, d;
        int status;
    };
    static const Case cases[] = {
#include "support/frac64_cases.inc"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.xn) + "/" + std::to_string(c.xd) + " " +
                     std::to_string(c.yn) + "/" + std::to_string(c.yd));
        // For mul_int and div_int the plain integer operand travels in yn. The result is compared
        // for failing statuses too, so the case table also fixes what r holds then.
        frac64 x{c.xn, c.xd}, y{c.yn, c.yd}, r{};
        int st = -1;
        std::string op = c.op;
        if (op == "mul")
            st = frac64_mul(&r, &x, &y);
        else if (op == "div")
            st = frac64_div(&r, &x, &y);
        else if (op == "add")
            st = frac64_add(&r, &x, &y);
        else if (op == "mul_int")
            st = frac64_mul_int(&r, &x, c.yn);
        else if (op == "div_int")
            st = frac64_div_int(&r, &x, c.yn);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(r.num, c.n);
        EXPECT_EQ(r.den, c.d);
        // the same result when the output aliases the input
        frac64 a = x;
        // Here a is both output and first operand. A routine that stored the numerator before it
        // had finished reading its input would give a different fraction.
        if (op == "mul")
            frac64_mul(&a, &a, &y);
        else if (op == "add")
            frac64_add(&a, &a, &y);
        else if (op == "div")
            frac64_div(&a, &a, &y);
        else
            a = r;
        EXPECT_EQ(a.num, c.n);
        EXPECT_EQ(a.den, c.d);
    }
}

TEST(Frac64Test, GcdReduceAndWideProducts)
{
    EXPECT_EQ(sigmd_gcd(12, 18), 6);
    EXPECT_EQ(sigmd_gcd(7, 0), 7);
    EXPECT_EQ(sigmd_gcd64(64000000, 7), 1);
    // The result can be negative. INT64_MIN % -1 overflows in C++ and raises a hardware exception
    // on x86, so this pair needs its own handling.
    EXPECT_EQ(sigmd_gcd64(INT64_MIN, -1), -1);  // no trap on the one overflowing remainder

    // A zero denominator is left as it is: 6/0 stays 6/0 and is not reduced to 1/0.
    frac64 f{6, 0};
    frac64_reduce(&f);
    EXPECT_EQ(f.num, 6);
    EXPECT_EQ(f.den, 0);
    f = {128000000, 14};
    frac64_reduce(&f);
    EXPECT_EQ(f.num, 64000000);
    EXPECT_EQ(f.den, 7);

#if defined(__SIZEOF_INT128__)
    EXPECT_TRUE(u64_mul_128(UINT64_MAX, UINT64_MAX) == (sigmd_uint128(UINT64_MAX) * UINT64_MAX));
    // The signed product must extend the sign into the high half; the next line checks that two
    // negatives give a small positive value.
    EXPECT_TRUE(s64_mul_128(INT64_MIN, 3) == sigmd_int128(INT64_MIN) * 3);
    EXPECT_TRUE(s64_mul_128(-5, -7) == 35);
#endif
}

TEST(SampleConversionTest, RoundsToEvenAndSaturates)
{
    // Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. 0.49999997 would become 1 if
    // rounding were done by adding 0.5 in float and truncating. 3e9 and infinity do not fit a
    // 32-bit integer, so they must be limited before or during the conversion, or they could come
    // out with the wrong sign.
    const float in[] = {2.5f, -2.5f, 3.5f, 40000.0f, -40000.0f, 0.49999997f, 32767.4f, -32768.6f,
                        3e9f, -3e9f, std::numeric_limits<float>::infinity(), 1.5f};
    const int16_t want[] = {2, -2, 4, 32767, -32768, 0, 32767, -32768, 32767, -32768, 32767, 2};
    int16_t out[12];
    float_to_s16(out, in, 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], want[i]) << in[i];

    float back[3];
    const int16_t s[] = {-32768, 0, 32767};
    s16_to_float(back, s, 3);
    // The conversion keeps the integer scale; nothing is normalised to the range -1 to 1.
    EXPECT_EQ(back[0], -32768.0f);
    EXPECT_EQ(back[2], 32767.0f);

    int16_t acc[4] = {32000, -32000, 10, -10};
    const float add[4] = {1000.0f, -1000.0f, 2.5f, 40000.0f};
    // The count is in pairs, so 2 covers all four values.
    s16_add_float_sat(acc, 2, add);
    EXPECT_EQ(acc[0], 32767);
    EXPECT_EQ(acc[1], -32768);
    EXPECT_EQ(acc[2], 12);
    // The float is saturated to 32767 before the addition, so -10 + 32767 = 32757. Saturating only
    // the final sum of 39990 would give 32767.
    EXPECT_EQ(acc[3], 32757);
}

// Every path of the converters gives the plain result, over lengths that reach
// the head and tail loops and over unaligned destinations.
TEST(SampleConversionTest, EveryPathMatchesThePlainKernel)
{
    CpuFlagsGuard guard;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-40000.0f, 40000.0f);
    std::vector<float> src(1100);
    for (auto& v : src)
        v = std::round(dist(gen) * 2) / 2;  // many exact ties
    // Setting the top bit flips the sign of a float, so this pattern negates lanes 1 and 2 of
    // every four values.
    const uint32_t mask[4] = {0, 0x80000000u, 0x80000000u, 0};

    for (uint32_t word : {0u, uint32_t{SIGMD_CPU_SET_SSE2}}) {
        for (int n : {0, 1, 7, 8, 9, 1023}) {
            for (int offset : {0, 1, 2, 3}) {
                SCOPED_TRACE(testing::Message() << "flags " << word << " n " << n << " offset " << offset);
                // The arrays start on a 16-byte boundary, so an offset of 1 to 3 samples puts the
                // output 2, 4 or 6 bytes past it.
                alignas(16) int16_t ref[1100 + 8], got[1100 + 8];
                sigmd_set_cpu_flags_word(0);
                float_to_s16(ref + offset, src.data(), n);
                sigmd_set_cpu_flags_word(word);
                float_to_s16(got + offset, src.data(), n);
                ASSERT_EQ(std::memcmp(ref + offset, got + offset, n * sizeof(int16_t)), 0);

                // Each count unit of the xor variant consumes four floats: n = 1023 gives 255
                // units, or 1020 values.
                int pairs = n / 4;
                sigmd_set_cpu_flags_word(0);
                float_to_s16_xor(ref + offset, src.data(), pairs, mask);
                sigmd_set_cpu_flags_word(word);
                float_to_s16_xor(got + offset, src.data(), pairs, mask);
                ASSERT_EQ(std::memcmp(ref + offset, got + offset, 4 * pairs * sizeof(int16_t)), 0);
                if (pairs > 0) {  // lane 1 is negated by the mask
                    float neg = -src[1];
                    int16_t one;
                    float_to_s16(&one, &neg, 1);
                    EXPECT_EQ(got[offset + 1], one);
                }
            }
        }
    }
}

// Complex samples from unaligned bytes: one non-finite part clears both, the rest keep
// their bits (-0, denormals, the largest float), in the paired steps and the last one.
TEST(SampleConversionTest, CopyFiniteClearsSamplesWithANonFinitePart)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max(), tiny = std::numeric_limits<float>::denorm_min();
    const float in[][2] = {{1.5f, -2.0f}, {nan, 1.0f}, {-0.0f, tiny}, {3.0f, inf}, {big, -big}, {-inf, nan}, {0.25f, 7.0f}};
    const bool keep[] = {true, false, true, false, true, false, true};
    constexpr int kCount = 7;
    for (int n : {0, 1, 2, 3, kCount}) {
        SCOPED_TRACE(n);
        uint8_t bytes[1 + sizeof in];
        std::memcpy(bytes + 1, in, sizeof in);
        float out[2 * kCount + 1];
        // The fill value shows up later at out[2 * n] if a paired step writes beyond the requested
        // samples.
        std::fill(std::begin(out), std::end(out), 9.0f);
        cf32_copy_finite(out, bytes + 1, n);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 2; ++k) {
                const float want = keep[i] ? in[i][k] : 0.0f;
                // Comparing bytes tells -0 from +0, which == would treat as equal.
                EXPECT_EQ(std::memcmp(&out[2 * i + k], &want, sizeof want), 0) << i << " " << k;
            }
        EXPECT_EQ(out[2 * n], 9.0f);  // nothing past the count
    }
}

TEST(VectorKernelTest, MatchScalarDefinitions)
{
    const float a[6] = {1, -2, 3, 0.5f, -4, 8}, b[6] = {0.25f, 2, -1, 4, 2, -3};
    float out[6];
    vec_add_f32(out, 6, a, b);
    EXPECT_FLOAT_EQ(out[1], 0.0f);
    vec_scale_f32(out, 6, a, -2.0f);
    EXPECT_FLOAT_EQ(out[5], -16.0f);
    vec_axpy_f32(out, 6, a, b, 3.0f);
    // The factor applies to the second input: 0.5 + 3 * 4 = 12.5.
    EXPECT_FLOAT_EQ(out[3], 12.5f);
    vec_mix_f32(out, 6, a, b, 0.5f, 2.0f);
    // Each input has its own factor: 0.5 * 3 + 2 * -1 = -0.5.
    EXPECT_FLOAT_EQ(out[2], -0.5f);
    vec_cmul_const(out, 3, a, 0.0f, 1.0f);  // times j
    // The values are interleaved real and imaginary parts, so the first sample is 1 - 2j, and
    // times j it becomes 2 + 1j.
    EXPECT_FLOAT_EQ(out[0], 2.0f);
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    vec_cmul(out, 3, a, b);
    std::complex<float> want = std::complex<float>(-4, 8) * std::complex<float>(2, -3);
    EXPECT_FLOAT_EQ(out[4], want.real());
    EXPECT_FLOAT_EQ(out[5], want.imag());
}

TEST(VectorKernelTest, FrequencyShiftIsPhaseContinuousAcrossCalls)
{
    const int total = 1001;
    const float w = 0.3f;
    std::vector<float> in(2 * total), out(2 * total);
    for (int k = 0; k < total; ++k) {
        in[2 * k] = std::cos(0.01f * k);
        in[2 * k + 1] = std::sin(0.02f * k);
    }
    // Each call reads this rotation for its first sample and writes back the one for the sample
    // after its last, which is what joins the pieces without a phase jump.
    float phasor[2] = {0.6f, 0.8f};
    // odd and even call lengths
    int done = 0;
    for (int len : {1, 2, 7, 500, total - 510}) {
        vec_freq_shift(out.data() + 2 * done, in.data() + 2 * done, len, w, phasor);
        done += len;
    }
    ASSERT_EQ(done, total);
    for (int k = 0; k < total; ++k) {
        std::complex<double> x(in[2 * k], in[2 * k + 1]);
        // Sample k is rotated by the starting phasor and then by k * w, so sample 0 sees the
        // starting phasor alone. The model works in double from the absolute index, so errors the
        // float code accumulates are not repeated here.
        std::complex<double> want = x * std::complex<double>(0.6, 0.8) * std::polar(1.0, double(w) * k);
        ASSERT_NEAR(out[2 * k], want.real(), 2e-4) << k;
        ASSERT_NEAR(out[2 * k + 1], want.imag(), 2e-4) << k;
    }
    std::complex<double> p_end = std::complex<double>(0.6, 0.8) * std::polar(1.0, double(w) * total);
    EXPECT_NEAR(phasor[0], p_end.real(), 1e-4);
    EXPECT_NEAR(phasor[1], p_end.imag(), 1e-4);
    // The length has to stay at 1, because any drift would scale the samples of later calls.
    EXPECT_NEAR(std::hypot(phasor[0], phasor[1]), 1.0, 1e-6);
}

TEST(BitStringTest, ReadWriteCopyZeroCount)
{
    const uint8_t ab_cd[2] = {0xAB, 0xCD};
    int pos = 4;
    // Bits count from the most significant end of the first byte, so skipping 4 bits of AB CD
    // leaves BCD. The position moves on by the number of bits read.
    EXPECT_EQ(get_bits(ab_cd, &pos, 12), 0xBCDu);
    EXPECT_EQ(pos, 16);
    const uint8_t five[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    pos = 4;
    EXPECT_EQ(get_bits(five, &pos, 32), 0x23456789u);  // spans five bytes
    pos = 0;
    EXPECT_EQ(get_bits(five, &pos, 1), 0u);

    uint8_t buf[4] = {0x80, 0, 0, 0};
    pos = 0;
    // Writing 001 at position 0 sets only bit 2, so 0x80 becomes 0xA0. A buffer must therefore be
    // zero where new fields are to be written.
    put_bits(buf, &pos, 3, 0x1);  // bit 0 already 1: only set, never cleared
    EXPECT_EQ(buf[0], 0xA0);
    EXPECT_EQ(pos, 3);
    put_bits(buf, &pos, 9, 0x1FF);
    EXPECT_EQ(buf[0], 0xBF);
    EXPECT_EQ(buf[1], 0xF0);
    EXPECT_EQ(pos, 12);

    uint8_t dst[3] = {0xFF, 0x00, 0xFF};
    bit_copy(dst, ab_cd, 5, 0, 8);  // 0xAB into bits 5..12
    EXPECT_EQ(dst[0], 0xFD);        // 11111 101
    EXPECT_EQ(dst[1], 0x58);        // 01011 000
    EXPECT_EQ(dst[2], 0xFF);
    bit_copy(dst, ab_cd, 0, 0, 0);
    EXPECT_EQ(dst[0], 0xFD);
    uint8_t whole[2] = {0, 0};
    bit_copy(whole, ab_cd, 0, 0, 16);
    EXPECT_EQ(whole[1], 0xCD);

    uint8_t z[3] = {0xFF, 0xFF, 0xFF};
    // Clears bits 3 to 16: the low five of the first byte, the whole second byte and the top bit
    // of the third.
    bit_zero(z, 3, 14);
    EXPECT_EQ(z[0], 0xE0);
    EXPECT_EQ(z[1], 0x00);
    EXPECT_EQ(z[2], 0x7F);
    bit_zero(z, 0, 0);
    EXPECT_EQ(z[0], 0xE0);

    const uint8_t e0 = 0xE0;
    EXPECT_EQ(bit_count(&e0, 3), 3);
    EXPECT_EQ(bit_count(&e0, 0), 0);
    EXPECT_EQ(bit_count(five, 36), 2 + 3 + 4 + 4 + 2);  // 0x12 0x34 0x56 0x78 then 1001b of 0x9A

    uint8_t x[2];
    bytes_xor(x, ab_cd, five, 2);
    EXPECT_EQ(x[0], 0xAB ^ 0x12);
    EXPECT_EQ(x[1], 0xCD ^ 0x34);
}

TEST(BitStringTest, CopyMatchesBitModelAtEveryOffsetPair)
{
    // Every pair of bit offsets with lengths around the byte steps; the bits
    // around the copied range must stay as they were.
    std::mt19937 rng(5);
    std::vector<uint8_t> src(48), dst(48);
    for (int so = 0; so < 8; ++so)
        for (int dof = 0; dof < 8; ++dof)
            for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 200}) {
                for (auto& b : src)
                    b = static_cast<uint8_t>(rng());
                for (auto& b : dst)
                    b = static_cast<uint8_t>(rng());
                const std::vector<uint8_t> before = dst;
                // The extra 8 and 16 bits keep whole bytes in front of both ranges, so a write
                // before the start of the destination range shows up as a changed bit.
                bit_copy(dst.data(), src.data(), 8 + dof, 16 + so, n);
                for (int i = 0; i < 8 * static_cast<int>(dst.size()); ++i) {
                    // Index relative to the copied range. Inside 0 to n - 1 the bit must equal the
                    // matching source bit, elsewhere the old destination bit. Bit i lives in byte
                    // i >> 3 at shift 7 - (i & 7): bit 10 is in byte 1 at shift 5.
                    const int rel = i - (8 + dof);
                    const int want = rel >= 0 && rel < n ? (src[(16 + so + rel) >> 3] >> (7 - ((16 + so + rel) & 7))) & 1
                                                         : (before[i >> 3] >> (7 - (i & 7))) & 1;
                    ASSERT_EQ((dst[i >> 3] >> (7 - (i & 7))) & 1, want) << so << " " << dof << " " << n << " bit " << i;
                }
            }
}

TEST(SmallRecordTest, RingsStartZeroedAndMovingSumReset)
{
    ififo ring;
    // Nonzero values first, so the check below proves that init clears these fields.
    ring.w0 = ring.w1 = ring.w2 = 99;
    ASSERT_EQ(ififo_init(&ring, 16), 0);
    EXPECT_EQ(ring.size, 16);
    EXPECT_EQ(ring.w0 + ring.w1 + ring.w2, 0);
    ififo_end(&ring);
    EXPECT_EQ(ring.slots, nullptr);

    moving_sum ms;
    ASSERT_EQ(moving_sum_init(&ms, 4), 0);
    EXPECT_EQ(ms.sum, 0.0);
    for (int i = 0; i < 4; ++i)
        ms.slots[i] = 0.1f * (i + 1);
    // The sum is deliberately wrong. The reset must rebuild it from all four slots, 0.1 + 0.2 +
    // 0.3 + 0.4 = 1.0, even though fill is 3, and clear the counter while leaving pos and fill
    // alone.
    ms.pos = 2, ms.fill = 3, ms.counter = 17, ms.sum = 123;
    moving_sum_reset(&ms);
    EXPECT_NEAR(ms.sum, 1.0, 1e-6);
    EXPECT_EQ(ms.counter, 0);
    EXPECT_EQ(ms.pos, 2);
    EXPECT_EQ(ms.fill, 3);
    moving_sum_end(&ms);
    EXPECT_EQ(ms.slots, nullptr);
}

// The byte table must advance a 23-bit register exactly as eight single steps do.
TEST(SmallRecordTest, Lfsr23ByteTableMatchesBitSteps)
{
    uint16_t table[256];
    lfsr23_byte_table(table);
    EXPECT_EQ(table[1], 0x21);  // x^23 = x^5 + 1
    std::mt19937 gen(3);
    for (int i = 0; i < 2000; ++i) {
        uint32_t reg = gen() & 0x7FFFFF;
        uint32_t slow = reg;
        for (int b = 0; b < 8; ++b) {
            slow <<= 1;
            // Bit 23 is the one just shifted out of the register. The xor removes it and folds it
            // back into bits 5 and 0.
            if (slow & 0x800000)
                slow ^= 0x800021;
        }
        // The top eight bits, reg >> 15, are the ones eight shifts push out. The table holds their
        // combined feedback, which is xored onto the remaining bits moved up by eight.
        uint32_t fast = ((reg << 8) & 0x7FFFFF) ^ table[reg >> 15];
        ASSERT_EQ(fast, slow) << reg;
    }
    // The highest bit pushed out stands for x^30 = x^12 + x^7, so no entry needs a bit above 12
    // and 16-bit storage is enough.
    for (int i = 0; i < 256; ++i)
        EXPECT_LT(table[i], 1 << 13);
}

TEST(SigmdAssertDeathTest, ReportsExpressionFileAndFunction)
{
    // The statement runs in a child process, so its abort does not stop the test program. TestBody
    // is the function that the TEST macro generates, and the plus is escaped because the text is a
    // regular expression.
    EXPECT_DEATH(sigmd_assert(1 + 1 == 3), "UtilsTest.cpp:[0-9]+: .*TestBody.*: Assertion `1 \\+ 1 == 3' failed");
}
