// The modulator and phase-noise output channels, made by the channel factory below it: its creation
// function is put in place before main runs. So is the modulation side of the multi-PLP channel.
#include "Channel/Base/ChannelClassChoice.h"
#include "Modulation/ModChannelCreate.h"
#include "Modulation/MplpModulationProvider.h"

namespace Kvapi {

namespace {

const bool g_ModChannelsInPlace =
    (InstallModOutpChannelCreators(&CreateModOutpChannel, &CreatePhaseNoiseChannel), true);
const bool g_MplpModulationInPlace = (SetDefaultMplpModulation(SwMplpModulation()), true);

} // namespace

} // namespace Kvapi

// The link step asks for this name (library/CMakeLists.txt), so every program keeps it.
extern "C" {
extern const char kvapi_mod_channels_in_place[];
const char kvapi_mod_channels_in_place[] = "modulator channels";
}
