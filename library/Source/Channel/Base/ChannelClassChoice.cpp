/*
 * Serves a port in two steps: a Choose function turns capabilities, core and category into a class
 * value, and a Create function turns that value into an object. Creation first asks the installed
 * factory and falls back to the library's own classes in MakeInp and MakeOutp when none is set.
 * The AV objects skip the first step and go straight to their Create functions. Factories sit
 * behind one lock and are copied out before use; the two creators for modulator and phase-noise
 * outputs are plain function pointers in atomics.
 */
#include "Channel/Base/ChannelClassChoice.h"

#include <mutex>

#include "Channel/Asi/AsiSdiInpChannel.h"
#include "Channel/Ip/IpOutpChannel.h"
#include "Channel/Ip/IpOutpChannel_Bb2.h"
#include "Channel/Probe/KvStProbeChannel_Bb2.h"
#include "Channel/Ts/MemlessTsInpChannel.h"
#include "Channel/Nic/NicInpChannel.h"
#include "Channel/Nic/NicOutpChannel.h"
#include "Channel/Base/PendingChannels.h"
#include "Channel/Sdi/AsiSdiOutpChannel.h"
#include "Channel/Sdi/AvInputStatus.h"
#include "Channel/Sdi/AvOutput.h"
#include "Channel/Sdi/FrmBufInpChannel.h"
#include "Channel/Sdi/FrmBufOutpChannel.h"
#include "Channel/Base/DemodInpChannel_Bb2.h"
#include "Channel/Demod/DemodInpChannel.h"
#include "Channel/Ts/SpiInpChannel.h"
#include "Channel/Ts/SpiOutpChannel.h"
#include "DeviceDescriptor.h"

namespace Kvapi {

namespace {

// Guards the four factories below: a std::function cannot be copied by one thread while another
// assigns it.
std::mutex g_FactoryLock;
InpChannelFactory g_InpFactory;
OutpChannelFactory g_OutpFactory;
AvInputStatusFactory g_AvInputFactory;
AvOutputFactory g_AvOutputFactory;
// Constant-initialised, so a creator stored by another source file's static initialiser before
// main is not overwritten when this file's own globals are set up.
std::atomic<OutpChannelCreator> g_ModOutpCreator{nullptr};
std::atomic<OutpChannelCreator> g_PhaseNoiseCreator{nullptr};

// The installed factory, or null; copied under the lock.
template <class F>
F Installed(const F& factory)
{
    // Returning a copy lets the caller run the factory without the lock: it may take long or
    // install another factory, and a replacement meanwhile does not destroy the one being run.
    std::lock_guard<std::mutex> hold(g_FactoryLock);
    return factory;
}

// Builds the library's own class for a value from ChooseInpChannelClass; None gives null. The
// device is needed for Demod_Bb2 alone, the other classes start from the port index.
std::unique_ptr<InpChannel> MakeInp(InpChannelClass kind, Device* device, int port)
{
    switch (kind) {
    case InpChannelClass::FrmBuf: return std::make_unique<FrmBufInpChannel>(port);
    case InpChannelClass::AsiSdi: return std::make_unique<AsiSdiInpChannel>(port);
    case InpChannelClass::AsiSdi_Bb2: return std::make_unique<AsiSdiInpChannel_Bb2>(port);
    case InpChannelClass::StProbe_Bb2: return std::make_unique<KvStProbeChannel_Bb2>(port);
    case InpChannelClass::Spi: return std::make_unique<SpiInpChannel>(port);
    case InpChannelClass::Nic: return std::make_unique<NicInpChannel>(port);
    case InpChannelClass::Ip: return std::make_unique<IpInpChannel>(port);
    // The creation function returns a raw pointer, which the unique_ptr takes over here.
    case InpChannelClass::Ip_Bb2: return std::unique_ptr<InpChannel>(CreateIpInpChannel_Bb2(port));
    case InpChannelClass::Demod: return std::make_unique<DemodInpChannel>(port);
    case InpChannelClass::Demod_Bb2:
        return std::unique_ptr<InpChannel>(CreateDemodInpChannel_Bb2(device, port));
    case InpChannelClass::Memless: return std::make_unique<MemlessTsInpChannel>(port);
    case InpChannelClass::None: break;
    }
    return nullptr;
}

// The detaching flag goes on to AsiSdi_Bb2, Ip_Bb2 and Ip; the other classes are built without it.
// Null comes back for None and for a class whose creator is not installed or itself returns null.
std::unique_ptr<OutpChannel> MakeOutp(OutpChannelClass kind, int port,
                                      const std::atomic<bool>* detaching)
{
    switch (kind) {
    case OutpChannelClass::FrmBuf: return std::make_unique<FrmBufOutpChannel>(port);
    case OutpChannelClass::AsiSdi: return std::make_unique<AsiSdiOutpChannel>(port);
    case OutpChannelClass::AsiSdi_Bb2: return std::make_unique<AsiSdiOutpChannel_Bb2>(port, detaching);
    case OutpChannelClass::Spi: return std::make_unique<SpiOutpChannel>(port);
    case OutpChannelClass::Nic: return std::make_unique<NicOutpChannel>(port);
    case OutpChannelClass::Ip_Bb2: return std::make_unique<IpOutpChannel_Bb2>(port, detaching);
    case OutpChannelClass::Ip: return std::make_unique<IpOutpChannel>(port, detaching);
    case OutpChannelClass::Mod: {
        // Loaded once, so that the pointer tested is also the pointer called.
        const OutpChannelCreator create = g_ModOutpCreator.load();
        return std::unique_ptr<OutpChannel>(create != nullptr ? create(port) : nullptr);
    }
    case OutpChannelClass::PhaseNoise: {
        const OutpChannelCreator create = g_PhaseNoiseCreator.load();
        return std::unique_ptr<OutpChannel>(create != nullptr ? create(port) : nullptr);
    }
    case OutpChannelClass::None: break;
    }
    return nullptr;
}

} // namespace

// The order of the tests is the priority: a port with both CAP_MATRIX and CAP_ASI gets FrmBuf,
// with or without a core. Moving a row changes the class of ports that have several capabilities.
InpChannelClass ChooseInpChannelClass(const KvCaps& caps, bool core, int category)
{
    if (caps.Has(CAP_MATRIX))
        return InpChannelClass::FrmBuf;
    if (caps.Has(CAP_ASI))
        return core ? InpChannelClass::AsiSdi_Bb2 : InpChannelClass::AsiSdi;
    // Without a core this row does not match and the search goes on, so a port that also has
    // CAP_SPI gets Spi.
    if (caps.Has(CAP_VORLEXST) && core)
        return InpChannelClass::StProbe_Bb2;
    if (caps.Has(CAP_SPI))
        return InpChannelClass::Spi;
    if (caps.Has(CAP_IP)) {
        // Looked at before the core, so a local network port gets Nic even on a device that has
        // one.
        if (category == KV_CAT_LOCAL_NW)
            return InpChannelClass::Nic;
        return core ? InpChannelClass::Ip_Bb2 : InpChannelClass::Ip;
    }
    if (caps.Has(CAP_DEMOD))
        return core ? InpChannelClass::Demod_Bb2 : InpChannelClass::Demod;
    // Reached only without CAP_DEMOD; the core makes no difference here, unlike in the row above.
    if (caps.Has(CAP_IFADC))
        return InpChannelClass::Demod;
    if (caps.Has(CAP_AVENC))
        return InpChannelClass::Memless;
    return InpChannelClass::None;
}

// Same first-match rule as for inputs, with rows of its own at the end: a port with both CAP_MOD
// and CAP_PHASENOISE gets Mod. The choice does not look at whether a creator is installed; that
// shows only when the channel is created.
OutpChannelClass ChooseOutpChannelClass(const KvCaps& caps, bool core, int category)
{
    if (caps.Has(CAP_MATRIX))
        return OutpChannelClass::FrmBuf;
    if (caps.Has(CAP_ASI))
        return core ? OutpChannelClass::AsiSdi_Bb2 : OutpChannelClass::AsiSdi;
    if (caps.Has(CAP_SPI))
        return OutpChannelClass::Spi;
    if (caps.Has(CAP_IP)) {
        if (category == KV_CAT_LOCAL_NW)
            return OutpChannelClass::Nic;
        return core ? OutpChannelClass::Ip_Bb2 : OutpChannelClass::Ip;
    }
    if (caps.Has(CAP_MOD))
        return OutpChannelClass::Mod;
    if (caps.Has(CAP_PHASENOISE))
        return OutpChannelClass::PhaseNoise;
    return OutpChannelClass::None;
}

void InstallModOutpChannelCreators(OutpChannelCreator mod, OutpChannelCreator phaseNoise)
{
    g_ModOutpCreator.store(mod);
    g_PhaseNoiseCreator.store(phaseNoise);
}

// A creation already under way keeps the copy it took, so the new factory counts from the next
// one.
void SetInpChannelFactory(InpChannelFactory factory)
{
    std::lock_guard<std::mutex> hold(g_FactoryLock);
    g_InpFactory = std::move(factory);
}

void SetOutpChannelFactory(OutpChannelFactory factory)
{
    std::lock_guard<std::mutex> hold(g_FactoryLock);
    g_OutpFactory = std::move(factory);
}

void SetAvInputStatusFactory(AvInputStatusFactory factory)
{
    std::lock_guard<std::mutex> hold(g_FactoryLock);
    g_AvInputFactory = std::move(factory);
}

void SetAvOutputFactory(AvOutputFactory factory)
{
    std::lock_guard<std::mutex> hold(g_FactoryLock);
    g_AvOutputFactory = std::move(factory);
}

std::unique_ptr<InpChannel> CreateInpChannel(InpChannelClass kind, Device* device, int port)
{
    // An installed factory replaces MakeInp altogether: if it returns null, that null is the
    // result and the library's class is not tried.
    const InpChannelFactory factory = Installed(g_InpFactory);
    return factory ? factory(kind, device, port) : MakeInp(kind, device, port);
}

std::unique_ptr<OutpChannel> CreateOutpChannel(OutpChannelClass kind, Device* device, int port,
                                               const std::atomic<bool>* detaching)
{
    // The device reaches an installed factory only; MakeOutp does without it.
    const OutpChannelFactory factory = Installed(g_OutpFactory);
    return factory ? factory(kind, device, port, detaching) : MakeOutp(kind, port, detaching);
}

std::unique_ptr<AvInputStatus> CreateAvInputStatus(bool core, int port)
{
    // A factory is told whether there is a core and decides for itself; otherwise the core selects
    // the proxy class and its absence the HAL class.
    if (const AvInputStatusFactory factory = Installed(g_AvInputFactory))
        return factory(core, port);
    if (core)
        return std::make_unique<AvInputStatusProxy>(port);
    return std::make_unique<AvInputStatusHal>(port);
}

std::unique_ptr<AvOutput> CreateAvOutput(int port)
{
    if (const AvOutputFactory factory = Installed(g_AvOutputFactory))
        return factory(port);
    return std::make_unique<AvOutput>(port);
}

} // namespace Kvapi
