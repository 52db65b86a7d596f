// Pieces of the carrier-ID tracking loop: the mixer, the phase reference that tells a
// data bit from the carrier phase, and the level table.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

namespace Kvapi {

/// Phase in degrees; mixing multiplies by (sin theta + j cos theta).
class CidNco
{
public:
    explicit CidNco(double rate = 1792000.0) { SetRate(rate); }
    void SetRate(double rate) { m_DegPerHzSample = 360.0 / rate; }
    /// f exactly 0 passes the sample and keeps the phase.
    std::complex<float> Mix(std::complex<float> x, double f)
    {
        if (f == 0.0)
            return x;
        Advance(f);
        return Rotate(x);
    }
    void Advance(double f)
    {
        m_Phase = std::fmod(m_Phase + std::fmod(f * m_DegPerHzSample + 360.0, 360.0), 360.0);
    }
    std::complex<float> Rotate(std::complex<float> x) const;
    double Phase() const { return m_Phase; }
    void SetPhase(double phase) { m_Phase = phase; }

private:
    double m_Phase = 0.0;
    double m_Pi = 3.14159265359;
    double m_DegPerHzSample = 0.0;
};

/// Two open intervals in degrees, together the half-plane within 90 degrees of a reference.
struct CidPhaseWindows
{
    double m_Lo1, m_Hi1, m_Lo2, m_Hi2;
    bool Contains(double deg) const
    {
        return (deg > m_Lo1 && deg < m_Hi1) || (deg > m_Lo2 && deg < m_Hi2);
    }
};
CidPhaseWindows CidWindowsAround(double x);

class CidPhaseReference
{
public:
    /// The bit of a middle-period phase, the window correlation (r, q) aligned to the
    /// reference (negated when it lies outside) and the reference moved to it.
    int Decide(double& r, double& q, double middleR, double middleQ);
    void Reset() { m_NotSet = true; }
    bool NotSet() const { return m_NotSet; }
    const CidPhaseWindows& Windows() const { return m_Windows; }

private:
    bool m_NotSet = true;
    CidPhaseWindows m_Windows{0, 0, 0, 0};
};

/// Level in dB of an average correlation magnitude, linear between table points; the
/// ends are held beyond the table.
double CidLevelOf(double average);

} // namespace Kvapi
