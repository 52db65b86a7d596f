/*
 * Loads, builds, queries and stores calibration grids kept as binary items in a device's VPD. An
 * item is a 20-byte header holding two axes, then rows of 16-bit values. ReadFromVpd fetches the
 * bytes and hands them to Parse; in the other direction Init lays out the cells, SetPoint fills
 * them, and WriteToVpd refuses an incomplete grid before passing the output of Serialize to the
 * device. RfCalGrid interpolates along frequency and searches for a key, while RfCalLevelGrid
 * corrects a level. Both share the item layout and axis checks but count frequency points with
 * their own formulas.
 */
#include "Device/Hal/RfCalGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

// Two single bytes and nine 16-bit words, or six raw bytes and seven words in the level grid: 20
// bytes either way.
constexpr size_t HeaderSize = 20;
constexpr int16_t InitWord4 = 28000;

// The cast through uint16_t restores the sign: bytes FF F6 give 0xFFF6, which is -10.
int16_t Be16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] << 8 | p[1]));
}

void PutBe16(std::vector<uint8_t>& out, int16_t v)
{
    out.push_back(uint8_t(uint16_t(v) >> 8));
    out.push_back(uint8_t(v));
}

// Guards the divisions and sizes that follow: a frequency step of 0 is refused, and a key step of
// 0 passes only for an axis of one point. Counts must not be negative, because callers convert
// them to size_t for allocation.
bool AxesValid(const RfCalFreqAxis& f, const RfCalStepAxis& k)
{
    return f.m_First >= f.m_Min && f.m_Step != 0 && f.m_Max >= f.m_First &&
           (f.m_Max - (f.m_Max - f.m_First) % f.m_Step - f.m_First) / f.m_Step >= 0 &&
           k.m_End >= k.m_Start && !(k.m_Step == 0 && k.m_Start != k.m_End) && k.Count() >= 0;
}

std::string ItemName(int port, const std::string& name)
{
    return name + "_P" + std::to_string(port);
}

// The bytes of a grid item: its length first, then the item; KVAPI_E_EEPROM_FORMAT for an
// item shorter than the header or a second answer longer than the first.
KVAPI_RESULT ReadGridItem(Device* device, const std::string& item, std::vector<uint8_t>& bytes)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The call without a buffer only asks for the length. Results up to 4095 are successes, so
    // only larger ones abort; the function then returns plain KVAPI_OK, which lets callers compare
    // against that one value.
    int length = 0;
    if (const KVAPI_RESULT r = device->VpdRead(item.c_str(), nullptr, &length); r > 4095)
        return r;
    if (length < int(HeaderSize))
        return KVAPI_E_EEPROM_FORMAT;
    bytes.assign(size_t(length), 0);
    if (const KVAPI_RESULT r = device->VpdRead(item.c_str(), bytes.data(), &length); r > 4095)
        return r;
    // The second answer may be shorter than the first, and the buffer shrinks to it. Parse checks
    // the size again, so an item that shrank below the header is still refused there.
    if (length < 0 || size_t(length) > bytes.size())
        return KVAPI_E_EEPROM_FORMAT;
    bytes.resize(size_t(length));
    return KVAPI_OK;
}

} // namespace

// ---- axes ----------------------------------------------------------------------------------

int RfCalFreqAxis::Count() const
{
    if (m_Step == 0)
        return 0;
    // Whole steps from first, plus first itself. With minimum and first 2400, maximum 2500 and
    // step 30 this gives 90 / 30 + 1 = 4 points, up to 2490.
    int n = (m_Max - (m_Max - m_First) % m_Step - m_First) / m_Step + 1;
    if (m_Min < m_First)
        n++;
    // A larger remainder at the maximum means it lies off the step raster and needs a point of its
    // own: in the example 2500 % 30 = 10 exceeds 2400 % 30 = 0, so the count becomes 5.
    if (m_First % m_Step < m_Max % m_Step)
        n++;
    return n;
}

int RfCalFreqAxis::Point(int index) const
{
    if (index <= 0)
        return m_Min;
    if (index >= Count() - 1)
        return m_Max;
    // A minimum below first takes index 0 and shifts the regular points up by one.
    return m_First == m_Min ? m_First + index * m_Step : m_First + (index - 1) * m_Step;
}

int RfCalFreqAxis::IndexOf(int value) const
{
    // Both ends are compared before the raster test, since neither has to lie a whole number of
    // steps from first.
    if (value == m_Min)
        return 0;
    if (value == m_Max)
        return Count() - 1;
    if (value < m_Min || value > m_Max || m_Step == 0 || (value - m_First) % m_Step != 0)
        return -1;
    return (value - m_First) / m_Step + (m_Min != m_First ? 1 : 0);
}

int RfCalStepAxis::Count() const
{
    if (m_Step == 0)
        return m_Start == m_End ? 1 : 0;
    // The highest multiple of the step not above a non-negative end. Start 0, end 10 and step 4
    // give top 8, so 0, 4 and 8 are regular points and the end adds a fourth.
    const int top = m_End - m_End % m_Step;
    return (top - m_Start) / m_Step + 1 + (top < m_End ? 1 : 0);
}

int RfCalStepAxis::Point(int index) const
{
    // The last index gives the end itself, so a shorter final step works: in the example index 3
    // is 10, not 12.
    return index >= Count() - 1 ? m_End : m_Start + index * m_Step;
}

int RfCalStepAxis::IndexOf(int value) const
{
    // A zero step leaves a single point, which must match exactly; settling it here keeps the
    // remainder below from dividing by zero.
    if (value == m_Start || (m_Step == 0 && m_Start == m_End))
        return value == m_Start ? 0 : -1;
    if (value == m_End)
        return Count() - 1;
    if (value < m_Start || value > m_End || m_Step == 0 || (value - m_Start) % m_Step != 0)
        return -1;
    return (value - m_Start) / m_Step;
}

// ---- the grid ------------------------------------------------------------------------------

void RfCalGrid::Clear()
{
    // Header byte 0 and the two header words keep their values. The offset mean may stay because a
    // count of 0 gives it no weight in the next SetPoint.
    m_Rows.clear();
    m_Freq = RfCalFreqAxis{};
    m_Keys = RfCalStepAxis{};
    m_Byte1 = 0;
    m_PointsSet = 0;
    m_OffsetCount = 0;
}

KVAPI_RESULT RfCalGrid::ReadFromVpd(Device* device, int port, const std::string& name)
{
    // Clearing before the read leaves no rows of an earlier item behind when the read fails.
    Clear();
    std::vector<uint8_t> bytes;
    if (const KVAPI_RESULT r = ReadGridItem(device, ItemName(port, name), bytes); r != KVAPI_OK)
        return r;
    return Parse(bytes.data(), bytes.size());
}

KVAPI_RESULT RfCalGrid::Parse(const uint8_t* p, size_t size)
{
    Clear();
    if (p == nullptr || size < HeaderSize)
        return KVAPI_E_EEPROM_FORMAT;
    m_Byte0 = p[0];
    m_Byte1 = int8_t(p[1]);
    m_Word2 = Be16(p + 2);
    m_Word4 = Be16(p + 4);
    const RfCalFreqAxis f{Be16(p + 6), Be16(p + 8), Be16(p + 10), Be16(p + 12)};
    const RfCalStepAxis k{Be16(p + 14), Be16(p + 16), Be16(p + 18)};
    if (!AxesValid(f, k))
        return KVAPI_E_EEPROM_FORMAT;
    const size_t freqCount = size_t(f.Count());
    const size_t keyCount = size_t(k.Count());
    // The size must match exactly, computed in 64 bits so the product cannot wrap: 5 frequencies
    // and 4 keys need 20 + 2 x 20 = 60 bytes.
    if (uint64_t(size) != HeaderSize + 2 * uint64_t(freqCount) * keyCount)
        return KVAPI_E_EEPROM_FORMAT;
    m_Freq = f;
    m_Keys = k;
    for (size_t i = 0; i < keyCount; i++)
        m_Rows[int16_t(k.Point(int(i)))].resize(freqCount, 0);
    const uint8_t* at = p + HeaderSize;
    // The map iterates by ascending key, which is the order of the rows in the item. Changing the
    // container's order would assign values to the wrong keys.
    for (auto& [key, row] : m_Rows)
        for (int16_t& value : row) {
            value = Be16(at);
            at += 2;
            // Each value read counts as set, even Missing, so a parsed grid passes the
            // completeness test of WriteToVpd.
            m_PointsSet++;
        }
    return KVAPI_OK;
}

// Needs an exact key but takes any frequency: outside the axis the nearest end value is returned
// as stored, inside it the two surrounding points are blended. The output is untouched on failure.
KVAPI_RESULT RfCalGrid::Interpolate(int16_t frequency, int16_t key, int16_t& out) const
{
    const auto it = m_Rows.find(key);
    const int count = m_Freq.Count();
    if (it == m_Rows.end() || count <= 0 || it->second.size() < size_t(count))
        return KVAPI_E_INIT_ERROR;
    const std::vector<int16_t>& row = it->second;
    if (frequency < m_Freq.m_Min) {
        out = row.front();
        return KVAPI_OK;
    }
    if (frequency > m_Freq.m_Max) {
        out = row[size_t(count - 1)];
        return KVAPI_OK;
    }
    // Finds the last point at or below the frequency; its right neighbour is the other support, or
    // the point itself at the end of the row.
    int i = 0;
    for (int n = 0; n < count; n++)
        if (m_Freq.Point(n) <= frequency)
            i = n;
    const int j = i + 1 < count ? i + 1 : count - 1;
    std::vector<std::pair<long double, long double>> pairs;
    // Missing measurements are left out. With one support left its value is used unchanged, and
    // with none the result is 0.
    for (int n = i; n <= j; n++)
        if (row[size_t(n)] != Missing)
            pairs.emplace_back(m_Freq.Point(n), row[size_t(n)]);
    long double result = 0;
    // Lagrange form, which is a straight line for two supports. With 100 at 2400 and 140 at 2440,
    // frequency 2410 gives 100 x 0.75 + 140 x 0.25 = 110. The final cast drops the fraction
    // towards zero.
    for (size_t a = 0; a < pairs.size(); a++) {
        long double term = pairs[a].second;
        for (size_t b = 0; b < pairs.size(); b++)
            if (b != a)
                term *= (frequency - pairs[b].first) / (pairs[a].first - pairs[b].first);
        result += term;
    }
    out = int16_t(std::trunc(result));
    return KVAPI_OK;
}

KVAPI_RESULT RfCalGrid::FindKey(int16_t frequency, int16_t level, int16_t keyLimit,
                                int16_t& key) const
{
    key = 0;
    int16_t value = 0;
    if (const KVAPI_RESULT r = Interpolate(frequency, int16_t(m_Keys.Point(0)), value);
        r != KVAPI_OK)
        return r;
    const int keys = m_Keys.Count();
    // A level below the first key's value is a success with key 0, so the caller cannot tell it
    // from a real match on key 0 by the result code.
    if (level < value || keys <= 0)
        return KVAPI_OK;
    int best = -1;
    for (int n = 0; n < keys; n++) {
        const int16_t candidate = int16_t(m_Keys.Point(n));
        if (const KVAPI_RESULT r = Interpolate(frequency, candidate, value); r != KVAPI_OK)
            return r;
        // Only values at or below the level compete, and the strict comparison keeps the earlier
        // key on a tie. For level 40 and values 10, 30 and 55 at keys 0, 4 and 8 the distances are
        // 30 and 10, 55 is skipped, and key 4 wins.
        if (level >= value && (best < 0 || level - value < best)) {
            best = level - value;
            key = candidate;
        }
        // Tested after the candidate was weighed, so the first key at or above the limit still
        // takes part: with limit 2 in the example, key 4 can be chosen.
        if (candidate >= keyLimit)
            break;
    }
    return KVAPI_OK;
}

KVAPI_RESULT RfCalGrid::Init(const RfCalFreqAxis& f, const RfCalStepAxis& k, int16_t word2,
                             uint8_t byte0)
{
    // Stricter than Parse: a single-key axis must have step 0 here. The check precedes Clear, so
    // refused axes leave the existing grid as it was.
    if (!AxesValid(f, k) || (k.m_Start == k.m_End && k.m_Step != 0))
        return KVAPI_E_INVALID_PARS;
    Clear();
    for (int n = 0; n < k.Count(); n++)
        m_Rows[int16_t(k.Point(n))].assign(size_t(f.Count()), Unset);
    m_Freq = f;
    m_Keys = k;
    m_Byte0 = byte0;
    m_Word2 = word2;
    m_Word4 = InitWord4;
    return KVAPI_OK;
}

KVAPI_RESULT RfCalGrid::SetPoint(int16_t frequency, int16_t key, int16_t value, int8_t offset)
{
    const auto it = m_Rows.find(key);
    if (it == m_Rows.end())
        return KVAPI_E_INIT_ERROR;
    const int index = m_Freq.IndexOf(frequency);
    if (index < 0 || size_t(index) >= it->second.size())
        return KVAPI_E_INVALID_FREQ;
    int16_t& cell = it->second[size_t(index)];
    // Only the first fill of an Unset cell counts, so rewriting a point does not make the grid
    // look more complete than it is.
    if (cell == Unset)
        m_PointsSet++;
    cell = value;
    // Running mean of the offsets, rounded into header byte 1: offsets 2 and 5 give 2, then (1 x 2
    // + 5) / 2 = 3.5, stored as 4. A Missing value fills its cell but leaves the mean alone.
    if (value != Missing) {
        m_OffsetMean = (m_OffsetCount * m_OffsetMean + offset) / (m_OffsetCount + 1);
        m_OffsetCount++;
        m_Byte1 = int8_t(std::round(m_OffsetMean));
    }
    return KVAPI_OK;
}

// Returns the raw cell without interpolation, so Unset and Missing come out as stored. A frequency
// that is no point gives KVAPI_E_INTERNAL, unlike in SetPoint.
KVAPI_RESULT RfCalGrid::GetPoint(int16_t frequency, int16_t key, int16_t& out) const
{
    const auto it = m_Rows.find(key);
    if (it == m_Rows.end())
        return KVAPI_E_INIT_ERROR;
    const int index = m_Freq.IndexOf(frequency);
    if (index < 0 || size_t(index) >= it->second.size())
        return KVAPI_E_INTERNAL;
    out = it->second[size_t(index)];
    return KVAPI_OK;
}

// Must write the fields in the order Parse reads them; the word list continues at byte 2 of the
// header.
void RfCalGrid::Serialize(std::vector<uint8_t>& out) const
{
    out.push_back(m_Byte0);
    out.push_back(uint8_t(m_Byte1));
    for (const int16_t w : {m_Word2, m_Word4, m_Freq.m_Min, m_Freq.m_Max, m_Freq.m_First,
                            m_Freq.m_Step, m_Keys.m_Start, m_Keys.m_End, m_Keys.m_Step})
        PutBe16(out, w);
    for (const auto& [key, row] : m_Rows)
        for (const int16_t value : row)
            PutBe16(out, value);
}

KVAPI_RESULT RfCalGrid::WriteToVpd(KvDevice* device, int port, const std::string& name) const
{
    // The explicit test for no rows is needed because an empty grid has 0 points set out of 0 and
    // would pass the comparison.
    if (m_Rows.empty() || size_t(m_PointsSet) != m_Rows.size() * size_t(m_Freq.Count()))
        return KVAPI_E_INIT_ERROR;
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::vector<uint8_t> item;
    Serialize(item);
    return device->VpdWriteRo(ItemName(port, name).c_str(), item.data(), int(item.size()), true,
                              -1);
}

void RfCalGrid::Dump(int port, const std::string& name) const
{
    char line[128];
    std::snprintf(line, sizeof line, "------------------- %s_P%d-------------------\n",
                  name.c_str(), port);
    Xp::Instance().LogText(line);
    std::vector<int> frequencies{m_Freq.m_Min};
    // A step of 0 would never reach the maximum and the loop would not end.
    if (m_Freq.m_Step > 0)
        for (int f = m_Freq.m_First; f < m_Freq.m_Max; f += m_Freq.m_Step)
            frequencies.push_back(f);
    frequencies.push_back(m_Freq.m_Max);
    for (const auto& [key, row] : m_Rows)
        for (size_t i = 0; i < frequencies.size() && i < row.size(); i++) {
            std::snprintf(line, sizeof line, "fr:%4d attn:%4d meas:%5d\n", frequencies[i], key,
                          row[i]);
            Xp::Instance().LogText(line);
        }
}

// ---- the level grid ------------------------------------------------------------------------

int RfCalLevelGrid::FrequencyCount(const RfCalFreqAxis& f)
{
    const int extra = f.m_Min != f.m_First ? 1 : 0;
    if (f.m_Step == 0)
        return 1 + extra;
    // Rounds the span up to whole steps, so a maximum off the raster gets its own point. Minimum
    // 2400, first 2410, maximum 2500 and step 40 give 129 / 40 = 3, plus 1, plus 1 for the
    // separate minimum: 2400, 2410, 2450, 2490 and 2500.
    return (f.m_Max - f.m_First + f.m_Step - 1) / f.m_Step + 1 + extra;
}

int RfCalLevelGrid::FrequencyPoint(int index) const
{
    const int offset = m_Freq.m_Min != m_Freq.m_First ? 1 : 0;
    if (index <= 0 && offset == 1)
        return m_Freq.m_Min;
    if (index >= FrequencyCount(m_Freq) - 1)
        return m_Freq.m_Max;
    return m_Freq.m_First + (index - offset) * m_Freq.m_Step;
}

KVAPI_RESULT RfCalLevelGrid::Init(const RfCalFreqAxis& f, const RfCalStepAxis& levels,
                                  uint8_t byte0, uint8_t byte1)
{
    if (!AxesValid(f, levels))
        return KVAPI_E_INVALID_PARS;
    m_Freq = f;
    m_Levels = levels;
    std::fill(std::begin(m_Bytes), std::end(m_Bytes), uint8_t(0));
    m_Bytes[0] = byte0;
    m_Bytes[1] = byte1;
    // Missing doubles as the mark of an unfilled cell; SetPoint and WriteToVpd both rely on it.
    m_Rows.assign(size_t(levels.Count()),
                  std::vector<int16_t>(size_t(FrequencyCount(f)), RfCalGrid::Missing));
    return KVAPI_OK;
}

KVAPI_RESULT RfCalLevelGrid::SetPoint(int16_t frequency, int16_t level, int16_t value)
{
    int column = -1;
    for (int i = 0; i < FrequencyCount(m_Freq) && column < 0; i++)
        if (FrequencyPoint(i) == frequency)
            column = i;
    if (column < 0)
        return KVAPI_E_INVALID_FREQ;
    const int row = m_Levels.IndexOf(level);
    if (row < 0 || size_t(row) >= m_Rows.size() || size_t(column) >= m_Rows[size_t(row)].size())
        return KVAPI_E_INVALID_LEVEL;
    int16_t& cell = m_Rows[size_t(row)][size_t(column)];
    // Cells are written once, which also locks the values of a parsed item. Storing Missing leaves
    // the cell open.
    if (cell != RfCalGrid::Missing)
        return KVAPI_E_IN_USE;
    cell = value;
    return KVAPI_OK;
}

KVAPI_RESULT RfCalLevelGrid::Parse(const uint8_t* p, size_t size)
{
    // A malformed item leaves no rows, and CorrectLevel then passes levels through unchanged.
    m_Rows.clear();
    if (p == nullptr || size < HeaderSize)
        return KVAPI_E_EEPROM_FORMAT;
    const RfCalFreqAxis f{Be16(p + 6), Be16(p + 8), Be16(p + 10), Be16(p + 12)};
    const RfCalStepAxis k{Be16(p + 14), Be16(p + 16), Be16(p + 18)};
    if (!AxesValid(f, k))
        return KVAPI_E_EEPROM_FORMAT;
    const size_t columns = size_t(FrequencyCount(f));
    const size_t rows = size_t(k.Count());
    if (uint64_t(size) != HeaderSize + 2 * uint64_t(columns) * rows)
        return KVAPI_E_EEPROM_FORMAT;
    // The first six bytes are kept uninterpreted, so Serialize gives them back unchanged.
    std::copy(p, p + 6, m_Bytes);
    m_Freq = f;
    m_Levels = k;
    m_Rows.assign(rows, std::vector<int16_t>(columns, 0));
    const uint8_t* at = p + HeaderSize;
    for (auto& row : m_Rows)
        for (int16_t& value : row) {
            value = Be16(at);
            at += 2;
        }
    return KVAPI_OK;
}

KVAPI_RESULT RfCalLevelGrid::ReadFromVpd(Device* device, int port, const std::string& name)
{
    m_Rows.clear();
    std::vector<uint8_t> bytes;
    if (const KVAPI_RESULT r = ReadGridItem(device, ItemName(port, name), bytes);
        r != KVAPI_OK)
        return r;
    return Parse(bytes.data(), bytes.size());
}

void RfCalLevelGrid::Serialize(std::vector<uint8_t>& out) const
{
    out.insert(out.end(), std::begin(m_Bytes), std::end(m_Bytes));
    for (const int16_t w : {m_Freq.m_Min, m_Freq.m_Max, m_Freq.m_First, m_Freq.m_Step,
                            m_Levels.m_Start, m_Levels.m_End, m_Levels.m_Step})
        PutBe16(out, w);
    for (const auto& row : m_Rows)
        for (const int16_t value : row)
            PutBe16(out, value);
}

KVAPI_RESULT RfCalLevelGrid::WriteToVpd(KvDevice* device, int port, const std::string& name) const
{
    for (const auto& row : m_Rows)
        for (const int16_t value : row)
            if (value == RfCalGrid::Missing)
                return KVAPI_E_INIT_ERROR;
    // The scan above finds nothing to object to in a grid without rows, so that case is refused
    // separately.
    if (m_Rows.empty())
        return KVAPI_E_INIT_ERROR;
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::vector<uint8_t> item;
    Serialize(item);
    return device->VpdWriteRo(ItemName(port, name).c_str(), item.data(), int(item.size()), true,
                              -1);
}

KVAPI_RESULT RfCalLevelGrid::CorrectLevel(int16_t frequency, int16_t level, int16_t& out) const
{
    if (m_Rows.empty()) {
        out = level;
        return KVAPI_OK;
    }
    const int count = FrequencyCount(m_Freq);
    const int extra = m_Freq.m_Min != m_Freq.m_First ? 1 : 0;
    int lower = 0, upper = 0;
    if (frequency >= m_Freq.m_Max) {
        lower = upper = count - 1;
    } else if (frequency > m_Freq.m_Min && m_Freq.m_Step != 0) {
        // Rounding down and up gives the columns around the frequency. On the axis 2400, 2410,
        // 2450, 2490, 2500, frequency 2430 gives columns 1 and 2; on a regular point both are
        // equal.
        lower = (frequency - m_Freq.m_First) / m_Freq.m_Step + extra;
        upper = (frequency - m_Freq.m_First + m_Freq.m_Step - 1) / m_Freq.m_Step + extra;
    }
    // Between the minimum and first the quotients can be negative: first 2450, step 10 and
    // frequency 2410 give -4 + 1 = -3, which becomes column 0.
    lower = std::clamp(lower, 0, count - 1);
    upper = std::clamp(upper, 0, count - 1);
    size_t chosen = 0;
    int best = RfCalGrid::Missing;
    // Picks the row whose level is nearest to the level corrected by that row's own value, judged
    // at the lower column alone. For level 100, a row at 80 holding 5 is 15 away and a row at 90
    // holding 8 is 2 away, so the second is chosen and the output is 92. The earlier row wins a
    // tie.
    for (size_t r = 0; r < m_Rows.size(); r++) {
        const int difference =
            std::abs(m_Levels.Point(int(r)) - (level - m_Rows[r][size_t(lower)]));
        if (difference < best) {
            best = difference;
            chosen = r;
        }
    }
    const std::vector<int16_t>& row = m_Rows[chosen];
    double value = row[size_t(lower)];
    // Real positions rather than the step, because the interval before the maximum can be shorter
    // than a step.
    const double x0 = FrequencyPoint(lower), x1 = FrequencyPoint(upper);
    if (upper != lower && x1 != x0)
        value += (frequency - x0) * (row[size_t(upper)] - row[size_t(lower)]) / (x1 - x0);
    // Grid values come from the VPD: a correction past the 16-bit range saturates.
    out = int16_t(std::clamp(std::trunc(level - value), double(INT16_MIN), double(INT16_MAX)));
    return KVAPI_OK;
}

} // namespace Kvapi
