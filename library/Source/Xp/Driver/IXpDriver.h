// A handle on one device node of a kernel driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

class IXpAsyncIoCtl;

class IXpDriver : public IInterface
{
public:
    /// Opens the node (closing whatever was open).
    virtual KVAPI_RESULT Open(const char* path) = 0;
    /// Opens the node named by the prefix and the decimal index. The flag and the two
    /// integers select nothing on this platform.
    virtual KVAPI_RESULT OpenByIndex(int index, bool flag, int a, int b, std::string* path) = 0;
    virtual KVAPI_RESULT OpenAlternate() = 0;
    virtual void Close() = 0;
    virtual KVAPI_RESULT GetName(std::string& name) = 0;
    /// One request. Codes whose type takes a size header get it in front of the input;
    /// the reply lands in out, exactly *outSize bytes (never changed by the call).
    /// The status word receives errno or the raw driver return value on failure.
    virtual KVAPI_RESULT IoCtl(uint32_t code, void* in, uint32_t inSize, void* out,
                               uint32_t* outSize, int32_t* status) = 0;
    virtual KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    virtual KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl* request) = 0;
    /// Waits until one of the requests' nodes is readable, performs that request's ioctl
    /// and stores its position in the list.
    virtual KVAPI_RESULT WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests,
                                         int* index) = 0;
    virtual KVAPI_RESULT Mmap(uint32_t length, void** address, uint64_t offset) = 0;
    virtual KVAPI_RESULT Munmap(uint32_t length, void* address) = 0;
    /// A second handle on the same open node (null when none can be made).
    virtual IXpDriver* Clone(bool flag) = 0;
    /// The byte count (-1 on failure) through the pointer.
    virtual KVAPI_RESULT Read(void* buffer, uint32_t size, int* count) = 0;
    virtual KVAPI_RESULT Write(const void* data, uint32_t size) = 0;
    /// KVAPI_OK once a read would not wait, KVAPI_E_TIMEOUT after the time-out. A driver
    /// that cannot tell answers KVAPI_OK at once.
    virtual KVAPI_RESULT WaitReadable(int /*timeoutMs*/) { return KVAPI_OK; }
};

} // namespace Kvapi
