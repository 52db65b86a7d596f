/*
 * Compares the list of LDPC code records with separately written sizes, and the stored BCH
 * generators with those the BCH decoder derives. It also tests ldpc_code_check, whose refusals
 * must be matched by the SIMD decoder and the reference builder. The shared list is only read:
 * broken records are made by changing copies, so the tests do not depend on each other.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/LdpcTestUtil.h"
#include "fec/bch.h"

using namespace ldpctest;

// Frame size, K_ldpc and BCH parity of every list index, as the modulators that
// use the list know them.
TEST(S2CodeListTest, SizesOfEveryIndex)
{
    // The arrays are joined below in list order, so position is what ties a K to its index: normal
    // 0 to 10, short 11 to 20, two DVB-T2 codes at 21 and 22, then S2X normal 23 to 46, short 47
    // to 53 and medium 54 to 56.
    const int normal[] = {16200, 21600, 25920, 32400, 38880, 43200, 48600, 51840, 54000, 57600, 58320};
    const int shorts[] = {3240, 5400, 6480, 7200, 9720, 10800, 11880, 12600, 13320, 14400};
    const int s2x_normal[] = {14400, 18720, 29160, 35640, 37440, 40320, 41400, 45000, 46800, 50400,
                              32400, 34560, 36000, 37440, 41760, 44640, 46080, 47520, 48600, 50400,
                              55440, 38880, 43200, 47520};
    const int s2x_short[] = {3960, 4320, 5040, 7560, 8640, 9360, 11520};
    const int s2x_medium[] = {6480, 7920, 10800};
    struct Want {
        int n, k;
    };
    std::vector<Want> want;
    for (int k : normal)
        want.push_back({64800, k});
    for (int k : shorts)
        want.push_back({16200, k});
    // These two have the same sizes as indexes 15 and 5 but tables of their own, whose shapes are
    // checked at the end.
    want.push_back({16200, 9720});
    want.push_back({64800, 43200});
    for (int k : s2x_normal)
        want.push_back({64800, k});
    for (int k : s2x_short)
        want.push_back({16200, k});
    for (int k : s2x_medium)
        want.push_back({32400, k});
    // Fatal, because the loop below indexes want by list position.
    ASSERT_EQ(want.size(), static_cast<size_t>(DVBS2_LDPC_CODE_COUNT));

    for (int i = 0; i < DVBS2_LDPC_CODE_COUNT; ++i) {
        SCOPED_TRACE(i);
        const ldpc_code& c = dvbs2_ldpc_codes[i];
        EXPECT_EQ(ldpc_code_check(&c), 0);
        const Sizes s = SizesOf(c);
        EXPECT_EQ(s.n, want[i].n);
        EXPECT_EQ(s.k, want[i].k);
        // Each parity group is 360 bits: index 3 has 64800 - 32400 = 32400 parity bits, hence q =
        // 90.
        EXPECT_EQ(360 * c.q, s.n - s.k);
        EXPECT_EQ(c.q2, 0);
        // The parity length follows the frame size, except for the normal codes picked out below,
        // which have shorter BCH parity. Index 5, for example, has k_bch = 43200 - 160 = 43040.
        int parity = want[i].n == 16200 ? 168 : want[i].n == 32400 ? 180 : 192;
        if (i == 5 || i == 8 || i == 22)
            parity = 160;
        if (i == 9 || i == 10)
            parity = 128;
        EXPECT_EQ(s.k - s.k_bch, parity);
    }
    // The two DVB-T2 tables have their own shapes.
    const ldpc_code& t2_short = dvbs2_ldpc_codes[21];
    // q is (16200 - 9720) / 360 = 18, and the two classes cover 5 + 22 = 27 groups, or 9720 / 360.
    EXPECT_EQ(t2_short.q, 18);
    ASSERT_EQ(t2_short.class_count, 2);
    EXPECT_EQ(t2_short.classes[0].degree, 12);
    EXPECT_EQ(t2_short.classes[0].groups, 5);
    EXPECT_EQ(t2_short.classes[1].groups, 22);
    const ldpc_code& t2_normal = dvbs2_ldpc_codes[22];
    // Here q is 21600 / 360 = 60, and 12 + 108 = 120 groups make up K = 43200.
    EXPECT_EQ(t2_normal.q, 60);
    EXPECT_EQ(t2_normal.classes[0].degree, 13);
    EXPECT_EQ(t2_normal.classes[0].groups, 12);
    EXPECT_EQ(t2_normal.classes[1].groups, 108);
}

TEST(S2CodeListTest, SizeQueryOfTheL1Codes)
{
    int nb = 0, kb = 0;
    // The return value counts bits before BCH, 32400 - 192 = 32208, while the two outputs are in
    // bytes: 64800 / 8 and 32400 / 8.
    EXPECT_EQ(dvbs2_fec_get_sizes(&nb, &kb, &dvbs2_ldpc_codes[3]), 32208);
    EXPECT_EQ(nb, 8100);
    EXPECT_EQ(kb, 4050);
    EXPECT_EQ(dvbs2_fec_get_sizes(&nb, &kb, &dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT]), 7032);
    EXPECT_EQ(nb, 2025);
    EXPECT_EQ(kb, 900);
    // Either size may be left out by passing null; the bit count is still returned, 3240 - 168 =
    // 3072.
    EXPECT_EQ(dvbs2_fec_get_sizes(nullptr, nullptr, &dvbs2_ldpc_codes[DVBS2_RATE_1_4_SHORT]), 3072);

    ldpc_code bad = dvbs2_ldpc_codes[3];
    bad.bch_code = 5;
    // -7 is a marker no real size can equal, so it shows whether a refused record left the output
    // alone.
    nb = kb = -7;
    EXPECT_EQ(dvbs2_fec_get_sizes(&nb, &kb, &bad), -1);
    EXPECT_EQ(nb, -7);
}

// Each stored generator is the one the BCH decoder builds for (m, field, t): equal
// parity for the same messages means equal generators.
TEST(S2CodeListTest, BchGeneratorsMatchTheDecoder)
{
    std::mt19937 rng(5);
    for (const s2_bch_code& b : s2_bch_codes) {
        SCOPED_TRACE(testing::Message() << "m " << b.m << " t " << b.t);
        sigmd::COwned<bch_enc, &bch_enc_end> enc{bch_enc_init(b.generator, b.parity_bits)};
        sigmd::COwned<bch_dec, &bch_dec_end> dec{bch_dec_init(b.m, b.prim_poly, b.t)};
        ASSERT_TRUE(enc && dec);
        EXPECT_EQ(bch_dec_get_parity_bits(dec.get()), b.parity_bits);
        EXPECT_EQ(b.parity_bits, b.m * b.t);
        // One bit, a length that ends inside a byte (333 bits take 42 bytes, the last with five
        // used) and a whole number of bytes.
        for (int bits : {1, 333, 4000}) {
            std::vector<uint8_t> msg((bits + 7) / 8);
            for (auto& v : msg)
                v = static_cast<uint8_t>(rng());
            // 32 bytes is more than 192 parity bits need, so the zero tail is compared as well.
            std::vector<uint8_t> a(32), c(32);
            bch_encode(enc.get(), a.data(), msg.data(), bits);
            bch_dec_encode(dec.get(), c.data(), msg.data(), bits);
            EXPECT_EQ(a, c) << bits << " message bits";
        }
    }
}

// Records that would make the coders index outside their arrays are refused.
TEST(S2CodeListTest, CheckRefusesBrokenRecords)
{
    const ldpc_code base = dvbs2_ldpc_codes[DVBS2_RATE_1_2_SHORT];
    // A record only points to its table, so the bad address goes into a copy, which has to outlive
    // the cases that refer to it.
    std::vector<uint16_t> outside(base.table, base.table + base.table_len);
    // Valid addresses run from 0 to 360 * q - 1; with q = 25 this one is 9000.
    outside[17] = static_cast<uint16_t>(360 * base.q);  // one past the parity part

    struct Case {
        const char* what;
        ldpc_code code;
    };
    std::vector<Case> cases;
    // Starts from a fresh copy of the good record each time, so one case's change cannot carry
    // over to the next.
    auto with = [&](const char* what, auto change) {
        ldpc_code c = base;
        change(c);
        cases.push_back({what, c});
    };
    with("null table", [](ldpc_code& c) { c.table = nullptr; });
    with("address outside the parity part", [&](ldpc_code& c) { c.table = outside.data(); });
    with("no parity groups", [](ldpc_code& c) { c.q = 0; });
    // groups counts information and parity groups together, so setting it to q leaves none for
    // information.
    with("no information groups", [](ldpc_code& c) { c.groups = c.q; });
    with("unknown BCH code", [](ldpc_code& c) { c.bch_code = 5; });
    with("classes short of the groups", [](ldpc_code& c) { c.classes[1].groups -= 1; });
    with("table length off", [](ldpc_code& c) { c.table_len += 1; });
    with("too many classes", [](ldpc_code& c) { c.class_count = 8; });
    with("no classes", [](ldpc_code& c) { c.class_count = 0; });
    with("second part as large as q", [](ldpc_code& c) { c.q2 = c.q; });
    // 183 * 360 = 65880 passes the 65536 values of a 16-bit address, while 182 groups would fit.
    // Raising groups to 203 keeps the 20 information groups of the base record, so the classes
    // still add up.
    with("more parity than 16-bit addresses reach", [](ldpc_code& c) {
        c.q = 183;
        c.groups = 203;
    });
    // The direct check and both ways of creating a decoder must refuse each record, and the
    // reference builder must leave its output pointer null.
    for (const Case& c : cases) {
        EXPECT_EQ(ldpc_code_check(&c.code), -1) << c.what;
        EXPECT_EQ(DecPtr(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, &c.code)), nullptr) << c.what;
        ldpc_ref_dec* ref = nullptr;
        EXPECT_EQ(ldpc_ref_init(&ref, &c.code, 1), -1) << c.what;
        EXPECT_EQ(ref, nullptr);
    }

    // A second-part record: q1 = 1, q2 = 3, three information groups, then the
    // first-part parity group as the last class (addresses from 360 on).
    std::vector<uint16_t> t = {5, 1100, LDPC_ROW_END, 6, 1200, LDPC_ROW_END, 7, 1300, LDPC_ROW_END,
                               400, 1000, LDPC_ROW_END};
    // The length 12 is four groups of two addresses and a row end; the 7 groups are three for
    // information and q = 4 for parity.
    ldpc_code two{t.data(), 12, 4, 7, 0, 2, {{2, 3}, {2, 1}}, 3};
    EXPECT_EQ(ldpc_code_check(&two), 0);
    t[2] = 9;
    EXPECT_EQ(ldpc_code_check(&two), -1) << "row end missing";
    t[2] = LDPC_ROW_END;
    // The first part owns rows 0 to 359, so 100 falls inside it, while the 400 used before lies in
    // the second part.
    t[9] = 100;
    EXPECT_EQ(ldpc_code_check(&two), -1) << "first-part parity group aimed at the first part";
    t[9] = 400;
    two.classes[1].groups = 2;
    two.table_len = 15;
    EXPECT_EQ(ldpc_code_check(&two), -1) << "last class longer than the first part";
}
