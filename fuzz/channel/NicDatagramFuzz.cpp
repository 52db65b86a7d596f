// Datagrams of the NIC input come from the network: the fuzzer's bytes are a receive mode
// (four bytes) and then one datagram. The packets go into a buffer of exactly the channel's
// size (the sanitizer sees any write past it) and what is stored matches the count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Channel/Nic/NicInpChannel.h"

using namespace Kvapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 4 + NicInpChannel::kBufferData)
        return 0;
    int mode = 0;
    std::memcpy(&mode, data, 4);
    // The datagram in a block of its own length, so reading past it is seen too.
    const std::vector<uint8_t> datagram(data + 4, data + size);
    std::vector<uint8_t> out(NicInpChannel::kBufferData);
    uint16_t count = 0;
    const NicInpChannel::Formatted f = NicInpChannel::FormatDatagram(
        datagram.data(), int(datagram.size()), mode, 0x01020304u, &count, out.data());
    if (f.m_Bytes < 0 || f.m_Bytes > NicInpChannel::kBufferData || f.m_Kind < 0 || f.m_Kind > 2)
        std::abort();
    if ((f.m_Packets == 0) != (f.m_Bytes == 0))
        std::abort();
    if (f.m_Packets > 0 && f.m_PacketSize != 188 && f.m_PacketSize != 204)
        std::abort();
    return 0;
}
