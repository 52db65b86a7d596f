// A two-dimensional calibration grid of signed 16-bit measurements kept in the device's VPD:
// a frequency axis, a stepped key axis (an attenuation) and one row of values per key.
// Values read big-endian from the item "<name>_P<port>".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvDevice;

/// Minimum, maximum, first regular point and step. Point 0 is the minimum, the last point
/// the maximum; the others are first + i x step, or first + (i - 1) x step when the minimum
/// lies below first.
struct RfCalFreqAxis
{
    int16_t m_Min = 0;
    int16_t m_Max = 0;
    int16_t m_First = 0;
    int16_t m_Step = 0;

    int Count() const;
    int Point(int index) const;
    /// -1 for a value that is not exactly a point.
    int IndexOf(int value) const;
};

/// Start, end and step; the last point is the end.
struct RfCalStepAxis
{
    int16_t m_Start = 0;
    int16_t m_End = 0;
    int16_t m_Step = 0;

    int Count() const;
    int Point(int index) const;
    int IndexOf(int value) const;
};

class RfCalGrid
{
public:
    static constexpr int16_t Missing = 32767;  ///< a measurement that is not there
    static constexpr int16_t Unset = 32766;    ///< a point Init made and SetPoint did not fill

    RfCalGrid() { Clear(); }

    /// Erases the rows and zeroes the axes, header byte 1, the points set and the offset
    /// count; the offset mean stays.
    void Clear();
    KVAPI_RESULT ReadFromVpd(Device* device, int port, const std::string& name);
    /// The item's bytes; KVAPI_E_EEPROM_FORMAT for a malformed item, never reading past it.
    KVAPI_RESULT Parse(const uint8_t* item, size_t size);
    /// KVAPI_E_INIT_ERROR without a row of exactly this key.
    KVAPI_RESULT Interpolate(int16_t frequency, int16_t key, int16_t& out) const;
    /// The key whose value lies nearest below the level, up to the first key at or above
    /// the limit; 0 when the level is below the first key's value.
    KVAPI_RESULT FindKey(int16_t frequency, int16_t level, int16_t keyLimit, int16_t& key) const;
    KVAPI_RESULT Init(const RfCalFreqAxis& frequencies, const RfCalStepAxis& keys, int16_t word2,
                      uint8_t byte0);
    KVAPI_RESULT SetPoint(int16_t frequency, int16_t key, int16_t value, int8_t offset);
    KVAPI_RESULT GetPoint(int16_t frequency, int16_t key, int16_t& out) const;
    /// Appends the item bytes.
    void Serialize(std::vector<uint8_t>& out) const;
    /// Only when every point is set; into the read-only section.
    KVAPI_RESULT WriteToVpd(KvDevice* device, int port, const std::string& name) const;
    void Dump(int port, const std::string& name) const;

    uint8_t Byte0() const { return m_Byte0; }
    int8_t Byte1() const { return m_Byte1; }
    int16_t Word2() const { return m_Word2; }
    int16_t Word4() const { return m_Word4; }
    const RfCalFreqAxis& FrequencyAxis() const { return m_Freq; }
    const RfCalStepAxis& KeyAxis() const { return m_Keys; }
    int PointsSet() const { return m_PointsSet; }
    const std::map<int16_t, std::vector<int16_t>>& Rows() const { return m_Rows; }

private:
    uint8_t m_Byte0 = 0;
    int8_t m_Byte1 = 0;
    int16_t m_Word2 = 0;
    int16_t m_Word4 = 0;
    RfCalFreqAxis m_Freq;
    RfCalStepAxis m_Keys;
    std::map<int16_t, std::vector<int16_t>> m_Rows;
    int32_t m_PointsSet = 0;
    int32_t m_OffsetCount = 0;
    double m_OffsetMean = 0;
};

/// The same item with its rows in an array by the index of a level axis, and a level
/// correction. Its frequency axis counts ceil((maximum - first) / step) + 1 points, one more
/// when the minimum differs from first.
class RfCalLevelGrid
{
public:
    KVAPI_RESULT Init(const RfCalFreqAxis& frequencies, const RfCalStepAxis& levels, uint8_t byte0,
                      uint8_t byte1);
    /// Frequency and level must be points (KVAPI_E_INVALID_FREQ, KVAPI_E_INVALID_LEVEL); a
    /// cell that is already set gives KVAPI_E_IN_USE.
    KVAPI_RESULT SetPoint(int16_t frequency, int16_t level, int16_t value);
    KVAPI_RESULT Parse(const uint8_t* item, size_t size);
    KVAPI_RESULT ReadFromVpd(Device* device, int port, const std::string& name);
    /// Only when every cell is set.
    KVAPI_RESULT WriteToVpd(KvDevice* device, int port, const std::string& name) const;
    void Serialize(std::vector<uint8_t>& out) const;
    /// The level less the grid value of the nearest level row at the frequency.
    KVAPI_RESULT CorrectLevel(int16_t frequency, int16_t level, int16_t& out) const;

    static int FrequencyCount(const RfCalFreqAxis& axis);
    int FrequencyPoint(int index) const;
    const std::vector<std::vector<int16_t>>& Rows() const { return m_Rows; }

private:
    uint8_t m_Bytes[6] = {};
    RfCalFreqAxis m_Freq;
    RfCalStepAxis m_Levels;
    std::vector<std::vector<int16_t>> m_Rows;  ///< by level index
};

} // namespace Kvapi
