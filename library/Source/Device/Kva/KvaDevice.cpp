/*
 * Puts a card's device interface on top of its HAL by guarding, translating and forwarding calls.
 * ReadDescriptor copies the HAL's identity record into members, and GetPciIds and GetDescriptor
 * take the PCI identity from there. InitPorts derives two flags that decide whether the
 * reference-clock counters may be read. Until those two methods have run, the identity holds its
 * defaults and the counters are refused. The port methods turn the standard and payload identifier
 * reported by the HAL into 2160-line and link standards, and the failsafe methods share one
 * precondition check.
 */
#include "Device/Kva/KvaDevice.h"

#include <algorithm>
#include <vector>

#include "Caps/IoConfigTable.h"
#include "Device/Core/FamilyChannelDevice.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "Device/Hal/IKvaHal.h"
#include "Proxy/Af/KvAf.h"
#include "VidStd/VidStdChecks.h"

namespace Kvapi {

namespace {
constexpr int AF_IQMODCHAN = 15;
constexpr int kProbeCommand = 3;
constexpr int kBlockWaitStepMs = 100;

// The cast is checked at run time: null gives null, and so does an object that is not also an
// IKvHal. The constructor uses it to give the base class its own view of the same HAL object.
IKvHal* AsKvHal(IKvaHal* hal)
{
    return dynamic_cast<IKvHal*>(hal);
}

int FailsafeGroup()
{
    // The lookup by name runs once, on first use, and its outcome is kept for the life of the
    // process, including -1 when the name is not found.
    static const int index = [] {
        int i = -1;
        return IoConfigNameToIndex(GetIoConfigNameMap(), "FAILSAFE", &i) == KVAPI_OK ? i : -1;
    }();
    return index;
}
} // namespace

KVAPI_RESULT KvaDevice::CheckDriverVersion(int major, int minor, int bugfix)
{
    // The bugfix number counts only at exactly 4.20. For example, 4.19.9 is old by its minor
    // number, while 5.0.0 meets none of the three conditions and is accepted.
    const bool old = major < 4 || (major == 4 && minor < 20) ||
                     (major == 4 && minor == 20 && bugfix <= 0);
    return old ? KVAPI_E_DRIVER_INCOMP : KVAPI_OK;
}

KVAPI_RESULT KvaDevice::ApplyModPortFunction(Device* device, int port)
{
    if (device == nullptr || !device->HasCoreProxy())
        return KVAPI_E_NOT_IMPLEMENTED;
    KvAf af;
    if (const KVAPI_RESULT r = af.InitUnnamed(AF_IQMODCHAN, device->GetCoreProxy(), port);
        KvapiFailed(r))
        return r;
    return af.ExclusiveAccess(kProbeCommand);
}

// Both the base class and m_KvaHal refer to one HAL object through different interfaces. This
// class declares no destructor, so nothing here releases the HAL through m_KvaHal.
KvaDevice::KvaDevice(IKvaHal* hal)
    : Device(KV_CAT_PCI, AsKvHal(hal), nullptr)
    , m_KvaHal(hal)
{
    // -1 marks the type as unknown until ReadDescriptor stores the real number.
    m_TypeNumber = -1;
}

// Asks the HAL afresh instead of returning the value ReadDescriptor stored, so it also works
// before that call. A missing HAL and a failed query both give -1.
int KvaDevice::LastFirmwareVersion()
{
    KvaDeviceInfo info;
    if (m_KvaHal == nullptr || m_KvaHal->GetDeviceInfo(&info) != KVAPI_OK)
        return -1;
    return info.m_LastFirmwareVersion;
}

KVAPI_RESULT KvaDevice::CreateChannelDevice(Device** device, uint8_t flags)
{
    return CreateFamilyChannelDevice<KvaDevice, IKvaHal>(m_Hal, flags, device);
}

KVAPI_RESULT KvaDevice::ReadDescriptor()
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    KvaDeviceInfo info;
    // Members are assigned only after this query succeeds, so a failed read leaves the earlier
    // identity intact.
    if (const KVAPI_RESULT r = m_KvaHal->GetDeviceInfo(&info); r != KVAPI_OK)
        return r;
    m_FirmwareVersion = info.m_FirmwareVersion;
    m_FirmwareVariant = info.m_FirmwareVariant;
    m_NewestFirmwareVersion = info.m_LastFirmwareVersion;
    m_HwRevision = info.m_HardwareRevision;
    m_Serial = info.m_SerialNumber;
    m_TypeNumber = info.m_TypeNumber;
    m_DeviceId = info.m_PciDeviceId;
    m_PciBus = info.m_PciBus;
    m_PciSlot = info.m_PciSlot;
    m_SubVendorId = info.m_PciSubsystemVendorId;
    m_SubSystemId = info.m_PciSubsystemId;
    m_VendorId = info.m_PciVendorId;
    for (int i = 0; i < 4; i++)
        m_Extra[i] = info.m_Extra[i];
    uint32_t state = 0;
    // The state is optional: when it cannot be read, the subtype becomes -1 and the method still
    // succeeds.
    m_SubType = m_KvaHal->GetDeviceState(&state) == KVAPI_OK ? int32_t(state) : -1;
    return KVAPI_OK;
}

KVAPI_RESULT KvaDevice::InitPorts()
{
    if (const KVAPI_RESULT r = Device::InitPorts(); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = GetProperty("REF_CLK_SUPPORTS_CNT", -1, &m_RefClkCnt);
        KvapiFailed(r))
        return r;
    if (m_RefClkCnt) {
        int width = 0;
        // A card without the width property is not an error; it merely keeps the 64-bit counter
        // switched off.
        const KVAPI_RESULT r = GetPropertyInt("REF_CLK_WIDTH", -1, &width);
        if (KvapiFailed(r) && r != KVAPI_E_NOT_FOUND)
            return r;
        // Only a counter wider than 32 bits earns the 64-bit call: a width of 32 gives false, 33,
        // 48 and 64 give true, and 65 gives false.
        m_RefClkCnt64 = r == KVAPI_OK && width >= 33 && width <= 64;
    }
    // Starts at 1 so that a HAL that cannot answer counts as complete. Only an explicit 0 turns
    // the result into KVAPI_OK_PARTIAL_DEV, and that happens after the port setup is done.
    int present = 1;
    if (m_KvaHal != nullptr && m_KvaHal->AllSubDevicesPresent(&present) == KVAPI_OK &&
        present == 0)
        return KVAPI_OK_PARTIAL_DEV;
    return KVAPI_OK;
}

KVAPI_RESULT KvaDevice::GetDescriptor(DeviceDescriptor* d)
{
    // The base result is returned unchanged at the end. The PCI fields are filled in whatever it
    // is, provided there is a descriptor to write to.
    const KVAPI_RESULT r = Device::GetDescriptor(d);
    if (d == nullptr)
        return r;
    d->m_PciBus = m_PciBus;
    d->m_PciSlot = m_PciSlot;
    d->m_DeviceId = m_DeviceId;
    d->m_VendorId = m_VendorId;
    d->m_SubVendorId = m_SubVendorId;
    d->m_SubSystemId = m_SubSystemId;
    for (int i = 0; i < 4; i++)
        d->m_PcieInfo[i] = m_Extra[i];
    // These three words land at indexes 4 to 6, directly behind the four copied above.
    for (int i = 0; i < 3; i++)
        d->m_PcieInfo[4 + i] = m_Reserved[i];
    return r;
}

// The shared gate of the failsafe methods. Calls about the alive signal pass false and need only
// the port capability; calls about the configuration pass true and also need the port to be
// configured for failsafe.
KVAPI_RESULT KvaDevice::CheckFailsafe(int port, bool config)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (!GetPortCaps(port).Has(CAP_FAILSAFE))
        return KVAPI_E_NOT_SUPPORTED;
    if (!config)
        return KVAPI_OK;
    int value = -1;
    // A setting that cannot be read is treated like one that is not TRUE, so both give
    // KVAPI_E_CONFIG and not the error of the read.
    if (GetIoConfigValue(port, FailsafeGroup(), &value) != KVAPI_OK || value != IOCONFIG_TRUE)
        return KVAPI_E_CONFIG;
    return KVAPI_OK;
}

// --- detected standards -----------------------------------------------------------------

namespace {

/// The 2160-line standard a four-link port carries as 1080-line links of this standard.
int QuadLinkStandard(int vidStd)
{
    switch (vidStd) {
    case KVAPI_VIDSTD_1080P50: return KVAPI_VIDSTD_2160P50;
    case KVAPI_VIDSTD_1080P59_94: return KVAPI_VIDSTD_2160P59_94;
    case KVAPI_VIDSTD_1080P60: return KVAPI_VIDSTD_2160P60;
    case KVAPI_VIDSTD_1080P50B: return KVAPI_VIDSTD_2160P50B;
    case KVAPI_VIDSTD_1080P59_94B: return KVAPI_VIDSTD_2160P59_94B;
    case KVAPI_VIDSTD_1080P60B: return KVAPI_VIDSTD_2160P60B;
    }
    // DetectPortVidStd takes -1 to mean that the standard has no four-link form in this table.
    // 1080P30 is such a case and has its own branch there.
    return -1;
}

/// The level-B forms of the 2160-line standards have odd codes.
bool IsLevelB(int vidStd2160)
{
    // Relies on the level-A and level-B codes alternating from 2160P50 upwards. 2160P50 itself has
    // distance 0 and is level A; a code below it leaves remainder 0 or -1 and so is never taken
    // for level B.
    return (vidStd2160 - KVAPI_VIDSTD_2160P50) % 2 == 1;
}

} // namespace

// Lets the HAL fill part of the record, then replaces the standard and link words where the code
// and payload together show a 2160-line picture. Having no detectable signal is not an error: the
// result is KVAPI_OK with -1 as the standard.
KVAPI_RESULT KvaDevice::DetectPortVidStd(int port, int* record)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (record == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KvCaps caps = GetPortCaps(port);
    // One of the three capabilities is enough; a port with none of them is refused before the
    // record is touched.
    if (!caps.Has(CAP_MATRIX2) && !caps.Has(CAP_SDIRX) && !caps.Has(CAP_HDMI))
        return KVAPI_E_NOT_SUPPORTED;
    int32_t* w = record;
    // Words 0, 2 and 3 start as -1, meaning no standard, no link standard and no link number. The
    // last two keep that value unless a branch below recognises a 2160-line signal.
    const int32_t preset[7] = {-1, 0, -1, -1, 0, 0, 0};
    std::copy(std::begin(preset), std::end(preset), w);
    uint32_t payload = 0, extra = 0;
    // The HAL writes the first two words straight into the record and the last one through its own
    // pointer, while the payload words go through unsigned locals.
    if (m_KvaHal->GetPortVidStd(port, w, &payload, &extra, &w[6]) != KVAPI_OK) {
        payload = extra = 0;
        w[0] = -1;  // the HAL may have written part of the record
        w[1] = 0;
        w[6] = 0;
    }
    w[4] = int32_t(payload);
    w[5] = int32_t(extra);

    const uint32_t payloadByte = payload & 0xFF;
    // The code is saved before the branches because some of them overwrite word 0.
    const int code = w[0];
    const int quad = QuadLinkStandard(code);
    // These standards are recognised by code alone, whatever the payload says, and count as link 1
    // of a single link.
    if (code == KVAPI_VIDSTD_2160P50 || code == KVAPI_VIDSTD_2160P59_94 ||
        code == KVAPI_VIDSTD_2160P60) {
        w[1] = 0;
        w[2] = KVAPI_VIDLNK_4K_SMPTE2082;
        w[3] = 1;
    } else if (quad != -1 && payloadByte == (IsLevelB(quad) ? 0x98u : 0x97u)) {
        // The payload's low byte must match the level of the standard, 0x97 for level A and 0x98
        // for level B. 1080P50 with 0x97 becomes 2160P50, but with another byte it stays 1080P50
        // and its link words stay -1.
        w[0] = quad;
        w[1] = 0;
        w[2] = KVAPI_VIDLNK_4K_SMPTE425;
        // The top two bits hold the link number counted from zero. A payload of 0x80000097 gives 2
        // + 1, so this is link 3 of 4.
        w[3] = int32_t(payload >> 30) + 1;
    } else if (code >= KVAPI_VIDSTD_2160P23_98 && code <= KVAPI_VIDSTD_2160P30) {
        // The range test needs the codes from 2160P23_98 to 2160P30 to be contiguous.
        w[1] = 0;
        w[2] = KVAPI_VIDLNK_4K_SMPTE2081;
        w[3] = 1;
    } else if (code == KVAPI_VIDSTD_1080P30 && payloadByte == 0xC0) {
        // The payload byte is the only thing that sets this picture apart from an ordinary 1080P30
        // signal, so the reported standard is replaced here.
        w[0] = KVAPI_VIDSTD_2160P30;
        w[1] = 0;
        w[2] = KVAPI_VIDLNK_4K_SMPTE2081;
        w[3] = 1;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvaDevice::GetPortLinkStd(int port, int* vidStd, int* linkStd)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (vidStd == nullptr || linkStd == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KvCaps caps = GetPortCaps(port);
    if (!caps.Has(CAP_MATRIX) && !caps.Has(CAP_MATRIX2))
        return KVAPI_E_NOT_SUPPORTED;
    int standard[2] = {-1, 0};
    uint32_t payload = 0, extra = 0;
    int linkCode = 0;
    // A failed HAL query ends the call here with its error, whereas DetectPortVidStd turns it into
    // an empty record.
    if (const KVAPI_RESULT r = m_KvaHal->GetPortVidStd(port, standard, &payload, &extra,
                                                       &linkCode);
        r != KVAPI_OK)
        return r;
    int link = -1;
    if (payload != 0) {
        // The mask drops bits 8 to 11 and the upper half, which play no part in the choice. For
        // example, 0xC597 becomes 0xC097 and selects SMPTE425. A nonzero payload matching no case
        // leaves the link at -1, and the standard is not consulted instead.
        switch (payload & 0xF0FF) {
        case 0xC097: link = KVAPI_VIDLNK_4K_SMPTE425; break;
        case 0x4098: case 0xC098: link = KVAPI_VIDLNK_4K_SMPTE425B; break;
        case 0xC0C0: link = KVAPI_VIDLNK_4K_SMPTE2081; break;
        case 0xC0CE: link = KVAPI_VIDLNK_4K_SMPTE2082; break;
        }
    } else if (standard[0] == KVAPI_VIDSTD_2160P50 || standard[0] == KVAPI_VIDSTD_2160P59_94 ||
               standard[0] == KVAPI_VIDSTD_2160P60) {
        // Without a payload identifier the link standard can only be inferred from the video
        // standard.
        link = KVAPI_VIDLNK_4K_SMPTE2082;
    } else if (standard[0] >= KVAPI_VIDSTD_2160P23_98 && standard[0] <= KVAPI_VIDSTD_2160P30) {
        link = KVAPI_VIDLNK_4K_SMPTE2081;
    }
    return VideoStandardToLinkStandard(KvVideoStandard{standard[0], standard[1]}, link, vidStd,
                                       linkStd);
}

KVAPI_RESULT KvaDevice::GetFailsafeAlive(int port, bool* alive)
{
    if (alive == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Only the capability is checked, so the alive state can be read on a port that is not
    // configured for failsafe.
    if (const KVAPI_RESULT r = CheckFailsafe(port, false); r != KVAPI_OK)
        return r;
    uint8_t enable = 0, isAlive = 0;
    int timeout = 0;
    const KVAPI_RESULT r = m_Hal->GetFailsafeInfoPort(port, &enable, &timeout, &isAlive);
    if (r == KVAPI_OK)
        *alive = isAlive != 0;
    return r;
}

KVAPI_RESULT KvaDevice::GetFailsafeConfig(int port, bool* enable, int* timeout)
{
    if (enable == nullptr || timeout == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CheckFailsafe(port, true); r != KVAPI_OK)
        return r;
    uint8_t on = 0, alive = 0;
    int t = 0;
    const KVAPI_RESULT r = m_Hal->GetFailsafeInfoPort(port, &on, &t, &alive);
    // The caller's variables are written only on success and otherwise keep their values.
    if (r == KVAPI_OK) {
        *enable = on != 0;
        *timeout = t;
    }
    return r;
}

KVAPI_RESULT KvaDevice::SetFailsafeAlive(int port)
{
    if (const KVAPI_RESULT r = CheckFailsafe(port, false); r != KVAPI_OK)
        return r;
    return m_Hal->SetFailsafeAlivePort(port);
}

KVAPI_RESULT KvaDevice::SetFailsafeConfig(int port, uint8_t enable, int timeout)
{
    if (const KVAPI_RESULT r = CheckFailsafe(port, true); r != KVAPI_OK)
        return r;
    return m_Hal->SetFailsafeConfigPort(port, enable, timeout);
}

KVAPI_RESULT KvaDevice::GetRefClkCnt(uint32_t* count)
{
    // The flag comes from a property read in InitPorts, so the call is refused until that has run.
    if (!m_RefClkCnt)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Hal->GetRefClkCnt(count);
}

KVAPI_RESULT KvaDevice::GetRefClkCnt64(uint64_t* count)
{
    // The wide counter needs both flags; a card whose counter has 32 bits or fewer offers only
    // GetRefClkCnt.
    if (!m_RefClkCnt || !m_RefClkCnt64)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Hal->GetRefClkCnt64(count);
}

KVAPI_RESULT KvaDevice::GetNumSubDevices(int* count)
{
    return m_KvaHal == nullptr ? KVAPI_E_NOT_SUPPORTED : m_KvaHal->GetNumSubDevices(count);
}

KVAPI_RESULT KvaDevice::RebootDevice(int value)
{
    IKvHalInt* hal = HalInt();
    return hal == nullptr ? KVAPI_E_NOT_SUPPORTED : hal->RebootDevice(value);
}

// --- IKvaDevice -------------------------------------------------------------------------

KVAPI_RESULT KvaDevice::GetPciIds(PciIdentity* ids)
{
    if (ids == nullptr)
        return KVAPI_E_INVALID_ARG;
    // PCI identifiers are 16 bits wide by standard, so narrowing the stored values keeps every
    // significant bit.
    ids->m_DeviceId = uint16_t(m_DeviceId);
    ids->m_VendorId = uint16_t(m_VendorId);
    ids->m_SubsystemId = uint16_t(m_SubSystemId);
    ids->m_SubsystemVendorId = uint16_t(m_SubVendorId);
    ids->m_PciBus = m_PciBus;
    ids->m_PciSlot = m_PciSlot;
    return KVAPI_OK;
}

KVAPI_RESULT KvaDevice::GetGenlockStatus(GenlockStatusRecord* status)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The HAL call below supplies only the state and the standard. The other fields get fixed
    // values first, so they are defined even when that call fails.
    status->m_Word2 = -1;
    status->m_Time = SecNsTime{};
    status->m_Last = 0;
    return m_KvaHal->GetGenlockStatus(&status->m_State, &status->m_VidStd);
}

KVAPI_RESULT KvaDevice::GetNwSpeed(int port, uint8_t* flag, int* speed)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Hal->GetNwSpeed(port, flag, speed);
}

KVAPI_RESULT KvaDevice::GetNwLinkStatus(int port, int* state, bool* up)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (state == nullptr || up == nullptr)
        return KVAPI_E_INVALID_ARG;
    // One byte from the HAL feeds both outputs: a value of 2 gives state 2 and up true, and 0
    // gives state 0 and up false.
    uint8_t link = 0;
    if (const KVAPI_RESULT r = m_Hal->GetNwLinkStatus(port, &link); r != KVAPI_OK)
        return r;
    *state = link;
    *up = link != 0;
    return KVAPI_OK;
}

// This method and the four after it answer KVAPI_E_NOT_SUPPORTED without touching their arguments,
// so a caller must not read the outputs.
KVAPI_RESULT KvaDevice::GetTime(SecNsTime*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaDevice::GetTodClockState(KvTodClockStatus*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaDevice::GetGenlockRefFreq(int, double*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaDevice::GetGenlockRefs(std::vector<KvGenlockRef>*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaDevice::SetGenlockRefFreq(int, double)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaDevice::GetLoopStatus(uint8_t* flagA, int* flagB, uint32_t* status)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (flagB == nullptr || status == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t b = 0;
    // The loop flags are read for index 0. flagA goes directly to the HAL, while the second flag
    // passes through a byte because the caller wants an int.
    const KVAPI_RESULT r = m_Hal->GetRxLoopStatus(0, flagA, &b);
    if (r != KVAPI_OK)
        return r;
    *flagB = b;
    return m_Hal->GetStatusWord96(status);
}

KVAPI_RESULT KvaDevice::SetNwSpeed(int port, uint8_t flag, int speed)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Hal->SetNwSpeed(port, flag, speed);
}

KVAPI_RESULT KvaDevice::SetGenlock(uint8_t enable, int value)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int arch = 0;
    if (const KVAPI_RESULT r = GetPropertyInt("GENLOCK_ARCH", -1, &arch); KvapiFailed(r))
        return r;
    // The upper limit depends on the genlock architecture: 1001 is rejected for 1 but accepted for
    // 4. For an architecture not named here, -1 means no upper limit, and only negative values are
    // refused.
    const int limit = arch == 2 ? 4093 : arch == 1 ? 1000 : arch == 4 ? 1023 : -1;
    if (value < 0 || (limit >= 0 && value > limit))
        return KVAPI_E_INVALID_ARG;
    return m_Hal->SetGenlock(enable, value, arch);
}

// --- IKvaDeviceInt ----------------------------------------------------------------------

KVAPI_RESULT KvaDevice::DevDataRead(int value, uint8_t* buffer, int* length, int extra)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_KvaHal->DevDataRead(value, buffer, length, extra);
}

KVAPI_RESULT KvaDevice::GetRefClkCntAddress(volatile uint32_t** address)
{
    if (!m_RefClkCnt)
        return KVAPI_E_NOT_SUPPORTED;
    return HalInt()->GetRefClkCntAddress(address);
}

KVAPI_RESULT KvaDevice::GetDmaRecord(int value, KvaDmaRecord* record)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_KvaHal->GetDmaRecord(value, record);
}

KVAPI_RESULT KvaDevice::GetBlockTransferStatus(uint32_t* mask)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return HalInt()->GetBlockTransferStatus(mask);
}

KVAPI_RESULT KvaDevice::SetupBlockTransfer(int offset, uint32_t mask, int count)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Only the low 16 bits of the offset are used: 0x12345 becomes 0x2345.
    return HalInt()->SetupBlockTransfer(offset & 0xFFFF, mask, count);
}

// Starts the transfer and then waits once for the full time. WaitBlockTransfer differs in that it
// waits in slices and starts the transfer again after each slice that times out.
KVAPI_RESULT KvaDevice::RunBlockTransfer(int timeoutMs)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = HalInt()->StartBlockTransfer2(); r != KVAPI_OK)
        return r;
    return HalInt()->WaitBlockTransfer(timeoutMs);
}

KVAPI_RESULT KvaDevice::WaitBlockTransfer(int timeoutMs)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (timeoutMs < -1)
        return KVAPI_E_INVALID_ARG;
    const bool forever = timeoutMs == -1;
    // The time is cut into whole slices of 100 ms with at least one: 250 gives 2 attempts, and 0
    // still gives 1. When waiting forever the counter stays at 1 and never ends the loop.
    int attempts = forever ? 1 : std::max(1, timeoutMs / kBlockWaitStepMs);
    IKvHalInt* hal = HalInt();
    KVAPI_RESULT r = KVAPI_E_TIMEOUT;
    while (attempts > 0) {
        r = hal->WaitBlockTransfer(kBlockWaitStepMs);
        // Only a time-out is worth a restart: a HAL that cannot wait at all would
        // otherwise be asked forever without a limit.
        if (r != KVAPI_E_TIMEOUT)
            return r;
        // The restart also follows the last slice, so a transfer has been requested again by the
        // time the caller sees KVAPI_E_TIMEOUT.
        hal->StartBlockTransfer();
        if (!forever)
            attempts--;
    }
    return r;
}

KVAPI_RESULT KvaDevice::SetPowerMode(uint8_t mode)
{
    if (m_KvaHal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return HalInt()->SetPowerMode(mode);
}

} // namespace Kvapi
