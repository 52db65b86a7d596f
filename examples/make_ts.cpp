// Writes a transport stream to test a signal path with: PACKETS packets of PID 0x100, each
// with its continuity counter and a known payload (the packet's number, big-endian, then
// bytes that follow from it), so that a receiver's output can be compared with it byte
// for byte.
//   make_ts OUT.ts PACKETS
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_ts OUT.ts PACKETS\n");
        return 2;
    }
    const long packets = std::strtol(argv[2], nullptr, 10);
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || packets <= 0) {
        std::fprintf(stderr, "make_ts: cannot write %s packets to %s\n", argv[2], argv[1]);
        return 1;
    }
    std::vector<uint8_t> p(188);
    for (long n = 0; n < packets; ++n) {
        const auto k = uint32_t(n);
        p[0] = 0x47;
        p[1] = 0x01;  // PID 0x100
        p[2] = 0x00;
        p[3] = uint8_t(0x10 | (k & 0x0F));  // payload only, continuity counter
        for (int i = 0; i < 4; ++i)
            p[4 + size_t(i)] = uint8_t(k >> (24 - 8 * i));
        for (size_t i = 8; i < p.size(); ++i)
            p[i] = uint8_t(k * 7 + i);
        if (std::fwrite(p.data(), 1, p.size(), out) != p.size()) {
            std::fprintf(stderr, "make_ts: cannot write %s\n", argv[1]);
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
