// The I2C and SPI master blocks of a card, over small device models: an I2C bus with the
// memory of a pluggable SFP module at addresses 0x50 and 0x51 (two 256-byte pages, each
// with its own byte pointer that a one-byte write sets and reads advance), and an SPI
// device that echoes what was written.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/SimFunctionBlock.h"

namespace KvSim {

class SimPcieCard;

class SimI2cMaster : public SimFunctionBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::I2CM);

    SimI2cMaster(uint32_t fbId, int32_t port);

    int32_t Command(SimFbCall& call) override;

    /// The module's memory: bytes 0 to 255 at 0x50, 256 to 511 at 0x51.
    std::array<uint8_t, 512>& Eeprom() { return m_eeprom; }
    /// Reads deliver at most this many bytes (the device stops early); -1 no limit.
    void SetMaxRead(int bytes) { m_maxRead = bytes; }
    /// The address of every transfer, in order.
    const std::vector<int32_t>& Addresses() const { return m_addresses; }

private:
    /// Reads from the page's pointer up to the page end.
    uint32_t ReadPage(int page, uint8_t* out, uint32_t length);

    std::array<uint8_t, 512> m_eeprom{};
    std::array<uint32_t, 2> m_pointer{};
    int m_maxRead = -1;
    std::vector<int32_t> m_addresses;
};

class SimSpiEcho : public SimFunctionBlock
{
public:
    static constexpr uint32_t Code = Kvapi::KvProxyTypeCode(Kvapi::KvProxyType::SPIM);

    SimSpiEcho(uint32_t fbId, int32_t port) : SimFunctionBlock(Code, fbId, port) {}

    int32_t Command(SimFbCall& call) override;

    /// Every byte written, in order.
    const std::vector<uint8_t>& Written() const { return m_written; }
    /// The bytes of each transfer that wrote, one entry per transfer.
    const std::vector<std::vector<uint8_t>>& Frames() const { return m_frames; }

private:
    std::vector<uint8_t> m_written;
    std::vector<std::vector<uint8_t>> m_frames;
    std::vector<uint8_t> m_echo;  ///< waiting to be read back
};

/// Adds an I2C master as the port's (-1: the device's) "AF_I2CM" instance of that name.
SimI2cMaster& SimAddI2cMaster(SimPcieCard& card, int port, const std::string& instance,
                              uint32_t fbId);
/// Adds an SPI echo as the port's (-1: the device's) unnamed "AF_SPIM" instance.
SimSpiEcho& SimAddSpiEcho(SimPcieCard& card, int port, uint32_t fbId);

} // namespace KvSim
