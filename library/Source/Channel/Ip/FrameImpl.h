// The frame record that the media FIFOs and their data interfaces exchange: media data in
// aligned storage the record owns, with the frame's time stamps.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/SecNsTime.h"

namespace Kvapi::AvFifo {

struct FrameImpl
{
    uint32_t m_RtpTimestamp = 0;  ///< host order
    SecNsTime m_Time;             ///< transmit: when to send; receive: arrival
    int32_t m_FieldFlag = 0;      ///< 0 first field or progressive, 1 second field
    int32_t m_ValidBytes = 0;
    uint8_t* m_Data = nullptr;    ///< first multiple of the alignment in the storage
    std::vector<uint8_t> m_Storage;
    int32_t m_Capacity = 0;
    uint8_t m_RowStep2 = 0;
    int32_t m_NumRows = -1;

    uint8_t* GetBuffer() const { return m_Data; }
    int32_t GetBufferSize() const { return m_Capacity; }
    uint8_t GetRowStep2() const { return m_RowStep2; }
    int32_t GetNumRows() const { return m_NumRows; }

    /// Gives the frame room for capacity bytes aligned to align (a power of two, at least
    /// 1) with extra bytes behind; the storage is kept when the capacity is unchanged.
    void Reserve(int32_t capacity, int32_t align, int32_t extra);
};

} // namespace Kvapi::AvFifo
