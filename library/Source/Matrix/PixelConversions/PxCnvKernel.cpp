/*
 * Fills the colour-matrix fields of a kernel's argument record, names the implementation kinds and
 * creates symbol cursors. Each matrix is kept twice, as doubles and as 16-bit fixed-point values
 * with the video range change folded in. A new record starts with BT.2020, and a later
 * InitColorMatrix call replaces just those fields.
 */
#include "Matrix/PixelConversions/PxCnvKernel.h"

namespace Kvapi::PixelConversions {

namespace {

// The coefficients are single-precision constants widened to double: the fixed-point
// tables are computed from those widened values.
struct ColorTables
{
    float forward[9];  // rows Y, Cb, Cr; columns R, G, B
    float inverse[4];  // Cr->R, Cb->G, Cr->G, Cb->B
};

// Entry i serves colorimetry i + 1, so the order must follow the enum. Luma rows add up to 1 and
// chroma rows to about 0, which keeps greys neutral.
constexpr ColorTables kColorTables[3] = {
    {{0.299f, 0.587f, 0.114f, -0.169f, -0.331f, 0.5f, 0.5f, -0.419f, -0.081f},
     {1.403f, -0.344f, -0.714f, 1.773f}},
    {{0.2126f, 0.7152f, 0.0722f, -0.11719f, -0.39423f, 0.51142f, 0.51142f, -0.46452f, -0.04689f},
     {1.5701f, -0.187f, -0.4664f, 1.8556f}},
    {{0.2627f, 0.678f, 0.0593f, -0.13963f, -0.36037f, 0.5f, 0.5f, -0.45979f, -0.04021f},
     {1.4746f, -0.1645f, -0.5714f, 1.8814f}},
};

// Video range: luma spans 876 steps, chroma 896; full-range RGB white is 1020.
constexpr double kLumaRange = 876.0;
constexpr double kChromaRange = 896.0;
constexpr double kRgbWhite = 1020.0;
constexpr double kFix = 8192.0;  // 13 fraction bits
constexpr double kBlackOffset = -0.0730593607305936;  // -16/219

int16_t Trunc16(double v)
{
    return int16_t(static_cast<int>(v));  // truncation toward zero
}

} // namespace

// The matrix arrays have no default initialisers, so they would be indeterminate without this
// call.
PxCnvKernelArgs::PxCnvKernelArgs()
{
    InitColorMatrix(*this, PXCNV_BT2020);
}

std::wstring PxCnvImplTypeToString(int32_t type)
{
    // Indexed by the enum value: a new or moved kind must change both lists together.
    static const wchar_t* const kNames[] = {L"AVX2", L"EXPERIMENTAL", L"OPT_C", L"REF",
                                            L"SSSE3", L"SSE4.1", L"UNDEFINED"};
    if (type < 0 || type >= int32_t(std::size(kNames)))
        return L"???";
    return kNames[type];
}

void InitColorMatrix(PxCnvKernelArgs& args, int colorimetry)
{
    if (colorimetry < PXCNV_BT601 || colorimetry > PXCNV_BT2020)
        return;
    const ColorTables& t = kColorTables[colorimetry - 1];

    double inv[4];
    for (int i = 0; i < 4; ++i)
        inv[i] = double(t.inverse[i]);
    const double gain = 255.0 * 32768.0 / kChromaRange;  // 8192 * 1020 / 896
    const double a = inv[0], b = inv[1], c = inv[2], d = inv[3];
    for (int i = 0; i < 4; ++i)
        args.m_YccToRgb[i] = inv[i];
    args.m_YccToRgbFix[0] = 9539;  // 8192 * 255 / 219, rounded
    // With BT.2020, 1.4746 * 9325.71 + 0.5 truncates to 13752. Negative gains also truncate toward
    // zero: about -1534.08 becomes -1533, so another rounding method would change the tables.
    args.m_YccToRgbFix[1] = Trunc16(a * gain + 0.5);
    // Offsets are scaled by 2040, twice RGB white, so 1.0 is half a 10-bit step. For BT.2020 red
    // this gives -1867.
    args.m_YccToRgbFix[2] = Trunc16((kBlackOffset - a * 512.0 / kChromaRange) * 2040.0 + 1.0);
    args.m_YccToRgbFix[3] = Trunc16(b * gain + 0.5);
    args.m_YccToRgbFix[4] = Trunc16(c * gain + 0.5);
    args.m_YccToRgbFix[5] = Trunc16((kBlackOffset - (b + c) * 512.0 / kChromaRange) * 2040.0 + 1.0);
    args.m_YccToRgbFix[6] = Trunc16(d * gain + 0.5);
    args.m_YccToRgbFix[7] = Trunc16((kBlackOffset - d * 512.0 / kChromaRange) * 2040.0 + 1.0);

    for (int i = 0; i < 9; ++i) {
        const double coef = double(t.forward[i]);
        const double range = i < 3 ? kLumaRange : kChromaRange;
        args.m_RgbToYcc[i] = coef;
        // The BT.2020 red share of luma is 0.2627 * 8192 * 876 / 1020, about 1848.2, stored as
        // 1848.
        args.m_RgbToYccFix[i] = Trunc16(coef * kFix * range / kRgbWhite + 0.5);
    }
}

// The cursor's line pointer is null until Attach is called, so that must come before any Get or
// Set.
SymbolPtr* CreateSymbolPtr(int bits)
{
    if (bits == 10)
        return new SymbolPtr10();
    if (bits == 16)
        return new SymbolPtr16();
    return new SymbolPtr8();
}

} // namespace Kvapi::PixelConversions
