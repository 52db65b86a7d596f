// Demodulation front end of the I/Q receive path.
#pragma once

#include "Proxy/Iq/KvIqConfigBlock.h"

namespace Kvapi {

class KvProxyIQDEMOD : public KvIqConfigBlock<KvProxyType::IQDEMOD>
{
public:
    using KvIqConfigBlock::KvIqConfigBlock;
};

} // namespace Kvapi
