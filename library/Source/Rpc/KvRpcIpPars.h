// The channel services' IP parameter record against IpParsFixed: the primary stream's
// IPv4 address, port, source filter and the eight words from the time-to-live to the
// flags. Nothing else of IpParsFixed travels.
#pragma once

#include "KvapiIpPars.h"

namespace KvApiSoap {
struct Kvapi__KvTsIpPars;
}

namespace Kvapi::KvRpcIpPars {

void ToWire(const IpParsFixed& pars, KvApiSoap::Kvapi__KvTsIpPars& wire);
void FromWire(const KvApiSoap::Kvapi__KvTsIpPars& wire, IpParsFixed& pars);

} // namespace Kvapi::KvRpcIpPars
