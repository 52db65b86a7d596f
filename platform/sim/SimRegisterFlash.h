// The register flash controller of a device: control register 16 (command, address, busy,
// lock field) and data register 20 (big-endian words of a 256-byte block). Commands run
// only after the five-value unlock sequence was written to the lock field; the model keeps
// its own copy of that sequence.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace KvSim {

class SimRegisterFlash
{
public:
    SimRegisterFlash(uint32_t size, uint32_t sectorSize);

    int ReadReg(uint32_t address, uint32_t& value);
    int WriteReg(uint32_t address, uint32_t value);

    std::vector<uint8_t>& Memory() { return m_memory; }
    bool Unlocked() const { return m_unlocked; }
    int Erases() const { return m_erases; }
    int PagePrograms() const { return m_programs; }
    int BlockReads() const { return m_reads; }
    void SetStuckBusy(bool on) { m_stuckBusy = on; }
    /// This bit of every byte never goes from 1 to 0.
    void SetStuckBit(int bit) { m_stuckMask = uint8_t(1u << bit); }

private:
    void Run(uint32_t command, uint32_t address);

    std::vector<uint8_t> m_memory;
    uint32_t m_sectorSize;
    uint32_t m_control = 0x10000000;  // locked
    int m_unlockStep = 0;
    bool m_unlocked = false;
    int m_busyReads = 0;
    bool m_stuckBusy = false;
    uint8_t m_stuckMask = 0;
    std::deque<uint32_t> m_out;
    std::vector<uint32_t> m_in;
    int m_erases = 0, m_programs = 0, m_reads = 0;
};

} // namespace KvSim
