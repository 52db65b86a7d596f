// Every kind of every kernel against its reference, for counts from 0 up past every block
// threshold and for whole 4K lines, with the caller's lines ending at (or starting after)
// an inaccessible page and at every start offset inside a 16-byte block.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "PxCnvKernelModels.h"

namespace {

using namespace PxCnvTest;

// AtEnd and AtStart put the line against an inaccessible page, so a stray read or write on that
// side faults. AtOffset gives unaligned starts and finds stray writes through canaries; it cannot
// notice a stray read.
enum class Place { AtEnd, AtStart, AtOffset };

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kCapacity = 1 << 16;
constexpr size_t kMargin = 64;  // canary bytes around a line placed at an offset

// Owns 24 guarded buffers that are reused from one check to the next. KindChecker places sources
// from buffer 0 and destinations from buffer 12, so a shape may have at most 12 lines on either
// side.
class Lines
{
public:
    Lines()
    {
        for (auto& b : m_Buffers)
            b = std::make_unique<GuardedBuffer>(kCapacity);
    }

    // One buffer per plane line, from buffer `first` on.
    LinePtrs Place(const std::vector<Plane>& planes, int first, ::Place where, int offset)
    {
        LinePtrs ptrs;
        int b = first;
        for (const Plane& p : planes) {
            ptrs.emplace_back();
            const size_t bytes = size_t(PlaneBytes(p));
            for (int l = 0; l < p.lines; ++l, ++b) {
                GuardedBuffer& buf = *m_Buffers[size_t(b)];
                // Inside the class the member function Place hides the enum, hence the leading
                // colons.
                uint8_t* line = where == ::Place::AtEnd ? buf.AtEnd(bytes)
                              : where == ::Place::AtStart ? buf.AtStart()
                                                          : buf.AtStart(kMargin + size_t(offset));
                // The fill must cover the margin before the line, the offset, the line and the
                // margin after it. At offset 15 the line starts at byte 79 and its checked margin
                // ends at 143 + bytes, just inside the 144 + bytes filled. The line's own contents
                // are written later.
                if (where == ::Place::AtOffset)
                    std::memset(buf.Data(), kCanary, kMargin * 2 + 16 + bytes);
                ptrs.back().push_back(line);
            }
        }
        return ptrs;
    }

    GuardedBuffer& Buffer(int i) { return *m_Buffers[size_t(i)]; }

private:
    std::unique_ptr<GuardedBuffer> m_Buffers[24];
};

// The bytes of a destination line before and after it that must keep their canaries.
std::string CheckCanaries(const GuardedBuffer& buf, const uint8_t* line, size_t bytes)
{
    // The scan starts at the far end of the margin, so the distance reported is that of the stray
    // byte furthest from the line.
    for (const uint8_t* p = buf.Data(); p < line; ++p)
        if (*p != kCanary)
            return "wrote " + std::to_string(line - p) + " bytes before its line";
    for (const uint8_t* p = line + bytes; p < line + bytes + kMargin; ++p)
        if (*p != kCanary)
            return "wrote past its line, at byte " + std::to_string(p - line);
    return {};
}

// Owns the lines that ptrs points into. Moving a Store keeps the pointers good because the inner
// vectors keep their heap blocks; a copy would still point into the original.
struct Store
{
    std::vector<std::vector<uint8_t>> bytes;
    LinePtrs ptrs;
};

Store MakeStore(const std::vector<Plane>& planes)
{
    Store s;
    for (const Plane& p : planes) {
        s.ptrs.emplace_back();
        for (int l = 0; l < p.lines; ++l) {
            // The 16 spare bytes also give a line of zero symbols a real address, so the copies
            // and models never get a null pointer from an empty vector.
            s.bytes.emplace_back(size_t(PlaneBytes(p)) + 16, uint8_t(0));
            s.ptrs.back().push_back(s.bytes.back().data());
        }
    }
    return s;
}

// A packer's first destination word holds the symbols of the previous call and zeros above.
void FillDst(const ConvCase& c, const Shape& s, const LinePtrs& dst, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (size_t p = 0; p < s.dst.size(); ++p)
        for (uint8_t* line : dst[p])
            Fill(line, size_t(PlaneBytes(s.dst[p])), rng);
    // For phase 2 the mask is (1 << 20) - 1, which keeps two earlier symbols and clears the rest.
    // A line without symbols is left out, as it may not have four bytes to read.
    if (c.id == PXCNV_PACK_V210 && s.phase > 0 && !s.dst.empty() && s.dst[0].syms > 0) {
        uint32_t w;
        std::memcpy(&w, dst[0][0], 4);
        w &= (1u << (10 * s.phase)) - 1;
        std::memcpy(dst[0][0], &w, 4);
    }
}

void CopyLines(const Shape& s, const LinePtrs& from, const LinePtrs& to)
{
    for (size_t p = 0; p < s.dst.size(); ++p)
        for (size_t l = 0; l < from[p].size(); ++l)
            std::memcpy(to[p][l], from[p][l], size_t(PlaneBytes(s.dst[p])));
}

class KindChecker
{
public:
    // Empty when the kind matches the reference and stayed inside its lines.
    std::string Check(const ConvCase& c, PxCnvImplType kind, int64_t n, int phase, Place where, int offset)
    {
        const Shape s = c.shape(n, phase);
        const PxCnvKernel kernel = PxCnvGetConversion(c.id).GetKernel(kind);
        // The seed depends on the arguments alone, so a failing case repeats exactly and the kinds
        // are given the same source data.
        std::mt19937 rng(uint32_t(n * 131 + phase * 7 + offset));

        const LinePtrs src = m_Lines.Place(s.src, 0, where, offset);
        for (size_t p = 0; p < s.src.size(); ++p)
            for (uint8_t* line : src[p])
                Fill(line, size_t(PlaneBytes(s.src[p])), rng);

        // The reference twice, over different destination contents: a symbol it leaves
        // alone differs between the two, and is not compared.
        // Run B starts from the complement of everything run A starts from.
        Store refA = MakeStore(s.dst), refB = MakeStore(s.dst);
        FillDst(c, s, refA.ptrs, 1);
        // The copy has to be taken before the model runs, since the model overwrites refA. The
        // kernel later starts from this copy, and so from the same contents as run A.
        Store start = MakeStore(s.dst);
        CopyLines(s, refA.ptrs, start.ptrs);
        std::mt19937 modelRng(uint32_t(n + 17));
        const int32_t want = c.model(MakeArgs(s, src, refA.ptrs), s, kind, modelRng);
        // The flag is global. It must be false again before the next Check fills its sources, or
        // those would be complemented too.
        g_ComplementFill = true;
        FillDst(c, s, refB.ptrs, 1);
        // Reseeding gives both runs the same random draws, so a difference between A and B comes
        // from the destination contents and not from the model.
        modelRng.seed(uint32_t(n + 17));
        c.model(MakeArgs(s, src, refB.ptrs), s, kind, modelRng);
        g_ComplementFill = false;

        const LinePtrs dst = m_Lines.Place(s.dst, 12, where, offset);
        CopyLines(s, start.ptrs, dst);
        m_Args = MakeArgs(s, src, dst);
        const int32_t got = kernel(&m_Args);

        std::ostringstream err;
        if (got != want)
            err << "returned " << got << ", the reference " << want << "; ";
        int b = 12;
        for (size_t p = 0; p < s.dst.size(); ++p) {
            const Plane& plane = s.dst[p];
            for (size_t l = 0; l < dst[p].size(); ++l, ++b) {
                if (where == Place::AtOffset) {
                    const std::string canary = CheckCanaries(m_Lines.Buffer(b), dst[p][l], size_t(PlaneBytes(plane)));
                    if (!canary.empty())
                        err << "plane " << p << " line " << l << ": " << canary << "; ";
                }
                // Whole bytes are compared here, padding bits included. Bytes the reference leaves
                // alone need no exception, because the kernel started from the contents of run A.
                if (c.sameBytes) {
                    if (std::memcmp(dst[p][l], refA.ptrs[p][l], size_t(PlaneBytes(plane))) != 0)
                        err << "plane " << p << " line " << l << ": bytes differ; ";
                    continue;
                }
                // If the reference leaves a 10-bit symbol alone, run A may hold 0x155 and run B
                // then holds 0x2AA; they differ and the symbol is skipped. Where both agree, the
                // reference wrote it and the kernel must match. The first mismatch ends the check
                // to keep the message short.
                for (int64_t k = 0; k < plane.syms; ++k) {
                    const uint32_t a = GetSym(refA.ptrs[p][l], plane.bits, k);
                    if (a != GetSym(refB.ptrs[p][l], plane.bits, k))
                        continue;
                    ++m_Compared;
                    const uint32_t v = GetSym(dst[p][l], plane.bits, k);
                    if (v != a) {
                        err << "plane " << p << " line " << l << " symbol " << k << ": " << v << ", the reference " << a;
                        return err.str();
                    }
                }
            }
        }
        return err.str();
    }

    // Counts symbols really compared, over the checker's whole life, so that a test in which each
    // symbol was skipped cannot pass.
    int64_t m_Compared = 0;

private:
    Lines m_Lines;
    PxCnvKernelArgs m_Args;
};

const int64_t kWholeLines[] = {1920, 3840, 7680, 15360};
// Used for page starts and for the 15 offsets, 16 checks per count, which is why the list is
// short. Counts that do not fit a case's multiple are dropped: with a multiple of 6 only 12, 24,
// 36 and 48 remain. A new multiple needs entries here that it divides.
const int64_t kEdgeCounts[] = {1, 7, 8, 9, 12, 13, 16, 20, 21, 22, 24, 28, 29, 32, 36, 37, 38, 48, 53, 64, 68, 69, 70, 100};

class PxCnvKindTest : public ::testing::TestWithParam<PxCnvImplType>
{
};

TEST_P(PxCnvKindTest, EveryKernelEqualsItsReferenceInsideItsLines)
{
    const PxCnvImplType kind = GetParam();
    std::string why;
    if (!HostRuns(kind, why))
        GTEST_SKIP() << why;
    KindChecker checker;
    int checked = 0;
    for (const ConvCase& c : AllCases()) {
        // A conversion need not have a kernel of each kind; the count of checked cases below makes
        // sure that at least one had.
        if (PxCnvGetConversion(c.id).GetKernel(kind) == nullptr)
            continue;
        if (kind == PXCNV_REF && !c.colour)
            continue;  // REF is the reference; the colour kinds each have their own formula
        SCOPED_TRACE(ConvName(c.id));
        ++checked;
        for (int phase : c.phases) {
            std::vector<int64_t> counts;
            for (int64_t n = 0; n <= 300; ++n)
                counts.push_back(n);
            counts.insert(counts.end(), std::begin(kWholeLines), std::end(kWholeLines));
            for (int64_t n : counts) {
                if (n % c.multiple != 0)
                    continue;
                const std::string err = checker.Check(c, kind, n, phase, Place::AtEnd, 0);
                ASSERT_TRUE(err.empty()) << "n " << n << " phase " << phase << ": " << err;
            }
            for (int64_t n : kEdgeCounts) {
                if (n % c.multiple != 0)
                    continue;
                std::string err = checker.Check(c, kind, n, phase, Place::AtStart, 0);
                ASSERT_TRUE(err.empty()) << "n " << n << " at a page start: " << err;
                // Offset 0 is missing because the page start just checked is already aligned.
                for (int offset = 1; offset < 16; ++offset) {
                    err = checker.Check(c, kind, n, phase, Place::AtOffset, offset);
                    ASSERT_TRUE(err.empty()) << "n " << n << " offset " << offset << ": " << err;
                }
            }
        }
    }
    EXPECT_GT(checked, 0);
    EXPECT_GT(checker.m_Compared, 0) << "the references wrote nothing to compare";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PxCnvKindTest,
                         ::testing::Values(PXCNV_AVX2, PXCNV_SSE41, PXCNV_SSSE3, PXCNV_OPT_C, PXCNV_REF),
                         [](const ::testing::TestParamInfo<PxCnvImplType>& info) {
                             std::string name = KindName(info.param);
                             // GoogleTest accepts only letters, digits and underscores in
                             // parameter names, so the dot of a name such as SSE4.1 has to go.
                             std::erase(name, '.');
                             return name;
                         });

} // namespace
