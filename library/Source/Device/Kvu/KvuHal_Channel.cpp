// The operations of the HAL a channel holds for its own port.
#include "Device/Kvu/KvuHal.h"

#include <cstring>

#include "Device/Kvu/Kvu7xxFx3.h"
#include "Xp/Wire/UsbRequests.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

namespace {

// The transmit control of this type goes out as its own request and is remembered here, in place
// of the base class's register handling.
constexpr int kTypeUsb3Modulator = 742;
// The one type for which SetClockSelect does any work.
constexpr int kTypeClockSwitch = 647;

// The shift binds tighter than the mask, so this tests bit n alone: 0x200 with n = 9 is true. n
// must be 0 to 31, as a larger shift is undefined.
constexpr bool Bit(uint32_t v, int n)
{
    return (v >> n & 1u) != 0;
}

} // namespace

// The list takes 64-bit values so that signed and unsigned 32-bit arguments can be mixed in braces
// without a narrowing error. The record's size is not known here: the caller must provide 4 bytes
// for each word.
void KvuHal::PutWords(void* record, std::initializer_list<int64_t> words)
{
    auto* at = static_cast<uint8_t*>(record);
    for (int64_t w : words) {
        // Keeps the low 32 bits, so port -1 is stored as 0xFFFFFFFF.
        const auto v = static_cast<uint32_t>(w);
        // Copying bytewise lets the record be a plain byte array with no alignment of its own.
        std::memcpy(at, &v, 4);
        at += 4;
    }
}

void KvuHal::PutAddress(void* at, const void* buffer)
{
    // Widened through uintptr_t so that a 32-bit process also fills all 8 bytes, with the upper
    // half zero.
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer));
    std::memcpy(at, &address, 8);
}

KVAPI_RESULT KvuHal::DataRequest(uint32_t code, const void* buffer, int length, int* count)
{
    // A null buffer is accepted with length 0, and the request is then still sent.
    if (length < 0 || (length > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    // Layout: port at 0, buffer address at 8, length at 16. Zeroing covers whatever the words
    // below do not fill. The data itself never enters the record.
    uint8_t rec[UsbDataRecordBytes] = {};
    PutWords(rec, {m_OwnPort, 0});
    PutAddress(rec + 8, buffer);
    PutWords(rec + 16, {length, 0});
    if (auto r = Record(code, rec); r != KVAPI_OK)
        return r;
    if (count != nullptr)
        *count = length;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::RxRead(uint8_t* buffer, int length, int* count)
{
    return DataRequest(UsbRxRead, buffer, length, count);
}

KVAPI_RESULT KvuHal::TxWrite(const uint8_t* buffer, int length, int* count)
{
    return DataRequest(UsbTxWrite, buffer, length, count);
}

KVAPI_RESULT KvuHal::Reset(uint32_t code, int kind)
{
    if (kind != 0 && kind != 1)
        return KVAPI_E_NOT_SUPPORTED;
    // Needs no zeroing, as the three words fill all 12 bytes.
    uint8_t rec[12];
    PutWords(rec, {1, m_OwnPort, kind});
    return Record(code, rec);
}

KVAPI_RESULT KvuHal::RxReset(int kind)
{
    // Checked before the request as well as in Reset, because the lines after it drop the cached
    // state and a refused kind must not do that.
    if (kind != 0 && kind != 1)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = Reset(UsbRxReset, kind);
    // Dropped even if the request failed, since the device's state is then uncertain; the next
    // GetRxControl reads it afresh.
    m_LatchedFlags = 0;
    m_RxControl = -1;
    return r;
}

KVAPI_RESULT KvuHal::TxReset(int kind)
{
    if (kind != 0 && kind != 1)
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = Reset(UsbTxReset, kind);
    m_LatchedFlags = 0;
    m_TxControl = -1;
    m_TxFifoBytes = -1;
    return r;
}

KVAPI_RESULT KvuHal::RxClearFlags(int flags)
{
    // With 6 latched, clearing 2 leaves 4; bits that were not latched are ignored.
    m_LatchedFlags &= ~flags;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::TxClearFlags(int flags)
{
    return RxClearFlags(flags);
}

KVAPI_RESULT KvuHal::GetRxFlags(int* flags, int* latched)
{
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = ReadRxRegister(8, &v); r != KVAPI_OK)
        return r;
    // The set bits are cleared by writing them back.
    if (auto r = WriteRxRegister(8, v); r != KVAPI_OK)
        return r;
    // Bits 9, 10 and 13 become 2, 4 and 8, so a register value of 0x2200 gives 10.
    const int f = (Bit(v, 9) ? 2 : 0) + (Bit(v, 10) ? 4 : 0) + (Bit(v, 13) ? 8 : 0);
    // Reached only when both the read and the write-back succeeded; an earlier failure leaves the
    // latch and the outputs as they were.
    m_LatchedFlags |= f;
    *flags = f;
    *latched = m_LatchedFlags;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetTxFlags(int* flags, int* latched)
{
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = ReadTxRegister(8, &v); r != KVAPI_OK)
        return r;
    const int f = (Bit(v, 9) ? 2 : 0) + (Bit(v, 10) ? 4 : 0);
    // Unlike the receive side, the write-back is skipped when neither flag is set. When it
    // happens, the whole value read goes back, not just the two flag bits.
    if (f != 0) {
        if (auto r = WriteTxRegister(8, v); r != KVAPI_OK)
            return r;
    }
    m_LatchedFlags |= f;
    *flags = f;
    *latched = m_LatchedFlags;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetRxStatusEx(int* packetSize, int* secondSize, int* clock)
{
    if (packetSize == nullptr || secondSize == nullptr || clock == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t m = 0;
    uint32_t s = 0;
    if (auto r = ReadRxRegister(4, &m); r != KVAPI_OK)
        return r;
    if (auto r = ReadRxRegister(8, &s); r != KVAPI_OK)
        return r;
    // Indexed by the low two bits of register 8; bit 24 of register 4 picks the table, and -1
    // marks a combination with no valid size. With bit 24 clear, a status of 0x4003 gives packet
    // size 3 and clock 1, while 0x4001 gives -1 and 1.
    static constexpr int kWith24[4] = {0, 1, 2, -1};
    static constexpr int kWithout24[4] = {0, -1, 2, 3};
    *packetSize = Bit(m, 24) ? kWith24[s & 3] : kWithout24[s & 3];
    *secondSize = -1;  // not available on USB devices
    *clock = Bit(s, 14) ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetRxTsRateBps(int* bps)
{
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = ReadRxRegister(76, &v); r != KVAPI_OK)
        return r;
    *bps = static_cast<int>(v);
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetRxViolCount(int* count)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = ReadRxRegister(52, &v); r != KVAPI_OK)
        return r;
    *count = static_cast<int>(v);
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetRxControl(int* control)
{
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_RxControl != -1) {
        *control = m_RxControl;
        return KVAPI_OK;
    }
    // The qualified call runs the base version; an unqualified one would call this method again.
    if (auto r = KvHal::GetRxControl(control); r != KVAPI_OK)
        return r;
    m_RxControl = *control;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::SetRxControl(int control)
{
    const KVAPI_RESULT r = KvHal::SetRxControl(control);
    // After a failed set the device may hold either value, so the cache is dropped and the next
    // get asks the device.
    m_RxControl = r == KVAPI_OK ? control : -1;
    return r;
}

KVAPI_RESULT KvuHal::GetTxControl(int* control)
{
    if (control == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Must come before the type test below, or a control set earlier on that type would be hidden
    // by the idle default.
    if (m_TxControl != -1) {
        *control = m_TxControl;
        return KVAPI_OK;
    }
    if (m_TypeNumber == kTypeUsb3Modulator) {
        *control = 1;  // idle until set: the transmit block has no readable control
        return KVAPI_OK;
    }
    if (auto r = KvHal::GetTxControl(control); r != KVAPI_OK)
        return r;
    m_TxControl = *control;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::SetTxControl(int control)
{
    if (m_TypeNumber == kTypeUsb3Modulator) {
        uint8_t rec[8];
        // Only 3 is passed on; every other control is sent as 0. A control of 2 therefore sends 0,
        // yet GetTxControl returns 2 afterwards.
        PutWords(rec, {m_OwnPort, control == 3 ? 3 : 0});
        (void)Record(UsbTxControl, rec);  // the driver's answer does not change the control
        m_TxControl = control;
        return KVAPI_OK;
    }
    const KVAPI_RESULT r = KvHal::SetTxControl(control);
    m_TxControl = r == KVAPI_OK ? control : -1;
    return r;
}

KVAPI_RESULT KvuHal::GetTxMaxFifoSize(int* bytes)
{
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_TxFifoBytes != -1) {
        *bytes = m_TxFifoBytes;
        return KVAPI_OK;
    }
    if (auto r = KvHal::GetTxMaxFifoSize(bytes); r != KVAPI_OK)
        return r;
    m_TxFifoBytes = *bytes;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::SetTxFifoSize(int bytes)
{
    const KVAPI_RESULT r = KvHal::SetTxFifoSize(bytes);
    m_TxFifoBytes = r == KVAPI_OK ? bytes : -1;
    return r;
}

KVAPI_RESULT KvuHal::GetTxPacketOverhead(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    *value = 2048;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::DmaBufferCreate(int, int, int, int size, void* buffer)
{
    if (size < 0 || (size > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    // Command and port at the front, the buffer address at 16 and the size at 24; the unused words
    // stay zero.
    uint8_t rec[32] = {};
    PutWords(rec, {UsbDmaCreate, m_OwnPort, 0, 0});
    PutAddress(rec + 16, buffer);
    PutWords(rec + 24, {size, 0});
    return Record(UsbDmaBuffer, rec);
}

KVAPI_RESULT KvuHal::DmaBufferRelease(int, int)
{
    // Address and size stay zero, so the port alone tells the driver which buffer is meant.
    uint8_t rec[32] = {};
    PutWords(rec, {UsbDmaRelease, m_OwnPort, 0, 0});
    return Record(UsbDmaBuffer, rec);
}

KVAPI_RESULT KvuHal::GetTemperature(int sensor, int* degrees)
{
    if (degrees == nullptr || sensor < 0 || sensor >= m_TempSensorCount)
        return KVAPI_E_INVALID_ARG;
    if (m_TempSensorType != 1)
        return KVAPI_E_NOT_SUPPORTED;
    // The bridge object lives for this call only and is given this HAL to work through.
    Kvu7xxFx3 bridge(this, Kvu7xxFx3::Base);
    // Read into a local so that the caller's value is unchanged on failure.
    int value = 0;
    if (auto r = bridge.GetTemperature(sensor, &value); r != KVAPI_OK)
        return r;
    *degrees = value;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::SetClockSelect(int value)
{
    if (value == 0 || m_TypeNumber != kTypeClockSwitch)
        return KVAPI_OK;
    uint32_t field = 0;
    if (auto r = ReadRegisterField(48, 0x30, 4, &field); r != KVAPI_OK)
        return r;
    // With both field bits already set the call ends here, so the waits and the I2C write are not
    // repeated.
    if (field == 3)
        return KVAPI_OK;
    if (auto r = WriteRegisterMasked(48, 0x30, 4, 3); r != KVAPI_OK)
        return r;
    // The order matters: the field is set first, then the I2C write and the final request follow,
    // each after a pause. A failure in any step ends the sequence with that step's result.
    XpSleep(200);
    static constexpr uint8_t kSwitch[2] = {0x20, 0xA4};
    if (auto r = I2cWriteDev(0xCA, kSwitch, 2, -1); r != KVAPI_OK)
        return r;
    XpSleep(200);
    // This request carries no data, hence the null record.
    return Record(UsbClockSwitch, nullptr);
}

} // namespace Kvapi
