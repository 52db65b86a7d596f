// The frame record that the media FIFOs and their data interfaces exchange, and the errors
// the FIFOs throw.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "KvSecNsTime.h"
#include "KvapiResult.h"

namespace Kvapi::AvFifo {

/// Media data in aligned storage the record owns, with the frame's time stamps.
struct FrameImpl
{
    /// Planar 4:2:2: plane 0 holds half the capacity, planes 1 and 2 a quarter each.
    struct Planes
    {
        uint8_t* m_Plane[3] = {};
        int32_t m_Size[3] = {};
    };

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
    Planes GetPlanes() const
    {
        const int32_t q = m_Capacity / 4;
        Planes p;
        p.m_Plane[0] = m_Data;
        p.m_Plane[1] = m_Data == nullptr ? nullptr : m_Data + 2 * q;
        p.m_Plane[2] = m_Data == nullptr ? nullptr : m_Data + 3 * q;
        p.m_Size[0] = 2 * q;
        p.m_Size[1] = q;
        p.m_Size[2] = q;
        return p;
    }

    /// Gives the frame room for capacity bytes aligned to align (a power of two, at least
    /// 1) with extra bytes behind; the storage is kept when the capacity is unchanged.
    void Reserve(int32_t capacity, int32_t align, int32_t extra);
};

/// An operation was called in a state that does not allow it.
class UsageError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

/// The receive queue overflowed.
class OverflowError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The card reported an invalid transmit time.
class SchedulingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A frame does not fit its format.
class InvalidFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A driver or network operation failed: the text, then the result's name in brackets.
class DriverError : public std::runtime_error
{
public:
    DriverError(const std::string& text, KVAPI_RESULT result)
        : std::runtime_error(text + " [" + KvapiResultName(result) + "]")
    {
    }
};

/// No hardware pipe of the requested kind is free.
class HardwarePipeUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace Kvapi::AvFifo
