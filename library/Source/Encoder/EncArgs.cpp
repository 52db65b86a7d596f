/*
 * Keeps the encoder settings as one flat list of 32-bit values, laid out structure by structure in
 * the order of ZephonArgIds. StartTable gives each structure's first position; SetValue and
 * GetValue use it, while Compare and ApplyTo walk the same order with a running position.
 * AssignAudio sorts the audio streams into encoder slots and fills the channel map that GetRouting
 * reads.
 */
#include "Encoder/EncArgs.h"

#include <cmath>
#include <tuple>

#include "Encoder/ZephonStructDescr.h"
#include "Encoder/ZephonStructure.h"
#include "KvEncPars.h"

namespace Kvapi {

namespace {

// The instance of the argument set with that id and index; -1 when none.
int ZephonArgInstance(const ZephonStructId& id)
{
    // The position found here is also the index into StartTable, which is built from the same
    // list.
    const std::vector<ZephonStructId>& ids = ZephonArgIds();
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id)
            return int(i);
    return -1;
}

} // namespace

// The type number is only stored; the implementation is the Zephon one for each value of it.
EncArgs::EncArgs(int typeNumber)
    : m_TypeNumber(typeNumber), m_Impl(std::make_unique<ZephonEncArgs>())
{}

const std::vector<int32_t>& ZephonEncArgs::StartTable()
{
    // Built once, on first use. Structures with 4 and 3 config fields would give 0, 4, 7: two
    // starts and the total, which sizes the value list.
    static const std::vector<int32_t> table = [] {
        std::vector<int32_t> t;
        int32_t total = 0;
        for (const ZephonStructId& id : ZephonArgIds()) {
            t.push_back(total);
            total += FindZephonDescr(id.m_Value).GetNumConfigFields();
        }
        t.push_back(total);
        return t;
    }();
    return table;
}

ZephonEncArgs::ZephonEncArgs()
{
    const int32_t total = StartTable().back();
    m_Values.assign(size_t(total), kNotSet);
    m_IsSet.assign(size_t(total), false);
}

// The strongest change wins: an INIT field returns at once, a RESTART field fixes the level unless
// an INIT field follows, and other differences stay LIVE. The position advances in the loop
// header, so skipping an equal value keeps it in step with the fields.
int ZephonEncArgs::Compare(const EncArgs& other) const
{
    const auto* o = dynamic_cast<const ZephonEncArgs*>(other.Impl());
    if (o == nullptr || o->m_Values.size() != m_Values.size())
        return ENC_CHANGE_INIT;
    bool same = true;
    int level = ENC_CHANGE_LIVE;
    const std::vector<ZephonStructId>& ids = ZephonArgIds();
    const ZephonStructId ven("VEN", 0);
    size_t pos = 0;
    for (const ZephonStructId& id : ids) {
        const ZephonStructDescrBase& descr = FindZephonDescr(id.m_Value);
        for (int k = 0; k < descr.GetNumConfigFields(); ++k, ++pos) {
            const int32_t mine = m_Values[pos], theirs = o->m_Values[pos];
            if (mine == theirs)
                continue;
            const int field = descr.ToFieldIndex(k);
            const uint32_t flags = descr.GetFieldDescrs()[field].m_Flags;
            if (flags & ZEPHON_FIELD_CHG_INIT)
                return ENC_CHANGE_INIT;
            same = false;
            if (flags & ZEPHON_FIELD_CHG_RESTART) {
                level = ENC_CHANGE_RESTART;
            } else if (level == ENC_CHANGE_LIVE && id == ven && field == 21) {
                // A bitrate step of a factor 3 or more needs the encoder restarted.
                if (mine <= 0 || theirs <= 0 || mine / theirs >= 3 || theirs / mine >= 3)
                    level = ENC_CHANGE_RESTART;
            }
        }
    }
    return same ? ENC_CHANGE_NONE : level;
}

KVAPI_RESULT ZephonEncArgs::SetValue(const char* id, int index, int fieldIndex, int32_t value)
{
    const ZephonStructId sid(id, index);
    const int instance = ZephonArgInstance(sid);
    if (instance < 0)
        return KVAPI_E_INVALID_ARG;
    if (FindZephonDescr(sid.m_Value).ToSettableIndex(fieldIndex) < 0)
        return KVAPI_E_INVALID_ARG;
    // An instance's first value belongs to field 3: with a start of 40, field 5 lands at 42. This
    // must agree with ToFieldIndex, which Compare and ApplyTo use for the way back.
    const size_t pos = size_t(StartTable()[size_t(instance)] + fieldIndex - 3);
    m_Values[pos] = value;
    m_IsSet[pos] = true;
    return KVAPI_OK;
}

int32_t ZephonEncArgs::GetValue(const char* id, int index, int fieldIndex) const
{
    const ZephonStructId sid(id, index);
    const int instance = ZephonArgInstance(sid);
    // kNotSet is also the answer for a valid field that has not been written yet.
    if (instance < 0 || FindZephonDescr(sid.m_Value).ToSettableIndex(fieldIndex) < 0)
        return kNotSet;
    return m_Values[size_t(StartTable()[size_t(instance)] + fieldIndex - 3)];
}

KVAPI_RESULT ZephonEncArgs::ApplyTo(ZephonConfig& config) const
{
    const std::vector<ZephonStructId>& ids = ZephonArgIds();
    // The values the parameter check lets through are not all values the encoder takes:
    // every one is checked with its field's descriptor before the first is written.
    size_t pos = 0;
    for (const ZephonStructId& id : ids) {
        const ZephonStructDescrBase& descr = FindZephonDescr(id.m_Value);
        for (int k = 0; k < descr.GetNumConfigFields(); ++k, ++pos)
            if (!ZephonCheckValue(descr.GetFieldDescrs()[descr.ToFieldIndex(k)], uint32_t(m_Values[pos])))
                return KVAPI_E_INVALID_PARS;
    }
    pos = 0;
    for (const ZephonStructId& id : ids) {
        const ZephonStructDescrBase& descr = FindZephonDescr(id.m_Value);
        for (int k = 0; k < descr.GetNumConfigFields(); ++k, ++pos) {
            // A SetField error stops here, with the fields before it already written to config.
            const KVAPI_RESULT r = config.SetField(id.m_Value, id.m_Text, id.m_Index, descr.ToFieldIndex(k),
                                                   uint32_t(m_Values[pos]));
            if (r != KVAPI_OK)
                return r;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncArgs::GetVidStd(int& vidStd) const
{
    vidStd = m_VidStd;
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncArgs::GetPortIndex(int& portIndex) const
{
    portIndex = m_PortIndex;
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncArgs::GetRouting(std::vector<int>& routing)
{
    // Only even capture positions are read: channel 6 at position 4 makes routing[2] 3. The map's
    // operator[] adds a 0 for a missing position, which is why this method is not const.
    routing.resize(8);
    for (int k = 0; k < 8; ++k)
        routing[size_t(k)] = m_ChannelMap[2 * k] / 2;
    return KVAPI_OK;
}

KVAPI_RESULT ZephonEncArgs::GetPairModes(std::vector<int>& modes) const
{
    modes.resize(8);
    // Pair i is decided by bit 2 * i alone, so a mask of 0x0004 gives pair 1 the mode 2.
    for (int i = 0; i < 8; ++i)
        modes[size_t(i)] = (m_PassThrough >> (2 * i)) & 1 ? 2 : 1;
    return KVAPI_OK;
}

// Goes by the flags and not by the values, so a field deliberately set to kNotSet counts as set.
bool ZephonEncArgs::IsComplete() const
{
    for (bool set : m_IsSet)
        if (!set)
            return false;
    return true;
}

bool ZephonEncArgs::IsRecentFirmware(int fwMajor, int fwMinor, int fwBuild, int fwDate)
{
    if (fwMajor == -1 && fwMinor == -1 && fwBuild == -1 && fwDate == -1)
        return true;
    // The first differing part decides: 10.3.0 passes with any fourth value, 10.2.149 fails with
    // any.
    return std::make_tuple(fwMajor, fwMinor, fwBuild, fwDate) >= std::make_tuple(10, 2, 150, 0x07E10217);
}

// Scales the gain by twos and counts the steps in an exponent that starts at 127. 20 dB is a gain
// of 10, which becomes 1.25 with exponent 130; -20 dB becomes 1.6 with exponent 123. The limits
// 131 and 116 bound the loops, so a gain of 0 also ends.
void ZephonEncArgs::VolumeToMantissa(double dB, int32_t& mantissa, int32_t& exponent)
{
    double g = std::pow(10.0, dB / 20.0);
    int32_t e = 127;
    if (g >= 1) {
        while (g >= 2 && e < 131) {
            g /= 2;
            ++e;
        }
    } else {
        do {
            g *= 2;
            --e;
        } while (!(g > 1) && e != 116);
    }
    // Truncated toward zero to 64 bits, of which the low 32 are the field.
    const double scaled = g * 1073741824.0;
    // Converting a double outside the int64_t range is undefined, so such a value, or a NaN,
    // becomes 0.
    const int64_t m = scaled < 9.2e18 && scaled > -9.2e18 ? int64_t(scaled) : 0;
    mantissa = int32_t(uint32_t(uint64_t(m)));
    exponent = e;
}

// The first surround stream and the first other stream take the leading slots, because captureMode
// pairs one of each; the remaining surround, other and disabled streams follow until 8 slots are
// used. Disabled streams get a slot but no channels.
void ZephonEncArgs::AssignAudio(const KvEncPars& pars, int& captureMode0, int& captureMode1)
{
    std::vector<int> surround, other, disabled;
    for (int i = 0; i < pars.GetNumAudPars(); ++i) {
        const KvEncAudPars& a = pars.m_AudPars[size_t(i)];
        if (!a.m_Enable)
            disabled.push_back(i);
        else if (a.m_AudServiceType == KvEncAudPars::SVC_SURROUND_5_1)
            surround.push_back(i);
        else
            other.push_back(i);
    }
    m_SlotMap.clear();
    m_ChannelMap.clear();
    int pos = 0;
    auto oneByOne = [&](int stream) {
        for (int c : pars.m_AudPars[size_t(stream)].m_AudChans)
            m_ChannelMap[pos++] = c;
    };
    auto pairRule = [&](int stream) {
        const std::vector<int>& chans = pars.m_AudPars[size_t(stream)].m_AudChans;
        // A single channel brings its whole pair: channel 5 maps to 4 and 5. A stream without
        // channels still uses up two positions.
        if (chans.size() == 1) {
            m_ChannelMap[pos] = chans[0] & ~1;
            m_ChannelMap[pos + 1] = chans[0] | 1;
        } else if (chans.size() >= 2) {
            m_ChannelMap[pos] = chans[0];
            m_ChannelMap[pos + 1] = chans[1];
        }
        pos += 2;
    };
    size_t s = 0, o = 0, d = 0;
    if (!surround.empty()) {
        m_SlotMap.push_back(surround[s]);
        oneByOne(surround[s++]);
    }
    if (!other.empty()) {
        m_SlotMap.push_back(other[o]);
        pairRule(other[o++]);
    }
    while (s < surround.size() && m_SlotMap.size() <= 7) {
        m_SlotMap.push_back(surround[s]);
        oneByOne(surround[s++]);
    }
    while (o < other.size() && m_SlotMap.size() <= 7) {
        m_SlotMap.push_back(other[o]);
        pairRule(other[o++]);
    }
    while (d < disabled.size() && m_SlotMap.size() <= 7)
        m_SlotMap.push_back(disabled[d++]);
    for (int p = pos; p <= 15; p += 2) {
        m_ChannelMap[p] = 0;
        m_ChannelMap[p + 1] = 1;
    }
    int a = int(surround.size()), n = int(other.size());
    // Each call takes its streams out of the counts, so the order of the two calls matters. One
    // surround and four other streams give 10 first, then 5 for the three left.
    auto captureMode = [&]() {
        if (a > 0 && n > 0) {
            --a;
            --n;
            return 10;
        }
        if (a > 0) {
            --a;
            return 9;
        }
        if (n > 3) {
            n -= 4;
            return 6;
        }
        const int mode = n == 3 ? 5 : n == 2 ? 2 : n == 1 ? 1 : 0;
        n = 0;
        return mode;
    };
    captureMode0 = captureMode();
    captureMode1 = captureMode();
}

} // namespace Kvapi
