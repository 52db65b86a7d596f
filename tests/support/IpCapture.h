// Frames written to a pcap file and read back by outside dissectors (tshark, and scapy
// where tshark has none), plus a bit-level reference of the SDI repacking.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace IpCapture {

using Frame = std::vector<uint8_t>;

/// A temporary pcap file of Ethernet frames, removed with the object.
class PcapFile
{
public:
    explicit PcapFile(const std::vector<Frame>& frames) : PcapFile(frames, {}) {}
    /// With a send time per frame in nanoseconds (a nanosecond pcap); without, frame k at k s.
    PcapFile(const std::vector<Frame>& frames, const std::vector<uint64_t>& timesNs)
    {
        char name[] = "/tmp/kv-iptx-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        m_Path = name;
        std::ofstream out(m_Path, std::ios::binary);
        const uint32_t magic = timesNs.empty() ? 0xA1B2C3D4 : 0xA1B23C4D;
        const uint32_t header[6] = {magic, 0x00040002, 0, 0, 65535, 1};  // Ethernet
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        for (size_t k = 0; k < frames.size(); k++) {
            const Frame& f = frames[k];
            const uint64_t t = k < timesNs.size() ? timesNs[k] : uint64_t(k) * 1000000000u;
            const uint32_t sub = uint32_t(t % 1000000000u) / (timesNs.empty() ? 1000u : 1u);
            const uint32_t rec[4] = {uint32_t(t / 1000000000u), sub, uint32_t(f.size()), uint32_t(f.size())};
            out.write(reinterpret_cast<const char*>(rec), sizeof rec);
            out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
        }
    }
    ~PcapFile() { std::remove(m_Path.c_str()); }
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

inline bool HaveTool(const char* probe)
{
    return std::system((std::string(probe) + " >/dev/null 2>&1").c_str()) == 0;
}
inline bool HaveTshark() { return HaveTool("tshark -v"); }
inline bool HaveScapy() { return HaveTool("/usr/bin/python3 -c 'import scapy.all'"); }

/// Standard output of a command, with its exit status.
inline std::string Run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

/// One line per frame, the fields tab-separated (empty for an absent field).
inline std::vector<std::vector<std::string>> Tshark(const std::string& pcap,
                                                    const std::string& options,
                                                    const std::vector<std::string>& fields)
{
    std::string cmd = "tshark -n -r " + pcap +
                      " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE " + options +
                      " -T fields -E separator=/t -E occurrence=f";
    for (const auto& f : fields)
        cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(Run(cmd));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos
                                                                        : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        cols.resize(fields.size());
        rows.push_back(cols);
    }
    return rows;
}

/// Runs a python script (with scapy) over the pcap; its output, which should be "OK".
inline std::string Scapy(const std::string& pcap, const std::string& script)
{
    char name[] = "/tmp/kv-iptx-py-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    {
        std::ofstream out(name);
        out << script;
    }
    int status = 0;
    std::string out = Run(std::string("/usr/bin/python3 ") + name + " " + pcap + " 2>&1", &status);
    std::remove(name);
    return out;
}

/// The SDI repacking written bit by bit: four 10-bit samples, first in the low bits of
/// the five input bytes, become the same samples, first in the high bits.
inline std::vector<uint8_t> RepackReference(const std::vector<uint8_t>& in)
{
    const size_t groups = (in.size() + 4) / 5;
    std::vector<uint8_t> padded(in);
    padded.resize(groups * 5, 0);
    std::vector<uint8_t> out(groups * 5, 0);
    for (size_t g = 0; g < groups; ++g)
        for (int s = 0; s < 4; ++s)
            for (int b = 0; b < 10; ++b) {
                const size_t inBit = g * 40 + size_t(s) * 10 + size_t(b);  // LSB first
                const int bit = (padded[inBit / 8] >> (inBit % 8)) & 1;
                const size_t outBit = g * 40 + size_t(s) * 10 + size_t(9 - b);  // MSB first
                out[outBit / 8] |= uint8_t(bit << (7 - outBit % 8));
            }
    out.resize(in.size());
    return out;
}

} // namespace IpCapture
