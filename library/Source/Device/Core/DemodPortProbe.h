// Which data path serves a demodulator port of a device with a function-block core, and
// whether the blocks behind it are free, told without attaching; and one service
// attribute of a port read without a channel.
#pragma once

#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class Device;

/// The data types a port's receive path can be built from: 2 layer-3 frames, 1 I/Q
/// samples, 6 transport packets, 3 packet stream.
enum DemodDataType : int { kDemodDataIq = 1, kDemodDataL3 = 2, kDemodDataPs = 3, kDemodDataTrp = 6 };

/// One entry from the port's capabilities ("L3MODE" 2, "RX_IQ" 1, "TRPMODE" 6, else 0);
/// empty for invalid arguments.
std::vector<int> GetDefaultDemodDataTypes(Device* device, int port);
/// The data type that decides the port's channel: the first of 2, 1, 6, 3 found anywhere in
/// the port's list (the default list when it is empty or starts with 0); 0 for none or
/// invalid arguments.
int ChooseDemodDataType(Device* device, int port);
/// Exclusive-access query of one hardware function of the port; acquires nothing.
KVAPI_RESULT ProbeAf(Device* device, int port, int afId);
/// The DMA and I/Q functions of an I/Q port, queried as ProbeAf does.
KVAPI_RESULT ProbeIqPort(Device* device, int port);
/// Whether the function blocks behind the port are free; KVAPI_E_NO_SUCH_INPUT when no
/// data type fits.
KVAPI_RESULT ProbeDemodPort_Bb2(Device* device, int port);

} // namespace Kvapi
