// The application's handle of an SDI frame buffer: the frame memory of a matrix-capable
// port of a classic device, read and written by frame number as lines, active video, ANC
// areas, ANC packets and embedded audio. The implementation is made on the first call
// that needs it.
#pragma once

#include <cstdint>
#include <memory>

#include "KvFrameBufTrPars.h"
#include "KvapiResult.h"

namespace Kvapi {

/// The data formats of the frame transfers (ReadRaw, WriteRaw, ReadVideo, WriteVideo,
/// ReadAnc, WriteAnc): how each 10-bit symbol lies in the buffer.
enum : int {
    KVAPI_FB_FMT_8B = 32,       ///< one byte per symbol, its eight high bits
    KVAPI_FB_FMT_10B = 64,      ///< 10-bit packed, least significant bit first
    KVAPI_FB_FMT_16B = 128,     ///< one 16-bit little-endian word per symbol (the low ten bits)
    KVAPI_FB_FMT_10B_NBO = 256, ///< 10-bit packed, network order (ports with CAP_SDI10BNBO)
};

class AncPacket;
class FrameBufImpl;
class KvDevice;
struct KvStatistic;

struct KvFrameBufInfo
{
    int m_VidStd = -1;
    int m_LinkStd = 0;
    int m_NumFrames = 0;
    int m_Reserved[6] = {};
};

struct KvFrameBufFrameInfo
{
    int m_VidStd = -1;
    int m_LinkStd = 0;
    int64_t m_Time = 0;
    int64_t m_Frame = -1;
    int m_Reserved[2] = {};
    int m_RxMode = 0;
    int m_NotReady = 0;
};

class KvFrameBuffer
{
public:
    KvFrameBuffer();
    virtual ~KvFrameBuffer();
    KvFrameBuffer(const KvFrameBuffer&) = delete;
    KvFrameBuffer& operator=(const KvFrameBuffer&) = delete;

    /// Audio format 0 16-bit, 1 24-bit, 2 32-bit samples; channel mask 0..15; the group is
    /// the SD audio-data DID of the group (0x2FF, 0x1FD, 0x1FB, 0x2F9).
    virtual KVAPI_RESULT WriteAudio(int64_t frame, uint8_t* buffer, int* size, int format,
                                    int channelMask, int group);
    /// Always KVAPI_E_NOT_SUPPORTED here.
    virtual KVAPI_RESULT SetAudioChannelStatus(int64_t frame, uint8_t* status, int channelMask,
                                               int group);
    virtual KVAPI_RESULT AddAncPacket(int64_t frame, AncPacket* packet, int ancArea, int stream);
    virtual KVAPI_RESULT DeleteAncArea(int64_t frame, int ancArea, int stream);
    virtual KVAPI_RESULT FlushAnc(int64_t frame);
    virtual KVAPI_RESULT DeleteAudio(int64_t frame, int group, int deleteMode);
    virtual KVAPI_RESULT DeleteAnc(int64_t frame, int did, int sdid, int startLine, int numLines,
                                   int ancAreaMask, int stream, int deleteMode);
    virtual KVAPI_RESULT ReadAudio(int64_t frame, uint8_t* buffer, int* size, int format,
                                   int* channelMask, int group);
    virtual KVAPI_RESULT GetAncPackets(int64_t frame, int did, int sdid, AncPacket* packets,
                                       int* count, int ancAreaMask, int stream);
    virtual KVAPI_RESULT ReadAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                 int startLine, int numLines, int ancArea, bool modeFlag);
    virtual KVAPI_RESULT ReadAnc(KvFrameBufTrParsAnc& pars);
    virtual KVAPI_RESULT WriteAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                  int startLine, int numLines, int ancArea, bool modeFlag);
    virtual KVAPI_RESULT WriteAnc(KvFrameBufTrParsAnc& pars);
    /// Ports count from 1.
    virtual KVAPI_RESULT AttachToInput(KvDevice* device, int port);
    virtual KVAPI_RESULT AttachToOutput(KvDevice* device, int port, int delay);
    virtual KVAPI_RESULT ClearFlags(int mask);
    /// 0 when there is no implementation.
    virtual KVAPI_RESULT Detach();
    virtual KVAPI_RESULT DetectIoStd(int* value, int* subValue);
    virtual KVAPI_RESULT GetBufferInfo(KvFrameBufInfo& info);
    virtual KVAPI_RESULT GetCurFrame(int64_t* frame);
    virtual KVAPI_RESULT GetFlags(int* flags, int* latched);
    virtual KVAPI_RESULT GetFrameInfo(int64_t frame, KvFrameBufFrameInfo& info);
    virtual KVAPI_RESULT GetStatistics(int count, KvStatistic* statistics);
    /// One 32-bit integer statistic; KVAPI_E_INVALID_ARG for any other identifier.
    virtual KVAPI_RESULT GetStatistic(int id, int* value);
    virtual KVAPI_RESULT ReadRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                 int startLine, int* numLines);
    virtual KVAPI_RESULT ReadRaw(KvFrameBufTrParsRaw& pars);
    /// The whole frame.
    virtual KVAPI_RESULT ReadRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat);
    virtual KVAPI_RESULT ReadVideo(int64_t frame, uint8_t* buffer, int* size, int field,
                                   int scaling, int dataFormat, int startLine, int* numLines);
    virtual KVAPI_RESULT ReadVideo(KvFrameBufTrParsVideo& pars);
    virtual KVAPI_RESULT SetRxMode(int mode, int64_t* switchFrame);
    virtual KVAPI_RESULT Start(bool start);
    virtual KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par1,
                                     int64_t par2);
    virtual KVAPI_RESULT GetLastFrame(int64_t* last);
    virtual KVAPI_RESULT GetFrameRange(int64_t* first, int64_t* last);
    /// The whole frame.
    virtual KVAPI_RESULT WriteRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat);
    virtual KVAPI_RESULT WriteRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                  int startLine, int* numLines);
    virtual KVAPI_RESULT WriteRaw(KvFrameBufTrParsRaw& pars);
    virtual KVAPI_RESULT WriteVideo(int64_t frame, uint8_t* buffer, int* size, int field,
                                    int dataFormat, int startLine, int* numLines);
    virtual KVAPI_RESULT WriteVideo(KvFrameBufTrParsVideo& pars);

protected:
    /// Made on first use.
    FrameBufImpl* Impl();
    bool HasImpl() const { return m_Impl != nullptr; }

private:
    std::unique_ptr<FrameBufImpl> m_Impl;
};

} // namespace Kvapi
