// The family-specific operations of the public device: the held classic device, or the
// family interface it implements, does the work.
#include <cstring>

#include "Device/Core/Device.h"
#include "Bb2/KvBb2Device.h"
#include "Device/Core/IKveDevice.h"
#include "Device/Core/IKvaDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "Proxy/Board/KvProxyTODCLKCTRL.h"
#include "KvDevice.h"

namespace Kvapi {

namespace {

// Counts the terminator, so a display name carries at most 15 characters in the wide-character
// calls below.
constexpr int DisplayNameRoom = 16;
// The highest speed value SetNwSpeed lets through: 6 passes, 7 gives KVAPI_E_INVALID_ARG.
constexpr int MaxNwSpeed = 6;

} // namespace

// The gate for operations that exist on the classic device alone. After KVAPI_OK the callers use
// m_Device without a null test of their own, so this check has to come before any such use.
KVAPI_RESULT KvDevice::CheckFamilyDevice()
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    return m_Bb2 != nullptr ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
}

// Adds the port-level checks to CheckFamilyDevice. Ports are 1-based here and 0-based in m_Device,
// so callers pass port - 1 once this returns KVAPI_OK. With ip set, the port must also have
// CAP_IP.
KVAPI_RESULT KvDevice::CheckFamilyOp(int port, bool ip)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    // Comes before the port checks, so a firmware problem is reported even when the port number is
    // wrong as well.
    if (const KVAPI_RESULT r = m_Device->CheckFirmwareStatus(); r != KVAPI_OK)
        return r;
    // Must precede the capability lookup below, which uses port - 1 as an index: port 1 reads
    // entry 0.
    if (const KVAPI_RESULT r = CheckPort(port); r != KVAPI_OK)
        return r;
    if (ip && !m_Device->GetPortCaps(port - 1).Has(CAP_IP))
        return KVAPI_E_INVALID_TSTYPE;
    return KVAPI_OK;
}

// ---- network devices: the display ---------------------------------------------------------

KVAPI_RESULT KvDevice::FlashDisplay(int numFlashes, int onTime, int offTime)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    // The cast asks whether the held device implements the display interface; a device of another
    // family yields null and the call ends in KVAPI_E_NOT_SUPPORTED.
    auto* kve = dynamic_cast<IKveDevice*>(m_Device.Get());
    return kve != nullptr ? kve->FlashDisplay(numFlashes, onTime, offTime) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDevice::GetDisplayName(char* name)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    auto* kve = dynamic_cast<IKveDevice*>(m_Device.Get());
    return kve != nullptr ? kve->GetDisplayName(name) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDevice::SetDisplayName(const char* name)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    auto* kve = dynamic_cast<IKveDevice*>(m_Device.Get());
    return kve != nullptr ? kve->SetDisplayName(name) : KVAPI_E_NOT_SUPPORTED;
}

// Reads the name as bytes through GetDisplayName and widens it. The caller's buffer needs room for
// 16 wide characters, as no length is passed and up to 15 characters plus the terminator are
// written.
KVAPI_RESULT KvDevice::GetDisplayNameW(wchar_t* name)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_BUF;
    char narrow[DisplayNameRoom] = {};
    // Result codes below 4096 count as success, so a nonzero code in that range still delivers the
    // name; the caller then gets KVAPI_OK.
    if (const KVAPI_RESULT r = GetDisplayName(narrow); r > 4095)
        return r;
    int i = 0;
    // Bytes above 127 are taken as Latin-1.
    for (; i < DisplayNameRoom - 1 && narrow[i] != 0; i++)
        name[i] = wchar_t(uint8_t(narrow[i]));
    // The loop stops at index 15 at the latest, so the terminator stays within 16 elements.
    name[i] = 0;
    return KVAPI_OK;
}

// Narrows the name to one byte per character and cuts it after 15; a 20-character name loses its
// last 5.
KVAPI_RESULT KvDevice::SetDisplayNameW(const wchar_t* name)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_BUF;
    char narrow[DisplayNameRoom] = {};
    // The last element of the zero-filled array is never written, which keeps the result
    // terminated. The mask keeps the low byte: U+00E9 becomes 0xE9, the reverse of the widening in
    // GetDisplayNameW.
    for (int i = 0; i < DisplayNameRoom - 1 && name[i] != 0; i++)
        narrow[i] = char(name[i] & 0xFF);
    return SetDisplayName(narrow);
}

// ---- fail-safe relays and GPS -----------------------------------------------------------------

KVAPI_RESULT KvDevice::GetFailsafeAlive(int port, int& alive)
{
    if (const KVAPI_RESULT r = CheckFamilyOp(port, false); r != KVAPI_OK)
        return r;
    // A local flag takes the answer, so the caller's value stays as it was when the call fails.
    bool flag = false;
    const KVAPI_RESULT r = m_Device->GetFailsafeAlive(port - 1, &flag);
    if (r < 4096)
        alive = flag ? 1 : 0;
    return r;
}

KVAPI_RESULT KvDevice::GetFailsafeConfig(int port, bool& enable, int& timeout)
{
    if (const KVAPI_RESULT r = CheckFamilyOp(port, false); r != KVAPI_OK)
        return r;
    return m_Device->GetFailsafeConfig(port - 1, &enable, &timeout);
}

KVAPI_RESULT KvDevice::SetFailsafeAlive(int port)
{
    if (const KVAPI_RESULT r = CheckFamilyOp(port, false); r != KVAPI_OK)
        return r;
    return m_Device->SetFailsafeAlive(port - 1);
}

KVAPI_RESULT KvDevice::SetFailsafeConfig(int port, bool enable, int timeout)
{
    if (const KVAPI_RESULT r = CheckFamilyOp(port, false); r != KVAPI_OK)
        return r;
    return m_Device->SetFailsafeConfig(port - 1, enable ? 1 : 0, timeout);
}

KVAPI_RESULT KvDevice::GetGpsStatus(int& status, int& error)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    return m_Device->GetGpsStatus(&status, &error);
}

KVAPI_RESULT KvDevice::GetGpsTime(int& time)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    return m_Device->GetGpsTime(&time);
}

// ---- cards: genlock, network speed, clocks -------------------------------------------------

KVAPI_RESULT KvDevice::GetGenlockStateRecord(KvGenlockStateRecord& record)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device.Get());
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    GenlockStatusRecord status;
    // Gives the time a defined value before the call, since ToNs converts it after any success
    // code.
    status.m_Time.Set(0, 0);
    const KVAPI_RESULT r = kva->GetGenlockStatus(&status);
    // The record is replaced as a whole on success and left untouched for codes from 4096 up.
    if (r < 4096)
        record = KvGenlockStateRecord{status.m_State, status.m_VidStd, status.m_Word2,
                                      status.m_Time.ToNs()};
    return r;
}

// Unpacks the record; on failure none of the three outputs is written. The two shorter overloads
// come here with local variables for the values their callers do not want.
KVAPI_RESULT KvDevice::GetGenlockState(int& state, int& vidStd, int& value)
{
    KvGenlockStateRecord record;
    const KVAPI_RESULT r = GetGenlockStateRecord(record);
    if (r < 4096) {
        state = record.m_State;
        vidStd = record.m_VidStd;
        value = record.m_Value;
    }
    return r;
}

KVAPI_RESULT KvDevice::GetGenlockState(int& state, int& vidStd)
{
    int value = 0;
    return GetGenlockState(state, vidStd, value);
}

KVAPI_RESULT KvDevice::GetGenlockState(int& state)
{
    int vidStd = 0, value = 0;
    return GetGenlockState(state, vidStd, value);
}

KVAPI_RESULT KvDevice::GetNwLinkStatus(int port, int& state, bool& up)
{
    // The CAP_IP test runs before the interface cast, so a port without IP gives
    // KVAPI_E_INVALID_TSTYPE whatever family the device belongs to.
    if (const KVAPI_RESULT r = CheckFamilyOp(port, true); r != KVAPI_OK)
        return r;
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device.Get());
    return kva != nullptr ? kva->GetNwLinkStatus(port - 1, &state, &up) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDevice::SetNwSpeed(int port, bool enable, int speed)
{
    if (const KVAPI_RESULT r = CheckFamilyOp(port, true); r != KVAPI_OK)
        return r;
    // Tested ahead of the cast: a speed of 7 is an invalid argument even on a device that does not
    // implement IKvaDevice.
    if (speed > MaxNwSpeed)
        return KVAPI_E_INVALID_ARG;
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device.Get());
    return kva != nullptr ? kva->SetNwSpeed(port - 1, enable ? 1 : 0, speed)
                          : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDevice::GetRefClkCnt(uint32_t& count)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    return m_Device->GetRefClkCnt(&count);
}

KVAPI_RESULT KvDevice::GetRefClkCnt64(uint64_t& count)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    return m_Device->GetRefClkCnt64(&count);
}

// Reads the count first, then the frequency. If the second step fails, count has already been
// written, so callers should go by the result before using either value.
KVAPI_RESULT KvDevice::GetRefClkCntFreq(uint32_t& count, int& frequency)
{
    if (const KVAPI_RESULT r = GetRefClkCnt(count); r > 4095)
        return r;
    return GetRefClkFreq(frequency);
}

KVAPI_RESULT KvDevice::GetRefClkCnt64Freq(uint64_t& count, int& frequency)
{
    if (const KVAPI_RESULT r = GetRefClkCnt64(count); r > 4095)
        return r;
    return GetRefClkFreq(frequency);
}

KVAPI_RESULT KvDevice::GetRefClkFreq(int& frequency)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    frequency = m_Device->RefClkFreq();
    return KVAPI_OK;
}

KVAPI_RESULT KvDevice::GetTimeOfDay(uint64_t& timeNs)
{
    // Tests m_Device itself rather than calling CheckFamilyDevice; the cast below then decides
    // whether the device has a clock to read.
    if (!m_Device)
        return KVAPI_E_NOT_ATTACHED;
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device.Get());
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    SecNsTime time;
    const KVAPI_RESULT r = kva->GetTime(&time);
    if (r < 4096)
        timeNs = time.ToNs();
    return r;
}

KVAPI_RESULT KvDevice::GetTodClockStatus(int& status)
{
    if (!m_Device)
        return KVAPI_E_NOT_ATTACHED;
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device.Get());
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    KvTodClockStatus record;
    const KVAPI_RESULT r = kva->GetTodClockState(&record);
    if (r < 4096)
        status = record.m_state;
    return r;
}

KVAPI_RESULT KvDevice::SetGenlockFineTune(bool enable, int value)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    auto* kva = dynamic_cast<IKvaDevice*>(m_Device.Get());
    return kva != nullptr ? kva->SetGenlock(enable ? 1 : 0, value) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDevice::CoreDebugCommand(int port)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // The order matters: m_Device is dereferenced only once m_Bb2 is known to be null.
    if (m_Bb2 != nullptr || !m_Device->HasCoreProxy())
        return KVAPI_E_NOT_SUPPORTED;
    // -1 is accepted as a special value and handed on unchanged. Other ports become 0-based: with
    // 4 ports, 4 is sent as 3, while 0 and 5 give KVAPI_E_NO_SUCH_PORT.
    if (port != -1 && (port < 1 || port > m_Descriptor.m_NumPorts))
        return KVAPI_E_NO_SUCH_PORT;
    return m_Device->DebugCommand(port == -1 ? -1 : port - 1);
}

// ---- USB devices ------------------------------------------------------------------------------

KVAPI_RESULT KvDevice::UsbFamilyPortOp(int port, int& value)
{
    if (const KVAPI_RESULT r = CheckFamilyDevice(); r != KVAPI_OK)
        return r;
    auto* kvu = dynamic_cast<IKvuDevice*>(m_Device.Get());
    return kvu != nullptr ? kvu->GetPortStatus(port, &value) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDevice::GetUsbInfoValue(int& value)
{
    // CheckFamilyDevice would refuse a device held in m_Bb2, but this query serves both kinds, so
    // attachment is tested directly and each kind has its own source for the value.
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr)
        return m_Bb2->GetUsbInfoCode(&value);
    auto* kvu = dynamic_cast<IKvuDevice*>(m_Device.Get());
    return kvu != nullptr ? kvu->GetDeviceInfoWord(&value) : KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
