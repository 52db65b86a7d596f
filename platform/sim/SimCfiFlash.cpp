/*
 * Simulates a flash chip at the level of its bus: Write feeds each word to Command, a state
 * machine that sets m_mode, and Read asks Word what the chip shows in that mode. Erases and
 * programs change m_memory at once; StartBusy then makes the following reads look as if the
 * operation were still running. Command set 2 reports that through toggling bits in Mode::Busy,
 * command set 1 through m_status in Mode::Status. The query table built by the constructor
 * describes the same geometry that m_sectorStart holds for erasing and lock checks.
 */
#include "sim/SimCfiFlash.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace KvSim {

namespace {
constexpr uint32_t ExtTable = 0x40;
constexpr uint32_t Dq2 = 1u << 2, Dq3 = 1u << 3, Dq5 = 1u << 5, Dq6 = 1u << 6;
} // namespace

// Multi-byte query fields are stored low byte first, one byte per word address. Four regions fill
// 0x2D to 0x3C, which is the room there is before the extended table at 0x40. m_sectorStart must
// stay ascending, since SectorOf searches it by bisection.
SimCfiFlash::SimCfiFlash(const Config& config) : m_cfg(config)
{
    m_memory.assign(size_t(1) << m_cfg.sizeExp, 0xFF);
    m_query.assign(0x80, 0);
    auto q = [&](uint32_t at, uint32_t v) { m_query[at] = uint8_t(v); };
    q(0x10, 'Q'), q(0x11, 'R'), q(0x12, 'Y');
    q(0x13, uint32_t(m_cfg.commandSet)), q(0x14, uint32_t(m_cfg.commandSet) >> 8);
    q(0x15, m_cfg.extendedTable ? ExtTable : 0);
    q(0x1B, 0x27), q(0x1C, 0x36);
    q(0x1F, 4), q(0x20, m_cfg.bufTyp), q(0x21, m_cfg.eraseTyp), q(0x22, m_cfg.chipTyp);
    q(0x23, 4), q(0x24, m_cfg.bufMax), q(0x25, m_cfg.eraseMax), q(0x26, m_cfg.chipMax);
    q(0x27, m_cfg.sizeExp), q(0x28, 1), q(0x2A, m_cfg.writeBufferExp);
    q(0x2C, uint32_t(m_cfg.regions.size()));
    uint32_t at = 0x2D, start = 0;
    for (const auto& [count, size] : m_cfg.regions) {
        // The count is stored less one and the size in units of 256 bytes. The default region {2,
        // 0x10000} gives 1, 0, then 0x100 as 0x00, 0x01, and sectors starting at bytes 0 and
        // 0x10000.
        q(at, count - 1), q(at + 1, (count - 1) >> 8), q(at + 2, size / 256), q(at + 3, size / 256 >> 8);
        at += 4;
        // A size below 256 is stored as 0 in the table, and the sector starts then advance by at
        // least 128 bytes.
        for (uint32_t i = 0; i < count; i++, start += std::max<uint32_t>(size, 128))
            m_sectorStart.push_back(start);
    }
    q(ExtTable, 'P'), q(ExtTable + 1, 'R'), q(ExtTable + 2, 'I');
    q(ExtTable + 3, uint8_t(m_cfg.extVersion[0])), q(ExtTable + 4, uint8_t(m_cfg.extVersion[1]));
    if (m_cfg.commandSet == 1)
        q(ExtTable + 5 + 5, m_cfg.blockStatusMask);  // features (4), suspend (1), mask
}

// Finds the last sector that starts at or before the byte address. With width 2, word 0x7FFF is
// byte 0xFFFE in sector 0 and word 0x8000 is byte 0x10000 in sector 1. An address past the end
// gives the last sector.
uint32_t SimCfiFlash::SectorOf(uint32_t wordAddr) const
{
    const uint64_t byte = uint64_t(wordAddr) * uint32_t(m_cfg.width);
    auto it = std::upper_bound(m_sectorStart.begin(), m_sectorStart.end(), byte);
    return it == m_sectorStart.begin() ? 0 : uint32_t(it - m_sectorStart.begin() - 1);
}

// Puts the lowest byte address in the lowest bits of the word; bytes past the end of the memory
// read as erased, 0xFF.
uint32_t SimCfiFlash::ArrayWord(uint32_t wordAddr) const
{
    uint32_t w = 0;
    const size_t at = size_t(wordAddr) * size_t(m_cfg.width);
    for (int i = 0; i < m_cfg.width; i++)
        w |= uint32_t(at + size_t(i) < m_memory.size() ? m_memory[at + size_t(i)] : 0xFF) << (8 * i);
    return w;
}

// Called after the memory has been changed or the change refused. The address is kept because Word
// checks that sector's lock on each busy read.
void SimCfiFlash::StartBusy(bool erase, uint32_t addr)
{
    m_busyErase = erase;
    m_busyAddr = addr;
    m_busyReads = m_busyReadsSet;
    m_mode = m_cfg.commandSet == 2 ? Mode::Busy : Mode::Status;
}

// Clears the delay after use, so it holds up one operation and not the next.
void SimCfiFlash::HoldUp()
{
    if (m_holdMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_holdMs));
    m_holdMs = 0;
}

// Reading has side effects: in the status and busy modes each call uses up one of the m_busyReads,
// so the number of words read decides when an operation ends.
uint32_t SimCfiFlash::Word(uint32_t wordAddr)
{
    switch (m_mode) {
    case Mode::Query:
        return wordAddr < m_query.size() ? m_query[wordAddr] : 0;
    case Mode::Identifier:
        return Locked(SectorOf(wordAddr)) ? 1 : 0;
    case Mode::Config:
        return 0;
    case Mode::Status:
    case Mode::BufferCount:
        if (m_stuckBusy)
            return 0;
        // With m_busyReads at 3, three reads return 0, the third after any hold, and the fourth
        // returns m_status.
        if (m_busyReads > 0) {
            if (--m_busyReads == 0)
                HoldUp();
            return 0;
        }
        return m_status;
    case Mode::Busy: {
        // Evaluated anew on each read. A failing operation skips the countdown, so the chip stays
        // in Mode::Busy showing DQ5 until Command gets a reset.
        const bool failing = m_failing || Locked(SectorOf(m_busyAddr));
        if (!m_stuckBusy && !failing) {
            // The count is tested before it drops: from 3, three reads toggle and the fourth
            // switches to array data, so the caller sees the bits stop changing.
            if (m_busyReads-- <= 0) {
                m_mode = Mode::Array;
                return ArrayWord(wordAddr);
            }
            if (m_busyReads == 0)
                HoldUp();
        }
        m_toggle = !m_toggle;
        uint32_t s = m_toggle ? Dq6 : 0;
        if (m_busyErase)
            s |= Dq3 | (m_toggle ? Dq2 : 0);
        if (failing)
            s |= Dq5;
        return s;
    }
    default:
        return ArrayWord(wordAddr);
    }
}

int SimCfiFlash::Read(uint32_t wordAddr, uint8_t* buf, uint32_t bytes)
{
    // A read of several words during an operation counts as several status reads. Bytes beyond a
    // whole number of words are left untouched in the buffer.
    for (uint32_t i = 0; i < bytes / uint32_t(m_cfg.width); i++) {
        const uint32_t w = Word(wordAddr + i);
        std::memcpy(buf + i * uint32_t(m_cfg.width), &w, size_t(m_cfg.width));
    }
    return 0;
}

int SimCfiFlash::Write(uint32_t wordAddr, const uint8_t* data, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes / uint32_t(m_cfg.width); i++) {
        uint32_t w = 0;
        std::memcpy(&w, data + i * uint32_t(m_cfg.width), size_t(m_cfg.width));
        // Logged before Command runs, so writes the chip ignores also show up in Writes().
        m_writes.push_back({wordAddr + i, w});
        Command(wordAddr + i, w);
    }
    return 0;
}

// The sector must be a valid index. The last sector has no following start and runs to the end of
// the memory. Each call counts once, so a chip erase adds one per sector.
void SimCfiFlash::EraseSectorAt(uint32_t sector)
{
    m_erases++;
    const uint32_t start = m_sectorStart[sector];
    const uint32_t end = sector + 1 < m_sectorStart.size() ? m_sectorStart[sector + 1]
                                                           : uint32_t(m_memory.size());
    std::fill(m_memory.begin() + start, m_memory.begin() + std::min<size_t>(end, m_memory.size()), 0xFF);
}

// Programming can only clear bits, hence the AND; setting them again takes an erase. The stuck
// mask is ORed into the data first: writing 0x00 over 0xFF with bit 3 stuck leaves 0x08.
void SimCfiFlash::ProgramBuffer()
{
    for (const auto& [addr, value] : m_buffer)
        for (int i = 0; i < m_cfg.width; i++) {
            const size_t at = size_t(addr) * size_t(m_cfg.width) + size_t(i);
            if (at < m_memory.size())
                m_memory[at] &= uint8_t(value >> (8 * i)) | m_stuckMask;
        }
    m_buffer.clear();
}

void SimCfiFlash::Command(uint32_t a, uint32_t v)
{
    // The two buffer modes come before any decoding, because the count and the data may have the
    // same value as a command. The count is written less one: 15 announces 16 words.
    if (m_mode == Mode::BufferCount) {
        m_bufLeft = v + 1;
        m_buffer.clear();
        m_mode = Mode::BufferData;
        return;
    }
    if (m_mode == Mode::BufferData && m_bufLeft > 0) {
        m_buffer.push_back({a, v});
        m_bufLeft--;
        return;
    }
    const uint32_t cmd = v & 0xFF;
    if (m_cfg.commandSet == 2) {
        if (m_mode == Mode::BufferData && cmd == 0x29) {
            // The address of the last buffered word selects the sector whose lock is checked, here
            // and in the busy reads that follow.
            const uint32_t last = m_buffer.empty() ? a : m_buffer.back().first;
            if (!m_failing && !Locked(SectorOf(last)))
                ProgramBuffer();
            m_buffer.clear();
            // Busy starts even when nothing was programmed; that is how a locked or failing sector
            // gets to report DQ5.
            StartBusy(false, last);
            return;
        }
        if (m_mode == Mode::Busy && cmd != 0xF0)
            return;  // a running operation takes only a reset
        // Also drops a half-finished unlock or erase sequence, so the next command has to start
        // from its first cycle.
        if (cmd == 0xF0 || cmd == 0xFF) {
            m_mode = Mode::Array, m_unlock = 0, m_eraseSetup = false;
        } else if (cmd == 0x98 && a == 0x55) {
            m_mode = Mode::Query;
        } else if (a == 0x555 && cmd == 0xAA) {
            m_unlock = 1;
        } else if (a == 0x2AA && cmd == 0x55 && m_unlock == 1) {
            m_unlock = 2;
        } else if (m_unlock == 2) {
            // Each unlock pair is good for one command. A sector erase therefore takes six writes:
            // AA, 55, 80, AA, 55, 30, with m_eraseSetup carrying the 80 across the second pair.
            m_unlock = 0;
            if (a == 0x555 && cmd == 0x80) {
                m_eraseSetup = true;
            } else if (m_eraseSetup && (cmd == 0x30 || cmd == 0x10)) {
                m_eraseSetup = false;
                if (cmd == 0x10) {
                    for (uint32_t s = 0; s < m_sectorStart.size(); s++)
                        EraseSectorAt(s);
                } else if (!m_failing && !Locked(SectorOf(a))) {
                    EraseSectorAt(SectorOf(a));
                }
                StartBusy(true, a);
            } else if (cmd == 0x25) {
                m_mode = Mode::BufferCount;
            } else if (a == 0x555 && cmd == 0xC6) {
                m_mode = Mode::Config;
            }
        }
        return;
    }
    // command set 1
    const uint32_t prev = m_prev;
    // Buffer counts and data return earlier and never reach m_prev. When the D0 that ends a buffer
    // write arrives, prev is still E8, even if the last data word was 0x20 or 0x60.
    m_prev = cmd;
    const uint32_t sector = SectorOf(a);
    switch (cmd) {
    case 0xFF: m_mode = Mode::Array; break;
    case 0x98: m_mode = Mode::Query; break;
    case 0x70: m_mode = Mode::Status; break;
    case 0x50: m_status = 0x80; break;
    case 0x90: m_mode = Mode::Identifier; break;
    // Only the first cycle: the sector is not touched until the next command confirms it with D0
    // or 01.
    case 0x20: case 0x60: m_mode = Mode::Status; break;
    case 0xE8: m_mode = Mode::BufferCount; break;
    case 0x01:
        if (prev == 0x60)
            m_locked.insert(sector);
        break;
    case 0xD0:
        // D0 confirms whatever came before it, so prev decides between erase, unlock and buffer
        // write.
        if (prev == 0x20) {
            if (Locked(sector))
                m_status = 0x80 | 0x20 | 0x02;
            else if (m_failing)
                m_status = 0x80 | 0x20;
            else
                EraseSectorAt(sector), m_status = 0x80;
            StartBusy(true, a);
        } else if (prev == 0x60) {
            m_locked.erase(sector);
            StartBusy(false, a);
        } else if (m_mode == Mode::BufferData) {
            // Command set 1 takes the sector from the first buffered word. A successful program
            // leaves m_status alone, so earlier error bits stay until 0x50 or a successful erase
            // sets it back to 0x80.
            const uint32_t at = m_buffer.empty() ? a : m_buffer.front().first;
            if (Locked(SectorOf(at)))
                m_status = 0x80 | 0x10 | 0x02, m_buffer.clear();
            else if (m_failing)
                m_status = 0x80 | 0x10, m_buffer.clear();
            else
                ProgramBuffer();
            StartBusy(false, a);
        } else {
            m_mode = Mode::Status;  // resume
        }
        break;
    default: break;
    }
}

} // namespace KvSim
