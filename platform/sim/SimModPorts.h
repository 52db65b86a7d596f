// Modulator ports of described cards (kind=mod): the 5807 and the 5062 sub-type 2 on pcie,
// the classic 5062 and 5394 on kva, the 742 on usb. Each port carries what the library's
// modulator channel reads of a real card (capabilities, IO configuration, modulator
// properties and blocks) and sends what the card transmits to an I/Q file (iq=<file>).
#pragma once

#include <string>

#include "sim/SimHostDescription.h"

namespace KvSim {

class SimKvaCard;

bool BuildPcieModPort(SimPortBuild& build, std::string* error);
bool BuildKvaModPort(SimPortBuild& build, std::string* error);
bool BuildUsbModPort(SimPortBuild& build, std::string* error);

/// A classic card's modulator port as the kva modports= key makes it: properties,
/// capabilities, IO configuration and a transmit FIFO that holds while the port does not
/// send; what it sends is dropped. A kind=mod port line adds its keys to it.
void SimAddKvaModPort(SimKvaCard& card, int type, int port);

} // namespace KvSim
