// Status back ends of an AV input: over the port's HAL on classic cards, over the SDI
// receiver block on devices with a function-block core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KvAvInputStatus.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IKvHal;
class KvAf;

class AvInputStatus
{
public:
    explicit AvInputStatus(int port) : m_Port(port) {}
    /// Gives back the device reference the attach took.
    virtual ~AvInputStatus();
    AvInputStatus(const AvInputStatus&) = delete;
    AvInputStatus& operator=(const AvInputStatus&) = delete;

    /// Takes the port's capabilities and a reference to the device.
    virtual KVAPI_RESULT Attach(Device* device);
    virtual KVAPI_RESULT GetVidStdInfo(KvAvInputStatusRecord& record, bool downscale) = 0;
    virtual KVAPI_RESULT GetAvList(std::vector<int32_t>& list) = 0;
    virtual KVAPI_RESULT GetAudioMetadata(std::vector<KvAudioMetadata>& list) = 0;
    KVAPI_RESULT GetIoConfig(int group, int& value);
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue);
    /// The port's IO-configuration item; KVAPI_E_NOT_ATTACHED before the attach.
    virtual KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& param1,
                                     int64_t& param2);

protected:
    KvCaps m_Caps;
    int m_Port;
    Device* m_Device = nullptr;  // a counted reference
};

class AvInputStatusHal : public AvInputStatus
{
public:
    explicit AvInputStatusHal(int port);
    ~AvInputStatusHal() override;
    /// Then makes the port's own HAL.
    KVAPI_RESULT Attach(Device* device) override;
    /// The detected standard with its payload identifier, 4K links resolved.
    KVAPI_RESULT GetVidStdInfo(KvAvInputStatusRecord& record, bool downscale) override;
    KVAPI_RESULT GetAvList(std::vector<int32_t>& list) override;
    /// The metadata of the port's ANC capture; streams that do not parse are left out.
    KVAPI_RESULT GetAudioMetadata(std::vector<KvAudioMetadata>& list) override;

private:
    std::unique_ptr<IKvHal> m_Hal;
};

class AvInputStatusProxy : public AvInputStatus
{
public:
    explicit AvInputStatusProxy(int port);
    ~AvInputStatusProxy() override;
    /// Needs MATRIX2; then makes the port's SDI receive function (id 2).
    KVAPI_RESULT Attach(Device* device) override;
    KVAPI_RESULT GetVidStdInfo(KvAvInputStatusRecord& record, bool downscale) override;
    KVAPI_RESULT GetAvList(std::vector<int32_t>&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetAudioMetadata(std::vector<KvAudioMetadata>&) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }

private:
    std::unique_ptr<KvAf> m_Af;
};

/// The 4K rule of a detected standard: a 2160-line standard on one link, or one link of a
/// quad-link signal named by its payload identifier. Fills fields 0 to 3 and the copy.
void ResolveAvLinkStandard(int detected, int linkStd, uint32_t payload,
                           KvAvInputStatusRecord& record);

} // namespace Kvapi
