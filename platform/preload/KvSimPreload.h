// What the files of the preloaded simulator share.
#pragma once

namespace KvSim {
class SimHost;
}

/// The host the preload answers for; null before it is built or without KVSIM_HOST.
const KvSim::SimHost* KvSimPreloadedHost();
/// An interface or neighbour request about a host adapter of a simulated IP port: true
/// with the result when it was answered (KvSimAdapters.cpp).
bool KvSimAdapterIoctl(unsigned long code, void* arg, int* result);
