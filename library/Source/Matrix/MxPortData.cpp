/*
 * Holds the physical ports, video standard and link standard that make up one matrix port, and
 * checks that the devices can carry the combination. ResolveLinks completes a 4K port given as a
 * single connector by choosing a link standard and adding the other ports, and CheckVidStd then
 * expects that complete set. KvMxPort is the public wrapper: it owns its MxPortData, creates it on
 * first use and copies it deeply.
 */
#include "Matrix/MxPortData.h"

#include <cstdlib>

#include "Device/Core/Device.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvDevice.h"
#include "KvMxPort.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

// Capability of a video standard code; base109 selects the 1080p capability for the
// 2160-line codes.
int PortVidStdCap(int code, bool as1080p)
{
    // Example: code 52 gives 105, or 111 when taken as 1080p, the same as code 58. The last return
    // does not test its range, so callers must pass only codes from 50 to 89.
    if (code >= 50 && code <= 55)
        return (as1080p ? 109 : 103) + (code - 50);
    if (code >= 56 && code <= 61)
        return 109 + (code - 56);
    if (code >= 62 && code <= 66)
        return (as1080p ? 123 : 115) + (code - 62);
    return 120 + (code - 67);  // 67..89
}

MxPhysPort CopyPortEntry(const MxPhysPort& p)
{
    MxPhysPort copy;
    copy.m_Device = p.m_Device;
    copy.m_Port = p.m_Port;
    copy.m_IsSlave = p.m_IsSlave;
    copy.m_Value1 = p.m_Value1;
    copy.m_Value2 = p.m_Value2;
    return copy;
}

} // namespace

void MxPortData::Init()
{
    m_Ports.clear();
    m_VidStd = KvVideoStandard();
    m_LinkStd = -1;
    m_SharedAccess = false;
}

// Unlike Init, this leaves m_SharedAccess as it is, and so does Assign, which builds on it.
void MxPortData::Clear()
{
    m_Ports.clear();
    m_VidStd = KvVideoStandard();
    m_LinkStd = -1;
}

void MxPortData::Assign(const MxPortData& other)
{
    // Without this test, assigning an object to itself would clear the ports before they could be
    // copied.
    if (&other == this)
        return;
    Clear();
    m_VidStd = other.m_VidStd;
    m_LinkStd = other.m_LinkStd;
    for (const MxPhysPort& p : other.m_Ports)
        m_Ports.push_back(CopyPortEntry(p));
}

// Compares the ports pair by pair, in order, by device serial number and port number. Video and
// link standard do not count. A port without a device equals nothing, so an object that has one is
// not even equal to itself, while two empty lists are equal.
bool MxPortData::Equals(const MxPortData& other) const
{
    if (m_Ports.size() != other.m_Ports.size())
        return false;
    for (size_t i = 0; i < m_Ports.size(); i++) {
        const MxPhysPort& a = m_Ports[i];
        const MxPhysPort& b = other.m_Ports[i];
        if (!a.m_Device || !b.m_Device)
            return false;
        if (a.m_Device->Serial() != b.m_Device->Serial() || a.m_Port != b.m_Port)
            return false;
    }
    return true;
}

// Returns a copy of the source, expanded only when it has exactly one port with a device and a 4K
// standard. In all other cases the copy comes back unchanged, so ports the caller listed in full
// are left alone.
MxPortData MxPortData::ResolveLinks(const MxPortData& source)
{
    MxPortData r(source);
    if (source.m_Ports.size() != 1 || source.m_VidStd.m_VidStd == -1)
        return r;
    if (!IsVidStd4k(source.m_VidStd))
        return r;
    const MxPhysPort& entry = source.m_Ports[0];
    if (!entry.m_Device)
        return r;
    Device& device = *entry.m_Device;
    const int p = entry.m_Port;
    const KvCaps caps = device.GetPortCaps(p - 1);
    const auto [num, den] = GetFrameRateOfVidStd(source.m_VidStd);

    int linkStd = r.m_LinkStd;
    if (linkStd == -1) {
        // Rates up to 30 frames per second fit 6G and higher ones need 12G; a zero denominator
        // counts as low. A port without the matching capability falls back to quad link, so
        // 2160p50 on a port without 12G becomes SMPTE 425. With none of these the link standard
        // stays -1.
        const bool lowRate = den == 0 || double(num) / double(den) <= 30.0;
        if (lowRate && caps.Has(CAP_6GSDI))
            linkStd = KVAPI_VIDLNK_4K_SMPTE2081;
        else if (!lowRate && caps.Has(CAP_12GSDI))
            linkStd = KVAPI_VIDLNK_4K_SMPTE2082;
        else if (caps.Has(CAP_QUADLINK))
            linkStd = KVAPI_VIDLNK_4K_SMPTE425;
        else
            return r;
        r.m_LinkStd = linkStd;
    }
    auto added = [&entry](int port, bool slave) {
        MxPhysPort a;
        a.m_Device = entry.m_Device;
        a.m_Port = port;
        a.m_IsSlave = slave;
        a.m_Value1 = entry.m_Value1 - 1;
        a.m_Value2 = entry.m_Value2;
        return a;
    };
    if (linkStd == KVAPI_VIDLNK_4K_SMPTE425 || linkStd == KVAPI_VIDLNK_4K_SMPTE425B) {
        if (caps.Has(CAP_QUADLINK))
            for (int k = 1; k <= 3; k++)
                r.m_Ports.push_back(added(p + k, false));
    } else if (linkStd == KVAPI_VIDLNK_4K_SMPTE2081 || linkStd == KVAPI_VIDLNK_4K_SMPTE2082) {
        std::vector<int> slaves;
        if (device.HasSlavePorts(p - 1) && KvapiSucceeded(device.GetSlavePorts(p - 1, slaves)))
            for (int s : slaves)
                r.m_Ports.push_back(added(s, true));
    }
    return r;
}

// Sorts the port into single port, single-link 4K or quad link, then tests in turn the link
// standard, the number of ports, the capabilities of each port and the range of m_Value2. The
// first failed test decides the error code.
KVAPI_RESULT MxPortData::CheckVidStd(bool input) const
{
    enum { kSinglePort, kSingleLink4k, kQuadLink } kind = kSinglePort;
    const Device* first = m_Ports.empty() ? nullptr : m_Ports[0].m_Device.Get();
    const bool fb = first != nullptr && first->UsesFunctionBlocks();
    std::vector<int> required{CAP_MATRIX2};

    const int code = m_VidStd.m_VidStd;
    if (code >= 50 && code <= 55) {
        const bool single = m_LinkStd == KVAPI_VIDLNK_4K_SMPTE2082;
        // On a quad link each port carries only a 1080p signal, so it needs the 1080p capability:
        // code 50 requires 109 there, but 103 on a single link.
        required.push_back(PortVidStdCap(code, !single));
        kind = single ? kSingleLink4k : kQuadLink;
    } else if (code >= 62 && code <= 66) {
        const bool single = m_LinkStd == KVAPI_VIDLNK_4K_SMPTE2081;
        required.push_back(PortVidStdCap(code, !single));
        kind = single ? kSingleLink4k : kQuadLink;
    } else if ((code >= 56 && code <= 61) || (code >= 67 && code <= 89)) {
        required.push_back(PortVidStdCap(code, false));
    } else if (code == -1) {
        if (m_LinkStd == KVAPI_VIDLNK_4K_SMPTE2081) {
            required.push_back(CAP_6GSDI);
            kind = kSingleLink4k;
        } else if (m_LinkStd == KVAPI_VIDLNK_4K_SMPTE2082) {
            required.push_back(CAP_12GSDI);
            kind = kSingleLink4k;
        }
    } else {
        return KVAPI_E_INVALID_VIDSTD;
    }
    // Devices with function blocks handle single-link 4K as one ordinary port. They need no slave
    // ports, and the link standard is not tested for them.
    if (kind == kSingleLink4k && fb)
        kind = kSinglePort;

    if (kind == kSinglePort && m_LinkStd != -1 && !fb)
        return KVAPI_E_INVALID_LINKSTD;
    if (kind == kSingleLink4k && m_LinkStd != 2 && m_LinkStd != 3)
        return KVAPI_E_INVALID_LINKSTD;
    if (kind == kQuadLink && m_LinkStd != 0 && m_LinkStd != 1)
        return KVAPI_E_INVALID_LINKSTD;

    int masters = 0, slaves = 0;
    for (const MxPhysPort& p : m_Ports)
        (p.m_IsSlave ? slaves : masters)++;
    // A quad link needs four masters and the other kinds one. Single-link 4K also needs at least
    // three slaves. An empty port list fails here too, with no master at all.
    if (masters != (kind == kQuadLink ? 4 : 1) || (kind == kSingleLink4k && slaves < 3))
        return KVAPI_E_INVALID_VIDSTD;

    for (const MxPhysPort& p : m_Ports) {
        const KvCaps caps = p.m_Device ? p.m_Device->GetPortCaps(p.m_Port - 1) : KvCaps();
        for (int cap : required)
            if (!caps.Has(cap))
                return KVAPI_E_NOT_SUPPORTED;
        // An internal input or output counts as much as an external one, and slave ports have to
        // pass this test as well.
        const bool direction = input ? caps.Has(CAP_INPUT) || caps.Has(CAP_INTINPUT)
                                     : caps.Has(CAP_OUTPUT) || caps.Has(CAP_INTOUTPUT);
        if (!direction)
            return KVAPI_E_NOT_SUPPORTED;
    }

    if (code != -1) {
        const MxFramePropsSdi frame(m_VidStd);
        const int half = frame.GetNumSymsPerLine() / 2;
        // The value may be at most half a line's symbols in either direction: a line of 5280
        // symbols allows -2640 to 2640. Widening to 64 bits first keeps the absolute value of the
        // smallest int from overflowing.
        for (const MxPhysPort& p : m_Ports)
            if (std::llabs(int64_t(p.m_Value2)) > half)
                return KVAPI_E_CONFIG;
    }
    return KVAPI_OK;
}

// Returns the first port with quad-link capability, or else the first port in the list. With no
// ports it returns a static default entry and port -1. Other results refer into m_Ports and become
// invalid when that list changes.
const MxPhysPort& MxPortData::FindEntry(int& port) const
{
    static const MxPhysPort kNoPortEntry;
    if (m_Ports.empty()) {
        port = -1;
        return kNoPortEntry;
    }
    for (const MxPhysPort& p : m_Ports) {
        if (p.m_Device && p.m_Device->GetPortCaps(p.m_Port - 1).Has(CAP_QUADLINK)) {
            port = p.m_Port;
            return p;
        }
    }
    port = m_Ports[0].m_Port;
    return m_Ports[0];
}

bool MxPortData::IsQuadLinkPort(int port) const
{
    // Without this test, -1 would match the -1 that FindEntry reports for an empty list.
    if (port <= 0)
        return false;
    int found = -1;
    FindEntry(found);
    return found == port;
}

int MxPortData::GetPortValue2(int port) const
{
    for (const MxPhysPort& p : m_Ports)
        if (p.m_Port == port)
            return p.m_Value2;
    return 0;
}

KVAPI_RESULT MxPortData::ReadPortVidStd(KvVideoStandard& standard) const
{
    // The result is reset first and set only at the very end, so a failed call leaves a default
    // standard rather than an old or half-read one.
    standard = KvVideoStandard();
    if (m_Ports.size() > 1)
        return KVAPI_E_NOT_SUPPORTED;
    if (m_Ports.empty() || !m_Ports[0].m_Device)
        return KVAPI_E_NOT_ATTACHED;
    int value = -1, subValue = -1;
    int64_t extra0 = -1, extra1 = -1;
    if (const KVAPI_RESULT r = m_Ports[0].m_Device->GetIoConfig(
            m_Ports[0].m_Port - 1, IOCONFIG_IOSTD, &value, &subValue, &extra0, &extra1);
        KvapiFailed(r))
        return r;
    KvVideoStandard read;
    if (const KVAPI_RESULT r = KvapiIoStdToVidStd(value, subValue, &read); KvapiFailed(r))
        return r;
    standard = read;
    return KVAPI_OK;
}

// The public port.

KvMxPort::KvMxPort(const KvVideoStandard& standard, int linkStd)
{
    (void)SetVidStd(standard, linkStd);
}

KvMxPort::KvMxPort(KvDevice* device, int port, int value1, int value2)
{
    m_pData = std::make_unique<MxPortData>();
    (void)AddPhysicalPort(device, port, value1, value2);
}

KvMxPort::KvMxPort(const KvMxPort& other)
{
    // Each copy gets its own data, so a later change to one port object does not show in the
    // other. A source without data gives a copy without data.
    if (other.m_pData)
        m_pData = std::make_unique<MxPortData>(*other.m_pData);
}

KvMxPort& KvMxPort::operator=(const KvMxPort& other)
{
    if (&other != this)
        m_pData = other.m_pData ? std::make_unique<MxPortData>(*other.m_pData) : nullptr;
    return *this;
}

KvMxPort::KvMxPort() = default;
KvMxPort::~KvMxPort() = default;

KVAPI_RESULT KvMxPort::SetVidStd(const KvVideoStandard& standard, int linkStd)
{
    // Both arguments are tested before anything is created or stored, so a refused call leaves the
    // port as it was.
    if (const KVAPI_RESULT r = KvVideoStandard::Check(standard); KvapiFailed(r))
        return r;
    if (linkStd < -1 || linkStd > 3)
        return KVAPI_E_INVALID_LINKSTD;
    if (!m_pData)
        m_pData = std::make_unique<MxPortData>();
    m_pData->m_VidStd = standard;
    m_pData->m_LinkStd = linkStd;
    return KVAPI_OK;
}

// Appends a port to the list without testing its number or values; CheckVidStd later judges
// capabilities and the range of value2. The data object is created even when the device is then
// refused.
KVAPI_RESULT KvMxPort::AddPhysicalPort(KvDevice* device, int port, int value1, int value2)
{
    if (!m_pData)
        m_pData = std::make_unique<MxPortData>();
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (device->IsBb2Device())
        return KVAPI_E_NOT_SUPPORTED;
    Device* impl = device->GetDevice();
    if (impl == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    MxPhysPort entry;
    // The count is raised for the new entry, which keeps the device alive independently of the
    // caller's KvDevice.
    impl->AddRef();
    entry.m_Device = KvRef<Device>(impl);
    entry.m_Port = port;
    entry.m_Value1 = value1;
    entry.m_Value2 = value2;
    m_pData->m_Ports.push_back(std::move(entry));
    return KVAPI_OK;
}

} // namespace Kvapi
