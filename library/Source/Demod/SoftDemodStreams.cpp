// Output streams of the software demodulator: opened by stream-selection record, fed by
// the library's output callbacks on the demodulator thread (inside the object lock).
#include <array>
#include <cmath>
#include <cstring>

#include "Demod/SoftDemodulation.h"
#include "Xp/Threads/IXpCritSec.h"
#include "dab/dab_dec.h"
#include "demod/sigmd_dec.h"
#include "demod/sigmd_plot.h"
#include "dvbt2/dvbt2_dec.h"

namespace Kvapi {

namespace {

constexpr int kSwStreamNone = 0x1FF;
constexpr int kSwStreamMaxType = 29;
// Library plot kind 0..7 to the stream type that opened it.
constexpr int kSwStreamPlotType[8] = {20, 26, 27, 28, 22, 3, 24, 29};

class SwStreamLock
{
public:
    explicit SwStreamLock(IXpCritSec* lock) : m_lock(lock)
    {
        if (m_lock)
            m_lock->Lock();
    }
    ~SwStreamLock() { Unlock(); }
    void Unlock()
    {
        if (m_lock)
            m_lock->Unlock();
        m_lock = nullptr;
    }
    SwStreamLock(const SwStreamLock&) = delete;
    SwStreamLock& operator=(const SwStreamLock&) = delete;

private:
    IXpCritSec* m_lock;
};

bool SwStreamIsPlot(int t)
{
    return t == 3 || t == 20 || t == 22 || t == 24 || (t >= 26 && t <= 29);
}

} // namespace

StreamSelId::StreamSelId(const KvStreamSelPars& sel)
{
    const int t = sel.m_StreamType;
    const int32_t* p = sel.m_Pars;
    if (t == 1 || t == 2)
        Set(t, p[0], kSwStreamNone);
    else if (t == 3)
        Set(3, ((p[1] << 7) | (p[2] >> 8)) & 0xFF, p[2] & 0xFF);
    else if (t == 4)
        Set(4, p[4] & 0xFF, (p[4] >> 8) & 0xFF);
    else if (t >= 7 && t <= 10)
        Set(7, p[1], kSwStreamNone);
    else if (t >= 16 && t <= 19)
        Set(16, p[0], kSwStreamNone);
    else if (t == 20 || (t >= 26 && t <= 29))
        Set(t, p[1], kSwStreamNone);
    else
        Set(t, kSwStreamNone, kSwStreamNone);
}

void StreamSelId::Set(int typeClass, int first, int second)
{
    m_Key = uint32_t(typeClass & 0x1FF) | uint32_t(first & 0x1FF) << 9 | uint32_t(second & 0x1FF) << 18;
}

std::unique_ptr<DemodDecoder> SoftDemodulation::MakeDecoder(const KvStreamSelPars& sel)
{
    return MakeDemodDecoder(sel);
}

KVAPI_RESULT SoftDemodulation::CheckStreamStandard(int t) const
{
    if (t < 0 || t > kSwStreamMaxType)
        return KVAPI_E_INVALID_STREAM;
    if (SwStreamIsPlot(t))
        return KVAPI_OK;
    const KvDemodPars& d = m_DemodPars;
    const int m = d.GetModType();
    bool fits = false;
    if (t == 0)
        fits = d.IsAtsc();
    else if (t == 1 || t == 2)
        fits = m == 69 || m == 72;
    else if (t >= 4 && t <= 6)
        fits = d.IsDab();
    else if (t >= 7 && t <= 10)
        fits = d.IsDvbC2();
    else if (t == 11)
        fits = d.IsDvbS();
    else if (t >= 12 && t <= 14)
        fits = d.IsDvbS2();
    else if (t == 15)
        fits = d.IsDvbT();
    else if (t >= 16 && t <= 19)
        fits = m == 11 || m == 51;
    else if (t == 21)
        fits = d.IsIsdbt();
    else if (t == 23)
        fits = d.IsQam();
    else if (t == 25)
        fits = m == 11;
    return fits ? KVAPI_OK : KVAPI_E_INVALID_MODE;
}

KVAPI_RESULT SoftDemodulation::OpenStream(const KvStreamSelPars& sel)
{
    bool restart = false;
    {
        SwStreamLock lock(m_Lock.get());
        const KVAPI_RESULT r = OpenStreamLocked(sel, restart);
        if (!restart)
            return r;
    }
    // The DVB-S2 output mode changed: the restart joins the demodulator thread, which may
    // be waiting for the lock, so it runs without it.
    if (auto r = RestartDemod(); r != KVAPI_OK)
        return r;
    SwStreamLock lock(m_Lock.get());
    return OpenStreamLocked(sel, restart);
}

KVAPI_RESULT SoftDemodulation::OpenStreamLocked(const KvStreamSelPars& sel, bool& restart)
{
    restart = false;
    if (m_Demod == nullptr)
        return KVAPI_E_IDLE;
    const StreamSelId id(sel);
    if (m_Streams.count(sel.m_StreamId) != 0)
        return KVAPI_E_IN_USE;
    for (const auto& [n, e] : m_Streams)
        if (e.m_Id == id)
            return KVAPI_E_IN_USE;
    const int t = sel.m_StreamType;
    if (auto r = CheckStreamStandard(t); r != KVAPI_OK)
        return r;
    auto typeOpen = [&](int lo, int hi) {
        for (const auto& [n, e] : m_Streams)
            if (e.m_Sel.m_StreamType >= lo && e.m_Sel.m_StreamType <= hi)
                return true;
        return false;
    };
    const int32_t* p = sel.m_Pars;
    const int num = sel.m_StreamId;
    StreamEntry e;
    e.m_Sel = sel;
    e.m_Id = id;
    e.m_Kind = 1;
    switch (t) {
    case 0:
    case 11:
    case 23:
    case 12:
    case 13:
    case 14: {
        if (t >= 12) {
            const int mode = t == 12 ? 0 : 2;
            if (m_S2OutputMode != mode) {
                m_S2OutputMode = mode;
                restart = true;
                return KVAPI_OK;
            }
        }
        e.m_Kind = 3;
        break;
    }
    case 1:
    case 2:
        if (p[0] < 0 || p[0] > 63)
            return KVAPI_E_PLP_ID;
        e.m_Handle = sigmd_demod_plp_open(m_Demod, num, p[0], t == 1 ? 4 : 2);
        break;
    case 15:
    case 21:
        e.m_Handle = sigmd_demod_plp_open(m_Demod, num, 0, 0);
        break;
    case 16:
    case 17:
    case 18:
    case 19:
    case 7:
    case 8:
    case 9:
    case 10: {
        const bool t2 = t >= 16;
        if (t2 && typeOpen(25, 25))
            return KVAPI_E_IN_USE;
        const int plp = t2 ? p[0] : p[1];
        const int common = t2 ? p[1] : p[2];
        if (plp < 0 || plp > 255)
            return KVAPI_E_PLP_ID;
        int flags = common != -1 ? 1 : 0;
        if (t == 8 || t == 10 || t == 17 || t == 19)
            flags |= 2;
        if (t == 9 || t == 18)
            flags |= 4;
        e.m_Handle = sigmd_demod_plp_open(m_Demod, num, plp, flags);
        break;
    }
    case 25: {
        if (typeOpen(16, 19))
            return KVAPI_E_IN_USE;
        dvbt2_t2mi_request req{};
        req.pid = p[0];
        req.no_rate = p[1] < 0 ? 1 : 0;
        req.rate_num = int64_t(p[1]);
        req.rate_den = 8;
        e.m_Handle = dvbt2_demod_t2mi_open(m_Demod, num, &req);
        break;
    }
    case 4: {
        if (typeOpen(5, 5))
            return KVAPI_E_IN_USE;
        const int rate = p[0], level = p[1], form = p[2], option = p[3];
        if (form == 0) {
            if (rate < 32 || rate > 384 || rate % 8 != 0)
                return KVAPI_E_INVALID_RATE;
        } else if (form == 1) {
            if (rate < 8 || rate > 2048 || rate % 8 != 0)
                return KVAPI_E_INVALID_RATE;
            if ((option != 0 && option != 1) || level == 5)
                return KVAPI_E_INVALID_PARS;
        } else {
            return KVAPI_E_INVALID_PARS;
        }
        if (p[4] < 0 || p[4] > 863 || p[5] < 0 || p[5] > 3)
            return KVAPI_E_INVALID_PARS;
        dab_subch_params sp{};
        sp.start = p[4] & 0xFFFF;
        sp.form = form;
        sp.level = level;
        sp.bit_rate = rate;
        sp.option = option;
        sp.kind = p[5] == 2 ? 1 : 0;
        e.m_Handle = dab_demod_plp_open(m_Demod, num, &sp);
        break;
    }
    case 5:
        if (typeOpen(4, 4))
            return KVAPI_E_IN_USE;
        e.m_Handle = dab_demod_ensemble_open(m_Demod, num);
        break;
    case 6:
        e.m_Kind = 0;
        break;
    default: {
        plot_request req{};
        req.id = num;
        int n = 0;
        switch (t) {
        case 3: req.type = 5; n = 4; break;
        case 20: req.type = 0; n = 2; break;
        case 22: req.type = 4; n = 1; break;
        case 24: req.type = 6; n = 3; break;
        case 29: req.type = 7; n = 3; break;
        default: req.type = t - 25; n = 2; break;  // 26, 27, 28
        }
        int32_t* args[4] = {&req.period_ms, &req.sub, &req.key, &req.capacity};
        for (int i = 0; i < n; ++i)
            *args[i] = p[i];
        e.m_Handle = sigmd_demod_plot_chan_open(m_Demod, &req);
        if (e.m_Handle == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        e.m_Kind = 2;
        break;
    }
    }
    if (e.m_Kind == 1 && e.m_Handle == nullptr)
        return KVAPI_E_INTERNAL;
    e.m_Decoder = MakeDecoder(sel);
    if (e.m_Kind == 3) {
        m_SingleOutput = true;
        m_SingleOutputStream = num;
    } else if (e.m_Kind == 0) {
        m_FicStreamOpen = true;
        m_FicStream = num;
    }
    m_Streams.emplace(num, std::move(e));
    return KVAPI_OK;
}

void SoftDemodulation::CloseStreamEntry(StreamEntry& e)
{
    if (e.m_Kind == 1 && m_Demod)
        sigmd_demod_plp_close(m_Demod, e.m_Handle);
    else if (e.m_Kind == 0)
        m_FicStreamOpen = false;
    else if (e.m_Kind == 2 && m_Demod)
        sigmd_demod_plot_chan_close(m_Demod, static_cast<plot_channel*>(e.m_Handle));
    else if (e.m_Kind == 3)
        m_SingleOutput = false;
}

KVAPI_RESULT SoftDemodulation::CloseStream(int streamNumber)
{
    SwStreamLock lock(m_Lock.get());
    if (m_Demod == nullptr)
        return KVAPI_E_INVALID_MODE;
    auto it = m_Streams.find(streamNumber);
    if (it == m_Streams.end())
        return KVAPI_E_NOT_FOUND;
    CloseStreamEntry(it->second);
    m_Streams.erase(it);
    return KVAPI_OK;
}

KVAPI_RESULT SoftDemodulation::GetOpenStreams(std::vector<KvStreamSelPars>& sels)
{
    SwStreamLock lock(m_Lock.get());
    if (m_Demod == nullptr)
        return KVAPI_E_INVALID_MODE;
    sels.clear();
    for (const auto& [n, e] : m_Streams)
        sels.push_back(e.m_Sel);
    return KVAPI_OK;
}

int SoftDemodulation::BitRateOf(const StreamEntry& e, double x) const
{
    if (e.m_Sel.m_StreamType == 21)
        return int(x * 8 * 188 / 204 + 0.5);
    return int(x * 8 + 0.5);
}

KVAPI_RESULT SoftDemodulation::GetTsRateBps(int streamNumber, int& bitRate)
{
    if (m_Demod == nullptr)
        return KVAPI_E_INVALID_MODE;
    SwStreamLock lock(m_Lock.get());
    auto it = m_Streams.find(streamNumber);
    if (it == m_Streams.end())
        return KVAPI_E_NOT_FOUND;
    bitRate = BitRateOf(it->second, it->second.m_Rate * (1 - GetClockOffset()));
    return KVAPI_OK;
}

void SoftDemodulation::OnStreamData(void* opaque, int id, const uint8_t* data, int length, int errFlag,
                                    const time_stamp* ts)
{
    auto* self = static_cast<SoftDemodulation*>(opaque);
    if (self->m_RxCtrl.load() == 0 || data == nullptr || length <= 0)
        return;
    if (self->m_SingleOutput)
        id = self->m_SingleOutputStream;
    auto it = self->m_Streams.find(id);
    if (it == self->m_Streams.end() || self->m_DataCb == nullptr)
        return;
    StreamEntry& e = it->second;
    int64_t num = -1;
    int64_t den = 1;
    if (ts != nullptr) {
        num = ts->time;
        den = ts->units;
    } else if (e.m_Rate > 0) {
        if (--e.m_Countdown <= 0) {
            e.m_ClockFactor = self->GetClockOffsetIfOpen();
            e.m_Countdown = 10;
        }
        const double t = (1 + e.m_ClockFactor) * 1e9 * length / e.m_Rate + e.m_Fraction;
        const double whole = std::floor(t);
        e.m_Time += int64_t(whole);
        e.m_Fraction = t - whole;
        num = e.m_Time;
        den = 1000000000;
    }
    std::array<uint8_t, 204> flagged;
    if (errFlag == 1 && (length == 188 || length == 204)) {
        std::memcpy(flagged.data(), data, size_t(length));
        flagged[1] |= 0x80;
        data = flagged.data();
    }
    e.m_Decoder->Process(data, length, self->m_DataCb, self->m_DataOpaque, &e.m_Sel, num, den);
}

void SoftDemodulation::OnStreamRate(void* opaque, int id, double bytesPerSecond)
{
    auto* self = static_cast<SoftDemodulation*>(opaque);
    if (self->m_SingleOutput)
        id = self->m_SingleOutputStream;
    auto it = self->m_Streams.find(id);
    if (it == self->m_Streams.end())
        return;
    it->second.m_Rate = bytesPerSecond;
    if (self->m_RxCtrl.load() != 0 && self->m_RateCb)
        self->m_RateCb(self->m_RateOpaque, &it->second.m_Sel, self->BitRateOf(it->second, bytesPerSecond));
}

void SoftDemodulation::OnPlotData(void* opaque, int id, const plot_record* item)
{
    auto* self = static_cast<SoftDemodulation*>(opaque);
    if (self->m_RxCtrl.load() == 0 || item == nullptr || self->m_PlotCb == nullptr)
        return;
    if (self->m_SingleOutput)
        id = self->m_SingleOutputStream;
    auto it = self->m_Streams.find(id);
    if (it == self->m_Streams.end())
        return;
    plot_record copy = *item;
    if (copy.kind >= 0 && copy.kind <= 7)
        copy.kind = kSwStreamPlotType[copy.kind];
    self->m_PlotCb(self->m_PlotOpaque, &it->second.m_Sel, &copy);
}

void SoftDemodulation::OnFicData(void* opaque, const uint8_t* fib, int cif, int index)
{
    auto* self = static_cast<SoftDemodulation*>(opaque);
    if (self->m_RxCtrl.load() == 0 || fib == nullptr)
        return;
    self->m_FicParser.ParseFib(fib, cif, index);
    if (!self->m_FicStreamOpen || self->m_DataCb == nullptr)
        return;
    auto it = self->m_Streams.find(self->m_FicStream);
    if (it == self->m_Streams.end())
        return;
    self->m_DataCb(self->m_DataOpaque, &it->second.m_Sel, fib, 30, -1, 1);
}

} // namespace Kvapi
