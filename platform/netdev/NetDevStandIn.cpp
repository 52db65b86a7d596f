#include "NetDevStandIn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>

#include "envH.h"  // first: the service layer's header guards would hide the envelope's types
#include "KvNetDevSoapH.h"
#include "Rpc/KvManufToken.h"

#ifndef KV_SOAP_NS_HOST
#error "KV_SOAP_NS_HOST comes from the build"
#endif

namespace KvSim {

namespace {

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

struct NetDevStandIn::Exchange
{
    NetDevStandIn* self = nullptr;
    int port = 0;
    size_t (*frecv)(struct soap*, char*, size_t) = nullptr;
    std::string raw;
    std::string op;
    bool logged = false;

    // Logged before the answer goes out, so a client sees its request in the log.
    void LogRequest()
    {
        if (logged)
            return;
        logged = true;
        NetDevRequest req;
        req.port = port;
        req.op = op;
        const size_t split = raw.find("\r\n\r\n");
        req.http = raw.substr(0, split);
        if (split != std::string::npos)
            req.xml = raw.substr(split + 4);
        self->Log(std::move(req));
    }
};

NetDevScript NetDevScript::Result(uint32_t r)
{
    NetDevScript s;
    s.setResult = true;
    s.result = r;
    return s;
}

NetDevScript NetDevScript::Body(std::string xml)
{
    NetDevScript s;
    s.body = std::move(xml);
    return s;
}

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
    return Body(f);
}

NetDevStandIn::NetDevStandIn() = default;

NetDevStandIn::~NetDevStandIn()
{
    Stop();
}

std::string NetDevStandIn::Address() const
{
    return std::to_string(m_ip[0]) + "." + std::to_string(m_ip[1]) + "." + std::to_string(m_ip[2]) + "." +
           std::to_string(m_ip[3]);
}

std::string NetDevStandIn::Endpoint(int port) const
{
    return "http://" + Address() + ":" + std::to_string(port);
}

static size_t NetDevRecv(struct soap* s, char* buf, size_t len)
{
    auto* ex = static_cast<NetDevStandIn::Exchange*>(s->user);
    const size_t n = ex->frecv(s, buf, len);
    ex->raw.append(buf, n);
    return n;
}

bool NetDevStandIn::Start(int n)
{
    const int first = n > 0 ? n : 2 + static_cast<int>(getpid() % 240);
    for (int tries = 0; tries < (n > 0 ? 1 : 240); ++tries) {
        const int last = 2 + (first - 2 + tries) % 240;
        const std::string host = "127.0.0." + std::to_string(last);
        std::vector<struct soap*> ctxs;
        bool ok = true;
        for (int port : {8000, 8001}) {
            struct soap* s = soap_new();
            soap_set_namespaces(s, kNetDevNamespaces);
            s->bind_flags = SO_REUSEADDR;
            s->accept_timeout = -50000;  // 50 ms, to notice a stop
            s->recv_timeout = 5;
            s->send_timeout = 5;
            s->socket_flags = MSG_NOSIGNAL;
            ctxs.push_back(s);
            if (!soap_valid_socket(soap_bind(s, host.c_str(), port, 16))) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            for (auto* s : ctxs) {
                soap_destroy(s);
                soap_end(s);
                soap_free(s);
            }
            continue;
        }
        m_ip[3] = static_cast<uint8_t>(last);
        m_stop = false;
        for (size_t i = 0; i < ctxs.size(); ++i) {
            m_contexts.push_back(ctxs[i]);
            m_threads.emplace_back([this, i, s = ctxs[i]] { Serve(i == 0 ? 8000 : 8001, s); });
        }
        return true;
    }
    return false;
}

void NetDevStandIn::Stop()
{
    m_stop = true;
    for (auto& t : m_threads)
        t.join();
    m_threads.clear();
    for (void* p : m_contexts) {
        auto* s = static_cast<struct soap*>(p);
        soap_destroy(s);
        soap_end(s);
        soap_free(s);
    }
    m_contexts.clear();
}

void NetDevStandIn::Serve(int port, void* ctx)
{
    auto* s = static_cast<struct soap*>(ctx);
    Exchange ex;
    ex.self = this;
    ex.port = port;
    ex.frecv = s->frecv;
    s->user = &ex;
    s->frecv = NetDevRecv;
    while (!m_stop) {
        if (!soap_valid_socket(soap_accept(s)))
            continue;
        ex.raw.clear();
        ex.op.clear();
        ex.logged = false;
        KvNetDevSoap::soap_serve(s);
        ex.LogRequest();
        soap_destroy(s);
        soap_end(s);
        s->header = nullptr;
        soap_force_closesock(s);
    }
}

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

bool NetDevStandIn::TakeScript(const std::string& op, NetDevScript& out)
{
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_scripts.find(op);
    if (it == m_scripts.end())
        return false;
    out = it->second;
    if (it->second.times > 0 && --it->second.times == 0)
        m_scripts.erase(it);
    return true;
}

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

void NetDevStandIn::WithState(const std::function<void(NetDevState&)>& f)
{
    std::lock_guard<std::mutex> g(m_stateLock);
    f(m_state);
}

// ---- what every service function does first and last

namespace {

struct NetDevOp
{
    struct soap* s;
    NetDevStandIn::Exchange* ex;
    NetDevScript script;
    bool scripted = false;
    int early = -1;  ///< the function's return when the script answers for it

    NetDevOp(struct soap* soap, const char* op, int port) : s(soap), ex(static_cast<NetDevStandIn::Exchange*>(soap->user))
    {
        ex->op = op;
        ex->LogRequest();
        if (ex->port != port) {
            early = soap_receiver_fault(s, "service not on this port", nullptr);
            return;
        }
        scripted = ex->self->TakeScript(op, script);
        if (!scripted)
            return;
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
        if (!script.body.empty() || !script.envelope.empty()) {
            const std::string xml =
                !script.envelope.empty() ? script.envelope : RawEnvelope(script.header, script.body);
            const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                                     "Content-Length: " +
                                     std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml;
            (void)::send(s->socket, http.data(), http.size(), MSG_NOSIGNAL);
            early = SOAP_STOP;
            return;
        }
        if (!script.header.empty()) {
            // The envelope layer's header; the service layer's own copy of the type is unused.
            auto* h = new (soap_malloc(s, sizeof(::SOAP_ENV__Header)))::SOAP_ENV__Header();
            h->wsa__MessageID = soap_strdup(s, script.header.c_str());
            s->header = h;
        }
    }
    template <class R>
    int Done(R* r)
    {
        if (scripted && script.setResult)
            r->KvapiResult = script.result;
        return SOAP_OK;
    }
    std::lock_guard<std::mutex> Lock() { return std::lock_guard<std::mutex>(ex->self->StateLock()); }
    NetDevState& St() { return ex->self->State(); }
    bool ManufToken(uint32_t token)
    {
        NetDevState& st = St();
        if (!st.manufAttached)
            return false;
        for (uint32_t n = st.manufNextCounter; n < st.manufNextCounter + 64; ++n)
            if (Kvapi::KvManufToken::Make(st.manufId, n, Kvapi::KvManufToken::FixedAux()) == token) {
                st.manufNextCounter = n + 1;
                return true;
            }
        ++st.refusedTokens;  // unknown or replayed
        return false;
    }
};

char* NetDevDup(struct soap* s, const std::string& text)
{
    return soap_strdup(s, text.c_str());
}

template <class B>
void NetDevBlock(struct soap* s, B& b, const std::string& bytes)
{
    b.__size = static_cast<int>(bytes.size());
    b.__ptr = static_cast<unsigned char*>(soap_malloc(s, bytes.size() + 1));
    memcpy(b.__ptr, bytes.data(), bytes.size());
}

template <class B>
std::string NetDevBytes(const B& b)
{
    return b.__ptr && b.__size > 0 ? std::string(reinterpret_cast<const char*>(b.__ptr), static_cast<size_t>(b.__size))
                                   : std::string();
}

constexpr uint32_t kNetDevRefused = 4118;  // no permission, in the library's codes

} // namespace

} // namespace KvSim

// ---- device service

using KvSim::NetDevOp;

#define KV_NETDEV_OP(name, port) \
    NetDevOp op(soap, name, port); \
    if (op.early >= 0) \
        return op.early; \
    auto lock = op.Lock(); \
    KvSim::NetDevState& st = op.St()

namespace KvNetDevSoap {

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
    const std::string& bytes = st.i2c[DvcAddr];
    r->Buffer = KvSim::NetDevDup(soap, bytes.substr(0, static_cast<size_t>(std::max(NumBytesToRead, 0))));
    return op.Done(r);
}

int KvDev__I2CWrite(struct soap* soap, unsigned int, int DvcAddr, int, char* Buffer, struct KvDev__I2CWriteResponse* r)
{
    KV_NETDEV_OP("KvDev:I2CWrite", 8000);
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
    st.ioConfig[Port] = {IoConfig, ParXtra};
    return op.Done(r);
}

int KvDev__VpdDelete(struct soap* soap, unsigned int, char* Keyword, struct KvDev__VpdDeleteResponse* r)
{
    KV_NETDEV_OP("KvDev:VpdDelete", 8000);
    r->KvapiResult = Keyword && st.vpd.erase(Keyword) ? 0 : 4113;  // not found
    return op.Done(r);
}

int KvDev__VpdRead(struct soap* soap, unsigned int, char* Keyword, int, struct KvDev__VpdReadResponse* r)
{
    KV_NETDEV_OP("KvDev:VpdRead", 8000);
    auto it = Keyword ? st.vpd.find(Keyword) : st.vpd.end();
    if (it == st.vpd.end())
        r->KvapiResult = 4113;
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
    op.Done(r);
    if (r->KvapiResult <= 1) {
        st.manufAttached = true;
        st.manufNextCounter = Kvapi::KvManufToken::CounterStart;
    }
    return SOAP_OK;
}

#define KV_NETDEV_TOKEN(id) \
    if (!op.ManufToken(id)) { \
        r->KvapiResult = KvSim::kNetDevRefused; \
        return op.Done(r); \
    }

int KvManuf__Detach(struct soap* soap, unsigned int DeviceId, struct KvManuf__DetachResponse* r)
{
    KV_NETDEV_OP("KvManuf:Detach", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    st.manufAttached = false;
    return op.Done(r);
}

int KvManuf__ExecuteTest(struct soap* soap, unsigned int DeviceId, unsigned int Cmd, unsigned int Arg, unsigned int,
                         struct KvManuf__ExecuteTestResponse* r)
{
    KV_NETDEV_OP("KvManuf:ExecuteTest", 8001);
    KV_NETDEV_TOKEN(DeviceId);
    st.lastTestCmd = Cmd;
    r->Code = Cmd + Arg;
    return op.Done(r);
}

int KvManuf__VpdDelete(struct soap* soap, unsigned int DeviceId, unsigned int, unsigned int, char* Keyword,
                       struct KvManuf__VpdDeleteResponse* r)
{
    KV_NETDEV_OP("KvManuf:VpdDelete", 8001);
    KV_NETDEV_TOKEN(DeviceId);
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

} // namespace KvNetDevSoap
