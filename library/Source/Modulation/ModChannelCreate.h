// Creation functions of the modulation channels, for the channel factory.
#pragma once

namespace Kvapi {

class OutpChannel;

/// A modulator output channel for the zero-based port; null when out of memory.
OutpChannel* CreateModOutpChannel(int port);
/// A phase-noise channel for the zero-based port; null when out of memory.
OutpChannel* CreatePhaseNoiseChannel(int port);

} // namespace Kvapi
