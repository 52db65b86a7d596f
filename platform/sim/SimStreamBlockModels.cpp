// What the stream-interface, data-path, network, board-service and SDI transmit blocks
// keep: each setter's value reads back through its getter.
#include "sim/SimStateBlock.h"

namespace KvSim {

namespace {

// Blocks whose only kept state is the operational mode.
SimBlockModel ModeOnly(int32_t type, uint32_t code, int32_t set, int32_t get)
{
    return {type, code, {{set, get}}};
}

// Width of the name field that leads both requests of a named IO value.
constexpr uint32_t kGpioNameField = 36;

} // namespace

std::vector<SimBlockModel> SimStreamBlockModels()
{
    return {
        // ASI receiver: mode, raw mode, polarity control.
        {9, 0xC014CD63, {{7, 0}, {8, 1}, {9, 2}}},
        ModeOnly(10, 0xC014CD64, 3, 1),  // ASI transmitter
        ModeOnly(11, 0xC014CD65, 1, 0),  // ASI transmit serialiser
        ModeOnly(29, 0xC014CDB0, 1, 0),  // parallel stream input
        ModeOnly(30, 0xC014CD9E, 1, 0),  // serial stream input

        ModeOnly(17, 0xC020CD8B, 11, 4),  // constant-data sink
        ModeOnly(18, 0xC020CD8C, 8, 2),   // constant-data source
        ModeOnly(8, 0xC014CDB7, 1, 0),    // DAC interface
        ModeOnly(20, 0xC014CDAF, 1, 0),   // converter data path
        ModeOnly(21, 0xC014CDA2, 1, 0),   // converter data path

        // Named IO: one value per name; the name field is the key.
        {26, 0xC038CDBA, {{1, 0, kGpioNameField}}},

        ModeOnly(58, 0xC018CD73, 3, 1),  // SDI transmit framer
        // SDI transmit protocol stage: the three flags, the mode.
        {59, 0xC01CCD74, {{5, 1}, {6, 3}}},
        // SDI transmit physical layer: the mode, the rate code with its flag.
        {52, 0xC01CCD75, {{4, 0}, {5, 1}}},
        ModeOnly(54, 0xC014CD92, 2, 0),  // 12G-SDI multiplexer
        ModeOnly(51, 0xC014CD94, 2, 0),  // 12G-to-3G converter
    };
}

} // namespace KvSim
