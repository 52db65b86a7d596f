// Checks the descriptor a device object writes, byte for byte, and every field's offset in
// the build it is compiled for; exit status 0 when both match the published layout.
#include <cstdio>
#include <string>

#include "support/DescriptorGolden.h"

int main()
{
    const std::string problem = DescriptorGolden::Check();
    const unsigned size = unsigned(sizeof(Kvapi::DeviceDescriptor));
    if (!problem.empty()) {
        std::printf("descriptor layout (%u bytes): %s\n", size, problem.c_str());
        return 1;
    }
    std::printf("descriptor layout: %u bytes, %zu fields as published\n", size,
                DescriptorGolden::Fields().size());
    return 0;
}
