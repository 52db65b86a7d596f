/*
 * Learns from passing packets which PIDs carry a PCR and builds paced PCR-only packets for them.
 * OnPcrPacket and OnOtherPacket maintain a singly linked list threaded through m_Entries by PID
 * number, with -1 as its end; NewFrame drops silent PIDs, and Replan turns the list into a packet
 * count per layer. NextPcrPacket is then asked slot by slot and answers from that plan. Reset has
 * to run first, since the weight and the layer capacities are zero until then.
 */
#include "Modulation/IsdbtPcrInfo.h"

#include <algorithm>
#include <cstring>

namespace Kvapi {

namespace {

bool IsdbtPcrLayerOk(int layer) { return layer >= 0 && layer < 3; }
bool IsdbtPcrPidOk(int pid) { return pid >= 0 && pid < IsdbtPcrInfo::kPids; }

} // namespace

IsdbtPcrInfo::IsdbtPcrInfo() : m_Template(new uint8_t[188]), m_Entries(new PcrPidEntry[kPids])
{
    // The adaptation field length 0xB7 is 183; with the 4 header bytes and the length byte that
    // fills all 188, so the 0xFF bytes are stuffing and there is no payload.
    std::memset(m_Template.get(), 0xFF, 188);
    const uint8_t head[6] = {0x47, 0x1F, 0xFF, 0x20, 0xB7, 0x10};
    std::memcpy(m_Template.get(), head, sizeof head);
}

void IsdbtPcrInfo::Reset(int mode, int packetsPerFrame, int capA, int capB, int capC)
{
    m_FrameCount = 0;
    // Packets per PID and frame: mode 3 gives 4, so two PIDs in a layer plan 8.
    m_Weight = mode == 2 ? 2 : (mode == 3 ? 4 : 1);
    m_PacketsPerFrame = packetsPerFrame;
    const int caps[3] = {capA, capB, capC};
    for (int l = 0; l < 3; ++l) {
        m_Capacity[l] = m_Slots[l] = caps[l];
        m_Planned[l] = m_Acc[l] = m_Budget[l] = 0;
        m_Cursor[l] = -1;
    }
    m_Head = -1;
    for (int i = 0; i < kPids; ++i)
        m_Entries[size_t(i)] = PcrPidEntry{};
}

int IsdbtPcrInfo::CountPlanned(int layer) const
{
    if (!IsdbtPcrLayerOk(layer))
        return 0;
    int n = 0;
    for (int p = m_Head; p != -1; p = m_Entries[size_t(p)].m_Next)
        if ((m_Entries[size_t(p)].m_Mask & (1 << layer)) != 0)
            n += m_Weight;
    return n;
}

int IsdbtPcrInfo::CountSeen(int layer) const
{
    if (!IsdbtPcrLayerOk(layer))
        return 0;
    int n = 0;
    for (int p = m_Head; p != -1; p = m_Entries[size_t(p)].m_Next)
        if ((m_Entries[size_t(p)].m_Mask & (1 << layer)) != 0)
            n += m_Entries[size_t(p)].m_Count;
    return n;
}

bool IsdbtPcrInfo::IsListed(int pid) const { return IsdbtPcrPidOk(pid) && m_Entries[size_t(pid)].m_Listed; }

void IsdbtPcrInfo::SetBudget(int layer, int n)
{
    if (IsdbtPcrLayerOk(layer))
        m_Budget[layer] = n;
}

void IsdbtPcrInfo::Replan()
{
    for (int l = 0; l < 3; ++l)
        m_Planned[l] = m_Budget[l] = CountPlanned(l);
}

// Expects a listed PID. The plan still counts it afterwards, so the caller has to run Replan.
void IsdbtPcrInfo::Unlink(int pid)
{
    PcrPidEntry& e = m_Entries[size_t(pid)];
    if (m_Head == pid) {
        m_Head = e.m_Next;
    } else {
        for (int p = m_Head; p != -1; p = m_Entries[size_t(p)].m_Next)
            if (m_Entries[size_t(p)].m_Next == pid) {
                m_Entries[size_t(p)].m_Next = e.m_Next;
                break;
            }
    }
    // A search that was to start at this entry starts at its successor.
    for (int32_t& c : m_Cursor)
        if (c == pid)
            c = e.m_Next;
    e.m_Next = -1;
    e.m_Listed = false;
}

void IsdbtPcrInfo::NewFrame()
{
    ++m_FrameCount;
    for (int p = m_Head; p != -1;) {
        PcrPidEntry& e = m_Entries[size_t(p)];
        const int next = e.m_Next;
        e.m_Count = 0;
        // A PID last seen in frame 5 stays through frame 25 and leaves at 26.
        if (m_FrameCount - e.m_LastSeen > kMaxSilentFrames) {
            Unlink(p);
            const int64_t pcr = e.m_Pcr;
            e = PcrPidEntry{};
            e.m_Pcr = pcr;
        }
        p = next;
    }
    // The flags are cleared for unlisted PIDs too, because OnOtherPacket sets them whether or not
    // the PID is listed.
    for (int i = 0; i < kPids; ++i)
        m_Entries[size_t(i)].m_OtherSeen = 0;
    for (int l = 0; l < 3; ++l) {
        m_Cursor[l] = -1;
        m_Slots[l] = m_Capacity[l];
        m_Acc[l] = 0;
    }
    Replan();
}

void IsdbtPcrInfo::OnPcrPacket(int pid, int mask, const uint8_t* packet, int index)
{
    if (!IsdbtPcrPidOk(pid) || packet == nullptr)
        return;
    PcrPidEntry& e = m_Entries[size_t(pid)];
    // One packet without a PCR bars the PID until NewFrame clears the flag.
    if (e.m_OtherSeen != 0)
        return;
    if (!e.m_Listed) {
        e.m_Next = -1;
        if (m_Head == -1) {
            m_Head = pid;
        } else {
            int tail = m_Head;
            while (m_Entries[size_t(tail)].m_Next != -1)
                tail = m_Entries[size_t(tail)].m_Next;
            m_Entries[size_t(tail)].m_Next = pid;
        }
        e.m_Mask = mask;
        e.m_Count = 0;
        e.m_Listed = true;
        Replan();
    }
    const int64_t base = (int64_t(packet[6]) << 25) | (int64_t(packet[7]) << 17) | (int64_t(packet[8]) << 9)
                         | (int64_t(packet[9]) << 1) | (packet[10] >> 7);
    const int ext = ((packet[10] & 1) << 8) | packet[11];
    // The clamp keeps both parts recoverable: an ext of 400 would otherwise raise the base by one
    // when NextPcrPacket divides by 300.
    e.m_Pcr = base * 300 + std::min(ext, 299);
    e.m_LastSeen = m_FrameCount;
    e.m_Index = index;
    ++e.m_Count;
}

void IsdbtPcrInfo::OnOtherPacket(int pid)
{
    if (!IsdbtPcrPidOk(pid))
        return;
    PcrPidEntry& e = m_Entries[size_t(pid)];
    if (e.m_OtherSeen != 0)
        return;
    e.m_OtherSeen = 1;
    if (e.m_Listed) {
        Unlink(pid);
        Replan();
    }
}

const uint8_t* IsdbtPcrInfo::NextPcrPacket(int layer, int mask, int* index)
{
    if (!IsdbtPcrLayerOk(layer) || m_Head == -1)
        return nullptr;
    // Spreads the sends: with 10 slots and 3 planned, slot 0 sends and leaves 3 - 10 = -7, slots 1
    // to 3 raise that to 2, slot 4 sends, and so does slot 7. After ten slots the sum is 0 again.
    if (m_Acc[layer] < 0) {
        m_Acc[layer] += m_Planned[layer];
        return nullptr;
    }
    if (m_Budget[layer] <= 0)
        return nullptr;
    // The walk visits each listed entry at most once.
    int p = m_Cursor[layer] == -1 ? m_Head : m_Cursor[layer];
    int found = -1;
    // The walk wraps from the tail to the head, so the step bound is what ends it when no entry
    // matches the mask.
    for (int steps = 0; steps <= kPids; ++steps) {
        if (p == -1)
            p = m_Head;
        if ((m_Entries[size_t(p)].m_Mask & mask) != 0) {
            found = p;
            break;
        }
        p = m_Entries[size_t(p)].m_Next;
    }
    if (found < 0)
        return nullptr;
    --m_Budget[layer];
    m_Acc[layer] += m_Planned[layer] - m_Slots[layer];
    const PcrPidEntry& e = m_Entries[size_t(found)];
    // The next search starts behind this entry, so PIDs take turns; -1 stands for the head.
    m_Cursor[layer] = e.m_Next;
    uint8_t* t = m_Template.get();
    t[1] = uint8_t((t[1] & 0xE0) | (found >> 8));
    t[2] = uint8_t(found);
    const int64_t base = e.m_Pcr / 300;
    const int ext = int(e.m_Pcr % 300);
    t[6] = uint8_t(base >> 25);
    t[7] = uint8_t(base >> 17);
    t[8] = uint8_t(base >> 9);
    t[9] = uint8_t(base >> 1);
    t[10] = uint8_t(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
    t[11] = uint8_t(ext);
    // Negative for a PCR from an earlier frame: one frame back, at index 100 of 1000 packets,
    // gives -900.
    if (index != nullptr)
        *index = (e.m_LastSeen - m_FrameCount) * m_PacketsPerFrame + e.m_Index;
    // This is the shared template, which the next packet handed out, for whichever layer,
    // overwrites.
    return t;
}

} // namespace Kvapi
