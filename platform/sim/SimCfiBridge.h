// The bus bridge in front of a 16-bit CFI flash, at a register base B: B+0 control and
// status (bit 0 busy, bit 1 read data ready, command field bits 2-4: 2 starts a read burst,
// 3 latches the status word), B+4 word address, B+8 data, B+12 burst exponent, B+16 lock
// (1 locks, the five-value unlock sequence unlocks, bit 4 reads 1 while locked). The model
// keeps its own copy of the unlock sequence. Locked, it ignores data and bursts.
#pragma once

#include <cstdint>
#include <deque>

#include "sim/SimCfiFlash.h"

namespace KvSim {

class SimCfiBridge
{
public:
    SimCfiBridge(SimCfiFlash& flash, uint32_t base) : m_flash(flash), m_base(base) {}

    bool Owns(uint32_t address) const { return address >= m_base && address <= m_base + 16; }
    int ReadReg(uint32_t address, uint32_t& value);
    int WriteReg(uint32_t address, uint32_t value);
    int WriteMasked(uint32_t address, uint32_t mask, int shift, uint32_t value);

    bool Locked() const { return m_locked; }
    /// The bursts started, by exponent.
    const std::deque<uint32_t>& Bursts() const { return m_bursts; }
    void ClearBursts() { m_bursts.clear(); }
    void SetStatusWord(uint16_t status) { m_statusWord = status; }
    /// The lock register ignores the unlock sequence (a device with another sequence).
    void SetStayLocked(bool on) { m_stayLocked = on; }

private:
    SimCfiFlash& m_flash;
    uint32_t m_base;
    uint32_t m_control = 0;
    uint32_t m_address = 0;
    uint32_t m_exponent = 0;
    bool m_locked = true;
    bool m_stayLocked = false;
    int m_unlockStep = 0;
    std::deque<uint16_t> m_fifo;
    std::deque<uint32_t> m_bursts;
    uint16_t m_statusWord = 0x0080;
    uint16_t m_latched = 0;
};

} // namespace KvSim
