// What one matrix row carries with each frame (raw SDI, decoded video, embedded audio,
// auxiliary data) and in which layout, and the options of a matrix process.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "KvMxThreadSettings.h"

namespace Kvapi {

struct KvMxRawSdiConfig
{
    /// 1 10-bit packed symbols, 2 16 bits a symbol.
    int m_PixelFormat = 1;
    /// First line taken, from 1.
    int m_StartLine = 1;
    /// -1: up to the last line of the frame.
    int m_NumLines = -1;
    /// -1 none, else a power of two from 1 to 512.
    int m_LineAlignment = -1;
};

struct KvMxRawConfig
{
    bool m_Enable = false;
    /// Only 0 (raw SDI) is accepted.
    int m_Type = 0;
    KvMxRawSdiConfig m_Sdi;
};

struct KvMxVideoConfig
{
    bool m_Enable = false;
    /// First line of the field's active lines, from 1; -1 counts run to the field's end.
    int m_StartLine1 = 1;
    int m_NumLines1 = -1;
    int m_StartLine2 = 1;
    int m_NumLines2 = -1;
    /// 1 full size, 2 half, 3 quarter.
    int m_Scaling = 1;
    int m_LineAlignment = -1;
    int m_BufAlignment = -1;
    int m_PixelFormat = 0;
    bool m_Reserved = false;
    /// Both fields interleaved in one buffer.
    bool m_Weave = false;
    /// The video buffers are the DMA buffers themselves.
    bool m_ZeroCopy = false;
};

struct KvMxAudioChannelConfig
{
    /// Channel number from 0; channels 4k to 4k+3 form audio group k.
    int m_Index = 0;
    bool m_Enable = false;
    bool m_Flag2 = false;
    /// Output rows: 0 written from the frame, 1 as the group decides, 2 left alone.
    int m_Mode = 1;
    /// 0 linear PCM only, 1 AES subframe words, 2 non-PCM data only.
    int m_Format = 0;
};

struct KvMxAudioConfig
{
    bool m_Enable = false;
    /// Settings of every channel that m_Channels does not list.
    KvMxAudioChannelConfig m_Default;
    std::vector<KvMxAudioChannelConfig> m_Channels;
};

struct KvMxAuxItemConfig
{
    bool m_Enable = false;
    int m_Mode = 2;
};

struct KvMxAuxLineItemConfig
{
    bool m_Enable = false;
    int m_Mode = 2;
    int m_Line1 = -1;
    int m_Line2 = -1;
};

struct KvMxAuxRawVbiConfig
{
    bool m_Enable = false;
    int m_Mode = 2;
    /// Frame line numbers.
    std::vector<int> m_Lines;
};

/// The item records of the auxiliary section.
struct KvMxAuxItems
{
    KvMxAuxItemConfig m_Anc;
    KvMxAuxLineItemConfig m_VidIndex;
    KvMxAuxItemConfig m_Wss;
    KvMxAuxItemConfig m_Line21;
    KvMxAuxItemConfig m_Teletext;
    KvMxAuxLineItemConfig m_Vitc;
    KvMxAuxRawVbiConfig m_RawVbi;
    /// One pair of payload identifiers per link of an output row.
    std::vector<std::pair<uint32_t, uint32_t>> m_Vpid;
    bool m_Reserved3 = false;
};

/// The head of the auxiliary section: its enable flag comes first.
struct KvMxAuxConfigHead
{
    bool m_Enable = false;
    /// Resolving switches on the packets and every item the standard carries.
    bool m_DecodeAll = false;
    /// Only 0 is accepted.
    int m_Type = 0;
};

struct KvMxAuxConfig : KvMxAuxConfigHead, KvMxAuxItems
{
    KvMxAuxConfig() { m_Anc.m_Mode = 1; }
};

class KvMxRowConfig
{
public:
    KvMxRowConfig() = default;
    KvMxRowConfig(const KvMxRowConfig&) = default;
    KvMxRowConfig& operator=(const KvMxRowConfig&) = default;
    virtual ~KvMxRowConfig() = default;

    /// Field 1: m_StartLine1 <= line < m_StartLine1 + m_NumLines1; any other field the
    /// field-2 values.
    bool IsLineInVideo(int field, int line) const;

    bool m_Enable = false;
    /// Frames one callback sees: the current one and up to m_NumFrames - 1 earlier ones.
    int m_NumFrames = 1;
    int m_Reserved2 = 0;
    KvMxRawConfig m_Raw;
    KvMxVideoConfig m_Video;
    KvMxAudioConfig m_Audio;
    KvMxAuxConfig m_Aux;
};

/// The combining rules: one configuration that covers what both rows need.
KvMxRowConfig CombineRowConfigs(const KvMxRowConfig& a, const KvMxRowConfig& b);
KvMxVideoConfig CombineVideoConfigs(const KvMxVideoConfig& a, const KvMxVideoConfig& b,
                                    int defaultPixelFormat);
KvMxRawSdiConfig CombineRawSdiConfigs(const KvMxRawSdiConfig& a, const KvMxRawSdiConfig& b);
KvMxRawConfig CombineRawConfigs(const KvMxRawConfig& a, const KvMxRawConfig& b);
KvMxAudioChannelConfig CombineAudioChannelConfigs(const KvMxAudioChannelConfig& a,
                                                  const KvMxAudioChannelConfig& b);
std::vector<KvMxAudioChannelConfig>
CombineAudioChannelLists(const std::vector<KvMxAudioChannelConfig>& a,
                         const std::vector<KvMxAudioChannelConfig>& b);
KvMxAuxConfig CombineAuxConfigs(const KvMxAuxConfig& a, const KvMxAuxConfig& b);
int CombineOutputModes(int a, int b);

struct KvMxProcessOptions
{
    KvMxProcessOptions()
    {
        m_DmaThreads.m_Policy = 1;
        m_DmaThreads.m_Priority = 80;
        m_ProcThreads.m_Policy = 1;
        m_ProcThreads.m_Priority = 20;
        m_CbThreads.m_Policy = 0;
        m_CbThreads.m_Priority = -10;
    }

    /// DMA and interrupt threads of the engine.
    KvMxThreadSettings m_DmaThreads;
    /// Decode, encode and pixel-conversion workers.
    KvMxThreadSettings m_ProcThreads;
    /// Workers per pixel-conversion pool: -1 automatic, else 1 to 4.
    int m_NumWorkers = -1;
    /// User-callback threads.
    KvMxThreadSettings m_CbThreads;
};

} // namespace Kvapi
