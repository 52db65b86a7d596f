// Windows and FIR filter design. Frequencies are in cycles per sample of the filter
// being designed (0 .. 0.5); taps are single precision.
#pragma once

/// w[i] = 0.54 - 0.46 cos(2 pi i / (n - 1)); n >= 2.
void hamming_window(float* w, int n);
/// Kaiser window of length n with shape beta; the centre tap of odd n is exactly 1.
void kaiser_window(float* w, int n, float beta);
/// Shape for a stop-band attenuation of a_db decibels.
float kaiser_beta(float a_db);
/// Filter order times the transition width (cycles per sample) for a_db decibels.
float kaiser_order(float a_db);
/// Kaiser-windowed sinc low-pass with unit gain at DC.
void fir_design_sinc(float* taps, int n, float fc, float beta);
/// Windowed frequency sampling of magnitude[0 .. x/2] on an x-point grid; 0, or -1
/// when memory runs out.
int fir_design_freq(float* taps, int n, float beta, const float* magnitude, int x);
/// Root-raised-cosine low-pass of roll-off alpha, unit gain at DC; 0 or -1.
int fir_design_rrc(float* taps, int n, float fc, float alpha, float beta);
/// Divides every tap by the sum of all taps.
void fir_normalize(float* taps, int n);

enum { FIR_TYPE_RRC = 1, FIR_TYPE_SINC = 2 };

/// Prototype of m taps per phase for l phases (sigmd_malloc), each phase with DC gain
/// gain; null for an unknown type, a size that is not positive, or no memory.
float* fir_design(int type, int m, int l, float cutoff, float rolloff, float beta, float gain);
