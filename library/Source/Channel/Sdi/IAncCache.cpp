/*
 * Keeps the ancillary data of one frame in two halves. SetFrame picks the frame, Load has the
 * channel read its areas and the parser list the packets found in m_Toc, and the delete calls then
 * mark those entries while GetAudio pulls samples out of them. In the other direction, AddAudio
 * and AddPacket collect data to be embedded, in m_Groups and m_Queue, without touching m_Toc. For
 * the PCIe cache a change of frame empties both halves, so SetFrame comes before adding, loading
 * or deleting. The USB cache instead points at arrays and a table of contents that its channel
 * fills.
 */
#include "Channel/Sdi/IAncCache.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Channel/Sdi/AncParser.h"
#include "Channel/Sdi/AncWords.h"
#include "Channel/Sdi/HdChannel.h"
#include "Channel/Sdi/HdChannelUsb.h"
#include "KvFrameBufTrPars.h"
#include "VidStd/MxFramePropsSdi.h"
#include "Xp/Threads/IXpCritSec.h"
#include "Xp/Xp.h"

namespace Kvapi {

namespace {

// Zero means an unknown format. DeEmbedAudio divides by the result, so the zero check has to come
// before that.
int AncBytesPerSample(int format)
{
    return format == 0 ? 2 : format == 1 ? 3 : format == 2 ? 4 : 0;
}

} // namespace

// Undoes the Create call in the constructor before the lock object itself is destroyed; the local
// unique_ptr deletes it on leaving.
void IAncCache::LockCloser::operator()(IXpCritSec* lock) const
{
    lock->Close();
    std::unique_ptr<IXpCritSec> owned(lock);
}

// The props are held by reference and must outlive the cache. Each group buffer is allocated once
// at full size: 8192 samples of 4 bytes are 32768 bytes, so the sample limit is enough to bound
// any format.
IAncCache::IAncCache(const MxFramePropsSdi& props)
    : m_Props(props), m_Lock(Xp::Instance().CreateCritSec().release())
{
    m_Lock->Create();
    for (auto& g : m_Groups)
        g.m_Samples = std::make_unique<uint8_t[]>(AncAudioGroup::kBufBytes);
}

IAncCache::~IAncCache() = default;

int IAncCache::GroupOfDid(int groupDid)
{
    switch (groupDid) {
    case 0x2FF: return 0;
    case 0x1FD: return 1;
    case 0x1FB: return 2;
    case 0x2F9: return 3;
    default: return -1;
    }
}

// The sample buffers and their old bytes stay allocated; a zero count and mask mark them as empty.
// m_Format also stays, since the first AddAudio to a group sets it. Frame -1 makes the PCIe Load
// refuse until SetFrame is called.
void IAncCache::Reset()
{
    m_Frame = -1;
    m_HancSymbols = 0;
    m_VancSymbols = 0;
    m_HancLoaded = false;
    m_VancLoaded = false;
    m_Toc.Clear();
    m_Queue.clear();
    // Has to be cleared and set together with m_Queue: a queued packet whose bit is missing would
    // not be found by FindQueued.
    m_QueuedLines.reset();
    for (auto& g : m_Groups) {
        g.m_NumSamples = 0;
        g.m_ChannelMask = 0;
        std::memset(g.m_ChanStatus, 0, sizeof g.m_ChanStatus);
    }
}

const IAncCache::PacketList* IAncCache::FindQueued(uint32_t lineKey) const
{
    // Keys that differ above their low 12 bits share one bit, so a set bit still needs the map
    // lookup, while a clear bit settles the answer.
    if (!m_QueuedLines.test(lineKey & 0xFFFu))
        return nullptr;
    auto it = m_Queue.find(lineKey);
    return it == m_Queue.end() || it->second.empty() ? nullptr : &it->second;
}

AncCachePcie::AncCachePcie(const MxFramePropsSdi& props) : IAncCache(props)
{
    // Moves the frame number from its initial 0 to -1, so that Load fails until a frame is chosen.
    Reset();
}

// Adds channels to a group, possibly over several calls. The checks come before any write, so a
// refused call leaves the group as it was.
KVAPI_RESULT AncCachePcie::AddAudio(int groupDid, int channelMask, const uint8_t* samples,
                                    int samplesPerChannel, int format)
{
    const int gi = GroupOfDid(groupDid);
    if (gi < 0 || channelMask < 0 || channelMask > 15 || samplesPerChannel < 0)
        return KVAPI_E_INVALID_ARG;
    AncAudioGroup& g = m_Groups[gi];
    const int newChannels = std::popcount(static_cast<unsigned>(channelMask));
    const int n = samplesPerChannel * newChannels;
    // The limit counts the channels together: two held channels of 2002 samples make 4004, and two
    // more bring the group to 8008, which still fits.
    if (g.m_NumSamples + n > AncAudioGroup::kMaxSamples)
        return KVAPI_E_INVALID_SIZE;
    if (channelMask & g.m_ChannelMask)
        return KVAPI_E_CHAN_ALREADY_ADDED;
    const int heldChannels = std::popcount(static_cast<unsigned>(g.m_ChannelMask));
    // Channels of a group must be equally long, as they are stored interleaved. With 4004 samples
    // held in two channels, a further channel must bring 2002.
    if (heldChannels > 0 && g.m_NumSamples / heldChannels != samplesPerChannel)
        return KVAPI_E_INVALID_SIZE;
    const int bps = AncBytesPerSample(format);
    if (bps == 0)
        return KVAPI_E_INVALID_FORMAT;
    if (n > 0 && !samples)
        return KVAPI_E_INVALID_BUF;
    // The first channels are copied as they come, so the input must already be interleaved in
    // ascending channel order.
    if (heldChannels == 0) {
        if (n > 0)
            std::memcpy(g.m_Samples.get(), samples, static_cast<size_t>(n) * bps);
        g.m_NumSamples = n;
        g.m_ChannelMask = channelMask;
        g.m_Format = format;
        return KVAPI_OK;
    }
    if (format != g.m_Format)
        return KVAPI_E_INVALID_FORMAT;
    // Merging widens each sample frame in place, so the held samples are copied out first. With
    // two 16-bit channels held and two added, a frame grows from 4 to 8 bytes, and writing frame 0
    // would overwrite held frame 1 at byte 4.
    std::vector<uint8_t> held(g.m_Samples.get(),
                              g.m_Samples.get() + static_cast<size_t>(g.m_NumSamples) * bps);
    const uint8_t* h = held.data();
    const uint8_t* a = samples;
    uint8_t* out = g.m_Samples.get();
    for (int f = 0; f < samplesPerChannel; ++f) {
        // Walking the channels in order keeps the output sorted whatever the order of the calls.
        // With mask 0x5 held and 0x2 added, each frame takes channel 0 from h, 1 from a and 2 from
        // h, and skips 3.
        for (int ch = 0; ch < 4; ++ch) {
            if (g.m_ChannelMask & (1 << ch)) {
                std::memcpy(out, h, static_cast<size_t>(bps));
                h += bps;
            } else if (channelMask & (1 << ch)) {
                std::memcpy(out, a, static_cast<size_t>(bps));
                a += bps;
            } else {
                continue;
            }
            out += bps;
        }
    }
    g.m_NumSamples += n;
    g.m_ChannelMask |= channelMask;
    return KVAPI_OK;
}

// Each call replaces the status of the whole group: the same 24 bytes go to every channel in the
// mask and the others are zeroed. Mask 0x5 fills channels 0 and 2 and clears 1 and 3; mask 0
// clears the four and accepts a null block.
KVAPI_RESULT AncCachePcie::SetAudioChannelStatus(int groupDid, int channelMask,
                                                 const uint8_t* block)
{
    const int gi = GroupOfDid(groupDid);
    if (gi < 0 || channelMask < 0 || channelMask > 15)
        return KVAPI_E_INVALID_ARG;
    if (!block && channelMask != 0)
        return KVAPI_E_INVALID_BUF;
    for (int ch = 0; ch < 4; ++ch) {
        if (channelMask & (1 << ch))
            std::memcpy(m_Groups[gi].m_ChanStatus[ch], block, 24);
        else
            std::memset(m_Groups[gi].m_ChanStatus[ch], 0, 24);
    }
    return KVAPI_OK;
}

KVAPI_RESULT AncCachePcie::AddPacket(const AncPacket& packet, int ancType, int stream)
{
    // The builders read every counted word and write the count into one 8-bit word.
    if (packet.m_Did < 0 || packet.m_NumWords < 0 || packet.m_NumWords > 255
        || packet.m_NumWords > packet.GetCapacity()
        || (packet.m_NumWords > 0 && !packet.GetData()))
        return KVAPI_E_INVALID_ANC;
    const uint32_t key = AncCacheToc::LineKey(packet.m_Line, ancType, stream);
    // Stores a copy; packets with the same key keep the order in which they were added.
    m_Queue[key].push_back(packet);
    m_QueuedLines.set(key & 0xFFFu);
    return KVAPI_OK;
}

void AncCachePcie::AncFree::operator()(uint16_t* p) const
{
    // The blocks come from std::aligned_alloc, so they must go back through std::free and not
    // delete.
    std::free(p);
}

KVAPI_RESULT AncCachePcie::Grow(AncBuffer& buffer, int& capacity, int bytes)
{
    // Twice the limit of a single area, because the VANC buffer holds both fields of an interlaced
    // frame.
    if (bytes < 0 || bytes > 2 * kMaxAreaBytes)
        return KVAPI_E_INVALID_SIZE;
    if (buffer && capacity >= bytes)
        return KVAPI_OK;
    // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become 128. The
    // minimum of 32 below gives a real block even for an empty area.
    const size_t size = (static_cast<size_t>(bytes) + 31) / 32 * 32;
    // The old block goes before the new one is requested, and the capacity drops to 0 with it, so
    // a failed allocation leaves a consistent empty buffer.
    buffer.reset();
    capacity = 0;
    buffer.reset(static_cast<uint16_t*>(std::aligned_alloc(32, std::max<size_t>(size, 32))));
    if (!buffer)
        return KVAPI_E_OUT_OF_MEM;
    capacity = static_cast<int>(size);
    return KVAPI_OK;
}

namespace {

// A size the channel reports for an area, before anything is sized by it.
bool AncAreaSizeOk(int bytes)
{
    return bytes >= 0 && bytes <= AncCachePcie::kMaxAreaBytes;
}

} // namespace

KVAPI_RESULT AncCachePcie::Load(HdChannel* channel, AncParser* parser)
{
    if (m_Frame == -1)
        return KVAPI_E_NO_FRAME;
    if (!channel || !parser)
        return KVAPI_E_INTERNAL;
    // A repeated call returns here and keeps the delete marks set on the entries.
    if (m_HancLoaded && m_VancLoaded)
        return KVAPI_OK;
    // Both areas share one table, so after a partial failure both are read again from an empty
    // table; otherwise the HANC packets would be listed twice.
    m_Toc.Clear();
    if (auto r = LoadHanc(*channel, *parser); r != KVAPI_OK)
        return r;
    return LoadVanc(*channel, *parser);
}

// Reads in two passes: the first, with a null buffer, obtains the size, and the second fetches the
// data into a buffer grown to fit.
KVAPI_RESULT AncCachePcie::LoadHanc(HdChannel& channel, AncParser& parser)
{
    m_HancLoaded = false;
    m_HancSymbols = 0;
    KvFrameBufTrParsAnc2 rec(kAncTypeHanc, 1, 0);
    rec.Init(m_Frame, nullptr, 0, 0x80, 1, m_Props.GetNumLines());
    if (auto r = channel.ReadAncArea(rec, -1); r != KVAPI_OK)
        return r;
    if (!AncAreaSizeOk(rec.m_BufSize))
        return KVAPI_E_INVALID_SIZE;
    if (auto r = Grow(m_Hanc, m_HancCapacity, rec.m_BufSize); r != KVAPI_OK)
        return r;
    rec.Init(m_Frame, reinterpret_cast<uint8_t*>(m_Hanc.get()), m_HancCapacity, 0x80, 1,
             m_Props.GetNumLines());
    if (auto r = channel.ReadAncArea(rec, -1); r != KVAPI_OK)
        return r;
    // The second pass reports its own size, which is checked again before it decides how many
    // words the parser reads.
    if (rec.m_BufSize < 0 || rec.m_BufSize > m_HancCapacity)
        return KVAPI_E_INVALID_SIZE;
    m_HancSymbols = rec.m_BufSize / 2;
    if (auto r = parser.Parse(m_Hanc.get(), m_HancSymbols, 0x80, kAncTypeHanc, m_Toc, 1, 0);
        r != KVAPI_OK)
        return r;
    // Set last, so that any failure above makes the next Load start over.
    m_HancLoaded = true;
    return KVAPI_OK;
}

// Sums the sizes of the fields first, so one buffer can be allocated before any data is read;
// growing it between reads would drop the earlier part.
KVAPI_RESULT AncCachePcie::LoadVanc(HdChannel& channel, AncParser& parser)
{
    m_VancLoaded = false;
    m_VancSymbols = 0;
    KvFrameBufTrParsAnc2 rec(kAncTypeVanc, 3, 0);
    const int numFields = m_Props.IsInterlaced() ? 2 : 1;
    int64_t total = 0;
    for (int f = 1; f <= numFields; ++f) {
        // The shift turns the field number into a bit: 1 for field 1, 2 for field 2.
        rec.Init(m_Frame, nullptr, 0, 0x80, m_Props.GetFirstLine(f),
                 m_Props.GetNumVbiLines(1 << (f - 1)));
        if (auto r = channel.ReadAncArea(rec, -1); r != KVAPI_OK)
            return r;
        if (!AncAreaSizeOk(rec.m_BufSize))
            return KVAPI_E_INVALID_SIZE;
        // Each field is read in up to two parts, each rounded up to 32 bytes.
        total += rec.m_BufSize + 64;
    }
    if (auto r = Grow(m_Vanc, m_VancCapacity, static_cast<int>(total)); r != KVAPI_OK)
        return r;
    for (int f = 1; f <= numFields; ++f) {
        const int first = m_Props.GetFirstLine(f);
        const int last = m_Props.GetLastLine(f);
        const int lastVideo = m_Props.GetLastVideoLine(f);
        const std::pair<int, int> ranges[2] = {{first, m_Props.GetFirstVideoLine(f) - 1},
                                               {lastVideo + 1, last}};
        for (const auto& [from, to] : ranges) {
            if (to < from)
                continue;
            // Each read starts where the last one ended; sizes are multiples of 32 bytes.
            const int offsetBytes = m_VancSymbols * 2;
            rec.Init(m_Frame, reinterpret_cast<uint8_t*>(m_Vanc.get()) + offsetBytes,
                     m_VancCapacity - offsetBytes, 0x80, from, to - from + 1);
            if (auto r = channel.ReadAncArea(rec, -1); r != KVAPI_OK)
                return r;
            // The size is held against the space that remains, not the whole buffer. Odd sizes are
            // refused because the next offset is computed from whole 16-bit symbols.
            if (rec.m_BufSize < 0 || rec.m_BufSize > m_VancCapacity - offsetBytes
                || rec.m_BufSize % 2 != 0)
                return KVAPI_E_INVALID_SIZE;
            // Taken before the count grows: the parser gets the base of the buffer, the new total
            // and this start, together with the first line of the range.
            const int start = m_VancSymbols;
            m_VancSymbols += rec.m_BufSize / 2;
            if (auto r = parser.Parse(m_Vanc.get(), m_VancSymbols, 0x80, kAncTypeVanc, m_Toc,
                                      from, start);
                r != KVAPI_OK)
                return r;
        }
    }
    m_VancLoaded = true;
    return KVAPI_OK;
}

// Marks the loaded entries and leaves them in the table; queued packets are not affected. Load has
// to come first, since a load that reads anew discards the marks.
void AncCachePcie::DeleteAllPackets()
{
    AncTocEntry* e = m_Toc.GetEntries();
    for (int i = 0; i < m_Toc.GetCount(); ++i) {
        e[i].m_Removed = 1;
        e[i].m_Delete = 0;
    }
}

KVAPI_RESULT AncCachePcie::DeletePacketsOfType(int ancType, int stream)
{
    if (ancType != kAncTypeHanc && ancType != kAncTypeVanc)
        return KVAPI_E_INVALID_ANC;
    if (stream != 1 && stream != 2 && stream != -1)
        return KVAPI_E_INVALID_STREAM;
    AncTocEntry* e = m_Toc.GetEntries();
    for (int i = 0; i < m_Toc.GetCount(); ++i) {
        // The stream is compared for equality, so -1 matches entries that carry -1 and does not
        // stand for both streams.
        if (e[i].m_Type == ancType && e[i].m_Stream == stream) {
            e[i].m_Removed = 1;
            e[i].m_Delete = 0;
        }
    }
    return KVAPI_OK;
}

// The flag bits are the type values themselves, so flags of 6 cover HANC and VANC. The line range
// includes both ends, and matching nothing still counts as success.
KVAPI_RESULT AncCachePcie::DeletePackets(int did, int sdid, int ancFlags, int stream,
                                         int firstLine, int lastLine, int mode)
{
    for (int type : {kAncTypeHanc, kAncTypeVanc}) {
        if (!(ancFlags & type))
            continue;
        for (AncTocEntry* e : m_Toc.FindDid(did, sdid, type, stream)) {
            if (e->m_Line < firstLine || e->m_Line > lastLine)
                continue;
            // The two marks exclude each other, so a later call with another mode replaces the
            // earlier choice.
            e->m_Delete = mode == 1 ? 1 : 0;
            e->m_Removed = mode == 1 ? 0 : 1;
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT AncCachePcie::GetAudio(const AncParser*, uint8_t* out, int& size, int format,
                                    int& channelMask, int groupDid)
{
    return DeEmbedAudio(out, size, format, channelMask, groupDid);
}

// Works from the table of contents, so an unloaded frame looks like one without audio. On an
// error, size and channelMask keep the caller's values, though some samples may already have been
// written.
KVAPI_RESULT IAncCache::DeEmbedAudio(uint8_t* out, int& size, int format, int& channelMask,
                                     int groupDid)
{
    static constexpr int kHdAudioDid[4] = {0xE7, 0xE6, 0xE5, 0xE4};
    // Indexed by group like the HD table. These are the low eight bits of the group DIDs: 0x1FB,
    // index 2, becomes 0xFB.
    static constexpr int kSdAudioDid[4] = {0xFF, 0xFD, 0xFB, 0xF9};
    const int gi = GroupOfDid(groupDid);
    if (gi < 0 || channelMask < 0 || channelMask > 15)
        return KVAPI_E_INVALID_ARG;
    const bool hd = m_Props.IsHd();
    const auto& entries = m_Toc.FindDid(hd ? kHdAudioDid[gi] : kSdAudioDid[gi], 0,
                                        kAncTypeHanc, hd ? 1 : -1);
    // Comes before the format and buffer checks, so a group without audio succeeds with zero size
    // whatever those arguments are.
    if (entries.empty()) {
        size = 0;
        channelMask = 0;
        return KVAPI_OK;
    }
    const int bps = AncBytesPerSample(format);
    if (bps == 0)
        return KVAPI_E_INVALID_FORMAT;
    if (size < 0 || (size > 0 && !out))
        return KVAPI_E_INVALID_BUF;
    if (hd) {
        int present = 0;
        // The first packet decides which channels exist for the whole frame: wanted 0xF with 0x3
        // present gives 0x3.
        if (auto r = AncParser::GetHdAudioChannels(*entries.front(), m_ContiguousHd, present);
            r != KVAPI_OK)
            return r;
        const int mask = channelMask & present;
        if (mask == 0) {
            size = 0;
            channelMask = 0;
            return KVAPI_OK;
        }
        // Each HD packet yields one sample per channel, so the size is known beforehand: 3 bytes,
        // 2 channels and 1602 packets need 9612 bytes.
        const int64_t needed = static_cast<int64_t>(bps)
                               * std::popcount(static_cast<unsigned>(mask))
                               * static_cast<int64_t>(entries.size());
        if (size < needed)
            return KVAPI_E_BUF_TOO_SMALL;
        for (const AncTocEntry* e : entries) {
            int valid = 0;
            // Called for its result, to stop at a malformed entry before its samples are read. The
            // mask from the first packet stays in force, which keeps every sample frame equally
            // wide.
            if (auto r = AncParser::GetHdAudioChannels(*e, m_ContiguousHd, valid);
                r != KVAPI_OK)
                return r;
            // Channels count from 1 here, mask bits from 0.
            for (int ch = 1; ch <= 4; ++ch)
                if (mask & (1 << (ch - 1)))
                    out = AncParser::WriteSample(
                        out, AncParser::GetHdAudioSample(*e, m_ContiguousHd, ch), format);
        }
        size = static_cast<int>(needed);
        channelMask = mask;
        return KVAPI_OK;
    }
    // Counted in samples across channels, rounded down: 1000 bytes at 3 each hold 333. An SD
    // packet can yield a varying number of samples, so the space is tracked packet by packet.
    const int capacity = size / bps;
    int written = 0, found = 0;
    for (const AncTocEntry* e : entries) {
        int n = 0, f = 0;
        const auto r = AncParser::ExtractSdAudio(out ? out + static_cast<ptrdiff_t>(written) * bps
                                                     : nullptr,
                                                 capacity - written, channelMask, format, *e,
                                                 n, f);
        written += n;
        found |= f;
        if (r != KVAPI_OK)
            return r;
    }
    size = written * bps;
    channelMask = found;
    return KVAPI_OK;
}

AncCacheUsb::AncCacheUsb(const MxFramePropsSdi& props, const HdChannelUsb* channel)
    : IAncCache(props), m_Channel(channel)
{
    // Tells DeEmbedAudio to read HD entries as two separate streams instead of interleaved words.
    m_ContiguousHd = true;
}

// The arrays are not copied and must stay valid while the cache refers to them. Reset clears the
// frame number and the symbol counts, hence the saved frame and the assignments after it.
void AncCacheUsb::AttachArrays(const uint16_t* hanc, int hancSymbols, const uint16_t* vanc,
                               int vancSymbols)
{
    const int64_t frame = m_Frame;
    Reset();
    m_Frame = frame;
    m_HancArray = hanc;
    m_VancArray = vanc;
    m_HancSymbols = hancSymbols;
    m_VancSymbols = vancSymbols;
}

// Reads nothing; it asks whether the channel has data for the current frame, so SetFrame must come
// first. A null channel counts as no data.
KVAPI_RESULT AncCacheUsb::Load(HdChannel*, AncParser*)
{
    return m_Channel != nullptr && m_Channel->HasAncData(m_Frame) ? KVAPI_OK
                                                                  : KVAPI_E_NO_ANC_DATA;
}

KVAPI_RESULT AncCacheUsb::GetAudio(const AncParser*, uint8_t* out, int& size, int format,
                                   int& channelMask, int groupDid)
{
    // Any format other than 16 and 24 bits is taken as 32-bit.
    return DeEmbedAudio(out, size, format == 0 || format == 1 ? format : 2, channelMask,
                        groupDid);
}

// Changes the number alone; the table and arrays belong to the slot and are replaced through
// AttachArrays.
KVAPI_RESULT AncCacheUsb::SetFrame(int64_t frame)
{
    m_Frame = frame;
    return KVAPI_OK;
}

KVAPI_RESULT AncCachePcie::SetFrame(int64_t frame)
{
    // Setting the same frame again keeps loaded data, marks and queued additions; another frame
    // drops them.
    if (frame != m_Frame || m_Frame == -1) {
        Reset();
        m_Frame = frame;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
