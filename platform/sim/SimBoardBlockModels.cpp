// What the SDI receive, board-control, peripheral, model-specific and satellite receiver
// blocks keep: each setter's value reads back through its getter.
#include "sim/SimStateBlock.h"

namespace KvSim {

using Kvapi::KvProxyType;
using namespace KvWire::FbCmd;

std::vector<SimBlockModel> SimBoardBlockModels()
{
    return {
        // SDI receive framer: configuration (three words, rate code, flag), mode.
        {KvProxyType::SDIRXF,
         {{.m_set = SDIRXF::SetConfig, .m_get = SDIRXF::GetConfig},
          {.m_set = SDIRXF::SetOperationalMode, .m_get = SDIRXF::GetOperationalMode}}},
        // SDI receive protocol stage: mode.
        {KvProxyType::SDIRXP, {{.m_set = SDIRXP::SetOperationalMode, .m_get = SDIRXP::GetOperationalMode}}},
        // 12G-SDI demultiplexer: mode, demultiplexing code.
        {KvProxyType::SDIDMX12G,
         {{.m_set = SDIDMX12G::SetOperationalMode, .m_get = SDIDMX12G::GetOperationalMode},
          {.m_set = SDIDMX12G::SetMode, .m_get = SDIDMX12G::GetMode}}},
        // Quad-link mapping: the four link bytes.
        {KvProxyType::ST425LR, {{.m_set = ST425LR::SetMapping, .m_get = ST425LR::GetMapping}}},
        // Data-path switch: mode.
        {KvProxyType::SWITCH, {{.m_set = SWITCH::SetOperationalMode, .m_get = SWITCH::GetOperationalMode}}},
        // Transport-stream receive formatter: mode, raw mode.
        {KvProxyType::TSRXFMT,
         {{.m_set = TSRXFMT::SetOperationalMode, .m_get = TSRXFMT::GetOperationalMode},
          {.m_set = TSRXFMT::SetRawMode, .m_get = TSRXFMT::GetRawMode}}},
        // Demodulator-chip interface: mode, {enable, value}.
        {KvProxyType::SI2166ITF,
         {{.m_set = SI2166ITF::SetOperationalMode, .m_get = SI2166ITF::GetOperationalMode},
          {.m_set = SI2166ITF::SetEnable, .m_get = SI2166ITF::GetConfig}}},
        // RF attenuators: the three steps (the setter's padding byte falls off the reply).
        {KvProxyType::ATTNCTRL_5807,
         {{.m_set = ATTNCTRL_5807::SetAttenuators, .m_get = ATTNCTRL_5807::GetAttenuators}}},
        // DAC: five-word record, mode.
        {KvProxyType::AD5320_5923,
         {{.m_set = AD5320_5923::SetParams5, .m_get = AD5320_5923::GetParams1},
          {.m_set = AD5320_5923::SetOperationalMode, .m_get = AD5320_5923::GetOperationalMode}}},
        // ADC: mode.
        {KvProxyType::ADS4246_5923,
         {{.m_set = ADS4246_5923::SetOperationalMode, .m_get = ADS4246_5923::GetOperationalMode}}},
        // Data-stream multiplexer: selection.
        {KvProxyType::DATASTMUX_5923,
         {{.m_set = DATASTMUX_5923::SetSelection, .m_get = DATASTMUX_5923::GetSelection}}},
        // I/Q capture: the value list (its count word lands on the reply's unused word).
        {KvProxyType::IQCGRAB_5923, {{.m_set = IQCGRAB_5923::SetValues, .m_get = IQCGRAB_5923::GetValues}}},
        // Power meter: {enable, exponent} of the averaging length.
        {KvProxyType::IQPWR_5923,
         {{.m_set = IQPWR_5923::SetAvgLength, .m_get = IQPWR_5923::GetAvgLength}}},
        // Satellite receiver front end: mode; symbol rate, whose request is {d, A, B} and
        // whose reply has d in word 0 and A in word 3; mode and value, sent in that order
        // and read back value first.
        {KvProxyType::LNBH25_5923,
         {{.m_set = LNBH25_5923::SetOperationalMode, .m_get = LNBH25_5923::GetOperationalMode},
          {.m_set = LNBH25_5923::SetSymbolRate, .m_get = LNBH25_5923::GetSymbolRate, .m_valueBytes = 4},
          {.m_set = LNBH25_5923::SetSymbolRate,
           .m_get = LNBH25_5923::GetSymbolRate,
           .m_replyOffset = 12,
           .m_valueOffset = 4,
           .m_valueBytes = 4},
          {.m_set = LNBH25_5923::SetParams14,
           .m_get = LNBH25_5923::GetParams13,
           .m_valueOffset = 4,
           .m_valueBytes = 4},
          {.m_set = LNBH25_5923::SetParams14,
           .m_get = LNBH25_5923::GetParams13,
           .m_replyOffset = 4,
           .m_valueBytes = 4}}},
        // Carrier-recovery demodulator: mode.
        {KvProxyType::S2CRDEMOD_5923,
         {{.m_set = S2CRDEMOD_5923::SetOperationalMode, .m_get = S2CRDEMOD_5923::GetOperationalMode}}},
    };
}

} // namespace KvSim
