/*
 * Keeps the callbacks a user has registered and passes deliveries from the software demodulator on
 * to the matching one. The static relays receive the object as an opaque pointer, ignore
 * deliveries without a stream selection, and run the user's callback while holding the lock. Plain
 * and timed data callbacks exclude each other, so a data delivery reaches one of them at most. The
 * time conversion and the stream type checks use no stored state.
 */
#include "Demod/AdvStreamCallbacks.h"

#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

constexpr uint64_t kAdvTicksPerSecond = 54000000;

} // namespace

// Scoped lock, so that an early return also unlocks. It is not copyable because a copy would
// unlock twice. The pointer is used unchecked: IsValid must hold before anything is registered or
// relayed.
class AdvStreamCallbacks::Hold
{
public:
    explicit Hold(IXpCritSec* lock) : m_Lock(lock) { m_Lock->Lock(); }
    ~Hold() { m_Lock->Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    IXpCritSec* m_Lock;
};

AdvStreamCallbacks::AdvStreamCallbacks()
{
    m_Lock = Xp::Instance().CreateCritSec();
    // A lock object whose Create failed is dropped, so IsValid needs no more than a null test.
    if (m_Lock != nullptr && KvapiFailed(m_Lock->Create()))
        m_Lock.reset();
}

AdvStreamCallbacks::~AdvStreamCallbacks()
{
    if (m_Lock != nullptr)
        m_Lock->Close();
}

KVAPI_RESULT AdvStreamCallbacks::RegisterTsRate(TsRateCallback callback, void* user)
{
    Hold hold(m_Lock.get());
    m_TsRateCb = callback;
    m_TsRateUser = user;
    return KVAPI_OK;
}

KVAPI_RESULT AdvStreamCallbacks::RegisterStreamInfo(StreamInfoCallback callback, void* user)
{
    Hold hold(m_Lock.get());
    m_StreamInfoCb = callback;
    m_StreamInfoUser = user;
    return KVAPI_OK;
}

KVAPI_RESULT AdvStreamCallbacks::RegisterData(DataCallback callback, void* user)
{
    Hold hold(m_Lock.get());
    if (m_TimedCb != nullptr || m_TimedUser != nullptr)
        return KVAPI_E_IN_USE;
    m_DataCb = callback;
    m_DataUser = user;
    return KVAPI_OK;
}

KVAPI_RESULT AdvStreamCallbacks::RegisterTimedData(TimedDataCallback callback, void* user)
{
    Hold hold(m_Lock.get());
    // The user word counts as well as the callback: after RegisterData(nullptr, user) with a
    // non-null user the timed kind is still refused. Registering null for both makes room for the
    // other kind.
    if (m_DataCb != nullptr || m_DataUser != nullptr)
        return KVAPI_E_IN_USE;
    m_TimedCb = callback;
    m_TimedUser = user;
    return KVAPI_OK;
}

uint64_t AdvStreamCallbacks::Time54MHz(int64_t position, int64_t rate)
{
    if (position < 0 || rate <= 0)
        return 0;
    // Whole seconds and the remainder are scaled apart, since position times 54000000 would
    // overflow 64 bits from about 3.4e11 on. Position 3 at rate 2 gives 54000000 + 27000000 =
    // 81000000.
    const uint64_t q = uint64_t(position) / uint64_t(rate);
    const uint64_t r = uint64_t(position) % uint64_t(rate);
    return q * kAdvTicksPerSecond + (r * kAdvTicksPerSecond) / uint64_t(rate);
}

void AdvStreamCallbacks::RelayData(void* self, const KvStreamSelPars* stream, const uint8_t* data,
                                   int length, int64_t position, int64_t rate)
{
    auto& cbs = *static_cast<AdvStreamCallbacks*>(self);
    if (stream == nullptr)
        return;
    Hold hold(cbs.m_Lock.get());
    // Called under the lock, so a registration from another thread waits until the callback
    // returns.
    if (cbs.m_TimedCb != nullptr)
        cbs.m_TimedCb(cbs.m_TimedUser, *stream, data, length, Time54MHz(position, rate));
    else if (cbs.m_DataCb != nullptr)
        cbs.m_DataCb(cbs.m_DataUser, *stream, data, length);
}

void AdvStreamCallbacks::RelayTsRate(void* self, const KvStreamSelPars* stream, int32_t bitRate)
{
    auto& cbs = *static_cast<AdvStreamCallbacks*>(self);
    if (stream == nullptr)
        return;
    Hold hold(cbs.m_Lock.get());
    if (cbs.m_TsRateCb != nullptr)
        cbs.m_TsRateCb(cbs.m_TsRateUser, *stream, bitRate);
}

void AdvStreamCallbacks::RelayStreamInfo(void* self, const KvStreamSelPars* stream, const plot_record* item)
{
    auto& cbs = *static_cast<AdvStreamCallbacks*>(self);
    if (stream == nullptr)
        return;
    Hold hold(cbs.m_Lock.get());
    if (cbs.m_StreamInfoCb != nullptr)
        cbs.m_StreamInfoCb(cbs.m_StreamInfoUser, *stream, item);
}

bool AdvStreamCallbacks::IsPlotStream(int streamType)
{
    switch (streamType) {
    case KVAPI_STREAM_CONSTELLATION: case KVAPI_STREAM_IMPULSE: case KVAPI_STREAM_MER: case KVAPI_STREAM_SPECTRUM:
    case KVAPI_STREAM_FREQ_AMPLITUDE: case KVAPI_STREAM_FREQ_PHASE: case KVAPI_STREAM_GROUP_DELAY:
    case KVAPI_STREAM_TXID:
        return true;
    default:
        return false;
    }
}

KVAPI_RESULT AdvStreamCallbacks::CheckStreamType(int streamType, const KvDemodPars& p, const KvCaps& caps,
                                                 bool satellite)
{
    if (!IsPlotStream(streamType))
        return KVAPI_OK;
    const int type = p.GetModType();
    // Stays false for a modulation in none of the groups, so its plot streams are refused.
    // CAP_RX_ADV serves all three groups, the narrower capabilities do not: ATSC 3.0 with only
    // CAP_RX_ADV_T2 ends in KVAPI_E_NOT_SUPPORTED.
    bool ok = false;
    if (p.IsAtsc() || p.IsDab() || p.IsDvbC2() || p.IsDvbT() || p.IsQam() || p.IsIsdbt() ||
        (satellite && (p.IsDvbS() || p.IsDvbS2())))
        ok = caps.Has(CAP_RX_ADV) || caps.Has(CAP_RX_ADV_A3) || caps.Has(CAP_RX_ADV_BASIC) ||
             caps.Has(CAP_RX_ADV_T2);
    else if (type == KVAPI_MOD_DVBT2 || type == KVAPI_MOD_T2MI)
        ok = caps.Has(CAP_RX_ADV) || caps.Has(CAP_RX_ADV_T2);
    else if (type == KVAPI_MOD_ATSC3 || type == KVAPI_MOD_ATSC3_STLTP)
        ok = caps.Has(CAP_RX_ADV) || caps.Has(CAP_RX_ADV_A3);
    return ok ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
