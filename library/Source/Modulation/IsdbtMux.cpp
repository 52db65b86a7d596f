/*
 * Collects input TS bytes into whole multiplex frames and sends every frame out again as a run of
 * 204-byte packets. Init derives the frame geometry, the PID-to-layer map and the IIP, and must
 * succeed before Write accepts data. Write fills m_FrameBuf and calls ProcessFrame once a frame is
 * full and another packet begins. ProcessFrame counts packets per layer and then replays the
 * symbol timing: carriers earn a layer byte credit, Tick turns 204 bytes of credit into a slot,
 * EmitLayerSlot picks the packet, and OutputPacket restamps its PCR and adds the trailer.
 */
#include "Modulation/IsdbtMux.h"

#include <algorithm>
#include <cstring>

#include "KvModRecords.h"
#include "Modulation/TsPackets.h"
#include "isdbt/isdbt_mod.h"

namespace Kvapi {

namespace {

constexpr int kIsdbtMuxTickUnits = 408;   // time units per output packet
// The first three ticks of a sub-frame (times 0, 408, 816) stay silent; ProcessFrame adds three
// ticks at the end of the sub-frame to make up for them.
constexpr int kIsdbtMuxFirstSlot = 1224;  // output starts with the fourth tick
// Bits per carrier, indexed by m_Modulation; the two rate tables are indexed by m_CodeRate. Init
// refuses out-of-range indexes for layers that have segments.
constexpr int kIsdbtMuxModBits[4] = {2, 2, 4, 6};
constexpr int kIsdbtMuxRateNum[5] = {1, 2, 3, 5, 7};
constexpr int kIsdbtMuxRateDen[5] = {2, 3, 4, 6, 8};
constexpr int64_t kIsdbtMuxPcrWrap = int64_t(600) << 32;  // 2^33 x 300

// The adaptation field length is tested before the flags byte, because a field of length 0 has no
// flags byte and p[5] would be payload.
bool IsdbtMuxHasPcr(const uint8_t* p) { return (p[3] & 0x20) != 0 && p[4] != 0 && (p[5] & 0x10) != 0; }

// Writes bit fields with the highest bit first. Put just sets ones and leaves zeros alone, so the
// buffer must be cleared beforehand.
class IsdbtMuxBits
{
public:
    explicit IsdbtMuxBits(uint8_t* out) : m_Out(out) {}
    void Put(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i, ++m_Pos)
            if ((value >> i) & 1)
                m_Out[m_Pos >> 3] |= uint8_t(0x80 >> (m_Pos & 7));
    }

private:
    uint8_t* m_Out;
    int m_Pos = 0;
};

} // namespace

IsdbtMux::IsdbtMux()
{
    // Header of PID 0x1FFF with payload and no adaptation field; the payload keeps the zeros of
    // the member initializer.
    const uint8_t head[4] = {0x47, 0x1F, 0xFF, 0x10};
    std::memcpy(m_NullPacket, head, sizeof head);
}

IsdbtMux::~IsdbtMux() = default;

KVAPI_RESULT IsdbtMux::Init(const ModPars* pars, IsdbtMuxOutputFn callback, void* context)
{
    // Cleared first and set again as the last step, so a failed repeat of Init leaves Write
    // refusing data rather than running on half-replaced tables.
    m_Ready = false;
    if (pars == nullptr || !pars->m_Data.IsIsdbT() || callback == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KvIsdbtPars* rec = pars->m_Data.Rec<KvIsdbtPars>();
    if (rec == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = m_Pars.SetModControl(KVAPI_MOD_ISDBT, rec->m_ParXtra0, -1, -1, rec);
    if (KvapiFailed(r))
        return r;
    m_Pars.m_Data.m_TxMode = pars->m_Data.m_TxMode;
    m_Callback = callback;
    m_Context = context;
    // With 204-byte input the stride covers a 16-byte trailer, which Write skips; the frame buffer
    // holds 188-byte packets either way.
    m_Stride = m_Pars.m_Data.m_TxMode == 19 ? 204 : 188;

    const KvIsdbtPars& p = *m_Pars.m_Data.Rec<KvIsdbtPars>();
    // The layer tables below have four modulations and five code rates.
    for (const KvIsdbtLayerPars& l : p.m_Layers)
        if (l.m_NumSegments > 0 && (l.m_Modulation < 0 || l.m_Modulation > 3 || l.m_CodeRate < 0 || l.m_CodeRate > 4))
            return KVAPI_E_INVALID_ARG;
    isdbt_frame_info info{};
    if (m_Pars.ComputeIsdbtFrameInfo(&info) != KVAPI_OK)
        return KVAPI_E_INVALID_ARG;
    // The frame info is kept as plain integers: index 2 is read as the packets per frame, indexes
    // 5 to 7 as the slot capacity of the three layers.
    static_assert(sizeof info == sizeof m_FrameInfo);
    std::memcpy(m_FrameInfo, &info, sizeof info);
    const int packets = m_FrameInfo[2];
    if (packets <= 0)
        return KVAPI_E_INVALID_ARG;

    // A zero or negative rate would give no PCR tick.
    const double rate = m_Pars.GetTsRate(0).ToDouble();
    // Written as a negated comparison so that a NaN is refused too.
    if (!(rate > 0.0))
        return KVAPI_E_INVALID_ARG;

    m_FrameBufSize = packets * 188;
    m_FrameBuf.reset(new uint8_t[size_t(m_FrameBufSize)]);
    // Drops bytes buffered under the previous parameters, whose frame size may differ.
    m_Held = m_Partial = 0;

    // PIDs without an entry of their own take the default layers. PID 8191 starts with no layer,
    // so null packets of the input are not counted or forwarded unless m_PidLayers names that PID.
    std::memset(m_LayerMap, uint8_t(p.m_DefaultLayers), 8191);
    m_LayerMap[8191] = 0;
    for (const auto& [pid, mask] : p.m_PidLayers)
        if (pid >= 0 && pid <= 8191)
            m_LayerMap[pid] = uint8_t(mask);

    std::memset(m_Iip, 0, sizeof m_Iip);
    m_Iip[0] = 0x47;
    m_Iip[1] = uint8_t(0x40 | ((p.m_InfoPacketPid >> 8) & 0x1F));
    m_Iip[2] = uint8_t(p.m_InfoPacketPid);
    m_Iip[3] = 0x10;
    m_Iip[4] = uint8_t((packets - 1) >> 8);
    m_Iip[5] = uint8_t(packets - 1);
    const int mode = p.m_Mode, guard = p.m_Guard;
    // Mode and guard are written twice, in the high and the low nibble. Mode 3 with guard 2 gives
    // 0xC0 | 0x20 | 0x0C | 0x02 = 0xEE; ReadFromBts takes them from the high nibble.
    m_Iip[7] = uint8_t((mode << 6) | ((guard & 3) << 4) | ((mode & 3) << 2) | (guard & 3));
    BuildTmcc(m_Iip + 8, p.m_Signal13Segments != 0);
    std::memset(m_Iip + 29, 0xFF, 188 - 29);

    // The packet count cancels out, leaving 1504 bits x 27 MHz / rate. At 30.08 Mbit/s one packet
    // lasts 1350 PCR ticks.
    const long double frameSeconds = 1504.0L * packets / static_cast<long double>(rate);
    m_PcrTicksPerPacket = static_cast<double>(frameSeconds * 27000000.0L / packets);

    if (!m_PcrInfo)
        m_PcrInfo = std::make_unique<IsdbtPcrInfo>();
    m_PcrInfo->Reset(mode, packets, m_FrameInfo[5], m_FrameInfo[6], m_FrameInfo[7]);
    m_FrameCounter = 0;

    const int total = p.TotalSegments();
    const int e = total == 1 ? 7 : total == 3 ? 9 : 11;
    // Symbol length in time units, guard interval included. With 13 segments, mode 3 and guard 2,
    // x is 1 << 13 = 8192 and the guard adds 8192 >> 3 = 1024, giving 9216. Four sub-frames of 51
    // symbols then last 470016 units each, which is 1152 ticks of 408, or 4608 packets per frame.
    const int x = 1 << (e + mode - 1);
    m_SymbolLength = x + (x >> (5 - guard));
    m_CarriersPerSegment = 96 << (mode - 1);
    m_SubFrames = 1 << (mode - 1);
    m_SymbolsPerSubFrame = 204 >> (mode - 1);
    for (int l = 0; l < 3; ++l) {
        const KvIsdbtLayerPars& lp = p.m_Layers[l];
        m_LayerSegments[l] = lp.m_NumSegments;
        m_LayerBytesPerSymbol[l] = 0;
        // Unused layers stay at 0 and skip the table lookup, since their modulation and rate were
        // not range-checked. Example: 12 segments of 384 carriers with 6 bits at rate 3/4 give 384
        // x 6 x 3 / 4 = 1728 bits per segment, and 1728 x 12 / 8 = 2592 bytes per symbol.
        if (lp.m_NumSegments > 0)
            m_LayerBytesPerSymbol[l] = ((m_CarriersPerSegment * kIsdbtMuxModBits[lp.m_Modulation] *
                                         kIsdbtMuxRateNum[lp.m_CodeRate]) / kIsdbtMuxRateDen[lp.m_CodeRate] *
                                        lp.m_NumSegments) / 8;
        m_CarryIndex[l] = m_CarryPending[l] = 0;
    }
    m_Ready = true;
    return KVAPI_OK;
}

// Fills exactly 14 bytes: 8 bits of system data, 39 bits for three layers, 1 bit, another 39 bits,
// then 15 and 10 bits, 112 in total. ReadFromBts parses the first 47 of them, so the two must
// change together.
void IsdbtMux::BuildTmcc(uint8_t* out, bool signal13) const
{
    const KvIsdbtPars& p = *m_Pars.m_Data.Rec<KvIsdbtPars>();
    std::memset(out, 0, 14);
    IsdbtMuxBits bits(out);
    bits.Put(p.m_BroadcastType == 0 ? 0 : 1, 2);
    bits.Put(0xF, 4);
    bits.Put(uint32_t(p.m_Emergency), 1);
    // Broadcast type 0 passes on the configured flag, type 2 is announced with 1 and type 1 with
    // 0.
    const int partial = p.m_BroadcastType == 0 ? p.m_PartialReception : p.m_BroadcastType == 2 ? 1 : 0;
    bits.Put(uint32_t(partial), 1);
    for (int l = 0; l < 3; ++l) {
        const KvIsdbtLayerPars& lp = p.m_Layers[l];
        // A layer without segments is announced with all bits set in every field; ReadFromBts
        // turns the segment count 15 back into 0.
        uint32_t mod = 7, rate = 7, ti = 7, seg = 15;
        // With signal13 an empty second layer is announced as 12 segments. This touches the IIP
        // alone: m_LayerSegments stays 0, so that layer gets no slots.
        if (lp.m_NumSegments != 0)
            mod = uint32_t(lp.m_Modulation), rate = uint32_t(lp.m_CodeRate), ti = uint32_t(lp.m_TimeInterleave),
            seg = uint32_t(lp.m_NumSegments);
        else if (l == 1 && signal13)
            mod = 3, rate = 2, ti = 2, seg = 12;
        bits.Put(mod, 3);
        bits.Put(rate, 3);
        bits.Put(ti, 3);
        bits.Put(seg, 4);
    }
    bits.Put(1, 1);
    for (int l = 0; l < 3; ++l)
        bits.Put(0x1FFF, 13);
    bits.Put(0x7FFF, 15);
    bits.Put(0x3FF, 10);
}

// Accepts input cut at any byte. Between calls m_Partial holds the position inside a packet:
// positive for bytes already stored, negative for trailer bytes still to skip.
KVAPI_RESULT IsdbtMux::Write(const uint8_t* data, int length)
{
    if (!m_Ready)
        return KVAPI_E_NOT_INITIALIZED;
    if (length <= 0)
        return KVAPI_OK;
    if (data == nullptr)
        return KVAPI_E_INVALID_ARG;
    // `left` goes negative when a 204-byte packet's trailer runs past this call's bytes.
    int64_t at = 0, left = length;
    if (m_Partial < 0) {
        const int64_t skip = std::min<int64_t>(-m_Partial, left);
        at += skip, left -= skip;
        m_Partial += int32_t(skip);
        if (m_Partial < 0)
            return KVAPI_OK;
    }
    if (m_Partial > 0) {
        // m_Held already includes the stored part, so the rest of the packet lands right behind
        // it.
        const int64_t n = std::min<int64_t>(188 - m_Partial, left);
        std::memcpy(m_FrameBuf.get() + m_Held, data + at, size_t(n));
        m_Held += int32_t(n), m_Partial += int32_t(n);
        at += n, left -= n;
        if (m_Partial != 188)
            return KVAPI_OK;
        m_Partial = 0;
        // May push left below zero when the trailer has not fully arrived; the loop below then
        // stores the shortfall in m_Partial. If 190 bytes remain for a 204-byte packet, left ends
        // at -14 and the next call skips 14 bytes.
        if (m_Stride == 204)
            at += 16, left -= 16;
    }
    while (left != 0) {
        if (left > 0) {
            // Realigns by dropping bytes until one equals 0x47; a single match is enough to
            // resume.
            while (data[at] != 0x47) {
                m_SyncError = m_SyncErrorLatched = true;
                ++at, --left;
                if (left == 0)
                    return KVAPI_OK;
            }
        }
        // A full frame goes out when the next packet's first byte is here.
        if (left > 0 && m_Held == m_FrameBufSize) {
            ProcessFrame();
            // Must precede the copy below, which would otherwise write past the end of the full
            // buffer.
            m_Held = 0;
        }
        if (left >= 188) {
            std::memcpy(m_FrameBuf.get() + m_Held, data + at, 188);
            m_Held += 188;
            at += m_Stride, left -= m_Stride;
        } else if (left > 0) {
            std::memcpy(m_FrameBuf.get() + m_Held, data + at, size_t(left));
            m_Held += int32_t(left);
            m_Partial = int32_t(left);
            return KVAPI_OK;
        } else {
            m_Partial = int32_t(left);
            return KVAPI_OK;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT IsdbtMux::GetStatus(uint32_t& status, uint32_t& latched) const
{
    if (m_Overflow)
        status |= kStatusOverflow;
    if (m_SyncError)
        status |= kStatusSyncError;
    if (m_OverflowLatched)
        latched |= kStatusOverflow;
    if (m_SyncErrorLatched)
        latched |= kStatusSyncError;
    return KVAPI_OK;
}

// m_Overflow is rewritten by every frame while its latched twin stays set until cleared here. Both
// sync error flags stay set until this call, and Init does not reset them.
KVAPI_RESULT IsdbtMux::ClearFlags(uint32_t flags)
{
    if (flags & kStatusOverflow)
        m_Overflow = m_OverflowLatched = false;
    if (flags & kStatusSyncError)
        m_SyncError = m_SyncErrorLatched = false;
    return KVAPI_OK;
}

// Skips PIDs listed in m_PcrInfo, because their packets go out through NextPcrPacket instead.
int IsdbtMux::FindLayerPacket(int from, int mask) const
{
    const int packets = m_FrameInfo[2];
    for (int i = from; i < packets; ++i) {
        const uint8_t* pkt = m_FrameBuf.get() + size_t(i) * 188;
        const int pid = TsPid(pkt);
        if ((m_LayerMap[pid] & mask) != 0 && !m_PcrInfo->IsListed(pid))
            return i;
    }
    return -1;
}

void IsdbtMux::ProcessFrame()
{
    const int packets = m_FrameInfo[2];
    m_PcrInfo->NewFrame();
    // A packet mapped to several layers counts once in each of them.
    int count[3] = {};
    for (int i = 0; i < packets; ++i) {
        const uint8_t* pkt = m_FrameBuf.get() + size_t(i) * 188;
        const int pid = TsPid(pkt);
        const int mask = m_LayerMap[pid];
        for (int l = 0; l < 3; ++l)
            count[l] += (mask >> l) & 1;
        if (IsdbtMuxHasPcr(pkt))
            m_PcrInfo->OnPcrPacket(pid, mask, pkt, i);
        else
            m_PcrInfo->OnOtherPacket(pid);
    }
    LayerSlotState states[3];
    for (int l = 0; l < 3; ++l) {
        const int capacity = m_FrameInfo[5 + l];
        count[l] += m_CarryPending[l];
        const int planned = m_PcrInfo->CountPlanned(l), seen = m_PcrInfo->CountSeen(l);
        // Replaces the PCR packets seen in the input by the number planned. If the layer then
        // exceeds its capacity, the plan is cut first: capacity 100, count 103 and 10 planned give
        // a budget of 7 and a count of 100. With 2 planned and a count of 105 the budget stops at
        // 0 and the count stays 3 too high, which the leftover check below reports.
        count[l] += planned - seen;
        if (count[l] > capacity) {
            const int budget = std::max(0, planned - (count[l] - capacity));
            m_PcrInfo->SetBudget(l, budget);
            count[l] += budget - planned;
        }
        LayerSlotState& s = states[l];
        s.readIndex = 0;
        s.count = s.available = count[l];
        s.capacity = capacity;
        s.accumulator = 0;
        s.mask = 1 << l;
        s.layer = l;
        s.emitted = 0;
    }
    m_TspCounter = 0;
    m_IipDue = false;
    m_SlotPending = false;
    m_NextLayer = 0;
    m_PendingLayer = 0;

    for (int sf = 0; sf < m_SubFrames; ++sf) {
        // Time and credit restart with every sub-frame, while m_TspCounter runs on through the
        // frame.
        m_Time = 0;
        std::fill(std::begin(m_LayerCredit), std::end(m_LayerCredit), 0);
        for (int j = 0; j < m_SymbolsPerSubFrame; ++j) {
            int pos = j * m_SymbolLength;
            for (int l = 0; l < 3; ++l) {
                if (m_LayerSegments[l] <= 0)
                    continue;
                const int span = m_LayerSegments[l] * m_CarriersPerSegment;
                const int end = pos + span;
                const int bytes = m_LayerBytesPerSymbol[l];
                if (end > m_Time) {
                    int prev = 0;
                    do {
                        // Share of this symbol's layer bytes whose carriers have passed by m_Time.
                        // With a span of 4608 and 2592 bytes, 408 units into the span give 229.
                        // Adding h - prev avoids counting bytes twice, and the remainder after the
                        // loop brings the symbol to exactly its full byte count.
                        const int h = int((int64_t(m_Time - pos) * bytes) / span);
                        m_LayerCredit[l] += h - prev;
                        Tick(states);
                        prev = h;
                    } while (m_Time < end);
                    m_LayerCredit[l] += bytes - prev;
                } else {
                    m_LayerCredit[l] += bytes;
                }
                pos = end;
            }
            // The rest of the symbol carries no data: it earns no credit, and its ticks use up
            // slots still owed or send null packets.
            while (m_Time < (j + 1) * m_SymbolLength)
                Tick(states);
        }
        // These three ticks balance the three silent ones at the start. The IIP becomes due just
        // before the last tick of the frame, and it takes that tick if no layer slot is waiting.
        Tick(states);
        Tick(states);
        if (sf == m_SubFrames - 1)
            m_IipDue = true;
        Tick(states);
    }

    bool overflow = false;
    for (int l = 0; l < 3; ++l) {
        LayerSlotState& s = states[l];
        if (s.available <= s.emitted)
            continue;
        // One leftover packet per layer may move to the next frame; more than one counts as
        // overflow.
        const int found = s.available == s.emitted + 1 && s.capacity > 0 ? FindLayerPacket(s.readIndex, s.mask) : -1;
        if (found >= 0) {
            std::memcpy(m_Carry[l], m_FrameBuf.get() + size_t(found) * 188, 188);
            // Made relative to the next frame, hence negative: packet 4600 of 4608 becomes -8, and
            // sent at position 5 it counts as 13 packets late, so its PCR correction stays right
            // across the frame border.
            m_CarryIndex[l] = found - packets;
            m_CarryPending[l] = 1;
        } else {
            overflow = true;
            m_OverflowLatched = true;
        }
    }
    m_Overflow = overflow;
    ++m_FrameCounter;
}

// Advances time by one output packet. It picks a layer in rotation, starting after the last one
// served, and takes 204 bytes of its credit. A slot picked during the silent ticks stays pending
// until output begins, and no second one is picked meanwhile.
void IsdbtMux::Tick(LayerSlotState* states)
{
    if (!m_SlotPending) {
        int l = m_NextLayer;
        for (int k = 0; k < 3; ++k, l = (l + 1) % 3) {
            m_NextLayer = (l + 1) % 3;
            if (m_LayerCredit[l] > 203) {
                m_LayerCredit[l] -= 204;
                m_PendingLayer = l;
                m_SlotPending = true;
                break;
            }
        }
        if (!m_SlotPending) {
            if (m_Time >= kIsdbtMuxFirstSlot)
                OutputPacket(nullptr, 0, -1);
            m_Time += kIsdbtMuxTickUnits;
            return;
        }
    }
    if (m_Time >= kIsdbtMuxFirstSlot) {
        EmitLayerSlot(states[m_PendingLayer]);
        m_SlotPending = false;
    }
    m_Time += kIsdbtMuxTickUnits;
}

// Spreads null packets evenly over the layer's slots through the accumulator. With 3 packets for 5
// slots it runs 0, -2, 1, -1, 2, 0, which sends packet, null, packet, null, packet. PCR packets
// come first whatever the accumulator says, but are charged to it like other packets.
void IsdbtMux::EmitLayerSlot(LayerSlotState& s)
{
    int index = 0;
    if (const uint8_t* pcr = m_PcrInfo->NextPcrPacket(s.layer, s.mask, &index)) {
        OutputPacket(pcr, index, s.layer);
        ++s.emitted;
        s.accumulator += s.count - s.capacity;
        return;
    }
    if (s.accumulator < 0 || s.available == 0) {
        OutputPacket(nullptr, 0, s.layer);
        s.accumulator += s.count;
        return;
    }
    // The packet held over from the previous frame is older than anything in the buffer, so it
    // goes first.
    if (m_CarryPending[s.layer] > 0) {
        OutputPacket(m_Carry[s.layer], m_CarryIndex[s.layer], s.layer);
        --m_CarryPending[s.layer];
    } else {
        const int found = FindLayerPacket(s.readIndex, s.mask);
        if (found < 0) {
            // More slots than packets: only under counts the frame does not give.
            OutputPacket(nullptr, 0, s.layer);
            s.accumulator += s.count - s.capacity;
            return;
        }
        OutputPacket(m_FrameBuf.get() + size_t(found) * 188, found, s.layer);
        s.readIndex = found + 1;
    }
    ++s.emitted;
    s.accumulator += s.count - s.capacity;
}

void IsdbtMux::OutputPacket(const uint8_t* source, int index, int layer)
{
    int indicator = layer + 1;
    if (source == nullptr) {
        // The IIP may replace a null packet outside the layer slots; a null inside a layer slot
        // keeps that layer's indicator.
        if (m_IipDue && layer < 0) {
            source = m_Iip;
            indicator = 8;
            m_IipDue = false;
        } else {
            source = m_NullPacket;
        }
    }
    uint8_t* p = m_Out;
    // Works on a copy: a packet mapped to several layers is sent more than once, and every copy
    // must be restamped from the original PCR.
    std::memcpy(p, source, 188);
    if (IsdbtMuxHasPcr(p)) {
        const int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) | (int64_t(p[8]) << 9) |
                             (int64_t(p[9]) << 1) | (p[10] >> 7);
        // The extension counts from 0 to 299, so larger input values are clamped.
        const int ext = std::min(((p[10] & 1) << 8) | p[11], 299);
        // Moves the PCR by the distance between input and output position. Four packets later at
        // 1350 ticks each adds 5400, which raises the base by 18.
        const int64_t delta = static_cast<int64_t>(double(m_TspCounter - index) * m_PcrTicksPerPacket);
        int64_t value = (base * 300 + ext + delta) % kIsdbtMuxPcrWrap;
        // The remainder keeps the sign of a negative sum, as when a packet leaves earlier than it
        // came and its PCR is near 0.
        if (value < 0)
            value += kIsdbtMuxPcrWrap;
        const int64_t nb = value / 300;
        const int ne = int(value % 300);
        p[6] = uint8_t(nb >> 25);
        p[7] = uint8_t(nb >> 17);
        p[8] = uint8_t(nb >> 9);
        p[9] = uint8_t(nb >> 1);
        p[10] = uint8_t(((nb & 1) << 7) | 0x7E | ((ne >> 8) & 1));
        p[11] = uint8_t(ne);
    }
    const KvIsdbtPars& pars = *m_Pars.m_Data.Rec<KvIsdbtPars>();
    // The top two bits are the value 2 that ReadFromBts expects. Bit 1 marks the first packet of a
    // frame, and bit 0 alternates from frame to frame.
    p[188] = uint8_t(0x80 | 0x20 | (pars.m_Emergency != 0 ? 0x08 : 0) | (m_TspCounter == 0 ? 0x02 : 0) |
                     (m_FrameCounter & 1));
    p[189] = uint8_t((indicator << 4) | 0x0F);
    p[190] = uint8_t(0x80 | 0x60 | ((m_TspCounter >> 8) & 0x1F));
    p[191] = uint8_t(m_TspCounter);
    std::memset(p + 192, 0xFF, 12);
    m_Callback(m_Context, p, kOutPacketSize);
    // The pointer is loaded once, so a change from another thread cannot fall between the null
    // test and the write.
    if (std::FILE* dump = m_Dump.load())
        std::fwrite(p, 1, kOutPacketSize, dump);
    ++m_TspCounter;
}

} // namespace Kvapi
