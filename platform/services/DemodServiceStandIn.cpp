#include "DemodServiceStandIn.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Xp/IXpPipeConnection.h"
#include "Xp/IXpPipeListener.h"
#include "Xp/PipeMessenger.h"
#include "Xp/Xp.h"

namespace KvSim {

namespace {

constexpr int32_t kSvcGetServiceVersion = 0;
constexpr int32_t kSvcOpenSession = 1;
constexpr int32_t kSvcCloseSession = 2;
constexpr int32_t kSvcInitSession = 3;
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
// Step of every wait, so that Stop is seen soon.
constexpr int kSvcPollMs = 50;
// Result of commands the stand-in does not carry out.
constexpr int32_t kSvcNotSupported = 0x1040;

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

} // namespace

int32_t DemodServiceStandIn::Request::Command() const
{
    int32_t command = 0;
    if (body.size() >= 4)
        std::memcpy(&command, body.data(), 4);
    return command;
}

DemodServiceStandIn::DemodServiceStandIn() = default;

DemodServiceStandIn::~DemodServiceStandIn()
{
    Stop();
}

bool DemodServiceStandIn::Start()
{
    m_listener.reset(Kvapi::Xp::Instance().CreatePipeListener());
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
    m_stop = true;
    if (m_listener)
        m_listener->Cancel();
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

void DemodServiceStandIn::SetSessionResults(int32_t openResult, int32_t initResult)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openResult = openResult;
    m_initResult = initResult;
}

void DemodServiceStandIn::SetResult(int32_t command, int32_t result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results.emplace_back(command, result);
}

void DemodServiceStandIn::SetDiseqcAnswer(const std::vector<uint8_t>& answer, int32_t claimedCount)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_diseqcAnswer = answer;
    m_diseqcClaimed = claimedCount;
}

DemodServiceStandIn::Receiver DemodServiceStandIn::State() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receiver;
}

void DemodServiceStandIn::FailNext(int32_t command, Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.emplace_back(command, fault);
}

std::vector<DemodServiceStandIn::Request> DemodServiceStandIn::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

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
        if (m_listener->Accept(&accepted) != KVAPI_OK || accepted == nullptr)
            return;
        const int id = m_connections++;
        m_sessionThreads.emplace_back([this, accepted, id] { Serve(accepted, id); });
    }
}

std::vector<uint8_t> DemodServiceStandIn::Answer(const std::vector<uint8_t>& request)
{
    int32_t command = -2;
    if (request.size() >= 4)
        std::memcpy(&command, request.data(), 4);
    std::lock_guard<std::mutex> lock(m_mutex);
    int32_t result = 0;
    for (const auto& r : m_results)
        if (r.first == command)
            result = r.second;
    // Word n of the request, when it has one.
    auto word = [&request](size_t n, int32_t* to) {
        if (request.size() < 4 * n + 4)
            return false;
        std::memcpy(to, request.data() + 4 * n, 4);
        return true;
    };
    Receiver& rx = m_receiver;
    switch (command) {
    case kSvcGetDemodControl:
        if (request.size() != 4)
            return SvcWords({0, kSvcNotSupported});
        return SvcWords({0, result, rx.control[0], rx.control[1], rx.control[2], rx.control[3]});
    case kSvcSetDemodControl:
        if (request.size() != 20)
            return SvcWords({0, kSvcNotSupported});
        for (size_t i = 0; i < 4; i++)
            word(i + 1, &rx.control[i]);
        return SvcWords({0, result});
    case kSvcTune:
        if (request.size() != 32)
            return SvcWords({0, kSvcNotSupported});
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
        if (request.size() != 8 || !word(1, to))
            return SvcWords({0, kSvcNotSupported});
        return SvcWords({0, result});
    }
    case kSvcLnbSendDiseqcMsg: {
        int32_t length = 0;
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
        rx.demodParsXml.resize(request.size() / 4 - 2);
        std::memcpy(rx.demodParsXml.data(), request.data() + 4, 4 * rx.demodParsXml.size());
        return SvcWords({0, result});
    }
    case kSvcGetDemodPars: {
        std::vector<uint8_t> reply = SvcWords({0, result});
        const size_t at = reply.size();
        reply.resize(at + 4 * rx.demodParsXml.size() + 4, 0);
        if (!rx.demodParsXml.empty())
            std::memcpy(reply.data() + at, rx.demodParsXml.data(), 4 * rx.demodParsXml.size());
        return reply;
    }
    case kSvcCancelBlindScan:
    case kSvcCancelSpectrumScan:
        // Longer than the result word: the client reads no further.
        return SvcWords({0, result, 0});
    case kSvcGetServiceVersion:
        return SvcWords({0, 0, m_version[0], m_version[1], m_version[2], m_version[3]});
    case kSvcOpenSession:
        return SvcWords({0, request.size() == 24 ? m_openResult : kSvcNotSupported});
    case kSvcCloseSession:
        return SvcWords({0, 0});
    case kSvcInitSession:
        return SvcWords({0, m_initResult});
    default:
        return SvcWords({0, kSvcNotSupported});
    }
}

void DemodServiceStandIn::Serve(Kvapi::IXpPipeConnection* connection, int id)
{
    // The messenger deletes the connection when the session ends.
    Kvapi::PipeMessenger pipe(connection);
    while (!m_stop) {
        void* body = nullptr;
        int32_t length = 0;
        const KVAPI_RESULT r = pipe.Receive(&body, &length, kSvcPollMs);
        if (r == KVAPI_E_TIMEOUT)
            continue;
        if (r != KVAPI_OK)
            break;
        Request request{id, std::vector<uint8_t>(static_cast<uint8_t*>(body),
                                                 static_cast<uint8_t*>(body) + length)};
        std::free(body);
        const int32_t command = request.Command();
        bool faulted = false;
        Fault fault{};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
                if (it->first == command) {
                    fault = it->second;
                    faulted = true;
                    m_faults.erase(it);
                    break;
                }
            }
        }
        if (command == kSvcCloseMarker && request.body.size() == 4)
            break;
        std::vector<uint8_t> reply = Answer(request.body);
        if (faulted) {
            if (fault == Fault::DropConnection)
                break;
            if (fault == Fault::NoReply) {
                while (!m_stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kSvcPollMs));
                break;
            }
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
}

} // namespace KvSim
