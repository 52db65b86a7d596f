// Every code of the list through the encoder, the matrix builder and the decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/LdpcTestUtil.h"
#include "fec/bch.h"

using namespace ldpctest;

namespace {

// The parameter is an index into the code list. It also goes into the random seeds, so a code gets
// the same data on every run, whichever other codes are tested.
class S2CodeTest : public ::testing::TestWithParam<int> {
protected:
    const ldpc_code& Code() const { return dvbs2_ldpc_codes[GetParam()]; }
};

// Names a case after its list index, such as code14, so that one code can be picked with a test
// filter.
std::string CodeName(const testing::TestParamInfo<int>& info)
{
    return "code" + std::to_string(info.param);
}

}  // namespace

// The codeword satisfies every check of the matrix built from the same table (in
// the parity order it was written in), its first K bits are a BCH codeword, and
// it decodes back from noiseless soft bits in all four modes.
TEST_P(S2CodeTest, CodewordMeetsTheMatrixAndDecodesInEveryMode)
{
    const ldpc_code& code = Code();
    const Sizes s = SizesOf(code);
    std::mt19937 rng(100 + GetParam());
    EncPtr enc{dvbs2_fec_encode_init_default()};
    ASSERT_TRUE(enc);
    std::vector<uint8_t> natural(s.n / 8);
    for (int i = 0; i < s.k / 8; ++i)
        natural[i] = static_cast<uint8_t>(rng());
    // Copied before encoding, because the encoder works in place and both parity orders must start
    // from the same information bytes.
    std::vector<uint8_t> interleaved = natural;
    dvbs2_fec_encode(enc.get(), natural.data(), &code, 0);
    dvbs2_fec_encode(enc.get(), interleaved.data(), &code, 1);

    // The code is linear, so all-zero information must give all-zero BCH and LDPC parity.
    std::vector<uint8_t> zero(s.n / 8, 0);
    dvbs2_fec_encode(enc.get(), zero.data(), &code, 0);
    EXPECT_EQ(zero, std::vector<uint8_t>(s.n / 8, 0)) << "a zero information part gives a zero codeword";

    const s2_bch_code& b = s2_bch_codes[code.bch_code];
    sigmd::COwned<bch_dec, &bch_dec_end> bch{bch_dec_init(b.m, b.prim_poly, b.t)};
    ASSERT_TRUE(bch);
    // Covers the first K bits, the message with its BCH parity; the LDPC parity after them plays
    // no part.
    EXPECT_EQ(bch_decode(bch.get(), natural.data(), s.k, 0), 0);
    EXPECT_EQ(std::memcmp(natural.data(), interleaved.data(), s.k / 8), 0);

    // A group of 360 bits takes 45 bytes. Interleaving the natural parity separately must give
    // what the encoder wrote in group-major order, while the information bytes are the same in
    // both.
    std::vector<uint8_t> expected_parity(s.q * 45);
    ldpc_parity_interleave(expected_parity.data(), natural.data() + s.k / 8, s.q);
    EXPECT_EQ(std::memcmp(expected_parity.data(), interleaved.data() + s.k / 8, s.q * 45), 0);

    for (int group_major : {0, 1}) {
        SCOPED_TRACE(group_major ? "group-major" : "natural");
        ldpc_ref_dec* raw = nullptr;
        // The matrix is built in the same parity order as the word tested against it; a mismatch
        // would break checks even for a good codeword.
        ASSERT_EQ(ldpc_ref_init(&raw, &code, group_major), 0);
        RefPtr ref{raw};
        EXPECT_EQ(ref->n, s.n);
        EXPECT_EQ(ref->K, s.k);
        std::vector<uint8_t> bits = Unpack((group_major ? interleaved : natural).data(), s.n);
        EXPECT_EQ(ldpc_ref_syndrome(ref.get(), bits.data()), 0);
        bits[s.k + 7] ^= 1;  // a parity bit sits in two checks (one, for the first)
        EXPECT_GT(ldpc_ref_syndrome(ref.get(), bits.data()), 0);
    }

    const std::vector<int8_t> soft = CleanSoft(natural, s.n);
    for (int mode = DVBS2_FEC_SIMD; mode <= DVBS2_FEC_REF_LAYERED; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        DecPtr dec{dvbs2_fec_decode_init(mode, &code)};
        ASSERT_TRUE(dec);
        // Filled with a pattern so that bytes the decoder never wrote are unlikely to pass the
        // comparison.
        std::vector<uint8_t> out(s.k / 8, 0xAA);
        int its = -1;
        EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, soft.data(), 50, 0), 0);
        // Zero iterations means the word was accepted by the check that comes before the first
        // one.
        EXPECT_EQ(its, 0);
        EXPECT_EQ(std::memcmp(out.data(), natural.data(), s.k / 8), 0);
    }
    DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
    ASSERT_TRUE(dec);
    // The final argument of the decode call must say 1 for this input. The expected output is
    // still the natural word, as only parity is reordered.
    const std::vector<int8_t> soft_gm = CleanSoft(interleaved, s.n);
    std::vector<uint8_t> out(s.k / 8);
    int its = -1;
    EXPECT_EQ(dvbs2_fec_decode(dec.get(), out.data(), &its, soft_gm.data(), 50, 1), 0);
    EXPECT_EQ(its, 0);
    EXPECT_EQ(std::memcmp(out.data(), natural.data(), s.k / 8), 0);
}

// Each kernel set the processor has decodes a noisy word exactly as the portable
// kernels do: the same full-word hard decisions after every iteration.
TEST_P(S2CodeTest, SimdKernelsMatchThePortableOnes)
{
    const ldpc_code& code = Code();
    const Sizes s = SizesOf(code);
    std::mt19937 rng(200 + GetParam());
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 1);
    // Near the QPSK capacity limit of the rate: far from clean, many decisions move.
    const double rate = static_cast<double>(s.k) / s.n;
    RngPtr noise{mt_rng_init(300 + GetParam())};
    // At rate 1/2 this is 10 * log10(2 - 1) = 0 dB, and at rate 3/4 about 2.6 dB, so each code
    // gets noise to suit its rate.
    const std::vector<int8_t> soft = AwgnSoft(frame, s.n, 10 * std::log10(std::pow(2.0, 2 * rate) - 1), noise.get());

    // Keeps a copy of the hard decisions from every check and refuses them all, so the decoder
    // cannot stop early and uses its full three iterations.
    struct Record {
        std::vector<std::vector<uint8_t>> words;
        static int Run(void* user, uint8_t* bits, int, int)
        {
            auto* self = static_cast<std::pair<Record*, int>*>(user);
            // Copies all n bits, so differences in the parity part show up too, although out holds
            // only the first K. The length travels in the pair next to the record.
            self->first->words.emplace_back(bits, bits + self->second / 8);
            return -1;
        }
    };
    auto run = [&](uint32_t flags, Record& rec, std::vector<uint8_t>& out, int& its) {
        // Set before the decoder is created, so that its choice of kernels follows these flags; 0
        // leaves the portable ones.
        sigmd_set_cpu_flags_word(flags);
        DecPtr dec{dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &code)};
        ASSERT_TRUE(dec);
        std::pair<Record*, int> user{&rec, s.n};
        out.assign(s.k / 8, 0);
        EXPECT_EQ(dvbs2_fec_decode_cb(dec.get(), out.data(), &its, soft.data(), 3, 1, Record::Run, &user, 1), -1);
    };

    // Must exist before the first run overwrites the flags word, since Has is asked later what the
    // processor itself supports.
    const CpuFlagsGuard guard;
    Record want;
    std::vector<uint8_t> want_out;
    int want_its = 0;
    run(0, want, want_out, want_its);
    // One check before the first iteration and one after each of the three. Fatal, as words[3] is
    // read next.
    ASSERT_EQ(want.words.size(), 4u);
    // If no decision changed, kernels that did nothing would match as well.
    ASSERT_NE(want.words[0], want.words[3]) << "the iterations should move decisions";
    std::string missing;
    for (const Path& path : SimdPaths()) {
        // Running kernels the processor lacks would crash the test, so their names are collected
        // and the remaining paths still run.
        if (!guard.Has(path.flags)) {
            missing += std::string(missing.empty() ? "" : ", ") + path.name;
            continue;
        }
        SCOPED_TRACE(path.name);
        Record got;
        std::vector<uint8_t> out;
        int its = 0;
        run(path.flags, got, out, its);
        EXPECT_EQ(its, want_its);
        EXPECT_EQ(out, want_out);
        ASSERT_EQ(got.words.size(), want.words.size());
        for (size_t i = 0; i < got.words.size(); ++i)
            EXPECT_TRUE(got.words[i] == want.words[i]) << "hard decisions differ after iteration " << i;
    }
    // Comes last so that the available kernels have been compared by then; the skip only reports
    // what was left out.
    if (!missing.empty())
        GTEST_SKIP() << "the " << missing << " kernels were not run: this processor lacks them";
}

// Range excludes its end, so the indexes run from 0 to DVBS2_LDPC_CODE_COUNT - 1 and a code added
// to the list is tested without a change here.
INSTANTIATE_TEST_SUITE_P(AllCodes, S2CodeTest, ::testing::Range(0, DVBS2_LDPC_CODE_COUNT), CodeName);
