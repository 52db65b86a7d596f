/*
 * Builds the ancillary-data part of SDI frames, either the horizontal blanking or the vertical
 * blanking lines, from cached packets, queued packets and audio samples. Prepare sizes the output
 * buffer, BuildFrame or BuildLines then appends lines at m_Pos, and GetResult hands out the bytes.
 * The SD builder writes one word stream straight into the buffer, while the HD builder assembles
 * separate C and Y streams and interleaves them at the end of the line. Audio is spread over the
 * lines by a fractional sample position per group, which carries remainders from line to line.
 */
#include "Channel/Sdi/AncBuilder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Channel/Sdi/AncCacheToc.h"
#include "Channel/Sdi/AncWords.h"
#include "Channel/Sdi/IAncCache.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/SdiVideoProps.h"

namespace Kvapi {

namespace {

constexpr uint8_t kSdAes3Block[24] = {0x81, 0x00, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0x75};
constexpr uint8_t kHdAes3Block[24] = {0x81, 0x00, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0x83};
constexpr int kSdAudioDataDid[4] = {0xFF, 0xFD, 0xFB, 0xF9};
constexpr int kHdAudioDataDid[4] = {0xE7, 0xE6, 0xE5, 0xE4};
constexpr int kHdAudioCtrlDid[4] = {0xE3, 0xE2, 0xE1, 0xE0};
constexpr int kAes3FramesPerBlock = 192;

// 1 for an odd number of one bits.
uint32_t AncParity32(uint32_t x)
{
    // Folding keeps the parity while shrinking the word to four bits, which then index a 16-entry
    // bit table. For x = 7 bit 7 of 0x6996 is 1, for x = 3 bit 3 is 0.
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    return (0x6996u >> (x & 0xF)) & 1;
}

int AncAes3Bit(const uint8_t* block, int k)
{
    // Bits count from the top of each byte: k = 10 reads bit 5 of byte 1.
    return (block[k / 8] >> (7 - k % 8)) & 1;
}

// The HD channel-status block's bit of each of the 192 frames, placed at bit 30.
constexpr std::array<uint32_t, 192> AncMakeHdAes3Bits()
{
    // Bit 30 is the channel-status position in the 32-bit audio word of the HD packets, so the
    // entry can be ORed in without a shift.
    std::array<uint32_t, 192> bits{};
    for (int k = 0; k < 192; ++k)
        bits[size_t(k)] = static_cast<uint32_t>((kHdAes3Block[k / 8] >> (7 - k % 8)) & 1) << 30;
    return bits;
}
constexpr std::array<uint32_t, 192> kAncHdAes3Bits = AncMakeHdAes3Bits();

// The sample as a 24-bit value: 16-bit samples in bits 8..23, 32-bit samples without
// their low byte.
inline uint32_t AncReadSample24(const uint8_t* p, int format)
{
    // Format 0 takes two bytes, 1 takes three and 2 takes four, all little-endian; Configure sets
    // the matching step as format + 2.
    if (format == 0)
        return static_cast<uint32_t>(p[0] | (p[1] << 8)) << 8;
    if (format == 1)
        return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
                       | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return v >> 8;
}

uint16_t AncWithBit9(unsigned w)
{
    // Bit 9 is the inverse of bit 8, which keeps words away from the reserved codes 0x000 and
    // 0x3FF: 0x055 becomes 0x255 and 0x100 stays 0x100.
    w &= 0x1FF;
    return static_cast<uint16_t>(w | ((w & 0x100) ? 0 : 0x200));
}

// Lanes of the six ST 299-1 ECC bytes that a data byte at each of the first 24 packet
// positions reaches: the code only XORs whole bytes, so a byte lands unchanged in some of
// the six and multiplying it by the lane pattern places it there.
constexpr std::array<uint64_t, 24> AncMakeHdEccLanes()
{
    std::array<uint64_t, 24> lanes{};
    for (int i = 0; i < 24; ++i) {
        uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0;
        for (int k = 0; k < 24; ++k) {
            // Runs the ECC shift register over 24 bytes with a single 1 at position i. Because the
            // code is linear under XOR, the ECC of a packet is the XOR of its bytes' separate
            // contributions.
            const uint64_t fb = r0 ^ (k == i ? 1 : 0);
            r0 = r1 ^ fb;
            r1 = r2;
            r2 = r3 ^ fb;
            r3 = r4 ^ fb;
            r4 = r5 ^ fb;
            r5 = fb;
        }
        // Each lane holds 0 or 1, so multiplying by a byte cannot carry into the next lane. For i
        // = 23 the pattern is 0x010101010001: the last byte reaches every ECC byte except the
        // second.
        lanes[size_t(i)] = r0 | r1 << 8 | r2 << 16 | r3 << 24 | r4 << 32 | r5 << 40;
    }
    return lanes;
}
constexpr std::array<uint64_t, 24> kAncHdEccLanes = AncMakeHdEccLanes();

void AncFill16(uint16_t* p, int n, uint16_t v)
{
    // A zero or negative n writes nothing; the HD line builder relies on that when it evens out
    // its two streams.
    int i = 0;
#if defined(__SSE2__)
    const __m128i w = _mm_set1_epi16(static_cast<short>(v));
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), w);
#endif
    for (; i < n; ++i)
        p[i] = v;
}

int AncRoundUp(int64_t v, int m)
{
    // Works for multiples that are not powers of two as well; v must not be negative. 33 rounded
    // to 32 gives 64.
    return static_cast<int>((v + m - 1) / m * m);
}

// Copies the line's cached entries that are not removed; marked ones lose their DID.
KVAPI_RESULT AncCopyEntries(const AncCacheToc::EntryList& entries, bool interleaved,
                            uint16_t* stream, int& pos, int limit)
{
    for (const AncTocEntry* e : entries) {
        if (e->m_Removed)
            continue;
        // The full packet length must fit even if the copy below ends early.
        if (pos + e->m_Length > limit)
            return KVAPI_E_BUF_TOO_SMALL;
        // In an interleaved buffer C words sit at even and Y words at odd positions, so word 5 of
        // stream 2 is at index 11. Offsets count words of one stream, whereas m_BufSize bounds the
        // index into the whole buffer.
        const int first = interleaved ? 2 * e->m_Offset + (e->m_Stream == 2 ? 1 : 0) : e->m_Offset;
        const int step = interleaved ? 2 : 1;
        // A packet cut off by the end of its buffer is copied as far as it goes.
        int n = 0;
        for (; n < e->m_Length; ++n) {
            const int64_t at = first + static_cast<int64_t>(n) * step;
            if (at < 0 || at >= e->m_BufSize)
                break;
            stream[pos + n] = e->m_Buffer[at];
        }
        // Word 3, after the three-word packet start, is the DID. The packet keeps its length, so
        // the ones behind it stay contiguous.
        if (e->m_Delete && n > 3)
            stream[pos + 3] = kAncDeletedDidWord;
        pos += n;
    }
    return KVAPI_OK;
}

} // namespace

void AncBuilder::AudioEmbedState::InitTiming(const MxFramePropsSdi& props)
{
    const auto& cadence = props.GetAudioCadence();
    const int lines = props.CountLines();
    if (cadence.empty() || lines <= 0 || !props.IsValid()) {
        // Neutral timing for a missing cadence or standard. One clock per line keeps the later
        // modulo from dividing by zero.
        m_SamplesPerLine = 1.0;
        m_FirstFrameOffset = 0;
        m_ClocksPerSample = 0;
        m_ClocksPerLine = 1;
        return;
    }
    double sum = 0;
    for (const auto& e : cadence)
        sum += e.m_NumSamples;
    const double average = sum / static_cast<double>(cadence.size());
    // A cadence of 1602, 1601, 1602, 1601, 1602 samples averages 1601.6, which over 525 lines is
    // about 3.05 samples a line. The first frame is then 0.4 samples above the average, and that
    // becomes m_FirstFrameOffset.
    m_SamplesPerLine = average / lines;
    m_SamplePos = 0;
    m_ClockPhase = 0;
    m_ClocksPerSample = props.GetSampleClocksPerAudioSample().ToDouble();
    // Two symbols, one C and one Y, share a clock, so 4400 symbols a line make 2200 clocks.
    m_ClocksPerLine = std::max(1, props.GetNumSymsPerLine() / 2);
    m_FirstFrameOffset = cadence[0].m_NumSamples - average;
}

void AncBuilder::AudioEmbedState::Configure(int64_t frameNumber, const MxFramePropsSdi& props,
                                            const AncAudioGroup& group)
{
    // The count covers all channels of the group together, which is why later code divides it by
    // m_NumChannels.
    m_NumAvailable = group.m_NumSamples;
    m_ChannelMask = group.m_ChannelMask & 0xF;
    m_NumChannels = std::popcount(static_cast<unsigned>(m_ChannelMask));
    if (m_NumAvailable > 0) {
        // Borrowed, not copied: the group has to keep its samples until the frame is built.
        m_Samples = group.m_Samples.get();
        if (group.m_Format >= 0 && group.m_Format <= 2) {
            m_Format = group.m_Format;
            m_BytesPerSample = m_Format + 2;
        }
    } else {
        m_Samples = nullptr;
    }
    const auto& cadence = props.GetAudioCadence();
    if (cadence.empty()) {
        m_FrameIndex = 0;
        return;
    }
    const int64_t entries = static_cast<int64_t>(cadence.size());
    // The frame number selects the place in the cadence, and m_FrameIndex counts it from 1. Zero
    // means there is no cadence, for which GetNumSamplesForLine returns no samples.
    const int k = static_cast<int>((frameNumber < 0 ? -frameNumber : frameNumber) % entries);
    m_FrameIndex = k + 1;
    double e = 0;
    for (int i = 0; i < k; ++i)
        e += cadence[static_cast<size_t>(i)].m_NumSamples;
    const int lines = props.CountLines();
    // Ideal position at the start of the frame minus the samples earlier frames of the cycle have
    // taken. With the cadence 1602, 1601, 1602, 1601, 1602, k = 1 gives 1601.6 + 0.4 - 1602 = 0
    // and k = 2 gives 3203.2 + 0.4 - 3203 = 0.6. Computing it afresh keeps rounding errors from
    // building up over frames.
    m_SamplePos = m_SamplesPerLine * (static_cast<double>(k) * lines) + m_FirstFrameOffset - e;
    m_ClockPhase = (m_FirstFrameOffset / m_SamplesPerLine) * m_ClocksPerSample
                   + e * m_ClocksPerSample;
    m_ClockAtLineStart = static_cast<int64_t>(k) * lines * m_ClocksPerLine;
}

std::unique_ptr<AncBuilder> AncBuilder::Create(const MxFramePropsSdi& props, int ancType)
{
    if (props.IsHd())
        return std::make_unique<HdAncBuilder>(props, ancType);
    return std::make_unique<SdAncBuilder>(props, ancType);
}

AncBuilder::AncBuilder(const MxFramePropsSdi& props, int ancType)
    : m_Props(props), m_AncType(ancType), m_VideoStandard(props.GetVidStd())
{
    // Lines are numbered from 1, so entry 0 of the timing-word tables stays unused. Looking the
    // words up once spares a call per line.
    const int lines = std::min(props.CountLines(), kMaxLines);
    if (props.IsValid()) {
        for (int line = 1; line <= lines; ++line) {
            m_TrsSav[line] = static_cast<uint16_t>(props.GetXyzWord(line, false));
            m_TrsEav[line] = static_cast<uint16_t>(props.GetXyzWord(line, true));
        }
    }
    for (auto& st : m_Audio)
        st.InitTiming(props);
}

KVAPI_RESULT AncBuilder::Prepare(int formatFlags)
{
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    const int spl = m_AncType == kAncTypeHanc ? m_Props.GetNumSymsHanc(true)
                                              : m_Props.GetNumSymsVideo();
    const int bufSyms = spl * m_Props.CountLines();
    const int bits = (formatFlags & 0x80) ? 16 : (formatFlags & 0x140) ? 10 : 8;
    // The lines are always written as 16-bit words, up to the cursor's capacity.
    const int64_t bytes = std::max<int64_t>(static_cast<int64_t>(bufSyms) * bits / 8,
                                            (static_cast<int64_t>(bufSyms) + 2) * 2);
    const int size = AncRoundUp(bytes, 32);
    m_SymsPerLine = spl;
    m_BufSyms = bufSyms;
    m_BitsPerSym = bits;
    m_FormatFlags = formatFlags;
    if (!m_Buf || m_BufBytes < size) {
        // The old buffer goes first, and m_BufBytes is zeroed with it so that a failed allocation
        // does not leave a stale size.
        m_Buf.reset();
        m_BufBytes = 0;
        m_Buf.reset(static_cast<uint16_t*>(std::aligned_alloc(32, static_cast<size_t>(size))));
        if (!m_Buf)
            return KVAPI_E_OUT_OF_MEM;
        m_BufBytes = size;
        m_NumSymsWritten = 0;
        uint16_t* p = m_Buf.get();
        // Blank video in C, Y order: 0x200 at even and 0x040 at odd positions. A buffer that is
        // reused keeps its previous content.
        for (int i = 0; i < size / 2; ++i)
            p[i] = (i & 1) ? 0x040 : 0x200;
    }
    m_Pos = 0;
    m_Capacity = bufSyms + 2;
    return KVAPI_OK;
}

KVAPI_RESULT AncBuilder::GetResult(uint8_t*& buffer, int& numBytes, int alignment)
{
    if (!m_Buf)
        return KVAPI_E_INVALID_BUF;
    // Size in bytes at the chosen symbol width, rounded up: 5 symbols of 10 bits are 50 bits, so 7
    // bytes. The gap up to the alignment is zeroed, and an alignment below 1 counts as 1. The
    // builder keeps ownership, so the pointer lasts until Prepare replaces the buffer or the
    // builder goes.
    const int64_t used = (static_cast<int64_t>(m_NumSymsWritten) * m_BitsPerSym + 7) / 8;
    const int bytes = AncRoundUp(used, std::max(alignment, 1));
    if (bytes > m_BufBytes)
        return KVAPI_E_INTERNAL;
    buffer = reinterpret_cast<uint8_t*>(m_Buf.get());
    std::memset(buffer + used, 0, static_cast<size_t>(bytes - used));
    numBytes = bytes;
    return KVAPI_OK;
}

bool AncBuilder::HasRoomForLine() const
{
    // Checks a full line against both the word capacity and the allocated bytes, with the byte sum
    // done in 64 bits.
    return m_Pos >= 0 && m_Pos + m_SymsPerLine <= m_Capacity
           && (static_cast<int64_t>(m_Pos) + m_SymsPerLine) * 2 <= m_BufBytes;
}

KVAPI_RESULT AncBuilder::BuildFrame(IAncCache& cache, bool noFill, int payloadIdMode,
                                    const KvVideoStandard& videoStandard, int linkType)
{
    m_Pos = 0;
    // Packets that are to be written anew must leave the cache before any line is built, or a line
    // would carry both the old and the new one.
    DeleteRegenerated(cache, payloadIdMode);
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    m_NoFill = noFill;
    m_PayloadIdMode = payloadIdMode;
    m_VideoStandard = videoStandard.m_VidStd == -1 ? m_Props.GetVidStd() : videoStandard;
    m_LinkType = linkType;
    m_NumSymsWritten = 0;
    ComputeAudioLineLimit();
    for (int g = 0; g < 4; ++g) {
        AudioEmbedState& st = m_Audio[g];
        if (m_AncType == kAncTypeHanc) {
            st.Configure(cache.GetFrame(), m_Props, cache.GetGroup(g));
        } else {
            // Audio travels in the horizontal blanking, so for vertical data the groups are
            // emptied and their block numbers restart at 1.
            st.m_Samples = nullptr;
            st.m_NumAvailable = 0;
            st.m_NumChannels = 0;
            st.m_Dbn = 1;
        }
    }
    const int lines = m_Props.CountLines();
    for (int line = 1; line <= lines; ++line) {
        // Lines outside the vertical blanking take no room in the output; the lines that are built
        // follow one another directly.
        if (m_AncType != kAncTypeHanc && !m_Props.IsVbiLine(line))
            continue;
        if (auto r = BuildLine(line, cache); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT AncBuilder::BuildLines(IAncCache& cache, int firstLine, int numLines)
{
    // Blanking is filled and no payload identifier is written. Audio is not configured here, so it
    // continues from the state the groups are in, and lines are appended at the current m_Pos.
    m_NoFill = false;
    m_PayloadIdMode = 0;
    m_NumSymsWritten = 0;
    for (int line = firstLine; line < firstLine + numLines; ++line)
        if (auto r = BuildLine(line, cache); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

int AncBuilder::GetNumSamplesForLine(const AudioEmbedState& st)
{
    const auto& cadence = m_Props.GetAudioCadence();
    if (st.m_NumChannels <= 0 || st.m_FrameIndex < 1
        || st.m_FrameIndex > static_cast<int>(cadence.size()))
        return 0;
    // The small addition makes a position such as 2.9999999 count as 3 after many floating-point
    // steps. The whole part is then capped by the samples left per channel and by the cadence's
    // limit per line.
    const int byPos = static_cast<int>(std::trunc(st.m_SamplePos + 0.000001));
    const int n = std::min({byPos, st.m_NumAvailable / st.m_NumChannels,
                            cadence[static_cast<size_t>(st.m_FrameIndex - 1)].m_MaxSamplesPerLine});
    return std::max(n, 0);
}

KVAPI_RESULT AncBuilder::EmbedLineAudio(int line, uint16_t* stream, int& pos, int limit)
{
    const bool afterSwitch = m_Props.IsSwitchingLine(line - 1);
    for (int g = 0; g < 4; ++g) {
        AudioEmbedState& st = m_Audio[g];
        // Advances even when nothing is sent. The line after a switching line carries no audio,
        // and its share stays in the position to be caught up on later lines. From 0.4 at about
        // 3.05 samples a line, the first line sends 3 and keeps about 0.45.
        st.m_SamplePos += st.m_SamplesPerLine;
        // A group with samples but no channel has nothing to send.
        if (st.m_NumAvailable <= 0 || st.m_NumChannels == 0 || !st.m_Samples || afterSwitch)
            continue;
        // A replaced count never reads past the group's samples.
        const int n = std::min(GetNumSamplesForLine(st), st.m_NumAvailable / st.m_NumChannels);
        if (n > 0)
            if (auto r = WriteAudioPackets(st, g, n, stream, pos, limit); r != KVAPI_OK)
                return r;
    }
    // All groups move on by one line, including those that sent nothing, so their line clocks stay
    // in step.
    for (auto& st : m_Audio)
        st.m_ClockAtLineStart += st.m_ClocksPerLine;
    return KVAPI_OK;
}

// Appends a complete packet of dc + 7 words: three start words, DID, SDID, count, data and
// checksum, so 4 data words take 11. Data words are copied as they are and must already carry
// their parity bits. On failure it returns -1 and leaves both stream and pos untouched.
int AncBuilder::WritePacket(int did, int sdid, int dc, const uint16_t* words, uint16_t* stream,
                            int& pos, int limit)
{
    if (dc < 0 || dc > 255 || pos + dc + 7 > limit)
        return -1;
    uint16_t* p = stream + pos;
    p[0] = 0x000;
    p[1] = 0x3FF;
    p[2] = 0x3FF;
    p[3] = AncWithParity(did);
    p[4] = AncWithParity(sdid);
    p[5] = AncWithParity(dc);
    // The checksum adds the low nine bits of the words from the DID through the last data word;
    // the three start words are left out.
    unsigned sum = (p[3] & 0x1FFu) + (p[4] & 0x1FFu) + (p[5] & 0x1FFu);
    for (int i = 0; i < dc; ++i) {
        p[6 + i] = words[i];
        sum += words[i] & 0x1FFu;
    }
    p[6 + dc] = AncChecksumWord(sum);
    pos += dc + 7;
    return dc + 7;
}

uint8_t AncBuilder::NextDbn(AudioEmbedState& st)
{
    // Block numbers run from 1 to 255 and then return to 1, since 0 would mean that numbering is
    // not in use. Each group has its own counter.
    const uint8_t dbn = st.m_Dbn;
    st.m_Dbn = static_cast<uint8_t>(st.m_Dbn + 1);
    if (st.m_Dbn == 0)
        st.m_Dbn = 1;
    return dbn;
}

// ---- SD -------------------------------------------------------------------------------

void SdAncBuilder::DeleteRegenerated(IAncCache& cache, int payloadIdMode)
{
    // Mode 1 just strips the payload identifiers; modes above 1 also make BuildLine write new
    // ones.
    if (payloadIdMode != 0)
        cache.DeletePackets(0x41, 0x01, kAncTypeHanc, -1, 1, m_Props.CountLines(), 2);
}

KVAPI_RESULT SdAncBuilder::WriteAudioPackets(AudioEmbedState& st, int group, int n,
                                             uint16_t* stream, int& pos, int limit)
{
    const int cc = st.m_NumChannels;
    int remaining = n * cc;
    // Room for the largest packet: 4 frames of 4 channels at 3 words each.
    uint16_t words[48];
    while (remaining > 0) {
        // Counts samples over the present channels, at most 4 frames a packet. Five frames of 2
        // channels are 10 samples: first a packet of 8 with 48 data words, then one of 2 with 12.
        const int m = std::min(remaining, 4 * cc);
        const int frames = m / cc;
        const int dc = 3 * 4 * frames;
        if (pos + dc + 7 > limit)
            return KVAPI_E_BUF_TOO_SMALL;
        uint16_t* w = words;
        for (int f = 0; f < frames; ++f) {
            for (int ch = 0; ch < 4; ++ch) {
                uint32_t audio = 0;
                unsigned v = 1;
                // All four channels are always written. An absent one gets silence with its
                // validity bit set to 1 and takes nothing from the input, which holds just the
                // present channels.
                if (st.m_ChannelMask & (1 << ch)) {
                    audio = (AncReadSample24(st.m_Samples, st.m_Format) >> 4) & 0xFFFFF;
                    st.m_Samples += st.m_BytesPerSample;
                    v = 0;
                }
                int& k = st.m_Aes3Frame[ch];
                // The block-start flag goes on the first channel of each pair, once every 192
                // frames.
                const unsigned z = (k == 0 && (ch == 0 || ch == 2)) ? 1 : 0;
                const unsigned c = z ? 1u : static_cast<unsigned>(AncAes3Bit(kSdAes3Block, k));
                // The 20 audio bits are split 6, 9 and 5 over three words. For 0x12345 on channel
                // 1 the first word is 0x05 shifted by 3 plus channel bits 0x02, so 0x2A, the
                // second is 0x08D, and the third starts from 2.
                const unsigned x0 = z | (static_cast<unsigned>(ch) << 1) | ((audio & 0x3F) << 3);
                const unsigned x1 = (audio >> 6) & 0x1FF;
                unsigned x2 = ((audio >> 15) & 0x1F) | (v << 5) | (c << 7);
                // Bit 8 makes the number of ones even over the 26 bits before it: nine from each
                // of the first two words and eight from the third.
                x2 |= AncParity32((x0 & 0x1FF) ^ ((x1 & 0x1FF) << 9) ^ ((x2 & 0xFF) << 18)) << 8;
                *w++ = AncWithBit9(x0);
                *w++ = AncWithBit9(x1);
                *w++ = AncWithBit9(x2);
                k = (k + 1) % kAes3FramesPerBlock;
            }
        }
        const uint8_t dbn = NextDbn(st);
        // The result needs no check because the room was tested above and dc is at most 48.
        WritePacket(kSdAudioDataDid[group], dbn, dc, words, stream, pos, limit);
        remaining -= m;
    }
    st.m_NumAvailable -= n * cc;
    st.m_SamplePos -= n;
    return KVAPI_OK;
}

KVAPI_RESULT SdAncBuilder::BuildLine(int line, IAncCache& cache)
{
    const bool hanc = m_AncType == kAncTypeHanc;
    const auto& entries = cache.GetToc().FindLine(line, m_AncType, -1);
    const auto* queued = cache.FindQueued(AncCacheToc::LineKey(line, m_AncType, -1));
    if (!m_Buf)
        return KVAPI_E_INVALID_BUF;
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    if (line < 1 || line > m_Props.CountLines() || line > kMaxLines)
        return KVAPI_E_INVALID_LINE;
    if (!HasRoomForLine())
        return KVAPI_E_BUF_TOO_SMALL;
    uint16_t* s = m_Buf.get();
    const int start = m_Pos;
    int pos = start;
    // Room for the closing SAV is held back, so it can be written below without another test.
    const int limit = start + m_SymsPerLine - (hanc ? m_Props.GetNumSymsSav() : 0);
    // Records progress on failure too, so words already put into the buffer are counted in m_Pos
    // and m_NumSymsWritten.
    auto done = [&](KVAPI_RESULT r) {
        m_NumSymsWritten += pos - start;
        m_Pos = pos;
        return r;
    };
    if (hanc) {
        s[pos++] = 0x3FF;
        s[pos++] = 0x000;
        s[pos++] = 0x000;
        s[pos++] = m_TrsEav[line];
        if (auto r = EmbedLineAudio(line, s, pos, limit); r != KVAPI_OK)
            return done(r);
    }
    if (auto r = AncCopyEntries(entries, false, s, pos, limit); r != KVAPI_OK)
        return done(r);
    if (queued) {
        for (const AncPacket& pk : *queued) {
            // Lack of room is caught here, which leaves an unusable word count as the reason for a
            // failure of WritePacket.
            if (pos + pk.m_NumWords + 7 > limit)
                return done(KVAPI_E_BUF_TOO_SMALL);
            if (WritePacket(pk.m_Did, pk.m_Sdid, pk.m_NumWords, pk.GetData(), s, pos, limit) < 0)
                return done(KVAPI_E_INTERNAL);
        }
    }
    // The identifier goes three lines after a switching line; line > 3 keeps the looked-up number
    // at 1 or above.
    if (hanc && m_PayloadIdMode > 1 && line > 3 && m_Props.IsSwitchingLine(line - 3)) {
        const uint32_t id = ComputeSdiPayloadId(m_VideoStandard, m_LinkType, 0, false);
        const uint16_t words[4] = {AncWithParity(static_cast<int>(id)),
                                   AncWithParity(static_cast<int>(id >> 8)),
                                   AncWithParity(static_cast<int>(id >> 16)),
                                   AncWithParity(static_cast<int>(id >> 24))};
        if (WritePacket(0x41, 0x01, 4, words, s, pos, limit) < 0)
            return done(KVAPI_E_INTERNAL);
    }
    // Without filling, the SAV follows the last packet directly and the line comes out shorter.
    if (!m_NoFill) {
        // An odd position is a Y place, so one 0x040 restores the pair order before whole pairs
        // are written.
        if ((pos & 1) && pos < limit)
            s[pos++] = 0x040;
        while (limit - pos >= 2) {
            s[pos++] = 0x200;
            s[pos++] = 0x040;
        }
    }
    if (hanc) {
        s[pos++] = 0x3FF;
        s[pos++] = 0x000;
        s[pos++] = 0x000;
        s[pos++] = m_TrsSav[line];
    }
    return done(KVAPI_OK);
}

// ---- HD -------------------------------------------------------------------------------

void HdAncBuilder::DeleteRegenerated(IAncCache& cache, int payloadIdMode)
{
    const int lines = m_Props.CountLines();
    if (payloadIdMode != 0)
        cache.DeletePackets(0x41, 0x01, kAncTypeHanc, 2, 1, lines, 2);
    // New control packets are generated for groups that have channels, so cached ones of the same
    // DID are removed; other groups keep theirs.
    for (int g = 0; g < 4; ++g)
        if (m_Audio[g].m_ChannelMask != 0)
            cache.DeletePackets(kHdAudioCtrlDid[g], 0x00, kAncTypeHanc, 2, 1, lines, 2);
}

int HdAncBuilder::WriteEavAndLineNumber(int line, uint16_t* stream)
{
    stream[0] = 0x3FF;
    stream[1] = 0x000;
    stream[2] = 0x000;
    stream[3] = m_TrsEav[line];
    stream[4] = AncWithBit9(static_cast<unsigned>(line & 0x7F) << 2);
    stream[5] = static_cast<uint16_t>((((line >> 7) & 0xF) << 2) | 0x200);
    stream[6] = 0x000;
    stream[7] = 0x000;
    return 8;
}

int HdAncBuilder::MakeAudioControlPacket(int group, uint16_t* stream, int& pos, int limit)
{
    uint16_t words[11];
    // Unused words still need valid parity, so all eleven start as a coded zero before the frame
    // index and the channel mask are set.
    for (auto& w : words)
        w = AncWithParity(0);
    words[0] = AncWithParity(m_Audio[group].m_FrameIndex);
    words[2] = AncWithParity(m_Audio[group].m_ChannelMask & 0xF);
    return WritePacket(kHdAudioCtrlDid[group], 0x00, 11, words, stream, pos, limit);
}

int HdAncBuilder::WritePayloadIdPacket(int line, uint16_t* stream, int& pos, int limit)
{
    // Modes 2 and 3 both describe link 0, mode 4 link 1 and so on.
    const int linkIndex = m_PayloadIdMode >= 3 ? m_PayloadIdMode - 3 : 0;
    const bool levelB = m_Props.Is3gLevelB() && line == 20;
    const uint32_t id = ComputeSdiPayloadId(m_VideoStandard, m_LinkType, linkIndex, levelB);
    const uint16_t words[4] = {AncWithParity(static_cast<int>(id)),
                               AncWithParity(static_cast<int>(id >> 8)),
                               AncWithParity(static_cast<int>(id >> 16)),
                               AncWithParity(static_cast<int>(id >> 24))};
    return WritePacket(0x41, 0x01, 4, words, stream, pos, limit);
}

KVAPI_RESULT HdAncBuilder::WriteAudioPackets(AudioEmbedState& st, int group, int n,
                                             uint16_t* stream, int& pos, int limit)
{
    const int mask = st.m_ChannelMask;
    const int format = st.m_Format;
    const int bps = st.m_BytesPerSample;
    const uint8_t* samples = st.m_Samples;
    const uint16_t didWord = AncWithParity(kHdAudioDataDid[group]);
    // Precomputed ECC share of the header words that do not change: two 0xFF start words and the
    // count 0x18. Word 0 is zero and adds nothing.
    constexpr uint64_t kEccFixed = (uint64_t(0xFF) * kAncHdEccLanes[1])
                                   ^ (uint64_t(0xFF) * kAncHdEccLanes[2])
                                   ^ (uint64_t(0x18) * kAncHdEccLanes[5]);
    for (int f = 0; f < n; ++f) {
        // One packet per sample frame, always 31 words: 6 of header, 2 of clock, 16 of audio, 6 of
        // ECC and the checksum.
        if (pos + 31 > limit)
            return KVAPI_E_BUF_TOO_SMALL;
        uint16_t* p = stream + pos;
        const uint8_t dbn = NextDbn(st);
        p[0] = 0x000;
        p[1] = 0x3FF;
        p[2] = 0x3FF;
        p[3] = didWord;
        p[4] = AncWithParity(dbn);
        p[5] = 0x218;  // DC 24
        const double rounded = st.m_ClockPhase + 0.5;
        const int64_t phase = rounded >= 0 ? static_cast<int64_t>(rounded)
                                           : static_cast<int64_t>(std::floor(rounded));
        // The phase moves on by less than a line per sample frame: the line base follows
        // it by additions, and a division only when it went back or jumped.
        const int64_t cpl = st.m_ClocksPerLine;
        // The base is a multiple of the line length, which makes the difference the clock within
        // the line. With 2200 clocks a line, base 4400 and phase 6700, the loop moves the base to
        // 6600 and the clock is 100.
        int64_t& base = st.m_ClockLineBase;
        int64_t clk = 0;
        if (phase < 0) {
            clk = phase % cpl;  // keeps the remainder's sign
        } else {
            if (phase < base || phase - base >= 4 * cpl)
                base = phase - phase % cpl;
            while (phase - base >= cpl)
                base += cpl;
            clk = phase - base;
        }
        // Set when the sample belongs to a time before the previous line began, so the packet is
        // more than one line late. It is compared before the phase moves on to the next sample.
        const bool late = static_cast<double>(st.m_ClockAtLineStart - st.m_ClocksPerLine)
                          > st.m_ClockPhase + 0.000001;
        // The 13-bit clock is spread out around that flag, which takes bit 4: 4500 is 0x1194,
        // giving 0x94 in the first word and 0x21 in the second.
        p[6] = AncWithParity(static_cast<int>(clk & 0xFF));
        p[7] = AncWithParity(static_cast<int>(((clk >> 8) & 0xF) | (((clk >> 12) & 1) << 5)
                                              | (late ? 0x10 : 0)));
        st.m_ClockPhase += st.m_ClocksPerSample;
        // Words 0..2 and 5 are the same in every packet.
        uint64_t ecc = kEccFixed ^ (uint64_t(didWord & 0xFF) * kAncHdEccLanes[3])
                       ^ (uint64_t(p[4] & 0xFF) * kAncHdEccLanes[4])
                       ^ (uint64_t(p[6] & 0xFF) * kAncHdEccLanes[6])
                       ^ (uint64_t(p[7] & 0xFF) * kAncHdEccLanes[7]);
        unsigned sum = (didWord & 0x1FFu) + (p[4] & 0x1FFu) + 0x018u + (p[6] & 0x1FFu)
                       + (p[7] & 0x1FFu);
        for (int ch = 0; ch < 4; ++ch) {
            uint16_t* w = p + 8 + 4 * ch;
            if (!(mask & (1 << ch))) {
                // An absent channel is silence with the validity bit set, and 0x90 is that bit
                // plus the parity it requires. The other three bytes are zero, so just the fourth
                // adds to ECC and checksum.
                w[0] = w[1] = w[2] = 0x200;
                w[3] = 0x290;
                ecc ^= uint64_t(0x90) * kAncHdEccLanes[size_t(11 + 4 * ch)];
                sum += 0x090;
                continue;
            }
            int& k = st.m_Aes3Frame[ch];
            const uint32_t s24 = AncReadSample24(samples, format) & 0xFFFFFF;
            samples += bps;
            const uint32_t z = (k == 0 && (ch == 0 || ch == 2)) ? 1 : 0;
            // Audio fills bits 4 to 27, the block start is bit 3 and the channel status bit 30.
            // The parity in bit 31 covers bits 4 to 30 and so leaves out the block start. Sample
            // 0x123456 has nine ones, so with both flags clear the word is 0x81234560, sent lowest
            // byte first.
            uint32_t g = (s24 << 4) | (z << 3) | kAncHdAes3Bits[static_cast<size_t>(k)];
            g |= AncParity32(g & 0x7FFFFFF0u) << 31;
            for (int b = 0; b < 4; ++b) {
                const uint32_t byte = (g >> (8 * b)) & 0xFF;
                w[b] = AncWithParity(static_cast<int>(byte));
                ecc ^= uint64_t(byte) * kAncHdEccLanes[size_t(8 + 4 * ch + b)];
                sum += w[b] & 0x1FFu;
            }
            k = k + 1 == kAes3FramesPerBlock ? 0 : k + 1;
        }
        for (int b = 0; b < 6; ++b) {
            // Each lane holds one finished ECC byte, the first in the lowest eight bits. These
            // words enter the checksum but not the ECC itself.
            p[24 + b] = AncWithParity(static_cast<int>((ecc >> (8 * b)) & 0xFF));
            sum += p[24 + b] & 0x1FFu;
        }
        p[30] = AncChecksumWord(sum);
        pos += 31;
        st.m_NumAvailable -= st.m_NumChannels;
        st.m_SamplePos -= 1;
    }
    st.m_Samples = samples;
    return KVAPI_OK;
}

KVAPI_RESULT HdAncBuilder::BuildLine(int line, IAncCache& cache)
{
    const bool hanc = m_AncType == kAncTypeHanc;
    const AncCacheToc& toc = cache.GetToc();
    const auto& entriesY = toc.FindLine(line, m_AncType, 2);
    const auto& entriesC = toc.FindLine(line, m_AncType, 1);
    const auto* queuedY = cache.FindQueued(AncCacheToc::LineKey(line, m_AncType, 2));
    const auto* queuedC = cache.FindQueued(AncCacheToc::LineKey(line, m_AncType, 1));
    if (!m_Buf)
        return KVAPI_E_INVALID_BUF;
    if (!m_Props.IsValid())
        return KVAPI_E_NO_VIDSTD;
    if (line < 1 || line > m_Props.CountLines() || line > kMaxLines)
        return KVAPI_E_INVALID_LINE;
    if (!HasRoomForLine())
        return KVAPI_E_BUF_TOO_SMALL;
    const int sav = m_Props.GetNumSymsSav() / 2;
    // Counted per stream, hence half the symbols, with the SAV held back for blanking lines. The
    // next test makes sure both fit the fixed m_C and m_Y buffers.
    const int limit = hanc ? (m_SymsPerLine - m_Props.GetNumSymsSav()) / 2 : m_SymsPerLine / 2;
    if (limit + sav > kStreamWords)
        return KVAPI_E_INTERNAL;
    int c = 0, y = 0;
    if (hanc) {
        c = WriteEavAndLineNumber(line, m_C);
        y = WriteEavAndLineNumber(line, m_Y);
        // Control packets go into Y two lines after a switching line, while the audio data goes
        // into C.
        if (m_Props.IsSwitchingLine(line - 2))
            for (int g = 0; g < 4; ++g)
                if (m_Audio[g].m_ChannelMask != 0 && MakeAudioControlPacket(g, m_Y, y, limit) < 0)
                    return KVAPI_E_INTERNAL;
        if (auto r = EmbedLineAudio(line, m_C, c, limit); r != KVAPI_OK)
            return r;
        if (m_PayloadIdMode > 1) {
            const bool due = m_Props.Is3gLevelB()
                                 ? (line == 20 || line == 21)
                                 : (line > 3 && m_Props.IsSwitchingLine(line - 3));
            if (due && WritePayloadIdPacket(line, m_Y, y, limit) < 0)
                return KVAPI_E_INTERNAL;
        }
    }
    const bool interleaved = !cache.IsContiguousHd();
    if (auto r = AncCopyEntries(entriesY, interleaved, m_Y, y, limit); r != KVAPI_OK)
        return r;
    if (auto r = AncCopyEntries(entriesC, interleaved, m_C, c, limit); r != KVAPI_OK)
        return r;
    // Same steps for both streams, with pos pointing at the stream's own counter so that y and c
    // advance.
    for (auto [queued, stream, pos] : {std::tuple{queuedY, m_Y, &y}, std::tuple{queuedC, m_C, &c}}) {
        if (!queued)
            continue;
        for (const AncPacket& pk : *queued) {
            if (*pos + pk.m_NumWords + 7 > limit)
                return KVAPI_E_BUF_TOO_SMALL;
            if (WritePacket(pk.m_Did, pk.m_Sdid, pk.m_NumWords, pk.GetData(), stream, *pos, limit) < 0)
                return KVAPI_E_INTERNAL;
        }
    }
    if (!m_NoFill) {
        AncFill16(m_C + c, limit - c, 0x200);
        AncFill16(m_Y + y, limit - y, 0x040);
        c = std::max(c, limit);
        y = std::max(y, limit);
    }
    // Unfilled streams can differ in length, but interleaving needs equal ones. With c = 40 and y
    // = 26, Y gets 14 blank words and the call for C has a negative count and does nothing.
    AncFill16(m_C + c, y - c, 0x200);
    AncFill16(m_Y + y, c - y, 0x040);
    c = y = std::max(c, y);
    if (hanc) {
        for (uint16_t* s : {m_C + c, m_Y + y}) {
            s[0] = 0x3FF;
            s[1] = 0x000;
            s[2] = 0x000;
            s[3] = m_TrsSav[line];
        }
        c += 4;
        y += 4;
    }
    // Output is written from here on, so an earlier error return leaves the buffer and m_Pos as
    // they were, unlike in the SD builder.
    if (m_Pos + 2 * c > m_Capacity)
        return KVAPI_E_BUF_TOO_SMALL;
    uint16_t* out = m_Buf.get() + m_Pos;
    int i = 0;
#if defined(__SSE2__)
    // Eight C and eight Y words become sixteen output words, C first in each pair; the plain loop
    // below finishes the remaining ones in the same order.
    for (; i + 8 <= c; i += 8) {
        const __m128i cw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_C + i));
        const __m128i yw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_Y + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(cw, yw));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(cw, yw));
    }
#endif
    for (; i < c; ++i) {
        out[2 * i] = m_C[i];
        out[2 * i + 1] = m_Y[i];
    }
    m_Pos += 2 * c;
    m_NumSymsWritten += 2 * c;
    return KVAPI_OK;
}

} // namespace Kvapi
