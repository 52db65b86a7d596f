// Base of a function-block model on a node of the function-block interface.
#pragma once

#include <cstdint>

#include "Xp/Wire/FbCommands.h"
#include "Xp/Wire/FbTypes.h"
#include "sim/SimFbCall.h"

namespace KvSim {

class SimFunctionBlock
{
public:
    /// code is the full ioctl code of the block's type; port -1 for a device-level block.
    SimFunctionBlock(uint32_t code, uint32_t fbId, int32_t port)
        : m_code(code)
        , m_fbId(fbId)
        , m_port(port)
    {
    }
    virtual ~SimFunctionBlock() = default;

    uint32_t Code() const { return m_code; }
    uint32_t FbId() const { return m_fbId; }
    int32_t Port() const { return m_port; }

    /// Whether the block answers requests of this code: its type's by default; a block with
    /// several request kinds answers more.
    virtual bool Serves(uint32_t code) const { return code == m_code; }
    /// Whether requests that carry this id in place of an FB id are the block's: objects it
    /// made (network pipes) are addressed by ids of their own.
    virtual bool OwnsId(uint32_t /*id*/) const { return false; }

    /// One command of the block: a driver status (KvWire::DRV_OK on success). Runs under the
    /// node's lock.
    virtual int32_t Command(SimFbCall& call) = 0;

private:
    uint32_t m_code;
    uint32_t m_fbId;
    int32_t m_port;
};

} // namespace KvSim
