// The namespace tables of the RPC clients (prefix, URI, accepted pattern), one per service.
#pragma once

struct Namespace;

namespace Kvapi::KvRpcNamespaces {

extern const Namespace Device[];
extern const Namespace InpChannel[];
extern const Namespace OutpChannel[];
extern const Namespace Debug[];
extern const Namespace Manuf[];

} // namespace Kvapi::KvRpcNamespaces

namespace Kvapi {
/// The WS-Discovery probe's table: SOAP-ENV, SOAP-ENC, xsi, xsd, wsa, wsd, Kvapi.
extern const Namespace KveDiscoveryNamespaces[];
} // namespace Kvapi
