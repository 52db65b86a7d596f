/*
 * Plays a network device's SOAP services with gSOAP on ports 8000 and 8001 of one loopback
 * address. Start binds both ports and gives each a thread in Serve, where soap_serve calls the
 * service functions in the second half. Nearly every such function first builds a NetDevOp, which
 * logs the request and lets a test's script answer in its place, then takes the state lock and
 * works on the shared NetDevState. On return the lock goes first, and then the NetDevOp tells the
 * observer about the channel concerned. Scripts and the request log have a lock of their own,
 * apart from the state's.
 */
#include "NetDevStandIn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "envH.h"  // first: the service layer's header guards would hide the envelope's types
#include "KvNetDevSoapH.h"
#include "KvapiResult.h"
#include "Rpc/KvManufToken.h"

#ifndef KV_SOAP_NS_HOST
#error "KV_SOAP_NS_HOST comes from the build"
#endif

namespace KvSim {

namespace {

// The second column is what gets sent, the third a pattern also accepted on receipt, so a client
// with another version in the path still matches. gSOAP expects the envelope and encoding rows
// first, and the row of nulls ends the table for it and for RawEnvelope.
const Namespace kNetDevNamespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"Kvapi", KV_SOAP_NS_HOST "/ws/v1/kvapi", KV_SOAP_NS_HOST "/ws/*/kvapi", nullptr},
    {"KvDev", KV_SOAP_NS_HOST "/ws/v1/kvapi/KvDevice", KV_SOAP_NS_HOST "/ws/*/kvapi/KvDevice", nullptr},
    {"KvInp", KV_SOAP_NS_HOST "/ws/v1/kvapi/KvInpChannel", KV_SOAP_NS_HOST "/ws/*/kvapi/KvInpChannel", nullptr},
    {"KvOutp", KV_SOAP_NS_HOST "/ws/v1/kvapi/KvOutpChannel", KV_SOAP_NS_HOST "/ws/*/kvapi/KvOutpChannel", nullptr},
    {"KvDbg", KV_SOAP_NS_HOST "/ws/v1/KvDebug", KV_SOAP_NS_HOST "/ws/*/KvDebug", nullptr},
    {"KvManuf", KV_SOAP_NS_HOST "/ws/v1/KvManuf", KV_SOAP_NS_HOST "/ws/*/KvManuf", nullptr},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

// Wraps ready-made XML: header and body go in unescaped, and every prefix of the table is
// declared, so a script can use those prefixes without declaring them.
std::string RawEnvelope(const std::string& header, const std::string& body)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope";
    for (const Namespace* n = kNetDevNamespaces; n->id; ++n)
        x += std::string(" xmlns:") + n->id + "=\"" + n->ns + "\"";
    x += ">";
    if (!header.empty())
        x += "<SOAP-ENV:Header>" + header + "</SOAP-ENV:Header>";
    return x + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

} // namespace

// What one port's thread knows of the connection it is serving. It lives on Serve's stack and
// hangs on soap->user, where NetDevRecv and NetDevOp find it.
struct NetDevStandIn::Exchange
{
    NetDevStandIn* self = nullptr;
    int port = 0;
    // The receive function gSOAP had before Serve put NetDevRecv in its place; NetDevRecv calls it
    // for the actual reading.
    size_t (*frecv)(struct soap*, char*, size_t) = nullptr;
    // The bytes of this connection as they arrived, HTTP header included.
    std::string raw;
    // Set by NetDevOp; stays empty for a request that reaches no service function.
    std::string op;
    bool logged = false;

    // Logged before the answer goes out, so a client sees its request in the log.
    void LogRequest()
    {
        // NetDevOp calls this first and Serve calls it again after the request; the flag keeps it
        // to one entry per connection.
        if (logged)
            return;
        logged = true;
        NetDevRequest req;
        req.port = port;
        req.op = op;
        // The blank line parts header from body: "POST / HTTP/1.1", the blank line, then "<a/>"
        // gives the first as http and "<a/>" as xml. Without a blank line everything received goes
        // to http and xml stays empty.
        const size_t split = raw.find("\r\n\r\n");
        req.http = raw.substr(0, split);
        if (split != std::string::npos)
            req.xml = raw.substr(split + 4);
        self->Log(std::move(req));
    }
};

// The service function still does its work; NetDevOp::Done merely replaces the result code in the
// answer.
NetDevScript NetDevScript::Result(uint32_t r)
{
    NetDevScript s;
    s.setResult = true;
    s.result = r;
    return s;
}

// The service function does not run: NetDevOp sends this XML as the SOAP body instead.
NetDevScript NetDevScript::Body(std::string xml)
{
    NetDevScript s;
    s.body = std::move(xml);
    return s;
}

// An empty code leaves out the Value element. A foreignNs is bound to the prefix f, so that a code
// such as f:Busy is qualified by it. Both go in unescaped.
NetDevScript NetDevScript::Fault(const std::string& code, const std::string& foreignNs)
{
    std::string f = "<SOAP-ENV:Fault";
    if (!foreignNs.empty())
        f += " xmlns:f=\"" + foreignNs + "\"";
    f += "><SOAP-ENV:Code>";
    if (!code.empty())
        f += "<SOAP-ENV:Value>" + code + "</SOAP-ENV:Value>";
    f += "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">scripted</SOAP-ENV:Text>"
         "</SOAP-ENV:Reason></SOAP-ENV:Fault>";
    // As a scripted body the fault goes out under an HTTP 200 status line, like other scripted
    // bodies.
    return Body(f);
}

NetDevStandIn::NetDevStandIn() = default;

NetDevStandIn::~NetDevStandIn()
{
    // The threads use this object, and destroying a std::thread that was not joined would end the
    // program.
    Stop();
}

// Start sets only the last byte, once it has both ports; until then this shows the member's
// earlier value.
std::string NetDevStandIn::Address() const
{
    return std::to_string(m_ip[0]) + "." + std::to_string(m_ip[1]) + "." + std::to_string(m_ip[2]) + "." +
           std::to_string(m_ip[3]);
}

std::string NetDevStandIn::Endpoint(int port) const
{
    return "http://" + Address() + ":" + std::to_string(port);
}

// Stands in for gSOAP's receive function on a served connection and keeps a copy of what it reads.
// At the end of the stream or on an error n is 0 and nothing is added.
static size_t NetDevRecv(struct soap* s, char* buf, size_t len)
{
    auto* ex = static_cast<NetDevStandIn::Exchange*>(s->user);
    const size_t n = ex->frecv(s, buf, len);
    ex->raw.append(buf, n);
    return n;
}

// Takes 127.0.0.n for a positive n; otherwise looks for an address with both ports free, beginning
// at one derived from the process id so that programs running side by side tend to start apart.
// Call it on a stopped device, since contexts and threads are added to those already held.
bool NetDevStandIn::Start(int n)
{
    const int first = n > 0 ? n : 2 + static_cast<int>(getpid() % 240);
    // One try for a given address, a full round of 240 for a picked one. With process id 1000,
    // first is 42; the tries go 42, 43 up to 241 and then wrap to 2.
    for (int tries = 0; tries < (n > 0 ? 1 : 240); ++tries) {
        // An address asked for is taken as it is; a picked one stays within 2..241.
        const int last = n > 0 ? n : 2 + (first - 2 + tries) % 240;
        const std::string host = "127.0.0." + std::to_string(last);
        std::vector<struct soap*> ctxs;
        bool ok = true;
        // Both ports must be had on the same address; if either fails, the address is given up.
        // The order here also decides which index serves which port further down.
        for (int port : {8000, 8001}) {
            struct soap* s = soap_new();
            soap_set_namespaces(s, kNetDevNamespaces);
            // Lets a restarted device bind again while connections of the previous one are still
            // in TIME_WAIT.
            s->bind_flags = SO_REUSEADDR;
            s->accept_timeout = -50000;  // 50 ms, to notice a stop
            // Positive timeouts are seconds in gSOAP, negative ones microseconds. This one keeps a
            // client that connects and sends nothing from holding the port's only thread, and with
            // it Stop, for good.
            s->recv_timeout = 5;
            s->send_timeout = 5;
            // Writing to a client that has already hung up then gives an error instead of a
            // SIGPIPE that would end the process.
            s->socket_flags = MSG_NOSIGNAL;
            // Stored before the bind is tried, so the clean-up below also frees the context whose
            // bind failed.
            ctxs.push_back(s);
            if (!soap_valid_socket(soap_bind(s, host.c_str(), port, 16))) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            // Also gives back port 8000 when only 8001 was taken. The order is gSOAP's: objects,
            // then other data, then the context itself.
            for (auto* s : ctxs) {
                soap_destroy(s);
                soap_end(s);
                soap_free(s);
            }
            continue;
        }
        // Set before the threads start, because the services read the address without the state
        // lock.
        m_ip[3] = static_cast<uint8_t>(last);
        m_stop = false;
        for (size_t i = 0; i < ctxs.size(); ++i) {
            m_contexts.push_back(ctxs[i]);
            // i and s are captured by value, since both the loop variable and ctxs are gone while
            // the thread runs. Index 0 is port 8000, as in the list above.
            m_threads.emplace_back([this, i, s = ctxs[i]] { Serve(i == 0 ? 8000 : 8001, s); });
        }
        return true;
    }
    // No address could be had. The contexts tried are freed and no thread was started.
    return false;
}

// An idle thread sees the flag when its 50 ms accept timeout runs out; a busy one finishes its
// request first. Calling it twice is harmless, as both lists are emptied.
void NetDevStandIn::Stop()
{
    m_stop = true;
    for (auto& t : m_threads)
        t.join();
    m_threads.clear();
    // Only after the joins, because until then Serve may still be using a context.
    for (void* p : m_contexts) {
        auto* s = static_cast<struct soap*>(p);
        soap_destroy(s);
        soap_end(s);
        soap_free(s);
    }
    m_contexts.clear();
}

// One port's loop, handling one connection at a time with one request each. The context belongs to
// this thread until Stop has joined it.
void NetDevStandIn::Serve(int port, void* ctx)
{
    auto* s = static_cast<struct soap*>(ctx);
    Exchange ex;
    ex.self = this;
    ex.port = port;
    // Saved before it is replaced two lines down; otherwise NetDevRecv would end up calling
    // itself.
    ex.frecv = s->frecv;
    s->user = &ex;
    s->frecv = NetDevRecv;
    while (!m_stop) {
        // Fails each time the accept timeout passes without a client, which brings the loop back
        // to its check of m_stop.
        if (!soap_valid_socket(soap_accept(s)))
            continue;
        // ex serves the next connection too, so what the last one left is cleared before any byte
        // is read.
        ex.raw.clear();
        ex.op.clear();
        ex.logged = false;
        // The return value is not needed: SOAP_STOP from a service function means that the script
        // has dealt with the answer.
        KvNetDevSoap::soap_serve(s);
        // Catches requests that no NetDevOp logged, such as an unknown operation or broken XML;
        // their op is empty.
        ex.LogRequest();
        soap_destroy(s);
        soap_end(s);
        // A header set by NetDevOp lay in the memory soap_end just freed. Left in place, the
        // pointer would be used for the next answer.
        s->header = nullptr;
        // Closes the connection even if the client asked to keep it. This is also how a client
        // notices a dropped or stalled request.
        soap_force_closesock(s);
    }
}

// Keyed by the name the service functions give, such as KvDev:Attach. A new script replaces the
// pending one for that operation.
void NetDevStandIn::SetScript(const std::string& op, NetDevScript script)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_scripts[op] = std::move(script);
}

void NetDevStandIn::ClearScripts()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_scripts.clear();
}

// Gives out the script for one request and counts its use; false when there is none.
bool NetDevStandIn::TakeScript(const std::string& op, NetDevScript& out)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_scripts.find(op);
    if (it == m_scripts.end())
        return false;
    out = it->second;
    // With times 2, the first request leaves 1 and the second removes the script. A times of 0 is
    // not counted down, so that script stays until it is replaced or cleared.
    if (it->second.times > 0 && --it->second.times == 0)
        m_scripts.erase(it);
    return true;
}

// Returns a copy made under the lock, so the caller can go through it while further requests are
// logged.
std::vector<NetDevRequest> NetDevStandIn::Requests()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_log;
}

void NetDevStandIn::ClearRequests()
{
    std::lock_guard<std::mutex> g(m_lock);
    m_log.clear();
}

void NetDevStandIn::Log(NetDevRequest request)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_log.push_back(std::move(request));
}

// The way for a test to read or change the state while the services run. The lock is held
// throughout f, so f must not call WithState again, and requests that need the state wait until it
// returns.
void NetDevStandIn::WithState(const std::function<void(NetDevState&)>& f)
{
    std::lock_guard<std::mutex> g(m_stateLock);
    f(m_state);
}

// ---- what every service function does first and last

namespace {

// The frame around a service function: the constructor runs before the state lock is taken and the
// destructor after it is released. The functions declare it through KV_NETDEV_OP, which keeps that
// order.
struct NetDevOp
{
    struct soap* s;
    NetDevStandIn::Exchange* ex;
    NetDevScript script;
    bool scripted = false;
    int early = -1;  ///< the function's return when the script answers for it

    // The channel the request named or attached, for the observer.
    bool touched = false;
    // Kept beside a copy of the channel, so that the observer can still be told about one that was
    // just detached.
    uint32_t channelId = 0;
    KvSim::NetDevChannel channel;

    NetDevOp(struct soap* soap, const char* op, int port) : s(soap), ex(static_cast<NetDevStandIn::Exchange*>(soap->user))
    {
        // Logged before anything else, so requests that are stalled, dropped or sent to the wrong
        // port show up too.
        ex->op = op;
        ex->LogRequest();
        // Checked before the script is taken, so a request on the wrong port does not use one up.
        if (ex->port != port) {
            early = soap_receiver_fault(s, "service not on this port", nullptr);
            return;
        }
        scripted = ex->self->TakeScript(op, script);
        if (!scripted)
            return;
        // Waits in 5 ms steps so that a stopping device is not held up by a long stall. The state
        // lock is not taken yet, so the other port keeps working meanwhile. Afterwards the
        // connection closes without an answer.
        if (script.stallMs > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.stallMs);
            while (!ex->self->Stopping() && std::chrono::steady_clock::now() < until)
                usleep(5000);
            early = SOAP_STOP;
            return;
        }
        if (script.drop) {
            early = SOAP_STOP;
            return;
        }
        // A whole envelope wins over a body; a body is wrapped together with the script's header.
        if (!script.body.empty() || !script.envelope.empty()) {
            const std::string xml =
                !script.envelope.empty() ? script.envelope : RawEnvelope(script.header, script.body);
            // Written straight to the socket, past gSOAP, so a script can send XML that gSOAP
            // itself would not produce. Returning SOAP_STOP then keeps soap_serve from adding an
            // answer of its own.
            const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                                     "Content-Length: " +
                                     std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml;
            (void)::send(s->socket, http.data(), http.size(), MSG_NOSIGNAL);
            early = SOAP_STOP;
            return;
        }
        // Reached when the script has a header but neither body nor envelope: the function runs as
        // usual and its answer carries this header. Here the text becomes the message id, whereas
        // with a body it is taken as header XML.
        if (!script.header.empty()) {
            // The envelope layer's header; the service layer's own copy of the type is unused.
            auto* h = new (soap_malloc(s, sizeof(::SOAP_ENV__Header)))::SOAP_ENV__Header();
            h->wsa__MessageID = soap_strdup(s, script.header.c_str());
            s->header = h;
        }
    }
    NetDevOp(const NetDevOp&) = delete;
    NetDevOp& operator=(const NetDevOp&) = delete;
    // Runs after the function has let go of the state and before its answer is sent.
    ~NetDevOp()
    {
        // No channel is touched when a script answered early or the channel was not found, so the
        // observer hears nothing of those requests.
        const NetDevStandIn::ChannelObserver& observer = ex->self->Observer();
        if (!touched || !observer)
            return;
        bool attached = false;
        {
            // Can be taken again here because the function's own lock was declared after the
            // NetDevOp and is therefore already released. An attached channel is copied afresh,
            // which picks up what the function changed; for a detached one the copy made by Touch
            // remains.
            auto lock = Lock();
            const auto it = St().channels.find(channelId);
            attached = it != St().channels.end();
            if (attached)
                channel = it->second;
        }
        // Called without the state lock, so the observer may use WithState. As the answer is not
        // sent yet, whatever it sets up is there when the client hears back.
        observer(channelId, channel, attached);
    }
    // Needs the state lock. Detach functions must call it before they erase the channel, or there
    // would be no copy left to show the observer.
    void Touch(uint32_t id)
    {
        touched = true;
        channelId = id;
        if (const auto it = St().channels.find(id); it != St().channels.end())
            channel = it->second;
    }
    template <class R>
    int Done(R* r)
    {
        // Overrides only the code, not the work done. A Result script on KvInp:Attach, for
        // example, reports a failure although the channel now exists in the state.
        if (scripted && script.setResult)
            r->KvapiResult = script.result;
        return SOAP_OK;
    }
    // A lock_guard can be neither copied nor moved; returning it like this works because C++17
    // builds it directly in the caller's variable.
    std::lock_guard<std::mutex> Lock() { return std::lock_guard<std::mutex>(ex->self->StateLock()); }
    // The caller must hold the lock from Lock() for as long as it uses the reference.
    NetDevState& St() { return ex->self->State(); }
    // Checks a one-time token of the manufacturing service and uses it up. Needs the state lock;
    // without a manufacturing attach it refuses and does not count the refusal.
    bool ManufToken(uint32_t token)
    {
        NetDevState& st = St();
        if (!st.manufAttached)
            return false;
        // Looks up to 64 counters ahead, so tokens that were made but not sent do not break the
        // sequence. With the next counter at 5, tokens for 5 to 68 pass.
        for (uint32_t n = st.manufNextCounter; n < st.manufNextCounter + 64; ++n)
            if (Kvapi::KvManufToken::Make(st.manufId, n, Kvapi::KvManufToken::FixedAux()) == token) {
                // Moves past the match: once counter 7 was used, 8 is next, and 5 and 6 are
                // refused from then on as well as 7.
                st.manufNextCounter = n + 1;
                return true;
            }
        ++st.refusedTokens;  // unknown or replayed
        return false;
    }
};

// Copies into the context's memory, which lasts until Serve calls soap_end. gSOAP writes the
// answer after the state lock is released, so an answer must not point into the state. The copy
// stops at the first zero byte.
char* NetDevDup(struct soap* s, const std::string& text)
{
    return soap_strdup(s, text.c_str());
}

// Fills one of gSOAP's pointer-and-size blocks with a copy that lives as long as the request. Zero
// bytes are kept, unlike with NetDevDup.
template <class B>
void NetDevBlock(struct soap* s, B& b, const std::string& bytes)
{
    b.__size = static_cast<int>(bytes.size());
    // The extra byte means that an empty block also asks for some memory.
    b.__ptr = static_cast<unsigned char*>(soap_malloc(s, bytes.size() + 1));
    memcpy(b.__ptr, bytes.data(), bytes.size());
}

// The reverse of NetDevBlock; a null pointer or a size of 0 or less gives an empty string.
template <class B>
std::string NetDevBytes(const B& b)
{
    return b.__ptr && b.__size > 0 ? std::string(reinterpret_cast<const char*>(b.__ptr), static_cast<size_t>(b.__size))
                                   : std::string();
}

// An id of the other direction counts as not found, so an input service cannot touch an output
// channel. The pointer goes into the state: use it only under the lock and not after the channel
// is erased.
NetDevChannel* NetDevFindChannel(NetDevState& st, uint32_t id, bool input)
{
    auto it = st.channels.find(id);
    return it == st.channels.end() || it->second.input != input ? nullptr : &it->second;
}

// Opens a channel and returns 0, or an error code with id and state left as they were. Needs the
// state lock.
uint32_t NetDevAttach(NetDevState& st, bool input, int port, bool probeOnly, uint32_t& id)
{
    // portDirections has one letter per port: with "iio", ports 1 and 2 are inputs, and an input
    // attach to port 3 is refused. When it is empty the two directions are counted separately, so
    // port 1 can exist both as an input and as an output.
    if (!st.portDirections.empty()) {
        if (port < 1 || port > int(st.portDirections.size()) || st.portDirections[size_t(port - 1)] != (input ? 'i' : 'o'))
            return KVAPI_E_NO_SUCH_PORT;
    } else if (port < 1 || port > (input ? st.inputPorts : st.outputPorts)) {
        return KVAPI_E_NO_SUCH_PORT;
    }
    // A full channel keeps out every later attach to its port and direction, including a
    // probe-only one. Probe-only channels themselves keep nobody out.
    for (const auto& c : st.channels)
        if (c.second.input == input && c.second.port == port && !c.second.probeOnly)
            return KVAPI_E_IN_USE;
    NetDevChannel ch;
    ch.input = input;
    ch.port = port;
    ch.probeOnly = probeOnly;
    // Ids count up over both directions, so an id that was detached does not come straight back
    // for a new channel.
    id = st.nextChannelId++;
    st.channels[id] = ch;
    return 0;
}

// An array in the request's memory. There is room for at least one element, so an empty result
// still gets an allocation.
template <class T>
T* NetDevArray(struct soap* s, size_t n)
{
    T* p = static_cast<T*>(soap_malloc(s, std::max<size_t>(n, 1) * sizeof(T)));
    // soap_malloc returns raw memory, so each element is constructed in place. Their destructors
    // do not run: soap_end just releases the memory.
    for (size_t i = 0; i < n; ++i)
        new (p + i) T();
    return p;
}

// Copies the channel's IP parameters into a new wire record that wire then points to.
template <class W>
void NetDevIpOut(struct soap* s, const NetDevChannel& ch, W*& wire)
{
    wire = NetDevArray<W>(s, 1);
    memcpy(wire->m_Ip, ch.ip, 4);
    wire->m_Port = ch.udpPort;
    memcpy(wire->m_SrcFltIp, ch.srcIp, 4);
    wire->m_SrcFltPort = ch.srcPort;
    // The order must be the same as in NetDevIpIn, as ipWords knows its entries only by position:
    // 0 is the multicast TTL, 4 the FEC mode, 7 the flags.
    int32_t* const words[] = {&wire->m_MulticastTtl, &wire->m_NumTpPerIp, &wire->m_Protocol, &wire->m_DiffServ,
                              &wire->m_FecMode, &wire->m_FecNumRows, &wire->m_FecNumCols, &wire->m_Flags};
    for (int i = 0; i < 8; ++i)
        *words[i] = ch.ipWords[i];
}

// Takes over a client's IP parameters as they are, without checking them.
template <class W>
void NetDevIpIn(const W& wire, NetDevChannel& ch)
{
    // From here on the GetIpPars services answer with the record instead of KVAPI_E_NO_IPPARS.
    ch.hasIpPars = true;
    memcpy(ch.ip, wire.m_Ip, 4);
    ch.udpPort = wire.m_Port;
    memcpy(ch.srcIp, wire.m_SrcFltIp, 4);
    ch.srcPort = wire.m_SrcFltPort;
    const int32_t words[] = {wire.m_MulticastTtl, wire.m_NumTpPerIp, wire.m_Protocol, wire.m_DiffServ,
                             wire.m_FecMode,      wire.m_FecNumRows, wire.m_FecNumCols, wire.m_Flags};
    for (int i = 0; i < 8; ++i)
        ch.ipWords[i] = words[i];
}

constexpr uint32_t kNetDevRefused = 4118;  // no permission, in the library's codes

} // namespace

} // namespace KvSim

// ---- device service

using KvSim::NetDevOp;

// Must open a service function. It declares op before lock, so on any return the lock is released
// before the destructor of op takes it again. The check of early comes before the lock, since a
// script's answer does not need the state. It defines op, lock and st for the rest of the function
// and expects a parameter named soap.
#define KV_NETDEV_OP(name, port) \
    NetDevOp op(soap, name, port); \
    if (op.early >= 0) \
        return op.early; \
    auto lock = op.Lock(); \
    KvSim::NetDevState& st = op.St()

namespace KvNetDevSoap {

// Attaching again is not refused; it gives the same device id.
int KvDev__Attach(struct soap* soap, struct KvDev__AttachResponse* r)
{
    KV_NETDEV_OP("KvDev:Attach", 8000);
    st.attached = true;
    r->DeviceId = st.deviceId;
    return op.Done(r);
}

int KvDev__Detach(struct soap* soap, unsigned int DeviceId, struct KvDev__DetachResponse* r)
{
    KV_NETDEV_OP("KvDev:Detach", 8000);
    // A wrong id and a device that is not attached get the same code. The flag is read here before
    // the next line clears it.
    r->KvapiResult = DeviceId == st.deviceId && st.attached ? 0 : 4117;
    st.attached = false;
    return op.Done(r);
}

int KvDev__GetDescriptor(struct soap* soap, struct KvDev__GetDescriptorResponse* r)
{
    KV_NETDEV_OP("KvDev:GetDescriptor", 8000);
    auto& d = r->KveDeviceInfo;
    d.m_Serial = st.serial;
    d.m_TypeNumber = st.typeNumber;
    d.m_FirmwareVersion = st.firmwareVersion;
    d.m_FirmwareVariant = st.firmwareVariant;
    // The address is the one Start really bound, while the port comes from the state and need not
    // be a port served here.
    const uint8_t* ip = op.ex->self->Ip();
    memcpy(d.m_Ip, ip, 4);
    memcpy(d.m_Mac, st.mac, 6);
    d.m_OpMode = st.opMode;
    d.m_Port = st.servicePort;
    return op.Done(r);
}

int KvDev__FlashDisplay(struct soap* soap, unsigned int, int NumFlashes, int, int, struct KvDev__FlashDisplayResponse* r)
{
    KV_NETDEV_OP("KvDev:FlashDisplay", 8000);
    st.flashes += NumFlashes;
    return op.Done(r);
}

int KvDev__GetDisplayName(struct soap* soap, unsigned int, struct KvDev__GetDisplayNameResponse* r)
{
    KV_NETDEV_OP("KvDev:GetDisplayName", 8000);
    r->Name = KvSim::NetDevDup(soap, st.displayName);
    return op.Done(r);
}

int KvDev__GetFirmwareVersion(struct soap* soap, unsigned int, struct KvDev__GetFirmwareVersionResponse* r)
{
    KV_NETDEV_OP("KvDev:GetFirmwareVersion", 8000);
    r->Version = st.firmwareVersion;
    return op.Done(r);
}

int KvDev__GetIoConfig(struct soap* soap, unsigned int, int Port, struct KvDev__GetIoConfigResponse* r)
{
    KV_NETDEV_OP("KvDev:GetIoConfig", 8000);
    // The pair holds the configuration first and its extra parameter second, as KvDev__SetIoConfig
    // stores them. A port without an entry is an error, not a default.
    auto it = st.ioConfig.find(Port);
    if (it == st.ioConfig.end()) {
        r->KvapiResult = 4106;  // invalid argument
    } else {
        r->IoConfig = it->second.first;
        r->ParXtra = it->second.second;
    }
    return op.Done(r);
}

int KvDev__GetRefClkCnt(struct soap* soap, unsigned int, struct KvDev__GetRefClkCntResponse* r)
{
    KV_NETDEV_OP("KvDev:GetRefClkCnt", 8000);
    // Each read moves the counter on by one, so two reads in a row differ.
    r->RefClkCnt = st.refClkCnt++;
    return op.Done(r);
}

int KvDev__GetRefClkFreq(struct soap* soap, unsigned int, struct KvDev__GetRefClkFreqResponse* r)
{
    KV_NETDEV_OP("KvDev:GetRefClkFreq", 8000);
    r->RefClkFreq = st.refClkFreq;
    return op.Done(r);
}

int KvDev__I2CRead(struct soap* soap, unsigned int, int DvcAddr, int NumBytesToRead, struct KvDev__I2CReadResponse* r)
{
    KV_NETDEV_OP("KvDev:I2CRead", 8000);
    // An address without an entry gets an empty one here, so reading it gives an empty text and no
    // error.
    const std::string& bytes = st.i2c[DvcAddr];
    // max keeps a negative count from turning into a huge size: -1 reads nothing. A count beyond
    // the stored text gives what there is.
    r->Buffer = KvSim::NetDevDup(soap, bytes.substr(0, static_cast<size_t>(std::max(NumBytesToRead, 0))));
    return op.Done(r);
}

int KvDev__I2CWrite(struct soap* soap, unsigned int, int DvcAddr, int, char* Buffer, struct KvDev__I2CWriteResponse* r)
{
    KV_NETDEV_OP("KvDev:I2CWrite", 8000);
    // Kept apart from st.i2c, so a later read does not return what was written; a test looks at
    // i2cWritten.
    st.i2cWritten[DvcAddr] = Buffer ? Buffer : "";
    return op.Done(r);
}

int KvDev__LedControl(struct soap* soap, unsigned int, int LedControl, struct KvDev__LedControlResponse* r)
{
    KV_NETDEV_OP("KvDev:LedControl", 8000);
    st.led = LedControl;
    return op.Done(r);
}

int KvDev__SetDisplayName(struct soap* soap, unsigned int, char* Name, struct KvDev__SetDisplayNameResponse* r)
{
    KV_NETDEV_OP("KvDev:SetDisplayName", 8000);
    st.displayName = Name ? Name : "";
    return op.Done(r);
}

int KvDev__SetIoConfig(struct soap* soap, unsigned int, int Port, int IoConfig, int ParXtra,
                       struct KvDev__SetIoConfigResponse* r)
{
    KV_NETDEV_OP("KvDev:SetIoConfig", 8000);
    // Stored for any port number, without comparing it with the ports the device has.
    st.ioConfig[Port] = {IoConfig, ParXtra};
    return op.Done(r);
}

int KvDev__VpdDelete(struct soap* soap, unsigned int, char* Keyword, struct KvDev__VpdDeleteResponse* r)
{
    KV_NETDEV_OP("KvDev:VpdDelete", 8000);
    // erase returns how many entries went, so a missing keyword and a null one both end in the
    // error.
    r->KvapiResult = Keyword && st.vpd.erase(Keyword) ? 0 : 4118;  // not found
    return op.Done(r);
}

int KvDev__VpdRead(struct soap* soap, unsigned int, char* Keyword, int, struct KvDev__VpdReadResponse* r)
{
    KV_NETDEV_OP("KvDev:VpdRead", 8000);
    // A null keyword is treated like an unknown one. The size the caller gives is not used; the
    // whole item is returned.
    auto it = Keyword ? st.vpd.find(Keyword) : st.vpd.end();
    if (it == st.vpd.end())
        r->KvapiResult = 4118;  // not found
    else
        KvSim::NetDevBlock(soap, r->VpdItem, it->second);
    return op.Done(r);
}

int KvDev__VpdWrite(struct soap* soap, unsigned int, char* Keyword, struct Kvapi__VpdItem VpdItem,
                    struct KvDev__VpdWriteResponse* r)
{
    KV_NETDEV_OP("KvDev:VpdWrite", 8000);
    if (Keyword)
        st.vpd[Keyword] = KvSim::NetDevBytes(VpdItem);
    else
        r->KvapiResult = 4106;
    return op.Done(r);
}

// ---- register-debug service

int KvDbg__ReadRegister(struct soap* soap, unsigned int, unsigned int Offset, struct KvDbg__ReadRegisterResponse* r)
{
    KV_NETDEV_OP("KvDbg:ReadRegister", 8001);
    // A register with no entry yet is created as 0 by this lookup, so reading it succeeds.
    r->Value = st.registers[Offset];
    return op.Done(r);
}

int KvDbg__WriteRegister(struct soap* soap, unsigned int, unsigned int Offset, unsigned int Value,
                         struct KvDbg__WriteRegisterResponse* r)
{
    KV_NETDEV_OP("KvDbg:WriteRegister", 8001);
    st.registers[Offset] = Value;
    return op.Done(r);
}

int KvDbg__RegisterCmd(struct soap* soap, unsigned int, struct KvDbg__RegisterAr CmdIn,
                       struct KvDbg__RegisterCmdResponse* r)
{
    KV_NETDEV_OP("KvDbg:RegisterCmd", 8001);
    // Each command word is a register offset; the answer holds the register's value.
    std::string out = KvSim::NetDevBytes(CmdIn);
    // Words are replaced in place and in the machine's own byte order. Ten bytes make two words;
    // the last two bytes go back unchanged. memcpy is used because the buffer has no particular
    // alignment for 32-bit access.
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
        uint32_t offset;
        memcpy(&offset, out.data() + i, 4);
        const uint32_t value = st.registers[offset];
        memcpy(&out[i], &value, 4);
    }
    if (!out.empty())
        KvSim::NetDevBlock(soap, r->CmdOut, out);
    return op.Done(r);
}

// ---- manufacturing service

int KvManuf__Attach(struct soap* soap, unsigned int Key, struct KvManuf__AttachResponse* r)
{
    KV_NETDEV_OP("KvManuf:Attach", 8001);
    const uint8_t* ip = op.ex->self->Ip();
    const uint32_t own = ip[0] | ip[1] << 8 | ip[2] << 16 | static_cast<uint32_t>(ip[3]) << 24;
    if (Key != own) {
        r->KvapiResult = KvSim::kNetDevRefused;
        return op.Done(r);
    }
    r->DeviceId = st.manufId;
    // Called before the check below, so that a scripted failure also leaves the service
    // unattached. Results 0 and 1 both count as an attach.
    op.Done(r);
    if (r->KvapiResult <= 1) {
        st.manufAttached = true;
        // Each attach starts the token sequence afresh; ManufToken goes on from here.
        st.manufNextCounter = Kvapi::KvManufToken::CounterStart;
    }
    return SOAP_OK;
}

// The DeviceId of these calls is not the plain id but a one-time token, used up by the check. It
// stands before any work on the state, and it needs op and r from the function around it. Result
// scripts apply to the refusal too, as it goes through Done.
#define KV_NETDEV_TOKEN(id) \
    if (!op.ManufToken(id)) { \
        r->KvapiResult = KvSim::kNetDevRefused; \
        return op.Done(r); \
    }

int KvManuf__Detach(struct soap* soap, unsigned int DeviceId, struct KvManuf__DetachResponse* r)
{
    KV_NETDEV_OP("KvManuf:Detach", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    // Tokens are refused from here on until the next KvManuf__Attach.
    st.manufAttached = false;
    return op.Done(r);
}

int KvManuf__ExecuteTest(struct soap* soap, unsigned int DeviceId, unsigned int Cmd, unsigned int Arg, unsigned int,
                         struct KvManuf__ExecuteTestResponse* r)
{
    KV_NETDEV_OP("KvManuf:ExecuteTest", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    st.lastTestCmd = Cmd;
    // A result that a test can predict from its arguments: command 3 with argument 4 gives 7.
    r->Code = Cmd + Arg;
    return op.Done(r);
}

int KvManuf__VpdDelete(struct soap* soap, unsigned int DeviceId, unsigned int, unsigned int, char* Keyword,
                       struct KvManuf__VpdDeleteResponse* r)
{
    KV_NETDEV_OP("KvManuf:VpdDelete", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    // A missing keyword gives 4113 here, where the device service's VpdDelete gives 4118. The two
    // services also keep separate items.
    r->KvapiResult = Keyword && st.manufVpd.erase(Keyword) ? 0 : 4113;
    return op.Done(r);
}

int KvManuf__VpdRead(struct soap* soap, unsigned int DeviceId, unsigned int, unsigned int, char* Keyword, int,
                     struct KvManuf__VpdReadResponse* r)
{
    KV_NETDEV_OP("KvManuf:VpdRead", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    auto it = Keyword ? st.manufVpd.find(Keyword) : st.manufVpd.end();
    if (it == st.manufVpd.end())
        r->KvapiResult = 4113;
    else
        KvSim::NetDevBlock(soap, r->VpdItem, it->second);
    return op.Done(r);
}

int KvManuf__UploadFirmware(struct soap* soap, unsigned int DeviceId, struct Kvapi__Buffer Data, unsigned int Flags,
                            struct KvManuf__UploadFirmwareResponse* r)
{
    KV_NETDEV_OP("KvManuf:UploadFirmware", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    // Pieces are appended in the order they arrive. With Flags other than 1 the progress is the
    // total size so far: two pieces of 10 bytes report 10, then 20. A piece with Flags 1 reports
    // 100.
    st.firmware += KvSim::NetDevBytes(Data);
    r->Progress = Flags == 1 ? 100 : static_cast<unsigned int>(st.firmware.size());
    return op.Done(r);
}

int KvManuf__VpdWrite(struct soap* soap, unsigned int DeviceId, unsigned int, unsigned int, char* Keyword,
                      struct Kvapi__VpdItem VpdItem, struct KvManuf__VpdWriteResponse* r)
{
    KV_NETDEV_OP("KvManuf:VpdWrite", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    if (Keyword)
        st.manufVpd[Keyword] = KvSim::NetDevBytes(VpdItem);
    else
        r->KvapiResult = 4106;
    return op.Done(r);
}

int KvManuf__VpdReadRaw(struct soap* soap, unsigned int DeviceId, unsigned int, unsigned int, unsigned int Offset,
                        int Size, struct KvManuf__VpdReadRawResponse* r)
{
    KV_NETDEV_OP("KvManuf:VpdReadRaw", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    // Offset is compared first so that the subtraction cannot wrap. With 256 bytes and offset 250,
    // a size of 6 passes and 7 is refused; offset 256 with size 0 gives an empty block.
    if (Size < 0 || Offset > st.rawVpd.size() || static_cast<size_t>(Size) > st.rawVpd.size() - Offset)
        r->KvapiResult = 4106;
    else
        KvSim::NetDevBlock(soap, r->VpdData, st.rawVpd.substr(Offset, static_cast<size_t>(Size)));
    return op.Done(r);
}

int KvManuf__VpdWriteRaw(struct soap* soap, unsigned int DeviceId, unsigned int, unsigned int, unsigned int Offset,
                         struct Kvapi__Buffer VpdData, struct KvManuf__VpdWriteRawResponse* r)
{
    KV_NETDEV_OP("KvManuf:VpdWriteRaw", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    const std::string bytes = KvSim::NetDevBytes(VpdData);
    // The same range rule as for reading. Since as many bytes are replaced as are written, the
    // image keeps its size.
    if (Offset > st.rawVpd.size() || bytes.size() > st.rawVpd.size() - Offset)
        r->KvapiResult = 4106;
    else
        st.rawVpd.replace(Offset, bytes.size(), bytes);
    return op.Done(r);
}

int KvManuf__SetApplication(struct soap* soap, unsigned int DeviceId, unsigned int Application, unsigned int,
                            struct KvManuf__SetApplicationResponse* r)
{
    KV_NETDEV_OP("KvManuf:SetApplication", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    st.application = Application;
    return op.Done(r);
}

int KvManuf__GetApplication(struct soap* soap, unsigned int DeviceId, struct KvManuf__GetApplicationResponse* r)
{
    KV_NETDEV_OP("KvManuf:GetApplication", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    r->Application = st.application;
    return op.Done(r);
}


// ---- channel services

#define KV_NETDEV_CHANNEL(input) \
    KvSim::NetDevChannel* ch = KvSim::NetDevFindChannel(st, static_cast<uint32_t>(ChannelId), input); \
    if (!ch) { \
        r->KvapiResult = KVAPI_E_NOT_ATTACHED; \
        return op.Done(r); \
    } \
    op.Touch(static_cast<uint32_t>(ChannelId))
// Opens an input-channel function: script first, then the channel lookup, so a scripted body needs
// no attached channel. The name is joined to "KvInp:" at compile time and gives the key for
// SetScript. The function must have parameters named ChannelId and r; ch then points to the
// channel.
#define KV_NETDEV_INP(name) \
    KV_NETDEV_OP("KvInp:" name, 8000); \
    KV_NETDEV_CHANNEL(true)
// The same for outputs; false makes an input channel's id fail with KVAPI_E_NOT_ATTACHED.
#define KV_NETDEV_OUTP(name) \
    KV_NETDEV_OP("KvOutp:" name, 8000); \
    KV_NETDEV_CHANNEL(false)

int KvInp__Attach(struct soap* soap, int PortIdx, bool ProbeOnly, struct KvInp__AttachResponse* r)
{
    KV_NETDEV_OP("KvInp:Attach", 8000);
    // Uses the plain opening macro, as there is no channel to look up yet. Touch follows only on
    // success, so the observer does not hear of refused attaches.
    r->KvapiResult = KvSim::NetDevAttach(st, true, PortIdx, ProbeOnly, r->ChannelId);
    if (r->KvapiResult == 0)
        op.Touch(r->ChannelId);
    return op.Done(r);
}

int KvInp__BlindScan(struct soap* soap, unsigned int ChannelId, int, LONG64, LONG64 StartFreqHz, LONG64 EndFreqHz,
                     struct KvInp__BlindScanResponse* r)
{
    KV_NETDEV_INP("BlindScan");
    (void)ch;
    // The device reports every transmitter in the range, however many the caller takes.
    std::vector<KvSim::NetDevTransmitter> found;
    // Both ends of the range are included. The transmitters belong to the device, so each input
    // channel finds the same ones.
    for (const auto& t : st.transmitters)
        if (t.freqHz >= StartFreqHz && t.freqHz <= EndFreqHz)
            found.push_back(t);
    r->Transmitter.__ptr = KvSim::NetDevArray<Kvapi__KvTransmitter>(soap, found.size());
    r->Transmitter.__size = static_cast<int>(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        r->Transmitter.__ptr[i].m_FreqHz = found[i].freqHz;
        r->Transmitter.__ptr[i].m_ModType = found[i].modType;
        r->Transmitter.__ptr[i].m_SymbolRate = found[i].symbolRate;
    }
    return op.Done(r);
}

int KvInp__ClearFifo(struct soap* soap, unsigned int ChannelId, struct KvInp__ClearFifoResponse* r)
{
    KV_NETDEV_INP("ClearFifo");
    ch->fifoLoad = 0;
    // The clears are counted, so a test can tell a cleared FIFO from one that was empty anyway.
    ++ch->fifoClears;
    return op.Done(r);
}

int KvInp__ClearFlags(struct soap* soap, unsigned int ChannelId, int Latched, struct KvInp__ClearFlagsResponse* r)
{
    KV_NETDEV_INP("ClearFlags");
    // Clears just the bits named: latched 6 with an argument of 2 leaves 4. The current flags are
    // not touched.
    ch->latched &= ~Latched;
    return op.Done(r);
}

int KvInp__Detach(struct soap* soap, unsigned int ChannelId, struct KvInp__DetachResponse* r)
{
    KV_NETDEV_INP("Detach");
    (void)ch;
    // ch is invalid after this line. The destructor of op finds no entry and reports the copy
    // taken by Touch as detached.
    st.channels.erase(ChannelId);
    return op.Done(r);
}

int KvInp__GetConnectionParams(struct soap* soap, int ChannelId, struct KvInp__GetConnectionParamsResponse* r)
{
    KV_NETDEV_INP("GetConnectionParams");
    r->MaxTxIdleTime = ch->connParams[0];
    r->MaxRxTime = ch->connParams[1];
    r->MaxTxErrorBurst = ch->connParams[2];
    return op.Done(r);
}

int KvInp__GetConstellationPoints(struct soap* soap, unsigned int ChannelId, int NumPoints,
                                  struct KvInp__GetConstellationPointsResponse* r)
{
    KV_NETDEV_INP("GetConstellationPoints");
    (void)ch;
    // pointsExtra lets a test make the device return more or fewer points than asked for. With 10
    // points stored, a request for 4 and an extra of 2 gives 6; an extra of -5 gives none.
    const size_t n = std::min(st.points.size(), static_cast<size_t>(std::max(NumPoints + st.pointsExtra, 0)));
    r->Points.__ptr = KvSim::NetDevArray<Kvapi__KvConstelPoint>(soap, n);
    r->Points.__size = static_cast<int>(n);
    for (size_t i = 0; i < n; ++i) {
        r->Points.__ptr[i].m_X = st.points[i].first;
        r->Points.__ptr[i].m_Y = st.points[i].second;
    }
    return op.Done(r);
}

int KvInp__GetDemodControl(struct soap* soap, unsigned int ChannelId, struct KvInp__GetDemodControlResponse* r)
{
    KV_NETDEV_INP("GetDemodControl");
    (void)ch;
    // Demodulator settings are kept per device, not per channel, so one channel reads what another
    // has set.
    r->ModType = st.demod[0];
    r->ParXtra0 = st.demod[1];
    r->ParXtra1 = st.demod[2];
    r->ParXtra2 = st.demod[3];
    return op.Done(r);
}

int KvInp__GetDemodStatus(struct soap* soap, unsigned int ChannelId, struct KvInp__GetDemodStatusResponse* r)
{
    KV_NETDEV_INP("GetDemodStatus");
    (void)ch;
    r->FLock = st.fLock;
    r->RLock = st.rLock;
    r->MER = st.mer;
    return op.Done(r);
}

int KvInp__GetIpPars(struct soap* soap, unsigned int ChannelId, struct KvInp__GetIpParsResponse* r)
{
    KV_NETDEV_INP("GetIpPars");
    // A channel has no parameters until SetIpPars gives it some, and that case gets a code of its
    // own.
    if (ch->hasIpPars)
        KvSim::NetDevIpOut(soap, *ch, r->TsIpPars);
    else
        r->KvapiResult = KVAPI_E_NO_IPPARS;
    return op.Done(r);
}

int KvInp__GetFifoLoad(struct soap* soap, unsigned int ChannelId, struct KvInp__GetFifoLoadResponse* r)
{
    KV_NETDEV_INP("GetFifoLoad");
    r->FifoLoad = ch->fifoLoad;
    return op.Done(r);
}

int KvInp__GetFlags(struct soap* soap, unsigned int ChannelId, struct KvInp__GetFlagsResponse* r)
{
    KV_NETDEV_INP("GetFlags");
    r->Flags = ch->flags;
    r->Latched = ch->latched;
    return op.Done(r);
}

int KvInp__GetMaxFifoSize(struct soap* soap, unsigned int ChannelId, struct KvInp__GetMaxFifoSizeResponse* r)
{
    KV_NETDEV_INP("GetMaxFifoSize");
    r->MaxFifoSize = ch->maxFifoSize;
    return op.Done(r);
}

int KvInp__GetReceiveByteCount(struct soap* soap, unsigned int ChannelId, struct KvInp__GetReceiveByteCountResponse* r)
{
    KV_NETDEV_INP("GetReceiveByteCount");
    r->ByteCount = ch->byteCount;
    return op.Done(r);
}

int KvInp__GetRfLevel(struct soap* soap, unsigned int ChannelId, unsigned int Bandwidth, struct KvInp__GetRfLevelResponse* r)
{
    KV_NETDEV_INP("GetRfLevel");
    (void)ch;
    // rfLevel is read at index 0 or 1, so this test must stay ahead of the access.
    if (Bandwidth > 1)
        r->KvapiResult = KVAPI_E_INVALID_ARG;
    else
        r->LeveldBmV = st.rfLevel[Bandwidth];
    return op.Done(r);
}

int KvInp__GetRxControl(struct soap* soap, unsigned int ChannelId, struct KvInp__GetRxControlResponse* r)
{
    KV_NETDEV_INP("GetRxControl");
    r->RxControl = ch->control;
    return op.Done(r);
}

int KvInp__GetRxMode(struct soap* soap, unsigned int ChannelId, struct KvInp__GetRxModeResponse* r)
{
    KV_NETDEV_INP("GetRxMode");
    r->RxMode = ch->mode;
    return op.Done(r);
}

int KvInp__GetStatisticsI(struct soap* soap, unsigned int ChannelId, int Type, int, struct KvInp__GetStatisticsIResponse* r)
{
    KV_NETDEV_INP("GetStatisticsI");
    (void)ch;
    auto it = st.stats.find(Type);
    // Only a record whose valueType is 3 has its value in i; another type is reported like an
    // unknown statistic.
    if (it == st.stats.end() || it->second.valueType != 3)
        r->KvapiResult = KVAPI_E_NOT_SUPPORTED;
    else
        r->Statistic = it->second.i;
    return op.Done(r);
}

int KvInp__GetStatisticsD(struct soap* soap, unsigned int ChannelId, int Type, int, struct KvInp__GetStatisticsDResponse* r)
{
    KV_NETDEV_INP("GetStatisticsD");
    (void)ch;
    auto it = st.stats.find(Type);
    // The counterpart for records of valueType 2, whose value is in d.
    if (it == st.stats.end() || it->second.valueType != 2)
        r->KvapiResult = KVAPI_E_NOT_SUPPORTED;
    else
        r->Statistic = it->second.d;
    return op.Done(r);
}

int KvInp__GetStatistics(struct soap* soap, unsigned int ChannelId, int, struct Kvapi__KvStatisticAr Statistics,
                         struct KvInp__GetStatisticsResponse* r)
{
    KV_NETDEV_INP("GetStatistics");
    (void)ch;
    // One record per record asked for, by the device's code; fewer when told to.
    const int asked = Statistics.__ptr ? std::max(Statistics.__size, 0) : 0;
    // With 3 records asked for and statisticsShort 1, the answer has 2. statisticsShort must not
    // be negative, because the loop reads one request record for each answer record.
    const int n = std::max(asked - st.statisticsShort, 0);
    r->Statistics.__ptr = KvSim::NetDevArray<Kvapi__KvStatistic>(soap, static_cast<size_t>(n));
    r->Statistics.__size = n;
    for (int i = 0; i < n; ++i) {
        const Kvapi__KvStatistic& q = Statistics.__ptr[i];
        Kvapi__KvStatistic& a = r->Statistics.__ptr[i];
        a.m_StatisticId = q.m_StatisticId;
        memcpy(a.m_IdXtra, q.m_IdXtra, sizeof a.m_IdXtra);
        auto it = st.stats.find(q.m_StatisticId);
        // An unknown statistic fails in its own record only; the call succeeds and the remaining
        // records are still filled.
        if (it == st.stats.end()) {
            a.m_KvapiResult = KVAPI_E_NOT_SUPPORTED;
            a.m_ValueType = q.m_ValueType;
            continue;
        }
        // The record's own result comes from the state, so a test can make a single statistic
        // fail. All three value fields are copied, and m_ValueType says which one counts.
        a.m_KvapiResult = it->second.result;
        a.m_ValueType = it->second.valueType;
        a.m_Data.m_ValueBool = it->second.b;
        a.m_Data.m_ValueDouble = it->second.d;
        a.m_Data.m_ValueInt = it->second.i;
    }
    return op.Done(r);
}

int KvInp__GetSupportedStatistics(struct soap* soap, unsigned int ChannelId, int,
                                  struct KvInp__GetSupportedStatisticsResponse* r)
{
    KV_NETDEV_INP("GetSupportedStatistics");
    (void)ch;
    // Every statistic it knows, whatever room the caller has.
    r->Statistics.__ptr = KvSim::NetDevArray<Kvapi__KvStatistic>(soap, st.stats.size());
    r->Statistics.__size = static_cast<int>(st.stats.size());
    int i = 0;
    // Runs over the same map that sized the array, under the same lock, so i stays within it.
    for (const auto& kv : st.stats) {
        Kvapi__KvStatistic& a = r->Statistics.__ptr[i++];
        a.m_StatisticId = kv.first;
        // Fills all four extra ids with -1 in place of the default the constructor gave them.
        for (int k = 0; k < 4; ++k)
            a.m_IdXtra[k] = -1;
        a.m_ValueType = kv.second.valueType;
    }
    return op.Done(r);
}

int KvInp__GetStatus(struct soap* soap, unsigned int ChannelId, struct KvInp__GetStatusResponse* r)
{
    KV_NETDEV_INP("GetStatus");
    // The six positions of status are fixed by these lines; a test that fills the array has to
    // keep to this order.
    r->PacketSize = ch->status[0];
    r->NumInv = ch->status[1];
    r->ClkDet = ch->status[2];
    r->AsiLock = ch->status[3];
    r->RateOk = ch->status[4];
    r->AsiInv = ch->status[5];
    return op.Done(r);
}

int KvInp__GetTsRateBps(struct soap* soap, unsigned int ChannelId, struct KvInp__GetTsRateBpsResponse* r)
{
    KV_NETDEV_INP("GetTsRateBps");
    r->TsRate = ch->tsRate;
    return op.Done(r);
}

int KvInp__GetTunerFrequency(struct soap* soap, unsigned int ChannelId, struct KvInp__GetTunerFrequencyResponse* r)
{
    KV_NETDEV_INP("GetTunerFrequency");
    (void)ch;
    r->FreqHz = st.tunerFreqHz;
    return op.Done(r);
}

int KvInp__LedControl(struct soap* soap, unsigned int ChannelId, int LedControl, struct KvInp__LedControlResponse* r)
{
    KV_NETDEV_INP("LedControl");
    ch->led = LedControl;
    return op.Done(r);
}

int KvInp__LnbEnable(struct soap* soap, unsigned int ChannelId, bool Enable, struct KvInp__LnbEnableResponse* r)
{
    KV_NETDEV_INP("LnbEnable");
    (void)ch;
    // The LNB settings are kept per device as well, so the channel serves only as proof of an
    // attach.
    st.lnbOn = Enable;
    return op.Done(r);
}

int KvInp__LnbEnableTone(struct soap* soap, unsigned int ChannelId, bool Enable, struct KvInp__LnbEnableToneResponse* r)
{
    KV_NETDEV_INP("LnbEnableTone");
    (void)ch;
    st.lnbTone = Enable;
    return op.Done(r);
}

int KvInp__LnbSetVoltage(struct soap* soap, unsigned int ChannelId, unsigned int Level, struct KvInp__LnbSetVoltageResponse* r)
{
    KV_NETDEV_INP("LnbSetVoltage");
    (void)ch;
    st.lnbLevel = Level;
    return op.Done(r);
}

int KvInp__LnbSendBurst(struct soap* soap, unsigned int ChannelId, unsigned int BurstType, struct KvInp__LnbSendBurstResponse* r)
{
    KV_NETDEV_INP("LnbSendBurst");
    (void)ch;
    // Bursts are collected in order of arrival, while voltage and tone keep just the last value.
    st.bursts.push_back(BurstType);
    return op.Done(r);
}

int KvInp__LnbSendDiseqcMsg(struct soap* soap, unsigned int ChannelId, struct Kvapi__Buffer MsgOut,
                            struct KvInp__LnbSendDiseqcMsgResponse* r)
{
    KV_NETDEV_INP("LnbSendDiseqcMsg");
    (void)ch;
    // Only the last message is kept. Without a prepared reply MsgIn is left as it came, and the
    // call still succeeds.
    st.diseqcSent = KvSim::NetDevBytes(MsgOut);
    if (!st.diseqcReply.empty())
        KvSim::NetDevBlock(soap, r->MsgIn, st.diseqcReply);
    return op.Done(r);
}

int KvInp__PolarityControl(struct soap* soap, unsigned int ChannelId, int Polarity, struct KvInp__PolarityControlResponse* r)
{
    KV_NETDEV_INP("PolarityControl");
    ch->polarity = Polarity;
    return op.Done(r);
}

int KvInp__Reset(struct soap* soap, unsigned int ChannelId, int ResetMode, struct KvInp__ResetResponse* r)
{
    KV_NETDEV_INP("Reset");
    // Empties the FIFO and records the call; mode, control, flags and IP parameters stay as they
    // were.
    ++ch->resets;
    ch->lastResetMode = ResetMode;
    ch->fifoLoad = 0;
    return op.Done(r);
}

int KvInp__SetAntPower(struct soap* soap, unsigned int ChannelId, int AntPower, struct KvInp__SetAntPowerResponse* r)
{
    KV_NETDEV_INP("SetAntPower");
    (void)ch;
    st.antPower = AntPower;
    return op.Done(r);
}

int KvInp__SetConnectionParams(struct soap* soap, int ChannelId, int MaxTxIdleTime, int MaxRxTime, int MaxTxErrorBurst,
                               struct KvInp__SetConnectionParamsResponse* r)
{
    KV_NETDEV_INP("SetConnectionParams");
    // Outputs keep their parameters in the same three positions, under other names on the wire.
    ch->connParams[0] = MaxTxIdleTime;
    ch->connParams[1] = MaxRxTime;
    ch->connParams[2] = MaxTxErrorBurst;
    return op.Done(r);
}

int KvInp__SetDemodControl(struct soap* soap, unsigned int ChannelId, int ModType, int ParXtra0, int ParXtra1,
                           int ParXtra2, struct KvInp__SetDemodControlResponse* r)
{
    KV_NETDEV_INP("SetDemodControl");
    (void)ch;
    st.demod[0] = ModType;
    st.demod[1] = ParXtra0;
    st.demod[2] = ParXtra1;
    st.demod[3] = ParXtra2;
    return op.Done(r);
}

int KvInp__SetErrorStatMode(struct soap* soap, unsigned int ChannelId, int ModType, int Mode,
                            struct KvInp__SetErrorStatModeResponse* r)
{
    KV_NETDEV_INP("SetErrorStatMode");
    (void)ch;
    // One mode for each modulation type; setting one leaves the others alone.
    st.errorStatMode[ModType] = Mode;
    return op.Done(r);
}

int KvInp__SetIpPars(struct soap* soap, unsigned int ChannelId, struct Kvapi__KvTsIpPars* TsIpPars,
                     struct KvInp__ChannelSetIpParsResponse* r)
{
    KV_NETDEV_INP("SetIpPars");
    // Without a parameter record the channel keeps the parameters it had.
    if (TsIpPars)
        KvSim::NetDevIpIn(*TsIpPars, *ch);
    else
        r->KvapiResult = KVAPI_E_INVALID_ARG;
    return op.Done(r);
}

int KvInp__SetRxControl(struct soap* soap, unsigned int ChannelId, int RxControl, struct KvInp__SetRxControlResponse* r)
{
    KV_NETDEV_INP("SetRxControl");
    // The observer gets the new value, because the destructor of op copies the channel after this
    // change.
    ch->control = RxControl;
    return op.Done(r);
}

int KvInp__SetRxMode(struct soap* soap, unsigned int ChannelId, int RxMode, struct KvInp__SetRxModeResponse* r)
{
    KV_NETDEV_INP("SetRxMode");
    ch->mode = RxMode;
    return op.Done(r);
}

int KvInp__SetTunerFrequency(struct soap* soap, unsigned int ChannelId, LONG64 FreqHz,
                             struct KvInp__SetTunerFrequencyResponse* r)
{
    KV_NETDEV_INP("SetTunerFrequency");
    (void)ch;
    st.tunerFreqHz = FreqHz;
    return op.Done(r);
}

int KvInp__Tune(struct soap* soap, unsigned int ChannelId, LONG64 FreqHz, int ModType, int ParXtra0, int ParXtra1,
                int ParXtra2, struct KvInp__TuneResponse* r)
{
    KV_NETDEV_INP("Tune");
    (void)ch;
    // Has the same effect on the state as SetTunerFrequency followed by SetDemodControl, but in
    // one step under the lock.
    st.tunerFreqHz = FreqHz;
    st.demod[0] = ModType;
    st.demod[1] = ParXtra0;
    st.demod[2] = ParXtra1;
    st.demod[3] = ParXtra2;
    return op.Done(r);
}

int KvOutp__Attach(struct soap* soap, int PortIdx, bool ProbeOnly, struct KvOutp__AttachResponse* r)
{
    KV_NETDEV_OP("KvOutp:Attach", 8000);
    // Checks the port against the output side: letter 'o' in portDirections, or the count
    // outputPorts when no directions are given.
    r->KvapiResult = KvSim::NetDevAttach(st, false, PortIdx, ProbeOnly, r->ChannelId);
    if (r->KvapiResult == 0)
        op.Touch(r->ChannelId);
    return op.Done(r);
}

int KvOutp__ClearFifo(struct soap* soap, unsigned int ChannelId, struct KvOutp__ClearFifoResponse* r)
{
    KV_NETDEV_OUTP("ClearFifo");
    ch->fifoLoad = 0;
    ++ch->fifoClears;
    return op.Done(r);
}

int KvOutp__ClearFlags(struct soap* soap, unsigned int ChannelId, int Latched, struct KvOutp__ClearFlagsResponse* r)
{
    KV_NETDEV_OUTP("ClearFlags");
    ch->latched &= ~Latched;
    return op.Done(r);
}

int KvOutp__Detach(struct soap* soap, unsigned int ChannelId, struct KvOutp__DetachResponse* r)
{
    KV_NETDEV_OUTP("Detach");
    (void)ch;
    // As for inputs, the copy made by Touch is what the observer gets, and ch must not be used
    // after this.
    st.channels.erase(ChannelId);
    return op.Done(r);
}

int KvOutp__GetConnectionParams(struct soap* soap, int ChannelId, struct KvOutp__GetConnectionParamsResponse* r)
{
    KV_NETDEV_OUTP("GetConnectionParams");
    // The positions match those of KvOutp__SetConnectionParams, which has Rx names where the input
    // service has Tx.
    r->MaxRxIdleTime = ch->connParams[0];
    r->MaxRxTime = ch->connParams[1];
    r->MaxRxErrorBurst = ch->connParams[2];
    return op.Done(r);
}

int KvOutp__GetFifoLoad(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetFifoLoadResponse* r)
{
    KV_NETDEV_OUTP("GetFifoLoad");
    r->FifoLoad = ch->fifoLoad;
    return op.Done(r);
}

int KvOutp__GetFifoSize(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetFifoSizeResponse* r)
{
    KV_NETDEV_OUTP("GetFifoSize");
    r->FifoSize = ch->fifoSize;
    return op.Done(r);
}

int KvOutp__GetFlags(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetFlagsResponse* r)
{
    KV_NETDEV_OUTP("GetFlags");
    r->Flags = ch->flags;
    r->Latched = ch->latched;
    return op.Done(r);
}

int KvOutp__GetIpPars(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetIpParsResponse* r)
{
    KV_NETDEV_OUTP("GetIpPars");
    // As on the input side, fails until the client has set the parameters on this channel.
    if (ch->hasIpPars)
        KvSim::NetDevIpOut(soap, *ch, r->TsIpPars);
    else
        r->KvapiResult = KVAPI_E_NO_IPPARS;
    return op.Done(r);
}

int KvOutp__GetMaxFifoSize(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetMaxFifoSizeResponse* r)
{
    KV_NETDEV_OUTP("GetMaxFifoSize");
    r->MaxFifoSize = ch->maxFifoSize;
    return op.Done(r);
}

int KvOutp__GetTransmitByteCount(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetTransmitByteCountResponse* r)
{
    KV_NETDEV_OUTP("GetTransmitByteCount");
    r->ByteCount = ch->byteCount;
    return op.Done(r);
}

int KvOutp__GetTsRateBps(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetTsRateBpsResponse* r)
{
    KV_NETDEV_OUTP("GetTsRateBps");
    r->TsRate = ch->tsRate;
    return op.Done(r);
}

int KvOutp__GetTxControl(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetTxControlResponse* r)
{
    KV_NETDEV_OUTP("GetTxControl");
    r->TxControl = ch->control;
    return op.Done(r);
}

int KvOutp__GetTxMode(struct soap* soap, unsigned int ChannelId, struct KvOutp__GetTxModeResponse* r)
{
    KV_NETDEV_OUTP("GetTxMode");
    r->TxMode = ch->mode;
    r->StuffMode = ch->stuffMode;
    return op.Done(r);
}

int KvOutp__Reset(struct soap* soap, unsigned int ChannelId, int ResetMode, struct KvOutp__ResetResponse* r)
{
    KV_NETDEV_OUTP("Reset");
    // Like the input reset: the size of the FIFO, the rate and the modes survive it.
    ++ch->resets;
    ch->lastResetMode = ResetMode;
    ch->fifoLoad = 0;
    return op.Done(r);
}

int KvOutp__SetConnectionParams(struct soap* soap, int ChannelId, int MaxRxIdleTime, int MaxRxTime, int MaxRxErrorBurst,
                                struct KvOutp__SetConnectionParamsResponse* r)
{
    KV_NETDEV_OUTP("SetConnectionParams");
    ch->connParams[0] = MaxRxIdleTime;
    ch->connParams[1] = MaxRxTime;
    ch->connParams[2] = MaxRxErrorBurst;
    return op.Done(r);
}

int KvOutp__SetFifoSize(struct soap* soap, unsigned int ChannelId, int FifoSize, struct KvOutp__SetFifoSizeResponse* r)
{
    KV_NETDEV_OUTP("SetFifoSize");
    // Sizes from 0 up to and including maxFifoSize are taken; a refused one leaves the old size in
    // force.
    if (FifoSize < 0 || FifoSize > ch->maxFifoSize)
        r->KvapiResult = KVAPI_E_INVALID_SIZE;
    else
        ch->fifoSize = FifoSize;
    return op.Done(r);
}

int KvOutp__SetIpPars(struct soap* soap, unsigned int ChannelId, struct Kvapi__KvTsIpPars* TsIpPars,
                      struct KvOutp__ChannelSetIpParsResponse* r)
{
    KV_NETDEV_OUTP("SetIpPars");
    if (TsIpPars)
        KvSim::NetDevIpIn(*TsIpPars, *ch);
    else
        r->KvapiResult = KVAPI_E_INVALID_ARG;
    return op.Done(r);
}

int KvOutp__SetTsRateBps(struct soap* soap, unsigned int ChannelId, int TsRate, struct KvOutp__SetTsRateBpsResponse* r)
{
    KV_NETDEV_OUTP("SetTsRateBps");
    // A rate of 0 is accepted; a negative one is refused and the old rate stays.
    if (TsRate < 0)
        r->KvapiResult = KVAPI_E_INVALID_RATE;
    else
        ch->tsRate = TsRate;
    return op.Done(r);
}

int KvOutp__SetTxControl(struct soap* soap, unsigned int ChannelId, int TxControl, struct KvOutp__SetTxControlResponse* r)
{
    KV_NETDEV_OUTP("SetTxControl");
    ch->control = TxControl;
    return op.Done(r);
}

int KvOutp__SetTxMode(struct soap* soap, unsigned int ChannelId, int TxPacketMode, int TxStuffMode,
                      struct KvOutp__SetTxModeResponse* r)
{
    KV_NETDEV_OUTP("SetTxMode");
    // Packet mode and stuffing mode change together under the lock, so a reader does not see one
    // without the other.
    ch->mode = TxPacketMode;
    ch->stuffMode = TxStuffMode;
    return op.Done(r);
}

int KvOutp__SetTxPolarity(struct soap* soap, unsigned int ChannelId, int Polarity, struct KvOutp__SetTxPolarityResponse* r)
{
    KV_NETDEV_OUTP("SetTxPolarity");
    ch->polarity = Polarity;
    return op.Done(r);
}

// ---- discovery messages travel over UDP, never to the device's HTTP services

int __wsd__Hello(struct soap*, struct wsd__HelloBody*) { return SOAP_NO_METHOD; }
// These build no NetDevOp, so scripts do not apply to them, and Serve logs such a request with an
// empty op.
int __wsd__Bye(struct soap*, struct wsd__ByeBody*) { return SOAP_NO_METHOD; }
int __wsd__Probe(struct soap*, struct wsd__ProbeBody*) { return SOAP_NO_METHOD; }
int __wsd__ProbeMatches(struct soap*, struct wsd__ProbeMatchesBody*) { return SOAP_NO_METHOD; }

} // namespace KvNetDevSoap
