// The receive IQ group of a port ("AF_IQDEMODRX"): down-converter, IQ coupler, raw-ADC
// coupler, raw-ADC selector and IQ inverter, each a state block and each optional.
#pragma once

#include <cstdint>

namespace KvSim {

class SimPcieCard;
class SimStateBlock;

struct SimIqDemodRx
{
    enum Block : unsigned {
        DownConverter = 1,
        IqCoupler = 2,
        RawAdcCoupler = 4,
        RawAdcSelector = 8,
        IqInverter = 16,
        All = 31,
    };
    /// FB ids: 0x300 + 16 x port + 1 .. + 5, in the order above.
    static uint32_t FbId(int port, Block block);

    SimStateBlock* m_downConverter = nullptr;
    SimStateBlock* m_iqCoupler = nullptr;
    SimStateBlock* m_rawAdcCoupler = nullptr;
    SimStateBlock* m_rawAdcSelector = nullptr;
    SimStateBlock* m_iqInverter = nullptr;
};

/// Announces the group on the port with the blocks of the mask (an empty mask announces
/// nothing: the port has no such group).
SimIqDemodRx SimAddIqDemodRx(SimPcieCard& card, int port, unsigned blocks = SimIqDemodRx::All);

} // namespace KvSim
