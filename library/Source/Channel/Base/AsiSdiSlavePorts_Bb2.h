// What the transmit and the receive slave-port sets share: the device reference, the
// list of 1-based slave ports with their IODIR items, one application function per port
// chosen by that item and opened (and maybe claimed) in order, and the one device call
// that writes an item to all slave ports.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class KvAf;

class AsiSdiSlavePorts_Bb2
{
public:
    /// Holds a reference on the device until destruction.
    explicit AsiSdiSlavePorts_Bb2(Device* device);
    virtual ~AsiSdiSlavePorts_Bb2();
    AsiSdiSlavePorts_Bb2(const AsiSdiSlavePorts_Bb2&) = delete;
    AsiSdiSlavePorts_Bb2& operator=(const AsiSdiSlavePorts_Bb2&) = delete;

    /// Idles and releases everything; errors are ignored.
    virtual void Clear() = 0;
    /// Writes the item to every slave port and re-reads their IODIR items after an IODIR.
    KVAPI_RESULT ApplyIoConfig(const IoConfigRecord& rec);

    const std::vector<int>& Ports() const { return m_ports; }
    /// The IODIR item last read for the port ({port, IODIR, -1, ...} when none).
    IoConfigRecord IoDir(int port);

protected:
    /// Changes the value and sub-value of one port's item for what its capabilities allow.
    using Substitute = std::function<void(const KvCaps& caps, IoConfigRecord& item)>;
    static KVAPI_RESULT WriteToSlaves(Device* device, const std::vector<int>& list, const IoConfigRecord& rec,
                                      const Substitute& substitute);
    /// The item written to the slave ports of this set.
    virtual KVAPI_RESULT WriteIoConfig(const IoConfigRecord& rec) = 0;

    /// For each listed port in order: reads its IODIR item, opens the application function
    /// afIdFor(IODIR value) (claimed when `acquire`), keeps it and calls open (port, its
    /// function). KVAPI_E_IN_USE unless the set is empty; the first failure clears the set.
    KVAPI_RESULT OpenPorts(const std::vector<int>& list, const std::function<int(int)>& afIdFor, bool acquire,
                           const std::function<KVAPI_RESULT(int, KvAf&)>& open);
    /// Releases the claimed functions and forgets the ports; for Clear, after the blocks
    /// are idle.
    void ForgetPorts();
    /// No ports, functions or items kept.
    virtual bool Empty() const { return m_ports.empty() && m_afs.empty() && m_ioDirs.empty(); }

    Device* m_device;

private:
    std::vector<int> m_ports;
    std::map<int, std::unique_ptr<KvAf>> m_afs;
    std::map<int, IoConfigRecord> m_ioDirs;
    bool m_acquired = false;
};

} // namespace Kvapi
