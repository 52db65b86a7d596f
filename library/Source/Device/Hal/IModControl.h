// The modulator-control interface that a modulator output channel drives: the
// hardware-specific part of a modulator port (transmit FIFO, RF settings, SFN timing).
//
// Every operation has a shared default that answers KVAPI_E_NOT_SUPPORTED and leaves its
// arguments as they were; IsOutputOn alone answers true. An implementation overrides what
// its hardware has. The declaration order is the interface's slot order; keep it.
#pragma once

#include <cstdint>

#include "KvChannelCodes.h"
#include "KvFraction.h"
#include "KvapiResult.h"

namespace Kvapi {

struct KvTableEntry;

/// One item of a coefficient or table array.
struct IndexedValue
{
    int32_t m_Index;
    int32_t m_Value;
};

/// Level settings applied as they are, without a level computation.
struct RawLevelSettings
{
    int32_t m_DigitalGain;    // 0x10000 = unity
    uint8_t m_DacFullScale;   // DAC full-scale current code
    uint32_t m_AttenSteps[3];
};

class IModControl
{
public:
    /// The only kind SetRawLevelSettings accepts.
    static constexpr int RawLevelKind = 5;
    /// Transmit flag bit of a FIFO underflow.

    IModControl(const IModControl&) = delete;
    IModControl& operator=(const IModControl&) = delete;

    /// Claims and sets up the port's hardware; the owner keeps the object only on success.
    virtual KVAPI_RESULT Init() { return KVAPI_E_NOT_SUPPORTED; }
    /// Clears the latched transmit flags of the mask (-1: all).
    virtual KVAPI_RESULT ClearFlags(int /*flags*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Unit in bytes in which data moves to the device.
    virtual KVAPI_RESULT GetTransferSize(int& /*size*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Reserved3(int& /*value*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Channel-filter coefficients: item i = {i, coefficient i}.
    virtual KVAPI_RESULT GetFirCoefs(IndexedValue* /*items*/, int /*count*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT GetIqPacking(int& /*code*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// count pairs of values, 2 * count words.
    virtual KVAPI_RESULT GetUnpackTable(int* /*values*/, int /*count*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT GetIqMute(bool& /*first*/, bool& /*second*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT GetRfFrequency(double& /*hz*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// The rate last set through SetSampleRate.
    virtual KVAPI_RESULT GetSampleRate(KvFraction& /*rate*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetNoise(int& /*on*/, double& /*level*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetOutputFlag(bool& /*flag*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// A named table property of the port. The table is an array of new[]; the callee may
    /// replace it with a larger one (and delete[] the old one), updating capacity.
    virtual KVAPI_RESULT GetTable(int /*port*/, int /*key*/, const char* /*name*/,
                                  KvTableEntry*& /*table*/, int& /*capacity*/, int& /*count*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// 1 idle, 2 hold, 3 send.
    virtual KVAPI_RESULT GetTxControl(int& /*state*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Bytes queued in the transmit path; 0 while idle.
    virtual KVAPI_RESULT GetFifoLoad(int& /*bytes*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFifoSize(int& /*bytes*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Largest size SetFifoSize accepts.
    virtual KVAPI_RESULT GetMaxFifoSize(int& /*bytes*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetFlags(int& /*status*/, int& /*latched*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT Reserved18() { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT Reserved19(int /*value*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// False while the RF output is muted with both mute flags set.
    virtual bool IsOutputOn() { return true; }
    virtual KVAPI_RESULT SetRawLevelSettings(int /*kind*/, const RawLevelSettings* /*settings*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Takes the value word of each item.
    virtual KVAPI_RESULT SetFirCoefs(const IndexedValue* /*items*/, int /*count*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT SetIqPacking(int /*code*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetUnpackTable(const IndexedValue* /*items*/, int /*count*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Both set mutes the RF output.
    virtual KVAPI_RESULT SetIqMute(bool /*first*/, bool /*second*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// maxLevel: the port's highest level at this frequency (dBm); level: the requested one
    /// (dBm, not above maxLevel); offset: a correction in dB; freqMhz: the carrier.
    virtual KVAPI_RESULT SetOutputLevel(double /*maxLevel*/, double /*level*/, double /*offset*/,
                                        double /*freqMhz*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT SetRfFrequency(double /*hz*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Group 0: mode 0 normal, 1 muted, 2 to 4 test signals; group 256: the output flag
    /// := (mode != 0); anything else is not supported.
    virtual KVAPI_RESULT SetTestMode(int /*group*/, int /*mode*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSampleRate(const KvFraction* /*rate*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Mode 0 off, any other on, at level dB less offset dB.
    virtual KVAPI_RESULT SetNoise(int /*mode*/, double /*level*/, double /*offset*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT SetOutputFlag(bool /*flag*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Replaces the fixed SFN latency by delay (negative: removes the replacement) and
    /// answers the fixed latency replaced.
    virtual KVAPI_RESULT SetSfnDelayOverride(int64_t /*delay*/, int64_t& /*defaultDelay*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// The hardware path passes -1 as the second argument.
    virtual KVAPI_RESULT SetTxControl(int /*state*/, int /*reserved*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Above GetMaxFifoSize: KVAPI_E_INVALID_SIZE.
    virtual KVAPI_RESULT SetFifoSize(int /*bytes*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetTxMode(int /*mode*/, int /*stuffing*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSfnTimeOffset(int /*value*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// Programs the SFN delays for what SetSfnParams stored, plus extraNs of latency.
    virtual KVAPI_RESULT ApplySfnDelay(int /*extraNs*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// 0 off, else on in that mode.
    virtual KVAPI_RESULT SetSfnMode(int /*mode*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSfnMinDelay(const KvFraction* /*rate*/, int& /*ns*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT Reserved40(int& /*value*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT SetSfnParams(int /*mode*/, const KvFraction* /*rate*/, int /*delayNs*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Takes the current SFN status as the reference for the error bits of the mask.
    virtual KVAPI_RESULT ClearSfnFlags(unsigned /*flags*/) { return KVAPI_E_NOT_SUPPORTED; }
    virtual KVAPI_RESULT GetSfnStatus(int& /*inSync*/, int& /*errors*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    virtual KVAPI_RESULT Reserved44() { return KVAPI_E_NOT_SUPPORTED; }
    /// Back to idle with the flags cleared.
    virtual KVAPI_RESULT Reset(int /*mode*/) { return KVAPI_E_NOT_SUPPORTED; }
    /// written (may be null) receives length on success, else 0.
    virtual KVAPI_RESULT Write(const uint8_t* /*data*/, int /*length*/, int* /*written*/)
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    /// Releases the hardware.
    virtual ~IModControl() = default;

protected:
    IModControl() = default;
};

} // namespace Kvapi
