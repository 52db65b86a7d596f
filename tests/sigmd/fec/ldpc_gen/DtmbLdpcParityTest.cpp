#include "LdpcDrivers.h"
#include "LdpcReference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace ldpc_drivers;
using ldpc_reference::Circulant;
using ldpc_reference::DtmbCode;

namespace {

const DtmbRate& DtmbRateOf(const std::string& name)
{
    for (const auto& r : kDtmbRates)
        if (name == r.name)
            return r;
    throw std::runtime_error("no rate " + name);
}

// The slot as 32 hex digits, position 0 first: the 128-bit number of the encoder's placement.
std::string Hex(const dtmb_ldpc_slot& slot)
{
    std::string s;
    char d[3];
    for (int b = 15; b >= 0; --b) {
        std::snprintf(d, sizeof d, "%02X", slot.bytes[b]);
        s += d;
    }
    return s;
}

dtmb_ldpc_slot ToSlot(const Circulant& c)
{
    dtmb_ldpc_slot s{};
    for (int m = 0; m < 127; ++m)
        DtmbSetBit(s, m, c[m]);
    return s;
}

Circulant FromSlot(const dtmb_ldpc_slot& s)
{
    Circulant c;
    for (int m = 0; m < 127; ++m)
        c[m] = DtmbBit(s, m);
    return c;
}

Circulant RandomCirculant(std::mt19937_64& rng)
{
    Circulant c;
    for (int m = 0; m < 127; ++m)
        c[m] = rng() & 1;
    return c;
}

} // namespace

// A single one at position p of information circulant i adds row p of G(i, j) to lane j;
// these rows fix how the standard's circulants fall onto i and j and the bit order.
TEST(DtmbLdpcParity, TellingRowsComeOutOfTheKernels)
{
    const struct { const char* rate; int i, j, p; const char* hex; } cases[] = {
        {"r04", 0, 0, 0, "F8ABB22316D71E17495AE067E282DB22"},
        {"r04", 23, 34, 0, "87A6CE5F528FDBAF506255D64BB31E4C"},
        {"r04", 0, 34, 0, "6117E08C8739C606CAC6F9AEDA9B4D3E"},
        {"r04", 23, 0, 0, "34C45F4B3EF9BE5988EAD2A23BF2E92E"},
        {"r06", 0, 0, 0, "55A4F06BEBF50AEA4409FDAAE33B4F30"},
        {"r06", 0, 22, 0, "1AA21F4C5F397FE46500752877AE0A36"},
        {"r06", 35, 0, 0, "3E293563AB685FAD7B6FF8EFDFA7D944"},
        {"r06", 35, 22, 0, "D2668CCBD22B9BB757596AF061E66DB0"},
        {"r06", 2, 8, 0, "2CA81599D00906A36305002E0013D634"},
        {"r06", 30, 11, 0, "BEC5AEF073FC33EC256D1CFBD51DF5FE"},
        {"r06", 0, 0, 1, "2AD27835F5FA85752204FED5719DA798"},
        {"r08", 0, 0, 0, "80E69DB14C3E89AB1CFF49839B88DEC0"},
        {"r08", 0, 10, 0, "53326A964DFFED9791948D19153ED038"},
        {"r08", 47, 10, 0, "AE34E7D6DE73101A628ECC446CB624E6"},
        {"r08", 46, 0, 0, "A61A26B9001E288E4C8C0A1D40A5D048"},
        {"r08", 1, 2, 0, "EEAABFE0EB3EB15A9FE37D76AF7B1B58"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " G(" + std::to_string(c.i) + ", " + std::to_string(c.j) +
                     ") p=" + std::to_string(c.p));
        const DtmbRate& rate = DtmbRateOf(c.rate);
        dtmb_ldpc_slot unit{};
        DtmbSetBit(unit, c.p, true);
        alignas(16) dtmb_ldpc_slot rot[127];
        DtmbRotations(rot, unit);
        alignas(16) dtmb_ldpc_slot parity[35] = {};
        rate.kernel(parity, rot, c.i);
        EXPECT_EQ(Hex(parity[c.j]), c.hex);
    }
}

// Whole code words through the kernels equal the plain product with the generator rows,
// and every code word satisfies the parity-check matrix of the standard.
TEST(DtmbLdpcParity, RandomWordsMatchThePlainEncoderAndSatisfyEveryCheck)
{
    std::mt19937_64 rng(7493);
    for (const auto& rate : kDtmbRates) {
        SCOPED_TRACE(rate.name);
        const DtmbCode code(rate.name);
        const int c = code.c();
        alignas(16) dtmb_ldpc_slot parity[35], info[48], rot[127];
        for (int word = 0; word < 100; ++word) {
            std::vector<Circulant> u;
            for (int i = 0; i < rate.k; ++i) {
                u.push_back(RandomCirculant(rng));
                info[i] = ToSlot(u.back());
            }
            DtmbEncode(rate, parity, info, rot);
            const auto want = code.Parity(u);
            std::vector<Circulant> codeword;
            for (int j = 0; j < c; ++j) {
                ASSERT_EQ(FromSlot(parity[j]), want[j]) << "word " << word << " lane " << j;
                ASSERT_EQ(parity[j].bytes[0] & 1, 0) << "spare bit of lane " << j;
                codeword.push_back(want[j]);
            }
            codeword.insert(codeword.end(), u.begin(), u.end());
            ASSERT_EQ(code.FailedChecks(codeword), 0) << "word " << word;
        }
    }
}

// A call XORs into the lanes it is given and touches nothing else: lanes that start
// non-zero keep their content under the added parity, the slot behind the last lane and
// the rotation table stay as they were.
TEST(DtmbLdpcParity, AddsIntoItsLanesAndTouchesNothingElse)
{
    std::mt19937_64 rng(59);
    for (const auto& rate : kDtmbRates) {
        const int c = kDtmbCirculants - rate.k;
        for (int i : {0, rate.k / 2, rate.k - 1}) {
            SCOPED_TRACE(std::string(rate.name) + " i=" + std::to_string(i));
            alignas(16) dtmb_ldpc_slot rot[127], rotBefore[127];
            DtmbRotations(rot, ToSlot(RandomCirculant(rng)));
            std::copy(rot, rot + 127, rotBefore);

            alignas(16) dtmb_ldpc_slot fromZero[36] = {};
            rate.kernel(fromZero, rot, i);

            alignas(16) dtmb_ldpc_slot lanes[36], start[36];
            for (int j = 0; j <= c; ++j)
                lanes[j] = start[j] = ToSlot(RandomCirculant(rng));
            std::memset(lanes[c].bytes, 0xA5, 16);
            start[c] = lanes[c];
            rate.kernel(lanes, rot, i);

            for (int j = 0; j < c; ++j)
                EXPECT_EQ(FromSlot(lanes[j]), FromSlot(start[j]) ^ FromSlot(fromZero[j])) << "lane " << j;
            EXPECT_EQ(std::memcmp(lanes[c].bytes, start[c].bytes, 16), 0) << "slot behind the lanes";
            EXPECT_EQ(std::memcmp(rot, rotBefore, sizeof rot), 0) << "rotation table";
        }
    }
}
