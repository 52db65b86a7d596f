/*
 * Writes the ancillary words of a whole frame (Build) or of one line (BuildLine), with an SD
 * builder for the single interleaved stream and an HD builder for separate Y and C planes. Both
 * share the horizontal line path in BuildHancLine: EAV, payload identifier, audio, user packets,
 * blanking, SAV. Writers take a cursor, advance it past what they wrote, and write nothing when
 * their words do not fit before the given end. The build state carries the current line, the
 * stream and the positions in the packet list, so it must be configured and bound first, and lines
 * must be built in ascending order.
 */
#include "Matrix/MxAncBuilder.h"

#include <algorithm>

#include "Matrix/MxAncFill.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"
#include "Xp/Base/XpCpu.h"

namespace Kvapi {

namespace {

// Three preamble words and the XYZ word.
constexpr int kAncSavWords = 4;
// The 10-bit blanking levels, 64 for luma and 512 for chroma.
constexpr uint16_t kAncLumaBlank = 0x040, kAncChromaBlank = 0x200;

// The words of the bound buffer as the builder writes them: one stream in SD, the Y and C
// planes in HD.
struct AncStreamView
{
    int m_NumStreams = 0;
    uint16_t* m_Start[2] = {nullptr, nullptr};
    uint16_t* m_End[2] = {nullptr, nullptr};
    int m_PerLine = 0;  ///< words of one line in one stream
    // In reference mode lines follow each other without gaps; otherwise each line starts at a
    // multiple of m_PerLine.
    bool m_RefMode = false;
};

// Checks the bound buffer once, so that the line code can work with plain word pointers. The
// buffer must be in memory, have one plane for SD or two for HD, and hold 16-bit samples.
KVAPI_RESULT AncViewOf(const MxDataBufAnc& buf, bool hd, AncStreamView& view)
{
    const int streams = hd ? 2 : 1;
    // Refusing fewer symbols than streams keeps m_PerLine at 1 or more.
    if (buf.m_State != MxDataBuf::kMemory || buf.m_NumPlanes != streams || buf.m_NumSymsPerLine < streams)
        return KVAPI_E_INVALID_BUF;
    if (buf.m_PixelFormat != UYVY422_16B && buf.m_PixelFormat != YUV422P2_16B)
        return KVAPI_E_INVALID_BUF;
    for (int s = 0; s < streams; s++) {
        const MxAncPlane& p = buf.m_Planes[s];
        // Words are written through uint16_t pointers, hence the even address. m_Size counts
        // bytes, and an odd last byte is left out of the view.
        if (p.m_pData == nullptr || (reinterpret_cast<uintptr_t>(p.m_pData) & 1) != 0 || p.m_Size < 0)
            return KVAPI_E_INVALID_BUF;
        view.m_Start[s] = reinterpret_cast<uint16_t*>(p.m_pData);
        view.m_End[s] = view.m_Start[s] + p.m_Size / 2;
    }
    view.m_NumStreams = streams;
    view.m_PerLine = buf.m_NumSymsPerLine / streams;
    view.m_RefMode = buf.IsRefMode();
    return KVAPI_OK;
}

// Start of line k of a stream outside reference mode; clamped to the stream's end.
uint16_t* AncLineStart(const AncStreamView& v, int s, int k)
{
    // The product is formed in 64 bits and compared before it is added, so no pointer beyond the
    // plane arises. Lines past the end get an empty range, in which the writers find no room.
    const int64_t words = int64_t(k) * v.m_PerLine;
    return words >= v.m_End[s] - v.m_Start[s] ? v.m_End[s] : v.m_Start[s] + words;
}

const uint16_t* AncLineEnd(const AncStreamView& v, int s, const uint16_t* start)
{
    return v.m_End[s] - start < v.m_PerLine ? v.m_End[s] : start + v.m_PerLine;
}

bool AncRoom(const uint16_t* cursor, const uint16_t* end, int64_t n)
{
    return end - cursor >= n;
}

bool AncIsY(int stream)
{
    return stream == 2 || stream == 8;
}

} // namespace

std::unique_ptr<MxAncBuilder> MxAncBuilder::Create(const MxFramePropsSdi& props)
{
    if (props.IsSd())
        return std::make_unique<MxSdAncBuilder>(props);
    return std::make_unique<MxHdAncBuilder>(props);
}

// One entry more than there are lines, so the table is indexed by line number; entry 0 stays
// unused. Each entry holds the SAV word first and the EAV word second.
MxAncBuilder::MxAncBuilder(const MxFramePropsSdi& props, int isHd)
    : m_Props(props), m_IsHd(isHd), m_Xyz(size_t(std::max(props.CountLines(), 0)) + 1)
{
    for (int line = 1; line < int(m_Xyz.size()); line++)
        m_Xyz[size_t(line)] = {MakeXyz(line, false), MakeXyz(line, true)};
}

uint16_t MxAncBuilder::MakeXyz(int line, bool eav) const
{
    const int f = m_Props.GetFieldOfLine(line) == 2 ? 1 : 0;
    const int v = m_Props.IsVbiLine(line) ? 1 : 0;
    const int h = eav ? 1 : 0;
    // F, V and H sit in bits 8, 7 and 6, followed by four protection bits made from their
    // exclusive ORs. The EAV of a blanking line in field 1 (F 0, V 1, H 1) gives 0x2D8.
    return uint16_t(0x200 | f << 8 | v << 7 | h << 6 | (v ^ h) << 5 | (f ^ h) << 4 | (f ^ v) << 3
                    | (f ^ v ^ h) << 2);
}

uint16_t MxAncBuilder::GetXyz(int line, bool eav) const
{
    // Line numbers outside the table are computed directly instead of being refused.
    if (line < 1 || size_t(line) >= m_Xyz.size())
        return MakeXyz(line, eav);
    return m_Xyz[size_t(line)][eav ? 1 : 0];
}

// The state must already be bound to the frame and configured. Audio is prepared only for buffers
// of type 2, and before any line is written, because the lines take their samples from it.
KVAPI_RESULT MxAncBuilder::Build(MxAncBuildState& state)
{
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    if (!state.m_Configured)
        return KVAPI_E_NOT_INITIALIZED;
    const MxDataBufAnc& buf = *state.m_pAncBuf;
    const bool ref = buf.IsRefMode();
    state.m_RefMode = state.m_SavInRefMode = ref;
    // Entries 0 and 2 serve Y or SD, 1 and 3 serve C. Each frame reads the packet list from the
    // front, so the cursors of the planes present go back to 0.
    if (buf.m_NumPlanes >= 1)
        state.m_TocCursor[0] = state.m_TocCursor[2] = 0;
    if (buf.m_NumPlanes > 1)
        state.m_TocCursor[1] = state.m_TocCursor[3] = 0;
    state.m_NumLeftOut = 0;
    if (buf.m_AncType == 2) {
        const KVAPI_RESULT r = PrepareAudio(state);
        if (KvapiFailed(r))
            return r;
    }
    const KVAPI_RESULT r = BuildFrame(state);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

void MxAncBuilder::WriteTrsPreamble(Cursor cursor, const uint16_t* end)
{
    if (!AncRoom(cursor, end, 3))
        return;
    *cursor++ = 0x3FF;
    *cursor++ = 0x000;
    *cursor++ = 0x000;
}

// The identifier goes out lowest byte first: 0x12345678 is sent as 78, 56, 34, 12. A packet that
// does not fit is dropped without being counted in m_NumLeftOut.
void MxAncBuilder::WritePayloadIdPacket(Cursor cursor, const uint16_t* end, uint32_t payloadId)
{
    if (!AncRoom(cursor, end, 11))
        return;
    const uint16_t words[11] = {0x000, 0x3FF, 0x3FF, 0x241, 0x101, 0x104,
                                MxAncWords::ParityWord(int(payloadId & 0xFF)),
                                MxAncWords::ParityWord(int(payloadId >> 8 & 0xFF)),
                                MxAncWords::ParityWord(int(payloadId >> 16 & 0xFF)),
                                MxAncWords::ParityWord(int(payloadId >> 24 & 0xFF)),
                                MxAncWords::kChecksum};
    cursor = std::copy(words, words + 11, cursor);
}

KVAPI_RESULT MxAncBuilder::AddUserPackets(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    CopyUserPackets(cursor, end, state);
    // In reference mode the line ends after its last packet, so there is nothing to blank.
    if (!state.m_RefMode)
        FillBlanking(cursor, end, state);
    return KVAPI_OK;
}

// Copies the listed packets of the current line and stream. The list must be in line order:
// entries of earlier lines are passed over, and the first entry of a later line stops the walk
// until that line is built.
void MxAncBuilder::CopyUserPackets(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    const bool hanc = state.m_pAncBuf->m_AncType == 2;
    const std::vector<MxAncTocEntry>& list = state.m_pToc->List(hanc ? MxAncWords::kSpaceHanc : 4);
    // Y and C share one list but each has its own position, so an entry one stream skips as
    // foreign is still found by the other.
    int32_t& at = state.m_TocCursor[(hanc ? 2 : 0) + (state.m_StreamIndex == 1 ? 1 : 0)];
    if (at < 0)
        at = 0;
    for (; size_t(at) < list.size(); at++) {
        const MxAncTocEntry& e = list[size_t(at)];
        if (e.m_Line < state.m_Line)
            continue;
        if (e.m_Line > state.m_Line)
            break;
        if (e.m_Stream != state.m_Stream || e.m_Delete || e.m_pPacket == nullptr
            || e.m_NumWords < MxAncWords::kPacketExtra)
            continue;
        // The position stays on the packet that did not fit, and the next line passes over it as
        // outdated. The remaining packets of this line and stream are lost with it, but the count
        // rises by one only.
        if (!AncRoom(cursor, end, e.m_NumWords)) {
            state.m_NumLeftOut++;
            break;
        }
        uint16_t* packet = cursor;
        cursor = std::copy(e.m_pPacket, e.m_pPacket + e.m_NumWords, cursor);
        // Only the copy in the buffer is changed. Word 3 is the data identifier, and 0x80 is the
        // SMPTE 291 mark for a deleted packet.
        if (e.m_MarkDelete)
            packet[3] = MxAncWords::ParityWord(0x80);
    }
}

// Control data and audio are written before the user packets, so user packets get only the room
// that is left.
KVAPI_RESULT MxAncBuilder::BuildHancLine(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    const int line = state.m_Line;
    WriteEav(cursor, end, line);
    const bool sav = !state.m_RefMode || state.m_SavInRefMode;
    // The SAV always keeps its room; what does not fit before it is left out.
    const uint16_t* body = sav && end - cursor >= kAncSavWords ? end - kAncSavWords : end;
    // Lines beyond the flag table are built like lines with no flags: no payload identifier and no
    // audio, but still user packets and blanking.
    static const MxAncLineFlags kNoFlags;
    const MxAncLineFlags* found = state.GetLineFlags();
    const MxAncLineFlags& flags = found != nullptr ? *found : kNoFlags;
    if (flags.m_PayloadId)
        AddPayloadId(cursor, body, state);
    KVAPI_RESULT r = KVAPI_OK;
    const int stream = state.m_Stream;
    // SD carries control and audio in its single stream. In HD the C streams 1 and 4 take the
    // audio and the Y streams 2 and 8 the control packets.
    if (stream == -1 || stream == 1 || stream == 4) {
        if (stream == -1 && flags.m_Control)
            r = AddAudioControl(cursor, body, state);
        if (!KvapiFailed(r) && flags.m_Audio)
            r = EmbedAudio(cursor, body, state);
        // This sits in the audio branch so that an HD line, built once for Y and once for C, moves
        // the clock only once, and it runs whether or not the line may carry audio.
        AdvanceAudioLine(state);
    } else if (AncIsY(stream) && flags.m_Control) {
        r = AddAudioControl(cursor, body, state);
    }
    if (KvapiFailed(r))
        return r;
    CopyUserPackets(cursor, body, state);
    if (!state.m_RefMode)
        FillBlanking(cursor, body, state);
    if (sav)
        WriteSav(cursor, end, line);
    return KVAPI_OK;
}

// Returns true with the cursor on the next packet flag 000 3FF 3FF. It returns false with the
// cursor on a sync preamble 3FF 000 000, on four words of ones, or at the end if none of these is
// found.
bool MxAncBuilder::FindNextAncFlag(const uint16_t*& cursor, const uint16_t* end)
{
    using MxAncWords::IsOnesLike;
    using MxAncWords::IsZeroLike;
    const uint16_t* const begin = cursor;
    // Each pattern is at least three words long, so testing every third word is enough to hit it.
    // A flag at words 4 to 6 is caught at word 5, and the inner loop then tries the starts 3, 4
    // and 5.
    for (const uint16_t* p = begin + 2; p < end; p += 3) {
        if (!IsZeroLike(*p) && !IsOnesLike(*p))
            continue;
        for (const uint16_t* s = p - 2; s <= p; s++) {
            if (s < begin || end - s < 3)
                continue;
            if (IsZeroLike(s[0]) && IsOnesLike(s[1]) && IsOnesLike(s[2])) {
                cursor = s;
                return true;
            }
            if (IsOnesLike(s[0]) && IsZeroLike(s[1]) && IsZeroLike(s[2])) {
                cursor = s;
                return false;
            }
            if (end - s >= 4 && IsOnesLike(s[0]) && IsOnesLike(s[1]) && IsOnesLike(s[2]) && IsOnesLike(s[3])) {
                cursor = s;
                return false;
            }
        }
    }
    cursor = end;
    return false;
}

// ---- SD ----

void MxSdAncBuilder::FillBlanking(Cursor cursor, const uint16_t* end, const MxAncBuildState&)
{
    if (cursor >= end)
        return;
    // Chroma and luma alternate and the line ends on luma, so an odd rest starts with luma: five
    // words become 040 200 040 200 040.
    if ((end - cursor) % 2 != 0)
        *cursor++ = kAncLumaBlank;
    while (cursor < end) {
        *cursor++ = kAncChromaBlank;
        *cursor++ = kAncLumaBlank;
    }
}

void MxSdAncBuilder::AddPayloadId(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    WritePayloadIdPacket(cursor, end, state.m_PayloadIdUsedA);
}

void MxSdAncBuilder::WriteEav(Cursor cursor, const uint16_t* end, int line)
{
    if (!AncRoom(cursor, end, 4))
        return;
    WriteTrsPreamble(cursor, end);
    *cursor++ = GetXyz(line, true);
}

void MxSdAncBuilder::WriteSav(Cursor cursor, const uint16_t* end, int line)
{
    if (!AncRoom(cursor, end, 4))
        return;
    WriteTrsPreamble(cursor, end);
    *cursor++ = GetXyz(line, false);
}

// Teletext follows the user packets. The rest of the line is blanked in reference mode too, so
// these SD lines keep their full length.
KVAPI_RESULT MxSdAncBuilder::AddUserPackets(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    CopyUserPackets(cursor, end, state);
    const MxAncLineFlags* flags = state.GetLineFlags();
    if (flags != nullptr && flags->m_Teletext) {
        const KVAPI_RESULT r = WriteTeletextLine(cursor, end, state);
        if (KvapiFailed(r))
            return r;
    }
    FillBlanking(cursor, end, state);
    return KVAPI_OK;
}

// A line that carries a video index or VITC is given to that item alone, in the order index 1,
// index 2, VITC 1, VITC 2. User packets listed for it are not copied, and later lines pass over
// them.
KVAPI_RESULT MxSdAncBuilder::BuildVancLine(Cursor cursor, const uint16_t* end, MxAncBuildState& state,
                                           bool fromFlags)
{
    const IMxFrame* frame = state.m_pFrame;
    if (frame == nullptr)
        return AddUserPackets(cursor, end, state);
    const int line = state.m_Line;
    if (fromFlags) {
        static const MxAncLineFlags kNoFlags;
        const MxAncLineFlags* found = state.GetLineFlags();
        const MxAncLineFlags& f = found != nullptr ? *found : kNoFlags;
        // The comma discards the result of the index writer, so the line reports success.
        if (f.m_VidIndex1 && frame->m_VidIndex1.m_Valid)
            return WriteVideoIndexLine(cursor, end, frame->m_VidIndex1), KVAPI_OK;
        if (f.m_VidIndex2 && frame->m_VidIndex2.m_Valid)
            return WriteVideoIndexLine(cursor, end, frame->m_VidIndex2), KVAPI_OK;
        if (f.m_Vitc1 && frame->m_Vitc1.m_Valid)
            return WriteVitcLine(state, cursor, end, frame->m_Vitc1);
        if (f.m_Vitc2 && frame->m_Vitc2.m_Valid)
            return WriteVitcLine(state, cursor, end, frame->m_Vitc2);
        return AddUserPackets(cursor, end, state);
    }
    // The engine's frame: lines from the frame's records in mode 1, else from the row.
    const KvMxRowConfig* config = frame->m_pRowConfig;
    if (config != nullptr) {
        const KvMxAuxLineItemConfig& vi = config->m_Aux.m_VidIndex;
        const KvMxAuxLineItemConfig& tc = config->m_Aux.m_Vitc;
        // Row line numbers are used as they are here; the standard's default lines apply only to
        // the flags Configure makes.
        const int vi1 = vi.m_Mode == 1 ? frame->m_VidIndex1.m_Line : vi.m_Line1;
        const int vi2 = vi.m_Mode == 1 ? frame->m_VidIndex2.m_Line : vi.m_Line2;
        const int tc1 = tc.m_Mode == 1 ? frame->m_Vitc1.m_Line : tc.m_Line1;
        const int tc2 = tc.m_Mode == 1 ? frame->m_Vitc2.m_Line : tc.m_Line2;
        if (vi.m_Mode == 0 || vi.m_Mode == 1) {
            if (line == vi1 && frame->m_VidIndex1.m_Valid)
                return WriteVideoIndexLine(cursor, end, frame->m_VidIndex1), KVAPI_OK;
            if (line == vi2 && frame->m_VidIndex2.m_Valid)
                return WriteVideoIndexLine(cursor, end, frame->m_VidIndex2), KVAPI_OK;
        }
        if (tc.m_Mode == 0 || tc.m_Mode == 1) {
            if (line == tc1 && frame->m_Vitc1.m_Valid)
                return WriteVitcLine(state, cursor, end, frame->m_Vitc1);
            if (line == tc2 && frame->m_Vitc2.m_Valid)
                return WriteVitcLine(state, cursor, end, frame->m_Vitc2);
        }
    }
    return AddUserPackets(cursor, end, state);
}

// Builds the lines in order into one stream. In reference mode each line starts where the one
// before it ended, otherwise at its fixed place.
KVAPI_RESULT MxSdAncBuilder::BuildFrame(MxAncBuildState& state)
{
    MxDataBufAnc& buf = *state.m_pAncBuf;
    AncStreamView v;
    const KVAPI_RESULT rv = AncViewOf(buf, false, v);
    if (KvapiFailed(rv))
        return rv;
    const bool hanc = buf.m_AncType == 2;
    uint16_t* cur = v.m_Start[0];
    KVAPI_RESULT result = KVAPI_OK;
    for (int k = 0; k < buf.m_NumLines; k++) {
        state.m_Line = buf.m_FirstLine + k;
        state.m_Stream = -1;
        state.m_StreamIndex = 0;
        uint16_t* lineStart = v.m_RefMode ? cur : AncLineStart(v, 0, k);
        const uint16_t* lineEnd = AncLineEnd(v, 0, lineStart);
        cur = lineStart;
        const KVAPI_RESULT r = hanc ? BuildHancLine(cur, lineEnd, state) : BuildVancLine(cur, lineEnd, state, false);
        // A failed line ends the frame, but the words up to the cursor are still reported as used
        // below.
        if (KvapiFailed(r)) {
            result = r;
            break;
        }
        // Moves past the whole line even if less was written, so the used size covers full lines.
        if (!v.m_RefMode)
            cur = const_cast<uint16_t*>(lineEnd);
    }
    buf.SetUsedSymbols(int32_t(cur - v.m_Start[0]));
    return result;
}

// Builds the line set in state.m_Line into words1. The second buffer is not used and size stays as
// given. Buffer types other than 2 and 4 succeed without writing anything.
KVAPI_RESULT MxSdAncBuilder::BuildLine(MxAncBuildState& state, uint16_t* words1, uint16_t*,
                                       int32_t& size, bool)
{
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    if (!state.m_Configured)
        return KVAPI_E_NOT_INITIALIZED;
    if (words1 == nullptr || size <= 0)
        return KVAPI_E_INVALID_BUF;
    state.m_Stream = -1;
    state.m_StreamIndex = 0;
    uint16_t* cur = words1;
    const uint16_t* end = words1 + size;
    switch (state.m_pAncBuf->m_AncType) {
    case 2:
        return BuildHancLine(cur, end, state);
    case 4:
        return BuildVancLine(cur, end, state, true);
    default:
        return KVAPI_OK;
    }
}

// ---- HD ----

MxHdAncBuilder::MxHdAncBuilder(const MxFramePropsSdi& props) : MxAncBuilder(props, 1)
{
    // The fill routine is picked once per builder, which saves asking for the CPU features on each
    // line.
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    m_Fill = cpu.m_avx ? &FillAncWordsAvx : &FillAncWords;
}

void MxHdAncBuilder::FillBlanking(Cursor cursor, const uint16_t* end, const MxAncBuildState& state)
{
    if (cursor >= end)
        return;
    // A plane holds only luma or only chroma, so a single value fills it. The choice depends on
    // state.m_Stream, which must be set before the call.
    m_Fill(cursor, end, AncIsY(state.m_Stream) ? kAncLumaBlank : kAncChromaBlank);
}

void MxHdAncBuilder::AddPayloadId(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    // The packet goes on Y only. Link B of level B has its own identifier, all other streams take
    // the first.
    if (!AncIsY(state.m_Stream))
        return;
    WritePayloadIdPacket(cursor, end,
                         state.m_LevelB && state.m_Stream == 8 ? state.m_PayloadIdUsedB : state.m_PayloadIdUsedA);
}

void MxHdAncBuilder::WriteEav(Cursor cursor, const uint16_t* end, int line)
{
    if (!AncRoom(cursor, end, 8))
        return;
    WriteTrsPreamble(cursor, end);
    *cursor++ = GetXyz(line, true);
    *cursor++ = uint16_t((line & 0x7F) << 2 | ((line & 0x40) == 0 ? 0x200 : 0));
    *cursor++ = uint16_t((line >> 7 & 0xF) << 2 | 0x200);
    *cursor++ = 0x200;
    *cursor++ = 0x200;
}

void MxHdAncBuilder::WriteSav(Cursor cursor, const uint16_t* end, int line)
{
    if (!AncRoom(cursor, end, 4))
        return;
    WriteTrsPreamble(cursor, end);
    *cursor++ = GetXyz(line, false);
}

// FindNextAncFlag stops at these four words of ones, so a reader of the packed lines finds their
// end.
void MxHdAncBuilder::WriteEndMarker(Cursor cursor, const uint16_t* end)
{
    if (!AncRoom(cursor, end, 4))
        return;
    for (int k = 0; k < 4; k++)
        *cursor++ = 0x3FF;
}

// Sets both stream numbers before any writer runs, since packet selection, blanking level and
// audio placement all depend on them.
KVAPI_RESULT MxHdAncBuilder::BuildStream(Cursor cursor, const uint16_t* end, MxAncBuildState& state,
                                         int index, bool linkB)
{
    state.m_StreamIndex = index;
    state.m_Stream = index == 0 ? (linkB ? 8 : 2) : (linkB ? 4 : 1);
    if (state.m_pAncBuf->m_AncType == 2)
        return BuildHancLine(cursor, end, state);
    return AddUserPackets(cursor, end, state);
}

// Builds Y and then C for each line. In packed horizontal data both planes are brought to the same
// length after each line, so that a line starts at the same offset in both.
KVAPI_RESULT MxHdAncBuilder::BuildFrame(MxAncBuildState& state)
{
    MxDataBufAnc& buf = *state.m_pAncBuf;
    AncStreamView v;
    const KVAPI_RESULT rv = AncViewOf(buf, true, v);
    if (KvapiFailed(rv))
        return rv;
    const bool hanc = buf.m_AncType == 2;
    // The engine counts frames from minus the delay: the parity is taken non-negative.
    const int64_t frame = state.m_pFrame != nullptr ? state.m_pFrame->m_FrameNumber : 0;
    // The remainder of a negative number is not positive in C++: frame -3 gives -1, then 1 after
    // adding 2.
    const int frameParity = int(((frame % 2) + 2) % 2);
    uint16_t* cur[2] = {v.m_Start[0], v.m_Start[1]};
    KVAPI_RESULT result = KVAPI_OK;
    for (int k = 0; k < buf.m_NumLines && result == KVAPI_OK; k++) {
        const int line = buf.m_FirstLine + k;
        state.m_Line = line;
        // In level B a line belongs to link B when its parity differs from the frame's: on even
        // frames those are the odd lines.
        const bool linkB = state.m_LevelB && (line % 2 + 2) % 2 != frameParity;
        const uint16_t* lineEnd[2] = {};
        for (int s = 0; s < 2; s++) {
            uint16_t* lineStart = v.m_RefMode ? cur[s] : AncLineStart(v, s, k);
            lineEnd[s] = AncLineEnd(v, s, lineStart);
            cur[s] = lineStart;
            const KVAPI_RESULT r = BuildStream(cur[s], lineEnd[s], state, s, linkB);
            if (KvapiFailed(r)) {
                result = r;
                break;
            }
        }
        if (result != KVAPI_OK)
            break;
        if (v.m_RefMode && hanc) {
            // If Y has 100 words and C has 131, d is -31 and Y is the short plane. The cursor
            // steps back over the SAV to 96, blanking fills 96 to 126, and the SAV is written
            // again at 127, so both end at 131.
            const int64_t d = (cur[0] - v.m_Start[0]) - (cur[1] - v.m_Start[1]);
            if (d != 0) {
                const int s = d > 0 ? 1 : 0;
                // The loop above left the state on the last stream it built, and FillBlanking
                // takes its level from there.
                state.m_StreamIndex = s;
                state.m_Stream = s == 0 ? (linkB ? 8 : 2) : (linkB ? 4 : 1);
                const bool sav = state.m_SavInRefMode && cur[s] - v.m_Start[s] >= kAncSavWords;
                if (sav)
                    cur[s] -= kAncSavWords;
                // The padding stops at the end of the plane when fewer words remain than are
                // needed.
                const uint16_t* fillEnd = v.m_End[s] - cur[s] < (d < 0 ? -d : d) ? v.m_End[s] : cur[s] + (d < 0 ? -d : d);
                FillBlanking(cur[s], fillEnd, state);
                if (sav)
                    WriteSav(cur[s], v.m_End[s], line);
            }
        }
        if (!v.m_RefMode)
            for (int s = 0; s < 2; s++)
                cur[s] = const_cast<uint16_t*>(lineEnd[s]);
    }
    // Only packed data needs an end marker, and only after a complete frame. It is written past
    // the cursor count of no line and counts as used.
    if (result == KVAPI_OK && v.m_RefMode)
        for (int s = 0; s < 2; s++)
            WriteEndMarker(cur[s], v.m_End[s]);
    buf.SetUsedSymbols(int32_t((cur[0] - v.m_Start[0]) + (cur[1] - v.m_Start[1])));
    return result;
}

// Builds the line in state.m_Line into two planes, each with half of size words. On return size
// holds the words used in both planes together. PrepareAudio is not run here, so the audio groups
// must already hold the frame's samples.
KVAPI_RESULT MxHdAncBuilder::BuildLine(MxAncBuildState& state, uint16_t* words1, uint16_t* words2,
                                       int32_t& size, bool refMode)
{
    if (words1 == nullptr || words2 == nullptr || size < 0)
        return KVAPI_E_INVALID_BUF;
    state.m_RefMode = refMode;
    const int half = size / 2;
    uint16_t* cur[2] = {words1, words2};
    const uint16_t* end[2] = {words1 + half, words2 + half};
    bool linkB = false;
    if (state.m_LevelB) {
        const bool odd = state.m_Line % 2 != 0;
        // The two links alternate by line: in phase 2 the even lines belong to link B, otherwise
        // the odd ones.
        linkB = state.m_LevelBPhase == 2 ? !odd : odd;
    }
    for (int s = 0; s < 2; s++) {
        const KVAPI_RESULT r = BuildStream(cur[s], end[s], state, s, linkB);
        if (KvapiFailed(r))
            return r;
    }
    if (refMode) {
        const int64_t len0 = cur[0] - words1, len1 = cur[1] - words2;
        if (len0 != len1) {
            const int s = len0 < len1 ? 0 : 1;
            // The shorter plane is padded to the length of the longer one, but not beyond the half
            // it was given.
            const int64_t want = std::max(len0, len1);
            uint16_t* base = s == 0 ? words1 : words2;
            m_Fill(cur[s], base + std::min<int64_t>(want, half), s == 0 ? kAncLumaBlank : kAncChromaBlank);
        }
        // With m_SavInRefMode false BuildHancLine leaves the SAV out in reference mode. It is
        // added here, after the padding, so that it ends both planes at the same offset.
        if (state.m_pAncBuf->m_AncType == 2)
            for (int s = 0; s < 2; s++) {
                state.m_StreamIndex = s;
                WriteSav(cur[s], end[s], state.m_Line);
            }
    }
    // Twice the Y length stands for both planes, which is why they are made equal first.
    size = int32_t(2 * (cur[0] - words1));
    return KVAPI_OK;
}

} // namespace Kvapi
