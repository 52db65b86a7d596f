// Pixel formats of the matrix and the memory layout of one frame piece (active video,
// HANC or a VANC area): its format, size and one descriptor per memory plane.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace Kvapi {

/// Pixel-format codes 0..25, plane codes 26..29.
enum KvMxPixelFormat : int32_t {
    PXFMT_INVALID = -1,
    UYVY422_8B = 0,
    UYVY422_10B = 1,
    UYVY422_16B = 2,
    UYVY422_10B_NBO = 3,  ///< named, but without a layout
    YUYV422_8B = 4,
    YUYV422_10B = 5,
    YUYV422_16B = 6,
    Y_8B = 7,
    Y_16B = 8,
    YUV422P_8B = 9,
    YUV422P_16B = 10,
    YUV422P2_8B = 11,
    YUV422P2_16B = 12,
    YUV420P2_8B = 13,
    BGR_8B = 14,
    BGRX_8B = 15,
    V210 = 16,
    Y_10B = 17,
    YUV422P_10B = 18,
    YUV422P2_10B = 19,
    YUV420P2_10B = 20,
    YUV420P2_16B = 21,
    BGR_10B = 22,
    BGR_16B = 23,
    BGRX_10B = 24,
    BGRX_16B = 25,
    PLANE_Y = 26,
    PLANE_U = 27,
    PLANE_V = 28,
    PLANE_UV = 29,
};

/// The layout a pixel-format code implies. Invalid (code -1) for -1, UYVY422_10B_NBO,
/// the plane codes and every code outside the table.
class MxPixelFormatProps
{
public:
    explicit MxPixelFormatProps(int pixelFormat = PXFMT_INVALID);

    void Init(int pixelFormat);

    /// "INVALID" for -1, "???" for a code without a name.
    static const char* GetName(int pixelFormat);

    int GetFormat() const { return m_PixelFormat; }
    const char* GetName() const { return GetName(m_PixelFormat); }
    bool IsValid() const { return m_PixelFormat != PXFMT_INVALID; }
    int GetNumPlanes() const { return IsValid() ? int(m_PlaneCodes.size()) : 0; }
    bool IsFormat(int pixelFormat) const { return m_PixelFormat == pixelFormat; }
    bool Is8Bit() const { return IsValid() && m_BitsPerSym == 8; }
    bool Is10Bit() const { return IsValid() && m_BitsPerSym == 10; }
    bool Is16Bit() const { return IsValid() && m_BitsPerSym == 16; }
    bool IsUyvy() const { return m_PixelFormat >= UYVY422_8B && m_PixelFormat <= UYVY422_16B; }
    bool IsYuyv() const { return m_PixelFormat >= YUYV422_8B && m_PixelFormat <= YUYV422_16B; }
    bool IsY() const;
    bool IsYuv422P() const;
    bool IsYuv422P2() const;
    bool IsYuv420P2() const;
    /// BGR without the padding symbol.
    bool IsBgr() const;
    bool IsV210() const { return m_PixelFormat == V210; }
    bool IsPacked() const { return IsValid() && m_PlaneCodes.size() == 1; }
    bool IsPlanar() const { return IsValid() && m_PlaneCodes.size() > 1; }

    bool operator==(const MxPixelFormatProps& other) const;
    bool operator!=(const MxPixelFormatProps& other) const { return !(*this == other); }

    /// A packed format lists itself; a planar one its plane codes.
    std::vector<int32_t> m_PlaneCodes;
    /// 2 for 4:2:2, luma-only and V210; 1 for 4:2:0; 3 for BGR; 0 for BGRX.
    int32_t m_Sampling = 0;
    int32_t m_BitsPerSym = 0;
    int32_t m_SymsPerPixel = 0;
    int32_t m_PayloadBits = 1;
    int32_t m_ContainerBits = 1;
    int32_t m_PixelFormat = PXFMT_INVALID;
};

// The predicates of MxPixelFormatProps for a bare pixel-format code.
bool Is8Bit(int pixelFormat);
bool Is10Bit(int pixelFormat);
bool Is16Bit(int pixelFormat);
bool IsUyvy(int pixelFormat);
bool IsYuyv(int pixelFormat);
bool IsY(int pixelFormat);
bool IsYuv422P(int pixelFormat);
bool IsYuv422P2(int pixelFormat);
bool IsYuv420P2(int pixelFormat);
bool IsBgr(int pixelFormat);
bool IsV210(int pixelFormat);
bool IsPacked(int pixelFormat);
bool IsPlanar(int pixelFormat);

/// One memory plane of a piece.
class MxPlaneProps
{
public:
    MxPlaneProps() = default;
    /// Payload and container bits equal to the symbol bits, both ratios 1/1.
    MxPlaneProps(int code, int numLines, int numSyms, int bitsPerSym);
    MxPlaneProps(int code, int numLines, int numSyms, int bitsPerSym, int payloadBits,
                 int containerBits, std::pair<int32_t, int32_t> horRatio,
                 std::pair<int32_t, int32_t> verRatio);

    /// Bytes of one line, rounded up to the alignment (an alignment below 1 counts as 1).
    int GetLineSize(int alignment) const;
    /// Symbols that the bytes hold in whole containers; the bits of a partial container
    /// go to leftoverBits. 0 for a plane without symbols or containers.
    int GetNumSymsInBytes(int bytes, int& leftoverBits) const;
    /// Picture units (pixels or lines) to plane units and back, truncated; 0 where the
    /// ratio has a zero term (a plane of 0 symbols).
    int ToPlaneUnits(int n, bool horizontal) const;
    int FromPlaneUnits(int n, bool horizontal) const;

    int32_t m_Code = PXFMT_INVALID;  ///< plane code, or the format's own for a packed one
    int32_t m_NumLines = 0;
    int32_t m_NumSyms = 0;           ///< symbols per line
    int32_t m_BitsPerSym = 0;
    int32_t m_PayloadBits = 0;
    int32_t m_ContainerBits = 0;
    /// Picture width in pixels / plane symbols per line, reduced.
    std::pair<int32_t, int32_t> m_HorRatio{1, 1};
    /// Picture lines / plane lines.
    std::pair<int32_t, int32_t> m_VerRatio{1, 1};
};

/// One frame piece as it lies in memory. Valid when its pixel format is not -1.
class KvMxFramePieceProps
{
public:
    enum PieceType : int32_t { PIECE_NONE = 0, PIECE_VIDEO = 1, PIECE_HANC = 2, PIECE_VANC = 3 };

    KvMxFramePieceProps() = default;
    explicit KvMxFramePieceProps(int pieceType) : m_PieceType(pieceType) {}
    KvMxFramePieceProps(int pieceType, int pixelFormat, int width, int numLines, int firstLine);
    KvMxFramePieceProps(const KvMxFramePieceProps&) = default;
    KvMxFramePieceProps& operator=(const KvMxFramePieceProps&) = default;
    virtual ~KvMxFramePieceProps() = default;

    /// Lays out one plane per plane code of the format; false (and invalid, with width,
    /// lines and first line -1) for a format without a layout. Sizes are not range-tested.
    bool Init(int pixelFormat, int width, int numLines, int firstLine);

    bool IsValid() const { return m_PxFmt.IsValid(); }
    int GetPixelFormat() const { return m_PxFmt.GetFormat(); }
    int GetNumPlanes() const { return IsValid() ? int(m_Planes.size()) : 0; }

    int32_t m_FirstLine = -1;  ///< SDI line the piece starts at; -1 where none applies
    int32_t m_Width = -1;      ///< pixels
    int32_t m_NumLines = -1;
    std::vector<MxPlaneProps> m_Planes;
    int32_t m_PieceType = PIECE_NONE;  ///< kept by Init
    MxPixelFormatProps m_PxFmt;
};

} // namespace Kvapi
