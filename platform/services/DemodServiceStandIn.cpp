/*
 * Answers the binary requests of demodulator clients over a named pipe and keeps one state per
 * port, shared by the sessions open on it. An accept thread gives each connection its own thread
 * in Serve, which logs a request, has Answer build the reply, calls the observer, updates the
 * event pipes, applies a planned fault and sends the reply. Port states, planned results and
 * faults are guarded by m_mutex, the event pipes by m_eventMutex, and the two are not held
 * together. Answer runs under m_mutex, so it only collects the names of event pipes to drop and
 * leaves the pipe work to Serve.
 */
#include "DemodServiceStandIn.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "Xp/Xp.h"

namespace KvSim {

namespace {

// The command is the first 32-bit word of a request. The values are matched against what clients
// send, so they cannot be renumbered.
constexpr int32_t kSvcGetServiceVersion = 0;
constexpr int32_t kSvcOpenSession = 1;
constexpr int32_t kSvcCloseSession = 2;
constexpr int32_t kSvcInitSession = 3;
// A message of just this word ends the connection in Serve and gets no reply.
constexpr int32_t kSvcCloseMarker = -1;
constexpr int32_t kSvcGetDemodControl = 6;
constexpr int32_t kSvcSetDemodControl = 15;
constexpr int32_t kSvcLnbSetVoltage = 17;
constexpr int32_t kSvcLnbEnableTone = 18;
constexpr int32_t kSvcLnbSendBurst = 19;
constexpr int32_t kSvcLnbSendDiseqcMsg = 20;
constexpr int32_t kSvcTune = 27;
constexpr int32_t kSvcSetDemodOption = 34;
constexpr int32_t kSvcGetDemodPars = 35;
constexpr int32_t kSvcSetDemodPars = 36;
constexpr int32_t kSvcSetModeSwitch = 47;
constexpr int32_t kSvcCancelBlindScan = 51;
constexpr int32_t kSvcCancelSpectrumScan = 53;
constexpr int32_t kSvcGetParameterBlock = 11;
constexpr int32_t kSvcSetParameterBlock = 12;
constexpr int32_t kSvcSetAntPower = 25;
constexpr int32_t kSvcRegisterEventPipe = 26;
constexpr int32_t kSvcSetErrorStatMode = 32;
constexpr int32_t kSvcTuneWithPars = 37;
constexpr int32_t kSvcGetStatistics = 38;
constexpr int32_t kSvcGetC2Selection = 39;
constexpr int32_t kSvcSetC2Selection = 40;
constexpr int32_t kSvcGetT2Selection = 41;
constexpr int32_t kSvcSetT2Selection = 42;
constexpr int32_t kSvcSetEqualiserSetting = 43;
constexpr int32_t kSvcGetTunerFrequency = 45;
constexpr int32_t kSvcSetTunerFrequency = 46;
constexpr int32_t kSvcSetEnable = 49;
constexpr int32_t kSvcBlindScan = 50;
constexpr int32_t kSvcSpectrumScan = 52;
constexpr int32_t kSvcGetSupportedStatistics = 54;
constexpr int32_t kSvcGetAttribute = 55;
constexpr int32_t kSvcGetConstellationPoints = 56;
constexpr int32_t kSvcSetStreamSelection = 57;
constexpr int32_t kSvcSetStreamId = 58;
constexpr int32_t kSvcGetStreamSelections = 59;
constexpr int32_t kSvcGetS2Selection = 60;
constexpr int32_t kSvcSetS2Selection = 61;
constexpr int32_t kSvcConfigureTunerFlagged = 62;
constexpr int32_t kSvcConfigureTuner = 63;
constexpr int32_t kSvcLnbEnable = 64;
constexpr int32_t kSvcLnbGetStatus = 65;
// Step of every wait, so that Stop is seen soon.
constexpr int kSvcPollMs = 50;
// Result of commands the stand-in does not carry out.
constexpr int32_t kSvcNotSupported = 0x1040;

// Packs words in the byte order of the machine. Replies start with a zero word and the result, so
// {0, result} is the 8-byte reply of a command that returns nothing else.
std::vector<uint8_t> SvcWords(std::initializer_list<int32_t> words)
{
    std::vector<uint8_t> out(4 * words.size());
    size_t at = 0;
    for (const int32_t w : words) {
        std::memcpy(out.data() + at, &w, 4);
        at += 4;
    }
    return out;
}

// The text of a text request: 32-bit units from offset 4 up to the closing zero word.
// False when the zero word is missing.
bool SvcRequestText(const std::vector<uint8_t>& request, std::wstring* text)
{
    // The shortest text request is the command and the closing zero word, 8 bytes, which gives an
    // empty text.
    if (request.size() < 8 || request.size() % 4 != 0)
        return false;
    uint32_t last = 0;
    std::memcpy(&last, request.data() + request.size() - 4, 4);
    if (last != 0)
        return false;
    text->clear();
    // Stops short of the last word, already known to be zero. In a request of 16 bytes the units
    // at 4 and 8 are read and the one at 12 is the end; an earlier zero ends the text sooner.
    for (size_t at = 4; at + 4 < request.size(); at += 4) {
        uint32_t unit = 0;
        std::memcpy(&unit, request.data() + at, 4);
        if (unit == 0)
            break;
        text->push_back(static_cast<wchar_t>(unit));
    }
    return true;
}

// The content of the first element `name` of the text; empty when there is none.
std::wstring SvcElement(const std::wstring& text, const std::wstring& name, size_t from = 0,
                        size_t* end = nullptr)
{
    // The opening tag is matched to its closing bracket, so an element that carries attributes
    // counts as missing.
    const std::wstring open = L"<" + name + L">";
    const std::wstring close = L"</" + name + L">";
    const size_t start = text.find(open, from);
    if (start == std::wstring::npos)
        return {};
    const size_t stop = text.find(close, start);
    if (stop == std::wstring::npos)
        return {};
    if (end != nullptr)
        *end = stop + close.size();
    // For "<FreqHz>5</FreqHz>" start is 0, the opening tag takes 8 characters and stop is 9, which
    // leaves one character, "5".
    return text.substr(start + open.size(), stop - start - open.size());
}

// A missing element arrives here as empty text and so reads as 0, just like a written 0.
int64_t SvcNumber(const std::wstring& text)
{
    return text.empty() ? 0 : std::wcstoll(text.c_str(), nullptr, 10);
}

std::wstring SvcDoc(const std::wstring& name, long long value)
{
    return L"<" + name + L">" + std::to_wstring(value) + L"</" + name + L">\r\n";
}

} // namespace

int32_t DemodServiceStandIn::Request::Command() const
{
    // Stays 0 for a body shorter than one word, the same value as the version request. Answer uses
    // -2 for such a body instead.
    int32_t command = 0;
    if (body.size() >= 4)
        std::memcpy(&command, body.data(), 4);
    return command;
}

DemodServiceStandIn::DemodServiceStandIn()
{
    // Tuning limits of the port in MHz, then a second pair.
    m_defaults.attributes = {{4, 2150}, {5, 950}, {6, 2200}, {7, 900}};
}

DemodServiceStandIn::~DemodServiceStandIn()
{
    Stop();
}

bool DemodServiceStandIn::Start()
{
    // The pipe exists before the thread starts, so a client may connect as soon as Start has
    // returned true.
    m_listener = Kvapi::Xp::Instance().CreatePipeListener();
    if (!m_listener || m_listener->Create("DemodRecvPipe") != KVAPI_OK) {
        m_listener.reset();
        return false;
    }
    m_stop = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void DemodServiceStandIn::Stop()
{
    // The flag comes first, because the session threads test it between waits and leave within
    // about one poll step.
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        for (auto& p : m_eventPipes)
            p.second->Disconnect();
        m_eventPipes.clear();
    }
    if (m_listener)
        m_listener->Cancel();
    // The accept thread is joined before the session threads, since it is the one that adds to
    // their list. The listener goes last because that thread still uses it. The join relies on
    // Cancel making Accept return.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (auto& t : m_sessionThreads)
        t.join();
    m_sessionThreads.clear();
    m_listener.reset();
}

void DemodServiceStandIn::SetVersion(int major, int minor, int bugfix, int build)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version[0] = major;
    m_version[1] = minor;
    m_version[2] = bugfix;
    m_version[3] = build;
}

void DemodServiceStandIn::SetObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

void DemodServiceStandIn::SetSessionResults(int32_t openResult, int32_t initResult)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openResult = openResult;
    m_initResult = initResult;
}

// Replaces the result word of a command that needs an open session. The command is still carried
// out, so a request answered with an error changes the port state all the same. Opening and
// initialising take their results from SetSessionResults.
void DemodServiceStandIn::SetResult(int32_t command, int32_t result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.emplace_back(command, result);
}

// The claimed count is sent as given and not derived from the answer, so a reply can claim 10
// bytes and carry 3.
void DemodServiceStandIn::SetDiseqcAnswer(const std::vector<uint8_t>& answer, int32_t claimedCount)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_diseqcAnswer = answer;
    m_diseqcClaimed = claimedCount;
}

// The state of the port opened last. When none was opened, or that port has been closed by its
// last session, the defaults are returned.
DemodServiceStandIn::Receiver DemodServiceStandIn::State() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_lastPort ? m_ports.find(*m_lastPort) : m_ports.end();
    return it != m_ports.end() ? it->second.rx : m_defaults;
}

std::optional<DemodServiceStandIn::Receiver> DemodServiceStandIn::State(const PortId& port) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_ports.find(port);
    if (it == m_ports.end())
        return std::nullopt;
    return it->second.rx;
}

// A fault is used up by the first request with its command, and several for one command are used
// in the order they were added. NoEventConnection ignores the command and is a flag that no
// request uses up.
void DemodServiceStandIn::FailNext(int32_t command, Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (fault == Fault::NoEventConnection)
        m_noEventConnection = true;
    else
        m_faults.emplace_back(command, fault);
}

// From then on this result and text take the place of the computed ones in replies built by
// AnswerText. Replies of plain words do not look here.
void DemodServiceStandIn::SetTextReply(int32_t command, int32_t result, const std::wstring& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_textReplies[command] = {result, text};
}

bool DemodServiceStandIn::EventConnected() const
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return m_eventPipes.count(m_lastEventPipe) != 0;
}

bool DemodServiceStandIn::EventConnected(const std::string& pipe) const
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return m_eventPipes.count(pipe) != 0;
}

// An event body is a 24-byte header, with the type in its first word and zeros in the rest,
// followed by the payload.
std::vector<uint8_t> DemodServiceStandIn::EventBody(uint32_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> body(24, 0);
    std::memcpy(body.data(), &type, 4);
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

// Each character takes a 32-bit unit and a zero unit closes the text. "ok" gives a payload of 12
// bytes and a body of 36.
std::vector<uint8_t> DemodServiceStandIn::EventText(uint32_t type, const std::wstring& text)
{
    std::vector<uint8_t> payload(4 * text.size() + 4, 0);
    for (size_t i = 0; i < text.size(); i++) {
        const uint32_t unit = static_cast<uint32_t>(text[i]);
        std::memcpy(payload.data() + 4 * i, &unit, 4);
    }
    return EventBody(type, payload);
}

bool DemodServiceStandIn::SendEventBody(const std::vector<uint8_t>& body)
{
    return SendEventBytes(EventMessage(body));
}

bool DemodServiceStandIn::SendEventBody(const std::string& pipe, const std::vector<uint8_t>& body)
{
    return WriteEvent(&pipe, EventMessage(body));
}

// Sends the bytes as they are, without adding the length in front, so the caller can also send a
// message whose length does not match.
bool DemodServiceStandIn::SendEventBytes(const std::vector<uint8_t>& bytes)
{
    return WriteEvent(nullptr, bytes);
}

// Puts the body size in front as two bytes, low byte first: 300 bytes become 0x2C, 0x01. The size
// has to fit in 16 bits.
std::vector<uint8_t> DemodServiceStandIn::EventMessage(const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(body.size() & 0xFF),
                                  static_cast<uint8_t>((body.size() >> 8) & 0xFF)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A null name means the pipe connected last. The lock is kept during the write so that no other
// thread can disconnect or erase the pipe meanwhile. False for an unknown name as well as for a
// failed write.
bool DemodServiceStandIn::WriteEvent(const std::string* pipe, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    const auto it = m_eventPipes.find(pipe != nullptr ? *pipe : m_lastEventPipe);
    return it != m_eventPipes.end() && it->second->Write(bytes.data(), bytes.size(), 1000) == KVAPI_OK;
}

// Connects before taking the lock, so that a slow client does not hold up events on other pipes. A
// failed connection leaves no entry, and EventConnected then tells.
void DemodServiceStandIn::ConnectEvents(const std::string& name)
{
    std::unique_ptr<Kvapi::IXpPipeConnection> pipe(Kvapi::Xp::Instance().CreatePipeConnection());
    if (!pipe || pipe->Create() != KVAPI_OK || pipe->Connect(name.c_str()) != KVAPI_OK)
        return;
    std::lock_guard<std::mutex> lock(m_eventMutex);
    auto& slot = m_eventPipes[name];
    // Another session may have connected the same name in the meantime; its pipe is closed before
    // this one replaces it.
    if (slot)
        slot->Disconnect();
    slot = std::move(pipe);
    m_lastEventPipe = name;
}

// Takes m_eventMutex, so it is called without m_mutex. Names that never got a connection are
// skipped.
void DemodServiceStandIn::DisconnectEvents(const std::vector<std::string>& pipes)
{
    std::lock_guard<std::mutex> lock(m_eventMutex);
    for (const std::string& name : pipes) {
        const auto it = m_eventPipes.find(name);
        if (it == m_eventPipes.end())
            continue;
        it->second->Disconnect();
        m_eventPipes.erase(it);
    }
}

// Takes a session off its port; the caller holds m_mutex. With closed set, the last session also
// removes the port and hands its event pipes to the caller: of two sessions the first close goes
// from 2 to 1 and keeps the state, the second goes to 0 and erases it. Without closed the state
// stays even at 0, and a later open finds it again.
void DemodServiceStandIn::EndSession(std::optional<PortId>& session, bool closed,
                                     std::vector<std::string>& dropped)
{
    if (!session)
        return;
    const auto it = m_ports.find(*session);
    session.reset();
    if (it == m_ports.end())
        return;
    if (it->second.sessions > 0)
        it->second.sessions--;
    if (closed && it->second.sessions == 0) {
        dropped.insert(dropped.end(), it->second.eventPipes.begin(), it->second.eventPipes.end());
        m_ports.erase(it);
    }
}

// Builds the zero word, the result, the text in 32-bit units and a closing zero unit, so an empty
// text gives 12 bytes. The caller holds m_mutex, which also guards the scripted replies.
std::vector<uint8_t> DemodServiceStandIn::AnswerText(int32_t command, int32_t result,
                                                     const std::wstring& text)
{
    auto scripted = m_textReplies.find(command);
    const int32_t word = scripted != m_textReplies.end() ? scripted->second.first : result;
    const std::wstring& body = scripted != m_textReplies.end() ? scripted->second.second : text;
    std::vector<uint8_t> reply = SvcWords({0, word});
    const size_t at = reply.size();
    reply.resize(at + 4 * body.size() + 4, 0);
    for (size_t i = 0; i < body.size(); i++) {
        const uint32_t unit = static_cast<uint32_t>(body[i]);
        std::memcpy(reply.data() + at + 4 * i, &unit, 4);
    }
    return reply;
}

// Returns a copy, so the caller can walk it while sessions go on adding requests.
std::vector<DemodServiceStandIn::Request> DemodServiceStandIn::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// The commands in the order they arrived, across all connections. The close marker is among them,
// because Serve logs it before acting on it.
std::vector<int32_t> DemodServiceStandIn::Commands() const
{
    std::vector<int32_t> commands;
    for (const Request& r : Requests())
        commands.push_back(r.Command());
    return commands;
}

void DemodServiceStandIn::AcceptLoop()
{
    while (!m_stop) {
        Kvapi::IXpPipeConnection* accepted = nullptr;
        // A failed Accept ends the loop, and no further client is served until the next Start.
        // That is also how Stop gets the thread back.
        if (m_listener->Accept(&accepted) != KVAPI_OK || accepted == nullptr)
            return;
        const int id = m_connections++;
        // The new thread takes over the connection, whose id marks its requests in the log.
        m_sessionThreads.emplace_back([this, accepted, id] { Serve(accepted, id); });
    }
}

std::vector<uint8_t> DemodServiceStandIn::Answer(const std::vector<uint8_t>& request,
                                                 std::optional<PortId>& session,
                                                 std::vector<std::string>& dropped)
{
    // Matches no command, so a request shorter than one word is answered as not attached without a
    // session and as not supported with one.
    int32_t command = -2;
    if (request.size() >= 4)
        std::memcpy(&command, request.data(), 4);
    std::lock_guard<std::mutex> lock(m_mutex);
    int32_t result = 0;
    // The loop runs on after a match, so the result set last for a command wins.
    for (const auto& r : m_results)
        if (r.first == command)
            result = r.second;
    switch (command) {
    case kSvcGetServiceVersion:
        return SvcWords({0, 0, m_version[0], m_version[1], m_version[2], m_version[3]});
    case kSvcOpenSession: {
        // The 24 bytes hold the command, the serial at offset 8 and the port number at 16; the
        // other words are not read.
        if (request.size() != 24)
            return SvcWords({0, kSvcNotSupported});
        if (m_openResult != 0)
            return SvcWords({0, m_openResult});
        PortId port;
        std::memcpy(&port.serial, request.data() + 8, 8);
        std::memcpy(&port.port, request.data() + 16, 4);
        // A connection holds one session at a time, so a new one ends the old. The checks above
        // come first, and a refused open therefore leaves the old session as it was.
        EndSession(session, true, dropped);
        const auto [it, made] = m_ports.try_emplace(port);
        // Only a new port gets the defaults. A second session on a port sees what the first has
        // set.
        if (made)
            it->second.rx = m_defaults;
        it->second.sessions++;
        session = port;
        m_lastPort = port;
        return SvcWords({0, 0});
    }
    case kSvcCloseSession:
        // Without a session this does nothing and still reports success.
        EndSession(session, true, dropped);
        return SvcWords({0, 0});
    case kSvcInitSession:
        if (m_initResult == 0 && session) {
            // A port no other session holds starts from the defaults.
            PortState& held = m_ports[*session];
            // The count includes this session. With 2 or more the state belongs to the others as
            // well and is left alone. The old event pipes go to Serve, which disconnects them
            // before the reply is sent.
            if (held.sessions == 1) {
                dropped.insert(dropped.end(), held.eventPipes.begin(), held.eventPipes.end());
                held.eventPipes.clear();
                held.rx = m_defaults;
            }
        }
        return SvcWords({0, m_initResult});
    default:
        break;
    }
    // All commands below work on the state of a port, so they need a session. The references into
    // m_ports taken below stay valid because m_mutex is held until the reply is built.
    if (!session)
        return SvcWords({0, KVAPI_E_NOT_ATTACHED});
    // Word n of the request, when it has one.
    auto word = [&request](size_t n, int32_t* to) {
        // Word n covers the bytes from 4n to 4n + 3: word 2 needs at least 12 bytes. A request
        // that is too short leaves the target untouched.
        if (request.size() < 4 * n + 4)
            return false;
        std::memcpy(to, request.data() + 4 * n, 4);
        return true;
    };
    PortState& held = m_ports[*session];
    Receiver& rx = held.rx;
    switch (command) {
    case kSvcGetDemodControl:
        if (request.size() != 4)
            return SvcWords({0, kSvcNotSupported});
        return SvcWords({0, result, rx.control[0], rx.control[1], rx.control[2], rx.control[3]});
    case kSvcSetDemodControl:
        if (request.size() != 20)
            return SvcWords({0, kSvcNotSupported});
        // The size test guarantees words 1 to 4, so the result of word needs no check here.
        for (size_t i = 0; i < 4; i++)
            word(i + 1, &rx.control[i]);
        return SvcWords({0, result});
    case kSvcTune:
        if (request.size() != 32)
            return SvcWords({0, kSvcNotSupported});
        // The frequency is 8 bytes at offset 8 and the control words 4 to 7 start at offset 16.
        // They go to the same place as those of kSvcSetDemodControl, so kSvcGetDemodControl
        // returns whichever were set last.
        std::memcpy(&rx.tunedHz, request.data() + 8, 8);
        for (size_t i = 0; i < 4; i++)
            word(i + 4, &rx.control[i]);
        return SvcWords({0, result});
    case kSvcLnbSetVoltage:
    case kSvcLnbEnableTone:
    case kSvcLnbSendBurst:
    case kSvcSetDemodOption:
    case kSvcSetModeSwitch: {
        int32_t* to = command == kSvcLnbSetVoltage ? &rx.voltage
                      : command == kSvcLnbEnableTone ? &rx.tone
                      : command == kSvcLnbSendBurst  ? &rx.burst
                      : command == kSvcSetDemodOption ? &rx.option
                                                      : &rx.modeSwitch;
        // The size is tested first, so a request of the wrong length does not change the field.
        if (request.size() != 8 || !word(1, to))
            return SvcWords({0, kSvcNotSupported});
        return SvcWords({0, result});
    }
    case kSvcLnbSendDiseqcMsg: {
        int32_t length = 0;
        // The message starts at offset 12 and its length is word 2, so a message of 3 bytes makes
        // a request of 15. A negative length is refused before the cast, which would turn it into
        // a huge size. The refusal keeps the count word, as 0.
        if (!word(2, &length) || length < 0 || request.size() != 12 + static_cast<size_t>(length))
            return SvcWords({0, kSvcNotSupported, 0});
        rx.lastDiseqc.assign(request.begin() + 12, request.end());
        std::vector<uint8_t> reply = SvcWords({0, result, m_diseqcClaimed});
        reply.insert(reply.end(), m_diseqcAnswer.begin(), m_diseqcAnswer.end());
        return reply;
    }
    case kSvcSetDemodPars: {
        // The text must end in a zero word.
        if (request.size() < 8 || request.size() % 4 != 0 || request[request.size() - 4] != 0
            || request[request.size() - 3] != 0 || request[request.size() - 2] != 0
            || request[request.size() - 1] != 0)
            return SvcWords({0, kSvcNotSupported});
        // Leaves out the command and the closing zero word: a request of 20 bytes has 5 words and
        // stores 3 units.
        rx.demodParsXml.resize(request.size() / 4 - 2);
        std::memcpy(rx.demodParsXml.data(), request.data() + 4, 4 * rx.demodParsXml.size());
        return SvcWords({0, result});
    }
    case kSvcGetDemodPars: {
        std::vector<uint8_t> reply = SvcWords({0, result});
        const size_t at = reply.size();
        // The bytes added are zero, so the unit after the text closes it without further work.
        reply.resize(at + 4 * rx.demodParsXml.size() + 4, 0);
        // An empty container may have a null data pointer, which memcpy must not be given.
        if (!rx.demodParsXml.empty())
            std::memcpy(reply.data() + at, rx.demodParsXml.data(), 4 * rx.demodParsXml.size());
        return reply;
    }
    case kSvcSetAntPower:
        if (request.size() != 8 || !word(1, &rx.antPower))
            return SvcWords({0, kSvcNotSupported});
        return SvcWords({0, result});
    case kSvcSetErrorStatMode:
        if (request.size() != 12 || !word(1, &rx.errorStat[0]) || !word(2, &rx.errorStat[1]))
            return SvcWords({0, kSvcNotSupported});
        return SvcWords({0, result});
    case kSvcGetParameterBlock:
    case kSvcSetParameterBlock: {
        if (command == kSvcSetParameterBlock) {
            if (request.size() != 40)
                return SvcWords({0, kSvcNotSupported});
            std::memcpy(rx.parameterBlock, request.data() + 4, 36);
        } else if (request.size() != 4) {
            return SvcWords({0, kSvcNotSupported});
        }
        // Getting and setting share one reply: the two leading words and the nine words of the
        // block, 8 + 36 = 44 bytes.
        std::vector<uint8_t> reply = SvcWords({0, result});
        reply.resize(44);
        // The replacement is made in a copy. The stored block keeps its -1, so a later read
        // reports the value of tunerInUse at that time.
        int32_t inUse[9];
        std::memcpy(inUse, rx.parameterBlock, 36);
        for (int i = 0; i < 9; i++)
            if (inUse[i] == -1)
                inUse[i] = rx.tunerInUse[i];
        std::memcpy(reply.data() + 8, inUse, 36);
        return reply;
    }
    case kSvcRegisterEventPipe: {
        // The command takes 4 bytes and the name 64 units of 4, up to offset 260; the mask is the
        // 8 bytes at 264.
        if (request.size() != 272)
            return SvcWords({0, kSvcNotSupported});
        std::string name;
        for (size_t i = 0; i < 64; i++) {
            uint32_t unit = 0;
            std::memcpy(&unit, request.data() + 4 + 4 * i, 4);
            if (unit == 0)
                break;
            name.push_back(static_cast<char>(unit));
        }
        std::memcpy(&rx.eventMask, request.data() + 264, 8);
        rx.eventPipe = name;
        // Lists each name once. The connection is made by Serve after Answer has returned, when
        // m_mutex is free again.
        if (std::find(held.eventPipes.begin(), held.eventPipes.end(), name) == held.eventPipes.end())
            held.eventPipes.push_back(name);
        return SvcWords({0, result});
    }
    case kSvcGetTunerFrequency:
    case kSvcGetAttribute:
    case kSvcGetConstellationPoints:
    case kSvcGetSupportedStatistics:
    case kSvcGetStatistics:
    case kSvcConfigureTuner:
    case kSvcConfigureTunerFlagged:
    case kSvcSetStreamId:
    case kSvcSetEqualiserSetting:
    case kSvcSetEnable:
    case kSvcLnbEnable:
    case kSvcSetTunerFrequency:
    case kSvcTuneWithPars:
    case kSvcBlindScan:
    case kSvcSpectrumScan:
    case kSvcSetStreamSelection:
    case kSvcSetC2Selection:
    case kSvcSetT2Selection:
    case kSvcSetS2Selection: {
        std::wstring text;
        if (!SvcRequestText(request, &text))
            return SvcWords({0, kSvcNotSupported});
        // Kept for every text command with a well-formed text, even when the answer below is an
        // error.
        rx.lastText = text;
        switch (command) {
        case kSvcGetTunerFrequency:
            return AnswerText(command, result, SvcDoc(L"FreqHz", rx.tunerHz));
        case kSvcGetAttribute: {
            // A request without AttributeId looks up attribute 0, since a missing element reads as
            // 0.
            const auto it = rx.attributes.find(static_cast<int32_t>(SvcNumber(SvcElement(text, L"AttributeId"))));
            if (it == rx.attributes.end())
                return AnswerText(command, kSvcNotSupported, L"");
            return AnswerText(command, result, SvcDoc(L"Value", it->second));
        }
        case kSvcGetConstellationPoints: {
            std::wstring points;
            for (const auto& p : rx.constellation)
                points += L"<KvConstPoint X=\"" + std::to_wstring(p.first) + L"\" Y=\""
                          + std::to_wstring(p.second) + L"\"/>\r\n";
            return AnswerText(command, result, points);
        }
        case kSvcGetSupportedStatistics: {
            std::wstring all;
            for (const auto& s : rx.statistics)
                all += s.second;
            return AnswerText(command, result, all);
        }
        case kSvcGetStatistics: {
            // Each requested statistic with its value, or as it was asked for.
            std::wstring out;
            for (size_t at = text.find(L"<kvstat"); at != std::wstring::npos;
                 at = text.find(L"<kvstat", at + 1)) {
                const size_t tagEnd = text.find(L'>', at);
                if (tagEnd == std::wstring::npos)
                    break;
                size_t end = tagEnd + 1;
                // A tag that ends in "/>" is the whole element. Any other runs to its closing tag,
                // whose 9 characters are added below.
                if (text[tagEnd - 1] != L'/') {
                    const size_t close = text.find(L"</kvstat>", tagEnd);
                    if (close == std::wstring::npos)
                        break;
                    end = close + 9;
                }
                // A sid found past the end of this tag belongs to a later element, so the id
                // becomes -1. In <kvstat sid="7"/> the number starts 5 characters after the match
                // and reads as 7.
                const size_t sid = text.find(L"sid=\"", at);
                const int32_t id = sid != std::wstring::npos && sid < tagEnd
                                       ? static_cast<int32_t>(std::wcstol(text.c_str() + sid + 5, nullptr, 10))
                                       : -1;
                const auto it = rx.statistics.find(id);
                out += it != rx.statistics.end() ? it->second : text.substr(at, end - at);
            }
            return AnswerText(command, result, out);
        }
        case kSvcConfigureTuner:
        case kSvcConfigureTunerFlagged:
            // Both values are overwritten on each request, so one that leaves out an element sets
            // that value to 0.
            rx.tunerHz = SvcNumber(SvcElement(text, L"FreqHz"));
            rx.iqSampleRate = SvcNumber(SvcElement(text, L"IqSr"));
            return AnswerText(command, result, SvcDoc(L"FeRate", rx.frontEndRate));
        case kSvcSetStreamId:
            rx.streamId = static_cast<int32_t>(SvcNumber(SvcElement(text, L"StreamId")));
            break;
        case kSvcSetEqualiserSetting:
            rx.equaliser = static_cast<int32_t>(SvcNumber(SvcElement(text, L"EqualiserSetting")));
            break;
        case kSvcSetEnable:
            rx.enable = static_cast<int32_t>(SvcNumber(SvcElement(text, L"Enable")));
            break;
        case kSvcLnbEnable:
            rx.lnbEnable = static_cast<int32_t>(SvcNumber(SvcElement(text, L"Enable")));
            rx.lnbPower = static_cast<int32_t>(SvcNumber(SvcElement(text, L"Power")));
            break;
        case kSvcSetTunerFrequency:
            rx.tunerHz = SvcNumber(SvcElement(text, L"FreqHz"));
            rx.tunerId = static_cast<int32_t>(SvcNumber(SvcElement(text, L"TunerId")));
            break;
        case kSvcTuneWithPars:
            // A missing FreqHz sets 0, while a missing samp attribute keeps the earlier sample
            // rate. The rate is read 6 characters after the match and ends at the closing quote.
            rx.tunerHz = SvcNumber(SvcElement(text, L"FreqHz"));
            // The sample rate of I/Q parameters, an attribute of their element.
            if (const size_t at = text.find(L"samp=\""); at != std::wstring::npos)
                rx.iqSampleRate = std::wcstoll(text.c_str() + at + 6, nullptr, 10);
            break;
        case kSvcSetStreamSelection:
            // Selections add up, and kSvcGetStreamSelections returns them joined. The three
            // selections below replace the earlier text instead.
            rx.streamSelections += text;
            break;
        case kSvcSetC2Selection: rx.c2Sel = text; break;
        case kSvcSetT2Selection: rx.t2Sel = text; break;
        case kSvcSetS2Selection: rx.s2Sel = text; break;
        default: break;
        }
        // Commands that only set something get the bare result without a text, so SetTextReply has
        // no effect on them.
        return SvcWords({0, result});
    }
    case kSvcGetStreamSelections:
    case kSvcGetC2Selection:
    case kSvcGetT2Selection:
    case kSvcGetS2Selection:
    case kSvcLnbGetStatus: {
        if (request.size() != 4)
            return SvcWords({0, kSvcNotSupported});
        if (command == kSvcLnbGetStatus)
            return AnswerText(command, result,
                              SvcDoc(L"MaxPower", rx.lnbMaxPower) + SvcDoc(L"ExtPower", rx.lnbExtPower)
                                  + SvcDoc(L"ErrorFlags", rx.lnbErrorFlags));
        const std::wstring& text = command == kSvcGetStreamSelections ? rx.streamSelections
                                   : command == kSvcGetC2Selection    ? rx.c2Sel
                                   : command == kSvcGetT2Selection    ? rx.t2Sel
                                                                      : rx.s2Sel;
        return AnswerText(command, result, text);
    }
    case kSvcCancelBlindScan:
    case kSvcCancelSpectrumScan:
        // Longer than the result word: the client reads no further.
        return SvcWords({0, result, 0});
    default:
        // An unknown command gets this even when SetResult has named another result for it.
        return SvcWords({0, kSvcNotSupported});
    }
}

void DemodServiceStandIn::Serve(Kvapi::IXpPipeConnection* connection, int id)
{
    // The messenger deletes the connection when the session ends.
    Kvapi::PipeMessenger pipe(connection);
    std::optional<PortId> session;
    std::vector<std::string> dropped;
    while (!m_stop) {
        void* body = nullptr;
        int32_t length = 0;
        // The short wait brings the loop back to m_stop when the client is silent; a timeout is no
        // error here.
        const KVAPI_RESULT r = pipe.Receive(&body, &length, kSvcPollMs);
        if (r == KVAPI_E_TIMEOUT)
            continue;
        if (r != KVAPI_OK)
            break;
        // The body is copied into the request because the received buffer is ours to free.
        Request request{id, std::vector<uint8_t>(static_cast<uint8_t*>(body),
                                                 static_cast<uint8_t*>(body) + length)};
        std::free(body);
        const int32_t command = request.Command();
        bool faulted = false;
        Fault fault{};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            // Takes the oldest fault planned for this command and removes it, so the next such
            // request is served normally.
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
                if (it->first == command) {
                    fault = it->second;
                    faulted = true;
                    m_faults.erase(it);
                    break;
                }
            }
        }
        // Leaves without a reply and without closing the session, so the port state outlives the
        // connection.
        if (command == kSvcCloseMarker && request.body.size() == 4)
            break;
        // Runs even when a fault is planned: the client loses the reply, but the port state has
        // changed.
        std::vector<uint8_t> reply = Answer(request.body, session, dropped);
        if (session) {
            Observer observer;
            std::optional<Receiver> state;
            {
                // The observer and the state are copied under the lock and used after it, so the
                // observer may call State or the setters without blocking itself. After
                // CloseSession there is no session left and it is not called.
                std::lock_guard<std::mutex> lock(m_mutex);
                observer = m_observer;
                if (const auto it = m_ports.find(*session); observer && it != m_ports.end())
                    state = it->second.rx;
            }
            if (state)
                observer(*session, *state);
        }
        // Comes before a new event connection is made, so a name that is dropped and registered
        // again is not taken for connected.
        DisconnectEvents(dropped);
        dropped.clear();
        if (command == kSvcRegisterEventPipe && reply.size() == 8 && session) {
            std::string name;
            bool connect = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto it = m_ports.find(*session);
                if (it != m_ports.end()) {
                    name = it->second.rx.eventPipe;
                    connect = !m_noEventConnection;
                }
            }
            // The client is already waiting in accept; a new name gets a new connection.
            if (connect && !name.empty() && !EventConnected(name))
                ConnectEvents(name);
        }
        if (faulted) {
            if (fault == Fault::DropConnection)
                break;
            if (fault == Fault::NoReply) {
                // The connection stays open and silent until Stop, so the client runs into its own
                // timeout and not into a closed pipe.
                while (!m_stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kSvcPollMs));
                break;
            }
            // Replies are at least 8 bytes long, so there is a last byte to remove or change.
            // Changing it makes the closing zero unit of a text nonzero; ResultOnly cuts the reply
            // to its two leading words, and the remaining fault appends four zero bytes.
            if (fault == Fault::ShortReply)
                reply.pop_back();
            else if (fault == Fault::Unterminated)
                reply.back() = 'x';
            else if (fault == Fault::ResultOnly)
                reply.resize(8);
            else
                reply.resize(reply.size() + 4, 0);
        }
        if (!pipe.SendMessage(reply.data(), static_cast<int32_t>(reply.size())))
            break;
    }
    // A connection lost without CloseSession keeps the port for the client's return.
    std::lock_guard<std::mutex> lock(m_mutex);
    // With closed false nothing is added to dropped, so the event pipes stay connected along with
    // the port state.
    EndSession(session, false, dropped);
}

} // namespace KvSim
