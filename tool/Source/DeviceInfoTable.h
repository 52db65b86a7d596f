// The device table: one row per device with its model, serial number, firmware, location
// and PCIe link, under a header row.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "DeviceInfo.h"
#include "StringTable.h"

namespace Lanthor {

class DeviceInfoTable : public StringTable
{
public:
    enum ColumnId : int32_t {
        Number = 0,
        Device = 1,
        Serial = 2,
        FwVersion = 3,
        FwVariant = 4,
        Location = 5,
        BusCharacteristics = 6,
    };

    /// Empties the table and builds the columns and the header row.
    void SetupRows();
    /// Adds the device's row, or refills it when its serial number is already listed.
    void Add(const DeviceInfo& info);
    Cell& GetCell(Row& row, ColumnId id);
    void SetCell(Row& row, ColumnId id, const std::string& text);
    /// Every cell of a device row but the running number.
    void FillRow(Row& row, const DeviceInfo& info);

private:
    std::map<int64_t, size_t> m_SerialToRow;
    std::map<int32_t, size_t> m_IdToColumn;
};

} // namespace Lanthor
