// The SPI memories of a card: the firmware flash (erased to 0xFF by sector ranges,
// programming only clears bits) and the SPI PROM (bytes written as given). Reads return
// what the memory holds, up to its end.
#pragma once

#include <map>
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
    /// Puts bytes into the memory as they are, for a test's starting content.
    void Load(uint32_t address, const std::vector<uint8_t>& bytes);
    bool WriteProtected() const { return m_protected; }
    /// The next request of the command fails with the driver status.
    void FailNext(int32_t command, int32_t status) { m_failures[command] = status; }
    /// Programming answers success and changes nothing (a worn-out flash).
    void SetIgnoreWrites(bool ignore) { m_ignoreWrites = ignore; }
    /// The size the properties report, whatever the memory holds (a faulty driver); 0
    /// reports the memory's own size.
    void SetReportedSize(uint32_t size) { m_reportedSize = size; }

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
    bool m_ignoreWrites = false;
    uint32_t m_reportedSize = 0;
    std::map<int32_t, int32_t> m_failures;
};

} // namespace KvSim
