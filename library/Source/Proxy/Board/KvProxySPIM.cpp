/*
 * Exchanges data with devices on the SPI master and reads its properties. Transfers are built as a
 * request with one or two length words and any data to write; those that read hand the reply to
 * SendForData. GetProperties translates the driver's device code through DecodeDevice.
 */
#include "Proxy/Board/KvProxySPIM.h"

#include <iterator>

namespace Kvapi {

namespace {
constexpr int kMaxMode = 2;
} // namespace

// Maps driver codes 0 to 21 onto device numbers 0 to 18; *device is written only for a known code.
KVAPI_RESULT KvProxySPIM::DecodeDevice(uint32_t driverCode, int* device)
{
    // The first five run backwards; 5, 7 and 8 are unused by the driver.
    constexpr int kLow[] = {4, 3, 2, 1, 0, -1, 5, -1, -1};
    // Codes 0 to 8 go through the table: 0 gives 4, 4 gives 0 and 6 gives 5, while -1 marks a code
    // to refuse.
    if (driverCode < std::size(kLow)) {
        if (kLow[driverCode] < 0)
            return KVAPI_E_DEV_DRIVER;
        *device = kLow[driverCode];
        return KVAPI_OK;
    }
    // Codes 9 to 21 are shifted down by 3 to 6 to 18, continuing after the table's highest number,
    // 5.
    if (driverCode > 21)
        return KVAPI_E_DEV_DRIVER;
    *device = int(driverCode) - 3;
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySPIM::GetProperties(KvSpimProperties* properties)
{
    if (properties == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[20];
    if (auto r = Query(IoctlCode, Cmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    int device = 0;
    int mode = 0;
    // Device and mode are both decoded into locals first, so a bad code in either leaves
    // *properties unchanged.
    if (auto r = DecodeDevice(KvFbGet<uint32_t>(reply, 0), &device); r != KVAPI_OK)
        return r;
    if (auto r = KvFbDecodeRange(KvFbGet<uint32_t>(reply, 12), 0, kMaxMode, &mode); r != KVAPI_OK)
        return r;
    properties->m_device = device;
    properties->m_w1 = KvFbGet<int32_t>(reply, 4);
    properties->m_w2 = KvFbGet<int32_t>(reply, 8);
    properties->m_mode = mode;
    properties->m_w4 = KvFbGet<int32_t>(reply, 16);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxySPIM::Read(uint8_t* data, int capacity, int* length)
{
    // A negative capacity would turn into a huge unsigned length in the request.
    if (capacity < 0)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::Read, KvFbRequest::HeaderSize + 4);
    request.Put<uint32_t>(16, uint32_t(capacity));
    return SendForData(IoctlCode, request, data, capacity, length);
}

KVAPI_RESULT KvProxySPIM::Write(const uint8_t* data, int length)
{
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    if (data == nullptr && length > 0)
        return KVAPI_E_INVALID_BUF;
    KvFbRequest request = Request(Cmd::Write, KvFbRequest::HeaderSize + 4 + uint32_t(length));
    // The size depends on the caller's data, so allocation may fail and has to be checked before
    // the request is filled.
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    request.Put<uint32_t>(16, uint32_t(length));
    request.PutBytes(20, data, uint32_t(length));
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxySPIM::WriteRead(const uint8_t* writeData, int writeLength, uint8_t* readData,
                                    int readCapacity, int* readLength)
{
    if (writeLength < 0 || readCapacity < 0)
        return KVAPI_E_INVALID_ARG;
    // Only the write side is checked here; the read buffer and its capacity go on to SendForData.
    if (writeData == nullptr && writeLength > 0)
        return KVAPI_E_INVALID_BUF;
    KvFbRequest request = Request(Cmd::WriteRead, KvFbRequest::HeaderSize + 8 + uint32_t(writeLength));
    if (!request.IsValid())
        return KVAPI_E_OUT_OF_MEM;
    // The read capacity comes first and the write length second, with the data after both at
    // offset 24.
    request.Put<uint32_t>(16, uint32_t(readCapacity));
    request.Put<uint32_t>(20, uint32_t(writeLength));
    request.PutBytes(24, writeData, uint32_t(writeLength));
    return SendForData(IoctlCode, request, readData, readCapacity, readLength);
}

} // namespace Kvapi
