/*
 * Reports the detected video standard, the AV list, audio metadata and IO configuration of an
 * input port through two back ends. Attach must succeed first: the base part stores capabilities
 * and a device reference, then the derived part creates its own access object. The HAL back end
 * asks for raw detection values and passes them through ResolveAvLinkStandard, while the proxy
 * back end copies the receiver's answer straight into the record. Both fill the same ten-value
 * record, whose positions are fixed by the enum below.
 */
#include "Channel/Sdi/AvInputStatus.h"

#include "Channel/Sdi/AvAudioMetadata.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvaHal.h"
#include "Device/Hal/IKvuHal.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Sdi/KvPalSDIRX.h"

namespace Kvapi {

namespace {

// Positions in m_Values of the record. Both back ends rely on this order, so it can't be changed
// on one side alone.
enum AvStatusField { kAvStd, kAvLinkStd, kAvLinkType, kAvLinkNum, kAvPayload, kAvWord1, kAvWord2,
                     kAvCopyStd, kAvCopyLinkStd, kAvCopyLinkType };
constexpr int kAvAfAsiSdiRx = 2;

} // namespace

// When no rule matches, the link type and number are not written and keep what the caller put
// there, so the caller must preset them.
void ResolveAvLinkStandard(int detected, int linkStd, uint32_t payload,
                           KvAvInputStatusRecord& record)
{
    int32_t* v = record.m_Values;
    v[kAvStd] = detected;
    v[kAvLinkStd] = linkStd;
    const uint32_t byte1 = payload & 0xFF;
    // The top two bits hold the link as 0 to 3, reported as 1 to 4.
    const int link = int((payload >> 30) & 3) + 1;
    auto map = [&](int standard, int type, int number) {
        v[kAvStd] = standard;
        v[kAvLinkStd] = 0;
        v[kAvLinkType] = type;
        v[kAvLinkNum] = number;
    };
    // The first two groups need no payload identifier and count as link 1. The others are one link
    // of a larger picture and are renamed: detected 56 with low byte 0x97 and top bits 01 becomes
    // standard 50, link type 0, link 2. Detected 70 with 0x97 becomes 62.
    if (detected == 50 || detected == 52 || detected == 54)
        map(detected, 3, 1);
    else if (detected >= 62 && detected <= 66)
        map(detected, 2, 1);
    else if ((detected == 56 || detected == 58 || detected == 60) && byte1 == 0x97)
        map(detected - 6, 0, link);
    else if ((detected == 57 || detected == 59 || detected == 61) && byte1 == 0x98)
        map(detected - 6, 0, link);
    else if (detected >= 70 && detected <= 74 && byte1 == 0x97)
        map(detected - 8, 0, link);
    // Copied after the mapping, so the copies hold the resolved values and not the detected ones.
    v[kAvCopyStd] = v[kAvStd];
    v[kAvCopyLinkStd] = v[kAvLinkStd];
    v[kAvCopyLinkType] = v[kAvLinkType];
}

AvInputStatus::~AvInputStatus()
{
    // Balances the single AddRef of Attach; an object that was never attached has nothing to give
    // back.
    if (m_Device != nullptr)
        m_Device->Release();
}

KVAPI_RESULT AvInputStatus::Attach(Device* device)
{
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    m_Caps = device->GetPortCaps(m_Port);
    // A repeated attach takes no second reference, which keeps the one Release in the destructor
    // correct.
    if (m_Device == nullptr) {
        device->AddRef();
        m_Device = device;
    }
    return KVAPI_OK;
}

// The short forms pass dummies down to the five-argument one, which is virtual, so an override
// there serves all three.
KVAPI_RESULT AvInputStatus::GetIoConfig(int group, int& value)
{
    int subValue = 0;
    return GetIoConfig(group, value, subValue);
}

KVAPI_RESULT AvInputStatus::GetIoConfig(int group, int& value, int& subValue)
{
    int64_t param1 = 0, param2 = 0;
    return GetIoConfig(group, value, subValue, param1, param2);
}

KVAPI_RESULT AvInputStatus::GetIoConfig(int group, int& value, int& subValue, int64_t& param1,
                                        int64_t& param2)
{
    if (m_Device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return m_Device->GetIoConfig(m_Port, group, &value, &subValue, &param1, &param2);
}

// --- over the HAL -----------------------------------------------------------------------

AvInputStatusHal::AvInputStatusHal(int port) : AvInputStatus(port) {}
AvInputStatusHal::~AvInputStatusHal() = default;

KVAPI_RESULT AvInputStatusHal::Attach(Device* device)
{
    if (const KVAPI_RESULT r = AvInputStatus::Attach(device); KvapiFailed(r))
        return r;
    // Created in a local and moved only on success, so a failed creation leaves m_Hal as it was.
    std::unique_ptr<IKvHal> hal;
    if (const KVAPI_RESULT r = device->GetHal()->CreateChannelHal(&hal, m_Port, 0); KvapiFailed(r))
        return r;
    m_Hal = std::move(hal);
    return KVAPI_OK;
}

KVAPI_RESULT AvInputStatusHal::GetVidStdInfo(KvAvInputStatusRecord& record, bool)
{
    if (!m_Caps.Has(CAP_MATRIX2) && !m_Caps.Has(CAP_SDIRX) && !m_Caps.Has(CAP_HDMI))
        return KVAPI_E_NOT_SUPPORTED;
    if (m_Hal == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    int32_t* v = record.m_Values;
    // Defaults for the case that the HAL call fails, and the preset ResolveAvLinkStandard needs
    // for the link type and number.
    v[kAvStd] = -1;
    v[kAvLinkType] = -1;
    v[kAvLinkNum] = -1;
    v[kAvPayload] = v[kAvWord1] = v[kAvWord2] = 0;
    int detected = -1, linkStd = 0;
    uint32_t payload = 0;
    KVAPI_RESULT result = KVAPI_OK;
    // The concrete HAL type decides which query exists. The first kind also delivers the payload
    // identifier and two extra words.
    if (auto* kva = dynamic_cast<IKvaHal*>(m_Hal.get())) {
        int pair[2] = {-1, 0};
        uint32_t word1 = 0;
        int word2 = 0;
        result = kva->GetPortVidStd(m_Port, pair, &payload, &word1, &word2);
        if (result == KVAPI_OK) {
            detected = pair[0];
            linkStd = pair[1];
            v[kAvPayload] = int32_t(payload);
            v[kAvWord1] = int32_t(word1);
            v[kAvWord2] = word2;
        } else {
            payload = 0;
        }
    } else if (auto* kvu = dynamic_cast<IKvuHal*>(m_Hal.get())) {
        // This kind delivers no payload identifier, so payload stays 0 and the rules that need
        // 0x97 or 0x98 can't match.
        KvVideoStandard standard;
        result = kvu->GetPortVidStd(m_Port, &standard);
        if (result == KVAPI_OK) {
            detected = standard.m_VidStd;
            linkStd = standard.m_Variant;
        }
    } else {
        return KVAPI_E_NOT_SUPPORTED;
    }
    // Any result other than KVAPI_OK ends here, even one that KvapiFailed would let pass.
    if (result != KVAPI_OK)
        return result;
    ResolveAvLinkStandard(detected, linkStd, payload, record);
    return KVAPI_OK;
}

KVAPI_RESULT AvInputStatusHal::GetAvList(std::vector<int32_t>& list)
{
    if (!m_Caps.Has(CAP_HDMI) && !m_Caps.Has(CAP_SDIRX))
        return KVAPI_E_NOT_SUPPORTED;
    // Cleared before the query, so later failures leave an empty list, while a port without the
    // capability leaves the caller's list untouched.
    list.clear();
    // A null m_Hal also gives a null cast, so a missing HAL answers KVAPI_E_NOT_SUPPORTED here.
    auto* kva = dynamic_cast<IKvaHal*>(m_Hal.get());
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<int> entries;
    if (const KVAPI_RESULT r = kva->GetPortAvList(m_Port, &entries); r != KVAPI_OK)
        return r;
    list.assign(entries.begin(), entries.end());
    return KVAPI_OK;
}

KVAPI_RESULT AvInputStatusHal::GetAudioMetadata(std::vector<KvAudioMetadata>& list)
{
    if (!m_Caps.Has(CAP_SDIRX))
        return KVAPI_E_NOT_SUPPORTED;
    list.clear();
    auto* kva = dynamic_cast<IKvaHal*>(m_Hal.get());
    if (kva == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<uint8_t> capture(KvaAncCaptureMax);
    int length = 0;
    if (const KVAPI_RESULT r = kva->ReadAncCapture(m_Port, capture.data(), KvaAncCaptureMax, &length);
        r != KVAPI_OK)
        return r;
    // Checked before the cast to size_t, where a negative length would turn into a huge one and
    // the parser would read past the buffer.
    if (length < 0 || length > KvaAncCaptureMax)
        return KVAPI_E_DEV_DRIVER;
    // Streams that fail to parse don't change the result: KVAPI_OK with an empty list is possible.
    ParseAvMetadataCapture(capture.data(), size_t(length), &list);
    return KVAPI_OK;
}

// --- over the SDI receive function ------------------------------------------------------

AvInputStatusProxy::AvInputStatusProxy(int port) : AvInputStatus(port) {}
AvInputStatusProxy::~AvInputStatusProxy() = default;

KVAPI_RESULT AvInputStatusProxy::Attach(Device* device)
{
    if (const KVAPI_RESULT r = AvInputStatus::Attach(device); KvapiFailed(r))
        return r;
    // The capabilities are known only after the base attach, so this test can't come first.
    if (!m_Caps.Has(CAP_MATRIX2))
        return KVAPI_E_NOT_SUPPORTED;
    auto af = std::make_unique<KvAf>();
    if (const KVAPI_RESULT r = af->InitUnnamed(kAvAfAsiSdiRx, device->GetCoreProxy(), m_Port);
        KvapiFailed(r))
        return r;
    m_Af = std::move(af);
    return KVAPI_OK;
}

KVAPI_RESULT AvInputStatusProxy::GetVidStdInfo(KvAvInputStatusRecord& record, bool downscale)
{
    if (!m_Caps.Has(CAP_MATRIX2))
        return KVAPI_E_NOT_SUPPORTED;
    if (m_Af == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    KvPalSDIRX* rx = nullptr;
    if (const KVAPI_RESULT r = m_Af->GetPal("", &rx); r != KVAPI_OK)
        return r;
    KvRxVidStdInfo info;
    if (const KVAPI_RESULT r = rx->GetVidStdInfo(&info, downscale); r != KVAPI_OK)
        return r;
    // Listed in the order of AvStatusField. The record is written only after both calls succeeded,
    // so a failure leaves it unchanged.
    const int32_t values[10] = {info.m_vidStd, info.m_linkStd, info.m_linkIndex,
                                info.m_channel, info.m_vpid, info.m_reserved,
                                info.m_streamMode, info.m_detVidStd, info.m_detLinkStd,
                                info.m_detLinkIndex};
    std::copy(std::begin(values), std::end(values), record.m_Values);
    return KVAPI_OK;
}

} // namespace Kvapi
