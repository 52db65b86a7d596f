/*
 * Sets up SDI frames whose picture, audio and ancillary buffers are taken from the frame's own
 * memory, and serves the packet and raw line calls on them. SetupFrames resolves the row
 * configurations, then SetupData attaches common, decode and encode data in that order. The order
 * matters: the encode data takes references to decode buffers, and both sides put raw line records
 * into the common data. The packet calls check configuration and arguments, then work on the
 * common data's table for the chosen link. Reset empties a frame for its next use but keeps its
 * buffers and their layout.
 */
#include "Matrix/MxFrameMemless.h"

#include <algorithm>

#include "KvMxAncPacket.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"

namespace Kvapi {

namespace {

// The two spaces are separate bits, so GetAncPackets can ask for both with 2 | 4 = 6.
constexpr int kMemlessAncHanc = 2;
constexpr int kMemlessAncVanc = 4;

// Takes exactly one space; the combined mask 6 that GetAncPackets accepts fails here.
bool MemlessAncSpaceOk(int space)
{
    return space == kMemlessAncHanc || space == kMemlessAncVanc;
}

// The cleared records a reset copies in (cheaper than building each anew per frame).
constexpr KvMxVidIndex kMemlessNoVidIndex{};
constexpr KvMxVitc kMemlessNoVitc{};
constexpr KvMxWss kMemlessNoWss{};
constexpr KvMxLine21 kMemlessNoLine21{};

} // namespace

MxFrame::MxFrame(IMxFrameCollection* owner, int32_t rowIndex, const MxVidStdPropsSdi& props)
    : IMxFrame(owner, rowIndex, props)
{
}

MxFrame::MxFrame(IMxFrameCollection* owner, int32_t rowIndex, const KvVideoStandard& standard,
                 int32_t linkStd)
    : IMxFrame(owner, rowIndex, standard, linkStd)
{
}

// The downcast is unchecked, so the configuration held by the frame must be an MxRowConfig. A null
// pointer stays null, and SetupFrames tests for that.
const MxRowConfig* MxFrame::GetRowConfig() const
{
    return static_cast<const MxRowConfig*>(m_pRowConfig);
}

// Checks a single stream, not a mask. SD has no separate streams and takes -1 alone; level B takes
// one of the bits 1, 2, 4 and 8; the rest take 1 or 2. A combination such as 3 is refused, and so
// is -1 outside SD.
KVAPI_RESULT MxFrame::CheckStream(int stream) const
{
    const MxFramePropsSdi& fp = m_Props.GetFrameProps();
    if (fp.IsSd())
        return stream == -1 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
    if (fp.Is3gLevelB())
        return stream == 1 || stream == 2 || stream == 4 || stream == 8 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
    return stream == 1 || stream == 2 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
}

// One known bit is enough here. Without level B the mask 0x5 passes through its bit 0x1, while 0x4
// alone fails. -1 passes for any standard and is the one value SD accepts.
KVAPI_RESULT MxFrame::CheckStreamMask(int mask) const
{
    if (mask == -1)
        return KVAPI_OK;
    const MxFramePropsSdi& fp = m_Props.GetFrameProps();
    if (fp.IsSd())
        return KVAPI_E_INVALID_STREAM;
    const int bits = fp.Is3gLevelB() ? 0xF : 0x3;
    return (mask & bits) != 0 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
}

// The checks run from configuration to arguments, so the first one that fails decides the returned
// code. The configuration test matches the condition under which CommonData::Setup allocates the
// packet memory.
KVAPI_RESULT MxFrame::AddAncPacket(KvMxAncPacket& packet, int ancSpace, int stream, int link)
{
    const KvMxRowConfig* c = m_pRowConfig;
    if (c == nullptr || !c->m_Aux.m_Enable || c->m_Aux.m_Anc.m_Mode != 0)
        return KVAPI_E_CONFIG;
    if (!MemlessAncSpaceOk(ancSpace))
        return KVAPI_E_INVALID_ANC;
    if (packet.m_Line < 1 || packet.m_Line > NumLines())
        return KVAPI_E_INVALID_LINE;
    // The data count of an ancillary packet is an 8-bit value, so a packet cannot carry more than
    // 255 data words.
    if (packet.m_NumWords > 255)
        return KVAPI_E_INVALID_SIZE;
    if (KvapiFailed(CheckStream(stream)))
        return KVAPI_E_INVALID_STREAM;
    const int subImages = m_Props.GetNumSubImages();
    int toc = link;
    // -1 means link 0 only while there is one sub-image. With four of them the caller has to name
    // 0 to 3, so that a packet does not land on a link nobody chose.
    if (link == -1 && subImages == 1)
        toc = 0;
    else if (link < 0 || link >= subImages)
        return KVAPI_E_INVALID_LINK;
    // A frame of a disabled row has no packet store.
    if (m_pCommonData == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The packet memory lies in the common data and is sized for the sub-images together, so it is
    // handed to the link's table along with the packet.
    return m_pCommonData->m_AncToc[toc].AddPacket(packet, ancSpace, stream, *m_pCommonData);
}

// Turns the line arguments into an inclusive range and lets MarkPackets apply the mode to the
// matching packets. A DID must be given, unlike in GetAncPackets, where -1 passes; the SDID may be
// -1 in both.
KVAPI_RESULT MxFrame::DeleteAncPackets(int did, int sdid, int firstLine, int numLines, int ancSpace,
                                       int stream, int mode, int link)
{
    const KvMxRowConfig* c = m_pRowConfig;
    // Stricter than AddAncPacket: the row must also have m_DecodeAll or m_Anc.m_Enable set.
    if (c == nullptr || !c->m_Aux.m_Enable || (!c->m_Aux.m_DecodeAll && !c->m_Aux.m_Anc.m_Enable)
        || c->m_Aux.m_Anc.m_Mode != 0)
        return KVAPI_E_CONFIG;
    if (did < 0 || did > 255 || sdid < -1 || sdid > 255)
        return KVAPI_E_INVALID_ARG;
    if (!MemlessAncSpaceOk(ancSpace))
        return KVAPI_E_INVALID_ANC;
    if (KvapiFailed(CheckStream(stream)))
        return KVAPI_E_INVALID_STREAM;
    if (mode != 1 && mode != 2)
        return KVAPI_E_INVALID_MODE;
    const int lines = NumLines();
    if (firstLine < 1 || firstLine > lines)
        return KVAPI_E_INVALID_LINE;
    int lastLine = lines;
    if (numLines != -1) {
        if (numLines < 1 || int64_t(firstLine) + numLines - 1 > lines)
            return KVAPI_E_INVALID_LINE;
        lastLine = firstLine + numLines - 1;
    }
    // Here -1 means link 0 for any number of sub-images, unlike in AddAncPacket.
    const int toc = link == -1 ? 0 : link;
    if (toc < 0 || toc >= m_Props.GetNumSubImages())
        return KVAPI_E_INVALID_LINK;
    if (m_pCommonData == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    m_pCommonData->m_AncToc[toc].MarkPackets(did, sdid, firstLine, lastLine, ancSpace, stream, mode);
    return KVAPI_OK;
}

// On entry count is the room in the array, on success it is the number of packets. Horizontal
// packets come first and vertical ones follow them. m_Anc.m_Mode plays no part, so reading is
// possible where adding and deleting are refused.
KVAPI_RESULT MxFrame::GetAncPackets(int did, int sdid, KvMxAncPacket* packets, int32_t& count,
                                    int ancSpaceMask, int stream, int link, int firstLine,
                                    int numLines)
{
    const KvMxRowConfig* c = m_pRowConfig;
    if (c == nullptr || !c->m_Aux.m_Enable || (!c->m_Aux.m_DecodeAll && !c->m_Aux.m_Anc.m_Enable))
        return KVAPI_E_CONFIG;
    if (did < -1 || did > 255 || sdid < -1 || sdid > 255)
        return KVAPI_E_INVALID_ARG;
    // A mask of 0 passes this test; neither search then runs and the call succeeds with a count of
    // 0.
    if ((ancSpaceMask & ~(kMemlessAncHanc | kMemlessAncVanc)) != 0)
        return KVAPI_E_INVALID_ANC;
    const int lines = NumLines();
    int first = 1;
    int last = lines;
    // numLines counts only together with an explicit firstLine. With firstLine -1 the whole frame
    // is searched whatever numLines says; with numLines -1 the range runs from firstLine to the
    // last line.
    if (firstLine != -1) {
        if (firstLine < 1 || firstLine > lines)
            return KVAPI_E_INVALID_LINE;
        if (numLines != -1 && int64_t(firstLine) + numLines - 1 > lines)
            return KVAPI_E_INVALID_LINE;
        first = firstLine;
        if (numLines != -1)
            last = firstLine + numLines - 1;
    }
    if (KvapiFailed(CheckStreamMask(stream)))
        return KVAPI_E_INVALID_STREAM;
    const int toc = link == -1 ? 0 : link;
    if (toc < 0 || toc >= m_Props.GetNumSubImages())
        return KVAPI_E_INVALID_LINK;
    if (m_pCommonData == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    const MxAncToc& t = m_pCommonData->m_AncToc[toc];

    int capacity = count;
    // Cleared before the searches, so a KVAPI_E_BUF_TOO_SMALL leaves count at what was finished by
    // then: 0 if the horizontal search failed, the horizontal number if the vertical one did.
    count = 0;
    if ((ancSpaceMask & kMemlessAncHanc) != 0) {
        int n = capacity;
        if (t.GetPackets(did, sdid, packets, n, kMemlessAncHanc, stream, first, last)
            == KVAPI_E_BUF_TOO_SMALL)
            return KVAPI_E_BUF_TOO_SMALL;
        // With room for 10 and 4 horizontal matches, the vertical search below writes from packets
        // + 4 and has room for 6.
        count = n;
        capacity -= n;
    }
    if ((ancSpaceMask & kMemlessAncVanc) != 0) {
        if (packets != nullptr) {
            // Matches beyond the room of a given array are refused, also when the
            // horizontal packets took all of it.
            int n = std::max(capacity, 0);
            if (t.GetPackets(did, sdid, packets + count, n, kMemlessAncVanc, stream, first, last)
                == KVAPI_E_BUF_TOO_SMALL)
                return KVAPI_E_BUF_TOO_SMALL;
            count += n;
        } else {
            // Without an array the null pointer is passed as it is, since adding an offset to it
            // is not valid, and the number found is added to the horizontal one.
            int n = 0;
            t.GetPackets(did, sdid, nullptr, n, kMemlessAncVanc, stream, first, last);
            count += n;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxFrame::MarkRawVbiLines(const std::vector<int>& lines)
{
    return MarkRawVbiLinesOfMap(lines);
}

KVAPI_RESULT MxFrame::GetRawVbiLines(std::vector<MxAncLineInfo*>& out)
{
    // A static list gives the conditional below two lvalues to choose from, so the configured
    // lines are passed by reference and not copied.
    static const std::vector<int> kMemlessNoLines;
    return GetRawVbiLinesOfMap(m_pRowConfig != nullptr ? m_pRowConfig->m_Aux.m_RawVbi.m_Lines
                                                       : kMemlessNoLines,
                               out);
}

KVAPI_RESULT MxFrame::GetRawVbiLines(const std::vector<int>& lines, std::vector<MxAncLineInfo*>& out)
{
    return GetRawVbiLinesOfMap(lines, out);
}

// Position in the audio cadence, counted from 1 and derived from the frame number alone. With a
// cadence of five entries, frame 7 gives 7 % 5 + 1 = 3, and frame -7 gives 3 as well. A cadence of
// one entry or none gives 1.
int MxFrame::GetAudioCadencePos()
{
    const auto& cadence = m_Props.GetFrameProps().GetAudioCadence();
    if (cadence.size() <= 1)
        return 1;
    // Negated as an unsigned value, because the lowest signed number has no positive counterpart
    // and negating it directly would overflow.
    const uint64_t magnitude = m_FrameNumber < 0 ? uint64_t(0) - uint64_t(m_FrameNumber)
                                                 : uint64_t(m_FrameNumber);
    return int(magnitude % cadence.size()) + 1;
}

// The times are only marked invalid and keep their old values, so readers must test m_Valid first.
// The frame number is left alone, yet the common data derives its audio counts from it, so a new
// number has to be in place before this call.
void MxFrame::Reset()
{
    // Only the common data keeps per-frame state; the decode and encode data have none.
    if (m_pCommonData != nullptr)
        m_pCommonData->Reset();
    SetStatusWithData(m_Status);
    m_QueueTime1 = m_QueueTime2 = m_QueueTime3 = 0;
    m_HasQueueTimes = false;
    m_Inserted = false;
    m_CallbackMark = false;
    m_PresentationTime.m_Valid = false;
    m_InputTime.m_Valid = false;
    m_VidIndex1 = kMemlessNoVidIndex;
    m_VidIndex2 = kMemlessNoVidIndex;
    m_Vitc1 = kMemlessNoVitc;
    m_Vitc2 = kMemlessNoVitc;
    m_Wss1 = kMemlessNoWss;
    m_Wss2 = kMemlessNoWss;
    m_Line21_1 = kMemlessNoLine21;
    m_Line21_2 = kMemlessNoLine21;
    m_UserData.clear();
    m_UserFlag = false;
    m_RawType = m_pRowConfig != nullptr ? m_pRowConfig->m_Raw.m_Type : 0;
}

// 54 MHz is 54 ticks per 1000 ns: 1 ms, or 1,000,000 ns, becomes 54,000 ticks. Multiplying before
// dividing limits the loss to a fraction of a tick.
int64_t MxFrame::To54MHzTicks(const SecNsTime& t)
{
    return int64_t(t.ToNs() * 54u) / 1000;
}

void MxFrame::SetInputTime(const SecNsTime& t)
{
    m_InputTime.m_Time = t;
    m_InputTime.m_Ticks = To54MHzTicks(t);
    m_InputTime.m_Valid = true;
}

void MxFrame::SetPresentationTime(const SecNsTime& t)
{
    m_PresentationTime.m_Time = t;
    m_PresentationTime.m_Ticks = To54MHzTicks(t);
    m_PresentationTime.m_Valid = true;
}

// Needs a row configuration, which SetupFrames makes sure of. Each object is attached before its
// Setup runs, because the setup steps find the others through the frame: the raw line map uses
// m_pCommonData and the encode side reads m_pDecData. On failure the objects made so far stay
// attached.
KVAPI_RESULT MxFrame::SetupData()
{
    m_InputTime.m_Valid = false;
    m_PresentationTime.m_Valid = false;
    const KvMxRowConfig& config = *m_pRowConfig;
    auto* common = new CommonData(this);
    AddFrameData(common);
    KVAPI_RESULT r = common->Setup(*this);
    if (KvapiFailed(r))
        return r;
    auto* dec = new DecData(this);
    AddFrameData(dec);
    r = dec->Setup(*this, config);
    if (KvapiFailed(r))
        return r;
    auto* enc = new EncData(this);
    AddFrameData(enc);
    return enc->Setup(*this, config);
}

// The frames succeed or fail together: building stops at the first error, and then none is marked
// as built, not even those already finished. Frames without an enabled row build nothing but get
// the same mark as the rest.
KVAPI_RESULT MxFrame::SetupFrames(const std::vector<MxFrame*>& frames)
{
    for (MxFrame* f : frames) {
        // Resolve changes the configuration in place, hence the cast. Frames may point to the same
        // configuration, and the IsResolved test keeps it from being resolved twice. This pass
        // covers disabled rows too and ends before any buffer is built.
        auto* config = const_cast<MxRowConfig*>(f->GetRowConfig());
        if (config != nullptr && !config->IsResolved())
            config->Resolve(f->m_Props);
    }
    KVAPI_RESULT result = KVAPI_OK;
    for (MxFrame* f : frames) {
        if (f->m_pRowConfig == nullptr || !f->m_pRowConfig->m_Enable)
            continue;
        result = f->SetupData();
        if (KvapiFailed(result))
            break;
    }
    const bool ok = !KvapiFailed(result);
    for (MxFrame* f : frames)
        f->m_DataBuilt = ok;
    return result;
}

// ---------------------------------------------------------------- common data

KVAPI_RESULT MxFrame::CommonData::Setup(MxFrame& frame)
{
    m_pFrame = &frame;
    const KvMxRowConfig& config = *frame.m_pRowConfig;
    const MxFramePropsSdi& fp = frame.m_Props.GetFrameProps();
    const int subImages = frame.m_Props.GetNumSubImages();
    // The channel index runs on across the sub-images: 16 channels on each of 4 sub-images give
    // the indices 0 to 63.
    const int n = fp.GetNumAudioChannels() * subImages;
    frame.m_Audio.m_Channels.Clear();
    // The list gets its final size before the loop, because each audio buffer is given the address
    // of its element. Resizing it later could move the elements and leave those pointers dangling.
    frame.m_Audio.m_Channels.Resize(size_t(std::max(n, 0)));
    for (int i = 0; i < n; i++) {
        KvMxAudioChannelConfig settings;
        settings.m_Index = 0;
        // Disabled together with m_Mode 1 is the combination that fails the allocation test below,
        // so without audio a channel gets a buffer object but no sample memory.
        settings.m_Enable = false;
        settings.m_Flag2 = false;
        settings.m_Mode = 1;
        settings.m_Format = 0;
        if (config.m_Audio.m_Enable) {
            // An entry with the channel's index replaces the default as a whole, not field by
            // field; if an index occurs twice, the last entry wins. A channel left on the default
            // keeps the default's m_Index, so Configure is given i separately.
            settings = config.m_Audio.m_Default;
            for (const KvMxAudioChannelConfig& ch : config.m_Audio.m_Channels)
                if (ch.m_Index == i)
                    settings = ch;
        }
        // The mode word each reset gives the channel: 1 without audio.
        m_ChannelModes.push_back(config.m_Audio.m_Enable ? settings.m_Format : 1);
        auto* buf = new MxDataBufAudio(&frame.m_Audio.m_Channels[size_t(i)]);
        m_AudioBufs.push_back(buf);
        KVAPI_RESULT r = buf->Configure(i, settings, fp);
        if (KvapiFailed(r))
            return r;
        if (settings.m_Enable || settings.m_Mode == 0) {
            // A channel that is to carry samples needs its memory.
            r = buf->AllocFromFrame(frame);
            if (KvapiFailed(r))
                return r;
        }
    }
    frame.m_Audio.m_Services.Clear();
    frame.m_Audio.m_Services.Resize(size_t(std::max(n, 0)));
    for (KvMxAudioService& s : frame.m_Audio.m_Services) {
        s.m_Complete = false;
        s.m_Type = 0;
    }
    m_pAncMemory = nullptr;
    m_AncMemorySize = 0;
    m_AncWritePos = 0;
    if (config.m_Aux.m_Enable && config.m_Aux.m_Anc.m_Mode == 0) {
        // Counts 16-bit words: the horizontal blanking of all lines plus the active width of the
        // vertical blanking lines, per sub-image. For example, 1125 lines of 560 symbols and 45
        // lines of 3840 give 630,000 + 172,800 = 802,800 words.
        const int64_t words = (int64_t(fp.GetNumLines()) * fp.GetNumSymsHanc(false)
                               + int64_t(fp.GetNumVbiLines(3)) * fp.GetNumSymsVideo())
                              * subImages;
        // Allocate takes a 32-bit byte count and a word has two bytes, so the limit for words is
        // half of INT32_MAX.
        void* block = words > 0 && words <= INT32_MAX / 2 ? frame.Allocate(int32_t(words * 2), 32) : nullptr;
        // Without memory the store stays empty and adding answers KVAPI_E_BUF_TOO_LARGE.
        if (block != nullptr) {
            m_pAncMemory = static_cast<uint16_t*>(block);
            // The size is kept in words, not in the bytes that were allocated.
            m_AncMemorySize = int32_t(words);
        }
    }
    return KVAPI_OK;
}

// Gives channels, services and packet tables their empty state and sets the sample count expected
// for the frame's place in the cadence. Setup must have run, since m_pFrame is set there.
void MxFrame::CommonData::Reset()
{
    auto& frame = static_cast<MxFrame&>(*m_pFrame);
    const int pos = frame.GetAudioCadencePos();
    const auto& cadence = frame.m_Props.GetFrameProps().GetAudioCadence();
    // pos counts from 1 within the cadence; the remainder is for a position outside it
    size_t at = size_t(pos - 1);
    if (!cadence.empty() && at >= cadence.size())
        at %= cadence.size();
    // With a cadence of 1602, 1601, 1602, 1601, 1602, position 2 picks 1601. An empty cadence
    // expects 0 samples.
    const int32_t expected = cadence.empty() ? 0 : cadence[at].m_NumSamples;
    // The buffers' channels are the frame's list in order (Setup): walked there, not
    // through the buffers.
    auto& channels = frame.m_Audio.m_Channels;
    // A Setup that stopped early leaves fewer buffers than channels, so the shorter list sets the
    // limit.
    const size_t numChannels = std::min(m_AudioBufs.size(), channels.size());
    for (size_t i = 0; i < numChannels; i++) {
        KvMxAudioChannel& ch = channels[i];
        ch.m_Present = false;
        ch.m_NumSamples = 0;
        ch.m_NumSamplesFrame = expected;
        ch.m_ChanStatus.m_Valid = false;
        ch.m_Format = i < m_ChannelModes.size() ? m_ChannelModes[i] : 1;
    }
    for (KvMxAudioService& s : frame.m_Audio.m_Services) {
        s.m_Complete = false;
        s.m_Type = 0;
        s.m_ChannelIdx.clear();
        s.m_AudioFrameNumber = pos;
    }
    // The tables are emptied and the write position rewound together: new packets overwrite the
    // memory that old entries described.
    for (MxAncToc& toc : m_AncToc)
        toc.Clear();
    m_AncWritePos = 0;
    // Only the data mark is cleared. The records themselves describe the buffer layout, which
    // stays the same from one use of the frame to the next.
    for (auto& entry : m_RawVbiRecords)
        entry.second.m_HasData = 0;
}

// Replaces the whole set of records. m_LineMap points into the elements of m_RawVbiRecords, so it
// has to be rebuilt whenever that map is replaced.
void MxFrame::CommonData::SetRawVbiRecords(std::map<int, MxAncLineInfo> records)
{
    m_RawVbiRecords = std::move(records);
    m_LineMap.clear();
    for (auto& entry : m_RawVbiRecords)
        m_LineMap[entry.first] = &entry.second;
}

// Adds to the records already there; a line that is present gets its record overwritten. Inserting
// into a std::map does not move its elements, so the pointers stored earlier in m_LineMap stay
// valid.
void MxFrame::CommonData::MergeRawVbiRecords(const std::map<int, MxAncLineInfo>& records)
{
    for (const auto& entry : records) {
        m_RawVbiRecords[entry.first] = entry.second;
        m_LineMap[entry.first] = &m_RawVbiRecords[entry.first];
    }
}

// ---------------------------------------------------------------- decode and encode data

namespace {

// SD carries one interleaved stream and gets a packed format; the other standards get two planes.
// Both use 16 bits per sample, which hold the 10-bit words of SDI.
int MemlessAncFormat(const MxVidStdPropsSdi& props)
{
    return props.GetFrameProps().IsSd() ? UYVY422_16B : YUV422P2_16B;
}

KVAPI_RESULT MemlessMakeRaw(MxFrame& frame, const KvMxRowConfig& config, MxDataBufRawSdi*& slot)
{
    // With raw capture off this succeeds and leaves the slot as it was.
    if (!config.m_Raw.m_Enable)
        return KVAPI_OK;
    // Stored in the slot before it is configured, so that a failing step leaves the buffer
    // reachable through its data object. The other helpers here do the same.
    slot = new MxDataBufRawSdi(&frame.m_RawBuf, 0);
    const KVAPI_RESULT r = slot->ConfigureFromRowConfig(config.m_Raw.m_Sdi, frame.m_Props.GetFrameProps(), 1);
    if (KvapiFailed(r))
        return r;
    return slot->AllocFromFrame(frame);
}

/// Makes the field buffers of the video section and their memory.
KVAPI_RESULT MemlessMakeVideo(MxFrame& frame, const KvMxRowConfig& config, MxDataBufVideo* (&slots)[2])
{
    const KvMxVideoProps props = frame.m_Props.GetVideoProps(config.m_Video.m_PixelFormat);
    if (!props.IsInterlaced()) {
        slots[0] = new MxDataBufVideo(1, &frame.m_VideoBuf1, 0);
        KVAPI_RESULT r = slots[0]->ConfigureFromRowConfig(config.m_Video, props);
        if (KvapiFailed(r))
            return r;
        r = slots[0]->AllocFromFrame(frame);
        frame.m_Weave = false;
        return r;
    }
    slots[0] = new MxDataBufVideo(1, &frame.m_VideoBuf1, 0);
    KVAPI_RESULT r = slots[0]->ConfigureFromRowConfig(config.m_Video, props);
    if (KvapiFailed(r))
        return r;
    slots[1] = new MxDataBufVideo(2, &frame.m_VideoBuf2, 0);
    r = slots[1]->ConfigureFromRowConfig(config.m_Video, props);
    if (KvapiFailed(r))
        return r;
    // Memory is taken for the pair in one call, which is why both fields are configured first.
    // m_Weave decides how the two share it.
    r = slots[0]->AllocFieldPair(frame, *slots[1], config.m_Video.m_Weave);
    if (KvapiFailed(r))
        return r;
    // Describes the two fields as one picture. A result without planes means that they could not
    // be joined, and the setup fails.
    frame.m_VideoBufFrame = MxDataBufVideo::MergeFieldPair(*slots[0], *slots[1]);
    if (frame.m_VideoBufFrame.m_NumPlanes <= 0)
        return KVAPI_E_INIT_ERROR;
    frame.m_Weave = config.m_Video.m_Weave;
    return KVAPI_OK;
}

KVAPI_RESULT MemlessMakeAnc(MxFrame& frame, MxDataBuf* (&slots)[4], const KvMxFramePieceProps& piece,
                            bool hanc)
{
    // One buffer per sub-image, capped at the four slots the data objects have.
    for (int j = 0; j < frame.m_Props.GetNumSubImages() && j < 4; j++) {
        auto* buf = new MxDataBufAnc();
        slots[j] = buf;
        KVAPI_RESULT r = hanc ? buf->ConfigureHanc(piece, j) : buf->ConfigureVanc(piece, j);
        if (KvapiFailed(r))
            return r;
        r = buf->AllocFromFrame(frame);
        if (KvapiFailed(r))
            return r;
    }
    return KVAPI_OK;
}

/// The vertical blanking pieces as one piece of all their lines.
KVAPI_RESULT MemlessVancPiece(const MxVidStdPropsSdi& props, std::vector<KvMxVancProps>& pieces,
                              int& width, int& lines)
{
    // The pieces go back to the caller as well, because the line map needs their separate
    // positions. Pieces of 20 and 25 lines give lines = 45; the width is taken from the first
    // piece and has to hold for the others.
    pieces = props.GetVancProps(MemlessAncFormat(props));
    if (pieces.empty())
        return KVAPI_E_INVALID_VIDSTD;
    lines = 0;
    for (const KvMxVancProps& p : pieces) {
        if (!p.IsValid())
            return KVAPI_E_INVALID_VIDSTD;
        lines += p.m_NumLines;
    }
    width = pieces.front().m_Width;
    return KVAPI_OK;
}

/// Two one-line buffers of line 21 or the widescreen signalling line.
KVAPI_RESULT MemlessMakeAuxLines(MxFrame& frame, MxDataBufVideo* (&slots)[2], int firstLine, bool line21)
{
    // Both fields use the same start line and a single line, so k alone tells them apart: slot 0
    // is field 1 and slot 1 is field 2.
    KvMxVideoConfig video;
    video.m_Enable = true;
    video.m_StartLine1 = firstLine;
    video.m_NumLines1 = 1;
    video.m_StartLine2 = firstLine;
    video.m_NumLines2 = 1;
    video.m_Scaling = 1;
    video.m_LineAlignment = -1;
    video.m_BufAlignment = -1;
    video.m_PixelFormat = YUV422P2_8B;
    const KvMxVideoProps props = frame.m_Props.GetVideoProps(YUV422P2_8B);
    for (int k = 0; k < 2; k++) {
        slots[k] = new MxDataBufVideo(k + 1, nullptr, 0);
        KVAPI_RESULT r = slots[k]->ConfigureFromRowConfig(video, props);
        if (KvapiFailed(r))
            return r;
        r = slots[k]->AllocFromFrame(frame);
        if (KvapiFailed(r))
            return r;
        if (line21)
            slots[k]->m_IsLine21 = 1;
        else
            slots[k]->m_IsWss = 1;
    }
    return KVAPI_OK;
}

/// The raw vertical-blanking line map; lines inside active video get a buffer of their own
/// (taken from the decode side when given).
KVAPI_RESULT MemlessBuildRawVbiMap(MxFrame& frame, const KvMxRowConfig& config, MxDataBufAnc& vanc0,
                                   const std::vector<KvMxVancProps>& pieces, int width,
                                   MxDataBuf*& linesSlot, MxDataBuf* shared)
{
    auto* common = static_cast<MxFrame::CommonData*>(frame.m_pCommonData);
    if (common == nullptr)
        return KVAPI_E_INIT_ERROR;
    const std::vector<int>& configured = config.m_Aux.m_RawVbi.m_Lines;
    const std::vector<KvMxFramePieceProps> basePieces(pieces.begin(), pieces.end());
    // Replaces whatever map was there. The encode setup runs after the decode setup, so if both
    // build a map, the frame ends up with the one for the encode side's blanking buffer.
    common->SetRawVbiRecords(vanc0.GetLineMap(basePieces, configured));

    const MxFramePropsSdi& fp = frame.m_Props.GetFrameProps();
    std::vector<int> inVideo;
    for (int line : configured)
        if (fp.IsVideoLine(line))
            inVideo.push_back(line);
    // Sorted and without duplicates, so that neighbouring lines form runs and a line listed twice
    // takes up one buffer line.
    std::sort(inVideo.begin(), inVideo.end());
    inVideo.erase(std::unique(inVideo.begin(), inVideo.end()), inVideo.end());
    if (!inVideo.empty()) {
        const int format = MemlessAncFormat(frame.m_Props);
        std::vector<KvMxFramePieceProps> runs;
        size_t start = 0;
        for (size_t k = 1; k <= inVideo.size(); k++) {
            if (k == inVideo.size() || inVideo[k] != inVideo[k - 1] + 1) {
                runs.push_back(KvMxVancProps(format, width, int(k - start), inVideo[start]));
                start = k;
            }
        }
        // The buffer holds the runs packed one after another, so it has no single start line and
        // gets -1; the runs keep the real line numbers for the map.
        const KvMxVancProps all(format, width, int(inVideo.size()), -1);
        MxDataBufAnc* buf = nullptr;
        if (shared != nullptr) {
            // The slot gets a reference of its own, so the decode and the encode data can each
            // release the buffer independently.
            shared->AddRef();
            linesSlot = shared;
            buf = static_cast<MxDataBufAnc*>(shared);
        } else {
            buf = new MxDataBufAnc();
            linesSlot = buf;
            KVAPI_RESULT r = buf->ConfigureVanc(all, 0);
            if (KvapiFailed(r))
                return r;
            r = buf->AllocFromFrame(frame);
            if (KvapiFailed(r))
                return r;
        }
        common->MergeRawVbiRecords(buf->GetLineMap(runs, inVideo));
    }
    std::vector<int> distinct = configured;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return common->m_LineMap.size() == distinct.size() ? KVAPI_OK : KVAPI_E_INIT_ERROR;
}

} // namespace

KVAPI_RESULT MxFrame::DecData::Setup(MxFrame& frame, const KvMxRowConfig& config)
{
    m_pFrame = &frame;
    const MxVidStdPropsSdi& props = frame.m_Props;
    const int format = MemlessAncFormat(props);
    KVAPI_RESULT r = MemlessMakeRaw(frame, config, m_pRaw);
    if (KvapiFailed(r))
        return r;
    if (config.m_Video.m_Enable) {
        r = MemlessMakeVideo(frame, config, m_pVideo);
        if (KvapiFailed(r))
            return r;
    }
    // Audio alone needs these buffers as well, because SDI embeds it in the horizontal blanking.
    if (config.m_Audio.m_Enable || config.m_Aux.m_Enable) {
        const KvMxHancProps hanc = props.GetHancProps(format);
        if (!hanc.IsValid())
            return KVAPI_E_INVALID_VIDSTD;
        r = MemlessMakeAnc(frame, m_pAnc, hanc, true);
        if (KvapiFailed(r))
            return r;
    }
    if (config.m_Aux.m_Enable) {
        std::vector<KvMxVancProps> pieces;
        int width = 0;
        int lines = 0;
        r = MemlessVancPiece(props, pieces, width, lines);
        if (KvapiFailed(r))
            return r;
        const KvMxVancProps vanc(format, width, lines, -1);
        r = MemlessMakeAnc(frame, m_pAnc2, vanc, false);
        if (KvapiFailed(r))
            return r;
        if (props.GetFrameProps().IsSd() && config.m_Aux.m_RawVbi.m_Enable
            && !config.m_Aux.m_RawVbi.m_Lines.empty()) {
            // The decode side is set up first, so there is no buffer to share yet and null is
            // passed.
            r = MemlessBuildRawVbiMap(frame, config, *static_cast<MxDataBufAnc*>(m_pAnc2[0]), pieces,
                                      width, m_pFurther, nullptr);
            if (KvapiFailed(r))
                return r;
        }
    }
    const bool aux = config.m_Aux.m_Enable;
    if (props.IsVidStd(KVAPI_VIDSTD_525I59_94) && aux
        && (config.m_Aux.m_DecodeAll || config.m_Aux.m_Line21.m_Enable)) {
        r = MemlessMakeAuxLines(frame, m_pLine21, 2, true);
        if (KvapiFailed(r))
            return r;
    }
    if (props.IsVidStd(KVAPI_VIDSTD_625I50) && aux && (config.m_Aux.m_DecodeAll || config.m_Aux.m_Wss.m_Enable)) {
        r = MemlessMakeAuxLines(frame, m_pWss, 1, false);
        if (KvapiFailed(r))
            return r;
    }
    return KVAPI_OK;
}

// Mirrors the decode setup but reuses its picture and raw line buffers where they exist, so both
// sides work on the same memory without a copy.
KVAPI_RESULT MxFrame::EncData::Setup(MxFrame& frame, const KvMxRowConfig& config)
{
    m_pFrame = &frame;
    const MxVidStdPropsSdi& props = frame.m_Props;
    const int format = MemlessAncFormat(props);
    MxDecData* dec = frame.m_pDecData;
    KVAPI_RESULT r = MemlessMakeRaw(frame, config, m_pRaw);
    if (KvapiFailed(r))
        return r;
    if (config.m_Video.m_Enable) {
        const KvMxVideoProps vp = props.GetVideoProps(config.m_Video.m_PixelFormat);
        // A progressive picture needs one decode buffer and an interlaced one needs both fields.
        // If a needed buffer is missing, the encode side makes its own set.
        if (!vp.IsInterlaced() && dec != nullptr && dec->m_pVideo[0] != nullptr) {
            m_pVideo[0] = dec->m_pVideo[0];
            m_pVideo[0]->AddRef();
            frame.m_Weave = false;
        } else if (vp.IsInterlaced() && dec != nullptr && dec->m_pVideo[0] != nullptr
                   && dec->m_pVideo[1] != nullptr) {
            for (int k = 0; k < 2; k++) {
                m_pVideo[k] = dec->m_pVideo[k];
                m_pVideo[k]->AddRef();
            }
        } else {
            r = MemlessMakeVideo(frame, config, m_pVideo);
            if (KvapiFailed(r))
                return r;
        }
    }
    KvMxHancProps hanc = props.GetHancProps(format);
    if (!hanc.IsValid())
        return KVAPI_E_INVALID_VIDSTD;
    // Cut down to a single line per sub-image, where the decode side holds the whole piece. Unlike
    // there, these buffers are made even with audio and auxiliary data off.
    hanc.Init(format, hanc.m_Width, 1, -1);
    r = MemlessMakeAnc(frame, m_pAnc, hanc, true);
    if (KvapiFailed(r))
        return r;

    const bool rawVbi = props.GetFrameProps().IsSd() && config.m_Aux.m_Enable
                        && config.m_Aux.m_RawVbi.m_Mode == 0 && !config.m_Aux.m_RawVbi.m_Lines.empty();
    std::vector<KvMxVancProps> pieces;
    int width = 0;
    int lines = 0;
    r = MemlessVancPiece(props, pieces, width, lines);
    if (KvapiFailed(r))
        return r;
    // Raw lines need a place for each blanking line, because the line map points into this buffer;
    // otherwise one line is enough.
    const KvMxVancProps vanc(format, width, rawVbi ? lines : 1, -1);
    r = MemlessMakeAnc(frame, m_pAnc2, vanc, false);
    if (KvapiFailed(r))
        return r;
    if (rawVbi) {
        // The decode side's buffer for lines in active video is shared if it made one. With null a
        // new buffer is allocated.
        r = MemlessBuildRawVbiMap(frame, config, *static_cast<MxDataBufAnc*>(m_pAnc2[0]), pieces, width,
                                  m_pFurther, dec != nullptr ? dec->m_pFurther : nullptr);
        if (KvapiFailed(r))
            return r;
    }
    const bool aux = config.m_Aux.m_Enable;
    // The encode side goes by m_Mode being 0, not by the enable switches that the decode side
    // looks at, so one side can have these buffers without the other.
    if (props.IsVidStd(KVAPI_VIDSTD_525I59_94) && aux && config.m_Aux.m_Line21.m_Mode == 0) {
        r = MemlessMakeAuxLines(frame, m_pLine21, 2, true);
        if (KvapiFailed(r))
            return r;
    }
    if (props.IsVidStd(KVAPI_VIDSTD_625I50) && aux && config.m_Aux.m_Wss.m_Mode == 0) {
        r = MemlessMakeAuxLines(frame, m_pWss, 1, false);
        if (KvapiFailed(r))
            return r;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
