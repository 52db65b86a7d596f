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

// All nine bits set, the value of an unused field in a StreamSelId key. PLP numbers stop at 255,
// so an accepted PLP can't be mistaken for it.
constexpr int kSwStreamNone = 0x1FF;
constexpr int kSwStreamMaxType = KVAPI_STREAM_TXID;
// Library plot kind 0..7 to the stream type that opened it.
constexpr int kSwStreamPlotType[8] = {KVAPI_STREAM_IMPULSE,  KVAPI_STREAM_FREQ_AMPLITUDE, KVAPI_STREAM_FREQ_PHASE,
                                      KVAPI_STREAM_GROUP_DELAY, KVAPI_STREAM_MER,       KVAPI_STREAM_CONSTELLATION,
                                      KVAPI_STREAM_SPECTRUM, KVAPI_STREAM_TXID};
// OnPlotData indexes the table above by library kind, so these values must match its order. Kind 7
// has no named constant here; OpenStreamLocked passes it as a literal.
static_assert(PLOT_IMPULSE == 0 && PLOT_FREQ_AMPLITUDE == 1 && PLOT_FREQ_PHASE == 2 && PLOT_GROUP_DELAY == 3 &&
              PLOT_MER == 4 && PLOT_CONSTELLATION == 5 && PLOT_SPECTRUM == 6);

// Scoped lock that accepts a null section and then does nothing. Copying is deleted because two
// owners would release the same section twice.
class SwStreamLock
{
public:
    explicit SwStreamLock(IXpCritSec* lock) : m_lock(lock)
    {
        if (m_lock)
            m_lock->Lock();
    }
    ~SwStreamLock() { Unlock(); }
    // Clearing the pointer makes a second call harmless, so the destructor can follow an explicit
    // Unlock.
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
    return t == KVAPI_STREAM_CONSTELLATION || t == KVAPI_STREAM_IMPULSE || t == KVAPI_STREAM_MER ||
           t == KVAPI_STREAM_SPECTRUM || (t >= KVAPI_STREAM_FREQ_AMPLITUDE && t <= KVAPI_STREAM_TXID);
}

} // namespace

// Builds the identity by which OpenStreamLocked refuses duplicates. Only the fields that tell
// streams apart go in: a plot's period in p[0] is left out, so the same plot with another period
// counts as a duplicate. Types reaching the last branch can be open once each. A DAB start address
// is split over two fields because it may exceed nine bits: 863 (0x35F) becomes 95 and 3.
StreamSelId::StreamSelId(const KvStreamSelPars& sel)
{
    const int t = sel.m_StreamType;
    const int32_t* p = sel.m_Pars;
    if (t == KVAPI_STREAM_ATSC3_PLP || t == KVAPI_STREAM_ATSC3_BB)
        Set(t, p[0], kSwStreamNone);
    else if (t == KVAPI_STREAM_CONSTELLATION)
        Set(t, ((p[1] << 7) | (p[2] >> 8)) & 0xFF, p[2] & 0xFF);
    else if (t == KVAPI_STREAM_DAB_SUBCH)
        Set(t, p[4] & 0xFF, (p[4] >> 8) & 0xFF);
    else if (t >= KVAPI_STREAM_DVBC2_PLP && t <= KVAPI_STREAM_DVBC2_BB_GSE)
        Set(KVAPI_STREAM_DVBC2_PLP, p[1], kSwStreamNone);
    else if (t >= KVAPI_STREAM_DVBT2_PLP && t <= KVAPI_STREAM_DVBT2_BB_GSE)
        Set(KVAPI_STREAM_DVBT2_PLP, p[0], kSwStreamNone);
    else if (t == KVAPI_STREAM_IMPULSE || (t >= KVAPI_STREAM_FREQ_AMPLITUDE && t <= KVAPI_STREAM_TXID))
        Set(t, p[1], kSwStreamNone);
    else
        Set(t, kSwStreamNone, kSwStreamNone);
}

// Packs three nine-bit fields, with the type lowest. Type 5, first 3 and second 0x1FF give 5 + 3 *
// 512 + 511 * 262144 = 133957125. Higher bits are masked off, so larger values wrap instead of
// spilling into the next field.
void StreamSelId::Set(int typeClass, int first, int second)
{
    m_Key = uint32_t(typeClass & 0x1FF) | uint32_t(first & 0x1FF) << 9 | uint32_t(second & 0x1FF) << 18;
}

std::unique_ptr<DemodDecoder> SoftDemodulation::MakeDecoder(const KvStreamSelPars& sel)
{
    return MakeDemodDecoder(sel);
}

// Tells a type number outside the known range (INVALID_STREAM) from a known type that doesn't suit
// the current modulation (INVALID_MODE). A type that matches no branch leaves fits false and is
// also refused as INVALID_MODE.
KVAPI_RESULT SoftDemodulation::CheckStreamStandard(int t) const
{
    if (t < 0 || t > kSwStreamMaxType)
        return KVAPI_E_INVALID_STREAM;
    // Plots don't depend on the standard here; a plot the library can't supply is refused later,
    // when its channel fails to open.
    if (SwStreamIsPlot(t))
        return KVAPI_OK;
    const KvDemodPars& d = m_DemodPars;
    const int m = d.GetModType();
    bool fits = false;
    if (t == KVAPI_STREAM_ATSC_TS)
        fits = d.IsAtsc();
    else if (t == KVAPI_STREAM_ATSC3_PLP || t == KVAPI_STREAM_ATSC3_BB)
        fits = m == KVAPI_MOD_ATSC3 || m == KVAPI_MOD_ATSC3_STLTP;
    else if (t >= KVAPI_STREAM_DAB_SUBCH && t <= KVAPI_STREAM_DAB_FIC)
        fits = d.IsDab();
    else if (t >= KVAPI_STREAM_DVBC2_PLP && t <= KVAPI_STREAM_DVBC2_BB_GSE)
        fits = d.IsDvbC2();
    else if (t == KVAPI_STREAM_DVBS_TS)
        fits = d.IsDvbS();
    else if (t >= KVAPI_STREAM_DVBS2_TS && t <= KVAPI_STREAM_DVBS2_GSE)
        fits = d.IsDvbS2();
    else if (t == KVAPI_STREAM_DVBT_TS)
        fits = d.IsDvbT();
    else if (t >= KVAPI_STREAM_DVBT2_PLP && t <= KVAPI_STREAM_DVBT2_BB_GSE)
        fits = m == KVAPI_MOD_DVBT2 || m == KVAPI_MOD_T2MI;
    else if (t == KVAPI_STREAM_ISDBT_TS)
        fits = d.IsIsdbt();
    else if (t == KVAPI_STREAM_QAM_TS)
        fits = d.IsQam();
    else if (t == KVAPI_STREAM_T2MI)
        fits = m == KVAPI_MOD_DVBT2;
    return fits ? KVAPI_OK : KVAPI_E_INVALID_MODE;
}

// Opens in up to two passes. When the first pass asks for a restart it has added no stream, so the
// second must do the real opening.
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
    // The lock was free during the restart, so the second pass repeats every check. The output
    // mode was stored in the first pass and now matches, which lets the open go through.
    SwStreamLock lock(m_Lock.get());
    return OpenStreamLocked(sel, restart);
}

KVAPI_RESULT SoftDemodulation::OpenStreamLocked(const KvStreamSelPars& sel, bool& restart)
{
    restart = false;
    if (m_Demod == nullptr)
        return KVAPI_E_IDLE;
    const StreamSelId id(sel);
    // The stream number is both the map key and the id handed to the library, which returns it in
    // the callbacks, so it must be unique.
    if (m_Streams.count(sel.m_StreamId) != 0)
        return KVAPI_E_IN_USE;
    // Catches the same content under another number. The DVB-T2 formats share one type class, so
    // PLP 3 can't be open as TS and as baseband frames at once; DVB-C2 works the same way.
    for (const auto& [n, e] : m_Streams)
        if (e.m_Id == id)
            return KVAPI_E_IN_USE;
    const int t = sel.m_StreamType;
    if (auto r = CheckStreamStandard(t); r != KVAPI_OK)
        return r;
    // True if any open stream has a type from lo to hi, both included.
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
    // The kind decides how CloseStreamEntry undoes the open: 0 is the FIC stream, 1 a library
    // stream handle, 2 a plot channel, 3 the single output of the demodulator. Cases below
    // override the default of 1.
    e.m_Kind = 1;
    switch (t) {
    case KVAPI_STREAM_ATSC_TS:
    case KVAPI_STREAM_DVBS_TS:
    case KVAPI_STREAM_QAM_TS:
    case KVAPI_STREAM_DVBS2_TS:
    case KVAPI_STREAM_DVBS2_L3:
    case KVAPI_STREAM_DVBS2_GSE: {
        if (t >= KVAPI_STREAM_DVBS2_TS && t <= KVAPI_STREAM_DVBS2_GSE) {
            // L3 and GSE share mode 2, so moving between them needs no restart, while moving to or
            // from TS does. The mode is stored before returning because the second pass compares
            // against it.
            const int mode = t == KVAPI_STREAM_DVBS2_TS ? 0 : 2;
            if (m_S2OutputMode != mode) {
                m_S2OutputMode = mode;
                restart = true;
                return KVAPI_OK;
            }
        }
        e.m_Kind = 3;
        break;
    }
    case KVAPI_STREAM_ATSC3_PLP:
    case KVAPI_STREAM_ATSC3_BB:
        if (p[0] < 0 || p[0] > 63)
            return KVAPI_E_PLP_ID;
        e.m_Handle = sigmd_demod_plp_open(m_Demod, num, p[0], t == KVAPI_STREAM_ATSC3_PLP ? 4 : 2);
        break;
    case KVAPI_STREAM_DVBT_TS:
    case KVAPI_STREAM_ISDBT_TS:
        e.m_Handle = sigmd_demod_plp_open(m_Demod, num, 0, 0);
        break;
    case KVAPI_STREAM_DVBT2_PLP:
    case KVAPI_STREAM_DVBT2_BB:
    case KVAPI_STREAM_DVBT2_GSE:
    case KVAPI_STREAM_DVBT2_BB_GSE:
    case KVAPI_STREAM_DVBC2_PLP:
    case KVAPI_STREAM_DVBC2_BB:
    case KVAPI_STREAM_DVBC2_GSE:
    case KVAPI_STREAM_DVBC2_BB_GSE: {
        const bool t2 = t >= KVAPI_STREAM_DVBT2_PLP;
        // T2-MI output and single DVB-T2 PLPs exclude each other; the T2MI case makes the reverse
        // test.
        if (t2 && typeOpen(KVAPI_STREAM_T2MI, KVAPI_STREAM_T2MI))
            return KVAPI_E_IN_USE;
        // DVB-C2 records hold the PLP and common PLP one place later than DVB-T2 records.
        const int plp = t2 ? p[0] : p[1];
        const int common = t2 ? p[1] : p[2];
        if (plp < 0 || plp > 255)
            return KVAPI_E_PLP_ID;
        // DVB-C2 opens take the DVB-T2 output bits.
        int flags = common != KVAPI_STREAMSEL_NONE ? DVBT2_OUT_COMMON : 0;
        // The combined BB_GSE types set only the raw bit. Plain PLP types set neither raw nor GSE.
        if (t == KVAPI_STREAM_DVBC2_BB || t == KVAPI_STREAM_DVBC2_BB_GSE || t == KVAPI_STREAM_DVBT2_BB ||
            t == KVAPI_STREAM_DVBT2_BB_GSE)
            flags |= DVBT2_OUT_RAW;
        if (t == KVAPI_STREAM_DVBC2_GSE || t == KVAPI_STREAM_DVBT2_GSE)
            flags |= DVBT2_OUT_GSE;
        e.m_Handle = sigmd_demod_plp_open(m_Demod, num, plp, flags);
        break;
    }
    case KVAPI_STREAM_T2MI: {
        if (typeOpen(KVAPI_STREAM_DVBT2_PLP, KVAPI_STREAM_DVBT2_BB_GSE))
            return KVAPI_E_IN_USE;
        dvbt2_t2mi_request req{};
        req.pid = p[0];
        // A negative p[1] means no rate is given. Otherwise the rate is the fraction p[1] / 8, so
        // 8000000 stands for 1000000.
        req.no_rate = p[1] < 0 ? 1 : 0;
        req.rate_num = int64_t(p[1]);
        req.rate_den = 8;
        e.m_Handle = dvbt2_demod_t2mi_open(m_Demod, num, &req);
        break;
    }
    case KVAPI_STREAM_DAB_SUBCH: {
        if (typeOpen(KVAPI_STREAM_DAB_ENSEMBLE, KVAPI_STREAM_DAB_ENSEMBLE))
            return KVAPI_E_IN_USE;
        const int rate = p[0], level = p[1], form = p[2], option = p[3];
        if (form == KVAPI_DAB_FORM_UEP) {
            // The two protection forms have different rate limits, but both need a multiple of 8:
            // 100 is refused, 104 passes.
            if (rate < 32 || rate > 384 || rate % 8 != 0)
                return KVAPI_E_INVALID_RATE;
        } else if (form == KVAPI_DAB_FORM_EEP) {
            if (rate < 8 || rate > 2048 || rate % 8 != 0)
                return KVAPI_E_INVALID_RATE;
            if ((option != KVAPI_DAB_EEP_A && option != KVAPI_DAB_EEP_B) || level == 5)
                return KVAPI_E_INVALID_PARS;
        } else {
            return KVAPI_E_INVALID_PARS;
        }
        // A DAB common interleaved frame has 864 capacity units, so 863 is the last possible
        // start.
        if (p[4] < 0 || p[4] > 863 || p[5] < KVAPI_DAB_OUT_RAW || p[5] > KVAPI_DAB_OUT_SUPERFRAMES)
            return KVAPI_E_INVALID_PARS;
        dab_subch_params sp{};
        sp.start = p[4] & 0xFFFF;
        sp.form = form;
        sp.level = level;
        sp.bit_rate = rate;
        sp.option = option;
        // The library is told only whether DMB TS is wanted; the complete record, with the exact
        // output form, goes to MakeDecoder.
        sp.kind = p[5] == KVAPI_DAB_OUT_DMB_TS ? 1 : 0;
        e.m_Handle = dab_demod_plp_open(m_Demod, num, &sp);
        break;
    }
    case KVAPI_STREAM_DAB_ENSEMBLE:
        if (typeOpen(KVAPI_STREAM_DAB_SUBCH, KVAPI_STREAM_DAB_SUBCH))
            return KVAPI_E_IN_USE;
        e.m_Handle = dab_demod_ensemble_open(m_Demod, num);
        break;
    case KVAPI_STREAM_DAB_FIC:
        // No library handle is needed: FIC data arrives through OnFicData whether or not this
        // stream is open.
        e.m_Kind = 0;
        break;
    default: {
        plot_request req{};
        req.id = num;
        int n = 0;
        switch (t) {
        case KVAPI_STREAM_CONSTELLATION: req.type = PLOT_CONSTELLATION; n = 4; break;
        case KVAPI_STREAM_IMPULSE: req.type = PLOT_IMPULSE; n = 2; break;
        case KVAPI_STREAM_MER: req.type = PLOT_MER; n = 1; break;
        case KVAPI_STREAM_SPECTRUM: req.type = PLOT_SPECTRUM; n = 3; break;
        case KVAPI_STREAM_TXID: req.type = 7; n = 3; break;  // the ATSC 3.0 transmitter plot
        // Relies on the frequency stream types running in the same order as the PLOT_ kinds: one
        // past FREQ_AMPLITUDE gives 1 + 1 = 2, PLOT_FREQ_PHASE.
        default: req.type = PLOT_FREQ_AMPLITUDE + (t - KVAPI_STREAM_FREQ_AMPLITUDE); n = 2; break;
        }
        // Copies the first n parameters in this fixed order; the rest keep the zeros from the
        // initialiser. MER, with n = 1, passes only its period.
        int32_t* args[4] = {&req.period_ms, &req.sub, &req.key, &req.capacity};
        for (int i = 0; i < n; ++i)
            *args[i] = p[i];
        e.m_Handle = sigmd_demod_plot_chan_open(m_Demod, &req);
        // Tested here rather than below because a refused plot reports NOT_SUPPORTED, while a
        // failed data stream reports INTERNAL.
        if (e.m_Handle == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        e.m_Kind = 2;
        break;
    }
    }
    if (e.m_Kind == 1 && e.m_Handle == nullptr)
        return KVAPI_E_INTERNAL;
    // OnStreamData uses the decoder without a null test, so it must be in place before the entry
    // enters the map.
    e.m_Decoder = MakeDecoder(sel);
    // From here on the callbacks replace the library's id with this number.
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

// Releases what the entry's kind owns but leaves the entry in the map; CloseStream erases it
// afterwards. Library closes are skipped when the demodulator is already gone.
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

// Returns the selection records as they were given to OpenStream. On failure the caller's vector
// keeps its old contents.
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

// Turns bytes per second into bits per second, rounded to nearest. ISDB-T rates count 204-byte
// packets, so they are scaled to the 188 TS bytes: 204000 bytes per second gives 1504000 bits per
// second.
int SoftDemodulation::BitRateOf(const StreamEntry& e, double x) const
{
    if (e.m_Sel.m_StreamType == KVAPI_STREAM_ISDBT_TS)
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
    // Corrects for the clock offset: at 1000000 bytes per second, an offset of 0.00001 gives
    // 7999920. The rate callback in OnStreamRate reports the uncorrected value.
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
    // The pair -1 and 1 tells the receiver that no time is known. It stays so when the library
    // gives no stamp and no positive rate has arrived, which also keeps zero out of the division
    // below.
    int64_t num = -1;
    int64_t den = 1;
    if (ts != nullptr) {
        num = ts->time;
        den = ts->units;
    } else if (e.m_Rate > 0) {
        // The clock offset is read again on every tenth block that needs a computed time, and
        // reused in between.
        if (--e.m_Countdown <= 0) {
            e.m_ClockFactor = self->GetClockOffsetIfOpen();
            e.m_Countdown = 10;
        }
        // Adds the block's duration in nanoseconds and carries the fraction, so rounding doesn't
        // build up. With no offset, 188 bytes at 3000000 bytes per second last 62666.67 ns: the
        // first block adds 62666, the next 62667. The stamp therefore marks the end of the block.
        const double t = (1 + e.m_ClockFactor) * 1e9 * length / e.m_Rate + e.m_Fraction;
        const double whole = std::floor(t);
        e.m_Time += int64_t(whole);
        e.m_Fraction = t - whole;
        num = e.m_Time;
        den = 1000000000;
    }
    // Declared outside the branch because data may point into it until Process returns.
    std::array<uint8_t, 204> flagged;
    // Marks a damaged packet by setting the transport error indicator, the top bit of the second
    // TS header byte. The library's buffer is const, so the change is made in a copy. Blocks of
    // other sizes pass unmarked.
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
    // Stored even while reception is off, since OnStreamData and GetTsRateBps both depend on it;
    // only the callback waits for reception.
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
    // The record is const, so the kind is translated in a copy. Kinds outside 0 to 7 go through
    // unchanged.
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
    // Parsing comes before the stream test so that the ensemble information keeps updating with no
    // FIC stream open.
    self->m_FicParser.ParseFib(fib, cif, index);
    if (!self->m_FicStreamOpen || self->m_DataCb == nullptr)
        return;
    auto it = self->m_Streams.find(self->m_FicStream);
    if (it == self->m_Streams.end())
        return;
    // Goes straight to the callback without the decoder: the 30 data bytes of the FIB, leaving out
    // its two CRC bytes, with the no-time pair -1 and 1.
    self->m_DataCb(self->m_DataOpaque, &it->second.m_Sel, fib, 30, -1, 1);
}

} // namespace Kvapi
