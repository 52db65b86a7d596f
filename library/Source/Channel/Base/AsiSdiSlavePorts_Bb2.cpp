/*
 * Holds the bookkeeping common to slave-port sets: ports, their IODIR items, and one owned
 * application function per port. OpenPorts fills these and calls back into the derived class for
 * each port, while the derived Clear idles its blocks and ends with ForgetPorts. ApplyIoConfig
 * goes through the derived WriteIoConfig, which can use WriteToSlaves to adapt the item to each
 * port.
 */
#include "Channel/Base/AsiSdiSlavePorts_Bb2.h"

#include "Device/Core/Device.h"
#include "Proxy/Af/KvAf.h"

namespace Kvapi {

AsiSdiSlavePorts_Bb2::AsiSdiSlavePorts_Bb2(Device* device) : m_device(device)
{
    if (m_device != nullptr)
        m_device->AddRef();
}

AsiSdiSlavePorts_Bb2::~AsiSdiSlavePorts_Bb2()
{
    ForgetPorts();
    if (m_device != nullptr)
        m_device->Release();
}

IoConfigRecord AsiSdiSlavePorts_Bb2::IoDir(int port)
{
    // The lookup stores what it returns, so asking about an unread port adds an entry that Empty
    // counts until ForgetPorts runs.
    return m_ioDirs.try_emplace(port, IoConfigRecord{port, -1, -1, -1, -1, -1}).first->second;
}

KVAPI_RESULT AsiSdiSlavePorts_Bb2::WriteToSlaves(Device* device, const std::vector<int>& list,
                                                 const IoConfigRecord& rec, const Substitute& substitute)
{
    if (list.empty())
        return KVAPI_OK;
    if (device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    std::vector<IoConfigRecord> records;
    for (int p : list) {
        IoConfigRecord item{p, rec.m_Group, rec.m_Value, rec.m_SubValue, rec.m_ParXtra0, rec.m_ParXtra1};
        // Records carry 1-based ports but device queries count from 0: port 3 is looked up as 2.
        substitute(device->GetPortCaps(p - 1), item);
        records.push_back(item);
    }
    return device->SetIoConfig(records.data(), static_cast<int>(records.size()));
}

KVAPI_RESULT AsiSdiSlavePorts_Bb2::ApplyIoConfig(const IoConfigRecord& rec)
{
    if (auto r = WriteIoConfig(rec); r != KVAPI_OK)
        return r;
    if (rec.m_Group != IOCONFIG_IODIR)
        return KVAPI_OK;
    // The value is read back, not copied from rec, because a port may have been given a
    // substitute.
    for (int p : m_ports) {
        IoConfigRecord d{p, IOCONFIG_IODIR, -1, -1, -1, -1};
        if (auto r = m_device->GetIoConfig(p - 1, IOCONFIG_IODIR, &d.m_Value, &d.m_SubValue, &d.m_ParXtra0,
                                           &d.m_ParXtra1);
            r != KVAPI_OK)
            return r;
        m_ioDirs[p] = d;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AsiSdiSlavePorts_Bb2::OpenPorts(const std::vector<int>& list, const std::function<int(int)>& afIdFor,
                                             bool acquire, const std::function<KVAPI_RESULT(int, KvAf&)>& open)
{
    if (!Empty())
        return KVAPI_E_IN_USE;
    if (m_device == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    m_ports = list;
    // Set before the loop so that a failure halfway still releases the functions claimed so far.
    m_acquired = acquire;
    for (int p : m_ports) {
        int value = -1, subValue = -1;
        KVAPI_RESULT r = m_device->GetIoConfigSub(p - 1, IOCONFIG_IODIR, &value, &subValue);
        if (r == KVAPI_OK) {
            m_ioDirs[p] = IoConfigRecord{p, IOCONFIG_IODIR, value, subValue, -1, -1};
            auto af = std::make_unique<KvAf>();
            r = af->InitUnnamed(afIdFor(value), m_device->GetCoreProxy(), p - 1);
            if (r == KVAPI_OK && acquire)
                r = af->ExclusiveAccess(1);
            // Kept only once claimed, so that clearing releases only what was taken.
            if (r == KVAPI_OK)
                r = open(p, *m_afs.emplace(p, std::move(af)).first->second);
        }
        if (r != KVAPI_OK) {
            // Virtual: the derived class idles its blocks before the functions go.
            Clear();
            return r;
        }
    }
    return KVAPI_OK;
}

void AsiSdiSlavePorts_Bb2::ForgetPorts()
{
    if (m_acquired) {
        // Gives up the claim made in OpenPorts, while the function objects still exist.
        for (auto& [port, af] : m_afs)
            af->ExclusiveAccess(2);
    }
    m_afs.clear();
    m_ports.clear();
    m_ioDirs.clear();
    m_acquired = false;
}

} // namespace Kvapi
