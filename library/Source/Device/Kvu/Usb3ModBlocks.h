// The register blocks of the USB-3 modulator's transmit path, each behind the interface
// the modulator control drives it through, and the board block.
#pragma once

#include <cstdint>

#include "Device/Hal/RegBlock.h"
#include "KvFraction.h"

namespace Kvapi {

// Covers start-up and reset only; the NCO frequency is set through Max5868Control itself.
class IRfDacControl
{
public:
    virtual KVAPI_RESULT Init() = 0;
    virtual KVAPI_RESULT SetReset(bool on) = 0;
    virtual ~IRfDacControl() = default;
};

class IRfDacClock
{
public:
    virtual KVAPI_RESULT GetFrequency(uint64_t* hz) = 0;
    virtual KVAPI_RESULT GetLockStatus(bool* locked) = 0;
    // The frequency is in Hz, but an implementation may store it more coarsely, so read it back if
    // the exact value matters.
    virtual KVAPI_RESULT SetFrequency(uint64_t hz) = 0;
    virtual ~IRfDacClock() = default;
};

class IAttenuator
{
public:
    virtual KVAPI_RESULT GetAttenuation(double* db) = 0;
    virtual KVAPI_RESULT SetAttenuation(double db) = 0;
    virtual ~IAttenuator() = default;
};

// Gain is in decibels, while the offset is a raw signed number in register units.
class IIqPostProcessor
{
public:
    virtual KVAPI_RESULT GetIqFlags(bool* first, bool* second) = 0;
    virtual KVAPI_RESULT GetGain(double* db) = 0;
    virtual KVAPI_RESULT GetOffset(int32_t* offset) = 0;
    virtual KVAPI_RESULT GetOutputFlag(bool* on) = 0;
    virtual KVAPI_RESULT SetIqFlags(bool first, bool second) = 0;
    virtual KVAPI_RESULT SetGain(double db) = 0;
    virtual KVAPI_RESULT SetOffset(int32_t offset) = 0;
    virtual KVAPI_RESULT SetOutputFlag(bool on) = 0;
    virtual ~IIqPostProcessor() = default;
};

class IIqUnpacker
{
public:
    // Here and in WriteTable, count is in pairs, so values must have room for 2 * count entries.
    virtual KVAPI_RESULT ReadTable(int32_t* values, int32_t count) = 0;
    virtual KVAPI_RESULT GetPackMode(int32_t* mode) = 0;
    virtual KVAPI_RESULT WriteTable(const int32_t* values, int32_t count) = 0;
    virtual KVAPI_RESULT SetPackMode(int32_t mode) = 0;
    virtual ~IIqUnpacker() = default;
};

class IMemLessFifo
{
public:
    virtual KVAPI_RESULT Reset() = 0;
    // Takes the same bit values that GetFlags returns, so its result can be passed straight back.
    virtual KVAPI_RESULT ClearFlags(int32_t flags) = 0;
    virtual KVAPI_RESULT GetStatusWord3(uint32_t* value) = 0;
    virtual KVAPI_RESULT GetStatusWord4(uint32_t* value) = 0;
    virtual KVAPI_RESULT GetFlags(int32_t* flags) = 0;
    virtual KVAPI_RESULT GetMode(int32_t* mode) = 0;
    virtual KVAPI_RESULT SetMode(int32_t mode) = 0;
    virtual ~IMemLessFifo() = default;
};

class INoiseGenerator
{
public:
    virtual KVAPI_RESULT GetNoise(int32_t* mode, double* level) = 0;
    // The reference is subtracted from the level before it is stored and cannot be read back, so a
    // caller that needs the original level has to keep both.
    virtual KVAPI_RESULT SetNoise(int32_t mode, double level, double reference) = 0;
    virtual ~INoiseGenerator() = default;
};

class ITestPatternControl
{
public:
    virtual KVAPI_RESULT GetPattern(int32_t* pattern) = 0;
    virtual KVAPI_RESULT SetPattern(int32_t pattern) = 0;
    virtual ~ITestPatternControl() = default;
};

class ISampleRateControl
{
public:
    // A stopped rate comes back as 1/0, so check the denominator before dividing.
    virtual KVAPI_RESULT GetSampleRate(KvFraction* rate) = 0;
    virtual KVAPI_RESULT SetSampleRate(const KvFraction& rate) = 0;
    virtual ~ISampleRateControl() = default;
};

struct KvCoefItem
{
    // Filled with the item's position when reading and ignored when writing.
    int32_t m_Index;
    // A signed 16-bit quantity in the register; higher bits are cut off when writing.
    int32_t m_Value;
};

class IChannelFilter
{
public:
    // Filter 0 is the only one the implementation here accepts.
    virtual KVAPI_RESULT ReadCoefficients(int32_t filter, KvCoefItem* items, int32_t count) = 0;
    virtual KVAPI_RESULT WriteCoefficients(int32_t filter, const KvCoefItem* items, int32_t count) = 0;
    virtual ~IChannelFilter() = default;
};

class IGenBoardControl
{
public:
    virtual KVAPI_RESULT Reset() = 0;
    virtual KVAPI_RESULT GetTypeNumber(int32_t* value) = 0;
    virtual KVAPI_RESULT GetInfoByte0(int32_t* value) = 0;
    virtual KVAPI_RESULT GetFirmwareVariant(int32_t* value) = 0;
    virtual KVAPI_RESULT GetInfoByte2(int32_t* value) = 0;
    virtual ~IGenBoardControl() = default;
};

/// The RF DAC: a control block and the chip's byte registers at the chip base.
class Max5868Control : public IRfDacControl
{
public:
    // Added to the chip's register number to form the address of a direct register write, apart
    // from the control block at base.
    static constexpr uint32_t ChipBase = 0x3000000;
    // Must match the bytes that Init writes to chip registers 0x02 to 0x05; change both together,
    // or GetNcoFrequency reports a wrong value after start-up.
    static constexpr uint32_t InitialNcoWord = 0x34C21D62;

    Max5868Control(uint32_t base, IKvHal* hal, uint32_t chipBase = ChipBase)
        : m_Block(base, hal), m_ChipBase(chipBase), m_Hal(hal)
    {
    }
    KVAPI_RESULT Init() override;
    KVAPI_RESULT SetReset(bool on) override;
    KVAPI_RESULT SetNcoFrequency(double sampleHz, double hz);
    /// From the word last set, not the chip's.
    KVAPI_RESULT GetNcoFrequency(double sampleHz, double* hz) const;
    uint32_t NcoWord() const { return m_NcoWord; }

private:
    // Writes one chip register past m_Block, and refuses with KVAPI_E_INVALID_ARG when there is no
    // hal.
    KVAPI_RESULT Chip(uint32_t reg, uint32_t value);

    RegBlock m_Block;
    uint32_t m_ChipBase;
    // Kept besides m_Block because the chip registers lie outside that block; it must outlive this
    // object.
    IKvHal* m_Hal;  // not owned
    // Stays 0, and so reads as 0 Hz, until Init or SetNcoFrequency has written a word.
    uint32_t m_NcoWord = 0;
};

// Holds the frequency as an 8-bit count of 100 MHz steps, so it reaches at most 25.5 GHz.
class Hmc839RfPllControl : public IRfDacClock
{
public:
    Hmc839RfPllControl(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT GetFrequency(uint64_t* hz) override;
    KVAPI_RESULT GetLockStatus(bool* locked) override;
    KVAPI_RESULT SetFrequency(uint64_t hz) override;

private:
    RegBlock m_Block;
};

class Dat31R5Atten : public IAttenuator
{
public:
    Dat31R5Atten(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT GetAttenuation(double* db) override;
    /// 0 to 31.5 dB in steps of 0.5, else KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetAttenuation(double db) override;

private:
    RegBlock m_Block;
};

// The output flag and the two IQ flags share one register as separate fields, while offset and
// gain each have their own.
class IqScaler : public IIqPostProcessor
{
public:
    IqScaler(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT GetIqFlags(bool* first, bool* second) override;
    KVAPI_RESULT GetGain(double* db) override;
    KVAPI_RESULT GetOffset(int32_t* offset) override;
    KVAPI_RESULT GetOutputFlag(bool* on) override;
    KVAPI_RESULT SetIqFlags(bool first, bool second) override;
    /// A gain whose raw value leaves the 16-bit field gives KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetGain(double db) override;
    KVAPI_RESULT SetOffset(int32_t offset) override;
    KVAPI_RESULT SetOutputFlag(bool on) override;

private:
    RegBlock m_Block;
};

class IqUnpacker : public IIqUnpacker
{
public:
    // The table index has 10 bits and its lowest one marks a read, which leaves 9 bits, or 512
    // pairs.
    static constexpr int32_t MaxPairs = 512;

    IqUnpacker(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT ReadTable(int32_t* values, int32_t count) override;
    KVAPI_RESULT GetPackMode(int32_t* mode) override;
    /// More than 512 pairs give KVAPI_E_INVALID_ARG.
    KVAPI_RESULT WriteTable(const int32_t* values, int32_t count) override;
    KVAPI_RESULT SetPackMode(int32_t mode) override;

private:
    RegBlock m_Block;
};

// Modes 1 to 3 are translated through a table, while the two status words are passed on unchanged.
class MemLessFifo : public IMemLessFifo
{
public:
    MemLessFifo(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT Reset() override;
    KVAPI_RESULT ClearFlags(int32_t flags) override;
    KVAPI_RESULT GetStatusWord3(uint32_t* value) override;
    KVAPI_RESULT GetStatusWord4(uint32_t* value) override;
    KVAPI_RESULT GetFlags(int32_t* flags) override;
    KVAPI_RESULT GetMode(int32_t* mode) override;
    KVAPI_RESULT SetMode(int32_t mode) override;

private:
    RegBlock m_Block;
};

// The level is spread over a 3-bit coarse and an 8-bit fine field written one after the other, so
// a failure in between leaves a new coarse value with an old fine one.
class NoiseGenerator : public INoiseGenerator
{
public:
    NoiseGenerator(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT GetNoise(int32_t* mode, double* level) override;
    KVAPI_RESULT SetNoise(int32_t mode, double level, double reference) override;

private:
    RegBlock m_Block;
};

// Patterns run from 0 to 5; a number outside that range gives KVAPI_E_INTERNAL when setting as
// well as when reading.
class TestPatternControl : public ITestPatternControl
{
public:
    TestPatternControl(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT GetPattern(int32_t* pattern) override;
    KVAPI_RESULT SetPattern(int32_t pattern) override;

private:
    RegBlock m_Block;
};

/// Sample rate as the step r standing for the ratio 2^32 / r.
class VsrcControl : public ISampleRateControl
{
public:
    VsrcControl(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT GetSampleRate(KvFraction* rate) override;
    KVAPI_RESULT SetSampleRate(const KvFraction& rate) override;

private:
    RegBlock m_Block;
};

// Both transfers begin with Start. Reading then runs the filter before the data is fetched,
// whereas writing sends the data first and runs it afterwards.
class ChannelFilter : public IChannelFilter
{
public:
    // Used up afresh by each wait, so one transfer can make several times this many reads before
    // it gives up.
    static constexpr int ReadyReads = 100;

    ChannelFilter(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT ReadCoefficients(int32_t filter, KvCoefItem* items, int32_t count) override;
    KVAPI_RESULT WriteCoefficients(int32_t filter, const KvCoefItem* items, int32_t count) override;

private:
    KVAPI_RESULT WaitReady();
    /// Waits for the filter, opens an access and waits again.
    KVAPI_RESULT Start();
    /// Sets the read-back flag (1: the data register then reads the table) and runs.
    KVAPI_RESULT Execute(uint32_t readBack);

    RegBlock m_Block;
};

// The three info getters read neighbouring bytes of one read-only register; the type number has a
// register of its own.
class Usb3BoardControl : public IGenBoardControl
{
public:
    Usb3BoardControl(uint32_t base, IKvHal* hal) : m_Block(base, hal) {}
    KVAPI_RESULT Reset() override;
    KVAPI_RESULT GetTypeNumber(int32_t* value) override;
    KVAPI_RESULT GetInfoByte0(int32_t* value) override;
    KVAPI_RESULT GetFirmwareVariant(int32_t* value) override;
    KVAPI_RESULT GetInfoByte2(int32_t* value) override;

private:
    KVAPI_RESULT Get(const RegField& field, int32_t* value);

    RegBlock m_Block;
};

} // namespace Kvapi
