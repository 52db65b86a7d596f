// A block that answers every command with the reply bytes and the status a test scripted
// for that command number, and keeps the arguments of the last request of each command.
// For golden tests of a command set whose block has no model of its own.
#pragma once

#include <map>
#include <vector>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimScriptedBlock : public SimFunctionBlock
{
public:
    using SimFunctionBlock::SimFunctionBlock;

    /// The reply room is filled from these bytes (zeros beyond them); commands without a
    /// script answer KvWire::DRV_OK with a zeroed reply.
    void SetReply(int32_t command, std::vector<uint8_t> reply, int32_t status = KvWire::DRV_OK);
    /// The request bytes after the 16-byte header of the last request of the command.
    std::vector<uint8_t> LastArguments(int32_t command) const;
    int Calls(int32_t command) const;

    int32_t Command(SimFbCall& call) override;

private:
    struct Script
    {
        std::vector<uint8_t> m_reply;
        int32_t m_status = KvWire::DRV_OK;
    };
    std::map<int32_t, Script> m_scripts;
    std::map<int32_t, std::vector<uint8_t>> m_arguments;
    std::map<int32_t, int> m_calls;
};

} // namespace KvSim
