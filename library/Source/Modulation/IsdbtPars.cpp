// The ISDB-T and ISDB-Tmm records: checks, repairs, rates and learning the
// parameters of a captured broadcast TS.
#include <vector>

#include "KvModRecords.h"
#include "Modulation/ModPars.h"
#include "Modulation/ModParsRates.h"
#include "isdbt/isdbt_mod.h"

namespace Kvapi {

namespace {

// The segment field sits in the lowest bits and holds the count itself, so it can be compared with
// a segment total directly and written with a plain OR.
int IsdbtSegBits(int word) { return word & KVAPI_MOD_ISDBT_SEGM_MSK; }
int IsdbtBwBits(int word) { return word & KVAPI_MOD_ISDBT_BW_MSK; }
int IsdbtFftCode(int word) { return (word & KVAPI_MOD_ISDBT_FFT_MSK) >> 8; }
int IsdbtSubChannel(int word) { return (word & KVAPI_MOD_ISDBT_SUBCH_MSK) >> KVAPI_MOD_ISDBT_SUBCH_SHIFT; }
bool IsdbtSegmentsValid(int s)
{
    return s == KVAPI_MOD_ISDBT_SEGM_1 || s == KVAPI_MOD_ISDBT_SEGM_3 || s == KVAPI_MOD_ISDBT_SEGM_13;
}
bool IsdbtBandwidthValid(int bits) { return bits >= KVAPI_MOD_ISDBT_5MHZ && bits <= KVAPI_MOD_ISDBT_8MHZ; }

// The fields of an ISDB-Tmm segment group but its segments: 6 MHz, the FFT of 4320 points,
// sub-channel 22.
constexpr int kTmmSignal = KVAPI_MOD_ISDBT_6MHZ | KVAPI_MOD_ISDBT_FFT_4320 | (22 << KVAPI_MOD_ISDBT_SUBCH_SHIFT);

} // namespace

// Television accepts each of the three segment counts, while the sound types are tied to 1 and 3;
// an unknown type matches nothing.
bool KvIsdbtPars::SegmentsMatchBType(int broadcastType, int segments)
{
    switch (broadcastType) {
    case KVAPI_ISDBT_BTYPE_TV: return IsdbtSegmentsValid(segments);
    case KVAPI_ISDBT_BTYPE_SOUND1: return segments == 1;
    case KVAPI_ISDBT_BTYPE_SOUND3: return segments == 3;
    default: return false;
    }
}

int KvIsdbtPars::TotalSegments() const
{
    return m_Layers[0].m_NumSegments + m_Layers[1].m_NumSegments + m_Layers[2].m_NumSegments;
}

// Checks the packed signal word first and, for a multiplexed record, the layer fields after it.
// Every return writes reason: 0 valid, 1 broadcast type, 2 segments, 3 partial reception, 4
// parameters not filled, 5 sub-channel, 6 FFT, 7 bandwidth, 8 mode, 9 guard. Failures in the
// multiplex part share one result code, so the reason is what tells them apart;
// KvIsdbTmmPars::CheckValidity relies on these numbers.
KVAPI_RESULT KvIsdbtPars::CheckValidity(int& reason)
{
    m_IsValid = false;
    const int bw = IsdbtBwBits(m_ParXtra0), seg = IsdbtSegBits(m_ParXtra0);
    const int fft = IsdbtFftCode(m_ParXtra0), sub = IsdbtSubChannel(m_ParXtra0);
    auto fail = [&reason](int why, KVAPI_RESULT r) {
        reason = why;
        return r;
    };
    if (!IsdbtBandwidthValid(bw))
        return fail(7, KVAPI_E_INVALID_BANDWIDTH);
    if (!IsdbtSegmentsValid(seg))
        return fail(2, KVAPI_E_INVALID_NUMSEGM);
    if (fft < 1 || fft > 6)
        return fail(6, KVAPI_E_INVALID_RATE);
    if (sub > 41)
        return fail(5, KVAPI_E_INVALID_SUBCH);
    // A record that is not multiplexed is judged by m_ParXtra0 alone; its layers, mode and guard
    // may hold anything.
    if (m_Multiplex) {
        const int total = TotalSegments();
        const KVAPI_RESULT bad = KVAPI_E_INVALID_PARS;
        if (!IsdbtSegmentsValid(total))
            return fail(2, bad);
        if (m_BroadcastType < KVAPI_ISDBT_BTYPE_TV || m_BroadcastType > KVAPI_ISDBT_BTYPE_SOUND3)
            return fail(1, bad);
        // The layer fields count as usable after ReadFromBts or another owner has marked them as
        // filled.
        if (!m_ParsFilled)
            return fail(4, bad);
        if (m_BroadcastType == KVAPI_ISDBT_BTYPE_SOUND1) {
            if (total != 1 || seg != 1)
                return fail(2, bad);
            if (sub < 1 || sub > 40)
                return fail(5, bad);
        } else {
            // The segment field and the layer total must agree, since rates come from the first
            // and the slot layout from the second.
            if ((m_BroadcastType == KVAPI_ISDBT_BTYPE_SOUND3 && total != 3) || seg != total)
                return fail(2, bad);
            if (m_BroadcastType == KVAPI_ISDBT_BTYPE_TV) {
                // Partial reception is accepted with exactly one segment in the first layer;
                // MakeValid applies the same rule by clearing the flag.
                if (m_PartialReception != 0 && m_Layers[0].m_NumSegments != 1)
                    return fail(3, bad);
                if (sub != 0 && sub != 22)
                    return fail(5, bad);
            } else if (sub < 4 || sub > 37) {
                return fail(5, bad);
            }
        }
        if (m_Mode < KVAPI_ISDBT_MODE1 || m_Mode > KVAPI_ISDBT_MODE3)
            return fail(8, bad);
        if (m_Guard < KVAPI_ISDBT_GI_1_32 || m_Guard > KVAPI_ISDBT_GI_1_4)
            return fail(9, bad);
    }
    reason = 0;
    m_IsValid = true;
    return KVAPI_OK;
}

// Makes the segment field and the layer total agree. The broadcast type decides first, then a
// valid segment field, then a layer total of 1 or 3, and 13 is the fallback. If the layers do not
// add up to that number, the largest layer takes all segments and ties go to the earlier layer: a
// field of 13 with layers 1, 5 and 6 (total 12) ends as 0, 0 and 13.
void KvIsdbtPars::AdjustSegments()
{
    for (KvIsdbtLayerPars& l : m_Layers)
        l.m_NumSegments = l.m_NumSegments < 0 ? 0 : l.m_NumSegments > 13 ? 13 : l.m_NumSegments;
    const int t = TotalSegments();
    const int seg = IsdbtSegBits(m_ParXtra0);
    int n;
    if (m_BroadcastType == KVAPI_ISDBT_BTYPE_SOUND1)
        n = 1;
    else if (m_BroadcastType == KVAPI_ISDBT_BTYPE_SOUND3)
        n = 3;
    else if (IsdbtSegmentsValid(seg))
        n = seg;
    else if (t == 1 || t == 3)
        n = t;
    else
        n = 13;
    m_ParXtra0 = (m_ParXtra0 & ~KVAPI_MOD_ISDBT_SEGM_MSK) | n;
    if (t == n)
        return;
    const int a = m_Layers[0].m_NumSegments, b = m_Layers[1].m_NumSegments, c = m_Layers[2].m_NumSegments;
    int to = 0;
    if (b > a && b >= c)
        to = 1;
    else if ((b > a && b < c) || (b <= a && c > a))
        to = 2;
    for (int i = 0; i < 3; i++)
        m_Layers[i].m_NumSegments = i == to ? n : 0;
}

// Replaces out-of-range fields by defaults, then refreshes m_IsValid and the rates. The reason and
// the result of ComputeRates are dropped here, so a caller reads the outcome from m_IsValid and
// m_TsRate.
void KvIsdbtPars::MakeValid()
{
    // Has to run first: it settles the segment field kept in w and the first layer's count, on
    // which the partial reception test further down depends.
    AdjustSegments();
    constexpr int kFields =
        KVAPI_MOD_ISDBT_SEGM_MSK | KVAPI_MOD_ISDBT_BW_MSK | KVAPI_MOD_ISDBT_FFT_MSK | KVAPI_MOD_ISDBT_SUBCH_MSK;
    // Bits outside the four known fields are discarded.
    int w = m_ParXtra0 & kFields;
    if (!IsdbtBandwidthValid(IsdbtBwBits(w)))
        w = (w & ~KVAPI_MOD_ISDBT_BW_MSK) | KVAPI_MOD_ISDBT_6MHZ;
    if (IsdbtFftCode(w) < 1 || IsdbtFftCode(w) > 6)
        w = (w & ~KVAPI_MOD_ISDBT_FFT_MSK) | KVAPI_MOD_ISDBT_FFT_2048;
    const int sub = IsdbtSubChannel(w);
    if (sub > 41 || (m_BroadcastType == KVAPI_ISDBT_BTYPE_SOUND3 && sub <= 1))
        w = (w & ~KVAPI_MOD_ISDBT_SUBCH_MSK) | (22 << KVAPI_MOD_ISDBT_SUBCH_SHIFT);
    m_ParXtra0 = w;
    if (m_Multiplex) {
        // The unsigned comparison catches negative values as well: -1 becomes 4294967295 and
        // exceeds every maximum. That is how the -1 stored by ReadFromBts for an unknown
        // modulation or code rate gets its default.
        auto above = [](int v, int max) { return static_cast<uint32_t>(v) > static_cast<uint32_t>(max); };
        if (above(m_BroadcastType, KVAPI_ISDBT_BTYPE_SOUND3))
            m_BroadcastType = KVAPI_ISDBT_BTYPE_TV;
        if (above(m_Guard, KVAPI_ISDBT_GI_1_4))
            m_Guard = KVAPI_ISDBT_GI_1_8;
        if (above(m_Emergency, 1))
            m_Emergency = 0;
        if (above(m_InfoPacketPid, 0x1FFF))
            m_InfoPacketPid = 0x1FF0;
        if (m_Mode < KVAPI_ISDBT_MODE1 || m_Mode > KVAPI_ISDBT_MODE3)
            m_Mode = KVAPI_ISDBT_MODE3;
        if (above(m_PartialReception, 1))
            m_PartialReception = 0;
        if (above(m_Signal13Segments, 1))
            m_Signal13Segments = 0;
        for (KvIsdbtLayerPars& l : m_Layers) {
            if (above(l.m_Modulation, KVAPI_ISDBT_QAM64))
                l.m_Modulation = KVAPI_ISDBT_QAM64;
            if (above(l.m_CodeRate, KVAPI_ISDBT_COD_7_8))
                l.m_CodeRate = KVAPI_ISDBT_COD_3_4;
            if (above(l.m_TimeInterleave, KVAPI_ISDBT_TIL_4))
                l.m_TimeInterleave = KVAPI_ISDBT_TIL_2;
        }
        // The default must be no layer or a single one; a combination of layers falls back to
        // none.
        if (m_DefaultLayers != 0 && m_DefaultLayers != KVAPI_ISDBT_LAYER_A && m_DefaultLayers != KVAPI_ISDBT_LAYER_B &&
            m_DefaultLayers != KVAPI_ISDBT_LAYER_C)
            m_DefaultLayers = 0;
        if (m_PartialReception != 0 && m_Layers[0].m_NumSegments != 1)
            m_PartialReception = 0;
    }
    int reason = 0;
    CheckValidity(reason);
    ComputeRates();
}

// Derives m_TsRate from the signal word and, for a multiplexed record, the bit rate of each layer.
// The layer rates need m_ParsFilled and a frame layout that ComputeIsdbtFrameInfo accepts; on
// failure they keep their former values.
KVAPI_RESULT KvIsdbtPars::ComputeRates()
{
    m_TsRate = -1;
    KvFraction rate(0, 1);
    const KVAPI_RESULT r = ModPars2TsRateFrac(&rate, 12, m_ParXtra0, -1, -1, nullptr, -1);
    m_TsRate = static_cast<int32_t>(rate.Round());
    if (r != KVAPI_OK)
        return r;
    if (m_TsRate == -1)
        return KVAPI_E_INVALID_PARS;
    // Scales from 188-byte to 204-byte packets: 30080000 becomes 32640000. The product, about
    // 6.1e9, does not fit in 32 bits, hence the wider type.
    m_TsRate = static_cast<int32_t>(int64_t(m_TsRate) * 204 / 188);
    if (!m_Multiplex)
        return KVAPI_OK;
    if (!m_ParsFilled)
        return KVAPI_E_INVALID_PARS;
    ModPars temp;
    // The frame layout is a ModPars calculation, so this record is wrapped in a temporary one.
    if (temp.SetModControl(KVAPI_MOD_ISDBT, m_ParXtra0, -1, -1, this) != KVAPI_OK)
        return KVAPI_E_INVALID_PARS;
    isdbt_frame_info info{};
    if (temp.ComputeIsdbtFrameInfo(&info) != KVAPI_OK || info.mux_frame_tsps == 0)
        return KVAPI_E_INVALID_PARS;
    // The layer's share of the frame's packets, scaled back to 188-byte packets. At 32640000 with
    // 2304 of 4608 packets the layer gets 15040000.
    for (int i = 0; i < 3; i++)
        m_Layers[i].m_BitRate = static_cast<int32_t>(int64_t(m_TsRate) * info.layer_tsps[i] * 188 /
                                                     (int64_t(info.mux_frame_tsps) * 204));
    return KVAPI_OK;
}

namespace {

// Reads bit fields with the highest bit first, mirroring the writer used by IsdbtMux::BuildTmcc.
// It has no end test, so the caller must keep the reads inside its buffer.
struct IsdbtBitReader
{
    const uint8_t* p;
    int bit = 0;
    int Take(int n)
    {
        int v = 0;
        for (int i = 0; i < n; i++, bit++)
            v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
        return v;
    }
};

} // namespace

// Learns the record from captured 204-byte packets: the trailers give the layers of every PID, and
// the first IIP gives mode, guard and layer settings. Bandwidth, FFT and sub-channel are not read
// from the stream and must be set in m_ParXtra0 beforehand. After a failure m_ParsFilled is false,
// though other fields may already have been overwritten.
KVAPI_RESULT KvIsdbtPars::ReadFromBts(const uint8_t* data, int length)
{
    m_ParsFilled = false;
    if (data == nullptr || length < 16 * 204)
        return KVAPI_E_INSUF_LOAD;
    // Two sync bytes 204 apart tell this format from 188-byte packets.
    if (data[0] != 0x47 || data[204] != 0x47)
        return KVAPI_E_INVALID_TSTYPE;
    m_Signal13Segments = 0;
    std::vector<uint8_t> masks(8192, 0);
    bool iipSeen = false;
    int systemId = 0;
    // The bound keeps the trailer bytes at 188 and 189 inside the data.
    for (int off = 0; off < length - 204; off += 204) {
        const uint8_t* pkt = data + off;
        const int sync = pkt[188] >> 6;
        if (sync != 2 && sync != 3)
            return KVAPI_E_INVALID_TSTYPE;
        const int pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
        const int layer = pkt[189] >> 4;
        // The indicator is the layer index plus one, as OutputPacket writes it. Masks are ORed
        // because a PID may travel in several layers; indicators other than 1 to 3 and 8 are
        // passed over.
        if (layer >= 1 && layer <= 3) {
            masks[pid] |= static_cast<uint8_t>(1 << (layer - 1));
        } else if (layer == 8 && !iipSeen) {
            iipSeen = true;
            m_InfoPacketPid = pid;
            // Byte 7 repeats mode and guard in its low nibble; the high one is used. Byte 8 is the
            // first TMCC byte: two bits of system, four skipped bits, then the emergency and
            // partial reception flags.
            m_Mode = pkt[7] >> 6;
            m_Guard = (pkt[7] >> 4) & 3;
            systemId = pkt[8] >> 6;
            m_Emergency = (pkt[8] >> 1) & 1;
            m_PartialReception = pkt[8] & 1;
            IsdbtBitReader br{pkt + 9};
            for (KvIsdbtLayerPars& l : m_Layers) {
                const int mod = br.Take(3), cr = br.Take(3), ti = br.Take(3), seg = br.Take(4);
                // Codes outside the known ranges become -1 and MakeValid later replaces them. An
                // unused layer, sent as 7, 7, 7 and 15, ends up with 0 segments.
                l.m_Modulation = mod >= 4 ? -1 : mod;
                l.m_CodeRate = cr >= 5 ? -1 : cr;
                l.m_TimeInterleave = ti;
                l.m_NumSegments = seg == 15 ? 0 : seg;
            }
        }
    }
    if (!iipSeen)
        return KVAPI_E_INSUF_LOAD;
    const int total = TotalSegments();
    // The system field separates just television from sound; the segment total then tells the two
    // sound types apart.
    if (systemId == 0)
        m_BroadcastType = KVAPI_ISDBT_BTYPE_TV;
    else if (systemId == 1 && total == 1)
        m_BroadcastType = KVAPI_ISDBT_BTYPE_SOUND1;
    else if (systemId == 1 && total == 3)
        m_BroadcastType = KVAPI_ISDBT_BTYPE_SOUND3;
    else
        return KVAPI_E_INVALID_TSTYPE;
    m_PidLayers.clear();
    // Stops before 8191, so null packets get no layer entry.
    for (int pid = 0; pid <= 8190; pid++)
        if (masks[pid] != 0)
            m_PidLayers[pid] = masks[pid];
    // Set for the time of the checks, because CheckValidity and ComputeRates skip the layer part
    // otherwise. It is switched off again on success and on refusal alike.
    m_ParsFilled = m_Multiplex = true;
    // CheckValidity demands that this field equals the layer total just read.
    m_ParXtra0 = (m_ParXtra0 & ~KVAPI_MOD_ISDBT_SEGM_MSK) | (total & KVAPI_MOD_ISDBT_SEGM_MSK);
    int reason = 0;
    auto refuse = [this] {
        m_ParsFilled = m_Multiplex = false;
        return KVAPI_E_INVALID_TSTYPE;
    };
    // Comes before MakeValid on purpose: an inconsistent capture is refused here, whereas
    // MakeValid would move its segments or flags to something the stream does not carry.
    if (CheckValidity(reason) != KVAPI_OK)
        return refuse();
    MakeValid();
    if (ComputeRates() != KVAPI_OK)
        return refuse();
    m_Multiplex = false;
    m_DefaultLayers = 0;
    return KVAPI_OK;
}

// Without multiplexing the signal word alone decides. The rates and m_IsValid are left out, as
// they are results computed from the compared fields.
bool KvIsdbtPars::operator==(const KvIsdbtPars& o) const
{
    if (m_Multiplex != o.m_Multiplex || m_ParXtra0 != o.m_ParXtra0)
        return false;
    if (!m_Multiplex)
        return true;
    if (m_BroadcastType != o.m_BroadcastType || m_Emergency != o.m_Emergency || m_Guard != o.m_Guard ||
        m_InfoPacketPid != o.m_InfoPacketPid || m_DefaultLayers != o.m_DefaultLayers || m_Mode != o.m_Mode ||
        m_PartialReception != o.m_PartialReception || m_PidLayers != o.m_PidLayers ||
        m_Signal13Segments != o.m_Signal13Segments)
        return false;
    for (int i = 0; i < 3; i++) {
        const KvIsdbtLayerPars &a = m_Layers[i], &b = o.m_Layers[i];
        if (a.m_NumSegments != b.m_NumSegments || a.m_Modulation != b.m_Modulation ||
            a.m_CodeRate != b.m_CodeRate || a.m_TimeInterleave != b.m_TimeInterleave)
            return false;
    }
    return true;
}

// --- ISDB-Tmm -------------------------------------------------------------------------------

void KvIsdbTmmPars::Init()
{
    m_Bandwidth = KVAPI_MOD_ISDBT_6MHZ;
    m_SubChannel = 22;
    m_NumTs = 0;
    m_VirtOutput.Init();
    for (int k = 0; k < kMaxTs; k++) {
        KvIsdbtPars& t = m_Ts[k];
        t.m_Multiplex = t.m_ParsFilled = false;
        // Streams start with 13 segments in the signal word but 0 in the layers, so CheckValidity
        // refuses a stream until its layers are filled in to match.
        t.m_ParXtra0 = KVAPI_MOD_ISDBT_SEGM_13 | kTmmSignal;
        t.m_Signal13Segments = 0;
        t.m_IsValid = false;
        for (KvIsdbtLayerPars& l : t.m_Layers)
            l.m_NumSegments = 0;
        // 204-byte input is what CheckValidity requires of a stream that is not multiplexed here.
        m_TsInputs[k].Init(k, KVAPI_PLPIN_TS204);
    }
}

int KvIsdbTmmPars::TotalSegments() const
{
    if (m_NumTs <= 0)
        return 0;
    // This may run before CheckValidity, so the count is limited to keep the loop inside m_Ts.
    const int n = m_NumTs > kMaxTs ? kMaxTs : m_NumTs;
    int sum = 0;
    for (int k = 0; k < n; k++)
        sum += m_Ts[k].TotalSegments();
    return sum;
}

// Overwrites the whole signal word of one stream with the fixed Tmm fields plus the segment count.
// The layers are not touched and must add up to the same number before CheckValidity passes.
KVAPI_RESULT KvIsdbTmmPars::SetTsSegments(int ts, int segments)
{
    if (ts < 0 || ts >= kMaxTs)
        return KVAPI_E_INVALID_STREAM;
    if (segments != 1 && segments != 13)
        return KVAPI_E_INVALID_NUMSEGM;
    m_Ts[ts].m_ParXtra0 = segments | kTmmSignal;
    return KVAPI_OK;
}

// Checks the group as a whole first, then how the streams fit together, and lastly every stream
// alone. A group without streams is valid once bandwidth and sub-channel are.
KVAPI_RESULT KvIsdbTmmPars::CheckValidity()
{
    if (!IsdbtBandwidthValid(m_Bandwidth))
        return KVAPI_E_INVALID_BANDWIDTH;
    // The cast makes a negative sub-channel fail the same test.
    if (static_cast<uint32_t>(m_SubChannel) > 41)
        return KVAPI_E_INVALID_SUBCH;
    if (m_NumTs < 0 || m_NumTs > kMaxTs)
        return KVAPI_E_INVALID_NUMTS;
    if (m_NumTs == 0)
        return KVAPI_OK;
    int sum = 0;
    for (int k = 0; k < m_NumTs; k++) {
        const int seg = IsdbtSegBits(m_Ts[k].m_ParXtra0);
        if (!IsdbtSegmentsValid(seg) || seg != m_Ts[k].TotalSegments())
            return KVAPI_E_INVALID_NUMSEGM;
        sum += seg;
    }
    // Limits the whole group, not one stream: three streams of 13 segments add up to 39 and are
    // refused.
    if (sum > 33)
        return KVAPI_E_TOO_MANY_SEGM;
    const KvIsdbtPars* firstMux = nullptr;
    for (int k = 0; k < m_NumTs; k++) {
        const KvIsdbtPars& t = m_Ts[k];
        if (m_TsInputs[k].m_BigTsSplit.m_Enabled)
            return KVAPI_E_NOT_SUPPORTED;
        if (!m_TsInputs[k].m_BigTsSplit.SdtLoopLengthValid())
            return KVAPI_E_INVALID_PARS;
        if (t.m_Multiplex) {
            // The first multiplexed stream sets the mode and guard that later multiplexed ones
            // must share. Streams that are not multiplexed here skip this comparison.
            if (firstMux == nullptr)
                firstMux = &t;
            if (t.m_Mode != firstMux->m_Mode)
                return KVAPI_E_INVALID_MODE;
            if (t.m_Guard != firstMux->m_Guard)
                return KVAPI_E_INVALID_GUARD;
            if (IsdbtBwBits(t.m_ParXtra0) != m_Bandwidth)
                return KVAPI_E_INVALID_BANDWIDTH;
        } else if (m_TsInputs[k].m_DataType != KVAPI_PLPIN_TS204) {
            return KVAPI_E_INVALID_SIZE;
        }
    }
    // Indexed by the reason from KvIsdbtPars::CheckValidity, so the order must follow its
    // numbering. It refines the shared KVAPI_E_INVALID_PARS alone; reason 8, for example, becomes
    // KVAPI_E_INVALID_MODE.
    static const KVAPI_RESULT kReasonCodes[10] = {
        KVAPI_OK, KVAPI_E_INVALID_BTYPE, KVAPI_E_INVALID_NUMSEGM, KVAPI_E_INVALID_PARTIAL, KVAPI_E_INVALID_PARS,
        KVAPI_E_INVALID_SUBCH, KVAPI_E_INVALID_PARS, KVAPI_E_INVALID_BANDWIDTH, KVAPI_E_INVALID_MODE,
        KVAPI_E_INVALID_GUARD};
    for (int k = 0; k < m_NumTs; k++) {
        int reason = 0;
        // Also updates m_IsValid of the stream. The loop ends at the first failure, so streams
        // behind it keep their earlier m_IsValid.
        KVAPI_RESULT r = m_Ts[k].CheckValidity(reason);
        if (r == KVAPI_E_INVALID_PARS && reason >= 1 && reason <= 9)
            r = kReasonCodes[reason];
        if (r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

bool KvIsdbTmmPars::operator==(const KvIsdbTmmPars& o) const
{
    if (m_Bandwidth != o.m_Bandwidth || m_NumTs != o.m_NumTs || m_SubChannel != o.m_SubChannel)
        return false;
    // The counts are equal at this point, so one test covers both sides. A count outside the array
    // compares as unequal, even with itself, and the loop does not run past m_Ts.
    if (m_NumTs < 0 || m_NumTs > kMaxTs)
        return false;
    for (int k = 0; k < m_NumTs; k++)
        if (m_Ts[k] != o.m_Ts[k] || !m_TsInputs[k].IsEqual(o.m_TsInputs[k]))
            return false;
    return true;
}

} // namespace Kvapi
