/*
 * Writes and reads two kinds of picture-borne data, WSS bits and line-21 caption pairs, as luma
 * waveforms on one 8-bit line. The encoders lay samples down left to right through a bounded
 * writer, carrying fractions of a sample from run to run so that timing does not drift. The
 * decoders slice the line at a threshold into alternating low and high run lengths and match those
 * against the expected start pattern before taking data bits. Line functions fetch the planes from
 * a video buffer and wrap the sample codecs; the actions validate their target, call them and
 * report the outcome through Finish.
 */
#include "Matrix/MxActionVbi.h"

#include <algorithm>
#include <cstring>

#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrame.h"

namespace Kvapi::Hlm1_0 {

namespace {

constexpr int kWssBlack = 16;
constexpr int kWssWhite = 169;
// Run lengths in elements, alternating from white, shared by the encoder and the decoder's match.
// An element is 2.7 samples (864 / 320), so the 53 elements here take about 143 samples.
constexpr int kWssStartRuns[15] = {5, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 4, 5, 5};
constexpr int kL21Low = 1;
constexpr int kL21High = 117;
constexpr uint8_t kL21RunIn[221] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 7, 15, 25, 36, 49, 63, 76, 89, 99, 108, 114, 117,
    116, 113, 107, 98, 87, 74, 60, 47, 34, 23, 13, 6, 2, 1, 3, 8, 16, 27, 39, 52, 66, 79, 91, 101,
    109, 115, 117, 116, 112, 105, 96, 84, 71, 58, 45, 32, 21, 12, 5, 2, 1, 4, 10, 18, 29, 41, 55,
    68, 81, 93, 103, 111, 115, 117, 116, 111, 104, 94, 82, 69, 55, 42, 30, 19, 10, 4, 1, 2, 5, 11,
    20, 31, 44, 57, 71, 83, 95, 105, 112, 116, 117, 115, 110, 102, 92, 80, 66, 53, 40, 27, 17, 9,
    3, 1, 2, 6, 13, 22, 33, 46, 60, 73, 86, 97, 106, 113, 116, 117, 114, 108, 100, 89, 77, 64, 50,
    37, 25, 15, 8, 3, 1, 2, 7, 14, 24, 36, 49, 62, 76, 88, 99, 108, 114, 117, 117, 113, 107, 98,
    87, 75, 61, 48, 35, 23, 14, 7, 2, 1, 3, 8, 16, 26, 38, 51, 65, 78, 90, 101, 109, 114, 117, 116,
    112, 106, 96, 85, 72, 59, 45, 33, 21, 12, 5, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1};
static_assert(sizeof(kL21RunIn) == 221);

/// Writes samples at a position, never past the line.
class MxVbiWriter
{
public:
    MxVbiWriter(uint8_t* luma, int32_t width) : m_Luma(luma), m_Width(width) {}
    void Put(int v)
    {
        if (m_Pos >= 0 && m_Pos < m_Width)
            m_Luma[m_Pos] = static_cast<uint8_t>(v);
        // The position advances even when the sample was dropped, so later samples keep their
        // timing.
        ++m_Pos;
    }
    void Fill(int v, int n)
    {
        for (int i = 0; i < n; ++i)
            Put(v);
    }
    void FillToEnd(int v)
    {
        while (m_Pos < m_Width)
            Put(v);
    }
    int32_t m_Pos = 0;

private:
    uint8_t* m_Luma;
    int32_t m_Width;
};

/// Run lengths of the first 720 samples from a start, low first.
int MxVbiRuns(const uint8_t* luma, int start, int threshold, int* runs, int maxRuns)
{
    int n = 0;
    bool low = true;
    int len = 0;
    // The scan ends at sample 720 of the line, not 720 samples after start, so the caller must
    // supply at least that many. A line that begins high yields an empty first run, which keeps
    // even indexes low and odd ones high.
    for (int i = start; i < kMxVbiLineSamples; ++i) {
        const bool isLow = luma[i] < threshold;
        if (isLow == low) {
            ++len;
            continue;
        }
        if (n < maxRuns)
            runs[n] = len;
        ++n;
        low = isLow;
        len = 1;
    }
    if (n < maxRuns)
        runs[n] = len;
    ++n;
    return std::min(n, maxRuns);
}

/// One WSS element run of n samples between two levels.
void MxWssRun(MxVbiWriter& w, int& r, int elements864, int level, int prev, int next)
{
    // The remainder in r is carried by the caller from run to run. Starting from 0, 5 elements
    // give 4320 / 320 = 13 samples with 160 left over, and the next 3 give 2752 / 320 = 8 with 192
    // left.
    r += elements864;
    const int n = r / 320;
    r %= 320;
    // Edge samples lie a third of the way towards the neighbour: 118 on the white side and 67 on
    // the black side, so the decoder's threshold of 100 splits them exactly at the run boundary. A
    // neighbour of equal level leaves no dip.
    w.Put((2 * level + prev) / 3);
    w.Fill(level, n - 2);
    w.Put((2 * level + next) / 3);
}

} // namespace

KVAPI_RESULT WssEncodeSamples(const KvMxWss& wss, uint8_t* luma, int32_t width)
{
    if (luma == nullptr || width < kMxVbiLineSamples)
        return KVAPI_E_INVALID_BUF;
    MxVbiWriter w(luma, width);
    const int bits = std::min(wss.m_NumBits, kMxWssMaxBits);
    // Without WSS to send the line is still overwritten, entirely in black.
    if (wss.m_Type != 1 || bits < 1) {
        w.FillToEnd(kWssBlack);
        return KVAPI_OK;
    }
    const uint32_t value = static_cast<uint32_t>(wss.m_Bits);
    auto bitLevel = [value](int b) { return ((value >> b) & 1) != 0 ? kWssWhite : kWssBlack; };
    w.Fill(kWssBlack, 15);
    int r = 0;
    int prev = kWssBlack;
    for (int i = 0; i < 15; ++i) {
        const int level = (i % 2) == 0 ? kWssWhite : kWssBlack;
        // The last start run is white and must know the first bit: a 1 also begins white, so the
        // two join without an edge.
        const int next = i < 14 ? ((i + 1) % 2 == 0 ? kWssWhite : kWssBlack) : bitLevel(0);
        MxWssRun(w, r, kWssStartRuns[i] * 864, level, prev, next);
        prev = level;
    }
    int level = prev;
    // Each bit is two runs of 3 elements (2592 = 3 * 864), the bit's own level and then its
    // opposite, lowest bit first. Every bit thus has an edge in its middle.
    for (int b = 0; b < bits; ++b) {
        const int first = bitLevel(b);
        const int second = first == kWssWhite ? kWssBlack : kWssWhite;
        const int after = b + 1 < bits ? bitLevel(b + 1) : bitLevel(bits);
        MxWssRun(w, r, 2592, first, prev, second);
        MxWssRun(w, r, 2592, second, first, after);
        prev = second;
        level = second;
    }
    w.Put((level + 32) / 3);
    w.FillToEnd(kWssBlack);
    return KVAPI_OK;
}

KVAPI_RESULT WssDecodeSamples(KvMxWss& wss, const uint8_t* luma, int32_t width)
{
    // Reset first, so a line without a recognisable signal reads as type 0 even though the answer
    // is KVAPI_OK.
    wss.m_Type = 0;
    wss.m_Bits = 0;
    wss.m_NumBits = 0;
    if (luma == nullptr || width < kMxVbiLineSamples)
        return KVAPI_E_INVALID_BUF;
    // 720 alternating samples plus an empty leading run make at most 721 runs.
    int runs[kMxVbiLineSamples + 1];
    const int count = MxVbiRuns(luma, 0, 100, runs, kMxVbiLineSamples + 1);
    if (runs[0] < 10 || runs[0] > 20 || count < 16)
        return KVAPI_OK;
    // Samples to elements, rounded to nearest: 8 samples give 93 / 27 = 3 and 13 give 143 / 27 =
    // 5.
    auto elements = [&runs](int j) { return (runs[j] * 10 + 13) / 27; };
    for (int j = 1; j <= 14; ++j)
        if (elements(j) != kWssStartRuns[j - 1])
            return KVAPI_OK;
    // The last start run measures 5 elements when the first bit is 0. A first bit of 1 lengthens
    // it to 8, so decoding then begins inside this same run.
    const int e = elements(15);
    if (e < 5)
        return KVAPI_OK;
    int j = e == 5 ? 16 : 15;
    bool high = e != 5;
    const int last = count - 1;
    uint32_t bits = 0;
    int n = 0;
    while (j < last && n < 32) {
        // Run j holds the first half of the current bit and run j + 1 the second. A second half of
        // 3 elements stands alone, so the next bit has the same value and starts two runs on; 6
        // means it has merged with the first half of an opposite bit.
        const int c = elements(j + 1);
        // A final 1 ends in black that runs on into the tail: the tail closes the bit.
        const bool closedByTail = j + 1 == last && high && c >= 3;
        if (c != 3 && c != 6 && !closedByTail)
            break;
        if (high)
            bits |= 1u << n;
        ++n;
        if (closedByTail)
            break;
        if (c == 3) {
            j += 2;
        } else {
            j += 1;
            high = !high;
        }
    }
    if (n < 4)
        return KVAPI_OK;
    // Rounds the count down to 4, 8, 11 or 14 and masks off the surplus: 12 bits read are reported
    // as 11.
    const int num = n > 13 ? 14 : n >= 11 ? 11 : n >= 8 ? 8 : 4;
    wss.m_NumBits = num;
    wss.m_Bits = static_cast<int32_t>(bits & ((1u << num) - 1));
    wss.m_Type = 1;
    return KVAPI_OK;
}

KVAPI_RESULT Line21EncodeSamples(const KvMxLine21& line21, uint8_t* luma, int32_t width)
{
    if (luma == nullptr || width < kMxVbiLineSamples)
        return KVAPI_E_INVALID_BUF;
    MxVbiWriter w(luma, width);
    for (uint8_t v : kL21RunIn)
        w.Put(v);
    if (line21.m_Valid) {
        // Bit 0 is a low cell, bit 1 the start bit, and the data follows from bit 2, first byte
        // and lowest bit first. Data bytes 1 and 0 give x = 6.
        const uint32_t x = ((uint32_t(line21.m_Data[1]) * 256 + line21.m_Data[0]) * 4) | 2;
        // A cell lasts 858 / 32 = 26.8 samples, with the remainder carried in r: the first cells
        // are 26, 27, 27, 27 and 26 long. All 18 take 482 samples, which with the run-in ends at
        // 703, inside the narrowest line.
        int r = -6;
        int before = kL21Low;
        int level = kL21Low;
        // Step k writes the cell of bit k - 1 while looking ahead to bit k, because an edge needs
        // both levels.
        for (int k = 1; k <= 18; ++k) {
            const int next = ((x >> k) & 1) != 0 ? kL21High : kL21Low;
            int n = (r + 858) >> 5;
            r = (r + 858) & 31;
            // An edge spans five samples, two closing the old cell and three opening the new one.
            // Rising, they are 7, 29, 58, 87 and 109.
            if (before != level) {
                w.Put(before / 2 + level / 2);
                w.Put(level * 3 / 4 + before / 4);
                w.Put(level * 935 / 1000 + before * 65 / 1000);
                n -= 3;
            }
            if (next == level) {
                w.Fill(level, n);
            } else {
                w.Fill(level, n - 2);
                w.Put(next * 65 / 1000 + level * 935 / 1000);
                w.Put(next / 4 + level * 3 / 4);
            }
            before = level;
            level = next;
        }
        // Bit 18 of x is 0, so a high last bit still needs the second half of its falling edge.
        if (level != before) {
            w.Put(before / 2 + level / 2);
            w.Put(level * 3 / 4 + before / 4);
            w.Put(level * 935 / 1000 + before * 65 / 1000);
        }
    }
    w.FillToEnd(kL21Low);
    return KVAPI_OK;
}

KVAPI_RESULT Line21DecodeSamples(KvMxLine21& line21, const uint8_t* luma, int32_t width)
{
    if (luma == nullptr || width < kMxVbiLineSamples)
        return KVAPI_E_INVALID_BUF;
    // Skips leading high samples so that the first run starts low. A line without a caption leaves
    // the record untouched, m_Valid included, and answers KVAPI_OK.
    int start = 0;
    while (start < kMxVbiLineSamples && luma[start] >= 64)
        ++start;
    if (start == kMxVbiLineSamples)
        return KVAPI_OK;
    int runs[kMxVbiLineSamples + 1];
    const int count = MxVbiRuns(luma, start, 64, runs, kMxVbiLineSamples + 1);
    if (runs[0] < 15 || runs[0] > 25 || count < 16)
        return KVAPI_OK;
    for (int j = 1; j <= 13; ++j)
        if (runs[j] < 10 || runs[j] > 16)
            return KVAPI_OK;
    if (runs[14] < 49 || runs[14] > 59 || runs[15] < 10)
        return KVAPI_OK;
    // Removes the start bit, which merges with any 1 bits after it. Alone at 26 samples it leaves
    // -1, which rounds to 0 data bits.
    runs[15] -= 27;
    uint32_t value = 0;
    int n = 0;
    bool high = true;
    for (int j = 15; j < count && n < 32; ++j) {
        const int bits = (runs[j] + 13) / 27;
        if (high)
            for (int b = n; b < n + bits && b < 16; ++b)
                value |= 1u << b;
        n += bits;
        high = !high;
    }
    // The low tail of the line counts too, so trailing 0 bits still bring the total to 16; bits
    // past the sixteenth are not stored.
    if (n > 15) {
        line21.m_Data[0] = static_cast<uint8_t>(value);
        line21.m_Data[1] = static_cast<uint8_t>(value >> 8);
        line21.m_Valid = true;
    }
    return KVAPI_OK;
}

namespace {

KVAPI_RESULT MxVbiPlanes(const MxDataBufVideo& line, uint8_t*& luma, uint8_t*& chroma, int32_t& width)
{
    const KvMxVideoBuf& d = *line.m_pDesc;
    luma = d.m_Planes[0].m_pBuf;
    chroma = d.m_NumPlanes > 1 ? d.m_Planes[1].m_pBuf : nullptr;
    width = d.m_Width;
    // A plane that knows its size must hold the samples of the line.
    if (d.m_Planes[0].m_BufSize >= 0)
        width = std::min(width, d.m_Planes[0].m_BufSize);
    return luma != nullptr ? KVAPI_OK : KVAPI_E_INVALID_BUF;
}

void MxVbiGreyChroma(uint8_t* chroma, const MxDataBufVideo& line, int32_t width)
{
    if (chroma == nullptr)
        return;
    const KvMxPlaneBuf& p = line.m_pDesc->m_Planes[1];
    const int32_t n = p.m_BufSize >= 0 ? std::min(width, p.m_BufSize) : width;
    std::memset(chroma, 0x80, size_t(std::max(n, 0)));
}

} // namespace

KVAPI_RESULT WssEncodeLine(const KvMxWss& wss, MxDataBufVideo& line)
{
    uint8_t *luma = nullptr, *chroma = nullptr;
    int32_t width = 0;
    KVAPI_RESULT r = MxVbiPlanes(line, luma, chroma, width);
    if (r == KVAPI_OK)
        r = WssEncodeSamples(wss, luma, width);
    if (r == KVAPI_OK)
        MxVbiGreyChroma(chroma, line, width);
    return r;
}

KVAPI_RESULT WssDecodeLine(KvMxWss& wss, const MxDataBufVideo& line)
{
    uint8_t *luma = nullptr, *chroma = nullptr;
    int32_t width = 0;
    const KVAPI_RESULT r = MxVbiPlanes(line, luma, chroma, width);
    if (r != KVAPI_OK) {
        // The sample decoder, which resets the record itself, is not reached on this path.
        wss.Clear();
        return r;
    }
    return WssDecodeSamples(wss, luma, width);
}

KVAPI_RESULT Line21EncodeLine(const KvMxLine21& line21, MxDataBufVideo& line)
{
    uint8_t *luma = nullptr, *chroma = nullptr;
    int32_t width = 0;
    KVAPI_RESULT r = MxVbiPlanes(line, luma, chroma, width);
    if (r == KVAPI_OK)
        r = Line21EncodeSamples(line21, luma, width);
    if (r == KVAPI_OK)
        MxVbiGreyChroma(chroma, line, width);
    return r;
}

KVAPI_RESULT Line21DecodeLine(KvMxLine21& line21, const MxDataBufVideo& line)
{
    uint8_t *luma = nullptr, *chroma = nullptr;
    int32_t width = 0;
    const KVAPI_RESULT r = MxVbiPlanes(line, luma, chroma, width);
    return r != KVAPI_OK ? r : Line21DecodeSamples(line21, luma, width);
}

// --- actions ---

namespace {

MxDataBufVideo* MxVbiTarget(MxDataBuf* buf)
{
    // Null for a missing buffer or one of another kind, which the actions turn into
    // KVAPI_E_INVALID_BUF.
    return buf != nullptr && buf->m_Kind == MxDataBuf::kVideo ? dynamic_cast<MxDataBufVideo*>(buf) : nullptr;
}

constexpr int kMxVbiVidStd625 = 89;

} // namespace

KVAPI_RESULT MxActionWssDec::Execute(IMxFrame& frame, bool prereqsOk)
{
    MxDataBufVideo* line = MxVbiTarget(m_pBuf);
    if (line == nullptr || !prereqsOk || m_pWss == nullptr)
        m_Result = KVAPI_E_INVALID_BUF;
    else if (frame.m_Props.IsVidStd(kMxVbiVidStd625))
        m_Result = WssDecodeLine(*m_pWss, *line);
    else
        m_Result = KVAPI_E_NOT_SUPPORTED;
    Finish(m_Result);
    // The return value does not carry a failure; that goes into m_Result and Finish, which is
    // reached on every path.
    return KVAPI_OK;
}

KVAPI_RESULT MxActionWssEnc::Execute(IMxFrame&, bool prereqsOk)
{
    MxDataBufVideo* line = MxVbiTarget(m_pBuf);
    if (line == nullptr || !prereqsOk || m_pWss == nullptr)
        m_Result = KVAPI_E_INVALID_BUF;
    else if (m_pWss->m_Type == 0 || m_pWss->m_Type == 1)
        m_Result = WssEncodeLine(*m_pWss, *line);
    else
        m_Result = KVAPI_E_NOT_SUPPORTED;
    Finish(m_Result);
    return KVAPI_OK;
}

KVAPI_RESULT MxActionLine21Dec::Execute(IMxFrame&, bool prereqsOk)
{
    MxDataBufVideo* line = MxVbiTarget(m_pBuf);
    if (line == nullptr || !prereqsOk || m_pLine21 == nullptr)
        m_Result = KVAPI_E_INVALID_BUF;
    else
        m_Result = Line21DecodeLine(*m_pLine21, *line);
    Finish(m_Result);
    return KVAPI_OK;
}

KVAPI_RESULT MxActionLine21Enc::Execute(IMxFrame&, bool prereqsOk)
{
    MxDataBufVideo* line = MxVbiTarget(m_pBuf);
    if (line == nullptr || !prereqsOk || m_pLine21 == nullptr) {
        m_Result = KVAPI_E_INVALID_BUF;
    } else {
        m_Result = Line21EncodeLine(*m_pLine21, *line);
        // Cleared whatever the encoder answered. Until a new pair is stored, later runs write the
        // run-in followed by low level; a refusal above leaves the pair pending.
        m_pLine21->m_Valid = false;
    }
    Finish(m_Result);
    return KVAPI_OK;
}

} // namespace Kvapi::Hlm1_0
