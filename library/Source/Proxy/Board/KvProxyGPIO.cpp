/*
 * Reads and writes a board IO value chosen by name. Both requests carry the name in a fixed-width
 * field at offset 16, and names too long for it are refused before a request is built.
 */
#include "Proxy/Board/KvProxyGPIO.h"

namespace Kvapi {

namespace {
constexpr uint32_t kNameField = KvWire::FbCmd::GPIO::NameFieldSize;
} // namespace

KVAPI_RESULT KvProxyGPIO::GetValue(const std::string& name, int32_t* value)
{
    if (value == nullptr || name.size() > MaxNameLength)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetValue, 16 + kNameField);
    request.PutBytes(16, name.data(), uint32_t(name.size()));  // the terminator is there already
    uint8_t reply[4];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *value = KvFbGet<int32_t>(reply, 0);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyGPIO::SetValue(const std::string& name, int32_t value)
{
    if (name.size() > MaxNameLength)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::SetValue, 16 + kNameField + 4);
    request.PutBytes(16, name.data(), uint32_t(name.size()));
    // The value follows the whole name field, at offset 52 however short the name is.
    request.Put<int32_t>(16 + kNameField, value);
    return Send(IoctlCode, request);
}

} // namespace Kvapi
