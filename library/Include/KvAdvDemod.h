// The application's advanced demodulator: software demodulation of one receiver port's
// I/Q samples, or of samples the application supplies, with several output streams, a
// callback per kind of output, tuning parameters and statistics. The implementation is
// chosen at attach from the device kind and the port's capabilities; every call runs
// inside a usage guard, and the reconfiguring ones under the object's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "HwFunctionDescriptor.h"
#include "KvCaps.h"
#include "KvDemodPars.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

class AdvDemod;
class DemodInpChannel_Bb2;
class IAdvDemod2;
class InpChannel;
class IXpMutex;
class KvDevice;

using KvAdvDataCallback = void (*)(void* user, const KvStreamSelPars& stream, const uint8_t* data, int length);
/// The time stamp is the data's signal time in 54 MHz units.
using KvAdvTimedDataCallback = void (*)(void* user, const KvStreamSelPars& stream, const uint8_t* data,
                                        int length, uint64_t time54MHz);
using KvAdvTsRateCallback = void (*)(void* user, const KvStreamSelPars& stream, int bitRate);
/// The item is the demodulator's record of the stream.
using KvAdvStreamInfoCallback = void (*)(void* user, const KvStreamSelPars& stream, const void* item);
/// Fills up to maxBytes of 16-bit I/Q pairs and stores the count delivered (0: none now).
using KvAdvSampleCallback = void (*)(void* user, uint8_t* buffer, int maxBytes, int* count);

class KvAdvDemod
{
public:
    KvAdvDemod();
    /// Detaches; calls still in flight are waited for in bounded steps first.
    virtual ~KvAdvDemod();
    KvAdvDemod(const KvAdvDemod&) = delete;
    KvAdvDemod& operator=(const KvAdvDemod&) = delete;

    /// Port from 1; exclusive access is mandatory, for a probe too.
    KVAPI_RESULT Attach(KvDevice& device, int port, bool exclusive, bool probeOnly = false);
    /// Samples from the application; a device whose serial number is 0xFFFFFFFF13579BDF
    /// stands for no hardware.
    KVAPI_RESULT AttachSampleSource(KvDevice& device, KvAdvSampleCallback callback, void* user);
    /// Flags bit 0: reset first. KVAPI_E_TIMEOUT when calls stay in flight for about
    /// 100 ms; the object then stays attached.
    KVAPI_RESULT Detach(int flags);
    bool IsExclusive();
    bool HasAdvImplementation() const { return m_Adv != nullptr; }
    KVAPI_RESULT GetDescriptor(HwFunctionDescriptor& descriptor);
    KVAPI_RESULT Lock();
    KVAPI_RESULT Unlock();
    KVAPI_RESULT EnterUse();
    KVAPI_RESULT LeaveUse();

    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT CloseStream(int streamNumber);
    KVAPI_RESULT GetDemodPars(KvDemodPars& pars);
    KVAPI_RESULT GetFlags(int& flags, int& latched);
    KVAPI_RESULT GetRxControl(int& control);
    KVAPI_RESULT GetTsRateBps(int streamNumber, int& bps);
    KVAPI_RESULT GetOpenStreams(std::vector<KvStreamSelPars>& streams);
    KVAPI_RESULT GetTunerFrequency(int64_t& hz);
    KVAPI_RESULT LedControl(int mode);
    KVAPI_RESULT OpenStream(KvStreamSelPars stream);
    KVAPI_RESULT RegisterTsRateCallback(KvAdvTsRateCallback callback, void* user);
    KVAPI_RESULT RegisterStreamInfoCallback(KvAdvStreamInfoCallback callback, void* user);
    KVAPI_RESULT RegisterDataCallback(KvAdvDataCallback callback, void* user);
    KVAPI_RESULT RegisterTimedDataCallback(KvAdvTimedDataCallback callback, void* user);
    KVAPI_RESULT Reset(int mode);
    KVAPI_RESULT SetAntPower(int value);
    KVAPI_RESULT SetDemodPars(const KvDemodPars& pars);
    KVAPI_RESULT SetRxControl(int control);
    KVAPI_RESULT SetSpectralInversion(bool on);
    KVAPI_RESULT SetTunerFrequency(int64_t hz);
    KVAPI_RESULT Tune(int64_t hz, const KvDemodPars& pars);
    KVAPI_RESULT Tune(int64_t hz, int modType, int parXtra0, int parXtra1, int parXtra2);
    KVAPI_RESULT GetIoConfig(int group, int& value);
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue);
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& par0);
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& par0, int64_t& par1);
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0, int64_t par1);
    /// count: the room on entry, the records on return.
    KVAPI_RESULT GetSupportedPars(int& count, KvPar* pars);
    KVAPI_RESULT GetPars(int count, KvPar* pars);
    KVAPI_RESULT SetPars(int count, const KvPar* pars);
    KVAPI_RESULT GetSupportedStatistics(int& count, KvStatistic* statistics);
    KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics);
    /// KVAPI_E_INVALID_ARG for an unknown id or a value type the output cannot hold.
    KVAPI_RESULT GetStatistic(int id, bool& value);
    KVAPI_RESULT GetStatistic(int id, double& value);
    KVAPI_RESULT GetStatistic(int id, int& value);

private:
    bool Attached() const { return m_Active != nullptr || m_Adv != nullptr; }
    /// Guard, removal check and exclusive check, then call; lock: under the object's lock.
    template <class F>
    KVAPI_RESULT Forward(bool exclusive, bool lock, F&& call);
    KvCaps PortCaps();
    void DeleteImplementations();
    KVAPI_RESULT Probe(KvDevice& device, int port, const KvCaps& caps);
    template <class T>
    KVAPI_RESULT OneStatistic(int id, T& value, bool (*fits)(int32_t));

    HwFunctionDescriptor m_Descriptor{};
    std::unique_ptr<AdvDemod> m_Classic;
    std::unique_ptr<DemodInpChannel_Bb2> m_Channel;
    InpChannel* m_Active = nullptr;
    std::unique_ptr<IAdvDemod2> m_Adv;
    bool m_SampleSource = false;
    std::unique_ptr<IXpMutex> m_Lock;
    int32_t m_Guard = -1;
    int m_Port = 0;
};

} // namespace Kvapi
