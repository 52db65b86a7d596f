/*
 * Plays the chips behind a serial interface: a thread polls two command words in a shared register
 * block and carries out what the library writes there. A command is a word with its ready bit
 * clear and a start or reset bit set; Serve() applies it to the register arrays and then sets the
 * ready bit as the answer. The command words are accessed atomically, while the mutex guards the
 * register arrays, the command count and the stop flag.
 */
#include "sim/SimKvaRfSerial.h"

#include <chrono>

namespace KvSim {

namespace {

// The chip word's command bits: start, read, reset; the register in bits 8-14.
constexpr uint32_t kChipStart = 1u << 16;
constexpr uint32_t kChipRead = 1u << 15;
constexpr uint32_t kChipReset = 1u << 17;
constexpr uint32_t kBurstStart = 1u << 1;

// Quick polls while the library programs the chips (it polls the ready bit a few
// times at once, then once a millisecond), slower ones once it has stopped.
constexpr auto kBusyPoll = std::chrono::microseconds(50);
constexpr auto kIdlePoll = std::chrono::milliseconds(2);
constexpr auto kBusyFor = std::chrono::milliseconds(100);

} // namespace

SimKvaRfSerial::SimKvaRfSerial(uint8_t* rfBlock) : m_block(rfBlock)
{
    // Both words must show ready before the thread starts, or a library that waits for ready
    // before its first command would stall.
    Word(kChipWord).store(kChipReady);
    Word(kBurstWord).store(kBurstReady);
    m_thread = std::thread([this] { Run(); });
}

SimKvaRfSerial::~SimKvaRfSerial()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that the thread cannot miss it between testing the flag and going
        // to sleep. The join then ensures that nothing touches the block afterwards.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// The block must be aligned for 32-bit words and must outlive this object, which does not own it.
std::atomic_ref<uint32_t> SimKvaRfSerial::Word(uint32_t offset) const
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(m_block + offset));
}

uint8_t SimKvaRfSerial::ChipRegister(int address) const
{
    std::lock_guard lock(m_mutex);
    return m_chip[size_t(address) % m_chip.size()];
}

uint8_t SimKvaRfSerial::DacRegister(int address) const
{
    std::lock_guard lock(m_mutex);
    return m_dac[size_t(address) % m_dac.size()];
}

uint64_t SimKvaRfSerial::Commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

bool SimKvaRfSerial::Serve()
{
    bool served = false;
    // A command the library writes while this one completes stays: the exchange only
    // replaces the command it carried out.
    uint32_t chip = Word(kChipWord).load();
    if ((chip & kChipReady) == 0 && (chip & (kChipStart | kChipReset)) != 0) {
        const auto reg = size_t(chip >> 8 & 0x7F);
        // A write keeps its register and data bits in the answer: start plus 0x1234 stores 0x34 in
        // register 0x12 and returns ready plus 0x1234. A read replaces the low byte with the
        // register's value, and reset takes precedence over both.
        uint32_t done = kChipReady | (chip & 0x7FFF);
        {
            std::lock_guard lock(m_mutex);
            if ((chip & kChipReset) != 0)
                m_chip.fill(0);
            else if ((chip & kChipRead) != 0)
                done = kChipReady | (chip & 0x7F00) | m_chip[reg];
            else
                m_chip[reg] = uint8_t(chip & 0xFF);
            ++m_commands;
        }
        Word(kChipWord).compare_exchange_strong(chip, done);
        served = true;
    }
    uint32_t burst = Word(kBurstWord).load();
    if ((burst & kBurstReady) == 0 && (burst & kBurstStart) != 0) {
        const int count = int(burst >> 2 & 3) + 1;
        const int last = int(burst >> 16 & 0xFFFF);
        // Read after the command word, so the library has to store the data before it starts the
        // burst.
        const uint32_t data = Word(kBurstData).load();
        {
            std::lock_guard lock(m_mutex);
            // The command names the last address, and the lowest data byte goes to the lowest one.
            // With count 3 and last 0x25 the bytes land in 0x23, 0x24 and 0x25.
            for (int i = 0; i < count; ++i)
                m_dac[size_t(last - count + 1 + i) % m_dac.size()] = uint8_t(data >> (8 * i));
            ++m_commands;
        }
        Word(kBurstWord).compare_exchange_strong(burst, kBurstReady);
        served = true;
    }
    return served;
}

void SimKvaRfSerial::Run()
{
    // Starting a full busy period in the past makes the thread begin with the slow poll until a
    // first command arrives.
    auto lastBusy = std::chrono::steady_clock::now() - kBusyFor;
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // Released because Serve() locks the same mutex itself; it is taken again for the wait and
        // the test of m_stop.
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        if (Serve())
            lastBusy = now;
        lock.lock();
        const auto poll = now - lastBusy < kBusyFor ? std::chrono::duration_cast<std::chrono::microseconds>(kBusyPoll)
                                                    : std::chrono::duration_cast<std::chrono::microseconds>(kIdlePoll);
        m_wake.wait_for(lock, poll, [this] { return m_stop; });
    }
}

} // namespace KvSim
