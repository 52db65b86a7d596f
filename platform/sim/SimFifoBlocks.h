// FIFO blocks of a port's stream path: the burst FIFO, the data FIFO and the DDR FIFO.
// Each reports a level (fixed, or taken from a level source such as a DMA controller's
// FIFO) and an event count that tests raise, which the library latches into its flags.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimFifoBlock : public SimFunctionBlock
{
public:
    using SimFunctionBlock::SimFunctionBlock;

    void SetLevel(int32_t level);
    /// Asked at every status request; overrides SetLevel.
    void SetLevelSource(std::function<int32_t()> source);
    void SetSize(int32_t size);
    /// Overflow or underflow events, as the hardware counts them.
    void AddEvents(uint32_t count);
    uint32_t Events() const;
    int32_t Mode() const;
    std::array<uint8_t, 2> Config() const;

protected:
    int32_t Level() const;
    int32_t SetMode(const SimFbCall& call);
    int32_t SetFlag(const SimFbCall& call, int32_t* flag);
    int32_t PutWord(SimFbCall& call, uint32_t word);
    /// The commands the burst and the data FIFO share under the names of Cmd, their command
    /// enum; nothing for another command. Called under the lock.
    template <class Cmd>
    std::optional<int32_t> CommonCommand(SimFbCall& call);

    mutable std::mutex m_mutex;
    std::function<int32_t()> m_levelSource;
    int32_t m_level = 0;
    int32_t m_size = 0;
    uint32_t m_events = 0;
    int32_t m_mode = 0;
    std::array<uint8_t, 2> m_config{};
    int32_t m_flags[2] = {};
};

class SimBurstFifo : public SimFifoBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::BURSTFIFO);
    SimBurstFifo(uint32_t fbId, int32_t port) : SimFifoBlock(Code, fbId, port) {}
    int32_t Command(SimFbCall& call) override;
};

class SimDataFifo : public SimFifoBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::DATAFIFO);
    SimDataFifo(uint32_t fbId, int32_t port) : SimFifoBlock(Code, fbId, port) {}
    /// The four property words after the flags.
    void SetPropertyWords(std::array<int32_t, 4> words);
    int32_t Command(SimFbCall& call) override;

private:
    std::array<int32_t, 4> m_properties{};
};

class SimDdrFifo : public SimFifoBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::DDRFIFO);
    SimDdrFifo(uint32_t fbId, int32_t port) : SimFifoBlock(Code, fbId, port) {}
    /// The status: a 64-bit value and two words.
    void SetStatus(uint64_t value, int32_t a, int32_t b);
    int32_t Command(SimFbCall& call) override;

private:
    uint64_t m_statusValue = 0;
    int32_t m_statusWords[2] = {};
};

} // namespace KvSim
