/*
 * Turns blocks of demodulator output into what the caller's data callback receives.
 * MakeDemodDecoder picks the decoder from the stream-selection record, and Process then takes one
 * block at a time. Both DAB+ decoders push logical frames through DabSuperFrameSync, which gathers
 * five, corrects them and checks the header before anything is delivered. The GSE decoders store
 * the callback and timestamps first, because packets come back through a static function that gets
 * only a void pointer.
 */
#include "Demod/DemodDecoder.h"

#include <cstring>

#include "fec/rs.h"

namespace Kvapi {

const DabCrc DabCrc::kFire = {16, 0x782F, 0, 0, 0xFFFF};
const DabCrc DabCrc::kAccessUnit = {16, 0x1021, 0xFFFF, 0xFFFF, 0xFFFF};

uint32_t DabCrc::Compute(const uint8_t* data, int length) const
{
    uint32_t crc = m_Init;
    const uint32_t top = 1u << (m_Width - 1);
    for (int i = 0; i < length; ++i) {
        // Each byte enters at the top of the register, so the width must be at least 8.
        crc ^= uint32_t(data[i]) << (m_Width - 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & top) ? ((crc << 1) ^ m_Poly) & m_Mask : (crc << 1) & m_Mask;
    }
    return crc ^ m_FinalXor;
}

// A superframe is 120 x m_S bytes: at 64 kbit/s m_S is 8, a logical frame has 192 bytes, five make
// 960, and 880 of those are payload. The buffer size uses m_S, so m_S must stay declared before
// m_Buffer.
DabSuperFrameSync::DabSuperFrameSync(int bitRate, int front)
    : m_S(bitRate / 8 > 0 ? bitRate / 8 : 0)
    , m_Front(front)
    , m_Buffer(size_t(front + 120 * m_S + 7), 0)
    , m_Rs(rs_init(8, 245, 0x11D, 0, 1))
{
}

DabSuperFrameSync::~DabSuperFrameSync()
{
    if (m_Rs)
        rs_end(m_Rs);
}

DabSuperFrameSync::Step DabSuperFrameSync::Add(const uint8_t* data, int length)
{
    const int s = m_S;
    if (s <= 0 || m_Rs == nullptr || length <= 0 || length % 24 != 0 || length / 24 * 110 != 110 * s)
        return Step::Ignored;
    if (m_Fill + length > 5 * length)
        return Step::Ignored;
    uint8_t* sf = SuperFrame();
    std::memcpy(sf + m_Fill, data, size_t(length));
    m_Fill += length;
    if (m_Fill < 5 * length)
        return Step::Collecting;

    bool uncorrectable = false;
    uint8_t word[120];
    for (int j = 0; j < s; ++j) {
        // Code words are interleaved: with m_S = 8, word 0 takes bytes 0, 8, 16 up to 952, so a
        // burst of 8 damaged bytes costs each word only one.
        for (int i = 0; i < 120; ++i)
            word[i] = sf[j + i * s];
        const int r = rs_decode(m_Rs, nullptr, word, 120, 0, nullptr);
        if (r > 0)
            for (int i = 0; i < 110; ++i)
                sf[j + i * s] = word[i];
        if (j == s - 1)
            uncorrectable = r < 0;
    }
    const uint32_t fire = DabCrc::kFire.Compute(sf + 2, 9);
    // With an initial value of 0, an all-zero header computes to 0 and matches two zero bytes, so
    // a zero CRC is refused when the uncorrectable flag is set.
    if (fire != (uint32_t(sf[0]) << 8 | sf[1]) || (fire == 0 && uncorrectable)) {
        // Not a superframe start: drop the oldest logical frame and wait for the next.
        std::memmove(sf, sf + length, size_t(4 * length));
        // Four frames stay, so the next one completes five again and the search advances by one
        // logical frame.
        m_Fill -= length;
        return Step::Resync;
    }
    // The bytes themselves stay in place; the caller must use them before the next Add overwrites
    // them.
    m_Fill = 0;
    return uncorrectable ? Step::Uncorrectable : Step::Found;
}

void AacDecoder::Process(const uint8_t* data, int length, DataCb cb, void* opaque, const KvStreamSelPars* sel,
                         int64_t tsNum, int64_t tsDen)
{
    if (m_Sync.Add(data, length) != DabSuperFrameSync::Step::Found)
        return;
    uint8_t* sf = m_Sync.SuperFrame();
    const int payload = m_Sync.PayloadLength();
    const bool dac = (sf[2] & 0x40) != 0;
    const bool sbr = (sf[2] & 0x20) != 0;
    int count;
    int starts[7];
    // The first unit follows 3 fixed bytes and the 12-bit starts of the other units, rounded up to
    // whole bytes: 3 units need 24 bits, giving 6, and 6 units need 60 bits, giving 11.
    if (sbr) {
        count = dac ? 3 : 2;
        starts[0] = dac ? 6 : 5;
    } else {
        count = dac ? 6 : 4;
        starts[0] = dac ? 11 : 8;
    }
    for (int k = 1; k < count; ++k) {
        // Two starts share three bytes: hex 12 34 56 holds 0x123 and 0x456.
        const uint8_t* b = sf + 3 + (k - 1) / 2 * 3;
        starts[k] = (k - 1) % 2 == 0 ? (b[0] << 4 | b[1] >> 4) : ((b[1] & 0x0F) << 8 | b[2]);
    }
    starts[count] = payload;
    for (int k = 0; k < count; ++k) {
        const int start = starts[k];
        const int len = starts[k + 1] - start;
        // A unit that runs backwards or past the payload ends the superframe's delivery.
        if (len <= 2 || len >= payload || starts[k + 1] > payload)
            return;
        uint8_t* unit = sf + start;
        const uint32_t crc = DabCrc::kAccessUnit.Compute(unit, len - 2);
        if (crc != (uint32_t(unit[len - 2]) << 8 | unit[len - 1]))
            continue;
        // The 7 header bytes are added and the 2 CRC bytes left out, hence len + 5.
        const int f = len + 5;
        // The header is written over the bytes before the unit: the spare front bytes and
        // superframe header for the first unit, the tail of the previous one after that. So all
        // starts are read beforehand, and the callback must finish with its data before it
        // returns.
        uint8_t* h = unit - 7;
        h[0] = 0xFF;
        h[1] = 0xF1;
        h[2] = 0x4C;
        // The 13-bit frame length spans three bytes: for f = 300 they become 0x80, 0x25 and 0x9F.
        h[3] = uint8_t(0x80 | (f >> 11));
        h[4] = uint8_t(f >> 3);
        h[5] = uint8_t((f << 5) | 0x1F);
        h[6] = 0xFC;
        cb(opaque, sel, h, f, tsNum, tsDen);
    }
}

void SuperFrameDecoder::Process(const uint8_t* data, int length, DataCb cb, void* opaque,
                                const KvStreamSelPars* sel, int64_t tsNum, int64_t tsDen)
{
    m_Counters.m_LogicalFrames++;
    // Five logical frames make one superframe, so comparing this with m_Found shows how many were
    // missed.
    m_Counters.m_Expected += 0.2;
    switch (m_Sync.Add(data, length)) {
    case DabSuperFrameSync::Step::Resync:
        m_Counters.m_Resyncs++;
        return;
    case DabSuperFrameSync::Step::Uncorrectable:
        m_Counters.m_Found++;
        m_Counters.m_Uncorrectable++;
        return;
    case DabSuperFrameSync::Step::Found:
        m_Counters.m_Found++;
        cb(opaque, sel, m_Sync.SuperFrame(), m_Sync.PayloadLength(), tsNum, tsDen);
        return;
    default:
        return;
    }
}

void GseDecoderBase::Store(DataCb cb, void* opaque, const KvStreamSelPars* sel, int64_t tsNum, int64_t tsDen)
{
    m_Cb = cb;
    m_Opaque = opaque;
    // Copied, so the pointer OnGsePacket hands out does not depend on the caller's record.
    m_Sel = *sel;
    m_TsNum = tsNum;
    m_TsDen = tsDen;
}

void GseDecoderBase::OnGsePacket(void* self, const std::vector<uint8_t>& packet)
{
    auto* d = static_cast<GseDecoderBase*>(self);
    if (d->m_Cb && !packet.empty())
        d->m_Cb(d->m_Opaque, &d->m_Sel, packet.data(), int(packet.size()), d->m_TsNum, d->m_TsDen);
}

void GseFromL3Decoder::Process(const uint8_t* data, int length, DataCb cb, void* opaque,
                               const KvStreamSelPars* sel, int64_t tsNum, int64_t tsDen)
{
    if (length <= 0)
        return;
    Store(cb, opaque, sel, tsNum, tsDen);
    // The cast to the base matters: OnGsePacket turns the void pointer back into exactly that
    // type.
    m_Gse.FeedL3Frame(data, size_t(length), &GseDecoderBase::OnGsePacket, static_cast<GseDecoderBase*>(this));
}

void GseFromBbDecoder::Process(const uint8_t* data, int length, DataCb cb, void* opaque,
                               const KvStreamSelPars* sel, int64_t tsNum, int64_t tsDen)
{
    if (length <= 0)
        return;
    Store(cb, opaque, sel, tsNum, tsDen);
    m_Gse.FeedBbFrame(data, size_t(length), &GseDecoderBase::OnGsePacket, static_cast<GseDecoderBase*>(this));
}

std::unique_ptr<DemodDecoder> MakeDemodDecoder(const KvStreamSelPars& sel)
{
    const int t = sel.m_StreamType;
    if (t == KVAPI_STREAM_DAB_SUBCH && sel.m_Pars[5] == KVAPI_DAB_OUT_AAC)
        return std::make_unique<AacDecoder>(sel.m_Pars[0]);
    if (t == KVAPI_STREAM_DAB_SUBCH && sel.m_Pars[5] == KVAPI_DAB_OUT_SUPERFRAMES)
        return std::make_unique<SuperFrameDecoder>(sel.m_Pars[0]);
    if (t == KVAPI_STREAM_DVBS2_GSE)
        return std::make_unique<GseFromL3Decoder>();
    if (t == KVAPI_STREAM_DVBC2_BB_GSE || t == KVAPI_STREAM_DVBT2_BB_GSE)
        return std::make_unique<GseFromBbDecoder>();
    // Other DAB output forms also end up here, so the result is never null.
    return std::make_unique<DemodDecoder>();
}

} // namespace Kvapi
