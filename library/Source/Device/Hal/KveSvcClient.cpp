/*
 * Turns method calls into fixed-layout binary records, exchanges them with the service over one
 * pipe and unpacks the replies. Open connects the pipe, asks for the version and only then marks
 * the client connected, which the other commands check first. Each command fills a zeroed request,
 * passes it to Transact and reads the result word and its outputs from the reply. Transact holds
 * one mutex across send and receive, so commands from several threads can't take each other's
 * replies. Close stops events while commands can still be sent, and only then gives up the pipe
 * and the mutex.
 */
#include "Device/Hal/KveSvcClient.h"

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "Xp/Threads/IXpMutex.h"
#include "Xp/Wire/KveSvcWire.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

// Scope guard for the transaction mutex, so early returns release it too. A null mutex makes it do
// nothing. Copying is disabled because a second guard on the same mutex would unlock it twice.
class KveSvcLock
{
public:
    explicit KveSvcLock(IXpMutex* mutex)
        : m_mutex(mutex)
    {
        if (m_mutex != nullptr)
            m_mutex->Lock();
    }
    ~KveSvcLock()
    {
        if (m_mutex != nullptr)
            m_mutex->Unlock();
    }
    KveSvcLock(const KveSvcLock&) = delete;
    KveSvcLock& operator=(const KveSvcLock&) = delete;

private:
    IXpMutex* m_mutex;
};

// Copies the bytes with memcpy because a field's offset need not suit the alignment of T. Nothing
// checks the bounds: at + sizeof(T) must lie within the record. Callers name T explicitly, as its
// size decides how many bytes are written.
template <class T>
void KveSvcPut(uint8_t* record, size_t at, T value)
{
    std::memcpy(record + at, &value, sizeof value);
}

template <class T>
T KveSvcGet(const uint8_t* record, size_t at)
{
    T value;
    std::memcpy(&value, record + at, sizeof value);
    return value;
}

// A text field of `size` bytes: the text and its NUL, nothing behind it.
bool KveSvcPutText(uint8_t* record, size_t at, size_t size, const char* text)
{
    // A null text is written as an empty one. The NUL counts towards the size: in a 50-byte field
    // 49 characters fit, and 50 are refused before a byte is written.
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length + 1 > size)
        return false;
    if (length > 0)
        std::memcpy(record + at, text, length);
    record[at + length] = 0;
    return true;
}

// A wide name of 32-bit characters to narrow text in a 100-byte buffer.
void KveSvcWideName(const uint8_t* reply, size_t at, char* out)
{
    // Stops one short of the field's character count, so a name without a terminator is cut and
    // room remains for the NUL written below.
    constexpr size_t chars = KvWire::KveSvcRep::ListNameChars;
    size_t i = 0;
    for (; i + 1 < chars; i++) {
        const uint32_t c = KveSvcGet<uint32_t>(reply, at + 4 * i);
        if (c == 0)
            break;
        // Characters outside ASCII can't be kept in one byte here, so 0xE9 becomes '?' while 0x41
        // becomes 'A'.
        out[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    out[i] = '\0';
}

// The command number occupies the first four bytes of the request; arguments are put at their own
// offsets behind it.
void KveSvcCommand(uint8_t* request, int32_t command)
{
    KveSvcPut<int32_t>(request, 0, command);
}

} // namespace

KveSvcClient::KveSvcClient() = default;

KveSvcClient::KveSvcClient(IXpPipeConnection* connection)
    : PipeMessenger(connection)
{
}

KveSvcClient::~KveSvcClient()
{
    // Runs while the event and mutex members still exist. Inside a destructor the virtual call
    // resolves to this class's Close, not to an override in a derived class.
    Close();
}

KVAPI_RESULT KveSvcClient::ConnectPipe()
{
    if (!PipeMessenger::Reset())
        return KVAPI_E_CONNECT_TO_SERVICE;
    // The mutex is made once and survives a failed Open, so a retry reuses it. It is stored only
    // after Create succeeded, so a non-null m_TransMutex means a created mutex.
    if (!m_TransMutex) {
        std::unique_ptr<IXpMutex> mutex(Xp::Instance().CreateMutex());
        if (!mutex)
            return KVAPI_E_OUT_OF_MEM;
        if (const KVAPI_RESULT r = mutex->Create(); r != KVAPI_OK)
            return r;
        m_TransMutex = std::move(mutex);
    }
    KveSvcLock lock(m_TransMutex.get());
    // A pipe left connected by a refused version is connected afresh.
    PipeMessenger::Disconnect();
    return PipeMessenger::Connect(KvWire::KveSvcPipeName) ? KVAPI_OK : KVAPI_E_CONNECT_TO_SERVICE;
}

KVAPI_RESULT KveSvcClient::Open()
{
    if (m_Connected)
        return KVAPI_OK;
    // A failure after this step leaves m_TransMutex set and m_Connected false. GetServiceVersion
    // then still works, the other commands do not, and a further Open starts again from here.
    if (const KVAPI_RESULT r = ConnectPipe(); r != KVAPI_OK)
        return r;
    int major = 0, minor = 0, bugfix = 0, build = 0;
    if (const KVAPI_RESULT r = GetServiceVersion(&major, &minor, &bugfix, &build); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = CheckServiceVersion(major, minor, bugfix, build);
    // Set last, so no other command passes its check before the version has been accepted.
    m_Connected = r == KVAPI_OK;
    return r;
}

KVAPI_RESULT KveSvcClient::Close()
{
    // Set before the teardown so that a polling WaitEvent sees it. It stays set until SetEventMask
    // gets a non-zero mask.
    m_Stop = true;
    // Must come while m_Connected is true and the mutex exists, since StopEvents tells the service
    // to stop sending events through Transact.
    StopEvents();
    if (m_TransMutex) {
        {
            // The closing marker goes out under the lock, so it can't fall between another
            // command's request and reply. The inner scope ends the guard before the mutex it
            // refers to is closed and destroyed.
            KveSvcLock lock(m_TransMutex.get());
            const uint32_t marker = KvWire::KveSvcCloseMarker;
            PipeMessenger::SendMessage(&marker, sizeof marker);
            PipeMessenger::Disconnect();
        }
        m_TransMutex->Close();
        m_TransMutex.reset();
    }
    m_Connected = false;
    return KVAPI_OK;
}

// Services up to 5.1.2 speak an older protocol; the build number does not count.
KVAPI_RESULT KveSvcClient::CheckServiceVersion(int major, int minor, int bugfix, int)
{
    // Tuples compare from the left: 5.1.3 and 6.0.0 are accepted, while 5.1.2 and 5.0.9 are
    // refused.
    return std::tuple(major, minor, bugfix) > std::tuple(5, 1, 2) ? KVAPI_OK
                                                                   : KVAPI_E_SERVICE_INCOMP;
}

// Sends one request and waits without a time limit for its reply. The reply buffer is written only
// when the received length matches exactly, so callers can read fixed offsets without checking
// lengths themselves.
KVAPI_RESULT KveSvcClient::Transact(const uint8_t* request, uint32_t requestSize,
                                    uint32_t replySize, uint8_t* reply)
{
    void* body = nullptr;
    int32_t length = 0;
    bool exchanged = false;
    {
        KveSvcLock lock(m_TransMutex.get());
        PipeMessenger::Flush();
        exchanged = PipeMessenger::SendMessage(request, static_cast<int32_t>(requestSize))
                    && PipeMessenger::ReceiveMessage(&body, &length, -1);
        // Only a failed exchange reconnects; a reply of the wrong size leaves the pipe as it is.
        // The reconnect's own result is dropped, and this call fails either way.
        if (!exchanged) {
            // The next command finds the pipe connected again.
            PipeMessenger::Disconnect();
            PipeMessenger::Connect(KvWire::KveSvcPipeName);
        }
    }
    const bool exact = exchanged && length == static_cast<int32_t>(replySize);
    if (exact)
        std::memcpy(reply, body, replySize);
    // The received body is a heap buffer owned by this call, so it can be copied and freed after
    // the lock is released. It stays null when nothing was received, which free accepts.
    std::free(body);
    return exact ? KVAPI_OK : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KveSvcClient::GetServiceVersion(int* major, int* minor, int* bugfix, int* build)
{
    // Tests the mutex instead of m_Connected, because Open calls this before it sets that flag.
    if (!m_TransMutex)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[4] = {};
    KveSvcCommand(request, KvWire::KveSvcGetServiceVersion);
    uint8_t reply[24];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    *major = KveSvcGet<int32_t>(reply, 8);
    *minor = KveSvcGet<int32_t>(reply, 12);
    *bugfix = KveSvcGet<int32_t>(reply, 16);
    *build = KveSvcGet<int32_t>(reply, 20);
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

KVAPI_RESULT KveSvcClient::GetPropertyValue(const char* name, int typeNumber, int qualifier1,
                                            int qualifier2, int port, int64_t* value,
                                            int* value2, int* value3)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    // Zeroed so that the bytes between fields and behind the name go out as zeros, not as stack
    // contents.
    uint8_t request[72] = {};
    KveSvcCommand(request, KvWire::KveSvcGetPropertyValue);
    if (!KveSvcPutText(request, KvWire::KveSvcReq::PropName, KvWire::KveSvcReq::PropNameSize, name))
        return KVAPI_E_BUF_TOO_SMALL;
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropType, typeNumber);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropQual1, qualifier1);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropQual2, qualifier2);
    // The service counts ports from 1 and uses 0 for the device, so index -1 is sent as 0 and
    // index 0 as 1. The other commands with a port do the same.
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropPort, port + 1);
    uint8_t reply[24];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    *value = KveSvcGet<int64_t>(reply, 8);
    *value2 = KveSvcGet<int32_t>(reply, 16);
    *value3 = KveSvcGet<int32_t>(reply, 20);
    // The outputs above are filled from the reply whatever this word says, so callers must check
    // the result before using them.
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

// The second qualifier comes before the first here, unlike in GetPropertyValue. They are all ints,
// so a swapped call compiles without complaint.
KVAPI_RESULT KveSvcClient::GetPropertyStr(int typeNumber, int qualifier2, int qualifier1,
                                          const char* name, int port, char* text, int* length,
                                          int* value)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    // The capacity is saved before *length is zeroed, so every return before the text has been
    // measured reports a length of 0.
    const int capacity = *length;
    *length = 0;
    uint8_t request[72] = {};
    KveSvcCommand(request, KvWire::KveSvcGetPropertyStr);
    if (!KveSvcPutText(request, KvWire::KveSvcReq::PropName, KvWire::KveSvcReq::PropNameSize, name))
        return KVAPI_E_BUF_TOO_SMALL;
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropType, typeNumber);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropQual1, qualifier1);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropQual2, qualifier2);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::PropPort, port + 1);
    uint8_t reply[108];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    *value = KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::StrValue);
    const KVAPI_RESULT result = KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
    // Results above 4095 end the call without a text. Lower non-zero ones still deliver it and are
    // returned at the end.
    if (result > 4095)
        return result;
    const auto* replyText = reinterpret_cast<const char*>(reply + KvWire::KveSvcRep::StrText);
    const size_t textLength = strnlen(replyText, KvWire::KveSvcRep::StrTextSize);
    // A text that fills its field without a NUL is no text.
    if (textLength == KvWire::KveSvcRep::StrTextSize)
        return KVAPI_E_INTERNAL;
    *length = static_cast<int>(textLength);
    // The NUL needs room as well: a text of 3 characters needs a capacity of 4. On refusal *length
    // already holds 3, so a call with a null text can be used to ask for the length.
    if (capacity <= static_cast<int>(textLength) || text == nullptr)
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(text, replyText, textLength + 1);
    return result;
}

KVAPI_RESULT KveSvcClient::GetDeviceListNames(char* mutexName, char* sharedMemName)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[4] = {};
    KveSvcCommand(request, KvWire::KveSvcGetDeviceListNames);
    uint8_t reply[808];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    // Both names are converted before the result word is looked at, so the two buffers are
    // overwritten even when the service reports a failure.
    KveSvcWideName(reply, KvWire::KveSvcRep::ListMutexName, mutexName);
    KveSvcWideName(reply, KvWire::KveSvcRep::ListShmName, sharedMemName);
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

KVAPI_RESULT KveSvcClient::RefreshDeviceList()
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[4] = {};
    KveSvcCommand(request, KvWire::KveSvcRefreshDeviceList);
    uint8_t reply[8];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

KVAPI_RESULT KveSvcClient::AttachDemodPort(const uint8_t ip[4], int64_t serial, int port,
                                           int* channelId, int* attachId)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[24] = {};
    KveSvcCommand(request, KvWire::KveSvcAttachDemodPort);
    // The four address bytes are copied in the caller's order, with no conversion to an integer.
    std::memcpy(request + KvWire::KveSvcReq::AttachIp, ip, 4);
    KveSvcPut<int64_t>(request, KvWire::KveSvcReq::Serial, serial);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::Port, port + 1);
    uint8_t reply[16];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    *channelId = KveSvcGet<int32_t>(reply, 8);
    *attachId = KveSvcGet<int32_t>(reply, 12);
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

KVAPI_RESULT KveSvcClient::DetachDemodPort(int64_t serial, int port, int attachId)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[24] = {};
    KveSvcCommand(request, KvWire::KveSvcDetachDemodPort);
    KveSvcPut<int64_t>(request, KvWire::KveSvcReq::Serial, serial);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::Port, port + 1);
    // Names the attachment to end; AttachDemodPort hands out this number.
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::AttachId, attachId);
    uint8_t reply[8];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

KVAPI_RESULT KveSvcClient::ExclusiveAccess(int64_t serial, int port, int code, int attachId)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    // Checked before anything is sent, since the service's codes run from 0 to 2: a caller's 1
    // goes out as 0 and 3 as 2.
    if (code < 1 || code > 3)
        return KVAPI_E_NOT_SUPPORTED;
    uint8_t request[32] = {};
    KveSvcCommand(request, KvWire::KveSvcExclusiveAccess);
    KveSvcPut<int64_t>(request, KvWire::KveSvcReq::Serial, serial);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::Port, port + 1);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::AttachId, attachId);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::AccessCode, code - 1);
    uint8_t reply[8];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

KVAPI_RESULT KveSvcClient::InvalidateVpdCache(int64_t serial)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[16] = {};
    KveSvcCommand(request, KvWire::KveSvcInvalidateVpdCache);
    KveSvcPut<int64_t>(request, KvWire::KveSvcReq::Serial, serial);
    uint8_t reply[8];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

KVAPI_RESULT KveSvcClient::ReadVpdCache(int64_t serial, int section, const char* keyword,
                                        uint8_t* data, int* length)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[40] = {};
    KveSvcCommand(request, KvWire::KveSvcReadVpdCache);
    KveSvcPut<int64_t>(request, KvWire::KveSvcReq::Serial, serial);
    if (!KveSvcPutText(request, KvWire::KveSvcReq::VpdKeyword, KvWire::KveSvcReq::VpdKeywordSize, keyword))
        return KVAPI_E_BUF_TOO_SMALL;
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::VpdSection, section);
    uint8_t reply[268];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    const int32_t dataLength = KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::VpdLength);
    // The record holds 256 bytes; a longer claim would read past it.
    if (dataLength < 0 || dataLength > static_cast<int32_t>(KvWire::KveSvcRep::VpdDataSize))
        return KVAPI_E_INTERNAL;
    const int capacity = *length;
    // A capacity of 0 skips this check, so the caller must then supply 256 bytes. A refusal leaves
    // *length as it was: with a capacity of 64 and 100 bytes of data it still reads 64.
    if (capacity != 0 && capacity < dataLength)
        return KVAPI_E_BUF_TOO_SMALL;
    const KVAPI_RESULT result = KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
    if (result > 4095) {
        *length = 0;
        return result;
    }
    if (dataLength > 0)
        std::memcpy(data, reply + KvWire::KveSvcRep::VpdData, static_cast<size_t>(dataLength));
    *length = dataLength;
    return result;
}

KVAPI_RESULT KveSvcClient::WriteVpdCache(int64_t serial, int section, uint8_t present,
                                         const char* keyword, const uint8_t* data, int length)
{
    if (!m_Connected)
        return KVAPI_E_NOT_INITIALIZED;
    uint8_t request[304] = {};
    KveSvcCommand(request, KvWire::KveSvcWriteVpdCache);
    KveSvcPut<int64_t>(request, KvWire::KveSvcReq::Serial, serial);
    if (!KveSvcPutText(request, KvWire::KveSvcReq::VpdKeyword, KvWire::KveSvcReq::VpdKeywordSize, keyword))
        return KVAPI_E_BUF_TOO_SMALL;
    if (length > static_cast<int>(KvWire::KveSvcReq::VpdDataSize))
        return KVAPI_E_BUF_TOO_SMALL;
    // Both length checks precede the copy into the fixed request and the exchange, so a bad length
    // sends nothing. A length of 0 is valid, and data may then be null.
    if (length < 0 || (length > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::VpdSection, section);
    KveSvcPut<int32_t>(request, KvWire::KveSvcReq::VpdLength, length);
    if (length > 0)
        std::memcpy(request + KvWire::KveSvcReq::VpdData, data, static_cast<size_t>(length));
    // A single byte, stored directly; the bytes around it keep the zeros of the initialiser unless
    // another field covers them.
    request[KvWire::KveSvcReq::VpdPresent] = present;
    uint8_t reply[8];
    if (const KVAPI_RESULT r = Transact(request, sizeof request, sizeof reply, reply);
        r != KVAPI_OK)
        return r;
    return KveSvcGet<int32_t>(reply, KvWire::KveSvcRep::Result);
}

} // namespace Kvapi
