// Decoding of the compressed SDI frame into 8-bit symbols, packed 10-bit symbols (least
// significant bit first) or 16-bit words; the timing references come from the line tables.
#pragma once

#include <cstdint>

#include "Channel/Sdi/SdiSdLines.h"

namespace Kvapi {

class KvSdiDecompress
{
public:
    KvSdiDecompress();
    virtual ~KvSdiDecompress() = default;

    /// *size: the compressed bytes in, the bytes consumed (whole words) out. The output
    /// must hold one frame of the output format; *written becomes its bytes. False for data
    /// without the marker, with an invalid code or that end before the frame does: nothing
    /// is read past *size bytes.
    bool Decompress16(const uint8_t* in, int* size, uint32_t inFormat, uint8_t* out,
                      int* written, uint32_t outFormat) const;
    bool Decompress10(const uint8_t* in, int* size, uint32_t inFormat, uint8_t* out,
                      int* written, uint32_t outFormat) const;
    bool Decompress8(const uint8_t* in, int* size, uint32_t inFormat, uint8_t* out,
                     int* written, uint32_t outFormat) const;

    /// A code of up to 8 bits, or the sign of an escape code (m_Length 0).
    struct First
    {
        int16_t m_Difference;
        uint8_t m_Length;
        uint8_t m_Sign;
    };
    /// An escape code: its difference and total length (0 for no valid code).
    struct Second
    {
        int16_t m_Difference;
        uint8_t m_Length;
    };

private:
    template <class Sink>
    bool Decode(const uint8_t* in, int* size, uint32_t inFormat, Sink& sink,
                uint32_t outFormat) const;

    First m_First[256];
    Second m_Second[2 * 4096];
    SdiSdLines m_Lines525{false};
    SdiSdLines m_Lines625{true};
};

} // namespace Kvapi
