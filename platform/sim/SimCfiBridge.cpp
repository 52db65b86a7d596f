/*
 * Decodes register accesses relative to m_base and carries out commands within the write itself,
 * so the busy bit always reads 0. Bursts read flash words into m_fifo, which the data register
 * then hands out one at a time. Reads and writes share m_address, which advances by one for each
 * word.
 */
#include "sim/SimCfiBridge.h"

namespace KvSim {

namespace {
constexpr uint32_t UnlockValues[5] = {0x5, 0xA, 0x3, 0xC, 0x6};
} // namespace

int SimCfiBridge::ReadReg(uint32_t address, uint32_t& value)
{
    switch (address - m_base) {
    case 0: value = (m_control & ~3u) | (m_fifo.empty() ? 0u : 2u); break;
    case 4: value = m_address; break;
    case 8:
        // Reading has a side effect: it removes a burst word. The latched status shows only once
        // the burst words are used up.
        if (!m_fifo.empty()) {
            value = m_fifo.front();
            m_fifo.pop_front();
        } else {
            value = m_latched;
        }
        break;
    case 12: value = m_exponent; break;
    case 16: value = m_locked ? 0x10 : 0; break;
    default: value = 0; break;
    }
    return 0;
}

int SimCfiBridge::WriteReg(uint32_t address, uint32_t value)
{
    switch (address - m_base) {
    case 0: return WriteMasked(address, 0xFFFFFFFF, 0, value);
    case 4: m_address = value; break;
    case 8:
        if (!m_locked) {
            const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
            m_flash.Write(m_address++, bytes, 2);
        }
        break;
    case 12: m_exponent = value; break;
    case 16:
        if (value == 1) {
            m_locked = true;
            m_unlockStep = 0;
        } else if (m_locked) {
            // A wrong value drops the progress to 0, but 0x5 counts as a new first step: after
            // 0x5, 0xA, 0x5 the step is 1.
            m_unlockStep = value == UnlockValues[m_unlockStep] ? m_unlockStep + 1
                         : value == UnlockValues[0]            ? 1
                                                               : 0;
            if (m_unlockStep == 5 && !m_stayLocked)
                m_locked = false, m_unlockStep = 0;
        }
        break;
    default: break;
    }
    return 0;
}

int SimCfiBridge::WriteMasked(uint32_t address, uint32_t mask, int shift, uint32_t value)
{
    if (address != m_base) {
        uint32_t old = 0;
        ReadReg(address, old);
        return WriteReg(address, (old & ~mask) | (value << shift));
    }
    m_control = (m_control & ~mask) | ((value << shift) & mask);
    const uint32_t command = (m_control >> 2) & 7;
    // The command field clears itself, so a later masked write to other bits does not repeat the
    // command.
    m_control &= ~(7u << 2);
    if (m_locked)
        return 0;
    if (command == 3) {
        m_latched = m_statusWord;
    } else if (command & 2) {
        m_bursts.push_back(m_exponent);
        // Exponent 4 reads 16 words. Only the low four bits count, which caps a burst at 32768
        // words.
        const uint32_t count = 1u << (m_exponent & 15);
        for (uint32_t i = 0; i < count; i++) {
            uint8_t bytes[2];
            m_flash.Read(m_address++, bytes, 2);
            m_fifo.push_back(uint16_t(bytes[0] | bytes[1] << 8));
        }
    }
    return 0;
}

} // namespace KvSim
