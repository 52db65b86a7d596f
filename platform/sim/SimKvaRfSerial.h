// The serial interfaces in the RF block of a classic modulator port, as the card runs them:
// the RF chip's word (RF word 52) and the DAC's burst word (RF word 80, data in word 84).
// The library writes a command into the mapped block and polls the word's ready bit; the
// card carries the command out a moment later, keeps what it wrote in the chip's registers
// and sets the ready bit again. A thread of the model watches the two words while it lives.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace KvSim {

class SimKvaRfSerial
{
public:
    static constexpr uint32_t kChipWord = 52;
    static constexpr uint32_t kChipReady = 1u << 18;
    static constexpr uint32_t kBurstWord = 80;
    static constexpr uint32_t kBurstData = 84;
    static constexpr uint32_t kBurstReady = 1u << 0;

    /// rfBlock: the model's view of the RF block; it must outlive this object. Both
    /// interfaces start ready.
    explicit SimKvaRfSerial(uint8_t* rfBlock);
    ~SimKvaRfSerial();
    SimKvaRfSerial(const SimKvaRfSerial&) = delete;
    SimKvaRfSerial& operator=(const SimKvaRfSerial&) = delete;

    /// A register of the RF chip (word 52) and of the DAC (bursts), as commands left it.
    uint8_t ChipRegister(int address) const;
    uint8_t DacRegister(int address) const;
    /// Commands carried out so far.
    uint64_t Commands() const;

private:
    std::atomic_ref<uint32_t> Word(uint32_t offset) const;
    /// Carries out what waits in either word; true when there was something.
    bool Serve();
    void Run();

    uint8_t* m_block;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::array<uint8_t, 128> m_chip{};
    std::array<uint8_t, 256> m_dac{};
    uint64_t m_commands = 0;
    std::thread m_thread;
};

} // namespace KvSim
