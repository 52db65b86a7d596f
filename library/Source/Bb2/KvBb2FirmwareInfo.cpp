/*
 * Decodes the four firmware items of a device or sub-device into one record. Device and block
 * loading share a single routine and differ only in the function that supplies an item's bytes; a
 * sub-device is looked up in the device list first and its block then takes the second path. The
 * decoders write straight into the record and report malformed data by throwing, which the shared
 * routine turns into a result code. The loaded flag is set only after all items have passed.
 */
#include "Bb2/KvBb2FirmwareInfo.h"

#include <new>

#include "Bb2/IKvDal.h"
#include "Bb2/KvBb2DescLists.h"

namespace Kvapi {

namespace {

[[noreturn]] void FirmwareInfoFormatError()
{
    throw KvExc{KVAPI_E_INVALID_FORMAT};
}

// A string takes its terminator at least.
std::vector<std::string> ReadTextList(KvBb2DescReader& r)
{
    const int32_t count = r.ReadCount(1);
    std::vector<std::string> texts(static_cast<size_t>(count));
    for (std::string& t : texts)
        t = r.ReadString();
    return texts;
}

// Reads a fixed run of decimal digits and throws on anything else, so "07" gives 7 and " 7" is
// refused. The caller must ensure that the string reaches to at + digits.
int DatePart(const std::string& date, size_t at, size_t digits)
{
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) {
        if (date[i] < '0' || date[i] > '9')
            FirmwareInfoFormatError();
        value = value * 10 + (date[i] - '0');
    }
    return value;
}

void DecodeWords(std::span<const uint8_t> item, KvBb2FirmwareInfo& info)
{
    KvBb2DescReader r(item);
    for (int& w : info.m_Words)
        w = r.ReadInt32();
}

void DecodeBlock1(std::span<const uint8_t> item, KvBb2FirmwareBlock1& b)
{
    KvBb2DescReader r(item);
    b.m_Word = r.ReadInt32();
    b.m_Text1 = r.ReadString();
    b.m_Text2 = r.ReadString();
    b.m_Text3 = r.ReadString();
    b.m_Texts = ReadTextList(r);
}

void DecodeBlock2(std::span<const uint8_t> item, KvBb2FirmwareBlock2& b)
{
    KvBb2DescReader r(item);
    b.m_Word = r.ReadInt32();
    b.m_FlagA = r.ReadBool();
    // A set flag means that the text is absent from the item. Reading it regardless would take the
    // bytes of the next field.
    if (!b.m_FlagA)
        b.m_TextA = r.ReadString();
    b.m_FlagB = r.ReadBool();
    // Flag B governs both the text and the list behind it.
    if (!b.m_FlagB) {
        b.m_TextB = r.ReadString();
        b.m_Texts = ReadTextList(r);
    }
}

void DecodeHistory(std::span<const uint8_t> item, std::vector<KvBb2FirmwareHistoryEntry>& history)
{
    KvBb2DescReader r(item);
    // Version, a 16-character date with its terminator and a note count.
    const int32_t count = r.ReadCount(1 + 17 + 1);
    history.resize(size_t(count));
    for (KvBb2FirmwareHistoryEntry& e : history) {
        e.m_FirmwareVersion = r.ReadInt32();
        const std::string date = r.ReadString();
        // The minute below ends at index 15, so 16 characters are needed to stay inside the
        // string. "2021-03-09 14:05" gives 2021, 3, 9, 14 and 5; characters beyond the 16th are
        // ignored.
        if (date.size() < 16)
            FirmwareInfoFormatError();
        // YYYY-MM-DD HH:MM; the separators are not looked at.
        e.m_Year = DatePart(date, 0, 4);
        e.m_Month = DatePart(date, 5, 2);
        e.m_Day = DatePart(date, 8, 2);
        e.m_Hour = DatePart(date, 11, 2);
        e.m_Minute = DatePart(date, 14, 2);
        // A kind byte and two terminators.
        const int32_t notes = r.ReadCount(3);
        e.m_Notes.resize(size_t(notes));
        for (KvBb2HistoryNote& n : e.m_Notes) {
            const uint8_t kind = r.ReadCode();
            if (kind > 2)
                FirmwareInfoFormatError();
            n.m_Kind = kind;
            n.m_Text1 = r.ReadString();
            n.m_Text2 = r.ReadString();
        }
    }
}

KVAPI_RESULT LoadFrom(KvBb2FirmwareInfo& info, const KvBb2ItemSource& source)
{
    try {
        // One buffer serves all four items, and an item may point into it, so each must be decoded
        // before the next is fetched.
        std::vector<uint8_t> storage;
        if (auto item = source(KvBb2FirmwareInfo::ItemWords, storage); !item.empty())
            DecodeWords(item, info);
        if (auto item = source(KvBb2FirmwareInfo::ItemBlock1, storage); !item.empty())
            DecodeBlock1(item, info.m_Block1);
        if (auto item = source(KvBb2FirmwareInfo::ItemBlock2, storage); !item.empty())
            DecodeBlock2(item, info.m_Block2);
        if (auto item = source(KvBb2FirmwareInfo::ItemHistory, storage); !item.empty())
            DecodeHistory(item, info.m_History);
    } catch (const KvExc& e) {
        return e.m_Code;
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    info.m_Loaded = true;
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT KvBb2FirmwareInfo::Load(IKvDal& dal)
{
    return LoadFrom(*this, [&dal](int n, std::vector<uint8_t>& storage) {
        // The bytes are kept in the caller's buffer because the returned span does not own them; a
        // local vector would be gone before decoding.
        storage = FetchItem(dal, n);
        return std::span<const uint8_t>(storage);
    });
}

KVAPI_RESULT KvBb2FirmwareInfo::LoadFromBlob(std::span<const uint8_t> block)
{
    // The buffer stays unused, as the items are looked up in the block itself, which must remain
    // valid until the load returns.
    return LoadFrom(*this, [block](int n, std::vector<uint8_t>&) { return FindBlobItem(block, n); });
}

KVAPI_RESULT KvBb2FirmwareInfo::LoadSubDevice(IKvDal& dal, int typeNumber, int subType, int subDevice)
{
    KvDal_Device* device = dal.GetDevice();
    if (device == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::vector<KvBb2DeviceListEntry> list;
    if (auto r = device->GetDeviceList(list); r != KVAPI_OK)
        return r;
    for (const KvBb2DeviceListEntry& e : list) {
        // All three numbers must agree, and the first such entry decides: if reading its block
        // fails, no later entry is tried.
        if (e.m_TypeNumber != typeNumber || e.m_SubType != subType || e.m_SubDevice != subDevice)
            continue;
        std::vector<uint8_t> block;
        if (auto r = device->ReadSubDeviceBlock(e, block); r != KVAPI_OK)
            return r;
        return LoadFromBlob(block);
    }
    return KVAPI_E_NOT_FOUND;
}

} // namespace Kvapi
