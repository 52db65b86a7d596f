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
