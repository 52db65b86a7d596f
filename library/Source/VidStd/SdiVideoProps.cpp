/*
 * Turns a video standard and a link index into a picture size plus the signal geometry of one
 * link, and answers questions about that signal. Init swaps a 2160-line code for the 1080-line
 * code of one link, lets the frame record work out that link's geometry, and derives width and
 * height from it. The comparison checks the result against the matrix record of the same standard.
 * The payload identifier and the rate class are free functions that start from the bare code, so
 * they need no initialised record.
 */
#include "VidStd/SdiVideoProps.h"

#include "KvMxFramePieceProps.h"
#include "KvMxVideoProps.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi {

bool IsSdi2160Code(int code)
{
    return (code >= 50 && code <= 55) || (code >= 62 && code <= 66);
}

namespace {

// The 1080-line code of one link of a 2160-line code (link standard 0).
int SdiLinkCodeOf(int code)
{
    // The codes run in parallel, so a fixed offset maps them: 50 to 55 become 56 to 61 (52 gives
    // 58), and 62 to 66 become 70 to 74 (64 gives 72).
    if (code >= 50 && code <= 55)
        return code + 6;
    if (code >= 62 && code <= 66)
        return code + 8;
    return code;
}

// The validity test comes first because a reset record has no usable rate. Negating the less-than
// keeps a rate of exactly 50 inside the 3G class.
bool SdiIs3g(const SdiFrameProps& p)
{
    return p.IsValid() && p.m_NumLines == 1125 && !(p.GetFrameRate() < KvFraction(50, 1));
}

} // namespace

void SdiVideoProps::Reset()
{
    // Width, height and link index survive, so GetNumSubImages answers as it did before the reset.
    m_FrameProps.Reset();
    m_VideoStandard = KvVideoStandard();
}

bool SdiVideoProps::Init(const KvVideoStandard& standard, int linkIndex)
{
    const bool is2160 = IsSdi2160Code(standard.m_VidStd);
    // The unsigned cast turns -1 into a huge number, so one comparison rejects negative indices as
    // well as those above 3.
    if (is2160 ? uint32_t(linkIndex) > 3 : linkIndex != -1)
        return false;
    const KvVideoStandard link =
        is2160 ? KvVideoStandard{SdiLinkCodeOf(standard.m_VidStd), 0} : standard;
    // The standard, link index and size are stored after this succeeds, so a failure here leaves
    // them at their former values.
    if (!m_FrameProps.Init(link, 1))
        return false;
    m_VideoStandard = standard;
    m_LinkIndex = linkIndex;
    if (is2160) {
        // A link line has two symbols per pixel, and the whole picture is twice as wide as the
        // link's, so the two factors cancel: 3840 symbols mean 1920 pixels on the link and 3840 in
        // the picture.
        m_Width = m_FrameProps.m_NumSymsVideo;
        m_Height = 2 * m_FrameProps.GetNumVideoLines(1);
    } else {
        m_Width = m_FrameProps.m_NumSymsVideo / 2;
        // An interlaced picture is the sum of both fields, 540 + 540 = 1080 for instance; a
        // progressive one lies wholly in field 1.
        m_Height = m_FrameProps.GetNumVideoLines(1) +
                   (m_FrameProps.m_IsInterlaced ? m_FrameProps.GetNumVideoLines(2) : 0);
    }
    return true;
}

int SdiVideoProps::GetNumVideoLines(int field) const
{
    // A 2160-line standard reports the height of the whole picture whatever the field, not the
    // 1080 lines of its link.
    if (IsSdi2160Code(m_VideoStandard.m_VidStd))
        return m_Height;
    return m_FrameProps.GetNumVideoLines(field);
}

bool SdiVideoProps::operator==(const MxVidStdPropsSdi& mx) const
{
    // Two invalid records compare equal, and a valid one differs from an invalid one; the detailed
    // comparison runs when both are valid.
    const bool valid = m_VideoStandard.m_VidStd != -1 && m_FrameProps.IsValid();
    if (valid != mx.IsValid())
        return false;
    if (!valid)
        return true;
    const bool is4k = IsSdi2160Code(m_VideoStandard.m_VidStd);
    const int linkStd = m_VideoStandard.m_Variant;
    const bool is2si = is4k && (linkStd == 0 || linkStd == 2 || linkStd == 3);
    const MxFramePropsSdi& link = mx.GetFrameProps();
    const int code = m_FrameProps.m_VideoStandard.m_VidStd;
    const bool levelB = SdiIs3g(m_FrameProps) && (code == 57 || code == 59 || code == 61);
    const KvMxVideoProps picture = mx.GetVideoProps(UYVY422_10B);
    const bool classes = is4k == mx.Is4k() && is2si == mx.Is4k2si() &&
                         SdiIs3g(m_FrameProps) == link.Is3g() && levelB == link.Is3gLevelB() &&
                         (m_FrameProps.m_NumLines > 625) == link.IsHd() &&
                         (m_FrameProps.m_NumLines < 626) == link.IsSd() &&
                         m_FrameProps.m_IsInterlaced == link.IsInterlaced();
    // The matrix record knows the link count, not which link: the sub-images stand for it.
    return classes && m_FrameProps == link && GetNumSubImages() == mx.GetNumSubImages() &&
           m_VideoStandard.m_VidStd == mx.GetVidStd().m_VidStd && m_Width == picture.m_Width &&
           m_Height == picture.GetNumLines(3) &&
           GetNumVideoLines(1) == (is4k ? picture.GetNumLines(3) : link.GetNumVideoLines(1)) &&
           GetNumVideoLines(2) == (is4k ? picture.GetNumLines(3) : link.GetNumVideoLines(2));
}

// Byte 1 is the payload, byte 2 joins the rate (low half) and the scan bits (high half), byte 3
// stays 0, and byte 4 holds link and stream bits over a base of 0x01. Code 56 at a rate of 50/1
// gives 0x89 | 0xC9 << 8 | 0x01 << 24 = 0x0100C989.
uint32_t ComputeSdiPayloadId(const KvVideoStandard& standard, int linkStandard, int linkIndex,
                             bool secondStream)
{
    const int code = standard.m_VidStd;
    if (code < 50 || code > 89)
        return 0x01000000;
    // The picture-rate code of the frame rate.
    const KvFraction frameRate = GetVideoStandardFrameRate(standard);
    const struct { KvFraction rate; uint32_t code; } kRates[] = {
        {KvFraction(24000, 1001), 0x2}, {KvFraction(24, 1), 0x3}, {KvFraction(25, 1), 0x5},
        {KvFraction(30000, 1001), 0x6}, {KvFraction(30, 1), 0x7}, {KvFraction(50, 1), 0x9},
        {KvFraction(60000, 1001), 0xA}, {KvFraction(60, 1), 0xB},
    };
    uint32_t rate = 0;
    for (const auto& r : kRates)
        if (r.rate == frameRate)
            rate = r.code;
    uint32_t payload = 0, scan = 0, byte4 = 0x01;
    // Index 2 gives 0x80; -1 wraps to a large unsigned value and adds no bits.
    const uint32_t linkBits = uint32_t(linkIndex) <= 3 ? uint32_t(linkIndex) << 6 : 0;
    const bool levelA4k = code == 50 || code == 52 || code == 54;
    const bool levelB4k = code == 51 || code == 53 || code == 55;
    if (levelA4k) {
        scan = 0xC0;
        if (linkStandard == 3) {
            payload = 0xCE;
        } else if (linkStandard == 0) {
            payload = 0x97;
            byte4 |= linkBits;
        } else {
            payload = 0x89;
        }
    } else if (levelB4k) {
        scan = 0x40;
        if (linkStandard == 0) {
            payload = 0x98;
            // Bits 6 and 7 carry the link index here, so the second stream is marked with 0x20
            // instead of the 0x40 used where there is no link index.
            byte4 |= (secondStream ? 0x20 : 0) | linkBits;
        } else {
            payload = 0x8A;
            byte4 |= secondStream ? 0x40 : 0;
        }
    } else if (code == 56 || code == 58 || code == 60) {
        payload = 0x89;
        scan = 0xC0;
    } else if (code == 57 || code == 59 || code == 61) {
        payload = 0x8A;
        scan = 0x40;
        byte4 |= secondStream ? 0x40 : 0;
    } else if (code >= 62 && code <= 66) {
        scan = 0xC0;
        if (linkStandard == 2) {
            payload = 0xC0;
        } else if (linkStandard == 0) {
            payload = 0x97;
            byte4 |= linkBits;
        } else {
            payload = 0x85;
        }
    } else if (code <= 69) {
        // The chain depends on its order: 62 to 66 were taken above, so this branch gets 67 to 69,
        // whose scan bits stay 0.
        payload = 0x85;
    } else if (code <= 74) {
        payload = 0x85;
        scan = 0xC0;
    } else if (code <= 79) {
        payload = 0x85;
        scan = 0x40;
    } else if (code <= 87) {
        payload = 0x84;
        scan = 0x40;
    } else {
        payload = 0x81;
    }
    return payload | (rate | scan) << 8 | byte4 << 24;
}

int GetVideoStandardSdiRate(const KvVideoStandard& standard, int linkStandard)
{
    const int code = standard.m_VidStd;
    if (IsSdi2160Code(code)) {
        if (uint32_t(linkStandard) > 3)
            return -1;
        // The single-link cases must be settled before the general path below, which can answer
        // only 2 or 1 from the geometry of a link.
        if (code >= 62 && linkStandard == 2)
            return 3;
        if (code <= 55 && linkStandard == 3)
            return 4;
        const MxVidStdPropsSdi props(KvVideoStandard{code, 0}, linkStandard);
        if (!props.IsValid())
            return -1;
        return props.GetFrameProps().Is3g() ? 2 : 1;
    }
    if (linkStandard != -1)
        return -1;
    if (code >= 56 && code <= 61)
        return 2;
    if (code >= 67 && code <= 87)
        return 1;
    if (code == 88 || code == 89)
        return 0;
    return -1;
}

} // namespace Kvapi
