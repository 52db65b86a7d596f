/*
 * Checks how description bytes are decoded, from single variable-length integers through strings
 * and tagged elements up to whole lists and sub-device blocks. The tests feed a reader literal
 * bytes or the output of the simulator's encoder, so encoder and decoder also check each other. A
 * reader moves forward as it is read, which makes the order of reads within a test significant.
 * Input that does not fit must end in a KvExc carrying KVAPI_E_INVALID_FORMAT, which a small
 * helper turns into a result code that can be compared.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Bb2/KvBb2DescLists.h"
#include "Bb2/KvBb2DescReader.h"
#include "sim/SimBb2Desc.h"

using namespace Kvapi;
using KvSim::Bytes;

namespace {

// The code a read throws, or KVAPI_OK when it does not.
KVAPI_RESULT Thrown(const std::function<void()>& read)
{
    // Exceptions of other types pass through and fail the test, so an unexpected breakdown is not
    // mistaken for a refusal.
    try {
        read();
    } catch (const KvExc& e) {
        return e.m_Code;
    }
    return KVAPI_OK;
}

} // namespace

TEST(KvBb2DescReaderTest, VarintsOfEveryFormAndTheirShortestEncoding)
{
    // The leading bits of the first byte give the length, and the rest is a big-endian signed
    // number of 7, 14, 21, 28 or 35 bits; F8 is followed by a full 64-bit value. So 63 fits one
    // byte, 64 would set the sign bit and needs two, and 300 = 0x12C becomes 81 2C.
    const struct { int64_t value; Bytes bytes; } cases[] = {
        {0, {0x00}},
        {63, {0x3F}},
        {64, {0x80, 0x40}},
        {-1, {0x7F}},
        {-64, {0x40}},
        {-65, {0xBF, 0xBF}},
        {100, {0x80, 0x64}},
        {300, {0x81, 0x2C}},
        {8191, {0x9F, 0xFF}},
        {-8192, {0xA0, 0x00}},
        {8192, {0xC0, 0x20, 0x00}},
        {1000000, {0xCF, 0x42, 0x40}},
        {-1000000, {0xD0, 0xBD, 0xC0}},
        {2147483647, {0xF0, 0x7F, 0xFF, 0xFF, 0xFF}},
        {-2147483648LL, {0xF7, 0x80, 0x00, 0x00, 0x00}},
        {17179869183LL, {0xF3, 0xFF, 0xFF, 0xFF, 0xFF}},
        {17179869184LL, {0xF8, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}},
        {INT64_MIN, {0xF8, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        KvBb2DescReader reader(c.bytes);
        EXPECT_EQ(reader.ReadVarint(), c.value);
        EXPECT_EQ(reader.Position(), c.bytes.size());
        Bytes encoded;
        KvSim::PutVarint(encoded, c.value);
        EXPECT_EQ(encoded, c.bytes);
    }
}

TEST(KvBb2DescReaderTest, NonShortestFormsAndTheSecondZero)
{
    const struct { Bytes bytes; int64_t value; } cases[] = {
        {{0xFF}, 0},
        {{0x80, 0x05}, 5},
        {{0xBF, 0xFF}, -1},
        {{0xC0, 0x00, 0x01}, 1},
        {{0xEF, 0xFF, 0xFF, 0xFE}, -2},
        {{0xF8, 0, 0, 0, 0, 0, 0, 0, 0x2A}, 42},
    };
    for (const auto& c : cases) {
        KvBb2DescReader reader(c.bytes);
        EXPECT_EQ(reader.ReadVarint(), c.value);
    }
    // The test encoder writes every form, and each decodes to the value.
    for (int form : {1, 2, 3, 4, 5, 9}) {
        // The values all lie within -64 to 63, so even the one-byte form can hold them. The form
        // number is the length in bytes: 17 in form 2 is 80 11.
        for (int64_t value : {int64_t(0), int64_t(-1), int64_t(17), int64_t(-33)}) {
            Bytes bytes;
            KvSim::PutVarintForm(bytes, value, form);
            ASSERT_EQ(bytes.size(), size_t(form));
            KvBb2DescReader reader(bytes);
            EXPECT_EQ(reader.ReadVarint(), value) << form;
        }
    }
}

TEST(KvBb2DescReaderTest, MalformedVarintsAreFormatErrors)
{
    const Bytes cases[] = {
        {},
        {0xF9}, {0xFA}, {0xFB}, {0xFC}, {0xFD}, {0xFE},
        {0xF8, 0, 0, 0, 0, 0, 0, 0},  // one byte short
        {0x80},
        {0xC0, 0x00},
        {0xF0, 0, 0, 0},
    };
    for (const Bytes& bytes : cases) {
        // Reading bytes[0] of the empty case would be undefined, so that case is traced as -1.
        SCOPED_TRACE(bytes.empty() ? -1 : bytes[0]);
        KvBb2DescReader reader(bytes);
        EXPECT_EQ(Thrown([&] { reader.ReadVarint(); }), KVAPI_E_INVALID_FORMAT);
    }
}

TEST(KvBb2DescReaderTest, RangesOfTheDerivedNumbers)
{
    const Bytes big{0xF3, 0xFF, 0xFF, 0xFF, 0xFF};          // 17179869183
    // This and the five-byte -1 below end in the same four FF bytes; just the low bits of the
    // first byte tell them apart. A decoder that cut the number to 32 bits before the range check
    // would confuse 4294967295 with -1.
    const Bytes maxUint{0xF0, 0xFF, 0xFF, 0xFF, 0xFF};      // 4294967295
    const Bytes minusOne{0x7F};
    const Bytes minusOneLong{0xF7, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Thrown([&] { KvBb2DescReader(big).ReadInt32(); }), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(KvBb2DescReader(big).ReadVarint(), 17179869183LL);
    EXPECT_EQ(KvBb2DescReader(maxUint).ReadUint32(), 4294967295u);
    EXPECT_EQ(Thrown([&] { KvBb2DescReader(maxUint).ReadInt32(); }), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(Thrown([&] { KvBb2DescReader(minusOne).ReadUint32(); }), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(Thrown([&] { KvBb2DescReader(minusOneLong).ReadUint32(); }), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(KvBb2DescReader(minusOneLong).ReadInt32(), -1);
}

TEST(KvBb2DescReaderTest, BoolsAndStrings)
{
    const Bytes bytes{0x00, 0x01, 0x02};
    KvBb2DescReader reader(bytes);
    EXPECT_FALSE(reader.ReadBool());
    EXPECT_TRUE(reader.ReadBool());
    EXPECT_EQ(Thrown([&] { reader.ReadBool(); }), KVAPI_E_INVALID_FORMAT);

    const Bytes texts{0x00, 'R', 'U', 'N', 0x00, 0xC3, 0xA9, 0x00, 'x'};
    KvBb2DescReader t(texts);
    EXPECT_EQ(t.ReadString(), "");
    EXPECT_EQ(t.ReadString(), "RUN");
    EXPECT_EQ(t.ReadString(), "\xC3\xA9");  // bytes as they are
    EXPECT_EQ(Thrown([&] { t.ReadString(); }), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(Thrown([&] { t.ReadString(); }), KVAPI_E_INVALID_FORMAT);  // at the end
}

TEST(KvBb2DescReaderTest, ElementsSkipUnknownFieldsAndRefuseOverruns)
{
    // A longer element than its fields need: the rest is skipped.
    Bytes item = KvSim::Element(17, {0x05, 'A', 0x00, 0xEE, 0xEE});
    const Bytes next = KvSim::Element(17, {0x06});
    item.insert(item.end(), next.begin(), next.end());
    KvBb2DescReader reader(item);
    // The header read returns the position where the element ends. FinishElement moves there, past
    // the two EE bytes left unread, so the next header is found in the right place.
    size_t end = reader.ReadElementHeader(17);
    EXPECT_EQ(reader.ReadInt32(), 5);
    EXPECT_EQ(reader.ReadString(), "A");
    reader.FinishElement(end);
    end = reader.ReadElementHeader(17);
    EXPECT_EQ(reader.ReadInt32(), 6);
    reader.FinishElement(end);

    const struct { const char* name; Bytes bytes; std::function<void(KvBb2DescReader&)> read; } bad[] = {
        {"wrong tag", {19, 0x01, 0x00}, [](KvBb2DescReader& r) { r.ReadElementHeader(17); }},
        {"length beyond the item", {17, 0x03, 0x00, 0x00}, [](KvBb2DescReader& r) { r.ReadElementHeader(17); }},
        {"negative length", {17, 0x7F, 0x00}, [](KvBb2DescReader& r) { r.ReadElementHeader(17); }},
        {"fields beyond the element", {17, 0x01, 0x05, 0x06},
         [](KvBb2DescReader& r) {
             // The element holds one byte, and the second read takes the 06 behind it. That byte
             // is still inside the item, so the read succeeds and the overrun shows when the
             // element is finished.
             const size_t e = r.ReadElementHeader(17);
             r.ReadInt32();
             r.ReadInt32();
             r.FinishElement(e);
         }},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        KvBb2DescReader r(c.bytes);
        EXPECT_EQ(Thrown([&] { c.read(r); }), KVAPI_E_INVALID_FORMAT);
    }
}

TEST(KvBb2DescReaderTest, ListCountsMustFitTheItem)
{
    auto decode = [](const Bytes& item) {
        // The two old entries must disappear: decoding replaces the table's content instead of
        // appending to it.
        std::vector<int> table{99, 98};
        KvBb2DecodeList(item, 16, table, [](KvBb2DescReader& r, int& v) { v = r.ReadInt32(); });
        return table;
    };
    EXPECT_TRUE(decode({0x00}).empty());
    Bytes trailing = KvSim::ListItem(16, {{0x07}});
    trailing.push_back(0x42);  // ignored after the last element
    EXPECT_EQ(decode(trailing), std::vector<int>{7});

    const Bytes bad[] = {
        {0x7F},                                 // -1 entries
        {0x05, 17, 0x01, 0x01},                 // 5 entries in 3 bytes
        {0xF0, 0x7F, 0xFF, 0xFF, 0xFF},         // a count no item can hold
        KvSim::ListItem(18, {{0x01}}),          // elements of another item's tag
    };
    for (const Bytes& b : bad)
        EXPECT_EQ(Thrown([&] { decode(b); }), KVAPI_E_INVALID_FORMAT);

    // A count the item cannot hold is refused before the table is sized by it.
    for (const Bytes& b : {Bytes{0x05, 17, 0x01, 0x01}, Bytes{0xF0, 0x7F, 0xFF, 0xFF, 0xFF}}) {
        // Starts without storage, so a capacity of 0 afterwards proves that nothing was allocated.
        // The second count is 2147483647, which would ask for about 8 GB of ints.
        std::vector<int> table;
        EXPECT_EQ(Thrown([&] {
                      KvBb2DecodeList(b, 16, table, [](KvBb2DescReader& r, int& v) { v = r.ReadInt32(); });
                  }),
                  KVAPI_E_INVALID_FORMAT);
        EXPECT_EQ(table.capacity(), 0u);
    }
}

TEST(KvBb2DescReaderTest, CountBoundIsWhatTheRestOfTheItemHolds)
{
    for (const size_t entryBytes : {size_t(1), size_t(2), size_t(3), size_t(19)}) {
        for (const int32_t count : {0, 1, 7}) {
            SCOPED_TRACE(std::to_string(entryBytes) + " bytes each, " + std::to_string(count));
            Bytes item{uint8_t(count)};
            // Leaves exactly count entries of room behind the one-byte count: 7 entries of 19
            // bytes make 133. Raising the count to 8 would need 152, so the same bytes must then
            // be refused.
            item.resize(1 + size_t(count) * entryBytes, 0x55);
            KvBb2DescReader exact(item);
            EXPECT_EQ(exact.ReadCount(entryBytes), count);
            item[0] = uint8_t(count + 1);
            KvBb2DescReader oneMore(item);
            EXPECT_EQ(Thrown([&] { oneMore.ReadCount(entryBytes); }), KVAPI_E_INVALID_FORMAT);
        }
    }
}

TEST(KvBb2DescReaderTest, SubDeviceBlockItems)
{
    const Bytes block = KvSim::SubDeviceBlock({{0, {1, 2}}, {2, {}}, {3, {3}}}, {9, 9, 9, 9});
    auto content = [&](int n) {
        const auto s = FindBlobItem(block, n);
        return Bytes(s.begin(), s.end());
    };
    EXPECT_EQ(content(0), (Bytes{1, 2}));
    EXPECT_TRUE(content(2).empty());
    EXPECT_EQ(content(3), Bytes{3});
    // Item 1 is missing and refused, unlike item 2, which is present with no content and reads as
    // empty.
    EXPECT_EQ(Thrown([&] { content(1); }), KVAPI_E_INVALID_FORMAT);

    const Bytes tooShort{0, 0, 0, 0};
    // After four leading bytes comes item 3, claiming 5 bytes where 2 remain. Looking for item 4
    // fails as well, because the search has to step over the overlong item 3.
    const Bytes pastEnd{0, 0, 0, 0, 3, 0x05, 1, 2};
    EXPECT_EQ(Thrown([&] { FindBlobItem(tooShort, 0); }), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(Thrown([&] { FindBlobItem(pastEnd, 3); }), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(Thrown([&] { FindBlobItem(pastEnd, 4); }), KVAPI_E_INVALID_FORMAT);
}
