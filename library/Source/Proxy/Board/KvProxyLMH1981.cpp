/*
 * Reads the sync separator's status in one 24-byte reply and converts it for the caller.
 */
#include "Proxy/Board/KvProxyLMH1981.h"

namespace Kvapi {

namespace {
constexpr double kMillionths = 1000000.0;
} // namespace

KVAPI_RESULT KvProxyLMH1981::GetStatus(KvLmh1981Status* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t reply[24];
    if (auto r = Query(IoctlCode, Cmd::GetStatus, reply, sizeof reply); r != KVAPI_OK)
        return r;
    int format = 0;
    // The last word is decoded first, so a bad format leaves the caller's structure untouched.
    if (auto r = KvFbDecodeRange(KvFbGet<uint32_t>(reply, 20), 0, MaxFormat, &format); r != KVAPI_OK)
        return r;
    status->m_valid = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 0));
    // Dividing by a double keeps the fraction: 59940000 becomes 59.94.
    status->m_valueA = KvFbGet<int32_t>(reply, 4) / kMillionths;
    status->m_valueB = KvFbGet<int32_t>(reply, 8) / kMillionths;
    status->m_w3 = KvFbGet<int32_t>(reply, 12);
    status->m_w4 = KvFbGet<int32_t>(reply, 16);
    status->m_format = format;
    return KVAPI_OK;
}

} // namespace Kvapi
