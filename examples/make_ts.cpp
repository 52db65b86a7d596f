// Writes a transport stream to test a signal path with: PACKETS packets of PID 0x100, each
// with its continuity counter and a known payload (the packet's number, big-endian, then
// bytes that follow from it), so that a receiver's output can be compared with it byte
// for byte. With SHARE (percent) null packets go between them so that they make up that
// share of the stream: a TS at the rate of one layer of a wider multiplex (ISDB-T).
//   make_ts OUT.ts PACKETS [SHARE]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make_ts OUT.ts PACKETS [SHARE]\n");
        return 2;
    }
    const long packets = std::strtol(argv[2], nullptr, 10);
    const long share = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 100;
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || packets <= 0 || share <= 0 || share > 100) {
        std::fprintf(stderr, "make_ts: cannot write %s packets to %s\n", argv[2], argv[1]);
        return 1;
    }
    std::vector<uint8_t> p(188), null(188, 0xFF);
    null[0] = 0x47, null[1] = 0x1F, null[2] = 0xFF, null[3] = 0x10;
    long written = 0;
    for (long n = 0; n < packets; ++n) {
        // Nulls until the payload's share of what was written is back down to SHARE.
        for (; n * 100 > share * written; ++written)
            if (std::fwrite(null.data(), 1, null.size(), out) != null.size())
                return 1;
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
        ++written;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
