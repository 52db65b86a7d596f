// The auxiliary records of a matrix frame: video index data, VITC time code, wide-screen
// signalling and line-21 caption bytes, one record of each per field.
#pragma once

#include <cstdint>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

/// Video index data of one field: one bit per chroma sample of the line, 720 bits.
class KvMxVidIndex
{
public:
    KVAPI_RESULT GetItem1(int32_t& out) const;
    KVAPI_RESULT SetItem1(unsigned value);  ///< 0..7
    KVAPI_RESULT GetItem2(int32_t& out) const;
    KVAPI_RESULT SetItem2(unsigned value);  ///< 0..15
    KVAPI_RESULT GetItem3(int32_t& out) const;
    KVAPI_RESULT SetItem3(unsigned value);  ///< 0..15
    KVAPI_RESULT GetItem4(int32_t& out) const;
    KVAPI_RESULT SetItem4(unsigned value);  ///< 0..15
    KVAPI_RESULT GetItem6(int32_t& out) const;
    KVAPI_RESULT SetItem6(unsigned value);  ///< 0..15
    KVAPI_RESULT GetItem7(int32_t& out) const;
    KVAPI_RESULT SetItem7(unsigned value);  ///< 0..15
    KVAPI_RESULT GetItem8(int32_t& out) const;
    KVAPI_RESULT SetItem8(unsigned value);  ///< 0..255
    /// The three 15-bit values of item 5, sign-extended, and their flags.
    KVAPI_RESULT GetTriple(int32_t& a, int32_t& b, int32_t& c, bool& flagA, bool& flagB,
                           bool& flagC) const;
    /// KVAPI_E_INVALID_ARG for a value outside -16384..16383; nothing is written then.
    KVAPI_RESULT SetTriple(int32_t a, int32_t b, int32_t c, bool flagA, bool flagB, bool flagC);
    /// Writes the six check bytes; returns the last one.
    int UpdateCrc();
    void Clear();

    uint8_t m_Data[90] = {};
    bool m_Valid = false;
    int32_t m_Line = -1;
};

class KvMxTimecode
{
public:
    /// KVAPI_E_INVALID_ARG when a field is outside its range.
    KVAPI_RESULT Check() const;
    /// Nine VITC bytes (eight data groups and the CRC), 30-frame or 25-frame family.
    KVAPI_RESULT FromVitc(const std::vector<uint8_t>& bytes, bool family30);
    KVAPI_RESULT ToVitc(std::vector<uint8_t>& bytes, bool family30) const;

    int32_t m_Hours = -1;
    int32_t m_Minutes = -1;
    int32_t m_Seconds = -1;
    int32_t m_Frames = -1;
    int32_t m_DropFrame = 0;
    int32_t m_ColourFrame = 0;
    int32_t m_FieldMark = 0;
    /// The three binary-group flags, bit 0 BGF0.
    int32_t m_Bgf = 0;
    /// User groups 1 to 8, group 1 in bits 0-3.
    uint32_t m_UserBits = 0;
};

/// The VITC check of the first eight bytes; 0 for fewer bytes.
uint8_t VitcCrc(const std::vector<uint8_t>& bytes);

class KvMxVitc
{
public:
    /// Invalidates the record first; valid again when the time code passes its check.
    KVAPI_RESULT SetTimecode(const KvMxTimecode& timecode);
    /// KVAPI_E_INVALID while not valid.
    KVAPI_RESULT GetTimecode(KvMxTimecode& timecode) const;
    void Clear() { *this = KvMxVitc(); }

    bool m_Valid = false;
    int32_t m_Line = -1;
    KvMxTimecode m_Timecode;
};

class KvMxWss
{
public:
    /// 1 4:3, 2 16:9 or wider, 3 14:9.
    KVAPI_RESULT GetAspectRatio(int32_t& ratio) const;
    KVAPI_RESULT GetFormat(int32_t& format) const;
    KVAPI_RESULT GetTeletextSubtitles(bool& subtitles) const;
    void Clear() { *this = KvMxWss(); }

    /// 0 none, 1 625-line WSS, 2 the second kind.
    int32_t m_Type = 0;
    /// The first bit of the line in bit 0.
    int32_t m_Bits = 0;
    int32_t m_NumBits = 0;
};

class KvMxLine21
{
public:
    /// Only the valid flag is cleared.
    void Clear() { m_Valid = false; }

    /// The first byte of the line first, parity in bit 7.
    uint8_t m_Data[2] = {};
    bool m_Valid = false;
};

} // namespace Kvapi
