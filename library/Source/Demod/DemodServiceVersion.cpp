#include "Demod/DemodServiceVersion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Xp/PipeMessenger.h"

namespace Kvapi {

namespace {

constexpr const char* kRequestPipe = "DemodRecvPipe";
constexpr int32_t kGetServiceVersion = 0;
constexpr int32_t kCloseSession = 2;
constexpr int32_t kCloseMarker = -1;
constexpr int kWaitForever = -1;

int32_t WordAt(const void* body, int index)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(body) + 4 * index, sizeof w);
    return w;
}

// One request and its reply; the reply body is freed by the caller.
bool Exchange(PipeMessenger& pipe, int32_t command, void** reply, int32_t* length)
{
    *reply = nullptr;
    *length = 0;
    pipe.Flush();
    return pipe.SendMessage(&command, sizeof command) &&
           pipe.ReceiveMessage(reply, length, kWaitForever);
}

} // namespace

KVAPI_RESULT GetDemodServiceVersion(int* major, int* minor, int* bugfix, int* build)
{
    if (major == nullptr || minor == nullptr || bugfix == nullptr || build == nullptr)
        return KVAPI_E_INVALID_ARG;
    PipeMessenger pipe;
    if (!pipe.Reset() || !pipe.Connect(kRequestPipe))
        return KVAPI_E_CONNECT_TO_SERVICE;

    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    void* reply = nullptr;
    int32_t length = 0;
    if (Exchange(pipe, kGetServiceVersion, &reply, &length) && length == 24) {
        *major = WordAt(reply, 2);
        *minor = WordAt(reply, 3);
        *bugfix = WordAt(reply, 4);
        *build = WordAt(reply, 5);
        result = KVAPI_RESULT(WordAt(reply, 1));
    }
    std::free(reply);

    // The service expects every client to close its session and mark its end.
    if (Exchange(pipe, kCloseSession, &reply, &length))
        std::free(reply);
    pipe.SendMessage(&kCloseMarker, sizeof kCloseMarker);
    pipe.Disconnect();
    return result;
}

} // namespace Kvapi
