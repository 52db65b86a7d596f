/*
 * Decides packet by packet what one PLP keeps of a shared transport stream. A pass map with one
 * byte per PID lets listed PIDs through untouched; PAT, SDT, EIT and null packets that are not
 * listed go to the inserters and converters, and the rest are blanked. Configure or SetPidFilter
 * must come first, because the Add calls read the mode, modulation type and service id stored
 * there. The Finish calls come last, since their catch-all rules would otherwise win over the
 * specific ones.
 */
#include "Modulation/TsSplitter.h"

#include <cstring>

namespace Kvapi {

namespace {

constexpr int kSplitPidCount = 8192;
constexpr int kSplitModDvbT2 = 11;
constexpr int kSplitModDvbC2 = 52;
constexpr int kSplitPatPid = 0x0000;
constexpr int kSplitSdtPid = 0x0011;
constexpr int kSplitEitPid = 0x0012;

} // namespace

TsSplitter::TsSplitter()
    : m_EitConv(new TableConverter), m_Pat(new PatInserter), m_PassMap(new uint8_t[kSplitPidCount]),
      m_SdtConv(new TableConverter), m_SdtIns(new SdtTableIns)
{
    // Until a PID list is set every PID passes; Process then blanks only packets without a sync
    // byte.
    std::memset(m_PassMap.get(), 1, kSplitPidCount);
}

void TsSplitter::SetPids(bool sdtMode, int modType, const int* pids, int numPids)
{
    std::memset(m_PassMap.get(), 0, kSplitPidCount);
    for (int i = 0; pids != nullptr && i < numPids; ++i)
        if (pids[i] >= 0 && pids[i] < kSplitPidCount)
            m_PassMap[size_t(pids[i])] = 1;
    // Without sdtMode the null PID is left out of the map so that null packets reach m_SdtIns in
    // Process.
    m_PassMap[kTsNullPid] = sdtMode ? 1 : 0;
    m_SdtMode = sdtMode;
    m_ModType = modType;
}

void TsSplitter::Configure(int, int, int serviceId, int pmtPid, int newTsId, bool sdtMode, int modType,
                           const int* pids, int numPids)
{
    // SetPids clears the whole map, so the PMT PID can only be added after it.
    SetPids(sdtMode, modType, pids, numPids);
    if (pmtPid >= 0 && pmtPid < kSplitPidCount)
        m_PassMap[size_t(pmtPid)] = 1;
    m_Pat->Build(serviceId, pmtPid, newTsId);
    m_ServiceId = serviceId;
}

void TsSplitter::SetPidFilter(bool sdtMode, int modType, const int* pids, int numPids)
{
    SetPids(sdtMode, modType, pids, numPids);
}

// EIT rules for one service: present/following 0x4E and 0x4F become `toPresent`, schedules
// 0x50+k and 0x60+k become `toSchedule`+k; the transport_stream_id becomes newTsId.
bool TsSplitter::AddEitRules(int tsId, int onid, int serviceId, int newTsId, int toPresent, int toSchedule)
{
    // One call adds 34 rules: two for present/following and 32 for schedules. With toSchedule
    // 0x60, k = 3 turns both 0x53 and 0x63 into 0x63. AddRule stands left of && so that a full
    // table does not stop the later calls from being tried.
    bool ok = true;
    for (int tid : {0x4E, 0x4F})
        ok = m_EitConv->AddRule(tid, serviceId, tsId, onid, toPresent, -1, newTsId, -1, true, true) && ok;
    for (int k = 0; k < 16; ++k)
        for (int base : {0x50, 0x60})
            ok = m_EitConv->AddRule(base + k, serviceId, tsId, onid, toSchedule + k, -1, newTsId, -1, true, true)
                 && ok;
    return ok;
}

// Other-TS EIT kept unchanged, and every remaining SDT section.
bool TsSplitter::AddKeepRules()
{
    // Rules match in the order added, so these wildcards must follow all specific ones. Unmatched
    // 0x4E and 0x50 to 0x5F sections get no rule here and are therefore dropped.
    bool ok = m_EitConv->AddRule(0x4F, -1, -1, -1, -1, -1, -1, -1, true, true);
    for (int k = 0; k < 16; ++k)
        ok = m_EitConv->AddRule(0x60 + k, -1, -1, -1, -1, -1, -1, -1, true, true) && ok;
    return m_SdtConv->AddRule(-1, -1, -1, -1, -1, -1, -1, -1, true, true) && ok;
}

bool TsSplitter::AddService(int tsId, int onid, int serviceId, int, int newTsId, int loopLength,
                            const uint8_t* loop)
{
    // The PLP's own service is announced as actual (0x42), others as other (0x46). Outside DVB-C2
    // a foreign service only adds an empty section to m_SdtIns, whatever the SDT mode.
    const bool own = serviceId == m_ServiceId;
    bool ok = true;
    if (own || m_ModType == kSplitModDvbC2) {
        const int tableId = own ? 0x42 : 0x46;
        if (m_SdtMode) {
            for (int tid : {0x42, 0x46})
                ok = m_SdtConv->AddRule(tid, tsId, onid, -1, tableId, newTsId, -1, -1, true, true) && ok;
        } else {
            ok = m_SdtIns->AddSection(own, onid, newTsId, loopLength, loop);
        }
    } else {
        ok = m_SdtIns->AddSection(false, -1, -1, 0, nullptr);
    }
    // DVB-T2 gets no EIT rules here and no keep rules in FinishService.
    if (m_ModType == kSplitModDvbT2)
        return ok;
    return AddEitRules(tsId, onid, serviceId, newTsId, own ? 0x4E : 0x4F, own ? 0x50 : 0x60) && ok;
}

bool TsSplitter::FinishService()
{
    if (m_ModType == kSplitModDvbT2)
        return true;
    return AddKeepRules();
}

bool TsSplitter::AddOtherService(int tsId, int onid, int serviceId, int, int newTsId, int loopLength,
                                 const uint8_t* loop)
{
    if (m_ModType == kSplitModDvbC2)
        return true;
    bool ok = AddEitRules(tsId, onid, serviceId, newTsId, 0x4F, 0x60);
    if (m_SdtMode) {
        for (int tid : {0x42, 0x46})
            ok = m_SdtConv->AddRule(tid, tsId, onid, -1, 0x46, newTsId, -1, -1, true, true) && ok;
    } else {
        ok = m_SdtIns->AddSection(false, onid, newTsId, loopLength, loop) && ok;
    }
    return ok;
}

bool TsSplitter::FinishOther()
{
    if (m_ModType == kSplitModDvbC2)
        return true;
    // Any 0x42 section not matched by AddOtherService becomes 0x46. This must precede
    // AddKeepRules, whose SDT wildcard would keep it as 0x42.
    bool ok = true;
    if (m_SdtMode)
        ok = m_SdtConv->AddRule(0x42, -1, -1, -1, 0x46, -1, -1, -1, true, true);
    return AddKeepRules() && ok;
}

void TsSplitter::Process(uint8_t* buffer, int length, int packetSize)
{
    if (buffer == nullptr || (packetSize != kTsPacketSize && packetSize != 204))
        return;
    for (int at = 0; at + packetSize <= length; at += packetSize) {
        uint8_t* p = buffer + at;
        if (p[0] != kTsSyncByte) {
            TsMakeNullPacket(p, packetSize);
            continue;
        }
        // A PID has 13 bits, so at most 8191, and always fits the map.
        const int pid = TsPid(p);
        if (m_PassMap[size_t(pid)] != 0)
            continue;
        switch (pid) {
        case kSplitPatPid:
            m_Pat->Replace(p);
            break;
        case kSplitSdtPid:
            if (m_SdtMode)
                m_SdtConv->Process(p);
            else
                m_SdtIns->Process(p);
            break;
        case kTsNullPid:
            m_SdtIns->Process(p);
            break;
        case kSplitEitPid:
            m_EitConv->Process(p);
            break;
        default:
            TsMakeNullPacket(p, packetSize);
            break;
        }
    }
}

} // namespace Kvapi
