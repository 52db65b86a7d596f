// 10-bit repacking kernels: scalar, SSE2 and AVX2. The vector kernels do the bulk of a run
// and return the groups they did; the caller finishes the rest with the scalar one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kvapi::AvFifo::St2110::Repack10Detail {

void HostToNetworkScalar(const uint8_t* in, uint8_t* out, size_t groups);
void NetworkToHostScalar(const uint8_t* in, uint8_t* out, size_t groups);

size_t HostToNetworkSse2(const uint8_t* in, uint8_t* out, size_t groups);
size_t NetworkToHostSse2(const uint8_t* in, uint8_t* out, size_t groups);
size_t HostToNetworkAvx2(const uint8_t* in, uint8_t* out, size_t groups);
size_t NetworkToHostAvx2(const uint8_t* in, uint8_t* out, size_t groups);

bool HasAvx2();

} // namespace Kvapi::AvFifo::St2110::Repack10Detail
