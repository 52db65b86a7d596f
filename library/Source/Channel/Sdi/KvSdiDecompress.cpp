/*
 * Rebuilds an SDI frame from the compressed stream. The constructor inverts the encoder's code
 * table into two lookup tables; Decode then goes through the lines in the encoder's order, adds
 * each decoded difference to its prediction and passes groups of four symbols to a sink. The sink
 * alone knows the output layout, so one decoding loop serves all three public methods. The bit
 * reader never touches bytes past the input, and damage is noticed at the end of a run.
 */
#include "Channel/Sdi/KvSdiDecompress.h"

#include <cstring>

#include "Channel/Sdi/KvSdiCompress.h"
#include "Channel/Base/KvSdiUtility.h"

namespace Kvapi {

namespace {

// Reads the stream bit by bit position; what lies past the input reads as zero bits, and
// the decoder compares the position with the end after every run.
class SdiCodeReader
{
public:
    SdiCodeReader(const uint8_t* in, int size) : m_In(in), m_Size(uint64_t(size)) {}

    // Loads from the byte that holds the position and shifts out the bits already used: at
    // position 18 it loads from byte 2 and shifts by 2. Up to seven bits are lost that way, which
    // still leaves more than the 16 bits of the longest code.
    uint32_t Peek() const
    {
        const uint64_t byte = m_Pos >> 3;
        uint64_t v = 0;
        if (byte + 8 <= m_Size) {
            v = SdiLoadLe64(m_In + byte);
        } else {
            // With fewer than 8 bytes left, the remaining ones are gathered from the last down to
            // the current; past the end the loop does not run and the result is 0.
            for (uint64_t i = m_Size; i-- > byte;)
                v = v << 8 | m_In[i];
        }
        return uint32_t(v >> (m_Pos & 7));
    }
    void Skip(int bits) { m_Pos += uint64_t(bits); }
    uint64_t Pos() const { return m_Pos; }
    bool Overrun() const { return m_Pos > m_Size * 8; }

private:
    const uint8_t* m_In;
    uint64_t m_Size;
    uint64_t m_Pos = kSdiCompressMarkerBits;
};

// The sinks take whole groups of four symbols: every run of a line (timing references,
// blanking, video) is a multiple of four, and in packed form a group is five bytes.
class SdiSink8
{
public:
    explicit SdiSink8(uint8_t* out) : m_Begin(out), m_Out(out) {}
    void Put4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        SdiStoreLe32(m_Out, (a & 0xFF) | (b & 0xFF) << 8 | (c & 0xFF) << 16 | (d & 0xFF) << 24);
        m_Out += 4;
    }
    // Status words are kept as 10-bit values, so the 8-bit form drops the two lowest bits, just as
    // 0x3FF becomes 0xFF.
    void Trs(uint16_t status) { Put4(0xFF, 0, 0, uint32_t(status >> 2)); }
    int Finish(uint32_t) { return int(m_Out - m_Begin); }

private:
    uint8_t* m_Begin;
    uint8_t* m_Out;
};

class SdiSink16
{
public:
    explicit SdiSink16(uint8_t* out) : m_Begin(out), m_Out(out) {}
    void Put4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        SdiStoreLe64(m_Out, uint64_t(a) | uint64_t(b) << 16 | uint64_t(c) << 32 | uint64_t(d) << 48);
        m_Out += 8;
    }
    void Trs(uint16_t status) { Put4(0x3FF, 0, 0, status); }
    int Finish(uint32_t) { return int(m_Out - m_Begin); }

private:
    uint8_t* m_Begin;
    uint8_t* m_Out;
};

// Least significant bit first, four symbols in five bytes.
class SdiSink10
{
public:
    explicit SdiSink10(uint8_t* out) : m_Begin(out), m_Out(out) {}
    void Put4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    {
        // Nothing is masked here: each symbol must already be below 1024, which the mask in Decode
        // ensures, or it would spill into its neighbour.
        const uint64_t v = uint64_t(a) | uint64_t(b) << 10 | uint64_t(c) << 20 | uint64_t(d) << 30;
        SdiStoreLe32(m_Out, uint32_t(v));
        m_Out[4] = uint8_t(v >> 32);
        m_Out += 5;
    }
    void Trs(uint16_t status) { Put4(0x3FF, 0, 0, status); }
    // The zero bytes up to the frame size.
    int Finish(uint32_t outFormat)
    {
        const int size = GetSdiFrameSize(outFormat);
        while (int(m_Out - m_Begin) < size)
            *m_Out++ = 0;
        return int(m_Out - m_Begin);
    }

private:
    uint8_t* m_Begin;
    uint8_t* m_Out;
};

} // namespace

KvSdiDecompress::KvSdiDecompress()
{
    // The decoding tables are the inverse of the code table.
    const KvSdiCompress codes;
    for (First& f : m_First)
        f = {0, 0, 0};
    for (Second& s : m_Second)
        s = {0, 0};
    // Escape prefixes 1110 and 1111, first bit lowest.
    for (uint32_t i = 0; i < 256; ++i)
        if ((i & 0xF) == 0x7 || (i & 0xF) == 0xF)
            m_First[i] = {0, 0, uint8_t((i & 0xF) == 0xF ? 1 : 0)};
    // Runs after the escape prefixes are entered, because the 8-bit codes of magnitudes 21 to 25
    // begin with the same prefixes and must replace some of those entries.
    for (int d = -1023; d <= 1023; ++d) {
        const KvSdiCompress::Code& c = codes.CodeOf(d);
        if (c.m_Length <= 8) {
            // A short code fills every index whose low bits equal it, whatever follows in the
            // stream: the 2-bit code of 0 takes 64 of the 256 entries, an 8-bit code just one.
            for (uint32_t i = c.m_Bits; i < 256; i += 1u << c.m_Length)
                m_First[i] = {int16_t(d), c.m_Length, 0};
            continue;
        }
        const uint32_t sign = (c.m_Bits & 0xF) == 0xF ? 1 : 0;
        const int rest = c.m_Length - 4;
        // The index is the 12 bits after the prefix. The code of -30 has m_Bits 0x2AF, so it fills
        // 0x2A and every 256th entry after it in the negative half. Entries that no difference
        // reaches keep length 0 and mark invalid codes.
        for (uint32_t i = uint32_t(c.m_Bits) >> 4; i < 4096; i += 1u << rest)
            m_Second[sign * 4096 + i] = {int16_t(d), c.m_Length};
    }
}

template <class Sink>
bool KvSdiDecompress::Decode(const uint8_t* in, int* size, uint32_t inFormat, Sink& sink,
                             uint32_t outFormat) const
{
    if (in == nullptr || size == nullptr || *size < 4)
        return false;
    const uint32_t first = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16;
    if ((first & kSdiCompressMarker) != kSdiCompressMarker)
        return false;
    const bool eightBit = (inFormat & KV_SDI_8B) != 0;
    const uint32_t mask = eightBit ? 0xFF : 0x3FF;
    const uint32_t cbStart = eightBit ? 128 : 512, yStart = eightBit ? 16 : 64;
    const SdiSdLines& lines = (inFormat & KV_SDI_625) ? m_Lines625 : m_Lines525;
    const SdiSdLayout& l = lines.Layout();
    SdiCodeReader r(in, *size);
    bool bad = false;
    auto next = [&]() -> int {
        const uint32_t w = r.Peek();
        const First& f = m_First[w & 0xFF];
        if (f.m_Length != 0) {
            r.Skip(f.m_Length);
            return f.m_Difference;
        }
        const Second& s = m_Second[f.m_Sign * 4096u + ((w >> 4) & 0xFFF)];
        // The flag stays set once an invalid code is met. Skipping 16 bits merely keeps the
        // position moving until the run ends and reports the failure.
        bad |= s.m_Length == 0;
        r.Skip(s.m_Length == 0 ? 16 : s.m_Length);
        return s.m_Difference;
    };
    // Mirrors the run of the encoder: same start values, same order Cb, Y, Cr, Y. The mask keeps
    // symbols in range even when the differences are damaged: 3 plus -5 gives 1022 in 10 bits.
    auto run = [&](int groups) {
        uint32_t cb = cbStart, cr = cbStart, y = yStart;
        for (int g = 0; g < groups; ++g) {
            cb = (cb + uint32_t(next())) & mask;
            const uint32_t y0 = (y + uint32_t(next())) & mask;
            cr = (cr + uint32_t(next())) & mask;
            y = (y0 + uint32_t(next())) & mask;
            sink.Put4(cb, y0, cr, y);
        }
        // Checking once per run is enough, since the number of groups is fixed and reading past
        // the end only yields zero bits.
        return !bad && !r.Overrun();
    };
    auto blank = [&](int groups) {
        for (int g = 0; g < groups; ++g)
            sink.Put4(cbStart, yStart, cbStart, yStart);
    };
    const bool fullIn = (inFormat & KV_SDI_FULL) != 0;
    const bool fullOut = (outFormat & KV_SDI_FULL) != 0;
    // Going from a full stream to active video only is not supported and fails before anything is
    // written.
    if (fullIn && !fullOut)
        return false;
    const uint64_t lastStart = uint64_t(*size - 4) * 8;
    for (int i = 0; i < l.m_Lines; ++i) {
        if (fullIn) {
            // Each symbol costs at least 2 bits, so with fewer than 32 bits left not even 16
            // symbols could follow; the line is refused before its timing reference is written.
            if (r.Pos() > lastStart)
                return false;
            sink.Trs(lines.Eav(i));
            if (!run(l.m_HancSyms / 4))
                return false;
            sink.Trs(lines.Sav(i));
            if (!run(kSdiActiveSyms / 4))
                return false;
            continue;
        }
        if (!fullOut) {
            if (lines.IsVbi(i))
                continue;
            sink.Trs(lines.Sav(i));
            if (!run(kSdiActiveSyms / 4))
                return false;
            continue;
        }
        // The stream holds active video only, so horizontal blanking and whole VBI lines are
        // filled with blanking values and consume no bits.
        sink.Trs(lines.Eav(i));
        blank(l.m_HancSyms / 4);
        sink.Trs(lines.Sav(i));
        if (lines.IsVbi(i))
            blank(kSdiActiveSyms / 4);
        else if (!run(kSdiActiveSyms / 4))
            return false;
    }
    *size = int((r.Pos() + 31) / 32 * 4);
    // Only a successful decode changes *size, rounded up to whole words: ending at bit 50 gives 8
    // bytes.
    return true;
}

bool KvSdiDecompress::Decompress16(const uint8_t* in, int* size, uint32_t inFormat,
                                   uint8_t* out, int* written, uint32_t outFormat) const
{
    SdiSink16 sink(out);
    // On failure *written is left alone, although lines decoded so far are already in the output.
    if (!Decode(in, size, inFormat, sink, outFormat))
        return false;
    *written = sink.Finish(outFormat);
    return true;
}

bool KvSdiDecompress::Decompress10(const uint8_t* in, int* size, uint32_t inFormat,
                                   uint8_t* out, int* written, uint32_t outFormat) const
{
    SdiSink10 sink(out);
    if (!Decode(in, size, inFormat, sink, outFormat))
        return false;
    *written = sink.Finish(outFormat);
    return true;
}

bool KvSdiDecompress::Decompress8(const uint8_t* in, int* size, uint32_t inFormat,
                                  uint8_t* out, int* written, uint32_t outFormat) const
{
    SdiSink8 sink(out);
    if (!Decode(in, size, inFormat, sink, outFormat))
        return false;
    *written = sink.Finish(outFormat);
    return true;
}

} // namespace Kvapi
