// What the public advanced demodulator asks of its implementations on I/Q and SDR receiver
// ports: software demodulation of the port's samples with several output streams.
#pragma once

#include <cstdint>
#include <vector>

#include "Demod/AdvStreamCallbacks.h"
#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvDemodPars.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

// Sets the contract between the public demodulator and a port-specific implementation; it holds no
// state and no default behaviour, so an implementation must supply every operation. Most calls
// return a KVAPI_RESULT and fill reference arguments with what they read. Demodulation is set up
// through parameter records, output streams are opened from a selection record and closed by
// number, and data, rate and stream information reach the caller through registered callbacks.
class IAdvDemod2
{
public:
    // Virtual, so that deleting an implementation through this interface runs its own destructor.
    virtual ~IAdvDemod2() = default;

    // Returned directly, so unlike most calls here it has no result code to report a failure with.
    virtual KvCaps GetCaps() = 0;
    virtual KVAPI_RESULT ClearFlags(int flags) = 0;
    virtual bool IsExclusive() = 0;
    virtual KVAPI_RESULT GetFlags(int& flags, int& latched) = 0;
    virtual KVAPI_RESULT GetIoConfig(std::vector<IoConfigRecord>& records) = 0;
    virtual KVAPI_RESULT GetRxControl(int& control) = 0;
    virtual KVAPI_RESULT GetTsRateBps(int streamNumber, int& bps) = 0;
    virtual KVAPI_RESULT CheckNotRemoved() = 0;
    virtual KVAPI_RESULT LedControl(int state) = 0;
    virtual KVAPI_RESULT Reset(int mode) = 0;
    virtual KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>& records) = 0;
    virtual KVAPI_RESULT SetRxControl(int control) = 0;
    virtual KVAPI_RESULT GetDemodPars(KvDemodPars& pars) = 0;
    virtual KVAPI_RESULT GetPars(std::vector<KvPar>& pars) = 0;
    virtual KVAPI_RESULT GetStatistics(std::vector<KvStatistic>& stats) = 0;
    virtual KVAPI_RESULT GetSupportedPars(std::vector<KvPar>& pars) = 0;
    virtual KVAPI_RESULT GetSupportedStatistics(std::vector<KvStatistic>& stats) = 0;
    // 64 bits are needed: 2.4 GHz is already beyond the 2,147,483,647 a signed 32-bit value can
    // hold.
    virtual KVAPI_RESULT GetTunerFrequency(int64_t& hz, int tunerId) = 0;
    virtual KVAPI_RESULT SetAntPower(int value) = 0;
    virtual KVAPI_RESULT SetDemodPars(const KvDemodPars& pars) = 0;
    virtual KVAPI_RESULT SetPars(const std::vector<KvPar>& pars) = 0;
    virtual KVAPI_RESULT SetSpectralInversion(int on) = 0;
    virtual KVAPI_RESULT SetTunerFrequency(int64_t hz, int tunerId) = 0;
    virtual KVAPI_RESULT Tune(int64_t hz, const KvDemodPars& pars) = 0;
    // Taken by value, so the implementation may adjust its copy without changing the caller's
    // record.
    virtual KVAPI_RESULT OpenStream(KvStreamSelPars selection) = 0;
    virtual KVAPI_RESULT CloseStream(int streamNumber) = 0;
    virtual KVAPI_RESULT GetOpenStreams(std::vector<KvStreamSelPars>& selections) = 0;
    virtual KVAPI_RESULT RegisterTsRateCallback(AdvStreamCallbacks::TsRateCallback callback, void* user) = 0;
    virtual KVAPI_RESULT RegisterStreamInfoCallback(AdvStreamCallbacks::StreamInfoCallback callback,
                                                    void* user) = 0;
    virtual KVAPI_RESULT RegisterDataCallback(AdvStreamCallbacks::DataCallback callback, void* user) = 0;
    virtual KVAPI_RESULT RegisterTimedDataCallback(AdvStreamCallbacks::TimedDataCallback callback,
                                                   void* user) = 0;
};

} // namespace Kvapi
