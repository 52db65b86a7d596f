#include "LdpcDrivers.h"
#include "LdpcReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ldpc_drivers;
using ldpc_reference::CmmbCode;

namespace {

const CmmbRate& Rate(const std::string& name)
{
    for (const auto& r : kCmmbRates)
        if (name == r.name)
            return r;
    throw std::runtime_error("no rate " + name);
}

std::vector<uint8_t> RandomBits(std::mt19937_64& rng, int n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = rng() & 1;
    return v;
}

std::vector<int> Ones(const uint8_t* v, int n)
{
    std::vector<int> at;
    for (int x = 0; x < n; ++x)
        if (v[x])
            at.push_back(x);
    return at;
}

} // namespace

TEST(CmmbLdpcStages, ColumnTablesAreTheCommittedPermutations)
{
    const struct { const char* rate; int entry, value; } telling[] = {
        {"r12", 0, 0}, {"r12", 6, 9}, {"r12", 7, 10}, {"r12", 2422, 2461},
        {"r12", 4608, 1312}, {"r12", 4609, 4609}, {"r12", 4610, 1461}, {"r12", 4615, 2483},
        {"r12", 9212, 2427}, {"r12", 9214, 3696}, {"r12", 9215, 9215},
        {"r34", 2304, 1568}, {"r34", 2305, 2305}, {"r34", 2306, 2306}, {"r34", 2307, 52},
        {"r34", 2304 + 1048, 3}, {"r34", 9214, 1392}, {"r34", 9215, 9215},
    };
    for (const auto& rate : kCmmbRates) {
        SCOPED_TRACE(rate.name);
        const CmmbCode code(rate.name);
        ASSERT_TRUE(std::equal(code.columns().begin(), code.columns().end(), rate.columns));
        std::vector<uint16_t> sorted(rate.columns, rate.columns + kCmmbN);
        std::sort(sorted.begin(), sorted.end());
        for (int x = 0; x < kCmmbN; ++x)
            ASSERT_EQ(sorted[x], x);
        // Information bits keep position K_par + i unless that column went to the parity.
        int inPlace = 0;
        for (int i = 0; i < rate.info; ++i)
            inPlace += rate.columns[rate.parity() + i] == rate.parity() + i;
        EXPECT_EQ(inPlace, rate.info == 4608 ? 2526 : 5300);
    }
    for (const auto& t : telling) {
        SCOPED_TRACE(std::string(t.rate) + " entry " + std::to_string(t.entry));
        EXPECT_EQ(Rate(t.rate).columns[t.entry], t.value);
    }
}

// Every code word satisfies all checks of H, carries its information bits at the table's
// positions and equals, bit for bit, the code word of a plain elimination over H.
TEST(CmmbLdpcStages, RandomWordsMatchThePlainEncoderAndSatisfyEveryCheck)
{
    std::mt19937_64 rng(9216);
    for (const auto& rate : kCmmbRates) {
        SCOPED_TRACE(rate.name);
        const CmmbCode code(rate.name);
        ASSERT_EQ(code.info(), rate.info);
        std::vector<std::vector<uint8_t>> infos;
        for (int w = 0; w < 100; ++w)
            infos.push_back(RandomBits(rng, rate.info));
        const auto want = code.Encode(infos);

        std::vector<uint8_t> codeword(kCmmbN), scratch(kCmmbN);
        for (int w = 0; w < 100; ++w) {
            CmmbEncode(rate, codeword.data(), infos[w].data(), scratch.data());
            ASSERT_EQ(code.FailedChecks(codeword.data()), 0) << "word " << w;
            for (int i = 0; i < rate.info; ++i)
                ASSERT_EQ(codeword[rate.columns[rate.parity() + i]], infos[w][i]);
            ASSERT_EQ(codeword, want[w]) << "word " << w;
        }
    }
}

// Whole bytes are XORed, so bit b of every output byte is the code word of bit b of the
// input bytes; what the scratch area and the code word held before never shows.
TEST(CmmbLdpcStages, EncodesEachBitPlaneOnItsOwnWhateverTheBuffersHeld)
{
    std::mt19937_64 rng(8);
    for (const auto& rate : kCmmbRates) {
        SCOPED_TRACE(rate.name);
        std::vector<uint8_t> info(rate.info);
        for (auto& b : info)
            b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> codeword(kCmmbN), scratch(kCmmbN);
        for (auto* buf : {&codeword, &scratch})
            for (auto& b : *buf)
                b = static_cast<uint8_t>(rng());
        CmmbEncode(rate, codeword.data(), info.data(), scratch.data());

        for (int plane = 0; plane < 8; ++plane) {
            std::vector<uint8_t> bits(rate.info), want(kCmmbN), clean(kCmmbN, 0);
            for (int i = 0; i < rate.info; ++i)
                bits[i] = info[i] >> plane & 1;
            CmmbEncode(rate, want.data(), bits.data(), clean.data());
            for (int x = 0; x < kCmmbN; ++x)
                ASSERT_EQ(codeword[x] >> plane & 1, want[x]) << "plane " << plane << " position " << x;
        }
    }
}

// Each stage writes exactly its outputs: the syndrome and intermediate vectors in full and
// nothing behind them, stage 3 the parity positions of the table and no information position.
TEST(CmmbLdpcStages, StagesWriteExactlyTheirOutputs)
{
    constexpr uint8_t kStale = 0xEE;
    for (const auto& rate : kCmmbRates) {
        SCOPED_TRACE(rate.name);
        const int n = rate.parity();
        const std::vector<uint8_t> zeros(kCmmbN, 0);

        std::vector<uint8_t> out(kCmmbN, kStale);
        rate.stage1(out.data(), zeros.data());
        EXPECT_EQ(std::count(out.begin(), out.begin() + n, 0), n);
        EXPECT_EQ(std::count(out.begin() + n, out.end(), kStale), kCmmbN - n);

        std::fill(out.begin(), out.end(), kStale);
        rate.stage2(out.data(), zeros.data());
        EXPECT_EQ(std::count(out.begin(), out.begin() + n, 0), n);
        EXPECT_EQ(std::count(out.begin() + n, out.end(), kStale), kCmmbN - n);

        std::fill(out.begin(), out.end(), kStale);
        rate.stage3(out.data(), zeros.data());
        std::set<int> written, parity(rate.columns, rate.columns + n);
        for (int x = 0; x < kCmmbN; ++x)
            if (out[x] != kStale)
                written.insert(x);
        EXPECT_EQ(written, parity);
    }
}

// Single inputs through single stages show the column split and the pivot order the
// stages were generated from; all-ones inputs count the ones of whole factors.
TEST(CmmbLdpcStages, StagesFollowTheirFactorisation)
{
    enum Stage { kStage1 = 1, kStage2, kStage3, kWhole };
    const int kAll = -1;
    const struct {
        const char* rate;
        Stage stage;
        std::vector<int> in;         // ones of the input, {kAll} for all ones
        int count;                   // ones of the output
        std::vector<int> contains;   // some of them
    } cases[] = {
        {"r12", kStage1, {0}, 3, {653, 908, 3192}},
        {"r12", kStage1, {1}, 3, {2307, 2308, 2309}},
        {"r12", kStage1, {4607}, 3, {65, 1655, 4596}},
        {"r12", kStage1, {2698, 2726}, 4, {119, 383, 1783, 3081}},
        {"r12", kStage1, {kAll}, 2650, {}},
        {"r12", kStage2, {4258}, 1, {4607}},
        {"r12", kStage2, {823}, 2, {4606, 4607}},
        {"r12", kStage2, {0}, 120, {0, 2344, 2345, 2781}},
        {"r12", kStage2, {kAll}, 2956, {}},
        {"r12", kStage3, {0}, 1, {0}},
        {"r12", kStage3, {3314}, 2, {4936, 9101}},
        {"r12", kStage3, {4607}, 1021, {823, 4606, 7158, 1999, 8106, 7075}},
        {"r12", kStage3, {kAll}, 3566, {}},
        {"r12", kWhole, {0}, 1038, {1312}},
        {"r12", kWhole, {4607}, 1084, {9215}},
        {"r34", kStage1, {1048}, 3, {0, 3, 6}},
        // The upper factor has ones only in rows 1776 on, above its diagonal: no parity bit
        // up to pivot 1776 is read back.
        {"r34", kStage3, {0}, 1, {}},
        {"r34", kStage3, {1776}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " stage " + std::to_string(c.stage) + " input " +
                     std::to_string(c.in[0]));
        const CmmbRate& rate = Rate(c.rate);
        const int inSize = c.stage == kStage1 || c.stage == kWhole ? rate.info : rate.parity();
        std::vector<uint8_t> in(inSize, c.in[0] == kAll ? 1 : 0), out(kCmmbN, 0), scratch(kCmmbN);
        if (c.in[0] != kAll)
            for (int x : c.in)
                in[x] = 1;
        switch (c.stage) {
        case kStage1: rate.stage1(out.data(), in.data()); break;
        case kStage2: rate.stage2(out.data(), in.data()); break;
        case kStage3: rate.stage3(out.data(), in.data()); break;
        case kWhole: CmmbEncode(rate, out.data(), in.data(), scratch.data()); break;
        }
        const auto ones = Ones(out.data(), kCmmbN);
        EXPECT_EQ(static_cast<int>(ones.size()), c.count);
        for (int x : c.contains)
            EXPECT_TRUE(std::binary_search(ones.begin(), ones.end(), x)) << "missing " << x;
    }
}

namespace {

// A statement "    x[N] = E;" (one lower-case letter, decimal N): true, with E in rhs.
bool MatchStatement(const std::string& line, std::string& rhs)
{
    if (line.compare(0, 4, "    ") != 0 || line.size() < 6 || line[4] < 'a' || line[4] > 'z' || line[5] != '[')
        return false;
    size_t i = 6;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    if (i == 6 || line.compare(i, 4, "] = ") != 0 || line.size() < i + 5 || line.back() != ';')
        return false;
    rhs = line.substr(i + 4, line.size() - i - 5);
    return rhs.find_first_of("\r\n") == std::string::npos;
}

// A loop or branch keyword standing as a word of its own.
bool HasControlWord(const std::string& line)
{
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (const std::string w : {"for", "while", "if", "switch", "goto"})
        for (size_t at = line.find(w); at != std::string::npos; at = line.find(w, at + 1)) {
            const size_t end = at + w.size();
            if ((at == 0 || !word(line[at - 1])) && (end == line.size() || !word(line[end])))
                return true;
        }
    return false;
}

} // namespace

// The committed stages are straight-line code of the stated size: one statement per output
// byte, one XOR per term beyond the first (the product with the information part, then the
// ones of the lower and the upper factor), no loop and no branch.
TEST(CmmbLdpcStages, GeneratedStagesHaveTheStatedShape)
{
    const struct { const char* file; int statements, xors, zeros; } stages[] = {
        {"cmmb_ldpc_r12_stage1.cpp", 4608, 9550, 334},
        {"cmmb_ldpc_r12_stage2.cpp", 4608, 19428, 0},
        {"cmmb_ldpc_r12_stage3.cpp", 4608, 12702, 0},
        {"cmmb_ldpc_r34_stage1.cpp", 2304, 20736 - 2303, 1},
        {"cmmb_ldpc_r34_stage2.cpp", 2304, 5519, 0},
        {"cmmb_ldpc_r34_stage3.cpp", 2304, 1434, 0},
    };
    for (const auto& st : stages) {
        SCOPED_TRACE(st.file);
        std::ifstream in(std::filesystem::path(KV_SIGMD_GENERATED_DIR) / st.file);
        ASSERT_TRUE(in.good());
        int statements = 0, xors = 0, zeros = 0;
        std::string rhs;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("    ", 0) == 0) {
                EXPECT_FALSE(HasControlWord(line)) << line;
            }
            if (!MatchStatement(line, rhs))
                continue;
            ++statements;
            xors += static_cast<int>(std::count(line.begin(), line.end(), '^'));
            zeros += rhs == "0";
        }
        EXPECT_EQ(statements, st.statements);
        EXPECT_EQ(xors, st.xors);
        EXPECT_EQ(zeros, st.zeros);
    }
}
