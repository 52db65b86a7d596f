/*
 * Drives a DAC chip register by register over one of two routes, the HAL's burst write or raw SPI
 * frames. The setters build little-endian bytes and pass them through WriteRegs, which updates a
 * shadow copy before the transfer. WriteBits edits that shadow instead of reading the chip, since
 * ReadRegs has no HAL route. Init stores the route and the mode and must run first; later bit
 * edits build on the register values it leaves in the shadow.
 */
#include "Device/Dac/Ad9789Ctrl.h"

#include <cmath>

#include "Device/Hal/IKvHal.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr KVAPI_RESULT kAd9789NoHal = KVAPI_RESULT(-1);

constexpr int kAd9789MinRate = 4687500;
constexpr int64_t kAd9789RateNumerator = 78643195312500;  // (2^24 - 1) * 4,687,500

/// A value a double can hold but an int64 cannot is a caller's fault, not a register word.
bool Ad9789FitsInt64(double v)
{
    return std::isfinite(v) && std::fabs(v) < 9.0e18;
}

} // namespace

KVAPI_RESULT Ad9789Ctrl::WriteRegs(int first, int count, const uint8_t* data)
{
    // The shadow keeps what was attempted, also when the write fails.
    for (int i = 0; i < count; ++i)
        if (const int a = first + i; a >= 0 && a < kRegisters)
            m_Shadow[size_t(a)] = data[i];
    if (m_Hal != nullptr)
        return m_Hal->RfChipWriteBurst(first & 0xFF, count, data);
    if (m_Spi == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 1 || count > 3)
        return KVAPI_E_INTERNAL;
    // The frame names the highest register and sends the bytes from there downwards, with count -
    // 1 in bits 5 and 6. Three bytes from 0x19 give 0x40, 0x1B, then data[2], data[1], data[0].
    uint8_t frame[5] = {uint8_t((count - 1) << 5), uint8_t(first + count - 1)};
    for (int i = 0; i < count; ++i)
        frame[2 + i] = data[count - 1 - i];
    return m_Spi->Write(frame, count + 2);
}

KVAPI_RESULT Ad9789Ctrl::ReadRegs(int first, int count, uint8_t* out)
{
    if (m_Hal != nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (m_Spi == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 1 || count > 3)
        return KVAPI_E_INTERNAL;
    // Bit 7 marks a read; the rest matches the write frame, so three registers from 0x19 ask with
    // 0xC0, 0x1B. The bytes reach out as received, without the reversal WriteRegs does.
    const uint8_t instruction[2] = {uint8_t(0x80 | (count - 1) << 5), uint8_t(first + count - 1)};
    int received = 0;
    return m_Spi->WriteRead(instruction, 2, out, count, &received);
}

KVAPI_RESULT Ad9789Ctrl::Write8(int address, int value)
{
    const uint8_t byte = uint8_t(value);
    return WriteRegs(address, 1, &byte);
}

KVAPI_RESULT Ad9789Ctrl::Write16(int address, int value)
{
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    return WriteRegs(address, 2, bytes);
}

KVAPI_RESULT Ad9789Ctrl::Write24(int address, uint32_t value)
{
    const uint8_t bytes[3] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
    return WriteRegs(address, 3, bytes);
}

KVAPI_RESULT Ad9789Ctrl::WriteBits(int address, int mask, int value)
{
    // Bits outside mask come from the last attempted write, or are 0 if there was none. The
    // address is not range-checked here and must lie below kRegisters.
    const int old = m_Shadow[size_t(address)];
    return Write8(address, (old & ~mask) | (value & mask));
}

KVAPI_RESULT Ad9789Ctrl::Init(IKvHal* hal, KvProxySPIM* spi, int mode)
{
    m_Hal = hal;
    m_Spi = spi;
    // Set before the table is built, because its 0x21 entry asks FlagMode(), which is true for
    // modes 1 and 2.
    m_Mode = mode;

    struct Step
    {
        int m_Address;
        int m_Value;
        int m_Bytes;  // 0: the 1 ms wait and the read-back of the SPI path
    };
    int r22 = 0;
    int r23 = 0;
    switch (mode) {
    case 0: r22 = 0x4F; r23 = 0x07; break;
    case 1: r22 = 0x2F; r23 = 0x24; break;
    case 2: r22 = 0x2F; r23 = 0x87; break;
    // Marks an unknown mode: the loop answers KVAPI_E_INTERNAL at the 0x22 step, after 0x00 and
    // 0x05 have been written.
    default: r22 = -1; break;
    }
    // The order counts, because registers recur with different values: 0x24 goes 0x00 then 0x80,
    // and 0x05 holds the output off until the last entry turns it on. Two-byte entries put the low
    // byte at the given address, so 0x6C4E leaves 0x4E in 0x39 and 0x6C in 0x3A.
    const Step steps[] = {
        {0x00, 0x18, 1}, {0x05, 0x00, 1}, {0x22, r22, 1},  {0x23, r23, 1},  {0x2F, 0x80, 1},
        {0x31, 0xF0, 1}, {0x32, 0x9E, 1}, {0x3E, 0x38, 1}, {0x24, 0x00, 1}, {0x24, 0x80, 1},
        {0x2F, 0xCE, 1}, {0x33, 0x42, 1}, {0x39, 0x6C4E, 2}, {0x03, 0x00, 1}, {0x04, 0xFF, 1},
        {0x03, 0x0C, 1}, {0x2F, 0x43, 1}, {0, 0, 0},
        {0x20, 0xC0, 1}, {0x21, FlagMode() ? 0xE1 : 0xE0, 1}, {0x06, 0x10, 1}, {0x07, 0x24, 1},
        {0x08, 0x36, 1}, {0x09, 0x20, 1}, {0x0A, 0xC2, 1}, {0x0B, 0xF5, 1}, {0x0C, 0x28, 1},
        {0x0D, 0x00, 1}, {0x0E, 0x00, 1}, {0x0F, 0x00, 1}, {0x10, 0x00, 1}, {0x11, 0x00, 1},
        {0x12, 0x00, 1}, {0x13, 0x00, 1}, {0x14, 0x00, 1}, {0x15, 0x00, 1}, {0x16, 0xFF, 1},
        {0x17, 0xFF, 1}, {0x18, 0xFF, 1}, {0x19, 0x5A, 1}, {0x1A, 0x2A, 1}, {0x1B, 0xAE, 1},
        {0x1C, 0x8F, 1}, {0x1D, 0x32, 1}, {0x1E, 0x80, 1}, {0x25, 0x80, 1}, {0x26, 0x00, 1},
        {0x27, 0x00, 1}, {0x28, 0x00, 1}, {0x29, 0x00, 1}, {0x36, 0x00, 1}, {0x38, 0x00, 1},
        {0x3C, 0x01CE, 2}, {0x03, 0x04, 1}, {0x04, 0xFF, 1}, {0x05, 0x01, 1}};
    for (const Step& s : steps) {
        if (s.m_Value < 0)
            return KVAPI_E_INTERNAL;
        if (s.m_Bytes == 0) {
            XpSleep(1);
            if (m_Hal == nullptr) {
                uint8_t ignored = 0;
                ReadRegs(0x04, 1, &ignored);
                ReadRegs(0x39, 1, &ignored);
            }
            continue;
        }
        const KVAPI_RESULT r =
            s.m_Bytes == 2 ? Write16(s.m_Address, s.m_Value) : Write8(s.m_Address, s.m_Value);
        if (KvapiFailed(r))
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT Ad9789Ctrl::SetMute(int v)
{
    return WriteBits(0x05, 0x01, v & 1);
}

KVAPI_RESULT Ad9789Ctrl::SetGainWord(int w)
{
    return Write16(0x3C, w & 0xFFFF);
}

// Accepted rates give a word from 0x800000 to 0xFFFFFF, the latter at the minimum rate, so it fits
// 24 bits. Class 1 in modes 1 and 2 reaches twice as high by halving the rate and writing 0xD0
// instead of 0xC0 to 0x06: 10,000,000 becomes 5,000,000 and the word 0xEFFFFF.
KVAPI_RESULT Ad9789Ctrl::SetSampleRate(int rate, int cls)
{
    if (rate < kAd9789MinRate)
        return KVAPI_E_INVALID_RATE;
    if (FlagMode() && cls == 1) {
        if (rate > 18749999)
            return KVAPI_E_INVALID_RATE;
        const bool halve = rate > 9374999;
        if (const KVAPI_RESULT r = Write8(0x06, halve ? 0xD0 : 0xC0); KvapiFailed(r))
            return r;
        if (halve)
            rate >>= 1;
    } else {
        if (rate > 9374999)
            return KVAPI_E_INVALID_RATE;
        if (cls == 1)
            if (const KVAPI_RESULT r = Write8(0x06, 0xC0); KvapiFailed(r))
                return r;
    }
    const int64_t word = kAd9789RateNumerator / rate;
    if (const KVAPI_RESULT r = Write24(0x19, uint32_t(word) & 0xFFFFFF); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = Write24(0x16, 0xFFFFFF); KvapiFailed(r))
        return r;
    return WriteBits(0x1E, 0x80, 0x80);
}

KVAPI_RESULT Ad9789Ctrl::SetNcoFrequency(double hz)
{
    // Beyond this the products below leave 64 bits.
    if (!std::isfinite(hz) || std::fabs(hz) >= 5.0e11)
        return KVAPI_E_INVALID_ARG;
    const int64_t x = static_cast<int64_t>(hz);
    // Full scale is 150 MHz for this word and 2.4 GHz for the 16-bit one below; the mask lets it
    // wrap. 300 MHz gives 0x1FFFFFE, cut to 0xFFFFFE, and then 0x1FFF for 0x1C and 0x1D.
    const int64_t w24 = x * ((int64_t(1) << 24) - 1) / 150000000;
    if (const KVAPI_RESULT r = Write24(0x0A, uint32_t(w24) & 0xFFFFFF); KvapiFailed(r))
        return r;
    const int64_t w16 = x * ((int64_t(1) << 16) - 1) / 2400000000LL;
    if (const KVAPI_RESULT r = Write16(0x1C, int(w16 & 0xFFFF)); KvapiFailed(r))
        return r;
    return WriteBits(0x1E, 0x80, 0x80);
}

KVAPI_RESULT Ad9789Ctrl::SetFullScale(int cls, double x)
{
    double factor = 0;
    if (cls == 1)
        factor = 78.0;
    else if (cls == 3 || cls == 4)
        factor = 54.4;
    else
        return KVAPI_E_INVALID_ARG;
    // Checked before the first write, so an unusable x leaves the chip alone. The product is
    // truncated later: x = 1 gives 78 for class 1 and 54 for classes 3 and 4.
    const double scaled = factor * x;
    if (!Ad9789FitsInt64(scaled))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = Write8(0x09, 0x20); KvapiFailed(r))
        return r;
    return Write8(0x08, int(static_cast<int64_t>(scaled) & 0xFF));
}

KVAPI_RESULT Ad9789Ctrl::SetRollOff(int code)
{
    int value = 0;
    switch (code) {
    case 5: value = 0; break;
    case 6: value = 3; break;
    case 7:
    case 8: value = 1; break;
    default: return KVAPI_E_INTERNAL;
    }
    // Touches bits 4 and 5 alone, since SetMode keeps its own code in bits 0 to 2 of this
    // register: over the start-up value 0x24, code 6 gives 0x34.
    return WriteBits(0x07, 0x30, value << 4);
}

KVAPI_RESULT Ad9789Ctrl::SetTestMode(int group, int mode)
{
    if (group != 0)
        return Write8(0x29, mode != 0 ? 1 : 0);
    // Mode 1 switches the output off, the other modes switch it on. Without a HAL this write still
    // goes out before -1 is returned.
    if (const KVAPI_RESULT r = WriteBits(0x05, 0x01, mode == 1 ? 0 : 1); KvapiFailed(r))
        return r;
    const int signal = mode >= 2 && mode <= 4 ? mode + 1 : 0;
    if (m_Hal == nullptr)
        return kAd9789NoHal;
    if (const KVAPI_RESULT r = m_Hal->SetModReg40Top(signal); r != KVAPI_OK)
        return r;
    return m_Hal->SetModReg40Flags(mode == 1, mode == 1);
}

KVAPI_RESULT Ad9789Ctrl::SetMode(int cls, int type, int extra)
{
    const bool flag = FlagMode();
    KVAPI_RESULT r = KVAPI_OK;
    switch (cls) {
    case 1:
        // Class 1 is the one that also works over SPI: without a HAL, SetHalModType accepts just
        // 13 and SetHalDacFormat just 0.
        if ((r = SetHalModType(13)) != KVAPI_OK || (r = Write8(0x06, 0xC0)) != KVAPI_OK ||
            (r = Write8(0x21, flag ? 0x79 : 0x78)) != KVAPI_OK)
            return r;
        return SetHalDacFormat(0);
    case 3:
        if ((r = SetHalModType(9)) != KVAPI_OK)
            return r;
        if (m_Hal == nullptr)
            return kAd9789NoHal;
        if ((r = m_Hal->SetModCtrlC(extra)) != KVAPI_OK || (r = Write8(0x06, 0x90)) != KVAPI_OK ||
            (r = Write8(0x21, flag ? 0x69 : 0x68)) != KVAPI_OK)
            return r;
        return SetHalDacFormat(3);
    case 4: {
        // Types 3 and 4 share code 2, types 5 to 7 give 3 to 5, and other types give 6.
        const int c = type >= 3 && type <= 7 ? (type <= 4 ? 2 : type - 2) : 6;
        if ((r = WriteBits(0x07, 0x07, c)) != KVAPI_OK || (r = SetHalModType(type)) != KVAPI_OK ||
            (r = Write8(0x06, 0x10)) != KVAPI_OK ||
            (r = Write8(0x21, flag ? 0xE1 : 0xE0)) != KVAPI_OK)
            return r;
        return SetHalDacFormat(3);
    }
    default:
        return KVAPI_OK;
    }
}

KVAPI_RESULT Ad9789Ctrl::SetHalModSubMode(int v)
{
    return m_Hal != nullptr ? m_Hal->SetModCtrlC(v) : kAd9789NoHal;
}

KVAPI_RESULT Ad9789Ctrl::SetHalModType(int type)
{
    if (m_Hal != nullptr)
        return m_Hal->SetModType(type);
    return m_Spi != nullptr && type == 13 ? KVAPI_OK : kAd9789NoHal;
}

KVAPI_RESULT Ad9789Ctrl::SetHalDacFormat(int v)
{
    if (m_Hal != nullptr)
        return m_Hal->SetModReg44Lo(v);
    return m_Spi != nullptr && v == 0 ? KVAPI_OK : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT Ad9789Ctrl::SetHalTestSignal(int v)
{
    return m_Hal != nullptr ? m_Hal->SetModReg40Top(v) : kAd9789NoHal;
}

KVAPI_RESULT Ad9789Ctrl::SetHalIqMute(bool a, bool b)
{
    return m_Hal != nullptr ? m_Hal->SetModReg40Flags(a, b) : kAd9789NoHal;
}

} // namespace Kvapi
