/*
 * Holds the arithmetic of a tracking loop: rotating a sample by the mixer phase, deciding a bit
 * against a moving phase reference, and turning a correlation magnitude into dB. Only the phase
 * reference changes state here; each decision leaves the windows that the next one is judged by.
 */
#include "Demod/CidTracking.h"

#include <cmath>

namespace Kvapi {

namespace {

constexpr double kCidRadToDeg = 57.29577951308232;

struct CidLevelPoint
{
    double m_Magnitude;
    double m_Db;
};

// Magnitudes must fall from entry to entry, since CidLevelOf takes neighbours as upper and lower
// bound.
constexpr CidLevelPoint kCidLevelTable[18] = {
    {270, 0},   {195, -3},  {140, -6},  {99, -9},   {70, -12},  {50, -15},  {44, -16},  {41, -17},  {36, -18},
    {32, -19},  {29, -20},  {28, -21},  {25, -22},  {21, -23},  {18, -24},  {17, -25},  {15, -26},  {14, -27},
};

} // namespace

// The factor s + jc equals j times exp(-j theta), so a growing phase shifts the signal down in
// frequency; at 90 degrees the sample passes unchanged.
std::complex<float> CidNco::Rotate(std::complex<float> x) const
{
    const double theta = m_Phase * m_Pi / 180.0;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    const double i = double(x.real());
    const double q = double(x.imag());
    // (i + jq)(s + jc)
    return {float(i * s - q * c), float(i * c + q * s)};
}

// Expects x as atan2 gives it, from -180 to 180. Near the ends the half-plane wraps: 120 gives 30
// to 180 and -180 to -150.
CidPhaseWindows CidWindowsAround(double x)
{
    if (x >= 90.0)
        return {x - 90.0, 180.0, -180.0, x - 270.0};
    if (x < -90.0)
        return {x + 270.0, 180.0, -180.0, x + 90.0};
    return {0.0, x + 90.0, x - 90.0, 0.0};
}

// A correlation more than 90 degrees off the reference is turned by half a circle. With the
// reference at 10 and a phase of 170, it becomes -10, the new reference; a middle phase of -20
// then gives 1, and 160 gives 0.
int CidPhaseReference::Decide(double& r, double& q, double middleR, double middleQ)
{
    double e = std::atan2(q, r) * kCidRadToDeg;
    if (m_NotSet) {
        m_Windows = CidWindowsAround(e);
        m_NotSet = false;
    }
    if (!m_Windows.Contains(e)) {
        r = -r;
        q = -q;
    }
    e = std::atan2(q, r) * kCidRadToDeg;
    m_Windows = CidWindowsAround(e);
    return m_Windows.Contains(std::atan2(middleQ, middleR) * kCidRadToDeg) ? 1 : 0;
}

double CidLevelOf(double average)
{
    const int n = int(sizeof(kCidLevelTable) / sizeof(kCidLevelTable[0]));
    if (average >= kCidLevelTable[0].m_Magnitude)
        return kCidLevelTable[0].m_Db;
    if (average <= kCidLevelTable[n - 1].m_Magnitude)
        return kCidLevelTable[n - 1].m_Db;
    for (int i = 0; i + 1 < n; ++i) {
        const CidLevelPoint hi = kCidLevelTable[i];
        const CidLevelPoint lo = kCidLevelTable[i + 1];
        if (average <= hi.m_Magnitude && average >= lo.m_Magnitude) {
            if (average == hi.m_Magnitude)
                return hi.m_Db;
            if (average == lo.m_Magnitude)
                return lo.m_Db;
            // An average of 60 lies between 70 (-12 dB) and 50 (-15 dB) and gives -13.5 dB.
            return lo.m_Db + (average - lo.m_Magnitude) * (hi.m_Db - lo.m_Db) / (hi.m_Magnitude - lo.m_Magnitude);
        }
    }
    // Reached only by NaN, for which every comparison above is false.
    return kCidLevelTable[n - 1].m_Db;
}

} // namespace Kvapi
