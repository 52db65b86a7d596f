/*
 * Plays the device level of a PCIe card: it keeps properties, I/O configuration, VPD, clock values
 * and registers, which a test sets directly and a client reads or changes by request.
 * DeviceCommand picks a handler by the code's low byte; the handler checks request size and reply
 * room, then answers with a driver status. Function blocks made here are handed to AddBlock and
 * also announced as properties, so a client can look up their ids by name. The DMA test paths and
 * the accumulator work together: the switch selects a path, and the budget set by SetDmaBudget
 * turns the paths' loads into samples. The mutex is taken again by nested calls, so it has to be
 * recursive.
 */
#include "sim/SimPcieCard.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Xp/Wire/FbCommands.h"
#include "Xp/Wire/IoConfigItem.h"
#include "sim/SimAccuFifo.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"
#include "sim/SimPortDefaults.h"
#include "sim/SimHost.h"
#include "sim/SimStateBlock.h"

namespace KvSim {

namespace {

using DebugCmd = KvWire::FbCmd::CORE_DEBUG::Command;
using IoConfigCmd = KvWire::FbCmd::CORE_IOCONFIG::Command;
using PropsCmd = KvWire::FbCmd::CORE_PROPS::Command;
using TodCmd = KvWire::FbCmd::CORE_TOD::Command;
using FbVpdCmd = KvWire::FbCmd::CORE_VPD::Command;

using Kvapi::KvProxyType;
using Kvapi::KvProxyTypeCode;

// Device-level codes of the function-block interface.
constexpr uint32_t kDriverVersion = KvWire::FbDriverVersionCode;
constexpr uint32_t kDeviceInfo = KvWire::FbDeviceInfoCode;
constexpr uint32_t kNwDriverVersion = KvWire::FbNwDriverVersionCode;
constexpr uint32_t kDeviceInfoEx = KvWire::FbDeviceInfoExCode;
constexpr uint32_t kCoreDebug = KvProxyTypeCode(KvProxyType::CORE_DEBUG);
constexpr uint32_t kCoreIoConfig = KvProxyTypeCode(KvProxyType::CORE_IOCONFIG);
constexpr uint32_t kCoreProps = KvProxyTypeCode(KvProxyType::CORE_PROPS);
constexpr uint32_t kCoreTod = KvProxyTypeCode(KvProxyType::CORE_TOD);
constexpr uint32_t kCoreVpd = KvProxyTypeCode(KvProxyType::CORE_VPD);

constexpr uint32_t kNameField = KvWire::FbNameFieldSize;
// Largest length a 32-bit size can carry. Handlers that compare with it work out the end in 64
// bits first, because a large count would wrap when narrowed: 0x20000000 register writes need
// 0x100000014 bytes, which would shrink to 20.
constexpr uint64_t kMaxLength = 0xFFFFFFFFu;

// A name field of the request: its text up to the terminator; false without one.
bool NameAt(const SimFbCall& call, uint32_t offset, std::string* name)
{
    // The whole field must lie in the request even when the name is short, so that the search for
    // the terminator stays inside the request.
    if (!call.HasRequest(offset + kNameField))
        return false;
    const char* field = reinterpret_cast<const char*>(call.m_request + offset);
    const void* end = std::memchr(field, '\0', kNameField);
    if (end == nullptr)
        return false;
    name->assign(field, static_cast<const char*>(end));
    return true;
}

// Writes the text and its terminator but leaves the rest of the field alone, so callers clear the
// reply first.
void PutName(SimFbCall& call, uint32_t offset, const std::string& name)
{
    call.PutBytes(offset, name.c_str(), uint32_t(name.size() + 1));
}

// Answer for a port and group that have no stored entry but that SimUnsetIoConfig recognises. It
// has static lifetime because IoConfig keeps a pointer to it while it builds the reply.
const SimIoConfigEntry kBarePortDirection{"DISABLED", "", -1, -1};

} // namespace

SimPcieCard& SimPcieCard::AddTo(SimHost& host, int index, SimPcieCardConfig config)
{
    return host.Add(NodePath(index), std::make_shared<SimPcieCard>(std::move(config)), NodePrefix);
}

// The raw VPD size is read from m_config because config has been moved from by then. This relies
// on m_config being declared before m_vpdRaw in the class, as members are initialised in
// declaration order.
SimPcieCard::SimPcieCard(SimPcieCardConfig config)
    : m_config(std::move(config))
    , m_vpdRaw(m_config.m_vpdRawSize)
{
    // A position-dependent pattern, so a read at a wrong offset shows up: offset 0 holds 1, offset
    // 1 holds 8, offset 37 holds 260 mod 256 = 4. It repeats after 256 bytes.
    for (size_t i = 0; i < m_vpdRaw.size(); ++i)
        m_vpdRaw[i] = uint8_t(i * 7 + 1);
    // A negative count leaves the property out, and a query for it then gets DRV_E_NOT_FOUND. The
    // port -1 in the key marks a value of the card rather than of one port.
    if (m_config.m_portCount >= 0)
        m_intProps[{"PORT_COUNT", -1}] = m_config.m_portCount;
}

void SimPcieCard::SetDriverVersion(std::array<int32_t, 4> version)
{
    std::lock_guard lock(Mutex());
    m_config.m_driverVersion = version;
}

// Integer, string and table properties live in separate maps, so the same name and port can have a
// value in each; the request's command decides which map is searched.
void SimPcieCard::SetProperty(const std::string& name, int port, int64_t value)
{
    std::lock_guard lock(Mutex());
    m_intProps[{name, port}] = value;
}

void SimPcieCard::SetStringProperty(const std::string& name, int port, const std::string& value)
{
    std::lock_guard lock(Mutex());
    m_stringProps[{name, port}] = value;
}

void SimPcieCard::SetTableProperty(const std::string& name, int port,
                                   const std::vector<std::array<int32_t, 4>>& entries)
{
    std::lock_guard lock(Mutex());
    m_tableProps[{name, port}] = entries;
}

// Takes the first free number for the name on this port and stores the instance name under it. A
// second AF_DMA on port 0 becomes "AF_DMA#2", with its blocks at "AF_DMA#2.1", "AF_DMA#2.2" and so
// on. The lock is held across the search and DeclareBlocks, so two callers can't pick the same
// number.
void SimPcieCard::AddAfInstance(const std::string& afName, int port, const std::string& instanceName,
                                const std::vector<SimFbDecl>& blocks)
{
    std::lock_guard lock(Mutex());
    int n = 1;
    while (m_stringProps.count({afName + "#" + std::to_string(n), port}) != 0)
        ++n;
    const std::string instance = afName + "#" + std::to_string(n);
    m_stringProps[{instance, port}] = instanceName;
    DeclareBlocks(instance, port, 1, blocks);
}

// Each block gets four properties, which form a lookup chain: the instance member gives the
// block's key, and the key gives its name, its type under "_TYPE" and its id under "_UUID". The
// first argument is the number of the first member, which lets a caller append to an existing
// instance. Keys are per port, so declaring a key again on the same port overwrites its name, type
// and id.
void SimPcieCard::DeclareBlocks(const std::string& instance, int port, size_t first,
                                const std::vector<SimFbDecl>& blocks)
{
    std::lock_guard lock(Mutex());
    for (size_t m = 0; m < blocks.size(); ++m) {
        const SimFbDecl& fb = blocks[m];
        m_stringProps[{instance + "." + std::to_string(first + m), port}] = fb.m_key;
        m_stringProps[{fb.m_key, port}] = fb.m_name;
        m_intProps[{fb.m_key + "_TYPE", port}] = fb.m_typeCode;
        m_intProps[{fb.m_key + "_UUID", port}] = fb.m_fbId;
    }
}

SimDmaChannel SimPcieCard::AddDmaChannel(int port, const SimCdmacConfig& config)
{
    return AddDmaChannel(port, config, "AF_DMA");
}

SimDmaChannel SimPcieCard::AddDmaChannel(int port, const SimCdmacConfig& config,
                                         const std::string& afName)
{
    // Each port has a range of 16 ids from 0x100 up. Port 2 starts at 0x120, giving the controller
    // id 0x121, mapped at offset 0x121000000, and the burst FIFO id 0x122. AddDmaTestPath uses the
    // next two ids of the range.
    const uint32_t base = 0x100 + 16 * uint32_t(port);
    // The controller's FIFO is mappable at a node offset of its own.
    auto cdmac = std::make_unique<SimCdmac>(*this, uint64_t(base + 1) << 24, base + 1, port, config);
    auto burst = std::make_unique<SimBurstFifo>(base + 2, port);
    // Taken before the unique_ptr is moved into AddBlock. The level source below keeps this raw
    // pointer, so the controller must live as long as the burst FIFO can be asked for its level.
    SimCdmac* dma = cdmac.get();
    burst->SetLevelSource([dma] { return int32_t(dma->FifoLoad()); });
    burst->SetSize(int32_t(config.m_fifoSize));
    SimDmaChannel channel{dma, burst.get()};
    AddBlock(std::move(cdmac));
    AddBlock(std::move(burst));
    const std::string suffix = "_" + std::to_string(port);
    AddAfInstance(afName, port, "",
                  {{"BC_CDMAC" + suffix, "", 4, base + 1}, {"BC_BURSTFIFO" + suffix, "", 32, base + 2}});
    return channel;
}

// Throws before anything is added when the type has no model. Unlike AddDmaChannel it declares no
// properties, so a caller that wants the block found by name has to do that itself.
SimStateBlock& SimPcieCard::AddModelBlock(KvProxyType type, int port, uint32_t fbId)
{
    const SimBlockModel* model = SimFindBlockModel(type);
    if (model == nullptr)
        throw std::invalid_argument("no model of function-block type " + std::to_string(int32_t(type)));
    return static_cast<SimStateBlock&>(AddBlock(std::make_unique<SimStateBlock>(*model, fbId, port)));
}

SimDmaChannel SimPcieCard::AddDmaChannel(int port)
{
    return AddDmaChannel(port, SimCdmacConfig{});
}

void SimPcieCard::SetIoConfig(int portIndex, const std::string& group, SimIoConfigEntry entry)
{
    std::lock_guard lock(Mutex());
    m_ioConfig[{portIndex, group}] = std::move(entry);
}

// Reports stored entries only and leaves the output untouched when there is none. A client's
// GetIoConfig request may still get the "DISABLED" default for the same port and group.
bool SimPcieCard::GetIoConfig(int portIndex, const std::string& group, SimIoConfigEntry* entry) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_ioConfig.find({portIndex, group});
    if (it == m_ioConfig.end())
        return false;
    *entry = it->second;
    return true;
}

void SimPcieCard::SetVpdItem(const std::string& keyword, SimVpdItem item)
{
    std::lock_guard lock(Mutex());
    m_vpdItems[keyword] = std::move(item);
}

// Looks at the keyword alone, whereas a client's ReadItem also has to name one of the item's
// sections.
bool SimPcieCard::GetVpdItem(const std::string& keyword, SimVpdItem* item) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_vpdItems.find(keyword);
    if (it == m_vpdItems.end())
        return false;
    *item = it->second;
    return true;
}

std::vector<uint8_t> SimPcieCard::VpdRaw() const
{
    std::lock_guard lock(Mutex());
    return m_vpdRaw;
}

// The new image may differ in size; the bounds of the raw read and write requests follow it.
void SimPcieCard::SetVpdRaw(std::vector<uint8_t> raw)
{
    std::lock_guard lock(Mutex());
    m_vpdRaw = std::move(raw);
}

// The two words of the last erase request as they were sent, including bits that the erase itself
// masks off.
std::pair<int32_t, int32_t> SimPcieCard::LastVpdErase() const
{
    std::lock_guard lock(Mutex());
    return m_vpdErase;
}

// Fixed values that GetTimeOfDay returns until the next call here; nothing in the card advances
// them, and a client's SetTime doesn't change them.
void SimPcieCard::SetTimeOfDay(uint32_t seconds, uint32_t nanoseconds, int32_t third)
{
    std::lock_guard lock(Mutex());
    m_todSeconds = seconds;
    m_todNanoseconds = nanoseconds;
    m_todThird = third;
}

void SimPcieCard::SetTodAdjustment(uint32_t value)
{
    std::lock_guard lock(Mutex());
    m_todAdjustment = value;
}

uint32_t SimPcieCard::TodAdjustment() const
{
    std::lock_guard lock(Mutex());
    return m_todAdjustment;
}

uint64_t SimPcieCard::LastSetTime() const
{
    std::lock_guard lock(Mutex());
    return m_lastSetTime;
}

uint64_t SimPcieCard::LastAdjustTime() const
{
    std::lock_guard lock(Mutex());
    return m_lastAdjustTime;
}

void SimPcieCard::SetRegister(uint32_t address, uint32_t value)
{
    std::lock_guard lock(Mutex());
    m_registers[address] = value;
}

// An address that was never written reads as 0, and the lookup adds no entry for it.
uint32_t SimPcieCard::Register(uint32_t address) const
{
    std::lock_guard lock(Mutex());
    const auto it = m_registers.find(address);
    return it == m_registers.end() ? 0 : it->second;
}

int32_t SimPcieCard::LastPortCommand() const
{
    std::lock_guard lock(Mutex());
    return m_lastPortCommand;
}

std::array<uint8_t, KvWire::FbDeviceInfoSize> SimPcieCard::DeviceInfoImage(bool newerForm) const
{
    std::array<uint8_t, KvWire::FbDeviceInfoSize> image{};
    // Copies as many bytes as the value's own type has, so changing a config member's type changes
    // how much of the image it fills. Bytes that no field covers stay zero.
    auto put = [&](size_t offset, const auto& value) {
        std::memcpy(image.data() + offset, &value, sizeof value);
    };
    const SimPcieCardConfig& c = m_config;
    put(0, c.m_typeNumber);
    put(4, c.m_subType);
    put(8, c.m_reserved8);
    put(16, c.m_serial);
    put(24, c.m_revision);
    put(28, c.m_firmwareVersion);
    put(32, c.m_firmwareVariant);
    put(36, c.m_newestFirmwareVersion);
    put(40, c.m_firmwareStatus);
    put(44, c.m_word44);
    std::memcpy(image.data() + 46, c.m_bytes46.data(), 4);
    put(50, c.m_vendorId);
    put(52, c.m_deviceId);
    put(54, c.m_subSystemId);
    put(56, c.m_subVendorId);
    put(60, c.m_pciBus);
    put(64, c.m_pciSlot);
    for (int i = 0; i < 6; ++i)
        put(68 + 4 * i, c.m_pcieWords[i]);
    // The seventh word follows the six at 68 to 91, which makes the newer form 96 bytes long
    // against 92. In the older form this place stays zero.
    if (newerForm)
        put(92, c.m_pcieWords[6]);
    return image;
}

bool SimPcieCard::KnowsDeviceCode(uint32_t code) const
{
    switch (code) {
    case kDriverVersion:
    case kDeviceInfo:
    case kNwDriverVersion:
    case kCoreDebug:
    case kCoreIoConfig:
    case kCoreProps:
    case kCoreTod:
    case kCoreVpd:
        return true;
    // The extended code is known only when the config enables it. A missing network driver is
    // handled differently: its code stays known, and DeviceCommand answers DRV_E_NOT_FOUND.
    case kDeviceInfoEx:
        return m_config.m_newDeviceInfo;
    default:
        return false;
    }
}

// Dispatches on the low byte of the code. Two codes with the same low byte wouldn't compile as
// case labels, so a clash shows at once; a new code must also be added to KnowsDeviceCode. Props,
// IoConfig and Vpd reach the shared maps without locking, so the caller has to hold the mutex
// while other threads may use the setters.
int32_t SimPcieCard::DeviceCommand(SimFbCall& call)
{
    switch (call.m_nr) {
    case kDriverVersion & 0xFF:
        return Version(call, m_config.m_driverVersion);
    case kNwDriverVersion & 0xFF:
        return m_config.m_hasNwDriver ? Version(call, m_config.m_nwDriverVersion) : KvWire::DRV_E_NOT_FOUND;
    case kDeviceInfo & 0xFF:
        return DeviceInfo(call, false);
    case kDeviceInfoEx & 0xFF:
        return DeviceInfo(call, true);
    case kCoreDebug & 0xFF:
        return Debug(call);
    case kCoreIoConfig & 0xFF:
        return IoConfig(call);
    case kCoreProps & 0xFF:
        return Props(call);
    case kCoreTod & 0xFF:
        return Tod(call);
    case kCoreVpd & 0xFF:
        return Vpd(call);
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimPcieCard::Version(SimFbCall& call, const std::array<int32_t, 4>& version)
{
    if (!call.HasReply(16))
        return KvWire::DRV_E_BUF_TOO_SMALL;
    for (int i = 0; i < 4; ++i)
        call.Put<int32_t>(4 * i, version[i]);
    return KvWire::DRV_OK;
}

int32_t SimPcieCard::DeviceInfo(SimFbCall& call, bool newerForm)
{
    if (!call.HasReply(newerForm ? 96 : 92))
        return KvWire::DRV_E_BUF_TOO_SMALL;
    const std::array<uint8_t, KvWire::FbDeviceInfoSize> image = DeviceInfoImage(newerForm);
    // The check above demands the minimum of the requested form; a larger reply gets more of the
    // image, up to its full size. In the older form the bytes from 92 on are zero.
    call.PutBytes(0, image.data(), call.m_replySize < image.size() ? call.m_replySize : uint32_t(image.size()));
    return KvWire::DRV_OK;
}

int32_t SimPcieCard::Debug(SimFbCall& call)
{
    switch (call.m_command) {
    case DebugCmd::ReadRegisterBlock: {  // a block of consecutive registers
        if (!call.HasRequest(24))
            return KvWire::DRV_E_INVALID_ARG;
        const int32_t count = call.Get<int32_t>(16);
        const uint32_t address = call.Get<uint32_t>(20);
        if (count < 0)
            return KvWire::DRV_E_INVALID_ARG;
        if (!call.HasReply(uint32_t(16 + 4 * uint64_t(count))))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.ClearReply(16);
        // Registers are 4 bytes apart: a count of 3 from address 0x100 puts 0x100, 0x104 and 0x108
        // at reply offsets 16, 20 and 24.
        for (int32_t i = 0; i < count; ++i)
            call.Put<uint32_t>(16 + 4 * i, Register(address + 4 * uint32_t(i)));
        return KvWire::DRV_OK;
    }
    case DebugCmd::ReadRegisters: {  // listed registers
        const uint32_t n = call.Get<uint32_t>(16);
        if (20 + 4 * uint64_t(n) > kMaxLength || !call.HasRequest(20 + 4 * n))
            return KvWire::DRV_E_INVALID_ARG;
        if (4 + 8 * uint64_t(n) > kMaxLength || !call.HasReply(4 + 8 * n))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        // The reply is the count followed by address and value pairs, so two registers need a
        // request of 28 bytes and a reply of 20.
        call.Put<uint32_t>(0, n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t address = call.Get<uint32_t>(20 + 4 * i);
            call.Put<uint32_t>(4 + 8 * i, address);
            call.Put<uint32_t>(8 + 8 * i, Register(address));
        }
        return KvWire::DRV_OK;
    }
    case DebugCmd::WriteRegisters: {
        const uint32_t n = call.Get<uint32_t>(16);
        if (20 + 8 * uint64_t(n) > kMaxLength || !call.HasRequest(20 + 8 * n))
            return KvWire::DRV_E_INVALID_ARG;
        // Pairs are applied in order, so an address listed twice keeps the later value.
        for (uint32_t i = 0; i < n; ++i)
            m_registers[call.Get<uint32_t>(20 + 8 * i)] = call.Get<uint32_t>(24 + 8 * i);
        return KvWire::DRV_OK;
    }
    case DebugCmd::PortCommand:
        if (!call.HasRequest(20))
            return KvWire::DRV_E_INVALID_ARG;
        // The command has no effect on the card; it is kept for LastPortCommand.
        m_lastPortCommand = call.Get<int32_t>(16);
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimPcieCard::IoConfig(SimFbCall& call)
{
    using KvWire::IoConfigItem;
    using KvWire::IoConfigQuery;
    using KvWire::IoConfigReply;
    // Widened to 64 bits so that the products below can't overflow before they are compared with
    // kMaxLength.
    const uint64_t n = call.Get<uint32_t>(KvWire::FbIoConfigCountAt);
    const uint64_t requestEnd = KvWire::FbIoConfigQueriesAt + sizeof(IoConfigQuery) * n;
    const uint64_t replyEnd = KvWire::FbIoConfigRepliesAt + sizeof(IoConfigReply) * n;
    switch (call.m_command) {
    case IoConfigCmd::GetIoConfig: {
        if (requestEnd > kMaxLength || !call.HasRequest(uint32_t(requestEnd)))
            return KvWire::DRV_E_INVALID_ARG;
        if (replyEnd > kMaxLength || !call.HasReply(uint32_t(replyEnd)))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        // Queries are all resolved before the reply is touched, so one unknown group fails the
        // request and leaves the reply as it was. The pointers stay valid because m_ioConfig isn't
        // changed in between.
        std::vector<const SimIoConfigEntry*> answers;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = uint32_t(KvWire::FbIoConfigQueriesAt + sizeof(IoConfigQuery) * i);
            std::string group;
            if (!NameAt(call, at + offsetof(IoConfigQuery, m_Group), &group))
                return KvWire::DRV_E_INVALID_ARG;
            const int32_t port = call.Get<int32_t>(at + offsetof(IoConfigQuery, m_PortIndex));
            if (const auto it = m_ioConfig.find({port, group}); it != m_ioConfig.end())
                answers.push_back(&it->second);
            else if (SimUnsetIoConfig(m_intProps, port, group) != nullptr)
                answers.push_back(&kBarePortDirection);
            else
                return KvWire::DRV_E_NOT_FOUND;
        }
        call.ClearReply(uint32_t(replyEnd));
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = uint32_t(KvWire::FbIoConfigRepliesAt + sizeof(IoConfigReply) * i);
            PutName(call, at + offsetof(IoConfigReply, m_Value), answers[i]->m_value);
            PutName(call, at + offsetof(IoConfigReply, m_SubValue), answers[i]->m_subValue);
            call.Put<int64_t>(at + offsetof(IoConfigReply, m_ParXtra0), answers[i]->m_parXtra0);
            call.Put<int64_t>(at + offsetof(IoConfigReply, m_ParXtra1), answers[i]->m_parXtra1);
        }
        return KvWire::DRV_OK;
    }
    case IoConfigCmd::SetIoConfig: {
        const uint64_t itemsEnd = KvWire::FbIoConfigItemsAt + sizeof(IoConfigItem) * n;
        if (itemsEnd > kMaxLength || !call.HasRequest(uint32_t(itemsEnd)))
            return KvWire::DRV_E_INVALID_ARG;
        // Items are decoded completely before any is stored: a name without terminator in the
        // third item leaves the first two unapplied as well. When a port and group occur twice,
        // the later item wins.
        std::vector<std::pair<std::pair<int, std::string>, SimIoConfigEntry>> items;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = uint32_t(KvWire::FbIoConfigItemsAt + sizeof(IoConfigItem) * i);
            std::string group;
            SimIoConfigEntry entry;
            if (!NameAt(call, at + offsetof(IoConfigItem, m_Group), &group) ||
                !NameAt(call, at + offsetof(IoConfigItem, m_Value), &entry.m_value) ||
                !NameAt(call, at + offsetof(IoConfigItem, m_SubValue), &entry.m_subValue))
                return KvWire::DRV_E_INVALID_ARG;
            entry.m_parXtra0 = call.Get<int64_t>(at + offsetof(IoConfigItem, m_ParXtra0));
            entry.m_parXtra1 = call.Get<int64_t>(at + offsetof(IoConfigItem, m_ParXtra1));
            entry.m_ownPort = call.Get<int32_t>(at + offsetof(IoConfigItem, m_OwnPort));
            items.push_back({{call.Get<int32_t>(at + offsetof(IoConfigItem, m_PortIndex)), group}, entry});
        }
        for (auto& [key, entry] : items)
            m_ioConfig[key] = std::move(entry);
        return KvWire::DRV_OK;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimPcieCard::Props(SimFbCall& call)
{
    // The table form carries its capacity at offset 104, behind the part common to the three
    // commands, and so needs 4 bytes more.
    if (!call.HasRequest(call.m_command == PropsCmd::GetTableProperty ? 108 : 104))
        return KvWire::DRV_E_INVALID_ARG;
    std::string name;
    if (!NameAt(call, 40, &name))
        return KvWire::DRV_E_INVALID_ARG;
    const Key key{name, call.Get<int32_t>(36)};
    switch (call.m_command) {
    case PropsCmd::GetProperty: {
        const auto it = m_intProps.find(key);
        // A missing property is reported before the reply room is checked, so a client learns of
        // it even with a reply that is too small.
        if (it == m_intProps.end())
            return KvWire::DRV_E_NOT_FOUND;
        if (!call.HasReply(16))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.ClearReply(16);
        call.Put<int64_t>(8, it->second);
        return KvWire::DRV_OK;
    }
    case PropsCmd::GetStringProperty: {
        const auto it = m_stringProps.find(key);
        if (it == m_stringProps.end())
            return KvWire::DRV_E_NOT_FOUND;
        // The text and its terminator share the 96 bytes behind the length word, so the longest
        // string is 95 characters. The length stored at 0 leaves the terminator out.
        if (!call.HasReply(100) || it->second.size() + 1 > 96)
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.ClearReply(100);
        call.Put<uint32_t>(0, uint32_t(it->second.size()));
        PutName(call, 4, it->second);
        return KvWire::DRV_OK;
    }
    case PropsCmd::GetTableProperty: {
        const auto it = m_tableProps.find(key);
        if (it == m_tableProps.end())
            return KvWire::DRV_E_NOT_FOUND;
        const int32_t capacity = call.Get<int32_t>(104);
        if (capacity < 0)
            return KvWire::DRV_E_INVALID_ARG;
        if (!call.HasReply(uint32_t(8 + 16 * uint64_t(capacity))))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.ClearReply(uint32_t(8 + 16 * uint64_t(capacity)));
        const auto& entries = it->second;
        // The count is that of the stored entries, not of those copied, so a client can tell that
        // its table was too short. With 3 entries and a capacity of 2 it reads 3 and gets rows at
        // offsets 8 and 24.
        call.Put<uint32_t>(0, uint32_t(entries.size()));
        for (size_t i = 0; i < entries.size() && i < size_t(capacity); ++i)
            call.PutBytes(uint32_t(8 + 16 * i), entries[i].data(), 16);
        return KvWire::DRV_OK;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimPcieCard::Tod(SimFbCall& call)
{
    switch (call.m_command) {
    // Both just record their 64-bit argument, for LastSetTime and LastAdjustTime; the time
    // reported by GetTimeOfDay is unaffected.
    case TodCmd::SetTime:
    case TodCmd::AdjustTime:
        if (!call.HasRequest(24))
            return KvWire::DRV_E_INVALID_ARG;
        (call.m_command == TodCmd::SetTime ? m_lastSetTime : m_lastAdjustTime) = call.Get<uint64_t>(16);
        return KvWire::DRV_OK;
    case TodCmd::GetAdjustment:
        if (!call.HasReply(4))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, m_todAdjustment);
        return KvWire::DRV_OK;
    case TodCmd::GetConfig:
        if (!call.HasReply(8))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<int32_t>(0, m_todConfig[0]);
        call.Put<int32_t>(4, m_todConfig[1]);
        return KvWire::DRV_OK;
    case TodCmd::GetTimeOfDay:
        if (!call.HasReply(12))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        call.Put<uint32_t>(0, m_todSeconds);
        call.Put<uint32_t>(4, m_todNanoseconds);
        call.Put<int32_t>(8, m_todThird);
        return KvWire::DRV_OK;
    case TodCmd::SetAdjustment:
        if (!call.HasRequest(20))
            return KvWire::DRV_E_INVALID_ARG;
        // Shares its value with the test's SetTodAdjustment, so GetAdjustment returns whichever
        // was written last.
        m_todAdjustment = call.Get<uint32_t>(16);
        return KvWire::DRV_OK;
    case TodCmd::SetConfig:
        if (!call.HasRequest(24))
            return KvWire::DRV_E_INVALID_ARG;
        m_todConfig[0] = call.Get<int32_t>(16);
        m_todConfig[1] = call.Get<int32_t>(20);
        return KvWire::DRV_OK;
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

int32_t SimPcieCard::Vpd(SimFbCall& call)
{
    // Items: sections at +16, keyword length at +20, keyword at +24 (16 bytes).
    auto keyword = [&](std::string* kw) {
        // The length word alone delimits the keyword, and no terminator is looked for. Lengths 1
        // to 15 are accepted, which stays within the 16-byte field.
        const int32_t length = call.Get<int32_t>(20);
        if (!call.HasRequest(40) || length <= 0 || length > 15)
            return false;
        kw->assign(reinterpret_cast<const char*>(call.m_request + 24), size_t(length));
        return true;
    };
    // A mask of three sections. An item matches when it shares at least one bit: an item with mask
    // 6 is found by a request for 2 but not by one for 1, and a request for 0 matches nothing.
    const int32_t sections = call.Get<int32_t>(16) & 7;
    switch (call.m_command) {
    case FbVpdCmd::EraseSections:
        if (!call.HasRequest(24))
            return KvWire::DRV_E_INVALID_ARG;
        m_vpdErase = {call.Get<int32_t>(16), call.Get<int32_t>(20)};
        // An item in several sections goes completely when one of them is erased: mask 3 is
        // removed by a request for 1. Continuing from the iterator that erase returns keeps the
        // loop valid.
        for (auto it = m_vpdItems.begin(); it != m_vpdItems.end();)
            it = (it->second.m_sections & sections) != 0 ? m_vpdItems.erase(it) : std::next(it);
        return KvWire::DRV_OK;
    case FbVpdCmd::GetProperties:
        if (!call.HasReply(24))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        for (int i = 0; i < 6; ++i)
            call.Put<int32_t>(4 * i, m_config.m_vpdProperties[i]);
        return KvWire::DRV_OK;
    case FbVpdCmd::ReadItem: {
        std::string kw;
        if (!call.HasRequest(48))
            return KvWire::DRV_E_INVALID_ARG;
        if (!keyword(&kw))
            return KvWire::DRV_E_KEYWORD;
        // The client states how much data it can take, and the reply must hold that much plus the
        // length word even if the item is shorter. The length returned is the item's full size: a
        // 10-byte item read with room 4 reports 10 and delivers 4 bytes.
        const uint32_t room = call.Get<uint32_t>(44);
        if (!call.HasReply(uint32_t(std::min<uint64_t>(uint64_t(room) + 4, kMaxLength))))
            return KvWire::DRV_E_BUF_TOO_SMALL;
        const auto it = m_vpdItems.find(kw);
        if (it == m_vpdItems.end() || (it->second.m_sections & sections) == 0)
            return KvWire::DRV_E_NOT_FOUND;
        const auto& data = it->second.m_data;
        call.Put<uint32_t>(0, uint32_t(data.size()));
        call.PutBytes(4, data.data(), uint32_t(std::min<size_t>(data.size(), room)));
        return KvWire::DRV_OK;
    }
    case FbVpdCmd::WriteItem: {
        std::string kw;
        if (!call.HasRequest(48) || !keyword(&kw))
            return KvWire::DRV_E_KEYWORD;
        const int32_t length = call.Get<int32_t>(44);
        if (length < 0 || !call.HasRequest(uint32_t(48 + uint64_t(length))))
            return KvWire::DRV_E_INVALID_ARG;
        SimVpdItem item;
        item.m_sections = sections;
        item.m_flags = call.Get<int32_t>(40);
        item.m_data.assign(call.m_request + 48, call.m_request + 48 + length);
        // Replaces an existing item of the keyword as a whole, with its sections and flags;
        // nothing is merged.
        m_vpdItems[kw] = std::move(item);
        return KvWire::DRV_OK;
    }
    case FbVpdCmd::DeleteItem: {
        std::string kw;
        if (!call.HasRequest(44) || !keyword(&kw))
            return KvWire::DRV_E_KEYWORD;
        const auto it = m_vpdItems.find(kw);
        if (it == m_vpdItems.end() || (it->second.m_sections & sections) == 0)
            return KvWire::DRV_E_NOT_FOUND;
        // The section mask only has to match; the item then disappears from its other sections
        // too.
        m_vpdItems.erase(it);
        return KvWire::DRV_OK;
    }
    case FbVpdCmd::ReadRaw:
    case FbVpdCmd::WriteRaw: {
        if (!call.HasRequest(24))
            return KvWire::DRV_E_INVALID_ARG;
        const int32_t offset = call.Get<int32_t>(16);
        const int32_t size = call.Get<int32_t>(20);
        // The sum is made in 64 bits so that two large values can't wrap past the check. A size of
        // 0 exactly at the end of the image is accepted.
        if (offset < 0 || size < 0 || uint64_t(offset) + uint64_t(size) > m_vpdRaw.size())
            return KvWire::DRV_E_INVALID_ARG;
        if (call.m_command == FbVpdCmd::ReadRaw) {
            if (!call.HasReply(uint32_t(size) + 4))
                return KvWire::DRV_E_BUF_TOO_SMALL;
            call.Put<uint32_t>(0, uint32_t(size));
            call.PutBytes(4, m_vpdRaw.data() + offset, uint32_t(size));
        } else {
            if (!call.HasRequest(24 + uint32_t(size)))
                return KvWire::DRV_E_INVALID_ARG;
            // Overwrites in place; a request can't change the size of the image.
            std::memcpy(m_vpdRaw.data() + offset, call.m_request + 24, size_t(size));
        }
        return KvWire::DRV_OK;
    }
    default:
        return KvWire::DRV_E_NOT_SUPPORTED;
    }
}

} // namespace KvSim

namespace KvSim {

namespace {

// The last value a path's endpoint was given through one of its setters.
template <class T>
T LastValue(const SimStateBlock& block, int32_t command, T fallback)
{
    // Fewer recorded bytes than T needs counts as not set and gives the fallback. The value is
    // copied out because a byte buffer guarantees no alignment for T.
    const std::vector<uint8_t> args = block.LastArguments(command);
    if (args.size() < sizeof(T))
        return fallback;
    T value;
    std::memcpy(&value, args.data(), sizeof value);
    return value;
}

} // namespace

SimDmaTestPath SimPcieCard::AddDmaTestPath(int port, bool input, const std::string& lineRate, int32_t burstSize)
{
    SimCdmacConfig config;
    config.m_throughFifo = false;
    const SimDmaChannel dma = AddDmaChannel(port, config);
    // Replaces the size that AddDmaChannel took from the config.
    dma.m_burstFifo->SetSize(burstSize);
    const uint32_t base = 0x100 + 16 * uint32_t(port);
    SimStateBlock& source = AddModelBlock(KvProxyType::CONSTSOURCE, port, base + 3);
    SimStateBlock& sink = AddModelBlock(KvProxyType::CONSTSINK, port, base + 4);
    {
        // The endpoints join the path's own instance, the last one of the port.
        std::lock_guard lock(Mutex());
        // AddDmaChannel has just taken the first free number, so the end of the unbroken run is
        // this path's instance. With an earlier AF_DMA#1 on the port, n stops at 2. The channel's
        // two blocks are members 1 and 2, hence the endpoints start at 3.
        int n = 1;
        while (m_stringProps.count({"AF_DMA#" + std::to_string(n + 1), port}) != 0)
            ++n;
        const std::string suffix = "_" + std::to_string(port);
        DeclareBlocks("AF_DMA#" + std::to_string(n), port, 3,
                      {{"BC_CONSTSOURCE" + suffix, "", 30, base + 3}, {"BC_CONSTSINK" + suffix, "", 29, base + 4}});
    }
    // Both directions are announced as capabilities whatever the input argument says; the chosen
    // one is in the IODIR entry below. An empty line rate adds no capability.
    for (const std::string& cap : {std::string("DMATESTMODE"), std::string("INPUT"), std::string("OUTPUT"), lineRate})
        if (!cap.empty())
            SetProperty("CAP_" + cap, port, 1);
    SetIoConfig(port, "IODIR", {input ? "INPUT" : "OUTPUT", input ? "INPUT" : "OUTPUT", -1, -1});
    SetIoConfig(port, "DMATESTMODE", {"FALSE", "", -1, -1});
    const SimDmaTestPath path{dma.m_cdmac, dma.m_burstFifo, &source, &sink};
    std::lock_guard lock(Mutex());
    // One path per port: a second one on the same port replaces the first in the load calculation.
    m_dmaTestPaths[port] = path;
    return path;
}

// Adds the accumulator for the card as a whole, at port -1, with fixed ids below the port ranges
// that start at 0x100. Without a switch the pointer in the result is null, and path 0 counts as
// the watched one.
SimDmaAccumulator SimPcieCard::AddDmaAccumulator(bool withSwitch, int32_t maxSamples)
{
    auto fifo = std::make_unique<SimAccuFifo>(0x80, maxSamples);
    SimAccuFifo* accu = fifo.get();
    AddBlock(std::move(fifo));
    std::vector<SimFbDecl> blocks{{"BC_ACCUFIFO", "", 31, 0x80}};
    SimStateBlock* sw = nullptr;
    if (withSwitch) {
        sw = &AddModelBlock(KvProxyType::SWITCH, -1, 0x81);
        blocks.push_back({"BC_SWITCH", "DMA_ACCU_SWITCH", 25, 0x81});
    }
    AddAfInstance("AF_DMAPERFACCU", -1, "", blocks);
    std::lock_guard lock(Mutex());
    m_accumulator = {accu, sw};
    return m_accumulator;
}

// An ordinal among the test paths, not a port number; SetDmaBudget translates it. It is 0 both
// without a switch and when the switch was never set.
int32_t SimPcieCard::WatchedDmaPath() const
{
    std::lock_guard lock(Mutex());
    if (m_accumulator.m_switch == nullptr)
        return 0;
    return LastValue<int32_t>(*m_accumulator.m_switch, KvWire::FbCmd::SWITCH::SetPosition, 0);
}

std::map<int, uint64_t> SimPcieCard::RunningDmaLoads() const
{
    using SourceCmd = KvWire::FbCmd::CONSTSOURCE::Command;
    using SinkCmd = KvWire::FbCmd::CONSTSINK::Command;
    std::lock_guard lock(Mutex());
    std::map<int, uint64_t> loads;
    for (const auto& [port, path] : m_dmaTestPaths) {
        // Mode 2 counts as running. The source is looked at first, so a path with both endpoints
        // running contributes the source's load alone. A running endpoint whose load was never set
        // appears with 0, while an idle path is absent from the map.
        if (LastValue<int32_t>(*path.m_source, SourceCmd::SetOperationalMode, 0) == 2)
            loads[port] = LastValue<uint64_t>(*path.m_source, SourceCmd::SetParam7, 0);
        else if (LastValue<int32_t>(*path.m_sink, SinkCmd::SetOperationalMode, 0) == 2)
            loads[port] = LastValue<uint64_t>(*path.m_sink, SinkCmd::SetParam10, 0);
    }
    return loads;
}

} // namespace KvSim

namespace KvSim {

// Makes the accumulator report what the watched path gets of a shared bandwidth. Loads and switch
// position are read afresh whenever samples are requested, so later changes take effect without
// another call here. AddDmaAccumulator must have run first, otherwise this throws.
void SimPcieCard::SetDmaBudget(uint64_t bitsPerSecond)
{
    SimAccuFifo* accu = nullptr;
    {
        std::lock_guard lock(Mutex());
        accu = m_accumulator.m_fifo;
    }
    if (accu == nullptr)
        throw std::logic_error("a DMA budget needs the accumulator");
    // Shared so that the callable can change it although its call operator is const, and so that
    // copies of the callable continue one remainder.
    auto carry = std::make_shared<double>(0.0);
    // The callable keeps a pointer to the card, so the card must outlive its use by the
    // accumulator.
    accu->SetSource([this, bitsPerSecond, carry](int32_t count, int32_t periodNs) {
        const std::map<int, uint64_t> loads = RunningDmaLoads();
        int watched = -1;
        {
            std::lock_guard lock(Mutex());
            // Counts through the paths in port order: with paths on ports 1 and 3, ordinal 1
            // selects port 3. An ordinal past the last path leaves watched at -1, and the samples
            // come out as 0.
            int ordinal = WatchedDmaPath();
            for (const auto& entry : m_dmaTestPaths) {
                if (ordinal-- == 0) {
                    watched = entry.first;
                    break;
                }
            }
        }
        uint64_t rate = 0;
        if (const auto it = loads.find(watched); it != loads.end()) {
            uint64_t others = 0;
            for (const auto& [port, load] : loads)
                others += port == watched ? 0 : load;
            // The other running paths are served first, and the watched one gets what remains, up
            // to its own load. With a budget of 100, others at 70 and its own load of 40, it gets
            // 30. The comparison keeps the unsigned difference from wrapping when the others
            // exceed the budget.
            rate = std::min(it->second, bitsPerSecond > others ? bitsPerSecond - others : 0);
        }
        // Whole bytes per period; the fractions carry over.
        const double perPeriod = double(rate) * periodNs / 8e9;
        std::vector<int32_t> samples(size_t(std::max(count, 0)));
        for (int32_t& s : samples) {
            *carry += perPeriod;
            // At 1 Gbit/s and 12 ns a period holds 1.5 bytes, so the samples run 1, 2, 1, 2. The
            // remainder also survives from one request to the next, which keeps the long-run
            // average at the rate.
            s = int32_t(*carry);
            *carry -= s;
        }
        return samples;
    });
}

} // namespace KvSim
