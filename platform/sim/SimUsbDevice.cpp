/*
 * Simulates the device nodes of a USB driver in memory. Decode checks an ioctl and splits its
 * argument into an input and a reply area; Answer then carries it out on tables that the setters
 * fill and the handlers change. A port given a sink also has a transmitter, whose thread drains a
 * ring in the caller's memory and is started and stopped as the DMA buffer and transmit mode
 * change. Claims, the I2C lock and running transmitters belong to the file that took them and end
 * with it in OnClose.
 */
#include "sim/SimUsbDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Xp/Wire/DriverStatus.h"
#include "Xp/Wire/Headers.h"
#include "Xp/Wire/IoConfigItem.h"
#include "Xp/Wire/UsbRequests.h"
#include "sim/SimCdmac.h"
#include "sim/SimFile.h"
#include "sim/SimHost.h"
#include "sim/SimPortDefaults.h"

namespace KvSim {

using namespace KvWire;

namespace {

// Larger requests behind the size header are a broken caller, not a request.
constexpr uint32_t kUsbMaxSized = 64u << 20;

// Reads word number index, so index 3 is bytes 12 to 15. The copy through memcpy works for
// unaligned arguments too.
int32_t W(const uint8_t* at, uint32_t index)
{
    int32_t v;
    std::memcpy(&v, at + 4 * index, 4);
    return v;
}

// Keeps the low 32 bits of value: -1 is stored as 0xFFFFFFFF.
void PutW(uint8_t* at, uint32_t index, int64_t value)
{
    const auto v = static_cast<uint32_t>(value);
    std::memcpy(at + 4 * index, &v, 4);
}

// Takes the byte address itself, unlike W, which counts in words.
uint64_t W64(const uint8_t* at)
{
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

/// A name field that must hold its terminator.
bool Name(const uint8_t* field, size_t size, std::string* name)
{
    const void* end = std::memchr(field, 0, size);
    if (end == nullptr)
        return false;
    // Copies up to the first zero, which the search above found within the field.
    name->assign(reinterpret_cast<const char*>(field));
    return true;
}

// Driver errors are returned as the negated status without touching errno; the few system errors
// in Answer return -1 with errno set instead.
int Status(int32_t status)
{
    return -status;
}

// The result points into the map, so it must not be used after its entry is erased; null means no
// such key.
template <class Map>
const typename Map::mapped_type* Find(const Map& map, const typename Map::key_type& key)
{
    const auto it = map.find(key);
    return it != map.end() ? &it->second : nullptr;
}

// A transmit ring: {read, write, data offset, ring size, block count, block size}, then the
// data. Takes up to maxBytes of what is queued into out (appended) and moves the read
// position past them, as the driver does; the bytes taken. The library moves the write
// position from its own thread: header words are whole aligned accesses.
size_t TakeFromRing(uint8_t* ring, uint32_t size, size_t maxBytes, std::vector<uint8_t>& out)
{
    // atomic_ref needs aligned words, so the ring must start on a 4-byte boundary.
    auto word = [ring](int i) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring + 4 * i)); };
    const uint32_t offset = word(2).load(std::memory_order_acquire);
    const uint32_t n = word(3).load(std::memory_order_acquire);
    // An empty ring size would make the remainders below divide by zero, and the sum is taken in
    // 64 bits so that it cannot wrap.
    if (n == 0 || uint64_t(offset) + n > size)
        return 0;
    uint32_t r = word(0).load(std::memory_order_acquire) % n;
    const uint32_t w = word(1).load(std::memory_order_acquire) % n;
    // Equal positions mean an empty ring. With n 1000, read 900 and write 100, (100 + 1000 - 900)
    // % 1000 gives 200 bytes queued.
    const size_t take = std::min<size_t>((w + n - r) % n, maxBytes);
    // Data that wraps takes two runs: in the same example 100 bytes from position 900 to the end,
    // then 100 from position 0.
    for (size_t done = 0; done < take;) {
        const size_t run = std::min<size_t>(take - done, n - r);
        out.insert(out.end(), ring + offset + r, ring + offset + r + run);
        r = uint32_t((r + run) % n);
        done += run;
    }
    // Stored only after the copy, because the writer may reuse the space as soon as it sees the
    // new read position.
    word(0).store(r, std::memory_order_release);
    return take;
}

// The most a transmitter hands its sink at once, and how long it waits for the library
// to queue more.
constexpr size_t kTransmitPiece = 1 << 20;
constexpr auto kTransmitPoll = std::chrono::milliseconds(2);

} // namespace

std::string SimUsbDevice::NodePath(int index)
{
    return std::string(NodePrefix) + std::to_string(index);
}

// The device is created as a shared object and handed to host; the reference returned does not own
// it.
SimUsbDevice& SimUsbDevice::AddTo(SimHost& host, int index, SimUsbConfig config)
{
    return host.Add(NodePath(index), std::make_shared<SimUsbDevice>(std::move(config)), NodePrefix);
}

// Writes the single fields into the device information block at fixed offsets, over whatever the
// block held there. Bytes 8 to 11 and 28 to 31 are not written and keep the value from the
// configuration.
SimUsbDevice::SimUsbDevice(SimUsbConfig config)
    : m_config(std::move(config))
{
    uint8_t* info = m_config.m_deviceInfo.data();
    std::memcpy(info, &m_config.m_usbDeviceId, 2);
    std::memcpy(info + 2, &m_config.m_usbVendorId, 2);
    std::memcpy(info + 4, &m_config.m_usbAddress, 4);
    std::memcpy(info + 12, &m_config.m_typeNumber, 4);
    std::memcpy(info + 16, &m_config.m_hwRevision, 4);
    std::memcpy(info + 20, &m_config.m_firmwareVersion, 4);
    std::memcpy(info + 24, &m_config.m_firmwareVariant, 4);
    std::memcpy(info + 32, &m_config.m_serial, 8);
    // With a negative count the property stays absent, and a request for it gets DRV_E_NOT_FOUND
    // until SetProperty sets it.
    if (m_config.m_portCount >= 0)
        m_intProps[{"PORT_COUNT", -1}] = m_config.m_portCount;
    m_intProps[{"REF_CLK_FREQ", -1}] = 48000000;
    // A pattern that tells offsets apart: bytes 0, 1 and 2 hold 3, 8 and 13, and byte 51 holds 258
    // cut to 2. It repeats every 256 bytes.
    for (size_t i = 0; i < m_eeprom.size(); ++i)
        m_eeprom[i] = uint8_t(i * 5 + 3);
}

void SimUsbDevice::SetProperty(const std::string& name, int port, int64_t value)
{
    std::lock_guard lock(Mutex());
    m_intProps[{name, port}] = value;
}

void SimUsbDevice::SetText(const std::string& name, int port, const std::string& text)
{
    std::lock_guard lock(Mutex());
    m_textProps[{name, port}] = text;
}

// The second part of the key is a type number here, not a port. These values are looked at when a
// property request names a type other than this device's own.
void SimUsbDevice::SetTypeProperty(int type, const std::string& name, int64_t value)
{
    std::lock_guard lock(Mutex());
    m_typeIntProps[{name, type}] = value;
}

void SimUsbDevice::SetTypeText(int type, const std::string& name, const std::string& text)
{
    std::lock_guard lock(Mutex());
    m_typeTextProps[{name, type}] = text;
}

void SimUsbDevice::SetTable(const std::string& name, int port,
                            std::vector<std::array<int32_t, 4>> entries)
{
    std::lock_guard lock(Mutex());
    m_tableProps[{name, port}] = std::move(entries);
}

void SimUsbDevice::SetIoConfig(int portIndex, const std::string& group, const std::string& value,
                               const std::string& subValue, int64_t extra0, int64_t extra1)
{
    std::lock_guard lock(Mutex());
    // Names and extra numbers live in two maps under the same key, so both are set together.
    m_ioValues[{portIndex, group}] = {value, subValue};
    m_ioExtras[{portIndex, group}] = {extra0, extra1};
}

uint32_t SimUsbDevice::Register(uint32_t address) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_registers.find(address);
    return it != m_registers.end() ? it->second : 0;
}

void SimUsbDevice::SetRegister(uint32_t address, uint32_t value)
{
    std::lock_guard lock(Mutex());
    m_registers[address] = value;
}

// Replaces the earlier mask of that address and affects later writes only; the register's present
// value stays.
void SimUsbDevice::SetWriteOneToClear(uint32_t address, uint32_t mask)
{
    std::lock_guard lock(Mutex());
    m_w1c[address] = mask;
}

// Takes no lock itself, unlike the public setters. Example: register 0xF3, clear mask 0x0F, mask
// 0xFF and value 0x51 give 0x52: the upper four bits take the 5, bit 0 is cleared by its one, and
// bit 1 stays because a zero was written.
void SimUsbDevice::WriteMasked(uint32_t address, uint32_t mask, uint32_t value)
{
    uint32_t& reg = m_registers[address];
    const auto w1c = m_w1c.find(address);
    const uint32_t clearMask = w1c != m_w1c.end() ? w1c->second : 0;
    const uint32_t written = value & mask;
    // Write-one-to-clear bits drop where a one is written and keep otherwise.
    reg = (reg & ~mask & ~clearMask) | (written & ~clearMask) | (reg & clearMask & ~written);
    // The log holds the value after masking, while the callback gets it as passed in and finds the
    // register already changed.
    m_writes.emplace_back(address, written);
    if (m_onWrite)
        m_onWrite(address, value);
}

// Searches the log of UsbGetPortValue requests from the end, so the latest one for the port
// counts; 0 if there was none.
int32_t SimUsbDevice::StreamKind(int port) const
{
    std::lock_guard lock(Mutex());
    for (auto it = m_streamModes.rbegin(); it != m_streamModes.rend(); ++it)
        if (it->first == port)
            return it->second;
    return 0;
}

// Moves queued bytes to the port's transmitted data on request, without a thread. It takes nothing
// unless a buffer exists and the port's last transmit mode is 3.
size_t SimUsbDevice::ConsumeRing(int port, size_t maxBytes)
{
    std::lock_guard lock(Mutex());
    const auto buffer = m_dmaBuffers.find(port);
    if (buffer == m_dmaBuffers.end())
        return 0;
    bool sending = false;
    // No early exit: the last entry for the port decides, so mode 3 followed by mode 0 means not
    // sending.
    for (const auto& [p, mode] : m_txControls)
        if (p == port)
            sending = mode == 3;
    if (!sending)
        return 0;
    // The ring's address came as a 64-bit number in the ioctl and is used directly, as memory of
    // this process.
    auto* ring = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer->second.first));
    return TakeFromRing(ring, buffer->second.second, maxBytes, m_transmitted[port]);
}

// The threads must be joined before the members go: they use the sinks, and destroying a joinable
// std::thread ends the program.
SimUsbDevice::~SimUsbDevice()
{
    for (auto& [port, transmitter] : m_transmitters)
        transmitter->Stop();
}

// Stops a running transmitter before replacing it. The new one starts with the next buffer
// creation or transmit control that finds the port sending, not here.
void SimUsbDevice::SetTransmitSink(int port, TransmitSink sink)
{
    std::lock_guard lock(Mutex());
    auto& transmitter = m_transmitters[port];
    if (transmitter)
        transmitter->Stop();
    transmitter = std::make_unique<Transmitter>();
    transmitter->m_sink = std::move(sink);
}

// A thread counts until Stop has joined it, even while its ring is empty.
bool SimUsbDevice::Transmitting(int port) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_transmitters.find(port);
    return it != m_transmitters.end() && it->second->m_thread.joinable();
}

// Holds m_mutex except while waiting, so the sink runs under it and Stop has to wait for the piece
// in hand. Once told to stop, it leaves the remaining bytes in the ring.
void SimUsbDevice::Transmitter::Run()
{
    std::vector<uint8_t> piece;
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        piece.clear();
        if (TakeFromRing(m_ring, m_size, kTransmitPiece, piece) != 0) {
            m_sink(piece.data(), piece.size());
            continue;
        }
        // Nothing signals new data in the ring, so it is looked at again after each poll time; the
        // wait gives up the lock, which lets Stop get in.
        m_wake.wait_for(lock, kTransmitPoll, [this] { return m_stop; });
    }
}

// Returns at once for a transmitter that is not running, so callers need not check.
void SimUsbDevice::Transmitter::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex so that the thread cannot miss the wake-up between testing m_stop
        // and going to sleep.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    // Cleared only after the join, since the thread reads the ring pointer until it ends.
    m_ring = nullptr;
    m_owner = nullptr;
}

// Runs under the node's lock; the transmitter's thread never takes it, so it is joined here.
void SimUsbDevice::UpdateTransmitter(int port, const SimFile* file)
{
    // A port without a sink has no transmitter; its bytes stay in the ring for ConsumeRing.
    const auto it = m_transmitters.find(port);
    if (it == m_transmitters.end())
        return;
    Transmitter& t = *it->second;
    const auto buffer = m_dmaBuffers.find(port);
    bool sending = false;
    for (const auto& [p, mode] : m_txControls)
        if (p == port)
            sending = mode == 3;
    // Both the buffer and mode 3 are needed, in whichever order they arrive; losing either one
    // stops the thread.
    if (!sending || buffer == m_dmaBuffers.end()) {
        t.Stop();
        return;
    }
    // Already running: a repeated request must not assign over a joinable thread.
    if (t.m_thread.joinable())
        return;
    // These fields are set before the thread exists, so it sees them without taking the lock.
    t.m_ring = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer->second.first));
    t.m_size = buffer->second.second;
    t.m_owner = file;
    t.m_stop = false;
    // The reference stays good because the transmitter is a heap object that is stopped before it
    // is replaced or destroyed.
    t.m_thread = std::thread([&t] { t.Run(); });
}

// Gives back what the file held. Owner pointers left behind would block other files, or match a
// later file placed at the same address.
void SimUsbDevice::OnClose(SimFile& file)
{
    std::lock_guard lock(Mutex());
    if (m_i2cOwner == &file)
        m_i2cOwner = nullptr;
    // erase returns the next iterator, so the loop header has no step of its own.
    for (auto it = m_claims.begin(); it != m_claims.end();)
        it = it->second == &file ? m_claims.erase(it) : std::next(it);
    for (auto& [port, transmitter] : m_transmitters)
        if (transmitter->m_owner == &file)
            transmitter->Stop();
}

// Finds the input and reply areas and returns 0 or a positive errno value, without writing to the
// caller's memory. One ioctl type carries the size in its code, the other in a header in front of
// the input.
int SimUsbDevice::Decode(SimIoctl& call)
{
    const auto code = static_cast<uint32_t>(call.m_code);
    const uint32_t type = IoctlType(code);
    auto* arg = static_cast<uint8_t*>(call.m_arg);
    if (type == UsbIoctlType) {
        const uint32_t size = IoctlSize(code);
        if (size == 0)
            return 0;
        if (arg == nullptr)
            return EFAULT;
        call.m_inAt = arg;
        call.m_inSize = size;
        // Bit 31 is the read direction in the usual Linux ioctl encoding. Without it the call gets
        // no reply area.
        if ((code >> 30) & 2) {
            call.m_replyAt = arg;
            call.m_replyRoom = size;
        }
        return 0;
    }
    if (type == UsbSizedIoctlType) {
        if (arg == nullptr)
            return EFAULT;
        SizeHeader header;
        std::memcpy(&header, arg, sizeof header);
        if (header.m_inSize > kUsbMaxSized || header.m_outSize > kUsbMaxSized)
            return EINVAL;
        call.m_inAt = arg + SizeHeaderBytes;
        call.m_inSize = header.m_inSize;
        // The reply starts at the header, not behind it, so it lies over the request.
        call.m_replyAt = header.m_outSize > 0 ? arg : nullptr;
        call.m_replyRoom = header.m_outSize;
        return 0;
    }
    return ENOTTY;
}

// Carries out a decoded call and returns 0, a negated driver status, or -1 with errno set. Input
// and reply share memory, so a handler has to read all it needs from in before it writes to out.
int SimUsbDevice::Answer(SimIoctl& call)
{
    const auto code = static_cast<uint32_t>(call.m_code);
    const uint8_t* in = call.m_inAt;
    uint8_t* out = call.m_replyAt;
    const uint32_t inSize = call.m_inSize;
    const uint32_t room = call.m_replyRoom;

    switch (code) {
    case UsbDeviceInfo:
        std::memcpy(out, m_config.m_deviceInfo.data(), 40);
        return 0;
    case UsbDriverVersion:
        std::memcpy(out, m_config.m_driverVersion.data(), 16);
        return 0;
    case UsbSubType:
        PutW(out, 0, m_config.m_subType);
        return 0;
    case UsbI2c:
        return AnswerI2c(call);
    case UsbEventWait: {
        std::vector<uint8_t> answer;
        if (!call.m_file.PopPending(&answer)) {
            errno = EAGAIN;
            return -1;
        }
        // Cleared first so that a short event is followed by zeros; a long one is cut to the room.
        std::memset(out, 0, room);
        std::memcpy(out, answer.data(), std::min<size_t>(answer.size(), room));
        return 0;
    }
    case UsbRegisterEvents:
        m_eventMask = W(in, 0);
        m_eventsRegistered = true;
        return 0;
    case UsbUnregisterEvents:
        m_eventsRegistered = false;
        return 0;
    case UsbReadRegister: {
        // find is used so that reading an unknown register gives 0 without creating it.
        const auto it = m_registers.find(uint32_t(W(in, 0)));
        PutW(out, 0, it != m_registers.end() ? it->second : 0);
        return 0;
    }
    case UsbWriteRegisterMasked: {
        const auto mask = uint32_t(W(in, 1));
        // Only the low five bits count, since a shift by 32 or more is undefined. The mask applies
        // after the shift: value 0x12, shift 8 and mask 0xFF00 write 0x1200.
        const int shift = W(in, 2) & 31;
        WriteMasked(uint32_t(W(in, 0)), mask, uint32_t(W(in, 3)) << shift);
        return 0;
    }
    case UsbRegisterList: {
        // The list lives in the caller's memory.
        const uint64_t address = W64(in);
        const auto bytes = uint32_t(W(in, 2));
        // The list is made of address and value pairs of 8 bytes, so 24 bytes mean three
        // full-width writes, done in order.
        if (address == 0 || bytes == 0 || bytes % 8 != 0)
            return Status(DRV_E_INVALID_ARG);
        const auto* list = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
        for (uint32_t i = 0; i < bytes / 8; ++i)
            WriteMasked(uint32_t(W(list, 2 * i)), 0xFFFFFFFFu, uint32_t(W(list, 2 * i + 1)));
        return 0;
    }
    case UsbRxRead:
    case UsbTxWrite: {
        const int port = W(in, 0);
        auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(W64(in + 8)));
        const int32_t length = W(in, 4);
        if (length < 0 || (length > 0 && buffer == nullptr))
            return Status(DRV_E_INVALID_ARG);
        if (code == UsbRxRead) {
            // The running offset of each port is passed along, so the next read carries on where
            // this one ended.
            SimStreamPattern(m_receiveOffset[port], buffer, size_t(length));
            m_receiveOffset[port] += uint64_t(length);
            PutW(out, 0, length);
        } else {
            auto& sink = m_transmitted[port];
            sink.insert(sink.end(), buffer, buffer + length);
        }
        return 0;
    }
    case UsbPortRequest:
        return AnswerPort(call);
    case UsbRxReset:
    case UsbTxReset:
        if (W(in, 0) != 1 || (W(in, 2) != 0 && W(in, 2) != 1))
            return Status(DRV_E_INVALID_ARG);
        // Kept as a log entry: the request number, which tells receive from transmit, and the two
        // words behind the leading 1.
        m_resets.push_back({int32_t(IoctlNr(code)), W(in, 1), W(in, 2)});
        return 0;
    case UsbClockSwitch:
        ++m_clockSwitches;
        return 0;
    case UsbIntProperty:
    case UsbTextProperty: {
        std::string name;
        if (!Name(in + 16, UsbPropNameBytes, &name))
            return Status(DRV_E_INVALID_ARG);
        // A request naming another type number reads what was set for that type first.
        const int type = W(in, 0);
        // -1 and the device's own type number both mean this device, so just its own tables are
        // read.
        const bool other = type != -1 && type != m_config.m_typeNumber;
        const std::pair<std::string, int> own{name, W(in, 3)}, typed{name, type};
        if (code == UsbIntProperty) {
            // A value set for the named type wins; otherwise the device's value for that name and
            // port is used.
            const int64_t* value = other ? Find(m_typeIntProps, typed) : nullptr;
            if (value == nullptr)
                value = Find(m_intProps, own);
            // Capabilities that were not set are absent: 0.
            const bool capability = name.rfind("CAP_", 0) == 0;
            if (value == nullptr && !capability)
                return Status(DRV_E_NOT_FOUND);
            const int64_t v = value != nullptr ? *value : 0;
            std::memset(out, 0, UsbIntPropReplyBytes);
            std::memcpy(out + 8, &v, 8);
        } else {
            const std::string* text = other ? Find(m_typeTextProps, typed) : nullptr;
            if (text == nullptr)
                text = Find(m_textProps, own);
            if (text == nullptr)
                return Status(DRV_E_NOT_FOUND);
            std::memset(out, 0, room);
            // A text of the full 96 bytes goes out without its zero.
            std::memcpy(out + 4, text->data(), std::min<size_t>(text->size(), room - 4));
        }
        return 0;
    }
    case UsbTableProperty: {
        std::string name;
        if (inSize < UsbTablePropRequestBytes || !Name(in + UsbTableNameAt, UsbTableNameBytes, &name))
            return Status(DRV_E_INVALID_ARG);
        const auto it = m_tableProps.find({name, W(in, 4)});
        if (it == m_tableProps.end())
            return Status(DRV_E_NOT_FOUND);
        const auto n = uint32_t(it->second.size());
        if (room < UsbTableHeaderBytes)
            return Status(DRV_E_BUF_TOO_SMALL);
        PutW(out, 0, n);
        PutW(out, 1, 0);
        // Entries beyond the room are counted, not written.
        const uint32_t fit = std::min(n, (room - UsbTableHeaderBytes) / UsbTableEntryBytes);
        for (uint32_t i = 0; i < fit; ++i)
            std::memcpy(out + UsbTableHeaderBytes + UsbTableEntryBytes * i, it->second[i].data(), 16);
        return 0;
    }
    case UsbDmaBuffer: {
        const int port = W(in, 1);
        if (W(in, 0) == UsbDmaCreate) {
            // Only address and size are kept. The memory remains the caller's and has to stay
            // valid until the buffer is released.
            m_dmaBuffers[port] = {W64(in + 16), uint32_t(W(in, 6))};
            UpdateTransmitter(port, &call.m_file);
            return 0;
        }
        if (W(in, 0) == UsbDmaRelease) {
            const auto buffer = m_dmaBuffers.find(port);
            if (buffer == m_dmaBuffers.end())
                return Status(DRV_E_NOT_FOUND);
            // A transmitter sends what the ring still holds before the ring goes.
            if (const auto t = m_transmitters.find(port); t != m_transmitters.end()) {
                // With the thread joined, this loop is the ring's only reader, so the rest goes
                // out in order and just once.
                t->second->Stop();
                std::vector<uint8_t> rest;
                auto* ring = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(buffer->second.first));
                while (TakeFromRing(ring, buffer->second.second, kTransmitPiece, rest) != 0) {
                    t->second->m_sink(rest.data(), rest.size());
                    // TakeFromRing appends, so without this the sink would get the earlier bytes
                    // again.
                    rest.clear();
                }
            }
            m_dmaBuffers.erase(buffer);
            return 0;
        }
        return Status(DRV_E_INVALID_ARG);
    }
    case UsbDriverOption:
        ++m_driverOptions;
        return 0;
    case UsbPortStatus: {
        const auto it = m_portStatus.find(W(in, 0));
        PutW(out, 0, it != m_portStatus.end() ? it->second : 0);
        return 0;
    }
    case UsbDriverTrigger:
        ++m_triggers;
        return 0;
    case UsbGetPortValue:
        // This log is what StreamKind searches.
        m_streamModes.emplace_back(W(in, 0), W(in, 1));
        // A sequence of 0 or more answers with its low byte; otherwise the answer is built from
        // the request, so words 2 and 5 give 2005.
        PutW(out, 0, m_streamSequence >= 0 ? (m_streamSequence & 0xFF) : W(in, 0) * 1000 + W(in, 1));
        return 0;
    case UsbSetPortValue:
        // Stored where UsbPortStatus looks it up, so the value set here is what that request reads
        // back.
        m_portStatus[W(in, 0)] = W(in, 2);
        return 0;
    case UsbChannelWord:
        // A slot size that was set wins; otherwise the answer depends on the request, and word 3
        // gives 0x103.
        PutW(out, 0, m_ringSlotSize != 0 ? m_ringSlotSize : 0x100 + W(in, 0));
        return 0;
    case UsbTxControl:
        // Logged before the update, which takes the port's mode from this log.
        m_txControls.emplace_back(W(in, 0), W(in, 1));
        UpdateTransmitter(W(in, 0), &call.m_file);
        return 0;
    case UsbDriverValue:
        m_driverValue = W(in, 0);
        return 0;
    case UsbDriverPair:
        // Packs two numbers into one: 2 and 5 become 0x00020005.
        m_driverValue = W(in, 0) << 16 | (W(in, 1) & 0xFFFF);
        return 0;
    case UsbVpd:
        return AnswerVpd(call);
    case UsbIoConfigGet: {
        using KvWire::IoConfigQuery;
        using KvWire::IoConfigReply;
        if (inSize < KvWire::IoConfigQueriesAt)
            return Status(DRV_E_INVALID_ARG);
        const auto n = uint32_t(W(in, 0));
        // The products are formed in 64 bits, so a huge count cannot wrap to a small size and
        // pass.
        if (uint64_t(n) * sizeof(IoConfigQuery) + KvWire::IoConfigQueriesAt > inSize ||
            uint64_t(n) * sizeof(IoConfigReply) > room)
            return Status(DRV_E_BUF_TOO_SMALL);
        // Answers are collected here and copied out at the end, because the reply may cover
        // queries not yet read. A failing query leaves the reply area unwritten.
        std::vector<IoConfigReply> reply(n, IoConfigReply{});
        for (uint32_t i = 0; i < n; ++i) {
            IoConfigQuery q;
            std::memcpy(&q, in + KvWire::IoConfigQueriesAt + sizeof q * i, sizeof q);
            std::string group;
            if (!Name(reinterpret_cast<const uint8_t*>(q.m_Group), sizeof q.m_Group, &group))
                return Status(DRV_E_INVALID_ARG);
            std::array<std::string, 2> values;
            // A value that was set comes first, then the default for the port and group; if there
            // is neither, the whole request fails.
            if (const auto it = m_ioValues.find({q.m_PortIndex, group}); it != m_ioValues.end())
                values = it->second;
            else if (const char* unset = SimUnsetIoConfig(m_intProps, q.m_PortIndex, group))
                values[0] = unset;
            else
                return Status(DRV_E_NOT_FOUND);
            IoConfigReply& a = reply[i];
            // One byte less than the field, so the zero from the cleared reply always ends the
            // text.
            constexpr size_t kLongest = KvWire::IoConfigNameSize - 1;
            std::memcpy(a.m_Value, values[0].c_str(), std::min(values[0].size(), kLongest));
            std::memcpy(a.m_SubValue, values[1].c_str(), std::min(values[1].size(), kLongest));
            const auto& extra = m_ioExtras[{q.m_PortIndex, group}];
            a.m_ParXtra0 = extra[0];
            a.m_ParXtra1 = extra[1];
        }
        if (n != 0)
            std::memcpy(out, reply.data(), sizeof(IoConfigReply) * n);
        return 0;
    }
    case UsbIoConfigSet: {
        using KvWire::IoConfigItem;
        if (inSize < KvWire::IoConfigItemsAt)
            return Status(DRV_E_INVALID_ARG);
        const auto n = uint32_t(W(in, 0));
        if (uint64_t(n) * sizeof(IoConfigItem) + KvWire::IoConfigItemsAt > inSize)
            return Status(DRV_E_INVALID_ARG);
        // Items take effect one by one: if the third has an unterminated name, the first two stay
        // set.
        for (uint32_t i = 0; i < n; ++i) {
            IoConfigItem item;
            std::memcpy(&item, in + KvWire::IoConfigItemsAt + sizeof item * i, sizeof item);
            std::string group, value, sub;
            auto field = [](const char* f) { return reinterpret_cast<const uint8_t*>(f); };
            if (!Name(field(item.m_Group), sizeof item.m_Group, &group) ||
                !Name(field(item.m_Value), sizeof item.m_Value, &value) ||
                !Name(field(item.m_SubValue), sizeof item.m_SubValue, &sub))
                return Status(DRV_E_INVALID_ARG);
            m_ioValues[{item.m_PortIndex, group}] = {value, sub};
            m_ioExtras[{item.m_PortIndex, group}] = {item.m_ParXtra0, item.m_ParXtra1};
        }
        return 0;
    }
    case UsbVendorRequest: {
        if (inSize < UsbVendorHeaderBytes)
            return Status(DRV_E_INVALID_ARG);
        const int request = in[0];
        const int32_t direction = W(in, 2);
        const auto length = uint32_t(W(in, 3));
        if (direction == 0) {
            if (uint64_t(length) + UsbVendorHeaderBytes > inSize)
                return Status(DRV_E_INVALID_ARG);
            // Header and data are logged as one record, so the request byte stays with its data.
            m_vendorWrites.emplace_back(in, in + UsbVendorHeaderBytes + length);
            return 0;
        }
        // Replies are chosen by the request byte alone; the other header fields do not matter for
        // the lookup.
        const auto it = m_vendorReplies.find(request);
        if (it == m_vendorReplies.end())
            return Status(DRV_E_NOT_SUPPORTED);
        if (room < 4)
            return Status(DRV_E_BUF_TOO_SMALL);
        // The actual length is reported even when more than asked; only the room is written.
        PutW(out, 0, int64_t(it->second.size()));
        std::memcpy(out + 4, it->second.data(), std::min<size_t>(it->second.size(), room - 4));
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

// Handles the bus lock and transfers to devices modelled as memory with an address pointer. The
// lock is optional: while no file holds it any file may transfer, and once one does the others get
// DRV_E_IN_USE.
int SimUsbDevice::AnswerI2c(SimIoctl& call)
{
    const uint8_t* in = call.m_inAt;
    uint8_t* out = call.m_replyAt;
    const int32_t command = W(in, 0);
    if (command == UsbI2cLock) {
        // A held lock reports a timeout at once instead of waiting. The owner may lock again, but
        // this is not counted: one unlock frees it.
        if (m_i2cOwner != nullptr && m_i2cOwner != &call.m_file)
            return Status(DRV_E_TIMEOUT);
        m_i2cOwner = &call.m_file;
        return 0;
    }
    if (command == UsbI2cUnlock) {
        // Unlocking without owning the lock succeeds and changes nothing.
        if (m_i2cOwner == &call.m_file)
            m_i2cOwner = nullptr;
        return 0;
    }
    if (m_i2cOwner != nullptr && m_i2cOwner != &call.m_file)
        return Status(DRV_E_IN_USE);
    const int address = W(in, 2);
    const int32_t length = W(in, 3);
    if (length < 0 || uint32_t(length) > UsbI2cMaxData)
        return Status(DRV_E_INVALID_ARG);
    // The low address bit is the direction: 0xA0 and 0xA1 reach the same device, the first to
    // write and the second to read.
    const int device = address & 0xFE;
    const auto it = m_i2c.find(device);
    if (it == m_i2c.end())
        return Status(DRV_E_NOT_FOUND);
    std::vector<uint8_t>& memory = it->second;
    // Starts at 0 for a new device and is kept between calls, so a write can set the place for a
    // later read.
    uint8_t& pointer = m_i2cPointer[device];
    if (command == UsbI2cRead) {
        if ((address & 1) == 0)
            return Status(DRV_E_INVALID_ARG);
        // Reading wraps at the end of the memory and does not move the pointer: from 250, ten
        // bytes of a 256-byte memory are 250 to 255, then 0 to 3.
        for (int32_t i = 0; i < length; ++i)
            out[UsbI2cReplyDataAt + i] = memory.empty() ? 0 : memory[(pointer + i) % memory.size()];
        return 0;
    }
    if (command == UsbI2cWrite) {
        if ((address & 1) != 0)
            return Status(DRV_E_INVALID_ARG);
        const uint8_t* data = in + UsbI2cDataAt;
        // The record is the device address followed by the data as sent; a write without data is
        // logged too.
        std::vector<uint8_t> record{uint8_t(device)};
        record.insert(record.end(), data, data + length);
        m_i2cWrites.push_back(std::move(record));
        if (length > 0) {
            // The first byte is the memory address. Data 0x10, 0xAA, 0xBB puts 0xAA at 0x10 and
            // 0xBB at 0x11 and leaves the pointer at 0x10, so a read then begins with 0xAA. One
            // byte alone just moves the pointer.
            pointer = data[0];
            for (int32_t i = 1; i < length && !memory.empty(); ++i)
                memory[(pointer + i - 1) % memory.size()] = data[i];
        }
        return 0;
    }
    return Status(DRV_E_INVALID_ARG);
}

// Serves raw reads and writes of the EEPROM bytes by offset, and items found by section and
// keyword. The two stores are separate: writing an item does not change the raw bytes.
int SimUsbDevice::AnswerVpd(SimIoctl& call)
{
    const uint8_t* in = call.m_inAt;
    uint8_t* out = call.m_replyAt;
    const uint32_t inSize = call.m_inSize;
    const uint32_t room = call.m_replyRoom;
    if (inSize < 12)
        return Status(DRV_E_INVALID_ARG);
    const int32_t command = W(in, 0);
    if (command == UsbVpdReadRaw || command == UsbVpdWriteRaw) {
        const int32_t offset = W(in, 1);
        const int32_t length = W(in, 2);
        // Added in 64 bits so the sum cannot wrap. A range may end exactly at the end of the
        // EEPROM, and a length of 0 is accepted there.
        if (offset < 0 || length < 0 || uint64_t(offset) + uint64_t(length) > m_eeprom.size())
            return Status(DRV_E_INVALID_ARG);
        if (command == UsbVpdReadRaw) {
            if (uint64_t(length) + 4 > room)
                return Status(DRV_E_BUF_TOO_SMALL);
            PutW(out, 0, length);
            std::memcpy(out + 4, m_eeprom.data() + offset, size_t(length));
        } else {
            if (uint64_t(length) + UsbVpdRawHeaderBytes > inSize)
                return Status(DRV_E_INVALID_ARG);
            std::memcpy(m_eeprom.data() + offset, in + UsbVpdRawHeaderBytes, size_t(length));
        }
        return 0;
    }
    // Sizes are checked in steps: the delete request is the least that an item command needs, and
    // reading or writing an item asks for the larger header further down.
    if (inSize < UsbVpdDeleteBytes)
        return Status(DRV_E_INVALID_ARG);
    const int section = W(in, 1);
    const int32_t k = W(in, 2);
    if (k < 0 || uint32_t(k) > UsbVpdKeywordBytes)
        return Status(DRV_E_INVALID_ARG);
    // Built with its length, so the keyword needs no terminator and a zero byte in it counts as
    // part of the key.
    const std::string keyword(reinterpret_cast<const char*>(in + 12), size_t(k));
    const auto key = std::make_pair(section, keyword);
    switch (command) {
    case UsbVpdReadItem: {
        if (inSize < UsbVpdItemHeaderBytes)
            return Status(DRV_E_INVALID_ARG);
        const auto it = m_vpdItems.find(key);
        if (it == m_vpdItems.end())
            return Status(DRV_E_NOT_FOUND);
        const int32_t max = W(in, 8);
        if (room < 4 || max < 0)
            return Status(DRV_E_BUF_TOO_SMALL);
        // The item's length is told in full; only what fits is written.
        PutW(out, 0, int64_t(it->second.size()));
        // Item length, caller's limit and room all apply: an item of 20 bytes with limit 16 and
        // room 12 reports 20 and writes 8.
        std::memcpy(out + 4, it->second.data(),
                    std::min<size_t>({it->second.size(), size_t(max), room - 4}));
        return 0;
    }
    case UsbVpdWriteItem: {
        if (inSize < UsbVpdItemHeaderBytes)
            return Status(DRV_E_INVALID_ARG);
        const int32_t length = W(in, 8);
        if (length < 0 || uint64_t(length) + UsbVpdItemHeaderBytes > inSize)
            return Status(DRV_E_INVALID_ARG);
        // Replaces an existing item or creates it. A length of 0 leaves an empty item that is
        // still found, unlike a deleted one.
        m_vpdItems[key].assign(in + UsbVpdItemHeaderBytes, in + UsbVpdItemHeaderBytes + length);
        return 0;
    }
    case UsbVpdDeleteItem:
        return m_vpdItems.erase(key) != 0 ? 0 : Status(DRV_E_NOT_FOUND);
    default:
        return Status(DRV_E_INVALID_ARG);
    }
}

// Answers the video standard query and manages exclusive claims, which map a port or the whole
// device to the file holding it.
int SimUsbDevice::AnswerPort(SimIoctl& call)
{
    const uint8_t* in = call.m_inAt;
    uint8_t* out = call.m_replyAt;
    const int32_t command = W(in, 0);
    if (command == UsbPortVidStd) {
        const auto it = m_portVidStd.find(W(in, 1));
        // -1 tells that nothing was set for the port.
        PutW(out, 0, it != m_portVidStd.end() ? it->second : -1);
        return 0;
    }
    if (command != UsbPortExclusive && command != UsbDeviceExclusive)
        return Status(DRV_E_INVALID_ARG);
    // The whole device is held under its own key, apart from every port.
    const int32_t value = command == UsbDeviceExclusive ? DeviceClaim : W(in, 1);
    const int32_t action = W(in, 2);
    // For the whole device actions 3 and 4 only test whether another file holds it. For a port, 3
    // claims just like 1, and 4 is refused as invalid.
    if (command == UsbDeviceExclusive && (action == 3 || action == 4)) {
        const auto held = m_claims.find(value);
        return held != m_claims.end() && held->second != &call.m_file ? Status(DRV_E_IN_USE) : 0;
    }
    const auto it = m_claims.find(value);
    switch (action) {
    case 1:
    case 3:
        if (it != m_claims.end() && it->second != &call.m_file)
            return Status(DRV_E_IN_USE);
        // Claiming again by the holder succeeds and is not counted, so one release is enough.
        m_claims[value] = &call.m_file;
        return 0;
    case 2:
        // A release by a file that is not the holder also returns 0 but leaves the claim in place.
        if (it != m_claims.end() && it->second == &call.m_file)
            m_claims.erase(it);
        return 0;
    default:
        return Status(DRV_E_INVALID_ARG);
    }
}

SimUsbOldNode& SimUsbOldNode::AddTo(SimHost& host, int index, std::array<int32_t, 4> version)
{
    return host.Add(std::string(NodePrefix) + std::to_string(index),
                    std::make_shared<SimUsbOldNode>(version), NodePrefix);
}

// Compares the whole code, so any other request ends here with ENOTTY and Answer has no need to
// look at the code.
int SimUsbOldNode::Decode(SimIoctl& call)
{
    if (call.m_code != UsbOldDriverVersion)
        return ENOTTY;
    if (call.m_arg == nullptr)
        return EFAULT;
    call.m_replyAt = static_cast<uint8_t*>(call.m_arg);
    call.m_replyRoom = 16;
    return 0;
}

int SimUsbOldNode::Answer(SimIoctl& call)
{
    // The reply is the four 32-bit version numbers, the 16 bytes that Decode set as room.
    std::memcpy(call.m_replyAt, m_version.data(), 16);
    return 0;
}

} // namespace KvSim
