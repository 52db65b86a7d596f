/*
 * Presents one device through either of two back ends, the HAL or the function-block core. Calls
 * that both can serve try m_Hal first, then m_Core or a proxy made from it, and usually answer
 * KVAPI_E_NOT_SUPPORTED when neither is there. The proxies are created in the constructor when
 * there is a core, and the device owns them until the last Release deletes it. Port queries use
 * the port's capabilities to pick the routine that answers. The GPS methods depend on each other:
 * ClearGpsErrors sets the baseline that GetGpsStatus compares with, and GetGpsTime needs the full
 * lock that GetGpsStatus reports.
 */
#include "Device/Core/Device.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "Device/Core/DevicePortLimits.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "Device/Kva/KvaDevice.h"
#include "Proxy/Af/KvAfUtility.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Board/KvProxyCLKCNT.h"
#include "Proxy/Core/KvProxyCORE_DEBUG.h"
#include "Proxy/Core/KvProxyCORE_EVENT.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"
#include "Proxy/Af/KvProxyCollection.h"
#include "Proxy/Dma/KvProxyDDRFRONT.h"
#include "Proxy/Board/KvProxyGENLOCKCTRL.h"
#include "Proxy/Board/KvProxyGPSTIME.h"
#include "Proxy/Board/KvProxyKA.h"
#include "Proxy/Board/KvProxyLEDB.h"
#include "Proxy/Board/KvProxyMBCREBOOT.h"
#include "Proxy/Board/KvProxyREBOOT.h"
#include "Proxy/Board/KvProxyTEMPFANMGR.h"
#include "Proxy/Board/KvProxyTODCLKCTRL.h"

namespace Kvapi {

namespace {

// Application-function ids of the proxies the device keeps.
enum : int {
    // These ids go to KvAfUtility as plain numbers, so each must match the id the device gives
    // that function.
    AF_DDRFRONT = 5,
    AF_GENLOCKCTRL = 9,
    AF_GPSTIME = 11,
    AF_LEDBOARD = 17,
    AF_MBCFLASH = 18,
    AF_MBCREBOOT = 19,
    AF_REBOOT = 21,
    AF_SPIMF = 27,
    AF_TEMPFANMGR = 28,
    AF_TODCLKCTRL = 29,
    AF_TXCLKCNTRS = 31,
};

// Deletes the collection's proxies but the kept ones: a creation hands every block of the
// function to the caller, and the device keeps only the ones it names.
void DeleteUnkept(const KvProxyCollection& proxies, std::initializer_list<const KvProxy*> kept)
{
    for (int i = 0; i < proxies.Size(); i++) {
        KvProxy* p = proxies.GetProxy(i);
        // Compares addresses only; a null entry in the kept list matches no real proxy and is
        // harmless.
        if (std::find(kept.begin(), kept.end(), p) == kept.end())
            delete p;
    }
}

// The first proxy of the function, as the kept member's type; null when the creation
// failed or the block is of another type.
template <typename T>
T* FirstProxy(KvAfUtility& util, int afId, KvProxyCollection& proxies)
{
    if (KvapiFailed(util.CreateAfProxies(afId, "", -1, proxies)))
        return nullptr;
    T* first = dynamic_cast<T*>(proxies.GetProxy(0));
    // After a failed cast first is null, so the block of the wrong type is deleted along with the
    // others.
    DeleteUnkept(proxies, {first});
    return first;
}

// Gives the first entry with this key, or null if there is none or it is not a clock counter. The
// proxy is not taken out of the collection, so the caller still has to keep or delete it.
KvProxyCLKCNT* ProxyNamed(const KvProxyCollection& proxies, const char* name)
{
    for (int i = 0; i < proxies.Size(); i++)
        if (proxies.GetKeyName(i) == name)
            return dynamic_cast<KvProxyCLKCNT*>(proxies.GetProxy(i));
    return nullptr;
}

} // namespace

// Takes ownership of hal and core, which the destructor deletes. Either may be null; the proxies
// are built only from a core.
Device::Device(int category, IKvHal* hal, KvPcieProxyCORE* core)
    : m_Category(category)
    , m_Hal(hal)
    , m_Core(core)
{
    // The creator holds the first reference, so one Release without any AddRef deletes the device.
    m_RefCount.exchange(1);
    if (m_Core != nullptr)
        CreateProxies();
}

// A function that cannot be created is no error here: its member becomes null, and the methods
// that need it report that later.
void Device::CreateProxies()
{
    KvAfUtility util(m_Core);
    KvProxyCollection proxies;
    // Every instance of the flash functions by name; a later instance of the same name wins.
    for (int af : {AF_SPIMF, AF_MBCFLASH}) {
        std::vector<std::string> names;
        // A failure for one flash function still lets the other one be tried.
        if (KvapiFailed(util.GetAfInstanceNames(af, -1, &names)))
            continue;
        for (const std::string& name : names) {
            // Checked before the map is touched, so a failed creation adds no null entry and
            // leaves an earlier proxy of that name in place.
            if (KvapiFailed(util.CreateAfProxies(af, name, -1, proxies)) || proxies.Size() == 0)
                continue;
            // A reference into the map: a new name starts as null, which delete ignores, and a
            // repeated name has its old proxy freed before the new one is stored.
            KvProxy*& slot = m_ProxyByName[name];
            delete slot;
            slot = proxies.GetProxy(0);
            // The collection may hold more blocks than the one just stored, and nobody else would
            // free them.
            DeleteUnkept(proxies, {slot});
        }
    }
    m_Led = FirstProxy<KvProxyLEDB>(util, AF_LEDBOARD, proxies);
    m_Reboot = FirstProxy<KvProxyREBOOT>(util, AF_REBOOT, proxies);
    m_MbcReboot = FirstProxy<KvProxyMBCREBOOT>(util, AF_MBCREBOOT, proxies);
    m_TempFan = FirstProxy<KvProxyTEMPFANMGR>(util, AF_TEMPFANMGR, proxies);
    m_TodClk = FirstProxy<KvProxyTODCLKCTRL>(util, AF_TODCLKCTRL, proxies);
    m_Genlock = FirstProxy<KvProxyGENLOCKCTRL>(util, AF_GENLOCKCTRL, proxies);
    m_Gps = FirstProxy<KvProxyGPSTIME>(util, AF_GPSTIME, proxies);
    m_DdrFront = FirstProxy<KvProxyDDRFRONT>(util, AF_DDRFRONT, proxies);
    if (KvapiSucceeded(util.CreateAfProxies(AF_TXCLKCNTRS, "", -1, proxies))) {
        // Both lookups must come before DeleteUnkept, which frees every proxy not listed. If one
        // clock is missing, its pointer is null and the other is still kept.
        m_NonFracClk = ProxyNamed(proxies, "NON_FRAC_CLK");
        m_FracClk = ProxyNamed(proxies, "FRAC_CLK");
        DeleteUnkept(proxies, {m_NonFracClk, m_FracClk});
    }
}

// Runs from Release when the count reaches 0. Pointers handed out by the proxy getters belong to
// the device and end with it.
Device::~Device()
{
    delete m_Hal;
    delete m_Core;
    for (auto& [name, proxy] : m_ProxyByName)
        delete proxy;
    delete m_DdrFront;
    delete m_Reboot;
    delete m_MbcReboot;
    delete m_Gps;
    delete m_Led;
    delete m_TempFan;
    delete m_TodClk;
    // Guards against deleting one object twice should both members point to the same counter.
    if (m_FracClk != m_NonFracClk)
        delete m_FracClk;
    delete m_NonFracClk;
    delete m_Genlock;
    delete m_KeepAlive;
}

int32_t Device::AddRef()
{
    return ++m_RefCount;
}

int32_t Device::Release()
{
    // The new count is kept in a local because m_RefCount no longer exists after the delete.
    // Returning 0 tells the caller that the device is gone.
    const int32_t n = --m_RefCount;
    if (n == 0)
        delete this;
    return n;
}

// Passes the caller's reference on only once the ports are set up. On failure that reference is
// released here, so the caller must not touch created again, and *device stays unwritten.
KVAPI_RESULT Device::HandOutChannelDevice(Device* created, Device** device)
{
    if (const KVAPI_RESULT r = created->InitPorts(); KvapiFailed(r)) {
        created->Release();
        return r;
    }
    *device = created;
    return KVAPI_OK;
}

// The cast gives null both without a HAL and with a HAL that lacks the internal interface, so
// callers need only one test.
IKvHalInt* Device::HalInt() const
{
    return dynamic_cast<IKvHalInt*>(m_Hal);
}

// Only the unnamed instance is kept, so asking for a named one gives null.
KvProxyREBOOT* Device::GetRebootProxy(const std::string& instance) const
{
    return instance.empty() ? m_Reboot : nullptr;
}

KvProxyMBCREBOOT* Device::GetMbcRebootProxy(const std::string& instance) const
{
    return instance.empty() ? m_MbcReboot : nullptr;
}

KvProxy* Device::GetFlashProxy(const std::string& instance) const
{
    // find rather than operator[], which would add an empty entry for an unknown name. The result
    // is borrowed from the map and must not be deleted.
    const auto it = m_ProxyByName.find(instance);
    return it == m_ProxyByName.end() ? nullptr : it->second;
}

KVAPI_RESULT Device::CheckFirmwareStatus() const
{
    // Only the values 5 and 4 block the device; every other status passes as KVAPI_OK.
    if (m_FirmwareStatus == 5)
        return KVAPI_E_OBSOLETE_FW;
    if (m_FirmwareStatus == 4)
        return KVAPI_E_TAINTED_FW;
    return KVAPI_OK;
}

// The HAL clears its errors itself. On the core side the present status word becomes the new
// baseline, so GetGpsStatus shows error bit 1 only once the word differs from it. A failed read
// keeps the old baseline.
KVAPI_RESULT Device::ClearGpsErrors()
{
    if (m_Hal != nullptr)
        return m_Hal->ClearGpsErrors();
    if (m_Gps == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    uint32_t status = 0, d = 0;
    bool locked = false;
    int32_t freq = 0;
    if (const KVAPI_RESULT r = m_Gps->GetStatus(&status, &locked, &freq, &d); KvapiFailed(r))
        return r;
    m_GpsErrorBaseline = status;
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetDefaultCarrierId(int port, uint32_t words[2])
{
    if (!GetPortCaps(port).Has(CAP_DVBCID))
        return KVAPI_E_NOT_SUPPORTED;
    // The model bits start at bit 15 and the serial fills bits 0 to 13, so they cannot overlap.
    // Type 5394 with serial 0x12345 gives 0xFE000000 | 0x70000 | 0x2345 = 0xFE072345. Serials that
    // differ by a multiple of 0x4000 share the same word.
    const uint32_t model = m_TypeNumber == 5394 ? 0x70000u : m_TypeNumber == 5807 ? 0x78000u
                                                                                  : 0x68000u;
    words[0] = 0xFE000000u | model | (uint32_t(uint64_t(m_Serial)) & 0x3FFFu);
    // The maker's OUI sits above a low byte fixed at 0xFF.
    words[1] = (KvMakerOui << 8) | 0xFFu;
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetPortLinkStd(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::DetectPortVidStd(int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::InitEventRequest(IXpAsyncIoCtl* request)
{
    if (m_Hal != nullptr)
        return m_Hal->InitEventRequest(request);
    // A core may come without an event block, so both pointers are tested.
    if (m_Core != nullptr && m_Core->GetEvent() != nullptr)
        return m_Core->GetEvent()->PrepareEventWait(request);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value, int* extra)
{
    if (m_Hal != nullptr)
        return m_Hal->DecodeEventRequest(request, type, value, extra);
    // Decoding is a static function working on the finished request, so it needs no event block,
    // unlike InitEventRequest.
    if (m_Core != nullptr)
        return KvProxyCORE_EVENT::DecodeEvent(request, type, value, extra);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::RegisterEvents(int mask)
{
    if (m_Hal != nullptr)
        return m_Hal->RegisterEvents(mask);
    if (m_Core != nullptr && m_Core->GetEvent() != nullptr)
        return m_Core->GetEvent()->Subscribe(mask);
    return KVAPI_E_NOT_SUPPORTED;
}

int Device::NumEventChannels() const
{
    // Without a HAL the answer is 1, even if the device has no event block.
    return m_Hal != nullptr ? m_Hal->NumEventChannels() : 1;
}

KVAPI_RESULT Device::UnregisterEvents()
{
    if (m_Hal != nullptr)
        return m_Hal->UnregisterEvents();
    if (m_Core != nullptr && m_Core->GetEvent() != nullptr)
        return m_Core->GetEvent()->Unsubscribe();
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::GetDeviceAttribute(int id, int* value)
{
    // With no back end at all this is an internal error, not a missing feature.
    if (m_Hal == nullptr && m_Core == nullptr)
        return KVAPI_E_INTERNAL;
    // A device-level property the driver lacks counts as 0.
    const auto property = [&](const char* name) {
        if (KvapiFailed(GetPropertyInt(name, -1, value)))
            *value = 0;
        // Returns success in either case, so a caller cannot tell a missing property from a true
        // 0.
        return KVAPI_OK;
    };
    switch (id) {
    case 17:
        // With a fan manager its result, errors included, is final; the driver property is only
        // read when there is no such proxy.
        if (m_TempFan != nullptr)
            return m_TempFan->GetFanCount(value);
        return property("FAN_COUNT");
    case 18:
        return property("PCIE_REQUIRED_BW");
    case 19: {
        // Only PCI devices with type numbers 5000 to 5999, both ends included, have a bandwidth
        // figure.
        if (m_Category != KV_CAT_PCI || m_TypeNumber < 5000 || m_TypeNumber > 5999)
            return KVAPI_E_NOT_SUPPORTED;
        DeviceDescriptor d{};
        if (const KVAPI_RESULT r = GetDescriptor(&d); KvapiFailed(r))
            return r;
        *value = 0;
        // Lane count times the net rate of one lane in Mbit/s. Speed code 1 with 4 lanes gives 4 *
        // 2000 = 8000. For code 3 the product is formed before the division to keep the fraction:
        // 4 lanes give 4096000 / 130 = 31507, whereas 4 * 7876 would give 31504.
        const int64_t width = d.m_PcieInfo[0];
        switch (d.m_PcieInfo[2]) {
        case 1: *value = int(width * 2000); return KVAPI_OK;
        case 2: *value = int(width * 4000); return KVAPI_OK;
        case 3: *value = int(width * 1024000 / 130); return KVAPI_OK;  // 128b/130b coding
        // An unknown speed code fails with *value already set to 0.
        default: return KVAPI_E_DEVICE;
        }
    }
    case 20:
        if (m_TempFan != nullptr)
            return m_TempFan->GetTempSensorCount(value);
        return property("TEMP_SENS_COUNT");
    default:
        return KVAPI_E_NOT_SUPPORTED;
    }
}

KVAPI_RESULT Device::GetAttribute(int port, int id, int* value)
{
    if (port < 0 || port >= m_PortCount)
        return KVAPI_E_NO_SUCH_PORT;
    const KvCaps c = GetPortCaps(port);
    if (m_Hal != nullptr) {
        // Tested first, so under a HAL a port with one of these capabilities is refused even if it
        // can also modulate.
        if (c.Has(CAP_ASI) || c.Has(CAP_SPI) || c.Has(CAP_IP))
            return KVAPI_E_NOT_SUPPORTED;
        if (c.Has(CAP_DEMOD) || c.Has(CAP_IFADC))
            return GetPortFreqAttribute(m_Hal, port, id, value);
        if (c.Has(CAP_MOD))
            return GetModSampleRateLimits(m_Hal, port, c, id, value);
        if (c.Has(CAP_PHASENOISE))
            return GetPhaseNoiseSampleRateLimits(m_Hal, port, id, value);
        return KVAPI_E_NOT_SUPPORTED;
    }
    if (m_Core != nullptr) {
        // Demodulation is tested before modulation, as in the HAL branch; a port with both gets
        // the answer of the demodulator service.
        if (c.Has(CAP_DEMOD))
            return QueryDemodSvcForPort(this, port, id, value);
        if (c.Has(CAP_MOD))
            return GetModFreqLevelLimits(this, port, c, id, value);
    }
    return KVAPI_E_NOT_SUPPORTED;
}

// Serves modulator ports only. The HAL branch answers with sample-rate limits, the core branch
// with frequency limits.
KVAPI_RESULT Device::GetAttributeForPars(int port, int id, const ModParsData* pars, int* value)
{
    if (port < 0 || port >= m_PortCount)
        return KVAPI_E_NO_SUCH_PORT;
    const KvCaps c = GetPortCaps(port);
    if (m_Hal != nullptr) {
        // Under a HAL a port that also demodulates is refused here, while the core branch below
        // looks at CAP_MOD alone.
        if (c.Has(CAP_ASI) || c.Has(CAP_SPI) || c.Has(CAP_IP) || c.Has(CAP_DEMOD) ||
            c.Has(CAP_IFADC))
            return KVAPI_E_NOT_SUPPORTED;
        if (c.Has(CAP_MOD))
            return GetModSampleRateLimitsForPars(this, port, id, pars, value);
        return KVAPI_E_NOT_SUPPORTED;
    }
    if (m_Core != nullptr && c.Has(CAP_MOD))
        return GetModFreqLimitsForPars(this, port, id, pars, value);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::GetDriverVersion(int* major, int* minor, int* fix, int* build)
{
    if (m_Hal != nullptr)
        return m_Hal->GetDriverVersion(major, minor, fix, build);
    if (m_Core == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    DriverVersion v;
    // The result is held back until the four outputs are written, so they are overwritten on
    // failure too; look at the result before using them.
    const KVAPI_RESULT r = m_Core->GetDriverVersion(&v);
    *major = v.m_major;
    *minor = v.m_minor;
    *fix = v.m_bugfix;
    *build = v.m_build;
    return r;
}

KVAPI_RESULT Device::GetFanState(int fan, int* speed)
{
    // Callers count fans from 1 and both back ends from 0, so fan 1 becomes index 0. The number is
    // not checked here.
    if (m_Hal != nullptr)
        return m_Hal->GetFanSpeed(fan - 1, speed);
    if (m_TempFan == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    KvFanState state;
    if (const KVAPI_RESULT r = m_TempFan->GetFanState(fan - 1, &state); KvapiFailed(r))
        return r;
    *speed = state.m_w1;
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetFailsafeAlive(int, bool*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::GetFailsafeConfig(int, bool*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::SetFailsafeAlive(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::SetFailsafeConfig(int, uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Sensors count from 1 like the fans in GetFanState. On the core side *degrees is written only
// after a successful read.
KVAPI_RESULT Device::GetTemperature(int sensor, int* degrees)
{
    if (m_Hal != nullptr)
        return m_Hal->GetTemperature(sensor - 1, degrees);
    if (m_TempFan == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int32_t t = 0;
    if (const KVAPI_RESULT r = m_TempFan->GetTemperature(sensor - 1, &t); KvapiFailed(r))
        return r;
    *degrees = t;
    return KVAPI_OK;
}

// Fills two independent masks. Status 2 means a usable reference clock and 3 a full lock as well;
// in errors, 1 is a reported GPS error, 2 a frequency out of range and 4 no clock. Both start at
// 0, so an early return leaves status at 0.
KVAPI_RESULT Device::GetGpsStatus(int* status, int* errors)
{
    *status = 0;
    *errors = 0;
    if (m_Hal != nullptr) {
        int flags = 0;
        if (const KVAPI_RESULT r = m_Hal->GetGpsErrors(&flags); KvapiFailed(r))
            return r;
        if (flags != 0)
            *errors |= 1;
        int hz = 0;
        if (const KVAPI_RESULT r = m_Hal->GetExtClkFreq(&hz); KvapiFailed(r))
            return r;
        // Without a clock, or with a wrong one, the sync state is not asked and the call still
        // succeeds; the caller learns of it from *errors.
        if (hz == 0) {
            *errors |= 4;
            return KVAPI_OK;
        }
        // Accepts 10 MHz within 1000 Hz either way, limits included: 9999000 passes and 9998999
        // does not.
        if (hz < 9999000 || hz > 10001000) {
            *errors |= 2;
            return KVAPI_OK;
        }
        int sync = 0, pps = 0;
        if (const KVAPI_RESULT r = m_Hal->GetGpsSyncStatus(&sync); KvapiFailed(r))
            return r;
        // The pulse state is asked only at sync state 2; otherwise pps stays 0 and status is the
        // sync value alone.
        if (sync == 2)
            if (const KVAPI_RESULT r = m_Hal->GetGpsPpsStatus(&pps); KvapiFailed(r))
                return r;
        *status = sync | pps;
        return KVAPI_OK;
    }
    if (m_Gps == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The reference clock choice is read from port 0. Unless it is set to external, the GPS block
    // is not read at all.
    int clockSel = -1;
    if (const KVAPI_RESULT r = GetIoConfigValue(0, IOCONFIG_RFCLKSEL, &clockSel); KvapiFailed(r))
        return r;
    if (clockSel != IOCONFIG_RFCLKEXT)
        return KVAPI_E_NO_GPSCLKREF;
    uint32_t word = 0, d = 0;
    bool locked = false;
    int32_t khz = 0;
    if (const KVAPI_RESULT r = m_Gps->GetStatus(&word, &locked, &khz, &d); KvapiFailed(r))
        return r;
    // Any difference from the baseline counts, a bit that has gone away included. The frequency is
    // still judged afterwards, so status 3 and error bit 1 can come together.
    if (word != m_GpsErrorBaseline)
        *errors |= 1;
    // This branch works in kHz with a window of 10 kHz either way, ten times as wide as the HAL's.
    if (khz == 0)
        *errors |= 4;
    else if (khz >= 9990 && khz <= 10010)
        *status = locked ? 3 : 2;
    else
        *errors |= 2;
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetGpsTime(int* time)
{
    if (m_Hal == nullptr && m_Gps == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    int status = 0, errors = 0;
    if (const KVAPI_RESULT r = GetGpsStatus(&status, &errors); KvapiFailed(r))
        return r;
    // Status 2 has the clock but no lock and gives KVAPI_E_NO_GPSSYNC; status 0 gives
    // KVAPI_E_NO_GPSCLKREF. No time is read before status 3.
    if (status != 3)
        return (status & 2) != 0 ? KVAPI_E_NO_GPSSYNC : KVAPI_E_NO_GPSCLKREF;
    if (m_Hal != nullptr) {
        uint32_t v = 0;
        if (const KVAPI_RESULT r = m_Hal->GetGpsCounter(&v); KvapiFailed(r))
            return r;
        *time = int(v);
        return KVAPI_OK;
    }
    int32_t v = 0;
    if (const KVAPI_RESULT r = m_Gps->GetParam1(&v); KvapiFailed(r))
        return r;
    *time = v;
    return KVAPI_OK;
}

KVAPI_RESULT Device::GetRefClkCnt(uint32_t* count)
{
    if (m_Hal != nullptr)
        return m_Hal->GetRefClkCnt(count);
    if (m_Core != nullptr && m_Core->GetTod() != nullptr)
        return m_Core->GetTod()->GetTickCount(count);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::GetRefClkCnt64(uint64_t* count)
{
    if (m_Hal != nullptr)
        return m_Hal->GetRefClkCnt64(count);
    if (m_Core != nullptr && m_Core->GetTod() != nullptr)
        return m_Core->GetTod()->GetTimeTicks(count);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::LedControl(int state)
{
    // State 4 is refused only under a HAL; the LED block receives every state as it is.
    if (m_Hal != nullptr)
        return state == 4 ? KVAPI_E_INVALID_MODE : m_Hal->LedControl(state);
    if (m_Led == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Led->SetLed(state);
}

KVAPI_RESULT Device::ProbePortAccess(int port)
{
    // Mode 3 is the same value the port probes use for their access query.
    if (m_Hal != nullptr)
        return m_Hal->ExclusiveAccess(3, port);
    if (m_Core == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const KvCaps c = GetPortCaps(port);
    // A port that is neither input nor output has nothing to be held, so it counts as accessible.
    if (!c.Has(CAP_INPUT) && !c.Has(CAP_OUTPUT))
        return KVAPI_OK;
    // The configured direction is read because capabilities alone do not tell which way a port
    // that can do both is set.
    int dir = -1;
    if (const KVAPI_RESULT r = GetIoConfigValue(port, IOCONFIG_IODIR, &dir); KvapiFailed(r))
        return r;
    // ASI/SDI goes before demodulation and modulation, so it decides for a port that has both
    // kinds.
    const bool asiSdi = c.Has(CAP_ASI) || c.Has(CAP_SDI);
    if (dir == IOCONFIG_INPUT) {
        if (asiSdi)
            return AsiSdiInpIsSupportedOnPort(this, port);
        if (c.Has(CAP_DEMOD))
            return DemodInpIsSupportedOnPort(this, port);
    } else if (dir == IOCONFIG_OUTPUT) {
        if (asiSdi)
            return AsiSdiOutpIsSupportedOnPort(this, port);
        if (c.Has(CAP_MOD))
            return KvaDevice::ApplyModPortFunction(this, port);
    }
    // Reached for another direction value, or when the port has no matching capability for its
    // direction.
    return KVAPI_E_NOT_IMPLEMENTED;
}

// Start, cancel and both waits choose the back end in the same order, so a request is finished by
// the layer that started it.
KVAPI_RESULT Device::StartAsyncRequest(IXpAsyncIoCtl* request)
{
    if (m_Hal != nullptr)
        return m_Hal->StartAsyncRequest(request);
    return m_Core != nullptr ? m_Core->StartAsyncIoCtl(request) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::CancelAsyncRequest(IXpAsyncIoCtl* request)
{
    if (m_Hal != nullptr)
        return m_Hal->CancelAsyncRequest(request);
    return m_Core != nullptr ? m_Core->CancelAsyncIoCtl(request) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::WaitAsyncRequest(IXpAsyncIoCtl* request)
{
    if (m_Hal != nullptr)
        return m_Hal->WaitAsyncRequest(request);
    return m_Core != nullptr ? m_Core->WaitAsyncIoCtl(request) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests, int* index)
{
    if (m_Hal != nullptr)
        return m_Hal->WaitAnyAsyncRequest(requests, index);
    return m_Core != nullptr ? m_Core->WaitAnyAsyncIoCtl(requests, index) : KVAPI_E_NOT_SUPPORTED;
}

// The DDR calls have no HAL path: they work only if CreateProxies found the DDR front-end block.
KVAPI_RESULT Device::DdrRead(int address, int count, std::vector<uint32_t>* words)
{
    return m_DdrFront != nullptr ? m_DdrFront->ReadWords(address, count, words)
                                 : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::DdrWrite(int address, const std::vector<uint32_t>& words)
{
    return m_DdrFront != nullptr ? m_DdrFront->WriteWords(address, words) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::DdrGetInfo(int32_t* value, uint64_t* size)
{
    return m_DdrFront != nullptr ? m_DdrFront->GetParams2(value, size) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::DebugCommand(int value)
{
    // The core is tested first because GetDebug is called on it.
    if (m_Core == nullptr || m_Core->GetDebug() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Core->GetDebug()->PortCommand(value);
}

KVAPI_RESULT Device::GetNwCounter(int port, int counter, int64_t* value)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->GetNwCounter(port, counter, value) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::ReadPhyRegister(int port, int reg, uint32_t* value)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->ReadPhyRegister(port, reg, value) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::WritePhyRegister(int port, int reg, uint32_t value)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->WritePhyRegister(port, reg, value) : KVAPI_E_NOT_SUPPORTED;
}

// Nothing in this class ties the lock to the transfers: I2cRead and I2cWrite do not check it, so
// the caller must pair it with I2cUnlock.
KVAPI_RESULT Device::I2cLock(int port, int timeoutMs)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->I2cLockPort(port, timeoutMs) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::I2cUnlock(int port)
{
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->I2cUnlockPort(port) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::I2cRead(int port, int address, uint8_t* buffer, int length)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Port -1 means the device itself and needs only the plain HAL; a real port needs the internal
    // interface as well.
    if (port == -1)
        return m_Hal->I2cReadDev(address, buffer, length, -1);
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->I2cRead(port, address, buffer, length) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::I2cWrite(int port, int address, const uint8_t* data, int length)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The same split as in I2cRead, so a HAL without the internal interface can still write with
    // port -1.
    if (port == -1)
        return m_Hal->I2cWriteDev(address, data, length, -1);
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->I2cWrite(port, address, data, length) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT Device::I2cWriteRead(int port, int writeAddress, const uint8_t* data,
                                  int writeLength, int readAddress, uint8_t* buffer,
                                  int readLength)
{
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // Write and read go down as one call, which leaves the sequence between them to the HAL.
    if (port == -1)
        return m_Hal->I2cWriteReadDev(writeAddress, data, writeLength, readAddress, buffer,
                                      readLength, -1);
    IKvHalInt* hal = HalInt();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return hal->I2cWriteRead(port, writeAddress, data, writeLength, readAddress, buffer,
                             readLength);
}

KVAPI_RESULT Device::RegisterCmd(const uint8_t* request, int length, uint8_t* reply,
                                 int* replyLength)
{
    // The request passes through unread; length and content are left to the HAL.
    IKvHalInt* hal = HalInt();
    return hal != nullptr ? hal->RegisterCmd(request, length, reply, replyLength)
                          : KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
