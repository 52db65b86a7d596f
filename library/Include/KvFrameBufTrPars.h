// Transfer parameters of one frame-buffer transfer: the common part and its four kinds.
#pragma once

#include <cstdint>

namespace Kvapi {

class KvFrameBufTrPars
{
public:
    enum Kind { kVideo = 0, kAnc = 1, kRaw = 2, kAnc2 = 3 };

    explicit KvFrameBufTrPars(int kind) : m_Kind(kind) {}
    virtual ~KvFrameBufTrPars() = default;
    /// A heap copy of the whole record, of its own kind; the caller owns it.
    virtual KvFrameBufTrPars* Clone() const = 0;

    /// Stores the six common values and returns 0; checks nothing.
    int Init(int64_t frame, uint8_t* buffer, int bufSize, int dataFormat, int startLine,
             int numLines);

    int64_t m_Frame = -1;
    /// Must be 32-byte aligned.
    uint8_t* m_Buffer = nullptr;
    /// Bytes available; on return the bytes moved or, with KVAPI_E_BUF_TOO_SMALL, needed.
    int32_t m_BufSize = 0;
    int32_t m_StartLine = -1;
    /// -1 up to the end of the region.
    int32_t m_NumLines = -1;
    /// 32 8-bit, 64 10-bit packed, 128 16-bit words, 256 10-bit packed network order.
    int32_t m_DataFormat = 0;
    int32_t m_Kind;
};

class KvFrameBufTrParsVideo : public KvFrameBufTrPars
{
public:
    KvFrameBufTrParsVideo(int field, int scaling, int stride, int videoOption)
        : KvFrameBufTrPars(kVideo), m_Field(field), m_Scaling(scaling), m_Stride(stride),
          m_VideoOption(videoOption)
    {
    }
    KvFrameBufTrPars* Clone() const override;

    int32_t m_Field;    ///< 1 or 2
    int32_t m_Scaling;  ///< 1 full size, 2 half, 3 quarter
    int32_t m_Stride;   ///< -1 for packed lines
    int32_t m_VideoOption;
};

class KvFrameBufTrParsAnc : public KvFrameBufTrPars
{
public:
    KvFrameBufTrParsAnc(int ancArea, int ancMode)
        : KvFrameBufTrPars(kAnc), m_AncArea(ancArea), m_AncMode(ancMode)
    {
    }
    KvFrameBufTrPars* Clone() const override;

    int32_t m_AncArea;  ///< 2 horizontal ANC of each line, 4 vertical ANC lines
    int32_t m_AncMode;
};

class KvFrameBufTrParsRaw : public KvFrameBufTrPars
{
public:
    KvFrameBufTrParsRaw(int rawMode, int stride)
        : KvFrameBufTrPars(kRaw), m_RawMode(rawMode), m_Stride(stride)
    {
    }
    KvFrameBufTrPars* Clone() const override;

    int32_t m_RawMode;  ///< must be 0
    int32_t m_Stride;   ///< -1 for packed lines
};

class KvFrameBufTrParsAnc2 : public KvFrameBufTrPars
{
public:
    KvFrameBufTrParsAnc2(int ancArea, int ancMode, uint8_t flag)
        : KvFrameBufTrPars(kAnc2), m_AncArea(ancArea), m_AncMode(ancMode), m_Flag(flag)
    {
    }
    /// Keeps the common values, area and mode word; flag and the two extra words 0.
    explicit KvFrameBufTrParsAnc2(const KvFrameBufTrParsAnc& anc);
    KvFrameBufTrPars* Clone() const override;

    /// 2 horizontal ANC of each line, 4 vertical ANC lines.
    int32_t m_AncArea;
    /// ANC mode word, forwarded to the DMA layer; the matrix buffers keep their include-SAV
    /// flag in it (non-zero: the lines carry the SAV symbols).
    int32_t m_AncMode;
    /// 8-bit flag, forwarded; the matrix buffers set it when Y and C go in two planes.
    uint8_t m_Flag;
    /// The two added words: a further flag, and the size in bytes of the second plane (in/out
    /// as the buffer size is).
    int32_t m_Flag2 = 0;
    int32_t m_BufSize2 = 0;
    /// Second plane of a split transfer; null when there is one plane.
    uint8_t* m_Buffer2 = nullptr;
};

} // namespace Kvapi
