/*
 * Lays out the memory of a frame's ANC, audio, raw SDI and video parts and fills transfer
 * parameters from it. A buffer starts in kEmpty, a configure call fixes its geometry and m_Size
 * and moves it to kConfigured, and memory from the frame then goes through SetMemory to the type's
 * AssignMemory, which places the planes and leads to kMemory. Transfers can be prepared only in
 * that last state. Lines either have a pitch or are packed without gaps, and the size and line
 * calculations follow that choice. Two video fields can share one block, the second then holding a
 * reference to the first.
 */
#include "Matrix/MxDataBuf.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "KvFrameBufTrPars.h"
#include "KvMxFramePieceProps.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxFrame.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

namespace {

// Works for an alignment that is not a power of two as well; below 1 there is no rounding. With n
// = 100 and alignment 32, 131 / 32 gives 4, so the result is 128.
int32_t DataBufRoundUp(int64_t n, int32_t alignment)
{
    if (alignment < 1)
        return int32_t(n);
    return int32_t((n + alignment - 1) / alignment * alignment);
}

// The size methods pass a whole packed plane as one long line, so the pixel count may exceed an
// int; it is clamped here and does not wrap.
int DataBufLineSize(int format, int plane, int64_t pixels, int alignment)
{
    return MxUtility::GetLineSize(format, plane > 0, int(std::min<int64_t>(pixels, INT32_MAX / 32)),
                                  alignment);
}

// Codes 2 and 3 stand for half and quarter size; other codes leave the size as it is.
int DataBufScalingDivisor(int scaling)
{
    return scaling == 2 ? 2 : scaling == 3 ? 4 : 1;
}

// Pixels that fill whole bytes in a plane line of `pixels` pixels and `bits` bits, and
// those bytes.
std::pair<int64_t, int64_t> DataBufContainer(int64_t bits, int64_t pixels)
{
    // An empty line yields zero bytes per pixel, so the line start in AssignMemory does not
    // advance.
    if (bits <= 0 || pixels <= 0)
        return {1, 0};
    // Looks for the smallest group of pixels that ends on a byte boundary. 1920 pixels in 38400
    // bits are 20 bits each: one pixel is 2.5 bytes, two are 5, so the result is {2, 5}. If no
    // group up to 64 fits, one pixel is rounded up to whole bytes.
    for (int64_t c = 1; c <= 64; c++)
        if ((c * bits) % (8 * pixels) == 0)
            return {c, c * bits / (8 * pixels)};
    return {1, (bits + 8 * pixels - 1) / (8 * pixels)};
}

// Bits of one line of a plane, containers included.
int64_t PlaneLineBits(const MxPlaneProps& p)
{
    int64_t bits = int64_t(p.m_NumSyms) * p.m_BitsPerSym;
    // Multiplied before dividing to keep the integer result exact: 3840 symbols of 10 bits in
    // 16-bit containers are 38400 * 16 / 10 = 61440 bits.
    if (p.m_PayloadBits > 0 && p.m_ContainerBits != p.m_PayloadBits)
        bits = bits * p.m_ContainerBits / p.m_PayloadBits;
    return bits;
}

// Video records from transfer parameters choose the format by component order.
int VideoFormatOfTransfer(int selector, int dataFormat)
{
    const bool f8 = dataFormat == 32, f10 = dataFormat == 64;
    if (selector == 0)
        return f8 ? UYVY422_8B : f10 ? UYVY422_10B : UYVY422_16B;
    if (selector == 3)
        return f8 ? YUYV422_8B : f10 ? YUYV422_10B : YUYV422_16B;
    // Other selectors give luma only, which has no 10-bit choice here: data format 64 becomes
    // Y_16B as well.
    return f8 ? Y_8B : Y_16B;
}

// Order 0 gives UYVY, with the NBO form for a data format that is none of 32, 64 and 128. The YUYV
// side has no such form and falls back to 16 bits.
int RawFormatOfTransfer(int order, int dataFormat)
{
    if (order == 0)
        return dataFormat == 32 ? UYVY422_8B : dataFormat == 64 ? UYVY422_10B
                                         : dataFormat == 128 ? UYVY422_16B : UYVY422_10B_NBO;
    return dataFormat == 32 ? YUYV422_8B : dataFormat == 64 ? YUYV422_10B : YUYV422_16B;
}

} // namespace

// ---- common ----

KVAPI_RESULT MxDataBuf::SetMemory(uint8_t* address, int32_t size)
{
    const KVAPI_RESULT r = AssignMemory(address, size);
    // A null address only clears the pointers: the call succeeds, but the buffer stays in
    // kConfigured and can still be given memory.
    if (KvapiSucceeded(r) && address != nullptr && size > 0)
        m_State = kMemory;
    return r;
}

// Before configuration the size is -1. With alignment 32 this rounds to 0 and with alignment 1 it
// stays -1, so in both cases the allocation ends in KVAPI_E_OUT_OF_MEM.
KVAPI_RESULT MxDataBuf::AllocFromFrame(IMxFrame& frame)
{
    return AllocSizeFromFrame(frame, m_State >= kConfigured ? m_Size : -1, m_Alignment);
}

KVAPI_RESULT MxDataBuf::AllocSizeFromFrame(IMxFrame& frame, int32_t size, int32_t alignment)
{
    if (alignment < 1)
        alignment = 1;
    int64_t bytes = size;
    // The mask relies on an alignment that is a power of two: 100 with 32 becomes 132, masked to
    // 128. The sum is made in 64 bits, so a size near INT32_MAX is caught by the range check below
    // and does not wrap.
    if (bytes % alignment != 0)
        bytes = (bytes + alignment) & ~int64_t(alignment - 1);
    if (bytes <= 0 || bytes > INT32_MAX)
        return KVAPI_E_OUT_OF_MEM;
    void* memory = frame.Allocate(int32_t(bytes), alignment);
    if (memory == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    return SetMemory(static_cast<uint8_t*>(memory), int32_t(bytes));
}

// Enters kMemory without going through AssignMemory, so no pointer is set or checked; a later
// PrepareTransfer reads whatever the descriptor holds.
KVAPI_RESULT MxDataBuf::MarkAllocated()
{
    m_State = kMemory;
    return KVAPI_OK;
}

// Uses conflict only when one of the two has -1 as its line count; the first line plays no part.
// Kind 1 conflicts with kind 2 alone, so several kind 1 uses can exist together, while another
// kind conflicts with a use of whatever kind. After a kind 1 use with -1 lines, a kind 2 use of 10
// lines is refused.
bool MxDataBuf::CanRegisterUse(int32_t kind, int32_t, int32_t numLines) const
{
    for (const MxDataBufUse& use : m_Uses) {
        if (kind == 1) {
            if (use.m_Kind == 2 && (numLines == -1 || use.m_NumLines == -1))
                return false;
        } else if (numLines == -1 || use.m_NumLines == -1) {
            return false;
        }
    }
    return true;
}

bool MxDataBuf::RegisterUse(int32_t kind, int32_t firstLine, int32_t numLines)
{
    // Kind 0 is accepted without being recorded, so it never blocks a later use.
    if (kind == 0)
        return true;
    if (!CanRegisterUse(kind, firstLine, numLines))
        return false;
    m_Uses.push_back({firstLine, numLines, kind});
    return true;
}

// ---- ANC ----

void MxDataBufAnc::ClearAncPlanes()
{
    for (MxAncPlane& p : m_Planes)
        p = MxAncPlane();
}

int32_t MxDataBufAnc::GetPlaneSize(int plane) const
{
    if (plane < 0 || plane >= m_NumPlanes || plane > 1)
        return 0;
    const MxAncPlane& p = m_Planes[plane];
    // With a pitch, the plane is that many bytes for each line, rounded once at its end.
    if (p.m_Pitch > 0)
        return DataBufRoundUp(int64_t(p.m_Pitch) * m_NumLines, m_Alignment);
    // Without a pitch the lines are packed and counted together as pixels. Y_8B has one symbol per
    // pixel, the other formats two, so 3840 symbols on 10 lines make 19200 pixels.
    int64_t n = (m_PixelFormat == Y_8B ? m_NumSymsPerLine : m_NumSymsPerLine / 2) * int64_t(m_NumLines);
    if (m_IncludeSav)
        n += 4;
    return DataBufLineSize(m_PixelFormat, plane, n, m_Alignment);
}

int32_t MxDataBufAnc::GetTotalSize() const
{
    int64_t total = 0;
    for (int p = 0; p < m_NumPlanes && p < 2; p++)
        total += GetPlaneSize(p);
    // Summed in 64 bits and clamped, since two large planes can exceed an int32_t.
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

KVAPI_RESULT MxDataBufAnc::ConfigureFromTransferPars(const KvFrameBufTrParsAnc2& pars,
                                                     const MxFramePropsSdi& props, int32_t linkIndex)
{
    // Geometry can be fixed only once from kEmpty; a refused call has changed nothing, as the
    // checks come before the first write.
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    if (!props.IsValid())
        return KVAPI_E_NOT_INITIALIZED;
    m_AncType = pars.m_AncArea;
    m_FirstLine = pars.m_StartLine;
    m_NumLines = pars.m_NumLines;
    m_IncludeSav = pars.m_AncMode;
    // Only the 16-bit data can be split over two planes. PrepareTransfer derives m_Flag again from
    // the plane count.
    m_PixelFormat = pars.m_DataFormat == 64 ? UYVY422_10B
                    : pars.m_Flag != 0      ? YUV422P2_16B
                                            : UYVY422_16B;
    // Type 2 is the horizontal blanking, whose symbol count comes from the frame properties; other
    // types span the video width, extended by the SAV symbols when those are wanted.
    if (m_AncType == 2)
        m_NumSymsPerLine = props.GetNumSymsHanc(true);
    else
        m_NumSymsPerLine = props.GetNumSymsVideo() + (m_IncludeSav ? props.GetNumSymsSav() : 0);
    m_NumPlanes = std::min(MxUtility::GetNumPlanes(m_PixelFormat), 2);
    ClearAncPlanes();
    m_LinkIndex = linkIndex;
    // A size given by the caller goes before the computed one. A negative second size counts as 0:
    // 4096 and -1 give 4096.
    m_Size = pars.m_BufSize > 0 ? int32_t(std::min<int64_t>(int64_t(pars.m_BufSize)
                                                                + std::max(pars.m_BufSize2, 0),
                                                            INT32_MAX))
                                : GetTotalSize();
    m_State = kConfigured;
    return KVAPI_OK;
}

KVAPI_RESULT MxDataBufAnc::ConfigureFromPieceProps(const KvMxFramePieceProps& piece, int32_t linkIndex)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    if (!piece.IsValid())
        return KVAPI_E_NOT_INITIALIZED;
    m_IncludeSav = 0;
    m_FirstLine = piece.m_FirstLine;
    m_NumLines = piece.m_NumLines;
    m_PixelFormat = piece.GetPixelFormat();
    m_NumPlanes = std::min(piece.GetNumPlanes(), 2);
    ClearAncPlanes();
    for (int p = 0; p < m_NumPlanes; p++) {
        const MxPlaneProps& plane = piece.m_Planes[size_t(p)];
        // All symbols count as used until SetUsedSymbols says otherwise. The pitch has no padding,
        // and because it is set, GetTotalSize below takes the pitch route; it must therefore run
        // after this loop.
        m_Planes[p].m_NumSymsUsed = plane.m_NumSyms * m_NumLines;
        m_Planes[p].m_Pitch = plane.GetLineSize(1);
    }
    // Each pixel carries a luma and a chroma symbol, so a width of 1920 gives 3840.
    m_NumSymsPerLine = piece.m_Width * 2;
    m_Size = GetTotalSize();
    m_LinkIndex = linkIndex;
    m_State = kConfigured;
    return KVAPI_OK;
}

// The type is put back on failure; as ConfigureFromPieceProps checks before it writes, a failed
// call leaves the buffer as it was.
KVAPI_RESULT MxDataBufAnc::ConfigureHanc(KvMxFramePieceProps piece, int32_t linkIndex)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    const int32_t before = m_AncType;
    m_AncType = 2;
    const KVAPI_RESULT r = ConfigureFromPieceProps(piece, linkIndex);
    if (KvapiFailed(r))
        m_AncType = before;
    return r;
}

KVAPI_RESULT MxDataBufAnc::ConfigureVanc(KvMxFramePieceProps piece, int32_t linkIndex)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    const int32_t before = m_AncType;
    // Type 4 is also the one type for which GetLineMap accepts lines that include the SAV.
    m_AncType = 4;
    const KVAPI_RESULT r = ConfigureFromPieceProps(piece, linkIndex);
    if (KvapiFailed(r))
        m_AncType = before;
    return r;
}

KVAPI_RESULT MxDataBufAnc::ConfigureLike(const MxDataBufAnc& source, int32_t pixelFormat,
                                         int32_t includeSav)
{
    return ConfigureLike(source, pixelFormat, includeSav, source.m_FirstLine, source.m_NumLines);
}

// Takes over the geometry of a configured buffer, not its memory, use counts or pitches. With the
// planes cleared, the size is worked out for packed lines in the new format.
KVAPI_RESULT MxDataBufAnc::ConfigureLike(const MxDataBufAnc& source, int32_t pixelFormat,
                                         int32_t includeSav, int32_t firstLine, int32_t numLines)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    if (source.m_State != kConfigured && source.m_State != kMemory)
        return KVAPI_E_NOT_INITIALIZED;
    m_AncType = source.m_AncType;
    m_FirstLine = firstLine;
    m_NumLines = numLines;
    m_LinkIndex = source.m_LinkIndex;
    m_IncludeSav = includeSav;
    m_PixelFormat = pixelFormat;
    m_NumSymsPerLine = source.m_NumSymsPerLine;
    // Y_8B keeps only the luma half of the symbols, so 3840 per line become 1920.
    if (pixelFormat == Y_8B && source.m_PixelFormat != Y_8B)
        m_NumSymsPerLine /= 2;
    m_NumPlanes = std::min(MxUtility::GetNumPlanes(pixelFormat), 2);
    ClearAncPlanes();
    m_Size = GetTotalSize();
    m_State = kConfigured;
    return KVAPI_OK;
}

// Takes the count for the whole buffer, limits it to what the lines can hold and shares it evenly.
// With two planes 1001 becomes 500 each, and GetUsedSymbols then returns 1000.
void MxDataBufAnc::SetUsedSymbols(int32_t n)
{
    if (m_NumPlanes < 1)
        return;
    n = int32_t(std::min<int64_t>(n, int64_t(m_NumSymsPerLine) * m_NumLines));
    for (int p = 0; p < m_NumPlanes; p++)
        m_Planes[p].m_NumSymsUsed = n / m_NumPlanes;
}

int32_t MxDataBufAnc::GetUsedSymbols() const
{
    int32_t n = 0;
    for (int p = 0; p < m_NumPlanes; p++)
        n += m_Planes[p].m_NumSymsUsed;
    return n;
}

// The kind is tested first because the static_cast is valid only for an ANC buffer. Pixel format,
// pitch and link do not count as layout here.
bool MxDataBufAnc::HasSameLayout(const MxDataBuf& other) const
{
    if (other.m_Kind != kAnc)
        return false;
    const auto& o = static_cast<const MxDataBufAnc&>(other);
    return o.m_AncType == m_AncType && o.m_FirstLine == m_FirstLine && o.m_NumLines == m_NumLines;
}

KVAPI_RESULT MxDataBufAnc::AssignMemory(uint8_t* address, int32_t size)
{
    if (m_State != kConfigured)
        return KVAPI_E_NOT_INITIALIZED;
    if (address == nullptr || size <= 0) {
        for (MxAncPlane& p : m_Planes)
            p.m_pData = nullptr, p.m_Size = 0, p.m_NumSymsUsed = 0;
        return KVAPI_OK;
    }
    // Planes lie one behind the other. Their sizes are multiples of m_Alignment, so an aligned
    // address keeps the second plane aligned too.
    uint8_t* at = address;
    for (int p = 0; p < m_NumPlanes; p++) {
        m_Planes[p].m_pData = at;
        m_Planes[p].m_Size = GetPlaneSize(p);
        at += m_Planes[p].m_Size;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxDataBufAnc::PrepareTransfer(KvFrameBufTrPars* pars, bool isOutput)
{
    if (m_State != kMemory)
        return KVAPI_E_NOT_INITIALIZED;
    auto* ancPars = dynamic_cast<KvFrameBufTrParsAnc2*>(pars);
    // The kind and the cast are both tested; a null pointer passes through dynamic_cast as null
    // and is refused here.
    if (pars == nullptr || pars->m_Kind != KvFrameBufTrPars::kAnc2 || ancPars == nullptr)
        return KVAPI_E_INVALID_TYPE;
    KvFrameBufTrParsAnc2& anc = *ancPars;
    anc.m_AncMode = m_IncludeSav;
    anc.m_Buffer = m_Planes[0].m_pData;
    const bool split = m_NumPlanes > 1;
    anc.m_Flag = split ? 1 : 0;
    anc.m_Buffer2 = split ? m_Planes[1].m_pData : nullptr;
    // An input transfer may fill the planes, so it gets their full sizes; an output sends only the
    // symbols in use.
    if (!isOutput) {
        anc.m_BufSize = m_Planes[0].m_Size;
        anc.m_BufSize2 = split ? m_Planes[1].m_Size : 0;
        return KVAPI_OK;
    }
    const int64_t used = m_Planes[0].m_NumSymsUsed;
    // Ten-bit symbols are packed, others take two bytes. 1000 used symbols are 1250 bytes in the
    // first case, rounded to 1280, and 2000 in the second, rounded to 2016.
    const int64_t bytes = pars->m_DataFormat == 64 ? (used * 10 + 7) / 8 : used * 2;
    pars->m_BufSize = DataBufRoundUp(bytes, 32);
    return KVAPI_OK;
}

std::map<int, MxAncLineInfo> MxDataBufAnc::GetLineMap(const std::vector<KvMxFramePieceProps>& pieces,
                                                      const std::vector<int>& lines) const
{
    std::map<int, MxAncLineInfo> map;
    if (m_PixelFormat != UYVY422_16B || (m_AncType != 4 && m_IncludeSav))
        return map;
    std::map<int, int> numbered;  // line -> its number, the last occurrence winning
    int next = 0;
    for (const KvMxFramePieceProps& piece : pieces)
        for (int k = 0; k < piece.m_NumLines; k++)
            numbered[piece.m_FirstLine + k] = next++;
    // Pieces that do not cover exactly the configured number of lines give an empty map. This also
    // keeps the division below from having a zero divisor.
    if (int(numbered.size()) != m_NumLines || m_NumLines <= 0)
        return map;
    const MxAncPlane& plane = m_Planes[0];
    const int perLine = plane.m_NumSymsUsed / int(numbered.size());
    for (int line : lines) {
        const auto it = numbered.find(line);
        if (it == numbered.end())
            continue;
        MxAncLineInfo info;
        const int number = it->second;
        const int64_t offset = int64_t(plane.m_Pitch) * number;
        // A pointer is set only when the line's full pitch lies inside the plane; otherwise the
        // line still gets its entry, without the pointer.
        if (number >= 0 && plane.m_Pitch > 0 && plane.m_pData != nullptr
            && offset + plane.m_Pitch <= plane.m_Size)
            info.m_pLine = reinterpret_cast<uint16_t*>(plane.m_pData + offset);
        info.m_PixelFormat = m_PixelFormat;
        info.m_Line = number;
        info.m_Pitch = plane.m_Pitch;
        info.m_NumSymbols = perLine;
        info.m_HasData = 0;
        map[line] = info;
    }
    return map;
}

// ---- audio ----

MxDataBufAudio::MxDataBufAudio(KvMxAudioChannel* channel) : MxDataBuf(kAudio), m_pChannel(channel)
{
    // A channel passed in stays the caller's and must outlive this buffer; without one the buffer
    // owns its own, so m_pChannel is valid in both cases.
    if (m_pChannel == nullptr) {
        m_pOwnedChannel = std::make_unique<KvMxAudioChannel>();
        m_pChannel = m_pOwnedChannel.get();
    }
}

int32_t MxDataBufAudio::ComputeSize(const MxFramePropsSdi& props) const
{
    int64_t most = 0;
    // Sized for the largest entry of the cadence, so the same buffer fits each frame of it. If
    // that is 1602, 1602 * 2 * 4 = 12816 bytes, which alignment 32 rounds to 12832.
    for (const MxAudioCadenceEntry& e : props.GetAudioCadence())
        most = std::max<int64_t>(most, e.m_NumSamples);
    if (most == 0)
        return 0;
    const int64_t bytes = most * 2 * 4;
    return DataBufRoundUp(bytes, m_Alignment);
}

KVAPI_RESULT MxDataBufAudio::Configure(int32_t index, const KvMxAudioChannelConfig& config,
                                       const MxFramePropsSdi& props)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    if (!props.IsValid())
        return KVAPI_E_NOT_INITIALIZED;
    m_ChannelCfg.m_Format = config.m_Format;
    m_ChannelCfg.m_Mode = config.m_Mode;
    m_ChannelCfg.m_Enable = config.m_Enable ? 1 : 0;
    m_ChannelCfg.m_Flag2 = config.m_Flag2 ? 1 : 0;
    m_pChannel->m_Index = index;
    m_pChannel->m_Present = false;
    m_pChannel->m_ServiceIndex = -1;
    // A caller's descriptor may still hold values from earlier use, so pointer, capacity and count
    // are reset until AssignMemory runs.
    m_pChannel->m_pSamples = nullptr;
    m_pChannel->m_Capacity = 0;
    m_pChannel->m_NumSamples = 0;
    // Mode 0 gets a size even when the channel is not enabled; in the remaining cases m_Size keeps
    // its earlier value.
    if (config.m_Enable || config.m_Mode == 0)
        m_Size = ComputeSize(props);
    m_State = kConfigured;
    return KVAPI_OK;
}

KVAPI_RESULT MxDataBufAudio::AssignMemory(uint8_t* address, int32_t size)
{
    if (m_State != kConfigured)
        return KVAPI_E_NOT_INITIALIZED;
    if (address != nullptr && size > 0) {
        // Too small a block is refused before the descriptor is touched, so the buffer stays
        // configured and can be given a larger one.
        if (size < m_Size)
            return KVAPI_E_BUF_TOO_SMALL;
        m_pChannel->m_pSamples = reinterpret_cast<int32_t*>(address);
        // Capacity counts 32-bit samples, not bytes: 12832 bytes hold 3208.
        m_pChannel->m_Capacity = size / 4;
    } else {
        m_pChannel->m_pSamples = nullptr;
        m_pChannel->m_Capacity = 0;
    }
    m_pChannel->m_NumSamples = 0;
    return KVAPI_OK;
}

// ---- raw SDI ----

MxDataBufRawSdi::MxDataBufRawSdi(KvMxRawBuf* desc, int32_t linkIndex)
    : MxDataBuf(kRawSdi), m_pDesc(desc), m_LinkIndex(linkIndex)
{
    if (m_pDesc == nullptr) {
        m_pOwnedDesc = std::make_unique<KvMxRawBuf>();
        m_pDesc = m_pOwnedDesc.get();
    }
}

int32_t MxDataBufRawSdi::ComputeSize() const
{
    const KvMxRawBuf& d = *m_pDesc;
    // A pitch of 0 or less means packed lines, which are sized together as one run of pixels.
    if (d.m_Pitch > 0)
        return DataBufRoundUp(int64_t(d.m_Pitch) * d.m_NumLines, m_Alignment);
    return DataBufLineSize(d.m_PixelFormat, 0, int64_t(d.m_Width) * d.m_NumLines, m_Alignment);
}

KVAPI_RESULT MxDataBufRawSdi::ConfigureFromTransferPars(const KvFrameBufTrParsRaw& pars,
                                                        const MxFramePropsSdi& props, int32_t subImages)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    if (!props.IsValid())
        return KVAPI_E_NOT_INITIALIZED;
    KvMxRawBuf& d = *m_pDesc;
    d.m_PixelFormat = RawFormatOfTransfer(pars.m_RawMode, pars.m_DataFormat);
    d.m_StartLine = pars.m_StartLine;
    d.m_NumLines = pars.m_NumLines;
    d.m_Height = pars.m_NumLines;
    d.m_Pitch = pars.m_Stride;
    // Two symbols make one pixel, and the sub-images lie side by side in a line: four of 5280
    // symbols give a width of 10560.
    d.m_Width = props.GetNumSymsPerLine() * subImages / 2;
    // ComputeSize reads the descriptor, so the fields above have to be filled first.
    m_Size = pars.m_BufSize > 0 ? pars.m_BufSize : ComputeSize();
    m_State = kConfigured;
    return KVAPI_OK;
}

KVAPI_RESULT MxDataBufRawSdi::ConfigureFromRowConfig(const KvMxRawSdiConfig& sdi,
                                                     const MxFramePropsSdi& props, int32_t subImages)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    if (!props.IsValid())
        return KVAPI_E_NOT_INITIALIZED;
    // Raw SDI lines are packed 4:2:2 symbols; other codes have no raw layout.
    if (sdi.m_PixelFormat < UYVY422_8B || sdi.m_PixelFormat > YUYV422_16B)
        return KVAPI_E_NOT_SUPPORTED;
    const int pixels = subImages * props.GetNumSymsPerLine() / 2;
    // Stays -1 for packed lines, which ComputeSize then recognises.
    int pitch = -1;
    if (sdi.m_LineAlignment > 0) {
        pitch = MxUtility::GetLineSize(sdi.m_PixelFormat, false, pixels, sdi.m_LineAlignment);
        // A line alignment above 32 also becomes the alignment of the whole buffer, so that the
        // first line starts on it.
        if (sdi.m_LineAlignment > 32)
            m_Alignment = sdi.m_LineAlignment;
    }
    // Relies on the order of the format codes: those up to UYVY422_10B_NBO are UYVY, the later
    // ones YUYV. Orders 0 and 3 are what RawFormatOfTransfer and its callers expect.
    KvFrameBufTrParsRaw pars(sdi.m_PixelFormat <= UYVY422_10B_NBO ? 0 : 3, pitch);
    // The buffer size of 0 makes ConfigureFromTransferPars compute it from the geometry.
    pars.Init(-1, nullptr, 0, MxUtility::GetDmaDataFormat(sdi.m_PixelFormat), sdi.m_StartLine,
              sdi.m_NumLines);
    return ConfigureFromTransferPars(pars, props, subImages);
}

KVAPI_RESULT MxDataBufRawSdi::AssignMemory(uint8_t* address, int32_t size)
{
    if (m_State != kConfigured)
        return KVAPI_E_NOT_INITIALIZED;
    if (address != nullptr && size > 0) {
        m_pDesc->m_pBuf = address;
        // Takes the size of the lines and not that of the block, which may have been rounded up.
        m_pDesc->m_BufSize = ComputeSize();
    } else {
        m_pDesc->m_pBuf = nullptr;
        m_pDesc->m_BufSize = 0;
    }
    return KVAPI_OK;
}

KVAPI_RESULT MxDataBufRawSdi::PrepareTransfer(KvFrameBufTrPars* pars, bool)
{
    if (m_State != kMemory)
        return KVAPI_E_NOT_INITIALIZED;
    if (pars == nullptr || (pars->m_Kind != KvFrameBufTrPars::kRaw && pars->m_Kind != KvFrameBufTrPars::kVideo))
        return KVAPI_E_INVALID_TYPE;
    // Both accepted kinds carry these fields in their base class, so no cast is needed; the line
    // range in the parameters stays as the caller set it.
    pars->m_Buffer = m_pDesc->m_pBuf;
    pars->m_BufSize = m_pDesc->m_BufSize;
    return KVAPI_OK;
}

bool MxDataBufRawSdi::IsWithin(const MxDataBufRawSdi& other) const
{
    const KvMxRawBuf& a = *m_pDesc;
    const KvMxRawBuf& b = *other.m_pDesc;
    // Compares the first lines and the ends just past the last ones: 10 lines from 10 lie within
    // 20 from 5, as 10 >= 5 and 20 <= 25. The sums are 64-bit so that they cannot overflow.
    return a.m_StartLine >= b.m_StartLine
           && int64_t(a.m_StartLine) + a.m_NumLines <= int64_t(b.m_StartLine) + b.m_NumLines;
}

// ---- video ----

MxDataBufVideo::MxDataBufVideo(int32_t field, KvMxVideoBuf* desc, int32_t linkIndex)
    : MxDataBuf(kVideo), m_pDesc(desc), m_LinkIndex(linkIndex), m_FieldIndex(field)
{
    if (m_pDesc == nullptr) {
        m_pOwnedDesc = std::make_unique<KvMxVideoBuf>();
        m_pDesc = m_pOwnedDesc.get();
    }
}

// A second field holds a reference to the first from AllocFieldPair, which keeps the first alive
// while this one uses the same block.
MxDataBufVideo::~MxDataBufVideo()
{
    MxReleaseRef(m_pPartner);
}

int32_t MxDataBufVideo::GetPlaneSize(int plane) const
{
    if (plane < 0 || plane >= m_pDesc->m_NumPlanes || plane > 2)
        return 0;
    const KvMxPlaneBuf& p = m_pDesc->m_Planes[plane];
    if (p.m_Pitch > 0)
        return DataBufRoundUp(int64_t(p.m_Pitch) * p.m_NumLines, m_Alignment);
    return DataBufLineSize(m_pDesc->m_PixelFormat, plane, int64_t(m_pDesc->m_Width) * p.m_NumLines,
                           m_Alignment);
}

int32_t MxDataBufVideo::GetTotalSize() const
{
    int64_t total = 0;
    for (int p = 0; p < m_pDesc->m_NumPlanes && p < 3; p++)
        total += GetPlaneSize(p);
    return int32_t(std::min<int64_t>(total, INT32_MAX));
}

KVAPI_RESULT MxDataBufVideo::ConfigureFromRowConfig(const KvMxVideoConfig& video,
                                                    const KvMxFramePieceProps& piece)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    if (!piece.IsValid())
        return KVAPI_E_NOT_INITIALIZED;
    KvMxVideoProps whole;
    // Full video properties are used as they are; a plain piece is wrapped as a single field. A
    // buffer for field 2 therefore fails the field count check below when the piece describes only
    // one.
    if (const auto* asVideo = dynamic_cast<const KvMxVideoProps*>(&piece))
        whole = *asVideo;
    else
        whole.Init(piece.GetPixelFormat(), 1, piece.m_Width, piece.m_NumLines, 0, 1);
    const KvMxVideoProps derived = whole.Scaled(video.m_Scaling);
    const int fieldIdx = m_FieldIndex == 2 ? 1 : 0;
    if (!derived.IsValid() || derived.m_Fields.size() <= size_t(fieldIdx))
        return KVAPI_E_NOT_INITIALIZED;

    KvMxVideoBuf& d = *m_pDesc;
    const int divisor = DataBufScalingDivisor(video.m_Scaling);
    d.m_PixelFormat = video.m_PixelFormat;
    d.m_Scaling = video.m_Scaling;
    d.m_Width = derived.m_Width;
    d.m_NumLines = (m_FieldIndex == 2 ? video.m_NumLines2 : video.m_NumLines1) / divisor;
    int alignment = video.m_LineAlignment > 32 ? video.m_LineAlignment : m_Alignment;
    // A line alignment of 32 or less leaves the current alignment, a larger one replaces it, and
    // the configured buffer alignment can only raise the result.
    m_Alignment = std::max(alignment, video.m_BufAlignment);
    d.m_NumPlanes = std::min(MxUtility::GetNumPlanes(d.m_PixelFormat), 3);
    const std::vector<MxPlaneProps>& planes = derived.m_Fields[size_t(fieldIdx)].m_Planes;
    for (int p = 0; p < d.m_NumPlanes; p++) {
        KvMxPlaneBuf& plane = d.m_Planes[p];
        plane = KvMxPlaneBuf();
        plane.m_StartLine = m_FieldIndex == 2 ? video.m_StartLine2 : video.m_StartLine1;
        if (size_t(p) >= planes.size())
            continue;
        const MxPlaneProps& props = planes[size_t(p)];
        plane.m_PlaneId = props.m_Code;
        plane.m_Width = d.m_Width;
        plane.m_SymbolsPerPixel = d.m_Width > 0 ? std::max(props.m_NumSyms / d.m_Width, 1) : 0;
        const auto ver = props.m_VerRatio;
        // The ratio is picture lines to plane lines, rounded up so that an odd last line has its
        // chroma: 135 lines at 2:1 give 68.
        plane.m_NumLines = ver.first > 0 ? int32_t((int64_t(d.m_NumLines) * ver.second + ver.first - 1) / ver.first)
                                         : d.m_NumLines;
        if (video.m_LineAlignment == -1) {
            // Here -1 asks for lines without padding. A pitch is kept only if the line's symbols
            // fill whole bytes exactly; otherwise lines start inside a byte or group, and -1 makes
            // the later steps treat them as one continuous run.
            int left = 0;
            const int natural = props.GetLineSize(1);
            plane.m_Pitch = props.GetNumSymsInBytes(natural, left) == props.m_NumSyms && left == 0 ? natural : -1;
        } else {
            plane.m_Pitch = props.GetLineSize(video.m_LineAlignment);
        }
        plane.m_pBuf = nullptr;
        plane.m_BufSize = 0;
    }
    m_SizeClass = piece.m_NumLines == 2160 ? 3 : piece.m_NumLines > 576 ? 2 : 1;
    m_Size = GetTotalSize();
    m_State = kConfigured;
    return KVAPI_OK;
}

KVAPI_RESULT MxDataBufVideo::ConfigureFromTransferPars(const KvFrameBufTrParsVideo& pars,
                                                       const MxVidStdPropsSdi& stdProps)
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    const MxFramePropsSdi& frame = stdProps.GetFrameProps();
    if (!frame.IsValid())
        return KVAPI_E_NOT_INITIALIZED;
    const int format = VideoFormatOfTransfer(pars.m_VideoOption, pars.m_DataFormat);
    const KvMxVideoProps props(frame.GetVidStd(), format);
    const int fieldIdx = m_FieldIndex == 2 ? 1 : 0;
    if (!props.IsValid() || props.m_Fields.size() <= size_t(fieldIdx))
        return KVAPI_E_NOT_INITIALIZED;
    // The parameters give unscaled line counts, so both width and lines are divided: 540 lines at
    // code 2 become 270.
    const int divisor = DataBufScalingDivisor(pars.m_Scaling);
    KvMxVideoBuf& d = *m_pDesc;
    d.m_PixelFormat = format;
    d.m_Scaling = pars.m_Scaling;
    d.m_Width = props.m_Width / divisor;
    d.m_NumLines = pars.m_NumLines / divisor;
    d.m_NumPlanes = std::min(MxUtility::GetNumPlanes(format), 3);
    const std::vector<MxPlaneProps>& planes = props.m_Fields[size_t(fieldIdx)].m_Planes;
    for (int p = 0; p < d.m_NumPlanes; p++) {
        KvMxPlaneBuf& plane = d.m_Planes[p];
        plane = KvMxPlaneBuf();
        plane.m_StartLine = pars.m_StartLine - frame.GetFirstVideoLine(m_FieldIndex == 2 ? 2 : 1) + 1;
        plane.m_NumLines = d.m_NumLines;
        plane.m_Pitch = pars.m_Stride;
        if (size_t(p) < planes.size()) {
            const MxPlaneProps& pp = planes[size_t(p)];
            plane.m_PlaneId = pp.m_Code;
            plane.m_Width = props.m_Width / divisor;
            plane.m_SymbolsPerPixel = props.m_Width > 0 ? std::max(pp.m_NumSyms / props.m_Width, 1) : 0;
        }
        plane.m_BufSize = 0;
    }
    m_SizeClass = stdProps.Is4k() ? 3 : frame.IsSd() ? 1 : 2;
    m_Size = pars.m_BufSize > 0 ? pars.m_BufSize : GetTotalSize();
    m_State = kConfigured;
    return KVAPI_OK;
}

// Reads pixel format, width and line count from the descriptor, so the caller must have set them.
// Pitches are derived for 16-byte line alignment, and old plane pointers are dropped.
KVAPI_RESULT MxDataBufVideo::ConfigureFromDescriptor()
{
    if (m_State != kEmpty)
        return KVAPI_E_INIT_ERROR;
    KvMxVideoBuf& d = *m_pDesc;
    d.m_NumPlanes = std::min(MxUtility::GetNumPlanes(d.m_PixelFormat), 3);
    for (int p = 0; p < d.m_NumPlanes; p++) {
        KvMxPlaneBuf& plane = d.m_Planes[p];
        plane.m_NumLines = d.m_NumLines;
        plane.m_Pitch = DataBufLineSize(d.m_PixelFormat, p, d.m_Width, 16);
        plane.m_pBuf = nullptr;
        plane.m_BufSize = 0;
    }
    m_Size = GetTotalSize();
    m_State = kConfigured;
    return KVAPI_OK;
}

// Start lines count within a field, so ranges of different fields are not comparable. Plane 0
// stands for the whole buffer.
bool MxDataBufVideo::IsWithin(const MxDataBufVideo& other) const
{
    if (m_FieldIndex != other.m_FieldIndex)
        return false;
    const KvMxPlaneBuf& a = m_pDesc->m_Planes[0];
    const KvMxPlaneBuf& b = other.m_pDesc->m_Planes[0];
    return a.m_StartLine >= b.m_StartLine
           && int64_t(a.m_StartLine) + a.m_NumLines <= int64_t(b.m_StartLine) + b.m_NumLines;
}

// The descriptor points into the vectors of m_LineTable, so this must follow each change of the
// table; otherwise the pointers would dangle.
void MxDataBufVideo::RebuildLinePointers()
{
    m_pDesc->m_LinePtrs.clear();
    for (std::vector<MxVideoLineSegment>& entry : m_LineTable)
        m_pDesc->m_LinePtrs.push_back(entry.data());
}

KVAPI_RESULT MxDataBufVideo::AssignMemory(uint8_t* address, int32_t size)
{
    if (m_State != kConfigured)
        return KVAPI_E_NOT_INITIALIZED;
    KvMxVideoBuf& d = *m_pDesc;
    m_LineTable.clear();
    if (address == nullptr || size <= 0) {
        for (KvMxPlaneBuf& p : d.m_Planes)
            p.m_pBuf = nullptr, p.m_BufSize = 0;
        RebuildLinePointers();
        return KVAPI_OK;
    }
    // Only the second field of a pair has a partner, so the first is laid out in the ordinary way
    // even when interleaved.
    const bool shared = m_Interleaved && m_pPartner != nullptr;
    uint8_t* current = address;
    for (int p = 0; p < d.m_NumPlanes; p++) {
        KvMxPlaneBuf& plane = d.m_Planes[p];
        // With the pitch doubled, half of it is one picture line: at 5120 the second field starts
        // 2560 bytes in, between the first field's lines.
        plane.m_pBuf = shared && m_FieldIndex == 2 ? current + plane.m_Pitch / 2 : current;
        plane.m_BufSize = GetPlaneSize(p);
        const KvMxPlaneBuf& partner = shared ? m_pPartner->m_pDesc->m_Planes[p] : plane;
        // The second field steps on from the end of the partner's plane and not its own, which
        // starts half a pitch later; otherwise its next plane would drift out of step with the
        // first field's. The first field must therefore have its memory already.
        current = shared ? partner.m_pBuf + partner.m_BufSize : plane.m_pBuf + plane.m_BufSize;
    }

    // The line table: per line one segment per plane.
    const MxPixelFormatProps fmt(d.m_PixelFormat);
    // Built only to obtain the vertical ratio and the bits per line of each plane for this format
    // and width.
    KvMxFramePieceProps geometry;
    geometry.Init(d.m_PixelFormat, d.m_Width, d.m_NumLines, 0);
    m_LineTable.assign(size_t(std::max(d.m_NumLines, 0)), {});
    for (int p = 0; p < d.m_NumPlanes; p++) {
        const KvMxPlaneBuf& plane = d.m_Planes[p];
        const MxPlaneProps* props = size_t(p) < geometry.m_Planes.size() ? &geometry.m_Planes[size_t(p)] : nullptr;
        const int divisor = props != nullptr && props->m_VerRatio.second > 0
                                ? std::max(props->m_VerRatio.first / props->m_VerRatio.second, 1)
                                : 1;
        const int64_t w = plane.m_Width > 0 ? plane.m_Width : d.m_Width;
        const auto [c, b] = DataBufContainer(props != nullptr ? PlaneLineBits(*props) : 0, w);
        uint8_t* lineStart = plane.m_pBuf;
        int64_t offset = 0;
        for (int k = 0; k < d.m_NumLines; k++) {
            MxVideoLineSegment seg;
            seg.m_Width = int32_t(w);
            seg.m_PlaneId = plane.m_PlaneId;
            if (plane.m_Pitch > 0) {
                seg.m_pStart = plane.m_pBuf + int64_t(plane.m_Pitch) * (k / divisor);
                seg.m_Offset = 0;
            } else {
                if (k > 0) {
                    int64_t advance = (w / c) * b;
                    if (offset + w % c >= c)
                        advance += b;
                    lineStart += advance;
                    offset = (offset + w % c) % c;
                }
                seg.m_pStart = lineStart;
                seg.m_Offset = int32_t(offset);
            }
            m_LineTable[size_t(k)].push_back(seg);
        }
    }
    (void)fmt;
    RebuildLinePointers();
    return KVAPI_OK;
}

// Lines count from 0 within this buffer's own field. The segments are copied out, but their
// addresses still point into the frame's memory.
KVAPI_RESULT MxDataBufVideo::GetLineSegments(int line, std::vector<MxVideoLineSegment>& out) const
{
    if (m_State != kMemory)
        return KVAPI_E_NOT_INITIALIZED;
    if (line < 0 || size_t(line) >= m_LineTable.size())
        return KVAPI_E_NOT_FOUND;
    out = m_LineTable[size_t(line)];
    return KVAPI_OK;
}

KVAPI_RESULT MxDataBufVideo::AllocFromFrame(IMxFrame& frame)
{
    // This buffer is about to get a block of its own, so its tie to a first field is dropped
    // beforehand.
    MxReleaseRef(m_pPartner);
    return MxDataBuf::AllocFromFrame(frame);
}

// Gives both fields one block from the frame, either one field after the other or with their lines
// alternating. Must be called on field 1 with field 2 as the argument, both configured and without
// memory.
KVAPI_RESULT MxDataBufVideo::AllocFieldPair(IMxFrame& frame, MxDataBufVideo& second, bool interleave)
{
    if (m_State != kConfigured || second.m_State != kConfigured)
        return KVAPI_E_NOT_INITIALIZED;
    if (m_FieldIndex != 1 || second.m_FieldIndex != 2)
        return KVAPI_E_INVALID_FIELD;
    if (second.m_pPartner != nullptr)
        return KVAPI_E_IN_USE;
    KvMxVideoBuf& a = *m_pDesc;
    KvMxVideoBuf& b = *second.m_pDesc;
    if (a.m_PixelFormat != b.m_PixelFormat || m_Alignment != second.m_Alignment
        || a.m_NumPlanes != b.m_NumPlanes)
        return KVAPI_E_INVALID_BUF;
    // Fields with packed lines are refused: there is no pitch to double, and both fields must step
    // alike to share a block.
    for (int p = 0; p < a.m_NumPlanes; p++)
        if (a.m_Planes[p].m_Pitch != b.m_Planes[p].m_Pitch || a.m_Planes[p].m_Pitch <= 1)
            return KVAPI_E_INVALID_BUF;

    int64_t total;
    if (interleave) {
        int64_t pitches = 0;
        for (int p = 0; p < a.m_NumPlanes; p++) {
            // Doubling makes each field skip over the other's lines. Sizes depend on the pitch and
            // are computed again afterwards.
            a.m_Planes[p].m_Pitch *= 2;
            b.m_Planes[p].m_Pitch *= 2;
            pitches += a.m_Planes[p].m_Pitch;
        }
        m_Size = GetTotalSize();
        second.m_Size = second.GetTotalSize();
        // The extra half pitches cover the later start of the second field. For one plane with
        // pitch 2560 and 540 lines the size becomes 5120 * 540 = 2764800 and the total 2767360.
        total = std::max(m_Size, second.m_Size) + pitches / 2;
        m_Interleaved = second.m_Interleaved = 1;
    } else {
        total = int64_t(m_Size) + second.m_Size;
        m_Interleaved = second.m_Interleaved = 0;
    }
    // Brings pitches and sizes back to the layout without interleaving, so after a failed
    // allocation the caller can try again with either layout.
    auto undo = [&] {
        if (interleave) {
            for (int p = 0; p < a.m_NumPlanes; p++) {
                a.m_Planes[p].m_Pitch /= 2;
                b.m_Planes[p].m_Pitch /= 2;
            }
            m_Size = GetTotalSize();
            second.m_Size = second.GetTotalSize();
        }
        m_Interleaved = second.m_Interleaved = 0;
    };
    // Checked before the call because the size is narrowed to int32_t there.
    if (total > INT32_MAX) {
        undo();
        return KVAPI_E_OUT_OF_MEM;
    }
    if (const KVAPI_RESULT r = AllocSizeFromFrame(frame, int32_t(total), m_Alignment); KvapiFailed(r)) {
        undo();
        return r;
    }
    // The partner has to be set before the second SetMemory, since AssignMemory reads it to place
    // interleaved planes. The reference added here is the one the second field's destructor
    // releases.
    AddRef();
    second.m_pPartner = this;
    uint8_t* start = a.m_Planes[0].m_pBuf;
    if (interleave)
        return second.SetMemory(start, int32_t(total));
    // The second field follows directly after the first, at the first field's m_Size.
    return second.SetMemory(start + m_Size, second.m_Size);
}

KvMxVideoBuf MxDataBufVideo::MergeFieldPair(const MxDataBufVideo& first, const MxDataBufVideo& second)
{
    // Two buffers that are not a pair from AllocFieldPair yield an empty descriptor.
    if (first.m_State != kMemory || second.m_State != kMemory || second.m_pPartner != &first)
        return KvMxVideoBuf();
    KvMxVideoBuf merged = *first.m_pDesc;
    for (int p = 0; p < merged.m_NumPlanes; p++) {
        // Undoes the doubling made for interleaving, so the plane steps through the picture line
        // by line, starting at the first field's address.
        merged.m_Planes[p].m_Pitch /= 2;
        merged.m_Planes[p].m_NumLines += second.m_pDesc->m_Planes[p].m_NumLines;
    }
    merged.m_NumLines = first.m_pDesc->m_NumLines + second.m_pDesc->m_NumLines;
    merged.m_LinePtrs.clear();
    const auto& l1 = first.m_pDesc->m_LinePtrs;
    const auto& l2 = second.m_pDesc->m_LinePtrs;
    // Alternates the fields' lines, the first field leading; with 3 and 2 lines the first field
    // also supplies the last. The entries point into the line tables of the two buffers, so the
    // merged descriptor must not outlive them or a new layout.
    for (size_t k = 0; k < std::max(l1.size(), l2.size()); k++) {
        if (k < l1.size())
            merged.m_LinePtrs.push_back(l1[k]);
        if (k < l2.size())
            merged.m_LinePtrs.push_back(l2[k]);
    }
    return merged;
}

KVAPI_RESULT MxDataBufVideo::PrepareTransfer(KvFrameBufTrPars* pars, bool)
{
    if (m_State != kMemory)
        return KVAPI_E_NOT_INITIALIZED;
    if (pars == nullptr || (pars->m_Kind != KvFrameBufTrPars::kRaw && pars->m_Kind != KvFrameBufTrPars::kVideo))
        return KVAPI_E_INVALID_TYPE;
    // The parameters receive plane 0 only, with its size from AssignMemory; the other planes are
    // not described to the transfer.
    pars->m_Buffer = m_pDesc->m_Planes[0].m_pBuf;
    pars->m_BufSize = m_pDesc->m_Planes[0].m_BufSize;
    return KVAPI_OK;
}

} // namespace Kvapi
