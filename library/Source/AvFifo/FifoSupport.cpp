/*
 * Attaches a FIFO to a port's network function and holds the usage checks and failure paths around
 * it. AttachPort fetches the pipe on which OpenPipe, AllocateShared and LinkFromCard then work, so
 * it has to succeed before a start. Failures while starting go through the virtual Stop before
 * they throw, so the derived FIFO undoes its partial start first.
 */
#include "AvFifo/FifoSupport.h"

#include "Device/Core/Device.h"
#include "KvDevice.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Network/KvPalPipe_Nw.h"

namespace Kvapi::AvFifo {

FifoCore::FifoCore(const char* name) : m_Name(name) {}

// Defined here because the header only forward-declares KvAf, and deleting m_Af needs the complete
// type.
FifoCore::~FifoCore() = default;

void FifoCore::RequireAttached() const
{
    if (!m_Attached)
        throw UsageError(std::string(m_Name) + " not attached");
}

void FifoCore::RequireStopped(const char* op)
{
    if (!m_Started)
        return;
    Stop();
    throw UsageError(std::string(op) + " not allowed: " + m_Name + " already started");
}

void FifoCore::ThrowNotConfigured() const
{
    throw UsageError(std::string("Configure the ") + m_Name + " before starting");
}

void FifoCore::AttachPort(KvDevice* device, int portIndex, int pipeSelection)
{
    const std::string op = std::string(m_Name) + "::Attach";
    // Checked before ReleasePort, so a bad device argument leaves an earlier attachment untouched.
    if (device == nullptr || !device->IsAttached())
        throw UsageError(op + ": Device object must be attached");
    ReleasePort();
    Device* impl = device->GetDevice();
    m_Af = std::make_unique<KvAf>();
    KVAPI_RESULT r = impl == nullptr ? KVAPI_E_NOT_SUPPORTED
                                     : m_Af->Init(kNwAfIdAvFifo, "", impl->GetCoreProxy(), portIndex);
    if (r != KVAPI_OK) {
        ReleasePort();
        throw DriverError(op + ": Network subsystem error", r);
    }
    r = m_Af->GetPal("", &m_Pipe);
    if (r != KVAPI_OK) {
        ReleasePort();
        throw DriverError(op + ": KvPcie pipe proxy error", r);
    }
    // The network access object is the pipe's own view of the block.
    KvProxyNw* nw = nullptr;
    r = m_Af->GetPal("", &nw);
    // Success with a null object is reported as KVAPI_E_INTERNAL, so the exception does not carry
    // an OK code.
    if (r != KVAPI_OK || nw == nullptr) {
        ReleasePort();
        throw DriverError(op + ": KvPcie network proxy error", r == KVAPI_OK ? KVAPI_E_INTERNAL : r);
    }
    // Set after the last step that can fail; a failed attach leaves m_Attached false.
    m_Device = device;
    m_PortIndex = portIndex;
    m_PipeSelection = pipeSelection;
    m_Attached = true;
}

void FifoCore::ReleasePort()
{
    // Cleared before m_Af goes, since the pipe dies with it.
    m_Pipe = nullptr;
    m_Af.reset();
    m_Attached = false;
}

void FifoCore::SetMaxSize(int frames)
{
    RequireStopped("SetMaxSize()");
    m_Queue.SetMaxSize(frames);
}

int FifoCore::LinkFromCard() const
{
    if (m_Pipe == nullptr)
        return kLinkNoCable;
    bool flag = false;
    int state = 0;
    constexpr int kCardLinkDown = 6;
    // A failed query counts as no cable too.
    if (m_Pipe->GetLinkStatus(&flag, &state) != KVAPI_OK || state == kCardLinkDown)
        return kLinkNoCable;
    return kLinkUp;
}

void FifoCore::StopAndThrow(const std::string& text, KVAPI_RESULT r)
{
    Stop();
    throw DriverError(text, r);
}

void FifoCore::OpenPipe(int type, int kind)
{
    const KVAPI_RESULT r = m_Pipe->OpenPipe(type, unsigned(kind));
    if (r == KVAPI_OK)
        return;
    Stop();
    if (r == KVAPI_E_IN_USE)
        throw HardwarePipeUnavailable("The requested hardware pipe is not available");
    throw DriverError("KvPcie: Attaching to pipe failed", r);
}

void FifoCore::AllocateShared(int defaultSize)
{
    if (m_AutoSize) {
        // Stored again at each automatic start, so a changed interface default takes effect.
        m_SharedSize = defaultSize;
        if (m_SharedSize < 1) {
            Stop();
            throw UsageError("Shared buffer size is not configured");
        }
    }
    int granted = 0;
    if (const KVAPI_RESULT r = m_Pipe->AllocateBuffer(m_SharedSize, &granted); r != KVAPI_OK)
        StopAndThrow("KvPcie: Allocating shared buffer between AvFifo API and driver failed", r);
}

} // namespace Kvapi::AvFifo
