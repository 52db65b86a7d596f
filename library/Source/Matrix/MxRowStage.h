// What the input and output stages of the memoryless pipeline share: a message loop with
// its bounded queue, the row's ports and standard, the profile, the latest reference-clock
// event, and the checks of a row configuration against the stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "KvMxRowConfig.h"
#include "KvSecNsTime.h"
#include "KvapiResult.h"
#include "Matrix/MxPortData.h"
#include "Matrix/MxProfile.h"
#include "Matrix/MxThread2.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

class MxProcess;
class MxRowConfig;

class MxRowStage : public MxThreadWithMsgLoop
{
public:
    static constexpr uint32_t kMaxQueue = 200;
    /// Earlier frames a row may ask for (its history depth); keeps the frame pools bounded.
    static constexpr int kMaxHistoryDepth = 32;

    MxRowStage(const std::string& name, MxProcess* owner, bool isInput);
    ~MxRowStage() override;

    /// StopThreads, then Unprepare.
    KVAPI_RESULT Stop() override;

    virtual KVAPI_RESULT Attach(MxProcess* process, int row, const MxPortData& ports) = 0;
    virtual KVAPI_RESULT Detach() = 0;
    /// The largest first value of the physical ports; -1 without ports.
    virtual int GetMaxPortValue() const;
    /// Resets the profile, takes the standard from the ports unless set, then SetupChannel.
    virtual KVAPI_RESULT Prepare();
    virtual void SetMaster(bool master) { m_Master = master; }
    virtual KVAPI_RESULT SetVidStd(const KvVideoStandard& vidStd, int linkStd);
    virtual KVAPI_RESULT SetPorts(const MxPortData& ports);
    virtual KVAPI_RESULT ConfigureAndStart(const KvMxThreadSettings& settings, int a, int b);
    virtual KVAPI_RESULT Configure(int a, int b) = 0;
    virtual KVAPI_RESULT StartThreads(const KvMxThreadSettings& settings) = 0;
    virtual KVAPI_RESULT Unprepare() = 0;
    virtual KVAPI_RESULT StopThreads() = 0;
    virtual KVAPI_RESULT CheckConfig(const KvMxRowConfig& config);
    virtual KVAPI_RESULT SetupChannel() = 0;
    virtual void OnMessage(ThreadMessage& message) = 0;
    virtual void OnStageMessage(ThreadMessage& message) = 0;
    virtual void SetHlmClock(int64_t refFrame, const SecNsTime* time);

    virtual KVAPI_RESULT CheckRawConfig(const KvMxRawConfig& raw);
    virtual KVAPI_RESULT CheckRawSdiConfig(const KvMxRawSdiConfig& sdi);
    virtual KVAPI_RESULT CheckVideoConfig(const KvMxVideoConfig& video);
    virtual KVAPI_RESULT CheckAudioConfig(const KvMxAudioChannelConfig& defaults,
                                          const std::vector<KvMxAudioChannelConfig>& channels);
    virtual KVAPI_RESULT CheckAuxConfig(const KvMxAuxConfig& aux);
    virtual KVAPI_RESULT CheckAuxDetails(const KvMxAuxConfig& aux) = 0;

    bool IsInput() const { return m_IsInput; }
    int GetRow() const { return m_Row; }
    const MxVidStdPropsSdi& GetVidStdProps() const { return m_Props; }
    bool IsMaster() const { return m_Master; }

    MxProfile m_Profile;
    /// Microseconds the stage took for its frame before the current one; written by the
    /// stage thread, read by the "MX Proc" thread.
    std::atomic<int64_t> m_LastFrameTime = 0;
    MxProcess* m_pOwner;
    int32_t m_State = 0;  ///< 0 idle, 1 configured, 2 started, 3 stopped
    int32_t m_Row = -1;
    MxPortData m_Ports;
    MxVidStdPropsSdi m_Props;
    bool m_Master = false;
    int64_t m_RefFrame = INT64_MIN;
    SecNsTime m_RefTime;

protected:
    /// A line designator of the field: -1, or a blanking line of that field.
    bool IsLineOfField(int line, int field) const;
    /// Raw vertical-blanking lines inside the frame.
    bool AreLinesInFrame(const std::vector<int>& lines) const;
    KVAPI_RESULT CheckLineItems(const KvMxAuxConfig& aux, bool vidIndex, bool vitc) const;

private:
    bool m_IsInput;
};

} // namespace Kvapi
