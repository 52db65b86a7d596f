// The four stream callbacks of an advanced demodulator and the relays the software
// demodulator calls with them as context. Registration and delivery share one recursive
// lock: a callback may register from inside a delivery, and once a registration has been
// replaced the old callback is never called again.
#pragma once

#include <cstdint>
#include <memory>

#include "KvAdvDemod.h"
#include "KvCaps.h"
#include "KvDemodPars.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

struct plot_record;

namespace Kvapi {

class IXpCritSec;

class AdvStreamCallbacks
{
public:
    using DataCallback = KvAdvDataCallback;
    using TimedDataCallback = KvAdvTimedDataCallback;
    using TsRateCallback = KvAdvTsRateCallback;
    using StreamInfoCallback = KvAdvStreamInfoCallback;

    AdvStreamCallbacks();
    ~AdvStreamCallbacks();
    AdvStreamCallbacks(const AdvStreamCallbacks&) = delete;
    AdvStreamCallbacks& operator=(const AdvStreamCallbacks&) = delete;

    /// False when the lock could not be made.
    bool IsValid() const { return m_Lock != nullptr; }

    KVAPI_RESULT RegisterTsRate(TsRateCallback callback, void* user);
    KVAPI_RESULT RegisterStreamInfo(StreamInfoCallback callback, void* user);
    /// KVAPI_E_IN_USE while the other data callback or its user word is set.
    KVAPI_RESULT RegisterData(DataCallback callback, void* user);
    KVAPI_RESULT RegisterTimedData(TimedDataCallback callback, void* user);

    /// The software demodulator's deliveries; self is this object.
    static void RelayData(void* self, const KvStreamSelPars* stream, const uint8_t* data, int length,
                          int64_t position, int64_t rate);
    static void RelayTsRate(void* self, const KvStreamSelPars* stream, int32_t bitRate);
    static void RelayStreamInfo(void* self, const KvStreamSelPars* stream, const plot_record* item);

    /// {position, rate} of a signal time in 54 MHz units; 0 for a negative position.
    static uint64_t Time54MHz(int64_t position, int64_t rate);
    /// The plot stream types (constellation, impulse, MER, spectrum, ...).
    static bool IsPlotStream(int streamType);
    /// Plot stream types need a demodulator of the current standard, against the port's
    /// advanced-demodulation capabilities; other types pass. DVB-S and the DVB-S2 family
    /// count with the other standards only where satellite is true.
    static KVAPI_RESULT CheckStreamType(int streamType, const KvDemodPars& current, const KvCaps& caps,
                                        bool satellite);

private:
    class Hold;

    std::unique_ptr<IXpCritSec> m_Lock;
    TsRateCallback m_TsRateCb = nullptr;
    void* m_TsRateUser = nullptr;
    StreamInfoCallback m_StreamInfoCb = nullptr;
    void* m_StreamInfoUser = nullptr;
    TimedDataCallback m_TimedCb = nullptr;
    void* m_TimedUser = nullptr;
    DataCallback m_DataCb = nullptr;
    void* m_DataUser = nullptr;
};

} // namespace Kvapi
