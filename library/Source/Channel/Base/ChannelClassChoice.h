// Which implementation serves a port, for the public input and output channels: the first
// matching row over the port's capabilities, whether the device has a function-block core,
// and the device category. The public channels and AV objects create their implementations
// through factories here, which tests replace with recording doubles.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "KvCaps.h"

namespace Kvapi {

class AvOutput;
class Device;
class AvInputStatus;
class InpChannel;
class OutpChannel;

enum class InpChannelClass {
    None,
    FrmBuf,
    AsiSdi,
    AsiSdi_Bb2,
    StProbe_Bb2,
    Spi,
    Nic,
    Ip,
    Ip_Bb2,
    Demod,
    Demod_Bb2,
    Memless,
};

enum class OutpChannelClass {
    None,
    FrmBuf,
    AsiSdi,
    AsiSdi_Bb2,
    Spi,
    Nic,
    Ip_Bb2,
    Ip,
    Mod,
    PhaseNoise,
};

InpChannelClass ChooseInpChannelClass(const KvCaps& caps, bool core, int category);
OutpChannelClass ChooseOutpChannelClass(const KvCaps& caps, bool core, int category);

/// Class, device and port index; the result may be null (the port cannot be served).
using InpChannelFactory =
    std::function<std::unique_ptr<InpChannel>(InpChannelClass, Device*, int)>;
/// Class, device, port index and the public channel's detaching flag.
using OutpChannelFactory =
    std::function<std::unique_ptr<OutpChannel>(OutpChannelClass, Device*, int, const std::atomic<bool>*)>;

/// The modulator and phase-noise output channels live above this role; their role puts
/// their creation functions here before main runs. Without them such ports cannot be served.
using OutpChannelCreator = OutpChannel* (*)(int port);
void InstallModOutpChannelCreators(OutpChannelCreator mod, OutpChannelCreator phaseNoise);

/// Null restores the library's own classes.
void SetInpChannelFactory(InpChannelFactory factory);
void SetOutpChannelFactory(OutpChannelFactory factory);

std::unique_ptr<InpChannel> CreateInpChannel(InpChannelClass kind, Device* device, int port);
std::unique_ptr<OutpChannel> CreateOutpChannel(OutpChannelClass kind, Device* device, int port,
                                               const std::atomic<bool>* detaching);

/// The AV back ends: the status of an input (over the core or the HAL) and an HDMI output.
using AvInputStatusFactory = std::function<std::unique_ptr<AvInputStatus>(bool, int)>;
using AvOutputFactory = std::function<std::unique_ptr<AvOutput>(int)>;
void SetAvInputStatusFactory(AvInputStatusFactory factory);
void SetAvOutputFactory(AvOutputFactory factory);
std::unique_ptr<AvInputStatus> CreateAvInputStatus(bool core, int port);
std::unique_ptr<AvOutput> CreateAvOutput(int port);

} // namespace Kvapi
