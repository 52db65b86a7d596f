#include "Demod/DemodServiceVersion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Xp/Ipc/PipeMessenger.h"

namespace Kvapi {

namespace {

constexpr const char* kRequestPipe = "DemodRecvPipe";
constexpr int32_t kGetServiceVersion = 0;
constexpr int32_t kCloseSession = 2;
constexpr int32_t kCloseMarker = -1;
// A service that has not begun its answer by then is taken for one that will not.
constexpr int kReplyTimeoutMs = 2000;

int32_t WordAt(const void* body, int index)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(body) + 4 * index, sizeof w);
    return w;
}

// One request and its reply; the reply body is freed by the caller. KVAPI_E_TIMEOUT when
// the reply did not come in time, KVAPI_E_INTERNAL when the exchange broke otherwise.
KVAPI_RESULT Exchange(PipeMessenger& pipe, int32_t command, void** reply, int32_t* length)
{
    *reply = nullptr;
    *length = 0;
    pipe.Flush();
    if (!pipe.SendMessage(&command, sizeof command))
        return KVAPI_E_INTERNAL;
    const KVAPI_RESULT r = pipe.Receive(reply, length, kReplyTimeoutMs);
    return r == KVAPI_OK || r == KVAPI_E_TIMEOUT ? r : KVAPI_E_INTERNAL;
}

} // namespace

KVAPI_RESULT GetDemodServiceVersion(int* major, int* minor, int* bugfix, int* build)
{
    if (major == nullptr || minor == nullptr || bugfix == nullptr || build == nullptr)
        return KVAPI_E_INVALID_ARG;
    PipeMessenger pipe;
    if (!pipe.Reset() || !pipe.Connect(kRequestPipe))
        return KVAPI_E_CONNECT_TO_SERVICE;

    void* reply = nullptr;
    int32_t length = 0;
    const KVAPI_RESULT exchanged = Exchange(pipe, kGetServiceVersion, &reply, &length);
    KVAPI_RESULT result = exchanged != KVAPI_OK ? exchanged : KVAPI_E_INTERNAL;
    if (exchanged == KVAPI_OK && length == 24) {
        *major = WordAt(reply, 2);
        *minor = WordAt(reply, 3);
        *bugfix = WordAt(reply, 4);
        *build = WordAt(reply, 5);
        result = KVAPI_RESULT(WordAt(reply, 1));
    }
    std::free(reply);

    // The service expects every client to close its session and mark its end. One that
    // failed the first exchange is not waited for a second time.
    if (exchanged == KVAPI_OK) {
        Exchange(pipe, kCloseSession, &reply, &length);
        std::free(reply);
    } else {
        pipe.SendMessage(&kCloseSession, sizeof kCloseSession);
    }
    pipe.SendMessage(&kCloseMarker, sizeof kCloseMarker);
    pipe.Disconnect();
    return result;
}

} // namespace Kvapi
