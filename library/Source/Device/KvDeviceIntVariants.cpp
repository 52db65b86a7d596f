// KvDeviceInt's firmware variants: the variant list of a device type, the variant record
// in a classic card's CFI flash, the boot code of a PCIe card's package, switching a
// new-generation device, and rebooting into the selected variant.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Bb2/KvBb2Device.h"
#include "Device/Core/Device.h"
#include "Device/Core/DeviceAccessScope.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Pcie/PcieDevice.h"
#include "KvDeviceInt.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// The record is a run of 32-bit words: word 0 is the active variant, then up to 15 list words, a
// terminator, and the trailer. With a full list the terminator is word 16 and the trailer word 17,
// so 15 + 3 = 18 words, or 72 bytes, must be readable.
constexpr int MaxListedVariants = 15;
// The record's words up to the value after a full list.
constexpr uint32_t RecordBytes = 4 * (MaxListedVariants + 3);

// Copies instead of casting the pointer, so the byte buffer needs no particular alignment. The
// index counts words, not bytes, and is not checked here; ReadVariantRecord makes sure the block
// holds at least RecordBytes.
uint32_t WordAt(const std::vector<uint8_t>& block, size_t word)
{
    uint32_t v = 0;
    std::memcpy(&v, block.data() + 4 * word, 4);
    return v;
}

} // namespace

// Runs one table query with room for capacity rows. On return, entries holds at most capacity rows
// while count keeps the number the device reported, which may be larger; QueryWholeTable relies on
// that difference to size its second try.
KVAPI_RESULT KvDeviceInt::QueryTableProperty(const char* name, int port, int typeNumber,
                                             int subType, int w4, int w5, int w6, int variant,
                                             int capacity, std::vector<KvTableEntry>& entries,
                                             int& count)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (capacity < 0)
        return KVAPI_E_INVALID_ARG;
    entries.resize(size_t(capacity));
    count = 0;
    const KVAPI_RESULT r = m_Device->GetTableProperty(
        KvHalPropKey{port, typeNumber, w4, w5, w6, variant},
        PropQualifiers{typeNumber, subType, w4, w5, variant}, name, capacity, entries.data(),
        &count);
    // The clamp covers a count below zero as well as one above the buffer: with capacity 16 and a
    // reported 40, entries stays at 16 rows and count stays 40.
    entries.resize(size_t(std::clamp(count, 0, capacity)));
    return r;
}

// Tries with 16 rows first and asks again only when the device reports a larger table, using the
// reported count as the new capacity. Rows from the short first try are replaced by the second.
KVAPI_RESULT KvDeviceInt::QueryWholeTable(const char* name, int typeNumber, int subType,
                                          int variant, std::vector<KvTableEntry>& entries)
{
    int count = 0;
    KVAPI_RESULT r = QueryTableProperty(name, -1, typeNumber, subType, 0, 0, 0, variant, 16,
                                        entries, count);
    // count is both the new capacity and the output. This works because capacity is taken by
    // value, so resetting count to 0 inside the call does not shrink the request.
    if (r == KVAPI_E_BUF_TOO_SMALL)
        r = QueryTableProperty(name, -1, typeNumber, subType, 0, 0, 0, variant, count, entries,
                               count);
    return r;
}

// Fills variants in the order the device lists them. That order matters: GetFirmwareVariantIndex
// turns a variant into its position here, and ChangeFirmwareVariant uses the position to index the
// flash record.
KVAPI_RESULT KvDeviceInt::GetFirmwareVariants(std::vector<int32_t>& variants, int typeNumber,
                                              int subType)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    variants.clear();
    if (m_Bb2 != nullptr) {
        // A new-generation device can list only its own variants, so a type number must be -1 or
        // match the device; subType is not looked at on this path.
        if (typeNumber != -1 && typeNumber != m_Bb2->GetTypeNumber())
            return KVAPI_E_NOT_SUPPORTED;
        std::vector<int> list;
        const KVAPI_RESULT r = m_Bb2->GetFirmwareVariants(list);
        variants.assign(list.begin(), list.end());
        return r;
    }
    std::vector<KvTableEntry> entries;
    const KVAPI_RESULT r = QueryWholeTable("DVC_FW_VARIANTS", typeNumber, subType, -1, entries);
    if (KvapiFailed(r))
        return r;
    // The third word of each table row carries the variant number.
    for (const KvTableEntry& e : entries)
        variants.push_back(e.m_word[2]);
    return r;
}

KVAPI_RESULT KvDeviceInt::GetFirmwareVariantIndex(int variant, int& index)
{
    std::vector<int32_t> list;
    if (const KVAPI_RESULT r = GetFirmwareVariants(list, -1, -1); KvapiFailed(r))
        return r;
    const auto it = std::find(list.begin(), list.end(), variant);
    if (it == list.end())
        return KVAPI_E_NOT_FOUND;
    index = int(it - list.begin());
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetDeviceDescription(KvBb2Description& description)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    description = m_Bb2->GetDescription();
    return KVAPI_OK;
}

// Finds the highest package index over the histories of all variants of the type. The index stays
// -1 when no variant has any history. If a history query fails midway, the call fails and index
// holds only the maximum so far.
KVAPI_RESULT KvDeviceInt::GetLastPackageIndex(int32_t& index, int typeNumber, int subType)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    index = -1;
    std::vector<int32_t> variants;
    if (const KVAPI_RESULT r = GetFirmwareVariants(variants, typeNumber, subType); KvapiFailed(r))
        return r;
    for (int32_t v : variants) {
        std::map<int32_t, int32_t> history;
        if (const KVAPI_RESULT r = GetFirmwarePackageHistory(v, history, typeNumber, subType);
            KvapiFailed(r))
            return r;
        // std::map keeps its keys in ascending order, so the last element has this variant's
        // highest index.
        if (!history.empty())
            index = std::max(index, history.rbegin()->first);
    }
    return KVAPI_OK;
}

// Reads one whole smallest-size flash block and parses the variant record at its start. The block
// number counts in units of minBlock; the other methods here use block 0 for the active selection
// and block 1 as the source of the list. The record is reset first, so a failed read leaves no
// data from an earlier one.
KVAPI_RESULT KvDeviceInt::ReadVariantRecord(int block, FwVariantRecord& record)
{
    record = FwVariantRecord{};
    // Flash access needs the device opened first; the scope object lives until the method returns,
    // so it covers both the size query and the read.
    DeviceAccessScope access(*this);
    if (const KVAPI_RESULT r = access.Open(); r != KVAPI_OK)
        return r;
    uint32_t size = 0, maxBlock = 0, minBlock = 0;
    if (const KVAPI_RESULT r = GetCfiFlashInfo(size, maxBlock, minBlock); r != KVAPI_OK)
        return r;
    // The block must hold the longest possible record, because the parser below may read up to
    // word 17 without further checks. The product is computed in 64 bits so that a large block
    // number cannot wrap and pass the comparison.
    if (minBlock < RecordBytes || uint64_t(block) * minBlock >= size)
        return KVAPI_E_INVALID_SIZE;
    std::vector<uint8_t> bytes(minBlock);
    if (const KVAPI_RESULT r = ReadCfiFlash(bytes.data(), uint32_t(block) * minBlock, minBlock,
                                            nullptr, nullptr, nullptr, 0, 100);
        r != KVAPI_OK)
        return r;
    record.m_Active = WordAt(bytes, 0);
    size_t word = 1;
    for (; word <= MaxListedVariants; word++) {
        const uint32_t v = WordAt(bytes, word);
        // Either 0 or 0xFFFFFFFF, the value of erased flash, ends the list.
        if (v == 0 || v == 0xFFFFFFFF)
            break;
        record.m_List.push_back(v);
    }
    // A full list still needs its terminating 0.
    if (word > MaxListedVariants && WordAt(bytes, word++) != 0)
        return KVAPI_E_NOT_FOUND;
    // Steps over the terminator of a list that is not full. With three variants in words 1 to 3,
    // the loop stops at word 4 and the trailer is word 5. After a full list, word is already 17
    // and stays there.
    if (word <= MaxListedVariants)
        word++;
    record.m_Trailer = int32_t(WordAt(bytes, word) & 0xFFFF);
    return KVAPI_OK;
}

// Gives the position of block 0's active word within block 0's own list. On failure index is left
// untouched, which is why ChangeFirmwareVariant starts its copy at -1.
KVAPI_RESULT KvDeviceInt::GetActiveVariantIndex(int32_t& index)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (m_Device->Category() != KV_CAT_PCI)
        return KVAPI_E_NOT_SUPPORTED;
    FwVariantRecord record;
    if (const KVAPI_RESULT r = ReadVariantRecord(0, record); r != KVAPI_OK)
        return r;
    const auto it = std::find(record.m_List.begin(), record.m_List.end(), record.m_Active);
    if (it == record.m_List.end())
        return KVAPI_E_NOT_FOUND;
    index = int32_t(it - record.m_List.begin());
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::ProbePorts()
{
    for (int port = 0; port < m_Device->PortCount(); port++)
        if (const KVAPI_RESULT r = m_Device->ProbePortAccess(port); KvapiFailed(r))
            return r;
    return KVAPI_OK;
}

// Selects the variant for the next boot without rebooting. rebootNeeded is only ever set to true
// here, so the caller must start it at false; it stays false when nothing has to be written.
KVAPI_RESULT KvDeviceInt::ChangeFirmwareVariant(int variant, bool prepareOnly, bool& rebootNeeded)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr)
        return KVAPI_E_INTERNAL;
    if (m_Device->HasCoreProxy())
        return SwitchPackageVariant(variant, prepareOnly, rebootNeeded);
    if (LastFirmwareVersion() < 0)
        return KVAPI_E_NOT_SUPPORTED;
    int wanted = 0;
    if (const KVAPI_RESULT r = GetFirmwareVariantIndex(variant, wanted); KvapiFailed(r))
        return r;
    // Nothing is written only if the flash already selects the variant and the running firmware is
    // that variant too. If the active index cannot be read, current does not count as a match and
    // the record is written anew.
    int32_t current = -1;
    if (GetActiveVariantIndex(current) == KVAPI_OK && current == wanted &&
        variant == m_Descriptor.m_FirmwareVariant)
        return KVAPI_OK;
    FwVariantRecord record;
    if (const KVAPI_RESULT r = ReadVariantRecord(1, record); KvapiFailed(r))
        return r;
    // The index comes from the device's variant table, but the list read from block 1 may be
    // shorter, so it is checked before use.
    if (size_t(wanted) >= record.m_List.size())
        return KVAPI_E_NOT_FOUND;
    if (const KVAPI_RESULT r = ProbePorts(); KvapiFailed(r))
        return r;
    // A prepare-only call ends after every check and before the first write, so success means the
    // lookups and port probes passed.
    if (prepareOnly)
        return KVAPI_OK;
    rebootNeeded = true;
    // Block 1's list and trailer are copied to block 0 with a new active word. For wanted = 2 and
    // a list of A, B, C, the active word becomes C. The trailer fits in 16 bits because
    // ReadVariantRecord masked it.
    record.m_Active = record.m_List[size_t(wanted)];
    return WriteCfiBlockRecord(
        0, KvCfiBlockRecord{record.m_Active, record.m_List, uint16_t(record.m_Trailer)});
}

// The counterpart for devices with a core proxy: the variant's boot code comes from the release
// package and is written as the firmware image, instead of changing a flash record.
KVAPI_RESULT KvDeviceInt::SwitchPackageVariant(int variant, bool prepareOnly, bool& rebootNeeded)
{
    auto* pcie = dynamic_cast<IPcieDevice*>(m_Device.Get());
    if (pcie == nullptr)
        return KVAPI_E_INTERNAL;
    KvFirmwareReleaseInfo release;
    if (const KVAPI_RESULT r = pcie->GetFirmwareReleaseInfo(&release, true); KvapiFailed(r))
        return r;
    const auto it = release.m_Variants.find(variant);
    if (it == release.m_Variants.end())
        return KVAPI_E_NOT_FOUND;
    const std::vector<uint8_t>& boot = it->second.m_BootCode;
    std::vector<uint8_t> current;
    // Asks for as many bytes as the package's boot code has, so that the two can be compared
    // whole.
    if (const KVAPI_RESULT r = pcie->ReadFirmwareImage(&current, int(boot.size())); KvapiFailed(r))
        return r;
    if (variant == m_Descriptor.m_FirmwareVariant && current == boot)
        return KVAPI_OK;
    if (const KVAPI_RESULT r = ProbePorts(); KvapiFailed(r))
        return r;
    if (prepareOnly)
        return KVAPI_OK;
    rebootNeeded = true;
    const KVAPI_RESULT r = pcie->WriteFirmwareImage(boot);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

// Entry point for both generations. A classic device is changed first and rebooted only if
// something was written and skipReboot is not set; RebootFirmware then reports a completed reboot
// as KVAPI_E_RESTART_REQD, not KVAPI_OK.
KVAPI_RESULT KvDeviceInt::SelectFirmwareVariant(int variant, bool prepareOnly, bool skipReboot)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr)
        return SwitchFirmwareVariant(variant, prepareOnly, skipReboot);
    bool rebootNeeded = false;
    if (const KVAPI_RESULT r = ChangeFirmwareVariant(variant, prepareOnly, rebootNeeded);
        KvapiFailed(r))
        return r;
    return rebootNeeded && !skipReboot ? RebootFirmware() : KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::SwitchFirmwareVariant(int variant, bool prepareOnly, bool skipReboot)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // A new-generation device always starts the variant it switches to.
    if (skipReboot)
        return KVAPI_E_INVALID_ARG;
    std::vector<int32_t> variants;
    if (const KVAPI_RESULT r = GetFirmwareVariants(variants, -1, -1); KvapiFailed(r))
        return r;
    KvDal_Device* dal = m_Bb2->GetDal() != nullptr ? m_Bb2->GetDal()->GetDevice() : nullptr;
    if (dal == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // Every port is claimed; a switch that does not happen gives the claims back.
    int claimed = 0;
    // claimed is captured by reference, so the count at the time of the call applies. If claiming
    // port 2 fails, claimed is 2 and ports 0 and 1 are released.
    auto giveBack = [&] {
        for (int port = 0; port < claimed; port++)
            dal->ReleaseExclusiveAccess(port);
    };
    for (; claimed < m_Bb2->NumPorts(); claimed++)
        if (const KVAPI_RESULT r = dal->ExclusiveAccess(2, claimed); KvapiFailed(r)) {
            giveBack();
            return r;
        }
    if (prepareOnly) {
        giveBack();
        return KVAPI_OK;
    }
    if (const KVAPI_RESULT r = m_Bb2->SwitchFirmwareVariant(variant); KvapiFailed(r)) {
        giveBack();
        return r;
    }
    // The serial number is saved before Detach because it is the key for finding the device again
    // after the switch.
    const int64_t serial = m_Descriptor.m_Serial;
    if (const KVAPI_RESULT r = Detach(); KvapiFailed(r))
        return r;
    XpSleep(500);
    KVAPI_RESULT r = KVAPI_E_NO_SUCH_DEVICE;
    // After the first pause of 500, up to 20 attempts are made with a pause of 100 after each
    // failure, 2500 of waiting in total. The error of the last attempt is returned if the device
    // does not come back.
    for (int attempt = 0; attempt < 20; attempt++) {
        r = AttachToSerialInt(serial, false);
        if (!KvapiFailed(r))
            return r;
        XpSleep(100);
    }
    return r;
}

KVAPI_RESULT KvDeviceInt::RebootFirmware()
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    Device& device = *m_Device;
    // One of the two must exist, since the driver check below uses the core proxy whenever there
    // is no HAL.
    if (device.GetHal() == nullptr && !device.HasCoreProxy())
        return KVAPI_E_NOT_SUPPORTED;
    // Without either reboot proxy, the device's own property decides whether a reboot is
    // supported.
    if (device.GetRebootProxy("") == nullptr && device.GetMbcRebootProxy("") == nullptr) {
        bool supported = false;
        if (const KVAPI_RESULT r = device.GetProperty("PROGRAMMING_SUPPORTS_FW_REBOOT", -1,
                                                      &supported, PropQualifiers{});
            KvapiFailed(r))
            return r;
        if (!supported)
            return KVAPI_E_NOT_SUPPORTED;
    }
    // Ports are probed only while the firmware reports a good status, so a device whose firmware
    // is not running properly can still be rebooted.
    if (device.CheckFirmwareStatus() == KVAPI_OK)
        if (const KVAPI_RESULT r = ProbePorts(); KvapiFailed(r))
            return r;
    // The driver must still be reachable by its node names.
    KVAPI_RESULT r = KVAPI_E_NOT_SUPPORTED;
    if (IKvHal* hal = device.GetHal()) {
        std::vector<std::string> names;
        r = hal->GetDeviceNodeNames(&names);
    } else {
        std::string name;
        r = device.GetCoreProxy()->GetDriverName(&name);
    }
    if (KvapiFailed(r))
        return r;
    r = device.RebootDevice(10);
    return KvapiFailed(r) ? r : KVAPI_E_RESTART_REQD;
}

KVAPI_RESULT KvDeviceInt::RestartFirmware()
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    bool rebootNeeded = false;
    // Selects the variant the device reports now, so the restart comes back to it. The restart
    // goes ahead whatever this call returns.
    ChangeFirmwareVariant(m_Device->FirmwareVariant(), false, rebootNeeded);
    const int type = m_Device->TypeNumber();
    // Only PCI devices with type numbers 5000 to 5999 take the checked path through
    // RebootFirmware; all others reboot directly, without the port probes, and return
    // RebootDevice's own result.
    if (m_Device->Category() != KV_CAT_PCI || type < 5000 || type > 5999)
        return m_Device->RebootDevice(0);
    return RebootFirmware();
}

KVAPI_RESULT KvDeviceInt::GetPropertyTableList(int port, const char* name,
                                               std::vector<KvTableEntry>& entries)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // The new-generation device object has no table-property query to forward to.
    if (m_Bb2 != nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    entries.resize(512);
    int count = 0;
    // Callers count ports from 1 and the query from 0, so port 0 becomes -1, the value
    // QueryWholeTable also passes for its port.
    KVAPI_RESULT r = GetPropertyTable(port - 1, name, 512, entries.data(), &count);
    if (r == KVAPI_E_BUF_TOO_SMALL && count > 0) {
        entries.resize(size_t(count));
        r = GetPropertyTable(port - 1, name, count, entries.data(), &count);
    }
    entries.resize(size_t(std::clamp(count, 0, int(entries.size()))));
    return r;
}

} // namespace Kvapi
