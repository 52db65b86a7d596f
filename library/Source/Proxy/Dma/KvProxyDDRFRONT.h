// Front end of the device's DDR memory: raw word access.
#pragma once

#include <vector>

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyDDRFRONT : public KvProxyBase<KvProxyType::DDRFRONT>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::DDRFRONT::Command;

    /// count words from address; the vector holds exactly count words on success.
    KVAPI_RESULT ReadWords(int address, int count, std::vector<uint32_t>* words);
    KVAPI_RESULT WriteWords(int address, const std::vector<uint32_t>& words);
    KVAPI_RESULT GetParams2(int32_t* a, uint64_t* v);
};

} // namespace Kvapi
