/*
 * Runs the SDI channels behind one frame buffer: at most one input plus a set of outputs keyed by
 * port, opened on one shared channel device. Attaching checks port direction, video standard and
 * port pairing before it creates a channel, and the transfer methods validate the caller's
 * parameters, turn line numbers into frame lines using the geometry in m_Props, and pass the
 * request to the input or to the first attached output. m_Started ties this together: attaching,
 * detaching and port configuration are refused while it is set, whereas video transfers require
 * it. With a matrix, input and outputs can coexist and the matrix must agree on device and
 * standard; without one, only one direction can be attached at a time.
 */
#include "Channel/Sdi/FrameBufImpl.h"

#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/AncParser.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Channel/Sdi/HdChannelUsb.h"
#include "Channel/Sdi/IAncCache.h"
#include "Channel/Sdi/SdiMatrixImpl.h"
#include "Device/Core/Device.h"
#include "KvCaps.h"
#include "KvChannelInt.h"
#include "KvDevice.h"
#include "KvStatistic.h"

namespace Kvapi {

namespace {

// These two groups get special handling: Start compares the first with the frame rate of the
// current standard, and SetIoConfig keeps the second away from the input channel.
constexpr int kFbGroupFracMode = 14;
constexpr int kFbGroupGenlocked = 15;
// Both bounds are inclusive and apply only with a matrix, so delays 3 to 16 pass. Without a matrix
// AttachOutput refuses a positive delay instead.
constexpr int kFbMinMatrixDelay = 3;
constexpr int kFbMaxMatrixDelay = 16;
constexpr int kFbBuilderFormat = 0x80;
constexpr int kFbCallerWord = -1;

// Transfer buffers must start on a 32-byte boundary: 0x1020 passes, 0x1010 leaves a remainder of
// 16 and is refused. Null is tested on its own because address 0 would pass the modulo test.
bool FbIsAligned(const uint8_t* buffer)
{
    return buffer != nullptr && reinterpret_cast<uintptr_t>(buffer) % 32 == 0;
}

bool FbIsFormat(int format)
{
    return format == 32 || format == 64 || format == 128 || format == 256;
}

// Accepts -1 or a non-negative multiple of 16, so 0 and 5120 pass while 8 and -16 fail.
bool FbStrideOk(int stride)
{
    return stride == -1 || (stride >= 0 && stride % 16 == 0);
}

} // namespace

FrameBufImpl::FrameBufImpl(SdiMatrixImpl* matrix) : m_Matrix(matrix) {}

FrameBufImpl::~FrameBufImpl()
{
    // Stopping has to come first, because Detach refuses to work while m_Started is set. With
    // nothing attached both calls just return an error, which is ignored here.
    Start(false, -1, 0, 0, 0);
    Detach();
}

bool FrameBufImpl::InputAttached() const
{
    return m_Input && m_Input->IsAttached();
}

// Only the first attached output is asked; it stands for the whole output side in the methods that
// do not loop over m_Outputs.
bool FrameBufImpl::OutputAttached() const
{
    return m_FirstOutput != nullptr && m_FirstOutput->IsAttached();
}

// The channel's dynamic type is the only record of the input kind, so it is tested here rather
// than kept in a flag. An absent input gives false, because dynamic_cast of a null pointer yields
// null.
bool FrameBufImpl::InputIsUsb() const
{
    return dynamic_cast<const HdChannelUsb*>(m_Input.get()) != nullptr;
}

// ---------------------------------------------------------------- attach and detach

KVAPI_RESULT FrameBufImpl::AttachToInput(KvDevice* device, int port)
{
    // The inner conditional separates the two causes: a null device is a device error, while a Bb2
    // device or one without an underlying Device is reported as not supported.
    if (device == nullptr || device->IsBb2Device() || device->GetDevice() == nullptr)
        return device == nullptr ? KVAPI_E_DEVICE : KVAPI_E_NOT_SUPPORTED;
    return AttachInput(device->GetDevice(), port, 0);
}

KVAPI_RESULT FrameBufImpl::AttachToOutput(KvDevice* device, int port, int delay)
{
    if (device == nullptr || device->IsBb2Device() || device->GetDevice() == nullptr)
        return device == nullptr ? KVAPI_E_DEVICE : KVAPI_E_NOT_SUPPORTED;
    return AttachOutput(device->GetDevice(), port, delay, 0);
}

// The checks run before anything is created, so a refused direction or standard leaves no channel
// behind. Ports count from 1 here, while the device's configuration calls take port - 1.
KVAPI_RESULT FrameBufImpl::AttachInput(Device* device, int port, uint8_t noExclusive)
{
    if (m_Started)
        return KVAPI_E_STARTED;
    // Without a matrix an attached output blocks the input. With a matrix both may exist, but a
    // second input is refused either way.
    if ((m_Matrix == nullptr && OutputAttached()) || m_Input)
        return KVAPI_E_ATTACHED;
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    int dir = -1, sub = -1;
    if (const KVAPI_RESULT r = device->GetIoConfigSub(port - 1, IOCONFIG_IODIR, &dir, &sub);
        KvapiFailed(r))
        return r;
    // Value and subvalue must both say input; a port whose subvalue names something else is
    // refused even though its direction matches.
    if (dir != IOCONFIG_INPUT || sub != IOCONFIG_INPUT)
        return KVAPI_E_NO_SUCH_INPUT;
    if (const KVAPI_RESULT r = CheckPortVideoStandard(device, port); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = AcquireDevice(device); KvapiFailed(r))
        return r;
    // The first attached port sets the pair index, and later ports must fall in the same pair by
    // integer division. With index 0, port 2 passes because (2 - 1) / 2 is 0, while port 3 gives 1
    // and is refused.
    if (m_PairIndex == -1)
        m_PairIndex = GetMatrixPortIndex(device, port);
    else if (m_PairIndex / 2 != (port - 1) / 2)
        return KVAPI_E_CONFIG;

    // Only inputs come in two kinds. The USB channel is given m_Props, so the standard check above
    // has to run before it is created.
    if (device->TypeNumber() == kUsbTypeNumber)
        m_Input = std::make_unique<HdChannelUsb>(m_Props);
    else
        m_Input = std::make_unique<HdChannelPcie>(false);
    if (const KVAPI_RESULT r = m_Input->Attach(m_ChannelDevice, port, m_PairIndex, -1, noExclusive);
        KvapiFailed(r)) {
        m_Input.reset();
        if (port - 1 == m_PairIndex)
            m_PairIndex = -1;
        return r;
    }
    if (m_Matrix != nullptr)
        if (const KVAPI_RESULT r =
                m_Matrix->SetPortConfig(m_ChannelDevice->Serial(), port, true, -1, this);
            KvapiFailed(r))
            return r;
    // A USB input takes no ancillary caches; it resets m_LastLoaded instead, just as a successful
    // stop does.
    if (InputIsUsb()) {
        m_LastLoaded = -1;
        return KVAPI_OK;
    }
    // One cache entry is requested for an input, whereas an output asks for as many as its delay.
    return AllocAncCaches(1);
}

KVAPI_RESULT FrameBufImpl::AttachOutput(Device* device, int port, int delay, uint8_t noExclusive)
{
    if (m_Started)
        return KVAPI_E_STARTED;
    // The meaning of the delay depends on the matrix. Without one there is no input to be delayed
    // against, so only zero or a negative value passes and an attached input is a conflict.
    if (m_Matrix == nullptr) {
        if (InputAttached())
            return KVAPI_E_ATTACHED;
        if (delay > 0)
            return KVAPI_E_INVALID_DELAY;
    } else if (delay < kFbMinMatrixDelay || delay > kFbMaxMatrixDelay) {
        return KVAPI_E_INVALID_DELAY;
    }
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    int dir = -1, sub = -1;
    if (const KVAPI_RESULT r = device->GetIoConfigSub(port - 1, IOCONFIG_IODIR, &dir, &sub);
        KvapiFailed(r))
        return r;
    if (dir != IOCONFIG_OUTPUT || sub != IOCONFIG_OUTPUT)
        return KVAPI_E_NO_SUCH_OUTPUT;
    // The port number is the key in m_Outputs, so the same port cannot be attached twice, while
    // further ports of the pair can be added.
    if (m_Outputs.count(port) != 0)
        return KVAPI_E_ATTACHED;
    if (const KVAPI_RESULT r = CheckPortVideoStandard(device, port); KvapiFailed(r))
        return r;
    if (m_PairIndex != -1 && m_PairIndex / 2 != (port - 1) / 2)
        return KVAPI_E_CONFIG;
    // Only the first output acquires the device and, if no input has set it yet, the pair index.
    // Later outputs reuse m_ChannelDevice.
    if (m_FirstOutput == nullptr) {
        if (const KVAPI_RESULT r = AcquireDevice(device); KvapiFailed(r))
            return r;
        if (m_PairIndex == -1)
            m_PairIndex = GetMatrixPortIndex(device, port);
    }
    auto channel = std::make_unique<HdChannelPcie>(true);
    if (const KVAPI_RESULT r =
            channel->Attach(m_ChannelDevice, port, m_PairIndex, delay, noExclusive);
        KvapiFailed(r)) {
        if (port - 1 == m_PairIndex)
            m_PairIndex = -1;
        return r;
    }
    // The raw pointer is taken before the move because the unique_ptr is empty afterwards.
    // m_Outputs owns the channel, and m_FirstOutput only points at the one attached earliest,
    // which need not have the lowest port number.
    HdChannelPcie* added = channel.get();
    m_Outputs.emplace(port, std::move(channel));
    if (m_FirstOutput == nullptr)
        m_FirstOutput = added;
    // The builders are shared by the outputs, so they are made with the first one and kept for the
    // rest.
    if (!m_HancBuilder || !m_VancBuilder)
        if (const KVAPI_RESULT r = MakeBuilders(); KvapiFailed(r))
            return r;
    if (m_Matrix != nullptr)
        if (const KVAPI_RESULT r =
                m_Matrix->SetPortConfig(m_ChannelDevice->Serial(), port, false, delay, this);
            KvapiFailed(r))
            return r;
    // Requests one cache entry per frame of delay and never fewer than one: delay 5 asks for 5,
    // delay 0 or -1 asks for 1.
    return AllocAncCaches(delay > 1 ? delay : 1);
}

// Builds both ancillary builders from the current m_Props, so it has to run again whenever the
// geometry changes, as SetVideoStandard does. The codes 2 and 4 match the HANC and VANC values
// that ReadAnc and WriteAnc accept in m_AncArea.
KVAPI_RESULT FrameBufImpl::MakeBuilders()
{
    m_HancBuilder = AncBuilder::Create(m_Props, 2);
    m_VancBuilder = AncBuilder::Create(m_Props, 4);
    if (!m_HancBuilder || !m_VancBuilder)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = m_HancBuilder->Prepare(kFbBuilderFormat); KvapiFailed(r))
        return r;
    return m_VancBuilder->Prepare(kFbBuilderFormat);
}

// The pointer is cleared before the map, since m_FirstOutput refers to a channel the map destroys.
void FrameBufImpl::DropOutputs()
{
    m_FirstOutput = nullptr;
    m_Outputs.clear();
}

// Releases everything and returns the object to its unattached state. It fails with a not-attached
// error only if neither side is attached, and changes nothing while the engine is started.
KVAPI_RESULT FrameBufImpl::Detach()
{
    if (InputAttached()) {
        if (m_Started)
            return KVAPI_E_STARTED;
        m_Input.reset();
    } else {
        if (!OutputAttached())
            return KVAPI_E_NOT_ATTACHED;
        if (m_Started)
            return KVAPI_E_STARTED;
        m_Input.reset();
    }
    // Channels go before the device, because they were attached to m_ChannelDevice and must not
    // outlive the reference released below.
    DropOutputs();
    if (m_ChannelDevice != nullptr) {
        m_ChannelDevice->Release();
        m_ChannelDevice = nullptr;
    }
    // Pair index, caches, geometry and standard are dropped together, so the next attach is free
    // to choose another pair and another standard.
    m_PairIndex = -1;
    ClearAncCaches();
    m_Props.Invalidate();
    m_VidStd = KvVideoStandard();
    return KVAPI_OK;
}

// Ensures m_ChannelDevice exists and belongs to the requested board. The channel device is created
// once and is a different object from the Device passed in, so later calls compare serial numbers,
// not pointers.
KVAPI_RESULT FrameBufImpl::AcquireDevice(Device* device)
{
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    if (m_Matrix != nullptr && !m_Matrix->IsDeviceAttached(device))
        return KVAPI_E_DEVICE;
    if (m_ChannelDevice != nullptr)
        return m_ChannelDevice->Serial() == device->Serial() ? KVAPI_OK : KVAPI_E_DEVICE;
    return device->CreateChannelDevice(&m_ChannelDevice, 0);
}

// Makes the port's configured standard agree with the one in use. The first port decides the
// standard, and a later port with another one is refused.
KVAPI_RESULT FrameBufImpl::CheckPortVideoStandard(Device* device, int port)
{
    if (device == nullptr)
        return KVAPI_E_DEVICE;
    int value = -1, standard = -1;
    if (const KVAPI_RESULT r = device->GetIoConfigSub(port - 1, IOCONFIG_IOSTD, &value, &standard);
        KvapiFailed(r))
        return r;
    const KvVideoStandard s{standard, 0};
    // With a matrix its standard takes precedence: if it has none yet, this port's standard is
    // offered to the matrix, otherwise the two must match before the local geometry is set.
    if (m_Matrix != nullptr) {
        if (m_Matrix->VideoStandard() == -1)
            return m_Matrix->SetVideoStandard(standard);
        if (m_Matrix->VideoStandard() != standard)
            return KVAPI_E_INVALID_VIDSTD;
        // Forcing skips the shortcut for an unchanged standard, so parser and geometry are rebuilt
        // even if the values are equal.
        return SetVideoStandard(&s, 1);
    }
    if (m_VidStd.m_VidStd != -1)
        return m_VidStd.m_VidStd == standard ? KVAPI_OK : KVAPI_E_INVALID_VIDSTD;
    return SetVideoStandard(&s, 1);
}

// Returns the zero-based position of the port among the matrix-capable ports only, or -1 if the
// port lacks that capability. If ports 1, 3 and 4 are capable, port 3 gives 1, because only port 1
// was counted before it, and port 2 gives -1.
int FrameBufImpl::GetMatrixPortIndex(Device* device, int port)
{
    if (device == nullptr)
        return -1;
    int counted = 0;
    for (int i = 0; i < device->PortCount(); i++) {
        const KvCaps caps = device->GetPortCaps(i);
        const bool counts = caps.Has(CAP_MATRIX) || caps.Has(CAP_MATRIX2);
        if (i + 1 == port && counts)
            return counted;
        counted += counts ? 1 : 0;
    }
    return -1;
}

// ---------------------------------------------------------------- configuration

KVAPI_RESULT FrameBufImpl::SetVideoStandard(const KvVideoStandard* standard, uint8_t force)
{
    if (standard == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_Started)
        return KVAPI_E_STARTED;
    // An unchanged standard and variant needs no rebuild unless the caller forces it.
    if (force == 0 && m_VidStd.m_VidStd != -1 && m_VidStd.m_VidStd == standard->m_VidStd
        && m_VidStd.m_Variant == standard->m_Variant)
        return KVAPI_OK;
    // A matrix that already has a standard accepts no other; -1 means it has not been fixed yet.
    if (m_Matrix != nullptr && m_Matrix->VideoStandard() != -1
        && m_Matrix->VideoStandard() != standard->m_VidStd)
        return KVAPI_E_INVALID_VIDSTD;
    // Init works on the live m_Props, so a rejected standard would leave it out of step with
    // m_VidStd. That is why the old standard is loaded again before the error is returned.
    if (!m_Props.Init(*standard)) {
        // The geometry of the former standard stays with its record.
        m_Props.Init(m_VidStd);
        return KVAPI_E_INVALID_VIDSTD;
    }
    // From here on the new standard is in force. The parser, the builders and the channel setup
    // all derive from it, which is why they follow the update of m_Props and m_VidStd.
    m_VidStd = *standard;
    m_PayloadIdMode = m_Props.IsSd() ? 0 : 2;
    m_Parser = AncParser::Create(*standard);
    if (!m_Parser)
        return KVAPI_E_OUT_OF_MEM;
    if (OutputAttached())
        if (const KVAPI_RESULT r = MakeBuilders(); KvapiFailed(r))
            return r;
    // Prepare is given the port, pair index and delay the channel already has, so only the
    // standard changes and the attachment stays the same.
    if (InputAttached())
        if (const KVAPI_RESULT r = m_Input->Prepare(m_ChannelDevice, m_Input->GetPort(),
                                                    m_PairIndex, -1, 0);
            KvapiFailed(r))
            return r;
    if (OutputAttached())
        if (const KVAPI_RESULT r =
                m_FirstOutput->Prepare(m_ChannelDevice, m_FirstOutput->GetPort(), m_PairIndex,
                                       m_FirstOutput->GetOutputDelay(), 0);
            KvapiFailed(r))
            return r;
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::SetIoConfig(int group, int value, int subValue, int64_t par1,
                                       int64_t par2)
{
    IoConfigRecord record{-1, group, value, subValue, par1, par2};
    return SetIoConfig(&record);
}

KVAPI_RESULT FrameBufImpl::Configure(const IoConfigRecord& record)
{
    // The pointer overload takes a non-const record, so a copy keeps the caller's record
    // untouched.
    IoConfigRecord copy = record;
    return SetIoConfig(&copy);
}

KVAPI_RESULT FrameBufImpl::SetIoConfig(IoConfigRecord* record)
{
    if (record == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!InputAttached() && !OutputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Started)
        return KVAPI_E_STARTED;
    // The direction was checked at attach time and decides which kind of channel exists, so it
    // cannot be changed while attached.
    if (record->m_Group == IOCONFIG_IODIR)
        return KVAPI_E_NOT_SUPPORTED;
    if (InputAttached()) {
        // The genlock group concerns outputs: it is never sent to the input, and with only an
        // input attached it is refused. Other groups go to the input first and stop there if it
        // fails, before an output has been touched.
        if (record->m_Group == kFbGroupGenlocked) {
            if (!OutputAttached())
                return KVAPI_E_NOT_SUPPORTED;
        } else if (const KVAPI_RESULT r = m_Input->SetIoConfig(*record); KvapiFailed(r)) {
            return r;
        }
    }
    if (OutputAttached())
        for (auto& [port, channel] : m_Outputs)
            if (const KVAPI_RESULT r = channel->SetIoConfig(*record); KvapiFailed(r))
                return r;
    // The channels have received the record by now. A new I/O standard must also change the
    // geometry kept here, with m_SubValue as the standard and variant 0.
    if (record->m_Group == IOCONFIG_IOSTD) {
        const KvVideoStandard s{record->m_SubValue, 0};
        return SetVideoStandard(&s, 0);
    }
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::SetDataCallback(KvFrameBufDataCallback callback, void* context)
{
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Started)
        return KVAPI_E_STARTED;
    // Data callbacks exist only on the USB channel, so a PCIe input gives a null cast and a
    // not-supported result.
    auto* usb = dynamic_cast<HdChannelUsb*>(m_Input.get());
    if (usb == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return usb->SetDataCallback(callback, context);
}

// ---------------------------------------------------------------- frame engine

KVAPI_RESULT FrameBufImpl::Start(bool start, int64_t startFrame, int wordA, int wordB,
                                 int flagC)
{
    if (start && m_Started)
        return KVAPI_E_STARTED;
    if (!m_Input && m_FirstOutput == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    // Every channel is told to stop even if an earlier one fails, and the first failure is the
    // code returned. If the input fails and an output succeeds, the input's error is kept.
    if (!start) {
        KVAPI_RESULT first = KVAPI_OK;
        if (m_Input)
            first = m_Input->Stop();
        for (auto& [port, channel] : m_Outputs) {
            const KVAPI_RESULT r = channel->Stop();
            first = KvapiFailed(first) ? first : r;
        }
        // m_Started is left as it was after a failed stop, so the caller can ask again and Detach
        // keeps refusing in the meantime.
        if (KvapiFailed(first))
            return first;
        m_Started = false;
        // Cached ancillary data belongs to the finished run. The caches of a PCIe input are
        // emptied and the same number allocated again; a USB input just forgets its last loaded
        // frame. With outputs only, neither branch runs.
        if (m_Input && !InputIsUsb()) {
            const int n = ClearAncCaches();
            AllocAncCaches(n);
        } else if (m_Input) {
            m_LastLoaded = -1;
        }
        return KVAPI_OK;
    }
    KvFrameBufInfo info;
    GetBufferInfo(info);
    // All outputs are checked before any channel is started, so a bad configuration is found while
    // nothing is running.
    for (auto& [port, channel] : m_Outputs) {
        // The delay may exceed the buffer's frame count by at most 3: with 8 frames, delay 11
        // passes and delay 12 is refused.
        if (info.m_NumFrames + 3 < channel->GetOutputDelay())
            return KVAPI_E_INTERNAL;
        // A port that can run at fractional rates must already be set to the kind of rate the
        // standard needs. The setting is only compared here, not changed.
        if (channel->GetPortCaps().Has(CAP_FRACMODE)) {
            int value = -1;
            if (const KVAPI_RESULT r =
                    m_ChannelDevice->GetIoConfigValue(port - 1, kFbGroupFracMode, &value);
                KvapiFailed(r))
                return r;
            const int want = m_Props.IsFractionalRate() ? IOCONFIG_TRUE : IOCONFIG_FALSE;
            if (value != want)
                return KVAPI_E_CONFIG;
        }
    }
    // A start frame of -1 is passed on as 0; any other value is moved by 3 frames, so 100 becomes
    // 103.
    if (m_Input)
        if (const KVAPI_RESULT r =
                m_Input->Start(startFrame == -1 ? 0 : startFrame + 3, 1, 0, 0, 0, 0, 0);
            KvapiFailed(r))
            return r;
    for (auto& [port, channel] : m_Outputs) {
        // Each output is scheduled earlier than the input by its own delay. For start frame 100
        // and delay 5 the input gets 103 and this output 100 - 5 + 3 = 98.
        const int64_t at = startFrame == -1 ? 0 : startFrame - channel->GetOutputDelay() + 3;
        if (const KVAPI_RESULT r = channel->Start(at, 1, 0, 0, wordA, wordB, uint8_t(flagC));
            KvapiFailed(r))
            return r;
    }
    // Set only after every channel has started, since transfers and GetFrameRange rely on it.
    m_Started = true;
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::ResyncInput()
{
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    m_Input->Resync();
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::ResyncOutput(int port)
{
    if (!OutputAttached())
        return KVAPI_E_NOT_ATTACHED;
    const auto it = m_Outputs.find(port);
    if (it == m_Outputs.end())
        return KVAPI_E_NO_SUCH_OUTPUT;
    it->second->Resync();
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::GetMinDelay(int* delay)
{
    if (!InputAttached() || !OutputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (delay == nullptr)
        return KVAPI_E_INVALID_ARG;
    // kNoDelay is the starting value for the minimum, so every real delay is expected to lie below
    // it. Outputs with delays 8, 4 and 6 give 4.
    int least = kNoDelay;
    for (auto& [port, channel] : m_Outputs)
        if (channel->GetOutputDelay() < least)
            least = channel->GetOutputDelay();
    *delay = least;
    return KVAPI_OK;
}

// Unlike GetMinDelay this works without an input, and with no outputs it succeeds and returns
// kNoDelay, which the caller has to recognise.
KVAPI_RESULT FrameBufImpl::GetMinOutputDelay(int32_t* frames)
{
    if (frames == nullptr)
        return KVAPI_E_INVALID_ARG;
    int least = kNoDelay;
    for (auto& [port, channel] : m_Outputs)
        if (channel->GetOutputDelay() < least)
            least = channel->GetOutputDelay();
    *frames = least;
    return KVAPI_OK;
}

// ---------------------------------------------------------------- status

KVAPI_RESULT FrameBufImpl::ClearFlags(int mask)
{
    // Under a matrix the flags are not available through the single frame buffer. Otherwise an
    // output is preferred over an input, and clearing with nothing attached succeeds, whereas
    // GetFlags reports it as an error.
    if (m_Matrix != nullptr)
        return KVAPI_E_EMBEDDED;
    if (OutputAttached())
        return m_FirstOutput->ClearFlags(mask);
    if (InputAttached())
        return m_Input->ClearFlags(mask);
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::GetFlags(int* flags, int* latched)
{
    if (m_Matrix != nullptr)
        return KVAPI_E_EMBEDDED;
    if (OutputAttached())
        return m_FirstOutput->GetFlags(flags, latched);
    if (InputAttached())
        return m_Input->GetFlags(flags, latched);
    return KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT FrameBufImpl::DetectIoStd(int* value, int* subValue)
{
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (value == nullptr || subValue == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvVideoStandard detected;
    if (const KVAPI_RESULT r = m_Input->DetectVidStd(&detected); KvapiFailed(r))
        return r;
    // A local geometry object is used so that detection leaves the current m_Props alone.
    MxFramePropsSdi props;
    // No recognisable signal is a valid answer: both results become -1 and the call still
    // succeeds, so callers must look at the values and not only at the return code.
    if (detected.m_VidStd == -1 || !props.Init(detected)) {
        *value = -1;
        *subValue = -1;
        return KVAPI_OK;
    }
    *value = props.IsSd() ? IOCONFIG_SDI : props.Is3g() ? IOCONFIG_3GSDI : IOCONFIG_HDSDI;
    *subValue = detected.m_VidStd;
    return KVAPI_OK;
}

// The frame count comes from the input if there is one, else from the first output, else it is 0.
// Start relies on this when it limits the output delays.
KVAPI_RESULT FrameBufImpl::GetBufferInfo(KvFrameBufInfo& info)
{
    info = KvFrameBufInfo();
    info.m_VidStd = m_VidStd.m_VidStd;
    info.m_LinkStd = m_VidStd.m_Variant;
    info.m_NumFrames = m_Input ? m_Input->GetNumFrames()
                       : m_FirstOutput != nullptr ? m_FirstOutput->GetNumFrames()
                                                  : 0;
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::GetCurFrame(int64_t* frame)
{
    // The output's position wins when both sides are attached, the opposite of GetFrameRange,
    // which asks the input first.
    if (OutputAttached())
        return m_FirstOutput->GetCurFrame(frame);
    if (InputAttached())
        return m_Input->GetCurFrame(frame);
    return KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT FrameBufImpl::GetFrameInfo(int64_t frame, KvFrameBufFrameInfo& info)
{
    if (m_VidStd.m_VidStd == -1)
        return KVAPI_E_INVALID_VIDSTD;
    info = KvFrameBufFrameInfo();
    info.m_VidStd = m_VidStd.m_VidStd;
    info.m_LinkStd = m_VidStd.m_Variant;
    info.m_Frame = frame;
    // Only an input has reception state and a time stamp, so with outputs alone the frame is
    // reported as ready.
    if (!InputAttached()) {
        // No receive mode without an input.
        info.m_NotReady = 0;
        info.m_RxMode = 0;
        return KVAPI_OK;
    }
    int64_t second = 0;
    return m_Input->GetFrameInfo(frame, &info.m_NotReady, &info.m_RxMode, &info.m_Time, &second);
}

KVAPI_RESULT FrameBufImpl::GetStatistics(int count, KvStatistic* statistics)
{
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    auto* usb = dynamic_cast<HdChannelUsb*>(m_Input.get());
    if (usb == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // A count of zero or less succeeds before the pointer is looked at, so a null array is allowed
    // in that case.
    if (count <= 0)
        return KVAPI_OK;
    if (statistics == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Results are given per entry: an unknown id or a failed query marks that entry as not
    // supported, the loop goes on, and the call as a whole still succeeds. Callers must read
    // m_Result of each entry.
    for (int i = 0; i < count; i++) {
        KvStatistic& s = statistics[i];
        int64_t value = 0;
        if ((s.m_StatisticId == KVAPI_STAT_OVERFLOW_ERR_CNT
             || s.m_StatisticId == KVAPI_STAT_SYNTAX_ERR_CNT)
            && usb->GetStatistic(s.m_StatisticId, &value) == KVAPI_OK) {
            s.SetValue(int(value));
            s.m_Result = KVAPI_OK;
        } else {
            s.m_Result = KVAPI_E_NOT_SUPPORTED;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::SetRxMode(int mode, int64_t* switchFrame)
{
    if (!m_Input)
        return KVAPI_E_NOT_ATTACHED;
    // Bit 0x10000 is required and besides it only the low four bits may be set: 0x10003 passes,
    // 0x3 lacks the marker bit, and 0x10010 has a bit outside the mask.
    if ((mode & 0x10000) == 0 || (mode & ~0x1000F) != 0)
        return KVAPI_E_INVALID_ARG;
    return m_Input->SetRxMode(mode, switchFrame);
}

KVAPI_RESULT FrameBufImpl::GetFrameRange(int64_t* first, int64_t* last)
{
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    int64_t lo = -1, hi = -1;
    KVAPI_RESULT r;
    if (InputAttached())
        r = m_Input->GetFrameRange(&lo, &hi);
    else if (OutputAttached())
        r = m_FirstOutput->GetFrameRange(&lo, &hi);
    else
        return KVAPI_E_NOT_ATTACHED;
    // Both bounds start at -1, so a last frame still below zero means no frame is available yet
    // and is reported as a timeout.
    if (hi < 0)
        return KVAPI_E_TIMEOUT;
    // Early in a run the first frame can lie before frame 0; it is raised to 0 so that callers
    // never see a negative start with a successful result.
    if (r == KVAPI_OK && lo < 0)
        lo = 0;
    if (first != nullptr)
        *first = lo;
    if (last != nullptr)
        *last = hi;
    return r;
}

// ---------------------------------------------------------------- line regions

KVAPI_RESULT FrameBufImpl::ResolveStartLine(int* line, int numbering, int region, int fieldMask)
{
    // Numbering 1 takes the line as a frame line, numbering 2 as relative to a field. The region
    // test relies on kAllLines and kVideoLines being the ends of the region values.
    if ((numbering != 1 && numbering != 2) || region < kAllLines || region > kVideoLines)
        return KVAPI_E_INTERNAL;
    if (line == nullptr)
        return KVAPI_E_INVALID_ARG;
    const bool interlaced = m_Props.IsInterlaced();
    // A progressive frame has one field, so the field 2 bit is dropped and a mask of 3 acts like
    // 1.
    if (!interlaced)
        fieldMask &= 1;
    if (numbering == 2) {
        int f = 0;
        if (fieldMask & 1)
            f = 1;
        else if (interlaced && (fieldMask & 2))
            f = 2;
        else if (interlaced)
            return KVAPI_E_INTERNAL;
        else
            f = 1;
        *line += (region == kVideoLines ? m_Props.GetFirstVideoLine(f) : m_Props.GetFirstLine(f))
                 - 1;
    }
    const int l = *line;
    const bool f1 = (fieldMask & 1) != 0, f2 = (fieldMask & 2) != 0;
    int low = 1, high = m_Props.GetNumLines();
    // Each region narrows the permitted range. Video lines are taken from a single field, with
    // field 1 winning, while whole lines and HANC may span from the first line of field 1 to the
    // last line of field 2.
    if (region == kVideoLines) {
        if (f1)
            low = m_Props.GetFirstVideoLine(1), high = m_Props.GetLastVideoLine(1);
        else if (f2)
            low = m_Props.GetFirstVideoLine(2), high = m_Props.GetLastVideoLine(2);
    } else if (region == kAllLines || region == kHancLines) {
        if (f1 && f2)
            low = m_Props.GetFirstLine(1), high = m_Props.GetLastLine(2);
        else if (f1)
            low = m_Props.GetFirstLine(1), high = m_Props.GetLastLine(1);
        else if (f2)
            low = m_Props.GetFirstLine(2), high = m_Props.GetLastLine(2);
    } else {
        const int f = m_Props.GetFieldOfLine(l);
        if (f > 0 && (fieldMask & f) != 0) {
            const bool before = l >= m_Props.GetFirstLine(f) && l < m_Props.GetFirstVideoLine(f);
            const bool after = l > m_Props.GetLastVideoLine(f) && l <= m_Props.GetLastLine(f);
            return before || after ? KVAPI_OK : KVAPI_E_INVALID_LINE;
        }
    }
    // The test on high rejects every line while the geometry has no lines at all.
    if (high < 1 || l < low || l > high)
        return KVAPI_E_INVALID_LINE;
    return KVAPI_OK;
}

// Finds the last line the region allows and checks the count against it. The start must already be
// a frame line, so this runs after ResolveStartLine.
KVAPI_RESULT FrameBufImpl::ResolveNumLines(int startLine, int* count, int region, int fieldMask)
{
    if (region < kAllLines || region > kVideoLines)
        return KVAPI_E_INTERNAL;
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    const bool interlaced = m_Props.IsInterlaced();
    if (!interlaced)
        fieldMask &= 1;
    const bool f1 = (fieldMask & 1) != 0, f2 = (fieldMask & 2) != 0;
    int end = m_Props.GetNumLines();
    // The end of the blanking block of field f that holds the start line.
    const auto blankingEnd = [&](int f) {
        return startLine < m_Props.GetFirstVideoLine(f) ? m_Props.GetFirstVideoLine(f) - 1
                                                        : m_Props.GetLastLine(f);
    };
    if (region == kVideoLines) {
        if (f1)
            end = m_Props.GetLastVideoLine(1);
        else if (f2)
            end = m_Props.GetLastVideoLine(2);
    } else if (region == kAllLines || region == kHancLines) {
        if (f1 && (!f2 || !interlaced))
            end = m_Props.GetLastLine(1);
        else if (f2)
            end = m_Props.GetLastLine(2);
    } else {
        // With both fields selected, a start ahead of the video of field 1 is limited to that
        // block. Any later start is measured against field 2, and the field comparison further
        // down stops a range that would cross from one field into the other.
        if (f1 && !f2)
            end = blankingEnd(1);
        else if (f1 && f2)
            end = startLine < m_Props.GetFirstVideoLine(1) ? m_Props.GetFirstVideoLine(1) - 1
                                                           : blankingEnd(2);
        else if (f2)
            end = blankingEnd(2);
    }
    // A count of -1 means everything up to the end of the region: start 1100 with end 1125 gives
    // 26 lines. The caller's count is replaced, and the checks below then apply to the real
    // number.
    if (*count == -1)
        *count = end - startLine + 1;
    // A VANC range must begin and end in the same field.
    if (region == kVancLines
        && m_Props.GetFieldOfLine(startLine) != m_Props.GetFieldOfLine(startLine + *count - 1))
        return KVAPI_E_INVALID_LINE;
    // The last line is start + count - 1, so start 1100 with 26 lines ends exactly at 1125 and
    // passes, while 27 lines fail.
    if (*count <= 0 || startLine + *count - 1 > end)
        return KVAPI_E_INVALID_LINE;
    return KVAPI_OK;
}

// The start is resolved in place first, because the count is measured from the frame line and not
// from the number the caller gave. The three checks that follow work the same way for their
// regions.
KVAPI_RESULT FrameBufImpl::CheckHancLines(int* start, int* count, int numbering, int fieldMask)
{
    if (const KVAPI_RESULT r = ResolveStartLine(start, numbering, kHancLines, fieldMask);
        KvapiFailed(r))
        return r;
    return ResolveNumLines(*start, count, kHancLines, fieldMask);
}

KVAPI_RESULT FrameBufImpl::CheckVancLines(int* start, int* count, int numbering, int fieldMask)
{
    if (const KVAPI_RESULT r = ResolveStartLine(start, numbering, kVancLines, fieldMask);
        KvapiFailed(r))
        return r;
    return ResolveNumLines(*start, count, kVancLines, fieldMask);
}

KVAPI_RESULT FrameBufImpl::CheckVideoLines(int* start, int* count, int numbering, int fieldMask)
{
    if (const KVAPI_RESULT r = ResolveStartLine(start, numbering, kVideoLines, fieldMask);
        KvapiFailed(r))
        return r;
    return ResolveNumLines(*start, count, kVideoLines, fieldMask);
}

KVAPI_RESULT FrameBufImpl::CheckAllLines(int* start, int* count, int numbering, int fieldMask)
{
    if (const KVAPI_RESULT r = ResolveStartLine(start, numbering, kAllLines, fieldMask);
        KvapiFailed(r))
        return r;
    return ResolveNumLines(*start, count, kAllLines, fieldMask);
}

// ---------------------------------------------------------------- transfers

KVAPI_RESULT FrameBufImpl::CheckBufferAndFormat(const uint8_t* buffer, int format,
                                                const HdChannel& channel, bool formatFirst) const
{
    // Kept as a lambda because it can run before or after the buffer test. The flag decides only
    // which error is returned when both buffer and format are wrong.
    const auto checkFormat = [&]() -> KVAPI_RESULT {
        if (!FbIsFormat(format))
            return KVAPI_E_INVALID_FORMAT;
        // Format 256 depends on the port: without the matching capability it is refused although
        // FbIsFormat accepts it.
        if (format == 256 && !channel.GetPortCaps().Has(CAP_SDI10BNBO))
            return KVAPI_E_INVALID_FORMAT;
        return KVAPI_OK;
    };
    if (formatFirst)
        if (const KVAPI_RESULT r = checkFormat(); KvapiFailed(r))
            return r;
    if (!FbIsAligned(buffer))
        return KVAPI_E_INVALID_BUF;
    return formatFirst ? KVAPI_OK : checkFormat();
}

KVAPI_RESULT FrameBufImpl::ReadRaw(KvFrameBufTrParsRaw& pars)
{
    if (m_VidStd.m_VidStd == -1)
        return KVAPI_E_INVALID_VIDSTD;
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckBufferAndFormat(pars.m_Buffer, pars.m_DataFormat, *m_Input,
                                                    false);
        KvapiFailed(r))
        return r;
    if (pars.m_RawMode != 0)
        return KVAPI_E_INVALID_MODE;
    if (!FbStrideOk(pars.m_Stride))
        return KVAPI_E_INVALID_ARG;
    // Frame numbering with both fields selected, so the whole frame can be addressed. m_StartLine
    // and m_NumLines are updated in the caller's structure.
    if (const KVAPI_RESULT r = CheckAllLines(&pars.m_StartLine, &pars.m_NumLines, 1, 3);
        KvapiFailed(r))
        return r;
    return m_Input->ReadLines(pars, kFbCallerWord);
}

KVAPI_RESULT FrameBufImpl::WriteRaw(KvFrameBufTrParsRaw& pars)
{
    if (m_VidStd.m_VidStd == -1)
        return KVAPI_E_INVALID_VIDSTD;
    if (!OutputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r =
            CheckBufferAndFormat(pars.m_Buffer, pars.m_DataFormat, *m_FirstOutput, false);
        KvapiFailed(r))
        return r;
    if (pars.m_RawMode != 0)
        return KVAPI_E_INVALID_MODE;
    if (!FbStrideOk(pars.m_Stride))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CheckAllLines(&pars.m_StartLine, &pars.m_NumLines, 1, 3);
        KvapiFailed(r))
        return r;
    return m_FirstOutput->WriteLines(pars, kFbCallerWord);
}

KVAPI_RESULT FrameBufImpl::ReadVideo(KvFrameBufTrParsVideo& pars)
{
    // Video transfers need a running engine, unlike the raw, ancillary and section transfers,
    // which need only an attached channel.
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    if (!m_Input)
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckBufferAndFormat(pars.m_Buffer, pars.m_DataFormat, *m_Input,
                                                    false);
        KvapiFailed(r))
        return r;
    // The field number doubles as the field mask in the line check below: 1 and 2 are also the
    // bits for fields 1 and 2.
    if (pars.m_Field != 1 && pars.m_Field != 2)
        return KVAPI_E_INVALID_FIELD;
    if (pars.m_Scaling < 1 || pars.m_Scaling > 3
        || (pars.m_VideoOption != 0 && pars.m_VideoOption != 3 && pars.m_VideoOption != 4))
        return KVAPI_E_INVALID_MODE;
    if (!FbStrideOk(pars.m_Stride))
        return KVAPI_E_INVALID_ARG;
    // Lines are relative to the field here and are rewritten as frame lines in pars, so a caller
    // that reuses the structure has to set m_StartLine again.
    if (const KVAPI_RESULT r = CheckVideoLines(&pars.m_StartLine, &pars.m_NumLines, 2,
                                               pars.m_Field);
        KvapiFailed(r))
        return r;
    if (pars.m_Scaling != 1) {
        const int field = m_Props.IsInterlaced() ? pars.m_Field : 1;
        if (pars.m_StartLine != m_Props.GetFirstVideoLine(field)
            || pars.m_NumLines != m_Props.GetNumVideoLines(field))
            return KVAPI_E_INVALID_LINE;
    }
    return m_Input->ReadVideo(pars, kFbCallerWord);
}

KVAPI_RESULT FrameBufImpl::WriteVideo(KvFrameBufTrParsVideo& pars)
{
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    if (!OutputAttached())
        return KVAPI_E_NOT_ATTACHED;
    // The buffer is tested ahead of the field and the format, which fixes which error a caller
    // gets when several parameters are wrong.
    if (!FbIsAligned(pars.m_Buffer))
        return KVAPI_E_INVALID_BUF;
    if (pars.m_Field != 1 && pars.m_Field != 2)
        return KVAPI_E_INVALID_FIELD;
    if (const KVAPI_RESULT r =
            CheckBufferAndFormat(pars.m_Buffer, pars.m_DataFormat, *m_FirstOutput, true);
        KvapiFailed(r))
        return r;
    if (!FbStrideOk(pars.m_Stride))
        return KVAPI_E_INVALID_ARG;
    // Writing supports no scaling, so only the value 1 is accepted, while ReadVideo takes 1 to 3.
    if ((pars.m_VideoOption != 0 && pars.m_VideoOption != 3 && pars.m_VideoOption != 4)
        || pars.m_Scaling != 1)
        return KVAPI_E_INVALID_MODE;
    if (const KVAPI_RESULT r = CheckVideoLines(&pars.m_StartLine, &pars.m_NumLines, 2,
                                               pars.m_Field);
        KvapiFailed(r))
        return r;
    return m_FirstOutput->WriteVideo(pars, kFbCallerWord);
}

KVAPI_RESULT FrameBufImpl::ReadAnc(KvFrameBufTrParsAnc& pars)
{
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r = CheckBufferAndFormat(pars.m_Buffer, pars.m_DataFormat, *m_Input,
                                                    false);
        KvapiFailed(r))
        return r;
    // Value 2 selects horizontal and 4 vertical ancillary data; the choice also decides which line
    // check applies.
    if (pars.m_AncArea != 2 && pars.m_AncArea != 4)
        return KVAPI_E_INVALID_ANC;
    // The count -1 is allowed for HANC only. A VANC transfer has to name its number of lines.
    if (pars.m_NumLines == -1 && pars.m_AncArea == 4)
        return KVAPI_E_INVALID_LINE;
    const KVAPI_RESULT lines = pars.m_AncArea == 2
                                   ? CheckHancLines(&pars.m_StartLine, &pars.m_NumLines, 1, 3)
                                   : CheckVancLines(&pars.m_StartLine, &pars.m_NumLines, 1, 3);
    if (KvapiFailed(lines))
        return lines;
    // The channel works on an extended copy made after the line check, so it holds the resolved
    // lines. The size goes back to the caller only on KVAPI_OK; any other result leaves it
    // unchanged.
    KvFrameBufTrParsAnc2 copy(pars);
    const KVAPI_RESULT r = m_Input->ReadAncArea(copy, kFbCallerWord);
    if (r == KVAPI_OK)
        pars.m_BufSize = copy.m_BufSize;
    return r;
}

KVAPI_RESULT FrameBufImpl::WriteAnc(KvFrameBufTrParsAnc& pars)
{
    if (!OutputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r =
            CheckBufferAndFormat(pars.m_Buffer, pars.m_DataFormat, *m_FirstOutput, false);
        KvapiFailed(r))
        return r;
    if (pars.m_AncArea != 2 && pars.m_AncArea != 4)
        return KVAPI_E_INVALID_ANC;
    if (pars.m_NumLines == -1 && pars.m_AncArea == 4)
        return KVAPI_E_INVALID_LINE;
    const KVAPI_RESULT lines = pars.m_AncArea == 2
                                   ? CheckHancLines(&pars.m_StartLine, &pars.m_NumLines, 1, 3)
                                   : CheckVancLines(&pars.m_StartLine, &pars.m_NumLines, 1, 3);
    if (KvapiFailed(lines))
        return lines;
    // The copy is made after the lines are resolved and is not read back, so m_BufSize in pars
    // stays as the caller set it.
    KvFrameBufTrParsAnc2 copy(pars);
    return m_FirstOutput->WriteAncArea(copy, kFbCallerWord);
}

KVAPI_RESULT FrameBufImpl::ReadSect(KvFrameBufTrParsSect* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    // In this structure m_Format holds three different things: index 0 is the start line, 1 the
    // line count and 2 the data format.
    if (const KVAPI_RESULT r = CheckBufferAndFormat(pars->m_Buffer, pars->m_Format[2], *m_Input,
                                                    false);
        KvapiFailed(r))
        return r;
    // The cast rejects negative values with the same comparison, since -1 becomes the largest
    // unsigned number. Modes 0 to 3 remain.
    if (static_cast<unsigned>(pars->m_Value) > 3)
        return KVAPI_E_INVALID_TRANSMODE;
    if (const KVAPI_RESULT r = CheckAllLines(&pars->m_Format[0], &pars->m_Format[1], 1, 3);
        KvapiFailed(r))
        return r;
    return m_Input->ReadByMode(*pars, kFbCallerWord);
}

KVAPI_RESULT FrameBufImpl::WriteSect(KvFrameBufTrParsSect* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_VidStd.m_VidStd == -1)
        return KVAPI_E_INVALID_VIDSTD;
    if (!OutputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (const KVAPI_RESULT r =
            CheckBufferAndFormat(pars->m_Buffer, pars->m_Format[2], *m_FirstOutput, false);
        KvapiFailed(r))
        return r;
    if (static_cast<unsigned>(pars->m_Value) > 3)
        return KVAPI_E_INVALID_TRANSMODE;
    if (const KVAPI_RESULT r = CheckAllLines(&pars->m_Format[0], &pars->m_Format[1], 1, 3);
        KvapiFailed(r))
        return r;
    return m_FirstOutput->WriteByMode(*pars, kFbCallerWord);
}

// ---------------------------------------------------------------- argument forms

KVAPI_RESULT FrameBufImpl::ReadAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                   int startLine, int numLines, int ancArea, bool modeFlag)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The second argument is 0 unless modeFlag is set; then it is 1 for area 2 and 3 for any other
    // area. The area itself is checked later, in the structure form.
    KvFrameBufTrParsAnc pars(ancArea, modeFlag ? (ancArea == 2 ? 1 : 3) : 0);
    pars.Init(frame, buffer, *size, dataFormat, startLine, numLines);
    const KVAPI_RESULT r = ReadAnc(pars);
    *size = pars.m_BufSize;
    return r;
}

KVAPI_RESULT FrameBufImpl::WriteAnc(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                    int startLine, int numLines, int ancArea, bool modeFlag)
{
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFrameBufTrParsAnc pars(ancArea, modeFlag ? (ancArea == 2 ? 1 : 3) : 0);
    pars.Init(frame, buffer, *size, dataFormat, startLine, numLines);
    const KVAPI_RESULT r = WriteAnc(pars);
    *size = pars.m_BufSize;
    return r;
}

KVAPI_RESULT FrameBufImpl::ReadRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                   int startLine, int* numLines)
{
    // Size and line count are both input and output, so neither may be null. They are written back
    // whatever the result, and a count of -1 comes back as the real number of lines once the line
    // check has run.
    if (size == nullptr || numLines == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFrameBufTrParsRaw pars(0, -1);
    pars.Init(frame, buffer, *size, dataFormat, startLine, *numLines);
    const KVAPI_RESULT r = ReadRaw(pars);
    *size = pars.m_BufSize;
    *numLines = pars.m_NumLines;
    return r;
}

KVAPI_RESULT FrameBufImpl::WriteRaw(int64_t frame, uint8_t* buffer, int* size, int dataFormat,
                                    int startLine, int* numLines)
{
    if (size == nullptr || numLines == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFrameBufTrParsRaw pars(0, -1);
    pars.Init(frame, buffer, *size, dataFormat, startLine, *numLines);
    const KVAPI_RESULT r = WriteRaw(pars);
    *size = pars.m_BufSize;
    *numLines = pars.m_NumLines;
    return r;
}

KVAPI_RESULT FrameBufImpl::ReadVideo(int64_t frame, uint8_t* buffer, int* size, int field,
                                     int scaling, int dataFormat, int startLine, int* numLines)
{
    if (size == nullptr || numLines == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The field and scaling values are passed on unchecked, because the structure form validates
    // them.
    KvFrameBufTrParsVideo pars(field, scaling, -1, 0);
    pars.Init(frame, buffer, *size, dataFormat, startLine, *numLines);
    const KVAPI_RESULT r = ReadVideo(pars);
    *size = pars.m_BufSize;
    *numLines = pars.m_NumLines;
    return r;
}

KVAPI_RESULT FrameBufImpl::WriteVideo(int64_t frame, uint8_t* buffer, int* size, int field,
                                      int dataFormat, int startLine, int* numLines)
{
    if (size == nullptr || numLines == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Scaling is fixed at 1, the only value the structure form of WriteVideo accepts.
    KvFrameBufTrParsVideo pars(field, 1, -1, 0);
    pars.Init(frame, buffer, *size, dataFormat, startLine, *numLines);
    const KVAPI_RESULT r = WriteVideo(pars);
    *size = pars.m_BufSize;
    *numLines = pars.m_NumLines;
    return r;
}

} // namespace Kvapi
