/*
 * Walks the words of a received ancillary buffer, finds packets by their data flag and turns them
 * into table-of-contents entries, audio samples and per-group audio state. The state must be bound
 * to a frame, a buffer and its lists first; the parser itself keeps the frame properties and the
 * chosen search function. Parse sends the buffer through the SD or HD walk, both of which hand
 * their ranges to CollectPackets, and FinishFrame then settles the level B phase and the audio
 * cadence. Reference mode follows timing references through packed data, while the other mode
 * steps by a fixed number of words per line.
 */
#include "Matrix/MxAncParser.h"

#include <algorithm>

#include "KvMxAncPacket.h"
#include "KvMxRowConfig.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncDidInfo.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "VidStd/MxVpid.h"
#include "Xp/Base/XpCpu.h"

namespace Kvapi {

namespace {

using MxAncWords::IsOnesLike;
using MxAncWords::IsZeroLike;

// Asks for four words although it tests three, so that callers may read p[3], the word with the F,
// V and H bits, after a true result.
bool AncParseIsTrs(const uint16_t* p, const uint16_t* end)
{
    return end - p >= 4 && IsOnesLike(p[0]) && IsZeroLike(p[1]) && IsZeroLike(p[2]);
}

// Bit 6 of the fourth word is the H bit, set in an EAV and clear in an SAV: 0x274 passes, 0x200
// does not.
bool AncParseIsEav(const uint16_t* p, const uint16_t* end)
{
    return AncParseIsTrs(p, end) && (p[3] & 0x40) != 0;
}

// Four ones-like words end the packed data in reference mode. They cannot pass for a timing
// reference, whose second and third words are zero-like.
bool AncParseIsEndMarker(const uint16_t* p, const uint16_t* end)
{
    return end - p >= 4 && IsOnesLike(p[0]) && IsOnesLike(p[1]) && IsOnesLike(p[2]) && IsOnesLike(p[3]);
}

// The HD line number behind an EAV.
int AncParseLineNumber(const uint16_t* eav)
{
    return (eav[4] >> 2 & 0x7F) | (eav[5] >> 2 & 0xF) << 7;
}

// The received words of one area of the bound buffer.
struct AncParseArea
{
    const uint16_t* m_pWords = nullptr;
    int64_t m_NumWords = 0;
};

// A null m_pWords tells the caller that the plane is absent, has no memory or starts at an odd
// address. m_Size is in bytes and is halved to words; a positive m_NumSymsUsed lowers the count
// but cannot raise it above that room, and zero or less means the whole plane.
AncParseArea AncParseAreaOf(const MxDataBufAnc& buf, int plane)
{
    AncParseArea a;
    if (plane >= buf.m_NumPlanes || buf.m_Planes[plane].m_pData == nullptr
        || (reinterpret_cast<uintptr_t>(buf.m_Planes[plane].m_pData) & 1) != 0)
        return a;
    const MxAncPlane& p = buf.m_Planes[plane];
    const int64_t room = std::max(p.m_Size, 0) / 2;
    a.m_pWords = reinterpret_cast<const uint16_t*>(p.m_pData);
    a.m_NumWords = p.m_NumSymsUsed > 0 ? std::min<int64_t>(p.m_NumSymsUsed, room) : room;
    return a;
}

// Link bit of a payload identifier: 0 names link A.
uint32_t AncParseLinkBit(uint32_t vpid)
{
    // The low byte selects where the link bit sits. The first three values answer 1 whatever the
    // other bits say, so CollectPackets takes no level B phase from them.
    switch (vpid & 0xFF) {
    case 0x97:
    case 0xC0:
    case 0xCE:
        return 1;
    case 0x98:
        return vpid >> 29 & 1;
    default:
        return vpid >> 30 & 1;
    }
}

} // namespace

MxAncFlagSearch ChooseAncFlagSearch(const CpuFeatures& cpu)
{
    // Without AVX2 the SSE2 form is taken with no further test, so SSE2 is the least this code
    // runs on.
    return cpu.m_avx2 ? &FindNextAncFlagAvx2 : &FindNextAncFlagSse2;
}

// ---- State ----

KVAPI_RESULT MxAncParseState::Configure(const MxFramePropsSdi& props, const KvMxRowConfig& config, int link)
{
    if (!props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    const bool sd = props.IsSd();
    m_Groups.assign(size_t(std::max(props.GetNumAudioGroups(), 0)), MxAncParseGroup());
    // Links share one channel list, each with its own stretch. With 16 channels per link, link 1
    // gets offset 16 and its group 2 covers channels 24 to 27. A negative link means no offset.
    m_ChannelOffset = link < 0 ? 0 : link * props.GetNumAudioChannels();
    const auto& data = MakeAncAudioGroupList(!sd);
    const auto& control = MakeAncAudioControlList(!sd);
    for (size_t g = 0; g < m_Groups.size(); g++) {
        MxAncParseGroup& group = m_Groups[g];
        for (int j = 0; j < 4; j++)
            group.m_Channels[j] = int32_t(4 * g) + j + m_ChannelOffset;
        // The size of the data list guards both lookups, so the control list must hold at least as
        // many groups. Groups beyond it keep the DIDs at -1.
        if (g < data.size()) {
            group.m_DataDid = data[g].m_Did;
            group.m_ControlDid = control[g].m_Did;
        }
        const int first = group.m_Channels[0];
        // Reads the bound channel list, which is why Bind stores m_pChannels before it calls
        // Configure. The first channel of the group decides for all four.
        group.m_KeepPackets = m_pChannels != nullptr && first >= 0 && size_t(first) < m_pChannels->size()
                              && (*m_pChannels)[size_t(first)] != nullptr
                              && (*m_pChannels)[size_t(first)]->m_ChannelCfg.m_Mode == 1;
    }
    m_LineFlags.assign(size_t(std::max(props.CountLines(), 0)), std::array<uint8_t, 6>{});
    const KvMxAuxConfig& aux = config.m_Aux;
    const auto flag = [this](int line, int which) {
        // Lines count from 1 and entries from 0. A configured line outside the frame, such as 0 or
        // -1, is dropped here, so the callers below need no range check.
        if (line >= 1 && size_t(line) <= m_LineFlags.size())
            m_LineFlags[size_t(line) - 1][size_t(which)] = 1;
    };
    if (sd && aux.m_Enable) {
        if (aux.m_VidIndex.m_Enable || aux.m_DecodeAll) {
            flag(aux.m_VidIndex.m_Line1, 0);
            flag(aux.m_VidIndex.m_Line2, 1);
        }
        if (aux.m_Vitc.m_Enable || aux.m_DecodeAll) {
            flag(aux.m_Vitc.m_Line1, 4);
            flag(aux.m_Vitc.m_Line2, 5);
        }
        if (props.GetVidStd().m_VidStd == KVAPI_VIDSTD_625I50 && (aux.m_Teletext.m_Enable || aux.m_DecodeAll)) {
            for (int line = 6; line <= 22; line++)
                flag(line, 3);
            for (int line = 318; line <= 335; line++)
                flag(line, 3);
        }
    }
    m_LevelB = props.Is3gLevelB();
    m_LevelBPhase = m_DetectedPhase = 2;
    m_Collect = aux.m_Enable && (aux.m_Anc.m_Enable || aux.m_DecodeAll || aux.m_Anc.m_Mode == 1);
    m_AncMode = aux.m_Anc.m_Mode;
    m_Configured = 1;
    return KVAPI_OK;
}

// Stores plain pointers and takes no ownership, so the frame, buffer and lists must outlive the
// parse. The level B phase comes from the frame, where FinishFrame of an earlier parse may have
// left a new one. Once the state is configured, a further Bind changes the pointers and level B
// fields and leaves the groups and line flags as they are.
KVAPI_RESULT MxAncParseState::Bind(IMxFrame& frame, MxDataBufAnc* buffer, MxAncToc* toc,
                                   std::vector<MxDataBufAudio*>* channels)
{
    m_pFrame = &frame;
    m_pAncBuf = buffer;
    m_pToc = toc;
    m_pChannels = channels;
    m_pTeletext = &frame.m_TeletextLines;
    m_LevelB = frame.m_Props.GetFrameProps().Is3gLevelB();
    m_LevelBPhase = m_DetectedPhase = frame.m_LevelBPhase;
    if (m_Configured)
        return KVAPI_OK;
    if (frame.m_pRowConfig == nullptr)
        return KVAPI_E_INTERNAL;
    const int link = buffer != nullptr ? buffer->m_LinkIndex : -1;
    return Configure(frame.m_Props.GetFrameProps(), *frame.m_pRowConfig, link);
}

// A missing buffer or a link outside 0 to 3 falls back to the first table. Without common data the
// table stays null, and Parse then answers KVAPI_E_INVALID_BUF.
KVAPI_RESULT MxAncParseState::BindFrame(IMxFrame& frame, MxDataBufAnc* buffer)
{
    MxAncToc* toc = nullptr;
    std::vector<MxDataBufAudio*>* channels = nullptr;
    if (frame.m_pCommonData != nullptr) {
        const int link = buffer != nullptr ? buffer->m_LinkIndex : -1;
        toc = &frame.m_pCommonData->m_AncToc[link >= 0 && link < 4 ? link : 0];
        channels = &frame.m_pCommonData->m_AudioBufs;
    }
    return Bind(frame, buffer, toc, channels);
}

// ---- Parser ----

std::unique_ptr<MxAncParser> MxAncParser::Create(const MxFramePropsSdi& props)
{
    if (props.IsSd())
        return std::make_unique<MxSdAncParser>(props);
    return std::make_unique<MxHdAncParser>(props);
}

MxAncParser::MxAncParser(const MxFramePropsSdi& props) : m_Props(props)
{
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    m_Search = ChooseAncFlagSearch(cpu);
}

// The switch to the scalar search is one way: a later call with refMode false clears the flag in
// the state but leaves m_Search as it is.
void MxAncParser::EnterMode(MxAncParseState& state, bool refMode)
{
    state.m_RefMode = refMode;
    if (refMode)
        m_Search = &MxAncBuilder::FindNextAncFlag;
}

// FinishFrame runs only after the whole buffer went through, so a failed walk leaves the frame's
// phase and the cadence positions untouched.
KVAPI_RESULT MxAncParser::Parse(MxAncParseState& state)
{
    if (state.m_pAncBuf == nullptr || state.m_pToc == nullptr)
        return KVAPI_E_INVALID_BUF;
    const KVAPI_RESULT r = ParseBuffer(state);
    if (KvapiFailed(r))
        return r;
    return FinishFrame(state);
}

KVAPI_RESULT MxAncParser::ParseLine(MxAncParseState& state, const uint16_t* first, const uint16_t* second,
                                    int32_t size)
{
    if (state.m_pAncBuf == nullptr || state.m_pToc == nullptr)
        return KVAPI_E_INVALID_BUF;
    const KVAPI_RESULT r = DoParseLine(state, first, second, size);
    // Codes below 4096 are turned into KVAPI_OK. The SD buffer walk calls this method for its
    // lines, whereas the HD walk calls ParseHdLine directly and sees the codes unchanged.
    return r < 4096 ? KVAPI_OK : r;
}

int MxAncParser::StreamOfLine(const MxAncParseState& state, int line, bool area1) const
{
    bool linkB = false;
    if (state.m_LevelB) {
        const bool odd = line % 2 != 0;
        linkB = state.m_LevelBPhase == 2 ? !odd : odd;
    }
    return area1 ? (linkB ? 8 : 2) : (linkB ? 4 : 1);
}

void MxAncParser::Record(MxAncParseState& state, const MxAncTocEntry& entry)
{
    state.m_pToc->AddEntry(entry, state.m_pAncBuf->m_AncType == 2 ? 2 : 4);
}

// Advances cursor past the packets it handles. KVAPI_OK with the cursor short of end means that
// the search stopped there, so the callers check for themselves what stands at that place. A
// packet reaching past end gives KVAPI_E_OUT_OF_SYNC with the cursor still on its flag.
KVAPI_RESULT MxAncParser::CollectPackets(MxAncParseState& state, const uint16_t*& cursor, const uint16_t* end,
                                         int base)
{
    const uint16_t* const start = cursor;
    const bool hanc = state.m_pAncBuf->m_AncType == 2;
    // Horizontal blanking is numbered on from the active video. SD counts the multiplexed words,
    // HD half of them because each area holds one of two streams: with 3840 video symbols and base
    // 8, a packet at the start of the range gets position 1928.
    const int hposExtra = hanc ? (m_Props.IsSd() ? m_Props.GetNumSymsVideo() : m_Props.GetNumSymsVideo() / 2) : 0;
    const AncDidTable& table = GetAncDidTable();
    while (cursor < end) {
        if (!m_Search(cursor, end))
            return KVAPI_OK;
        // Must come before the reads of cursor[3] to cursor[5]; the data count found there then
        // allows the check of the full length.
        if (end - cursor < MxAncWords::kPacketExtra)
            return KVAPI_E_OUT_OF_SYNC;
        const int did = cursor[3] & 0xFF, sdid = cursor[4] & 0xFF, dc = cursor[5] & 0xFF;
        if (end - cursor < dc + MxAncWords::kPacketExtra)
            return KVAPI_E_OUT_OF_SYNC;
        MxAncTocEntry e;
        // The entry points into the bound buffer and holds no copy of the words.
        e.m_pPacket = const_cast<uint16_t*>(cursor);
        e.m_Did = did;
        e.m_Sdid = sdid;
        e.m_NumWords = dc + MxAncWords::kPacketExtra;
        e.m_Line = state.m_Line;
        e.m_Stream = state.m_Stream;
        const int64_t hpos = (cursor - start) + base + hposExtra;
        e.m_HorPos = hpos < 0 ? -1 : int32_t(hpos);
        const MxAncDidInfo& info = table[did];
        const int type = info.m_Type;
        if (type == MxAncDidInfo::kSdAudio || type == MxAncDidInfo::kHdAudio || type == MxAncDidInfo::kSdAudioControl
            || type == MxAncDidInfo::kHdAudioControl) {
            const bool data = type == MxAncDidInfo::kSdAudio || type == MxAncDidInfo::kHdAudio;
            const KVAPI_RESULT r = data ? DecodeAudioData(state, e, info) : DecodeAudioControl(state, e, info);
            if (KvapiFailed(r)) {
                // The data count of a false flag means nothing, so the cursor passes just the
                // three flag words and a real packet inside the claimed length can still be found.
                cursor += 3;  // a false flag: search on from the DID word
                continue;
            }
            const auto& audio = static_cast<const MxAncDidInfoAudio&>(info);
            const size_t g = size_t(audio.m_Group) + (state.m_Stream == 4 || state.m_Stream == 8 ? 4 : 0);
            // Audio packets are recorded by their group's setting and do not depend on m_Collect.
            // Clearing m_Delete undoes a mark that the decoder may have set.
            if (g < state.m_Groups.size() && state.m_Groups[g].m_KeepPackets) {
                e.m_Delete = 0;
                Record(state, e);
            }
            cursor += e.m_NumWords;
            continue;
        }
        if (type == MxAncDidInfo::kDeleted)
            e.m_Delete = 1;
        // The payload identifier of link A on an odd line means phase 2, on an even line phase 1,
        // matching StreamOfLine. The result goes to m_DetectedPhase, so stream numbers stay
        // consistent until FinishFrame; the last identifier found wins.
        if (state.m_LevelB && hanc && did == 0x41 && sdid == 0x01) {
            KvMxAncPacket p;
            p.m_Did = did;
            p.m_Sdid = sdid;
            p.m_NumWords = dc;
            p.m_pData = e.m_pPacket + MxAncWords::kHeaderWords;
            MxVpid vpid;
            if (!KvapiFailed(vpid.ReadFromAnc(p)) && AncParseLinkBit(vpid.Get()) == 0)
                state.m_DetectedPhase = state.m_Line % 2 != 0 ? 2 : 1;
        }
        if (state.m_Collect) {
            if (state.m_AncMode >= 2)
                e.m_Delete = 1;
            Record(state, e);
        }
        cursor += e.m_NumWords;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxAncParser::FinishFrame(MxAncParseState& state)
{
    if (state.m_pAncBuf->m_AncType != 2)
        return KVAPI_OK;
    // The samples of this frame were sorted into channels under the old phase and may belong to
    // the other link. They are dropped, and the new phase is kept in the frame for the next Bind.
    if (state.m_LevelB && state.m_pFrame != nullptr && state.m_DetectedPhase != state.m_pFrame->m_LevelBPhase) {
        if (state.m_pChannels != nullptr)
            for (MxDataBufAudio* b : *state.m_pChannels)
                if (b != nullptr && b->m_pChannel != nullptr) {
                    b->m_pChannel->m_NumSamples = 0;
                    b->m_pChannel->m_Present = false;
                }
        state.m_pFrame->m_LevelBPhase = state.m_DetectedPhase;
    }
    return TrackAudioCadence(state);
}

// Compares the sample count of each group's first channel with the repeating pattern of samples
// per frame. m_CadencePos runs from 1 to n and is also the index of the next expected entry, with
// n standing for a wrap to entry 0. At 29.97 frames and 48 kHz the pattern has five entries of
// 1601 or 1602 samples.
KVAPI_RESULT MxAncParser::TrackAudioCadence(MxAncParseState& state)
{
    const auto& cadence = m_Props.GetAudioCadence();
    const int n = int(cadence.size());
    if (n == 0)
        return KVAPI_OK;
    const int64_t frame = state.m_pFrame != nullptr ? state.m_pFrame->m_FrameNumber : 0;
    for (MxAncParseGroup& g : state.m_Groups) {
        const int first = g.m_Channels[0];
        const KvMxAudioChannel* ch = nullptr;
        if (state.m_pChannels != nullptr && first >= 0 && size_t(first) < state.m_pChannels->size()
            && (*state.m_pChannels)[size_t(first)] != nullptr)
            ch = (*state.m_pChannels)[size_t(first)]->m_pChannel;
        if (ch == nullptr || ch->m_NumSamples == 0) {
            // With no samples to compare, the position is derived from the frame number and stays
            // within 1 to n: frame 7 with n = 5 gives 3.
            g.m_CadencePos = int32_t((frame < 0 ? -frame : frame) % n) + 1;
            g.m_CadenceLocked = 0;
            continue;
        }
        if (n == 1) {
            g.m_CadencePos = 1;
            g.m_CadenceLocked = 1;
            continue;
        }
        const int p = g.m_CadencePos;
        const bool wrap = p >= n || p < 0;
        const int expected = cadence[size_t(wrap ? 0 : p)].m_NumSamples;
        const int next = wrap ? 1 : p + 1;
        if (ch->m_NumSamples == expected) {
            g.m_CadencePos = next;
            // The lock is gained on reaching the end of the pattern, and it outlasts the wrap
            // until a count differs or the samples are missing. Starting from position 1 with n =
            // 5, four matching frames are needed.
            if (next == n)
                g.m_CadenceLocked = 1;
        } else {
            // After a mismatch the count is placed anew: one equal to the first entry is taken as
            // that entry, any other as the second.
            g.m_CadencePos = ch->m_NumSamples == cadence[0].m_NumSamples ? 1 : 2;
            g.m_CadenceLocked = 0;
        }
    }
    return KVAPI_OK;
}

// ---- SD ----

KVAPI_RESULT MxSdAncParser::ParseBuffer(MxAncParseState& state)
{
    const MxDataBufAnc& buf = *state.m_pAncBuf;
    // SD has no link streams, and -1 keeps the audio code from adding the second link's offset.
    state.m_Stream = -1;
    state.m_Line = buf.m_FirstLine;
    const bool ref = buf.IsRefMode();
    EnterMode(state, ref);
    const AncParseArea area = AncParseAreaOf(buf, 0);
    if (area.m_pWords == nullptr)
        return KVAPI_E_INVALID_BUF;
    const uint16_t* const end = area.m_pWords + area.m_NumWords;
    if (!ref) {
        const int pitch = buf.m_NumSymsPerLine;
        if (pitch <= 0)
            return KVAPI_E_INVALID_BUF;
        // Limited by the words received, so an incomplete last line is not parsed.
        const int64_t lines = std::min<int64_t>(buf.m_NumLines, area.m_NumWords / pitch);
        for (int64_t k = 0; k < lines; k++) {
            const KVAPI_RESULT r = ParseLine(state, area.m_pWords + k * pitch, nullptr, pitch);
            if (KvapiFailed(r))
                return r;
            state.m_Line++;
        }
        return KVAPI_OK;
    }
    const bool hanc = buf.m_AncType == 2;
    const uint16_t* p = area.m_pWords;
    if (p >= end)
        return KVAPI_OK;
    if (!IsOnesLike(*p))
        return KVAPI_E_OUT_OF_SYNC;
    // An end marker in place of the first timing reference means an empty buffer and is no error.
    if (!AncParseIsTrs(p, end))
        return AncParseIsEndMarker(p, end) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
    for (;;) {
        const uint16_t* cur = p + 4;
        const KVAPI_RESULT r = CollectPackets(state, cur, end, hanc ? 4 : 0);
        if (KvapiFailed(r))
            return r;
        if (cur >= end)
            return KVAPI_OK;
        if (!IsOnesLike(*cur))
            return KVAPI_E_OUT_OF_SYNC;
        if (!AncParseIsTrs(cur, end))
            return AncParseIsEndMarker(cur, end) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
        if (!hanc) {
            if ((cur[3] & 0x200) == 0)
                return KVAPI_E_OUT_OF_SYNC;
            p = cur;
        } else {
            // In horizontal blanking the reference just found closes the line, and the next line
            // must open four words later; anything else there ends the data. In vertical blanking
            // the reference found already opens the next line.
            if (!AncParseIsTrs(cur + 4, end))
                return KVAPI_OK;
            p = cur + 4;
        }
        state.m_Line++;
    }
}

KVAPI_RESULT MxSdAncParser::DoParseLine(MxAncParseState& state, const uint16_t* line, const uint16_t*, int32_t size)
{
    if (line == nullptr || size <= 0)
        return KVAPI_E_INVALID_BUF;
    const uint16_t* const end = line + size;
    const uint16_t* cur = line;
    if (state.m_pAncBuf->m_AncType != 2) {
        // The decoders see the raw line whether or not its packets parse. Reference mode does not
        // come through here and runs none of them.
        RunVbiDecoders(state, line, size);
        const KVAPI_RESULT r = CollectPackets(state, cur, end, 0);
        if (KvapiFailed(r))
            return r;
        return cur == end ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
    }
    if (size < 8 || !AncParseIsTrs(line, end))
        return KVAPI_E_OUT_OF_SYNC;
    cur = line + 4;
    // The line must begin and end with a timing reference. The last four words are kept out of the
    // search, and base 4 counts positions from the start of the line's first reference.
    const KVAPI_RESULT r = CollectPackets(state, cur, end - 4, 4);
    if (KvapiFailed(r))
        return r;
    return cur == end - 4 && AncParseIsTrs(cur, end) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
}

KVAPI_RESULT MxSdAncParser::DecodeAudioData(MxAncParseState& state, MxAncTocEntry& entry, const MxAncDidInfo& info)
{
    if (info.m_Type != MxAncDidInfo::kSdAudio)
        return KVAPI_OK;
    const auto& audio = static_cast<const MxAncDidInfoAudio&>(info);
    const int base = audio.m_FirstChannel + (state.m_Stream == 4 || state.m_Stream == 8 ? 16 : 0);
    std::vector<MxDataBufAudio*>* list = state.m_pChannels;
    // Four channels have to exist from base on, because the two-bit channel number in each sample
    // can select any of them.
    if (list == nullptr || int64_t(list->size()) < int64_t(base) + 4)
        return KVAPI_E_INVALID_CHANNEL;
    const MxDataBufAudio* first = (*list)[size_t(base)];
    if (first == nullptr || first->m_ChannelCfg.m_Mode != 1)
        entry.m_Delete = 1;
    const int dc = entry.m_NumWords - MxAncWords::kPacketExtra;
    const uint16_t* words = entry.m_pPacket + MxAncWords::kHeaderWords;
    // Each sample takes three words and names its own channel, so skipping one does not disturb
    // the rest. One or two words left at the end are ignored.
    for (int t = 0; t + 3 <= dc; t += 3) {
        const uint16_t w0 = words[t], w1 = words[t + 1], w2 = words[t + 2];
        MxDataBufAudio* buf = (*list)[size_t(base + (w0 >> 1 & 3))];
        if (buf == nullptr || buf->m_pChannel == nullptr || !buf->m_ChannelCfg.m_Enable)
            continue;
        KvMxAudioChannel& ch = *buf->m_pChannel;
        // Bit 5 is the validity bit, and set means not valid. Such a sample is kept only for a
        // channel whose m_Flag2 is 1.
        if ((w2 >> 5 & 1) != 0 && buf->m_ChannelCfg.m_Flag2 != 1)
            continue;
        if (ch.m_pSamples == nullptr || ch.m_NumSamples < 0 || ch.m_NumSamples >= ch.m_Capacity)
            continue;
        // Builds the AES subframe layout that the HD decoder also delivers: 20 audio bits at 8 to
        // 27, the validity bit at 28 and the block start at 3. A first word of 0x00D with the
        // others 0 is channel 2 of the group and gives 0x108.
        const uint32_t word = uint32_t(w0 & 1) << 3 | uint32_t(w0 >> 3 & 0x3F) << 8 | uint32_t(w1 & 0x1FF) << 14
                              | uint32_t(w2 & 0x1FF) << 23;
        ch.m_pSamples[ch.m_NumSamples++] = int32_t(word);
        ch.m_Present = true;
    }
    return KVAPI_OK;
}

// ---- HD ----

KVAPI_RESULT MxHdAncParser::ParseBuffer(MxAncParseState& state)
{
    const MxDataBufAnc& buf = *state.m_pAncBuf;
    const bool ref = buf.IsRefMode();
    EnterMode(state, ref);
    for (int a = 0; a < 2; a++) {
        const AncParseArea area = AncParseAreaOf(buf, a);
        // Both planes are needed; a missing second one fails after the first has been parsed, and
        // the entries of the first stay.
        if (area.m_pWords == nullptr)
            return KVAPI_E_INVALID_BUF;
        const KVAPI_RESULT r = ParseArea(state, area.m_pWords, area.m_NumWords, a == 0);
        if (KvapiFailed(r))
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxHdAncParser::ParseArea(MxAncParseState& state, const uint16_t* area, int64_t words, bool area1)
{
    const MxDataBufAnc& buf = *state.m_pAncBuf;
    const bool hanc = buf.m_AncType == 2;
    // Both areas cover the same lines, so each starts over at the first line.
    state.m_Line = buf.m_FirstLine;
    state.m_Stream = StreamOfLine(state, state.m_Line, area1);
    const uint16_t* const end = area + words;
    if (!state.m_RefMode) {
        // m_NumSymsPerLine counts the words of both areas together.
        const int perLine = buf.m_NumSymsPerLine / 2;
        if (perLine <= 0)
            return KVAPI_E_INVALID_BUF;
        const int64_t lines = std::min<int64_t>(buf.m_NumLines, words / perLine);
        for (int64_t k = 0; k < lines; k++) {
            const KVAPI_RESULT r = ParseHdLine(state, area + k * perLine, perLine, area1);
            if (KvapiFailed(r))
                return r;
            state.m_Line++;
            state.m_Stream = StreamOfLine(state, state.m_Line, area1);
        }
        return KVAPI_OK;
    }
    const uint16_t* p = area;
    if (p >= end)
        return KVAPI_OK;
    if (hanc ? !AncParseIsEav(p, end) : !(AncParseIsTrs(p, end) && (p[3] & 0x200) != 0))
        return AncParseIsEndMarker(p, end) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
    // An HD line opens with eight words: four of the EAV, two with the line number and two of CRC.
    // The number is read from the data and not counted, so lines may be missing between two packed
    // ones.
    if (hanc) {
        if (end - p < 8)
            return KVAPI_E_OUT_OF_SYNC;
        state.m_Line = AncParseLineNumber(p);
    }
    for (;;) {
        const uint16_t* cur = p + (hanc ? 8 : 4);
        const KVAPI_RESULT r = CollectPackets(state, cur, end, hanc ? 8 : 0);
        if (KvapiFailed(r))
            return r;
        if (cur >= end)
            return KVAPI_OK;
        if (!AncParseIsTrs(cur, end))
            return AncParseIsEndMarker(cur, end) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
        if (!hanc) {
            if (!AncParseIsTrs(cur + 4, end))
                return KVAPI_OK;
            p = cur + 4;
            state.m_Line++;
            state.m_Stream = StreamOfLine(state, state.m_Line, area1);
            continue;
        }
        const uint16_t* eav = cur + 4;
        // Unlike at the start of the area, a short or absent EAV here simply ends the data.
        if (end - eav < 8 || !AncParseIsEav(eav, end))
            return KVAPI_OK;
        state.m_Line = AncParseLineNumber(eav);
        state.m_Stream = StreamOfLine(state, state.m_Line, area1);
        p = eav;
    }
}

KVAPI_RESULT MxHdAncParser::ParseHdLine(MxAncParseState& state, const uint16_t* line, int32_t words, bool)
{
    const uint16_t* const end = line + words;
    const uint16_t* cur = line;
    if (state.m_pAncBuf->m_AncType != 2) {
        const KVAPI_RESULT r = CollectPackets(state, cur, end, 0);
        if (KvapiFailed(r))
            return r;
        return cur == end ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
    }
    // Twelve words are the eight of the line's opening and the four of the closing timing
    // reference.
    if (words < 12 || !AncParseIsEav(line, end))
        return KVAPI_E_OUT_OF_SYNC;
    // The received number replaces the counted one, and the loop in ParseArea counts on from it.
    state.m_Line = AncParseLineNumber(line);
    cur = line + 8;
    const KVAPI_RESULT r = CollectPackets(state, cur, end - 4, 8);
    if (KvapiFailed(r))
        return r;
    return AncParseIsTrs(cur, end) ? KVAPI_OK : KVAPI_E_OUT_OF_SYNC;
}

KVAPI_RESULT MxHdAncParser::DoParseLine(MxAncParseState& state, const uint16_t* cLine, const uint16_t* yLine,
                                        int32_t size)
{
    // size covers both lines, so each must hold size / 2 words. Below 2 nothing would be left for
    // either.
    if (cLine == nullptr || yLine == nullptr || size < 2)
        return KVAPI_E_INVALID_BUF;
    const int32_t half = size / 2;
    state.m_Stream = StreamOfLine(state, state.m_Line, true);
    KVAPI_RESULT r = ParseHdLine(state, yLine, half, true);
    if (KvapiFailed(r))
        return r;
    // Computed again because the Y line may have replaced m_Line with its received number. A
    // failure there has already returned, so the C line is then not parsed.
    state.m_Stream = StreamOfLine(state, state.m_Line, false);
    r = ParseHdLine(state, cLine, half, false);
    return r;
}

KVAPI_RESULT MxHdAncParser::DecodeAudioData(MxAncParseState& state, MxAncTocEntry& entry, const MxAncDidInfo& info)
{
    if (info.m_Type != MxAncDidInfo::kHdAudio)
        return KVAPI_OK;
    const auto& audio = static_cast<const MxAncDidInfoAudio&>(info);
    const int base = audio.m_FirstChannel + (state.m_Stream == 4 || state.m_Stream == 8 ? 16 : 0) + state.m_ChannelOffset;
    std::vector<MxDataBufAudio*>* list = state.m_pChannels;
    if (list == nullptr || base < 0 || int64_t(list->size()) < int64_t(base) + 4)
        return KVAPI_E_INVALID_CHANNEL;
    // An HD audio packet has a fixed size: two clock words, four words for each of four channels
    // and six of error correction, which are not read. Any other count is handled by
    // CollectPackets as a false flag.
    if (entry.m_NumWords - MxAncWords::kPacketExtra != 24)
        return KVAPI_E_INVALID_ANC;
    const uint16_t* words = entry.m_pPacket + MxAncWords::kHeaderWords;
    for (int k = 0; k < 4; k++) {
        MxDataBufAudio* buf = (*list)[size_t(base + k)];
        if (buf == nullptr || buf->m_pChannel == nullptr || !buf->m_ChannelCfg.m_Enable)
            continue;
        const uint16_t* s = words + 2 + 4 * k;
        if ((s[3] >> 4 & 1) != 0 && buf->m_ChannelCfg.m_Flag2 != 1)
            continue;
        KvMxAudioChannel& ch = *buf->m_pChannel;
        if (ch.m_pSamples == nullptr || ch.m_NumSamples < 0 || ch.m_NumSamples >= ch.m_Capacity)
            continue;
        // The low bytes of the four words form the subframe directly, with 24 audio bits at 4 to
        // 27. Bytes 0x10, 0x32, 0x54 and 0x06 give 0x06543210, which is sample 0x654321.
        const uint32_t word = uint32_t(s[0] & 0xFF) | uint32_t(s[1] & 0xFF) << 8 | uint32_t(s[2] & 0xFF) << 16
                              | uint32_t(s[3] & 0xFF) << 24;
        ch.m_pSamples[ch.m_NumSamples++] = int32_t(word);
        ch.m_Present = true;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxHdAncParser::DecodeAudioControl(MxAncParseState& state, MxAncTocEntry& entry, const MxAncDidInfo& info)
{
    if (info.m_Type != MxAncDidInfo::kHdAudioControl)
        return KVAPI_OK;
    const auto& audio = static_cast<const MxAncDidInfoAudio&>(info);
    const size_t g = size_t(audio.m_Group) + (state.m_Stream == 4 || state.m_Stream == 8 ? 4 : 0);
    const uint16_t* p = entry.m_pPacket;
    // The fixed header is checked before the group, so a malformed packet is refused even for a
    // group that is not configured, while a well-formed one for such a group is accepted and
    // ignored.
    if ((p[3] & 0xFF) != info.m_Did || (p[4] & 0xFF) != 0 || (p[5] & 0xFF) != 11)
        return KVAPI_E_INVALID_ANC;
    if (g >= state.m_Groups.size())
        return KVAPI_OK;
    // Indexed by the low four bits of the rate word. Bit 0 set means asynchronous and the three
    // bits above select the rate: 2 is 44100 synchronous, 1 is 48000 asynchronous. Codes without a
    // rate give -1.
    static const struct { int32_t m_Rate; uint8_t m_Sync; } kAncRates[16] = {
        {48000, 1}, {48000, 0}, {44100, 1}, {44100, 0}, {32000, 1}, {32000, 0}, {-1, 1}, {-1, 0},
        {96000, 1}, {96000, 0}, {-1, 1},    {-1, 0},    {-1, 1},    {-1, 0},    {-1, 1}, {-1, 0}};
    MxAncParseGroup& group = state.m_Groups[g];
    const uint16_t* words = p + MxAncWords::kHeaderWords;
    group.m_AudioFrameNumber = words[0] & 0x1FF;
    group.m_SampleRate = kAncRates[words[1] & 0xF].m_Rate;
    group.m_Synchronous = kAncRates[words[1] & 0xF].m_Sync;
    // One bit per channel of the group, so this is a mask and not a count: 0x3 means the first two
    // are active.
    group.m_ActiveChannels = words[2] & 0xF;
    group.m_ControlSeen = 1;
    return KVAPI_OK;
}

} // namespace Kvapi
