/*
 * Plays a network-device service in process: a request pipe for clients, plus a shared-memory
 * device list guarded by a named mutex. Start publishes the list before the pipe, and AcceptLoop
 * gives each accepted connection a thread running Serve. Serve records a request, takes a queued
 * fault for it, lets Answer build the reply, alters that reply if a fault applies, sends it and
 * only then connects to the client's event pipe. The session threads and the setters meet under
 * m_mutex; where m_connectMutex is needed too, it is taken first. The list setters have an effect
 * only between Start and Stop.
 */
#include "NetDevServiceStandIn.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "KvapiResult.h"
#include "Xp/Ipc/IXpNamedMutex.h"
#include "Xp/Ipc/IXpPipeConnection.h"
#include "Xp/Ipc/IXpPipeListener.h"
#include "Xp/Ipc/IXpSharedMem.h"
#include "Xp/Ipc/PipeMessenger.h"
#include "Xp/Wire/KveSvcWire.h"
#include "Xp/Xp.h"

namespace KvSim {

namespace {

// Bounds how long a session thread can overlook m_stop: an idle Receive gives up after this time
// and the loop tests the flag again.
constexpr int kNetSvcPollMs = 50;
constexpr int32_t kNetSvcNotSupported = KVAPI_E_NOT_SUPPORTED;

// Does no bounds check, so the caller must have sized the record to hold the value. The copy by
// bytes allows offsets that are not aligned for T.
template <class T>
void NetSvcPut(std::vector<uint8_t>& record, size_t at, T value)
{
    std::memcpy(record.data() + at, &value, sizeof value);
}

// A value that would reach past the end reads as zero: in a 10-byte record, four bytes at offset 8
// would need 12, so the result is 0.
template <class T>
T NetSvcGet(const std::vector<uint8_t>& record, size_t at)
{
    T value{};
    if (at + sizeof value <= record.size())
        std::memcpy(&value, record.data() + at, sizeof value);
    return value;
}

// The field may be filled to its last byte without a terminating zero, so the length is capped at
// the field size. A field reaching outside the record gives an empty string.
std::string NetSvcText(const std::vector<uint8_t>& record, size_t at, size_t size)
{
    if (at + size > record.size())
        return {};
    const char* p = reinterpret_cast<const char*>(record.data() + at);
    return std::string(p, strnlen(p, size));
}

// Writes one 32-bit unit per character and stops one short of the field, so the last unit keeps
// the zero of a zero-filled record. Going through unsigned char prevents sign extension: byte 0xE9
// becomes 0x000000E9, not 0xFFFFFFE9.
void NetSvcPutWide(std::vector<uint8_t>& record, size_t at, const std::string& text)
{
    for (size_t i = 0; i < text.size() && i + 1 < KvWire::KveSvcRep::ListNameChars; i++)
        NetSvcPut<uint32_t>(record, at + 4 * i, static_cast<unsigned char>(text[i]));
}

// Serial 1000, section 2 and keyword "PN" give "1000/2/PN". The serial comes first and ends in a
// slash so that invalidating a device can match by prefix without serial 100 also hitting 1000.
std::string NetSvcVpdKey(int64_t serial, int32_t section, const std::string& keyword)
{
    return std::to_string(serial) + "/" + std::to_string(section) + "/" + keyword;
}

} // namespace

// State of one client connection; it lives on the stack of Serve and ends with that thread.
struct NetDevServiceStandIn::Session
{
    // Set by the registration request and read by ConnectEvents after the reply has gone out.
    std::string eventPipe;
    // Shared with m_eventConnections, where this same pointer is used to find and remove the
    // entry. Null while no event connection stands.
    std::shared_ptr<Kvapi::IXpPipeConnection> events;
};

// A body shorter than four bytes counts as command 0.
int32_t NetDevServiceStandIn::Request::Command() const
{
    int32_t command = 0;
    if (body.size() >= 4)
        std::memcpy(&command, body.data(), 4);
    return command;
}

NetDevServiceStandIn::NetDevServiceStandIn() = default;

// The threads use the members, and destroying a std::thread that is still joinable ends the
// program, so both need Stop first.
NetDevServiceStandIn::~NetDevServiceStandIn()
{
    Stop();
}

// The list must exist before the pipe, since a client may ask for the list's names as soon as it
// is connected. Any failure goes through Stop, which copes with a half-built state.
bool NetDevServiceStandIn::Start()
{
    // The process id separates processes and the counter separates instances within one, e.g.
    // "kvnetdevsvc_4711_0" and "kvnetdevsvc_4711_1".
    static std::atomic<int> instances{0};
    m_listName = "kvnetdevsvc_" + std::to_string(getpid()) + "_" + std::to_string(instances++);
    m_listMutex = Kvapi::Xp::Instance().CreateNamedMutex();
    m_listMem = Kvapi::Xp::Instance().CreateSharedMem();
    void* address = nullptr;
    if (!m_listMutex || !m_listMem || m_listMutex->Create(m_listName.c_str()) != KVAPI_OK
        || m_listMem->Create(m_listName.c_str(), KvWire::KveListBlockSize, &address) != KVAPI_OK
        || address == nullptr) {
        Stop();
        return false;
    }
    m_list = static_cast<uint8_t*>(address);
    // Zeroing also sets the entry count to 0, so clients see an empty list until SetDevices is
    // called.
    std::memset(m_list, 0, KvWire::KveListBlockSize);
    const uint32_t version = KvWire::KveListVersion;
    std::memcpy(m_list + KvWire::KveListVersionAt, &version, 4);

    m_listener = Kvapi::Xp::Instance().CreatePipeListener();
    if (!m_listener || m_listener->Create(KvWire::KveSvcPipeName) != KVAPI_OK) {
        Stop();
        return false;
    }
    // Both flags are reset before the thread starts: AcceptLoop would leave at once on a stop flag
    // kept from an earlier Stop.
    m_stop = false;
    m_accepting = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    // A client's handshake has 500 ms: on a loaded machine the accept thread must be
    // running before Start returns.
    for (int i = 0; i < 2000 && !m_accepting; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above ends after about 10 s at the latest (2000 rounds of 5 ms), and this is
    // returned in that case too.
    return true;
}

// The order matters: the flag and Cancel let the accept thread end, and only after it is joined
// can m_sessionThreads no longer grow. The list and its mutex go last because Answer uses them on
// session threads. Must not run on a session thread, which would then join itself. A second call
// finds nothing left to do.
void NetDevServiceStandIn::Stop()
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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventConnections.clear();
    }
    // From here on the list setters do nothing instead of writing to released memory.
    m_list = nullptr;
    m_listMem.reset();
    if (m_listMutex) {
        m_listMutex.reset();
        std::error_code ec;
        // Removes the file that backs the named semaphore on Linux. The error_code overload keeps
        // a file that is already gone from throwing.
        std::filesystem::remove("/dev/shm/sem." + m_listName, ec);
    }
}

void NetDevServiceStandIn::SetVersion(int major, int minor, int bugfix, int build)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version[0] = major;
    m_version[1] = minor;
    m_version[2] = bugfix;
    m_version[3] = build;
}

// Stays in force for later requests until set again. Answer puts it in first, so a branch that
// finds its own error overwrites it.
void NetDevServiceStandIn::SetResult(int32_t command, int32_t result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results[command] = result;
}

// Each entry is used once, oldest first: two calls for one command affect its next two requests.
void NetDevServiceStandIn::FailNext(int32_t command, Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.emplace_back(command, fault);
}

// Stored without a port suffix, which makes it the fallback for ports without an entry of their
// own. Text set under the same name is kept.
void NetDevServiceStandIn::SetProperty(const std::string& name, int64_t value, int32_t value2,
                                       int32_t value3)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Property& p = m_properties[name];
    p.value = value;
    p.value2 = value2;
    p.value3 = value3;
}

// The port counts from 0 here but from 1 in the key, as in requests: port 0 is stored as "name#1".
void NetDevServiceStandIn::SetPortProperty(const std::string& name, int port, int64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_properties[name + "#" + std::to_string(port + 1)].value = value;
}

// Port -1 gives the key "name#0", which Answer falls back to when the requested port has no entry.
void NetDevServiceStandIn::SetTypeProperty(int32_t type, const std::string& name, int port, int64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_typeProperties[type][name + "#" + std::to_string(port + 1)] = value;
}

void NetDevServiceStandIn::SetPropertyStr(const std::string& name, const std::string& text,
                                          int32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Property& p = m_properties[name];
    // Leaves room for the terminating zero, which Answer gets from its zero-filled record rather
    // than by copying it.
    p.text = text.substr(0, KvWire::KveSvcRep::StrTextSize - 1);
    p.strValue = value;
}

// Entries beyond KveListMaxEntries are dropped. They are copied as raw memory, so KveDeviceInfo
// must keep the layout and size of a list entry. Without a started service the call has no effect.
void NetDevServiceStandIn::SetDevices(const std::vector<Kvapi::KveDeviceInfo>& devices)
{
    if (m_list == nullptr)
        return;
    const size_t count = std::min<size_t>(devices.size(), KvWire::KveListMaxEntries);
    if (count > 0)
        std::memcpy(m_list + KvWire::KveListHeaderSize, devices.data(),
                    count * KvWire::KveListEntrySize);
    SetListCount(static_cast<int32_t>(count));
}

// The count is not compared with the entries present, so a caller can publish one that does not
// match them.
void NetDevServiceStandIn::SetListCount(int32_t count)
{
    if (m_list != nullptr)
        std::memcpy(m_list + KvWire::KveListCountAt, &count, 4);
}

void NetDevServiceStandIn::SetListVersion(uint32_t version)
{
    if (m_list != nullptr)
        std::memcpy(m_list + KvWire::KveListVersionAt, &version, 4);
}

// Takes the mutex whose name clients receive with the list names, so holding it keeps out clients
// that lock before reading. Call UnlockList only after this returned true.
bool NetDevServiceStandIn::LockList()
{
    return m_listMutex && m_listMutex->Lock(1000) == KVAPI_OK;
}

void NetDevServiceStandIn::UnlockList()
{
    if (m_listMutex)
        m_listMutex->Unlock();
}

// The prefix is a separate argument so that it can differ from the body's real size; it goes out
// low byte first, 0x0120 as 20 01. Taking m_connectMutex waits for a connection attempt in
// progress, so the event reaches that client as well. True means at least one client took the
// message.
bool NetDevServiceStandIn::SendEventMessage(const std::vector<uint8_t>& body, uint16_t prefix)
{
    std::lock_guard<std::mutex> connecting(m_connectMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    bool sent = false;
    // One write: a reader sees the whole message pending once its prefix is there.
    std::vector<uint8_t> message = {static_cast<uint8_t>(prefix), static_cast<uint8_t>(prefix >> 8)};
    message.insert(message.end(), body.begin(), body.end());
    for (const auto& c : m_eventConnections)
        if (c->Write(message.data(), message.size(), 500) == KVAPI_OK)
            sent = true;
    return sent;
}

bool NetDevServiceStandIn::SendEvent(int64_t serial, uint32_t code)
{
    std::vector<uint8_t> body(KvWire::KveSvcEventSize, 0);
    NetSvcPut<int64_t>(body, KvWire::KveSvcEventSerial, serial);
    NetSvcPut<uint32_t>(body, KvWire::KveSvcEventCode, code);
    return SendEventMessage(body, static_cast<uint16_t>(body.size()));
}

// Tests before sleeping, so a timeout of 0 still checks once and 20 checks five times. The lock is
// released for the sleep because ConnectEvents needs it to add the connection.
bool NetDevServiceStandIn::WaitEventConnection(int timeoutMs) const
{
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_eventConnections.empty())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Returns a copy, since session threads may append to the original at any moment.
std::vector<NetDevServiceStandIn::Request> NetDevServiceStandIn::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<int32_t> NetDevServiceStandIn::Commands() const
{
    std::vector<int32_t> commands;
    for (const Request& r : Requests())
        commands.push_back(r.Command());
    return commands;
}

// Also finds items written with the present flag cleared, which a client's read reports as not
// found. On false, *item is left unchanged.
bool NetDevServiceStandIn::FindVpd(int64_t serial, int32_t section, const std::string& keyword,
                                   VpdItem* item) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_vpd.find(NetSvcVpdKey(serial, section, keyword));
    if (it == m_vpd.end())
        return false;
    *item = it->second;
    return true;
}

std::string NetDevServiceStandIn::ListMutexName() const
{
    char key[32] = {};
    if (m_listMutex)
        m_listMutex->GetKey(key, sizeof key);
    return key;
}

std::string NetDevServiceStandIn::ListShmName() const
{
    char key[32] = {};
    if (m_listMem)
        m_listMem->GetKey(key, sizeof key);
    return key;
}

void NetDevServiceStandIn::AcceptLoop()
{
    // Releases the wait in Start.
    m_accepting = true;
    while (!m_stop) {
        Kvapi::IXpPipeConnection* accepted = nullptr;
        // Cancelling the listener in Stop is what normally brings the loop here.
        if (m_listener->Accept(&accepted) != KVAPI_OK || accepted == nullptr)
            return;
        const int id = m_connections++;
        // Only this thread appends to the vector, and Stop walks it after joining this thread, so
        // it needs no lock.
        m_sessionThreads.emplace_back([this, accepted, id] { Serve(accepted, id); });
    }
}

// Holds m_mutex throughout and applies the request's effects even if Serve later drops or alters
// the reply. Connecting to the event pipe is only requested through *connectEvents, because
// ConnectEvents locks m_mutex itself and has to follow the reply.
std::vector<uint8_t> NetDevServiceStandIn::Answer(Session& session,
                                                  const std::vector<uint8_t>& request,
                                                  bool* connectEvents)
{
    namespace rq = KvWire::KveSvcReq;
    namespace rp = KvWire::KveSvcRep;
    const int32_t command = NetSvcGet<int32_t>(request, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto reply = [&](size_t size) {
        std::vector<uint8_t> out(size, 0);
        const auto it = m_results.find(command);
        NetSvcPut<int32_t>(out, rp::Result, it != m_results.end() ? it->second : 0);
        return out;
    };
    // The range test must come first, as the command indexes the size table. An unknown command or
    // a wrong request size gets a bare 8-byte record with the error.
    if (command < 0 || command >= KvWire::KveSvcCommandCount
        || request.size() != KvWire::KveSvcRecordSizes[command].request) {
        std::vector<uint8_t> out(8, 0);
        NetSvcPut<int32_t>(out, rp::Result, kNetSvcNotSupported);
        return out;
    }
    std::vector<uint8_t> out = reply(KvWire::KveSvcRecordSizes[command].reply);
    const int64_t serial = NetSvcGet<int64_t>(request, rq::Serial);
    switch (command) {
    case KvWire::KveSvcGetServiceVersion:
        for (int i = 0; i < 4; i++)
            NetSvcPut<int32_t>(out, rp::Values + 4 * i, m_version[i]);
        break;
    case KvWire::KveSvcGetPropertyValue:
    case KvWire::KveSvcGetPropertyStr: {
        const std::string name = NetSvcText(request, rq::PropName, rq::PropNameSize);
        const std::string port = std::to_string(NetSvcGet<int32_t>(request, rq::PropPort));
        // Values set for the device's type win over general ones, but only for the numeric
        // command; text requests skip this block.
        if (const auto type = m_typeProperties.find(NetSvcGet<int32_t>(request, rq::PropType));
            type != m_typeProperties.end() && command == KvWire::KveSvcGetPropertyValue) {
            auto value = type->second.find(name + "#" + port);
            if (value == type->second.end())
                value = type->second.find(name + "#0");
            // For a type that has entries, a missing "CAP_" name answers 0 with the normal result.
            // Other missing names go on to the general properties.
            if (value != type->second.end() || name.starts_with("CAP_")) {
                NetSvcPut<int64_t>(out, rp::Values, value != type->second.end() ? value->second : 0);
                break;
            }
        }
        // Port 2 of "X" looks for "X#2" first and then for plain "X".
        auto it = m_properties.find(name + "#" + port);
        if (it == m_properties.end())
            it = m_properties.find(name);
        if (it == m_properties.end()) {
            NetSvcPut<int32_t>(out, rp::Result, kNetSvcNotSupported);
            break;
        }
        if (command == KvWire::KveSvcGetPropertyValue) {
            NetSvcPut<int64_t>(out, rp::Values, it->second.value);
            NetSvcPut<int32_t>(out, rp::Values + 8, it->second.value2);
            NetSvcPut<int32_t>(out, rp::Values + 12, it->second.value3);
        } else {
            NetSvcPut<int32_t>(out, rp::StrValue, it->second.strValue);
            std::memcpy(out.data() + rp::StrText, it->second.text.data(), it->second.text.size());
        }
        break;
    }
    case KvWire::KveSvcGetDeviceListNames: {
        char key[32] = {};
        m_listMutex->GetKey(key, sizeof key);
        NetSvcPutWide(out, rp::ListMutexName, key);
        m_listMem->GetKey(key, sizeof key);
        NetSvcPutWide(out, rp::ListShmName, key);
        break;
    }
    case KvWire::KveSvcRegisterEventPipe: {
        std::string name;
        for (size_t i = 0; i < rq::EvPipeNameChars; i++) {
            const uint32_t c = NetSvcGet<uint32_t>(request, rq::EvPipeName + 4 * i);
            // The name ends at the first zero unit or at the first one outside ASCII; a name
            // filling the whole field needs no zero.
            if (c == 0 || c > 0x7F)
                break;
            name.push_back(static_cast<char>(c));
        }
        const uint32_t mask = NetSvcGet<uint32_t>(request, rq::EvMask);
        session.eventPipe = name;
        *connectEvents = mask != 0 && !name.empty();
        // A zero mask cancels the registration and drops the event connection at once. Otherwise
        // the mask's value is not kept, so events are not filtered by it.
        if (mask == 0 && session.events) {
            std::erase(m_eventConnections, session.events);
            session.events.reset();
        }
        break;
    }
    case KvWire::KveSvcAttachDemodPort:
        // Port 2 yields 102; the second value counts up over all sessions, so each attachment gets
        // a different one.
        NetSvcPut<int32_t>(out, rp::Values, 100 + NetSvcGet<int32_t>(request, rq::Port));
        NetSvcPut<int32_t>(out, rp::Values + 4, m_nextAttachId++);
        break;
    case KvWire::KveSvcInvalidateVpdCache:
        // erase returns the following iterator, which keeps the walk valid while entries are
        // removed.
        for (auto it = m_vpd.begin(); it != m_vpd.end();)
            it = it->first.starts_with(std::to_string(serial) + "/") ? m_vpd.erase(it) : std::next(it);
        break;
    case KvWire::KveSvcReadVpdCache: {
        const auto it = m_vpd.find(NetSvcVpdKey(serial, NetSvcGet<int32_t>(request, rq::VpdSection),
                                                NetSvcText(request, rq::VpdKeyword, rq::VpdKeywordSize)));
        // An item stored with a cleared present flag remembers that the device lacks the keyword,
        // so it answers like a missing one.
        if (it == m_vpd.end() || !it->second.present) {
            NetSvcPut<int32_t>(out, rp::Result, KVAPI_E_NOT_FOUND);
            break;
        }
        NetSvcPut<int32_t>(out, rp::VpdLength, static_cast<int32_t>(it->second.data.size()));
        std::memcpy(out.data() + rp::VpdData, it->second.data.data(), it->second.data.size());
        break;
    }
    case KvWire::KveSvcWriteVpdCache: {
        const int32_t length = NetSvcGet<int32_t>(request, rq::VpdLength);
        // Checked before the length is used as an iterator offset. Length 0 is accepted and stores
        // an empty item.
        if (length < 0 || length > static_cast<int32_t>(rq::VpdDataSize)) {
            NetSvcPut<int32_t>(out, rp::Result, kNetSvcNotSupported);
            break;
        }
        VpdItem& item = m_vpd[NetSvcVpdKey(serial, NetSvcGet<int32_t>(request, rq::VpdSection),
                                           NetSvcText(request, rq::VpdKeyword, rq::VpdKeywordSize))];
        item.data.assign(request.begin() + rq::VpdData, request.begin() + rq::VpdData + length);
        item.present = request[rq::VpdPresent];
        break;
    }
    // Commands in range without a case of their own answer a zero-filled record of their size with
    // the result word set.
    default:
        break;
    }
    return out;
}

// m_connectMutex covers the whole attempt, while m_mutex is released during the connect so that
// other sessions are still answered.
void NetDevServiceStandIn::ConnectEvents(Session& session)
{
    std::lock_guard<std::mutex> connecting(m_connectMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (session.events) {
            // Kept while the client still reads it; a cut connection is replaced.
            uint8_t probe;
            if (session.events->Read(&probe, 1, 1) == KVAPI_E_TIMEOUT)
                return;
            std::erase(m_eventConnections, session.events);
            session.events.reset();
        }
    }
    std::shared_ptr<Kvapi::IXpPipeConnection> c(Kvapi::Xp::Instance().CreatePipeConnection());
    // A failed attempt leaves the session without events; the client has its reply already and can
    // register again.
    if (!c || c->Create() != KVAPI_OK || c->Connect(session.eventPipe.c_str()) != KVAPI_OK)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    session.events = c;
    m_eventConnections.push_back(c);
}

// Runs until stop, a receive or send failure, the close marker, or a fault that ends the
// connection.
void NetDevServiceStandIn::Serve(Kvapi::IXpPipeConnection* connection, int id)
{
    // The messenger deletes the connection when the session ends.
    Kvapi::PipeMessenger pipe(connection);
    Session session;
    while (!m_stop) {
        void* body = nullptr;
        int32_t length = 0;
        const KVAPI_RESULT r = pipe.Receive(&body, &length, kNetSvcPollMs);
        if (r == KVAPI_E_TIMEOUT)
            continue;
        if (r != KVAPI_OK)
            break;
        // Copies the message because the received buffer belongs to this function and is freed
        // right after.
        Request request{id, std::vector<uint8_t>(static_cast<uint8_t*>(body),
                                                 static_cast<uint8_t*>(body) + length)};
        std::free(body);
        const int32_t command = request.Command();
        bool faulted = false;
        Fault fault{};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the test for the close marker, so the marker shows up in Requests as
            // well.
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
        // Both the size and the value must match, so a longer request starting with the same word
        // is still answered.
        if (request.body.size() == 4 && static_cast<uint32_t>(command) == KvWire::KveSvcCloseMarker)
            break;
        bool connectEvents = false;
        std::vector<uint8_t> reply = Answer(session, request.body, &connectEvents);
        if (faulted) {
            switch (fault) {
            case Fault::DropConnection:
                connectEvents = false;
                break;
            case Fault::NoReply:
                // Keeps the connection open but silent, so the client runs into its own timeout
                // instead of seeing a closed pipe.
                while (!m_stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kNetSvcPollMs));
                break;
            case Fault::ShortReply:
                reply.pop_back();
                break;
            case Fault::LongReply:
                reply.resize(reply.size() + 4, 0);
                break;
            case Fault::TextWithoutNul:
                // The reply's size serves to recognise the record, so the text area is overwritten
                // only where there is one.
                if (reply.size() == KvWire::KveSvcRecordSizes[KvWire::KveSvcGetPropertyStr].reply)
                    std::memset(reply.data() + KvWire::KveSvcRep::StrText, 'x',
                                KvWire::KveSvcRep::StrTextSize);
                break;
            case Fault::DataAbove256:
                if (reply.size() == KvWire::KveSvcRecordSizes[KvWire::KveSvcReadVpdCache].reply)
                    NetSvcPut<int32_t>(reply, KvWire::KveSvcRep::VpdLength, 257);
                break;
            case Fault::NoEventConnect:
                connectEvents = false;
                break;
            }
            if (fault == Fault::DropConnection || fault == Fault::NoReply)
                break;
        }
        // The reply goes first: the client may be waiting for it before it attends to its event
        // pipe.
        if (!pipe.SendMessage(reply.data(), static_cast<int32_t>(reply.size())))
            break;
        if (connectEvents)
            ConnectEvents(session);
    }
    // The list shares ownership, so without this removal the connection would outlive the session
    // and events would still be written to it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (session.events)
        std::erase(m_eventConnections, session.events);
}

} // namespace KvSim
