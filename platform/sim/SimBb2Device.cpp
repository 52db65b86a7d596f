/*
 * Simulates the driver side of a new-generation device, answering its ioctl messages from state
 * held in memory. Decode must run first: through Measure it works out the request and reply sizes
 * from the message's own bytes. Answer then copies the request, clears the reply and passes both
 * to the handler of the message's area. The handlers index the request by fixed offsets, so their
 * layouts and the sizes in Measure have to change together. Outside code prepares and inspects the
 * same state through setters and getters that take the mutex, which the handlers do not take
 * themselves.
 */
#include "sim/SimBb2Device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Bb2/KvBb2Message.h"
#include "sim/SimFile.h"
#include "sim/SimHost.h"

namespace KvSim {

namespace {

// Nothing the driver hands out is larger; a request that says otherwise is refused
// before anything is read or written on its word.
constexpr int64_t kMaxTransfer = 16 << 20;
// Bounds the number of operations in one register batch, and with it the loops in Measure and Brp.
constexpr int32_t kMaxBatch = 1 << 16;
constexpr uint32_t kInfoReply = KvWire::Bb2DeviceInfoReplySize;
constexpr uint32_t kTemperatureReply = KvWire::Bb2TemperatureReplySize;
constexpr size_t kListHeader = KvWire::Bb2DeviceListHeaderSize;
constexpr size_t kListEntry = KvWire::Bb2DeviceListEntrySize;

using DeviceCmd = KvWire::Bb2DeviceCmd;
using EventCmd = KvWire::Bb2EventCmd;
using DriverCmd = KvWire::Bb2DriverCmd;
using BrpOp = KvWire::Bb2BrpOpCode;
using BusCode = KvWire::Bb2BusTransferCode;
using StreamCmd = KvWire::Bb2StreamCmd;
using VpdCmd = KvWire::Bb2VpdCmd;

using Kvapi::KvBb2GetI16;
using Kvapi::KvBb2GetI32;
using Kvapi::KvBb2GetI64;

// Writes the low bytes of v, lowest first, and drops the rest: Put(p, 0x1234, 2) stores 0x34,
// 0x12. Going byte by byte, it needs no alignment, which the packed replies do not offer.
void Put(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// memcpy that takes the empty copies of empty vectors, whose data may be null.
void Copy(void* to, const void* from, size_t n)
{
    if (n != 0)
        std::memcpy(to, from, n);
}

// Accepts 0 and the limit itself. The negative test matters because these sizes come from signed
// fields of the request and are later converted to unsigned.
bool Sized(int64_t n)
{
    return n >= 0 && n <= kMaxTransfer;
}

// Request and reply sizes of one area's message, from its bytes; false for a message the
// driver would refuse to read.
bool Measure(uint32_t code, const uint8_t* a, uint32_t* in, int64_t* reply)
{
    *reply = 0;
    // The first byte selects the command, except in a register batch, which starts with its count.
    // Unknown commands in the other areas measure as one byte and succeed, so that the handler,
    // not Decode, turns them down.
    switch (code) {
    case SimBb2Device::DeviceCode:
        switch (DeviceCmd(a[0])) {
        case DeviceCmd::ReleaseExclusiveAccess: *in = 5; return true;
        case DeviceCmd::DeviceInfo: *in = 1; *reply = kInfoReply; return true;
        // One command byte, four of item number and four of size make 9. The caller states the
        // reply size, and the handler later compares it with the item's real size.
        case DeviceCmd::ItemData: *in = 9; *reply = KvBb2GetI32(a + 5); return Sized(*reply);
        case DeviceCmd::ItemSize: *in = 5; *reply = 4; return true;
        case DeviceCmd::TemperatureInfo: *in = 1; *reply = kTemperatureReply; return true;
        case DeviceCmd::ExclusiveAccess: *in = 14; return true;
        // A head of 3 bytes and 5 per entry: two entries make 13 bytes. The count is one byte, so
        // the sum stays small even for counts that the handler refuses.
        case DeviceCmd::SetLeds: *in = 3 + 5 * uint32_t(a[2]); return true;
        // A wait reserves 9 reply bytes although the handler fills 5; the others keep the zeros
        // that Answer puts there.
        case DeviceCmd::Event: *in = 3; *reply = EventCmd(a[1]) == EventCmd::Wait ? 9 : 0; return true;
        case DeviceCmd::Command11: *in = 5; return true;
        default: *in = 1; return true;
        }
    case SimBb2Device::DriverCode:
        switch (DriverCmd(a[0])) {
        case DriverCmd::DriverVersion: *in = 1; *reply = 16; return true;
        case DriverCmd::DeviceListSize: *in = 1; *reply = 4; return true;
        case DriverCmd::DeviceList: *in = 5; *reply = KvBb2GetI32(a + 1); return Sized(*reply);
        case DriverCmd::SubDeviceBlock: *in = 15; *reply = KvBb2GetI64(a + 7); return Sized(*reply);
        default: *in = 1; return true;
        }
    case SimBb2Device::BrpCode: {
        const int32_t count = KvBb2GetI32(a);
        if (count < 0 || count > kMaxBatch)
            return false;
        // Starts behind the 4-byte count. A batch of one Read and one Write measures 4 + 5 + 9 =
        // 18 request bytes and 4 reply bytes.
        int64_t at = 4;
        for (int32_t i = 0; i < count; ++i) {
            switch (BrpOp(a[at])) {
            case BrpOp::BusTransfer: {
                const int32_t replyBits = KvBb2GetI32(a + at + 5);
                const int32_t writeBits = KvBb2GetI32(a + at + 10);
                // Lengths are given in bits but moved as whole bytes. The write length is bounded
                // before it is added, because the position it moves is where the next operation
                // code is read.
                if (replyBits < 0 || writeBits < 0 || replyBits % 8 != 0 || writeBits % 8 != 0 ||
                    writeBits / 8 > kMaxTransfer)
                    return false;
                // The head is 14 bytes: code, address, reply bits, transfer code and write bits.
                // With 24 write bits and 16 reply bits the request grows by 17 and the reply by 2.
                at += 14 + writeBits / 8;
                *reply += replyBits / 8;
                break;
            }
            // These steps must equal those in Brp, which walks the same batch again without
            // checking bounds.
            case BrpOp::MaskedRead: at += 10; *reply += 4; break;
            case BrpOp::Read: at += 5; *reply += 4; break;
            case BrpOp::MaskedWrite: at += 14; break;
            case BrpOp::Write: at += 9; break;
            default: return false;
            }
            // Tested after each operation, so the totals cannot build up over a long batch before
            // they are refused.
            if (at > kMaxTransfer || *reply > kMaxTransfer)
                return false;
        }
        *in = uint32_t(at);
        return true;
    }
    case SimBb2Device::StreamCode:
        switch (StreamCmd(a[0])) {
        case StreamCmd::Status: *in = 5; *reply = 12; return true;
        // The read offset; a release is this command ending after the stream number,
        // which reads as offset 0 here.
        case StreamCmd::SetReadOffset: *in = 9; return true;
        case StreamCmd::Start: *in = 13; return true;
        case StreamCmd::Stop: *in = 5; return true;
        case StreamCmd::MapBuffer: *in = 17; return true;  // the ring is the caller's, not a reply
        default: *in = 1; return true;
        }
    case SimBb2Device::VpdCode: {
        // Means the keyword length for Delete, Read and Write. In the raw commands this byte
        // belongs to the offset, and their cases ignore it.
        const uint32_t keyword = a[2];
        switch (VpdCmd(a[0])) {
        case VpdCmd::Delete: *in = 3 + keyword; return true;
        // The byte behind the keyword is the most data the caller takes, and the reply has a
        // length byte in front. A 2-byte keyword and a maximum of 16 give a request of 6 and a
        // reply of 17.
        case VpdCmd::Read: *in = 4 + keyword; *reply = int64_t(a[3 + keyword]) + 1; return true;
        case VpdCmd::ReadRaw: *in = 9; *reply = KvBb2GetI32(a + 5); return Sized(*reply);
        case VpdCmd::Write: *in = 4 + keyword + a[3 + keyword]; return true;
        case VpdCmd::WriteRaw: {
            const int32_t length = KvBb2GetI32(a + 5);
            // The length has to be checked before the cast below, which would turn a negative one
            // into a huge request size.
            if (!Sized(length))
                return false;
            *in = 9 + uint32_t(length);
            return true;
        }
        default: *in = 1; return true;
        }
    }
    default:
        return false;
    }
}

} // namespace

SimBb2Device& SimBb2Device::AddTo(SimHost& host, int index, SimBb2DeviceConfig config)
{
    return host.Add(NodePath(index), std::make_shared<SimBb2Device>(std::move(config)), NodePrefix);
}

SimBb2Device::SimBb2Device(SimBb2DeviceConfig config)
    : m_config(std::move(config))
{
}

void SimBb2Device::SetConfig(SimBb2DeviceConfig config)
{
    std::lock_guard lock(Mutex());
    m_config = std::move(config);
}

// Replaces the encoded bytes of one item and leaves m_desc alone, so Description() goes on
// returning what SetDescription was given.
void SimBb2Device::SetItem(int item, Bytes bytes)
{
    std::lock_guard lock(Mutex());
    m_items[item] = std::move(bytes);
}

void SimBb2Device::SetDescription(const SimBb2Desc& desc)
{
    std::lock_guard lock(Mutex());
    // The whole item map is replaced, which also drops items set singly before. Items and
    // description change under one lock, so a reader that takes the mutex sees them match.
    m_items = desc.Items();
    m_desc = desc;
}

SimBb2Desc SimBb2Device::Description() const
{
    std::lock_guard lock(Mutex());
    return m_desc;
}

void SimBb2Device::AddListEntry(SimBb2ListEntry entry, Bytes block)
{
    std::lock_guard lock(Mutex());
    // A block sets the announced size itself. Without one, the entry keeps the size the caller
    // wrote into it. The size has to be taken before the block is moved away below.
    if (!block.empty())
        entry.m_BlockSize = int64_t(block.size());
    m_list.emplace_back(entry, std::move(block));
}

void SimBb2Device::SetRegister(uint32_t address, uint32_t value)
{
    std::lock_guard lock(Mutex());
    m_registers[address] = value;
}

uint32_t SimBb2Device::Register(uint32_t address) const
{
    std::lock_guard lock(Mutex());
    // Looks the address up without creating it; an unset register reads as 0.
    const auto it = m_registers.find(address);
    return it == m_registers.end() ? 0 : it->second;
}

void SimBb2Device::SetBusDevice(int address, SimBb2BusDevice device)
{
    std::lock_guard lock(Mutex());
    // Replaces the whole bus device, including the writes recorded for the previous one at this
    // address.
    m_bus[address] = std::move(device);
}

SimBb2BusDevice SimBb2Device::BusDevice(int address) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_bus.find(address);
    return it == m_bus.end() ? SimBb2BusDevice{} : it->second;
}

// Puts all of the data into the ring without regard to the read offset, so it can run over bytes
// the reader has not taken yet; StreamFill is the variant that stops at them.
bool SimBb2Device::StreamWrite(int stream, const Bytes& data)
{
    std::lock_guard lock(Mutex());
    const auto it = m_streams.find(stream);
    if (it == m_streams.end() || !it->second.m_running || it->second.m_buffer == nullptr)
        return false;
    SimBb2Stream& s = it->second;
    for (uint8_t b : data) {
        s.m_buffer[s.m_writeOffset] = b;
        // In a ring of 8 with the write offset at 6, three bytes land at 6, 7 and 0, and the
        // offset ends at 1. MapBuffer refuses sizes below 1, so a mapped ring never divides by
        // zero.
        s.m_writeOffset = (s.m_writeOffset + 1) % s.m_size;
    }
    return true;
}

size_t SimBb2Device::StreamFill(int stream, const uint8_t* data, size_t count)
{
    std::lock_guard lock(Mutex());
    const auto it = m_streams.find(stream);
    if (it == m_streams.end() || !it->second.m_running || it->second.m_buffer == nullptr)
        return 0;
    SimBb2Stream& s = it->second;
    // Unread bytes, with the size added so that a wrapped writer does not go negative: size 8,
    // write 2 and read 6 give (8 + 2 - 6) % 8 = 4.
    const size_t load = size_t((s.m_size + s.m_writeOffset - s.m_readOffset) % s.m_size);
    // One byte stays free, because a full ring would have equal offsets and look empty. In the
    // example above, 8 - 1 - 4 leaves room for 3.
    const size_t n = std::min(count, size_t(s.m_size) - 1 - load);
    for (size_t done = 0; done < n;) {
        // Copies up to the end of the ring, then the remainder from its start, so two rounds are
        // enough.
        const size_t part = std::min(n - done, size_t(s.m_size - s.m_writeOffset));
        Copy(s.m_buffer + s.m_writeOffset, data + done, part);
        s.m_writeOffset = int32_t((size_t(s.m_writeOffset) + part) % size_t(s.m_size));
        done += part;
    }
    return n;
}

// The device keeps the bare pointer and does not own the model, which must outlive its use here.
// Null switches back to the plain register map. The model serves the masked operations; plain
// reads and writes go to the register map regardless.
void SimBb2Device::SetFieldModel(SimBb2FieldModel* model)
{
    std::lock_guard lock(Mutex());
    m_fieldModel = model;
}

size_t SimBb2Device::StreamRoom(int stream) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_streams.find(stream);
    if (it == m_streams.end() || !it->second.m_running || it->second.m_buffer == nullptr)
        return 0;
    const SimBb2Stream& s = it->second;
    // The same sum as in StreamFill, including the byte kept free, so the result is what
    // StreamFill would accept at this moment.
    return size_t(s.m_size) - 1 - size_t((s.m_size + s.m_writeOffset - s.m_readOffset) % s.m_size);
}

// Returns a copy of the state, but its buffer pointer still refers to the caller's live ring.
SimBb2Stream SimBb2Device::Stream(int stream) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_streams.find(stream);
    return it == m_streams.end() ? SimBb2Stream{} : it->second;
}

void SimBb2Device::SetStreamStatusWord(int stream, int32_t word)
{
    std::lock_guard lock(Mutex());
    // Creates the stream if there is none, so a status word can be set in advance; MapBuffer
    // carries it over.
    m_streams[stream].m_statusWord = word;
}

void SimBb2Device::SetVpdItem(int section, const std::string& keyword, Bytes data)
{
    std::lock_guard lock(Mutex());
    m_vpd[{section, keyword}] = std::move(data);
}

bool SimBb2Device::GetVpdItem(int section, const std::string& keyword, Bytes* data) const
{
    std::lock_guard lock(Mutex());
    // Matches the section number exactly, unlike FindVpd, which treats it as a set of bits. These
    // items are also separate from the raw memory: changing one does not change the other.
    const auto it = m_vpd.find({section, keyword});
    if (it == m_vpd.end())
        return false;
    *data = it->second;
    return true;
}

Bytes SimBb2Device::VpdRaw() const
{
    std::lock_guard lock(Mutex());
    return m_vpdRaw;
}

void SimBb2Device::SetVpdRaw(Bytes raw)
{
    std::lock_guard lock(Mutex());
    m_vpdRaw = std::move(raw);
}

// Holds, in order, the deletes and writes that succeeded, the lock and unlock commands, and the
// raw writes refused for being locked. Reads leave no entry.
std::vector<std::string> SimBb2Device::VpdLog() const
{
    std::lock_guard lock(Mutex());
    return m_vpdLog;
}

void SimBb2Device::ClearVpdLog()
{
    std::lock_guard lock(Mutex());
    m_vpdLog.clear();
}

std::vector<std::array<uint8_t, 5>> SimBb2Device::Leds() const
{
    std::lock_guard lock(Mutex());
    return m_leds;
}

int32_t SimBb2Device::LastCommand11() const
{
    std::lock_guard lock(Mutex());
    return m_command11;
}

bool SimBb2Device::EventsEnabled() const
{
    std::lock_guard lock(Mutex());
    return m_eventsEnabled;
}

void SimBb2Device::PostEvent(int32_t event, uint8_t status)
{
    std::lock_guard lock(Mutex());
    // Queued whether or not events are enabled; a wait hands them out oldest first. The pair is
    // stored in reply order, status before event.
    m_events.emplace_back(status, event);
}

const SimFile* SimBb2Device::ExclusiveHolder(int32_t blockInstance) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_holders.find(blockInstance);
    return it == m_holders.end() ? nullptr : it->second;
}

void SimBb2Device::OnClose(SimFile& file)
{
    // Releases the blocks held by the closing file. Otherwise they would stay taken for other
    // files, and the map would keep a pointer to a file that is gone.
    std::erase_if(m_holders, [&file](const auto& h) { return h.second == &file; });
}

int SimBb2Device::Decode(SimIoctl& call)
{
    if (call.m_arg == nullptr)
        return EFAULT;
    auto* a = static_cast<uint8_t*>(call.m_arg);
    uint32_t in = 0;
    int64_t reply = 0;
    // The type is tested before Measure, so a foreign ioctl's argument is not read as one of these
    // messages.
    if (KvWire::IoctlType(uint32_t(call.m_code)) != KvWire::Bb2IoctlType)
        return ENOTTY;
    // Measure fails in two ways that need different answers: a malformed message of a known area
    // gives EINVAL, a code of no known area gives ENOTTY.
    if (!Measure(uint32_t(call.m_code), a, &in, &reply))
        return call.m_code == DeviceCode || call.m_code == DriverCode || call.m_code == BrpCode ||
                       call.m_code == StreamCode || call.m_code == VpdCode
                   ? EINVAL
                   : ENOTTY;
    call.m_inAt = a;
    call.m_inSize = in;
    // An empty reply sets no address, so a handler may see a null reply. Copy tolerates this for
    // the empty items and blocks that lead to it.
    if (reply > 0) {
        call.m_replyAt = a;  // the reply lands over the request
        call.m_replyRoom = uint32_t(reply);
    }
    return 0;
}

int SimBb2Device::Answer(SimIoctl& call)
{
    // The reply may overwrite the request, so the model reads a copy.
    const Bytes request(call.m_inAt, call.m_inAt + call.m_inSize);
    uint8_t* reply = call.m_replyAt;
    // Clears the whole reply, so bytes that a handler leaves alone read as zero. This has to come
    // after the request is copied, since both share the same memory.
    if (reply != nullptr)
        std::memset(reply, 0, call.m_replyRoom);
    int32_t status;
    switch (uint32_t(call.m_code)) {
    // Only the device area gets the file, because exclusive access belongs to the file that asked
    // for it.
    case DeviceCode: status = Device(request, reply, call.m_file); break;
    case DriverCode: status = Driver(request, reply); break;
    case BrpCode: status = Brp(request, reply); break;
    case StreamCode: status = StreamCommand(request, reply); break;
    case VpdCode: status = Vpd(request, reply); break;
    default: status = KvWire::DRV_E_NOT_SUPPORTED; break;
    }
    // Handlers return driver status codes, which go back negated, whereas Decode reports plain
    // errno values.
    return -status;
}

int32_t SimBb2Device::Device(const Bytes& q, uint8_t* reply, SimFile& file)
{
    switch (DeviceCmd(q[0])) {
    case DeviceCmd::ReleaseExclusiveAccess: {  // release exclusive access
        const auto it = m_holders.find(KvBb2GetI32(q.data() + 1));
        // Releasing a block that nobody holds succeeds; releasing another file's block does not.
        if (it != m_holders.end()) {
            if (it->second != &file)
                return KvWire::DRV_E_IN_USE;
            m_holders.erase(it);
        }
        return KvWire::DRV_OK;
    }
    case DeviceCmd::DeviceInfo: {
        const SimBb2DeviceConfig& c = m_config;
        reply[0] = c.m_category;
        Put(reply + 1, uint64_t(c.m_serial), 8);
        Put(reply + 9, uint16_t(c.m_typeNumber), 2);
        reply[11] = c.m_subType;
        Put(reply + 12, uint16_t(c.m_revision), 2);
        reply[14] = c.m_nameFlag ? 1 : 0;
        Put(reply + 15, uint16_t(c.m_firmwareVariant), 2);
        Put(reply + 17, uint16_t(c.m_firmwareVersion), 2);
        Put(reply + 19, uint16_t(c.m_idA), 2);
        Put(reply + 21, uint16_t(c.m_idB), 2);
        reply[23] = c.m_usbAddress;
        reply[24] = c.m_usbInfoCode;
        // The name lies over the fields from byte 15 on, so it must be written after them. Cutting
        // it to the reply size less 16 leaves the last byte for the terminating zero.
        if (c.m_nameFlag) {
            const size_t n = std::min(c.m_name.size(), size_t(kInfoReply - 16));
            Copy(reply + 15, c.m_name.data(), n);
            reply[15 + n] = 0;
        }
        return KvWire::DRV_OK;
    }
    case DeviceCmd::ItemData: {  // item data
        const auto it = m_items.find(KvBb2GetI32(q.data() + 1));
        const int32_t size = KvBb2GetI32(q.data() + 5);
        // The size must match exactly, so a caller asks for ItemSize first. A missing item is an
        // error here, while an empty one succeeds with nothing copied.
        if (it == m_items.end() || size_t(size) != it->second.size())
            return KvWire::DRV_E_INVALID_ARG;
        Copy(reply, it->second.data(), it->second.size());
        return KvWire::DRV_OK;
    }
    case DeviceCmd::ItemSize: {  // item size
        const auto it = m_items.find(KvBb2GetI32(q.data() + 1));
        // A missing item reports size 0, just like an empty one.
        Put(reply, it == m_items.end() ? 0 : it->second.size(), 4);
        return KvWire::DRV_OK;
    }
    case DeviceCmd::TemperatureInfo: {
        const SimBb2DeviceConfig& c = m_config;
        for (int i = 0; i < 3; ++i)
            Put(reply + 4 * i, uint32_t(c.m_temperatureValues[size_t(i)]), 4);
        reply[12] = c.m_temperatureFlag ? 1 : 0;
        Put(reply + 13, uint32_t(c.m_temperature), 4);
        reply[17] = c.m_temperatureState;
        // Shorter names end in the zeros of the cleared reply; a name of 64 or more characters
        // fills the field without a terminator.
        Copy(reply + 18, c.m_sensorName.data(), std::min(c.m_sensorName.size(), size_t(64)));
        return KvWire::DRV_OK;
    }
    case DeviceCmd::ExclusiveAccess: {  // exclusive access {sub-command, block instance, requester key}
        const int32_t block = KvBb2GetI32(q.data() + 2);
        // Counts before indexing, so that a mere query does not insert a null holder. A repeated
        // request by the holder succeeds. The sub-command and the requester key are not looked at.
        const SimFile* holder = m_holders.count(block) != 0 ? m_holders[block] : nullptr;
        if (holder != nullptr && holder != &file)
            return KvWire::DRV_E_ALREADY_EXCL_ACCESS;
        m_holders[block] = &file;
        return KvWire::DRV_OK;
    }
    case DeviceCmd::SetLeds: {
        if (q[1] != 0 || q[2] > 16)
            return KvWire::DRV_E_INVALID_ARG;
        // The new list replaces the old one, so a count of 0 empties it.
        m_leds.clear();
        for (size_t i = 0; i < q[2]; ++i) {
            std::array<uint8_t, 5> e;
            Copy(e.data(), q.data() + 3 + 5 * i, 5);
            m_leds.push_back(e);
        }
        return KvWire::DRV_OK;
    }
    case DeviceCmd::Event:
        switch (EventCmd(q[1])) {
        case EventCmd::Enable: m_eventsEnabled = true; return KvWire::DRV_OK;
        case EventCmd::Disable: m_eventsEnabled = false; return KvWire::DRV_OK;
        case EventCmd::Wait:
            // Does not block: an empty queue is answered with a timeout at once.
            if (m_events.empty())
                return KvWire::DRV_E_TIMEOUT;
            reply[0] = m_events.front().first;
            Put(reply + 1, uint32_t(m_events.front().second), 4);
            m_events.erase(m_events.begin());
            return KvWire::DRV_OK;
        default: return KvWire::DRV_E_INVALID_ARG;
        }
    case DeviceCmd::Command11:
        m_command11 = KvBb2GetI32(q.data() + 1);
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimBb2Device::Driver(const Bytes& q, uint8_t* reply)
{
    switch (DriverCmd(q[0])) {
    case DriverCmd::DriverVersion:
        for (int i = 0; i < 4; ++i)
            Put(reply + 4 * i, uint32_t(m_config.m_driverVersion[size_t(i)]), 4);
        return KvWire::DRV_OK;
    case DriverCmd::DeviceListSize:
        Put(reply, kListHeader + kListEntry * m_list.size(), 4);
        return KvWire::DRV_OK;
    case DriverCmd::DeviceList: {
        const size_t size = size_t(KvBb2GetI32(q.data() + 1));
        // Expects exactly the size that DeviceListSize reports. Adding an entry between the two
        // calls makes this one fail, and the caller has to ask again.
        if (size != kListHeader + kListEntry * m_list.size())
            return KvWire::DRV_E_BUF_TOO_SMALL;
        Put(reply, m_list.size(), 2);
        uint8_t* e = reply + 2;
        // The fields are packed without padding and fill bytes 0 to 17 of the entry, so the block
        // size at 10 is not aligned.
        for (const auto& [entry, block] : m_list) {
            Put(e, uint16_t(entry.m_TypeNumber), 2);
            e[2] = entry.m_SubType;
            Put(e + 3, uint16_t(entry.m_SubDevice), 2);
            Put(e + 5, uint16_t(entry.m_Word3), 2);
            e[7] = entry.m_Word4;
            Put(e + 8, uint16_t(entry.m_Word5), 2);
            Put(e + 10, uint64_t(entry.m_BlockSize), 8);
            e += kListEntry;
        }
        return KvWire::DRV_OK;
    }
    case DriverCmd::SubDeviceBlock: {  // a sub-device's block {type, sub-type, sub-device, word 3, size}
        const int16_t type = KvBb2GetI16(q.data() + 1);
        const uint8_t subType = q[3];
        const uint8_t subDevice = q[4];
        const int64_t size = KvBb2GetI64(q.data() + 7);
        // The first entry with matching numbers decides, even if its size does not fit; a later
        // duplicate is not tried. The request carries one byte of sub-device number, so the
        // entry's is cut to a byte for the comparison.
        for (const auto& [entry, block] : m_list) {
            if (entry.m_TypeNumber != type || entry.m_SubType != subType ||
                uint8_t(entry.m_SubDevice) != subDevice)
                continue;
            if (size != int64_t(block.size()))
                return KvWire::DRV_E_INVALID_ARG;
            Copy(reply, block.data(), block.size());
            return KvWire::DRV_OK;
        }
        return KvWire::DRV_E_NOT_FOUND;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

// Runs the batch in order, with one cursor for the request and one for the reply. Results are
// packed one after another without padding, so a read must advance the reply by just what Measure
// counted for it.
int32_t SimBb2Device::Brp(const Bytes& q, uint8_t* reply)
{
    const int32_t count = KvBb2GetI32(q.data());
    size_t at = 4;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* op = q.data() + at;
        const uint32_t address = uint32_t(KvBb2GetI32(op + 1));
        switch (BrpOp(op[0])) {
        case BrpOp::BusTransfer: {
            const size_t replyBytes = size_t(KvBb2GetI32(op + 5)) / 8;
            const BusCode code = BusCode(op[9]);
            const size_t writeBytes = size_t(KvBb2GetI32(op + 10)) / 8;
            const auto it = m_bus.find(int(address));
            // Written bytes are recorded for an existing bus device; a write to an empty address
            // is dropped, and its reply, if it has one, reports that.
            if (code == BusCode::Write || code == BusCode::WriteRead)
                if (it != m_bus.end())
                    it->second.m_writes.emplace_back(op + 14, op + 14 + writeBytes);
            // The first reply byte is the status and the data follows, so 4 reply bytes carry at
            // most 3 of data. The test for zero also keeps the subtraction below from wrapping.
            if (replyBytes != 0) {
                reply[0] = it == m_bus.end() ? 1 : it->second.m_status;  // nobody acknowledges
                if (it != m_bus.end())
                    Copy(reply + 1, it->second.m_readData.data(),
                                std::min(replyBytes - 1, it->second.m_readData.size()));
                reply += replyBytes;
            }
            at += 14 + writeBytes;
            break;
        }
        case BrpOp::MaskedRead:
            // A model receives the mask itself and returns the field's value; without one, the
            // stored register is masked in place and not shifted.
            if (m_fieldModel != nullptr)
                Put(reply, m_fieldModel->ReadField(int(address), KvBb2GetI32(op + 5)), 4);
            else
                Put(reply, m_registers[address] & uint32_t(KvBb2GetI32(op + 5)), 4);
            reply += 4;
            at += 10;
            break;
        case BrpOp::Read:
            Put(reply, m_registers[address], 4);
            reply += 4;
            at += 5;
            break;
        case BrpOp::MaskedWrite: {
            const uint32_t mask = uint32_t(KvBb2GetI32(op + 5));
            const uint32_t value = uint32_t(KvBb2GetI32(op + 9));
            // Without a model, bits outside the mask survive: register 0xF0, mask 0x0F and value
            // 0x35 give 0xF5.
            if (m_fieldModel != nullptr)
                m_fieldModel->WriteField(int(address), int(mask), value);
            else
                m_registers[address] = (m_registers[address] & ~mask) | (value & mask);
            at += 14;
            break;
        }
        case BrpOp::Write:
            m_registers[address] = uint32_t(KvBb2GetI32(op + 5));
            at += 9;
            break;
        default:
            return KvWire::DRV_E_INVALID_ARG;
        }
    }
    return KvWire::DRV_OK;
}

int32_t SimBb2Device::StreamCommand(const Bytes& q, uint8_t* reply)
{
    const int32_t stream = KvBb2GetI32(q.data() + 1);
    switch (StreamCmd(q[0])) {
    case StreamCmd::Status: {
        const auto it = m_streams.find(stream);
        if (it == m_streams.end())
            return KvWire::DRV_E_NOT_FOUND;
        // Bytes 0 to 3 stay zero. The write offset at 8 tells the reader how far the ring is
        // filled.
        Put(reply + 4, uint32_t(it->second.m_statusWord), 4);
        Put(reply + 8, uint32_t(it->second.m_writeOffset), 4);
        return KvWire::DRV_OK;
    }
    case StreamCmd::SetReadOffset: {
        const auto it = m_streams.find(stream);
        if (it == m_streams.end())
            return KvWire::DRV_E_NOT_FOUND;
        const int32_t offset = KvBb2GetI32(q.data() + 5);
        // A mapped ring accepts offsets from 0 to its size less 1. The fill computation depends on
        // this, as it adds the size just once. A stream without a size has no upper limit to
        // check.
        if (offset < 0 || (it->second.m_size != 0 && offset >= it->second.m_size))
            return KvWire::DRV_E_INVALID_ARG;
        it->second.m_readOffset = offset;
        return KvWire::DRV_OK;
    }
    case StreamCmd::Start: {
        const auto it = m_streams.find(stream);
        // A stream that exists merely because its status word was set has no ring yet, so it
        // cannot start.
        if (it == m_streams.end() || it->second.m_buffer == nullptr)
            return KvWire::DRV_E_NOT_INITIALIZED;
        it->second.m_rate = KvBb2GetI64(q.data() + 5);
        it->second.m_writeOffset = 0;
        it->second.m_running = true;
        return KvWire::DRV_OK;
    }
    case StreamCmd::Stop: {
        const auto it = m_streams.find(stream);
        if (it == m_streams.end())
            return KvWire::DRV_E_NOT_FOUND;
        // The mapping is kept, so the stream can start again without a new MapBuffer.
        it->second.m_running = false;
        return KvWire::DRV_OK;
    }
    case StreamCmd::MapBuffer: {
        const int32_t size = KvBb2GetI32(q.data() + 5);
        const int64_t address = KvBb2GetI64(q.data() + 9);
        if (size <= 0 || address == 0)
            return KvWire::DRV_E_INVALID_ARG;
        // Mapping again resets the offsets and stops the stream but keeps the status word. The
        // ring remains the caller's memory and is written through this pointer, so it must stay
        // valid as long as data is put into the stream.
        SimBb2Stream& s = m_streams[stream];
        s = SimBb2Stream{reinterpret_cast<uint8_t*>(uintptr_t(address)), size, 0, 0, s.m_statusWord, 0, false};
        return KvWire::DRV_OK;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

std::map<std::pair<int, std::string>, Bytes>::iterator SimBb2Device::FindVpd(int sections,
                                                                        const std::string& keyword)
{
    // A section byte of 6 reaches an item of either section, the RO one first.
    for (int section : {2, 4})
        if ((sections & section) != 0)
            if (const auto it = m_vpd.find({section, keyword}); it != m_vpd.end())
                return it;
    // Reached when neither section bit finds the item. It finds items stored under the section
    // byte as given, since Write keeps a combined byte such as 6 as its key.
    return m_vpd.find({sections, keyword});
}

int32_t SimBb2Device::VpdWriteRaw(int32_t offset, const uint8_t* data, size_t length)
{
    // This offset takes commands, not data, and is handled before the bounds check, so it need not
    // lie inside the memory.
    if (offset == KvWire::Bb2VpdGuardOffset) {
        if (length == sizeof KvWire::Bb2VpdUnlockCommand &&
            std::equal(data, data + length, std::begin(KvWire::Bb2VpdUnlockCommand))) {
            m_vpdUnlocked = true;
            m_vpdLog.push_back("unlock");
            return KvWire::DRV_OK;
        }
        if (length == 1 && data[0] == KvWire::Bb2VpdLockCommand) {
            m_vpdUnlocked = false;
            m_vpdLog.push_back("lock");
            return KvWire::DRV_OK;
        }
        return KvWire::DRV_E_INVALID_ARG;
    }
    if (offset < 0 || size_t(offset) + length > m_vpdRaw.size())
        return KvWire::DRV_E_INVALID_ARG;
    const std::string what = "raw " + std::to_string(offset) + "+" + std::to_string(length);
    const int64_t rwEnd = int64_t(m_config.m_vpdRwStart) + m_config.m_vpdRwSize;
    // The whole write must lie in the read/write area. With a start of 256 and a size of 128, 8
    // bytes at 380 would end at 388, beyond 384, and need the unlocked state.
    const bool insideRw = offset >= m_config.m_vpdRwStart && int64_t(offset) + int64_t(length) <= rwEnd;
    if (!insideRw && !m_vpdUnlocked) {
        // The refusal is logged while the memory stays unchanged, so a log reader can tell an
        // attempt from a write.
        m_vpdLog.push_back("refused " + what);
        return KvWire::DRV_E_LOCKED;
    }
    Copy(m_vpdRaw.data() + offset, data, length);
    m_vpdLog.push_back(what);
    return KvWire::DRV_OK;
}

int32_t SimBb2Device::Vpd(const Bytes& q, uint8_t* reply)
{
    // {section, keyword length, keyword} for the keyword commands.
    const VpdCmd command = VpdCmd(q[0]);
    // The raw commands have their offset where the keyword commands have section and length, so
    // those bytes are interpreted for the keyword commands alone.
    const bool byKeyword = command == VpdCmd::Delete || command == VpdCmd::Read || command == VpdCmd::Write;
    const int section = byKeyword ? q[1] : 0;
    const size_t keywordLength = byKeyword ? q[2] : 0;
    const std::string keyword = byKeyword ? std::string(q.begin() + 3, q.begin() + 3 + long(keywordLength))
                                          : std::string();
    const std::string item = std::to_string(section) + " " + keyword;
    switch (VpdCmd(q[0])) {
    case VpdCmd::Delete: {
        const auto it = FindVpd(section, keyword);
        if (it == m_vpd.end())
            return KvWire::DRV_E_NOT_FOUND;
        m_vpd.erase(it);
        m_vpdLog.push_back("delete " + item);
        return KvWire::DRV_OK;
    }
    case VpdCmd::Read: {
        const size_t max = q[3 + keywordLength];
        const auto it = FindVpd(section, keyword);
        if (it == m_vpd.end())
            return KvWire::DRV_E_NOT_FOUND;
        // The maximum comes from a single byte, so an item that passes has at most 255 bytes and
        // its length fits the reply's first byte.
        if (it->second.size() > max)
            return KvWire::DRV_E_BUF_TOO_SMALL;
        reply[0] = uint8_t(it->second.size());
        Copy(reply + 1, it->second.data(), it->second.size());
        return KvWire::DRV_OK;
    }
    case VpdCmd::ReadRaw: {
        const int32_t offset = KvBb2GetI32(q.data() + 1);
        const int32_t length = KvBb2GetI32(q.data() + 5);
        if (offset < 0 || size_t(offset) + size_t(length) > m_vpdRaw.size())
            return KvWire::DRV_E_INVALID_ARG;
        Copy(reply, m_vpdRaw.data() + offset, size_t(length));
        return KvWire::DRV_OK;
    }
    case VpdCmd::Write: {
        const size_t dataLength = q[3 + keywordLength];
        const auto* data = q.data() + 4 + keywordLength;
        // Stores under the exact section byte, creating or replacing the item, without the search
        // that Delete and Read do. The lock state does not matter here; it guards raw writes.
        m_vpd[{section, keyword}] = Bytes(data, data + dataLength);
        m_vpdLog.push_back("write " + item);
        return KvWire::DRV_OK;
    }
    case VpdCmd::WriteRaw:
        // The data follows the 9-byte head of command, offset and length; Measure has already
        // bounded the length.
        return VpdWriteRaw(KvBb2GetI32(q.data() + 1), q.data() + 9, size_t(KvBb2GetI32(q.data() + 5)));
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

} // namespace KvSim
