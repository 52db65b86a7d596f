// Moves whole SDI frames, or parts of them, between the frame memory of a port and host
// buffers.
#pragma once

#include <cstdint>
#include <memory>

#include "IoConfigRecord.h"
#include "KvCaps.h"
#include "KvapiResult.h"
#include "KvapiVidStd.h"

namespace Kvapi {

class Device;
class IKvHal;
class KvFrameBufTrParsAnc2;
class KvFrameBufTrParsRaw;
class KvFrameBufTrParsSect;
class KvFrameBufTrParsVideo;

/// The frame-buffer status record of a port, as the card answers it.
struct HdPortStatus
{
    uint64_t m_A = 0;
    uint32_t m_B = 0;
    uint64_t m_C = 0;
};

class HdChannel
{
public:
    explicit HdChannel(bool output);
    HdChannel(const HdChannel&) = delete;
    HdChannel& operator=(const HdChannel&) = delete;

    /// Reads an ANC area of a frame. Without a buffer (and size 0) only the size needed
    /// is returned in the record; otherwise the record's size returns the bytes read.
    /// callerWord is -1 for the frame buffer's own calls.
    virtual KVAPI_RESULT ReadAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) = 0;
    virtual KVAPI_RESULT WriteAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) = 0;
    /// Port counts from 1; a noExclusive of 0 claims the port.
    virtual KVAPI_RESULT Attach(Device* device, int port, int bufferIndex, int outputDelay,
                                uint8_t noExclusive) = 0;
    virtual KVAPI_RESULT ClearFlags(int mask) = 0;
    virtual KVAPI_RESULT Prepare(Device* device, int port, int bufferIndex, int outputDelay,
                                 uint8_t noExclusive) = 0;
    /// Releases the claim, the channel HAL and the device reference.
    virtual KVAPI_RESULT Detach();
    virtual KVAPI_RESULT DetectVidStd(KvVideoStandard* standard) = 0;
    virtual int GetNumFrames() = 0;
    virtual KVAPI_RESULT GetCurFrame(int64_t* frame) = 0;
    virtual KVAPI_RESULT GetFlags(int* flags, int* latched) = 0;
    virtual KVAPI_RESULT GetFrameInfo(int64_t frame, int* notReady, int* rxMode, int64_t* time1,
                                      int64_t* time2) = 0;
    virtual KVAPI_RESULT GetPortStatus(HdPortStatus* status) = 0;
    virtual KVAPI_RESULT GetVideoSize(KvFrameBufTrParsVideo& pars, int* size) = 0;
    virtual KVAPI_RESULT GetAncAreaSize(KvFrameBufTrParsAnc2& pars, int* size) = 0;
    virtual KVAPI_RESULT GetLinesSize(KvFrameBufTrParsRaw& pars, int* size) = 0;
    virtual KVAPI_RESULT ReadLines(KvFrameBufTrParsRaw& pars, int callerWord) = 0;
    virtual KVAPI_RESULT ReadByMode(KvFrameBufTrParsSect& pars, int callerWord) = 0;
    virtual KVAPI_RESULT ReadVideo(KvFrameBufTrParsVideo& pars, int callerWord) = 0;
    virtual KVAPI_RESULT Resync() = 0;
    virtual KVAPI_RESULT SetPortMapping() = 0;
    virtual KVAPI_RESULT SetIoConfig(IoConfigRecord& record) = 0;
    /// The frame from which the mode applies comes back in switchFrame.
    virtual KVAPI_RESULT SetRxMode(int mode, int64_t* switchFrame) = 0;
    virtual KVAPI_RESULT Start(int64_t frame, uint8_t flagA, uint8_t flagB, int valueA,
                               int valueB, int valueC, uint8_t flagC) = 0;
    virtual KVAPI_RESULT SetNextFrame(int64_t frame) = 0;
    virtual KVAPI_RESULT Stop() = 0;
    /// The frames the host may transfer now.
    virtual KVAPI_RESULT GetFrameRange(int64_t* first, int64_t* last) = 0;
    /// Waits for a frame newer than lastSeen, which comes back updated.
    virtual KVAPI_RESULT WaitFrame(int64_t* frame, int64_t* time1, int64_t* time2,
                                   int64_t* lastSeen, int* value) = 0;
    virtual KVAPI_RESULT WriteByMode(KvFrameBufTrParsSect& pars, int callerWord) = 0;
    virtual KVAPI_RESULT WriteLines(KvFrameBufTrParsRaw& pars, int callerWord) = 0;
    virtual KVAPI_RESULT WriteVideo(KvFrameBufTrParsVideo& pars, int callerWord) = 0;
    virtual ~HdChannel();

    bool IsAttached() const { return m_ChannelHal != nullptr; }
    bool IsOutput() const { return m_Output; }
    Device* GetDevice() const { return m_Device; }
    IKvHal* GetChannelHal() const { return m_ChannelHal.get(); }
    int GetPort() const { return m_Port; }
    const KvCaps& GetPortCaps() const { return m_PortCaps; }
    int GetCategory() const { return m_Category; }
    int GetFirmwareVersion() const { return m_FirmwareVersion; }
    int GetTypeNumber() const { return m_TypeNumber; }
    bool IsExclusiveClaimed() const { return m_ExclusiveClaimed; }

protected:
    /// With the channel HAL made: claims the port for this process unless noExclusive is
    /// set, then keeps the port's caps and the device's identity.
    KVAPI_RESULT ClaimPortAndKeepIdentity(Device* device, int port, int noExclusive);
    /// Applies one IO-configuration item to the channel's port when its caps allow it.
    KVAPI_RESULT ApplyIoConfig(IoConfigRecord& record);

    KvCaps m_PortCaps;
    int m_Category = -1;
    Device* m_Device = nullptr;  ///< one reference held while set
    int m_FirmwareVersion = -1;
    std::unique_ptr<IKvHal> m_ChannelHal;
    int m_Port = -1;
    int m_TypeNumber = -1;
    bool m_ExclusiveClaimed = false;
    const bool m_Output;
};

} // namespace Kvapi
