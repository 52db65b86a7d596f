// Embedded audio of the ANC builders: the frame's samples as AES words, their schedule on
// the video sample clock, and the SD (one packet per up to four sample sets) and HD (one
// packet per sample, with clock phase and ECC, plus control packets) audio packets.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"

namespace Kvapi {

namespace {

// At four bytes a word the largest buffer takes 2147483644 bytes, just inside a signed 32-bit
// count, and its word count fits the int32_t capacity Reserve stores.
constexpr int64_t kAncAudioMaxWords = 536870911;  // 2^29 - 1
// These are the bytes of the AES word 0x90000000, lowest first: a zero sample with validity bit 28
// and parity bit 31 set. Each byte has even parity in bit 8 and the complement of bit 8 in bit 9.
constexpr uint16_t kAncHdIdleSample[4] = {0x200, 0x200, 0x200, 0x290};

bool AncAudioStatusBit(const KvMxAudioChannelStatus& status, int bit)
{
    // Bits count from the top of each byte: bit 0 is the 0x80 of byte 0 and bit 9 is the 0x40 of
    // byte 1. The caller must keep bit within 0..191.
    return (status.m_Data[bit / 8] >> (7 - bit % 8) & 1) != 0;
}

uint16_t AncAudioRateWord(int rate)
{
    switch (rate) {
    case 44100: return 0x202;
    case 32000: return 0x204;
    case 96000: return 0x208;
    default: return 0x200;  // 48 kHz, and the rate the samples follow for any other
    }
}

void AncAudioNextDbn(uint8_t& dbn)
{
    // The wrap goes from 255 to 1 because SMPTE 291 keeps data block number 0 for a counter that
    // is not in use.
    dbn = dbn >= 255 ? 1 : uint8_t(dbn + 1);
}

} // namespace

// Grows the own buffer when it is too small but does not shrink it, then points m_Channel at it,
// so m_Capacity can end up above n. Grown memory is zeroed; a buffer that was large enough still
// holds the words of the frame before.
KVAPI_RESULT MxAudioChannelEmbedState::Reserve(int64_t n)
{
    if (n < 0 || n > kAncAudioMaxWords)
        return KVAPI_E_OUT_OF_MEM;
    if (int64_t(m_Own.size()) < n) {
        // Freeing the old block first avoids holding two blocks at once and copying words that are
        // about to be rewritten.
        std::vector<uint32_t>().swap(m_Own);
        try {
            m_Own.resize(size_t(n));
        } catch (const std::bad_alloc&) {
            return KVAPI_E_OUT_OF_MEM;
        }
    }
    m_Channel.m_pSamples = m_Own.empty() ? nullptr : reinterpret_cast<int32_t*>(m_Own.data());
    m_Channel.m_Capacity = int32_t(m_Own.size());
    return KVAPI_OK;
}

// With keep false the cursor reads the frame's sample memory in place, so that memory must stay
// alive until the last packet of the frame is written. With keep true the cursor starts on the own
// buffer, which EncodeChannel then fills.
KVAPI_RESULT MxAudioChannelEmbedState::Assign(const KvMxAudioChannel& channel, bool keep)
{
    m_Channel = channel;
    if (!keep) {
        std::vector<uint32_t>().swap(m_Own);
    } else {
        // This has to follow the copy of the channel: Reserve replaces the copied sample pointer
        // and capacity, and a later copy would point m_Channel back at the frame's memory.
        const KVAPI_RESULT r = Reserve(std::max(channel.m_Capacity, 0));
        if (KvapiFailed(r))
            return r;
    }
    m_pCursor = reinterpret_cast<const uint32_t*>(m_Channel.m_pSamples);
    // A count of 2000 over a capacity of 1602 leaves 1602 words to send; a negative count or a
    // missing sample pointer leaves none.
    m_Remaining = m_pCursor != nullptr ? std::clamp(channel.m_NumSamples, 0, std::max(channel.m_Capacity, 0)) : 0;
    return KVAPI_OK;
}

void MxAncAudioGroupState::StartFrame(int position, const MxFramePropsSdi& props)
{
    const auto& cadence = props.GetAudioCadence();
    const int n = int(cadence.size());
    if (n == 0)
        return;
    const int q = std::abs(position - 1) % n;
    int64_t x = 0;
    for (int k = 0; k < q; k++)
        x += cadence[size_t(k)].m_NumSamples;
    m_SamplesLeft = cadence[size_t(((position - 1) % n + n) % n)].m_NumSamples;
    m_NextClock = m_StartOffset + double(x) * m_ClocksPerSample;
    m_EolClock = int32_t(m_ClocksPerLine + int64_t(position - 1) * props.CountLines() * m_ClocksPerLine);
    m_SamplesForLine = 0;
    m_LastFrame = 1;
    m_LastLine = 1;
}

// Counts the samples whose clock falls before the end of the current line. It only reads the
// group; the EmbedAudio methods move m_NextClock and m_SamplesLeft as packets are written, so
// samples that were not sent are counted again on the next line.
int MxAncBuilder::SamplesForLine(const MxAncAudioGroupState& group, const MxFramePropsSdi& props)
{
    const auto& cadence = props.GetAudioCadence();
    if (cadence.empty() || group.m_ClocksPerSample <= 0)
        return 0;
    const int n = int(cadence.size());
    // The line maximum spreads a backlog over several lines, and m_SamplesLeft stops the group
    // once the frame's share of the cadence is sent.
    const int limit = std::min(cadence[size_t(((group.m_CadencePos - 1) % n + n) % n)].m_MaxSamplesPerLine,
                               group.m_SamplesLeft);
    int due = 0;
    // The tiny subtraction keeps a sample exactly on the line end for the next line. With the end
    // at 1000, the next sample at 100 and 100 clocks per sample, 899.99.. / 100 gives 8, plus 1
    // makes 9: the samples at 100 to 900.
    if (group.m_EolClock > group.m_NextClock)
        due = int((group.m_EolClock - group.m_NextClock - 1e-12) / group.m_ClocksPerSample) + 1;
    return std::max(0, std::min(due, limit));
}

// Turns 32-bit samples into AES words in the state's own buffer. The samples are read from channel
// and not from state.m_Channel, which Assign has already pointed at the output. With notValid the
// audio is still written but each word carries the validity flag.
KVAPI_RESULT MxAncBuilder::EncodeChannel(const KvMxAudioChannel& channel, MxAudioChannelEmbedState& state,
                                         bool notValid)
{
    const KVAPI_RESULT r = state.Assign(channel, true);
    if (KvapiFailed(r))
        return r;
    state.m_Channel.m_NumSamples = 0;
    m_StatusWords.Attach(state.m_Channel.m_ChanStatus);
    // The user's count never reaches past the memory of either side.
    const int count = channel.m_pSamples == nullptr ? 0 : std::clamp(channel.m_NumSamples, 0, std::max(channel.m_Capacity, 0));
    const int index = channel.m_Index >= 0 ? channel.m_Index : 0;
    // Only the even channel of a pair marks the start of a channel status block.
    const bool pairStart = index % 4 == 0 || index % 4 == 2;
    for (int i = 0; i < count; i++) {
        const int p = state.m_StatusPos;
        // The top 24 bits of the sample land in bits 4 to 27: 0x12345678 becomes 0x01234560.
        uint32_t w = (uint32_t(channel.m_pSamples[i]) >> 8) << 4;
        if (notValid)
            w |= 1u << 28;
        if (AncAudioStatusBit(state.m_Channel.m_ChanStatus, p))
            w |= 1u << 30;
        // Bit 31 makes the number of ones even. It has to be set before the block start in bit 3,
        // which does not belong to the parity.
        if (std::popcount(w) % 2 != 0)
            w |= 1u << 31;
        if (p == 0 && pairStart)
            w |= 1u << 3;
        state.m_Own[size_t(i)] = w;
        // One status bit goes out per sample and the block is 192 bits long. The position survives
        // the frame, since a frame's sample count need not be a multiple of 192; 1602 samples from
        // position 0 end at 66.
        state.m_StatusPos = (p + 1) % 192;
    }
    state.m_Channel.m_NumSamples = count;
    state.m_pCursor = state.m_Own.data();
    state.m_Remaining = count;
    return KVAPI_OK;
}

// Resets the groups, loads the channels of the complete services that belong to this link, and
// then gives the unused channels of each active group silence. It must run before the first line
// of a frame, because it sets the sample cursors and restarts the group clocks.
KVAPI_RESULT MxAncBuilder::PrepareAudio(MxAncBuildState& state)
{
    for (MxAncAudioGroupState& g : state.m_AudioGroups) {
        g.m_Active = false;
        // Minus one marks a group whose clock has not been started for this frame; the first
        // accepted channel below starts it.
        g.m_CadencePos = -1;
        g.m_Rate = 48000;
        g.m_ChannelMask = 0;
        for (MxAudioChannelEmbedState& c : g.m_Channels) {
            c.m_pCursor = nullptr;
            c.m_Remaining = 0;
            c.m_Channel.m_NumSamples = 0;
        }
    }
    const std::vector<MxDataBufAudio*>& bufs = *state.m_pAudioChannels;
    const int perLink = m_Props.GetNumAudioChannels();
    const int link = state.m_pAncBuf->m_LinkIndex < 0 ? 0 : state.m_pAncBuf->m_LinkIndex;
    // Each link owns a run of perLink channels. With 16 per link, link 1 covers channels 16 to 31,
    // and channel 21 goes to its group 1 as channel 1.
    const int base = link * perLink;
    const int cadenceLen = int(m_Props.GetAudioCadence().size());
    const int64_t frameNumber = state.m_pFrame != nullptr ? state.m_pFrame->m_FrameNumber : 0;
    const KvFixedVector<KvMxAudioService>& services = *state.m_pAudioServices;
    for (size_t si = 0; si < services.size(); si++) {
        const KvMxAudioService& service = services[si];
        if (!service.m_Complete)
            continue;
        for (int32_t c : service.m_ChannelIdx) {
            if (c < 0 || size_t(c) >= bufs.size() || c < base || c >= base + perLink)
                continue;
            const MxDataBufAudio* buf = bufs[size_t(c)];
            if (buf == nullptr || buf->m_pChannel == nullptr)
                continue;
            const KvMxAudioChannel& channel = *buf->m_pChannel;
            const int format = buf->m_ChannelCfg.m_Format;
            // Formats 0 and 2 need valid channel status because EncodeChannel builds the status
            // bits from it. Format 1 is exempt, as its words are sent as they stand.
            if (buf->m_ChannelCfg.m_Mode != 0 || channel.m_NumSamples == 0
                || (!channel.m_ChanStatus.m_Valid && (format == 0 || format == 2)))
                continue;
            const size_t g = size_t((c - base) / 4);
            if (g >= state.m_AudioGroups.size())
                continue;
            MxAncAudioGroupState& group = state.m_AudioGroups[g];
            MxAudioChannelEmbedState& cs = group.m_Channels[c % 4];
            group.m_Active = true;
            group.m_ChannelMask |= 1 << (c % 4);
            cs.m_pCursor = nullptr;
            cs.m_Remaining = 0;
            cs.m_Channel.m_NumSamples = 0;
            const KVAPI_RESULT r = format == 1 ? cs.Assign(channel, false) : EncodeChannel(channel, cs, format == 2);
            if (KvapiFailed(r))
                return r;
            // Each accepted channel overwrites the rate, so the last one decides it, while the
            // cadence position stays with the first.
            group.m_Rate = service.m_SampleRate;
            if (group.m_CadencePos == -1 && cadenceLen > 0) {
                const int seq = service.m_AudioFrameNumber;
                // A service number outside the cadence falls back to the frame number: frame 7
                // with a cadence of 5 gives 7 % 5 + 1 = 3.
                group.m_CadencePos = seq >= 1 && seq <= cadenceLen
                                         ? seq
                                         : int((frameNumber < 0 ? -frameNumber : frameNumber) % cadenceLen) + 1;
                group.StartFrame(group.m_CadencePos, m_Props);
            }
        }
    }
    for (size_t g = 0; g < state.m_AudioGroups.size(); g++) {
        MxAncAudioGroupState& group = state.m_AudioGroups[g];
        // A group packet has places for four channels, so a partly used group is completed with
        // silence. m_ChannelMask is left alone, and the control packet therefore reports only the
        // channels that carry a service.
        if (!group.m_Active || group.m_ChannelMask == 0xF)
            continue;
        for (int k = 0; k < 4; k++) {
            if (group.m_Channels[k].m_Remaining != 0)
                continue;
            const size_t number = size_t(base) + 4 * g + size_t(k);
            // A channel the frame has no buffer for stays idle.
            if (number >= bufs.size() || bufs[number] == nullptr || bufs[number]->m_pChannel == nullptr)
                continue;
            KvMxAudioChannel& channel = *bufs[number]->m_pChannel;
            // This clears the frame's own sample memory, not a copy, and the lines below also
            // change the frame's sample count and channel status.
            if (channel.m_pSamples != nullptr && channel.m_Capacity > 0)
                std::fill(channel.m_pSamples, channel.m_pSamples + channel.m_Capacity, 0);
            // StartFrame has just set m_SamplesLeft to the full count of this frame, so the
            // silence lasts as long as the real channels are due.
            channel.m_NumSamples = group.m_SamplesLeft;
            if (!channel.m_ChanStatus.m_Valid) {
                KvMxAudioChannelStatus& status = channel.m_ChanStatus;
                std::fill(std::begin(status.m_Data), std::end(status.m_Data), uint8_t(0));
                status.m_Data[0] = 0x80;
                MxAudioStatusWordParser words(status);
                words.SetSampleRate(group.m_Rate);
                status.SetWordLength(16, 0);
                // The CRC goes in after the rate and word length, since it covers the status bytes
                // before it.
                status.m_Data[23] = uint8_t(words.ComputeCrc());
                status.m_Valid = true;
            }
            const KVAPI_RESULT r = EncodeChannel(channel, group.m_Channels[k], true);
            if (KvapiFailed(r))
                return r;
        }
    }
    return KVAPI_OK;
}

// Called once per line, also for lines that carry no audio. Without that the line end would fall
// behind the picture and later lines would send too few samples.
void MxAncBuilder::AdvanceAudioLine(MxAncBuildState& state)
{
    for (MxAncAudioGroupState& g : state.m_AudioGroups)
        if (g.m_Active)
            g.m_EolClock += g.m_ClocksPerLine;
}

// Only the low eight bits of each word count, so the parity bits do not affect the result. A
// single word 0x001 gives 0x010101010001. The multiplication copies f into separate bytes, so no
// carry can occur.
uint64_t MxAncBuilder::ComputeAudioEcc(const uint16_t* first, const uint16_t* end)
{
    // Byte k of the register in bits 8k..8k+7: one step shifts it down a byte and adds the
    // feedback to bytes 0, 2, 3, 4 and 5.
    uint64_t reg = 0;
    for (const uint16_t* w = first; w < end; w++) {
        const uint64_t f = (reg ^ *w) & 0xFF;
        reg = (reg >> 8) ^ (f * 0x010101010001ull);
    }
    return reg;
}

// ---- SD ----

KVAPI_RESULT MxSdAncBuilder::EmbedAudio(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    for (MxAncAudioGroupState& group : state.m_AudioGroups) {
        if (!group.m_Active)
            continue;
        int n = SamplesForLine(group, m_Props);
        if (n == 0)
            return KVAPI_OK;
        while (n > 0) {
            const int c = std::min(n, 4);
            // Six header words and the checksum make 7, and a sample set takes three words for
            // each of four channels: a full packet of four sets needs 55.
            if (end - cursor < 7 + 12 * c) {
                // Left out; the samples stay due for the next line.
                state.m_NumLeftOut++;
                return KVAPI_OK;
            }
            WriteAudioPacket(cursor, state, c, group);
            n -= c;
            group.m_SamplesLeft -= c;
            group.m_NextClock += c * group.m_ClocksPerSample;
        }
    }
    return KVAPI_OK;
}

void MxSdAncBuilder::WriteAudioPacket(Cursor cursor, MxAncBuildState&, int count, MxAncAudioGroupState& group)
{
    *cursor++ = 0x000;
    *cursor++ = 0x3FF;
    *cursor++ = 0x3FF;
    *cursor++ = MxAncWords::ParityWord(group.m_DataInfo.m_Did);
    *cursor++ = MxAncWords::ParityWord(group.m_Dbn);
    AncAudioNextDbn(group.m_Dbn);
    *cursor++ = MxAncWords::ParityWord(12 * count);
    // The block start flag z begins at 0 for each set and, once one channel raises it, stays up
    // for the channels after it in that set.
    for (int set = 0; set < count; set++) {
        uint32_t z = 0;
        for (uint32_t k = 0; k < 4; k++) {
            MxAudioChannelEmbedState& ch = group.m_Channels[k];
            uint32_t w;
            if (ch.m_Remaining > 0 && ch.m_pCursor != nullptr) {
                const uint32_t a = *ch.m_pCursor++;
                ch.m_Remaining--;
                z |= a >> 3 & 1;
                // Bits 8 to 30 of the AES word, the upper 20 sample bits with V, U and C, move to
                // bits 3 to 25. The lowest four of the 24 sample bits are dropped, the channel
                // number goes to bits 1 and 2.
                w = (a >> 8 & 0x7FFFFF) << 3 | k << 1 | z;
            } else {
                // An exhausted channel still fills its place, with a zero sample and bit 23, the
                // moved validity flag.
                w = 1u << 23 | k << 1;
            }
            // Bit 26 gives even parity over bits 0 to 25.
            if (std::popcount(w & 0x3FFFFFF) % 2 != 0)
                w |= 1u << 26;
            for (int part = 0; part < 3; part++) {
                // Each word takes nine bits, and bit 9 is the complement of bit 8, which keeps the
                // words clear of the reserved values around 0x000 and 0x3FF.
                const uint32_t bits = w >> (9 * part) & 0x1FF;
                *cursor++ = uint16_t(bits | ((bits & 0x100) == 0 ? 0x200 : 0));
            }
        }
    }
    *cursor++ = MxAncWords::kChecksum;
}

// ---- HD ----

KVAPI_RESULT MxHdAncBuilder::EmbedAudio(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    const int64_t frame = state.m_pFrame != nullptr ? state.m_pFrame->m_FrameNumber : 0;
    // The quota of each group is fixed before the first packet, and the loop below only counts it
    // down.
    for (MxAncAudioGroupState& g : state.m_AudioGroups) {
        g.m_LastFrame = frame;
        g.m_LastLine = state.m_Line;
        g.m_SamplesForLine = g.m_Active ? SamplesForLine(g, m_Props) : 0;
    }
    bool wrote = true;
    // Each pass writes at most one packet per group, so the groups alternate on the line instead
    // of one using up the room. A pass that writes nothing ends the loop.
    while (wrote) {
        wrote = false;
        for (size_t gi = 0; gi < state.m_AudioGroups.size(); gi++) {
            MxAncAudioGroupState& g = state.m_AudioGroups[gi];
            if (g.m_SamplesForLine <= 0)
                continue;
            if (state.m_LevelB && !((gi < 4 && state.m_Stream == 1) || (gi >= 4 && state.m_Stream == 4)))
                continue;
            // The packet carries a rounded clock. With the line end at 2200 a sample at 2199.5 was
            // counted as due, but it rounds to 2200 and so waits for the next line.
            if (int(g.m_NextClock + 0.5) >= g.m_EolClock)
                continue;
            // The packet is 6 header words, 2 clock words, 16 audio words, 6 ECC words and the
            // checksum: 31.
            if (end - cursor < 31) {
                state.m_NumLeftOut++;
                return KVAPI_OK;
            }
            WriteAudioPacket(cursor, state, g);
            g.m_NextClock += g.m_ClocksPerSample;
            g.m_SamplesForLine--;
            g.m_SamplesLeft--;
            wrote = true;
        }
    }
    return KVAPI_OK;
}

// Writes the sample at m_NextClock, so the caller moves the clock only afterwards. The 31 words of
// room are checked by the caller too.
void MxHdAncBuilder::WriteAudioPacket(Cursor cursor, MxAncBuildState&, MxAncAudioGroupState& group)
{
    uint16_t* const first = cursor;
    *cursor++ = 0x000;
    *cursor++ = 0x3FF;
    *cursor++ = 0x3FF;
    *cursor++ = MxAncWords::ParityWord(group.m_DataInfo.m_Did);
    *cursor++ = MxAncWords::ParityWord(group.m_Dbn);
    AncAudioNextDbn(group.m_Dbn);
    *cursor++ = 0x218;
    const int ck = int(group.m_NextClock + 0.5);
    const int phase = group.m_ClocksPerLine > 0 ? ck % group.m_ClocksPerLine : 0;
    // Set when the sample falls before the current line began, that is, when its packet goes out a
    // line or more late.
    const int multiple = ck < group.m_EolClock - group.m_ClocksPerLine ? 1 : 0;
    *cursor++ = MxAncWords::ParityWord(phase & 0xFF);
    *cursor++ = MxAncWords::ParityWord((phase >> 8 & 0xF) | multiple << 4 | (phase >> 12 & 1) << 5);
    // All 32 bits of the AES word are sent, one byte per word with the lowest byte first. A
    // channel without samples sends the idle words, so the packet length does not change.
    for (MxAudioChannelEmbedState& ch : group.m_Channels) {
        if (ch.m_Remaining > 0 && ch.m_pCursor != nullptr) {
            const uint32_t a = *ch.m_pCursor++;
            ch.m_Remaining--;
            for (int b = 0; b < 4; b++)
                *cursor++ = MxAncWords::ParityWord(int(a >> (8 * b) & 0xFF));
        } else {
            cursor = std::copy(std::begin(kAncHdIdleSample), std::end(kAncHdIdleSample), cursor);
        }
    }
    // The code covers the 24 words written so far, from the ancillary flag to the last audio word,
    // and has to be taken before its own six words are added.
    m_LastEcc = ComputeAudioEcc(first, cursor);
    for (int k = 0; k < 6; k++)
        *cursor++ = MxAncWords::ParityWord(int(m_LastEcc >> (8 * k) & 0xFF));
    *cursor++ = MxAncWords::kChecksum;
}

KVAPI_RESULT MxHdAncBuilder::AddAudioControl(Cursor cursor, const uint16_t* end, MxAncBuildState& state)
{
    for (size_t gi = 0; gi < state.m_AudioGroups.size(); gi++) {
        const MxAncAudioGroupState& g = state.m_AudioGroups[gi];
        if (!g.m_Active)
            continue;
        if (state.m_LevelB && !((gi < 4 && state.m_Stream == 2) || (gi >= 4 && state.m_Stream == 8)))
            continue;
        // Six header words, the 11 data words announced by 0x10B and the checksum make 18.
        if (end - cursor < 18) {
            state.m_NumLeftOut++;
            return KVAPI_OK;
        }
        // The cadence position goes out as a nine-bit value with bit 9 as the complement of bit 8.
        const int af = g.m_CadencePos & 0x1FF;
        const uint16_t words[18] = {0x000, 0x3FF, 0x3FF, MxAncWords::ParityWord(g.m_ControlInfo.m_Did), 0x200, 0x10B,
                                    uint16_t(af | ((af & 0x100) == 0 ? 0x200 : 0)), AncAudioRateWord(g.m_Rate),
                                    MxAncWords::ParityWord(g.m_ChannelMask), 0x200, 0x200, 0x200, 0x200, 0x200,
                                    0x200, 0x200, 0x200, MxAncWords::kChecksum};
        cursor = std::copy(words, words + 18, cursor);
    }
    return KVAPI_OK;
}

} // namespace Kvapi
