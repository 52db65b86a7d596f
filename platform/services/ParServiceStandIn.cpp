/*
 * Answers parameter requests over a named pipe from values held in memory, with replies that can
 * be spoiled on demand. Start opens the listener and launches AcceptLoop, which gives each
 * accepted connection a thread running Serve. Serve reads a message, records it, picks up a queued
 * fault for its command, lets Answer build the text and frames that as 32-bit words. The groups,
 * values, faults and request log are shared by all sessions under m_mutex, while m_stop is the
 * flag by which Stop ends the loops.
 */
#include "ParServiceStandIn.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Xml/XmlDocument.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "Xp/Xp.h"

namespace KvSim {

namespace Svc = Kvapi::Service;

namespace {

// Longest single wait in Receive, and so roughly how long an idle session takes to notice m_stop.
constexpr int kParSvcPollMs = 50;
constexpr int32_t kParSvcUnknown = 0x20; // status word of a request the stand-in cannot serve

std::wstring ParSvcElement(const std::wstring& tag, std::initializer_list<std::pair<const wchar_t*, std::wstring>> attributes)
{
    Kvapi::XmlDocument doc;
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    doc.AddElement(tag.c_str());
    for (const auto& a : attributes)
        doc.SetAttribute(doc.GetMainPos(), a.first, a.second.c_str());
    return doc.GetDocument();
}

// Returns -1 when the element is missing. Base 0 lets the text choose its radix, so "0x10" gives
// 16 and "16" gives 16 as well.
int32_t ParSvcAttributeOf(const std::wstring& text, const wchar_t* tag, const wchar_t* name)
{
    Kvapi::XmlDocument doc;
    doc.SetDocument(text);
    if (!doc.FindElement(tag))
        return -1;
    return static_cast<int32_t>(std::wcstol(doc.GetAttribute(doc.GetMainPos(), name).c_str(), nullptr, 0));
}

} // namespace

ParServiceStandIn::ParServiceStandIn() = default;

ParServiceStandIn::~ParServiceStandIn()
{
    Stop();
}

bool ParServiceStandIn::Start()
{
    m_listener = Kvapi::Xp::Instance().CreatePipeListener();
    // On failure the listener is dropped again, so a later Stop has nothing to cancel or join.
    if (!m_listener || m_listener->Create("ServicesPipe") != KVAPI_OK) {
        m_listener.reset();
        return false;
    }
    // Must be cleared before the thread starts: after an earlier Stop it is still true and
    // AcceptLoop would return at once.
    m_stop = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void ParServiceStandIn::Stop()
{
    m_stop = true;
    if (m_listener)
        m_listener->Cancel();
    // The accept thread goes first because it appends to m_sessionThreads without a lock. Only
    // once it has ended can the vector be walked and cleared here.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (auto& t : m_sessionThreads)
        t.join();
    m_sessionThreads.clear();
    m_listener.reset();
}

void ParServiceStandIn::SetMajor(const std::wstring& major)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_major = major;
}

void ParServiceStandIn::SetGroup(const std::string& name, const std::vector<Svc::ParDesc>& descs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appends without looking for the name: a group set twice is listed twice by command 4, and
    // command 5 finds the first.
    m_groups.emplace_back(name, descs);
}

void ParServiceStandIn::SetValue(int32_t parId, const Svc::ParValue& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_values[parId] = value;
}

Svc::ParValue ParServiceStandIn::Value(int32_t parId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_values.find(parId);
    return it == m_values.end() ? Svc::ParValue() : it->second;
}

void ParServiceStandIn::FailNext(int32_t command, Fault fault, int32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Faults queue up. Two for the same command hit its next two requests in the order they were
    // added, since Serve takes the first match and removes it.
    m_faults.push_back({command, fault, status});
}

std::vector<ParServiceStandIn::Request> ParServiceStandIn::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void ParServiceStandIn::AcceptLoop()
{
    while (!m_stop) {
        Kvapi::IXpPipeConnection* accepted = nullptr;
        if (m_listener->Accept(&accepted) != KVAPI_OK || accepted == nullptr)
            return;
        const int id = m_connections++;
        // The pointer and id are captured by value because both locals end with this iteration
        // while the thread runs on.
        m_sessionThreads.emplace_back([this, accepted, id] { Serve(accepted, id); });
    }
}

// Caller holds m_mutex. The reply text; `status` stays -1 for success.
std::wstring ParServiceStandIn::Answer(int32_t command, const std::wstring& text, int32_t* status)
{
    try {
        switch (command) {
        case 1:
            return ParSvcElement(L"Version", {{L"Major", m_major}, {L"Minor", L"2"}, {L"BugFix", L"0"}, {L"Build", L"7"}});
        case 2:
            // Ids run 100, 101 and so on across all connections; the caller's lock keeps two
            // sessions from getting the same one.
            return Svc::WriteValInt(L"Id", m_nextId++);
        case 3:
        case 10:
            return L"";
        case 4: {
            std::vector<std::string> names;
            for (const auto& g : m_groups)
                names.push_back(g.first);
            return Svc::WriteStringList(L"ParGroups", names);
        }
        case 5: {
            const std::string group = Svc::ReadValString(text, L"GroupName");
            for (const auto& g : m_groups)
                if (g.first == group)
                    return Svc::WriteParDescList(L"ParDescs", g.second);
            *status = kParSvcUnknown;
            return L"";
        }
        case 6: {
            const auto it = m_values.find(Svc::ReadValInt(text, L"ParId"));
            if (it == m_values.end()) {
                *status = kParSvcUnknown;
                return L"";
            }
            return Svc::WriteParValue(L"ParVal", it->second);
        }
        case 7: {
            const int32_t parId = ParSvcAttributeOf(text, L"SetParVal", L"ParId");
            m_values[parId] = Svc::ReadParValue(text, L"", true);
            return L"";
        }
        case 8: {
            std::vector<Svc::ParIdVal> out;
            // One entry per requested id, in request order. An id without a value gets a default
            // ParValue and the status stays -1, whereas command 6 reports such an id as unknown.
            for (const int32_t id : Svc::ReadIntList(text, L"ParIds")) {
                const auto it = m_values.find(id);
                out.push_back({id, it == m_values.end() ? Svc::ParValue() : it->second});
            }
            return Svc::WriteParIdValList(L"ParIdVals", out);
        }
        case 9: {
            Kvapi::XmlDocument doc;
            doc.SetDocument(text);
            // The throw ends in the catch below and becomes the unknown status. The list is parsed
            // completely before the loop stores anything, so a parse that throws leaves the values
            // as they were.
            if (!doc.FindElement(L"SetParVals") || !doc.IntoElement())
                throw Svc::Exc(16);
            for (const auto& p : Svc::ParseParIdValList(doc, L"ParIdVals"))
                m_values[p.m_ParId] = p.m_Value;
            return L"";
        }
        default:
            *status = kParSvcUnknown;
            return L"";
        }
    } catch (...) {
        // A request whose body the stand-in cannot read.
        *status = kParSvcUnknown;
        return L"";
    }
}

void ParServiceStandIn::Serve(Kvapi::IXpPipeConnection* connection, int id)
{
    Kvapi::PipeMessenger pipe(connection);
    while (!m_stop) {
        void* body = nullptr;
        int32_t length = 0;
        const KVAPI_RESULT r = pipe.Receive(&body, &length, kParSvcPollMs);
        if (r == KVAPI_E_TIMEOUT)
            continue;
        if (r != KVAPI_OK)
            break;
        // A message too short to hold a command word keeps -1, which Answer turns into the unknown
        // status.
        int32_t command = -1;
        if (length >= 4)
            std::memcpy(&command, body, 4);
        std::wstring text;
        // Only a bare four-byte zero ends the session; a longer message with command 0 is answered
        // as an unknown command.
        bool ended = length == 4 && command == 0;
        if (!ended) {
            try {
                // If the text cannot be read it stays empty and the request is still recorded and
                // answered, so commands that ignore their text work regardless.
                text = Svc::MessageText(length, body);
            } catch (const Svc::Exc&) {
            }
        }
        std::free(body);
        bool faulted = false;
        Pending fault{};
        int32_t status = -1;
        std::wstring reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before any fault applies, so dropped and unanswered requests show up in
            // Requests too, as does the end word.
            m_requests.push_back({id, ended ? 0 : command, text, static_cast<size_t>(length)});
            if (ended)
                break;
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
                if (it->command == command) {
                    // Copied before the erase, which invalidates the iterator; the break then
                    // keeps the loop from advancing it.
                    fault = *it;
                    faulted = true;
                    m_faults.erase(it);
                    break;
                }
            }
            // Runs even for a faulted request, so its effects remain: a command 7 whose connection
            // is then dropped has still stored its value.
            reply = Answer(command, text, &status);
        }
        if (faulted && fault.fault == Fault::DropConnection)
            break;
        if (faulted && fault.fault == Fault::NoReply) {
            // Waits with the lock released, so other sessions go on being served while this
            // connection stays open and silent.
            while (!m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(kParSvcPollMs));
            break;
        }
        if (faulted && fault.fault == Fault::Status)
            status = fault.status;
        // The reply is command, status, one word per character and a closing zero. Command 3 with
        // its empty text gives {3, 0xFFFFFFFF, 0}, which is 12 bytes.
        std::vector<uint32_t> words = {static_cast<uint32_t>(command), static_cast<uint32_t>(status)};
        for (const wchar_t c : reply)
            words.push_back(static_cast<uint32_t>(c));
        words.push_back(0);
        if (faulted && fault.fault == Fault::Unterminated)
            words.back() = 'x';
        if (faulted && fault.fault == Fault::NoText)
            words.resize(2);
        if (!pipe.SendMessage(words.data(), static_cast<int32_t>(4 * words.size())))
            break;
    }
}

} // namespace KvSim
