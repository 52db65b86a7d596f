/*
 * Reads and writes the sample-rate codes in place, in a channel-status block that the caller owns.
 * One built by default has no block, so Attach or SetBlock must come before any other call.
 */
#include "Matrix/MxAudioStatusWordParser.h"

#include "KvMxAudio.h"
#include "Matrix/MxUtility.h"

namespace Kvapi {

namespace {

constexpr int kStatusExtendedRates[16] = {48000, 48000, 48000,  48000,  96000, 88200, 48000, 48000,
                                          24000, 22050, 48000,  48000,  192000, 176400, 48000, -1};

} // namespace

MxAudioStatusWordParser::MxAudioStatusWordParser(KvMxAudioChannelStatus& status)
    : m_pBlock(status.m_Data)
{
}

void MxAudioStatusWordParser::Attach(KvMxAudioChannelStatus& status)
{
    m_pBlock = status.m_Data;
}

int MxAudioStatusWordParser::GetSampleRate() const
{
    switch (m_pBlock[0] & 0x03) {
    case 1: return 48000;
    case 2: return 44100;
    case 3: return 32000;
    default: return GetExtendedSampleRate();
    }
}

int MxAudioStatusWordParser::GetExtendedSampleRate() const
{
    // The code sits in bits 1 to 4: byte value 0x08 is code 4, 96000. Codes without a rate of
    // their own read as 48000.
    return kStatusExtendedRates[(m_pBlock[4] >> 1) & 0x0F];
}

void MxAudioStatusWordParser::SetSampleRate(int rate)
{
    // Cleared first, so that for other rates the code stays 0 and GetSampleRate turns to byte 4.
    m_pBlock[0] &= uint8_t(~0x03);
    switch (rate) {
    case 48000: m_pBlock[0] |= 1; break;
    case 44100: m_pBlock[0] |= 2; break;
    case 32000: m_pBlock[0] |= 3; break;
    default: SetExtendedSampleRate(rate); break;
    }
}

void MxAudioStatusWordParser::SetExtendedSampleRate(int rate)
{
    int v = 0;
    switch (rate) {
    case 22050: v = 9; break;
    case 24000: v = 8; break;
    case 88200: v = 5; break;
    case 96000: v = 4; break;
    case 176400: v = 13; break;
    case 192000: v = 12; break;
    case -1: v = 15; break;
    // An unlisted rate is stored as code 0, which reads back as 48000.
    default: v = 0; break;
    }
    m_pBlock[4] = uint8_t((m_pBlock[4] & ~0x1E) | (v << 1));
}

int MxAudioStatusWordParser::ComputeCrc() const
{
    // Only computes; after a change the caller has to store the value in byte 23.
    return MxUtility::Crc8(m_pBlock, 23);
}

} // namespace Kvapi
