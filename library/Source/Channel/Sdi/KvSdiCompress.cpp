/*
 * Turns an SDI frame into a stream of variable-length difference codes. The constructor builds the
 * code for each possible difference once; Compress then walks the input line by line, looks up a
 * code per sample and hands the codes to SdiCodeWriter, which packs them into words and remembers
 * whether the output ran out. Timing references are left out of the stream, because the decoder
 * can restore them from the same line tables.
 */
#include "Channel/Sdi/KvSdiCompress.h"

#include <cstring>

#include "Channel/Base/KvSdiUtility.h"

namespace Kvapi {

namespace {

// Appends bits to a code, most significant first, so that the first of them is sent first.
void AppendMsbFirst(KvSdiCompress::Code& c, uint32_t value, int bits)
{
    // The first bit sent lands in the lowest free bit, so a value ends up mirrored: 2 (binary 10)
    // appended with 2 bits to an empty code gives m_Bits 1 and m_Length 2.
    for (int b = bits - 1; b >= 0; --b) {
        c.m_Bits = uint16_t(c.m_Bits | ((value >> b) & 1u) << c.m_Length);
        ++c.m_Length;
    }
}

// Words of the stream, checked against the capacity as they are stored.
class SdiCodeWriter
{
public:
    SdiCodeWriter(uint8_t* out, int capacity) : m_Out(out), m_Capacity(capacity) {}

    // Fewer than 32 bits are pending on entry, so up to 32 more fit the 64-bit accumulator and at
    // most one word comes out. Bits at or above length must be zero, or they would be mixed into
    // the next code.
    void Put(uint32_t bits, int length)
    {
        m_Acc |= uint64_t(bits) << m_Count;
        m_Count += length;
        if (m_Count >= 32) {
            Store(uint32_t(m_Acc));
            m_Acc >>= 32;
            m_Count -= 32;
        }
    }
    // The last, partly filled word; the rest of it is zero.
    void Finish()
    {
        if (m_Count > 0)
            Store(uint32_t(m_Acc));
        m_Acc = 0;
        m_Count = 0;
    }
    bool Overflow() const { return m_Overflow; }
    int Bytes() const { return m_Bytes; }

private:
    void Store(uint32_t w)
    {
        // A word that does not fit is dropped and the flag stays set, so coding can run on to the
        // end of the line without writing past the buffer.
        if (m_Capacity - m_Bytes < 4) {
            m_Overflow = true;
            return;
        }
        const uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
        std::memcpy(m_Out + m_Bytes, b, 4);
        m_Bytes += 4;
    }

    uint8_t* m_Out;
    int m_Capacity;
    int m_Bytes = 0;
    uint64_t m_Acc = 0;
    int m_Count = 0;
    bool m_Overflow = false;
};

inline int SdiSampleValue(uint16_t v)
{
    return v & 0x3FF;  // a word above 1023 would index past the code table
}

inline int SdiSampleValue(uint8_t v)
{
    return v;
}

} // namespace

KvSdiCompress::KvSdiCompress()
{
    for (Code& c : m_Table)
        c = {0, 0};
    // No code is the start of another: 00 is zero, 01 and 10 lead magnitudes 1 to 4, 1100 and 1101
    // lead 5 to 20, 1110 and 1111 lead the rest. After those last two, the next four bits pick the
    // range: 0 to 4 for 21 to 25, 5 to 11 for 26 to 137, 12 to 15 from 138 up. Thus -30 becomes
    // 1111 0101 0100.
    for (int d = -1023; d <= 1023; ++d) {
        Code& c = m_Table[d + 1023];
        const int m = d < 0 ? -d : d;
        const uint32_t sign = d < 0 ? 1 : 0;
        if (m == 0) {
            AppendMsbFirst(c, 0, 2);
        } else if (m <= 4) {
            AppendMsbFirst(c, sign ? 2 : 1, 2);
            AppendMsbFirst(c, uint32_t(m - 1), 2);
        } else if (m <= 20) {
            AppendMsbFirst(c, 0xC | sign, 4);
            AppendMsbFirst(c, uint32_t(m - 5), 4);
        } else {
            AppendMsbFirst(c, 0xE | sign, 4);
            if (m <= 25) {
                AppendMsbFirst(c, uint32_t(m - 21), 4);
            } else if (m <= 137) {
                AppendMsbFirst(c, uint32_t(5 + (m - 26) / 16), 4);
                AppendMsbFirst(c, uint32_t((m - 26) % 16), 4);
            } else {
                AppendMsbFirst(c, uint32_t(12 + (m - 138) / 256), 4);
                AppendMsbFirst(c, uint32_t((m - 138) % 256), 8);
            }
        }
    }
    // Pointing at the middle entry lets CodeOf index with negative differences: -1023 reaches
    // entry 0 and 1023 reaches entry 2046.
    m_Zero = &m_Table[1023];
}

template <class Sample>
KVAPI_RESULT KvSdiCompress::Compress(const Sample* in, uint32_t inFormat, uint8_t* out,
                                     int* capacity, uint32_t outFormat) const
{
    if (out == nullptr || capacity == nullptr || *capacity <= 0)
        return KVAPI_E_OUTBUF_TOO_SMALL;
    const bool is625 = (inFormat & KV_SDI_625) != 0;
    const SdiSdLines& lines = is625 ? m_Lines625 : m_Lines525;
    const SdiSdLayout& l = lines.Layout();
    const bool fullIn = (inFormat & KV_SDI_FULL) != 0;
    const bool fullOut = (outFormat & KV_SDI_FULL) != 0;
    const int cbStart = sizeof(Sample) == 1 ? 128 : 512;
    const int yStart = sizeof(Sample) == 1 ? 16 : 64;

    std::memset(out, 0, size_t(*capacity));
    SdiCodeWriter w(out, *capacity);
    w.Put(kSdiCompressMarker, kSdiCompressMarkerBits);
    // The predictions restart with every run, and the decoder must restart them at the same places
    // with the same values. The second Y of a group is predicted from the first Y of that group,
    // not from the previous group.
    auto run = [&](const Sample* s, int groups) {
        int cb = cbStart, cr = cbStart, y = yStart;
        for (int g = 0; g < groups; ++g, s += 4) {
            const int v0 = SdiSampleValue(s[0]), v1 = SdiSampleValue(s[1]);
            const int v2 = SdiSampleValue(s[2]), v3 = SdiSampleValue(s[3]);
            const Code& a = CodeOf(v0 - cb);
            const Code& b = CodeOf(v1 - y);
            // Two codes of at most 16 bits each make 32, the most that Put accepts in one call.
            w.Put(a.m_Bits | uint32_t(b.m_Bits) << a.m_Length, a.m_Length + b.m_Length);
            const Code& c = CodeOf(v2 - cr);
            const Code& d = CodeOf(v3 - v1);
            w.Put(c.m_Bits | uint32_t(d.m_Bits) << c.m_Length, c.m_Length + d.m_Length);
            cb = v0;
            cr = v2;
            y = v3;
        }
    };
    const Sample* line = in;
    for (int i = 0; i < l.m_Lines && !w.Overflow(); ++i) {
        // Active video output carries no VBI lines. A full input still holds them and has to be
        // stepped over, while an active input does not contain them, so its pointer stays.
        if (!fullOut && lines.IsVbi(i)) {
            if (fullIn)
                line += l.m_SymsPerLine;
            continue;
        }
        // Blanking is taken from the input line, so full output needs a full input. The 4 added to
        // each start skips the timing reference.
        if (fullOut) {
            run(line + 4, l.m_HancSyms / 4);
            run(line + l.m_Sav + 4, kSdiActiveSyms / 4);
        } else {
            run(line + (fullIn ? l.m_Sav : 0) + 4, kSdiActiveSyms / 4);
        }
        line += fullIn ? l.m_SymsPerLine : kSdiActiveLineSyms;
    }
    w.Finish();
    // On failure *capacity keeps its old value, though part of the stream may already be in the
    // buffer.
    if (w.Overflow())
        return KVAPI_E_OUTBUF_TOO_SMALL;
    *capacity = w.Bytes();
    return KVAPI_OK;
}

KVAPI_RESULT KvSdiCompress::Compress16(const uint16_t* in, uint32_t inFormat, uint8_t* out,
                                       int* capacity, uint32_t outFormat) const
{
    return Compress(in, inFormat, out, capacity, outFormat);
}

KVAPI_RESULT KvSdiCompress::Compress8(const uint8_t* in, uint32_t inFormat, uint8_t* out,
                                      int* capacity, uint32_t outFormat) const
{
    return Compress(in, inFormat, out, capacity, outFormat);
}

} // namespace Kvapi
