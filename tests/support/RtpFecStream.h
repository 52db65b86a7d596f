// An RTP media stream with its column and row XOR FEC streams, built by the test itself:
// blocks of L x D media packets, each followed by its L column and D row FEC packets.
// Layout 0 carries a transport stream (types 33/96) with ST 2022-1 FEC headers, layout 1
// SDI payloads (types 98/99) with ST 2022-5 FEC headers.
#pragma once

#include <cstdint>
#include <vector>

namespace kvtest {

struct RtpPacket
{
    enum Kind { Media, Column, Row } m_kind = Media;
    uint16_t m_port = 0;
    std::vector<uint8_t> m_rtp;  ///< RTP header and payload, the UDP payload
};

class RtpFecStream
{
public:
    RtpFecStream(int layout, int l, int d, uint16_t firstSeq, int payloadBytes, uint16_t mediaPort = 5000)
        : m_layout(layout), m_l(l), m_d(d), m_seq(firstSeq), m_payloadBytes(payloadBytes), m_port(mediaPort)
    {
    }

    uint8_t MediaType() const { return m_layout == 1 ? 98 : 33; }
    uint8_t FecType() const { return m_layout == 1 ? 99 : 96; }

    /// The next block: its media packets, then its column and row FEC packets.
    std::vector<RtpPacket> Block()
    {
        std::vector<RtpPacket> out;
        std::vector<std::vector<uint8_t>> media;
        for (int i = 0; i < m_l * m_d; i++) {
            RtpPacket p{RtpPacket::Media, m_port, Rtp(MediaType(), m_seq, m_ts, m_layout == 1 && i == m_l * m_d - 1)};
            for (int k = 0; k < m_payloadBytes; k++)
                p.m_rtp.push_back(uint8_t(m_seq * 31 + k * 7 + (k >> 8)));
            if (m_layout == 1)
                p.m_rtp[12] = 0x08;  // payload header: F bit, no optional words
            else
                for (int k = 0; k < m_payloadBytes; k += 188)
                    p.m_rtp[12 + k] = 0x47;
            media.push_back(p.m_rtp);
            out.push_back(std::move(p));
            m_seq++;
            m_ts += 900;
        }
        const uint16_t base = uint16_t(m_seq - m_l * m_d);
        for (int c = 0; c < m_l; c++) {
            std::vector<const std::vector<uint8_t>*> prot;
            for (int r = 0; r < m_d; r++)
                prot.push_back(&media[size_t(r * m_l + c)]);
            out.push_back({RtpPacket::Column, uint16_t(m_port + 2),
                           Fec(uint16_t(base + c), uint16_t(m_l), uint16_t(m_d), false, prot)});
        }
        for (int r = 0; r < m_d; r++) {
            std::vector<const std::vector<uint8_t>*> prot;
            for (int c = 0; c < m_l; c++)
                prot.push_back(&media[size_t(r * m_l + c)]);
            out.push_back({RtpPacket::Row, uint16_t(m_port + 4),
                           Fec(uint16_t(base + r * m_l), 1, uint16_t(m_l), true, prot)});
        }
        return out;
    }

    static uint16_t Seq(const std::vector<uint8_t>& rtp) { return uint16_t(rtp[2] << 8 | rtp[3]); }

private:
    static std::vector<uint8_t> Rtp(uint8_t type, uint16_t seq, uint32_t ts, bool marker)
    {
        return {0x80, uint8_t(type | (marker ? 0x80 : 0)), uint8_t(seq >> 8), uint8_t(seq),
                uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                0x12, 0x34, 0x56, 0x78};
    }

    std::vector<uint8_t> Fec(uint16_t snBase, uint16_t offset, uint16_t na, bool row,
                             const std::vector<const std::vector<uint8_t>*>& prot)
    {
        // The FEC packet is newer than every packet it protects.
        std::vector<uint8_t> p = Rtp(FecType(), m_fecSeq++, m_ts, false);
        uint8_t h[16] = {};
        uint8_t ptMarker = 0;
        uint32_t ts = 0;
        std::vector<uint8_t> parity(size_t(m_payloadBytes), 0);
        for (const auto* m : prot) {
            ptMarker ^= (*m)[1];
            ts ^= uint32_t((*m)[4]) << 24 | uint32_t((*m)[5]) << 16 | uint32_t((*m)[6]) << 8 | (*m)[7];
            for (int k = 0; k < m_payloadBytes; k++)
                parity[size_t(k)] ^= (*m)[size_t(12 + k)];
        }
        const uint8_t tsb[4] = {uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts)};
        if (m_layout == 1) {
            h[1] = ptMarker;
            h[2] = uint8_t(snBase >> 8);
            h[3] = uint8_t(snBase);
            std::copy(tsb, tsb + 4, h + 4);
            h[12] = uint8_t(offset >> 2);
            h[13] = uint8_t(offset << 6);
            h[14] = uint8_t(na >> 2);
            h[15] = uint8_t(na << 6);
        } else {
            h[0] = uint8_t(snBase >> 8);
            h[1] = uint8_t(snBase);
            h[4] = ptMarker & 0x7F;
            std::copy(tsb, tsb + 4, h + 8);
            h[12] = row ? 0x40 : 0x00;
            h[13] = uint8_t(offset);
            h[14] = uint8_t(na);
        }
        p.insert(p.end(), h, h + 16);
        p.insert(p.end(), parity.begin(), parity.end());
        return p;
    }

    int m_layout;
    int m_l;
    int m_d;
    uint16_t m_seq;
    uint16_t m_fecSeq = 100;
    uint32_t m_ts = 0x10000;
    int m_payloadBytes;
    uint16_t m_port;
};

} // namespace kvtest
