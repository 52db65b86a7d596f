// The demodulation-service requests of fixed layout.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Device/Hal/DemodSvcClient.h"

namespace Kvapi {

namespace {

// Builds requests as 32-bit words with the command first and reads the answer at fixed offsets:
// the service's result at byte 4, values from byte 8. Nearly all methods go through FixedRequest,
// which makes the exchange, checks the reply length and frees the reply; ValueRequest is its short
// form for a command with one value. LnbSendDiseqcMsg makes its own exchange, because the length
// of its answer is known only from the reply.
constexpr int32_t kDemodCmdGetDemodControl = 6;
constexpr int32_t kDemodCmdGetParameterBlock = 11;
constexpr int32_t kDemodCmdSetParameterBlock = 12;
constexpr int32_t kDemodCmdSetDemodControl = 15;
constexpr int32_t kDemodCmdLnbSetVoltage = 17;
constexpr int32_t kDemodCmdLnbEnableTone = 18;
constexpr int32_t kDemodCmdLnbSendBurst = 19;
constexpr int32_t kDemodCmdLnbSendDiseqcMsg = 20;
constexpr int32_t kDemodCmdSetAntPower = 25;
constexpr int32_t kDemodCmdTune = 27;
constexpr int32_t kDemodCmdSetErrorStatMode = 32;
constexpr int32_t kDemodCmdSetDemodOption = 34;
constexpr int32_t kDemodCmdSetModeSwitch = 47;
constexpr int32_t kDemodCmdCancelBlindScan = 51;
constexpr int32_t kDemodCmdCancelSpectrumScan = 53;

// Does no bounds check: callers compare the received length first.
int32_t DemodRequestWordAt(const void* reply, size_t offset)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(reply) + offset, sizeof w);
    return w;
}

} // namespace

// KVAPI_E_INTERNAL covers both a failed exchange and a reply of unexpected length; otherwise the
// service's own result word is returned. When out is given it must have room for replyLength - 8
// bytes, so 24 means four words.
KVAPI_RESULT DemodSvcClient::FixedRequest(const void* request, int length, unsigned replyLength,
                                          int32_t* out, bool orLonger)
{
    void* reply = nullptr;
    unsigned received = 0;
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    if (Transact(request, length, &reply, &received)
        && (received == replyLength || (orLonger && received >= replyLength))) {
        result = DemodRequestWordAt(reply, 4);
        // The values are copied whatever the result word says, so out can change even when an
        // error is returned.
        if (out != nullptr && replyLength > 8)
            std::memcpy(out, static_cast<const uint8_t*>(reply) + 8, replyLength - 8);
    }
    // The reply block belongs to the caller of Transact. It starts as null, which free accepts, so
    // one call serves both outcomes.
    std::free(reply);
    return result;
}

KVAPI_RESULT DemodSvcClient::ValueRequest(int32_t command, int32_t value)
{
    const int32_t request[2] = {command, value};
    return FixedRequest(request, sizeof request, 8);
}

KVAPI_RESULT DemodSvcClient::SetAntPower(int32_t value)
{
    return ValueRequest(kDemodCmdSetAntPower, value);
}

KVAPI_RESULT DemodSvcClient::SetDemodOption(int32_t value)
{
    return ValueRequest(kDemodCmdSetDemodOption, value);
}

KVAPI_RESULT DemodSvcClient::SetModeSwitch(int32_t value)
{
    return ValueRequest(kDemodCmdSetModeSwitch, value);
}

KVAPI_RESULT DemodSvcClient::LnbSendBurst(int32_t value)
{
    return ValueRequest(kDemodCmdLnbSendBurst, value);
}

KVAPI_RESULT DemodSvcClient::LnbEnableTone(int32_t value)
{
    return ValueRequest(kDemodCmdLnbEnableTone, value);
}

KVAPI_RESULT DemodSvcClient::LnbSetVoltage(int32_t value)
{
    return ValueRequest(kDemodCmdLnbSetVoltage, value);
}

KVAPI_RESULT DemodSvcClient::SetErrorStatMode(int32_t a, int32_t b)
{
    const int32_t request[3] = {kDemodCmdSetErrorStatMode, a, b};
    return FixedRequest(request, sizeof request, 8);
}

KVAPI_RESULT DemodSvcClient::CancelBlindScan()
{
    // The last argument accepts a reply longer than 8 bytes; what follows the result word is
    // ignored.
    return FixedRequest(&kDemodCmdCancelBlindScan, 4, 8, nullptr, true);
}

KVAPI_RESULT DemodSvcClient::CancelSpectrumScan()
{
    return FixedRequest(&kDemodCmdCancelSpectrumScan, 4, 8, nullptr, true);
}

KVAPI_RESULT DemodSvcClient::GetDemodControl(int32_t* modType, int32_t* parXtra0,
                                             int32_t* parXtra1, int32_t* parXtra2)
{
    if (modType == nullptr || parXtra0 == nullptr || parXtra1 == nullptr || parXtra2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Starts from the caller's values, which a reply of the wrong length leaves as they are.
    int32_t values[4] = {*modType, *parXtra0, *parXtra1, *parXtra2};
    // 24 bytes are the 8 leading ones plus four words of 4, in the order of values.
    const KVAPI_RESULT result = FixedRequest(&kDemodCmdGetDemodControl, 4, 24, values);
    *modType = values[0];
    *parXtra0 = values[1];
    *parXtra1 = values[2];
    *parXtra2 = values[3];
    return result;
}

KVAPI_RESULT DemodSvcClient::SetDemodControl(int32_t modType, int32_t parXtra0, int32_t parXtra1,
                                             int32_t parXtra2)
{
    const int32_t request[5] = {kDemodCmdSetDemodControl, modType, parXtra0, parXtra1, parXtra2};
    return FixedRequest(request, sizeof request, 8);
}

KVAPI_RESULT DemodSvcClient::GetParameterBlock(KvDemodSvcConfig* block)
{
    if (block == nullptr)
        return KVAPI_E_INVALID_ARG;
    // 44 bytes are the 8 leading ones plus 36, so m_Words has to hold nine words.
    return FixedRequest(&kDemodCmdGetParameterBlock, 4, 44, block->m_Words);
}

KVAPI_RESULT DemodSvcClient::SetParameterBlock(KvDemodSvcConfig* block)
{
    if (block == nullptr)
        return KVAPI_E_INVALID_ARG;
    // One command word and the nine of the block; if m_Words grew, this array and both lengths of
    // 44 would have to grow with it.
    int32_t request[10];
    request[0] = kDemodCmdSetParameterBlock;
    std::memcpy(request + 1, block->m_Words, sizeof block->m_Words);
    // The block is input and output: the words in the reply overwrite those that were sent.
    return FixedRequest(request, sizeof request, 44, block->m_Words);
}

KVAPI_RESULT DemodSvcClient::Tune(uint64_t frequencyHz, int32_t modType, int32_t parXtra0,
                                  int32_t parXtra1, int32_t parXtra2)
{
    // The frequency sits on its 8-byte boundary, after 4 bytes of padding.
    uint8_t request[32] = {};
    const int32_t words[4] = {modType, parXtra0, parXtra1, parXtra2};
    std::memcpy(request, &kDemodCmdTune, 4);
    std::memcpy(request + 8, &frequencyHz, 8);
    std::memcpy(request + 16, words, sizeof words);
    return FixedRequest(request, sizeof request, 8);
}

// On entry *answerLength is the room in answer and is also sent to the service; on return it is
// the number of bytes received. It stays unchanged when the exchange fails, the lengths disagree
// or the buffer is too small.
KVAPI_RESULT DemodSvcClient::LnbSendDiseqcMsg(const uint8_t* message, uint32_t messageLength,
                                              uint8_t* answer, int32_t* answerLength)
{
    // The upper limit keeps the sum with the 12-byte header inside an int: 0x7FFFFFF0 + 12 is
    // 0x7FFFFFFC.
    if (answerLength == nullptr || (message == nullptr && messageLength > 0)
        || messageLength > 0x7FFFFFF0u || (answer == nullptr && *answerLength > 0))
        return KVAPI_E_INVALID_ARG;
    std::vector<uint8_t> request(12 + static_cast<size_t>(messageLength));
    const int32_t header[3] = {kDemodCmdLnbSendDiseqcMsg, *answerLength,
                               static_cast<int32_t>(messageLength)};
    std::memcpy(request.data(), header, sizeof header);
    if (messageLength > 0)
        std::memcpy(request.data() + 12, message, messageLength);
    void* reply = nullptr;
    unsigned received = 0;
    const bool exchanged = Transact(request.data(), static_cast<int>(request.size()), &reply, &received);
    request.clear();
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    if (exchanged && received >= 12) {
        const int32_t n = DemodRequestWordAt(reply, 8);
        // The count must match the bytes that really came: a reply of 15 bytes has to say 3.
        // Comparing in 64 bits keeps a negative count from passing as a large unsigned one.
        if (static_cast<int64_t>(n) == static_cast<int64_t>(received) - 12) {
            // The service's result word is dropped here, and nothing is copied, not even the part
            // that would fit.
            if (n > 0 && n > *answerLength) {
                result = KVAPI_E_BUF_TOO_SMALL;
            } else {
                if (n > 0 && answer != nullptr)
                    std::memcpy(answer, static_cast<const uint8_t*>(reply) + 12, static_cast<size_t>(n));
                *answerLength = n;
                result = DemodRequestWordAt(reply, 4);
            }
        }
    }
    std::free(reply);
    return result;
}

} // namespace Kvapi
