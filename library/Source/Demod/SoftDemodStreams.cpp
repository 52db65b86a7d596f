// Output of the library demodulator. No output stream can be opened yet, so every
// block is dropped.
#include "Demod/SoftDemodulation.h"

namespace Kvapi {

void SoftDemodulation::OnStreamData(void*, int, const uint8_t*, int, int, const time_stamp*) {}
void SoftDemodulation::OnStreamRate(void*, int, double) {}
void SoftDemodulation::OnPlotData(void*, int, const plot_record*) {}
void SoftDemodulation::OnFicData(void*, const uint8_t*, int, int) {}

} // namespace Kvapi
