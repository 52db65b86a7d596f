/*
 * Answers commands from a table of scripts. Command counts the call and keeps its arguments even
 * when no script exists, and then copies the scripted bytes over a cleared reply. LastArguments
 * and Calls read these records afterwards.
 */
#include "sim/SimScriptedBlock.h"

#include <algorithm>

namespace KvSim {

void SimScriptedBlock::SetReply(int32_t command, std::vector<uint8_t> reply, int32_t status)
{
    m_scripts[command] = Script{std::move(reply), status};
}

std::vector<uint8_t> SimScriptedBlock::LastArguments(int32_t command) const
{
    const auto it = m_arguments.find(command);
    return it == m_arguments.end() ? std::vector<uint8_t>{} : it->second;
}

int SimScriptedBlock::Calls(int32_t command) const
{
    const auto it = m_calls.find(command);
    return it == m_calls.end() ? 0 : it->second;
}

int32_t SimScriptedBlock::Command(SimFbCall& call)
{
    ++m_calls[call.m_command];
    // Replaces the arguments of the previous call; the request must hold at least its 16-byte
    // header.
    m_arguments[call.m_command].assign(call.m_request + 16, call.m_request + call.m_requestSize);
    call.ClearReply(call.m_replySize);
    const auto it = m_scripts.find(call.m_command);
    if (it == m_scripts.end())
        return KvWire::DRV_OK;
    const std::vector<uint8_t>& reply = it->second.m_reply;
    // A script longer than the reply room is cut off.
    call.PutBytes(0, reply.data(), uint32_t(std::min<size_t>(reply.size(), call.m_replySize)));
    return it->second.m_status;
}

} // namespace KvSim
