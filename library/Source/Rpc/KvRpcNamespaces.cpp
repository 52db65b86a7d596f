/*
 * Defines the namespace tables by which the SOAP runtime writes prefixes and recognises the
 * namespaces of incoming messages. The rows come from macros, so the tables share the same four
 * standard rows, with SOAP-ENV and SOAP-ENC first as gSOAP expects. The runtime has no row count
 * and stops at the all-null row, so each table must end with it.
 */
#include "Rpc/KvRpcNamespaces.h"

#include "stdsoap2.h"

#ifndef KV_SOAP_NS_HOST
#error "KV_SOAP_NS_HOST comes from the build"
#endif

namespace Kvapi::KvRpcNamespaces {

#define KV_RPC_STD_ROWS \
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://www.w3.org/*/soap-envelope", nullptr}, \
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://www.w3.org/*/soap-encoding", nullptr}, \
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr}, \
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr}
#define KV_RPC_ROW(prefix, path, pattern) {prefix, KV_SOAP_NS_HOST path, KV_SOAP_NS_HOST pattern, nullptr}
#define KV_RPC_KVAPI_ROW KV_RPC_ROW("Kvapi", "/ws/v1/kvapi", "/ws/*/kvapi")
#define KV_RPC_END {nullptr, nullptr, nullptr, nullptr}

// A const array has internal linkage by default; the extern declarations in the included header
// make these tables visible to other source files.
const Namespace Device[] = {KV_RPC_STD_ROWS, KV_RPC_KVAPI_ROW,
                            KV_RPC_ROW("KvDev", "/ws/v1/kvapi/KvDevice", "/ws/*/kvapi/KvDevice"), KV_RPC_END};
const Namespace InpChannel[] = {KV_RPC_STD_ROWS,
                                KV_RPC_ROW("KvInp", "/ws/v1/kvapi/KvInpChannel", "/ws/v1/kvapi/KvInpChannel"),
                                KV_RPC_END};
const Namespace OutpChannel[] = {KV_RPC_STD_ROWS,
                                 KV_RPC_ROW("KvOutp", "/ws/v1/kvapi/KvOutpChannel", "/ws/*/kvapi/KvOutpChannel"),
                                 KV_RPC_END};
const Namespace Debug[] = {KV_RPC_STD_ROWS, KV_RPC_ROW("KvDbg", "/ws/v1/KvDebug", "/ws/*/KvDebug"), KV_RPC_END};
const Namespace Manuf[] = {KV_RPC_STD_ROWS, KV_RPC_KVAPI_ROW,
                           KV_RPC_ROW("KvManuf", "/ws/v1/KvManuf", "/ws/*/KvManuf"), KV_RPC_END};

} // namespace Kvapi::KvRpcNamespaces

namespace Kvapi {

const Namespace KveDiscoveryNamespaces[] = {
    KV_RPC_STD_ROWS,
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr, nullptr},
    {"wsd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", nullptr, nullptr},
    KV_RPC_KVAPI_ROW,
    KV_RPC_END};

} // namespace Kvapi
