// A parallel NOR flash chip with CFI query data, answering the read-array, query and
// status commands of command set 1 (block lock bits, status register, write buffer) or
// command set 2 (unlock cycles, toggle bits, write buffer). Operations finish after a few
// status reads; knobs make it stay busy, hold the caller up in a status read, report DQ5 /
// an erase error, keep one bit from programming, or start with locked sectors.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace KvSim {

class SimCfiFlash
{
public:
    struct Config
    {
        int width = 2;            // bus width in bytes
        int commandSet = 2;       // primary command set written into the query data
        uint32_t sizeExp = 17;    // device size 2^sizeExp bytes
        std::vector<std::pair<uint32_t, uint32_t>> regions = {{2, 0x10000}};  // {count, size}
        uint32_t writeBufferExp = 5;
        bool extendedTable = true;
        char extVersion[2] = {'1', '4'};
        uint8_t blockStatusMask = 0x03;  // command set 1: bit 1 lock, bit 2 lock-down reported
        // Exponents of words 0x20/0x24 (buffer write, µs) and 0x21/0x25 (block erase, ms).
        uint8_t bufTyp = 4, bufMax = 4, eraseTyp = 1, eraseMax = 2, chipTyp = 2, chipMax = 2;
    };

    explicit SimCfiFlash(const Config& config);

    /// The bus callbacks: consecutive words at consecutive word addresses.
    int Read(uint32_t wordAddr, uint8_t* buf, uint32_t bytes);
    int Write(uint32_t wordAddr, const uint8_t* data, uint32_t bytes);

    std::vector<uint8_t>& Memory() { return m_memory; }
    /// Every word written, in order: {word address, value}.
    const std::vector<std::pair<uint32_t, uint32_t>>& Writes() const { return m_writes; }
    void ClearWrites() { m_writes.clear(); }
    int Erases() const { return m_erases; }
    /// Overwrites one word of the query area (word address 0x10 on).
    void SetQueryWord(uint32_t wordAddr, uint8_t value) { m_query.at(wordAddr) = value; }
    void Lock(uint32_t sector) { m_locked.insert(sector); }
    bool Locked(uint32_t sector) const { return m_locked.count(sector) != 0; }

    void SetStuckBusy(bool on) { m_stuckBusy = on; }
    /// Operations fail: DQ5 under command set 2, erase/program error bits under set 1.
    void SetFailing(bool on) { m_failing = on; }
    /// This bit of every byte never goes from 1 to 0.
    void SetStuckBit(int bit) { m_stuckMask = uint8_t(1u << bit); }
    /// Status reads that show an operation still running before it ends.
    void SetBusyReads(int n) { m_busyReadsSet = n; }
    /// The last status read that shows an operation still running first waits `ms`, once:
    /// the caller is held up just before the chip finishes.
    void HoldLastBusyRead(uint32_t ms) { m_holdMs = ms; }

private:
    enum class Mode { Array, Query, Status, Identifier, Config, Busy, BufferCount, BufferData };

    uint32_t Word(uint32_t wordAddr);
    void Command(uint32_t wordAddr, uint32_t value);
    uint32_t SectorOf(uint32_t wordAddr) const;
    void EraseSectorAt(uint32_t sector);
    void ProgramBuffer();
    uint32_t ArrayWord(uint32_t wordAddr) const;
    void StartBusy(bool erase, uint32_t addr);
    void HoldUp();

    Config m_cfg;
    std::vector<uint8_t> m_memory;
    std::vector<uint8_t> m_query;
    std::vector<uint32_t> m_sectorStart;  // byte offsets
    std::set<uint32_t> m_locked;
    std::vector<std::pair<uint32_t, uint32_t>> m_writes;
    Mode m_mode = Mode::Array;
    uint32_t m_prev = 0;  // the last command value (for two-cycle commands)
    int m_unlock = 0;                   // command set 2: unlock cycles seen
    bool m_eraseSetup = false;
    uint32_t m_bufLeft = 0;
    std::vector<std::pair<uint32_t, uint32_t>> m_buffer;
    uint32_t m_status = 0x80;
    bool m_busyErase = false;
    uint32_t m_busyAddr = 0;
    int m_busyReads = 0;
    int m_busyReadsSet = 3;
    bool m_toggle = false;
    bool m_stuckBusy = false, m_failing = false;
    uint8_t m_stuckMask = 0;
    uint32_t m_holdMs = 0;
    int m_erases = 0;
};

} // namespace KvSim
