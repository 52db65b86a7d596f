#pragma once

#include "Xp/Driver/IXpDriver.h"

namespace Kvapi {

/// Driver handle on Linux; reaches the node only through XpSys.
class XpDriverLinux : public IXpDriver
{
public:
    /// The prefix is kept by reference, not copied.
    explicit XpDriverLinux(const char* nodePrefix);
    ~XpDriverLinux() override;
    XpDriverLinux(const XpDriverLinux&) = delete;
    XpDriverLinux& operator=(const XpDriverLinux&) = delete;

    KVAPI_RESULT Open(const char* path) override;
    KVAPI_RESULT OpenByIndex(int index, bool flag, int a, int b, std::string* path) override;
    KVAPI_RESULT OpenAlternate() override;
    void Close() override;
    KVAPI_RESULT GetName(std::string& name) override;
    KVAPI_RESULT IoCtl(uint32_t code, void* in, uint32_t inSize, void* out, uint32_t* outSize,
                       int32_t* status) override;
    KVAPI_RESULT StartAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT CancelAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncIoCtl(IXpAsyncIoCtl* request) override;
    KVAPI_RESULT WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index) override;
    KVAPI_RESULT Mmap(uint32_t length, void** address, uint64_t offset) override;
    KVAPI_RESULT Munmap(uint32_t length, void* address) override;
    IXpDriver* Clone(bool flag) override;
    KVAPI_RESULT Read(void* buffer, uint32_t size, int* count) override;
    KVAPI_RESULT WaitReadable(int timeoutMs) override;
    KVAPI_RESULT Write(const void* data, uint32_t size) override;

    /// Whether requests of this code travel behind the 8-byte size header.
    static bool HasSizeHeader(uint32_t code);
    /// A cancelled wait is seen within this step.
    static constexpr int kWaitStepMs = 200;

private:
    KVAPI_RESULT OpenPath();
    static KVAPI_RESULT IoCtlOn(int fd, uint32_t code, void* in, uint32_t inSize, void* out,
                                uint32_t* outSize, int32_t* status);

    int m_fd = -1;
    char m_path[256] = {};
    const char* m_prefix;  // not owned
};

} // namespace Kvapi
