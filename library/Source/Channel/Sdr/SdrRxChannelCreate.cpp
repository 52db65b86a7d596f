/*
 * Decides whether a port can serve as an SDR receiver, then makes a channel and attaches or probes
 * it. The overload taking a device validates the port and hands its capabilities and a direction
 * reader to the other overload, which does the work without reading the device itself.
 * MakeSdrRxChannel picks the source of the channel: the factory if set, then the installed
 * creator, then the pending receiver. These two settings are shared by the whole process, the
 * factory under a mutex and the creator as an atomic.
 */
#include "Channel/Sdr/SdrRxChannelCreate.h"

#include <atomic>
#include <mutex>

#include "Bb2/KvBb2Device.h"

namespace Kvapi {

namespace {

// Stands in for the SDR receive channel of the demodulator channels until they are built.
class PendingSdrRxChannel : public IInpChannel2
{
public:
    KvCaps GetCaps() override { return {}; }
    KVAPI_RESULT CheckReadSize(const void*, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT ClearFifo() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT ClearFlags(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KvBb2Device* GetDevice() override { return nullptr; }
    bool IsExclusive() override { return false; }
    KVAPI_RESULT GetFifoLoad(int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetFlags(int*, int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetIoConfig(IoConfigRecord*, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetMaxFifoSize(int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetRxControl(int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetRxMode(int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetStatus(int*, int*, int*, int*, int*, int*) override
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    KVAPI_RESULT GetTsRateBps(int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Attach(KvBb2Device*, int, bool) override { return KVAPI_E_NOT_IMPLEMENTED; }
    // Nothing is ever attached here that could be removed, so this check succeeds where the other
    // operations refuse.
    KVAPI_RESULT CheckNotRemoved() override { return KVAPI_OK; }
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Read(uint8_t*, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT ProbePort(KvBb2Device*, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Reset(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>&) override
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    KVAPI_RESULT SetRxControl(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT SetRxMode(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
};

// Guards g_Factory, since a std::function can't be replaced atomically while another thread calls
// it.
std::mutex g_SdrRxFactoryLock;
SdrRxChannelFactory g_Factory;
// Constant-initialised, so an installer running before this unit's initialisers is kept.
std::atomic<SdrRxChannelCreator> g_Creator{nullptr};

// The factory runs with the lock held, so it must not call SetSdrRxChannelFactory. A null from the
// factory or creator is passed on, with no fallback to the next source.
std::unique_ptr<IInpChannel2> MakeSdrRxChannel()
{
    std::lock_guard<std::mutex> lock(g_SdrRxFactoryLock);
    if (g_Factory)
        return g_Factory();
    if (const SdrRxChannelCreator creator = g_Creator.load())
        return creator();
    return std::make_unique<PendingSdrRxChannel>();
}

} // namespace

void SetSdrRxChannelFactory(SdrRxChannelFactory factory)
{
    std::lock_guard<std::mutex> lock(g_SdrRxFactoryLock);
    g_Factory = std::move(factory);
}

SdrRxChannelCreator InstallSdrRxChannelCreator(SdrRxChannelCreator creator)
{
    // Returning the former creator lets a caller put it back later.
    return g_Creator.exchange(creator);
}

KVAPI_RESULT CreateSdrRxChannel(KvBb2Device* device, int port, const KvCaps& caps,
                                const std::function<KVAPI_RESULT(IoConfigRecord&)>& readIoConfig,
                                bool exclusive, bool probeOnly,
                                std::unique_ptr<IInpChannel2>* channel)
{
    // Tested before the other capabilities, so a shared request on an IP port gets this error
    // whatever else the port lacks.
    if (!exclusive && caps.Has(CAP_IP))
        return KVAPI_E_EXCL_MANDATORY;
    if (!caps.Has(CAP_INPUT) && !caps.Has(CAP_IP))
        return KVAPI_E_NO_KV_INPUT;
    if (probeOnly) {
        if (caps.Has(CAP_IP))
            return KVAPI_OK;
        // Only a port that can be both input and output has a direction to look up. The probe
        // refuses it unless it is configured as input.
        if (caps.Has(CAP_INPUT) && caps.Has(CAP_OUTPUT)) {
            IoConfigRecord rec{port, IOCONFIG_IODIR, -1, -1, -1, -1};
            if (const KVAPI_RESULT r = readIoConfig(rec); KvapiFailed(r))
                return r;
            if (rec.m_Value != IOCONFIG_INPUT)
                return KVAPI_E_NO_KV_INPUT;
        }
    }
    if (!caps.Has(CAP_DEMOD))
        return KVAPI_E_NOT_SUPPORTED;
    *channel = MakeSdrRxChannel();
    if (*channel == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // A probe uses the new channel for this one call; it is discarded below even on success.
    const KVAPI_RESULT r = probeOnly ? (*channel)->ProbePort(device, port)
                                     : (*channel)->Attach(device, port, exclusive);
    if (probeOnly || KvapiFailed(r))
        channel->reset();
    return r;
}

KVAPI_RESULT CreateSdrRxChannel(KvBb2Device* device, int port, bool exclusive, bool probeOnly,
                                std::unique_ptr<IInpChannel2>* channel)
{
    if (device == nullptr || channel == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (port < 1 || port > device->NumPorts())
        return KVAPI_E_NO_SUCH_PORT;
    // Ports count from 1 but capabilities from 0: port 1 reads GetPortCaps(0), while the channel
    // still gets port 1.
    return CreateSdrRxChannel(
        device, port, device->GetPortCaps(port - 1),
        [device](IoConfigRecord& rec) { return device->GetIoConfig(rec); }, exclusive, probeOnly,
        channel);
}

} // namespace Kvapi
