/*
 * Gives access to the frames of an SDI port through an implementation object that is created on
 * first use. The two attach calls check the device and port before they touch that object; the
 * other transfers, queries and settings are passed on, and the implementation answers for a
 * missing attachment. Short overloads fill in defaults and call the longer ones. KvFrameBufferInt
 * reuses the same implementation for section transfers, a data callback and a start with more
 * arguments.
 */
#include "KvFrameBuffer.h"

#include "Channel/Sdi/FrameBufImpl.h"
#include "Device/Core/Device.h"
#include "KvCaps.h"
#include "KvDevice.h"
#include "KvFrameBufferInt.h"
#include "KvStatistic.h"

namespace Kvapi {

namespace {

// The checks before an attach makes the implementation.
KVAPI_RESULT FbAttachPreChecks(KvDevice* device, int port, bool input)
{
    // The checks run from the device to the port, because the later ones use the classic device
    // pointer that the earlier ones have established.
    if (device == nullptr || !device->IsAttached())
        return KVAPI_E_DEVICE;
    if (device->IsBb2Device())
        return KVAPI_E_NOT_SUPPORTED;
    Device* classic = device->GetDevice();
    if (classic == nullptr)
        return KVAPI_E_DEVICE;
    // The firmware state is settled before the port number, so a device with unsuitable firmware
    // reports that even for a port it lacks.
    if (const KVAPI_RESULT r = classic->CheckFirmwareStatus(); KvapiFailed(r))
        return r;
    if (port < 1 || port > classic->PortCount())
        return KVAPI_E_NO_SUCH_PORT;
    // Callers count ports from 1 and the device from 0: port 1 asks for the capabilities of index
    // 0.
    const KvCaps caps = classic->GetPortCaps(port - 1);
    // The direction and CAP_MATRIX are both needed. A port that lacks either gives the same error,
    // which names the direction that was asked for.
    if (!caps.Has(input ? CAP_INPUT : CAP_OUTPUT) || !caps.Has(CAP_MATRIX))
        return input ? KVAPI_E_NO_KV_INPUT : KVAPI_E_NO_KV_OUTPUT;
    return KVAPI_OK;
}

} // namespace

KvFrameBuffer::KvFrameBuffer() = default;

KvFrameBuffer::~KvFrameBuffer() = default;

FrameBufImpl* KvFrameBuffer::Impl()
{
    // Created on demand, so a call made before an attach reaches a fresh implementation instead of
    // a null pointer. Once made, the object stays until the destructor, and a later attach uses it
    // again.
    if (!m_Impl)
        m_Impl = std::make_unique<FrameBufImpl>();
    return m_Impl.get();
}

KVAPI_RESULT KvFrameBuffer::SetAudioChannelStatus(int64_t, uint8_t*, int, int)
{
    // No arguments are looked at and no implementation is created for this call.
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvFrameBuffer::AttachToInput(KvDevice* device, int port)
{
    // The checks come first, so a refused attach does not create an implementation.
    if (const KVAPI_RESULT r = FbAttachPreChecks(device, port, true); KvapiFailed(r))
        return r;
    return Impl()->AttachToInput(device, port);
}

KVAPI_RESULT KvFrameBuffer::AttachToOutput(KvDevice* device, int port, int delay)
{
    // The same checks as for an input, with false selecting the output capability and the output
    // error code.
    if (const KVAPI_RESULT r = FbAttachPreChecks(device, port, false); KvapiFailed(r))
        return r;
    return Impl()->AttachToOutput(device, port, delay);
}

KVAPI_RESULT KvFrameBuffer::Detach()
{
    // Looks at m_Impl directly, because Impl() would create an object just to detach it. Without
    // one there is nothing to do and the call succeeds.
    return m_Impl ? m_Impl->Detach() : KVAPI_OK;
}

KVAPI_RESULT KvFrameBuffer::GetStatistic(int id, int* value)
{
    KvStatistic statistic(id);
    // Only integer statistics fit the output. The type is the one the constructor gave the record
    // for this id, so a request of another type is refused before the device is asked.
    if (statistic.m_StatisticId != id || statistic.m_ValueType != KvStatistic::kInt)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = GetStatistics(1, &statistic);
    // The output is written on KVAPI_OK alone, so a warning or an error leaves the caller's value
    // unchanged. A null pointer is accepted.
    if (r == KVAPI_OK && value != nullptr)
        *value = statistic.m_Value.m_Int;
    return r;
}

KVAPI_RESULT KvFrameBuffer::ReadRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat)
{
    int numLines = -1;
    return ReadRaw(frame, buffer, size, dataFormat, 1, &numLines);
}

KVAPI_RESULT KvFrameBuffer::WriteRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat)
{
    // Same defaults as the short ReadRaw, so a read and a write without line arguments cover the
    // same lines.
    int numLines = -1;
    return WriteRaw(frame, buffer, size, dataFormat, 1, &numLines);
}

KVAPI_RESULT KvFrameBuffer::GetLastFrame(int64_t* last)
{
    // The range query needs both outputs, and the first frame is thrown away.
    int64_t first = 0;
    return GetFrameRange(&first, last);
}

KVAPI_RESULT KvFrameBuffer::Start(bool start)
{
    // Passes -1 as start frame and zeros for the rest; KvFrameBufferInt::Start lets the caller
    // choose the first three of these.
    return Impl()->Start(start, -1, 0, 0, 0);
}

KVAPI_RESULT KvFrameBuffer::SetIoConfig(int group, int value, int subValue, int64_t par1,
                                        int64_t par2)
{
    // The first field, which KvInpChannel fills with its port number, is -1 here. The record lives
    // on the stack and is valid just for this call.
    IoConfigRecord record{-1, group, value, subValue, par1, par2};
    return Impl()->SetIoConfig(&record);
}

KVAPI_RESULT KvFrameBuffer::WriteAudio(int64_t frame, uint8_t* buffer, int* size, int format, int channelMask, int group)
{
    return Impl()->WriteAudio(frame, buffer, size, format, channelMask, group);
}

KVAPI_RESULT KvFrameBuffer::AddAncPacket(int64_t frame, AncPacket* packet, int ancArea, int stream)
{
    return Impl()->AddAncPacket(frame, packet, ancArea, stream);
}

KVAPI_RESULT KvFrameBuffer::DeleteAncArea(int64_t frame, int ancArea, int stream)
{
    return Impl()->DeleteAncArea(frame, ancArea, stream);
}

KVAPI_RESULT KvFrameBuffer::FlushAnc(int64_t frame)
{
    return Impl()->FlushAnc(frame);
}

KVAPI_RESULT KvFrameBuffer::DeleteAudio(int64_t frame, int group, int deleteMode)
{
    return Impl()->DeleteAudio(frame, group, deleteMode);
}

KVAPI_RESULT KvFrameBuffer::DeleteAnc(int64_t frame, int did, int sdid, int startLine, int numLines, int ancAreaMask, int stream, int deleteMode)
{
    return Impl()->DeleteAnc(frame, did, sdid, startLine, numLines, ancAreaMask, stream, deleteMode);
}

KVAPI_RESULT KvFrameBuffer::ReadAudio(int64_t frame, uint8_t* buffer, int* size, int format, int* channelMask, int group)
{
    // size and channelMask are pointers here, while WriteAudio takes the mask by value, so the
    // implementation can report back which channels it read.
    return Impl()->ReadAudio(frame, buffer, size, format, channelMask, group);
}

KVAPI_RESULT KvFrameBuffer::GetAncPackets(int64_t frame, int did, int sdid, AncPacket* packets, int* count, int ancAreaMask, int stream)
{
    return Impl()->GetAncPackets(frame, did, sdid, packets, count, ancAreaMask, stream);
}

KVAPI_RESULT KvFrameBuffer::ReadAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat, int startLine, int numLines, int ancArea, bool modeFlag)
{
    return Impl()->ReadAnc(frame, buffer, size, dataFormat, startLine, numLines, ancArea, modeFlag);
}

KVAPI_RESULT KvFrameBuffer::ReadAnc(KvFrameBufTrParsAnc& pars)
{
    // The record form hands over the caller's own object by reference, so what the implementation
    // changes in it is visible to the caller.
    return Impl()->ReadAnc(pars);
}

KVAPI_RESULT KvFrameBuffer::WriteAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat, int startLine, int numLines, int ancArea, bool modeFlag)
{
    return Impl()->WriteAnc(frame, buffer, size, dataFormat, startLine, numLines, ancArea, modeFlag);
}

KVAPI_RESULT KvFrameBuffer::WriteAnc(KvFrameBufTrParsAnc& pars)
{
    return Impl()->WriteAnc(pars);
}

KVAPI_RESULT KvFrameBuffer::ClearFlags(int mask)
{
    return Impl()->ClearFlags(mask);
}

KVAPI_RESULT KvFrameBuffer::DetectIoStd(int* value, int* subValue)
{
    return Impl()->DetectIoStd(value, subValue);
}

KVAPI_RESULT KvFrameBuffer::GetBufferInfo(KvFrameBufInfo& info)
{
    return Impl()->GetBufferInfo(info);
}

KVAPI_RESULT KvFrameBuffer::GetCurFrame(int64_t* frame)
{
    return Impl()->GetCurFrame(frame);
}

KVAPI_RESULT KvFrameBuffer::GetFlags(int* flags, int* latched)
{
    return Impl()->GetFlags(flags, latched);
}

KVAPI_RESULT KvFrameBuffer::GetFrameInfo(int64_t frame, KvFrameBufFrameInfo& info)
{
    return Impl()->GetFrameInfo(frame, info);
}

KVAPI_RESULT KvFrameBuffer::GetStatistics(int count, KvStatistic* statistics)
{
    // GetStatistic also ends up here with a one-element array.
    return Impl()->GetStatistics(count, statistics);
}

KVAPI_RESULT KvFrameBuffer::ReadRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat, int startLine, int* numLines)
{
    return Impl()->ReadRaw(frame, buffer, size, dataFormat, startLine, numLines);
}

KVAPI_RESULT KvFrameBuffer::ReadRaw(KvFrameBufTrParsRaw& pars)
{
    return Impl()->ReadRaw(pars);
}

KVAPI_RESULT KvFrameBuffer::ReadVideo(int64_t frame, uint8_t* buffer, int* size, int field, int scaling, int dataFormat, int startLine, int* numLines)
{
    return Impl()->ReadVideo(frame, buffer, size, field, scaling, dataFormat, startLine, numLines);
}

KVAPI_RESULT KvFrameBuffer::ReadVideo(KvFrameBufTrParsVideo& pars)
{
    return Impl()->ReadVideo(pars);
}

KVAPI_RESULT KvFrameBuffer::SetRxMode(int mode, int64_t* switchFrame)
{
    return Impl()->SetRxMode(mode, switchFrame);
}

KVAPI_RESULT KvFrameBuffer::GetFrameRange(int64_t* first, int64_t* last)
{
    // GetLastFrame calls this with a throwaway first frame.
    return Impl()->GetFrameRange(first, last);
}

KVAPI_RESULT KvFrameBuffer::WriteRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat, int startLine, int* numLines)
{
    return Impl()->WriteRaw(frame, buffer, size, dataFormat, startLine, numLines);
}

KVAPI_RESULT KvFrameBuffer::WriteRaw(KvFrameBufTrParsRaw& pars)
{
    return Impl()->WriteRaw(pars);
}

KVAPI_RESULT KvFrameBuffer::WriteVideo(int64_t frame, uint8_t* buffer, int* size, int field, int dataFormat, int startLine, int* numLines)
{
    return Impl()->WriteVideo(frame, buffer, size, field, dataFormat, startLine, numLines);
}

KVAPI_RESULT KvFrameBuffer::WriteVideo(KvFrameBufTrParsVideo& pars)
{
    return Impl()->WriteVideo(pars);
}

KVAPI_RESULT KvFrameBufferInt::ReadSect(KvFrameBufTrParsSect& pars)
{
    // Impl() comes from the base class, so section transfers share the attachment made through
    // AttachToInput or AttachToOutput.
    return Impl()->ReadSect(&pars);
}

KVAPI_RESULT KvFrameBufferInt::WriteSect(KvFrameBufTrParsSect& pars)
{
    return Impl()->WriteSect(&pars);
}

KVAPI_RESULT KvFrameBufferInt::SetDataCallback(KvFrameBufDataCallback callback, void* context)
{
    return Impl()->SetDataCallback(callback, context);
}

KVAPI_RESULT KvFrameBufferInt::Start(bool start, int64_t startFrame, int wordA, int wordB)
{
    // The fifth argument stays 0, as in the plain Start; the other three come from the caller.
    return Impl()->Start(start, startFrame, wordA, wordB, 0);
}

} // namespace Kvapi
