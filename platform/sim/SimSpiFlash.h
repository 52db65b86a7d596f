// The SPI memories of a card: the firmware flash (erased to 0xFF by sector ranges,
// programming only clears bits) and the SPI PROM (bytes written as given). Reads return
// what the memory holds, up to its end.
#pragma once

#include <vector>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimSpiFlash : public SimFunctionBlock
{
public:
    enum class Kind { Flash, Prom };

    SimSpiFlash(Kind kind, uint32_t fbId, int32_t port, uint32_t size);

    int32_t Command(SimFbCall& call) override;

    const std::vector<uint8_t>& Memory() const { return m_memory; }
    bool WriteProtected() const { return m_protected; }

private:
    int32_t Read(SimFbCall& call, uint32_t at);
    int32_t Write(SimFbCall& call, uint32_t at);
    int32_t Erase(SimFbCall& call);
    bool InRange(uint32_t address, uint32_t length) const
    {
        return address <= m_memory.size() && length <= m_memory.size() - address;
    }

    Kind m_kind;
    std::vector<uint8_t> m_memory;
    bool m_protected = true;
};

} // namespace KvSim
