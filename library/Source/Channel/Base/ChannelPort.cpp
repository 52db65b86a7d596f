/*
 * Binds one port to its device and sends the port's IO configuration and register access down the
 * right path. Attach takes a device reference, opens either a channel HAL or a core proxy,
 * subscribes to the device's events and caches the port's properties. The configuration calls then
 * use whichever of the two is open, while register access works through the HAL alone. Before a
 * successful Attach, or after a failed one, they return KVAPI_E_NOT_SUPPORTED.
 */
#include "Channel/Base/ChannelPort.h"

#include <vector>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvHalInt.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_IOCONFIG.h"

namespace Kvapi {

ChannelPort::~ChannelPort()
{
    // Events go first, so that no callback sets flags in an object being torn down; the device
    // reference goes last, after the HAL and the proxy obtained from that device.
    m_Events.Unsubscribe();
    m_Hal.reset();
    m_CoreProxy.reset();
    if (m_Device != nullptr)
        m_Device->Release();
}

KVAPI_RESULT ChannelPort::Attach(Device* device)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    m_Device = device;
    device->AddRef();
    KVAPI_RESULT r = KVAPI_OK;
    // The HAL has priority: the core is asked only when the device has no HAL, not when creating
    // the channel HAL fails.
    if (IKvHal* hal = device->GetHal(); hal != nullptr) {
        r = hal->CreateChannelHal(&m_Hal, m_Port, 0);
        if (KvapiFailed(r))
            m_Hal.reset();
    } else if (KvPcieProxyCORE* core = device->GetCoreProxy(); core != nullptr) {
        r = core->CreateCoreProxy(&m_CoreProxy, 0);
        if (KvapiFailed(r))
            m_CoreProxy.reset();
    } else {
        r = KVAPI_E_NOT_SUPPORTED;
    }
    if (!KvapiFailed(r))
        r = m_Events.Subscribe(device);
    if (!KvapiFailed(r)) {
        m_Caps = device->GetPortCaps(m_Port);
        m_Category = device->Category();
        m_FirmwareVersion = device->FirmwareVersion();
        m_FirmwareVariant = device->FirmwareVariant();
        m_TypeNumber = device->TypeNumber();
        m_PortCount = device->PortCount();
        return r;
    }
    // Undoes whatever was reached. Subscribe can fail on the device events with the global
    // subscription already made, and this withdraws it.
    m_Events.Unsubscribe();
    m_Hal.reset();
    m_CoreProxy.reset();
    // Cleared so that the destructor does not release the reference a second time.
    m_Device = nullptr;
    device->Release();
    return r;
}

KVAPI_RESULT ChannelPort::GetIoConfig(IoConfigRecord* records, int count)
{
    if (records == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_Hal != nullptr)
        return m_Hal->GetIoConfig(records, count);
    if (m_CoreProxy == nullptr || m_CoreProxy->GetIoConfig() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The proxy works on a vector, so the records are copied in with their port and group, which
    // say what to read.
    std::vector<IoConfigRecord> list(records, records + count);
    const KVAPI_RESULT r = m_CoreProxy->GetIoConfig()->GetIoConfig(&list);
    // Copied back only at the original size, so the caller's array cannot be overrun. This does
    // not depend on the result: after an error the records may have changed too.
    if (list.size() == size_t(count))
        std::copy(list.begin(), list.end(), records);
    return r;
}

KVAPI_RESULT ChannelPort::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (records == nullptr || count < 0)
        return KVAPI_E_INVALID_ARG;
    if (m_Hal != nullptr)
        return m_Hal->SetIoConfig(records, count);
    if (m_CoreProxy == nullptr || m_CoreProxy->GetIoConfig() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_CoreProxy->GetIoConfig()->SetIoConfig(std::vector<IoConfigRecord>(records,
                                                                               records + count));
}

KVAPI_RESULT ChannelPort::GetIoConfig(int group, int* value, int* subValue, int64_t* par0,
                                      int64_t* par1)
{
    // Records count ports from 1 and m_Port from 0, so m_Port 2 asks for port 3. The -1 fields are
    // placeholders for the answer.
    IoConfigRecord rec{m_Port + 1, group, -1, -1, -1, -1};
    // On failure the caller's variables stay untouched; on success a null pointer skips that
    // value.
    const KVAPI_RESULT r = GetIoConfig(&rec, 1);
    if (KvapiFailed(r))
        return r;
    if (value != nullptr)
        *value = rec.m_Value;
    if (subValue != nullptr)
        *subValue = rec.m_SubValue;
    if (par0 != nullptr)
        *par0 = rec.m_ParXtra0;
    if (par1 != nullptr)
        *par1 = rec.m_ParXtra1;
    return r;
}

KVAPI_RESULT ChannelPort::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                      int64_t par1)
{
    const IoConfigRecord rec{m_Port + 1, group, value, subValue, par0, par1};
    return SetIoConfig(&rec, 1);
}

// Null when the port runs over the core proxy, as a dynamic_cast of null is null, and also when
// the HAL does not offer IKvHalInt. The four register methods below turn that into
// KVAPI_E_NOT_SUPPORTED.
IKvHalInt* ChannelPort::HalInt() const
{
    return dynamic_cast<IKvHalInt*>(m_Hal.get());
}

KVAPI_RESULT ChannelPort::ReadRegister(bool tx, int offset, uint32_t* value)
{
    IKvHalInt* hal = HalInt();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return tx ? hal->ReadTxRegister(offset, value) : hal->ReadRxRegister(offset, value);
}

KVAPI_RESULT ChannelPort::ReadRegisterField(bool tx, int offset, uint32_t mask, int shift,
                                            uint32_t* value)
{
    IKvHalInt* hal = HalInt();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return tx ? hal->ReadTxRegisterField(offset, mask, shift, value)
              : hal->ReadRxRegisterField(offset, mask, shift, value);
}

KVAPI_RESULT ChannelPort::WriteRegister(bool tx, int offset, uint32_t value)
{
    IKvHalInt* hal = HalInt();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return tx ? hal->WriteTxRegister(offset, value) : hal->WriteRxRegister(offset, value);
}

// Mask and shift go to the HAL as given, with no check here that they fit each other or the value.
KVAPI_RESULT ChannelPort::WriteRegisterField(bool tx, int offset, uint32_t mask, int shift,
                                             uint32_t value)
{
    IKvHalInt* hal = HalInt();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return tx ? hal->WriteTxRegisterMasked(offset, mask, shift, value)
              : hal->WriteRxRegisterMasked(offset, mask, shift, value);
}

} // namespace Kvapi
