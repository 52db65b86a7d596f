// VPD, register and manufacturing operations of a network device's HAL.
#include <cstring>
#include <vector>

#include "Device/Hal/KveSvcClient.h"
#include "Network/KveHal.h"
#include "Rpc/KvDebugRpc.h"
#include "Rpc/KvDeviceRpc.h"
#include "Rpc/KveManufSession.h"

namespace Kvapi {

namespace {

// The device's section bits of the library's: identification and read-only share one.
int KveVpdDeviceBits(int sections)
{
    // Sections 1, 2 and 3 each give 2, while 4 and 8 pass unchanged: 5 gives 2 | 4 = 6. Other bits
    // drop out.
    int bits = 0;
    if ((sections & 3) != 0)
        bits |= 2;
    bits |= sections & 0xC;
    return bits;
}

constexpr uint8_t kKveRegCheckA[20] = {0x12, 0x02, 0x84, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x00, 0x00, 0x01, 0x01, 0x88, 0x00, 0x00, 0x00};
constexpr uint8_t kKveRegCheckB[40] = {0x12, 0x07, 0x84, 0x00, 0x00, 0x00, 0x0D, 0x00,
                                       0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00,
                                       0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0C, 0x00,
                                       0x00, 0x00, 0x01, 0x01, 0x88, 0x00, 0x00, 0x00};
// Both register checks answer KVAPI_OK for this type without asking the device.
constexpr int kKveNoRegCheckType = 8200;

// Puts the word together from the lowest byte up, whatever the host's byte order. The callers look
// only at the sign, which is the top bit of block[3]: 0x80 there makes the word negative.
int32_t KveFirstWord(const uint8_t* block)
{
    uint32_t w = uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 |
                 uint32_t(block[3]) << 24;
    return int32_t(w);
}

} // namespace

// Attaches the manufacturing session on first need and leaves it attached for later calls. Codes
// up to 4095 become KVAPI_OK, so callers can treat any other value as a failure.
KVAPI_RESULT KveHal::ManufAttach()
{
    if (m_Manuf->IsAttached())
        return KVAPI_OK;
    const KVAPI_RESULT r = m_Manuf->Attach(m_Ip);
    return r > 4095 ? r : KVAPI_OK;
}

// Looks an item up in one of two ways. Section bit 8 goes to the manufacturing session; the rest
// try the service's cache first and ask the device only on a miss. On entry *length is the
// buffer's capacity, on success the item's size.
KVAPI_RESULT KveHal::VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                             int port)
{
    if (sections == 0 || port != -1 || length == nullptr)
        return KVAPI_E_INVALID_ARG;
    const int bits = KveVpdDeviceBits(sections);
    // Only section bit 1 has a default keyword; for other sections a null keyword is refused.
    if (keyword == nullptr && (sections & 1) != 0)
        keyword = "VPDID";
    if (keyword == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The item is read here first, so the caller's buffer is written only once the size is known
    // to fit. An item of 12 bytes with a capacity of 8 gives KVAPI_E_EEPROM_READ and leaves
    // *length at 8.
    uint8_t item[VpdItemSize];
    int size = 0;
    KVAPI_RESULT r;
    if ((bits & 8) != 0) {
        r = ManufAttach();
        if (r == KVAPI_OK)
            r = m_Manuf->VpdRead(uint32_t(bits), keyword, item, VpdItemSize, size);
    } else {
        size = 0;
        r = m_Svc->ReadVpdCache(m_Serial, bits, keyword, item, &size);
        // These two codes count as a cache miss. Any other error from the cache skips the device
        // and ends in the common failure return below.
        if (r == KVAPI_E_NOT_FOUND || r == KVAPI_E_NO_SUCH_DATA) {
            KVAPI_RESULT result = KVAPI_OK;
            size = 0;
            // A nonzero return means the call did not get through, so nothing is learned about the
            // item and the cache is left alone.
            if (m_DeviceRpc->VpdRead(m_DeviceId, keyword, result, item, VpdItemSize, size) != 0) {
                *length = 0;
                return KVAPI_E_COMMUNICATION;
            }
            r = MapResult(uint32_t(result));
            // A missing item passes this test so that its absence can be cached; the check after
            // this block then returns KVAPI_E_NOT_FOUND.
            if (r != KVAPI_OK && r != KVAPI_E_NOT_FOUND) {
                *length = 0;
                return r;
            }
            // The cache learns absence as well as items.
            m_Svc->WriteVpdCache(m_Serial, bits, r == KVAPI_OK ? 1 : 0, keyword, item,
                                 r == KVAPI_OK ? size : 0);
        }
    }
    if (r != KVAPI_OK) {
        *length = 0;
        return r;
    }
    // The reported size is checked before it is used as a copy length from the fixed-size item.
    if (size < 0 || size > VpdItemSize)
        return KVAPI_E_INTERNAL;
    // A capacity of 0 has no room for an item either.
    if (*length < size || (size > 0 && buffer == nullptr))
        return KVAPI_E_EEPROM_READ;
    if (size > 0)
        std::memcpy(buffer, item, size_t(size));
    *length = size;
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                              int, int port)
{
    if (sections == 0 || port != -1)
        return KVAPI_E_INVALID_ARG;
    const int bits = KveVpdDeviceBits(sections);
    KVAPI_RESULT r;
    // Section 4 by itself is written by the ordinary device RPC. Any other combination needs the
    // manufacturing session: sections 6 gives bits 6, so it goes there although 4 is included.
    if ((sections & 8) == 0 && bits == 4) {
        KVAPI_RESULT result = KVAPI_OK;
        r = Rpc(m_DeviceRpc->VpdWrite(m_DeviceId, keyword, data, length, result), result);
    } else {
        if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
            return a;
        r = m_Manuf->VpdWrite(uint32_t(bits), keyword, data, length);
    }
    // Done whatever the write returned, since an error does not prove that the device's data is
    // unchanged. It names just the serial number, not the keyword.
    m_Svc->InvalidateVpdCache(m_Serial);
    return r;
}

// Chooses between RPC and session as VpdWrite does, and drops the cache so that a deleted item is
// not read from it again.
KVAPI_RESULT KveHal::VpdDelete(int sections, const char* keyword, int port)
{
    if (sections == 0 || port != -1)
        return KVAPI_E_INVALID_ARG;
    const int bits = KveVpdDeviceBits(sections);
    KVAPI_RESULT r;
    if ((sections & 8) == 0 && bits == 4) {
        KVAPI_RESULT result = KVAPI_OK;
        r = Rpc(m_DeviceRpc->VpdDelete(m_DeviceId, keyword, result), result);
    } else {
        if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
            return a;
        r = m_Manuf->VpdDelete(uint32_t(bits), keyword);
    }
    m_Svc->InvalidateVpdCache(m_Serial);
    return r;
}

// Raw access goes through the manufacturing session and passes the cache by. The length is input
// only: it gives the number of bytes asked for and is not updated.
KVAPI_RESULT KveHal::VpdReadRaw(int sections, uint8_t* buffer, int offset, const int* length,
                                int port)
{
    if (sections == 0 || port != -1 || length == nullptr || *length < 0 ||
        (buffer == nullptr && *length > 0))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
        return a;
    int size = 0;
    return m_Manuf->VpdReadRaw(uint32_t(KveVpdDeviceBits(sections)), uint32_t(offset), buffer,
                               *length, size);
}

KVAPI_RESULT KveHal::VpdWriteRaw(int sections, const uint8_t* data, int offset, int length,
                                 int port)
{
    if (sections == 0 || port != -1)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
        return a;
    const KVAPI_RESULT r =
        m_Manuf->VpdWriteRaw(uint32_t(KveVpdDeviceBits(sections)), uint32_t(offset), data, length);
    // Raw bytes may cover items that the cache holds, so the cached copies can no longer be relied
    // on.
    m_Svc->InvalidateVpdCache(m_Serial);
    return r;
}

// The output is written even when the call fails, so check the result before using it.
KVAPI_RESULT KveHal::ReadRegister(int offset, uint32_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t result = 0, v = 0;
    const KVAPI_RESULT r = Rpc(m_DebugRpc->ReadRegister(0, uint32_t(offset), result, v),
                               result);
    *value = v;
    return r;
}

KVAPI_RESULT KveHal::ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the limit of 31.
    if (value == nullptr || shift < 0 || shift > 31)
        return KVAPI_E_INVALID_ARG;
    uint32_t reg = 0;
    const KVAPI_RESULT r = ReadRegister(offset, &reg);
    // The field is worked out whatever the device said; the result tells what it means.
    *value = (reg & mask) >> shift;
    return r;
}

KVAPI_RESULT KveHal::WriteRegister(int offset, uint32_t value)
{
    uint32_t result = 0;
    return Rpc(m_DebugRpc->WriteRegister(0, uint32_t(offset), value, result), result);
}

// Reads the register, replaces the masked field and writes the whole word back. With mask 0xF0,
// shift 4 and value 0x1C on a register holding 0xAB, the kept part is 0x0B and the field is 0x1C0
// & 0xF0 = 0xC0, so 0xCB is written.
KVAPI_RESULT KveHal::WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value)
{
    if (shift < 0 || shift > 31)
        return KVAPI_E_INVALID_ARG;
    uint32_t outside = 0;
    // The inverted mask with shift 0 yields the bits to keep, still in place. If this read fails
    // nothing is written, as those bits would be lost.
    if (const KVAPI_RESULT r = ReadRegisterField(offset, ~mask, 0, &outside); r > 4095)
        return r;
    // The shifted value is cut to the field, so no bit outside the mask changes.
    return WriteRegister(offset, ((value << shift) & mask) | outside);
}

KVAPI_RESULT KveHal::RegisterCmd(const uint8_t* request, int length, uint8_t* reply,
                                 int* replyLength)
{
    if (request == nullptr || length <= 0 || replyLength == nullptr || *replyLength < 0 ||
        (reply == nullptr && *replyLength > 0))
        return KVAPI_E_INVALID_ARG;
    // The answer goes to a scratch buffer as long as the request, so the caller's reply stays
    // untouched unless the answer fits.
    std::vector<uint8_t> answer(static_cast<size_t>(length));
    uint32_t result = 0;
    int size = 0;
    const KVAPI_RESULT r = Rpc(m_DebugRpc->RegisterCmd(0, request, length, result, answer.data(), size),
                               result);
    if (r > 4095)
        return r;
    // On entry *replyLength is the capacity. It is replaced by the answer's size only on success,
    // so this error does not tell the size needed.
    if (size > *replyLength)
        return KVAPI_E_BUF_TOO_SMALL;
    if (size > 0)
        std::memcpy(reply, answer.data(), size_t(size));
    *replyLength = size;
    return r;
}

KVAPI_RESULT KveHal::RegisterCheckA()
{
    if (m_TypeNumber == kKveNoRegCheckType)
        return KVAPI_OK;
    // A copy is needed because the same block carries the request out and receives the answer,
    // while the table is constant.
    uint8_t block[sizeof kKveRegCheckA];
    std::memcpy(block, kKveRegCheckA, sizeof block);
    uint32_t result = 0;
    int size = 4;
    const KVAPI_RESULT r =
        Rpc(m_DebugRpc->RegisterCmd(0, block, int(sizeof block), result, block, size),
            result);
    if (r != KVAPI_OK)
        return r;
    // A negative first word means locked.
    return KveFirstWord(block) < 0 ? KVAPI_E_LOCKED : KVAPI_OK;
}

KVAPI_RESULT KveHal::RegisterCheckB()
{
    if (m_TypeNumber == kKveNoRegCheckType)
        return KVAPI_OK;
    uint8_t block[sizeof kKveRegCheckB];
    std::memcpy(block, kKveRegCheckB, sizeof block);
    uint32_t result = 0;
    int size = 4;
    const KVAPI_RESULT r =
        Rpc(m_DebugRpc->RegisterCmd(0, block, int(sizeof block), result, block, size),
            result);
    // Unlike RegisterCheckA, a result of 1 still lets the answer be judged; it is then replaced by
    // KVAPI_OK or KVAPI_E_LOCKED.
    if (r > 1)
        return r;
    // This check reads the opposite sign of the first.
    return KveFirstWord(block) < 0 ? KVAPI_OK : KVAPI_E_LOCKED;
}

// The code is handed out even when the test call fails, and is then 0 unless the session set it.
// If the attach fails it is not touched.
KVAPI_RESULT KveHal::ManufExecuteTest(int command, int argument, int flags, int* code)
{
    if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
        return a;
    uint32_t c = 0;
    const KVAPI_RESULT r = m_Manuf->ExecuteTest(uint32_t(command), uint32_t(argument), uint32_t(flags), c);
    if (code != nullptr)
        *code = int(c);
    return r;
}

KVAPI_RESULT KveHal::ManufGetApplication(int* application)
{
    if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
        return a;
    uint32_t app = 0;
    const KVAPI_RESULT r = m_Manuf->GetApplication(app);
    // The output is optional; with a null pointer the query still runs and its result is returned.
    if (application != nullptr)
        *application = int(app);
    return r;
}

// Like the other manufacturing calls, this attaches the session itself, so callers need no earlier
// step.
KVAPI_RESULT KveHal::ManufSetApplication(int application, int flags)
{
    if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
        return a;
    return m_Manuf->SetApplication(uint32_t(application), uint32_t(flags));
}

KVAPI_RESULT KveHal::ManufUploadFirmware(int flags, const uint8_t* data, int length, int* progress)
{
    if (const KVAPI_RESULT a = ManufAttach(); a != KVAPI_OK)
        return a;
    uint32_t p = 0;
    const KVAPI_RESULT r = m_Manuf->UploadFirmware(data, length, uint32_t(flags), p);
    // Written once, after the upload call has returned, also when it failed. It is a final figure
    // and cannot be watched while the upload runs.
    if (progress != nullptr)
        *progress = int(p);
    return r;
}

} // namespace Kvapi
