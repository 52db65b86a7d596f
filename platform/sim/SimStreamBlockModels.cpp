// What the stream-interface, data-path, network, board-service and SDI transmit blocks
// keep: each setter's value reads back through its getter.
#include "sim/SimStateBlock.h"

namespace KvSim {

std::vector<SimBlockModel> SimStreamBlockModels()
{
    return {
        // ASI receiver: mode, raw mode, polarity control.
        {9, 0xC014CD63, {{7, 0}, {8, 1}, {9, 2}}, {}},
    };
}

} // namespace KvSim
