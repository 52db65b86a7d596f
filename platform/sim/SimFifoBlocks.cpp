/*
 * Answers the commands sent to the three FIFO blocks from state that tests set and read directly.
 * Each Command holds the mutex from start to end; the burst and data FIFOs offer a call to
 * CommonCommand first and reach their own switch only when it returns nothing, while the DDR FIFO
 * has just its own switch. Level, SetMode, SetFlag, PutWord and CommonCommand take no lock
 * themselves and rely on the caller holding it. Answers go to fixed byte offsets once the reply
 * size is checked.
 */
#include "sim/SimFifoBlocks.h"

#include "Proxy/Core/KvFbConventions.h"
#include "Xp/Wire/FbCommands.h"

namespace KvSim {

namespace {

using BurstCmd = KvWire::FbCmd::BURSTFIFO::Command;
using DataCmd = KvWire::FbCmd::DATAFIFO::Command;
using DdrCmd = KvWire::FbCmd::DDRFIFO::Command;

} // namespace

void SimFifoBlock::SetLevel(int32_t level)
{
    std::lock_guard lock(m_mutex);
    m_level = level;
}

void SimFifoBlock::SetLevelSource(std::function<int32_t()> source)
{
    std::lock_guard lock(m_mutex);
    m_levelSource = std::move(source);
}

void SimFifoBlock::SetSize(int32_t size)
{
    std::lock_guard lock(m_mutex);
    m_size = size;
}

void SimFifoBlock::AddEvents(uint32_t count)
{
    std::lock_guard lock(m_mutex);
    m_events += count;
}

uint32_t SimFifoBlock::Events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

int32_t SimFifoBlock::Mode() const
{
    std::lock_guard lock(m_mutex);
    return m_mode;
}

std::array<uint8_t, 2> SimFifoBlock::Config() const
{
    std::lock_guard lock(m_mutex);
    return m_config;
}

int32_t SimFifoBlock::Level() const
{
    // Runs the source while Command holds m_mutex, so a source must not call this block's locking
    // methods such as SetLevel or Events: std::mutex is not recursive and the thread would block
    // itself.
    return m_levelSource ? m_levelSource() : m_level;
}

int32_t SimFifoBlock::SetMode(const SimFbCall& call)
{
    // The mode is the 32-bit word at byte 16, which is why the request must reach byte 20. A
    // refused mode leaves the old one in place.
    const int32_t mode = call.Get<int32_t>(16);
    if (!call.HasRequest(20) || !Kvapi::KvFbIsOpMode(Kvapi::KvOpModes::ThreeState, mode))
        return KvWire::DRV_E_INVALID_ARG;
    m_mode = mode;
    return KvWire::DRV_OK;
}

int32_t SimFifoBlock::SetFlag(const SimFbCall& call, int32_t* flag)
{
    // Only 0 and 1 are stored; a 2 is refused and *flag keeps its value.
    const int32_t value = call.Get<int32_t>(16);
    if (!call.HasRequest(20) || (value != 0 && value != 1))
        return KvWire::DRV_E_INVALID_ARG;
    *flag = value;
    return KvWire::DRV_OK;
}

int32_t SimFifoBlock::PutWord(SimFbCall& call, uint32_t word)
{
    if (!call.HasReply(4))
        return KvWire::DRV_E_BUF_TOO_SMALL;
    call.Put<uint32_t>(0, word);
    return KvWire::DRV_OK;
}

// Both enums use the same names for these commands, so one body serves both. An empty result sends
// the caller on to its own cases, whereas an error status is a final answer.
template <class Cmd>
std::optional<int32_t> SimFifoBlock::CommonCommand(SimFbCall& call)
{
    switch (call.m_command) {
    case Cmd::SetFifoConfig:
        if (!call.HasRequest(24))
            return KvWire::DRV_E_INVALID_ARG;
        // Each 32-bit word keeps only its low byte: 0x1FF is stored as 0xFF.
        m_config = {uint8_t(call.Get<uint32_t>(16)), uint8_t(call.Get<uint32_t>(20))};
        return KvWire::DRV_OK;
    case Cmd::GetParam1:
        return PutWord(call, uint32_t(m_flags[0]));
    case Cmd::GetOperationalMode:
        return PutWord(call, uint32_t(m_mode));
    case Cmd::GetEventCount:
        // Reading leaves the count as it is, so a second request sees the same events again.
        return PutWord(call, m_events);
    case Cmd::SetParam7:
        return SetFlag(call, &m_flags[0]);
    case Cmd::SetOperationalMode:
        return SetMode(call);
    default:
        return std::nullopt;
    }
}

int32_t SimBurstFifo::Command(SimFbCall& call)
{
    std::lock_guard lock(m_mutex);
    if (const std::optional<int32_t> status = CommonCommand<BurstCmd>(call))
        return *status;
    switch (call.m_command) {
    case BurstCmd::GetFifoStatus:
        if (!call.HasReply(16))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        // Level and size sit at bytes 4 and 8 here, but at 0 and 4 in the data FIFO's status.
        call.Put<int32_t>(0, 0);
        call.Put<int32_t>(4, Level());
        call.Put<int32_t>(8, m_size);
        call.Put<int32_t>(12, 0);
        return KvWire::DRV_OK;
    case BurstCmd::GetProperties:
        if (!call.HasReply(12))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, 3);
        call.Put<int32_t>(4, 0);
        call.Put<int32_t>(8, m_size);
        return KvWire::DRV_OK;
    case BurstCmd::GetParam6:
        return PutWord(call, uint32_t(m_flags[1]));
    case BurstCmd::SetParam9:
        return SetFlag(call, &m_flags[1]);
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

void SimDataFifo::SetPropertyWords(std::array<int32_t, 4> words)
{
    std::lock_guard lock(m_mutex);
    m_properties = words;
}

int32_t SimDataFifo::Command(SimFbCall& call)
{
    std::lock_guard lock(m_mutex);
    if (const std::optional<int32_t> status = CommonCommand<DataCmd>(call))
        return *status;
    switch (call.m_command) {
    case DataCmd::GetFifoStatus:
        if (!call.HasReply(12))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<int32_t>(0, Level());
        call.Put<int32_t>(4, m_size);
        call.Put<int32_t>(8, 0);
        return KvWire::DRV_OK;
    case DataCmd::GetParam4:
        return PutWord(call, 0);
    case DataCmd::GetProperties:
        if (!call.HasReply(20))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, 2);
        // The words land at bytes 4, 8, 12 and 16, which gives the 20 bytes checked above.
        for (uint32_t i = 0; i < 4; ++i)
            call.Put<int32_t>(4 + 4 * i, m_properties[i]);
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

void SimDdrFifo::SetStatus(uint64_t value, int32_t a, int32_t b)
{
    std::lock_guard lock(m_mutex);
    m_statusValue = value;
    m_statusWords[0] = a;
    m_statusWords[1] = b;
}

int32_t SimDdrFifo::Command(SimFbCall& call)
{
    std::lock_guard lock(m_mutex);
    // The configuration, flag and event count commands have no case here and end in
    // DRV_E_NOT_SUPPORTED, although the base class holds that state.
    switch (call.m_command) {
    case DdrCmd::GetFifoLoad:
        return PutWord(call, uint32_t(Level()));
    case DdrCmd::GetOperationalMode:
        return PutWord(call, uint32_t(m_mode));
    case DdrCmd::GetStatus:
        if (!call.HasReply(16))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint64_t>(0, m_statusValue);
        call.Put<int32_t>(8, m_statusWords[0]);
        call.Put<int32_t>(12, m_statusWords[1]);
        return KvWire::DRV_OK;
    case DdrCmd::SetOperationalMode:
        return SetMode(call);
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

} // namespace KvSim
