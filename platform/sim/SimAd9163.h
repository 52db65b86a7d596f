// The 5807 modulator port's DAC chip behind its SPI master "DAC_CTRL", with the board IO
// block whose command 0 resets it. The chip keeps 15-bit addressed byte registers and a
// log of every access. Its self-acting bits: 0x0604 bit 1 sets when 0x0604 bit 0 is
// written, 0x0113 bit 1 follows the written bit 0 (the tuning acknowledge), writing 0x0034
// latches a delay measurement into 0x0034-0x0038. Ready bits can be made to set only after
// a number of reads, and any bit can be held clear.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimAd9163
{
public:
    static constexpr int kRegisters = 0x8000;

    struct Access
    {
        enum Kind : uint8_t { Write, Read, Io };
        Kind m_kind;
        int m_address;      ///< the register, or the IO command
        uint8_t m_value;    ///< written or read; the IO command's byte argument
        bool operator==(const Access& o) const
        {
            return m_kind == o.m_kind && m_address == o.m_address && m_value == o.m_value;
        }
    };

    SimAd9163();

    /// Power-on state: registers zero but the chip ID, read counts restarted.
    void Reset();
    uint8_t& Reg(int address) { return m_regs.at(size_t(address)); }
    /// The ID in 0x0005 (high) and 0x0004 (low) after every reset.
    void SetChipId(uint16_t id);
    /// The bits of mask read as clear for the first reads reads after each reset and set
    /// after that; -1: never set. Bits 0 of 0x0092 and 0x0281 read set from the start.
    void SetReadyAfter(int address, uint8_t mask, int reads);
    /// The bits of mask always read clear, whatever was written.
    void HoldClear(int address, uint8_t mask) { m_heldClear[address] |= mask; }
    /// What the next write of 0x0034 latches: 0x0036 = status, q and p in 12 bits each.
    void SetMeasurement(uint8_t status, uint16_t p, uint16_t q);
    /// Reads of the address deliver no byte.
    void SetSilent(int address) { m_silent[address] = true; }
    /// The n-th SPI transfer from now (1 the next) fails with the driver status.
    void FailTransfer(int n, int32_t status);
    /// Every IO command of that number fails with the driver status.
    void FailIo(int32_t command, int32_t status) { m_ioFailures[command] = status; }

    const std::vector<Access>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }
    /// The last byte the IO block's DAC flag command sent, -1 before any.
    int DacFlag() const { return m_dacFlag; }

    int32_t SpiCommand(SimFbCall& call);
    int32_t IoCommand(SimFbCall& call);

private:
    struct Ready
    {
        uint8_t m_mask = 0;
        int m_reads = 0;
    };
    uint8_t ReadRegister(int address);
    void WriteRegister(int address, uint8_t value);

    std::vector<uint8_t> m_regs;
    uint16_t m_chipId = 0x9163;
    std::map<int, Ready> m_ready;
    std::map<int, int> m_readCounts;
    std::map<int, uint8_t> m_heldClear;
    std::map<int, bool> m_silent;
    std::map<int32_t, int32_t> m_ioFailures;
    int m_failAt = 0;
    int32_t m_failStatus = 0;
    uint8_t m_measuredStatus = 0;
    uint16_t m_measuredP = 0;
    uint16_t m_measuredQ = 0;
    int m_dacFlag = -1;
    std::vector<Access> m_log;
};

/// The SPI master in front of the chip: 3-byte write frames, 2-byte read frames of one byte.
class SimAd9163Spi : public SimFunctionBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::SPIM);
    SimAd9163Spi(SimAd9163& dac, uint32_t fbId, int32_t port)
        : SimFunctionBlock(Code, fbId, port), m_dac(dac)
    {
    }
    int32_t Command(SimFbCall& call) override { return m_dac.SpiCommand(call); }

private:
    SimAd9163& m_dac;
};

/// The port's board IO block: command 0 resets the chip; every command is logged.
class SimIo5807 : public SimFunctionBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::IO_5807);
    SimIo5807(SimAd9163& dac, uint32_t fbId, int32_t port)
        : SimFunctionBlock(Code, fbId, port), m_dac(dac)
    {
    }
    int32_t Command(SimFbCall& call) override { return m_dac.IoCommand(call); }

private:
    SimAd9163& m_dac;
};

class SimPcieCard;

/// Puts the chip on the port: its SPI master as the "AF_SPIM" instance "DAC_CTRL", the IO
/// block as the unnamed "AF_IO" instance. The chip must outlive the card.
void SimAddAd9163(SimPcieCard& card, int port, SimAd9163& chip, uint32_t spiFb, uint32_t ioFb);

} // namespace KvSim
