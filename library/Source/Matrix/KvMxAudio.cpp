/*
 * Moves audio samples between an application's interleaved buffer and the sample memory of a
 * frame's channels, and decodes or builds the status block that describes a channel. A service
 * lists channel indexes, and their order is the interleaving order. Both transfer directions check
 * the request and the indexes first, then the buffer size, and only then touch sample memory.
 * Samples sit left-justified in 32-bit words, so the bit width of the buffer decides how many high
 * bytes are moved. A status block is marked valid only as the last step, after its check byte is
 * stored.
 */
#include "KvMxAudio.h"

#include <algorithm>
#include <cstring>

#include "Matrix/MxAudioStatusWordParser.h"

namespace Kvapi {

namespace {

KVAPI_RESULT CheckAudioTransfer(const KvMxAudioService& service, const void* buffer, int32_t count,
                                int32_t bits)
{
    if (!service.m_Complete)
        return KVAPI_E_INVALID_ARG;
    // A null buffer is a size query and must come with a count of zero or less; a real buffer
    // needs a count of at least one.
    if ((buffer == nullptr && count > 0) || (buffer != nullptr && count < 1))
        return KVAPI_E_INVALID_BUF;
    if (bits != 16 && bits != 24 && bits != 32)
        return KVAPI_E_INVALID_SIZE;
    return KVAPI_OK;
}

// Every listed channel must exist: the indexes come from the caller.
KVAPI_RESULT CheckAudioChannels(const KvMxAudioService& service,
                                const KvFixedVector<KvMxAudioChannel>& channels)
{
    // Runs before any indexing by the transfer methods, which then use the indexes unchecked. The
    // same index may appear twice.
    for (int32_t k : service.m_ChannelIdx)
        if (k < 0 || size_t(k) >= channels.size())
            return KVAPI_E_INVALID_CHANNEL;
    return KVAPI_OK;
}

// One channel's samples from interleaved little-endian samples of Bytes bytes.
template <int Bytes>
void UnpackAudioChannel(const uint8_t* p, size_t step, int32_t* words, int32_t count)
{
    for (int32_t i = 0; i < count; i++, p += step) {
        uint32_t v = p[0];
        if constexpr (Bytes >= 2)
            v |= uint32_t(p[1]) << 8;
        if constexpr (Bytes >= 3)
            v |= uint32_t(p[2]) << 16;
        if constexpr (Bytes >= 4)
            v |= uint32_t(p[3]) << 24;
        // Shifts the sample to the top of the word so that its sign bit lands in bit 31: the
        // 16-bit value 0x8001 becomes 0x80010000.
        words[i] = int32_t(v << (32 - 8 * Bytes));
    }
}

// One channel's first `have` samples to interleaved positions, zeros up to `total`.
template <int Bytes>
void PackAudioChannel(uint8_t* p, size_t step, const int32_t* words, int32_t have, int32_t total)
{
    for (int32_t i = 0; i < total; i++, p += step) {
        // Takes the high bytes and drops the rest without rounding: 0x12345678 goes out as 0x1234
        // with two bytes and as 0x123456 with three.
        const uint32_t v = i < have ? uint32_t(words[i]) >> (32 - 8 * Bytes) : 0;
        p[0] = uint8_t(v);
        if constexpr (Bytes >= 2)
            p[1] = uint8_t(v >> 8);
        if constexpr (Bytes >= 3)
            p[2] = uint8_t(v >> 16);
        if constexpr (Bytes >= 4)
            p[3] = uint8_t(v >> 24);
    }
}

// Samples the channel's memory can hold.
int32_t AudioRoom(const KvMxAudioChannel& c)
{
    // Missing memory counts as room for zero samples, so a read gives zeros for that channel and a
    // write stores nothing, instead of using a null pointer.
    return c.m_pSamples != nullptr ? std::max(c.m_Capacity, 0) : 0;
}

} // namespace

KVAPI_RESULT KvMxAudioChannelStatus::IsPcm(bool& pcm) const
{
    if (!m_Valid)
        return KVAPI_E_NOT_INITIALIZED;
    pcm = (m_Data[0] & 0x40) == 0;
    return KVAPI_OK;
}

// Changes this one bit only. The check byte in m_Data[23] does not follow, so it has to be
// computed after this call, as SetChannelStatus does.
KVAPI_RESULT KvMxAudioChannelStatus::SetPcm(bool pcm)
{
    m_Data[0] = uint8_t(pcm ? m_Data[0] & ~0x40 : m_Data[0] | 0x40);
    return KVAPI_OK;
}

KVAPI_RESULT KvMxAudioChannelStatus::GetSampleRate(int32_t& rate) const
{
    if (!m_Valid)
        return KVAPI_E_NOT_INITIALIZED;
    MxAudioStatusWordParser parser;
    parser.SetBlock(const_cast<uint8_t*>(m_Data));
    rate = parser.GetSampleRate();
    return KVAPI_OK;
}

KVAPI_RESULT KvMxAudioChannelStatus::GetWordLength(int32_t& size, int32_t& aux) const
{
    if (!m_Valid)
        return KVAPI_E_NOT_INITIALIZED;
    // The top three bits of byte 2 choose the maximum, 24 for the value 1 and 20 otherwise. Bits 2
    // to 4 give the distance below it: with a maximum of 24, code 1 means 23, code 4 means 20 and
    // code 5 the full 24. Codes 0, 6 and 7 fall back to 20.
    const int max = ((m_Data[2] >> 5) & 0x07) == 1 ? 24 : 20;
    const int code = (m_Data[2] >> 2) & 0x07;
    if (code >= 1 && code <= 4)
        size = max - code;
    else if (code == 5)
        size = max;
    else
        size = 20;
    aux = (max == 24 && size <= 20) ? 4 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvMxAudioChannelStatus::SetWordLength(int32_t size, int32_t aux)
{
    // With aux at 4 the sum limits the size to 20, because both share the 24 bits.
    if (size < 16 || size + aux > 24 || (aux != 0 && aux != 4))
        return KVAPI_E_INVALID_ARG;
    const int max = (aux == 4 || size > 20) ? 24 : 20;
    // Code 4 is the largest distance that can be stored. Size 16 without aux has maximum 20 and
    // code 4, which reads back as 16; size 16 with aux 4 has maximum 24 and a distance of 8, held
    // to code 4, which reads back as 20.
    const int code = size == max ? 5 : std::min(max - size, 4);
    m_Data[2] = uint8_t((m_Data[2] & 0x03) | (max == 24 ? 1 << 5 : 0) | code << 2);
    return KVAPI_OK;
}

KVAPI_RESULT KvMxAudioData::WriteSamples(const KvMxAudioService& service, const void* buffer,
                                         int32_t& count, int32_t bits)
{
    if (const KVAPI_RESULT r = CheckAudioTransfer(service, buffer, count, bits); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = CheckAudioChannels(service, m_Channels); KvapiFailed(r))
        return r;
    const int32_t n = int32_t(service.m_ChannelIdx.size());
    // Summed in 64 bits and then limited, so that many large channels cannot wrap the 32-bit count
    // returned to the caller.
    int64_t needed = 0;
    for (int32_t k : service.m_ChannelIdx)
        needed += std::max(m_Channels[size_t(k)].m_NumSamplesFrame, 0);
    const int32_t s = int32_t(std::min<int64_t>(needed, INT32_MAX));
    if (buffer == nullptr) {
        count = s;
        return KVAPI_OK;
    }
    // The buffer must cover the nominal frame size of the listed channels together; the caller
    // learns the required count from the same parameter.
    if (count < s) {
        count = s;
        return KVAPI_E_BUF_TOO_SMALL;
    }
    // Leaves before the division by n below.
    if (n == 0) {
        count = 0;
        return KVAPI_OK;
    }
    // An incomplete last group is dropped, and the smallest channel memory limits all the
    // channels. With two channels, 3205 samples and enough room, each channel takes 1602 and count
    // returns 3204.
    int32_t perChannel = count / n;
    for (int32_t k : service.m_ChannelIdx)
        perChannel = std::min(perChannel, AudioRoom(m_Channels[size_t(k)]));
    const int bytes = bits / 8;
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (int32_t j = 0; j < n; j++) {
        KvMxAudioChannel& c = m_Channels[size_t(service.m_ChannelIdx[size_t(j)])];
        const uint8_t* p = in + size_t(j) * size_t(bytes);
        const size_t step = size_t(n) * size_t(bytes);
        if (bytes == 2)
            UnpackAudioChannel<2>(p, step, c.m_pSamples, perChannel);
        else if (bytes == 3)
            UnpackAudioChannel<3>(p, step, c.m_pSamples, perChannel);
        else
            UnpackAudioChannel<4>(p, step, c.m_pSamples, perChannel);
        c.m_NumSamples = perChannel;
    }
    count = n * perChannel;
    return KVAPI_OK;
}

KVAPI_RESULT KvMxAudioData::ReadSamples(const KvMxAudioService& service, void* buffer, int32_t& count,
                                        int32_t bits) const
{
    if (const KVAPI_RESULT r = CheckAudioTransfer(service, buffer, count, bits); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = CheckAudioChannels(service, m_Channels); KvapiFailed(r))
        return r;
    const int32_t n = int32_t(service.m_ChannelIdx.size());
    int32_t m = 0;
    for (int32_t k : service.m_ChannelIdx) {
        // A channel not marked present does not lengthen the result, but it keeps its place in the
        // interleaving.
        const KvMxAudioChannel& c = m_Channels[size_t(k)];
        if (c.m_Present)
            m = std::max(m, std::max(c.m_NumSamples, 0));
    }
    const int64_t needed64 = int64_t(n) * m;
    if (needed64 > INT32_MAX)
        return KVAPI_E_INVALID_SIZE;
    const int32_t needed = int32_t(needed64);
    if (buffer == nullptr) {
        count = needed;
        return KVAPI_OK;
    }
    if (count < needed) {
        count = needed;
        return KVAPI_E_BUF_TOO_SMALL;
    }
    const int bytes = bits / 8;
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t step = size_t(n) * size_t(bytes);
    for (int32_t j = 0; j < n; j++) {
        const KvMxAudioChannel& c = m_Channels[size_t(service.m_ChannelIdx[size_t(j)])];
        // Shorter channels are filled up with zeros. With 1602 and 1601 samples, m is 1602, 3204
        // samples are needed and the second channel ends with one zero.
        const int32_t have = std::min({std::max(c.m_NumSamples, 0), m, AudioRoom(c)});
        uint8_t* p = out + size_t(j) * size_t(bytes);
        if (bytes == 2)
            PackAudioChannel<2>(p, step, c.m_pSamples, have, m);
        else if (bytes == 3)
            PackAudioChannel<3>(p, step, c.m_pSamples, have, m);
        else
            PackAudioChannel<4>(p, step, c.m_pSamples, have, m);
    }
    count = needed;
    return KVAPI_OK;
}

KVAPI_RESULT KvMxAudioData::SetChannelStatus(const KvMxAudioService& service)
{
    for (int32_t k : service.m_ChannelIdx) {
        if (k < 0 || size_t(k) >= m_Channels.size())
            return KVAPI_E_INVALID_CHANNEL;
        KvMxAudioChannelStatus& status = m_Channels[size_t(k)].m_ChanStatus;
        // Cleared first, so that any error return below leaves this block marked invalid. Channels
        // handled earlier in the loop keep their new status.
        status.m_Valid = false;
        std::memset(status.m_Data, 0, sizeof status.m_Data);
        status.m_Data[0] = 0x80;
        if (service.m_SampleRate != 48000 && service.m_SampleRate != 44100
            && service.m_SampleRate != 32000)
            return KVAPI_E_INVALID_RATE;
        MxAudioStatusWordParser parser(status);
        parser.SetSampleRate(service.m_SampleRate);
        status.SetPcm(!service.m_NonPcm);
        // This range with aux 0 satisfies the argument check of SetWordLength, so its result needs
        // no test.
        if (!service.m_NonPcm && service.m_SampleSize >= 16 && service.m_SampleSize <= 24)
            status.SetWordLength(service.m_SampleSize, 0);
        static constexpr int kChannelModes[5] = {0, 2, 1, 4, 4};
        if (service.m_Type < 0 || service.m_Type > 4)
            return KVAPI_E_INVALID_TYPE;
        // The mode goes into the upper four bits and the lower four are kept: type 1 selects 2 and
        // yields 0x20 in that half. Types 3 and 4 share one mode.
        status.m_Data[1] = uint8_t((status.m_Data[1] & 0x0F) | kChannelModes[service.m_Type] << 4);
        // Has to follow the other writes, since the check byte is computed from the finished
        // block.
        status.m_Data[23] = uint8_t(parser.ComputeCrc());
        status.m_Valid = true;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvMxAudioData::UpdateChannelStatus()
{
    // Incomplete services are skipped. A channel listed by two complete services ends up with the
    // status of the later one, and the first error ends the loop.
    for (const KvMxAudioService& service : m_Services)
        if (service.m_Complete)
            if (const KVAPI_RESULT r = SetChannelStatus(service); KvapiFailed(r))
                return r;
    return KVAPI_OK;
}

} // namespace Kvapi
