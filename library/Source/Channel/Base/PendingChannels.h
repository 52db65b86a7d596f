// Channel classes whose work belongs to other parts of the library and is not built yet:
// IP inputs; the AV status and output back ends. Each answers
// KVAPI_E_NOT_IMPLEMENTED to Attach, so the public objects refuse such ports cleanly. The
// real classes replace these one by one.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "HdmiStatusRecord.h"
#include "KvAvInputStatus.h"

#include "Channel/Base/InpChannel.h"
#include "Channel/Ip/IpInpChannel.h"
#include "Channel/Base/OutpChannel.h"
#include "Channel/Asi/AsiSdiInpChannel_Bb2.h"
#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"

namespace Kvapi {

/// The input base with an attach that is not built yet.
class PendingInpChannel : public InpChannel
{
public:
    using InpChannel::InpChannel;
    KVAPI_RESULT Attach(Device*, bool) override { return KVAPI_E_NOT_IMPLEMENTED; }
};


/// The IP input of a device with a function-block core (Channel/Ip/IpInpChannel_Bb2.h).
InpChannel* CreateIpInpChannel_Bb2(int port);

/// The status back end of an AV input: attach keeps the port's capabilities and its
/// device-level handle.
class IAvInputStatus
{
public:
    virtual ~IAvInputStatus() = default;
    virtual KVAPI_RESULT Attach(Device* device) = 0;
    virtual KVAPI_RESULT GetStatus(KvAvInputStatusRecord& record, bool downscale) = 0;
    virtual KVAPI_RESULT GetDetailStatus(std::vector<int32_t>& values) = 0;
    virtual KVAPI_RESULT GetStatusRecords(std::vector<KvAvInputStatusRecord>& records) = 0;
    virtual KVAPI_RESULT GetIoConfig(int group, int* value, int* subValue) = 0;
};

/// The back ends over the function-block core and over the HAL.
class PendingAvInputStatus : public IAvInputStatus
{
public:
    explicit PendingAvInputStatus(int port) : m_Port(port) {}
    KVAPI_RESULT Attach(Device*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetStatus(KvAvInputStatusRecord&, bool) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetDetailStatus(std::vector<int32_t>&) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetStatusRecords(std::vector<KvAvInputStatusRecord>&) override
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    KVAPI_RESULT GetIoConfig(int, int*, int*) override { return KVAPI_E_NOT_IMPLEMENTED; }

protected:
    int m_Port;
};
class AvInputStatusProxy : public PendingAvInputStatus { using PendingAvInputStatus::PendingAvInputStatus; };
class AvInputStatusHal : public PendingAvInputStatus { using PendingAvInputStatus::PendingAvInputStatus; };

/// The HDMI output back end of a port.
class AvOutput
{
public:
    explicit AvOutput(int port) : m_Port(port) {}
    virtual ~AvOutput() = default;
    virtual KVAPI_RESULT Attach(Device*, bool) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetControlA(uint8_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetControlB(uint8_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetControlC(uint8_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetOutputStatus(HdmiStatusRecord&) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetOutputValue(int32_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetOutputPair(int32_t, int32_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetOutputPair(int32_t&, int32_t&) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT SetOutputTriple(int32_t, int32_t, int32_t) { return KVAPI_E_NOT_IMPLEMENTED; }
    virtual KVAPI_RESULT GetOutputTriple(int32_t&, int32_t&, int32_t&) { return KVAPI_E_NOT_IMPLEMENTED; }

protected:
    int m_Port;
};

} // namespace Kvapi
