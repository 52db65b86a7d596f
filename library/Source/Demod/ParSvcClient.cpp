/*
 * Talks to the parameter service over a named pipe, one request and one reply at a time. Proxy is
 * the outer layer: it owns the client, counts the requests under way and forwards calls.
 * SrvcsClient turns each call into an XML text, which Transact packs, sends through Exchange and
 * unpacks again. The order is Connect, Attach, requests, Detach, Disconnect; Attach yields the id
 * that the setting and detaching requests carry. One mutex guards the pipe, while Abort works
 * without it so that a waiting request can be broken off.
 */
#include "Demod/ParSvcClient.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <thread>

#include "DeviceDescriptor.h"
#include "KvDevice.h"
#include "Xml/XmlDocument.h"

namespace Kvapi::Service {

namespace {

// These codes travel as the first word of a request.
constexpr int32_t kParCmdGetVersion = 1;
constexpr int32_t kParCmdAttach = 2;
constexpr int32_t kParCmdDetach = 3;
constexpr int32_t kParCmdGetParGroups = 4;
constexpr int32_t kParCmdGetParDescs = 5;
constexpr int32_t kParCmdGetParVal = 6;
constexpr int32_t kParCmdSetParVal = 7;
constexpr int32_t kParCmdGetParVals = 8;
constexpr int32_t kParCmdSetParVals = 9;
constexpr int32_t kParCmdRequest10 = 10;
constexpr int32_t kParMinMajor = 4;

// Frees a block from malloc when it goes out of scope.
struct ParBlock
{
    void* p = nullptr;
    ~ParBlock() { std::free(p); }
};

// The caller must have checked that the reply holds this word. The copy avoids any demand on the
// buffer's alignment.
int32_t ParReplyWord(const void* reply, size_t index)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(reply) + 4 * index, 4);
    return w;
}

int32_t ParClientAttr(const XmlDocument& doc, const wchar_t* name)
{
    const std::wstring value = doc.GetAttribute(doc.GetMainPos(), name);
    if (value.empty())
        throw Exc(Exc::kMissingInReply);
    return static_cast<int32_t>(std::wcstol(value.c_str(), nullptr, 0));
}

} // namespace

void SrvcsClient::Connect()
{
    if (m_Connected)
        return;
    OpenPipe();
    // The version request already goes through the pipe, so it has to be open. OpenPipe has
    // released m_Lock by now; Exchange takes it again, and std::mutex can't be locked twice by one
    // thread.
    int32_t major = 0, minor = 0, bugFix = 0, build = 0;
    GetVersion(&major, &minor, &bugFix, &build);
    CheckVersion(major);
    // Set last, so that after a failed open or a version that is too old the next Connect starts
    // over.
    m_Connected = true;
}

void SrvcsClient::OpenPipe()
{
    if (!PipeMessenger::Reset())
        throw Exc(Exc::kPipeFailed);
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!PipeMessenger::Connect(PipeName))
        throw Exc(Exc::kPipeFailed);
}

void SrvcsClient::CheckVersion(int32_t major)
{
    if (major < kParMinMajor)
        throw Exc(Exc::kServiceTooOld);
}

// Sends a single zero word. The result is not looked at, so Disconnect goes on to close the pipe
// even when the send fails.
void SrvcsClient::SendEnd()
{
    const uint32_t end = 0;
    PipeMessenger::SendMessage(&end, sizeof end);
}

void SrvcsClient::Disconnect()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Aborted)
        PipeMessenger::Reset();
    SendEnd();
    PipeMessenger::Disconnect();
    m_Connected = false;
}

// Takes no lock, because Exchange holds m_Lock while it waits for the reply and Abort would wait
// along with it. The flag is set before the cancel so that the woken Exchange sees it and does not
// reconnect.
void SrvcsClient::Abort()
{
    m_Aborted = true;
    PipeMessenger::Cancel();
}

void SrvcsClient::Exchange(const void* request, int32_t length, void** reply, int32_t* replyLength)
{
    // On entry *replyLength is the length the reply must have, or -1 for any; on return it is the
    // real one. The reply then belongs to the caller, who frees it with free().
    const int32_t expected = *replyLength;
    *reply = nullptr;
    *replyLength = 0;
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_Aborted) {
        PipeMessenger::Flush();
        void* body = nullptr;
        int32_t received = 0;
        if (PipeMessenger::SendMessage(request, length)
            && PipeMessenger::ReceiveMessage(&body, &received, m_ReplyTimeoutMs)) {
            // Word 1 exists from 8 bytes on, and -1 there means success. Any other value is thrown
            // as the code, so words 6, 16, 0 give Exc(16). This comes before the length test, so
            // that an error reply of another size still reports its own code. Replies under 8
            // bytes pass here and are refused by ReplyText.
            if (received > 7 && ParReplyWord(body, 1) != -1) {
                const int32_t status = ParReplyWord(body, 1);
                std::free(body);
                throw Exc(status);
            }
            if (expected != -1 && expected != received) {
                std::free(body);
                throw Exc(Exc::kMalformedReply);
            }
            *reply = body;
            *replyLength = received;
            return;
        }
        std::free(body);
    }
    // An aborted client is not reconnected.
    if (!m_Aborted) {
        // The pipe is opened anew for later requests; this one is not sent again and still ends
        // with code 18.
        PipeMessenger::Disconnect();
        PipeMessenger::Connect(PipeName);
    }
    throw Exc(Exc::kPipeFailed);
}

std::wstring SrvcsClient::Transact(int32_t command, const std::wstring& text)
{
    // Both blocks are freed on every way out, including a throw from Exchange or ReplyText.
    // Exchange clears the reply pointer first, so a failed request leaves nothing to free there.
    ParBlock request;
    int32_t length = 0;
    request.p = MakeMessage(text, command, &length);
    ParBlock reply;
    int32_t replyLength = -1;
    Exchange(request.p, length, &reply.p, &replyLength);
    return ReplyText(replyLength, reply.p);
}

void SrvcsClient::GetVersion(int32_t* major, int32_t* minor, int32_t* bugFix, int32_t* build)
{
    const std::wstring text = Transact(kParCmdGetVersion, L"");
    XmlDocument doc;
    doc.SetDocument(text);
    if (!doc.FindElement(L"Version"))
        throw Exc(Exc::kMissingInReply);
    *major = ParClientAttr(doc, L"Major");
    *minor = ParClientAttr(doc, L"Minor");
    *bugFix = ParClientAttr(doc, L"BugFix");
    *build = ParClientAttr(doc, L"Build");
}

void SrvcsClient::Attach(const KvDevice& device, int port, int serviceType, bool exclusive)
{
    DeviceDescriptor descriptor{};
    // GetDescriptor is not const, though it changes nothing.
    const_cast<KvDevice&>(device).GetDescriptor(&descriptor);
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    doc.AddElement(L"Attach");
    const int32_t pos = doc.GetMainPos();
    doc.SetAttribute(pos, L"Serial", std::to_wstring(static_cast<long long>(descriptor.m_Serial)).c_str());
    doc.SetAttribute(pos, L"Port", std::to_wstring(port).c_str());
    doc.SetAttribute(pos, L"Instance", L"0");
    doc.SetAttribute(pos, L"ServiceType", std::to_wstring(serviceType).c_str());
    doc.SetAttribute(pos, L"Exclusive", exclusive ? L"true" : L"false");
    // Stored only once the service has answered with an id; a failed attach leaves m_Id as it was.
    m_Id = ReadValInt(Transact(kParCmdAttach, doc.GetDocument()), L"Id");
}

void SrvcsClient::Detach()
{
    if (m_Aborted) {
        // The service left a request unanswered: the detach request is not waited for.
        std::lock_guard<std::mutex> lock(m_Lock);
        // Transact can't be used here, since Exchange refuses to send once m_Aborted is set. The
        // pipe is therefore reset and written to directly, under the same lock.
        PipeMessenger::Reset();
        ParBlock request;
        int32_t length = 0;
        request.p = MakeMessage(WriteValInt(L"Id", m_Id), kParCmdDetach, &length);
        PipeMessenger::SendMessage(request.p, length);
        m_Id = -1;
        return;
    }
    Transact(kParCmdDetach, WriteValInt(L"Id", m_Id));
    m_Id = -1;
}

std::vector<std::string> SrvcsClient::GetParGroups()
{
    return ReadStringList(Transact(kParCmdGetParGroups, L""), L"ParGroups");
}

std::vector<ParDesc> SrvcsClient::GetParDescs(const std::string& group)
{
    return ReadParDescList(Transact(kParCmdGetParDescs, WriteValString(L"GroupName", group)), L"ParDescs");
}

ParValue SrvcsClient::GetParVal(int32_t parId)
{
    return ReadParValue(Transact(kParCmdGetParVal, WriteValInt(L"ParId", parId)), L"ParVal", false);
}

// All parts sit on one element: for id 3, parameter 7 and the integer 5 it has "Id" 3, "ParId" 7,
// "VT" 2 and "VV" 5. The reply text is dropped, but an error status still throws.
void SrvcsClient::SetParVal(int32_t parId, const ParValue& value)
{
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    doc.AddElement(L"SetParVal");
    doc.SetAttribute(doc.GetMainPos(), L"Id", std::to_wstring(m_Id).c_str());
    doc.SetAttribute(doc.GetMainPos(), L"ParId", std::to_wstring(parId).c_str());
    const std::wstring text = AddParValue(doc, L"", value, true);
    Transact(kParCmdSetParVal, text);
}

std::vector<ParIdVal> SrvcsClient::GetParVals(const std::vector<int32_t>& parIds)
{
    return ReadParIdValList(Transact(kParCmdGetParVals, WriteIntList(L"ParIds", parIds)), L"ParIdVals");
}

void SrvcsClient::SetParVals(const std::vector<ParIdVal>& values)
{
    // The list is a complete document of its own and is placed as a child of the element that
    // carries the id.
    const std::wstring list = WriteParIdValList(L"ParIdVals", values);
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    doc.AddElement(L"SetParVals");
    doc.SetAttribute(doc.GetMainPos(), L"Id", std::to_wstring(m_Id).c_str());
    doc.IntoElement();
    doc.AddSubDocument(list.c_str());
    doc.OutOfElement();
    Transact(kParCmdSetParVals, doc.GetDocument());
}

void SrvcsClient::Request10()
{
    Transact(kParCmdRequest10, WriteValInt(L"Id", m_Id));
}

Proxy::~Proxy()
{
    // Destructors are noexcept by default, so an exception from the pipe leaving here would end
    // the process.
    try {
        Detach();
    } catch (...) {
        // The client goes all the same.
        m_pClient.reset();
    }
}

void Proxy::Attach(const KvDevice& device, int port, int serviceType, bool exclusive)
{
    if (m_pClient)
        throw Exc(Exc::kAlreadyAttached);
    if (!device.IsAttached())
        throw Exc(Exc::kNotAttached);
    std::unique_ptr<SrvcsClient> client(new (std::nothrow) SrvcsClient());
    if (!client)
        throw Exc(Exc::kNoMemory);
    // Must come before Connect, which already waits for the reply to the version request.
    client->SetReplyTimeout(m_ReplyTimeoutMs);
    client->Connect();
    // Ports count from 1 for callers and from 0 in the request, so port 1 is sent as 0.
    client->Attach(device, port - 1, serviceType, exclusive);
    // Handed over only after every step has succeeded. If one throws, the local client is
    // destroyed and the proxy stays detached.
    m_pClient = std::move(client);
}

void Proxy::Detach()
{
    if (!m_pClient)
        return;
    // Without the abort, Detach would have to wait for m_Lock until the pending request got its
    // reply or timed out. The wait is bounded at 2000 sleeps of 1 ms, about two seconds or
    // somewhat more.
    if (m_InFlight > 0) {
        m_pClient->Abort();
        // The aborted request ends within one wait step of the pipe.
        for (int i = 0; i < 2000 && m_InFlight > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_pClient->Detach();
    m_pClient->Disconnect();
    m_pClient.reset();
}

SrvcsClient& Proxy::Client()
{
    if (!m_pClient)
        throw Exc(Exc::kNotAttached);
    return *m_pClient;
}

// Runs a request on the client and counts it in m_InFlight meanwhile. The return type is deduced,
// so this definition must stay above the methods that use it.
template <class F>
auto Proxy::Forward(F&& request)
{
    SrvcsClient& client = Client();
    // The destructor lowers the count even when the request throws. A count left too high would
    // make Detach abort an idle client and sit out the whole wait.
    struct InFlight
    {
        std::atomic<int>& count;
        explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
        ~InFlight() { --count; }
    } inFlight(m_InFlight);
    return request(client);
}

std::vector<std::string> Proxy::GetParGroups()
{
    return Forward([](SrvcsClient& c) { return c.GetParGroups(); });
}

std::vector<ParDesc> Proxy::GetParDescs(const std::string& group)
{
    return Forward([&](SrvcsClient& c) { return c.GetParDescs(group); });
}

ParValue Proxy::GetParVal(int parId)
{
    return Forward([&](SrvcsClient& c) { return c.GetParVal(parId); });
}

void Proxy::SetParVal(int parId, ParValue value)
{
    Forward([&](SrvcsClient& c) { c.SetParVal(parId, value); });
}

std::vector<ParIdVal> Proxy::GetParVals(const std::vector<int>& parIds)
{
    // Passing the vector on unchanged relies on int and int32_t being the same type.
    return Forward([&](SrvcsClient& c) { return c.GetParVals(parIds); });
}

void Proxy::SetParVals(const std::vector<ParIdVal>& values)
{
    Forward([&](SrvcsClient& c) { c.SetParVals(values); });
}

void Proxy::Request10()
{
    Forward([](SrvcsClient& c) { c.Request10(); });
}

// Compares names exactly, case included, and the first match wins. An empty list throws code 10
// like an unknown name.
int32_t FindParIdByName(const std::vector<ParDesc>& descs, const std::string& name)
{
    for (const ParDesc& d : descs)
        if (d.m_Name == name)
            return d.m_ParId;
    throw Exc(Exc::kNoSuchName);
}

} // namespace Kvapi::Service
