/*
 * Packs and unpacks the small data that accompanies a picture: video index items, timecode in its
 * VITC form and widescreen signalling bits. Video index items are described by byte, shift and
 * width, so getters and setters work from the same constants. The VITC form has nine bytes, eight
 * of data and a check byte over them, and both conversion directions share one table of digit
 * positions. Bits are only ever switched on while packing, so the data bytes are zeroed first and
 * the check byte is computed last.
 */
#include "KvMxAuxData.h"

#include <cstring>

#include "Matrix/MxUtility.h"

namespace Kvapi {

namespace {

// An item of the video index data: byte, lowest bit, width.
struct VidIndexField
{
    int m_Byte, m_Shift, m_Bits;
};

constexpr VidIndexField kVidIndexItem1{0, 0, 3}, kVidIndexItem2{0, 3, 4}, kVidIndexItem3{1, 0, 4},
    kVidIndexItem4{2, 0, 4}, kVidIndexItem6{12, 0, 4}, kVidIndexItem7{12, 4, 4},
    kVidIndexItem8{13, 0, 8};

int32_t GetVidIndexField(const uint8_t* data, VidIndexField f)
{
    // Item 2 has shift 3 and width 4, so a byte of 0x2A gives 0x2A >> 3 = 5, and the mask 0x0F
    // leaves 5.
    return (data[f.m_Byte] >> f.m_Shift) & ((1 << f.m_Bits) - 1);
}

KVAPI_RESULT SetVidIndexField(uint8_t* data, VidIndexField f, unsigned value)
{
    const unsigned mask = (1u << f.m_Bits) - 1;
    // Refuses values wider than the field, because their extra bits would spill into a
    // neighbouring item; items 1 and 2, for example, share byte 0. The rest of the byte is kept.
    if (value > mask)
        return KVAPI_E_INVALID_ARG;
    data[f.m_Byte] = uint8_t((data[f.m_Byte] & ~(mask << f.m_Shift)) | value << f.m_Shift);
    return KVAPI_OK;
}

// Low byte and the byte holding the high seven bits and the flag of each item-5 value.
constexpr int kVidIndexTriple[3][2] = {{4, 5}, {6, 8}, {9, 10}};

// The bits of the VITC line in transmission order: per group the pair 1, 0 then the eight
// data bits of the byte, bit 0 first; the ninth group's pair ends the checked part.
uint8_t VitcCrcOfBytes(const uint8_t* bytes)
{
    unsigned reg = 0;
    auto shift = [&reg](unsigned bit) {
        // The bit leaving at the top is combined with the incoming one and fed back at the bottom,
        // so the register acts as a ring in which each input bit toggles one position.
        const unsigned feedback = bit ^ ((reg >> 7) & 1);
        reg = (reg << 1) & 0xFF;
        if (feedback)
            reg ^= 0x01;  // x^8 + 1
    };
    // Nine pairs and eight data bytes make 82 bits. The loop leaves after the ninth pair because
    // what follows it is the check byte itself.
    for (int g = 0; g < 9; g++) {
        shift(1);
        shift(0);
        if (g == 8)
            break;
        for (int j = 0; j < 8; j++)
            shift((bytes[g] >> j) & 1);
    }
    // Sent most significant first: the first sent bit is bit 0 of the byte.
    uint8_t crc = 0;
    for (int t = 0; t < 8; t++)
        crc |= uint8_t(((reg >> (7 - t)) & 1) << t);
    return crc;
}

unsigned VitcBit(const uint8_t* b, int n)
{
    // Bits are numbered through the bytes from the lowest bit up: bit 27 is bit 3 of byte 3.
    return (b[n / 8] >> (n % 8)) & 1;
}

void SetVitcBit(uint8_t* b, int n, unsigned v)
{
    // Can switch a bit on but not off, so the caller must start from zeroed bytes.
    if (v & 1)
        b[n / 8] |= uint8_t(1 << (n % 8));
}

unsigned VitcBits(const uint8_t* b, int first, int count)
{
    unsigned v = 0;
    for (int i = 0; i < count; i++)
        v |= VitcBit(b, first + i) << i;
    return v;
}

void SetVitcBits(uint8_t* b, int first, int count, unsigned v)
{
    // No masking is needed, since SetVitcBit looks at the lowest bit only.
    for (int i = 0; i < count; i++)
        SetVitcBit(b, first + i, v >> i);
}

// Units and tens positions of frames, seconds, minutes, hours.
constexpr int kVitcDigits[4][4] = {{0, 4, 8, 2}, {16, 4, 24, 3}, {32, 4, 40, 3}, {48, 4, 56, 2}};

} // namespace

// The getters mask their field and so cannot fail; the setters below return an error for a value
// that does not fit. Setters leave the check bytes alone, which UpdateCrc refreshes.
KVAPI_RESULT KvMxVidIndex::GetItem1(int32_t& out) const { out = GetVidIndexField(m_Data, kVidIndexItem1); return KVAPI_OK; }
KVAPI_RESULT KvMxVidIndex::GetItem2(int32_t& out) const { out = GetVidIndexField(m_Data, kVidIndexItem2); return KVAPI_OK; }
KVAPI_RESULT KvMxVidIndex::GetItem3(int32_t& out) const { out = GetVidIndexField(m_Data, kVidIndexItem3); return KVAPI_OK; }
KVAPI_RESULT KvMxVidIndex::GetItem4(int32_t& out) const { out = GetVidIndexField(m_Data, kVidIndexItem4); return KVAPI_OK; }
KVAPI_RESULT KvMxVidIndex::GetItem6(int32_t& out) const { out = GetVidIndexField(m_Data, kVidIndexItem6); return KVAPI_OK; }
KVAPI_RESULT KvMxVidIndex::GetItem7(int32_t& out) const { out = GetVidIndexField(m_Data, kVidIndexItem7); return KVAPI_OK; }
KVAPI_RESULT KvMxVidIndex::GetItem8(int32_t& out) const { out = GetVidIndexField(m_Data, kVidIndexItem8); return KVAPI_OK; }
KVAPI_RESULT KvMxVidIndex::SetItem1(unsigned v) { return SetVidIndexField(m_Data, kVidIndexItem1, v); }
KVAPI_RESULT KvMxVidIndex::SetItem2(unsigned v) { return SetVidIndexField(m_Data, kVidIndexItem2, v); }
KVAPI_RESULT KvMxVidIndex::SetItem3(unsigned v) { return SetVidIndexField(m_Data, kVidIndexItem3, v); }
KVAPI_RESULT KvMxVidIndex::SetItem4(unsigned v) { return SetVidIndexField(m_Data, kVidIndexItem4, v); }
KVAPI_RESULT KvMxVidIndex::SetItem6(unsigned v) { return SetVidIndexField(m_Data, kVidIndexItem6, v); }
KVAPI_RESULT KvMxVidIndex::SetItem7(unsigned v) { return SetVidIndexField(m_Data, kVidIndexItem7, v); }
KVAPI_RESULT KvMxVidIndex::SetItem8(unsigned v) { return SetVidIndexField(m_Data, kVidIndexItem8, v); }

KVAPI_RESULT KvMxVidIndex::GetTriple(int32_t& a, int32_t& b, int32_t& c, bool& flagA, bool& flagB,
                                     bool& flagC) const
{
    int32_t* values[3] = {&a, &b, &c};
    bool* flags[3] = {&flagA, &flagB, &flagC};
    for (int i = 0; i < 3; i++) {
        // Each value is a 15-bit two's complement number with the flag in the top bit of its high
        // byte. Raw 0x7FFF is at least 0x4000, so 0x8000 is subtracted and the result is -1.
        const int lo = m_Data[kVidIndexTriple[i][0]], hi = m_Data[kVidIndexTriple[i][1]];
        const int raw = lo | (hi & 0x7F) << 8;
        *values[i] = raw >= 0x4000 ? raw - 0x8000 : raw;
        *flags[i] = (hi & 0x80) != 0;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvMxVidIndex::SetTriple(int32_t a, int32_t b, int32_t c, bool flagA, bool flagB,
                                     bool flagC)
{
    const int32_t values[3] = {a, b, c};
    const bool flags[3] = {flagA, flagB, flagC};
    // All three values are tested before the first is stored, so a refused call leaves the data
    // unchanged.
    for (int32_t v : values)
        if (v < -16384 || v > 16383)
            return KVAPI_E_INVALID_ARG;
    for (int i = 0; i < 3; i++) {
        // Folds a negative value into 15 bits: -1 becomes 0x7FFF, stored as 0xFF and 0x7F, or as
        // 0xFF and 0xFF with the flag set.
        const int raw = values[i] & 0x7FFF;
        m_Data[kVidIndexTriple[i][0]] = uint8_t(raw & 0xFF);
        m_Data[kVidIndexTriple[i][1]] = uint8_t(raw >> 8 | (flags[i] ? 0x80 : 0));
    }
    return KVAPI_OK;
}

int KvMxVidIndex::UpdateCrc()
{
    int last = 0;
    // Six groups of three data bytes, each followed by its check byte, at positions 3, 7, 11, 15,
    // 19 and 23. Call it after the last setter; the return value is the check byte of the last
    // group.
    for (int at = 3; at <= 23; at += 4) {
        last = MxUtility::Crc8(m_Data + at - 3, 3);
        m_Data[at] = uint8_t(last);
    }
    return last;
}

void KvMxVidIndex::Clear()
{
    *this = KvMxVidIndex();
}

KVAPI_RESULT KvMxTimecode::Check() const
{
    const struct { int32_t value; unsigned max; } fields[] = {
        {m_Hours, 23}, {m_Minutes, 59}, {m_Seconds, 59}, {m_Frames, 29},
        {m_DropFrame, 1}, {m_ColourFrame, 1}, {m_FieldMark, 1}, {m_Bgf, 7},
    };
    // The unsigned comparison also refuses negative values, which turn into very large ones.
    for (const auto& f : fields)
        if (unsigned(f.value) > f.max)
            return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

uint8_t VitcCrc(const std::vector<uint8_t>& bytes)
{
    // Data bytes beyond the eighth are ignored. The 0 returned for short input can also be a
    // genuine check value.
    return bytes.size() < 8 ? 0 : VitcCrcOfBytes(bytes.data());
}

KVAPI_RESULT KvMxTimecode::FromVitc(const std::vector<uint8_t>& bytes, bool family30)
{
    if (bytes.size() != 9)
        return KVAPI_E_INVALID_ARG;
    // Tested before any member is written, so a refused line leaves the timecode as it was. Value
    // ranges are tested by Check, which SetTimecode and ToVitc call.
    if (VitcCrcOfBytes(bytes.data()) != bytes[8])
        return KVAPI_E_INVALID;
    const uint8_t* b = bytes.data();
    // Each entry joins a tens and a units digit. For seconds, 7 in bits 16 to 19 and 4 in bits 24
    // to 26 give 47.
    int32_t* digits[4] = {&m_Frames, &m_Seconds, &m_Minutes, &m_Hours};
    for (int i = 0; i < 4; i++) {
        const auto& d = kVitcDigits[i];
        *digits[i] = int32_t(VitcBits(b, d[2], d[3]) * 10 + VitcBits(b, d[0], d[1]));
    }
    m_ColourFrame = int32_t(VitcBit(b, 11));
    // Bits 27, 43 and 59 change their roles between the two families, while bit 58 is the middle
    // bit of m_Bgf in both. ToVitc must mirror this assignment.
    if (family30) {
        m_DropFrame = int32_t(VitcBit(b, 10));
        m_FieldMark = int32_t(VitcBit(b, 27));
        m_Bgf = int32_t(VitcBit(b, 43) | VitcBit(b, 58) << 1 | VitcBit(b, 59) << 2);
    } else {
        // Cleared so that a value from an earlier conversion does not survive.
        m_DropFrame = 0;
        m_FieldMark = int32_t(VitcBit(b, 59));
        m_Bgf = int32_t(VitcBit(b, 27) | VitcBit(b, 58) << 1 | VitcBit(b, 43) << 2);
    }
    m_UserBits = 0;
    // The upper half of each byte carries user bits, lowest group first: 0x12345678 puts 8 in byte
    // 0 and 1 in byte 7.
    for (int k = 0; k < 8; k++)
        m_UserBits |= uint32_t(b[k] >> 4) << (4 * k);
    return KVAPI_OK;
}

KVAPI_RESULT KvMxTimecode::ToVitc(std::vector<uint8_t>& bytes, bool family30) const
{
    // Happens before the check, so the vector has nine bytes even when the timecode is refused.
    bytes.resize(9, 0);
    if (const KVAPI_RESULT r = Check(); KvapiFailed(r))
        return r;
    uint8_t* b = bytes.data();
    std::memset(b, 0, 8);
    const int32_t digits[4] = {m_Frames, m_Seconds, m_Minutes, m_Hours};
    for (int i = 0; i < 4; i++) {
        const auto& d = kVitcDigits[i];
        // Frame 29 puts 9 into bits 0 to 3 and 2 into bits 8 and 9, so bytes 0 and 1 begin as 0x09
        // and 0x02.
        SetVitcBits(b, d[0], d[1], unsigned(digits[i] % 10));
        SetVitcBits(b, d[2], d[3], unsigned(digits[i] / 10));
    }
    SetVitcBit(b, 11, unsigned(m_ColourFrame));
    const unsigned bgf = unsigned(m_Bgf);
    if (family30) {
        SetVitcBit(b, 10, unsigned(m_DropFrame));
        SetVitcBit(b, 27, unsigned(m_FieldMark));
        SetVitcBit(b, 43, bgf);
        SetVitcBit(b, 58, bgf >> 1);
        SetVitcBit(b, 59, bgf >> 2);
    } else {
        SetVitcBit(b, 59, unsigned(m_FieldMark));
        SetVitcBit(b, 27, bgf);
        SetVitcBit(b, 58, bgf >> 1);
        SetVitcBit(b, 43, bgf >> 2);
    }
    // Digits and flags occupy only the lower halves of the bytes, so the user bits can be added
    // without a collision.
    for (int k = 0; k < 8; k++)
        b[k] = uint8_t(b[k] | ((m_UserBits >> (4 * k)) & 0x0F) << 4);
    b[8] = VitcCrcOfBytes(b);
    return KVAPI_OK;
}

KVAPI_RESULT KvMxVitc::SetTimecode(const KvMxTimecode& timecode)
{
    // Reset before the check: a refused timecode leaves the object invalid instead of keeping the
    // previous one.
    m_Line = -1;
    m_Valid = false;
    if (const KVAPI_RESULT r = timecode.Check(); KvapiFailed(r))
        return r;
    m_Timecode = timecode;
    m_Valid = true;
    return KVAPI_OK;
}

KVAPI_RESULT KvMxVitc::GetTimecode(KvMxTimecode& timecode) const
{
    if (!m_Valid)
        return KVAPI_E_INVALID;
    timecode = m_Timecode;
    return KVAPI_OK;
}

KVAPI_RESULT KvMxWss::GetAspectRatio(int32_t& ratio) const
{
    if (m_NumBits < 4)
        return KVAPI_E_NO_ANC_DATA;
    if (m_Type == 1) {
        // The eight accepted codes are exactly the four-bit values with an odd number of ones; a
        // code such as 3 is refused as unsupported.
        switch (m_Bits & 0x0F) {
        case 8: ratio = 1; return KVAPI_OK;
        case 1:
        case 2:
        case 14: ratio = 3; return KVAPI_OK;
        case 4:
        case 7:
        case 11:
        case 13: ratio = 2; return KVAPI_OK;
        default: return KVAPI_E_UNSUP_FORMAT;
        }
    }
    if (m_Type == 2) {
        ratio = (m_Bits & 1) ? 2 : 1;
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvMxWss::GetFormat(int32_t& format) const
{
    if (m_NumBits < 4)
        return KVAPI_E_NO_ANC_DATA;
    // Accepts the same eight codes as GetAspectRatio but gives each its own format, so the two
    // switches have to stay in step.
    if (m_Type == 1) {
        switch (m_Bits & 0x0F) {
        case 8: format = 0; return KVAPI_OK;
        case 11: format = 3; return KVAPI_OK;
        case 4: format = 4; return KVAPI_OK;
        case 7: format = 5; return KVAPI_OK;
        case 1: format = 6; return KVAPI_OK;
        case 2: format = 7; return KVAPI_OK;
        case 14: format = 8; return KVAPI_OK;
        case 13: format = 9; return KVAPI_OK;
        default: return KVAPI_E_UNSUP_FORMAT;
        }
    }
    if (m_Type == 2) {
        // Indexed by the two lowest bits. Bit 0 set selects format 2 or 3, the cases for which
        // GetAspectRatio returns 2.
        static constexpr int32_t kWss2Formats[4] = {0, 2, 1, 3};
        format = kWss2Formats[m_Bits & 0x03];
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvMxWss::GetTeletextSubtitles(bool& subtitles) const
{
    // Comes before the type test, so a short record reports missing data whatever its type.
    if (m_NumBits <= 10)
        return KVAPI_E_NO_ANC_DATA;
    if (m_Type != 1)
        return KVAPI_E_NOT_SUPPORTED;
    subtitles = (m_Bits >> 8) & 1;
    return KVAPI_OK;
}

} // namespace Kvapi
