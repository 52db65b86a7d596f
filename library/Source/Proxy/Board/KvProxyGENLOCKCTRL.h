// Genlock controller of the board.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"
#include "Common/SecNsTime.h"

namespace Kvapi {

/// One entry of the genlock controller.
struct GenlockEntry
{
    int32_t m_id = 0;
    int32_t m_flag = 0;   ///< 1 when the driver's flag word is 0
    int64_t m_value = 0;
    int32_t m_a = 0;
    int32_t m_b = 0;
};
static_assert(sizeof(GenlockEntry) == 24);

struct GenlockStatus
{
    int32_t m_state = 0;     ///< 1 to 4
    int32_t m_vidStd1 = 0;   ///< library video-standard codes
    int32_t m_vidStd2 = 0;
    bool m_flag = false;
    SecNsTime m_time;
    int32_t m_c = 0;
    int32_t m_a = 0;
    int32_t m_b = 0;
};

class KvProxyGENLOCKCTRL : public KvProxyBase<KvProxyType::GENLOCKCTRL>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::GENLOCKCTRL::Command;

    /// The room offered by GetAllEntries' first request.
    static constexpr int FirstCapacity = 4;

    /// Up to *count entries; *count is the driver's count on success. More entries than
    /// offered give KVAPI_E_OUTBUF_TOO_SMALL and none; an entry with a flag word other than
    /// 0 or 1 gives KVAPI_E_DEV_DRIVER after all entries are appended.
    KVAPI_RESULT GetEntries(std::vector<GenlockEntry>* entries, int* count);
    /// Every entry: asks again with the count the first answer reported.
    KVAPI_RESULT GetAllEntries(std::vector<GenlockEntry>* entries);
    KVAPI_RESULT GetParams5(int a, int32_t* b, uint64_t* v);
    KVAPI_RESULT SetParams6(int a, int b);
    KVAPI_RESULT GetStatus(GenlockStatus* status);
};

} // namespace Kvapi
