#include "Demod/FirFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Kvapi {
namespace {

std::vector<float> Window(const FirFilter& f)
{
    return {f.Window(), f.Window() + f.Taps()};
}

TEST(FirFilterTest, WindowMovesBackEveryNMinusOnePushes)
{
    const float taps[4] = {1, 1, 1, 1};
    FirFilter f(4, taps);
    ASSERT_EQ(f.DelayLine().size(), 8u);
    f.Push(1);
    f.Push(2);
    EXPECT_EQ(f.Window() - f.DelayLine().data(), 2);
    f.Push(3);  // the window reached the last slot: copied to the start
    EXPECT_EQ(f.Window(), f.DelayLine().data());
    EXPECT_EQ(Window(f), (std::vector<float>{0, 1, 2, 3}));
    f.Push(4);
    f.Push(5);
    EXPECT_EQ(f.Window() - f.DelayLine().data(), 2);
    EXPECT_EQ(Window(f), (std::vector<float>{2, 3, 4, 5}));
    f.Push(6);
    EXPECT_EQ(f.Window(), f.DelayLine().data());
    EXPECT_EQ(Window(f), (std::vector<float>{3, 4, 5, 6}));
}

TEST(FirFilterTest, OutputIsTheConvolutionOverManyPushes)
{
    // Coefficient k weighs the k-th oldest sample; reference in double over the full history.
    const std::vector<float> taps = {0.5f, -0.25f, 0.125f, 2.0f, -1.0f, 0.75f, 0.3f};
    const int n = int(taps.size());
    FirFilter f(n, taps.data());
    std::vector<double> history(size_t(n), 0.0);
    for (int t = 0; t < 200; ++t) {
        const float x = float(std::sin(0.37 * t) + 0.1 * t);
        f.Push(x);
        history.push_back(x);
        double want = 0;
        for (int k = 0; k < n; ++k)
            want += taps[size_t(k)] * history[history.size() - size_t(n) + size_t(k)];
        ASSERT_NEAR(f.Output(), want, 1e-4 * (1 + std::fabs(want))) << "push " << t;
    }
}

TEST(FirFilterTest, SetLengthKeepsValuesAppendsZerosAndRewindsWindow)
{
    const float taps[6] = {1, 2, 3, 4, 5, 6};
    FirFilter f(2, taps);
    f.Push(7);  // line: 0 0 7 0, window at 1
    f.Push(8);  // window at 2 reaches the last slot: copied, line 7 8 7 8 ... window at 0
    const std::vector<float> before = f.DelayLine();
    f.SetLength(3, taps);
    ASSERT_EQ(f.DelayLine().size(), 6u);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(f.DelayLine()[i], before[i]);
    EXPECT_EQ(f.DelayLine()[4], 0.0f);
    EXPECT_EQ(f.DelayLine()[5], 0.0f);
    EXPECT_EQ(f.Window(), f.DelayLine().data());
    EXPECT_EQ(f.Taps(), 3);
    EXPECT_EQ(f.Coefficients(), taps);
}

TEST(FirFilterTest, ClearZeroesOnlyTheWindow)
{
    const float taps[4] = {1, 1, 1, 1};
    FirFilter f(4, taps);
    for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f})
        f.Push(x);  // line 0 1 2 3 4 5 3 0, window (2, 3, 4, 5) at 2
    std::vector<float> want = f.DelayLine();
    for (int i = 2; i < 6; ++i)
        want[size_t(i)] = 0.0f;
    f.Clear();
    EXPECT_EQ(f.DelayLine(), want);
    EXPECT_EQ(f.Output(), 0.0f);
    f.Push(6);
    EXPECT_EQ(Window(f), (std::vector<float>{0, 0, 0, 6}));
}

TEST(FirFilterTest, SetCoefficientsFiltersWithItsOwnCopy)
{
    std::vector<float> taps = {0.25f, -0.5f, 1.0f};
    FirFilter f(2, nullptr);
    f.SetCoefficients(3, taps.data());
    ASSERT_NE(f.Coefficients(), taps.data());
    taps.assign(3, 100.0f);  // the caller's array may change or go away
    const float xs[5] = {1, 2, 3, -4, 5};
    double line[8] = {0, 0, 0};
    for (int t = 0; t < 5; ++t) {
        f.Push(xs[t]);
        line[t + 3] = xs[t];
        const double want = 0.25 * line[t + 1] - 0.5 * line[t + 2] + 1.0 * line[t + 3];
        EXPECT_DOUBLE_EQ(f.Output(), want) << "push " << t;
    }
    // Again from the store itself: the values survive the resize.
    f.SetCoefficients(3, f.Coefficients());
    EXPECT_EQ((std::vector<float>(f.Coefficients(), f.Coefficients() + 3)),
              (std::vector<float>{0.25f, -0.5f, 1.0f}));
}

TEST(FirFilterTest, NoTapsTouchesNoDelayLine)
{
    for (FirFilter f : {FirFilter(0, nullptr), FirFilter(-3, nullptr)}) {
        f.Push(1.0f);
        f.Clear();
        EXPECT_EQ(f.Output(), 0.0f);
        EXPECT_TRUE(f.DelayLine().empty());
    }
    // Shrunk to nothing after use: the old window pointer must not be written.
    const float taps[3] = {1, 1, 1};
    FirFilter g(3, taps);
    g.Push(2.0f);
    g.SetLength(0, taps);
    g.Push(3.0f);
    EXPECT_EQ(g.Output(), 0.0f);
    // One tap: the line of two values still moves back correctly.
    FirFilter one(1, taps);
    for (float x : {4.0f, 5.0f, 6.0f}) {
        one.Push(x);
        EXPECT_EQ(one.Output(), x);
    }
}

TEST(FirFilterTest, DotProductOfNothingIsZero)
{
    const float a[1] = {3};
    EXPECT_EQ(FirDotProduct(a, 0, a), 0.0f);
    // Accumulated beyond float precision: the small terms survive the large one.
    std::vector<float> s(1001, 1.0f), c(1001, 1e-8f);
    c[0] = 1.0f;
    EXPECT_NEAR(FirDotProduct(s.data(), 1001, c.data()), 1.0 + 1000e-8, 1e-7);
}

} // namespace
} // namespace Kvapi
