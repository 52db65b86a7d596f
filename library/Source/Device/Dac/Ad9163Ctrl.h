// The DAC of the 5807 I/Q modulator port: a 6 GHz converter whose own NCO makes the RF
// carrier. Brings the chip up, tunes the NCO with an exact fractional word, sets the
// full-scale current and measures the latency the SFN delay adds in. Every register
// access goes over the port's SPI master; the board IO block resets the chip and reports
// it ready. Both blocks are borrowed from the owner.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

class KvProxyIO_5807;
class KvProxySPIM;

class Ad9163Ctrl
{
public:
    /// The sample clock in Hz; the NCO's tuning words count in 2^-48 of it.
    static constexpr uint64_t kSampleClockHz = 6000000000ULL;
    /// Registers have 15-bit addresses.
    static constexpr int kMaxAddress = 0x7FFF;
    /// Polls of the lock and link bits before giving up, 1 ms apart.
    static constexpr int kPolls = 100;

    Ad9163Ctrl() = default;
    Ad9163Ctrl(const Ad9163Ctrl&) = delete;
    Ad9163Ctrl& operator=(const Ad9163Ctrl&) = delete;
    virtual ~Ad9163Ctrl() = default;

    /// Resets and brings up the chip; a and b are the link's two 5-bit delay settings.
    KVAPI_RESULT Init(KvProxyIO_5807* io, KvProxySPIM* spi, uint8_t a, uint8_t b);
    /// 1 Hz up to below the sample clock; 0 Hz gives KVAPI_E_INVALID_ARG, the sample clock
    /// and above KVAPI_E_INTERNAL (the word does not fit), both before any access.
    KVAPI_RESULT SetNcoFrequency(uint64_t hz);
    KVAPI_RESULT GetNcoFrequency(uint64_t& hz);
    /// 8 to 40 (KVAPI_E_INVALID_ARG otherwise): the 10-bit code 0 to 1023.
    KVAPI_RESULT SetFullScaleCurrent(uint8_t value);
    KVAPI_RESULT GetLatencyPs(int& ps);

    KVAPI_RESULT ReadReg(int address, uint8_t& value);
    KVAPI_RESULT WriteReg(int address, uint8_t value);
    /// Writes FTW, and A and B when b is not 0, inside the update handshake.
    KVAPI_RESULT SetNcoWords(uint64_t ftw, uint64_t a, uint64_t b);
    KVAPI_RESULT ReadNcoWords(uint64_t& ftw, uint64_t* b, uint64_t* a);
    /// Mode 1, 2 or 3 and a value of at most 28 (larger values are cut to 28).
    KVAPI_RESULT SetDelayMeasure(int mode, uint8_t value);
    KVAPI_RESULT ReadDelayMeasure(uint8_t& status, uint16_t& p, uint16_t& q);

private:
    /// Read-modify-write: clears the bits of clear, then sets those of set.
    KVAPI_RESULT ModifyReg(int address, uint8_t clear, uint8_t set);
    /// Reads bit 0 of the register until it is set, 1 ms after each clear read.
    KVAPI_RESULT PollBit0(int address, KVAPI_RESULT timeout, bool readFailureIsTimeout);
    KVAPI_RESULT RunStartUpTables();
    KVAPI_RESULT SetUpLink(uint8_t lanes);
    KVAPI_RESULT WriteWord48(int lowAddress, uint64_t word);
    KVAPI_RESULT ReadWord48(int lowAddress, uint64_t& word);

    KvProxyIO_5807* m_Io = nullptr;
    KvProxySPIM* m_Spi = nullptr;
};

} // namespace Kvapi
