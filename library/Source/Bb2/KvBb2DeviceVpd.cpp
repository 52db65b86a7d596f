// VPD of a new-generation device: the layout from the description, the section and limit
// of each keyword operation, the write guard around raw writes outside the RW section, the
// named regions and the boot record.
#include <algorithm>
#include <new>
#include <utility>

#include "Bb2/KvBb2Dal_Vpd.h"
#include "Bb2/KvBb2Device.h"
#include "Xp/Wire/Bb2Requests.h"

namespace Kvapi {

namespace {

// The section codes combine as bits: 2 for RO and 4 for RW give 6 for both.
constexpr int kRo = 2;
constexpr int kRw = 4;
constexpr int kBoth = 6;
// An absolute area takes the offset as it is; the other counts it from the first byte behind the
// RW section. RawOffset refuses other values.
constexpr int kAreaAbsolute = 0;
constexpr int kAreaAfterRw = 16;
// The mode bit of a keyword write that asks for the guard.
constexpr int kGuardMode = 2;
constexpr uint8_t kBootMagic[4] = {0x43, 0x59, 0x04, 0xB2};
// Four magic bytes, then two bytes each for the product and vendor IDs.
constexpr int kBootRecordSize = 8;

} // namespace

// Reads the layout from the description once and keeps it. The values are gathered in a local
// first, so a missing property leaves the stored layout and its flag as they were, and the next
// call tries again.
KVAPI_RESULT KvBb2Device::LoadVpdLayout()
{
    if (m_vpdLayoutLoaded)
        return KVAPI_OK;
    KvBb2VpdLayout l;
    for (auto [name, field] : {std::pair{"Vpd.RoStart", &l.m_RoStart}, {"Vpd.RoSize", &l.m_RoSize},
                               {"Vpd.RwStart", &l.m_RwStart}, {"Vpd.RwSize", &l.m_RwSize},
                               {"Vpd.PromSize", &l.m_PromSize}})
        if (auto r = m_description.GetIntProperty(0, name, field); r != KVAPI_OK)
            return r;
    l.m_MaxSection = std::max(l.m_RoSize, l.m_RwSize);
    m_vpdLayout = l;
    m_vpdLayoutLoaded = true;
    return KVAPI_OK;
}

// The stored layout is copied out even when loading failed, so the caller must check the result
// before using it. A null pointer just loads the layout.
KVAPI_RESULT KvBb2Device::GetVpdLayout(KvBb2VpdLayout* layout)
{
    const KVAPI_RESULT r = LoadVpdLayout();
    if (layout != nullptr)
        *layout = m_vpdLayout;
    return r;
}

// Gives -1 for an unknown section code or a layout that cannot be loaded. For both sections
// together the RW size counts, even where the RO section is larger.
int KvBb2Device::GetVpdMaxItemSize(int sections)
{
    if (LoadVpdLayout() != KVAPI_OK)
        return -1;
    switch (sections) {
    case kRo: return m_vpdLayout.m_RoSize;
    case kRw:
    case kBoth: return m_vpdLayout.m_RwSize;
    default: return -1;
    }
}

KVAPI_RESULT KvBb2Device::VpdItemLimit(int sections, int* limit)
{
    // Checking the code and the layout first keeps the -1 of GetVpdMaxItemSize from reaching the
    // clamp below, which would turn it into a limit of 0.
    if (sections != kRo && sections != kRw && sections != kBoth)
        return KVAPI_E_INVALID_ARG;
    if (auto r = LoadVpdLayout(); r != KVAPI_OK)
        return r;
    // The driver's reply states an item's length in one byte, so no item is longer.
    *limit = std::clamp(GetVpdMaxItemSize(sections), 0, int(KvBb2Dal_Vpd::MaxLength));
    return KVAPI_OK;
}

// Opens the guard by writing the unlock bytes to the guard offset. A caller that succeeds here
// must call VpdLock when its operation is over, whether or not that worked.
KVAPI_RESULT KvBb2Device::VpdUnlock()
{
    KvDal_Vpd* vpd = DalVpd();
    if (vpd == nullptr)
        return KVAPI_E_DEV_DRIVER;
    const std::vector<uint8_t> unlock(std::begin(KvWire::Bb2VpdUnlockCommand),
                                      std::end(KvWire::Bb2VpdUnlockCommand));
    return vpd->WriteRaw(unlock, KvWire::Bb2VpdGuardOffset);
}

KVAPI_RESULT KvBb2Device::VpdLock()
{
    KvDal_Vpd* vpd = DalVpd();
    if (vpd == nullptr)
        return KVAPI_E_DEV_DRIVER;
    return vpd->WriteRaw({KvWire::Bb2VpdLockCommand}, KvWire::Bb2VpdGuardOffset);
}

// Works on the RW section only, which is changed without touching the guard; VpdDeleteRo is the
// counterpart for RO.
KVAPI_RESULT KvBb2Device::VpdDelete(const std::string& keyword)
{
    KvDal_Vpd* vpd = DalVpd();
    return vpd != nullptr ? vpd->Delete(kRw, keyword) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::VpdDeleteRo(const std::string& keyword)
{
    KvDal_Vpd* vpd = DalVpd();
    if (vpd == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (auto r = VpdUnlock(); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT deleted = vpd->Delete(kRo, keyword);
    // Locked again even after a failed delete. The caller gets the result of the delete, not of
    // the lock.
    VpdLock();
    return deleted;
}

KVAPI_RESULT KvBb2Device::VpdRead(const std::string& keyword, std::vector<uint8_t>& data)
{
    // Both sections, but no item longer than the RW section.
    return VpdReadSection(kBoth, keyword, data);
}

KVAPI_RESULT KvBb2Device::VpdReadStr(const std::string& keyword, std::string* text)
{
    if (text == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::vector<uint8_t> data;
    if (auto r = VpdRead(keyword, data); r != KVAPI_OK)
        return r;
    // At most 63 bytes are taken: an item of 100 bytes yields its first 63, a shorter one comes
    // whole. Zero bytes are copied like others, and the text is left alone when the read fails.
    text->assign(data.begin(), data.begin() + long(std::min<size_t>(data.size(), 63)));
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::VpdWrite(const std::string& keyword, const std::vector<uint8_t>& data)
{
    KvDal_Vpd* vpd = DalVpd();
    return vpd != nullptr ? vpd->Write(kRw, keyword, data) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvBb2Device::VpdWriteStr(const std::string& keyword, const std::string& text)
{
    // The characters alone are stored, without a terminator.
    return VpdWrite(keyword, std::vector<uint8_t>(text.begin(), text.end()));
}

KVAPI_RESULT KvBb2Device::VpdReadSection(int sections, const std::string& keyword,
                                         std::vector<uint8_t>& data)
{
    KvDal_Vpd* vpd = DalVpd();
    if (vpd == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The limit is set only when VpdItemLimit succeeds, so its result has to be checked before the
    // read.
    int limit;
    if (auto r = VpdItemLimit(sections, &limit); r != KVAPI_OK)
        return r;
    return vpd->Read(sections, keyword, data, limit);
}

KVAPI_RESULT KvBb2Device::VpdWriteSection(int sections, const std::string& keyword,
                                          const std::vector<uint8_t>& data, int mode)
{
    KvDal_Vpd* vpd = DalVpd();
    if (vpd == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The guard is opened only if the write is not for RW alone and the mode has bit 2 set. Mode 3
    // on RO unlocks, mode 1 on RO does not, and a write to RW never does.
    const bool guard = sections != kRw && (mode & kGuardMode) != 0;
    if (guard)
        if (auto r = VpdUnlock(); r != KVAPI_OK)
            return r;
    const KVAPI_RESULT written = vpd->Write(sections, keyword, data);
    if (guard)
        VpdLock();  // locked again whatever the write did
    return written;
}

KVAPI_RESULT KvBb2Device::VpdWriteRo(const std::string& keyword, const std::vector<uint8_t>& data,
                                     bool flag)
{
    // Both 3 and 2 contain the guard bit, so an RO write through here is unlocked and locked again
    // whatever the flag says.
    return VpdWriteSection(kRo, keyword, data, flag ? 3 : 2);
}

KVAPI_RESULT KvBb2Device::VpdWriteRoStr(const std::string& keyword, const std::string& text,
                                        bool flag)
{
    return VpdWriteRo(keyword, std::vector<uint8_t>(text.begin(), text.end()), flag);
}

// Turns an area and an offset into an absolute VPD offset. With RW starting at 1024 and 1024 bytes
// long, offset 8 after RW becomes 1024 + 1024 + 8 = 2056. The output is written only on success.
KVAPI_RESULT KvBb2Device::RawOffset(int area, int offset, int* absolute)
{
    int64_t shift = 0;
    if (area == kAreaAfterRw) {
        if (auto r = LoadVpdLayout(); r != KVAPI_OK)
            return r;
        shift = int64_t(m_vpdLayout.m_RwStart) + m_vpdLayout.m_RwSize;
    } else if (area != kAreaAbsolute) {
        return KVAPI_E_INVALID_ARG;
    }
    // Summed in 64 bits, so that a large start, size or offset is caught by the range check
    // instead of overflowing an int.
    const int64_t at = shift + offset;
    if (at < INT32_MIN || at > INT32_MAX)
        return KVAPI_E_INVALID_ARG;
    *absolute = int(at);
    return KVAPI_OK;
}

KVAPI_RESULT KvBb2Device::VpdReadRaw(int area, std::vector<uint8_t>& data, int offset, int length)
{
    KvDal_Vpd* vpd = DalVpd();
    if (vpd == nullptr)
        return KVAPI_E_DEV_DRIVER;
    int at;
    if (auto r = RawOffset(area, offset, &at); r != KVAPI_OK)
        return r;
    // Reading needs no unlock, in contrast to the raw write below.
    return vpd->ReadRaw(data, at, length);
}

KVAPI_RESULT KvBb2Device::VpdWriteRaw(int area, const std::vector<uint8_t>& data, int offset)
{
    int at;
    if (auto r = RawOffset(area, offset, &at); r != KVAPI_OK)
        return r;
    return GuardedVpdWriteRaw(data, at);
}

KVAPI_RESULT KvBb2Device::GuardedVpdWriteRaw(const std::vector<uint8_t>& data, int offset)
{
    KvDal_Vpd* vpd = DalVpd();
    if (vpd == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (auto r = LoadVpdLayout(); r != KVAPI_OK)
        return r;
    // One past the last RW byte. A write that ends exactly here still lies inside the section.
    const int64_t rwEnd = int64_t(m_vpdLayout.m_RwStart) + m_vpdLayout.m_RwSize;
    // Any byte outside RW calls for the guard. With RW at 1024..2047, 16 bytes at 2032 end at 2048
    // and go unguarded, while 16 bytes at 2040 end at 2056 and need the unlock.
    const bool guard = offset < m_vpdLayout.m_RwStart || rwEnd < int64_t(offset) + int64_t(data.size());
    if (guard)
        if (auto r = VpdUnlock(); KvapiFailed(r))
            return r;
    const KVAPI_RESULT written = vpd->WriteRaw(data, offset);
    if (guard)
        VpdLock();
    return written;
}

// Fills a region named by the description with 0xFF. A property that cannot be read is returned as
// it is, which lets VpdReset tell a region the device does not have from a real failure; a region
// of size 0 counts as done.
KVAPI_RESULT KvBb2Device::EraseVpdRegion(const std::string& name)
{
    int start, size;
    if (auto r = m_description.GetIntProperty(0, "Vpd." + name + "Start", &start); r != KVAPI_OK)
        return r;
    if (auto r = m_description.GetIntProperty(0, "Vpd." + name + "Size", &size); r != KVAPI_OK)
        return r;
    if (size == 0)
        return KVAPI_OK;
    // The description sizes the buffer: it must lie inside the VPD memory.
    if (auto r = LoadVpdLayout(); r != KVAPI_OK)
        return r;
    // Has to come before the buffer is made: a negative size would become a huge count once cast
    // to size_t.
    if (start < 0 || size < 0 || int64_t(start) + size > m_vpdLayout.m_PromSize)
        return KVAPI_E_CONFIG;
    try {
        return GuardedVpdWriteRaw(std::vector<uint8_t>(size_t(size), 0xFF), start);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
}

// Writes the whole boot region, not just the record: magic, product ID, vendor ID, then zeros up
// to the region's size. Both IDs are stored low byte first, so a product ID of 0x1234 gives 0x34,
// 0x12.
KVAPI_RESULT KvBb2Device::WriteVpdBootRecord()
{
    int vendor, product, start, size;
    for (auto [name, field] : {std::pair{"Device.VendorId", &vendor}, {"Device.ProductId", &product},
                               {"Vpd.BootStart", &start}, {"Vpd.BootSize", &size}})
        if (auto r = m_description.GetIntProperty(0, name, field); r != KVAPI_OK)
            return r;
    // The fixed assignments below reach record[7], so a smaller region would be overrun.
    if (size < kBootRecordSize)
        return KVAPI_E_BUF_TOO_LARGE;
    if (auto r = LoadVpdLayout(); r != KVAPI_OK)
        return r;
    if (start < 0 || int64_t(start) + size > m_vpdLayout.m_PromSize)
        return KVAPI_E_CONFIG;
    try {
        std::vector<uint8_t> record(size_t(size), 0);
        std::copy(std::begin(kBootMagic), std::end(kBootMagic), record.begin());
        record[4] = uint8_t(product);
        record[5] = uint8_t(product >> 8);
        record[6] = uint8_t(vendor);
        record[7] = uint8_t(vendor >> 8);
        return GuardedVpdWriteRaw(record, start);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
}

// Erases the regions and, on one architecture, writes the boot record anew. A type number of -1
// skips the check against the device's own type. The first failure ends the reset, leaving the
// regions already handled erased.
KVAPI_RESULT KvBb2Device::VpdReset(int typeNumber)
{
    if (typeNumber != -1 && typeNumber != GetTypeNumber())
        return KVAPI_E_INVALID_ARG;
    // Not every device has a boot or a calibration region.
    for (const char* optional : {"Boot", "Cal"})
        if (auto r = EraseVpdRegion(optional); r != KVAPI_OK && r != KVAPI_E_NOT_FOUND)
            return r;
    // Unlike the optional regions, these two must be described; a missing one fails the reset.
    for (const char* region : {"Ro", "Rw"})
        if (auto r = EraseVpdRegion(region); r != KVAPI_OK)
            return r;
    std::string architecture;
    if (auto r = m_description.GetStringProperty(0, "Device.Architecture", &architecture); r != KVAPI_OK)
        return r;
    // Comes last because the erase of the boot region above would wipe the record. Other
    // architectures keep that region erased.
    return architecture == "FX3" ? WriteVpdBootRecord() : KVAPI_OK;
}

} // namespace Kvapi
