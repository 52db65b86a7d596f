// The forwarded operations: one body per route, expanded over that route's table.
#include "Device/Kva/KvaMultiHal.h"

namespace Kvapi {

// The lambda captures the parameters by reference, so OnOwnPort has to run it before the generated
// method returns.
#define KVA_MULTI_ON_OWN_PORT(name, params, args)                                            \
    KVAPI_RESULT KvaMultiHal::name params                                                     \
    {                                                                                         \
        return OnOwnPort([&](KvaHal& sub) { return sub.name args; });                         \
    }
// params and args bring their own parentheses because they are pasted straight after the name:
// (int* v) and (v) give Name(int* v) and sub.Name(v).
#define KVA_MULTI_ON_FIRST(name, params, args)                                               \
    KVAPI_RESULT KvaMultiHal::name params                                                     \
    {                                                                                         \
        return OnFirst([&](KvaHal& sub) { return sub.name args; });                           \
    }
// OnPort supplies subPort to the lambda, so an args list must name subPort, not the caller's port,
// wherever the sub-device expects its own numbering.
#define KVA_MULTI_ON_PORT(name, params, port, args)                                          \
    KVAPI_RESULT KvaMultiHal::name params                                                     \
    {                                                                                         \
        return OnPort(port, [&](KvaHal& sub, int subPort) { return sub.name args; });         \
    }
// Same shape as the plain port route; only the helper that picks the sub-device and subPort
// differs.
#define KVA_MULTI_ON_FAILSAFE_PORT(name, params, port, args)                                 \
    KVAPI_RESULT KvaMultiHal::name params                                                     \
    {                                                                                         \
        return OnFailsafePort(port, [&](KvaHal& sub, int subPort) { return sub.name args; }); \
    }
// request is not a macro parameter, so each params list in this table must declare a parameter of
// that name or the expansion does not compile.
#define KVA_MULTI_ON_REQUEST(name, params, missing, args)                                    \
    KVAPI_RESULT KvaMultiHal::name params                                                     \
    {                                                                                         \
        return OnRequest(request, missing, [&](KvaHal& sub) { return sub.name args; });       \
    }
// call is separate from name, so the operation run on the sub-device may differ from the one
// defined here.
#define KVA_MULTI_ON_SUB_DEVICE(name, params, index, strict, call, args)                     \
    KVAPI_RESULT KvaMultiHal::name params                                                     \
    {                                                                                         \
        return OnSubDevice(index, strict, [&](KvaHal& sub) { return sub.call args; });        \
    }

// An operation belongs in one table only, since a second entry with the same parameters would
// define the same method twice.
KVA_MULTI_OWN_PORT_OPS(KVA_MULTI_ON_OWN_PORT)
KVA_MULTI_FIRST_OPS(KVA_MULTI_ON_FIRST)
KVA_MULTI_PORT_OPS(KVA_MULTI_ON_PORT)
KVA_MULTI_FAILSAFE_PORT_OPS(KVA_MULTI_ON_FAILSAFE_PORT)
KVA_MULTI_REQUEST_OPS(KVA_MULTI_ON_REQUEST)
KVA_MULTI_SUB_DEVICE_OPS(KVA_MULTI_ON_SUB_DEVICE)

#undef KVA_MULTI_ON_OWN_PORT
#undef KVA_MULTI_ON_FIRST
#undef KVA_MULTI_ON_PORT
#undef KVA_MULTI_ON_FAILSAFE_PORT
#undef KVA_MULTI_ON_REQUEST
#undef KVA_MULTI_ON_SUB_DEVICE

} // namespace Kvapi
