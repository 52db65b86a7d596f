// The slave ports of a new-generation transmit port: ports whose IODIR names the master
// and that carry a copy of its signal (double-buffered outputs) or monitor it. Opens their
// physical-layer and protocol blocks, writes IO configuration to all of them in one call
// and switches them with the master. The owner serialises the calls.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "IoConfigRecord.h"
#include "KvapiResult.h"
#include "Channel/Base/AsiSdiSlavePorts_Bb2.h"

namespace Kvapi {

class Device;
class KvProxySDITXP;
class KvProxySDITXPHY;

class AsiSdiTxSlavePorts_Bb2 : public AsiSdiSlavePorts_Bb2
{
public:
    /// Holds a reference on the device until destruction.
    explicit AsiSdiTxSlavePorts_Bb2(Device* device) : AsiSdiSlavePorts_Bb2(device) {}
    ~AsiSdiTxSlavePorts_Bb2() override;

    /// The 1-based slave ports of the 1-based master, in port order.
    KVAPI_RESULT FindSlavePorts(int masterPort, std::vector<int>& list);
    /// Opens the blocks of the listed 1-based ports; KVAPI_E_IN_USE unless empty. Any
    /// failure leaves the set empty, every block idle and released.
    KVAPI_RESULT Init(const std::vector<int>& list);
    /// One item for all listed ports in one device call; {IODIR, OUTPUT, OUTPUT} becomes
    /// INTOUTPUT or MONITOR on ports that cannot be OUTPUT.
    static KVAPI_RESULT SetIoConfigOnSlaves(Device* device, const std::vector<int>& list,
                                            const IoConfigRecord& rec);
    /// 0 idle, 1 standby, 2 run on every slave port, in order; the first error stops.
    KVAPI_RESULT SetOperationalMode(int mode);
    KVAPI_RESULT SetPhyControl(int value);
    /// {1-based port, value}; KVAPI_E_NO_SUCH_PORT for a port that is not a slave.
    KVAPI_RESULT SetPhyControlPerPort(const std::vector<std::pair<int, int>>& pairs);
    void Clear() override;

    bool HasProtocol(int port) const { return m_protocols.count(port) != 0; }

private:
    KVAPI_RESULT WriteIoConfig(const IoConfigRecord& rec) override;
    bool Empty() const override
    {
        return AsiSdiSlavePorts_Bb2::Empty() && m_phys.empty() && m_protocols.empty();
    }
    bool HasProtocolWork(int port);

    std::map<int, KvProxySDITXPHY*> m_phys;
    std::map<int, KvProxySDITXP*> m_protocols;
};

} // namespace Kvapi
