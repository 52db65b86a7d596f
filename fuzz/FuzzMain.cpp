// One executable for many fuzz targets: libFuzzer's main calls LLVMFuzzerInitialize first,
// which picks the target named by KV_FUZZ_TARGET or, without it, by the name the program was
// started as (each target's name in the build tree is a link to its executable).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define KV_FUZZ_TARGET(name) extern "C" int KvFuzzTarget_##name(const uint8_t* data, size_t size);
#include "KvFuzzTargets.inc"
#undef KV_FUZZ_TARGET

namespace {

using FuzzEntry = int (*)(const uint8_t*, size_t);

struct FuzzTargetEntry {
    const char* name;
    FuzzEntry entry;
};

#define KV_FUZZ_TARGET(name) {#name, &KvFuzzTarget_##name},
const FuzzTargetEntry kFuzzTargets[] = {
#include "KvFuzzTargets.inc"
};
#undef KV_FUZZ_TARGET

FuzzEntry g_fuzzEntry = nullptr;

FuzzEntry FindFuzzTarget(const char* name)
{
    for (const FuzzTargetEntry& t : kFuzzTargets) {
        if (std::strcmp(t.name, name) == 0)
            return t.entry;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const char* name = std::getenv("KV_FUZZ_TARGET");
    if (name == nullptr || *name == '\0') {
        name = *argc > 0 ? (*argv)[0] : "";
        if (const char* slash = std::strrchr(name, '/'))
            name = slash + 1;
    }
    g_fuzzEntry = FindFuzzTarget(name);
    if (g_fuzzEntry == nullptr) {
        std::fprintf(stderr, "unknown fuzz target \"%s\"; set KV_FUZZ_TARGET to one of:\n", name);
        for (const FuzzTargetEntry& t : kFuzzTargets)
            std::fprintf(stderr, "  %s\n", t.name);
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return g_fuzzEntry(data, size);
}
