/*
 * Talks to one device node through the XpSys calls. Opening fills m_path and m_fd, and a failed
 * open or Close clears both, so a stored name goes with an open descriptor. IoCtl and the
 * asynchronous waits meet in IoCtlOn, which lays out the request, repeats interrupted calls and
 * turns errno or driver status into a result. An asynchronous request must first pass
 * StartAsyncIoCtl, which records the descriptor; the wait polls it and then performs the ioctl in
 * the waiting thread, while CancelAsyncIoCtl may set its flag from another thread.
 */
#include "Xp/Driver/XpDriverLinux.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/mman.h>

#include "Xp/Wire/Headers.h"
#include "Xp/Wire/Ioctl.h"
#include "Xp/Xp.h"
#include "Xp/Driver/XpAsyncIoCtlLinux.h"
#include "Xp/Driver/XpDriverStatus.h"
#include "Xp/Base/XpFunctions.h"
#include "Xp/Driver/XpSys.h"

namespace Kvapi {

std::unique_ptr<IXpDriver> Xp::CreateDriver(const char* nodePrefix)
{
    return std::make_unique<XpDriverLinux>(nodePrefix);
}

namespace {

// Temporary blocks up to this size live on the stack, so the usual requests whose reply
// room is too small for header and input still cost no allocation.
constexpr size_t kStackBlock = 256;

// A signal is not the driver's answer, so an interrupted call is repeated; a driver that
// is interrupted on every try is answering, and gets its error after this many.
constexpr int kMaxInterruptions = 100;

void PutHeader(uint8_t* block, uint32_t inSize, uint32_t outSize)
{
    const KvWire::SizeHeader header{inSize, outSize};
    std::memcpy(block, &header, sizeof header);
}

// A failing ioctl keeps the cases a caller can act on apart (a time-out, a device that
// went away, a refused permission); what has no code of its own is a broken exchange.
KVAPI_RESULT XpIoctlErrnoToResult(int err)
{
    if (err == ENODEV || err == ENXIO)
        return KVAPI_E_NO_SUCH_DEVICE;
    const KVAPI_RESULT r = XpResultFromErrno(err);
    // EIO, for example, arrives as KVAPI_E_INTERNAL and becomes KVAPI_E_COMMUNICATION; an errno of
    // 0 must not turn a failed call into KVAPI_OK.
    return r == KVAPI_E_INTERNAL || r == KVAPI_OK ? KVAPI_E_COMMUNICATION : r;
}

} // namespace

// Keeps the pointer, not a copy, so the prefix text must outlive the driver and its clones.
XpDriverLinux::XpDriverLinux(const char* nodePrefix)
    : m_prefix(nodePrefix)
{
}

XpDriverLinux::~XpDriverLinux()
{
    Close();
}

KVAPI_RESULT XpDriverLinux::OpenPath()
{
    m_fd = XpSys::Open(m_path, O_RDWR);
    if (m_fd < 0) {
        m_fd = -1;
        m_path[0] = '\0';
        return KVAPI_E_NOT_FOUND;
    }
    return KVAPI_OK;
}

KVAPI_RESULT XpDriverLinux::Open(const char* path)
{
    // Done before the checks, so a refused path also leaves the driver closed.
    Close();
    if (path == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (std::strlen(path) + 1 > sizeof m_path)
        return KVAPI_E_BUF_TOO_SMALL;
    std::strcpy(m_path, path);
    return OpenPath();
}

KVAPI_RESULT XpDriverLinux::OpenByIndex(int index, bool, int, int, std::string* path)
{
    Close();
    if (auto r = XpSnprintf(m_path, sizeof m_path, "%s%d", m_prefix != nullptr ? m_prefix : "", index);
        r != KVAPI_OK) {
        // A cut name must not remain for GetName to report.
        m_path[0] = '\0';
        return r;
    }
    if (auto r = OpenPath(); r != KVAPI_OK)
        return r;
    if (path != nullptr)
        *path = m_path;
    return KVAPI_OK;
}

KVAPI_RESULT XpDriverLinux::OpenAlternate()
{
    return KVAPI_E_NOT_SUPPORTED;
}

void XpDriverLinux::Close()
{
    if (m_fd >= 0) {
        XpSys::Close(m_fd);
        m_fd = -1;
        m_path[0] = '\0';
    }
}

KVAPI_RESULT XpDriverLinux::GetName(std::string& name)
{
    name = m_path;
    return KVAPI_OK;
}

bool XpDriverLinux::HasSizeHeader(uint32_t code)
{
    return KvWire::CarriesSizeHeader(KvWire::IoctlType(code));
}

KVAPI_RESULT XpDriverLinux::IoCtl(uint32_t code, void* in, uint32_t inSize, void* out,
                                  uint32_t* outSize, int32_t* status)
{
    return IoCtlOn(m_fd, code, in, inSize, out, outSize, status);
}

KVAPI_RESULT XpDriverLinux::IoCtlOn(int fd, uint32_t code, void* in, uint32_t inSize, void* out,
                                    uint32_t* outSize, int32_t* status)
{
    if (status != nullptr)
        *status = 0;
    const uint32_t header = HasSizeHeader(code) ? KvWire::SizeHeaderBytes : 0;
    const bool hasInput = in != nullptr && inSize > 0;

    alignas(8) uint8_t stackBlock[kStackBlock];
    std::unique_ptr<uint8_t[]> heapBlock;
    // Up to 256 bytes come from the stack, more from the heap, where null means no memory. Both
    // blocks live until the function returns, so the reply can still be copied out of them after
    // the ioctl.
    auto makeBlock = [&](uint64_t size) -> uint8_t* {
        if (size <= kStackBlock)
            return stackBlock;
        heapBlock.reset(new (std::nothrow) uint8_t[size]);
        return heapBlock.get();
    };

    void* arg = in;
    const void* copyFrom = nullptr;  // where the reply sits when it must be copied back
    uint32_t copySize = 0;
    if (out != nullptr) {
        if (outSize == nullptr)
            return KVAPI_E_INVALID_ARG;
        const uint32_t room = *outSize;
        const KvWire::RequestPlacement place = KvWire::PlaceRequest(KvWire::IoctlType(code), inSize, room);
        if (!hasInput) {
            // Without input the driver gets the reply room directly, with no header in it.
            arg = out;
        } else if (place == KvWire::RequestPlacement::InReplyRoom) {
            // Build the request in the caller's reply room; the reply lands in place.
            auto* o = static_cast<uint8_t*>(out);
            // Moved before the header is written: in and out may overlap, and the header could
            // otherwise overwrite input bytes not yet moved.
            std::memmove(o + header, in, inSize);
            if (header != 0)
                PutHeader(o, inSize, room);
            arg = out;
        } else if (place == KvWire::RequestPlacement::TemporaryBlock) {
            // Added in 64 bits, since an inSize near 4294967295 plus the header would wrap to a
            // far too small block.
            uint8_t* block = makeBlock(uint64_t(inSize) + header);
            if (block == nullptr)
                return KVAPI_E_OUT_OF_MEM;
            PutHeader(block, inSize, room);
            std::memcpy(block + header, in, inSize);
            arg = block;
            // The reply lands over the request in the block; room bytes of it go to the caller,
            // and only when the ioctl succeeds.
            copyFrom = block;
            copySize = room;
        } else {
            // The driver answers over the input itself.
            arg = in;
            copyFrom = in;
            copySize = room;
        }
    } else if (header != 0 && hasInput) {
        // There is no reply room, yet the driver still expects the header, so the request goes
        // through a block and nothing is copied back.
        uint8_t* block = makeBlock(uint64_t(inSize) + header);
        if (block == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        PutHeader(block, inSize, outSize != nullptr ? *outSize : 0);
        std::memcpy(block + header, in, inSize);
        arg = block;
    }

    int rc;
    int interruptions = 0;
    // The hundredth interruption brings the counter to 100 and ends the loop; EINTR then comes out
    // as KVAPI_E_COMMUNICATION.
    do
        rc = XpSys::Ioctl(fd, code, arg);
    while (rc == -1 && errno == EINTR && ++interruptions < kMaxInterruptions);

    if (rc == 0) {
        if (copySize != 0)
            std::memcpy(out, copyFrom, copySize);
        return KVAPI_OK;
    }
    if (rc == -1) {
        const int err = errno;
        if (status != nullptr)
            *status = err;
        return XpIoctlErrnoToResult(err);
    }
    if (status != nullptr)
        *status = rc;
    // Other non-zero values are the driver's own status; 5 is passed on as -5. Widened before the
    // sign flips, because -2147483648 has no positive counterpart in 32 bits.
    return XpDriverStatusToResult(-int64_t(rc));
}

KVAPI_RESULT XpDriverLinux::StartAsyncIoCtl(IXpAsyncIoCtl* request)
{
    // The cast gives null for a null request as well as for one of another class, so both are
    // refused.
    auto* r = dynamic_cast<XpAsyncIoCtlLinux*>(request);
    if (r == nullptr)
        return KVAPI_E_INVALID_ARG;
    bool allowed = false;
    for (uint32_t c : KvWire::AsyncIoctlCodes)
        allowed = allowed || c == r->m_code;
    if (!allowed)
        return KVAPI_E_NOT_SUPPORTED;
    r->m_status = 0;
    r->m_started = true;
    // Each request carries its own descriptor, so requests started on different drivers can share
    // one wait.
    r->m_descriptor = m_fd;
    return KVAPI_OK;
}

KVAPI_RESULT XpDriverLinux::CancelAsyncIoCtl(IXpAsyncIoCtl* request)
{
    auto* r = dynamic_cast<XpAsyncIoCtlLinux*>(request);
    if (r == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Only the flag is set; the waiting thread notices it once its current poll returns.
    r->m_cancelled.store(true);
    return KVAPI_OK;
}

KVAPI_RESULT XpDriverLinux::WaitAsyncIoCtl(IXpAsyncIoCtl* request)
{
    int index;
    return WaitAsyncIoCtls({request}, &index);
}

KVAPI_RESULT XpDriverLinux::WaitAsyncIoCtls(const std::vector<IXpAsyncIoCtl*>& requests, int* index)
{
    if (index == nullptr || requests.empty())
        return KVAPI_E_INVALID_ARG;
    *index = -1;
    std::vector<XpAsyncIoCtlLinux*> list;
    list.reserve(requests.size());
    for (IXpAsyncIoCtl* q : requests) {
        auto* r = dynamic_cast<XpAsyncIoCtlLinux*>(q);
        if (r == nullptr)
            return KVAPI_E_INVALID_ARG;
        if (!r->m_started)
            return KVAPI_E_NOT_INITIALIZED;
        list.push_back(r);
    }
    // One cancelled request ends the wait for the whole list.
    auto anyCancelled = [&] {
        for (auto* r : list)
            if (r->m_cancelled.load())
                return true;
        return false;
    };

    std::vector<pollfd> fds(list.size());
    int ready = -1;
    while (ready < 0) {
        if (anyCancelled())
            return KVAPI_E_CANCELLED;
        for (size_t i = 0; i < list.size(); ++i)
            fds[i] = pollfd{list[i]->m_descriptor, POLLIN, 0};
        // Waits in steps of kWaitStepMs, because setting the cancel flag does not wake poll.
        const int n = XpSys::Poll(fds.data(), fds.size(), kWaitStepMs);
        if (n < 0) {
            // ready is still -1, so the loop goes back to the cancel test and polls again.
            if (errno == EINTR)
                continue;
            return KVAPI_E_INTERNAL;
        }
        for (size_t i = 0; i < fds.size() && ready < 0; ++i) {
            if (fds[i].revents & POLLNVAL)
                return KVAPI_E_INTERNAL;  // the node was closed under the wait
            // An error or hang-up also counts as ready, so that the ioctl gets to report it. The
            // scan stops at the first hit: with positions 1 and 3 ready, 1 is served.
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                ready = static_cast<int>(i);
        }
    }
    // A cancel may have come while poll waited; the ioctl is then not performed and *index stays
    // -1.
    if (anyCancelled())
        return KVAPI_E_CANCELLED;

    *index = ready;
    XpAsyncIoCtlLinux* r = list[ready];
    uint32_t inSize = 0;
    uint32_t outSize = 0;
    void* in = r->GetInputBuffer(&inSize);
    void* out = r->GetOutputBuffer(&outSize);
    // Performed on the descriptor that was current when the request was started.
    return IoCtlOn(r->m_descriptor, r->m_code, in, inSize, out, &outSize, &r->m_status);
}

KVAPI_RESULT XpDriverLinux::Mmap(uint32_t length, void** address, uint64_t offset)
{
    if (address == nullptr)
        return KVAPI_E_INVALID_ARG;
    void* p = XpSys::Mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd,
                          static_cast<int64_t>(offset));
    if (p == MAP_FAILED) {
        *address = nullptr;
        return KVAPI_E_OUT_OF_MEM;
    }
    *address = p;
    return KVAPI_OK;
}

KVAPI_RESULT XpDriverLinux::Munmap(uint32_t length, void* address)
{
    return XpSys::Munmap(address, length) == 0 ? KVAPI_OK : KVAPI_E_INTERNAL;
}

// The caller owns the returned object. Its duplicated descriptor is closed separately, so closing
// one handle leaves the other open; a closed driver gives a closed clone.
IXpDriver* XpDriverLinux::Clone(bool)
{
    auto* clone = new XpDriverLinux(m_prefix);
    if (m_fd >= 0) {
        clone->m_fd = XpSys::Dup(m_fd);
        if (clone->m_fd < 0) {
            // A clone without a descriptor would fail every request later; say so now.
            clone->m_fd = -1;
            delete clone;
            return nullptr;
        }
        std::strcpy(clone->m_path, m_path);
    }
    return clone;
}

KVAPI_RESULT XpDriverLinux::Read(void* buffer, uint32_t size, int* count)
{
    ptrdiff_t n;
    int interruptions = 0;
    do
        n = XpSys::Read(m_fd, buffer, size);
    while (n < 0 && errno == EINTR && ++interruptions < kMaxInterruptions);
    if (count != nullptr)
        *count = n < 0 ? -1 : static_cast<int>(n);
    return n < 0 ? KVAPI_E_COMMUNICATION : KVAPI_OK;
}

KVAPI_RESULT XpDriverLinux::WaitReadable(int timeoutMs)
{
    if (m_fd < 0)
        return KVAPI_E_NOT_INITIALIZED;
    pollfd p{m_fd, POLLIN, 0};
    const int n = XpSys::Poll(&p, 1, timeoutMs);
    // A signal ends the wait early and is reported as a time-out, so the caller may simply wait
    // again.
    if (n < 0)
        return errno == EINTR ? KVAPI_E_TIMEOUT : KVAPI_E_COMMUNICATION;
    // Error and hang-up events count as readable too, since a read would then return without
    // waiting.
    return n == 0 ? KVAPI_E_TIMEOUT : KVAPI_OK;
}

KVAPI_RESULT XpDriverLinux::Write(const void* data, uint32_t size)
{
    ptrdiff_t n;
    int interruptions = 0;
    do
        n = XpSys::Write(m_fd, data, size);
    while (n < 0 && errno == EINTR && ++interruptions < kMaxInterruptions);
    // A partial write counts as a failure, and the rest is not sent.
    return n == static_cast<ptrdiff_t>(size) ? KVAPI_OK : KVAPI_E_INTERNAL;
}

} // namespace Kvapi
