// A fixed record of 24 values and its counted XML list of "MI" elements, in wide-text and
// narrow-text variants. The values are only carried.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kvapi::Service {

struct MiInfo
{
    bool m_AM = false, m_FT = false, m_L59 = false, m_L61 = false, m_TT = false, m_CUOV = false;
    int32_t m_AI = 0, m_AMC = 0, m_CUO = 0, m_DN = 0, m_CA = 0, m_CC = 0, m_MaId = 0, m_MiId = 0,
            m_OSLV = 0, m_P1 = 0, m_P2 = 0, m_PPN = 0, m_SR = 0, m_TS = 0;
    std::string m_OT, m_IP;
    int64_t m_PID = 0, m_ID = 0;

    bool operator==(const MiInfo& other) const = default;
};

std::wstring WriteMiInfoList(const std::wstring& tag, const std::vector<MiInfo>& list);
/// An empty text is an empty list; every other failure is code 16.
std::vector<MiInfo> ReadMiInfoList(const std::wstring& text, const std::wstring& tag);
std::string MiInfoListToXml(const std::string& tag, const std::vector<MiInfo>& list);
/// Read under the tag "V".
std::vector<MiInfo> MiInfoListFromXml(const std::string& text);

} // namespace Kvapi::Service
