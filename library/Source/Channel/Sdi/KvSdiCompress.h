// The lossless compressed SDI frame: every coded sample becomes a variable-length code of
// its difference to the previous sample of the same component (Cb, Cr, Y), in a stream of
// little-endian 32-bit words filled from bit 0, after an 18-bit marker of ones.
#pragma once

#include <cstdint>

#include "KvapiResult.h"
#include "Channel/Sdi/SdiSdLines.h"

namespace Kvapi {

/// The frame marker: the low 18 bits of the first word.
constexpr uint32_t kSdiCompressMarker = 0x3FFFF;
constexpr int kSdiCompressMarkerBits = 18;

class KvSdiCompress
{
public:
    /// One code word; bit 0 of m_Bits is written first.
    struct Code
    {
        uint16_t m_Bits;
        uint8_t m_Length;
    };

    KvSdiCompress();
    virtual ~KvSdiCompress() = default;

    /// The code of a difference -1023..1023.
    const Code& CodeOf(int difference) const { return m_Zero[difference]; }

    /// A whole frame of the input format (full or active video, 16-bit words holding 10-bit
    /// samples) into the compressed form of the output format. *capacity becomes the
    /// compressed bytes; KVAPI_E_OUTBUF_TOO_SMALL when they do not fit.
    KVAPI_RESULT Compress16(const uint16_t* in, uint32_t inFormat, uint8_t* out, int* capacity,
                            uint32_t outFormat) const;
    /// The same for 8-bit samples.
    KVAPI_RESULT Compress8(const uint8_t* in, uint32_t inFormat, uint8_t* out, int* capacity,
                           uint32_t outFormat) const;

private:
    template <class Sample>
    KVAPI_RESULT Compress(const Sample* in, uint32_t inFormat, uint8_t* out, int* capacity,
                          uint32_t outFormat) const;

    Code m_Table[2047];
    const Code* m_Zero;  ///< the entry of difference 0
    SdiSdLines m_Lines525{false};
    SdiSdLines m_Lines625{true};
};

} // namespace Kvapi
