// What the two channel SDI receivers share: opening the channel under an owner's name and
// the operational mode.
#pragma once

#include <string>

#include "Proxy/Core/KvProxyBase.h"
#include "Proxy/Sdi/KvSdiRxStatus.h"

namespace Kvapi {

template <KvProxyType N>
class KvChSdiRxBlock : public KvProxyBase<N>
{
public:
    using KvProxyBase<N>::KvProxyBase;
    using KvProxyBase<N>::IoctlCode;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::ChSdiRx::Command;

    /// Owner names are 1 to 64 characters.
    static constexpr size_t MaxOwnerLength = 64;

    /// Opens the channel for the owner; the flag goes as a byte.
    KVAPI_RESULT Open(int flag, const std::string& owner)
    {
        if (owner.empty() || owner.size() > MaxOwnerLength)
            return KVAPI_E_INVALID_ARG;
        // The name with its terminator in a 65-byte field, then padding to a whole word.
        KvFbRequest request = this->Request(Cmd::Open, 88);
        request.template Put<uint32_t>(16, KvFbByte(flag));
        request.PutBytes(20, owner.data(), uint32_t(owner.size()));
        return this->Send(IoctlCode, request);
    }
    KVAPI_RESULT GetOperationalMode(int* mode)
    {
        return this->GetOpMode(IoctlCode, Cmd::GetOperationalMode, KvOpModes::ThreeState, mode);
    }
    KVAPI_RESULT SetOperationalMode(int mode)
    {
        return this->SetOpMode(IoctlCode, Cmd::SetOperationalMode, KvOpModes::ThreeState, mode);
    }

protected:
    /// The status record without word 0, which these receivers do not report.
    KVAPI_RESULT ReadStatus(int32_t command, KvSdiRxStatus* status)
    {
        if (status == nullptr)
            return KVAPI_E_INVALID_ARG;
        uint8_t reply[4 * KvSdiRxStatus::Words];
        if (auto r = this->Query(IoctlCode, command, reply, sizeof reply); r != KVAPI_OK)
            return r;
        *status = KvSdiRxStatus::FromReply(reply + 4, 1);
        return KVAPI_OK;
    }
};

} // namespace Kvapi
