// The ANC and audio operations of single frames: every one goes through the ANC cache of
// its frame, under the cache's lock.
#include "AncPacket.h"
#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/AncParser.h"
#include "Channel/Sdi/FrameBufImpl.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Channel/Sdi/HdChannelUsb.h"
#include "Channel/Sdi/IAncCache.h"
#include "Proxy/Core/CritSecAutoLock.h"

namespace Kvapi {

namespace {

// Links an audio group number to the DIDs of its data and control packets, which differ between HD
// and SD. The low byte of the group equals the SD data DID: 0x2FF goes with 0xFF.
struct FbAudioGroupDids
{
    int m_Group, m_HdData, m_HdControl, m_SdData, m_SdControl;
};
constexpr FbAudioGroupDids kFbAudioGroups[] = {
    {0x2FF, 0xE7, 0xE3, 0xFF, 0xEF},
    {0x1FD, 0xE6, 0xE2, 0xFD, 0xEE},
    {0x1FB, 0xE5, 0xE1, 0xFB, 0xED},
    {0x2F9, 0xE4, 0xE0, 0xF9, 0xEC},
};

// Null for an unknown group; callers also use it purely to validate the number.
const FbAudioGroupDids* FbFindGroup(int group)
{
    for (const auto& g : kFbAudioGroups)
        if (g.m_Group == group)
            return &g;
    return nullptr;
}

// 0 marks an unknown format, which callers turn into KVAPI_E_INVALID_FORMAT.
int FbBytesPerSample(int format)
{
    return format == 0 ? 2 : format == 1 ? 3 : format == 2 ? 4 : 0;
}

// Counts the set bits of the low four: mask 11 (binary 1011) gives 3.
int FbChannelsInMask(int mask)
{
    return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1);
}

} // namespace

// Returns a borrowed pointer, or null when the frame has no cache. A USB input supplies its own
// cache; otherwise the frames share a ring, where frame 10 with 4 caches lands in slot 2. Because
// slots are reused, callers must compare the cache's frame number before relying on its contents.
IAncCache* FrameBufImpl::CacheOfFrame(int64_t frame)
{
    // Negative frame numbers select no cache (no negative ring index).
    if (frame < 0)
        return nullptr;
    if (auto* usb = dynamic_cast<HdChannelUsb*>(m_Input.get()))
        return usb->GetAncCache(frame);
    if (m_Caches.empty())
        return nullptr;
    return m_Caches[size_t(frame % int64_t(m_Caches.size()))].get();
}

// HD knows streams 1 and 2, while SD accepts only -1.
KVAPI_RESULT FrameBufImpl::CheckStream(int stream) const
{
    if (m_Props.IsHd())
        return stream == 1 || stream == 2 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
    return stream == -1 ? KVAPI_OK : KVAPI_E_INVALID_STREAM;
}

KVAPI_RESULT FrameBufImpl::NeedsStartedOutput() const
{
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    return OutputAttached() ? KVAPI_OK : KVAPI_E_NOT_ATTACHED;
}

KVAPI_RESULT FrameBufImpl::NeedsStartedInputAndOutput() const
{
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    return InputAttached() && OutputAttached() ? KVAPI_OK : KVAPI_E_NOT_ATTACHED;
}

// Makes the cache ready for changes to an output frame; the caller holds the cache's lock. With an
// input attached the frame is loaded from it, so edits apply on top of the received data. Without
// one, SetFrame runs only when the slot belongs to another frame, so several calls for one frame
// build on each other.
KVAPI_RESULT FrameBufImpl::PrepareOutputCache(IAncCache& cache, int64_t frame)
{
    if (InputAttached())
        return LoadAnc(frame);
    if (cache.GetFrame() != frame)
        return cache.SetFrame(frame);
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::LoadAnc(int64_t frame)
{
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    if (!m_Parser)
        return KVAPI_E_INTERNAL;
    const int64_t ring = int64_t(m_Caches.size());
    // A frame a full ring or more behind the newest is refused, since its slot has been passed on.
    // With 4 caches and frame 10 loaded last, 6 is refused and 7 accepted. The value -1 means
    // nothing has been loaded yet.
    if (m_LastLoaded != -1 && frame <= m_LastLoaded - ring)
        return KVAPI_E_INVALID_FRAME;
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    // The callers in these operations already hold this lock, so it must be one the same thread
    // can take again.
    CritSecAutoLock lock(&cache->GetLock());
    if (cache->GetFrame() != frame)
        if (const KVAPI_RESULT r = cache->SetFrame(frame); KvapiFailed(r))
            return r;
    const KVAPI_RESULT r = cache->Load(m_Input.get(), m_Parser.get());
    // Loading an older frame doesn't move the window back. With an empty ring, as when a USB input
    // supplies the cache, nothing is recorded and the age test stays off.
    if (r == KVAPI_OK && frame > m_LastLoaded && ring > 0)
        m_LastLoaded = frame;
    return r;
}

KVAPI_RESULT FrameBufImpl::AllocAncCaches(int count)
{
    if (m_Started)
        return KVAPI_E_STARTED;
    if (m_VidStd.m_VidStd == -1)
        return KVAPI_E_INVALID_VIDSTD;
    // The ring only grows: a request for fewer caches succeeds and changes nothing.
    if (int(m_Caches.size()) >= count)
        return KVAPI_OK;
    // A new ring size changes which slot a frame maps to: frame 6 is in slot 2 of 4 but in slot 6
    // of 8. The old contents are therefore disowned by setting frame -1.
    for (auto& cache : m_Caches)
        cache->SetFrame(-1);
    while (int(m_Caches.size()) < count)
        m_Caches.push_back(std::make_unique<AncCachePcie>(m_Props));
    m_LastLoaded = -1;
    return KVAPI_OK;
}

int FrameBufImpl::ClearAncCaches()
{
    // Returns the count from before the clearing. The caches are destroyed, so pointers from
    // CacheOfFrame must not be in use at this time.
    const int former = int(m_Caches.size());
    m_Caches.clear();
    return former;
}

// On entry *size is the capacity of the buffer; on success, or when it is too small, it becomes
// the number of bytes the frame needs.
KVAPI_RESULT FrameBufImpl::WriteAudio(int64_t frame, uint8_t* buffer, int* size, int format,
                                      int channelMask, int group)
{
    if (const KVAPI_RESULT r = NeedsStartedOutput(); KvapiFailed(r))
        return r;
    const int bytes = FbBytesPerSample(format);
    if (bytes == 0)
        return KVAPI_E_INVALID_FORMAT;
    if (channelMask < 0 || channelMask > 15)
        return KVAPI_E_INVALID_CHANNEL;
    if (FbFindGroup(group) == nullptr)
        return KVAPI_E_INVALID_GROUP;
    if (size == nullptr)
        return KVAPI_E_INVALID_ARG;
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    CritSecAutoLock lock(&cache->GetLock());
    if (const KVAPI_RESULT r = PrepareOutputCache(*cache, frame); KvapiFailed(r))
        return r;
    const auto& cadence = m_Props.GetAudioCadence();
    if (cadence.empty())
        return KVAPI_E_INVALID_VIDSTD;
    // The number of samples may differ from frame to frame, so it is taken from a repeating
    // cadence. The index can't be negative because CacheOfFrame has already refused such frames.
    const int samples = cadence[size_t(frame % int64_t(cadence.size()))].m_NumSamples;
    // With 1602 samples, mask 3 and format 1 this is 1602 * 2 * 3 = 9612 bytes.
    const int required = samples * FbChannelsInMask(channelMask) * bytes;
    if (*size < required) {
        *size = required;
        return KVAPI_E_BUF_TOO_SMALL;
    }
    // Tested after the size, so a caller can pass null with *size 0 to learn the size needed. An
    // empty mask needs no bytes and accepts null.
    if (buffer == nullptr && required > 0)
        return KVAPI_E_INVALID_BUF;
    // The old packets are removed only after this succeeds, so a failure here doesn't cost the
    // frame its existing audio.
    if (const KVAPI_RESULT r = cache->AddAudio(group, channelMask, buffer, samples, format);
        KvapiFailed(r))
        return r;
    // The packets of the group already in the frame make way for the new ones.
    DeleteAudio(frame, group, 2);
    *size = required;
    return KVAPI_OK;
}

KVAPI_RESULT FrameBufImpl::SetAudioChannelStatus(int64_t frame, uint8_t* status, int channelMask,
                                                 int group)
{
    if (const KVAPI_RESULT r = NeedsStartedOutput(); KvapiFailed(r))
        return r;
    if (channelMask < 0 || channelMask > 15)
        return KVAPI_E_INVALID_CHANNEL;
    if (FbFindGroup(group) == nullptr)
        return KVAPI_E_INVALID_GROUP;
    if (status == nullptr)
        return KVAPI_E_INVALID_BUF;
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    CritSecAutoLock lock(&cache->GetLock());
    if (const KVAPI_RESULT r = PrepareOutputCache(*cache, frame); KvapiFailed(r))
        return r;
    // The status buffer's layout and length are left to the cache; only null is refused above.
    return cache->SetAudioChannelStatus(group, channelMask, status);
}

KVAPI_RESULT FrameBufImpl::AddAncPacket(int64_t frame, AncPacket* packet, int ancArea, int stream)
{
    if (const KVAPI_RESULT r = NeedsStartedOutput(); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = CheckStream(stream); KvapiFailed(r))
        return r;
    // 2 is the horizontal area and 4 the vertical one, as FlushAnc uses them.
    if (ancArea != 2 && ancArea != 4)
        return KVAPI_E_INVALID_ANC;
    if (packet == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Line -1 is stored as 0 in the caller's own packet, and stays so even if a later step fails.
    // A 0 passed in is refused, so a reused packet needs its line set again.
    if (packet->m_Line == -1)
        packet->m_Line = 0;
    else if (packet->m_Line < 1 || packet->m_Line > m_Props.GetNumLines())
        return KVAPI_E_INVALID_LINE;
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    CritSecAutoLock lock(&cache->GetLock());
    if (const KVAPI_RESULT r = PrepareOutputCache(*cache, frame); KvapiFailed(r))
        return r;
    return cache->AddPacket(*packet, ancArea, stream);
}

KVAPI_RESULT FrameBufImpl::DeleteAncArea(int64_t frame, int ancArea, int stream)
{
    if (const KVAPI_RESULT r = NeedsStartedInputAndOutput(); KvapiFailed(r))
        return r;
    if (ancArea != 2 && ancArea != 4)
        return KVAPI_E_INVALID_ANC;
    if (const KVAPI_RESULT r = CheckStream(stream); KvapiFailed(r))
        return r;
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    CritSecAutoLock lock(&cache->GetLock());
    // The packets must be in the cache before they can be deleted, so the frame is loaded first.
    if (const KVAPI_RESULT r = LoadAnc(frame); KvapiFailed(r))
        return r;
    return cache->DeletePacketsOfType(ancArea, stream);
}

KVAPI_RESULT FrameBufImpl::DeleteAnc(int64_t frame, int did, int sdid, int startLine,
                                     int numLines, int ancAreaMask, int stream, int deleteMode)
{
    if (const KVAPI_RESULT r = NeedsStartedInputAndOutput(); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = CheckStream(stream); KvapiFailed(r))
        return r;
    if (deleteMode != 1 && deleteMode != 2)
        return KVAPI_E_INVALID_MODE;
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    CritSecAutoLock lock(&cache->GetLock());
    if (const KVAPI_RESULT r = LoadAnc(frame); KvapiFailed(r))
        return r;
    // The last line is inclusive: start 10 with 3 lines ends at 12. A count of -1 extends the
    // range to the end of the frame.
    const int lastLine = numLines == -1 ? m_Props.GetNumLines() : startLine + numLines - 1;
    return cache->DeletePackets(did, sdid, ancAreaMask, stream, startLine, lastLine, deleteMode);
}

// Removes a group in two passes over the horizontal area, data packets first, then control
// packets. For group 0x2FF these are DIDs 0xE7 and 0xE3 in HD, 0xFF and 0xEF in SD. If the first
// pass fails the control packets are left in place.
KVAPI_RESULT FrameBufImpl::DeleteAudio(int64_t frame, int group, int deleteMode)
{
    const FbAudioGroupDids* g = FbFindGroup(group);
    if (g == nullptr)
        return KVAPI_E_INVALID_GROUP;
    const bool hd = m_Props.IsHd();
    // Audio is looked for on stream 1 in HD; -1 is the one stream number CheckStream accepts for
    // SD.
    const int stream = hd ? 1 : -1;
    if (const KVAPI_RESULT r = DeleteAnc(frame, hd ? g->m_HdData : g->m_SdData, -1, 1, -1, 2,
                                         stream, deleteMode);
        KvapiFailed(r))
        return r;
    return DeleteAnc(frame, hd ? g->m_HdControl : g->m_SdControl, -1, 1, -1, 2, stream,
                     deleteMode);
}

KVAPI_RESULT FrameBufImpl::ReadAudio(int64_t frame, uint8_t* buffer, int* size, int format,
                                     int* channelMask, int group)
{
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (!m_Parser)
        return KVAPI_E_INTERNAL;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (FbBytesPerSample(format) == 0)
        return KVAPI_E_INVALID_FORMAT;
    if (channelMask == nullptr || size == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (*channelMask < 0 || *channelMask > 15)
        return KVAPI_E_INVALID_CHANNEL;
    if (FbFindGroup(group) == nullptr)
        return KVAPI_E_INVALID_GROUP;
    // The arguments have been validated by now, so a bad call neither takes the lock nor loads the
    // frame.
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    CritSecAutoLock lock(&cache->GetLock());
    if (const KVAPI_RESULT r = LoadAnc(frame); KvapiFailed(r))
        return r;
    return cache->GetAudio(m_Parser.get(), buffer, *size, format, *channelMask, group);
}

// On entry *count is the capacity of packets; at the end it is the number of matches. An error
// before that leaves it unchanged, though some packets may already be filled.
KVAPI_RESULT FrameBufImpl::GetAncPackets(int64_t frame, int did, int sdid, AncPacket* packets,
                                         int* count, int ancAreaMask, int stream)
{
    if (!InputAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (!m_Started)
        return KVAPI_E_NOT_STARTED;
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (packets == nullptr && *count != 0)
        return KVAPI_E_INVALID_BUF;
    // Only bits 2 and 4 may be set; a mask of 0 is valid and finds nothing.
    if ((ancAreaMask & ~6) != 0)
        return KVAPI_E_INVALID_ARG;
    int n = 0;
    for (const int area : {2, 4}) {
        if ((ancAreaMask & area) == 0)
            continue;
        IAncCache* cache = CacheOfFrame(frame);
        if (cache == nullptr)
            return KVAPI_E_INVALID_FRAME;
        // Held while the entries are read, because they point into the cache's table and another
        // load could replace them. It is released between the two areas.
        CritSecAutoLock lock(&cache->GetLock());
        if (const KVAPI_RESULT r = LoadAnc(frame); KvapiFailed(r))
            return r;
        for (const AncTocEntry* entry : cache->GetToc().FindDid(did, sdid, area, stream)) {
            // Matches beyond the capacity are still counted. With room for 2 and 5 matches, two
            // packets are filled, *count becomes 5 and the result is KVAPI_E_BUF_TOO_SMALL.
            // Passing null with *count 0 therefore asks for the number.
            if (n < *count) {
                if (const KVAPI_RESULT r =
                        AncParser::ExtractPacket(packets[n], *entry, cache->IsContiguousHd());
                    KvapiFailed(r))
                    return r;
                packets[n].m_Line = entry->m_Line;
            }
            n++;
        }
    }
    const int old = *count;
    *count = n;
    return old < n ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
}

// Writes the collected packets of a frame to the output, first the horizontal area, then the
// vertical one in pieces. The builders read from the cache, so its lock is held until both are
// written. An error on the way returns before the packets are deleted, so they remain in the cache
// even if the horizontal area has already gone out.
KVAPI_RESULT FrameBufImpl::FlushAnc(int64_t frame)
{
    if (const KVAPI_RESULT r = NeedsStartedOutput(); KvapiFailed(r))
        return r;
    if (!m_HancBuilder || !m_VancBuilder)
        return KVAPI_E_INTERNAL;
    IAncCache* cache = CacheOfFrame(frame);
    if (cache == nullptr)
        return KVAPI_E_INVALID_FRAME;
    CritSecAutoLock lock(&cache->GetLock());
    if (const KVAPI_RESULT r = PrepareOutputCache(*cache, frame); KvapiFailed(r))
        return r;
    int payloadId = m_PayloadIdMode;
    // In 3G level B the configured payload mode applies to odd frames only.
    if (m_Props.Is3gLevelB() && frame % 2 == 0)
        payloadId = 0;
    const KvVideoStandard own{-1, 0};
    if (const KVAPI_RESULT r = m_HancBuilder->BuildFrame(*cache, true, payloadId, own, -1);
        KvapiFailed(r))
        return r;
    uint8_t* area = nullptr;
    int bytes = 0;
    if (const KVAPI_RESULT r = m_HancBuilder->GetResult(area, bytes, 32); KvapiFailed(r))
        return r;
    {
        KvFrameBufTrParsAnc2 hanc(2, 1, 0);
        hanc.Init(frame, area, bytes, 128, 1, m_Props.GetNumLines());
        if (const KVAPI_RESULT r = m_FirstOutput->WriteAncArea(hanc, -1); KvapiFailed(r))
            return r;
    }
    // The vertical build gets payload mode 0, since the configured mode is meant for the
    // horizontal build.
    if (const KVAPI_RESULT r = m_VancBuilder->BuildFrame(*cache, false, 0, own, -1);
        KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = m_VancBuilder->GetResult(area, bytes, 32); KvapiFailed(r))
        return r;
    const int lineBytes = 2 * m_Props.GetNumSymsVideo();
    const int fields = m_Props.IsInterlaced() ? 2 : 1;
    uint8_t* at = area;
    int left = bytes;
    for (int f = 1; f <= fields; f++) {
        const int parts[2][2] = {
            {m_Props.GetFirstLine(f), m_Props.GetFirstVideoLine(f) - m_Props.GetFirstLine(f)},
            {m_Props.GetLastVideoLine(f) + 1, m_Props.GetLastLine(f) - m_Props.GetLastVideoLine(f)},
        };
        for (const auto& part : parts) {
            // A part without lines takes no space in the built data, so the position must not
            // move.
            if (part[1] <= 0)
                continue;
            KvFrameBufTrParsAnc2 vanc(4, 0, 0);
            vanc.Init(frame, at, left, 128, part[0], part[1]);
            if (const KVAPI_RESULT r = m_FirstOutput->WriteAncArea(vanc, -1); KvapiFailed(r))
                return r;
            // The builder's result holds the parts back to back, in the order of these loops. At
            // 1440 symbols a line takes 2880 bytes, so a part of 20 lines moves the position by
            // 57600.
            at += part[1] * lineBytes;
            left -= part[1] * lineBytes;
        }
    }
    // Reached only after every write succeeded; a second flush of the frame then doesn't send the
    // same added packets again from this cache.
    cache->DeleteAllPackets();
    return KVAPI_OK;
}

} // namespace Kvapi
