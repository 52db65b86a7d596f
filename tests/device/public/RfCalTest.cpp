// RF calibration tables and grids: item bytes against hand-built items, written and read
// back through a simulated card's VPD, and their corrections and interpolations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DeviceKit.h"
#include "Device/Hal/RfCalGrid.h"
#include "Device/Hal/RfCalTable.h"
#include "KvDevice.h"

using namespace Kvapi;

namespace {

using Bytes = std::vector<uint8_t>;

// Used both to create the simulated card and to attach to it, so the two always agree.
constexpr int64_t RfCalSerial = 2145000081;

// Fixture for the tests that go through a card's VPD. m_sim is declared before m_device, so the
// device is destroyed first, while its simulated host still exists. Through m_card the tests look
// at stored items directly or plant broken ones.
class RfCalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_card = &devkit::AddKvaCard(m_sim, 0, RfCalSerial, 2145, {{"ASI", "INPUT"}});
        ASSERT_EQ(m_device.AttachToSerial(RfCalSerial), KVAPI_OK);
    }
    KvSim::SimHost m_sim;
    KvSim::SimKvaCard* m_card = nullptr;
    KvDevice m_device;
};

// Two rows (keys -100 and 50) of three columns from 470 MHz in steps of 8; 0.25 per degree
// from 30 degrees.
RfCalTable SampleTable()
{
    RfCalTable t;
    t.m_RefTemperature = 30;
    t.m_TempCoefficient = 0.25f;
    t.m_FreqStart = 470;
    t.m_FreqStep = 8;
    t.m_ValueE = -2;
    t.m_ValueF = 0x1234;
    // The sizes have to be set before keys and values, because setting a row or cell outside the
    // current size has no effect.
    t.SetPointCount(3);
    t.SetRowCount(2);
    t.SetRowKey(0, -100);
    t.SetRowKey(1, 50);
    // 0xFF marks the byte's two readings: GetValue returns it as 255, while Correct applies it as
    // -1.
    const uint8_t values[2][3] = {{10, 20, 0xFF}, {30, 40, 50}};
    for (uint8_t r = 0; r < 2; r++)
        for (uint16_t c = 0; c < 3; c++)
            t.SetValue(r, c, values[r][c]);
    return t;
}

// The same table as the VPD stores it.
const Bytes SampleItem = {
    30, 0x00, 0x00, 0x80, 0x3E,  // reference temperature, 0.25f
    2, 0xD6, 0x01, 8,            // rows, start 470, step
    3, 0,                        // points
    0xFE, 0xFF, 0x34, 0x12,      // E, F
    0x9C, 0xFF, 10, 20, 0xFF,    // key -100
    0x32, 0x00, 30, 40, 50,      // key 50
};

} // namespace

TEST_F(RfCalTest, TableItemBytesAndTheRoundTripThroughVpd)
{
    const RfCalTable table = SampleTable();
    // Multi-byte fields are stored low byte first: 470 is 0x01D6 and becomes D6 01, and key -100
    // is 0xFF9C and becomes 9C FF. The header takes 15 bytes and each row 2 + 3, so the item has
    // 15 + 2 x 5 = 25.
    EXPECT_EQ(table.Serialize(), SampleItem);
    char name[16];
    ASSERT_EQ(table.GetItemName(1, name, sizeof name), KVAPI_OK);
    EXPECT_STREQ(name, "P1_RFCAL_V1");

    ASSERT_EQ(table.WriteToVpd(&m_device, 1), KVAPI_OK);
    // Looks into the card's storage instead of reading back, so a matching mistake in writing and
    // reading cannot hide.
    ASSERT_EQ(m_card->m_vpd.count("P1_RFCAL_V1"), 1u);
    EXPECT_EQ(m_card->m_vpd["P1_RFCAL_V1"], SampleItem);

    RfCalTable read;
    ASSERT_EQ(read.ReadFromVpd(m_device.GetDevice(), 1), KVAPI_OK);
    EXPECT_EQ(read.Serialize(), SampleItem);
    // Key -100 is stored in 16 bits and comes back as 65536 - 100 = 65436; the bytes are the same,
    // as the comparison of the whole item shows.
    EXPECT_EQ(read.GetRowKey(0), 65436) << "keys read as 0..65535";
    EXPECT_EQ(read.GetValue(0, 2), 255);
    EXPECT_FLOAT_EQ(read.m_TempCoefficient, 0.25f);

    ASSERT_EQ(read.DeleteFromVpd(m_device.GetDevice(), 1), KVAPI_OK);
    EXPECT_EQ(read.ReadFromVpd(m_device.GetDevice(), 1), KVAPI_E_NOT_FOUND);
}

TEST_F(RfCalTest, TableFormatErrors)
{
    // Exactly the 15 header bytes. With the row count at byte 5 cleared no row data may follow, so
    // this is the shortest valid item.
    Bytes empty(SampleItem.begin(), SampleItem.begin() + 15);
    empty[5] = 0;  // no rows
    Bytes shortItem = SampleItem;
    shortItem.pop_back();
    // The length must match the header exactly: 25 bytes for two rows of three points. 24 and 26
    // bytes both fail, but after the header was taken, so two rows are reported; 14 bytes do not
    // even fill the header and leave the count at 0.
    const struct
    {
        const char* what;
        Bytes item;
        KVAPI_RESULT want;
        uint8_t rows;
    } cases[] = {
        {"header alone, no rows", empty, KVAPI_OK, 0},
        {"one byte short", shortItem, KVAPI_E_EEPROM_FORMAT, 2},
        {"14 bytes", Bytes(SampleItem.begin(), SampleItem.begin() + 14), KVAPI_E_EEPROM_FORMAT, 0},
        {"one byte more", [] { Bytes b = SampleItem; b.push_back(0); return b; }(),
         KVAPI_E_EEPROM_FORMAT, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_card->m_vpd["P2_RFCAL_V1"] = c.item;
        // A new table for each case, so that the row count checked below can come only from this
        // item.
        RfCalTable t;
        EXPECT_EQ(t.ReadFromVpd(m_device.GetDevice(), 2), c.want);
        EXPECT_EQ(t.GetRowCount(), c.rows) << "the header taken before the failure stays";
    }
    m_card->m_vpd["P2_RFCAL_V1"] = empty;
    RfCalTable t;
    ASSERT_EQ(t.ReadFromVpd(m_device.GetDevice(), 2), KVAPI_OK);
    // The temperature term is ten times the coefficient times the distance from the reference: 10
    // x 0.25 x (34 - 30) = 10. Without rows no cell is added.
    EXPECT_EQ(t.Correct(-500, 480, 34), -500 + 10) << "the temperature term alone";

    EXPECT_EQ(t.SetName("LONGNAME"), KVAPI_E_BUF_TOO_SMALL);
    // The name becomes the middle part of the item name, so a renamed table is stored beside the
    // RFCAL one and not over it.
    EXPECT_EQ(t.SetName("LOSS"), KVAPI_OK);
    char name[16];
    ASSERT_EQ(t.GetItemName(3, name, sizeof name), KVAPI_OK);
    EXPECT_STREQ(name, "P3_LOSS_V1");
}

TEST(RfCalTable, CellAccessorsOutOfRange)
{
    RfCalTable t = SampleTable();
    EXPECT_EQ(t.GetValue(2, 0), 0);
    EXPECT_EQ(t.GetValue(0, 3), 0);
    // The setters return the value now in the cell, or 0 if there is no such cell; an index out of
    // range is ignored and does not enlarge the table.
    EXPECT_EQ(t.SetValue(2, 0, 9), 0);
    EXPECT_EQ(t.SetRowKey(5, 9), 0);
    EXPECT_EQ(t.GetRowKey(5), 0);
    EXPECT_EQ(t.SetValue(1, 2, 200), 200);
    t.SetRowCount(3);
    EXPECT_EQ(t.GetValue(2, 2), 0) << "new rows are zero";
    // A fourth column must not shift the existing cells: row 1 keeps its 200 at column 2, and the
    // new column starts at zero.
    t.SetPointCount(4);
    EXPECT_EQ(t.GetValue(1, 3), 0);
    EXPECT_EQ(t.GetValue(1, 2), 200);
    t.Clear();
    EXPECT_EQ(t.GetRowCount(), 0);
    EXPECT_EQ(t.GetPointCount(), 0);
    EXPECT_STREQ(t.Name(), "RFCAL");
}

TEST(RfCalTable, Correct)
{
    const RfCalTable t = SampleTable();
    RfCalTable flat = t;
    // With a step of 0 no column can be computed from the frequency, so this copy checks that
    // column 0 is used instead of dividing by zero.
    flat.m_FreqStep = 0;
    // 474 MHz lies halfway between the columns 470 and 478, so 30 and 40 give 35. Level -25 lies
    // halfway between the keys -100 and 50, so 10 and 30 give 20. Frequencies and levels outside
    // the table take the nearest column or row and are not extrapolated.
    const struct
    {
        const char* what;
        const RfCalTable* table;
        int level;
        uint32_t frequency;
        int temperature;
        // Written as the level plus the temperature term plus the cell, so that each part can be
        // checked by hand.
        int want;
    } cases[] = {
        // Level above every key: the row of key 50 alone.
        {"on a column", &t, 100, 478, 30, 100 + 40},
        {"below the start", &t, 100, 100, 30, 100 + 30},
        {"beyond the last column", &t, 100, 999, 30, 100 + 50},
        {"between columns", &t, 100, 474, 30, 100 + 35},
        {"temperature 3 above", &t, 100, 478, 33, 100 + 8 + 40},
        {"temperature 4 below", &t, 100, 478, 26, 100 - 10 + 40},
        // Level below every key: the row of key -100 alone; 0xFF counts as -1.
        {"signed byte", &t, -300, 486, 30, -300 - 1},
        {"between rows", &t, -25, 470, 30, -25 + 20},
        {"exactly on a key", &t, 50, 470, 30, 50 + 30},
        {"step 0: column 0 serves", &flat, 100, 999, 30, 100 + 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.table->Correct(c.level, c.frequency, c.temperature), c.want);
    }
    // A table without rows and with a reference of 0 leaves the temperature term alone: 10 x 0.25
    // x 3 = 7.5, which is rounded to 8 and not cut to 7.
    RfCalTable coefficient;
    coefficient.m_TempCoefficient = 0.25f;
    EXPECT_EQ(coefficient.Correct(0, 0, 3), 8) << "floor(7.5 + 0.5)";
}

namespace {

// Frequencies 50, 100, 200, ..., 900, 1000; keys 0 and 50.
const RfCalFreqAxis Freqs{50, 1000, 100, 100};
// Start, end and step: the two keys 0 and 50.
const RfCalStepAxis TwoKeys{0, 50, 50};

// Assembles a grid item byte by byte without using Serialize, so the parser is tested against an
// independent layout: 6 leading bytes, seven 16-bit words for the two axes, which makes 20 bytes
// of header, then the values of one key after the other.
Bytes GridItem(const std::vector<int16_t>& values, RfCalFreqAxis f = Freqs,
               RfCalStepAxis k = TwoKeys)
{
    // The six leading bytes as the parse test expects them back: 7, then 0xFE as the signed value
    // -2, then 0x0102, then 0x6D60 = 28000.
    Bytes b{7, 0xFE, 0x01, 0x02, 0x6D, 0x60};
    for (const int16_t w : {f.m_Min, f.m_Max, f.m_First, f.m_Step, k.m_Start, k.m_End, k.m_Step}) {
        // High byte first, the opposite of the RfCalTable items. The cast makes the shift work on
        // the 16-bit pattern: -20 is 0xFFEC and gives FF EC.
        b.push_back(uint8_t(uint16_t(w) >> 8));
        b.push_back(uint8_t(w));
    }
    for (const int16_t v : values) {
        b.push_back(uint8_t(uint16_t(v) >> 8));
        b.push_back(uint8_t(v));
    }
    return b;
}

// Eleven values rising by 10, one for each point of Freqs, so that one ramp fills the row of one
// key.
std::vector<int16_t> Ramp(int16_t base)
{
    std::vector<int16_t> v;
    for (int i = 0; i < 11; i++)
        v.push_back(int16_t(base + 10 * i));
    return v;
}

} // namespace

TEST(RfCalGrid, Axes)
{
    // The minimum 50 lies before the first regular point and counts as a point of its own,
    // followed by the ten points 100 to 1000.
    EXPECT_EQ(Freqs.Count(), 11);
    std::vector<int> points;
    for (int i = 0; i < Freqs.Count(); i++)
        points.push_back(Freqs.Point(i));
    EXPECT_EQ(points, (std::vector<int>{50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
    EXPECT_EQ(Freqs.IndexOf(450), -1);
    // (500 - 100) / 100 = 4, plus one for the separate minimum. On the axis further down that
    // starts at 100 this extra point is missing, and 500 has index 4.
    EXPECT_EQ(Freqs.IndexOf(500), 5);
    EXPECT_EQ(Freqs.IndexOf(1000), 10);
    EXPECT_EQ(Freqs.IndexOf(50), 0);
    // Minimum and first point coincide, so there is no extra point in front; the eleventh is the
    // maximum 1050, which lies off the steps of 100.
    const RfCalFreqAxis offGrid{100, 1050, 100, 100};
    EXPECT_EQ(offGrid.Count(), 11) << "a maximum between points";
    EXPECT_EQ(offGrid.Point(9), 1000);
    EXPECT_EQ(offGrid.Point(10), 1050) << "the last point is the maximum itself";
    EXPECT_EQ(offGrid.IndexOf(1050), 10);
    EXPECT_EQ((RfCalFreqAxis{100, 1000, 100, 100}.IndexOf(500)), 4);

    const RfCalStepAxis keys{0, 3150, 50};
    EXPECT_EQ(keys.Count(), 64);
    EXPECT_EQ(keys.Point(63), 3150);
    EXPECT_EQ(keys.IndexOf(100), 2);
    EXPECT_EQ(keys.IndexOf(120), -1);
    // An end that lies off the steps is added as a last point here too: 0, 50, 100 and 120.
    EXPECT_EQ((RfCalStepAxis{0, 120, 50}.Count()), 4);
    EXPECT_EQ((RfCalStepAxis{0, 120, 50}.Point(3)), 120);
    // One single point needs no step, so a step of 0 is allowed when start and end are equal.
    EXPECT_EQ((RfCalStepAxis{7, 7, 0}.Count()), 1);

    RfCalGrid grid;
    ASSERT_EQ(grid.Init(Freqs, keys, 0, 0), KVAPI_OK);
    Bytes item;
    grid.Serialize(item);
    // 20 header bytes plus 11 frequencies x 64 keys x 2 bytes = 1428. Serialize gives the full
    // size even before a point has been set.
    EXPECT_EQ(item.size(), 1428u);
}

TEST(RfCalGrid, ParseBigEndianItems)
{
    // The row of key 0 runs from -20 to 80, so negative values are covered; the row of key 50 runs
    // from 100 to 200.
    std::vector<int16_t> values = Ramp(-20);
    const std::vector<int16_t> second = Ramp(100);
    values.insert(values.end(), second.begin(), second.end());
    const Bytes item = GridItem(values);
    RfCalGrid grid;
    ASSERT_EQ(grid.Parse(item.data(), item.size()), KVAPI_OK);
    EXPECT_EQ(grid.Byte0(), 7);
    EXPECT_EQ(grid.Byte1(), -2);
    EXPECT_EQ(grid.Word2(), 0x0102);
    EXPECT_EQ(grid.Word4(), 28000);
    EXPECT_EQ(grid.PointsSet(), 22);
    ASSERT_EQ(grid.Rows().size(), 2u);
    EXPECT_EQ(grid.Rows().at(50), second);
    Bytes back;
    grid.Serialize(back);
    // Parsing and serializing must reproduce the item byte for byte, including the leading bytes.
    EXPECT_EQ(back, item);

    // The valid item has 20 + 22 x 2 = 64 bytes. The first three cases break the length; the
    // others keep 22 values and break an axis, which has to be refused before its step is used to
    // count points.
    const struct
    {
        const char* what;
        Bytes item;
    } bad[] = {
        {"shorter than the header", Bytes(item.begin(), item.begin() + 19)},
        {"one value short", Bytes(item.begin(), item.end() - 2)},
        {"one byte more", [&] { Bytes b = item; b.push_back(0); return b; }()},
        {"frequency step 0", GridItem(values, {50, 1000, 100, 0})},
        {"maximum below first", GridItem(values, {50, 90, 100, 100})},
        {"first below the minimum", GridItem(values, {150, 1000, 100, 100})},
        {"negative frequency step", GridItem(values, {50, 1000, 100, -100})},
        {"key step 0 over a range", GridItem(values, Freqs, {0, 50, 0})},
        {"key end below start", GridItem(values, Freqs, {50, 0, 50})},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        RfCalGrid g;
        EXPECT_EQ(g.Parse(c.item.data(), c.item.size()), KVAPI_E_EEPROM_FORMAT);
    }
    // The counterpart of "key step 0 over a range": with start and end both 30 the step is not
    // needed and the item is valid.
    const Bytes single = GridItem(Ramp(5), Freqs, {30, 30, 0});
    ASSERT_EQ(grid.Parse(single.data(), single.size()), KVAPI_OK) << "one key";
    EXPECT_EQ(grid.Rows().count(30), 1u);
}

TEST(RfCalGrid, InterpolateAndFindKey)
{
    // Key 0: 10 at 200, 30 at 300; key 50: 40 more everywhere.
    std::vector<int16_t> low(11, 0), high(11, 0);
    // The row of key 0 is -30 at 50, -10 at 100, 10 at 200, 30 at 300 and so on up to 170 at 1000.
    for (int i = 0; i < 11; i++) {
        low[size_t(i)] = int16_t(i * 20 - 30);
        high[size_t(i)] = int16_t(low[size_t(i)] + 40);
    }
    std::vector<int16_t> values = low;
    values.insert(values.end(), high.begin(), high.end());
    Bytes item = GridItem(values);
    RfCalGrid grid;
    ASSERT_EQ(grid.Parse(item.data(), item.size()), KVAPI_OK);
    // 250 lies halfway between 10 and 30 and gives 20; 75 lies halfway between -30 and -10 and
    // gives -20. Outside the axis the end value is used: -30 at 40, 170 at 1200. At 252 on key 50
    // the result 60.4 becomes 60. Keys are not interpolated: 25 is not a stored key and gives an
    // error.
    const struct
    {
        int16_t frequency, key;
        KVAPI_RESULT want;
        int16_t out;
    } cases[] = {
        {250, 0, KVAPI_OK, 20},   {200, 0, KVAPI_OK, 10},   {75, 0, KVAPI_OK, -20},
        {40, 0, KVAPI_OK, -30},   {1200, 0, KVAPI_OK, 170}, {1000, 0, KVAPI_OK, 170},
        {252, 50, KVAPI_OK, 60},  {250, 25, KVAPI_E_INIT_ERROR, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " " << c.key);
        int16_t out = -1;
        EXPECT_EQ(grid.Interpolate(c.frequency, c.key, out), c.want);
        EXPECT_EQ(out, c.out);
    }
    // A missing measurement at 300 leaves the value at 200.
    values[3] = RfCalGrid::Missing;
    item = GridItem(values);
    ASSERT_EQ(grid.Parse(item.data(), item.size()), KVAPI_OK);
    int16_t out = -1;
    ASSERT_EQ(grid.Interpolate(250, 0, out), KVAPI_OK);
    // The marker for a missing value must not enter the average; the remaining neighbour is used
    // alone.
    EXPECT_EQ(out, 10);
    values[2] = RfCalGrid::Missing;
    item = GridItem(values);
    ASSERT_EQ(grid.Parse(item.data(), item.size()), KVAPI_OK);
    ASSERT_EQ(grid.Interpolate(250, 0, out), KVAPI_OK);
    EXPECT_EQ(out, 0) << "no measurement at either point";

    // At 250: key 0 gives 0 (both missing), key 50 gives 60.
    const struct
    {
        int16_t level, limit, key;
    } find[] = {{-5, 50, 0}, {30, 50, 0}, {70, 50, 50}, {70, 0, 0}};
    for (const auto& f : find) {
        SCOPED_TRACE(testing::Message() << f.level << " limit " << f.limit);
        int16_t key = -1;
        EXPECT_EQ(grid.FindKey(250, f.level, f.limit, key), KVAPI_OK);
        EXPECT_EQ(key, f.key);
    }
    RfCalGrid empty;
    int16_t key = -1;
    EXPECT_EQ(empty.FindKey(250, 0, 0, key), KVAPI_E_INIT_ERROR);
    // The output is set to 0 even though the call fails; it does not keep the caller's -1.
    EXPECT_EQ(key, 0);
}

TEST_F(RfCalTest, GridBuiltPointByPointAndWrittenBack)
{
    RfCalGrid grid;
    EXPECT_EQ(grid.Init({50, 1000, 100, 0}, TwoKeys, 1, 2), KVAPI_E_INVALID_PARS);
    // Init is strict about a single key: start and end are equal here, but the step of 50 makes it
    // refuse the axis.
    EXPECT_EQ(grid.Init(Freqs, {0, 0, 50}, 1, 2), KVAPI_E_INVALID_PARS);
    ASSERT_EQ(grid.Init(Freqs, TwoKeys, 0x0102, 7), KVAPI_OK);
    // An unknown frequency and an unknown key give different errors, so a caller can tell which of
    // the two is off the grid.
    EXPECT_EQ(grid.SetPoint(450, 0, 1, 0), KVAPI_E_INVALID_FREQ);
    EXPECT_EQ(grid.SetPoint(500, 25, 1, 0), KVAPI_E_INIT_ERROR);
    int16_t out = 0;
    EXPECT_EQ(grid.GetPoint(450, 0, out), KVAPI_E_INTERNAL);
    ASSERT_EQ(grid.GetPoint(500, 0, out), KVAPI_OK);
    // Unset means that nobody has stored a value yet and blocks writing to the VPD. Missing is a
    // stored value saying that there is no measurement, and does not block it.
    EXPECT_EQ(out, RfCalGrid::Unset);
    EXPECT_EQ(grid.WriteToVpd(&m_device, 1, "RFCAL_LOSS"), KVAPI_E_INIT_ERROR) << "unset points";

    // Over 22 points the cycle gives eight times -1, seven times -2 and seven times 0, a sum of
    // -22 and so a mean of exactly -1.
    const int8_t offsets[3] = {-1, -2, 0};
    int n = 0;
    for (int k = 0; k <= 50; k += 50)
        for (int i = 0; i < Freqs.Count(); i++) {
            const int16_t value = int16_t(k + i);
            ASSERT_EQ(grid.SetPoint(int16_t(Freqs.Point(i)), int16_t(k), value, offsets[n++ % 3]),
                      KVAPI_OK);
        }
    EXPECT_EQ(grid.PointsSet(), 22);
    EXPECT_EQ(grid.Byte1(), -1) << "the rounded mean of the offsets";
    // Replaces a point that was already set, so the number of set points stays at 22. If its
    // offset were counted, the mean would jump to (-22 + 100) / 23, about 3.
    ASSERT_EQ(grid.SetPoint(500, 0, RfCalGrid::Missing, 100), KVAPI_OK);
    EXPECT_EQ(grid.Byte1(), -1) << "a missing value adds no offset";
    EXPECT_EQ(grid.PointsSet(), 22);

    ASSERT_EQ(grid.WriteToVpd(&m_device, 1, "RFCAL_LOSS"), KVAPI_OK);
    // The number is a suffix here, while RfCalTable puts it in front as in P1_RFCAL_V1.
    ASSERT_EQ(m_card->m_vpd.count("RFCAL_LOSS_P1"), 1u);
    RfCalGrid read;
    ASSERT_EQ(read.ReadFromVpd(m_device.GetDevice(), 1, "RFCAL_LOSS"), KVAPI_OK);
    Bytes a, b;
    grid.Serialize(a);
    read.Serialize(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(read.ReadFromVpd(m_device.GetDevice(), 2, "RFCAL_LOSS"), KVAPI_E_NOT_FOUND);
    // One byte less than the 20-byte header, planted directly in the card's VPD.
    m_card->m_vpd["RFCAL_ATTN_P1"] = Bytes(19, 0);
    EXPECT_EQ(read.ReadFromVpd(m_device.GetDevice(), 1, "RFCAL_ATTN"), KVAPI_E_EEPROM_FORMAT);
}

TEST_F(RfCalTest, LevelGrid)
{
    // Frequencies 50, 100, 200, 250 (a maximum between steps); levels 0 and 10.
    const RfCalFreqAxis f{50, 250, 100, 100};
    const RfCalStepAxis levels{0, 10, 10};
    EXPECT_EQ(RfCalLevelGrid::FrequencyCount(f), 4);
    // With the maximum equal to the first point no step is needed, so 0 is accepted; a minimum
    // below it adds one more point in the next case.
    EXPECT_EQ(RfCalLevelGrid::FrequencyCount({100, 100, 100, 0}), 1);
    EXPECT_EQ(RfCalLevelGrid::FrequencyCount({50, 100, 100, 0}), 2);
    RfCalLevelGrid grid;
    EXPECT_EQ(grid.Init({50, 250, 100, 0}, levels, 1, 2), KVAPI_E_INVALID_PARS);
    ASSERT_EQ(grid.Init(f, levels, 1, 2), KVAPI_OK);
    EXPECT_EQ(grid.FrequencyPoint(0), 50);
    EXPECT_EQ(grid.FrequencyPoint(2), 200);
    EXPECT_EQ(grid.FrequencyPoint(3), 250);

    int16_t out = 0;
    EXPECT_EQ(grid.SetPoint(150, 0, 1), KVAPI_E_INVALID_FREQ);
    // A level off the axis has an error of its own here, unlike an unknown key in RfCalGrid.
    EXPECT_EQ(grid.SetPoint(100, 5, 1), KVAPI_E_INVALID_LEVEL);
    EXPECT_EQ(grid.WriteToVpd(&m_device, 1, "RFLVL"), KVAPI_E_INIT_ERROR) << "cells unset";
    const int16_t low[4] = {1, 2, 4, 6}, high[4] = {11, 12, 14, 16};
    const int16_t points[4] = {50, 100, 200, 250};
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(grid.SetPoint(points[i], 0, low[i]), KVAPI_OK);
        ASSERT_EQ(grid.SetPoint(points[i], 10, high[i]), KVAPI_OK);
    }
    // A cell can be set only once; RfCalGrid, in contrast, lets a point be replaced.
    EXPECT_EQ(grid.SetPoint(100, 0, 9), KVAPI_E_IN_USE);

    // The row is the one whose level comes closest to the level corrected with that row's cell.
    // For 150 and 22, level 0 gives 22 - 3 = 19, a distance of 19; level 10 gives 22 - 13 = 9, a
    // distance of 1, so 9 is the result.
    const struct
    {
        int16_t frequency, level, out;
    } cases[] = {
        {100, 3, 3 - 2},      // row of level 0: |0 - (3 - 2)| = 1 beats |10 - (3 - 12)| = 19
        {100, 22, 22 - 12},   // row of level 10: |10 - 10| = 0
        {150, 22, 22 - 13},   // between 100 and 200 on the row of level 10
        {40, 22, 22 - 11},    // at or below the minimum: index 0
        {300, 22, 22 - 16},   // at or above the maximum: the last index
        {199, 3, 0},          // 3 - (2 + 99 x 2 / 100) = -0.98, truncated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " " << c.level);
        ASSERT_EQ(grid.CorrectLevel(c.frequency, c.level, out), KVAPI_OK);
        EXPECT_EQ(out, c.out);
    }

    ASSERT_EQ(grid.WriteToVpd(&m_device, 1, "RFLVL"), KVAPI_OK);
    RfCalLevelGrid read;
    ASSERT_EQ(read.ReadFromVpd(m_device.GetDevice(), 1, "RFLVL"), KVAPI_OK);
    Bytes a, b;
    grid.Serialize(a);
    read.Serialize(b);
    EXPECT_EQ(a, b);
    // 20 header bytes, then 4 frequencies x 2 levels x 2 bytes.
    EXPECT_EQ(a.size(), 20u + 2 * 4 * 2);
    a.pop_back();
    EXPECT_EQ(read.Parse(a.data(), a.size()), KVAPI_E_EEPROM_FORMAT);
    RfCalLevelGrid empty;
    // A grid that was never filled is no error here: the level passes through uncorrected, whereas
    // FindKey on an empty RfCalGrid fails.
    ASSERT_EQ(empty.CorrectLevel(100, 7, out), KVAPI_OK);
    EXPECT_EQ(out, 7) << "without rows the level stays";
}

// Cell values come from the VPD: a correction they push past the 16-bit range saturates
// instead of wrapping to the opposite sign.
TEST(RfCalLevelGrid, CorrectionSaturates)
{
    // The cell is subtracted from the level: -30000 - 30000 = -60000 is held at -32768, and 30000
    // + 30000 at 32767. The last two cases stay in range, 30000 + 2767 = 32767 and 32767 - 30000 =
    // 2767, and must come out unchanged.
    const struct
    {
        int16_t cell, level, out;
    } cases[] = {
        {30000, -30000, INT16_MIN},
        {-30000, 30000, INT16_MAX},
        {-2767, 30000, INT16_MAX},  // exactly the largest value
        {30000, 32767, 2767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cell << " " << c.level);
        RfCalLevelGrid grid;
        // One frequency and one level: the one cell is the correction.
        ASSERT_EQ(grid.Init({100, 100, 100, 100}, {0, 0, 0}, 1, 2), KVAPI_OK);
        ASSERT_EQ(grid.SetPoint(100, 0, c.cell), KVAPI_OK);
        int16_t out = 0;
        ASSERT_EQ(grid.CorrectLevel(100, c.level, out), KVAPI_OK);
        EXPECT_EQ(out, c.out);
    }
}
