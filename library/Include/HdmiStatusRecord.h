// The status of an HDMI port as the classic card driver reports it, with its supported
// formats.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace Kvapi {

struct HdmiStatusRecord
{
    bool m_Flags[15] = {};
    int32_t m_VidStd = 0;
    int32_t m_LinkCode = 0;
    int32_t m_VidStd2 = 0;
    int32_t m_LinkCode2 = 0;
    int32_t m_Code = 0;
    int32_t m_Code2 = 0;
    int32_t m_Value = 0;
    int32_t m_LowByte = 0;
    int32_t m_SecondByte = 0;
    int32_t m_Values[5] = {};
    /// {video standard, link code} of each format the sink supports.
    std::vector<std::pair<int32_t, int32_t>> m_Formats;
    int32_t m_LastValue = 0;
};

} // namespace Kvapi
