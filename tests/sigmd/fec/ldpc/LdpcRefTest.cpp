/*
 * Exercises the sparse parity-check matrix and the reference LDPC decoders built on it. Most
 * decoder checks use a hand-written (7, 4) Hamming code, small enough to follow on paper; the last
 * test takes a real rate 1/2 short code through encoder, noise and decoders. A matrix is
 * initialised, filled entry by entry and handed to ldpc_ref_create, while ldpc_ref_init makes a
 * decoder straight from a code record. The decoders read soft values, positive for bit 0, and
 * write one byte per bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/LdpcTestUtil.h"

using namespace ldpctest;

namespace {

using Matrix = sigmd::CRecord<ldpc_matrix, &ldpc_matrix_free>;

// Copies the row lists out for comparison. Unsorted they show the order of insertion; sorted they
// compare as sets, which is what a transposed matrix needs.
std::vector<std::vector<int>> Rows(const ldpc_matrix& m, bool sorted)
{
    std::vector<std::vector<int>> rows(m.rows);
    for (int r = 0; r < m.rows; ++r) {
        rows[r].assign(m.row[r], m.row[r] + m.row_len[r]);
        if (sorted)
            std::sort(rows[r].begin(), rows[r].end());
    }
    return rows;
}

// The (7, 4) Hamming code: c4 = c0 ^ c1 ^ c2, c5 = c0 ^ c1 ^ c3, c6 = c0 ^ c2 ^ c3.
void BuildHamming(ldpc_matrix* m)
{
    // The ASSERT macros return without a value, so this helper has to be void and fills the
    // caller's matrix through the pointer.
    ASSERT_EQ(ldpc_matrix_init(m, 3, 7), 0);
    // Row r holds three message columns and its own parity column 4 + r, so row 1 is the check c0
    // ^ c1 ^ c3 ^ c5 = 0.
    const int rows[3][4] = {{0, 1, 2, 4}, {0, 1, 3, 5}, {0, 2, 3, 6}};
    for (int r = 0; r < 3; ++r)
        for (int c : rows[r])
            ASSERT_EQ(ldpc_matrix_add(m, r, c), 0);
}

}  // namespace

TEST(LdpcMatrixTest, BuildsTransposesAndRefusesOutsideEntries)
{
    Matrix m;
    BuildHamming(m.get());
    EXPECT_EQ(ldpc_matrix_add(m.get(), 0, 2), 0);  // already there
    // A duplicate reports success like a new entry; only the unchanged length shows that nothing
    // was stored.
    EXPECT_EQ(m->row_len[0], 4);
    // Valid rows are 0 to 2 and valid columns 0 to 6, so 3 and 7 are the first indexes past each
    // end.
    EXPECT_EQ(ldpc_matrix_add(m.get(), 3, 0), -1);
    EXPECT_EQ(ldpc_matrix_add(m.get(), 0, 7), -1);
    EXPECT_EQ(ldpc_matrix_add(m.get(), -1, 0), -1);
    // Rows keep growing past their first allocations, in the order added.
    for (int c = 6; c >= 5; --c)
        EXPECT_EQ(ldpc_matrix_add(m.get(), 0, c), 0);
    EXPECT_EQ(Rows(*m, false)[0], (std::vector<int>{0, 1, 2, 4, 6, 5}));

    Matrix t, tt;
    ASSERT_EQ(ldpc_matrix_transpose(t.get(), m.get()), 0);
    EXPECT_EQ(t->rows, 7);
    EXPECT_EQ(t->cols, 3);
    EXPECT_EQ(Rows(*t, true)[0], (std::vector<int>{0, 1, 2}));
    // Column 6 was in row 2 from the start and joined row 0 in the loop above.
    EXPECT_EQ(Rows(*t, true)[6], (std::vector<int>{0, 2}));
    ASSERT_EQ(ldpc_matrix_transpose(tt.get(), t.get()), 0);
    EXPECT_EQ(Rows(*tt, true), Rows(*m, true));
    // Freeing leaves an empty record with a null row pointer, so the same record can be passed to
    // init again.
    ldpc_matrix_free(m.get());
    EXPECT_EQ(m->rows, 0);
    EXPECT_EQ(m->row, nullptr);
    EXPECT_EQ(ldpc_matrix_init(m.get(), -1, 3), -1);
}

TEST(LdpcMatrixTest, DumpPrintsOneLinePerRow)
{
    Matrix m;
    ASSERT_EQ(ldpc_matrix_init(m.get(), 2, 12), 0);
    ASSERT_EQ(ldpc_matrix_add(m.get(), 0, 3), 0);
    ASSERT_EQ(ldpc_matrix_add(m.get(), 0, 7), 0);
    ASSERT_EQ(ldpc_matrix_add(m.get(), 1, 11), 0);
    testing::internal::CaptureStdout();
    ldpc_matrix_dump(m.get());
    // The index takes five places, the row length two inside the brackets and each column six.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "    0: [ 2]     3     7\n    1: [ 1]    11\n");
}

TEST(LdpcRefTest, CreationTablesAndRefusals)
{
    Matrix m;
    BuildHamming(m.get());
    RefPtr dec{ldpc_ref_create(m.get())};
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->n, 7);
    // K is columns minus rows, 7 - 3 = 4, and the entries are three rows of four. Built from a
    // plain matrix, each row is a layer of its own.
    EXPECT_EQ(dec->K, 4);
    EXPECT_EQ(dec->entries, 12);
    EXPECT_EQ(dec->layer_rows, 1);
    EXPECT_EQ(dec->correction[0], 2);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(dec->correction[i], 1) << i;
    for (int i = 5; i <= 128; ++i)
        EXPECT_EQ(dec->correction[i], 0) << i;

    // A row of MAX_ROW_LEN entries, and a matrix with no more columns than rows.
    Matrix full, square;
    // The limit is exclusive: a row of exactly MAX_ROW_LEN entries can be stored in the matrix,
    // but no decoder is made from it.
    ASSERT_EQ(ldpc_matrix_init(full.get(), 1, 100), 0);
    for (int c = 0; c < MAX_ROW_LEN; ++c)
        ASSERT_EQ(ldpc_matrix_add(full.get(), 0, c), 0);
    EXPECT_EQ(RefPtr(ldpc_ref_create(full.get())), nullptr);
    // Three columns less three rows leave K = 0, no information bits to decode.
    ASSERT_EQ(ldpc_matrix_init(square.get(), 3, 3), 0);
    EXPECT_EQ(RefPtr(ldpc_ref_create(square.get())), nullptr);
}

// Valid words stop before the first iteration; a max of 0 on an invalid word
// runs none; one flipped bit of the Hamming code is corrected by all three.
TEST(LdpcRefTest, DecodersOnTheHammingCode)
{
    Matrix m;
    BuildHamming(m.get());
    RefPtr dec{ldpc_ref_create(m.get())};
    ASSERT_TRUE(dec);
    const std::vector<uint8_t> word = {1, 0, 1, 1, 0, 0, 1};  // c4 = 0, c5 = 0, c6 = 1
    ASSERT_EQ(ldpc_ref_syndrome(dec.get(), word.data()), 0);

    // -1 matches no index and leaves the word clean; 3 inverts c3, which sits in rows 1 and 2.
    for (int flip : {-1, 3}) {
        SCOPED_TRACE(flip);
        std::vector<int8_t> soft(7);
        std::vector<float> fsoft(7);
        for (int i = 0; i < 7; ++i) {
            soft[i] = word[i] ? -12 : 12;
            // Bit 3 is 1, so -12 becomes 12 / 4 = 3: the wrong sign, but weak enough for its two
            // checks to outvote it in one iteration.
            if (i == flip)
                soft[i] = static_cast<int8_t>(-soft[i] / 4);
            fsoft[i] = soft[i] * 12.0f / 31.0f;
        }
        using IntDecoder = int (*)(const ldpc_ref_dec*, uint8_t*, int*, const int8_t*, int);
        // Both integer decoders share one signature and run through the same loop; the float one
        // takes other input and follows separately.
        for (IntDecoder d : {IntDecoder{ldpc_decode_ref_int}, IntDecoder{ldpc_decode_ref_layered_int}}) {
            std::vector<uint8_t> bits(7);
            int its = -1;
            EXPECT_EQ(d(dec.get(), bits.data(), &its, soft.data(), 10), 0);
            EXPECT_EQ(bits, word);
            EXPECT_EQ(its, flip < 0 ? 0 : 1);
            if (flip >= 0) {
                // Even without an iteration the hard decisions are written, so the flipped bit
                // comes back wrong, as 0.
                EXPECT_EQ(d(dec.get(), bits.data(), &its, soft.data(), 0), -1);
                EXPECT_EQ(its, 0);
                EXPECT_EQ(bits[flip], 1 - word[flip]);
            }
        }
        std::vector<uint8_t> bits(7);
        int its = -1;
        EXPECT_EQ(ldpc_decode_ref_float(dec.get(), bits.data(), &its, fsoft.data(), 10), 0);
        EXPECT_EQ(bits, word);
        EXPECT_EQ(its, flip < 0 ? 0 : 1);
    }
}

// The float decoder is an exact belief-propagation decoder: it cleans a noisy
// short frame and agrees with the hard decisions of the codeword.
TEST(LdpcRefTest, FloatDecoderCorrectsANoisyFrame)
{
    const ldpc_code& code = dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT];
    const Sizes s = SizesOf(code);
    std::mt19937 rng(9);
    EncPtr enc{dvbs2_fec_encode_init_default()};
    const std::vector<uint8_t> frame = EncodeRandom(enc.get(), code, rng, 0);
    RngPtr noise{mt_rng_init(10)};
    const std::vector<int8_t> soft = AwgnSoft(frame, s.n, 1.5, noise.get());
    // Makes sure the noise matters: more than 500 of the 16200 hard decisions must be wrong before
    // decoding.
    ASSERT_GT(count_llr_bit_errors(frame.data(), soft.data(), s.n / 8), 500);

    ldpc_ref_dec* raw = nullptr;
    // The last argument is 0 because the frame was encoded with parity in natural order; matrix
    // and codeword must use the same order.
    ASSERT_EQ(ldpc_ref_init(&raw, &code, 0), 0);
    RefPtr ref{raw};
    std::vector<float> llr(s.n);
    // Undoes the integer scale, 31 steps for 12 nats, so both decoders start from the same values.
    for (int i = 0; i < s.n; ++i)
        llr[i] = soft[i] * 12.0f / 31.0f;
    std::vector<uint8_t> bits(s.n);
    int its = 0;
    EXPECT_EQ(ldpc_decode_ref_float(ref.get(), bits.data(), &its, llr.data(), 50), 0);
    EXPECT_GT(its, 1);
    EXPECT_EQ(bits, Unpack(frame.data(), s.n));
    EXPECT_EQ(ldpc_decode_ref_int(ref.get(), bits.data(), &its, soft.data(), 50), 0);
    EXPECT_EQ(bits, Unpack(frame.data(), s.n));
}

