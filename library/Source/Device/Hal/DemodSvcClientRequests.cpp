// The demodulation-service requests of fixed layout.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Device/Hal/DemodSvcClient.h"

namespace Kvapi {

namespace {

constexpr int32_t kDemodCmdGetDemodControl = 6;
constexpr int32_t kDemodCmdSetDemodControl = 15;
constexpr int32_t kDemodCmdLnbSetVoltage = 17;
constexpr int32_t kDemodCmdLnbEnableTone = 18;
constexpr int32_t kDemodCmdLnbSendBurst = 19;
constexpr int32_t kDemodCmdLnbSendDiseqcMsg = 20;
constexpr int32_t kDemodCmdTune = 27;
constexpr int32_t kDemodCmdSetDemodOption = 34;
constexpr int32_t kDemodCmdSetModeSwitch = 47;
constexpr int32_t kDemodCmdCancelBlindScan = 51;
constexpr int32_t kDemodCmdCancelSpectrumScan = 53;

int32_t DemodRequestWordAt(const void* reply, size_t offset)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(reply) + offset, sizeof w);
    return w;
}

} // namespace

KVAPI_RESULT DemodSvcClient::FixedRequest(const void* request, int length, unsigned replyLength,
                                          int32_t* out, bool orLonger)
{
    void* reply = nullptr;
    unsigned received = 0;
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    if (Transact(request, length, &reply, &received)
        && (received == replyLength || (orLonger && received >= replyLength))) {
        result = DemodRequestWordAt(reply, 4);
        if (out != nullptr && replyLength > 8)
            std::memcpy(out, static_cast<const uint8_t*>(reply) + 8, replyLength - 8);
    }
    std::free(reply);
    return result;
}

KVAPI_RESULT DemodSvcClient::ValueRequest(int32_t command, int32_t value)
{
    const int32_t request[2] = {command, value};
    return FixedRequest(request, sizeof request, 8);
}

KVAPI_RESULT DemodSvcClient::Command34(int value)
{
    return ValueRequest(kDemodCmdSetDemodOption, value);
}

KVAPI_RESULT DemodSvcClient::Command47(int value)
{
    return ValueRequest(kDemodCmdSetModeSwitch, value);
}

KVAPI_RESULT DemodSvcClient::LnbSendBurst(int burst)
{
    return ValueRequest(kDemodCmdLnbSendBurst, burst);
}

KVAPI_RESULT DemodSvcClient::LnbEnableTone(uint8_t enable)
{
    return ValueRequest(kDemodCmdLnbEnableTone, enable);
}

KVAPI_RESULT DemodSvcClient::LnbSetVoltage(int level)
{
    return ValueRequest(kDemodCmdLnbSetVoltage, level);
}

KVAPI_RESULT DemodSvcClient::Command51()
{
    return FixedRequest(&kDemodCmdCancelBlindScan, 4, 8, nullptr, true);
}

KVAPI_RESULT DemodSvcClient::Command53()
{
    return FixedRequest(&kDemodCmdCancelSpectrumScan, 4, 8, nullptr, true);
}

KVAPI_RESULT DemodSvcClient::GetDemodControl(int* modType, int* par0, int* par1, int* par2)
{
    if (modType == nullptr || par0 == nullptr || par1 == nullptr || par2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Starts from the caller's values, which a reply of the wrong length leaves as they are.
    int32_t values[4] = {*modType, *par0, *par1, *par2};
    const KVAPI_RESULT result = FixedRequest(&kDemodCmdGetDemodControl, 4, 24, values);
    *modType = values[0];
    *par0 = values[1];
    *par1 = values[2];
    *par2 = values[3];
    return result;
}

KVAPI_RESULT DemodSvcClient::SetDemodControlValues(int modType, int par0, int par1, int par2)
{
    const int32_t request[5] = {kDemodCmdSetDemodControl, modType, par0, par1, par2};
    return FixedRequest(request, sizeof request, 8);
}

KVAPI_RESULT DemodSvcClient::Tune(int64_t hz, int modType, int par0, int par1, int par2)
{
    // The frequency sits on its 8-byte boundary, after 4 bytes of padding.
    uint8_t request[32] = {};
    const int32_t words[4] = {modType, par0, par1, par2};
    const uint64_t frequency = static_cast<uint64_t>(hz);
    std::memcpy(request, &kDemodCmdTune, 4);
    std::memcpy(request + 8, &frequency, 8);
    std::memcpy(request + 16, words, sizeof words);
    return FixedRequest(request, sizeof request, 8);
}

KVAPI_RESULT DemodSvcClient::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    // The channel expects no answer: capacity 0, so any answer does not fit.
    if (length < 0 || (message == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    std::vector<uint8_t> request(12 + static_cast<size_t>(length));
    const int32_t header[3] = {kDemodCmdLnbSendDiseqcMsg, 0, length};
    std::memcpy(request.data(), header, sizeof header);
    if (length > 0)
        std::memcpy(request.data() + 12, message, static_cast<size_t>(length));
    void* reply = nullptr;
    unsigned received = 0;
    const bool exchanged = Transact(request.data(), static_cast<int>(request.size()), &reply, &received);
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    if (exchanged && received >= 12) {
        const int32_t n = DemodRequestWordAt(reply, 8);
        if (static_cast<int64_t>(n) == static_cast<int64_t>(received) - 12)
            result = n > 0 ? KVAPI_E_BUF_TOO_SMALL : DemodRequestWordAt(reply, 4);
    }
    std::free(reply);
    return result;
}

} // namespace Kvapi
