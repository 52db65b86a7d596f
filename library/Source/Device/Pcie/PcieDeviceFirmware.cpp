// The firmware flash of a PCIe card of the new driver: the release record and the status
// computed from it, the raw image, the partition directory and the boot table, and the
// device operations that rewrite the card (reboot, fresh VPD).
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Device/Pcie/PcieDevice.h"
#include "Device/Pcie/PcieFlashLayout.h"
#include "Device/Pcie/PcieFirmwareStatus.h"
#include "Device/Pcie/PcieReleaseDocument.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_VPD.h"
#include "Proxy/Board/KvProxyMBCREBOOT.h"
#include "Proxy/Board/KvProxyREBOOT.h"
#include "Proxy/Board/KvProxySPIMF.h"

namespace Kvapi {

namespace {

constexpr uint32_t kAcquire = 1;
constexpr uint32_t kRelease = 2;
// ReadReversedBlock always reads this much, so the parsers see a block of 4096 bytes. A full
// directory of 126 entries plus its header slot takes 127 * 32 = 4064 bytes and fits.
constexpr uint32_t kBlockSize = 4096;
constexpr const char* kBootTableName = "CPB0";

// Exclusive access and write protection taken for the life of the object: whatever path
// leaves, protection comes back first and then the access is given up.
class FlashSession
{
public:
    explicit FlashSession(KvProxySPIMF* flash) : m_flash(flash) {}
    // Each flag is set only after its own step succeeded, so a half-finished Take is undone
    // exactly as far as it got.
    ~FlashSession()
    {
        if (m_unprotected)
            m_flash->SetWriteProtect(true);
        if (m_acquired)
            m_flash->ExclusiveAccess(kRelease);
    }
    // A copy would restore the protection and give up the access a second time.
    FlashSession(const FlashSession&) = delete;
    FlashSession& operator=(const FlashSession&) = delete;

    /// Exclusive access, and with unprotect the write protection lifted too.
    KVAPI_RESULT Take(bool unprotect)
    {
        KVAPI_RESULT r = m_flash->ExclusiveAccess(kAcquire);
        // Recorded before the protection is touched: if lifting it fails, the destructor still
        // releases the access.
        m_acquired = r == KVAPI_OK;
        if (m_acquired && unprotect) {
            r = m_flash->SetWriteProtect(false);
            m_unprotected = r == KVAPI_OK;
        }
        return r;
    }
    /// Exactly length bytes at the address.
    KVAPI_RESULT Read(uint32_t address, uint8_t* data, uint32_t length)
    {
        // The driver can report success and still deliver fewer bytes. That counts as a driver
        // error here, so callers never work on a partly filled buffer.
        int got = 0;
        if (const KVAPI_RESULT r = m_flash->Read(address, data, int(length), &got); r != KVAPI_OK)
            return r;
        return uint32_t(got) == length ? KVAPI_OK : KVAPI_E_DEV_DRIVER;
    }

private:
    KvProxySPIMF* m_flash;
    bool m_acquired = false;
    bool m_unprotected = false;
};

// The size of the firmware region; KVAPI_E_NOT_SUPPORTED without the flash.
KVAPI_RESULT RegionSize(KvProxySPIMF* flash, uint32_t* size)
{
    if (flash == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Only w3 is used, as the region size. Zero and negative values are refused before the cast,
    // since -1 would turn into a region of 4294967295 bytes.
    int32_t w4 = 0, w3 = 0, w2 = 0;
    if (const KVAPI_RESULT r = flash->GetProperties(&w4, &w3, &w2); r != KVAPI_OK)
        return r;
    if (w3 <= 0)
        return KVAPI_E_DEV_DRIVER;
    *size = uint32_t(w3);
    return KVAPI_OK;
}

// The release document from its address up to its terminator or the region's end,
// parsed into the record.
KVAPI_RESULT ReadReleaseText(KvProxySPIMF* flash, uint32_t regionSize, KvFirmwareReleaseInfo* record)
{
    constexpr uint32_t kReleaseChunk = 0x10000;
    std::vector<char> text;
    // The caller has checked that the region reaches past this address. Otherwise the loop would
    // not run and the empty text would end as KVAPI_E_NOT_FOUND.
    uint32_t at = PcieDevice::ReleaseDocumentAddress;
    try {
        while (at < regionSize) {
            // The loop condition keeps the subtraction from wrapping. With 0x18000 bytes left, the
            // chunks are 0x10000 and then 0x8000.
            const uint32_t n = std::min(kReleaseChunk, regionSize - at);
            const size_t old = text.size();
            text.resize(old + n);
            int got = 0;
            if (const KVAPI_RESULT r =
                    flash->Read(at, reinterpret_cast<uint8_t*>(text.data() + old), int(n), &got);
                r != KVAPI_OK)
                return r;
            // The reported count is forced into 0 to n before it is used as a size, because a
            // negative one would become huge in the cast.
            got = std::clamp(got, 0, int(n));
            // The first resize filled the new part with zeros. Cutting back to the bytes really
            // read keeps that filling from passing for the document's terminator.
            text.resize(old + size_t(got));
            // Only the new chunk is searched, as the earlier ones were found to hold no
            // terminator. A short read also ends the loop.
            if (uint32_t(got) < n || std::memchr(text.data() + old, 0, size_t(got)) != nullptr)
                break;
            at += n;
        }
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    // The parser looks for the terminator again and cuts the text there. If the loop ended without
    // one, it answers KVAPI_E_NOT_FOUND.
    return ParseReleaseDocument(text.data(), int(text.size()), record);
}

} // namespace

// The cast gives null both for a missing proxy and for one of another type, so users of the result
// must check it. RegionSize does that for the methods that go through it.
KvProxySPIMF* PcieDevice::FirmwareFlash() const
{
    return dynamic_cast<KvProxySPIMF*>(GetFlashProxy(FirmwareFlashName));
}

KVAPI_RESULT PcieDevice::FirmwareRegionSize(uint32_t* size) const
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    return RegionSize(FirmwareFlash(), size);
}

// The record is cached together with its result, so a document that is missing or malformed gives
// the same answer again without a flash access. Errors from the region size or from taking the
// session return earlier and are not cached, so the next call tries again.
KVAPI_RESULT PcieDevice::GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool refresh)
{
    if (record == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_ReleaseCacheValid && !refresh) {
        *record = m_ReleaseCache;
        return m_ReleaseCacheResult;
    }
    // Dropped before the first step that can fail, so an early return cannot leave the previous
    // record marked as valid.
    m_ReleaseCacheValid = false;
    KvProxySPIMF* flash = FirmwareFlash();
    uint32_t size = 0;
    if (const KVAPI_RESULT r = RegionSize(flash, &size); r != KVAPI_OK)
        return r;
    KVAPI_RESULT r;
    {
        // The inner block ends the session before the cache is filled. Reading the text needs no
        // lifted write protection here, hence Take(false).
        FlashSession session(flash);
        if (r = session.Take(false); r != KVAPI_OK)
            return r;
        // Only as far as the region goes, and in chunks up to the document's terminator:
        // what is kept grows with what the flash holds, not with the size the driver claims.
        if (size <= ReleaseDocumentAddress) {
            r = KVAPI_E_NOT_FOUND;
        } else {
            r = ReadReleaseText(flash, size, record);
        }
    }
    m_ReleaseCache = *record;
    m_ReleaseCacheResult = r;
    m_ReleaseCacheValid = true;
    return r;
}

// Rates each variant of the release record and returns the worst rating. One variant that cannot
// be rated makes the whole answer -1.
int PcieDevice::GetFirmwareStatus()
{
    KvFirmwareReleaseInfo record;
    if (KvapiFailed(GetFirmwareReleaseInfo(&record, false)))
        return -1;
    // Starts from the best status, so the first variant can only keep or lower it. A record
    // without variants therefore reports 0.
    int status = 0;
    for (const auto& [number, v] : record.m_Variants) {
        // Built anew for each variant: the first three values describe the card, the last two the
        // variant.
        PropQualifiers q;
        q.m_Q1 = m_Info.m_TypeNumber;
        q.m_Q2 = m_Info.m_SubType;
        q.m_Q3 = m_Info.m_Revision;
        q.m_Q4 = v.m_Version;
        q.m_Q5 = v.m_Number;
        VariantFirmwareFacts facts;
        // This property is required, unlike the two below: any failure makes the status unknown. A
        // negative value that arrives with success leads to -1 through VariantFirmwareStatus, and
        // MergeFirmwareStatus then keeps it.
        int last = -1;
        if (KvapiFailed(GetPropertyInt("FIRMWARE_LAST_VER", -1, &last, q)))
            return -1;
        facts.m_LastVersion = last;
        facts.m_Version = v.m_Version;

        char date[96] = {};
        int dateSize = int(sizeof date);
        // The version is part of the property name, so version 7 asks for
        // "FIRMWARE_RELEASE_BUILD_DATE_7".
        const std::string suffix = std::to_string(v.m_Version);
        KVAPI_RESULT r =
            GetPropertyStr(("FIRMWARE_RELEASE_BUILD_DATE_" + suffix).c_str(), -1, date, &dateSize, q);
        // A date that is not found is a valid case and leaves m_DateKnown false, which separates
        // beta from tainted when the versions are equal. Other errors give up.
        if (r == KVAPI_OK) {
            facts.m_DateKnown = true;
            int32_t d[5] = {};
            std::wstring wide(date, date + strnlen(date, sizeof date));
            // The result is not needed: a text of the wrong length leaves all five fields at 0,
            // and no real date has month 0.
            ParseBuildDate(wide, &d[0], &d[1], &d[2], &d[3], &d[4]);
            facts.m_SameDate = d[0] == v.m_BuildYear && d[1] == v.m_BuildMonth &&
                               d[2] == v.m_BuildDay && d[3] == v.m_BuildHour &&
                               d[4] == v.m_BuildMinute;
        } else if (r != KVAPI_E_NOT_FOUND) {
            return -1;
        }
        bool obsolete = false;
        r = GetProperty(("FIRMWARE_RELEASE_OBSOLETE_" + suffix).c_str(), -1, &obsolete, q);
        if (r != KVAPI_OK && r != KVAPI_E_NOT_FOUND)
            return -1;
        // A missing property means not obsolete.
        facts.m_Obsolete = r == KVAPI_OK && obsolete;
        status = MergeFirmwareStatus(status, VariantFirmwareStatus(facts));
    }
    return status;
}

// Reads the first n bytes of the region. The buffer is sized before the session starts, so a lack
// of memory is reported without touching the flash.
KVAPI_RESULT PcieDevice::ReadFirmwareImage(std::vector<uint8_t>* image, int n)
{
    if (image == nullptr || n < 0)
        return KVAPI_E_INVALID_ARG;
    KvProxySPIMF* flash = FirmwareFlash();
    uint32_t size = 0;
    if (const KVAPI_RESULT r = RegionSize(flash, &size); r != KVAPI_OK)
        return r;
    if (uint32_t(n) > size)
        return KVAPI_E_INVALID_SIZE;
    try {
        image->resize(size_t(n));
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    FlashSession session(flash);
    if (const KVAPI_RESULT r = session.Take(true); r != KVAPI_OK)
        return r;
    return session.Read(0, image->data(), uint32_t(n));
}

// Replaces the start of the region and keeps the rest: the region is read, overlaid with the
// image, erased, written whole and read back. With a 3 MB image in a 4 MB region, the last 1 MB is
// written back as it was read.
KVAPI_RESULT PcieDevice::WriteFirmwareImage(const std::vector<uint8_t>& image)
{
    KvProxySPIMF* flash = FirmwareFlash();
    uint32_t size = 0;
    if (const KVAPI_RESULT r = RegionSize(flash, &size); r != KVAPI_OK)
        return r;
    // An image that does not fit would overwrite whatever follows the region.
    if (image.size() > size)
        return KVAPI_E_INVALID_ARG;
    // Both buffers are allocated before the erase, so running out of memory cannot interrupt the
    // rewrite halfway.
    std::vector<uint8_t> region, back;
    try {
        region.resize(size);
        back.resize(size);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    FlashSession session(flash);
    if (const KVAPI_RESULT r = session.Take(true); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = session.Read(0, region.data(), size); r != KVAPI_OK)
        return r;
    std::copy(image.begin(), image.end(), region.begin());
    // From here until the write is done, the bytes behind the image exist only in the region
    // buffer. That is why they had to be read first.
    if (const KVAPI_RESULT r = flash->Erase(0, size); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = flash->Write(0, region.data(), int(size)); r != KVAPI_OK)
        return r;
    // What the flash holds now must be what was meant.
    if (const KVAPI_RESULT r = session.Read(0, back.data(), size); r != KVAPI_OK)
        return r;
    return back == region ? KVAPI_OK : KVAPI_E_DEV_DRIVER;
}

// Reads one block and restores the bit order within its bytes, which the layout parsers expect. It
// opens a session of its own, so callers hold none around it, and flash must not be null.
KVAPI_RESULT PcieDevice::ReadReversedBlock(KvProxySPIMF* flash, uint32_t address,
                                           std::vector<uint8_t>* block)
{
    FlashSession session(flash);
    if (const KVAPI_RESULT r = session.Take(true); r != KVAPI_OK)
        return r;
    block->assign(kBlockSize, 0);
    if (const KVAPI_RESULT r = session.Read(address, block->data(), kBlockSize); r != KVAPI_OK)
        return r;
    ReverseBitsInBytes(block);
    return KVAPI_OK;
}

KVAPI_RESULT PcieDevice::FindFlashPartition(const std::string& name, uint32_t* address,
                                            uint32_t* size)
{
    if (address == nullptr || size == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvProxySPIMF* flash = FirmwareFlash();
    if (flash == nullptr || m_MbcReboot == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The directory has no fixed address; m_MbcReboot supplies it. The second value is fetched
    // because the call returns it, but it is not used.
    int64_t location = 0;
    uint64_t second = 0;
    if (const KVAPI_RESULT r = m_MbcReboot->GetImageDirectory(&location, &second); r != KVAPI_OK)
        return r;
    std::vector<uint8_t> dir;
    if (const KVAPI_RESULT r = ReadReversedBlock(flash, uint32_t(location), &dir); r != KVAPI_OK)
        return r;
    return ParseFlashPartitionDirectory(dir, name, address, size);
}

// Goes through the flash twice: the directory gives the address of the boot table, then the block
// at that address is parsed. Each read has its own session, one ended before the next begins.
KVAPI_RESULT PcieDevice::ReadBootTable(std::vector<uint64_t>* positions)
{
    if (positions == nullptr)
        return KVAPI_E_INVALID_ARG;
    positions->clear();
    uint32_t address = 0, size = 0;
    if (const KVAPI_RESULT r = FindFlashPartition(kBootTableName, &address, &size); r != KVAPI_OK)
        return r;
    std::vector<uint8_t> table;
    // FirmwareFlash is not null here, since FindFlashPartition has succeeded and checks for that.
    if (const KVAPI_RESULT r = ReadReversedBlock(FirmwareFlash(), address, &table); r != KVAPI_OK)
        return r;
    return ParseBootTable(table, positions);
}

KVAPI_RESULT PcieDevice::RebootFromBootTable()
{
    if (m_MbcReboot == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<uint64_t> positions;
    if (const KVAPI_RESULT r = ReadBootTable(&positions); r != KVAPI_OK)
        return r;
    // ReadBootTable succeeds with an empty list when every slot is blank, so front() needs this
    // check. The list starts with the highest used slot, which is the one booted.
    if (positions.empty())
        return KVAPI_E_NOT_FOUND;
    return m_MbcReboot->Reboot(positions.front());
}

// The boot table takes precedence where m_MbcReboot exists, and value is then ignored. A failure
// on that path is returned as it is, without trying m_Reboot.
KVAPI_RESULT PcieDevice::RebootDevice(int value)
{
    if (m_MbcReboot != nullptr)
        return RebootFromBootTable();
    if (m_Reboot != nullptr)
        return m_Reboot->Reboot(value);
    return KVAPI_E_NOT_SUPPORTED;
}

// Accepts only port -1, and as type number either -1 or the card's own. The VPD access is checked
// before the erase, so an unsupported card is left unchanged.
KVAPI_RESULT PcieDevice::InitVpd(int typeNumber, uint8_t, int port)
{
    if (port != -1 || (typeNumber != -1 && typeNumber != m_TypeNumber))
        return KVAPI_E_INVALID_ARG;
    if (m_Core == nullptr || m_Core->GetVpd() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = m_Core->GetVpd()->EraseSections(VPD_SECTION_RO | VPD_SECTION_RW, 3);
        r != KVAPI_OK)
        return r;
    // On entry size tells the call how much room text has.
    char text[64] = {};
    int size = int(sizeof text);
    if (const KVAPI_RESULT r = GetPropertyStr("VPD_ID", -1, text, &size); r != KVAPI_OK)
        return r;
    return VpdWriteRoStr("VPDID", text, true, -1);
}

} // namespace Kvapi
