/*
 * Chooses and creates the matrix back end that fits a port's devices. Both the creation and the
 * later check first require all entries to be of one kind, after which the first entry speaks for
 * the port. The factory is shared by the whole process and is accessed under one lock.
 */
#include "Matrix/MxBackEnd.h"

#include <mutex>

#include "Device/Core/Device.h"
#include "Matrix/MxPortData.h"
#include "Matrix/MxProcessImpl.h"
#include "Matrix/MxProcessMemless.h"

namespace Kvapi {

namespace {

std::mutex& BackEndFactoryLock()
{
    // Built on first use, so it is ready even when called during static initialisation.
    static std::mutex lock;
    return lock;
}

// The back ends built in: the pipeline for function-block devices and the frame engine
// for cards with frame memory.
MxBackEndFactory BuiltInFactory()
{
    MxBackEndFactory f;
    f.m_Create = [](bool memless) -> std::unique_ptr<IMxProcess> {
        if (memless)
            return std::make_unique<MxProcessMemless>();
        return std::make_unique<Hlm1_0::MxProcessImpl>();
    };
    f.m_IsMemless = [](const IMxProcess& p) { return dynamic_cast<const MxProcessMemless*>(&p) != nullptr; };
    return f;
}

MxBackEndFactory& BackEndFactory()
{
    static MxBackEndFactory factory = BuiltInFactory();
    return factory;
}

bool PortUsesFunctionBlocks(const MxPhysPort& entry)
{
    // An entry without a device counts as not using function blocks.
    return entry.m_Device && entry.m_Device->UsesFunctionBlocks();
}

// All entries answer as the first; false without entries.
bool PortKindIsUniform(const MxPortData& port)
{
    if (port.m_Ports.empty())
        return false;
    const bool first = PortUsesFunctionBlocks(port.m_Ports[0]);
    for (const MxPhysPort& entry : port.m_Ports)
        if (PortUsesFunctionBlocks(entry) != first)
            return false;
    return true;
}

} // namespace

void SetMxBackEndFactory(MxBackEndFactory factory)
{
    std::lock_guard guard(BackEndFactoryLock());
    // Only m_Create decides. A factory that has it but lacks m_IsMemless is accepted, and
    // IsMxBackEndOfPorts then answers false.
    BackEndFactory() = factory.m_Create ? std::move(factory) : BuiltInFactory();
}

KVAPI_RESULT CreateMxBackEnd(const MxPortData& port, std::unique_ptr<IMxProcess>& backEnd)
{
    // The old back end is destroyed before anything is checked, so the caller holds none after a
    // failure.
    backEnd.reset();
    if (!PortKindIsUniform(port))
        return KVAPI_E_INVALID_PORT;
    MxBackEndFactory factory;
    {
        std::lock_guard guard(BackEndFactoryLock());
        // Copied under the lock but called outside it: the mutex is not recursive, so a factory
        // function that came back to SetMxBackEndFactory would otherwise deadlock.
        factory = BackEndFactory();
    }
    backEnd = factory.m_Create(PortUsesFunctionBlocks(port.m_Ports[0]));
    return backEnd ? KVAPI_OK : KVAPI_E_NOT_IMPLEMENTED;
}

bool IsMxBackEndOfPorts(const IMxProcess& backEnd, const MxPortData& port)
{
    if (!PortKindIsUniform(port))
        return false;
    std::function<bool(const IMxProcess&)> isMemless;
    {
        std::lock_guard guard(BackEndFactoryLock());
        isMemless = BackEndFactory().m_IsMemless;
    }
    if (!isMemless)
        return false;
    return isMemless(backEnd) == PortUsesFunctionBlocks(port.m_Ports[0]);
}

} // namespace Kvapi
