// Firmware information of a new-generation device or one of its sub-devices: six words
// (word 2 the firmware version, words 3..5 the library version the firmware requires),
// two text blocks and the release history with a build date per version.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class IKvDal;

struct KvBb2HistoryNote
{
    int m_Kind = 0;  ///< 0, 1 or 2
    std::string m_Text1;
    std::string m_Text2;
    bool operator==(const KvBb2HistoryNote&) const = default;
};

struct KvBb2FirmwareHistoryEntry
{
    int m_FirmwareVersion = 0;
    int m_Year = 0;
    int m_Month = 0;
    int m_Day = 0;
    int m_Hour = 0;
    int m_Minute = 0;
    std::vector<KvBb2HistoryNote> m_Notes;
    bool operator==(const KvBb2FirmwareHistoryEntry&) const = default;
};

struct KvBb2FirmwareBlock1
{
    int m_Word = 0;
    std::string m_Text1;
    std::string m_Text2;
    std::string m_Text3;
    std::vector<std::string> m_Texts;
    bool operator==(const KvBb2FirmwareBlock1&) const = default;
};

struct KvBb2FirmwareBlock2
{
    int m_Word = 0;
    bool m_FlagA = false;
    std::string m_TextA;  ///< only while flag A is false
    bool m_FlagB = false;
    std::string m_TextB;  ///< only while flag B is false, as the list
    std::vector<std::string> m_Texts;
    bool operator==(const KvBb2FirmwareBlock2&) const = default;
};

struct KvBb2FirmwareInfo
{
    static constexpr int ItemWords = 0;
    static constexpr int ItemBlock1 = 1;
    static constexpr int ItemBlock2 = 2;
    static constexpr int ItemHistory = 3;

    bool m_Loaded = false;
    int m_Words[6] = {};
    KvBb2FirmwareBlock1 m_Block1;
    KvBb2FirmwareBlock2 m_Block2;
    std::vector<KvBb2FirmwareHistoryEntry> m_History;

    /// Items 0..3 of the device; empty items are skipped. KVAPI_E_INVALID_FORMAT for a
    /// malformed item (what was decoded stays, loaded stays false) or a failed read's result.
    KVAPI_RESULT Load(IKvDal& dal);
    /// The same from a sub-device block, in which all four items must be present.
    KVAPI_RESULT LoadFromBlob(std::span<const uint8_t> block);
    /// The information of a sub-device found in the device list by type number, sub-type
    /// and sub-device number; KVAPI_E_NOT_FOUND (this record untouched) when none matches.
    KVAPI_RESULT LoadSubDevice(IKvDal& dal, int typeNumber, int subType, int subDevice);
};

} // namespace Kvapi
