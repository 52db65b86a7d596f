// Tuner, LNB, demodulator and statistics operations of a network device's HAL.
#include <cmath>

#include "KvDemodPars.h"
#include "KvLnbStatus.h"
#include "KvStatistic.h"
#include "Network/KveHal.h"
#include "Rpc/KvInpChannelRpc.h"

namespace Kvapi {

namespace {

// Library statistic ids against the newer firmware's numbering.
struct KveStatIdPair
{
    int32_t lib, dev;
};
// Both lookups take the first match, so an id or a device number may stand in only one row;
// otherwise the round trip in GetStatistics would hand back a different id than it was given. 0
// means "no row" in both directions and must not be used as a device number.
constexpr KveStatIdPair kKveStatIds[] = {
    {KVAPI_STAT_AGC1, 3},
    {KVAPI_STAT_AGC2, 4},
    {KVAPI_STAT_BAD_PCK_CNT, 2},
    {KVAPI_STAT_RF_LVL_CHAN, 5},
    {KVAPI_STAT_RF_LVL_UNCALIB, 7},
    {KVAPI_STAT_RS, 8},
    {KVAPI_STAT_BER_POST_BCH, 262},
    {KVAPI_STAT_BER_POST_LDPC, 263},
    {KVAPI_STAT_BER_POST_VIT, 257},
    {KVAPI_STAT_BER_PRE_RS, 260},
    {KVAPI_STAT_BER_PRE_VIT, 256},
    {KVAPI_STAT_CNR, 261},
    {KVAPI_STAT_MER, 259},
    {KVAPI_STAT_SNR, 258},
    {KVAPI_STAT_BER_PRE_BCH, 269},
    {KVAPI_STAT_BER_PRE_LDPC, 270},
    {KVAPI_STAT_LINK_MARGIN, 271},
    {KVAPI_STAT_ESN0, 272},
    {KVAPI_STAT_EBN0, 273},
    {KVAPI_STAT_OCCUPIED_BANDWIDTH, 274},
    {KVAPI_STAT_ROLL_OFF_FACTOR, 275},
    {KVAPI_STAT_LOCK, 512},
    {KVAPI_STAT_FEC_LOCK, 514},
    {KVAPI_STAT_PACKET_LOCK, 515},
    {KVAPI_STAT_VIT_LOCK, 516},
    {KVAPI_STAT_SPECTRUM_INV, 517},
};

// For example, KVAPI_STAT_SNR becomes 258. An id without a row becomes 0.
int32_t KveStatToDevice(int32_t id)
{
    for (const auto& p : kKveStatIds)
        if (p.lib == id)
            return p.dev;
    return 0;
}

// The reverse lookup: 258 becomes KVAPI_STAT_SNR again, while 513, which has no row, gives 0.
int32_t KveStatToLibrary(int32_t id)
{
    for (const auto& p : kKveStatIds)
        if (p.dev == id)
            return p.lib;
    return 0;
}


// Required Es/N0 (dB) by modulation type and code-rate code; NaN where there is none.
struct KveEsN0Row
{
    int modType;
    // Indexed by par0 of the demodulator control, so valid indexes are 0 to 12.
    double value[13];
};
// Lies far below any real threshold in the table. GetLinkMargin finds it with ==, which is exact
// only because the rows use this very constant.
constexpr double kKveNo = -1000.0;
constexpr KveEsN0Row kKveRequiredEsN0[] = {
    {0, {4.5, 5.0, 5.5, kKveNo, 6.0, kKveNo, 6.4, kKveNo, kKveNo, kKveNo, kKveNo, kKveNo, kKveNo}},
    {32, {1.0, 3.1, 4.03, 4.68, 5.18, kKveNo, kKveNo, -2.35, -1.24, -0.3, 2.23, 6.2, 6.42}},
    {33, {kKveNo, 6.62, 7.91, kKveNo, 9.35, kKveNo, kKveNo, kKveNo, kKveNo, kKveNo, 5.5, 10.69,
          10.98}},
    {34, {kKveNo, 8.97, 10.21, 11.03, 11.61, kKveNo, kKveNo, kKveNo, kKveNo, kKveNo, kKveNo,
          12.89, 13.13}},
    {35, {kKveNo, kKveNo, 12.73, 13.64, 14.28, kKveNo, kKveNo, kKveNo, kKveNo, kKveNo, kKveNo,
          15.69, 16.05}},
};

// Cuts towards zero and does not round: 6.42 gives 64, and -2.35 gives -23.
int KveTenths(double v)
{
    return int(std::trunc(v * 10.0));
}

} // namespace

KVAPI_RESULT KveHal::SetAntPower(int on)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->SetAntPower(m_RxChannelId, on, result), result);
}

KVAPI_RESULT KveHal::BlindScan(int capacity, int* found, KvTransmitter* transmitters,
                               int64_t stepHz, int64_t startHz, int64_t endHz)
{
    // The firmware test comes before the argument test, so older firmware answers
    // KVAPI_E_NOT_SUPPORTED even for bad arguments.
    if (!NewerInterface())
        return KVAPI_E_NOT_SUPPORTED;
    if (found == nullptr || capacity < 0 || (transmitters == nullptr && capacity > 0))
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    int n = 0;
    // n starts at 0 and is copied to *found whatever the outcome, so callers must judge success by
    // the return value and not by the count.
    const KVAPI_RESULT r = Rpc(m_RxRpc->BlindScan(m_RxChannelId, capacity, result, n, transmitters,
                                                  stepHz, startHz, endHz),
                               result);
    *found = n;
    return r;
}

KVAPI_RESULT KveHal::GetConstellationPoints(int, int count, KvConstelPoint* points)
{
    if (count < 0 || (points == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->GetConstellationPoints(m_RxChannelId, count, result, points), result);
}

KVAPI_RESULT KveHal::GetDemodControl(int* modType, int* par0, int* par1, int* par2)
{
    KVAPI_RESULT result = KVAPI_OK;
    int m = 0, x0 = 0, x1 = 0, x2 = 0;
    const KVAPI_RESULT r = Rpc(m_RxRpc->GetDemodControl(m_RxChannelId, result, m, x0, x1, x2), result);
    // Results up to 4095 count as success throughout this source and 4096 upwards as errors.
    // Returning here leaves the caller's variables untouched.
    if (r > 4095)
        return r;
    // Type 8152 packs par1 differently in each firmware dialect. Both are brought to one form with
    // bits 1, 8 and 16, which the spectrum inversion case of GetStatisticsOld depends on.
    if (m_TypeNumber == 8152) {
        const int v = x1;
        // Newer layout, three two-bit fields: 0x15 has 1 in each field and gives 1 + 8 + 16 = 25.
        // The middle field sets 8 for any non-zero value, the other two count only when they equal
        // 1.
        if (NewerInterface())
            x1 = ((v & 3) == 1 ? 1 : 0) | ((v & 0x0C) != 0 ? 8 : 0) | ((v & 0x30) == 0x10 ? 16 : 0);
        else
            x1 = (v & 1) | ((v & 2) != 0 ? 8 : 0) | ((v & 4) == 0 ? 16 : 0);
    }
    // Null is allowed for each output, which lets SetErrorStatMode, GetLinkMargin and GetEbN0 ask
    // for only the values they use.
    if (modType) *modType = m;
    if (par0) *par0 = x0;
    if (par1) *par1 = x1;
    if (par2) *par2 = x2;
    return r;
}

KVAPI_RESULT KveHal::SetDemodControl(int modType, int par0, int par1, int par2)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->SetDemodControl(m_RxChannelId, modType, par0, par1, par2, result), result);
}

KVAPI_RESULT KveHal::GetDemodPars(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    int m = 0, x0 = 0, x1 = 0, x2 = 0;
    // On failure pars is left as it was. Otherwise the outcome of the call is that of
    // SetModControl, which may still reject what the device reported.
    if (const KVAPI_RESULT r = GetDemodControl(&m, &x0, &x1, &x2); r > 4095)
        return r;
    return pars->SetModControl(m, x0, x1, x2);
}

KVAPI_RESULT KveHal::SetDemodPars(const KvDemodPars& pars)
{
    int m = 0, x0 = 0, x1 = 0, x2 = 0;
    // The parameters are unpacked before anything is sent, so a set that cannot be expressed as
    // four numbers never reaches the device.
    if (const KVAPI_RESULT r = pars.GetModControl(&m, &x0, &x1, &x2); r > 4095)
        return r;
    return SetDemodControl(m, x0, x1, x2);
}

KVAPI_RESULT KveHal::SetErrorStatMode(int mode)
{
    if (!NewerInterface())
        return KVAPI_E_NOT_SUPPORTED;
    // The interface carries the mode alone: the modulation type is the current one.
    int modType = 0;
    if (const KVAPI_RESULT r = GetDemodControl(&modType, nullptr, nullptr, nullptr); r > 4095)
        return r;
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->SetErrorStatMode(m_RxChannelId, modType, mode, result), result);
}

KVAPI_RESULT KveHal::GetLinkMargin(double cn, double* margin)
{
    if (margin == nullptr)
        return KVAPI_E_INVALID_ARG;
    int m = 0, rate = 0;
    if (const KVAPI_RESULT r = GetDemodControl(&m, &rate, nullptr, nullptr); r > 4095)
        return r;
    // The margin is the measured value less the required one: type 32 with rate 2 needs 4.03 dB,
    // so cn = 8.5 gives 4.47.
    for (const KveEsN0Row& row : kKveRequiredEsN0) {
        if (row.modType != m)
            continue;
        // The range test must come first, because rate comes from the device and indexes a
        // 13-entry row. A rate outside 0 to 12 and a rate without a threshold end the same way, as
        // does a modulation type without a row.
        if (rate < 0 || rate > 12 || row.value[rate] == kKveNo)
            return KVAPI_E_NOT_LOCKED;
        *margin = cn - row.value[rate];
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_LOCKED;
}

KVAPI_RESULT KveHal::GetEbN0(double esN0, double* ebN0)
{
    if (ebN0 == nullptr)
        return KVAPI_E_INVALID_ARG;
    int m = 0;
    if (const KVAPI_RESULT r = GetDemodControl(&m, nullptr, nullptr, nullptr); r > 4095)
        return r;
    // Type 37 has an error code of its own; the other types missing from the switch below end as
    // KVAPI_E_NOT_LOCKED.
    if (m == 37)
        return KVAPI_E_INVALID_MODTYPE;
    int bits;
    switch (m) {
    case 0: case 32: bits = 2; break;
    case 33: bits = 3; break;
    case 34: bits = 4; break;
    case 35: bits = 5; break;
    default: return KVAPI_E_NOT_LOCKED;
    }
    *ebN0 = esN0 / bits;
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::GetStatistics(int count, KvStatistic* stats)
{
    if (count < 0 || (stats == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    if (!NewerInterface())
        return GetStatisticsOld(count, stats);
    // The ids are translated in the caller's own array, which also receives the values. From here
    // on no return may come before the loop that translates them back, not even after a failed
    // request.
    for (int i = 0; i < count; i++)
        stats[i].m_StatisticId = KveStatToDevice(stats[i].m_StatisticId);
    KVAPI_RESULT result = KVAPI_OK;
    const int rc = m_RxRpc->GetStatistics(m_RxChannelId, count, result, stats);
    // Back to the library's numbering on every path.
    for (int i = 0; i < count; i++)
        stats[i].m_StatisticId = KveStatToLibrary(stats[i].m_StatisticId);
    return rc != 0 ? KVAPI_E_COMMUNICATION : result;
}

KVAPI_RESULT KveHal::GetStatisticsOld(int count, KvStatistic* stats)
{
    KVAPI_RESULT result = KVAPI_OK;
    // The lock values are shared by all records of this call, so KVAPI_STAT_LOCK and
    // KVAPI_STAT_FEC_LOCK asked for together describe the same moment and cost one request.
    bool lockRead = false;
    int fLock = 0, rLock = 0, mer = 0;
    KVAPI_RESULT lockResult = KVAPI_OK;
    for (int i = 0; i < count; i++) {
        KvStatistic& st = stats[i];
        // Set first, so a record that no case below answers keeps this result while the loop goes
        // on to the next one.
        st.m_Result = KVAPI_E_NOT_SUPPORTED;
        const int32_t id = st.m_StatisticId;
        switch (id) {
        case KVAPI_STAT_AGC1: case KVAPI_STAT_AGC2: case KVAPI_STAT_BAD_PCK_CNT: {
            // These numbers belong to the older request and are chosen here; KveStatToDevice plays
            // no part on this path.
            const int type = id == KVAPI_STAT_AGC1 ? 3 : id == KVAPI_STAT_AGC2 ? 4 : 0;
            int v = 0;
            // A failed transport ends the whole call, here and in the other cases: later records
            // are not touched. A refusal by the device only marks its own record.
            if (m_RxRpc->GetStatisticsI(m_RxChannelId, type, true, result, v) != 0)
                return KVAPI_E_COMMUNICATION;
            st.SetValue(v);
            st.m_Result = MapResult(uint32_t(result));
            break;
        }
        case KVAPI_STAT_RF_LVL_CHAN: case KVAPI_STAT_RF_LVL_NARROW: {
            int level = 0;
            if (m_RxRpc->GetRfLevel(m_RxChannelId, id == KVAPI_STAT_RF_LVL_CHAN ? 0 : 1, result, level) != 0)
                return KVAPI_E_COMMUNICATION;
            // This type reports its channel level with the shared offset of its family.
            if (id == KVAPI_STAT_RF_LVL_CHAN && m_TypeNumber == 8152)
                level += 488;
            st.SetValue(level);
            st.m_Result = MapResult(uint32_t(result));
            break;
        }
        case KVAPI_STAT_BER_POST_VIT: case KVAPI_STAT_BER_PRE_RS: case KVAPI_STAT_BER_PRE_VIT: {
            double v = 0;
            // Two requests serve three ids, since the error rate after Viterbi decoding is the
            // rate before Reed-Solomon decoding.
            const int type = id == KVAPI_STAT_BER_PRE_VIT ? 256 : 257;
            if (m_RxRpc->GetStatisticsD(m_RxChannelId, type, true, result, v) != 0)
                return KVAPI_E_COMMUNICATION;
            st.SetValue(v);
            st.m_Result = MapResult(uint32_t(result));
            break;
        }
        case KVAPI_STAT_CNR: case KVAPI_STAT_MER: case KVAPI_STAT_SNR: case KVAPI_STAT_ESN0:
        case KVAPI_STAT_LINK_MARGIN: case KVAPI_STAT_EBN0: {
            double cn = 0;
            // One measurement, 258, is the source of all six ids. Four report it directly in
            // tenths, so 12.57 is stored as 125; link margin and Eb/N0 are computed from it below.
            if (m_RxRpc->GetStatisticsD(m_RxChannelId, 258, true, result, cn) != 0)
                return KVAPI_E_COMMUNICATION;
            const KVAPI_RESULT mapped = MapResult(uint32_t(result));
            if (id != KVAPI_STAT_LINK_MARGIN && id != KVAPI_STAT_EBN0) {
                st.SetValue(KveTenths(cn));
                st.m_Result = mapped;
                break;
            }
            // Without a valid measurement there is nothing to derive from, so the device's error
            // becomes the result of the record.
            if (mapped > 4095) {
                st.m_Result = mapped;
                break;
            }
            double derived = 0;
            // Works on the untruncated cn and cuts to tenths only at the end: for type 32, rate 2
            // and cn = 8.5, the margin 4.47 is stored as 44. Either helper sends one more request
            // for the modulation.
            const KVAPI_RESULT d =
                id == KVAPI_STAT_LINK_MARGIN ? GetLinkMargin(cn, &derived) : GetEbN0(cn, &derived);
            // The helpers' other errors, such as KVAPI_E_NOT_LOCKED, concern this record alone; a
            // transport failure has to stop the loop as it does elsewhere.
            if (d == KVAPI_E_COMMUNICATION)
                return d;
            if (d != KVAPI_OK) {
                st.m_Result = d;
                break;
            }
            st.SetValue(KveTenths(derived));
            st.m_Result = KVAPI_OK;
            break;
        }
        case KVAPI_STAT_LOCK: case KVAPI_STAT_FEC_LOCK: {
            // One request serves every lock record of the call once it succeeded.
            if (!lockRead) {
                if (m_RxRpc->GetDemodStatus(m_RxChannelId, result, fLock, rLock, mer) != 0)
                    return KVAPI_E_COMMUNICATION;
                lockResult = MapResult(uint32_t(result));
                // Only KVAPI_OK sets the flag, so after a refusal the next lock record asks the
                // device again.
                lockRead = lockResult == KVAPI_OK;
            }
            st.m_Result = lockResult;
            if (lockResult == KVAPI_OK) {
                // KVAPI_STAT_LOCK needs both flags, KVAPI_STAT_FEC_LOCK the first alone: with
                // fLock = 1 and rLock = 0 the former is false and the latter true.
                st.SetValue(id == KVAPI_STAT_FEC_LOCK ? fLock == 1 : (fLock == 1 && rLock == 1));
                st.m_Result = KVAPI_OK;
            }
            break;
        }
        case KVAPI_STAT_SPECTRUM_INV: {
            int m = 0, x0 = 0, x1 = 0;
            const KVAPI_RESULT d = GetDemodControl(&m, &x0, &x1, nullptr);
            if (d == KVAPI_E_COMMUNICATION)
                return d;
            if (d > 4095) {
                st.m_Result = d;
                break;
            }
            // Bits 4 and 5 of par1 hold the inversion only for types 32 to 35. Other types leave
            // the record at KVAPI_E_NOT_SUPPORTED.
            if (m >= 32 && m <= 35) {
                st.SetValue((x1 & 0x30) == 0x10);
                st.m_Result = KVAPI_OK;
            }
            break;
        }
        default: break;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::GetSupportedStatistics(int* count, KvStatistic* stats)
{
    if (m_TypeNumber != 8152)
        return KVAPI_E_NOT_SUPPORTED;
    if (count == nullptr || *count < 0 || (stats == nullptr && *count > 0))
        return KVAPI_E_INVALID_ARG;
    if (NewerInterface()) {
        KVAPI_RESULT result = KVAPI_OK;
        // n goes in as the capacity and comes back as the device's count. It is a copy, so *count
        // is still the capacity when the two are compared below.
        int n = *count;
        if (m_RxRpc->GetSupportedStatistics(m_RxChannelId, n, result, stats) != 0)
            return KVAPI_E_COMMUNICATION;
        const KVAPI_RESULT r = MapResult(uint32_t(result));
        if (r > 4095)
            return r;
        // Keeps the loop inside the caller's array if the device reports more than fits: a count
        // of 26 with room for 20 gives 20.
        const int filled = n < *count ? n : *count;
        for (int i = 0; i < filled; i++)
            stats[i].m_StatisticId = KveStatToLibrary(stats[i].m_StatisticId);
        *count = filled;
        return r;
    }
    // Each id here has a case in GetStatisticsOld. Keep the two in step, and change the three
    // literal 15s together when the list grows.
    static constexpr int32_t kKveOldSupported[15] = {
        KVAPI_STAT_LOCK,         KVAPI_STAT_FEC_LOCK,     KVAPI_STAT_MER,          KVAPI_STAT_SNR,
        KVAPI_STAT_AGC1,         KVAPI_STAT_AGC2,         KVAPI_STAT_RF_LVL_CHAN,  KVAPI_STAT_BER_PRE_VIT,
        KVAPI_STAT_BER_POST_VIT, KVAPI_STAT_CNR,          KVAPI_STAT_BER_PRE_RS,   KVAPI_STAT_SPECTRUM_INV,
        KVAPI_STAT_LINK_MARGIN,  KVAPI_STAT_ESN0,         KVAPI_STAT_EBN0};
    // The list is given whole or not at all: with room for 14, nothing is written and *count stays
    // 14.
    if (*count < 15)
        return KVAPI_E_BUF_TOO_SMALL;
    for (int i = 0; i < 15; i++)
        stats[i].SetId(kKveOldSupported[i]);
    *count = 15;
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::LnbSendBurst(int burst)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->LnbSendBurst(m_RxChannelId, uint32_t(burst), result), result);
}

KVAPI_RESULT KveHal::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    if (length < 0 || (message == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    // Needed only to satisfy the call: no reply buffer is passed, and the length is dropped.
    int replyLength = 0;
    return Rpc(m_RxRpc->LnbSendDiseqcMsg(m_RxChannelId, message, length, result, nullptr, replyLength),
               result);
}

KVAPI_RESULT KveHal::LnbEnable(uint8_t enable)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->LnbEnable(m_RxChannelId, enable != 0, result), result);
}

KVAPI_RESULT KveHal::GetLnbStatus(LnbStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    status->m_MaxPower = 1;
    status->m_ExtPower = false;
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::LnbEnableTone(uint8_t enable)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->LnbEnableTone(m_RxChannelId, enable != 0, result), result);
}

KVAPI_RESULT KveHal::LnbSetVoltage(int level)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->LnbSetVoltage(m_RxChannelId, uint32_t(level), result), result);
}

KVAPI_RESULT KveHal::GetTunerFrequency(int64_t* hz)
{
    if (hz == nullptr)
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    int64_t f = 0;
    const KVAPI_RESULT r = Rpc(m_RxRpc->GetTunerFrequency(m_RxChannelId, result, f), result);
    // *hz is written only on success, so a caller's earlier value survives a failure.
    if (r <= 4095)
        *hz = f;
    return r;
}

KVAPI_RESULT KveHal::SetTunerFrequency(int64_t hz, int)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_RxRpc->SetTunerFrequency(m_RxChannelId, hz, result), result);
}

KVAPI_RESULT KveHal::Tune(int64_t hz, int modType, int par0, int par1, int par2)
{
    // If the frequency is refused, the demodulator keeps its settings. The -1 is a filler, as
    // SetTunerFrequency ignores its tuner id.
    if (const KVAPI_RESULT r = SetTunerFrequency(hz, -1); r > 4095)
        return r;
    const KVAPI_RESULT r = SetDemodControl(modType, par0, par1, par2);
    // Success codes other than KVAPI_OK are folded into it, so callers of Tune may compare with
    // KVAPI_OK directly.
    return r < 4096 ? KVAPI_OK : r;
}

KVAPI_RESULT KveHal::TuneWithPars(int64_t hz, const KvDemodPars& pars)
{
    int m = 0, x0 = 0, x1 = 0, x2 = 0;
    // Unpacking comes before Tune, so parameters that cannot be converted leave the tuner on its
    // old frequency.
    if (const KVAPI_RESULT r = pars.GetModControl(&m, &x0, &x1, &x2); r > 4095)
        return r;
    return Tune(hz, m, x0, x1, x2);
}

KVAPI_RESULT KveHal::ConnectDemodService(int64_t, int, int)
{
    // A network device demodulates itself: no host service to attach.
    return KVAPI_OK;
}

} // namespace Kvapi
