// AV output back end of a classic card's HDMI port: the AV commands of the port's own HAL,
// checked against the port's capabilities and the exclusive attach.
#pragma once

#include <cstdint>
#include <memory>

#include "HdmiStatusRecord.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IKvHal;

class AvOutput
{
public:
    explicit AvOutput(int port) : m_Port(port) {}
    /// With an exclusive attach: the AV reset (when resetOnClose), then the claim released.
    virtual ~AvOutput();
    AvOutput(const AvOutput&) = delete;
    AvOutput& operator=(const AvOutput&) = delete;

    virtual KVAPI_RESULT Attach(Device* device, bool exclusive);
    virtual KVAPI_RESULT SetAvByte6(uint8_t value);
    virtual KVAPI_RESULT SetAvByte7(uint8_t value);
    virtual KVAPI_RESULT SetAvByte5(uint8_t value);
    virtual KVAPI_RESULT SetAvByte4(uint8_t value);
    virtual KVAPI_RESULT GetAvStatus(HdmiStatusRecord& status);
    virtual KVAPI_RESULT SetAvValue(int32_t value);
    virtual KVAPI_RESULT SetAvPair(int32_t a, int32_t b);
    virtual KVAPI_RESULT GetAvPair(int32_t& a, int32_t& b);
    virtual KVAPI_RESULT SetAvTriple(int32_t a, int32_t b, int32_t c);
    virtual KVAPI_RESULT GetAvTriple(int32_t& a, int32_t& b, int32_t& c);
    /// 128 bytes.
    virtual KVAPI_RESULT ReadAvBlock(int index, uint8_t* buffer);
    /// Selector -1, 0 or 1; data may be null only with -1.
    virtual KVAPI_RESULT WriteAvBlock(int index, const void* data, int selector);
    /// True needs the exclusive attach.
    virtual KVAPI_RESULT SetResetOnClose(bool on);

protected:
    /// HDMI and OUTPUT or MONITOR; setters also the exclusive attach.
    KVAPI_RESULT Check(bool set) const;

    KvCaps m_Caps;
    int m_Port;
    std::unique_ptr<IKvHal> m_Hal;
    bool m_Exclusive = false;
    bool m_ResetOnClose = true;
};

} // namespace Kvapi
