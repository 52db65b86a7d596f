/*
 * Turns device records into the text cells of a table, one row per serial number below a header.
 * SetupRows has to run first, as it fills the map from column id to cell position that every later
 * cell access uses. Add then finds or appends the device's row and has FillRow write it, with the
 * helpers above composing the firmware, location and bus texts. The serial map stores row indices,
 * so rows must not be removed or reordered behind it.
 */
#include "DeviceInfoTable.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "KvapiDeviceText.h"

namespace Lanthor {

namespace {

// One column's id, heading and layout. The order of the definitions decides the position on
// screen, as SetupRows derives the cell index from it.
struct ColumnDefinition
{
    DeviceInfoTable::ColumnId id;
    std::string title;
    StringTable::Column column;
};

// Built before main, as every table of the run shares it.
const std::vector<ColumnDefinition> kColumnDefinitions = {
    {DeviceInfoTable::Number, "#", {StringTable::Right, 1, -1}},
    {DeviceInfoTable::Device, "Device", {StringTable::Left, 2, -1}},
    {DeviceInfoTable::Serial, "SN", {StringTable::Left, 2, -1}},
    {DeviceInfoTable::FwVersion, "FW Version", {StringTable::Left, 2, -1}},
    {DeviceInfoTable::FwVariant, "FW Variant", {StringTable::Left, 2, -1}},
    {DeviceInfoTable::Location, "Location", {StringTable::Left, 2, -1}},
    {DeviceInfoTable::BusCharacteristics, "Bus Characteristics", {StringTable::Left, 2, -1}},
};

// Takes all values from the release record when it is valid, otherwise all from the scan's
// descriptor, whose m_Extra holds year, month, day, hour and minute in this order. Version 412
// built on 7 March 2021 at 9:05 with status 0 gives "412 2021.03.07T09:05 UPTODATE".
std::string FirmwareText(const DeviceInfo& info)
{
    const Kvapi::DeviceDescriptor& d = info.descriptor;
    const Kvapi::KvFirmwareReleaseInfo& r = info.firmwareRelease;
    const bool release = info.firmwareInfoValid;
    const int year = release ? r.m_BuildYear : d.m_Extra[0];
    std::ostringstream s;
    s << (release ? r.m_Version : d.m_FirmwareVersion);
    // Year 0 leaves out date and time. The fill character persists in the stream, but a width
    // holds for one output only and is repeated for each field.
    if (year != 0) {
        s << ' ' << std::setfill('0') << std::setw(4) << year << '.' << std::setw(2)
          << (release ? r.m_BuildMonth : d.m_Extra[1]) << '.' << std::setw(2)
          << (release ? r.m_BuildDay : d.m_Extra[2]) << 'T' << std::setw(2)
          << (release ? r.m_BuildHour : d.m_Extra[3]) << ':' << std::setw(2)
          << (release ? r.m_BuildMinute : d.m_Extra[4]);
    }
    static const char* const kStatus[] = {" UPTODATE", " BETA", " OLD", " NEW", " TAINTED",
                                          " OBSOLETE"};
    const int status = release ? info.firmwareStatus : d.m_FirmwareStatus;
    // Guards the array index; a status outside 0 to 5, such as -1 for unknown, adds no text.
    if (status >= 0 && status <= 5)
        s << kStatus[status];
    return s.str();
}

std::string LocationText(const Kvapi::DeviceDescriptor& d)
{
    std::ostringstream s;
    switch (d.m_Category) {
    case Kvapi::KV_CAT_PCI:
        s << "Bus/Slot=" << d.m_PciBus << '.' << d.m_PciSlot;
        break;
    case Kvapi::KV_CAT_USB:
        s << "ID=0x" << std::hex << std::setw(2) << d.m_UsbAddress;
        break;
    case Kvapi::KV_CAT_NW:
        // The casts make each part print as a number even when it is stored in a byte.
        s << "IP=" << int(d.m_Ip[0]) << '.' << int(d.m_Ip[1]) << '.' << int(d.m_Ip[2]) << '.'
          << int(d.m_Ip[3]);
        break;
    default:
        s << '-';
        break;
    }
    return s.str();
}

// Shows a maximum only where it differs from the current value: generation 3 of 3 with width 4 of
// 8 gives "PCIe3 x4/8". Without a positive maximum width there is no link to describe.
std::string BusText(const Kvapi::DeviceDescriptor& d)
{
    const int width = d.m_PcieInfo[0], maxWidth = d.m_PcieInfo[1];
    const int gen = d.m_PcieInfo[2], maxGen = d.m_PcieInfo[3];
    if (maxWidth <= 0)
        return "-";
    std::ostringstream s;
    s << "PCIe" << gen;
    if (gen != maxGen)
        s << '/' << maxGen;
    s << " x" << width;
    if (width != maxWidth)
        s << '/' << maxWidth;
    return s.str();
}

} // namespace

void DeviceInfoTable::SetupRows()
{
    m_Rows.clear();
    m_Columns.clear();
    // The maps go together with the rows, or old serial numbers would lead to rows that are gone.
    m_SerialToRow.clear();
    m_IdToColumn.clear();
    Row& header = AddRow();
    for (const ColumnDefinition& def : kColumnDefinitions) {
        m_Columns.push_back(def.column);
        header.push_back(Cell{1, 0, def.title});
        // The index of the cell just appended: after "Device" the header has two cells, so the id
        // maps to 1.
        m_IdToColumn.emplace(def.id, header.size() - 1);
    }
}

void DeviceInfoTable::Add(const DeviceInfo& info)
{
    const int64_t serial = info.descriptor.m_Serial;
    // A known serial number keeps its row and running number; only the other cells are rewritten.
    if (const auto it = m_SerialToRow.find(serial); it != m_SerialToRow.end()) {
        FillRow(m_Rows.at(it->second), info);
        return;
    }
    Row& row = AddRow();
    // The header is row 0, so the index doubles as the running number and the first device gets 1.
    const size_t index = m_Rows.size() - 1;
    m_SerialToRow[serial] = index;
    if (!m_Columns.empty()) {
        row.push_back(Cell{1, 0, std::to_string(index)});
        // Adds empty cells up to the full width, since GetCell throws for a position beyond the
        // row's end.
        row.resize(m_Columns.size());
    }
    FillRow(row, info);
}

// The reference points into the row and is good only until the row is resized.
StringTable::Cell& DeviceInfoTable::GetCell(Row& row, ColumnId id)
{
    // Both hold by construction: SetupRows knows every id, Add sizes every row.
    const auto it = m_IdToColumn.find(id);
    if (it == m_IdToColumn.end() || it->second >= row.size())
        throw std::logic_error("DeviceInfoTable::GetCell: no such column in the row");
    return row[it->second];
}

void DeviceInfoTable::SetCell(Row& row, ColumnId id, const std::string& text)
{
    GetCell(row, id).text = text;
}

void DeviceInfoTable::FillRow(Row& row, const DeviceInfo& info)
{
    const Kvapi::DeviceDescriptor& d = info.descriptor;
    char model[64];
    Kvapi::KvapiDeviceDescText(&d, 0, model, sizeof model);
    SetCell(row, Device, model);
    SetCell(row, Serial, std::to_string(d.m_Serial));
    SetCell(row, FwVersion, FirmwareText(info));
    SetCell(row, FwVariant, std::to_string(d.m_FirmwareVariant));
    SetCell(row, Location, LocationText(d));
    SetCell(row, BusCharacteristics, BusText(d));
}

} // namespace Lanthor
