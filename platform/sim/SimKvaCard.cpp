/*
 * Answers a card driver's ioctl requests from memory, with a register window, port FIFOs, claims
 * and stored settings behind them. Decode checks a request and sets its input and reply ranges;
 * Answer then copies the input, zeroes the reply and dispatches by ioctl type to AnswerBb or
 * AnswerBc, where a reply set with SetReply wins over the built-in handling. Pump, RunFeeds and
 * SendTxFifo move bytes between FIFOs, sources and sinks and mirror the fill levels into the
 * registers. They lock nothing themselves, so callers hold the card's mutex, which the feed thread
 * also takes. Decode fails with a positive errno, the handlers with a negated driver status.
 */
#include "sim/SimKvaCard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/Headers.h"
#include "Xp/Wire/IoConfigItem.h"
#include "Xp/Wire/KvaIpRxRing.h"
#include "Xp/Wire/KvaRequests.h"
#include "VidStd/VidStdDriverCodes.h"
#include "sim/SimFile.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimKvaRfSerial.h"
#include "sim/SimPortDefaults.h"

namespace KvSim {

using namespace KvWire;

namespace {

// Bounds of the variable requests the model accepts; nothing else bounds the buffer.
constexpr uint32_t kMaxSized = 1u << 20;
constexpr uint32_t kMaxIpWrite = 1u << 16;
constexpr uint32_t kSimKvaMaxFifoSize = 8u << 20;  // the largest ASI FIFO a port takes

// The card's own thread reads and writes its registers as the hardware does, beside the
// program's mapped accesses: outside the program's memory model, so the thread
// sanitizer does not watch these two.
__attribute__((noinline, no_sanitize("thread"))) uint32_t HardwareRead(const uint32_t* word)
{
    return *word;
}

__attribute__((noinline, no_sanitize("thread"))) void HardwareWrite(uint32_t* word, uint32_t value)
{
    *word = value;
}

// Copies instead of dereferencing, because words inside a request need not be aligned. The value
// is in the machine's own byte order.
uint32_t Get32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// The search stays within size, so a field filled to its last byte without a terminator gives the
// whole field.
std::string Name(const uint8_t* field, size_t size)
{
    const void* end = std::memchr(field, '\0', size);
    return std::string(reinterpret_cast<const char*>(field),
                       end != nullptr ? static_cast<const uint8_t*>(end) - field : size);
}

template <size_t N>
std::string Name(const char (&field)[N])
{
    return Name(reinterpret_cast<const uint8_t*>(field), N);
}

// Requests are copied with at least this many bytes (zeros behind what came), so that a
// record read from the start of one never passes the copy.
constexpr size_t kKvaRequestFloor = 512;

// The record at p, which need not be aligned.
template <class Record>
Record Take(const uint8_t* p)
{
    // The record is copied byte by byte, so it has to be trivially copyable, and sizeof r bytes
    // must be readable at p. For requests the padding to kKvaRequestFloor provides them.
    Record r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

template <class Record>
void Give(uint8_t* p, const Record& r)
{
    std::memcpy(p, &r, sizeof r);
}

// True for the codes whose first word is a command. For the other 0xBB codes the command counts as
// 0, and a script for them has to be stored under 0.
bool IsGroup(uint32_t code)
{
    switch (code) {
    case KvaI2c: case KvaSharedBuf: case KvaTxGroup: case KvaRxGroup: case KvaNwGroup:
    case KvaIpTx: case KvaIpRx: case KvaHdmi:
        return true;
    }
    return false;
}

} // namespace

SimKvaCard& SimKvaCard::AddTo(SimHost& host, int index, SimKvaCardConfig config)
{
    return host.Add(NodePath(index), std::make_shared<SimKvaCard>(std::move(config)), NodePrefix);
}

// Members are initialised in the order of their declaration, not in the order written here. What
// reads the parameter config has to be declared before m_config, which moves from it, and m_window
// after m_config, whose window size it uses. The flash starts out erased, all bytes 0xFF.
SimKvaCard::SimKvaCard(SimKvaCardConfig config)
    : m_cardMemory(config.m_cardMemory)
    , m_flash(config.m_flashSize, 0xFF)
    , m_config(std::move(config))
    , m_window(AddRegion(0, m_config.m_windowSize))
{
    SetInfo32(16, 2145);  // type number
    SetInfo32(36, -1);
    // Port -1 is the key for values of the card as a whole. Lookups match the port exactly: a
    // request for port 1 does not fall back to the value stored under -1.
    SetProperty("PORT_COUNT", -1, 2);
    SetProperty("DMA_READ_UP_TO_LAST_BYTE", -1, 0);
}

// The offset counts bytes into the device information block, and offset + 4 has to lie within it.
// AnswerBb cuts the older, shorter layouts out of this same block.
void SimKvaCard::SetInfo32(size_t offset, int32_t value)
{
    std::memcpy(m_config.m_info.data() + offset, &value, 4);
}

// Makes the port an output with a modulator and places its two register blocks in the window. The
// limits are ordinary properties, so a later SetProperty for the same name and port replaces one.
void SimKvaCard::AddModulatorPort(int port)
{
    static const std::pair<const char*, int64_t> kModPortProperties[] = {
        {"MOD_LEVEL_MAX", -90},
        {"MOD_LEVEL_RANGE", 230},
        {"MOD_LEVEL_RANGE_DIGITAL", 230},
        {"MOD_LEVEL_STEP_SIZE", 1},
        {"MOD_FREQ_ABSMAX", 1180},
        {"MOD_FREQ_ABSMIN", 20},
        {"MOD_FREQ_MAX", 1002},
        {"MOD_FREQ_MIN", 36},
        {"MOD_SAMPRATE_SRC_ABSMAX", 10937499},
        {"MOD_SAMPRATE_SRC_ABSMIN", 100000},
        {"MOD_SAMPRATE_SRC_MAX", 10937499},
        {"MOD_SAMPRATE_SRC_MIN", 100000},
        {"MOD_SAMPRATE_HW_ABSMAX", 9375000},
        {"MOD_SAMPRATE_HW_ABSMIN", 4687500},
        {"MOD_SAMPRATE_HW_MAX", 9375000},
        {"MOD_SAMPRATE_HW_MIN", 4687500},
        {"MOD_HW_RFPLL", 0},
        {"MOD_HW_SYM_SAMP_GEN", 50622},
        {"MOD_LEVEL_NUM_ATTN", 0},
        {"MOD_HW_SAMP_PACKING", 0},
        {"MOD_SFN_HW_DELAY", -1},
        {"MOD_SFN_FW_DELAY", -1},
        {"MOD_HW_HAS_AD9789", 1},
        {"MOD_HW_HAS_SEL_INTPOL", 0},
        {"MOD_HW_HAS_PROG_INTPOL", 0},
        {"MOD_HW_HAS_SYMIQ_MAPPING", 0},
        {"MOD_LEVEL_HAS_VGA", 1},
    };
    SetProperty("CAP_OUTPUT", port, 1);
    SetProperty("CAP_MOD", port, 1);
    SetIoConfig(port, "IODIR", "OUTPUT");
    SetProperty("REGISTERS_MOD", port, ModBlockOffset(port));
    SetProperty("REGISTERS_RF", port, RfBlockOffset(port));
    for (const auto& [name, value] : kModPortProperties)
        SetProperty(name, port, value);
}

void SimKvaCard::AddDemodPort(int port, const std::vector<int32_t>& filterBandwidths)
{
    static const std::pair<const char*, int64_t> kLimits[] = {
        {"MOD_FREQ_ABSMAX", 862}, {"MOD_FREQ_ABSMIN", 47}, {"MOD_FREQ_MAX", 858}, {"MOD_FREQ_MIN", 50}};
    // Offsets in the port's block area: the ADC block spans 68 bytes.
    static const std::pair<const char*, uint32_t> kBlocks[] = {
        {"REGISTERS_ADC", 0x000}, {"REGISTERS_IQD", 0x100}, {"REGISTERS_RPM", 0x180},
        {"REGISTERS_SRC", 0x1C0}, {"REGISTERS_RXLED", 0x1E0}, {"REGISTERS_RX", 0x200},
        {"REGISTERS_DMA", 0x300}};
    for (const char* cap : {"CAP_INPUT", "CAP_DEMOD", "CAP_RX_DVBT", "CAP_RX_IQ"})
        SetProperty(cap, port, 1);
    for (const auto& [name, value] : kLimits)
        SetProperty(name, port, value);
    // The property holds the block's offset in the register window. BlockWord later finds the
    // receive and DMA registers through these entries, so a port without them has no registers to
    // update.
    for (const auto& [name, offset] : kBlocks)
        SetProperty(name, port, DemodBlockOffset(port) + offset);
    SetIoConfig(port, "IODIR", "INPUT");
    SetIoConfig(port, "IOSTD", "DEMOD");
    // Per bandwidth a scale and a short low-pass filter (coefficients in word 2).
    std::set<int32_t> bandwidths{6000000, 7000000, 8000000};
    {
        // The filter tables are stored for the card, not per port, so the bandwidths of earlier
        // calls are kept and the tables rebuilt from the union. The scope ends the lock before the
        // table calls below, which lock for themselves.
        std::lock_guard lock(Mutex());
        m_demodFilters.insert(filterBandwidths.begin(), filterBandwidths.end());
        bandwidths.insert(m_demodFilters.begin(), m_demodFilters.end());
    }
    std::vector<std::array<int32_t, 4>> scales;
    for (const int32_t bandwidth : bandwidths) {
        // 8000000 Hz gives the scale word 800.
        scales.push_back({bandwidth, 0, bandwidth / 10000, 0});
        std::vector<std::array<int32_t, 4>> coefs;
        // For 8000000 Hz the five coefficients are 8, 16, 24, 32 and 40.
        for (int32_t i = 0; i < 5; ++i)
            coefs.push_back({i, 0, (bandwidth / 1000000) * (i + 1), 0});
        SetTableProperty("DEMOD_LPF_" + std::to_string(bandwidth) + "HZ", 0, std::move(coefs));
    }
    SetTableProperty("DEMOD_LPF_SCALEFACTOR", 0, std::move(scales));
    std::lock_guard lock(Mutex());
    // Registered last, when the port's blocks and tables are in place: from here on Pump fills the
    // port's FIFO while its receive bit is set.
    m_demodPorts.insert(port);
}

void SimKvaCard::SetProperty(const std::string& name, int port, int64_t value)
{
    std::lock_guard lock(Mutex());
    m_properties[{name, port}] = value;
}

void SimKvaCard::RemoveProperty(const std::string& name, int port)
{
    std::lock_guard lock(Mutex());
    m_properties.erase({name, port});
}

void SimKvaCard::SetStringProperty(const std::string& name, int port, const std::string& value)
{
    std::lock_guard lock(Mutex());
    m_strings[{name, port}] = value;
}

// A table stored under type number -1 serves requests of any type number that has no table of its
// own, because TableProperty falls back to it.
void SimKvaCard::SetTableProperty(const std::string& name, int subDevice,
                                  std::vector<std::array<int32_t, 4>> entries, int typeNumber)
{
    std::lock_guard lock(Mutex());
    m_tables[{name, typeNumber, subDevice}] = std::move(entries);
}

std::optional<int64_t> SimKvaCard::FindProperty(const std::string& name, int port) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_properties.find({name, port});
    if (it == m_properties.end())
        return std::nullopt;
    return it->second;
}

// The weak pointer does not keep the other node alive. Once that node is gone, Property treats the
// index as one that was not linked.
void SimKvaCard::LinkSubDevice(int index, std::weak_ptr<SimKvaCard> node)
{
    std::lock_guard lock(Mutex());
    m_subDevices[index] = std::move(node);
}

void SimKvaCard::SetIoConfig(int portIndex, const std::string& group, const std::string& value,
                             const std::string& subValue)
{
    // IOSTD values decide whether a port sees the signal on its input, so the status registers are
    // brought up to date under the same lock.
    std::lock_guard lock(Mutex());
    m_ioConfig[{portIndex, group}] = {value, subValue};
    Pump();
}

void SimKvaCard::SetIoConfigParam(int portIndex, const std::string& group, int64_t param0)
{
    std::lock_guard lock(Mutex());
    m_ioConfigParam[{portIndex, group}] = param0;
}

// An empty function is a setting of its own: it switches the default pattern off. Transfer then
// leaves the caller's buffer as it is, and Pump delivers zeros to a demodulator port.
void SimKvaCard::SetRxSource(int port, SimPortData source)
{
    std::lock_guard lock(Mutex());
    m_sources[port] = std::move(source);
}

// Without an entry the sent bytes collect in m_sent. An empty function discards them, while the
// port's stream offset still advances.
void SimKvaCard::SetTxSink(int port, SimPortData sink)
{
    std::lock_guard lock(Mutex());
    m_sinks[port] = std::move(sink);
}

// The reply replaces the built-in handling of this code and command. The status is given as a
// positive number and returned negated: 5 comes back as -5. The reply bytes are copied in that
// case too, cut to the room the caller has.
void SimKvaCard::SetReply(uint32_t code, uint32_t command, std::vector<uint8_t> reply,
                          int32_t status)
{
    std::lock_guard lock(Mutex());
    m_scripts[{code, command}] = {std::move(reply), status};
}

const SimFile* SimKvaCard::ClaimHolder(uint32_t code, int unit) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_claims.find({code, unit});
    return it != m_claims.end() ? it->second : nullptr;
}

// Each open file gets its own copy, so one reader does not take an event away from another, and a
// file opened later does not see it. The layout is three words: type, value, extra.
void SimKvaCard::PostEvent(uint32_t type, uint32_t value, uint32_t extra)
{
    std::lock_guard lock(Mutex());
    std::vector<uint8_t> event(12);
    Put32(event.data(), type);
    Put32(event.data() + 4, value);
    Put32(event.data() + 8, extra);
    for (SimFile* file : m_files)
        file->PushPending(event);
}

int SimKvaCard::OnOpen(SimFile& file)
{
    // The file has to be in m_files from here on, since PostEvent walks that set and SetRxFeed
    // looks at it to decide whether the thread may start.
    m_files.insert(&file);
    // The thread starts with the first file that opens while there is something to deliver. The
    // joinable test keeps it to one thread, which then runs until the destructor stops it, also
    // when all files are closed.
    if ((!m_feeds.empty() || m_ticksFrames) && !m_feedThread.joinable())
        m_feedThread = std::thread([this] { FeedThread(); });
    return 0;
}

void SimKvaCard::OnClose(SimFile& file)
{
    // Whatever the file still holds is given up here, the I2C lock and its claims, so that a
    // program that ends without releasing them does not block the next one. Removing the file from
    // m_files also matters for PostEvent, which would otherwise use a dangling pointer.
    m_files.erase(&file);
    if (m_i2cHolder == &file)
        m_i2cHolder = nullptr;
    std::erase_if(m_claims, [&file](const auto& claim) { return claim.second == &file; });
    // Port -1 means all ports, and true sends the bytes of ports that are not in the send state as
    // well, so nothing stays behind in an at-once FIFO after a close.
    DrainAtOnce(-1, true);
}

// --- decoding ---------------------------------------------------------------------------

int SimKvaCard::Decode(SimIoctl& call)
{
    const uint32_t code = uint32_t(call.m_code);
    auto* buffer = static_cast<uint8_t*>(call.m_arg);
    if (IoctlType(code) == ClassicSizedIoctlType) {
        if (buffer == nullptr)
            return EFAULT;
        const auto header = Take<SizeHeader>(buffer);
        const uint32_t inSize = header.m_inSize;
        const uint32_t room = header.m_outSize;
        // Both sizes come from the caller. Bounding them first keeps the sum with the header size
        // below from wrapping around.
        if (inSize > kMaxSized || room > kMaxSized)
            return EINVAL;
        call.m_inAt = buffer;
        // The header counts as input here; Answer takes it off again before it passes the size on.
        call.m_inSize = SizeHeaderBytes + inSize;
        call.m_replyAt = room != 0 ? buffer : nullptr;
        call.m_replyRoom = room;
        return 0;
    }
    if (IoctlType(code) != ClassicIoctlType)
        return ENOTTY;
    // This request carries no argument, so it has to be accepted before the null check.
    if (code == KvaEventUnregister)
        return 0;
    if (buffer == nullptr)
        return EFAULT;
    // Reading the command needs the first four bytes of the argument, hence the null check before
    // it.
    const uint32_t command = IsGroup(code) ? Get32(buffer) : 0;
    KvaShape shape = KvaRequestShape(code, command);
    // A shape with neither input nor reply marks an unknown request. For a group code the code
    // itself exists and the command is at fault, so the error is EINVAL; other codes give ENOTTY.
    if (shape.m_in == 0 && shape.m_out == 0)
        return code == KvaDriverVersionAlt ? ENOTTY : (IsGroup(code) ? EINVAL : ENOTTY);
    // The variable requests: their length fields say how much follows.
    if (code == KvaI2c && command == KvaI2cCmd::Write) {
        // The bytes to write follow the fixed record, so the input grows with the length: three
        // bytes make it three longer. The limit is checked before the addition.
        const uint32_t length = Take<KvaI2cRequest>(buffer).m_b;
        if (length > KvaMaxI2c)
            return EINVAL;
        shape.m_in += length;
    } else if (code == KvaI2c && command == KvaI2cCmd::WriteRead) {
        const auto request = Take<KvaI2cWriteRead>(buffer);
        // Both lengths are bounded, but only the bytes to write follow the request and extend the
        // input.
        if (request.m_writeLength > KvaMaxI2c || request.m_readLength > KvaMaxI2c)
            return EINVAL;
        shape.m_in += request.m_writeLength;
    } else if (code == KvaIpTx && command == KvaIpTxCmd::Write) {
        const uint32_t length = Take<KvaIpTxWriteHead>(buffer).m_length;
        if (length > kMaxIpWrite)
            return EINVAL;
        shape.m_in += length;
    }
    call.m_inAt = buffer;
    call.m_inSize = shape.m_in;
    call.m_replyAt = shape.m_out != 0 ? buffer : nullptr;
    call.m_replyRoom = shape.m_out;
    return 0;
}

int SimKvaCard::Answer(SimIoctl& call)
{
    const uint32_t code = uint32_t(call.m_code);
    // Receive requests see the FIFOs and status registers as they are now, with bytes that wait on
    // a cable moved first.
    if (code == KvaRxGroup)
        Pump();
    if (IoctlType(code) == ClassicSizedIoctlType) {
        // The request is copied out first: the reply lands over the header.
        const uint32_t inSize = call.m_inSize - SizeHeaderBytes;
        std::vector<uint8_t> in(call.m_inAt + SizeHeaderBytes, call.m_inAt + call.m_inSize);
        // The padding lets the handlers take whole records from a short request; fields the caller
        // did not send read as zero. inSize keeps the true length for the handlers that check it.
        in.resize(std::max(in.size(), kKvaRequestFloor));
        if (call.m_replyAt != nullptr)
            std::memset(call.m_replyAt, 0, call.m_replyRoom);
        return AnswerBc(call, code, in.data(), inSize, call.m_replyAt, call.m_replyRoom);
    }
    // A call without an argument has no input, and the empty range is then padded to a block of
    // zeros, so the handlers need no null check on the input.
    std::vector<uint8_t> in(call.m_inAt != nullptr ? call.m_inAt : nullptr,
                            call.m_inAt != nullptr ? call.m_inAt + call.m_inSize : nullptr);
    in.resize(std::max(in.size(), kKvaRequestFloor));
    // Cleared after the copy, as the reply usually lies over the request. A handler that leaves
    // fields unset therefore answers zeros, not the caller's own bytes.
    if (call.m_replyAt != nullptr)
        std::memset(call.m_replyAt, 0, call.m_replyRoom);
    return AnswerBb(call, code, in.data(), call.m_replyAt);
}

// Without a script for this code and command the result is success, with the reply that Answer has
// zeroed. Requests that have no handler end here and so succeed quietly.
int SimKvaCard::Scripted(uint32_t code, uint32_t command, uint8_t* out, uint32_t room)
{
    const auto it = m_scripts.find({code, command});
    if (it == m_scripts.end())
        return 0;
    if (out != nullptr && !it->second.m_reply.empty())
        std::memcpy(out, it->second.m_reply.data(), std::min<size_t>(room, it->second.m_reply.size()));
    return it->second.m_status != 0 ? -it->second.m_status : 0;
}

// --- type 0xBB --------------------------------------------------------------------------

int SimKvaCard::AnswerBb(SimIoctl& call, uint32_t code, const uint8_t* in, uint8_t* out)
{
    const uint32_t command = IsGroup(code) ? Get32(in) : 0;
    // Checked before the dispatch, so a script can override any request of this type, also one
    // with a handler below.
    if (m_scripts.count({code, command}) != 0)
        return Scripted(code, command, out, call.m_replyRoom);
    switch (code) {
    case KvaDriverVersion:
        if (!m_config.m_driverVersion)
            return -DRV_E_NOT_SUPPORTED;
        std::memcpy(out, m_config.m_driverVersion->data(), 16);
        return 0;
    case KvaNwDriverVersion:
        if (!m_config.m_nwDriverVersion)
            return -DRV_E_NOT_SUPPORTED;
        std::memcpy(out, m_config.m_nwDriverVersion->data(), 16);
        return 0;
    case KvaDeviceInfo64:
    case KvaDeviceInfoOld64:
    case KvaDeviceInfo48:
    case KvaDeviceInfo40: {
        const int layout = code == KvaDeviceInfo64 ? 64 : code == KvaDeviceInfoOld64 ? 65
                           : code == KvaDeviceInfo48 ? 48 : 40;
        // Ordered from the newest layout to the oldest. A layout before the configured one is
        // refused: with m_infoLayout 48, requests for 64 and 65 fail, while 48 and 40 are
        // answered. A configured value outside this list refuses all four.
        const int rank[] = {64, 65, 48, 40};
        const auto newest = std::find(std::begin(rank), std::end(rank), m_config.m_infoLayout);
        const auto asked = std::find(std::begin(rank), std::end(rank), layout);
        if (asked < newest)
            return -DRV_E_NOT_SUPPORTED;
        const uint8_t* info = m_config.m_info.data();
        if (layout == 64 || layout == 65) {
            std::memcpy(out, info, 64);
        } else if (layout == 48) {
            // Bytes 36 to 39 are left out and stay zero in the reply.
            std::memcpy(out, info, 36);
            std::memcpy(out + 40, info + 40, 8);
        } else {
            // The shortest layout drops bytes 20 to 23 and 36 to 39 and closes the gaps: 20, 12
            // and 8 bytes make up the 40.
            std::memcpy(out, info, 20);
            std::memcpy(out + 20, info + 24, 12);
            std::memcpy(out + 32, info + 40, 8);
        }
        return 0;
    }
    case KvaMapRegs: {
        const uint64_t address = Take<KvaMapRequest>(in).m_address;
        KvaMapReply reply{};
        reply.m_length = m_config.m_windowSize;
        // A premapped window is answered with its address in this process and state 0, and no
        // mapping is recorded.
        if (m_config.m_premapped) {
            reply.m_address = uint64_t(reinterpret_cast<uintptr_t>(m_window));
            Give(out, reply);
            return 0;
        }
        // Address 0 is answered with state 1 and records nothing. Any other address is echoed with
        // state 0 and kept under the file descriptor, for the unmap request to hand back.
        reply.m_state = address == 0 ? 1 : 0;
        reply.m_address = address;
        Give(out, reply);
        if (address != 0)
            m_mappings[call.m_fd] = {address, m_config.m_windowSize};
        return 0;
    }
    case KvaUnmapRegs: {
        const auto it = m_mappings.find(call.m_fd);
        if (it == m_mappings.end())
            return 0;  // state 0: nothing for the caller to unmap
        // The address and length recorded at mapping time go back to the caller with state 1. The
        // entry is erased, so a second unmap finds nothing and answers state 0.
        KvaMapReply reply{};
        reply.m_state = 1;
        reply.m_length = it->second.second;
        reply.m_address = it->second.first;
        Give(out, reply);
        m_mappings.erase(it);
        return 0;
    }
    case KvaEventRegister:
        m_eventMask = Get32(in);
        m_eventsRegistered = true;
        return 0;
    case KvaEventUnregister:
        m_eventsRegistered = false;
        return 0;
    case KvaEventWait: {
        std::vector<uint8_t> event;
        // An empty queue is answered with a timeout at once; nothing waits here.
        if (!call.m_file.PopPending(&event))
            return -DRV_E_TIMEOUT;
        std::memcpy(out, event.data(), std::min<size_t>(12, event.size()));
        return 0;
    }
    case KvaIntProperty:
        return Property(in, out, false);
    case KvaTextProperty:
        return Property(in, out, true);
    case KvaI2c:
        return I2c(call, in, out);
    case KvaSharedBuf:
        return SharedBuffer(in);
    case KvaTxGroup:
        return TxGroup(command, int32_t(Get32(in + 4)), in, out);
    case KvaDmaRead:
        return Transfer(in, true);
    case KvaTxWrite:
        return Transfer(in, false);
    case KvaNwGroup:
        return NwGroup(command, in, out, call.m_replyRoom);
    case KvaIpTx:
        return Ip(in, out, true);
    case KvaIpRx:
        return Ip(in, out, false);
    case KvaDeviceState:
        Put32(out, 1);
        return 0;
    }
    // A scripted reply was served at the top already, so what arrives here succeeds with a zeroed
    // reply.
    return Scripted(code, command, out, call.m_replyRoom);
}

int SimKvaCard::Property(const uint8_t* in, uint8_t* out, bool text)
{
    const auto request = Take<KvaPropRequest>(in);
    const std::string name = Name(request.m_name);
    const int32_t port = request.m_port;
    const int32_t subDevice = request.m_subDevice;
    // Recorded before the lookup, so queries that fail or go to another node are in the list too.
    m_propertyQueries.push_back({name, request.m_typeNumber, subDevice, port});
    if (subDevice <= 0 || m_subDevices.empty())
        return OwnProperty(name, port, out, text);
    // Only the first node links others, and they never ask it back: no lock cycle.
    const auto it = m_subDevices.find(subDevice);
    // lock() turns the weak link into an owning pointer for the duration of the call, so the other
    // node cannot be destroyed while it answers.
    if (const auto node = it != m_subDevices.end() ? it->second.lock() : nullptr)
        return node->OwnProperty(name, port, out, text);
    // For a sub-device that is not there, a capability reads as 0 with success, while other names
    // and text properties are not found.
    if (text || name.rfind("CAP_", 0) != 0)
        return -DRV_E_NOT_FOUND;
    Give(out, KvaPropReply{});
    return 0;
}

// Locks by itself, because the call may come from another node's Property, which works under that
// node's own mutex.
int SimKvaCard::OwnProperty(const std::string& name, int32_t port, uint8_t* out, bool text)
{
    std::lock_guard lock(Mutex());
    if (text) {
        const auto it = m_strings.find({name, port});
        if (it == m_strings.end())
            return -DRV_E_NOT_FOUND;
        KvaTextPropReply reply{};
        // One byte is held back, and the zeroed reply supplies the terminator there when a long
        // text is cut.
        const size_t n = std::min(it->second.size(), sizeof reply.m_text - 1);
        std::memcpy(reply.m_text, it->second.data(), n);
        Give(out, reply);
        return 0;
    }
    int64_t value = 0;
    // A capability that was not set reads as 0 instead of failing; a missing property of another
    // name is an error.
    if (const auto it = m_properties.find({name, port}); it != m_properties.end())
        value = it->second;
    else if (name.rfind("CAP_", 0) != 0)
        return -DRV_E_NOT_FOUND;
    KvaPropReply reply{};
    reply.m_value = value;
    Give(out, reply);
    return 0;
}

int SimKvaCard::I2c(SimIoctl& call, const uint8_t* in, uint8_t* out)
{
    const uint32_t command = Get32(in);
    const SimFile* file = &call.m_file;
    switch (command) {
    case KvaI2cCmd::Lock:
        // The file that holds the lock may lock again, but nothing counts the calls: one Unlock
        // frees it, however often it was locked.
        if (m_i2cHolder != nullptr && m_i2cHolder != file)
            return -DRV_E_TIMEOUT;
        m_i2cHolder = file;
        return 0;
    case KvaI2cCmd::Unlock:
        if (m_i2cHolder != file)
            return -DRV_E_NOT_INITIALIZED;
        m_i2cHolder = nullptr;
        return 0;
    }
    // A transfer without the lock is carried out all the same. It is counted, so that a caller of
    // the model can find out about it.
    if (m_i2cHolder != file)
        ++m_i2cTransfersUnlocked;
    auto device = [this](uint32_t address) -> SimI2cDevice* {
        // The mask drops the read bit, so 0xA0 and 0xA1 lead to the same device.
        const auto it = m_i2c.find(address & 0xFFE);
        return it != m_i2c.end() ? &it->second : nullptr;
    };
    auto read = [](SimI2cDevice& d, uint8_t* to, uint32_t n) {
        // The pointer was set by the last write; reads go on from it.
        uint8_t& pointer = d.m_regs[255];
        // The pointer itself does not move: two reads in a row return the same bytes. The uint8_t
        // cast wraps the register number from 255 to 0.
        for (uint32_t i = 0; i < n; ++i)
            to[i] = d.m_regs[uint8_t(pointer + i)];
    };
    auto write = [](SimI2cDevice& d, const uint8_t* from, uint32_t n) {
        // The raw bytes are logged first, so an empty write is in the list as well although it
        // changes no register.
        d.m_writes.emplace_back(from, from + n);
        if (n == 0)
            return;
        // The first byte sets the pointer, the others are data from there on: 10 AA BB (hex) puts
        // AA in register 0x10 and BB in 0x11, and a read that follows starts at 0x10 again.
        d.m_regs[255] = from[0];
        for (uint32_t i = 1; i < n; ++i)
            d.m_regs[uint8_t(from[0] + i - 1)] = from[i];
    };
    // Read data follow the reply's status word (only the reads have a reply).
    auto readData = [out] { return out + 4; };
    switch (command) {
    case KvaI2cCmd::Read: {
        const auto request = Take<KvaI2cRequest>(in);
        SimI2cDevice* d = device(request.m_a);
        // A read needs the address with its read bit set; an even address is answered as if no
        // device were there.
        if (d == nullptr || (request.m_a & 1) == 0)
            return -DRV_E_NOT_FOUND;
        read(*d, readData(), request.m_b);
        return 0;
    }
    case KvaI2cCmd::Write: {
        const auto request = Take<KvaI2cRequest>(in);
        SimI2cDevice* d = device(request.m_a);
        if (d == nullptr)
            return -DRV_E_NOT_FOUND;
        write(*d, in + sizeof request, request.m_b);
        return 0;
    }
    case KvaI2cCmd::WriteRead: {
        const auto request = Take<KvaI2cWriteRead>(in);
        // Both devices are looked up before anything is written, so a missing read device leaves
        // the write undone. With one device on both sides the write sets the pointer that the read
        // then starts from.
        SimI2cDevice* w = device(request.m_writeAddress);
        SimI2cDevice* r = device(request.m_readAddress);
        if (w == nullptr || r == nullptr)
            return -DRV_E_NOT_FOUND;
        write(*w, in + sizeof request, request.m_writeLength);
        read(*r, readData(), request.m_readLength);
        return 0;
    }
    }
    return -DRV_E_NOT_SUPPORTED;
}

void SimKvaCard::ByteFifo::Push(const uint8_t* data, size_t n)
{
    // When everything was taken the storage starts over, which keeps its capacity and saves the
    // move of old bytes.
    if (m_head != 0 && m_head == m_bytes.size()) {
        m_bytes.clear();
        m_head = 0;
    }
    m_bytes.insert(m_bytes.end(), data, data + n);
}

// The caller makes sure that n is not larger than Size(); nothing is checked here.
void SimKvaCard::ByteFifo::Take(uint8_t* out, size_t n)
{
    std::memcpy(out, m_bytes.data() + m_head, n);
    m_head += n;
    // Drop what was taken once it is the larger part, so the vector does not only grow.
    if (m_head > m_bytes.size() / 2) {
        // With 100 bytes stored and 60 taken, the last 40 move to the front. Fewer bytes are moved
        // than were taken since the last move, so the cost per byte stays bounded.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(m_head));
        m_head = 0;
    }
}

// Sets what an uncabled input receives. A cable to the port takes precedence in SignalAt, whatever
// is set here.
void SimKvaCard::SetPortSignal(int port, const std::string& ioStd, const std::string& subValue)
{
    std::lock_guard lock(Mutex());
    m_signals[port] = {ioStd, subValue};
    Pump();
}

void SimKvaCard::Cable(int outPort, int inPort)
{
    std::lock_guard lock(Mutex());
    // Keyed by the input, so an input has one source and a second call for it replaces the first.
    m_cables[inPort] = outPort;
    // Two ports of one frame memory: play-out and capture through it.
    SimFrameMemory* out = FrameMemory(outPort / 2);
    // Ports come in pairs, two to a frame memory: port 5 is channel 1 of pair 2. Within one memory
    // the cable is internal, and between two the receiving memory is told where its frames come
    // from. A pair without a memory is cabled for its byte FIFOs alone.
    SimFrameMemory* in = FrameMemory(inPort / 2);
    if (out != nullptr && out == in)
        out->Cable(outPort % 2, inPort % 2);
    else if (out != nullptr && in != nullptr)
        in->CableFrom(*out, outPort % 2, inPort % 2);
    Pump();
}

uint32_t SimKvaCard::AsiFifoSize(int port) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_fifoSizes.find(port);
    return it == m_fifoSizes.end() ? 0 : it->second;
}

size_t SimKvaCard::RxFifoLoad(int port) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_rxFifos.find(port);
    return it == m_rxFifos.end() ? 0 : it->second.Size();
}

// Finds a register by the block property of a port plus a byte offset. Null means that the port
// has no such block or that the word would pass the end of the window; callers take it as a
// register that is not there. In the TX and RX blocks the code uses offset 4 for control and 24
// for the FIFO load, and in RX offset 8 for status.
uint32_t* SimKvaCard::BlockWord(const char* blockProperty, int port, uint32_t offset)
{
    const auto base = m_properties.find({blockProperty, port});
    if (base == m_properties.end())
        return nullptr;
    // Calculated in 64 bits, so the comparison with the window size below cannot be fooled by a
    // sum that wraps.
    const uint64_t at = uint64_t(base->second & 0xFFFF) + offset;
    return at + 4 <= m_config.m_windowSize ? &Reg(uint32_t(at)) : nullptr;
}

std::pair<std::string, std::string> SimKvaCard::SignalAt(int inPort) const
{
    // A cabled input sees the IOSTD setting of the output at the other end. An output without that
    // setting gives empty strings, which SeesSignal takes as no signal.
    if (const auto cable = m_cables.find(inPort); cable != m_cables.end()) {
        const auto out = m_ioConfig.find({cable->second, "IOSTD"});
        return out == m_ioConfig.end() ? std::pair<std::string, std::string>{} : out->second;
    }
    const auto it = m_signals.find(inPort);
    return it == m_signals.end() ? std::pair<std::string, std::string>{} : it->second;
}

bool SimKvaCard::SeesSignal(int inPort) const
{
    const auto [ioStd, sub] = SignalAt(inPort);
    const auto own = m_ioConfig.find({inPort, "IOSTD"});
    // The input's own IOSTD must be set and equal to the signal's. The sub-value is compared just
    // when the signal has one, so a signal without it matches any setting of the port.
    return !ioStd.empty() && own != m_ioConfig.end() && own->second.first == ioStd &&
           (sub.empty() || own->second.second == sub);
}

// Brings FIFOs and registers to the present state: bytes cross the cables, inputs get their signal
// status, demodulator ports are refilled. It is called after each change that can matter to these,
// and calling it again without a change does no harm. The caller holds the mutex.
void SimKvaCard::Pump()
{
    for (const auto& [inPort, outPort] : m_cables) {
        ByteFifo& tx = m_txFifos[outPort];
        const uint32_t* txCtrl = BlockWord("REGISTERS_TX", outPort, 4);
        const uint32_t* rxCtrl = BlockWord("REGISTERS_RX", inPort, 4);
        // Bits 5 and 6 of the transmit control are the state, and 3 is send. In another state the
        // bytes stay in the transmit FIFO.
        if (tx.Size() != 0 && txCtrl != nullptr && (*txCtrl >> 5 & 3) == 3) {
            std::vector<uint8_t> wire(tx.Size());
            tx.Take(wire.data(), wire.size());
            // The bytes have left the transmitter by now. If the receive bit is off or the
            // standards differ they are lost, as on a real cable.
            if (rxCtrl != nullptr && (*rxCtrl >> 5 & 1) != 0 && SeesSignal(inPort))
                m_rxFifos[inPort].Push(wire.data(), wire.size());
        }
        if (uint32_t* load = BlockWord("REGISTERS_TX", outPort, 24))
            *load = uint32_t(std::min<size_t>(tx.Size(), UINT32_MAX));
    }
    // A set, because a port can have both a signal and a cable and its status should be worked out
    // once.
    std::set<int> inputs;
    for (const auto& [port, signal] : m_signals)
        inputs.insert(port);
    for (const auto& [port, out] : m_cables)
        inputs.insert(port);
    for (const int port : inputs) {
        if (uint32_t* status = BlockWord("REGISTERS_RX", port, 8)) {
            // Clears the standard code in bits 0 and 1 and the four flags in bits 14 to 17,
            // leaving the rest of the register alone. Without a signal they stay 0.
            uint32_t word = *status & ~(3u | 0xFu << 14);
            if (SeesSignal(port)) {
                const auto [ioStd, sub] = SignalAt(port);
                const bool sdi = ioStd == "SDI" || ioStd == "SPISDI";
                // An SDI signal whose sub-value contains 525 is reported as 1; other SDI signals
                // and other standards as 2.
                const uint32_t code =
                    !sdi ? 2 : sub.find("525") != std::string::npos ? 1 : 2;
                word |= code | 1u << 14 | 1u << 15 | 1u << 16;
            }
            *status = word;
        }
        if (uint32_t* load = BlockWord("REGISTERS_RX", port, 24))
            *load = uint32_t(std::min<size_t>(m_rxFifos[port].Size(), UINT32_MAX));
    }
    // The demodulator ports' converters deliver while the port receives.
    for (const int port : m_demodPorts) {
        ByteFifo& fifo = m_rxFifos[port];
        const uint32_t* rxCtrl = BlockWord("REGISTERS_RX", port, 4);
        // The FIFO is topped up to a fixed level, not filled by time, so the reader sets the pace:
        // with 100 bytes missing, the source is asked for 100.
        if (rxCtrl != nullptr && (*rxCtrl >> 5 & 1) != 0 && fifo.Size() < kDemodFifoLevel) {
            std::vector<uint8_t> words(kDemodFifoLevel - fifo.Size());
            // The offset counts the port's stream from its start and carries on between calls, so
            // the source is asked for consecutive ranges without gaps or overlap.
            uint64_t& offset = m_rxOffsets[port];
            const auto source = m_sources.find(port);
            if (source == m_sources.end())
                SimStreamPattern(offset, words.data(), words.size());
            else if (source->second)
                source->second(offset, words.data(), words.size());
            offset += words.size();
            fifo.Push(words.data(), words.size());
        }
        if (uint32_t* load = BlockWord("REGISTERS_RX", port, 24))
            HardwareWrite(load, uint32_t(std::min<size_t>(fifo.Size(), UINT32_MAX)));
    }
}

// The port then sends bytes per ticks of the card's clock, as AdvanceClock moves it.
void SimKvaCard::SetTxDrainRate(int port, uint64_t bytes, uint64_t ticks)
{
    std::lock_guard lock(Mutex());
    TxDrain& drain = m_txDrains[port];
    drain.m_bytes = bytes;
    // A divisor of 0 is replaced by 1, since AdvanceClock divides by it.
    drain.m_ticks = ticks != 0 ? ticks : 1;
    // The carry is a remainder in units of the old rate and means nothing under the new one.
    drain.m_carry = 0;
    RefreshTxLoad(port);
}

void SimKvaCard::SetTxDrainAtOnce(int port)
{
    std::lock_guard lock(Mutex());
    m_txDrains[port].m_atOnce = true;
    RefreshTxLoad(port);
}

// Takes at most n bytes off the FIFO and hands them to the sink, or to m_sent where no sink was
// set. A larger n is cut to the load, so SIZE_MAX empties the FIFO. The load register is refreshed
// also when nothing was sent.
void SimKvaCard::SendTxFifo(int port, size_t n)
{
    ByteFifo& fifo = m_txFifos[port];
    n = std::min(n, fifo.Size());
    if (n != 0) {
        std::vector<uint8_t> wire(n);
        fifo.Take(wire.data(), n);
        // The same offset counter serves both directions; for an output it is the position of the
        // next byte sent.
        uint64_t& offset = m_rxOffsets[port];
        const auto sink = m_sinks.find(port);
        if (sink == m_sinks.end()) {
            std::vector<uint8_t>& sent = m_sent[port];
            sent.insert(sent.end(), wire.begin(), wire.end());
        } else if (sink->second) {
            sink->second(offset, wire.data(), n);
        }
        offset += n;
    }
    RefreshTxLoad(port);
}

// Empties the FIFOs of the ports set to drain at once: one port, or all of them for a negative
// number. Normally the port has to be in the send state; evenIdle overrides that when a file
// closes.
void SimKvaCard::DrainAtOnce(int port, bool evenIdle)
{
    for (const auto& [p, drain] : m_txDrains) {
        if (!drain.m_atOnce || (port >= 0 && p != port))
            continue;
        const uint32_t* ctrl = BlockWord("REGISTERS_TX", p, 4);
        if (evenIdle || (ctrl != nullptr && (*ctrl >> 5 & 3) == 3))
            SendTxFifo(p, SIZE_MAX);
    }
}

size_t SimKvaCard::TxFifoLoad(int port) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_txFifos.find(port);
    return it == m_txFifos.end() ? 0 : it->second.Size();
}

void SimKvaCard::RefreshTxLoad(int port)
{
    if (uint32_t* load = BlockWord("REGISTERS_TX", port, 24))
        *load = uint32_t(std::min<size_t>(m_txFifos[port].Size(), UINT32_MAX));
}

void SimKvaCard::AdvanceClock(uint64_t ticks)
{
    std::lock_guard lock(Mutex());
    // The 64-bit clock is split over two registers, the low half at 12 and the high half at 24.
    // Adding to the joined value carries over: 0xFFFFFFFF plus 1 leaves 0 in the low half and adds
    // 1 to the high half.
    const uint64_t clock = (uint64_t(Reg(24)) << 32 | Reg(12)) + ticks;
    Reg(12) = uint32_t(clock);
    Reg(24) = uint32_t(clock >> 32);
    for (auto& [port, drain] : m_txDrains) {
        const uint32_t* ctrl = BlockWord("REGISTERS_TX", port, 4);
        if (ctrl == nullptr || (*ctrl >> 5 & 3) != 3) {
            // A port that does not send owes nothing: the live flag goes off and the part of a
            // byte owed is dropped. The latched flag stays until it is cleared by request.
            drain.m_underflow = false;
            drain.m_carry = 0;
            continue;
        }
        // Whole periods first, so that no product overflows for rates below 2^32 bytes.
        uint64_t owed = ticks / drain.m_ticks * drain.m_bytes;
        // The remainder is kept, so many small steps send as much as one large step. At 3 bytes
        // per 10 ticks, 25 ticks give 6 for the whole periods and a carry of 15, which yields one
        // more byte and leaves 5: 7 bytes sent, half a byte still owed.
        drain.m_carry += ticks % drain.m_ticks * drain.m_bytes;
        owed += drain.m_carry / drain.m_ticks;
        drain.m_carry %= drain.m_ticks;
        ByteFifo& fifo = m_txFifos[port];
        // Judged before SendTxFifo takes the bytes, because the comparison needs the load as it
        // was. The latched copy remembers an underflow that later steps no longer show.
        drain.m_underflow = owed > fifo.Size();
        drain.m_latched = drain.m_latched || drain.m_underflow;
        SendTxFifo(port, size_t(std::min<uint64_t>(owed, fifo.Size())));
    }
}

int SimKvaCard::TxGroup(uint32_t command, int32_t port, const uint8_t* in, uint8_t* out)
{
    const auto it = m_txDrains.find(port);
    if (it == m_txDrains.end())
        return 0;  // scripted replies are answered before the groups
    TxDrain& drain = it->second;
    // An at-once port sends before its flags are looked at, so its load register is current when
    // the caller goes on to read it.
    DrainAtOnce(port, false);
    constexpr uint32_t kUnderflow = 2;
    if (command == KvaTxCmd::GetFlags && out != nullptr) {
        // The first word is the state after the last clock step, the second the latched one.
        // Clearing affects the latched flag alone, and just when its bit is in the request.
        Put32(out, drain.m_underflow ? kUnderflow : 0);
        Put32(out + 4, drain.m_latched ? kUnderflow : 0);
    } else if (command == KvaTxCmd::ClearFlags && (Get32(in + sizeof(KvaHead)) & kUnderflow) != 0) {
        drain.m_latched = false;
    }
    return 0;
}

int SimKvaCard::SharedBuffer(const uint8_t* in)
{
    // The transmit side looks at the request first; when it takes it, the receive and capture
    // cases below must not handle it again.
    if (IpTxSharedBuffer(in))
        return 0;
    const auto request = Take<KvaSharedBufRequest>(in);
    const uint32_t command = request.m_head.m_command;
    const int32_t port = request.m_head.m_port;
    const KvaSharedBufArgs& args = request.m_args;
    if (command == 1 && args.m_mode == 1) {
        // The address is memory of the calling program, which MemlessWrite fills directly. Sharing
        // starts the count anew, and the register goes back to its start value with it.
        SharedBuf& buf = m_sharedBuffers[port];
        buf.m_buffer = reinterpret_cast<uint8_t*>(uintptr_t(args.m_address));
        buf.m_size = args.m_size;
        buf.m_count = 0;
        if (uint32_t* count = BlockWord("REGISTERS_DMA", port, 52))
            *count = kMemlessCounterStart;
    } else if (command == 1 && int32_t(args.m_mode) == KvWire::KvaIpRxShareMode &&
               int32_t(args.m_kind) == KvWire::KvaIpRxShareKind) {
        IpRing& ring = m_ipRings[args.m_channel];
        // This gives the address and total size of the block. The size of the ring inside it comes
        // separately, with SetBuffer, and IpReceive delivers nothing until both are known.
        ring.m_block = reinterpret_cast<uint8_t*>(uintptr_t(args.m_address));
        ring.m_bytes = args.m_size;
    } else if (command == 4) {
        // Both kinds are dropped, one by port and one by channel. Erasing a key that is not there
        // does nothing.
        m_sharedBuffers.erase(port);
        m_ipRings.erase(args.m_channel);
    }
    return 0;
}

int32_t SimKvaCard::IpRxChannel() const
{
    std::lock_guard lock(Mutex());
    for (const auto& [id, channel] : m_ipChannels)
        if (!channel.m_tx)
            return id;
    return -1;
}

uint32_t SimKvaCard::IpRxRingSize(int32_t channel) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_ipRings.find(channel);
    return it == m_ipRings.end() ? 0 : it->second.m_ring;
}

// Puts received bytes into the ring shared with the program and returns how many fitted. The
// result is 0 while the channel is unknown, not switched on with control value 1, or without a
// usable ring; bytes that do not fit are left to the caller.
size_t SimKvaCard::IpReceive(int32_t channel, const uint8_t* bytes, size_t count)
{
    std::lock_guard lock(Mutex());
    const auto c = m_ipChannels.find(channel);
    const auto it = m_ipRings.find(channel);
    if (c == m_ipChannels.end() || c->second.m_control != 1 || it == m_ipRings.end())
        return 0;
    const IpRing& ring = it->second;
    if (ring.m_block == nullptr || ring.m_ring == 0 ||
        ring.m_bytes < KvWire::KvaIpRxHeaderBytes + ring.m_ring)
        return 0;
    uint8_t* data = ring.m_block + KvWire::KvaIpRxHeaderBytes;
    // The program moves its read index in the same memory while this runs, so the indices are
    // accessed atomically in place.
    auto word = [&](uint32_t at) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.m_block + at)); };
    // Acquire, so that the space the reader has given back is seen as free only after its reads.
    // The modulo keeps an index from the shared block within the ring.
    const uint32_t read = word(KvWire::KvaIpRxReadAt).load(std::memory_order_acquire) % ring.m_ring;
    uint32_t write = word(KvWire::KvaIpRxWriteAt).load(std::memory_order_relaxed) % ring.m_ring;
    // One byte stays free, so that equal indices mean empty and not full. With a ring of 8, read 2
    // and write 5, three bytes are stored and 4 can be added.
    const uint32_t space = (read + ring.m_ring - write - 1) % ring.m_ring;
    const size_t n = std::min<size_t>(count, space);
    for (size_t i = 0; i < n; i++) {
        data[write] = bytes[i];
        write = (write + 1) % ring.m_ring;
    }
    // Stored once, after the data, with release order: a reader that sees the new index also sees
    // the bytes before it.
    word(KvWire::KvaIpRxWriteAt).store(write, std::memory_order_release);
    return n;
}

bool SimKvaCard::MemlessWrite(int port, const uint8_t* bytes, size_t count)
{
    std::lock_guard lock(Mutex());
    const auto it = m_sharedBuffers.find(port);
    if (it == m_sharedBuffers.end() || it->second.m_buffer == nullptr || it->second.m_size == 0)
        return false;
    SharedBuf& buf = it->second;
    // The running count picks the position: with a buffer of 8 bytes, byte number 10 lands at
    // index 2. Old bytes are overwritten whether or not they were read.
    for (size_t i = 0; i < count; ++i, ++buf.m_count)
        buf.m_buffer[buf.m_count % buf.m_size] = bytes[i];
    if (uint32_t* word = BlockWord("REGISTERS_DMA", port, 52))
        *word = uint32_t(kMemlessCounterStart + buf.m_count);
    return true;
}

size_t SimKvaCard::SharedBufferSize(int port) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_sharedBuffers.find(port);
    return it == m_sharedBuffers.end() ? 0 : it->second.m_size;
}

// Moves one block between the program's buffer and the port. Reads on cabled, demodulator and fed
// ports come from the receive FIFO; writes on cabled or draining ports go into the transmit FIFO.
// What remains goes straight to or from the port's source or sink, without limit or delay.
int SimKvaCard::Transfer(const uint8_t* in, bool read)
{
    const auto request = Take<KvaTransfer>(in);
    const int32_t port = request.m_port;
    auto* buffer = reinterpret_cast<uint8_t*>(uintptr_t(request.m_buffer));
    const uint32_t length = request.m_length;
    ++m_transfers;
    if (read && (m_cables.count(port) != 0 || m_demodPorts.count(port) != 0 || m_feeds.count(port) != 0)) {
        // What is on its way comes in first, from cables and converters and then from feeds, so a
        // read fails only when the bytes are really not there.
        Pump();
        RunFeeds();
        ByteFifo& fifo = m_rxFifos[port];
        // A read is all or nothing: with too few bytes it times out and takes none, so the caller
        // can repeat it without losing data.
        if (fifo.Size() < length)
            return -DRV_E_TIMEOUT;
        fifo.Take(buffer, length);
        // The bytes just taken changed the load, and the register has to show that.
        Pump();
        return 0;
    }
    const bool cabled = std::any_of(m_cables.begin(), m_cables.end(),
                                    [port](const auto& c) { return c.second == port; });
    // The cable check comes before the drain check, so on a cabled port the cable carries the
    // bytes and a drain does not get them here.
    if (!read && cabled) {
        m_txFifos[port].Push(buffer, length);
        Pump();
        return 0;
    }
    if (!read && m_txDrains.count(port) != 0) {
        m_txFifos[port].Push(buffer, length);
        // The load is shown with the new bytes first; a port that drains at once refreshes it
        // again as it empties.
        RefreshTxLoad(port);
        DrainAtOnce(port, false);
        return 0;
    }
    // Writes without a FIFO and reads from a source both advance this offset, so consecutive
    // transfers join up into one stream.
    uint64_t& offset = m_rxOffsets[port];
    if (read) {
        const auto it = m_sources.find(port);
        if (it == m_sources.end())
            SimStreamPattern(offset, buffer, length);
        else if (it->second)
            it->second(offset, buffer, length);
    } else {
        const auto it = m_sinks.find(port);
        if (it == m_sinks.end()) {
            std::vector<uint8_t>& sent = m_sent[port];
            sent.insert(sent.end(), buffer, buffer + length);
        } else if (it->second) {
            it->second(offset, buffer, length);
        }
    }
    offset += length;
    return 0;
}

// Handles the channels of both directions. Command 1 opens one and returns its number; most others
// name a channel, which must exist and have the direction of the request.
int SimKvaCard::Ip(const uint8_t* in, uint8_t* out, bool tx)
{
    const uint32_t command = Get32(in);
    if (command == 1) {
        // Numbers come from one counter for both directions and are not reused after a close, so a
        // stale number does not reach a newer channel.
        const int32_t id = m_nextChannel++;
        IpChannel channel;
        channel.m_tx = tx;
        channel.m_port = Take<KvaHead>(in).m_port;
        m_ipChannels[id] = std::move(channel);
        Put32(out, uint32_t(id));
        if (m_onIpAttach)
            m_onIpAttach();
        return 0;
    }
    // A write is accepted before the channel lookup, and its data are not used here.
    if (tx && command == KvaIpTxCmd::Write)
        return 0;
    const auto request = Take<KvaIpCommand>(in);
    const int32_t id = request.m_args.m_channel;
    const uint32_t word = request.m_args.m_words[0];
    const auto it = m_ipChannels.find(id);
    // A receive channel named in a transmit request counts as not found, and the other way round.
    if (it == m_ipChannels.end() || it->second.m_tx != tx)
        return -DRV_E_NOT_FOUND;
    IpChannel& channel = it->second;
    switch (command) {
    case 2: channel.m_clearedFlags = word; return 0;
    case 3:
        m_ipChannels.erase(it);
        m_ipTxRings.erase(id);
        return 0;
    case 6:
        channel.m_control = word;
        if (tx)
            IpTxControl(id, channel.m_control);
        return 0;
    }
    if (tx && command == KvaIpTxCmd::SetIpPars) {
        m_ipTxPars[id].assign(in, in + KvaRequestShape(KvaIpTx, KvaIpTxCmd::SetIpPars).m_in);
        return 0;
    }
    if (!tx && command == KvaIpRxCmd::SetBuffer) {
        const uint32_t first = word;
        // The size in the request includes a slack, which is taken off to get the ring. A size
        // that does not exceed the slack gives 0, which IpReceive treats as no ring.
        m_ipRings[id].m_ring = first > KvWire::KvaIpRxRingSlack ? first - KvWire::KvaIpRxRingSlack : 0;
        return 0;
    }
    if (!tx && command == KvaIpRxCmd::RxMode) {
        channel.m_mode = word;
        return 0;
    }
    if (!tx && command == KvaIpRxCmd::SetIpPars) {
        // Kept as raw bytes, so that the whole request can be inspected later. GetIpPars
        // recognises by the size whether any were set.
        channel.m_rxPars.assign(in, in + sizeof(KvaIpRxParsRequest));
        return 0;
    }
    if (!tx && command == KvaIpRxCmd::GetIpPars) {
        const bool set = channel.m_rxPars.size() == sizeof(KvaIpRxParsRequest);
        const auto programmed = set ? Take<KvaIpRxParsRequest>(channel.m_rxPars.data())
                                    : KvaIpRxParsRequest{};
        KvaIpRxParsReply reply{};
        // A protocol set on the channel wins; 0xFFFFFFFF stands for none, and then the programmed
        // one is reported, or the default of an empty record if nothing was programmed.
        reply.m_protocol = channel.m_protocol != 0xFFFFFFFF ? channel.m_protocol
                                                            : uint32_t(programmed.m_protocol);
        reply.m_fecRows = channel.m_fecRows;
        reply.m_fecColumns = channel.m_fecColumns;
        reply.m_tpPerIp = channel.m_tpPerIp;
        reply.m_vidStd = set ? uint32_t(programmed.m_vidStd) : 0xFFFFFFFFu;
        Give(out, reply);
        return 0;
    }
    if (!tx && command == KvaIpRxCmd::SrcFilter) {
        // A long filter list arrives in several requests, and the chunks are kept in the order of
        // arrival.
        channel.m_filterChunks.emplace_back(in, in + sizeof(KvaSrcFilterChunk));
        return 0;
    }
    return 0;
}

void SimKvaCard::SetNwPort(int port, const std::array<uint8_t, 6>& mac)
{
    std::lock_guard lock(Mutex());
    m_nwPorts[port] = mac;
}

int SimKvaCard::NwGroup(uint32_t command, const uint8_t* in, uint8_t* out, uint32_t room)
{
    const auto port = m_nwPorts.find(Take<KvaHead>(in).m_port);
    // Just the ports added with SetNwPort have answers of their own; for others the request
    // succeeds with zeros.
    if (port == m_nwPorts.end() || out == nullptr)
        return Scripted(KvaNwGroup, command, out, room);
    if (command == KvaNwCmd::Mac && room >= 6) {
        std::memcpy(out, port->second.data(), 6);
        return 0;
    }
    if (command == KvaNwCmd::Link && room >= 4) {
        Put32(out, 1);  // up
        return 0;
    }
    return Scripted(KvaNwGroup, command, out, room);
}

// --- type 0xBC --------------------------------------------------------------------------

int SimKvaCard::AnswerBc(SimIoctl& call, uint32_t code, const uint8_t* in, uint32_t inSize,
                         uint8_t* out, uint32_t room)
{
    // The first word counts as the command for every code of this type. In the I/O configuration
    // requests it is the number of items, so a script for those is stored under that number.
    const uint32_t command = Get32(in);
    if (m_scripts.count({code, command}) != 0)
        return Scripted(code, command, out, room);
    auto fits = [room](uint32_t n) { return room >= n; };
    switch (code) {
    case KvaEncoder:
        return EncoderRequest(call, in, inSize, out, room);
    case KvaVpd:
        return Vpd(in, inSize, out, room);
    case KvaTableProperty:
        return TableProperty(in, out, room);
    case KvaPort:
        switch (command) {
        case KvaPortCmd::Access: {
            const auto claim = Take<KvaClaimRequest>(in);
            return Claim(call, code, claim.m_unit, claim.m_kind);
        }
        case KvaPortCmd::DeviceAccess: {
            // Acquire and release change the claim. Any other kind is a question, answered with in
            // use when another file holds the device, and with 0 when it is free or held by the
            // caller.
            const uint32_t kind = Take<KvaClaimRequest>(in).m_kind;
            if (kind == KvaAcquire || kind == KvaRelease)
                return Claim(call, code, DeviceUnit, kind);
            const auto held = m_claims.find({code, DeviceUnit});
            return held != m_claims.end() && held->second != &call.m_file ? -DRV_E_IN_USE : 0;
        }
        case KvaPortCmd::VidStd:
            // Answered for ports with a frame memory; the others go on to the quiet success at the
            // end.
            if (SimFrameMemory* memory = FrameMemory(int32_t(Get32(in + 4)) / 2)) {
                if (!fits(16))
                    return -DRV_E_INVALID_ARG;
                // A detected standard set on the memory goes before the one it was made with.
                // Unknown, -1, is passed on as 0xFFFFFFFF and not looked up in the code table.
                const int std = memory->m_detectedVidStd.value_or(memory->Props().GetVidStd().m_VidStd);
                Put32(out, std == -1 ? 0xFFFFFFFFu : uint32_t(Kvapi::VidStdToDriverCode(std)));
                return 0;
            }
            break;
        case KvaPortCmd::GetTiming:
            if (!fits(24))
                return -DRV_E_INVALID_ARG;
            std::memcpy(out, m_timing.data(), 24);
            return 0;
        case KvaPortCmd::SetTiming:
            static_assert(sizeof m_timing == sizeof(KvaTiming));
            std::memcpy(m_timing.data(), in + sizeof(KvaHead), sizeof(KvaTiming));
            return 0;
        }
        break;
    case KvaPortStd:
        if (command == KvaPortStdCmd::Access) {
            const auto claim = Take<KvaClaimRequest>(in);
            return Claim(call, code, claim.m_unit, claim.m_kind);
        }
        break;
    case KvaSpiFlash:
        return Flash(call, in, inSize, out, room);
    case KvaDmaOwner:
        return Claim(call, code, 0, Take<KvaClaimRequest>(in).m_kind);
    case KvaDma:
        return Dma(in, inSize, out, room);
    case KvaIoConfigRead: {
        const uint32_t n = Get32(in);
        // The products are formed in 64 bits, so a huge item count cannot wrap to a small size and
        // pass the check.
        if (inSize < IoConfigQueriesAt + sizeof(IoConfigQuery) * uint64_t(n) ||
            room < sizeof(IoConfigReply) * uint64_t(n))
            return -DRV_E_INVALID_ARG;
        for (uint32_t i = 0; i < n; ++i) {
            const auto q = Take<IoConfigQuery>(in + IoConfigQueriesAt + sizeof(IoConfigQuery) * i);
            std::pair<std::string, std::string> values;
            // A setting that was written comes first, then the value an unset group has by
            // default. If neither exists the whole request fails, also when earlier items were
            // found.
            if (const auto it = m_ioConfig.find({q.m_PortIndex, Name(q.m_Group)}); it != m_ioConfig.end())
                values = it->second;
            else if (const char* unset = SimUnsetIoConfig(m_properties, q.m_PortIndex, Name(q.m_Group)))
                values.first = unset;
            else
                return -DRV_E_NOT_FOUND;
            uint8_t* at = out + sizeof(IoConfigReply) * i;
            // Starts from the zeroed reply, so the last byte that strncpy leaves alone ends the
            // text.
            auto a = Take<IoConfigReply>(at);
            std::strncpy(a.m_Value, values.first.c_str(), IoConfigNameSize - 1);
            std::strncpy(a.m_SubValue, values.second.c_str(), IoConfigNameSize - 1);
            const auto par = m_ioConfigParam.find({q.m_PortIndex, Name(q.m_Group)});
            a.m_ParXtra0 = par == m_ioConfigParam.end() ? -1 : par->second;
            a.m_ParXtra1 = -1;
            Give(at, a);
        }
        return 0;
    }
    case KvaIoConfigWrite: {
        const uint32_t n = Get32(in);
        if (inSize < IoConfigItemsAt + sizeof(IoConfigItem) * uint64_t(n))
            return -DRV_E_INVALID_ARG;
        for (uint32_t i = 0; i < n; ++i) {
            const auto item = Take<IoConfigItem>(in + IoConfigItemsAt + sizeof(IoConfigItem) * i);
            const int port = item.m_PortIndex;
            const std::string group = Name(item.m_Group);
            // Replaces the value and sub-value together; an empty sub-value removes the old one.
            m_ioConfig[{port, group}] = {Name(item.m_Value), Name(item.m_SubValue)};
            m_ioConfigWrites.push_back({port, group, item.m_OwnPort});
        }
        // Run once after all items, so that ports are compared with the complete new configuration
        // and not with half of it.
        Pump();
        return 0;
    }
    case KvaPortModeLog:
        if (command == KvaModeLogCmd::ModesWrite) {
            const auto request = Take<KvaModesWrite>(in);
            // A negative count turns into a large unsigned number and is cut to the maximum like
            // any other that is too high.
            const uint32_t n = std::min<uint32_t>(uint32_t(request.m_count), KvaMaxSetModes);
            m_modes.assign(n, 0);
            // The modulo keeps each index within the n entries just made. With n 0 the loop is not
            // entered, so there is no division by zero.
            for (uint32_t i = 0; i < n; ++i)
                m_modes[size_t(request.m_indices[i]) % n] = request.m_modes[i];
            return 0;
        }
        if (command == KvaModeLogCmd::ModesRead && fits(sizeof(KvaModesReply))) {
            KvaModesReply reply{};
            // The number of stored modes is reported; the copy below stops at what the reply can
            // hold.
            reply.m_count = uint32_t(m_modes.size());
            for (size_t i = 0; i < m_modes.size() && i < KvaMaxModes; ++i)
                reply.m_modes[i] = m_modes[i];
            Give(out, reply);
            return 0;
        }
        break;
    case KvaMessage:
        if (command == KvaMsgCmd::Write) {
            const auto request = Take<KvaMsgWrite>(in);
            const uint32_t n = std::min<uint32_t>(uint32_t(request.m_length), KvaMaxMessage);
            m_message.assign(request.m_data, request.m_data + n);
            return 0;
        }
        if (command == KvaMsgCmd::Read && fits(sizeof(KvaMsgReply))) {
            KvaMsgReply reply{};
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!m_message.empty())
                std::memcpy(reply.m_data, m_message.data(), m_message.size());
            reply.m_length = uint32_t(m_message.size());
            Give(out, reply);
            return 0;
        }
        if (command == KvaMsgCmd::Reset) {
            m_message.clear();
            return 0;
        }
        break;
    }
    return Scripted(code, command, out, room);
}

int SimKvaCard::TableProperty(const uint8_t* in, uint8_t* out, uint32_t room)
{
    const auto request = Take<KvaTablePropRequest>(in);
    const std::string name = Name(request.m_name);
    const int32_t typeNumber = request.m_typeNumber;
    const int32_t subDevice = request.m_subDevice;
    m_propertyQueries.push_back({name, typeNumber, subDevice, request.m_port});
    // The exact type number is tried first, then -1, the entry meant for all types.
    auto it = m_tables.find({name, typeNumber, subDevice});
    if (it == m_tables.end())
        it = m_tables.find({name, -1, subDevice});
    if (it == m_tables.end())
        return -DRV_E_NOT_FOUND;
    const uint32_t capacity = request.m_capacity;
    KvaTablePropReplyHead head{};
    // The full number of entries is reported even if fewer are copied, so a caller with a small
    // buffer learns how much to ask for.
    head.m_count = uint32_t(it->second.size());
    Give(out, head);
    constexpr size_t kEntry = sizeof it->second[0];
    const size_t n = std::min<size_t>({it->second.size(), capacity, (room - sizeof head) / kEntry});
    for (size_t i = 0; i < n; ++i)
        std::memcpy(out + sizeof head + kEntry * i, it->second[i].data(), kEntry);
    return 0;
}

int SimKvaCard::Vpd(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t room)
{
    const uint32_t command = Get32(in);
    if (command == KvaVpdCmd::RawRead || command == KvaVpdCmd::RawWrite) {
        const auto raw = Take<KvaVpdRawRequest>(in);
        const uint32_t at = raw.m_offset;
        const uint32_t n = raw.m_length;
        // The offset is checked first, so the subtraction cannot go below zero and no sum of
        // offset and length can wrap.
        if (at > m_eeprom.size() || n > m_eeprom.size() - at)
            return -DRV_E_INVALID_ARG;
        if (command == KvaVpdCmd::RawRead) {
            if (room < 4 + n)
                return -DRV_E_INVALID_ARG;
            // The data start behind a 4-byte word at the head of the reply, which stays 0 for a
            // raw read.
            std::memcpy(out + 4, m_eeprom.data() + at, n);
        } else {
            if (inSize < sizeof raw + n)
                return -DRV_E_INVALID_ARG;
            std::memcpy(m_eeprom.data() + at, in + sizeof raw, n);
        }
        return 0;
    }
    const auto request = Take<KvaVpdRequest>(in);
    // The length is limited to the field, and a negative one becomes large and is limited as well.
    // The keyword needs no terminator, since the length alone ends it.
    const uint32_t keyLength = std::min<uint32_t>(uint32_t(request.m_keywordLength), uint32_t(sizeof request.m_keyword));
    const std::string keyword(request.m_keyword, keyLength);
    switch (command) {
    case KvaVpdCmd::Read: {
        m_lastVpdCapacity = request.m_length;
        const auto it = m_vpd.find(keyword);
        if (it == m_vpd.end())
            return -DRV_E_NOT_FOUND;
        // The item's whole length goes into the first word, whatever part of it is copied behind
        // it.
        Put32(out, uint32_t(it->second.size()));
        const size_t n = std::min<size_t>({it->second.size(), m_lastVpdCapacity, room - 4});
        if (n > 0)
            std::memcpy(out + 4, it->second.data(), n);
        return 0;
    }
    case KvaVpdCmd::Write: {
        const uint32_t n = request.m_length;
        if (inSize < sizeof request + n)
            return -DRV_E_INVALID_ARG;
        m_lastVpdWriteFlags = request.m_flags;
        // A write creates the keyword or replaces its whole content; a shorter text leaves nothing
        // of the old one.
        m_vpd[keyword].assign(in + sizeof request, in + sizeof request + n);
        return 0;
    }
    case KvaVpdCmd::Delete:
        // erase returns the number of entries removed, so deleting a keyword that is not there is
        // reported as not found.
        return m_vpd.erase(keyword) != 0 ? 0 : -DRV_E_NOT_FOUND;
    }
    return -DRV_E_NOT_SUPPORTED;
}

// Records one owner per code and unit. The owner is the open file, so two files of one program
// exclude each other, and OnClose frees what a file still holds.
int SimKvaCard::Claim(SimIoctl& call, uint32_t code, int unit, uint32_t kind)
{
    const SimFile* file = &call.m_file;
    const auto key = std::make_pair(code, unit);
    const auto it = m_claims.find(key);
    if (kind == KvaRelease) {
        // A release by another file is refused with the same status as a busy claim.
        if (it == m_claims.end() || it->second != file)
            return -DRV_E_IN_USE;
        m_claims.erase(it);
        return 0;
    }
    // The owner may claim again; nothing is counted, so one release is enough afterwards.
    if (it != m_claims.end() && it->second != file)
        return -DRV_E_IN_USE;
    m_claims[key] = file;
    return 0;
}

SimKvaCard::~SimKvaCard()
{
    // The flag has to be set before the join, or the thread would not leave its loop. Joining
    // here, ahead of the destruction of the members, keeps the thread from using maps that are
    // gone.
    m_feedStop = true;
    if (m_feedThread.joinable())
        m_feedThread.join();
}

void SimKvaCard::SetRxFeed(int port, SimFeed source, uint64_t bytesPerSecond)
{
    // Replaces the source and the rate but not the running state, so a port that is receiving
    // carries on from the same start time. A rate of 0 keeps the FIFO topped up instead of timing
    // it.
    std::lock_guard lock(Mutex());
    Feed& feed = m_feeds[port];
    feed.m_source = std::move(source);
    feed.m_bytesPerSecond = bytesPerSecond;
    // Before the first open there is no reader, and OnOpen then starts the thread.
    if (!m_files.empty() && !m_feedThread.joinable())
        m_feedThread = std::thread([this] { FeedThread(); });
}

void SimKvaCard::FeedThread()
{
    // The card's link delivers in small steps, as a receiver's FIFO fills.
    while (!m_feedStop) {
        {
            // The lock covers one round of work and ends before the sleep, so requests can get in
            // between two rounds.
            std::lock_guard lock(Mutex());
            RunFeeds();
            if (m_ticksFrames)
                for (auto& [pair, memory] : m_frameMemories)
                    if (memory)
                        memory->Tick();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Adds to each fed port's FIFO what its link has delivered since the last call. The feed thread
// runs it in steps and Transfer runs it before a read, so the amount depends on the time passed
// and not on the number of calls.
void SimKvaCard::RunFeeds()
{
    const auto now = std::chrono::steady_clock::now();
    for (auto& [port, feed] : m_feeds) {
        const uint32_t* rxCtrl = BlockWord("REGISTERS_RX", port, 4);
        const bool receiving = rxCtrl != nullptr && (HardwareRead(rxCtrl) >> 5 & 1) != 0 && SeesSignal(port);
        // The clock starts when the port begins to receive, with its bit set and a matching
        // signal. Time before that owes no bytes.
        if (receiving && !feed.m_running) {
            feed.m_since = now;
            feed.m_given = 0;
        }
        feed.m_running = receiving;
        ByteFifo& fifo = m_rxFifos[port];
        size_t want = 0;
        if (receiving && feed.m_bytesPerSecond == 0) {
            want = fifo.Size() < kFeedLevel ? kFeedLevel - fifo.Size() : 0;
        } else if (receiving) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - feed.m_since).count();
            // At 1000000 bytes per second, 2 ms after the start 2000 bytes are due. What was given
            // already is subtracted, with a minimum so that the unsigned result cannot go below
            // zero.
            const uint64_t due = uint64_t(double(feed.m_bytesPerSecond) * double(ns) / 1e9);
            // A reader that stops does not make the FIFO grow without bound.
            want = size_t(std::min<uint64_t>(due - std::min(due, feed.m_given),
                                             kSimKvaMaxFifoSize - std::min<size_t>(fifo.Size(), kSimKvaMaxFifoSize)));
        }
        if (want != 0 && feed.m_source) {
            std::vector<uint8_t> bytes(want);
            // The source may give fewer bytes than asked for, and just those are pushed. The
            // minimum guards the buffer against a result above want.
            const size_t n = std::min(feed.m_source(bytes.data(), want), want);
            fifo.Push(bytes.data(), n);
            feed.m_given += want;  // what the link owed, given or not: no catching up later
        }
        if (uint32_t* load = BlockWord("REGISTERS_RX", port, 24))
            HardwareWrite(load, uint32_t(std::min<size_t>(fifo.Size(), UINT32_MAX)));
    }
}

SimKvaRfSerial& SimKvaCard::AddRfSerial(int port)
{
    auto& serial = m_rfSerials[port];
    serial.reset();  // a port's interface has one watcher
    // The watcher works on the port's RF block inside the register window. A reference from an
    // earlier call for this port is no longer valid.
    serial = std::make_unique<SimKvaRfSerial>(m_window + RfBlockOffset(port));
    return *serial;
}

SimKvaRfSerial* SimKvaCard::RfSerial(int port)
{
    const auto it = m_rfSerials.find(port);
    return it != m_rfSerials.end() ? it->second.get() : nullptr;
}

SimKvaEncoder& SimKvaCard::AddEncoder(int port, SimEncoderConfig config)
{
    // These two properties are what makes the port show up as an encoder port with a register
    // block; the requests themselves go to the object made below.
    SetProperty("CAP_AVENC", port, 1);
    SetProperty("REGISTERS_FWB", port, FwbBlockOffset(port));
    auto& encoder = m_encoders[port];
    // A second call for the port destroys the first encoder, so references to it must not be kept.
    encoder = std::make_unique<SimKvaEncoder>(std::move(config));
    return *encoder;
}

SimKvaEncoder* SimKvaCard::Encoder(int port)
{
    const auto it = m_encoders.find(port);
    return it != m_encoders.end() ? it->second.get() : nullptr;
}

int SimKvaCard::EncoderRequest(SimIoctl& call, const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t room)
{
    const uint32_t command = Get32(in);
    const int32_t port = int32_t(Get32(in + 4));
    if (command == KvaEncCmd::Access) {
        // Kind 3 asks about the port it names, from any file.
        const auto request = Take<KvaEncAccessRequest>(in);
        // The kind decides where the port number comes from: the query for a named port uses the
        // unit in the request, the others the port in the head.
        const int32_t unit = request.m_kind == KvaAcquirePort ? request.m_unit : port;
        if (Encoder(unit) == nullptr)
            return -DRV_E_NOT_SUPPORTED;
        if (request.m_kind == KvaAcquire || request.m_kind == KvaRelease)
            return Claim(call, uint32_t(KvaEncoder), unit, request.m_kind);
        const auto held = m_claims.find({uint32_t(KvaEncoder), unit});
        // A query fails just when another file holds the encoder; an encoder that is free or held
        // by the caller gives 0.
        return held != m_claims.end() && held->second != &call.m_file ? -DRV_E_IN_USE : 0;
    }
    SimKvaEncoder* encoder = Encoder(port);
    if (encoder == nullptr)
        return -DRV_E_NOT_SUPPORTED;
    switch (command) {
    case KvaEncCmd::Message: {
        const auto head = Take<KvaEncMessageHead>(in);
        // The order matters: once inSize is known to cover the head, the subtraction cannot wrap,
        // and the message length is checked against what really follows.
        if (inSize < sizeof head || head.m_length > inSize - sizeof head
            || room < sizeof(KvaEncMessageReply) + head.m_replyRoom)
            return -DRV_E_INVALID_ARG;
        const std::vector<uint8_t> reply = encoder->Message(in + sizeof head, head.m_length);
        // The encoder answers a message it does not accept with an empty reply, which becomes an
        // argument error here.
        if (reply.empty())
            return -DRV_E_INVALID_ARG;
        // The length is reported as the firmware sent it; only what fits is copied.
        Put32(out, uint32_t(reply.size()));
        std::memcpy(out + 4, reply.data(), std::min<size_t>(reply.size(), head.m_replyRoom));
        return 0;
    }
    case KvaEncCmd::Status: {
        if (room < sizeof(KvaEncStatusReply))
            return -DRV_E_INVALID_ARG;
        Put32(out, uint32_t(encoder->StatusState()));
        // Three values follow the state word, at offsets 4, 8 and 12.
        for (int i = 0; i < 3; ++i)
            Put32(out + 4 + 4 * i, uint32_t(encoder->m_values[i]));
        return 0;
    }
    case KvaEncCmd::Reset:
        encoder->Reset();
        return 0;
    case KvaEncCmd::SetVidStd:
        encoder->m_vidStd = int32_t(Get32(in + 8));
        return 0;
    case KvaEncCmd::GetSourcePort:
        if (room < 4)
            return -DRV_E_INVALID_ARG;
        Put32(out, uint32_t(encoder->m_sourcePort));
        return 0;
    case KvaEncCmd::SetSourcePort:
        encoder->m_sourcePort = int32_t(Get32(in + 8));
        return 0;
    case KvaEncCmd::GetPairModes: {
        if (room < sizeof(KvaEncPairModesReply))
            return -DRV_E_INVALID_ARG;
        // Looking up a target without modes creates an empty list, so the answer is a count of 0
        // and not an error.
        const std::vector<int32_t>& modes = encoder->m_pairModes[int32_t(Get32(in + 8))];
        Put32(out, uint32_t(modes.size()));
        for (size_t i = 0; i < modes.size() && i < KvaMaxEncPairs; ++i)
            Put32(out + 4 + 4 * i, uint32_t(modes[i]));
        return 0;
    }
    case KvaEncCmd::SetPairModes: {
        const auto request = Take<KvaEncSetPairModes>(in);
        // Checked before the copy, because the request record has room for that many modes and no
        // more.
        if (request.m_count > KvaMaxSetEncPairs)
            return -DRV_E_INVALID_ARG;
        encoder->m_pairModes[request.m_target].assign(request.m_modes, request.m_modes + request.m_count);
        return 0;
    }
    default:
        return -DRV_E_INVALID_ARG;
    }
}

// A pair covers two ports, 2 * pair and the one after it. A new memory replaces the old one, whose
// references then end.
SimFrameMemory& SimKvaCard::AddFrameMemory(int pair, int vidStd, int numFrames)
{
    auto& memory = m_frameMemories[pair];
    memory = std::make_unique<SimFrameMemory>(vidStd, numFrames);
    return *memory;
}

SimFrameMemory* SimKvaCard::FrameMemory(int pair)
{
    const auto it = m_frameMemories.find(pair);
    // A memory that is not valid counts as absent, so callers test one pointer and handle both
    // cases alike.
    return it != m_frameMemories.end() && it->second->IsValid() ? it->second.get() : nullptr;
}

void SimKvaCard::StepFrames(int pair, int64_t frames)
{
    // Lets the caller advance a pair by a given number of frames, apart from the ticks that the
    // feed thread gives when m_ticksFrames is set.
    std::lock_guard lock(Mutex());
    if (SimFrameMemory* memory = FrameMemory(pair))
        memory->Step(frames);
}

int SimKvaCard::Dma(const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t room)
{
    const uint32_t command = Get32(in);
    const int32_t port = int32_t(Get32(in + 4));
    // The sign is tested first because -1 / 2 is 0 in C++: a request for port -1 would otherwise
    // reach the memory of pair 0.
    if (SimFrameMemory* memory = port >= 0 ? FrameMemory(port / 2) : nullptr;
        memory != nullptr && SimFrameMemory::IsFrameCommand(command, in, inSize)) {
        // "DMA_MEM_ALIGNMENT" is in bits, as the card answers it.
        std::optional<int64_t> bits = FindProperty("DMA_MEM_ALIGNMENT", port);
        // The port's own value goes before the card's, and without either the alignment is 0. A
        // value of 256 bits is passed on as 32 bytes.
        if (!bits)
            bits = FindProperty("DMA_MEM_ALIGNMENT", -1);
        return memory->Answer(Mutex(), in, inSize, out, room, uint32_t(bits.value_or(0) / 8), port % 2);
    }
    if ((command == KvaDmaCmd::ReadChunk || command == KvaDmaCmd::WriteChunk) &&
        inSize >= sizeof(KvaDmaChunkRequest)) {
        const auto request = Take<KvaDmaChunkRequest>(in);
        // The host buffer is word 0 of the transfer descriptor.
        auto* host = reinterpret_cast<uint8_t*>(uintptr_t(request.m_desc.m_word0));
        const uint64_t at = request.m_cardOffset;
        uint32_t n = request.m_length;
        if (at > m_cardMemory.size() || n > m_cardMemory.size() - at || room < 4)
            return -DRV_E_INVALID_ARG;
        // A limit makes the transfer shorter than asked for. The reply gives the number of bytes
        // moved, so the caller has to go on from there with the rest.
        if (m_chunkLimit != 0)
            n = std::min(n, m_chunkLimit);
        if (command == KvaDmaCmd::ReadChunk)
            std::memcpy(host, m_cardMemory.data() + at, n);
        else
            std::memcpy(m_cardMemory.data() + at, host, n);
        Put32(out, n);
        return 0;
    }
    return AsiFifoCommand(command, port, in, inSize, out, room);
}

// Handles the FIFO commands that are left after frame memory and chunks. Commands it does not know
// succeed without effect.
int SimKvaCard::AsiFifoCommand(uint32_t command, int32_t port, const uint8_t* in, uint32_t inSize,
                               uint8_t* out, uint32_t room)
{
    // An output port is one with a transmit register block.
    const bool output = BlockWord("REGISTERS_TX", port, 0) != nullptr;
    switch (command) {
    case KvaDmaCmd::FifoLoad: {
        if (room < 4)
            return -DRV_E_INVALID_ARG;
        // Bytes that can cross a cable do so first; the load is then what the FIFO holds
        // afterwards.
        Pump();
        const size_t n = output ? m_txFifos[port].Size() : m_rxFifos[port].Size();
        // Limited to the largest signed value, so a caller that reads the word as a signed number
        // does not see it negative.
        Put32(out, uint32_t(std::min<size_t>(n, INT32_MAX)));
        return 0;
    }
    case KvaDmaCmd::MaxFifoSize: {
        if (room < 4)
            return -DRV_E_INVALID_ARG;
        Put32(out, kSimKvaMaxFifoSize);
        return 0;
    }
    case KvaDmaCmd::SetFifoSize:
        if (inSize < sizeof(KvaHead) + 4)
            return -DRV_E_INVALID_ARG;
        // Stored for AsiFifoSize to report; the FIFOs themselves are not limited by it.
        m_fifoSizes[port] = Get32(in + sizeof(KvaHead));
        return 0;
    case KvaDmaCmd::Control: {
        if (inSize < sizeof(KvaHead) + 4)
            return -DRV_E_INVALID_ARG;
        const uint32_t code = Get32(in + sizeof(KvaHead));
        // The transmit state (0 idle, 1 hold, 3 send) and the receive run bit are the
        // register bits the cable looks at.
        if (uint32_t* ctrl = BlockWord(output ? "REGISTERS_TX" : "REGISTERS_RX", port, 4)) {
            // Bits 5 and 6 are replaced and the others kept: code 3 sets 0x60. On the receive side
            // bit 5 alone is the run bit.
            if (output)
                *ctrl = (*ctrl & ~(3u << 5)) | (code & 3) << 5;
            else
                *ctrl = (*ctrl & ~(1u << 5)) | (code & 1) << 5;
        }
        // Starts the flow at once: bytes held while the port was idle leave now if the new state
        // is send.
        Pump();
        return 0;
    }
    default:
        return 0;
    }
}

int SimKvaCard::Flash(SimIoctl& call, const uint8_t* in, uint32_t inSize, uint8_t* out,
                      uint32_t room)
{
    const uint32_t command = Get32(in);
    const auto request = Take<KvaFlashRequest>(in);
    const int flash = int(request.m_flash);
    const uint32_t at = uint32_t(request.m_a);
    const uint32_t n = request.m_length;
    // Compares the length with what is left behind the offset, so a large offset and length cannot
    // add up to a small number.
    auto inRange = [this, at, n] { return at <= m_flash.size() && n <= m_flash.size() - at; };
    switch (command) {
    case KvaFlashCmd::Access:
        // For this command the field m_a is the kind of claim and not an address, and each flash
        // number is claimed separately.
        return Claim(call, KvaSpiFlash, flash, uint32_t(request.m_a));
    case KvaFlashCmd::WriteProtect:
        m_flashProtected = request.m_a != 0;
        return 0;
    case KvaFlashCmd::Properties:
        if (room < 20)
            return -DRV_E_INVALID_ARG;
        // The first two words of the reply stay 0.
        Put32(out + 8, 256);                    // page size
        Put32(out + 12, 4096);                  // sector size
        Put32(out + 16, uint32_t(m_flash.size()));
        return 0;
    case KvaFlashCmd::Erase:
        // The range is checked before the protection, so a bad range is an argument error on a
        // protected flash too.
        if (!inRange())
            return -DRV_E_INVALID_ARG;
        if (m_flashProtected)
            return -DRV_E_NOT_INITIALIZED;
        // Erased bytes read 0xFF. The range is taken as given and not rounded to sectors.
        std::fill_n(m_flash.begin() + at, n, uint8_t(0xFF));
        return 0;
    case KvaFlashCmd::Read:
        if (!inRange() || room < 4 + n)
            return -DRV_E_INVALID_ARG;
        std::memcpy(out + 4, m_flash.data() + at, n);
        return 0;
    // A byte of 0xF0 written with 0x3C ends up as 0x30. To turn a bit from 0 back to 1, the range
    // has to be erased first.
    case KvaFlashCmd::Write: {
        if (!inRange() || inSize < sizeof request + n)
            return -DRV_E_INVALID_ARG;
        if (m_flashProtected)
            return -DRV_E_NOT_INITIALIZED;
        // Programming only clears bits.
        for (uint32_t i = 0; i < n; ++i)
            m_flash[at + i] &= in[sizeof request + i];
        return 0;
    }
    }
    return -DRV_E_NOT_SUPPORTED;
}

// --- the version-only node --------------------------------------------------------------

SimKvaVersionNode& SimKvaVersionNode::AddTo(SimHost& host, int index,
                                            std::array<int32_t, 4> version)
{
    return host.Add(NodePrefix + std::to_string(index),
                    std::make_shared<SimKvaVersionNode>(version), NodePrefix);
}

// This node knows one request, the version; any other code is refused as unknown to the device.
int SimKvaVersionNode::Decode(SimIoctl& call)
{
    if (uint32_t(call.m_code) != KvaDriverVersionAlt)
        return ENOTTY;
    if (call.m_arg == nullptr)
        return EFAULT;
    // The same 16 bytes serve as input and reply, so the answer is written over what the caller
    // passed.
    call.m_inAt = static_cast<uint8_t*>(call.m_arg);
    call.m_inSize = 16;
    call.m_replyAt = static_cast<uint8_t*>(call.m_arg);
    call.m_replyRoom = 16;
    return 0;
}

int SimKvaVersionNode::Answer(SimIoctl& call)
{
    // Four 32-bit numbers fill the 16 bytes that Decode has set aside; Decode has refused a null
    // buffer already.
    std::memcpy(call.m_replyAt, m_version.data(), 16);
    return 0;
}

} // namespace KvSim
