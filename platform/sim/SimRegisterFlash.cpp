/*
 * Models flash memory behind a control and a data register. Data words written are queued until a
 * program command uses them, and a read command fills a second queue that the data register hands
 * out. Erase and program need the unlock sequence first; reading does not. A command does its work
 * at once, and the busy bit only imitates the delay.
 */
#include "sim/SimRegisterFlash.h"

#include <algorithm>

namespace KvSim {

namespace {
constexpr uint32_t kFlashUnlockValues[5] = {0x5, 0xA, 0x3, 0xC, 0x6};
constexpr uint32_t Busy = 0x80;
} // namespace

SimRegisterFlash::SimRegisterFlash(uint32_t size, uint32_t sectorSize)
    : m_memory(size, 0xFF), m_sectorSize(sectorSize)
{}

int SimRegisterFlash::ReadReg(uint32_t address, uint32_t& value)
{
    if (address == 16) {
        // A command sets the count to 2: the first read of the register still shows busy and the
        // second shows ready. A stuck device never counts down.
        if (m_busyReads > 0 && !m_stuckBusy && --m_busyReads == 0)
            m_control &= ~Busy;
        value = m_control;
        return 0;
    }
    if (address == 20) {
        value = m_out.empty() ? 0 : m_out.front();
        if (!m_out.empty())
            m_out.pop_front();
        return 0;
    }
    value = 0;
    return 0;
}

int SimRegisterFlash::WriteReg(uint32_t address, uint32_t value)
{
    if (address == 20) {
        m_in.push_back(value);
        return 0;
    }
    if (address != 16)
        return 0;
    const uint32_t lock = value >> 28, command = value & 7;
    // The busy bit belongs to the model, so a write can neither set nor clear it.
    m_control = (value & ~Busy) | (m_control & Busy);
    if (command == 0) {
        if (lock == 1) {
            m_unlocked = false;
            m_unlockStep = 0;
        } else if (!m_unlocked) {
            // A wrong value starts over, but the first value of the sequence counts as a new
            // start: 5, A, 5 leaves the step at 1.
            m_unlockStep = lock == kFlashUnlockValues[m_unlockStep] ? m_unlockStep + 1
                         : lock == kFlashUnlockValues[0]             ? 1
                                                               : 0;
            if (m_unlockStep == 5)
                m_unlocked = true, m_unlockStep = 0;
        }
        return 0;
    }
    // Bits 8 to 27 hold the low 20 address bits and bits 3 to 6 the upper four: address 0x123456
    // is 0x23456 and 1.
    const uint32_t at = ((value >> 8) & 0xFFFFF) | ((value >> 3) & 0xF) << 20;
    Run(command, at);
    m_control |= Busy;
    m_busyReads = 2;
    return 0;
}

void SimRegisterFlash::Run(uint32_t command, uint32_t at)
{
    if (command == 4) {
        m_reads++;
        m_out.clear();
        for (uint32_t i = 0; i < 256; i += 4) {
            uint32_t w = 0;
            for (uint32_t b = 0; b < 4; b++)
                w = w << 8 | (at + i + b < m_memory.size() ? m_memory[at + i + b] : 0xFF);
            m_out.push_back(w);
        }
        return;
    }
    // The queued words are dropped, so they cannot slip into a later program.
    if (!m_unlocked || at >= m_memory.size()) {
        m_in.clear();
        return;
    }
    if (command == 1) {
        m_erases++;
        // Rounds down to the sector: 0x12345 with sectors of 0x10000 starts at 0x10000.
        const uint32_t start = at / m_sectorSize * m_sectorSize;
        std::fill(m_memory.begin() + start,
                  m_memory.begin() + std::min<size_t>(start + m_sectorSize, m_memory.size()), 0xFF);
    } else if (command == 2) {
        m_programs++;
        for (size_t i = 0; i < m_in.size(); i++)
            for (uint32_t b = 0; b < 4; b++) {
                // Programming only clears bits, so 0x0F over 0xF0 leaves 0; the stuck mask keeps
                // its bit set.
                const size_t p = at + i * 4 + b;
                if (p < m_memory.size())
                    m_memory[p] &= uint8_t(m_in[i] >> (24 - 8 * b)) | m_stuckMask;
            }
    }
    m_in.clear();
}

} // namespace KvSim
