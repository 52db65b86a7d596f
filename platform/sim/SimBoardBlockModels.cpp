// What the SDI receive, board-control, peripheral, model-specific and satellite receiver
// blocks keep: each setter's value reads back through its getter.
#include "sim/SimStateBlock.h"

namespace KvSim {

std::vector<SimBlockModel> SimBoardBlockModels()
{
    return {
        // SDI receive framer: configuration (three words, rate code, flag), mode.
        {56, 0xC024CD71, {{5, 1}, {6, 3}}},
        // SDI receive protocol stage: mode.
        {57, 0xC02CCD72, {{5, 2}}},
        // 12G-SDI demultiplexer: mode, demultiplexing code.
        {53, 0xC014CD91, {{2, 0}, {3, 1}}},
        // Quad-link mapping: the four link bytes.
        {66, 0xC014CD93, {{2, 0}}},
        // Data-path switch: mode.
        {67, 0xC018CD7A, {{5, 4}}},
        // Transport-stream receive formatter: mode, raw mode.
        {70, 0xC014CD7C, {{4, 0}, {5, 1}}},
        // Demodulator-chip interface: mode, {enable, value}.
        {62, 0xC018CD95, {{1, 0}, {3, 2}}},
        // RF attenuators: the three steps (the setter's padding byte falls off the reply).
        {72, 0xC014CDA9, {{1, 0}}},
        // DAC: five-word record, mode.
        {73, 0xC024CD7F, {{5, 1}, {6, 3}}},
        // ADC: mode.
        {74, 0xC014CD7E, {{1, 0}}},
        // Data-stream multiplexer: selection.
        {75, 0xC014CD86, {{1, 0}}},
        // I/Q capture: the value list (its count word lands on the reply's unused word).
        {77, 0xC014CD83, {{2, 1}}},
        // Power meter: {enable, exponent} of the averaging length.
        {78, 0xC018CD85, {{1, 0}}},
        // Satellite receiver front end: mode; symbol rate, whose request is {d, A, B} and
        // whose reply has d in word 0 and A in word 3; mode and value, sent in that order
        // and read back value first.
        {80,
         0xC01CCD81,
         {{6, 0},
          {8, 5, 0, 0, 0, 4},
          {8, 5, 0, 12, 4, 4},
          {14, 13, 0, 0, 4, 4},
          {14, 13, 0, 4, 0, 4}}},
        // Carrier-recovery demodulator: mode.
        {82, 0xC014CD80, {{4, 1}}},
    };
}

} // namespace KvSim
