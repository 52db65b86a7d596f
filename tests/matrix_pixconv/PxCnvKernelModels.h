// The kernels' contract in test form: per conversion, the line shapes a count implies and
// the reference the kinds must equal (the REF kernel, the REF kernels of the two steps of
// a fused conversion, or the colour formula of the kind).
#pragma once

#include <functional>
#include <vector>

#include "PxCnvTestSupport.h"

namespace PxCnvTest {

struct Plane
{
    int bits;          ///< 8, 10, 16 or kV210
    int64_t syms;      ///< symbols the line holds
    int lines = 1;
    int64_t count = -1;  ///< what goes into m_NumSymbols when it differs from syms
    int64_t bytes = -1;  ///< line bytes when the symbols do not start at bit 0
};

struct Shape
{
    std::vector<Plane> src, dst;
    int phase = 0;
};

/// Line pointers per plane and line.
using LinePtrs = std::vector<std::vector<uint8_t*>>;

PxCnvKernelArgs MakeArgs(const Shape& s, const LinePtrs& src, const LinePtrs& dst);
int64_t PlaneBytes(const Plane& p);

struct ConvCase
{
    PxCnvId id;
    std::function<Shape(int64_t n, int phase)> shape;
    /// Runs the reference for the kind into the record's destination; returns its phase.
    std::function<int32_t(const PxCnvKernelArgs&, const Shape&, PxCnvImplType, std::mt19937&)> model;
    int64_t multiple = 1;            ///< only counts that are multiples are specified
    std::vector<int> phases{0};
    bool sameBytes = false;          ///< every kind writes the same bytes, not just symbols
    bool colour = false;
};

/// One case per registered conversion.
const std::vector<ConvCase>& AllCases();

// The colour formulas per kind, for one pixel or pixel pair.
struct Rgb
{
    int b, g, r;
};
Rgb YccToRgbRef(const PxCnvKernelArgs& a, int y, int cb, int cr);
Rgb YccToRgbOptC(int y, int cb, int cr);
Rgb YccToRgbSimd(const PxCnvKernelArgs& a, int y, int cb, int cr);
struct Ycc
{
    int cb, y0, cr, y1;
};
enum class RgbFormula { Ref, OptC, Simd };
Ycc RgbToYcc(const PxCnvKernelArgs& a, RgbFormula f, const int (&px)[6]);

} // namespace PxCnvTest
