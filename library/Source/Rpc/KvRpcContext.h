// The SOAP context an RPC client owns, with the settings every client shares.
#pragma once

#include <cstdint>

struct soap;
struct Namespace;

namespace KvApiSoap {
using ::soap;  // the runtime's context, as the generated layer names it
}

namespace Kvapi {

class KvRpcContext
{
public:
    static constexpr int DefaultTimeoutMs = 5000;
    static constexpr int NoContext = 20;  ///< the runtime's out-of-memory code
    /// Until an owner sets its own: port 80 of the local host.
    static constexpr const char* DefaultEndpoint = "http://127.0.0.1:80";

    /// Makes the context with the runtime's default modes and the client's namespace table.
    explicit KvRpcContext(const Namespace* table);
    ~KvRpcContext();
    KvRpcContext(const KvRpcContext&) = delete;
    KvRpcContext& operator=(const KvRpcContext&) = delete;

    KvApiSoap::soap* Get() const { return m_soap; }
    /// Connect, send and receive time-outs.
    void SetTimeoutMs(int ms);

    /// Before a call: nothing of the last answer (its header) rides on the next request.
    void BeginCall();
    /// After a call: the result with faults classified by the namespace of their code.
    int EndCall(int rc);
    /// Releases what the runtime allocated while reading the answer.
    void Release();

    /// Test seam: the next contexts fail to be created while set.
    static void SetCreationFails(bool fail);

private:
    KvApiSoap::soap* m_soap = nullptr;
};

/// Runs one generated call: clears the header, calls, classifies the result. The owner
/// copies the answer out and then releases the context's storage (destructor).
class KvRpcCall
{
public:
    explicit KvRpcCall(KvRpcContext& ctx) : m_ctx(ctx) { m_ctx.BeginCall(); }
    ~KvRpcCall() { m_ctx.Release(); }
    KvRpcCall(const KvRpcCall&) = delete;
    KvRpcCall& operator=(const KvRpcCall&) = delete;
    int operator()(int rc) { return m_ctx.EndCall(rc); }

private:
    KvRpcContext& m_ctx;
};

} // namespace Kvapi

/// Opens an operation of a client with member m_context: 20 without a context, else a
/// call scope `call` over the context `s`.
#define KV_RPC_NEED_CONTEXT() \
    ::soap* s = m_context.Get(); \
    if (!s) \
        return ::Kvapi::KvRpcContext::NoContext; \
    ::Kvapi::KvRpcCall call(m_context)
