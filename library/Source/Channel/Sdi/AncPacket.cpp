/*
 * Keeps the word buffer and header fields of one ancillary packet, with deep copies and a buffer
 * that is reused while it is large enough.
 */
#include "AncPacket.h"

#include <algorithm>

namespace Kvapi {

void AncPacket::CopyFrom(const AncPacket& other)
{
    const int n = other.m_Data ? std::clamp(other.m_NumWords, 0, other.m_Capacity) : 0;
    if (other.m_Data)
        SetData(other.m_Data.get(), n);
    else
        Clear();
    // Set after SetData, which puts DID, SDID and line back to -1.
    m_Did = other.m_Did;
    m_Sdid = other.m_Sdid;
    m_Checksum = other.m_Checksum;
    m_Line = other.m_Line;
}

void AncPacket::SetData(const uint16_t* words, int n)
{
    n = std::max(n, 0);
    if (!m_Data || m_Capacity < n) {
        // One word at least, so m_Data is non-null even for n = 0.
        m_Data = std::make_unique<uint16_t[]>(static_cast<size_t>(std::max(n, 1)));
        m_Capacity = n;
    }
    m_Did = -1;
    m_Sdid = -1;
    m_Line = -1;
    m_NumWords = 0;
    if (words) {
        std::copy(words, words + n, m_Data.get());
        m_NumWords = n;
    }
}

void AncPacket::Clear()
{
    m_Data.reset();
    m_Capacity = 0;
    m_Did = -1;
    m_Sdid = -1;
    m_NumWords = 0;
    m_Checksum = 0;
    m_Line = -1;
}

} // namespace Kvapi
