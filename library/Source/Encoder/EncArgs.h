// Encoder arguments: the exact values a parameter set puts into the settable fields of the
// encoder's structures, with the audio routing, the video standard and the source port.
// The control builds them, compares them with those in force to choose how much of the
// encoder to restart, and writes them into a copy of the encoder's structures.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

class KvEncPars;
class EncArgs;
class ZephonConfig;

/// Change classes of Compare.
enum : int {
    ENC_CHANGE_NONE = 0,
    ENC_CHANGE_INIT = 1,     ///< the encoder must go through idle
    ENC_CHANGE_RESTART = 2,  ///< standby is enough
    ENC_CHANGE_LIVE = 3,     ///< written while encoding
};

class EncSpecificEncArgs
{
public:
    virtual int Compare(const EncArgs& other) const = 0;
    virtual KVAPI_RESULT Build(const KvEncPars& pars, int fwMajor, int fwMinor, int fwBuild,
                               int fwDate) = 0;
    virtual ~EncSpecificEncArgs() = default;
};

class EncArgs
{
public:
    explicit EncArgs(int typeNumber);
    virtual ~EncArgs() = default;
    EncArgs(const EncArgs&) = delete;
    EncArgs& operator=(const EncArgs&) = delete;

    int Compare(const EncArgs& other) const { return m_Impl->Compare(other); }
    /// The firmware version as the encoder reports it; all -1 when unknown.
    KVAPI_RESULT Build(const KvEncPars& pars, int fwMajor, int fwMinor, int fwBuild, int fwDate)
    {
        return m_Impl->Build(pars, fwMajor, fwMinor, fwBuild, fwDate);
    }
    int TypeNumber() const { return m_TypeNumber; }
    EncSpecificEncArgs* Impl() const { return m_Impl.get(); }

private:
    int32_t m_TypeNumber;
    std::unique_ptr<EncSpecificEncArgs> m_Impl;
};

class ZephonEncArgs final : public EncSpecificEncArgs
{
public:
    static constexpr int32_t kNotSet = 1111111111;
    static constexpr int kNumValues = 512;
    static constexpr int kNumInstances = 57;

    ZephonEncArgs();

    /// A change class; ENC_CHANGE_INIT when other is not of this family.
    int Compare(const EncArgs& other) const override;
    KVAPI_RESULT Build(const KvEncPars& pars, int fwMajor, int fwMinor, int fwBuild,
                       int fwDate) override;

    /// KVAPI_E_INVALID_ARG for an instance outside the argument set or a field index that
    /// is not settable.
    KVAPI_RESULT SetValue(const char* id, int index, int fieldIndex, int32_t value);
    KVAPI_RESULT SetValue(const char* id, int fieldIndex, int32_t value)
    {
        return SetValue(id, 0, fieldIndex, value);
    }
    /// The value of a field; kNotSet for one outside the set.
    int32_t GetValue(const char* id, int index, int fieldIndex) const;
    const std::vector<int32_t>& Values() const { return m_Values; }

    /// Each value is checked with its field's descriptor before anything is written: a
    /// refused one answers KVAPI_E_INVALID_PARS and leaves the configuration as it was.
    KVAPI_RESULT ApplyTo(ZephonConfig& config) const;

    KVAPI_RESULT GetVidStd(int& vidStd) const;
    KVAPI_RESULT GetPortIndex(int& portIndex) const;
    /// 8 entries: the input channel pair that feeds each capture pair.
    KVAPI_RESULT GetRouting(std::vector<int>& routing);
    /// 8 entries: 2 for a pair that carries pass-through audio, else 1.
    KVAPI_RESULT GetPairModes(std::vector<int>& modes) const;
    bool IsComplete() const;

    /// Capture position to input channel, as AssignAudio left it.
    const std::map<int32_t, int32_t>& ChannelMap() const { return m_ChannelMap; }
    /// Encoder slot to audio stream index.
    const std::vector<int>& SlotMap() const { return m_SlotMap; }

    /// Position of the first value of each instance, and the total at the end (58).
    static const std::vector<int32_t>& StartTable();
    /// Whether the firmware takes the 512 kbit/s audio rate.
    static bool IsRecentFirmware(int fwMajor, int fwMinor, int fwBuild, int fwDate);
    /// The gain of a volume adjustment as mantissa (30 fraction bits) and biased exponent.
    static void VolumeToMantissa(double dB, int32_t& mantissa, int32_t& exponent);

private:
    void AssignAudio(const KvEncPars& pars, int& captureMode0, int& captureMode1);
    KVAPI_RESULT BuildValues(const KvEncPars& pars, bool recent);

    std::vector<int32_t> m_Values;
    std::map<int32_t, int32_t> m_ChannelMap;
    uint16_t m_PassThrough = 0;
    int32_t m_VidStd = -1;
    int32_t m_PortIndex = -1;
    std::vector<bool> m_IsSet;
    std::vector<int> m_SlotMap;
};

} // namespace Kvapi
