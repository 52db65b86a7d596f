// What the stream-interface, data-path, network, board-service and SDI transmit blocks
// keep: each setter's value reads back through its getter.
#include "sim/SimStateBlock.h"

namespace KvSim {

namespace {

using Kvapi::KvProxyType;
using namespace KvWire::FbCmd;

// Blocks whose only kept state is the operational mode.
SimBlockModel ModeOnly(KvProxyType type, int32_t set, int32_t get)
{
    return {type, {{.m_set = set, .m_get = get}}};
}

// Width of the name field that leads both requests of a named IO value.
constexpr uint32_t kGpioNameField = KvWire::FbCmd::GPIO::NameFieldSize;

} // namespace

std::vector<SimBlockModel> SimStreamBlockModels()
{
    return {
        // ASI receiver: mode, raw mode, polarity control.
        {KvProxyType::ASIRX,
         {{.m_set = ASIRX::SetOperationalMode, .m_get = ASIRX::GetOperationalMode},
          {.m_set = ASIRX::SetRawMode, .m_get = ASIRX::GetRawMode},
          {.m_set = ASIRX::SetPolarityCtrl, .m_get = ASIRX::GetPolarityCtrl}}},
        // ASI transmitter, ASI transmit serialiser, parallel and serial stream inputs.
        ModeOnly(KvProxyType::ASITXG, ASITXG::SetOperationalMode, ASITXG::GetOperationalMode),
        ModeOnly(KvProxyType::ASITXSER, ASITXSER::SetOperationalMode, ASITXSER::GetOperationalMode),
        ModeOnly(KvProxyType::IOPARIN, IOPARIN::SetOperationalMode, IOPARIN::GetOperationalMode),
        ModeOnly(KvProxyType::IOSERIN, IOSERIN::SetOperationalMode, IOSERIN::GetOperationalMode),

        // Constant-data sink and source, DAC interface, converter data paths.
        ModeOnly(KvProxyType::CONSTSINK, CONSTSINK::SetOperationalMode, CONSTSINK::GetOperationalMode),
        ModeOnly(KvProxyType::CONSTSOURCE, CONSTSOURCE::SetOperationalMode, CONSTSOURCE::GetOperationalMode),
        ModeOnly(KvProxyType::AD9789ITF, AD9789ITF::SetOperationalMode, AD9789ITF::GetOperationalMode),
        ModeOnly(KvProxyType::DATAC, DATAC::SetOperationalMode, DATAC::GetOperationalMode),
        ModeOnly(KvProxyType::DATACDC, DATACDC::SetOperationalMode, DATACDC::GetOperationalMode),
        // Receive IQ path: down-converter {bypass, ratio} and mode, spectrum inverter.
        {KvProxyType::IQDOWNSRC,
         {{.m_set = IQDOWNSRC::SetConfig, .m_get = IQDOWNSRC::GetConfig},
          {.m_set = IQDOWNSRC::SetOperationalMode, .m_get = IQDOWNSRC::GetOperationalMode}}},
        {KvProxyType::IQINV,
         {{.m_set = IQINV::SetInversion, .m_get = IQINV::GetInversion},
          {.m_set = IQINV::SetOperationalMode, .m_get = IQINV::GetOperationalMode}}},

        // Named IO: one value per name; the name field is the key.
        {KvProxyType::GPIO, {{.m_set = GPIO::SetValue, .m_get = GPIO::GetValue, .m_keyBytes = kGpioNameField}}},

        // SDI transmit framer: the mode.
        ModeOnly(KvProxyType::SDITXF, SDITXF::SetOperationalMode, SDITXF::GetOperationalMode),
        // SDI transmit protocol stage: the three flags, the mode.
        {KvProxyType::SDITXP,
         {{.m_set = SDITXP::SetFlags, .m_get = SDITXP::GetFlags},
          {.m_set = SDITXP::SetOperationalMode, .m_get = SDITXP::GetOperationalMode}}},
        // SDI transmit physical layer: the mode, the rate code with its flag.
        {KvProxyType::SDITXPHY,
         {{.m_set = SDITXPHY::SetOperationalMode, .m_get = SDITXPHY::GetOperationalMode},
          {.m_set = SDITXPHY::SetConfig, .m_get = SDITXPHY::GetConfig}}},
        // 12G-SDI multiplexer, 12G-to-3G converter.
        ModeOnly(KvProxyType::SDIMUX12G, SDIMUX12G::SetOperationalMode, SDIMUX12G::GetOperationalMode),
        ModeOnly(KvProxyType::S12GTO3G, S12GTO3G::SetOperationalMode, S12GTO3G::GetOperationalMode),
    };
}

} // namespace KvSim
