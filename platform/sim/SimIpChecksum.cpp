/*
 * Completes the IPv4 header and UDP checksums of a frame in place. SimFillFrameChecksums finds the
 * IP header behind the Ethernet header and passes it to SimFillIpUdpChecksums, which sums the
 * pseudo-header and the datagram and stores the results big-endian. Frames too short or of another
 * type stay as they are.
 */
#include "sim/SimIpChecksum.h"

#include "Channel/Base/IpTxFormat.h"

namespace KvSim {

namespace {

void Store16Be(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint16_t Complement(uint32_t sum)
{
    const uint16_t c = uint16_t(~Kvapi::IpChecksumFold(sum));
    return c == 0 ? 0xFFFF : c;
}

} // namespace

void SimFillIpUdpChecksums(uint8_t* ip, bool ipv6, uint8_t* udp, const uint8_t* end)
{
    if (udp < ip + (ipv6 ? 40 : 20) || end - udp < 8)
        return;
    const size_t udpLength = size_t(udp[4] << 8 | udp[5]);
    if (udpLength < 8 || size_t(end - udp) < udpLength)
        return;
    uint32_t sum = 0;
    if (ipv6) {
        sum = Kvapi::IpChecksumAdd(sum, ip + 8, 32);
    } else {
        // A checksum field must count as zero in its own sum, so it is cleared first; the UDP
        // field below likewise.
        ip[10] = ip[11] = 0;
        Store16Be(ip + 10, Complement(Kvapi::IpChecksumAdd(0, ip, 20)));
        sum = Kvapi::IpChecksumAdd(sum, ip + 12, 8);
    }
    // Protocol 17 and the UDP length complete the pseudo-header.
    const uint8_t tail[4] = {0, 17, uint8_t(udpLength >> 8), uint8_t(udpLength)};
    sum = Kvapi::IpChecksumAdd(sum, tail, 4);
    udp[6] = udp[7] = 0;
    sum = Kvapi::IpChecksumAdd(sum, udp, udpLength);
    Store16Be(udp + 6, Complement(sum));
}

void SimFillFrameChecksums(uint8_t* frame, size_t bytes)
{
    size_t at = 12;
    if (bytes >= 18 && frame[12] == 0x81 && frame[13] == 0x00)
        at = 16;
    if (bytes < at + 2)
        return;
    const uint16_t type = uint16_t(frame[at] << 8 | frame[at + 1]);
    uint8_t* ip = frame + at + 2;
    const size_t room = bytes - at - 2;
    if (type == 0x0800 && room >= 28)
        SimFillIpUdpChecksums(ip, false, ip + 20, frame + bytes);
    else if (type == 0x86DD && room >= 48)
        SimFillIpUdpChecksums(ip, true, ip + 40, frame + bytes);
}

} // namespace KvSim
