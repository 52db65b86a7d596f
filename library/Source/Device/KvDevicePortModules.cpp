// The public device's operations that reach a port's pluggable module through the port's
// network block or its I2C master, and the firmware release list.
#include <algorithm>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Core/SerialControllerImpl.h"
#include "Device/Pcie/PcieDevice.h"
#include "Device/Hal/PortNwBlock.h"
#include "KvDevice.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvProxyNw.h"

namespace Kvapi {

namespace {

constexpr int kSfpPageSize = 256;
constexpr int kSfpModuleSize = 512;

// Reads the module's memory from offset through the port's I2C master: page 0x50, then
// page 0x51, each starting at the offset's place in it. A page that delivers fewer bytes
// than asked fails the read rather than leave the caller's bytes unwritten.
KVAPI_RESULT ReadModuleByI2c(KvDevice& device, int port, int offset, int length, uint8_t* data)
{
    I2cControllerImpl i2c;
    if (const KVAPI_RESULT r = i2c.Attach(&device, port, "SFP_SERIAL_ID"); r != KVAPI_OK)
        return r;
    const int first = offset < kSfpPageSize ? std::min(kSfpPageSize - offset, length) : 0;
    const struct { int address, start, count, at; } pages[] = {
        {0x50, offset, first, 0},
        {0x51, offset < kSfpPageSize ? 0 : offset - kSfpPageSize, length - first, first},
    };
    KVAPI_RESULT r = KVAPI_OK;
    std::vector<uint8_t> bytes;
    for (const auto& p : pages) {
        if (p.count == 0)
            continue;
        r = i2c.WriteRead(p.address, {uint8_t(p.start)}, p.count, bytes);
        if (r == KVAPI_OK && int(bytes.size()) != p.count)
            r = KVAPI_E_EEPROM_READ;
        if (r != KVAPI_OK)
            break;
        std::copy(bytes.begin(), bytes.end(), data + p.at);
    }
    i2c.Detach();
    return r;
}

} // namespace

KVAPI_RESULT KvDevice::ReadPortI2cEeprom(int port, int offset, int length, uint8_t* data)
{
    Device* device = m_Device.Get();
    if (device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (port < 1 || port > device->NumPorts())
        return KVAPI_E_NO_SUCH_PORT;
    if (data == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (offset < 0 || offset >= kSfpModuleSize)
        return KVAPI_E_INVALID_ARG;
    if (length < 1 || offset + length > kSfpModuleSize)
        return KVAPI_E_INVALID_SIZE;
    const KvCaps caps = device->GetPortCaps(port - 1);
    if (!caps.Has(CAP_SFP10G) && !caps.Has(CAP_SFP25G))
        return KVAPI_E_NOT_SUPPORTED;
    if (device->HasCoreProxy()) {
        KvAf af;
        KvProxyNw* nw = nullptr;
        KVAPI_RESULT r = OpenPortNwBlock(af, device->GetCoreProxy(), port - 1, &nw);
        if (r == KVAPI_OK) {
            // The block reads from the start of the module; the caller's bytes are the
            // tail of what it delivers.
            std::vector<uint8_t> bytes(size_t(offset + length));
            r = nw->ReadSfpEeprom(0, offset + length, bytes.data());
            if (r == KVAPI_OK)
                std::copy(bytes.begin() + offset, bytes.end(), data);
            return r;
        }
        if (r != KVAPI_E_NOT_FOUND)
            return r;
        // No network block on the port: its I2C master serves the module.
    }
    return ReadModuleByI2c(*this, port, offset, length, data);
}

KVAPI_RESULT KvDevice::GetFirmwareReleaseList(KvFirmwareReleaseList& list)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    Device* device = m_Device.Get();
    auto* pcie = dynamic_cast<PcieDevice*>(device);
    if (device == nullptr || !device->HasCoreProxy() || pcie == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    KvFirmwareReleaseInfo info;
    if (const KVAPI_RESULT r = pcie->GetFirmwareReleaseInfo(&info, false); KvapiFailed(r))
        return r;
    const int32_t values[6] = {info.m_Version,  info.m_BuildYear, info.m_BuildMonth,
                               info.m_BuildDay, info.m_BuildHour, info.m_BuildMinute};
    std::copy(std::begin(values), std::end(values), list.m_Values);
    list.m_Entries.clear();
    for (const auto& [key, v] : info.m_Variants) {
        KvFirmwareReleaseList::Entry& e = list.m_Entries[key];
        e.m_Number = v.m_Number;
        e.m_Version = v.m_Version;
        const int32_t build[5] = {v.m_BuildYear, v.m_BuildMonth, v.m_BuildDay, v.m_BuildHour,
                                  v.m_BuildMinute};
        std::copy(std::begin(build), std::end(build), e.m_Build);
        e.m_Mnemonic = v.m_Mnemonic;
        e.m_Name = v.m_Name;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
