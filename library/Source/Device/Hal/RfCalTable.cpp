/*
 * Keeps a table of 8-bit corrections, one keyed row per level and one column per frequency step,
 * and stores it as a little-endian VPD item. ReadFromVpd and Serialize share one byte layout, and
 * the item name is built from the port and the table's name, so the name must be set before
 * reading, writing or deleting. Correct is the consumer: it shifts a level for temperature, finds
 * the rows around it and blends their values from RowValue.
 */
#include "Device/Hal/RfCalTable.h"

#include <cmath>
#include <cstring>

#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Room for 15 characters and the terminator: "P0_RFCAL_V1" takes 11, and a one-digit port leaves 9
// for the name.
constexpr size_t ItemNameSize = 16;

uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void PutLe16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

} // namespace

void RfCalTable::Reset()
{
    // Clear leaves the name alone, which ReadFromVpd depends on: it clears first and then builds
    // the item name. Only Reset restores the default, copying 6 bytes to include the terminator.
    Clear();
    std::memcpy(m_Name, "RFCAL", 6);
}

KVAPI_RESULT RfCalTable::SetName(const char* name)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Passing the name as an argument to "%s" keeps percent signs in it from being read as format
    // directives.
    return XpSnprintf(m_Name, sizeof m_Name, "%s", name);
}

void RfCalTable::Clear()
{
    m_RefTemperature = 0;
    m_TempCoefficient = 0;
    m_FreqStart = 0;
    m_FreqStep = 0;
    m_ValueE = 0;
    m_ValueF = 0;
    m_RowCount = 0;
    m_PointsPerRow = 0;
    m_Rows.clear();
}

uint8_t RfCalTable::SetRowCount(uint8_t rows)
{
    // Rows that remain keep their contents; new ones get key 0 and as many zeros as the current
    // point count, so all rows stay equally long.
    m_Rows.resize(rows, Row{0, std::vector<uint8_t>(m_PointsPerRow, 0)});
    m_RowCount = rows;
    return rows;
}

void RfCalTable::SetPointCount(uint16_t points)
{
    m_PointsPerRow = points;
    for (Row& row : m_Rows)
        row.m_Values.resize(points, 0);
}

int RfCalTable::GetValue(uint8_t row, uint16_t column) const
{
    // An index outside the table gives 0, which looks the same as a stored 0. Values come back
    // unsigned here, while RowValue reads the same byte as signed: 0xFE is 254 here and -2 there.
    if (row >= m_Rows.size() || column >= m_Rows[row].m_Values.size())
        return 0;
    return m_Rows[row].m_Values[column];
}

int RfCalTable::SetValue(uint8_t row, uint16_t column, uint8_t value)
{
    if (row >= m_Rows.size() || column >= m_Rows[row].m_Values.size())
        return 0;
    m_Rows[row].m_Values[column] = value;
    return value;
}

int RfCalTable::GetRowKey(uint8_t row) const
{
    // The key is returned as its unsigned 16-bit pattern, so -1 reads as 65535.
    return row < m_Rows.size() ? uint16_t(m_Rows[row].m_Key) : 0;
}

int RfCalTable::SetRowKey(uint8_t row, int16_t key)
{
    if (row >= m_Rows.size())
        return 0;
    m_Rows[row].m_Key = key;
    return uint16_t(key);
}

KVAPI_RESULT RfCalTable::GetItemName(int port, char* buffer, size_t size) const
{
    return XpSnprintf(buffer, size, "P%d_%s_V1", port, m_Name);
}

KVAPI_RESULT RfCalTable::ReadFromVpd(Device* device, int port)
{
    Clear();
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    char name[ItemNameSize];
    if (const KVAPI_RESULT r = GetItemName(port, name, sizeof name); r != KVAPI_OK)
        return r;
    int length = 0;
    if (const KVAPI_RESULT r = device->VpdRead(name, nullptr, &length); r > 4095)
        return r;
    if (length <= int(HeaderSize) - 1)
        return KVAPI_E_EEPROM_FORMAT;
    std::vector<uint8_t> item(size_t(length), 0);
    if (const KVAPI_RESULT r = device->VpdRead(name, item.data(), &length); r > 4095)
        return r;
    if (length < int(HeaderSize) || size_t(length) > item.size())
        return KVAPI_E_EEPROM_FORMAT;
    const uint8_t* p = item.data();
    m_RefTemperature = p[0];
    // Copied bytewise because offset 1 is not aligned for a 4-byte value. Its byte order is that
    // of the host, unlike the fields read through Le16.
    std::memcpy(&m_TempCoefficient, p + 1, 4);
    m_FreqStart = Le16(p + 6);
    m_FreqStep = p[8];
    m_ValueE = int16_t(Le16(p + 11));
    m_ValueF = int16_t(Le16(p + 13));
    SetRowCount(p[5]);
    SetPointCount(Le16(p + 9));
    // Each row takes two key bytes and one byte per point, so 3 rows of 10 points need 36 bytes
    // after the header. The exact match is what keeps the copy loop inside the item.
    if (size_t(length) != size_t(m_RowCount) * (size_t(m_PointsPerRow) + 2) + HeaderSize)
        return KVAPI_E_EEPROM_FORMAT;
    const uint8_t* at = p + HeaderSize;
    for (Row& row : m_Rows) {
        row.m_Key = int16_t(Le16(at));
        std::memcpy(row.m_Values.data(), at + 2, m_PointsPerRow);
        at += 2 + m_PointsPerRow;
    }
    return KVAPI_OK;
}

std::vector<uint8_t> RfCalTable::Serialize() const
{
    std::vector<uint8_t> out;
    out.reserve(HeaderSize + size_t(m_RowCount) * (m_PointsPerRow + 2u));
    out.push_back(m_RefTemperature);
    uint8_t coefficient[4];
    std::memcpy(coefficient, &m_TempCoefficient, 4);
    out.insert(out.end(), coefficient, coefficient + 4);
    out.push_back(m_RowCount);
    PutLe16(out, m_FreqStart);
    out.push_back(m_FreqStep);
    PutLe16(out, m_PointsPerRow);
    PutLe16(out, uint16_t(m_ValueE));
    PutLe16(out, uint16_t(m_ValueF));
    for (size_t r = 0; r < m_RowCount; r++) {
        // The declared counts decide the size; a row or value not held in memory is written as 0,
        // so the item still matches its header.
        PutLe16(out, r < m_Rows.size() ? uint16_t(m_Rows[r].m_Key) : 0);
        for (size_t c = 0; c < m_PointsPerRow; c++)
            out.push_back(r < m_Rows.size() && c < m_Rows[r].m_Values.size() ? m_Rows[r].m_Values[c]
                                                                              : 0);
    }
    return out;
}

KVAPI_RESULT RfCalTable::WriteToVpd(KvDevice* device, int port) const
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    char name[ItemNameSize];
    if (const KVAPI_RESULT r = GetItemName(port, name, sizeof name); r != KVAPI_OK)
        return r;
    const std::vector<uint8_t> item = Serialize();
    return device->VpdWriteRo(name, item.data(), int(item.size()), true, -1);
}

KVAPI_RESULT RfCalTable::DeleteFromVpd(Device* device, int port) const
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    char name[ItemNameSize];
    if (const KVAPI_RESULT r = GetItemName(port, name, sizeof name); r != KVAPI_OK)
        return r;
    return device->VpdDelete(name);
}

// Value of one row at a frequency, linear between columns and held at the end columns outside
// them. The row must have at least one point, which Correct checks first.
double RfCalTable::RowValue(const Row& row, uint32_t frequency) const
{
    const uint32_t start = m_FreqStart, step = m_FreqStep, points = m_PointsPerRow;
    auto value = [&](uint32_t column) { return double(int8_t(row.m_Values[column])); };
    // A step of 0 spaces no columns apart: column 0 serves every frequency.
    if (frequency < start || step == 0)
        return value(0);
    const uint32_t r = (frequency - start) / step;
    if (r + 1 >= points)
        return value(points - 1);
    const uint32_t first = start + step * r;
    if (first == frequency)
        return value(r);
    const uint32_t second = start + step * (r + 1);
    const double a = value(r), b = value(r + 1);
    if (second == first)
        return (a + b) / 2;
    // With start 2400, step 10 and frequency 2424, r is 2 and the left column lies at 2420; values
    // 4 and 9 give 4 + 4 x 5 / 10 = 6.
    return a + double(frequency - first) * (b - a) / double(second - first);
}

int RfCalTable::Correct(int level, uint32_t frequency, int temperature) const
{
    // Rounded to the nearest integer, halves upwards: coefficient 0.5 and 2 degrees above the
    // reference give 0.5 x 10 x 2 = 10, so level 100 becomes 110 before the row search.
    const double d = std::floor(double(m_TempCoefficient) * 10.0 *
                                    double(temperature - int(m_RefTemperature)) + 0.5);
    const int l = level + int(d);
    if (m_Rows.empty() || m_PointsPerRow == 0)
        return l;
    const Row* upper = nullptr;
    const Row* lower = nullptr;
    // Finds the smallest key at or above the shifted level and the largest at or below it, so rows
    // need no sorting. A row matching exactly becomes both and is used without blending.
    for (const Row& row : m_Rows) {
        if (row.m_Key >= l && (upper == nullptr || row.m_Key < upper->m_Key))
            upper = &row;
        if (row.m_Key <= l && (lower == nullptr || row.m_Key > lower->m_Key))
            lower = &row;
    }
    // Every key is on one side of the level or equal to it, so a table with rows yields at least
    // one of the two. Beyond the outermost keys the end row serves alone.
    const Row* main = upper != nullptr ? upper : lower;
    double value = RowValue(*main, frequency);
    if (lower != nullptr && lower != main) {
        const double w = RowValue(*lower, frequency);
        if (main->m_Key == lower->m_Key)
            value = (w + value) / 2;
        else
            value = w + (value - w) / double(main->m_Key - lower->m_Key) * double(l - lower->m_Key);
    }
    return l + int(std::floor(value + 0.5));
}

} // namespace Kvapi
