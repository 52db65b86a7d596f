// The slave ports of a multi-link SDI input: the other ports whose receivers carry links
// of the channel's signal. Their physical-layer receivers are configured, claimed and
// switched together with the channel. The owner serialises the calls.
#pragma once

#include <map>
#include <vector>

#include "IoConfigRecord.h"
#include "KvapiResult.h"
#include "Channel/Base/AsiSdiSlavePorts_Bb2.h"

namespace Kvapi {

class Device;
class KvPalCHSDIRXPHYONLY;

class AsiSdiRxSlavePorts_Bb2 : public AsiSdiSlavePorts_Bb2
{
public:
    /// Holds a reference on the device until destruction.
    explicit AsiSdiRxSlavePorts_Bb2(Device* device) : AsiSdiSlavePorts_Bb2(device) {}
    ~AsiSdiRxSlavePorts_Bb2() override;

    /// One item for all listed 1-based ports in one device call; {IODIR, INPUT, INPUT}
    /// becomes INTINPUT on ports that cannot be INPUT but can be INTINPUT.
    static KVAPI_RESULT SetIoConfigOnSlaves(Device* device, const std::vector<int>& list,
                                            const IoConfigRecord& rec);
    /// Opens and claims the receivers of the listed ports, idle at the rate code (0 to 4);
    /// KVAPI_E_IN_USE unless empty. Any failure leaves the set empty, every receiver idle
    /// and released.
    KVAPI_RESULT Init(const std::vector<int>& list, int rate, bool exclusive);
    /// 0 idle, 2 run (1 is taken as 2) on every slave port, in order.
    KVAPI_RESULT SetOperationalMode(int mode);
    void Clear() override;

private:
    KVAPI_RESULT WriteIoConfig(const IoConfigRecord& rec) override;
    bool Empty() const override { return AsiSdiSlavePorts_Bb2::Empty() && m_pals.empty(); }

    std::map<int, KvPalCHSDIRXPHYONLY*> m_pals;
};

} // namespace Kvapi
