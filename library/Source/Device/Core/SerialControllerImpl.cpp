/*
 * Gives access to the I2C and SPI masters on a device's core. Attach runs through the base class:
 * Begin builds the hardware function and claims it exclusively, the derived class fetches its
 * proxy from it, and Finish keeps a reference on the device or undoes everything. Transfers then
 * go straight to the proxy, whose pointer also serves as the attached test, until Detach gives all
 * of it back.
 */
#include "Device/Core/SerialControllerImpl.h"

#include <algorithm>

#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

namespace {

constexpr int kI2cmAfId = 12;
constexpr int kSpimAfId = 26;
constexpr int kSerialAcquire = 1;
constexpr int kSerialRelease = 2;

} // namespace

SerialControllerBase::~SerialControllerBase()
{
    // Qualified because Detach is not virtual and the derived part is already gone at this point.
    SerialControllerBase::Detach();
}

KVAPI_RESULT SerialControllerBase::Detach()
{
    // Taken down in reverse: the exclusive access is released through m_Af, so that comes before
    // the reset, and the device whose core m_Af was built on is let go last. Each step checks what
    // is held, so this also serves a half-finished attach and a repeated call.
    if (m_Af) {
        if (m_Exclusive)
            m_Af->ExclusiveAccess(kSerialRelease);
        m_Af.reset();
    }
    m_Exclusive = false;
    if (m_Device != nullptr) {
        m_Device->Release();
        m_Device = nullptr;
    }
    return KVAPI_OK;
}

// Checks everything before taking anything. Ports count from 1 here and from 0 below, so port 1
// becomes 0 and anything under 1 becomes -1. m_Device stays null until Finish, which means a
// Detach after a failure here releases no device reference.
KVAPI_RESULT SerialControllerBase::Begin(KvDevice* device, int port, const char* name)
{
    if (m_Device != nullptr)
        return KVAPI_E_ATTACHED;
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (device->IsBb2Device() || device->GetDevice() == nullptr ||
        !device->GetDevice()->HasCoreProxy())
        return KVAPI_E_NOT_SUPPORTED;
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    m_Af = std::make_unique<KvAf>();
    KVAPI_RESULT r = m_Af->Init(m_AfId, name, device->GetDevice()->GetCoreProxy(),
                                port < 1 ? -1 : port - 1);
    if (r == KVAPI_OK) {
        r = m_Af->ExclusiveAccess(kSerialAcquire);
        // Remembered so that Detach releases only an access that was really obtained.
        m_Exclusive = r == KVAPI_OK;
    }
    if (r != KVAPI_OK)
        Detach();
    return r;
}

KVAPI_RESULT SerialControllerBase::Finish(KVAPI_RESULT opened, KvDevice* device)
{
    // A failed attach gives the master back at once rather than holding it until the next
    // attach or the controller's end.
    if (opened != KVAPI_OK) {
        Detach();
        return opened;
    }
    // From here on the controller counts as attached; the reference taken is the one Detach
    // releases.
    m_Device = device->GetDevice();
    m_Device->AddRef();
    return KVAPI_OK;
}

// Defined in this source file, so it can only be instantiated here, by the two Attach methods
// below.
template <class Open>
KVAPI_RESULT SerialControllerBase::AttachWith(KvDevice* device, int port, const char* name,
                                              Open&& open)
{
    if (const KVAPI_RESULT r = Begin(device, port, name); r != KVAPI_OK)
        return r;
    return Finish(open(*m_Af), device);
}

template <class Transfer>
KVAPI_RESULT SerialControllerBase::ReadInto(int count, std::vector<uint8_t>& bytes,
                                            Transfer&& transfer)
{
    if (count < 0)
        return KVAPI_E_INVALID_ARG;
    // The vector must have its full size before the transfer writes through the raw pointer.
    // Afterwards it shrinks to what came: 5 of 8 bytes leave a size of 5, a failure leaves it
    // empty.
    bytes.resize(size_t(count));
    int delivered = 0;
    const KVAPI_RESULT r = transfer(bytes.data(), &delivered);
    // The clamp guards the resize: a negative count cast to size_t would ask for a huge vector,
    // and one above count would add bytes that were never read.
    bytes.resize(r == KVAPI_OK ? size_t(std::clamp(delivered, 0, count)) : 0);
    return r;
}

I2cControllerImpl::I2cControllerImpl() : SerialControllerBase(kI2cmAfId) {}

KVAPI_RESULT I2cControllerImpl::Attach(KvDevice* device, int port, const char* name)
{
    return AttachWith(device, port, name, [this](KvAf& af) { return af.GetPal("", &m_Proxy); });
}

// Hides the base method rather than overriding it, so call it on this type. The proxy pointer is
// cleared first because it was obtained from the hardware function the base is about to destroy.
KVAPI_RESULT I2cControllerImpl::Detach()
{
    m_Proxy = nullptr;
    return SerialControllerBase::Detach();
}

KVAPI_RESULT I2cControllerImpl::Write(int address, const std::vector<uint8_t>& bytes)
{
    if (m_Proxy == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Just the low seven bits are passed on, so addresses must come unshifted: 0x50 stays 0x50,
    // but 0xA0 would reach the bus as 0x20.
    return m_Proxy->Write(address & 0x7F, int(bytes.size()), bytes.data());
}

KVAPI_RESULT I2cControllerImpl::Read(int address, int count, std::vector<uint8_t>& bytes)
{
    if (m_Proxy == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return ReadInto(count, bytes, [&](uint8_t* data, int* n) {
        return m_Proxy->Read(address & 0x7F, count, data, n);
    });
}

KVAPI_RESULT I2cControllerImpl::WriteRead(int address, const std::vector<uint8_t>& write,
                                          int count, std::vector<uint8_t>& bytes)
{
    if (m_Proxy == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Both halves go down in one proxy call; count limits only the bytes read back.
    return ReadInto(count, bytes, [&](uint8_t* data, int* n) {
        return m_Proxy->WriteRead(address & 0x7F, int(write.size()), write.data(), count, data, n);
    });
}

SpiControllerImpl::SpiControllerImpl() : SerialControllerBase(kSpimAfId) {}

KVAPI_RESULT SpiControllerImpl::Attach(KvDevice* device, int port, const char* name)
{
    return AttachWith(device, port, name, [this](KvAf& af) { return af.GetPal("", &m_Proxy); });
}

KVAPI_RESULT SpiControllerImpl::Detach()
{
    // Cleared before the base call, as in the I2C controller; later transfers then return
    // KVAPI_E_NOT_ATTACHED.
    m_Proxy = nullptr;
    return SerialControllerBase::Detach();
}

KVAPI_RESULT SpiControllerImpl::Write(const std::vector<uint8_t>& bytes)
{
    if (m_Proxy == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Proxy->Write(bytes.data(), int(bytes.size()));
}

KVAPI_RESULT SpiControllerImpl::Read(int count, std::vector<uint8_t>& bytes)
{
    if (m_Proxy == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return ReadInto(count, bytes,
                    [&](uint8_t* data, int* n) { return m_Proxy->Read(data, count, n); });
}

KVAPI_RESULT SpiControllerImpl::WriteRead(const std::vector<uint8_t>& write, int count,
                                          std::vector<uint8_t>& bytes)
{
    if (m_Proxy == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return ReadInto(count, bytes, [&](uint8_t* data, int* n) {
        return m_Proxy->WriteRead(write.data(), int(write.size()), data, count, n);
    });
}

} // namespace Kvapi
