/*
 * Checks pixel format layouts, the planes of a frame piece and the size arithmetic on those planes
 * against fixed numbers. A format code settles the sampling, the bits and the plane codes; Init of
 * a piece combines these with a width and a line count into planes, and a plane then converts
 * between symbols, bytes and picture units. One table of expected layouts covers the whole range
 * of codes. Refused codes and zero sizes have cases of their own, since objects can be initialised
 * again and must not keep an earlier layout.
 */
#include <gtest/gtest.h>

#include <set>

#include "KvMxFramePieceProps.h"

using namespace Kvapi;

namespace {

using Ratio = std::pair<int32_t, int32_t>;

// One expected row per code. A code can have a name and still be invalid: code 3 and the plane
// codes 26 to 29 are named, but have no layout as a format.
struct Layout
{
    int code;
    const char* name;
    bool valid;
    // payload and container form a ratio of used bits to stored bits. V210 has 30 in 32, that is 3
    // symbols of 10 bits in each 32-bit word; codes without a layout hold the neutral 1 and 1, not
    // 0.
    int sampling, bits, symsPerPixel, payload, container;
    // Plane codes in storage order. A packed format names itself as its single plane, except the Y
    // formats, which name PLANE_Y (26).
    std::vector<int32_t> planes;
};

// Every named code and its neighbours outside the table.
const Layout kLayouts[] = {
    {-2, "???", false, 0, 0, 0, 1, 1, {}},
    {-1, "INVALID", false, 0, 0, 0, 1, 1, {}},
    {0, "UYVY422_8B", true, 2, 8, 2, 8, 8, {0}},
    {1, "UYVY422_10B", true, 2, 10, 2, 10, 10, {1}},
    {2, "UYVY422_16B", true, 2, 16, 2, 16, 16, {2}},
    {3, "UYVY422_10B_NBO", false, 0, 0, 0, 1, 1, {}},
    {4, "YUYV422_8B", true, 2, 8, 2, 8, 8, {4}},
    {5, "YUYV422_10B", true, 2, 10, 2, 10, 10, {5}},
    {6, "YUYV422_16B", true, 2, 16, 2, 16, 16, {6}},
    {7, "Y_8B", true, 2, 8, 1, 8, 8, {26}},
    {8, "Y_16B", true, 2, 16, 1, 16, 16, {26}},
    {9, "YUV422P_8B", true, 2, 8, 2, 8, 8, {26, 27, 28}},
    {10, "YUV422P_16B", true, 2, 16, 2, 16, 16, {26, 27, 28}},
    {11, "YUV422P2_8B", true, 2, 8, 2, 8, 8, {26, 29}},
    {12, "YUV422P2_16B", true, 2, 16, 2, 16, 16, {26, 29}},
    {13, "YUV420P2_8B", true, 1, 8, 2, 8, 8, {26, 29}},
    {14, "BGR_8B", true, 3, 8, 3, 8, 8, {14}},
    {15, "BGRX_8B", true, 0, 8, 4, 8, 8, {15}},
    {16, "V210", true, 2, 10, 2, 30, 32, {16}},
    {17, "Y_10B", true, 2, 10, 1, 10, 10, {26}},
    {18, "YUV422P_10B", true, 2, 10, 2, 10, 10, {26, 27, 28}},
    {19, "YUV422P2_10B", true, 2, 10, 2, 10, 10, {26, 29}},
    {20, "YUV420P2_10B", true, 1, 10, 2, 10, 10, {26, 29}},
    {21, "YUV420P2_16B", true, 1, 16, 2, 16, 16, {26, 29}},
    {22, "BGR_10B", true, 3, 10, 3, 10, 10, {22}},
    {23, "BGR_16B", true, 3, 16, 3, 16, 16, {23}},
    {24, "BGRX_10B", true, 0, 10, 4, 10, 10, {24}},
    {25, "BGRX_16B", true, 0, 16, 4, 16, 16, {25}},
    {26, "PLANE_Y", false, 0, 0, 0, 1, 1, {}},
    {27, "PLANE_U", false, 0, 0, 0, 1, 1, {}},
    {28, "PLANE_V", false, 0, 0, 0, 1, 1, {}},
    {29, "PLANE_UV", false, 0, 0, 0, 1, 1, {}},
    {30, "???", false, 0, 0, 0, 1, 1, {}},
};

// The ratios are picture units per plane unit in lowest terms: pixels per symbol across and
// picture lines per plane line down. A plane with 960 symbols for 1920 pixels has the horizontal
// ratio 2/1.
void ExpectPlane(const MxPlaneProps& plane, int code, int lines, int syms, Ratio hor, Ratio ver)
{
    EXPECT_EQ(plane.m_Code, code);
    EXPECT_EQ(plane.m_NumLines, lines);
    EXPECT_EQ(plane.m_NumSyms, syms);
    EXPECT_EQ(plane.m_HorRatio, hor);
    EXPECT_EQ(plane.m_VerRatio, ver);
}

} // namespace

TEST(MxPixelFormatPropsTest, NamesAndLayoutOfEveryCode)
{
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.code);
        // The static lookup names codes that have no layout too, while an object built from such a
        // code falls back to -1 and INVALID below.
        EXPECT_STREQ(MxPixelFormatProps::GetName(l.code), l.name);
        const MxPixelFormatProps props(l.code);
        EXPECT_EQ(props.IsValid(), l.valid);
        EXPECT_EQ(props.GetFormat(), l.valid ? l.code : -1);
        EXPECT_STREQ(props.GetName(), l.valid ? l.name : "INVALID");
        EXPECT_EQ(props.m_Sampling, l.sampling);
        EXPECT_EQ(props.m_BitsPerSym, l.bits);
        EXPECT_EQ(props.m_SymsPerPixel, l.symsPerPixel);
        EXPECT_EQ(props.m_PayloadBits, l.payload);
        EXPECT_EQ(props.m_ContainerBits, l.container);
        EXPECT_EQ(props.m_PlaneCodes, l.planes);
        EXPECT_EQ(props.GetNumPlanes(), int(l.planes.size()));
    }

    MxPixelFormatProps reused(V210);
    // Starts from a valid V210 object on purpose, since a fresh one could not show whether a
    // refused Init clears old values.
    reused.Init(PLANE_Y);
    EXPECT_FALSE(reused.IsValid());
    EXPECT_TRUE(reused.m_PlaneCodes.empty()) << "a failed Init leaves no layout behind";
    EXPECT_EQ(reused.m_BitsPerSym, 0);
}

TEST(MxPixelFormatPropsTest, PredicatesOverEveryCode)
{
    using Predicate = bool (MxPixelFormatProps::*)() const;
    // Each predicate exists as a member and as a free function taking a code; both must give the
    // same answer. The 8, 10 and 16 bit sets together cover each valid code once, and so do
    // IsPacked and IsPlanar.
    const struct
    {
        const char* name;
        Predicate member;
        bool (*free)(int);
        std::set<int> codes;
    } predicates[] = {
        {"Is8Bit", &MxPixelFormatProps::Is8Bit, &Is8Bit, {0, 4, 7, 9, 11, 13, 14, 15}},
        {"Is10Bit", &MxPixelFormatProps::Is10Bit, &Is10Bit, {1, 5, 16, 17, 18, 19, 20, 22, 24}},
        {"Is16Bit", &MxPixelFormatProps::Is16Bit, &Is16Bit, {2, 6, 8, 10, 12, 21, 23, 25}},
        {"IsUyvy", &MxPixelFormatProps::IsUyvy, &IsUyvy, {0, 1, 2}},
        {"IsYuyv", &MxPixelFormatProps::IsYuyv, &IsYuyv, {4, 5, 6}},
        {"IsY", &MxPixelFormatProps::IsY, &IsY, {7, 8, 17}},
        {"IsYuv422P", &MxPixelFormatProps::IsYuv422P, &IsYuv422P, {9, 10, 18}},
        {"IsYuv422P2", &MxPixelFormatProps::IsYuv422P2, &IsYuv422P2, {11, 12, 19}},
        {"IsYuv420P2", &MxPixelFormatProps::IsYuv420P2, &IsYuv420P2, {13, 20, 21}},
        {"IsBgr", &MxPixelFormatProps::IsBgr, &IsBgr, {14, 22, 23}},
        {"IsV210", &MxPixelFormatProps::IsV210, &IsV210, {16}},
        {"IsPacked", &MxPixelFormatProps::IsPacked, &IsPacked,
         {0, 1, 2, 4, 5, 6, 7, 8, 14, 15, 16, 17, 22, 23, 24, 25}},
        {"IsPlanar", &MxPixelFormatProps::IsPlanar, &IsPlanar,
         {9, 10, 11, 12, 13, 18, 19, 20, 21}},
    };
    for (const auto& p : predicates) {
        // The range takes in the codes without a layout, for which no predicate may hold. Code 3
        // is thus neither IsUyvy nor Is10Bit despite its name.
        for (int code = -2; code <= 30; code++) {
            SCOPED_TRACE(::testing::Message() << p.name << " of " << code);
            const bool want = p.codes.count(code) != 0;
            // The outer parentheses are required, because a call binds tighter than the .*
            // operator.
            EXPECT_EQ((MxPixelFormatProps(code).*p.member)(), want);
            EXPECT_EQ(p.free(code), want);
        }
    }
}

TEST(MxPixelFormatPropsTest, Equality)
{
    const MxPixelFormatProps v210(V210);
    EXPECT_TRUE(v210 == v210);
    EXPECT_TRUE(v210 == MxPixelFormatProps(V210));
    EXPECT_TRUE(MxPixelFormatProps(BGRX_8B) != MxPixelFormatProps(BGRX_10B));
    EXPECT_TRUE(MxPixelFormatProps(YUV422P2_8B) != MxPixelFormatProps(YUV420P2_8B));

    MxPixelFormatProps reduced = v210;  // 15/16 is the same container ratio as 30/32
    reduced.m_PayloadBits = 15;
    reduced.m_ContainerBits = 16;
    EXPECT_TRUE(reduced == v210);
    // 15/30 is a different ratio from 30/32, so the objects differ although they share a format
    // code.
    reduced.m_ContainerBits = 30;
    EXPECT_TRUE(reduced != v210);
    MxPixelFormatProps planes(YUV422P_8B);
    // The code still matches, so only the comparison of the plane lists can tell these two apart.
    planes.m_PlaneCodes.pop_back();
    EXPECT_TRUE(planes != MxPixelFormatProps(YUV422P_8B));
}

TEST(KvMxFramePiecePropsTest, InitLaysOutPlanes)
{
    KvMxFramePieceProps uyvy(KvMxFramePieceProps::PIECE_VIDEO, UYVY422_10B, 1920, 1080, -1);
    ASSERT_TRUE(uyvy.IsValid());
    ASSERT_EQ(uyvy.GetNumPlanes(), 1);
    // UYVY has 2 symbols per pixel: 1920 pixels give 3840 symbols, and 1920/3840 reduces to 1/2.
    ExpectPlane(uyvy.m_Planes[0], UYVY422_10B, 1080, 3840, {1, 2}, {1, 1});
    EXPECT_EQ(uyvy.m_Planes[0].m_BitsPerSym, 10);

    KvMxFramePieceProps p422;
    ASSERT_TRUE(p422.Init(YUV422P_8B, 1920, 1080, 7));
    EXPECT_EQ(p422.m_FirstLine, 7);
    ASSERT_EQ(p422.GetNumPlanes(), 3);
    ExpectPlane(p422.m_Planes[0], PLANE_Y, 1080, 1920, {1, 1}, {1, 1});
    // Each chroma plane has one symbol for two pixels, 960 in a line, but keeps all 1080 lines.
    ExpectPlane(p422.m_Planes[1], PLANE_U, 1080, 960, {2, 1}, {1, 1});
    ExpectPlane(p422.m_Planes[2], PLANE_V, 1080, 960, {2, 1}, {1, 1});

    KvMxFramePieceProps p420;
    ASSERT_TRUE(p420.Init(YUV420P2_8B, 1920, 1080, -1));
    ExpectPlane(p420.m_Planes[0], PLANE_Y, 1080, 1920, {1, 1}, {1, 1});
    // U and V share this plane, so 960 of each make 1920 symbols and the horizontal ratio is 1/1.
    // Only the lines are halved, to 540.
    ExpectPlane(p420.m_Planes[1], PLANE_UV, 540, 1920, {1, 1}, {2, 1});

    KvMxFramePieceProps bgrx;
    ASSERT_TRUE(bgrx.Init(BGRX_8B, 1920, 1080, -1));
    ExpectPlane(bgrx.m_Planes[0], BGRX_8B, 1080, 7680, {1, 4}, {1, 1});

    KvMxFramePieceProps v210;
    ASSERT_TRUE(v210.Init(V210, 1920, 1, -1));
    EXPECT_EQ(v210.m_Planes[0].m_PayloadBits, 30);
    EXPECT_EQ(v210.m_Planes[0].m_ContainerBits, 32);
}

TEST(KvMxFramePiecePropsTest, LineCountAndWidthEdges)
{
    const struct
    {
        // A plane has at least one line even if the piece has none. For 3 lines the chroma count
        // is 3 / 2 rounded down to 1; for 1 line the same division gives 0 and is raised to 1.
        int lines;
        int lumaLines;
        int chromaLines;
    } cases[] = {{1, 1, 1}, {0, 1, 1}, {3, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        KvMxFramePieceProps piece;
        ASSERT_TRUE(piece.Init(YUV420P2_10B, 720, c.lines, -1));
        // The piece keeps the line count it was given, 0 included; the minimum of 1 applies to its
        // planes.
        EXPECT_EQ(piece.m_NumLines, c.lines);
        EXPECT_EQ(piece.m_Planes[0].m_NumLines, c.lumaLines);
        EXPECT_EQ(piece.m_Planes[1].m_NumLines, c.chromaLines);
    }

    KvMxFramePieceProps empty;
    ASSERT_TRUE(empty.Init(UYVY422_10B, 0, 10, -1));
    EXPECT_EQ(empty.m_Planes[0].m_NumSyms, 0);
    // A width of 0 is accepted and leaves a ratio with a zero denominator, so conversions must
    // test for it before they divide.
    EXPECT_EQ(empty.m_Planes[0].m_HorRatio, Ratio(1, 0));
}

TEST(KvMxFramePiecePropsTest, InitRefusesFormatsWithoutLayout)
{
    for (const int code : {-1, 3, 26, 29, 30}) {
        SCOPED_TRACE(code);
        KvMxFramePieceProps piece(KvMxFramePieceProps::PIECE_HANC, UYVY422_10B, 280, 1125, 1);
        // The piece has to be valid first, so that the checks below prove a reset and not just the
        // initial state.
        ASSERT_TRUE(piece.IsValid());
        EXPECT_FALSE(piece.Init(code, 1920, 1080, 1));
        EXPECT_FALSE(piece.IsValid());
        EXPECT_EQ(piece.GetPixelFormat(), -1);
        EXPECT_EQ(piece.GetNumPlanes(), 0);
        EXPECT_TRUE(piece.m_Planes.empty());
        EXPECT_EQ(piece.m_Width, -1);
        EXPECT_EQ(piece.m_NumLines, -1);
        EXPECT_EQ(piece.m_FirstLine, -1);
        // The piece type survives a refused Init; the format, planes, width and line numbers do
        // not.
        EXPECT_EQ(piece.m_PieceType, KvMxFramePieceProps::PIECE_HANC);
    }
}

TEST(MxPlanePropsTest, LineSizesAndSymbolsInBytes)
{
    const MxPlaneProps uyvy(UYVY422_10B, 1, 3840, 10);
    // 3840 symbols of 10 bits are 38400 bits, or 4800 bytes.
    EXPECT_EQ(uyvy.GetLineSize(1), 4800);
    // The argument is an alignment in bytes: 4800 is 37.5 times 128 and goes up to 38 times 128,
    // which is 4864.
    EXPECT_EQ(uyvy.GetLineSize(128), 4864);
    // 7 symbols of 10 bits are 70 bits, or 8.75 bytes.
    EXPECT_EQ(MxPlaneProps(Y_8B, 1, 7, 10).GetLineSize(1), 9) << "a partial byte counts whole";

    KvMxFramePieceProps v210;
    ASSERT_TRUE(v210.Init(V210, 1920, 1, -1));
    const MxPlaneProps& plane = v210.m_Planes[0];
    // 3840 symbols at 3 to a word need 1280 words of 4 bytes, 5120 bytes. This is already 40 times
    // 128, so the alignment below adds nothing.
    EXPECT_EQ(plane.GetLineSize(1), 5120);
    EXPECT_EQ(plane.GetLineSize(128), 5120);

    const struct
    {
        int bytes;
        int syms;
        // Counted in bits, not bytes. Only full containers yield symbols: 6 bytes are 48 bits, one
        // 32-bit word with 3 symbols and 16 bits over, and 3 bytes hold no full word, so all 24
        // bits are left.
        int leftover;
    } cases[] = {{16, 12, 0}, {6, 3, 16}, {0, 0, 0}, {3, 0, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Starts at a value that is no valid answer, which shows that the call writes it.
        int leftover = -1;
        EXPECT_EQ(plane.GetNumSymsInBytes(c.bytes, leftover), c.syms);
        EXPECT_EQ(leftover, c.leftover);
    }
}

TEST(MxPlanePropsTest, PlaneUnitsAndPlanesWithoutSymbols)
{
    KvMxFramePieceProps p420;
    ASSERT_TRUE(p420.Init(YUV420P2_8B, 1920, 1080, -1));
    const MxPlaneProps& chroma = p420.m_Planes[1];
    // The flag picks the direction: false converts lines with the vertical ratio, true converts
    // pixels and symbols with the horizontal one.
    EXPECT_EQ(chroma.ToPlaneUnits(1080, false), 540);
    EXPECT_EQ(chroma.FromPlaneUnits(540, false), 1080);
    KvMxFramePieceProps p422;
    ASSERT_TRUE(p422.Init(YUV422P_16B, 1920, 1080, -1));
    // An odd width rounds down: 1919 / 2 gives 959.
    EXPECT_EQ(p422.m_Planes[1].ToPlaneUnits(1919, true), 959);
    EXPECT_EQ(p422.m_Planes[1].FromPlaneUnits(960, true), 1920);

    // A plane of 0 symbols (ratio 1/0) and a record never laid out answer 0.
    KvMxFramePieceProps empty;
    ASSERT_TRUE(empty.Init(UYVY422_10B, 0, 10, -1));
    const MxPlaneProps& zero = empty.m_Planes[0];
    // Multiplying by 1/0 would divide by zero, so the answer has to be a plain 0.
    EXPECT_EQ(zero.FromPlaneUnits(100, true), 0);
    EXPECT_EQ(zero.ToPlaneUnits(100, true), 0);
    for (const MxPlaneProps& plane : {zero, MxPlaneProps()}) {
        int leftover = -1;
        EXPECT_EQ(plane.GetNumSymsInBytes(64, leftover), 0);
        EXPECT_EQ(leftover, 0);
    }
}
