// The card HAL's life cycle, register window, requests and device-level operations.
#include "Device/Kva/KvaHal.h"

#include <cstring>
#include <new>

#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Wire/KvaRequests.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

namespace {

// Property value kinds of the reads below.
constexpr int kBool = 0;
// With port -1 Init reads PORT_COUNT, FAN_COUNT, FAN_TYPE, TEMP_SENS_COUNT and TEMP_SENS_TYPE as
// this kind; the port-independent flags use kBool.
constexpr int kInt = 1;
// Init cuts each value read with this kind to 16 bits, by a mask or a cast, so it does not depend
// on what the upper bits of the int64_t hold.
constexpr int kUint16 = 8;

// Compared with m_TypeNumber in Init; the GPS register block is looked for on this type alone.
constexpr int kTypeGpsCard = 5394;
// The most ports the device's port model accepts.
constexpr int64_t kKvaMaxPortCount = 1024;

/// The four version numbers of a reply, or -1 each when the request failed.
KVAPI_RESULT VersionOut(KVAPI_RESULT r, const int32_t v[4], int* major, int* minor, int* patch,
                        int* build)
{
    // Collecting the pointers in an array lets one loop skip the null ones, so a caller may ask
    // for just the numbers it wants.
    int* outs[4] = {major, minor, patch, build};
    for (int i = 0; i < 4; ++i)
        if (outs[i] != nullptr)
            *outs[i] = r == KVAPI_OK ? v[i] : -1;
    // The result passes through unchanged, which lets the version getters end with a single return
    // of this call.
    return r;
}

} // namespace

// Creates the driver object without opening a node; AttachDevice does that later. A constructor
// has no result to return, so a failed creation shows up as a null m_Driver: AttachDevice then
// gives KVAPI_E_OUT_OF_MEM and Request gives KVAPI_E_NOT_INITIALIZED.
KvaHal::KvaHal()
    : m_Driver(Xp::Instance().CreateDriver(NodePrefix))
{
}

// Differs from the default constructor only in handing the service client to the base, which takes
// ownership through the move.
KvaHal::KvaHal(std::unique_ptr<IDemodSvcClient> demodSvc)
    : KvHal(std::move(demodSvc))
    , m_Driver(Xp::Instance().CreateDriver(NodePrefix))
{
}

// Releases the register window and closes the node for an object destroyed while attached,
// including a child that CreateChannelHal drops after a failed Init.
KvaHal::~KvaHal()
{
    // The qualified name states what the language does anyway: during destruction a virtual call
    // no longer reaches an override in a derived class, so a derived HAL has to release its own
    // resources in its own destructor.
    KvaHal::DetachDevice();
}

// Works on a temporary driver object, so it needs no KvaHal and leaves an attached one alone. When
// the node cannot be opened the four outputs stay as they were; once it is open, VersionOut fills
// them with the numbers or with -1.
KVAPI_RESULT KvaHal::GetNodeDriverVersion(int node, int* major, int* minor, int* patch,
                                          int* build)
{
    std::unique_ptr<IXpDriver> driver(Xp::Instance().CreateDriver(NodePrefix));
    if (driver == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = driver->OpenByIndex(node, false, 0, 0, nullptr); r != KVAPI_OK)
        return r;
    int32_t v[4] = {-1, -1, -1, -1};
    uint32_t size = sizeof v;
    const KVAPI_RESULT r = driver->IoCtl(KvaDriverVersion, nullptr, 0, v, &size, nullptr);
    // The node is closed before the result is looked at, so a failed request does not keep it
    // open.
    driver->Close();
    return VersionOut(r, v, major, minor, patch, build);
}

// Same sequence as GetNodeDriverVersion, but the node is opened by its full path because the
// driver object was created with the other prefix.
KVAPI_RESULT KvaHal::GetAltNodeDriverVersion(int node, int* major, int* minor, int* patch,
                                             int* build)
{
    std::unique_ptr<IXpDriver> driver(Xp::Instance().CreateDriver(NodePrefix));
    if (driver == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // The number is appended directly: node 3 gives "/dev/Kva9xx3".
    const std::string path = AltNodePrefix + std::to_string(node);
    if (const KVAPI_RESULT r = driver->Open(path.c_str()); r != KVAPI_OK)
        return r;
    int32_t v[4] = {-1, -1, -1, -1};
    uint32_t size = sizeof v;
    // The same array serves as input and output, so the driver receives four words of -1 and the
    // reply overwrites them. The other version requests send no input.
    const KVAPI_RESULT r = driver->IoCtl(KvaDriverVersionAlt, v, sizeof v, v, &size, nullptr);
    driver->Close();
    return VersionOut(r, v, major, minor, patch, build);
}

// The output is cleared before the property is read, so it holds 0 after a failure too. A caller
// that must tell "no identifier" from "could not ask" has to look at the result: KVAPI_OK with 0
// means the first.
KVAPI_RESULT KvaHal::GetBoardId(uint64_t* id)
{
    if (id == nullptr)
        return KVAPI_E_INVALID_ARG;
    *id = 0;
    int64_t value = 0;
    const KVAPI_RESULT r = GetPropertyValue(KvWire::KvaBoardIdProperty, KvHalPropKey{}, 10, &value);
    if (r == KVAPI_E_NOT_FOUND)
        return KVAPI_OK;
    // The cast keeps the bit pattern, so an identifier with its top bit set, which arrives as a
    // negative int64_t, comes out as the same 64 bits.
    if (r == KVAPI_OK)
        *id = uint64_t(value);
    return r;
}

// --- requests ---------------------------------------------------------------------------

KVAPI_RESULT KvaHal::Request(uint32_t code, const void* in, uint32_t inSize, void* out,
                             uint32_t outSize, int32_t* status)
{
    if (m_Driver == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // A local copy takes the size the driver writes back. That size is dropped here, so callers
    // cannot see how many bytes were filled; they start from a zeroed or preset buffer where this
    // matters.
    uint32_t room = outSize;
    // IoCtl takes its input as a non-const pointer, hence the cast. With outSize 0 both the buffer
    // and the size pointer go in as null, whatever the caller passed for out.
    return m_Driver->IoCtl(code, const_cast<void*>(in), inSize, outSize != 0 ? out : nullptr,
                           outSize != 0 ? &room : nullptr, status);
}

// Filters the kind before the driver sees it: the two acquiring kinds and KvaRelease work with any
// code, kind 4 only with KvaDmaOwner, and the rest give KVAPI_E_NOT_SUPPORTED. ClaimResult then
// turns the request result and the driver status into one code, and is told whether this was a
// release.
KVAPI_RESULT KvaHal::Claim(uint32_t code, const void* in, uint32_t inSize, int kind)
{
    const bool acquire = kind == KvaAcquire || kind == KvaAcquirePort;
    const bool owner4 = code == KvaDmaOwner && kind == 4;
    if (!acquire && kind != KvaRelease && !owner4)
        return KVAPI_E_NOT_SUPPORTED;
    int32_t status = 0;
    const KVAPI_RESULT r = Request(code, in, inSize, nullptr, 0, &status);
    return ClaimResult(r, status, kind == KvaRelease);
}

// Builds its own request rather than using Claim, because the command range differs: 1 to 4 are
// accepted here for the one KvaPort code, while Claim takes kind 4 for KvaDmaOwner only. The
// second parameter is ignored.
KVAPI_RESULT KvaHal::DeviceExclusiveAccess(int command, int)
{
    if (command < 1 || command > 4)
        return KVAPI_E_NOT_SUPPORTED;
    const KvaClaimRequest request{KvaPortCmd::DeviceAccess, 0, uint32_t(command)};
    int32_t status = 0;
    const KVAPI_RESULT r = Request(KvaPort, &request, sizeof request, nullptr, 0, &status);
    return ClaimResult(r, status, command == int(KvaRelease));
}

// Joins head and data, since the driver takes one contiguous input buffer. Null data is accepted
// with length 0, and then only the head is sent.
KVAPI_RESULT KvaHal::RequestWithData(uint32_t code, const void* head, size_t headSize,
                                     const uint8_t* data, int length)
{
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    const size_t size = headSize + size_t(length);
    // The non-throwing form of new returns null when memory runs out, so the failure leaves as a
    // result code and not as an exception.
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[size]);
    if (request == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::memcpy(request.get(), head, headSize);
    if (length > 0)
        std::memcpy(request.get() + headSize, data, size_t(length));
    return Request(code, request.get(), uint32_t(size), nullptr, 0);
}

// Common form of the port and DMA commands: a KvaHead with command and port, directly followed by
// the arguments. The request is put together on the stack, and just the head and argSize bytes are
// sent, not the whole buffer.
KVAPI_RESULT KvaHal::GroupRequest(uint32_t code, uint32_t command, int port, const void* args,
                                  uint32_t argSize, void* reply, uint32_t replySize)
{
    uint8_t request[160] = {};
    // The limit is what remains of the 160 bytes after the head. Exceeding it is a mistake of the
    // calling code, hence KVAPI_E_INTERNAL and not an argument error.
    if (argSize > sizeof request - sizeof(KvaHead))
        return KVAPI_E_INTERNAL;
    const KvaHead head{command, port};
    std::memcpy(request, &head, sizeof head);
    if (argSize != 0)
        std::memcpy(request + sizeof head, args, argSize);
    return Request(code, request, uint32_t(sizeof head + argSize), reply, replySize);
}

KVAPI_RESULT KvaHal::PortRequest(uint32_t command, int port, const void* args, uint32_t argSize,
                                 void* reply, uint32_t replySize)
{
    return GroupRequest(KvaPort, command, port, args, argSize, reply, replySize);
}

KVAPI_RESULT KvaHal::DmaRequest(uint32_t command, int port, const void* args, uint32_t argSize,
                                void* reply, uint32_t replySize)
{
    return GroupRequest(KvaDma, command, port, args, argSize, reply, replySize);
}

// --- life cycle -------------------------------------------------------------------------

KVAPI_RESULT KvaHal::AttachDevice(int deviceNumber, int port, uint8_t flags)
{
    DetachDevice();
    if (m_Driver == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = m_Driver->OpenByIndex(deviceNumber, false, 0, 0, nullptr);
        r != KVAPI_OK)
        return r;
    return Init(port, flags);
}

// The order matters: unmapping is itself a driver request, so it has to come before Close. It is
// skipped without a window, which makes repeated calls harmless. The unmap result is dropped and
// KVAPI_OK is returned in any case.
KVAPI_RESULT KvaHal::DetachDevice()
{
    if (m_Window != nullptr)
        UnmapRegisters(0, 1);
    m_Window = nullptr;
    m_WindowSize = 0;
    // Clearing the bases makes Word answer KVAPI_E_NOT_SUPPORTED after a detach; a base left
    // behind would point into memory that is no longer mapped.
    for (int b = 0; b < int(Block::Count); ++b) {
        m_BlockBase[b] = nullptr;
        m_BlockRoom[b] = 0;
    }
    if (m_Driver != nullptr)
        m_Driver->Close();
    return KVAPI_OK;
}

// Opens a second HAL on the same card for one port. The child talks through a clone of this
// object's driver and maps a window of its own in Init, so either object can be detached without
// unmapping the other's window. *hal is written on success only.
KVAPI_RESULT KvaHal::CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<KvaHal> child(new (std::nothrow) KvaHal());
    if (child == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    IXpDriver* clone = m_Driver != nullptr ? m_Driver->Clone(flags != 0) : nullptr;
    if (clone == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    // Replaces, and thereby deletes, the unopened driver object that the child's constructor made;
    // the child owns the clone from here on.
    child->m_Driver.reset(clone);
    // On failure the child goes out of scope and its destructor detaches it, which closes the
    // clone.
    if (const KVAPI_RESULT r = child->Init(port, flags); r != KVAPI_OK)
        return r;
    *hal = std::move(child);
    return KVAPI_OK;
}

// Mapping takes one or two requests. A first reply with m_state 1 asks the process to do the
// mapping: Mmap is called with the replied length and the resulting address goes back in a second
// request. With another state the first reply already carries the address. In both cases the last
// reply supplies the window size and address.
KVAPI_RESULT KvaHal::MapRegisters(int section, int kind, uint64_t* address)
{
    if (address == nullptr)
        return KVAPI_E_INVALID_ARG;
    *address = 0;
    KvaMapRequest request{uint32_t(section), uint32_t(kind), 0};
    KvaMapReply reply{};
    if (const KVAPI_RESULT r = Request(KvaMapRegs, &request, sizeof request, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (reply.m_state == 1) {
        void* mapped = nullptr;
        if (const KVAPI_RESULT r = m_Driver->Mmap(reply.m_length, &mapped, 0); r != KVAPI_OK)
            return r;
        const uintptr_t p = reinterpret_cast<uintptr_t>(mapped);
        // In a 32-bit process the address is widened with its sign: 0xB7000000 is sent as
        // 0xFFFFFFFFB7000000, while 0x40000000 stays as it is.
        request.m_address = sizeof p == 4 ? MapAddressField(uint32_t(p)) : uint64_t(p);
        // Kept aside because the second request overwrites reply, and the rollback below needs the
        // length that was mapped.
        const uint32_t length = reply.m_length;
        if (const KVAPI_RESULT r =
                Request(KvaMapRegs, &request, sizeof request, &reply, sizeof reply);
            r != KVAPI_OK) {
            // The driver did not take the address, so the mapping is undone here; no member
            // records it and DetachDevice could not find it.
            m_Driver->Munmap(length, mapped);
            return r;
        }
    }
    // LocateBlock measures each block against this size, so it has to be set before the first
    // block is located.
    m_WindowSize = reply.m_length;
    *address = reply.m_address;
    return KVAPI_OK;
}

// Mirror of MapRegisters: the driver drops its side first, and a reply with m_state 1 means that
// the process still has to unmap the returned range. The cast through uintptr_t cuts a
// sign-widened address back to 32 bits in a 32-bit process.
KVAPI_RESULT KvaHal::UnmapRegisters(int section, int kind)
{
    const KvaUnmapRequest request{uint32_t(section), uint32_t(kind)};
    KvaMapReply reply{};
    const KVAPI_RESULT r = Request(KvaUnmapRegs, &request, sizeof request, &reply, sizeof reply);
    if (r == KVAPI_OK && reply.m_state == 1)
        return m_Driver->Munmap(reply.m_length,
                                reinterpret_cast<void*>(uintptr_t(reply.m_address)));
    return r;
}

// Fills in the port alone and leaves the rest of the key at its defaults; Init passes -1 for
// device-wide properties. The read goes through the virtual GetPropertyValue, so a derived HAL can
// change what Init sees.
KVAPI_RESULT KvaHal::ReadProperty(const char* name, int port, int valueKind, int64_t* value)
{
    KvHalPropKey key;
    key.m_Port = port;
    return GetPropertyValue(name, key, valueKind, value);
}

// Brings an object with an open driver into its working state: window, register blocks, port
// capabilities, device identity, port map, port count, then fans and sensors. The steps build on
// each other, since block offsets need the window and the port map needs the type number. Some
// missing properties just leave a feature off, while others end the attach with their error.
KVAPI_RESULT KvaHal::Init(int port, uint8_t flags)
{
    m_OwnPort = port;
    m_AttachFlags = flags;
    uint64_t window = 0;
    if (const KVAPI_RESULT r = MapRegisters(0, 1, &window); r != KVAPI_OK)
        return r;
    m_Window = reinterpret_cast<volatile uint8_t*>(uintptr_t(window));
    LocateBlock(Block::General, 0);

    // A negative port attaches to the device alone: the Tx, Rx, Dma, Spi, Mod and Rf blocks are
    // not located, and access to them gives KVAPI_E_NOT_SUPPORTED.
    if (port >= 0) {
        const struct
        {
            const char* m_Name;
            Block m_Block;
        } blocks[] = {{"REGISTERS_TX", Block::Tx},   {"REGISTERS_RX", Block::Rx},
                      {"REGISTERS_DMA", Block::Dma}, {"REGISTERS_SPI", Block::Spi},
                      {"REGISTERS_MOD", Block::Mod}, {"REGISTERS_RF", Block::Rf}};
        // A property that cannot be read is no error here. The block stays without a base, and the
        // first access to it reports that.
        for (const auto& b : blocks) {
            int64_t v = 0;
            if (ReadProperty(b.m_Name, port, kUint16, &v) == KVAPI_OK)
                LocateBlock(b.m_Block, uint32_t(v & 0xFFFF));
        }
        const struct
        {
            const char* m_Name;
            int32_t* m_Offset;
        } smalls[] = {{"REGISTERS_ADC", &m_AdcOffset}, {"REGISTERS_IQD", &m_IqdOffset},
                      {"REGISTERS_SRC", &m_SrcOffset}, {"REGISTERS_RPM", &m_RpmOffset},
                      {"REGISTERS_RXLED", &m_RxLedOffset}};
        // These small blocks get no entry in the block table; only their offset is stored, and
        // they are addressed through the general window.
        for (const auto& s : smalls) {
            int64_t v = 0;
            if (ReadProperty(s.m_Name, port, kUint16, &v) == KVAPI_OK)
                *s.m_Offset = int32_t(v & 0xFFFF);
        }
        m_HasRxLed = m_RxLedOffset >= 0;
        int64_t bits = 0;
        // The property is in bits; below a byte the transfers keep their 4-byte default.
        m_DmaAlignment = 4;
        if (ReadProperty("DMA_MEM_ALIGNMENT", port, kUint16, &bits) == KVAPI_OK &&
            ((bits & 0xFFFF) >> 3) != 0)
            m_DmaAlignment = uint16_t((bits & 0xFFFF) >> 3);
        // From here to the end of the branch a failed read ends the attach, unlike the optional
        // offsets above.
        int64_t v = 0;
        if (const KVAPI_RESULT r = ReadProperty("DMA_READ_UP_TO_LAST_BYTE", -1, kBool, &v);
            r != KVAPI_OK)
            return r;
        m_ReadToLastByte = v != 0;
        if (const KVAPI_RESULT r = ReadProperty("CAP_IFADC", port, kBool, &v); r != KVAPI_OK)
            return r;
        m_IfAdc = v != 0;
        if (const KVAPI_RESULT r = ReadProperty("CAP_MATRIX", port, kBool, &v); r != KVAPI_OK)
            return r;
        m_Matrix = v != 0;
    }

    // Runs after the blocks are located but before the type number and firmware fields below are
    // filled for this attach, so code reached from here must not rely on those.
    if (const KVAPI_RESULT r = ProbeCapabilities(port); r != KVAPI_OK)
        return r;

    KvaDeviceInfo info;
    if (const KVAPI_RESULT r = GetDeviceInfo(&info); r != KVAPI_OK)
        return r;
    m_TypeNumber = info.m_TypeNumber;
    m_DeviceId = info.m_PciDeviceId;
    m_SubDvcIndex = info.m_SubDvcIndex;
    m_IdentityWord = info.m_HardwareRevision;
    m_FirmwareVersion = info.m_FirmwareVersion;
    m_FirmwareVariant = info.m_FirmwareVariant;

    // Emptied first so that entries of an earlier attach do not survive. KVAPI_E_NOT_FOUND is
    // accepted: a card without an entry simply has an empty map.
    m_SubDvcPortMap.clear();
    if (const KVAPI_RESULT r = GetSubDvcPortMapEntry(m_TypeNumber, m_SubDvcIndex, &m_SubDvcPortMap);
        r != KVAPI_OK && r != KVAPI_E_NOT_FOUND)
        return r;

    int64_t ports = 0;
    if (const KVAPI_RESULT r = ReadProperty("PORT_COUNT", -1, kInt, &ports); r != KVAPI_OK)
        return r;
    // A driver answer: bounded before anything loops over it.
    if (ports < 0 || ports > kKvaMaxPortCount)
        return KVAPI_E_INVALID_SIZE;
    m_MatrixPortCount = 0;
    // Counts over the ports of the whole device, not just the attached one. A port whose property
    // cannot be read counts as having no matrix support.
    for (int p = 0; p < ports; ++p) {
        int64_t v = 0;
        if (ReadProperty("CAP_MATRIX", p, kBool, &v) == KVAPI_OK && v != 0)
            ++m_MatrixPortCount;
    }

    // Reads a device-wide property that may be absent; any failure, not only a missing property,
    // yields the fallback. Counts fall back to 0 and types to -1.
    auto optional = [this](const char* name, int kind, int64_t fallback) {
        int64_t v = 0;
        return ReadProperty(name, -1, kind, &v) == KVAPI_OK ? v : fallback;
    };
    m_FanCount = int32_t(optional("FAN_COUNT", kInt, 0));
    m_FanType = int32_t(optional("FAN_TYPE", kInt, -1));
    m_FanI2cAddr = uint16_t(optional("FAN_I2C_ADDR", kUint16, 0));
    m_FanAddr = int32_t(optional("FAN_ADDR", kUint16, 0) & 0xFFFF);
    m_ExtClock = optional("HARDWARE_HAS_EXT_CLK_FREQ", kBool, 0) != 0;
    m_SensorCount = int32_t(optional("TEMP_SENS_COUNT", kInt, 0));
    m_SensorType = int32_t(optional("TEMP_SENS_TYPE", kInt, -1));
    m_SensorI2cAddr = uint16_t(optional("TEMP_SENS_I2C_ADDR", kUint16, 0));

    if (m_TypeNumber == kTypeGpsCard) {
        int64_t v = 0;
        // The GPS offset is read at port 1 whatever port was attached, so it is also found on a
        // device-only attach with a negative port.
        if (ReadProperty("REGISTERS_GPS", 1, kUint16, &v) == KVAPI_OK) {
            LocateBlock(Block::Gps, uint32_t(v & 0xFFFF));
            m_HasGpsRegs = true;
        }
    }
    return KVAPI_OK;
}

// --- registers --------------------------------------------------------------------------

void KvaHal::LocateBlock(Block block, uint32_t offset)
{
    // The room is what is left of the window behind the block: with a window of 0x10000 bytes,
    // offset 0xFF00 leaves 0x100. An offset at or past the end leaves 0, which makes Word reject
    // each access instead of letting the subtraction wrap.
    m_BlockBase[int(block)] = m_Window + offset;
    m_BlockRoom[int(block)] = offset < m_WindowSize ? m_WindowSize - offset : 0;
}

// Bounds check shared by the register accesses. With a room of 0x100, offset 0xFC passes because
// 0xFC + 4 equals the room, and 0x100 fails. Offset -4 is word-aligned, but as unsigned it sums to
// 0x100000000, which exceeds any 32-bit room; the 64-bit sum keeps it from wrapping to 0.
inline KVAPI_RESULT KvaHal::Word(Block block, int offset, volatile uint32_t** word) const
{
    volatile uint8_t* base = m_BlockBase[int(block)];
    if (base == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // One compare covers a negative offset too; the room is below 4 only when the block
    // starts in the window's last bytes.
    if ((offset & 3) != 0 || uint64_t(uint32_t(offset)) + 4 > m_BlockRoom[int(block)])
        return KVAPI_E_INVALID_ARG;
    *word = reinterpret_cast<volatile uint32_t*>(base + offset);
    return KVAPI_OK;
}

// One volatile read of the register. When Word refuses the offset, the value is left untouched.
[[gnu::always_inline]] inline KVAPI_RESULT KvaHal::Load(Block block, int offset,
                                                       uint32_t* value) const
{
    volatile uint32_t* word = nullptr;
    if (const KVAPI_RESULT r = Word(block, offset, &word); r != KVAPI_OK)
        return r;
    *value = *word;
    return KVAPI_OK;
}

// One volatile write. It is const because it changes the device and no member of the object.
[[gnu::always_inline]] inline KVAPI_RESULT KvaHal::Store(Block block, int offset,
                                                        uint32_t value) const
{
    volatile uint32_t* word = nullptr;
    if (const KVAPI_RESULT r = Word(block, offset, &word); r != KVAPI_OK)
        return r;
    *word = value;
    return KVAPI_OK;
}

// The word forms go through the virtual slots, so that a derived HAL that replaces them
// changes every field form and every sequence built on them.
KVAPI_RESULT KvaHal::ReadWord(Block block, int offset, uint32_t* value)
{
    // The DMA and SPI blocks have no slot in IKvHal, so they use the virtual primitives of this
    // class. The others go to the base by a cast to RegBlock, which is right only while both enums
    // keep the same order.
    if (block == Block::Dma)
        return ReadDmaRegister(offset, value);
    if (block == Block::Spi)
        return ReadSpiRegister(offset, value);
    return BlockRead(RegBlock(int(block)), offset, value);
}

KVAPI_RESULT KvaHal::WriteWord(Block block, int offset, uint32_t value)
{
    if (block == Block::Spi)
        return WriteSpiRegister(offset, value);
    // The DMA block is read-only on this path: there is no write primitive for it.
    if (block == Block::Dma)
        return KVAPI_E_NOT_SUPPORTED;
    return BlockWrite(RegBlock(int(block)), offset, value);
}

// The shift count is cut to 0..31, because shifting a 32-bit value by 32 or more is undefined in
// C++.
KVAPI_RESULT KvaHal::ReadField(Block block, int offset, uint32_t mask, int shift, uint32_t* value)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadWord(block, offset, &word); r != KVAPI_OK)
        return r;
    *value = (word & mask) >> (unsigned(shift) & 31);
    return KVAPI_OK;
}

// Read, change, write: the read with the inverted mask keeps the neighbouring bits. With mask
// 0xF0, shift 4 and value 0x12, a register of 0xABCD reads as 0xAB0D, the value becomes 0x120 and
// is cut to 0x20, and 0xAB2D is written. The two accesses are not atomic, so concurrent writers of
// one register need a lock outside.
KVAPI_RESULT KvaHal::WriteField(Block block, int offset, uint32_t mask, int shift, uint32_t value)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadField(block, offset, ~mask, 0, &word); r != KVAPI_OK)
        return r;
    // The value is cut to its field: a wide value must not spill into the neighbours.
    return WriteWord(block, offset, word | ((value << (unsigned(shift) & 31)) & mask));
}

KVAPI_RESULT KvaHal::ReadDmaRegister(int offset, uint32_t* value)
{
    return Load(Block::Dma, offset, value);
}

KVAPI_RESULT KvaHal::ReadSpiRegister(int offset, uint32_t* value)
{
    return Load(Block::Spi, offset, value);
}

KVAPI_RESULT KvaHal::WriteSpiRegister(int offset, uint32_t value)
{
    return Store(Block::Spi, offset, value);
}

// Generates the four public accessors of a block. The plain forms use Load and Store directly,
// because ReadWord and WriteWord lead back to these same virtual slots. The field and masked forms
// do use the word forms, so overriding a plain accessor changes them too.
#define KVA_BLOCK_ACCESS(Name, B)                                                              \
    KVAPI_RESULT KvaHal::Read##Name(int offset, uint32_t* value)                               \
    {                                                                                          \
        return value == nullptr ? KVAPI_E_INVALID_ARG : Load(B, offset, value);                \
    }                                                                                          \
    KVAPI_RESULT KvaHal::Read##Name##Field(int offset, uint32_t mask, int shift, uint32_t* value) \
    {                                                                                          \
        return value == nullptr ? KVAPI_E_INVALID_ARG : ReadField(B, offset, mask, shift, value); \
    }                                                                                          \
    KVAPI_RESULT KvaHal::Write##Name(int offset, uint32_t value)                               \
    {                                                                                          \
        return Store(B, offset, value);                                                        \
    }                                                                                          \
    KVAPI_RESULT KvaHal::Write##Name##Masked(int offset, uint32_t mask, int shift, uint32_t value) \
    {                                                                                          \
        return WriteField(B, offset, mask, shift, value);                                      \
    }

// Dma and Spi are absent here; their word primitives are written out above.
KVA_BLOCK_ACCESS(Register, Block::General)
KVA_BLOCK_ACCESS(GpsRegister, Block::Gps)
KVA_BLOCK_ACCESS(ModRegister, Block::Mod)
KVA_BLOCK_ACCESS(RfRegister, Block::Rf)
KVA_BLOCK_ACCESS(RxRegister, Block::Rx)
KVA_BLOCK_ACCESS(TxRegister, Block::Tx)

#undef KVA_BLOCK_ACCESS

KVAPI_RESULT KvaHal::WaitBit(Block block, int offset, uint32_t bit, bool set, int polls)
{
    for (int i = 0;; ++i) {
        uint32_t word = 0;
        if (const KVAPI_RESULT r = ReadWord(block, offset, &word); r != KVAPI_OK)
            return r;
        if (((word & bit) != 0) == set)
            return KVAPI_OK;
        if (i >= polls)
            return KVAPI_E_TIMEOUT;
        XpSleep(1);
    }
}

// --- device level -----------------------------------------------------------------------

KVAPI_RESULT KvaHal::GetRefClkCnt(uint32_t* count)
{
    return count == nullptr ? KVAPI_E_INVALID_ARG : ReadWord(Block::General, 12, count);
}

// Joins two registers that cannot be read in one access: low, high, low again. If the second low
// is not smaller, the high word belongs to the first low. Otherwise, with readings 0xFFFFFFF0 and
// 0x10, the high word is read again and paired with the second; a new high of 6 gives 0x600000010.
// Only 22 bits of the high word count, so the result has 54 bits.
KVAPI_RESULT KvaHal::GetRefClkCnt64(uint64_t* count)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t low1 = 0, high = 0, low2 = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::General, 12, &low1); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ReadWord(Block::General, 24, &high); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = ReadWord(Block::General, 12, &low2); r != KVAPI_OK)
        return r;
    uint32_t low = low1;
    if (low2 < low1) {
        // The low word wrapped between the readings: the high word may be stale.
        if (const KVAPI_RESULT r = ReadWord(Block::General, 24, &high); r != KVAPI_OK)
            return r;
        // The high word just read belongs to the time after the wrap, so it must go with the later
        // low word; the first one would put the count almost 2^32 too far ahead.
        low = low2;
    }
    *count = (uint64_t(high & 0x3FFFFF) << 32) | low;
    return KVAPI_OK;
}

// Hands out a pointer into the mapped window for reading the counter without a call per read. It
// bypasses the virtual accessors and dies with the mapping in DetachDevice.
KVAPI_RESULT KvaHal::GetRefClkCntAddress(volatile uint32_t** address)
{
    if (address == nullptr)
        return KVAPI_E_INVALID_ARG;
    volatile uint32_t* word = nullptr;
    if (const KVAPI_RESULT r = Word(Block::General, 12, &word); r != KVAPI_OK)
        return r;
    *address = word;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetStatusWord96(uint32_t* value)
{
    return value == nullptr ? KVAPI_E_INVALID_ARG : ReadWord(Block::General, 96, value);
}

// The value read is not used; a failed read ends the call before the write.
KVAPI_RESULT KvaHal::ClearCounterRegister()
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::General, 1280, &word); r != KVAPI_OK)
        return r;
    return WriteWord(Block::General, 1280, 0);
}

// The word at 24 is also the one GetRefClkCnt64 takes as its high half.
KVAPI_RESULT KvaHal::GetGenRegs24(uint32_t words[2])
{
    if (const KVAPI_RESULT r = ReadWord(Block::General, 24, &words[0]); r != KVAPI_OK)
        return r;
    return ReadWord(Block::General, 28, &words[1]);
}

// The words are written one after the other; if the second write fails, the first has already
// taken effect.
KVAPI_RESULT KvaHal::SetGenRegs24(const uint32_t words[2])
{
    if (const KVAPI_RESULT r = WriteWord(Block::General, 24, words[0]); r != KVAPI_OK)
        return r;
    return WriteWord(Block::General, 28, words[1]);
}

KVAPI_RESULT KvaHal::GetDriverVersion(int* major, int* minor, int* patch, int* build)
{
    // VersionOut receives a pointer to this array and reads it in its body, after Request has
    // filled it, so the order in which the arguments are evaluated does not matter.
    int32_t v[4] = {};
    return VersionOut(Request(KvaDriverVersion, nullptr, 0, v, sizeof v), v, major, minor, patch, build);
}

KVAPI_RESULT KvaHal::GetSecondDriverVersion(int* major, int* minor, int* patch, int* build)
{
    int32_t v[4] = {};
    return VersionOut(Request(KvaNwDriverVersion, nullptr, 0, v, sizeof v), v, major, minor, patch, build);
}

KVAPI_RESULT KvaHal::GetDeviceNodeNames(std::vector<std::string>* names)
{
    if (names == nullptr)
        return KVAPI_E_INVALID_ARG;
    names->clear();
    std::string name;
    const KVAPI_RESULT r = m_Driver->GetName(name);
    // Added even when GetName fails, so the list then still has one entry and the result has to be
    // checked.
    names->push_back(name);
    return r;
}

// Asks with the newest request first and steps back through older ones, as long as the driver
// answers KVAPI_E_NOT_SUPPORTED. Older replies are translated into the current structure, so
// callers need not know which one was answered. If no request succeeds, *info is zeroed and the
// last error returned.
KVAPI_RESULT KvaHal::GetDeviceInfo(KvaDeviceInfo* info)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvaDeviceInfo record;
    KVAPI_RESULT r = Request(KvaDeviceInfo64, nullptr, 0, &record, sizeof record);
    if (r == KVAPI_OK) {
        *info = record;
        return KVAPI_OK;
    }
    struct Layout
    {
        uint32_t m_Code;
        uint32_t m_Size;
    };
    static constexpr Layout older[] = {{KvaDeviceInfoOld64, 64}, {KvaDeviceInfo48, 48},
                                       {KvaDeviceInfo40, 40}};
    for (const Layout& layout : older) {
        // Another error than "not supported" comes from the device or the driver itself; a
        // different layout would not help, so the search stops there.
        if (r != KVAPI_E_NOT_SUPPORTED)
            break;
        uint8_t raw[64] = {};
        r = Request(layout.m_Code, nullptr, 0, raw, layout.m_Size);
        if (r != KVAPI_OK)
            continue;
        // Reads through memcpy, because a byte buffer guarantees neither the alignment nor the
        // type for a direct int32_t access.
        auto i32 = [&raw](int at) {
            int32_t v;
            std::memcpy(&v, raw + at, 4);
            return v;
        };
        KvaDeviceInfo out;
        std::memcpy(static_cast<void*>(&out), raw, 20);  // the four ids, bus, slot and type number
        // The 40-byte reply has no sub-device index, so the fields after the type number sit 4
        // bytes earlier: the hardware revision is at 20 and not at 24, the firmware version at 24
        // and not at 28. The index is then reported as 0.
        const bool short40 = layout.m_Size == 40;
        out.m_SubDvcIndex = short40 ? 0 : i32(20);
        out.m_HardwareRevision = i32(short40 ? 20 : 24);
        out.m_FirmwareVersion = i32(short40 ? 24 : 28);
        out.m_FirmwareVariant = i32(short40 ? 28 : 32);
        // Not taken from the reply in any of the older layouts; -1 marks it as unknown.
        out.m_LastFirmwareVersion = -1;
        std::memcpy(&out.m_SerialNumber, raw + (short40 ? 32 : 40), 8);
        if (layout.m_Size == 64) {
            out.m_Extra[0] = i32(48);
            out.m_Extra[1] = i32(52);
            out.m_Extra[2] = i32(48);
            out.m_Extra[3] = i32(60);
        }
        *info = out;
        return KVAPI_OK;
    }
    std::memset(static_cast<void*>(info), 0, sizeof *info);
    return r;
}

KVAPI_RESULT KvaHal::GetDeviceState(uint32_t* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    const KVAPI_RESULT r = Request(KvaDeviceState, nullptr, 0, &v, sizeof v);
    *state = r == KVAPI_OK ? v : 0;
    return r;
}

// States 2 and 3 pass unchanged and any other driver value is reported as 1, so callers see 1, 2
// or 3 only. Either output may be null. On a failed request neither is written.
KVAPI_RESULT KvaHal::GetGenlockStatus(int* state, int* vidStd)
{
    uint32_t reply[2] = {};
    if (const KVAPI_RESULT r = Request(KvaGenlockStatus, nullptr, 0, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (state != nullptr)
        *state = (reply[0] == 2 || reply[0] == 3) ? int(reply[0]) : 1;
    if (vidStd != nullptr)
        *vidStd = VidStdFromDriver(int(reply[1]));
    return KVAPI_OK;
}

// A fixed answer without a driver request: one object stands for one node.
KVAPI_RESULT KvaHal::GetNumSubDevices(int* count)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = 1;
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::AllSubDevicesPresent(int* present)
{
    if (present == nullptr)
        return KVAPI_E_INVALID_ARG;
    *present = 1;
    return KVAPI_OK;
}

// --- events -----------------------------------------------------------------------------

KVAPI_RESULT KvaHal::InitEventRequest(IXpAsyncIoCtl* request)
{
    if (request == nullptr)
        return KVAPI_E_INVALID_ARG;
    request->m_code = KvaEventWait;
    request->ResizeInput(0);
    request->ResizeOutput(sizeof(KvaEventReply));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::StartAsyncRequest(IXpAsyncIoCtl* request)
{
    return m_Driver != nullptr ? m_Driver->StartAsyncIoCtl(request) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvaHal::CancelAsyncRequest(IXpAsyncIoCtl* request)
{
    return m_Driver != nullptr ? m_Driver->CancelAsyncIoCtl(request) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvaHal::WaitAsyncRequest(IXpAsyncIoCtl* request)
{
    return m_Driver != nullptr ? m_Driver->WaitAsyncIoCtl(request) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvaHal::WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests, int* index)
{
    return m_Driver != nullptr ? m_Driver->WaitAsyncIoCtls(requests, index) : KVAPI_E_NOT_INITIALIZED;
}

// Translates the driver's event types 1, 2 and 4 into 4, 8 and 16, the bits that RegisterEvents
// takes. An unknown type, or a value other than 1 or 2 for the first two types, gives
// KVAPI_E_DEV_DRIVER with the outputs at 0.
KVAPI_RESULT KvaHal::DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value, int* extra)
{
    if (request == nullptr || type == nullptr || value == nullptr || extra == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t size = 0;
    const void* data = request->GetOutputBuffer(&size);
    // A short reply is refused before it is copied, and the outputs are then left untouched.
    if (data == nullptr || size < sizeof(KvaEventReply))
        return KVAPI_E_DEV_DRIVER;
    // Copied out because the buffer is a plain void pointer with no promise of alignment.
    KvaEventReply e;
    std::memcpy(&e, data, sizeof e);
    *type = *value = *extra = 0;
    // For type 1 the two values are swapped, driver 1 becoming 2 and driver 2 becoming 1; for type
    // 2 they pass as they are. The third output is used by type 4 alone.
    switch (e.m_type) {
    case 1:
        if (e.m_value != 1 && e.m_value != 2)
            return KVAPI_E_DEV_DRIVER;
        *type = 4;
        *value = e.m_value == 1 ? 2 : 1;
        return KVAPI_OK;
    case 2:
        if (e.m_value != 1 && e.m_value != 2)
            return KVAPI_E_DEV_DRIVER;
        *type = 8;
        *value = int(e.m_value);
        return KVAPI_OK;
    case 4:
        *type = 16;
        // Modulo 2^32 like the core proxy: the largest driver value must not overflow.
        *value = static_cast<int>(e.m_value + 1u);
        *extra = int(e.m_extra);
        return KVAPI_OK;
    }
    return KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvaHal::RegisterEvents(int mask)
{
    // The library's bits 4, 8 and 16 become the driver's 1, 2 and 4: mask 20 gives 5. Bits outside
    // these three are dropped, except that -1 is sent as all ones and so selects more than the
    // three.
    const uint32_t driverMask = mask == -1 ? 0xFFFFFFFFu : (uint32_t(mask) >> 2) & 7;
    return Request(KvaEventRegister, &driverMask, sizeof driverMask, nullptr, 0);
}

KVAPI_RESULT KvaHal::UnregisterEvents()
{
    return Request(KvaEventUnregister, nullptr, 0, nullptr, 0);
}

} // namespace Kvapi
