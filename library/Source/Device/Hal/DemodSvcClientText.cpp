// The demodulation-service requests that carry XML texts.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Device/Hal/DemodSvcClient.h"
#include "KvDemodPars.h"

namespace Kvapi {

namespace {

constexpr int32_t kDemodCmdGetDemodPars = 35;
constexpr int32_t kDemodCmdSetDemodPars = 36;

int32_t DemodTextWordAt(const void* reply, size_t offset)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(reply) + offset, sizeof w);
    return w;
}

} // namespace

KVAPI_RESULT DemodSvcClient::TextRequest(int32_t command, const std::wstring& text)
{
    // One 32-bit unit per character, whatever the width of wchar_t.
    std::vector<uint32_t> request(text.size() + 2, 0);
    request[0] = static_cast<uint32_t>(command);
    for (size_t i = 0; i < text.size(); i++)
        request[i + 1] = static_cast<uint32_t>(text[i]);
    return FixedRequest(request.data(), static_cast<int>(4 * request.size()), 8);
}

KVAPI_RESULT DemodSvcClient::TextReply(int32_t command, std::wstring* text)
{
    return TextReplyTo(&command, sizeof command, text);
}

KVAPI_RESULT DemodSvcClient::TextReplyTo(const void* request, int length, std::wstring* text)
{
    void* reply = nullptr;
    unsigned received = 0;
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    if (Transact(request, length, &reply, &received) && received >= 8) {
        const KVAPI_RESULT serviceResult = DemodTextWordAt(reply, 4);
        if (serviceResult > 4095) {
            result = serviceResult;
        } else if (received >= 12 && received % 4 == 0 && DemodTextWordAt(reply, received - 4) == 0) {
            text->clear();
            for (size_t at = 8; at < received; at += 4) {
                const uint32_t unit = static_cast<uint32_t>(DemodTextWordAt(reply, at));
                if (unit == 0)
                    break;
                text->push_back(static_cast<wchar_t>(unit));
            }
            result = KVAPI_OK;
        }
    }
    std::free(reply);
    return result;
}

KVAPI_RESULT DemodSvcClient::SetDemodControl(const KvDemodPars& pars)
{
    std::wstring xml;
    if (const KVAPI_RESULT r = pars.ToXml(xml); r > 4095)
        return r;
    return TextRequest(kDemodCmdSetDemodPars, xml);
}

KVAPI_RESULT DemodSvcClient::GetDemodControlPars(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring xml;
    if (const KVAPI_RESULT r = TextReply(kDemodCmdGetDemodPars, &xml); r != KVAPI_OK)
        return r;
    return pars->FromXml(xml);
}

} // namespace Kvapi
