// Whole SDI frames on non-IP inputs: fixed-size frames checked as a whole, and compressed
// frames of varying size delimited by marker words and assembled with the carry buffer.
#include <algorithm>
#include <cstring>

#include "Channel/Base/NonIpInpChannel.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr uint32_t kMarkerMask = 0x3FFFF;
constexpr int kNoStandardWords = 0x3FFFFFFF;

bool IsMarker(uint32_t w)
{
    return (w & kMarkerMask) == kMarkerMask;
}

} // namespace

int NonIpInpChannel::TimeStampWords() const
{
    if (m_RxMode & (1 << 24))
        return 1;
    return (m_RxMode & (1 << 25)) ? 2 : 0;
}

uint32_t NonIpInpChannel::FrameFormat() const
{
    uint32_t f = ((m_RxMode & 0x1F00) == 0x1200) ? KV_SDI_ACTVID : KV_SDI_FULL;
    f |= (m_RxMode & KVAPI_RXMODE_SDI_10B) ? KV_SDI_10B : KV_SDI_8B;
    int sub = m_IoStdConfig.m_SubValue;
    if (m_IoStdConfig.m_Value == IOCONFIG_SPISDI)
        sub = sub == IOCONFIG_SPI525I59_94 ? IOCONFIG_525I59_94
              : sub == IOCONFIG_SPI625I50  ? IOCONFIG_625I50
                                           : -1;
    else if (m_IoStdConfig.m_Value != IOCONFIG_SDI && m_IoStdConfig.m_Value != IOCONFIG_HDSDI &&
             m_IoStdConfig.m_Value != IOCONFIG_3GSDI && m_IoStdConfig.m_Value != IOCONFIG_6GSDI &&
             m_IoStdConfig.m_Value != IOCONFIG_12GSDI)
        sub = -1;
    if (sub == IOCONFIG_625I50)
        f |= KV_SDI_625;
    else if (sub == IOCONFIG_525I59_94)
        f |= KV_SDI_525;
    return f;
}

uint32_t* NonIpInpChannel::Carry()
{
    // A mode read back from the hardware can be compressed without SetRxMode.
    if (m_FrameCarry == nullptr) {
        m_FrameCarry = std::make_unique<uint32_t[]>(kCarryWords);
        m_CarryWords = 0;
    }
    return m_FrameCarry.get();
}

void NonIpInpChannel::ScanFrame(const uint32_t* words, int pos, int n, int h, bool continuing,
                                int* start, int* end)
{
    *start = *end = -1;
    int from = pos;
    if (continuing) {
        *start = pos;
    } else {
        int m = pos + h;  // a marker needs its time-stamp words inside the data
        while (m < n && !IsMarker(words[m]))
            ++m;
        if (m >= n)
            return;
        *start = m - h;
        from = m + 1;
    }
    // The frame's own words begin h words after its start (after the time stamps); the
    // next frame's time stamps must not reach back into them.
    const int dataStart = (continuing ? 0 : *start) + h;
    for (int e = std::max(from, dataStart + h); e < n; ++e) {
        if (IsMarker(words[e])) {
            *end = e;
            return;
        }
    }
}

KVAPI_RESULT NonIpInpChannel::GetSdiFrameFormat(bool* valid, int* code)
{
    if (!SdiMode())
        return KVAPI_E_NOT_SDI_MODE;
    const uint32_t f = FrameFormat();
    if (Compressed())
        *valid = true, *code = 4;
    else if (f & KV_SDI_625)
        *valid = true, *code = 8;
    else if (f & KV_SDI_525)
        *valid = true, *code = 16;
    else
        *valid = false, *code = -1;
    return KVAPI_OK;
}

KVAPI_RESULT NonIpInpChannel::GetSdiFrameSize(uint32_t* buffer, int* size, bool* complete)
{
    if (!SdiMode())
        return KVAPI_E_NOT_SDI_MODE;
    const int h = TimeStampWords();
    *complete = false;
    m_PendingWords = 0;
    if (!Compressed()) {
        const int bytes = KvSdiFrameBytes(FrameFormat());
        const int words = h + (bytes == 0 ? kNoStandardWords : bytes / 4);
        if (*size < words)
            return KVAPI_E_BUF_TOO_SMALL;
        *size = words;
        return KVAPI_OK;
    }
    uint32_t* carry = Carry();
    int s = -1, e = -1;
    ScanFrame(carry, 0, m_CarryWords, h, false, &s, &e);
    if (s < 0) {
        m_CarryWords = 0;
        *size = 0;
        return KVAPI_OK;
    }
    if (e >= 0) {
        const int len = (e - h) - (s + h);
        if (*size < len)
            return KVAPI_E_BUF_TOO_SMALL;
        std::memcpy(buffer, carry + s + h, size_t(len) * 4);
        m_CarryWords -= e - h;
        std::memmove(carry, carry + (e - h), size_t(m_CarryWords) * 4);
        *size = len;
        *complete = true;
        return KVAPI_OK;
    }
    const int len = m_CarryWords - s;
    if (*size < len)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(buffer, carry + s, size_t(len) * 4);
    *size = len;
    m_CarryWords = 0;
    return KVAPI_OK;
}

KVAPI_RESULT NonIpInpChannel::CheckSdiFrame(uint32_t* buffer, int newPos, int* count,
                                            bool* complete)
{
    *complete = false;
    if (!SdiMode())
        return KVAPI_E_NOT_SDI_MODE;
    const int h = TimeStampWords();
    if (!Compressed()) {
        const int64_t bytes = (int64_t(*count) - h) * 4;
        if (KvapiFailed(m_SdiUtility.ValidateFrame(reinterpret_cast<const uint8_t*>(buffer + h),
                                                   bytes, FrameFormat()))) {
            ClearFifo();
            SetRxControl(KVAPI_RXCTRL_RCV);
            *count = 0;
            return KVAPI_OK;
        }
        *complete = true;
        return KVAPI_OK;
    }
    if (newPos < 0 || newPos > *count)
        return KVAPI_E_INVALID_ARG;
    // Words kept as possible time stamps are scanned again with the new ones.
    const int scanFrom = std::min(m_PendingWords, newPos) > 0 ? 0 : newPos;
    const bool continuing = scanFrom > 0;
    m_PendingWords = 0;
    int s = -1, e = -1;
    ScanFrame(buffer, scanFrom, *count, h, continuing, &s, &e);
    if (s < 0) {
        // The last h words may be the time stamps of a frame whose marker the next read
        // brings; keep them rather than lose that frame.
        const int keep = std::min(h, *count - scanFrom);
        std::memmove(buffer, buffer + (*count - keep), size_t(keep) * 4);
        *count = keep;
        m_PendingWords = keep;
        return KVAPI_OK;
    }
    if (e >= 0) {
        // The next frame's words wait in the carry buffer; a tail that does not fit (only
        // with chunks above the public read's 675,000 words) is dropped.
        const int tail = *count - (e - h);
        uint32_t* carry = Carry();
        m_CarryWords = tail <= kCarryWords ? tail : 0;
        std::memcpy(carry, buffer + (e - h), size_t(m_CarryWords) * 4);
        const int first = (continuing ? 0 : s) + h;
        const int len = (e - h) - first;
        std::memmove(buffer, buffer + first, size_t(len) * 4);
        *count = len;
        *complete = true;
        return KVAPI_OK;
    }
    // A frame begun in an earlier chunk keeps every word read so far.
    if (!continuing) {
        std::memmove(buffer, buffer + s, size_t(*count - s) * 4);
        *count -= s;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
