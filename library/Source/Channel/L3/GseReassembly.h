// GSE packets cut back out of the data fields of consecutive baseband frames. Packets that
// continue into the next frame are joined; fragmented PDUs are not: every GSE packet,
// header included, goes to the callback as it completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kvapi {

class GseReassembler {
public:
    /// Called once per complete packet; the vector is valid during the call only.
    using Callback = void (*)(void* context, const std::vector<uint8_t>& packet);

    GseReassembler();

    /// Back to resynchronisation: the next packet is taken at the next known start.
    void Reset();

    /// L3 frame from its sync byte; other sync bytes or fewer than 15 bytes are ignored.
    void FeedL3Frame(const uint8_t* l3, size_t length, Callback cb, void* context);
    /// The same behind an 8-byte time prefix.
    void FeedL3Record(const uint8_t* record, size_t length, Callback cb, void* context);
    /// Baseband frame from its BBHEADER.
    void FeedBbFrame(const uint8_t* bbframe, size_t length, Callback cb, void* context);
    /// A plain byte stream; with `skipFirst` the first byte is dropped and a packet starts
    /// at the next one, without it no start is known.
    void FeedBytes(const uint8_t* bytes, size_t length, bool skipFirst, Callback cb, void* context);

    // Header fields of a GSE packet (-1 or empty where the packet lacks them).
    static int GetS(const uint8_t* p, size_t n) { return n < 1 ? -1 : p[0] >> 7; }
    static int GetE(const uint8_t* p, size_t n) { return n < 1 ? -1 : (p[0] >> 6) & 1; }
    static int GetLabelType(const uint8_t* p, size_t n) { return n < 1 ? -1 : (p[0] >> 4) & 3; }
    static int GetGseLength(const uint8_t* p, size_t n) { return n < 2 ? -1 : ((p[0] & 0x0F) << 8) | p[1]; }
    static int GetFragmentId(const uint8_t* p, size_t n);
    static int GetTotalLength(const uint8_t* p, size_t n);
    static int GetProtocolType(const uint8_t* p, size_t n);
    /// Start of the label and its length (0 when there is none).
    static const uint8_t* GetLabel(const uint8_t* p, size_t n, size_t* labelLength);
    static int GetHeaderLength(const uint8_t* p, size_t n);
    static bool IsHeaderComplete(const uint8_t* p, size_t n);

private:
    enum State { kResync, kBoundary, kFixedHeader, kPadding, kPacket };

    void FeedDataField(const uint8_t* bbheader, size_t available, Callback cb, void* context);
    void Run(const uint8_t* bytes, size_t n, bool startKnown, size_t start, Callback cb, void* context);

    std::vector<uint8_t> m_shift;
    int m_carried = 0;
    uint8_t m_carry = 0;
    State m_state = kResync;
    size_t m_remaining = 0;
    std::vector<uint8_t> m_packet;
};

} // namespace Kvapi
