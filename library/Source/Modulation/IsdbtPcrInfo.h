// PCR bookkeeping of the ISDB-T multiplexer: finds the PIDs all of whose packets carry a
// PCR, keeps each one's last PCR, and hands out generated PCR packets for them, a fixed
// number per PID and frame, spread evenly over the slots of each layer of the PID.
#pragma once

#include <cstdint>
#include <memory>

namespace Kvapi {

struct PcrPidEntry
{
    int64_t m_Pcr = 0;  ///< 27 MHz units
    int32_t m_LastSeen = 0;
    int32_t m_Index = 0;
    int32_t m_Next = -1;
    int32_t m_Mask = 0;
    int32_t m_Count = 0;
    bool m_Listed = false;
    int32_t m_OtherSeen = 0;
};

class IsdbtPcrInfo
{
public:
    static constexpr int kPids = 8192;
    static constexpr int kMaxSilentFrames = 20;

    IsdbtPcrInfo();
    virtual ~IsdbtPcrInfo() = default;

    void Reset(int mode, int packetsPerFrame, int capA, int capB, int capC);
    void NewFrame();
    /// A packet of `pid` whose adaptation field carries a PCR, at `index` in the frame.
    void OnPcrPacket(int pid, int mask, const uint8_t* packet, int index);
    /// A packet of `pid` without a PCR: the PID leaves the list for this frame.
    void OnOtherPacket(int pid);
    /// For one slot of the layer: a PCR packet to send, or null. *index receives the
    /// position of the PID's last PCR packet relative to the current frame's start.
    const uint8_t* NextPcrPacket(int layer, int mask, int* index);
    int CountPlanned(int layer) const;
    int CountSeen(int layer) const;
    bool IsListed(int pid) const;
    void SetBudget(int layer, int n);

private:
    void Replan();
    void Unlink(int pid);

    int32_t m_FrameCount = 0;
    int32_t m_PacketsPerFrame = 0;
    int32_t m_Capacity[3] = {};
    int32_t m_Slots[3] = {};
    int32_t m_Planned[3] = {};
    int32_t m_Acc[3] = {};
    int32_t m_Cursor[3] = {-1, -1, -1};
    int32_t m_Budget[3] = {};
    int32_t m_Weight = 0;
    std::unique_ptr<uint8_t[]> m_Template;
    int32_t m_Head = -1;
    std::unique_ptr<PcrPidEntry[]> m_Entries;
};

} // namespace Kvapi
