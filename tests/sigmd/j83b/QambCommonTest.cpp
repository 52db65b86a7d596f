/*
 * Compares the shared tables and small coders with fixture files of expected numbers. Each test
 * builds its table or runs its coder, reads the rows with one common reader, and checks the row
 * count before the values so that a short or absent fixture fails. The packet checksum is also run
 * through the receiver's bitwise parity checker, which ties the sending and receiving sides
 * together.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/owned.h"
#include "fec/rs.h"
#include "j83b/qamb_common.h"

namespace {

// Rows of whitespace-separated numbers of a fixture, comments skipped.
std::vector<std::vector<int>> ReadRows(const char* name)
{
    // A file that fails to open is only noted here; the caller then gets no rows and stops at its
    // own size check.
    std::ifstream in(std::string(KV_TEST_DATA_DIR) + "/j83b/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<std::vector<int>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        std::vector<int> row;
        for (int v; ls >> v;)
            row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

// Case 1 is all ones bits, 2 counts from 0 to 186, 3 sets only the first bit and 4 only the last;
// other numbers give all zeros.
std::vector<uint8_t> Payload(int c)
{
    std::vector<uint8_t> p(187, c == 1 ? 0xFF : 0);
    if (c == 2)
        for (int i = 0; i < 187; ++i)
            p[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    if (c == 3)
        p[0] = 0x80;
    if (c == 4)
        p[186] = 0x01;
    return p;
}

using Rs = sigmd::COwned<rs_codec, &rs_end>;

} // namespace

TEST(QambCommonTest, ChecksumVectorsAndTheReceiverParityChecker)
{
    const uint8_t* tables = qamb_build_tables();
    const auto vectors = ReadRows("j83b_checksum_vectors.txt");
    ASSERT_EQ(vectors.size(), 5u);
    for (const auto& v : vectors)
        EXPECT_EQ(qamb_ts_checksum(tables, Payload(v[0]).data()), v[1]) << "case " << v[0];
    // a run of packets with their checksums shows 0x47 at every boundary after the first
    qamb_parity_checker p;
    // Reset once only: the checker has to carry its state across the packet boundaries.
    qamb_parity_reset(&p);
    uint32_t seed = 7;
    for (int n = 0; n < 12; ++n) {
        std::vector<uint8_t> packet(188);
        for (int k = 0; k < 187; ++k) {
            seed = seed * 1103515245u + 12345u;
            packet[static_cast<size_t>(k)] = static_cast<uint8_t>(seed >> 16);
        }
        packet[187] = qamb_ts_checksum(tables, packet.data());
        // Bits go in most significant first, 1504 for each packet.
        for (const uint8_t byte : packet)
            for (int b = 7; b >= 0; --b)
                qamb_parity_step(&p, byte >> b & 1);
        if (n > 0) {
            EXPECT_EQ(p.e & 0xFF, 0x47u) << "packet " << n;
        }
    }
}

TEST(QambCommonTest, TrellisCodeAndPrecoderMatchTheStandard)
{
    uint8_t conv[256];
    qamb_conv_table(conv);
    const auto rows = ReadRows("j83b_conv_encoder_table.txt");
    ASSERT_EQ(rows.size(), 256u);
    // State and input share one index, four bits for the input: a row starting 3 5 reads conv[53].
    for (const auto& r : rows)
        EXPECT_EQ(conv[r[0] << 4 | r[1]], r[2]) << r[0] << " " << r[1];
    const auto pre = ReadRows("j83b_diff_precoder.txt");
    ASSERT_EQ(pre.size(), 16u);
    for (const auto& r : pre)
        EXPECT_EQ(qamb_precode(r[0], r[1], r[2], r[3]), r[4] << 1 | r[5]);
}

TEST(QambCommonTest, RandomiserAndLabelMaps)
{
    Rs rs(rs_init(7, 122, 0x89, 1, 1));
    ASSERT_TRUE(rs);
    uint8_t t6[128], t3[128];
    qamb_rs_tables(rs.get(), t6, t3);
    EXPECT_EQ(t6[1], 64);  // alpha^6
    EXPECT_EQ(t3[1], 8);
    uint8_t state[3] = {127, 127, 127};
    // The zeroed symbols are the input and are overwritten in place.
    uint8_t symbols[256] = {};
    qamb_randomize(state, symbols, t3);
    // The state left by the first call continues here, so two blocks of 128 must join into one
    // sequence.
    qamb_randomize(state, symbols + 128, t3);
    std::vector<int> expected;
    for (const auto& r : ReadRows("j83b_randomizer_first_symbols.txt"))
        expected.insert(expected.end(), r.begin(), r.end());
    ASSERT_EQ(expected.size(), 256u);
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(symbols[k], expected[static_cast<size_t>(k)]) << k;

    struct Map {
        const char* file;
        const uint8_t* table;
        int w;
    };
    for (const Map& m : {Map{"j83b_qam64_map.txt", qamb_qam64_map, 8}, Map{"j83b_qam256_map.txt", qamb_qam256_map, 16}}) {
        const auto rows = ReadRows(m.file);
        ASSERT_EQ(rows.size(), static_cast<size_t>(m.w * m.w));
        for (const auto& r : rows) {
            // Odd levels become indices from 0: with w = 8, -7 gives 0, -3 gives 2 and 7 gives 7.
            // Table rows run from the highest second coordinate down, so (-7, 7) is entry 0 and
            // (7, -7) is entry 63.
            const int li = (r[1] + m.w - 1) / 2, lq = (r[2] + m.w - 1) / 2;
            EXPECT_EQ(m.table[li + m.w * (m.w - 1 - lq)], r[0]) << m.file;
        }
    }
}
