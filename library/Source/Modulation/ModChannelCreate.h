// Creation functions of the modulation channels, for the channel factory.
#pragma once

namespace Kvapi {

class OutpChannel;

/// A modulator output channel for the zero-based port; null when out of memory.
OutpChannel* CreateModOutpChannel(int port);

} // namespace Kvapi
