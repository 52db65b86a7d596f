// A per-port RF level correction kept in the device's VPD: signed byte corrections by
// frequency column and 16-bit row key, and a linear temperature term. A plain value object;
// it keeps no device reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvDevice;

class RfCalTable
{
public:
    struct Row
    {
        int16_t m_Key = 0;
        std::vector<uint8_t> m_Values;
    };

    RfCalTable() { Reset(); }

    /// Empties the table and names it "RFCAL".
    void Reset();
    /// KVAPI_E_BUF_TOO_SMALL when the name does not fit its 8 bytes.
    KVAPI_RESULT SetName(const char* name);
    const char* Name() const { return m_Name; }
    /// Every header field 0, no rows, no points.
    void Clear();

    uint8_t SetRowCount(uint8_t rows);
    void SetPointCount(uint16_t points);
    uint8_t GetRowCount() const { return m_RowCount; }
    uint16_t GetPointCount() const { return m_PointsPerRow; }
    /// 0 for a row or column out of range.
    int GetValue(uint8_t row, uint16_t column) const;
    /// Out of range: nothing stored, 0.
    int SetValue(uint8_t row, uint16_t column, uint8_t value);
    int GetRowKey(uint8_t row) const;
    int SetRowKey(uint8_t row, int16_t key);

    /// "P<port>_<name>_V1".
    KVAPI_RESULT GetItemName(int port, char* buffer, size_t size) const;
    KVAPI_RESULT ReadFromVpd(Device* device, int port);
    /// Into the read-only section.
    KVAPI_RESULT WriteToVpd(KvDevice* device, int port) const;
    KVAPI_RESULT DeleteFromVpd(Device* device, int port) const;
    /// The item as it is stored, little-endian.
    std::vector<uint8_t> Serialize() const;

    /// The level corrected by the temperature term and the grid value at the frequency.
    int Correct(int level, uint32_t frequency, int temperature) const;

    uint8_t m_RefTemperature = 0;
    float m_TempCoefficient = 0;
    uint16_t m_FreqStart = 0;
    uint8_t m_FreqStep = 0;
    int16_t m_ValueE = 0;
    int16_t m_ValueF = 0;

private:
    static constexpr size_t HeaderSize = 15;
    /// The grid value of a row at the frequency, by the columns Correct chose.
    double RowValue(const Row& row, uint32_t frequency) const;

    uint8_t m_RowCount = 0;
    uint16_t m_PointsPerRow = 0;
    char m_Name[8] = {};
    std::vector<Row> m_Rows;
};

} // namespace Kvapi
