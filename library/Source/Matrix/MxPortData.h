// The record behind a matrix port: its physical ports with a device reference each, the
// video and link standard, and the checks of the ports against the standard.
#pragma once

#include <vector>

#include "KvRef.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class Device;

struct MxPhysPort
{
    KvRef<Device> m_Device;
    /// From 1.
    int m_Port = -1;
    /// A slave port of a single-link 4K port, added by ResolveLinks.
    bool m_IsSlave = false;
    int m_Value1 = 0;
    /// Passed to the output start; CheckVidStd bounds it by the samples of a line.
    int m_Value2 = 0;
};

class MxPortData
{
public:
    MxPortData() = default;
    MxPortData(const MxPortData& other) { Assign(other); m_SharedAccess = other.m_SharedAccess; }
    MxPortData& operator=(const MxPortData&) = delete;

    void Init();
    /// Releases the devices and forgets the standards; m_SharedAccess stays.
    void Clear();
    /// Copies standards and entries, not m_SharedAccess.
    void Assign(const MxPortData& other);
    /// Same devices (by serial number) and port numbers, entry by entry.
    bool Equals(const MxPortData& other) const;
    /// A copy of the source with the links of a single-port 4K description added.
    static MxPortData ResolveLinks(const MxPortData& source);
    KVAPI_RESULT CheckVidStd(bool input) const;
    /// The first entry whose port has QUADLINK, else the first; an empty entry (port -1)
    /// without entries.
    const MxPhysPort& FindEntry(int& port) const;
    bool IsQuadLinkPort(int port) const;
    int GetPortValue2(int port) const;
    /// The IO standard of the single port as a video standard.
    KVAPI_RESULT ReadPortVidStd(KvVideoStandard& standard) const;

    std::vector<MxPhysPort> m_Ports;
    KvVideoStandard m_VidStd;
    int m_LinkStd = -1;
    bool m_SharedAccess = false;
};

} // namespace Kvapi
