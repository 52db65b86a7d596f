/*
 * Forwards AV commands to a HAL created for the port, after a common check of capability,
 * attachment and exclusive claim. Attach comes first and decides whether the object owns the
 * claim. Commands that pass true to the check need that claim, the others also work on a shared
 * attach. The destructor undoes an exclusive attach.
 */
#include "Channel/Sdi/AvOutput.h"

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

namespace {
constexpr int kAvClaim = 1;
constexpr int kAvRelease = 2;
} // namespace

AvOutput::~AvOutput()
{
    // A shared attach must leave the port alone, so neither step runs for it. The reset comes
    // first, while the claim is still held.
    if (m_Hal != nullptr && m_Exclusive) {
        if (m_ResetOnClose)
            m_Hal->HdmiReset();
        m_Hal->ExclusiveAccess(kAvRelease, -1);
    }
}

KVAPI_RESULT AvOutput::Attach(Device* device, bool exclusive)
{
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    // The HAL stays local until the claim is granted. If the claim fails it is destroyed here, and
    // later commands find m_Hal null.
    std::unique_ptr<IKvHal> hal;
    if (const KVAPI_RESULT r = device->GetHal()->CreateChannelHal(&hal, m_Port, 0); KvapiFailed(r))
        return r;
    m_Caps = device->GetPortCaps(m_Port);
    if (exclusive) {
        if (const KVAPI_RESULT r = hal->ExclusiveAccess(kAvClaim, -1); KvapiFailed(r))
            return r;
        m_Exclusive = true;
    }
    m_Hal = std::move(hal);
    return KVAPI_OK;
}

// The order of the tests decides the error: a port without the capability reports that even when
// nothing is attached.
KVAPI_RESULT AvOutput::Check(bool set) const
{
    if (!m_Caps.Has(CAP_HDMI) || (!m_Caps.Has(CAP_OUTPUT) && !m_Caps.Has(CAP_MONITOR)))
        return KVAPI_E_NOT_SUPPORTED;
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    if (set && !m_Exclusive)
        return KVAPI_E_EXCL_ACCESS_REQD;
    return KVAPI_OK;
}

// Both paths return, so nothing after the macro in a method would run. The call's text is pasted
// behind m_Hal->, which is reached only after Check has ruled out null.
#define KV_AV_CHECKED(set, call)                                                               \
    do {                                                                                       \
        if (const KVAPI_RESULT checked = Check(set); checked != KVAPI_OK)                      \
            return checked;                                                                    \
        return m_Hal->call;                                                                    \
    } while (false)

KVAPI_RESULT AvOutput::SetAvByte6(uint8_t value) { KV_AV_CHECKED(true, HdmiSetFlag6(value)); }
KVAPI_RESULT AvOutput::SetAvByte7(uint8_t value) { KV_AV_CHECKED(true, HdmiSetFlag7(value)); }
KVAPI_RESULT AvOutput::SetAvByte5(uint8_t value) { KV_AV_CHECKED(true, HdmiSetFlag5(value)); }
KVAPI_RESULT AvOutput::SetAvByte4(uint8_t value) { KV_AV_CHECKED(true, HdmiSetFlag4(value)); }
KVAPI_RESULT AvOutput::GetAvStatus(HdmiStatusRecord& status) { KV_AV_CHECKED(false, HdmiGetStatus(&status)); }
KVAPI_RESULT AvOutput::SetAvValue(int32_t value) { KV_AV_CHECKED(true, HdmiSetValue3(value)); }
KVAPI_RESULT AvOutput::SetAvPair(int32_t a, int32_t b) { KV_AV_CHECKED(true, HdmiSetPair8(a, b)); }
KVAPI_RESULT AvOutput::GetAvPair(int32_t& a, int32_t& b) { KV_AV_CHECKED(false, HdmiGetPair9(&a, &b)); }
KVAPI_RESULT AvOutput::SetAvTriple(int32_t a, int32_t b, int32_t c)
{
    KV_AV_CHECKED(true, HdmiSetTriple10(a, b, c));
}
KVAPI_RESULT AvOutput::GetAvTriple(int32_t& a, int32_t& b, int32_t& c)
{
    KV_AV_CHECKED(false, HdmiGetTriple11(&a, &b, &c));
}
KVAPI_RESULT AvOutput::ReadAvBlock(int index, uint8_t* buffer)
{
    KV_AV_CHECKED(false, HdmiReadBlock(index, buffer));
}

KVAPI_RESULT AvOutput::WriteAvBlock(int index, const void* data, int selector)
{
    if (const KVAPI_RESULT r = Check(false); r != KVAPI_OK)
        return r;
    // Null data is allowed only with selector -1; 0 and 1 need a real block.
    if (selector < -1 || selector > 1 || (data == nullptr && selector != -1))
        return KVAPI_E_INVALID_ARG;
    // Stands in for null data, so the HAL receives 128 zero bytes and not a null pointer.
    const uint8_t none[128] = {};
    return m_Hal->HdmiWriteBlock(index, data != nullptr ? static_cast<const uint8_t*>(data) : none,
                                 selector);
}

#undef KV_AV_CHECKED

KVAPI_RESULT AvOutput::SetResetOnClose(bool on)
{
    // Switching the reset off is allowed without the claim; only switching it on needs it.
    if (on && !m_Exclusive)
        return KVAPI_E_EXCL_ACCESS_REQD;
    m_ResetOnClose = on;
    return KVAPI_OK;
}

} // namespace Kvapi
