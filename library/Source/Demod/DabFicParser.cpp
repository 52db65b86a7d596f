/*
 * Collects the ensemble, service, sub-channel and label data that a DAB multiplex repeats in its
 * fast information blocks, and hands it out as one joined record. ParseFib splits a block into its
 * groups and passes each to a parser by type and extension; these store entries stamped with
 * m_Counter, and Age drops what has not been repeated for some time. GetInfo joins the separate
 * lists by their identifiers. ParseFib, Reset and GetInfo take the lock, while the private helpers
 * rely on their caller holding it.
 */
#include "Demod/DabFicParser.h"

#include "Demod/DabEbuLatin.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpIconv.h"
#include "dab/dab_tables.h"

namespace Kvapi {

namespace {

constexpr int kFicFibBytes = 30;
// Ages count steps of m_Counter. Age acts only when the counter is a multiple of 8, so an entry
// with age 40 goes 41 to 48 steps after it was last received.
constexpr int32_t kFicShortAge = 40;
constexpr int32_t kFicLongAge = 410;
constexpr size_t kFicLabelChars = 256;

// Holds the lock for a scope, which covers the early returns too. With a null lock it does
// nothing, and the parser then runs unlocked.
class FicLock
{
public:
    explicit FicLock(IXpCritSec* lock) : m_lock(lock)
    {
        if (m_lock)
            m_lock->Lock();
    }
    ~FicLock()
    {
        if (m_lock)
            m_lock->Unlock();
    }
    FicLock(const FicLock&) = delete;
    FicLock& operator=(const FicLock&) = delete;

private:
    IXpCritSec* m_lock;
};

// Keeps one entry per key: a repeat overwrites the old entry, with its new time stamp, at the same
// place, so the list stays in order of first arrival.
template <class V, class Pred>
void FicReplaceOrAppend(V& v, const typename V::value_type& e, Pred same)
{
    for (auto& x : v)
        if (same(x)) {
            x = e;
            return;
        }
    v.push_back(e);
}

template <class V>
void FicExpire(V& v, int32_t counter, int32_t age)
{
    std::erase_if(v, [&](const auto& e) { return counter - e.m_Time > age; });
}

} // namespace

DabFicParser::DabFicParser() : m_Lock(Xp::Instance().CreateCritSec())
{
    if (m_Lock)
        m_Lock->Create();
    // Needs no lock, as no other thread can know the object yet.
    ResetLocked();
}

DabFicParser::~DabFicParser()
{
    if (m_Lock)
        m_Lock->Close();
}

void DabFicParser::Reset()
{
    FicLock lock(m_Lock.get());
    ResetLocked();
}

// Sets -1 as the mark for a value not received; GetInfo passes most of these on as they are.
void DabFicParser::ResetLocked()
{
    m_Counter = 0;
    m_EnsTime = m_CifCount = m_EId = -1;
    m_CountryTime = m_Ecc = m_Iti = m_Lto = m_ExtFlag = -1;
    m_LabelEId = m_LabelTime = -1;
    m_EnsLabel.clear();
    m_SubChannels.clear();
    m_Services.clear();
    m_Languages.clear();
    m_FecSchemes.clear();
    m_ServiceLabels.clear();
    m_ComponentLabels.clear();
}

// Identity, sub-channels and services use the short age, the other data the long one. The caller
// holds the lock.
void DabFicParser::Age()
{
    const int32_t c = m_Counter;
    if (c - m_EnsTime > kFicShortAge)
        m_EId = m_CifCount = -1;
    if (c - m_CountryTime > kFicLongAge)
        m_Ecc = m_Iti = m_Lto = m_ExtFlag = -1;
    if (c - m_LabelTime > kFicLongAge) {
        m_LabelEId = -1;
        m_EnsLabel.clear();
    }
    FicExpire(m_SubChannels, c, kFicShortAge);
    FicExpire(m_Services, c, kFicShortAge);
    FicExpire(m_Languages, c, kFicLongAge);
    FicExpire(m_FecSchemes, c, kFicLongAge);
    FicExpire(m_ServiceLabels, c, kFicLongAge);
    FicExpire(m_ComponentLabels, c, kFicLongAge);
}

void DabFicParser::ParseFib(const uint8_t* fib, int /*cif*/, int index)
{
    if (fib == nullptr)
        return;
    FicLock lock(m_Lock.get());
    // Only the block with index 0 moves the clock, so all the blocks that follow it share one time
    // stamp.
    if (index == 0)
        ++m_Counter;
    if ((m_Counter & 7) == 0)
        Age();
    int at = 0;
    while (at < kFicFibBytes) {
        // The top three bits are the type and the low five the length of what follows: 0x35 is
        // type 1 with 21 bytes. 0xFF marks the end of the used part.
        const uint8_t h = fib[at];
        if (h == 0xFF)
            break;
        const int length = h & 0x1F;
        const int type = h >> 5;
        // A group that claims to run past the block ends the walk before its data is read.
        if (at + 1 + length > kFicFibBytes)
            break;
        if (type == 0)
            ParseFig0(fib + at + 1, length);
        else if (type == 1)
            ParseFig1(fib + at + 1, length);
        // Groups of other types are passed over by their length; a zero length still moves on by
        // one, so the loop ends.
        at += 1 + length;
    }
}

void DabFicParser::ParseFig0(const uint8_t* d, int length)
{
    if (length < 1 || (d[0] & 0xC0) != 0)  // next configuration or other ensemble
        return;
    const bool pd = (d[0] & 0x20) != 0;
    switch (d[0] & 0x1F) {
    case 0:
        if (length != 5)
            return;
        m_EId = d[1] << 8 | d[2];
        // The count comes in two parts, the lower one running to 250: 3 and 100 give 850.
        m_CifCount = (d[3] & 0x1F) * 250 + d[4];
        m_EnsTime = m_Counter;
        return;
    case 1:
        ParseFig0Ext1(d, length);
        return;
    case 2:
        ParseFig0Ext2(d, length, pd);
        return;
    case 5:
        ParseFig0Ext5(d, length);
        return;
    case 9:
        if (length < 4)
            return;
        m_Lto = d[1] & 0x1F;
        // Sign and magnitude, not two's complement: 0x22 gives -2.
        if (d[1] & 0x20)
            m_Lto = -m_Lto;
        m_Ecc = d[2];
        m_Iti = d[3];
        m_ExtFlag = d[1] >> 7;
        m_CountryTime = m_Counter;
        return;
    case 14:
        ParseFig0Ext14(d, length);
        return;
    default:
        return;
    }
}

// Entries take three or four bytes, and only the top bit of the third tells which. An entry cut
// short ends the walk, with those before it kept.
void DabFicParser::ParseFig0Ext1(const uint8_t* d, int length)
{
    int at = 1;
    while (length - at >= 3) {
        const uint8_t* b = d + at;
        // Six bits of sub-channel id are followed by ten bits of start: 0x15 0x36 is sub-channel 5
        // at 310. The fields of the other form stay -1.
        SubChannel s{m_Counter, b[0] >> 2, (b[0] & 3) << 8 | b[1], false, -1, -1, -1, -1, -1};
        if (b[2] & 0x80) {
            if (length - at < 4)
                return;
            s.m_Long = true;
            s.m_Option = (b[2] >> 4) & 7;
            s.m_Level = (b[2] >> 2) & 3;
            s.m_Size = (b[2] & 3) << 8 | b[3];
            at += 4;
        } else {
            s.m_TableSwitch = b[2] >> 6;
            s.m_TableIndex = b[2] & 0x3F;
            at += 3;
        }
        FicReplaceOrAppend(m_SubChannels, s, [&](const SubChannel& x) { return x.m_SubChId == s.m_SubChId; });
    }
}

// Identifiers are four bytes wide when sid32 is set, otherwise two, for every service in the
// group. A service whose component list is cut short is not stored.
void DabFicParser::ParseFig0Ext2(const uint8_t* d, int length, bool sid32)
{
    const int sidBytes = sid32 ? 4 : 2;
    int at = 1;
    while (length - at >= sidBytes + 1) {
        const uint8_t* b = d + at;
        Service s{};
        s.m_Time = m_Counter;
        for (int i = 0; i < sidBytes; ++i)
            s.m_SId = s.m_SId << 8 | b[i];
        s.m_Sid32 = sid32;
        const uint8_t f = b[sidBytes];
        s.m_Local = (f & 0x80) != 0;
        s.m_CaId = (f >> 4) & 7;
        s.m_NumComponents = f & 0x0F;
        at += sidBytes + 1;
        if (length - at < 2 * s.m_NumComponents)
            return;
        // The words are kept undecoded; GetInfo takes them apart.
        for (int k = 0; k < s.m_NumComponents; ++k)
            s.m_Components[k] = uint16_t(d[at + 2 * k] << 8 | d[at + 2 * k + 1]);
        at += 2 * s.m_NumComponents;
        FicReplaceOrAppend(m_Services, s, [&](const Service& x) { return x.m_SId == s.m_SId; });
    }
}

void DabFicParser::ParseFig0Ext5(const uint8_t* d, int length)
{
    int at = 1;
    while (length - at >= 2) {
        const uint8_t* b = d + at;
        Language l{m_Counter, 0, (b[0] & 0x80) != 0, false, 0};
        if (l.m_Long) {
            if (length - at < 3)
                return;
            // The long form has a 12-bit id, of which the low four bits of the first byte are the
            // upper part.
            l.m_Id = (b[0] << 8 | b[1]) & 0xFFF;
            l.m_Language = b[2];
            at += 3;
        } else {
            l.m_Fic = (b[0] & 0x40) != 0;
            l.m_Id = b[0] & 0x3F;
            l.m_Language = b[1];
            at += 2;
        }
        // The form and the m_Fic bit belong to the key, as the same number may occur in each form
        // for different things.
        FicReplaceOrAppend(m_Languages, l, [&](const Language& x) {
            return x.m_Long == l.m_Long && x.m_Fic == l.m_Fic && x.m_Id == l.m_Id;
        });
    }
}

void DabFicParser::ParseFig0Ext14(const uint8_t* d, int length)
{
    for (int at = 1; at < length; ++at) {
        // One byte per entry: 0x15 is sub-channel 5 with scheme 1.
        const FecScheme f{m_Counter, d[at] >> 2, d[at] & 3};
        FicReplaceOrAppend(m_FecSchemes, f, [&](const FecScheme& x) { return x.m_SubChId == f.m_SubChId; });
    }
}

// Lengths are checked exactly: one header byte, the identifier, 16 label bytes and two closing
// bytes that are not used, so 21 with a two-byte identifier. This also guarantees ConvertLabel its
// 16 bytes.
void DabFicParser::ParseFig1(const uint8_t* d, int length)
{
    if (length < 1 || (d[0] & 0x08) != 0)
        return;
    const int charset = d[0] >> 4;
    switch (d[0] & 7) {
    case 0:
        if (length != 21)
            return;
        m_LabelEId = d[1] << 8 | d[2];
        m_EnsLabel = ConvertLabel(charset, d + 3);
        m_LabelTime = m_Counter;
        return;
    case 1:
    case 5: {
        const bool sid32 = (d[0] & 7) == 5;
        if (length != (sid32 ? 23 : 21))
            return;
        uint32_t sid = 0;
        for (int i = 0; i < (sid32 ? 4 : 2); ++i)
            sid = sid << 8 | d[1 + i];
        const ServiceLabel l{m_Counter, sid, sid32, ConvertLabel(charset, d + (sid32 ? 5 : 3))};
        FicReplaceOrAppend(m_ServiceLabels, l, [&](const ServiceLabel& x) { return x.m_SId == sid; });
        return;
    }
    case 4: {
        if (length < 2)
            return;
        const bool sid32 = (d[1] & 0x80) != 0;
        // One byte more than a service label, for the width flag and the component number in d[1].
        if (length != (sid32 ? 24 : 22))
            return;
        uint32_t sid = 0;
        for (int i = 0; i < (sid32 ? 4 : 2); ++i)
            sid = sid << 8 | d[2 + i];
        const ComponentLabel l{m_Counter, sid, sid32, d[1] & 0x0F, ConvertLabel(charset, d + (sid32 ? 6 : 4))};
        FicReplaceOrAppend(m_ComponentLabels, l,
                           [&](const ComponentLabel& x) { return x.m_SId == sid && x.m_ScIdS == l.m_ScIdS; });
        return;
    }
    default:
        return;
    }
}

// Reads 16 bytes from b. Padding is cut first, so a nine-letter name loses its seven trailing
// spaces. A character set other than 0, 6 and 15 gives an empty label.
std::wstring DabFicParser::ConvertLabel(int charset, const uint8_t* b)
{
    int n = 16;
    if (charset == 0 || charset == 15) {
        while (n > 0 && b[n - 1] == ' ')
            --n;
    }
    if (charset == 0) {
        std::wstring s;
        for (int i = 0; i < n; ++i)
            s.push_back(b[i] < 0x80 ? wchar_t(b[i]) : wchar_t(kDabEbuLatinHigh[b[i] - 0x80]));
        return s;
    }
    if (charset == 6) {
        // Here a space is the byte pair 00 20, so bytes are removed in twos to keep whole
        // characters.
        while (n >= 2 && b[n - 2] == 0 && b[n - 1] == ' ')
            n -= 2;
        return XpIconvToWide("UTF-16BE", b, size_t(n), kFicLabelChars);
    }
    if (charset == 15)
        return XpIconvToWide("UTF-8", b, size_t(n), kFicLabelChars);
    return {};
}

void DabFicParser::GetInfo(EnsembleInfo& info) const
{
    FicLock lock(m_Lock.get());
    // The mode is the caller's own and survives the clearing of the record.
    const int32_t mode = info.m_Mode;
    info = EnsembleInfo{};
    info.m_Mode = mode;
    if (m_EId != -1) {
        info.m_Country = (m_EId >> 12) & 0xF;
        info.m_Reference = m_EId & 0xFFF;
    }
    info.m_Ecc = m_Ecc;
    info.m_Iti = m_Iti;
    // A label is shown only with the ensemble it was sent for, so after a change of ensemble the
    // old name does not appear under the new identity.
    if (m_LabelEId == m_EId)
        info.m_Label = m_EnsLabel;
    info.m_Lto = m_Lto;
    info.m_ExtFlag = m_ExtFlag;
    for (const Service& s : m_Services) {
        ServiceInfo si{};
        si.m_CaId = s.m_CaId;
        si.m_Local = s.m_Local;
        // A 32-bit identifier carries its own country extension: 0xE1C00098 splits into 0xE1,
        // country 0xC and reference 0x98. In the 16-bit form the top four bits are the country.
        if (s.m_Sid32) {
            si.m_Ecc = int32_t(s.m_SId >> 24);
            si.m_Country = int32_t((s.m_SId >> 20) & 0xF);
            si.m_Reference = int32_t(s.m_SId & 0xFFFFF);
        } else {
            si.m_Ecc = -1;
            si.m_Country = int32_t((s.m_SId >> 12) & 0xF);
            si.m_Reference = int32_t(s.m_SId & 0xFFF);
        }
        for (const ServiceLabel& l : m_ServiceLabels)
            if (l.m_SId == s.m_SId && l.m_Sid32 == s.m_Sid32) {
                si.m_Label = l.m_Label;
                break;
            }
        for (int k = 0; k < s.m_NumComponents; ++k) {
            const uint16_t w = s.m_Components[k];
            // The top two bits of the word select how the rest is read: 0x3F16 has 0 there, type
            // 63 and sub-channel 5, with bit 1 set and bit 0 clear.
            ComponentInfo c{-1, -1, -1, (w & 1) != 0, (w & 2) != 0, {}, -1, -1, -1, w >> 14};
            // Keeps whichever identifier the mode uses, for the language search below.
            int id = -1;
            switch (c.m_TmId) {
            case 0:
                c.m_AscTy = (w >> 8) & 0x3F;
                c.m_SubChId = id = (w >> 2) & 0x3F;
                break;
            case 1:
                c.m_DscTy = (w >> 8) & 0x3F;
                c.m_SubChId = id = (w >> 2) & 0x3F;
                break;
            case 2:
                c.m_DscTy = (w >> 8) & 0x3F;
                c.m_FidcId = id = (w >> 2) & 0x3F;
                break;
            default:
                c.m_ScId = id = (w >> 2) & 0xFFF;
                break;
            }
            for (const ComponentLabel& l : m_ComponentLabels)
                if (l.m_SId == s.m_SId && l.m_Sid32 == s.m_Sid32 && l.m_ScIdS == k) {
                    c.m_Label = l.m_Label;
                    break;
                }
            for (const Language& l : m_Languages)
                if (l.m_Id == id) {
                    c.m_Language = l.m_Language;
                    break;
                }
            si.m_Components.push_back(c);
        }
        info.m_Services.push_back(std::move(si));
    }
    for (const SubChannel& s : m_SubChannels) {
        SubChannelInfo ci{};
        ci.m_Eep = s.m_Long;
        ci.m_Start = s.m_Start;
        ci.m_SubChId = s.m_SubChId;
        ci.m_FecScheme = -1;
        for (const FecScheme& f : m_FecSchemes)
            if (f.m_SubChId == s.m_SubChId) {
                ci.m_FecScheme = f.m_Scheme;
                break;
            }
        if (!s.m_Long) {
            if (s.m_TableIndex < 0 || s.m_TableIndex >= 64)
                continue;
            // The short form sends only an index; size, level and bit rate come from the table.
            const dab_uep_size& u = dab_uep_sizes[s.m_TableIndex];
            ci.m_Size = u.size;
            ci.m_Level = u.level;
            ci.m_BitRate = u.bit_rate;
            ci.m_Option = -1;
            ci.m_TableIndex = s.m_TableIndex;
            ci.m_TableSwitch = s.m_TableSwitch;
        } else {
            // Size units per rate step, by level: steps of 8 kbit/s for option A and 32 for option
            // B. Size 84 at stored level 2 is 84 / 6 * 8 = 112 for A. The division comes first, so
            // a part of a step is dropped.
            static constexpr int kFicEepA[4] = {12, 8, 6, 4};
            static constexpr int kFicEepB[4] = {27, 21, 18, 15};
            ci.m_Size = s.m_Size;
            // Stored as 0 to 3, reported as 1 to 4.
            ci.m_Level = s.m_Level + 1;
            ci.m_Option = s.m_Option;
            ci.m_TableIndex = ci.m_TableSwitch = -1;
            // Options other than A and B have no rate.
            if (s.m_Option == 0)
                ci.m_BitRate = s.m_Size / kFicEepA[s.m_Level] * 8;
            else if (s.m_Option == 1)
                ci.m_BitRate = s.m_Size / kFicEepB[s.m_Level] * 32;
            else
                ci.m_BitRate = -1;
        }
        // The id has six bits, so the index lies between 0 and 63.
        info.m_SubChannels[s.m_SubChId] = ci;
    }
}

} // namespace Kvapi
