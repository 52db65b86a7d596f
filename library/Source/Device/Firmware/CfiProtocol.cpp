/*
 * Identifies, erases and programs NOR flash chips that describe themselves through the Common
 * Flash Interface. CfiProtocol is the entry: it picks the AMD or Intel command set from the chip's
 * query data and runs each operation between a query check and a return to read-array mode.
 * CfiWriteProtocol turns byte ranges into sectors and leaves the commands for one sector to the
 * command set. Chip access goes through CfiBus, which addresses words and calls the functions its
 * user supplied. The sector table and its flags are kept between operations, so an erase recorded
 * in one call can be skipped in the next.
 */
#include "Device/Firmware/CfiProtocol.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Waits the query data gives no limit for (a chip that never answers still ends).
constexpr uint32_t FixedBoundMs = 30000;
// The least wait: the clock counts whole milliseconds and every poll crosses the caller's
// bus, which may be slow, so a chip's maximum of 1 ms cannot be timed as such.
constexpr uint32_t MinBoundMs = 100;
constexpr uint32_t QueryAddr = 0x55;
constexpr uint32_t UnlockAddr1 = 0x555, UnlockAddr2 = 0x2AA;

// The waits below note Passed() before each status read and give up only when that read
// still finds the chip busy: a caller held up past the deadline reads once more first.
class Deadline
{
public:
    explicit Deadline(uint32_t ms) : m_start(XpGetTickCount()), m_ms(ms) {}
    // With a 32-bit tick count the unsigned difference stays right across a wrap: a start of
    // 0xFFFFFFF0 and a present count of 0x10 give 0x20, which is 32 ms. The comparison is strict,
    // so 100 ms have passed only at 101.
    bool Passed() const { return XpGetTickCount() - m_start > m_ms; }

private:
    uint32_t m_start;
    uint32_t m_ms;
};

} // namespace

// ---- bus ----

CfiBus::CfiBus(int width, CfiReadFn read, CfiWriteFn write, void* ctx)
    : m_width(width), m_read(read), m_write(write), m_ctx(ctx)
{}

// The value of an erased word, 0xFFFF on a 2-byte bus; the AMD erase waits hand it to Poll as the
// data to expect.
uint32_t CfiBus::Ones() const
{
    return m_width == 1 ? 0xFFu : m_width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

KVAPI_RESULT CfiBus::Grow(size_t bytes)
{
    if (m_scratch.size() >= bytes)
        return KVAPI_OK;
    try {
        m_scratch.resize(bytes);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    return KVAPI_OK;
}

KVAPI_RESULT CfiBus::ReadWords(uint32_t wordAddr, uint32_t* words, uint32_t count)
{
    const uint32_t bytes = count * uint32_t(m_width);
    if (auto r = Grow(bytes); r != KVAPI_OK)
        return r;
    if (auto r = m_read(wordAddr, m_scratch.data(), bytes, m_ctx); r != KVAPI_OK)
        return r;
    for (uint32_t i = 0; i < count; i++) {
        // Starts at 0 so that a 1- or 2-byte bus leaves the upper bytes clear; the copy fills the
        // lowest bytes on a little-endian host.
        uint32_t w = 0;
        std::memcpy(&w, &m_scratch[i * uint32_t(m_width)], size_t(m_width));
        words[i] = w;
    }
    return KVAPI_OK;
}

KVAPI_RESULT CfiBus::WriteWords(uint32_t wordAddr, const uint32_t* words, uint32_t count)
{
    const uint32_t bytes = count * uint32_t(m_width);
    if (auto r = Grow(bytes); r != KVAPI_OK)
        return r;
    for (uint32_t i = 0; i < count; i++)
        std::memcpy(&m_scratch[i * uint32_t(m_width)], &words[i], size_t(m_width));
    return m_write(wordAddr, m_scratch.data(), bytes, m_ctx);
}

// Sends the caller's bytes without a copy through m_scratch, so they must already be laid out as
// whole bus words.
KVAPI_RESULT CfiBus::WriteBytes(uint32_t wordAddr, const uint8_t* data, uint32_t bytes)
{
    return m_write(wordAddr, data, bytes, m_ctx);
}

// Puts the chip in query mode and confirms it by the letters at words 0x10 to 0x12. Only low bytes
// are compared, since CFI data sits in the low byte whatever the bus width. On success the chip
// stays in query mode, which the table reads that follow rely on.
KVAPI_RESULT CfiBus::QueryCheck()
{
    if (auto r = WriteWord(QueryAddr, 0x98); r != KVAPI_OK)
        return r;
    uint32_t qry[3];
    if (auto r = ReadWords(0x10, qry, 3); r != KVAPI_OK)
        return r;
    if ((qry[0] & 0xFF) != 'Q' || (qry[1] & 0xFF) != 'R' || (qry[2] & 0xFF) != 'Y')
        return KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

// Needs the chip in query mode, so QueryCheck comes first. The 20 words run from 0x13 to 0x26: the
// first eight form four 16-bit values, low byte first, so 0x02 and 0x00 give command set 2; the
// other twelve become timing[0..11].
KVAPI_RESULT CfiReadQueryInfo(CfiBus& bus, CfiQueryInfo& info)
{
    uint32_t w[20];
    if (auto r = bus.ReadWords(0x13, w, 20); r != KVAPI_OK)
        return r;
    auto pair = [&](int i) { return uint16_t((w[i] & 0xFF) | (w[i + 1] & 0xFF) << 8); };
    info.primaryCmdSet = pair(0);
    info.primaryTable = pair(2);
    info.altCmdSet = pair(4);
    info.altTable = pair(6);
    for (int i = 0; i < 12; i++)
        info.timing[i] = uint8_t(w[8 + i]);
    return KVAPI_OK;
}

// ---- common write protocol ----

uint32_t CfiWriteProtocol::Bound(int32_t ms)
{
    // A negative limit means that none is known and gives 30000 ms; 16 ms is raised to 100, and
    // 4096 stays as it is.
    return ms < 0 ? FixedBoundMs : std::max(uint32_t(ms), MinBoundMs);
}

// Builds the geometry and the sector table in query mode and ends in read-array mode. The order
// matters: the query data gives the address of the primary table, and ReadExtended is called only
// once that table's signature and version have passed. Without a primary table that step is left
// out.
KVAPI_RESULT CfiWriteProtocol::Init()
{
    if (auto r = m_bus.QueryCheck(); r != KVAPI_OK)
        return r;
    if (auto r = CfiReadQueryInfo(m_bus, m_query); r != KVAPI_OK)
        return r;
    if (m_query.primaryTable != 0) {
        uint32_t h[5];
        if (auto r = m_bus.ReadWords(m_query.primaryTable, h, 5); r != KVAPI_OK)
            return r;
        if ((h[0] & 0xFF) != 'P' || (h[1] & 0xFF) != 'R' || (h[2] & 0xFF) != 'I')
            return KVAPI_E_INTERNAL;
        // The digits are ASCII: '1' and '4' give 1 * 10 + 4 = 14.
        m_extVersion = ((h[3] & 0xFF) - '0') * 10 + ((h[4] & 0xFF) - '0');
        if (m_extVersion != 14 || (m_query.primaryCmdSet != 1 && m_query.primaryCmdSet != 2))
            return KVAPI_E_UNSUP_FORMAT;
        if (auto r = ReadExtended(m_query.primaryTable + 5u); r != KVAPI_OK)
            return r;
    }
    // Timing words 0x1F-0x26 sit at timing[4..11]: typical, then maximum exponents.
    const uint8_t* t = m_query.timing;
    // The chip states its maximum as a power of two times the typical time, so the exponents add
    // up: 9 and 3 give 2^12 = 4096. A zero in either field means no figure and becomes -1. The cap
    // at 30 keeps the result within an int32_t.
    auto limit = [](uint8_t typ, uint8_t max) -> int64_t {
        if (typ == 0 || max == 0)
            return -1;
        return int64_t(1) << std::min(typ + max, 30);
    };
    // The buffer write time is in microseconds and the erase times are in milliseconds, so only
    // this one is converted. It is rounded up: 2^11 = 2048 us become 3 ms.
    const int64_t bufUs = limit(t[5], t[9]);
    m_geometry.maxBufferWriteMs = bufUs < 0 ? -1 : int32_t(std::min<int64_t>((bufUs + 999) / 1000, INT32_MAX));
    const int64_t blk = limit(t[6], t[10]);
    m_geometry.maxBlockEraseMs = blk < 0 ? -1 : int32_t(std::min<int64_t>(blk, INT32_MAX));
    const int64_t chip = limit(t[7], t[11]);
    m_geometry.maxChipEraseMs = chip < 0 ? -1 : int32_t(std::min<int64_t>(chip, INT32_MAX));

    uint32_t g[8];
    if (auto r = m_bus.ReadWords(0x27, g, 8); r != KVAPI_OK)
        return r;
    m_geometry.sizeExp = g[0] & 0xFF;
    // An exponent of 32 or more would make the 32-bit shift below undefined.
    if (m_geometry.sizeExp > 31)
        return KVAPI_E_UNSUP_FORMAT;
    m_geometry.deviceSize = 1u << m_geometry.sizeExp;
    m_geometry.interfaceCode = (g[1] & 0xFF) | (g[2] & 0xFF) << 8;
    m_geometry.writeBufferExp = (g[3] & 0xFF) | (g[4] & 0xFF) << 8;
    m_geometry.writeBufferSize = m_geometry.writeBufferExp < 31 ? 1u << m_geometry.writeBufferExp : 0;
    const uint32_t regionCount = g[5] & 0xFF;
    m_geometry.regions.clear();
    m_sectors.clear();
    if (regionCount == 0) {
        m_geometry.minBlockSize = m_geometry.maxBlockSize = m_geometry.deviceSize;
    } else {
        m_geometry.minBlockSize = UINT32_MAX;
        uint32_t word = 0;
        for (uint32_t i = 0; i < regionCount; i++) {
            uint32_t rw[4];
            if (auto r = m_bus.ReadWords(0x2D + 4 * i, rw, 4); r != KVAPI_OK)
                return r;
            CfiRegion reg;
            // The count is stored less one and the size in units of 256 bytes: low bytes 7F 00 00
            // 02 give 127 + 1 = 128 blocks of 512 * 256 = 131072 bytes. A stored size of 0 stands
            // for 128.
            reg.blockCount = ((rw[1] & 0xFF) * 256 + (rw[0] & 0xFF)) + 1;
            reg.blockSize = ((rw[3] & 0xFF) * 256 + (rw[2] & 0xFF)) * 256;
            if (reg.blockSize == 0)
                reg.blockSize = 128;
            m_geometry.minBlockSize = std::min(m_geometry.minBlockSize, reg.blockSize);
            m_geometry.maxBlockSize = std::max(m_geometry.maxBlockSize, reg.blockSize);
            m_geometry.regions.push_back(reg);
            try {
                for (uint32_t b = 0; b < reg.blockCount; b++) {
                    m_sectors.push_back({word, reg.blockSize, 0});
                    // word runs on across the regions, so the sectors lie in ascending order
                    // without gaps. EraseRange and Program depend on this when they step from one
                    // index to the next.
                    word += reg.blockSize / uint32_t(m_bus.Width());
                }
            } catch (const std::bad_alloc&) {
                return KVAPI_E_OUT_OF_MEM;
            }
        }
    }
    return m_bus.ReadArray();
}

KVAPI_RESULT CfiWriteProtocol::CheckReady() const
{
    if (m_sectors.empty() || m_geometry.deviceSize == 0)
        return KVAPI_E_NOT_INITIALIZED;
    return KVAPI_OK;
}

KVAPI_RESULT CfiWriteProtocol::SectorAt(size_t index, CfiSector*& sector)
{
    if (auto r = CheckReady(); r != KVAPI_OK)
        return r;
    if (index >= m_sectors.size())
        return KVAPI_E_INVALID_ARG;
    sector = &m_sectors[index];
    return KVAPI_OK;
}

// Finds the sectors that hold the first and the last byte of a range; the sector count marks "not
// found". The sums are 64-bit so that a high address cannot wrap past the size check. On a 2-byte
// bus with 0x10000-byte sectors, byte 0x1F000 with length 0x2000 ends at byte 0x20FFF; these are
// words 0xF800 and 0x107FF, in sectors 1 and 2.
KVAPI_RESULT CfiWriteProtocol::MapRange(uint32_t byteAddr, uint32_t length, size_t& first,
                                        size_t& last) const
{
    if (auto r = CheckReady(); r != KVAPI_OK)
        return r;
    if (uint64_t(byteAddr) + length > m_geometry.deviceSize)
        return KVAPI_E_INVALID_SIZE;
    const uint32_t startWord = byteAddr / uint32_t(m_bus.Width());
    const uint64_t lastByte = length == 0 ? byteAddr : uint64_t(byteAddr) + length - 1;
    const uint64_t lastWord = lastByte / uint32_t(m_bus.Width());
    auto holds = [](const CfiSector& s, uint64_t w, int width) {
        return w >= s.startWord && w < s.startWord + uint64_t(s.size / uint32_t(width));
    };
    first = last = m_sectors.size();
    for (size_t i = 0; i < m_sectors.size(); i++) {
        if (holds(m_sectors[i], startWord, m_bus.Width()))
            first = i;
        if (holds(m_sectors[i], lastWord, m_bus.Width()))
            last = i;
    }
    if (first == m_sectors.size() || last == m_sectors.size())
        return KVAPI_E_INVALID_SIZE;
    return KVAPI_OK;
}

// Works on whole sectors, so data next to the range in its first and last sector is lost too. A
// failure stops the loop and leaves the sectors before it erased.
KVAPI_RESULT CfiWriteProtocol::EraseRange(uint32_t byteAddr, uint32_t length)
{
    if (!HasExtendedTable())
        return KVAPI_E_NOT_INITIALIZED;
    size_t first, last;
    if (auto r = MapRange(byteAddr, length, first, last); r != KVAPI_OK)
        return r;
    for (size_t i = first; i <= last; i++)
        if (auto r = EraseSector(i); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

// Programming flash can only clear bits, so all sectors of the range are erased before the first
// byte is written. A caller that wants to keep other data in those sectors must read it beforehand
// and include it.
KVAPI_RESULT CfiWriteProtocol::Program(uint32_t byteAddr, const uint8_t* data, uint32_t length)
{
    if (!HasExtendedTable())
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = EraseRange(byteAddr, length); r != KVAPI_OK)
        return r;
    size_t first, last;
    if (auto r = MapRange(byteAddr, length, first, last); r != KVAPI_OK)
        return r;
    const uint32_t width = uint32_t(m_bus.Width());
    uint32_t word = byteAddr / width;
    uint32_t left = length;
    std::vector<uint8_t> part;
    for (size_t i = first; i <= last && left > 0; i++) {
        const CfiSector& s = m_sectors[i];
        // Bytes left from word to the sector's end. On a 2-byte bus, a 0x10000-byte sector
        // starting at word 0x8000 has (0x8000 + 0x8000 - 0x8100) * 2 = 0xFE00 left at word 0x8100.
        const uint32_t inSector = (s.startWord + s.size / width - word) * width;
        const uint32_t n = std::min(left, inSector);
        // Rounded up to whole bus words: 5 bytes on a 2-byte bus become 6.
        const uint32_t padded = (n + width - 1) / width * width;
        try {
            part.assign(padded, 0xFF);  // a partial last word leaves its other bytes erased
        } catch (const std::bad_alloc&) {
            return KVAPI_E_OUT_OF_MEM;
        }
        std::memcpy(part.data(), data, n);
        if (auto r = ProgramPart(i, word, part.data(), padded); r != KVAPI_OK)
            return r;
        m_sectors[i].flags &= ~uint32_t(CfiSector::Erased);
        data += n;
        left -= n;
        if (i + 1 < m_sectors.size())
            word = m_sectors[i + 1].startWord;
    }
    return KVAPI_OK;
}

// ---- AMD command set ----

namespace {

// Drives chips of command set 2, whose erase and program commands start with an unlock pair and
// whose progress shows in toggling data bits. The constructor already uses the bus through
// ReadConfig, so the bus functions must work by then.
class AmdCfiWriteProtocol : public CfiWriteProtocol
{
public:
    explicit AmdCfiWriteProtocol(const CfiBus& bus) : CfiWriteProtocol(bus) { ReadConfig(); }

    int CommandSet() const override { return 2; }
    KVAPI_RESULT EraseSector(size_t index) override;
    KVAPI_RESULT EraseChip() override;

protected:
    KVAPI_RESULT ProgramPart(size_t index, uint32_t wordAddr, const uint8_t* data,
                             uint32_t bytes) override;
    KVAPI_RESULT ReadExtended(uint32_t wordAddr) override;

private:
    enum class State { Done, Busy, Suspended, Abort, Dq5 };
    static constexpr uint32_t Dq1 = 1u << 1, Dq2 = 1u << 2, Dq3 = 1u << 3, Dq5 = 1u << 5,
                              Dq6 = 1u << 6;

    KVAPI_RESULT Unlock();
    KVAPI_RESULT Reset() { return m_bus.WriteWord(0, 0xF0); }
    KVAPI_RESULT Poll(uint32_t addr, uint32_t expected, bool waitDq3, const Deadline& until,
                      State& state, uint32_t& last);
    void ReadConfig();

    std::vector<uint16_t> m_ext;
};

KVAPI_RESULT AmdCfiWriteProtocol::ReadExtended(uint32_t wordAddr)
{
    uint32_t w[19];
    if (auto r = m_bus.ReadWords(wordAddr, w, 19); r != KVAPI_OK)
        return r;
    m_ext.assign(w, w + 19);
    // The last of the 19 words counts the words that follow: a 4 makes m_ext 19 + 4 = 23 long.
    const uint32_t more = w[18] & 0xFFFF;
    if (more == 0)
        return KVAPI_OK;
    std::vector<uint32_t> extra(more);
    if (auto r = m_bus.ReadWords(wordAddr + 19, extra.data(), more); r != KVAPI_OK)
        return r;
    m_ext.insert(m_ext.end(), extra.begin(), extra.end());
    return KVAPI_OK;
}

KVAPI_RESULT AmdCfiWriteProtocol::Unlock()
{
    if (auto r = m_bus.WriteWord(UnlockAddr1, 0xAA); r != KVAPI_OK)
        return r;
    return m_bus.WriteWord(UnlockAddr2, 0x55);
}

void AmdCfiWriteProtocol::ReadConfig()
{
    uint32_t cfg[2] = {};
    for (uint32_t a = 0; a < 2; a++) {
        if (Unlock() != KVAPI_OK || m_bus.WriteWord(UnlockAddr1, 0xC6) != KVAPI_OK
            || m_bus.ReadWord(a, cfg[a]) != KVAPI_OK)
            return;
    }
    // The registers are rewritten only when both match their masks and bit 15 of the first is
    // clear. 0x42C0 with 0xFFFF passes and is written back as 0xC2C0 with 0xFFFF; 0x42E0 fails the
    // first test.
    if ((cfg[0] & 0x42E0) == 0x42C0 && (cfg[1] & 0xFFEE) == 0xFFEE) {
        if ((cfg[0] & 0x8000) == 0) {
            cfg[0] |= 0x8000;
            if (Unlock() == KVAPI_OK && m_bus.WriteWord(UnlockAddr1, 0xD0) == KVAPI_OK
                && m_bus.WriteWord(0, cfg[0]) == KVAPI_OK)
                m_bus.WriteWord(1, cfg[1]);
        }
    }
    Reset();
}

// Reads the word three times and counts a bit as toggling only when it changed both times. DQ6
// toggles while the chip works: 0x44, 0x00, 0x44 give a toggled value of 0x44 and, with DQ5 clear,
// Busy; three equal reads give Done. KVAPI_OK only says that the reads worked. The verdict is in
// state, which is not set when a read fails.
KVAPI_RESULT AmdCfiWriteProtocol::Poll(uint32_t addr, uint32_t expected, bool waitDq3,
                                       const Deadline& until, State& state, uint32_t& last)
{
    uint32_t r1 = 0, r2 = 0, r3 = 0;
    // DQ3 tells that the sector erase timer has run out and the erase has begun. An erased word is
    // all ones, so a chip that has already finished leaves this loop as well.
    if (waitDq3) {
        for (;;) {
            const bool late = until.Passed();
            if (auto r = m_bus.ReadWord(addr, r1); r != KVAPI_OK)
                return r;
            if (r1 & Dq3)
                break;
            if (late)
                return KVAPI_E_TIMEOUT;
        }
    }
    if (auto r = m_bus.ReadWord(addr, r1); r != KVAPI_OK)
        return r;
    if (auto r = m_bus.ReadWord(addr, r2); r != KVAPI_OK)
        return r;
    if (auto r = m_bus.ReadWord(addr, r3); r != KVAPI_OK)
        return r;
    const uint32_t toggled = (r1 ^ r2) & (r2 ^ r3);
    if (!(toggled & Dq6))
        state = (toggled & Dq2) ? State::Suspended : State::Done;
    else if (!(toggled & Dq2) && (r1 & Dq1))
        state = State::Abort;
    else if (r1 & Dq5)
        state = State::Dq5;
    else
        state = State::Busy;
    // The chip may finish between the reads, so that r1 still shows status while r3 already holds
    // data. Such a mix can look like an error; it counts as done when r3 is the expected value.
    if (state != State::Done && state != State::Busy && r3 == expected && r1 != expected)
        state = State::Done;
    last = r1;
    return KVAPI_OK;
}

KVAPI_RESULT AmdCfiWriteProtocol::EraseSector(size_t index)
{
    CfiSector* sector = nullptr;
    if (auto r = SectorAt(index, sector); r != KVAPI_OK)
        return r;
    CfiSector& s = *sector;
    if (s.flags & CfiSector::Erased)
        return KVAPI_OK;
    // Six bus writes make a sector erase: the unlock pair, 0x80, the unlock pair again, and 0x30
    // at the sector's own address, which selects what is erased.
    for (auto step : {0, 1, 2, 3}) {
        KVAPI_RESULT r = step == 1 ? m_bus.WriteWord(UnlockAddr1, 0x80)
                       : step == 3 ? m_bus.WriteWord(s.startWord, 0x30)
                                   : Unlock();
        if (r != KVAPI_OK)
            return r;
    }
    const Deadline until(Bound(m_geometry.maxBlockEraseMs));
    for (;;) {
        State state;
        uint32_t last;
        const bool late = until.Passed();
        // The bus's own error is not passed on: it becomes a timeout when the deadline has passed
        // and a format error otherwise.
        if (Poll(s.startWord, m_bus.Ones(), true, until, state, last) != KVAPI_OK)
            return until.Passed() ? KVAPI_E_TIMEOUT : KVAPI_E_EEPROM_FORMAT;
        if (state == State::Done) {
            s.flags |= CfiSector::Erased;
            m_bus.QueryCheck();
            return KVAPI_OK;
        }
        if (state != State::Busy) {
            uint32_t again;
            if (m_bus.ReadWord(s.startWord, again) != KVAPI_OK) {
                if (state == State::Dq5)
                    Reset();
                return KVAPI_E_EEPROM_FORMAT;
            }
            if (again & Dq5) {
                Reset();
                return KVAPI_E_EEPROM_FORMAT;
            }
        }
        if (late) {
            Reset();
            return KVAPI_E_TIMEOUT;
        }
    }
}

KVAPI_RESULT AmdCfiWriteProtocol::EraseChip()
{
    if (!HasExtendedTable())
        return KVAPI_E_NOT_INITIALIZED;
    if (std::all_of(m_sectors.begin(), m_sectors.end(),
                    [](const CfiSector& s) { return s.flags & CfiSector::Erased; }))
        return KVAPI_OK;
    for (auto step : {0, 1, 2, 3}) {
        KVAPI_RESULT r = step == 1 ? m_bus.WriteWord(UnlockAddr1, 0x80)
                       : step == 3 ? m_bus.WriteWord(0, 0x10)
                                   : Unlock();
        if (r != KVAPI_OK)
            return r;
    }
    const Deadline until(Bound(m_geometry.maxChipEraseMs));
    // Polls without the DQ3 wait, which belongs to sector erase, and takes the first verdict other
    // than Busy as final, whereas EraseSector may poll on.
    for (;;) {
        State state;
        uint32_t last;
        const bool late = until.Passed();
        const KVAPI_RESULT r = Poll(0, m_bus.Ones(), false, until, state, last);
        if (r == KVAPI_OK && state == State::Busy && !late)
            continue;
        if (r == KVAPI_OK && state == State::Done) {
            // With each sector flagged, later sector erases return at once, including those that
            // Program starts.
            for (auto& s : m_sectors)
                s.flags |= CfiSector::Erased;
            m_bus.QueryCheck();
            return KVAPI_OK;
        }
        if (r != KVAPI_OK || state == State::Dq5 || until.Passed())
            Reset();
        return until.Passed() ? KVAPI_E_TIMEOUT : KVAPI_E_EEPROM_FORMAT;
    }
}

KVAPI_RESULT AmdCfiWriteProtocol::ProgramPart(size_t index, uint32_t wordAddr,
                                              const uint8_t* data, uint32_t bytes)
{
    const uint32_t width = uint32_t(m_bus.Width());
    const uint32_t sector = m_sectors[index].startWord;
    // The largest whole number of bus words that fits the write buffer, but at least one: on a
    // 2-byte bus a 64-byte buffer gives 64 and a size of 0 gives 2.
    const uint32_t chunkMax = std::max(m_geometry.writeBufferSize, width) / width * width;
    KVAPI_RESULT result = KVAPI_OK;
    for (uint32_t off = 0; off < bytes && result == KVAPI_OK;) {
        const uint32_t chunk = std::min(chunkMax, bytes - off);
        const uint32_t words = chunk / width;
        const uint32_t at = wordAddr + off / width;
        uint32_t lastData = 0;
        std::memcpy(&lastData, data + off + chunk - width, width);
        int rewrites = 0;
        bool written = false;
        while (!written && result == KVAPI_OK) {
            // The chip expects the number of words less one, so 64 bytes on a 2-byte bus are
            // announced as 31. 0x25 opens the buffer and 0x29 starts programming; both go to the
            // sector's start, the data to its own address.
            const uint32_t head[] = {0x25, words - 1};
            if ((result = Unlock()) != KVAPI_OK || (result = m_bus.WriteWord(sector, head[0])) != KVAPI_OK
                || (result = m_bus.WriteWord(sector, head[1])) != KVAPI_OK
                || (result = m_bus.WriteBytes(at, data + off, chunk)) != KVAPI_OK
                || (result = m_bus.WriteWord(sector, 0x29)) != KVAPI_OK)
                break;
            const Deadline until(Bound(m_geometry.maxBufferWriteMs));
            int failures = 0;
            for (;;) {
                State state = State::Busy;
                uint32_t last = 0;
                const bool late = until.Passed();
                const KVAPI_RESULT r = Poll(at + words - 1, lastData, false, until, state, last);
                if (r == KVAPI_OK && state == State::Done) {
                    written = true;
                    break;
                }
                if (r == KVAPI_OK && state == State::Busy) {
                    if (late) {
                        result = KVAPI_E_TIMEOUT;
                        break;
                    }
                    continue;
                }
                // Bad verdicts are counted per attempt, and a Busy in between does not reset the
                // count. At the twentieth, DQ5 leads to a reset and a rewrite of the same chunk,
                // at most four times, which makes five attempts; otherwise the write has failed.
                if (++failures < 20)
                    continue;
                if (r == KVAPI_OK && (last & Dq5) && rewrites < 4) {
                    rewrites++;
                    Reset();
                } else {
                    result = KVAPI_E_EEPROM_WRITE;
                }
                break;
            }
        }
        off += chunk;
    }
    m_bus.QueryCheck();
    return result;
}

// ---- Intel command set ----

class IntelCfiWriteProtocol : public CfiWriteProtocol
{
public:
    using CfiWriteProtocol::CfiWriteProtocol;

    int CommandSet() const override { return 1; }
    KVAPI_RESULT Init() override;
    KVAPI_RESULT EraseSector(size_t index) override;
    KVAPI_RESULT EraseChip() override;

protected:
    KVAPI_RESULT ProgramPart(size_t index, uint32_t wordAddr, const uint8_t* data,
                             uint32_t bytes) override;
    KVAPI_RESULT ReadExtended(uint32_t wordAddr) override;

private:
    // Bit 7 of the status register. The other bits are valid only while it is set, which is why
    // Decode passes over a status without it.
    static constexpr uint32_t Ready = 0x80;

    KVAPI_RESULT ClearStatus() { return m_bus.WriteWord(0, 0x50); }
    /// Reads `addr` until bit 7 is set or the wait ends.
    KVAPI_RESULT WaitReady(uint32_t addr, bool command, const Deadline& until, uint32_t& status);
    KVAPI_RESULT Decode(uint32_t status, const Deadline& until);
    KVAPI_RESULT UnlockBlock(CfiSector& s);

    uint32_t m_features = 0;
    uint32_t m_blockStatusMask = 0;
    bool m_hasExt = false;
};

KVAPI_RESULT IntelCfiWriteProtocol::ReadExtended(uint32_t wordAddr)
{
    uint32_t w[9];
    if (auto r = m_bus.ReadWords(wordAddr, w, 9); r != KVAPI_OK)
        return r;
    m_features = (w[0] & 0xFF) | (w[1] & 0xFF) << 8 | (w[2] & 0xFF) << 16 | (w[3] & 0xFF) << 24;
    m_blockStatusMask = (w[5] & 0xFF) | (w[6] & 0xFF) << 8;
    m_hasExt = true;
    return KVAPI_OK;
}

KVAPI_RESULT IntelCfiWriteProtocol::Init()
{
    // The base has to run first, because it builds m_sectors and, through ReadExtended, sets
    // m_hasExt.
    if (auto r = CfiWriteProtocol::Init(); r != KVAPI_OK)
        return r;
    for (auto& s : m_sectors) {
        uint32_t lock = 0;
        KVAPI_RESULT r = m_bus.WriteWord(s.startWord + 2, 0x90);
        if (r == KVAPI_OK)
            r = m_bus.ReadWord(s.startWord + 2, lock);
        if (r != KVAPI_OK) {
            s.flags |= CfiSector::Locked | CfiSector::LockedDown;
            return r;
        }
        // Read in identifier mode, two words after the sector's start: 0x01 means locked but not
        // locked down, 0x03 means both.
        const bool locked = lock & 1, down = lock & 2;
        if (!m_hasExt) {
            if (locked)
                s.flags |= CfiSector::Locked;
            if (down)
                s.flags |= CfiSector::LockedDown;
        } else {
            if (locked && (m_blockStatusMask & 2))
                s.flags |= CfiSector::Locked;
            if (down && (m_blockStatusMask & 4))
                s.flags |= CfiSector::LockedDown;
        }
    }
    return m_bus.ReadArray();
}

// 0x70 switches the chip to status reads, which is needed when it may be showing something else.
// After an erase confirm it shows its status by itself, so the first wait in EraseSector passes
// false.
KVAPI_RESULT IntelCfiWriteProtocol::WaitReady(uint32_t addr, bool command, const Deadline& until,
                                              uint32_t& status)
{
    if (command)
        if (auto r = m_bus.WriteWord(addr, 0x70); r != KVAPI_OK)
            return r;
    for (;;) {
        const bool late = until.Passed();
        if (auto r = m_bus.ReadWord(addr, status); r != KVAPI_OK)
            return r;
        if (status & Ready)
            return KVAPI_OK;
        if (late)
            return KVAPI_E_TIMEOUT;
    }
}

// Resumes a suspended erase (0x40) or program (0x04) with 0xD0 until the bit clears, and then
// turns the error bits into a result. WaitReady refreshes the local s, so the errors are judged on
// the latest status. 0xB0 and 0x90 give KVAPI_E_EEPROM_WRITE, 0xA0 and 0x82 give
// KVAPI_E_EEPROM_FORMAT, and 0x80 gives KVAPI_OK.
KVAPI_RESULT IntelCfiWriteProtocol::Decode(uint32_t s, const Deadline& until)
{
    if (!(s & Ready))
        return KVAPI_OK;
    for (uint32_t bit : {0x40u, 0x04u}) {
        if (!(s & bit))
            continue;
        if (bit == 0x04)
            if (auto r = m_bus.ReadArray(); r != KVAPI_OK)
                return r;
        while (s & bit) {
            const bool late = until.Passed();
            if (auto r = m_bus.WriteWord(0, 0xD0); r != KVAPI_OK)
                return r;
            if (auto r = WaitReady(0, true, until, s); r != KVAPI_OK)
                return r;
            if ((s & bit) && late)
                return KVAPI_E_TIMEOUT;
        }
    }
    if (s & 0x20)
        return (s & 0x10) ? KVAPI_E_EEPROM_WRITE : KVAPI_E_EEPROM_FORMAT;
    if (s & 0x18)
        return KVAPI_E_EEPROM_WRITE;
    if (s & 0x02)
        return KVAPI_E_EEPROM_FORMAT;
    return KVAPI_OK;
}

// The lock flags are dropped only after the chip reports ready, so a failed wait leaves the block
// marked and the next call tries again.
KVAPI_RESULT IntelCfiWriteProtocol::UnlockBlock(CfiSector& s)
{
    if (auto r = ClearStatus(); r != KVAPI_OK)
        return r;
    if (auto r = m_bus.WriteWord(s.startWord, 0x60); r != KVAPI_OK)
        return r;
    if (auto r = m_bus.WriteWord(s.startWord, 0xD0); r != KVAPI_OK)
        return r;
    uint32_t status;
    if (auto r = WaitReady(s.startWord, true, Deadline(Bound(m_geometry.maxBlockEraseMs)), status);
        r != KVAPI_OK)
        return r;
    s.flags &= ~uint32_t(CfiSector::Locked | CfiSector::LockedDown);
    return KVAPI_OK;
}

KVAPI_RESULT IntelCfiWriteProtocol::EraseSector(size_t index)
{
    CfiSector* sector = nullptr;
    if (auto r = SectorAt(index, sector); r != KVAPI_OK)
        return r;
    CfiSector& s = *sector;
    bool erased = s.flags & CfiSector::Erased;
    // A failed unlock is not returned. It only cancels the shortcut for an erased sector, so the
    // erase is attempted and gives the result.
    if (s.flags & (CfiSector::Locked | CfiSector::LockedDown))
        if (UnlockBlock(s) != KVAPI_OK)
            erased = false;
    if (erased)
        return KVAPI_OK;
    KVAPI_RESULT r = ClearStatus();
    if (r == KVAPI_OK)
        r = m_bus.WriteWord(s.startWord, 0x20);
    if (r == KVAPI_OK)
        r = m_bus.WriteWord(s.startWord, 0xD0);
    if (r == KVAPI_OK) {
        const Deadline until(Bound(m_geometry.maxBlockEraseMs));
        uint32_t status = 0;
        r = WaitReady(s.startWord, false, until, status);
        if (r == KVAPI_OK && until.Passed())
            r = KVAPI_E_TIMEOUT;
        if (r == KVAPI_OK)
            r = Decode(status, until);
        if (r == KVAPI_OK)
            r = WaitReady(s.startWord, true, until, status);
        if (r == KVAPI_OK)
            r = Decode(status, until);
        if (r == KVAPI_OK)
            s.flags |= CfiSector::Erased;
    }
    m_bus.QueryCheck();
    return r;
}

// Goes sector by sector, so a failure leaves the earlier ones erased and flagged, and a repeated
// call carries on with the rest.
KVAPI_RESULT IntelCfiWriteProtocol::EraseChip()
{
    if (!HasExtendedTable())
        return KVAPI_E_NOT_INITIALIZED;
    for (size_t i = 0; i < m_sectors.size(); i++)
        if (!(m_sectors[i].flags & CfiSector::Erased))
            if (auto r = EraseSector(i); r != KVAPI_OK)
                return r;
    return KVAPI_OK;
}

KVAPI_RESULT IntelCfiWriteProtocol::ProgramPart(size_t index, uint32_t wordAddr,
                                                const uint8_t* data, uint32_t bytes)
{
    CfiSector& s = m_sectors[index];
    if (s.flags & (CfiSector::Locked | CfiSector::LockedDown))
        if (auto r = UnlockBlock(s); r != KVAPI_OK)
            return r;
    KVAPI_RESULT r = ClearStatus();
    const uint32_t width = uint32_t(m_bus.Width());
    const uint32_t chunkMax = std::max(m_geometry.writeBufferSize, width) / width * width;
    for (uint32_t off = 0; off < bytes && r == KVAPI_OK;) {
        const uint32_t chunk = std::min(chunkMax, bytes - off);
        const Deadline until(Bound(m_geometry.maxBufferWriteMs));
        uint32_t status = 0;
        // Wait for a free write buffer; a ready status that decodes as success tries again.
        for (int tries = 0;; tries++) {
            // 0xE8 asks for a write buffer, and bit 7 of the next read tells whether one is free.
            // The answer belongs to that request, so both are repeated together.
            if ((r = m_bus.WriteWord(s.startWord, 0xE8)) != KVAPI_OK
                || (r = m_bus.ReadWord(s.startWord, status)) != KVAPI_OK)
                break;
            if (status & Ready)
                break;
            if (!until.Passed())
                continue;
            if ((r = WaitReady(s.startWord, true, until, status)) != KVAPI_OK)
                break;
            if ((r = Decode(status, until)) != KVAPI_OK)
                break;
            if (tries > 1000) {
                r = KVAPI_E_TIMEOUT;
                break;
            }
        }
        if (r != KVAPI_OK)
            break;
        // Announces the words less one, 31 for 64 bytes on a 2-byte bus, then sends the data and
        // confirms with 0xD0. The wait gets a fresh deadline because the first may have been spent
        // on getting the buffer.
        if ((r = m_bus.WriteWord(s.startWord, chunk / width - 1)) != KVAPI_OK
            || (r = m_bus.WriteBytes(wordAddr + off / width, data + off, chunk)) != KVAPI_OK
            || (r = m_bus.WriteWord(s.startWord, 0xD0)) != KVAPI_OK
            || (r = WaitReady(s.startWord, true, Deadline(Bound(m_geometry.maxBufferWriteMs)), status))
                   != KVAPI_OK)
            break;
        r = Decode(status, until);
        off += chunk;
    }
    m_bus.QueryCheck();
    return r;
}

} // namespace

// ---- front ----

CfiProtocol::CfiProtocol(int width, CfiReadFn read, CfiWriteFn write, void* ctx)
    : m_bus(width, read, write, ctx)
{}

CfiProtocol::~CfiProtocol() = default;

// Does its work once: m_protocol is set only after Init has succeeded, so a failed attempt starts
// over at the next call. The query data is read before the AMD object exists, because its
// constructor sends commands of its own; Init therefore begins with another QueryCheck.
KVAPI_RESULT CfiProtocol::DoIdentify()
{
    if (m_protocol)
        return KVAPI_OK;
    if (auto r = m_bus.QueryCheck(); r != KVAPI_OK)
        return r;
    CfiQueryInfo q;
    if (auto r = CfiReadQueryInfo(m_bus, q); r != KVAPI_OK)
        return r;
    std::unique_ptr<CfiWriteProtocol> p;
    try {
        if (q.primaryCmdSet == 1)
            p = std::make_unique<IntelCfiWriteProtocol>(m_bus);
        else if (q.primaryCmdSet == 2)
            p = std::make_unique<AmdCfiWriteProtocol>(m_bus);
        else
            return KVAPI_E_NOT_SUPPORTED;
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    if (auto r = p->Init(); r != KVAPI_OK)
        return r;
    m_protocol = std::move(p);
    return KVAPI_OK;
}

// Frames an operation on the chip. Identification and earlier runs leave it in read-array mode, so
// QueryCheck is repeated, which also shows that the chip still answers before anything is erased.
// The result of the closing ReadArray is dropped so that it cannot hide the operation's own.
template <class Op> KVAPI_RESULT CfiProtocol::Run(Op op)
{
    KVAPI_RESULT r = DoIdentify();
    if (r == KVAPI_OK)
        r = m_bus.QueryCheck();
    if (r == KVAPI_OK)
        r = op(*m_protocol);
    m_bus.ReadArray();  // read-array mode whatever happened
    return r;
}

KVAPI_RESULT CfiProtocol::Identify()
{
    const KVAPI_RESULT r = DoIdentify();
    m_bus.ReadArray();
    return r;
}

KVAPI_RESULT CfiProtocol::GetInfo(CfiInfo* info)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (auto r = Identify(); r != KVAPI_OK)
        return r;
    // Identify has succeeded, so m_protocol is set; the geometry was stored by Init and needs no
    // further bus access.
    const CfiGeometry& g = m_protocol->Geometry();
    *info = {g.deviceSize, g.maxBlockSize, g.minBlockSize, g.interfaceCode};
    return KVAPI_OK;
}

KVAPI_RESULT CfiProtocol::EraseChip()
{
    return Run([](CfiWriteProtocol& p) { return p.EraseChip(); });
}

KVAPI_RESULT CfiProtocol::Erase(uint32_t byteAddr, uint32_t length)
{
    return Run([&](CfiWriteProtocol& p) { return p.EraseRange(byteAddr, length); });
}

KVAPI_RESULT CfiProtocol::Program(uint32_t byteAddr, const uint8_t* data, uint32_t length)
{
    // Capturing by reference works because Run calls the lambda before it returns.
    return Run([&](CfiWriteProtocol& p) { return p.Program(byteAddr, data, length); });
}

} // namespace Kvapi
