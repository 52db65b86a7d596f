/*
 * Turns the calls of the hardware layer into requests to the USB driver of one node and decodes
 * the replies. Synchronous requests pass through Record, which takes the transfer size from the
 * request code, or through Sized, where the caller gives the sizes. A node is opened by
 * AttachDevice, or its driver object is cloned by CreateChannelHal; both then run Init, which
 * stores the own port, the register block bases and the type number that later calls depend on.
 * Block register calls add a base to the offset and end in the plain register calls, and event
 * requests go through the asynchronous calls of the same driver object.
 */
#include "Device/Kvu/KvuHal.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "Caps/IoConfigTable.h"
#include "Proxy/Core/IoConfigConvert.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Xp/Wire/UsbRequests.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Xp.h"

namespace Kvapi {

using namespace KvWire;

namespace {

// Keeps the low 32 bits, so -1 goes out as 0xFFFFFFFF and a 64-bit count is cut to one word. The
// copy works at any byte offset, where a direct store through a cast pointer would need alignment.
void Put32(uint8_t* at, int64_t value)
{
    const auto v = static_cast<uint32_t>(value);
    std::memcpy(at, &v, 4);
}

// Reads a word at any offset, aligned or not, in the byte order of the host.
int32_t Get32(const uint8_t* at)
{
    int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

/// The name with its zero must fit the driver's 50 bytes.
bool NameFits(const char* name)
{
    // The null test must come first because strlen needs a string. With 50 bytes, the longest name
    // that fits has 49 characters.
    return name != nullptr && std::strlen(name) + 1 <= UsbPropNameMax;
}

/// The key's words in front of the integer and text requests.
void PutKeyHead(uint8_t* request, const KvHalPropKey& key)
{
    // GetTableProperty does not use this layout: there the port sits at byte 16 and Word5 at byte
    // 12.
    Put32(request + 0, key.m_TypeNumber);
    Put32(request + 4, key.m_Word3);
    Put32(request + 8, key.m_Word4);
    Put32(request + 12, key.m_Port);
}

} // namespace

// Creates the driver object only; no node is open until AttachDevice. If the creation gives null,
// the requests answer KVAPI_E_NOT_INITIALIZED.
KvuHal::KvuHal()
    : m_Driver(Xp::Instance().CreateDriver(UsbNodePrefix))
{
}

// Takes the driver object over as it is and opens nothing. Init has to run before the HAL is used,
// as CreateChannelHal does.
KvuHal::KvuHal(std::unique_ptr<IXpDriver> driver)
    : m_Driver(std::move(driver))
{
}

KvuHal::~KvuHal()
{
    if (m_Driver != nullptr)
        m_Driver->Close();
}

// ---- Requests -------------------------------------------------------------------------

KVAPI_RESULT KvuHal::Record(uint32_t code, void* record, int32_t* status)
{
    // The driver object can be null for the whole life of the HAL, so the test belongs in front of
    // each use.
    if (m_Driver == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The size is encoded in the request code. The record must therefore have at least that many
    // bytes, and nothing here can check it.
    uint32_t size = IoctlSize(code);
    // The top two bits of the code give the direction: 0 carries no data, 1 sends the record, and
    // 2 or 3 pass it as the output buffer. In the last case the caller's arguments and the
    // driver's answer share one record; a code of 0xC0000000, for example, gives 3.
    switch (code >> 30) {
    case 0: return m_Driver->IoCtl(code, nullptr, 0, nullptr, nullptr, status);
    case 1: return m_Driver->IoCtl(code, record, size, nullptr, nullptr, status);
    default: return m_Driver->IoCtl(code, nullptr, 0, record, &size, status);
    }
}

KVAPI_RESULT KvuHal::Sized(uint32_t code, const void* in, uint32_t inSize, void* out,
                           uint32_t outSize)
{
    if (m_Driver == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The const is cast away only to fit the parameter type of IoCtl. outSize is a local copy, so
    // a size written back does not reach the caller, who has to take lengths from the reply
    // itself.
    return m_Driver->IoCtl(code, const_cast<void*>(in), inSize, out, out != nullptr ? &outSize : nullptr,
                           nullptr);
}

// ---- Life cycle -----------------------------------------------------------------------

KVAPI_RESULT KvuHal::AttachDevice(int deviceNumber, int port, uint8_t flags)
{
    // Closing first lets one HAL go from node to node, which the device scan relies on.
    DetachDevice();
    if (m_Driver == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (auto r = m_Driver->OpenByIndex(deviceNumber, false, 0, 0, nullptr); r != KVAPI_OK)
        return r;
    // When Init fails the node stays open until the next attach, a detach or the destructor closes
    // it.
    return Init(port, flags);
}

KVAPI_RESULT KvuHal::DetachDevice()
{
    // Only the driver object is closed; the values stored by Init remain until the next Init.
    if (m_Driver != nullptr)
        m_Driver->Close();
    return KVAPI_OK;
}

// Builds a second HAL for one port on a clone of this driver object. The output is written only on
// success; when Init fails, the channel is destroyed and its clone with it.
KVAPI_RESULT KvuHal::CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_Driver == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    std::unique_ptr<IXpDriver> clone(m_Driver->Clone(false));
    if (clone == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    auto channel = std::make_unique<KvuHal>(std::move(clone));
    if (auto r = channel->Init(port, flags); r != KVAPI_OK)
        return r;
    *hal = std::move(channel);
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::Init(int port, uint8_t)
{
    // A HAL can be attached repeatedly, so the state kept for the previous node is reset before
    // anything is asked.
    m_RxControl = -1;
    m_TxControl = -1;
    m_TxFifoBytes = -1;
    m_OwnPort = port;
    m_LatchedFlags = 0;

    // Port -1 means the device as a whole, for which no register blocks are looked up.
    if (port >= 0) {
        const KvHalPropKey key{port, -1, -1, 0, 0, -1};
        const struct
        {
            const char* m_Name;
            int32_t* m_Base;
        } blocks[] = {{"REGISTERS_TX", &m_TxBase},
                      {"REGISTERS_RX", &m_RxBase},
                      {"REGISTERS_MOD", &m_ModBase},
                      {"REGISTERS_RF", &m_RfBase}};
        for (const auto& b : blocks) {
            int64_t value = 0;
            // A block that the driver does not report is no error here. The base is left alone,
            // and BlockAddress refuses access as long as it is negative.
            if (GetPropertyValue(b.m_Name, key, 0, &value) == KVAPI_OK)
                *b.m_Base = static_cast<int32_t>(value);
        }
    }
    const KvHalPropKey device{-1, -1, -1, 0, 0, -1};
    int64_t value = 0;
    // The sensor properties are optional too: without them the count is 0 and the type -1.
    m_TempSensorCount =
        GetPropertyValue("TEMP_SENS_COUNT", device, 0, &value) == KVAPI_OK ? int32_t(value) : 0;
    m_TempSensorType =
        GetPropertyValue("TEMP_SENS_TYPE", device, 0, &value) == KVAPI_OK ? int32_t(value) : -1;

    // From here on a failure is passed up and makes the attach or the channel creation fail,
    // unlike the optional properties above.
    if (auto r = ProbeCapabilities(port); r != KVAPI_OK)
        return r;
    uint8_t info[UsbDeviceInfoBytes];
    if (auto r = GetDeviceInfo(info); r != KVAPI_OK)
        return r;
    // The type number follows two 16-bit ids and two 32-bit words, so it starts at byte 2 + 2 + 4
    // + 4 = 12. ExclusiveAccess chooses its behaviour by it.
    m_TypeNumber = Get32(info + 12);
    // The first word holds both ids, and the mask keeps its lower half: 0x12340258 gives 0x0258.
    m_DeviceId = Get32(info) & 0xFFFF;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetDeviceNodeNames(std::vector<std::string>* names)
{
    if (names == nullptr)
        return KVAPI_E_INVALID_ARG;
    names->clear();
    if (m_Driver == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    std::string name;
    const KVAPI_RESULT r = m_Driver->GetName(name);
    // The name is added even if the query failed, so the list then has one entry, possibly empty,
    // beside the error code.
    names->push_back(name);
    return r;
}

// ---- Driver, device and USB-specific operations ---------------------------------------

KVAPI_RESULT KvuHal::GetDriverVersion(int* major, int* minor, int* patch, int* build)
{
    if (major == nullptr || minor == nullptr || patch == nullptr || build == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The four words go out through locals, so the caller's pointers need not be adjacent.
    int32_t v[4] = {-1, -1, -1, -1};
    const KVAPI_RESULT r = Record(UsbDriverVersion, v);
    // A failed request may have written part of the record; all four numbers are put back to -1
    // before they are handed out.
    if (r != KVAPI_OK)
        v[0] = v[1] = v[2] = v[3] = -1;
    *major = v[0];
    *minor = v[1];
    *patch = v[2];
    *build = v[3];
    return r;
}

// The buffer must hold UsbDeviceInfoBytes. After a failure it is all zero, so no partly written
// record is left in it.
KVAPI_RESULT KvuHal::GetDeviceInfo(uint8_t* info)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = Record(UsbDeviceInfo, info);
    if (r != KVAPI_OK)
        std::memset(info, 0, UsbDeviceInfoBytes);
    return r;
}

KVAPI_RESULT KvuHal::GetSubType(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A failure sets the output to 0 here, while GetChannelWord and GetPortStatus leave it
    // unchanged.
    int32_t v = 0;
    const KVAPI_RESULT r = Record(UsbSubType, &v);
    *value = r == KVAPI_OK ? v : 0;
    return r;
}

KVAPI_RESULT KvuHal::GetChannelWord(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The single word carries the own port in and the answer out, which is why it is copied to the
    // caller only on success.
    int32_t v = m_OwnPort;
    const KVAPI_RESULT r = Record(UsbChannelWord, &v);
    if (r == KVAPI_OK)
        *value = v;
    return r;
}

KVAPI_RESULT KvuHal::GetPortStatus(int port, int* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The port goes in and the status comes back in the same word. The number is passed on as
    // given, without a range check.
    int32_t v = port;
    const KVAPI_RESULT r = Record(UsbPortStatus, &v);
    if (r == KVAPI_OK)
        *status = v;
    return r;
}

KVAPI_RESULT KvuHal::GetPortValue(int port, int value, int* result)
{
    if (result == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The port goes in at byte 0 and the value at byte 4. The answer comes back at byte 0, over
    // the port.
    uint8_t rec[16] = {};
    Put32(rec, port);
    Put32(rec + 4, value);
    const KVAPI_RESULT r = Record(UsbGetPortValue, rec);
    if (r == KVAPI_OK)
        *result = Get32(rec);
    return r;
}

KVAPI_RESULT KvuHal::SetPortValue(int port, int value)
{
    uint8_t rec[16] = {};
    Put32(rec, port);
    // The value belongs at byte 8 here, not at byte 4 as in GetPortValue; the bytes between stay
    // zero.
    Put32(rec + 8, value);
    return Record(UsbSetPortValue, rec);
}

KVAPI_RESULT KvuHal::SendDriverTrigger()
{
    return Record(UsbDriverTrigger, nullptr);
}

KVAPI_RESULT KvuHal::GetPortVidStd(int port, KvVideoStandard* standard)
{
    if (standard == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t rec[12] = {};
    // The first word selects the operation, as this request code is shared with the
    // exclusive-access calls. The answer replaces that word, so it is read back from byte 0.
    Put32(rec, UsbPortVidStd);
    Put32(rec + 4, port);
    if (auto r = Record(UsbPortRequest, rec); r != KVAPI_OK)
        return r;
    // The driver has its own numbers for video standards, which are translated before they leave
    // this layer.
    standard->m_VidStd = VidStdFromDriver(Get32(rec));
    standard->m_Variant = 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::SetUsbDriverValue(int value)
{
    int32_t v = value;
    return Record(UsbDriverValue, &v);
}

KVAPI_RESULT KvuHal::SetUsbDriverPair(uint8_t byte, int value)
{
    // The byte is widened to a full word, so the record is two 32-bit words without padding.
    int32_t v[2] = {byte, value};
    return Record(UsbDriverPair, v);
}

KVAPI_RESULT KvuHal::RebootDevice(int value)
{
    // Only 0 is accepted, and it is not sent: the request carries no data.
    if (value != 0)
        return KVAPI_E_INVALID_ARG;
    return Record(UsbDriverOption, nullptr);
}

KVAPI_RESULT KvuHal::VendorRequest(int request, int value, int index, int direction,
                                   uint8_t* buffer, int* length)
{
    // On entry the length is the number of bytes to send or the room for the reply. A null buffer
    // is allowed only when it is 0.
    if (length == nullptr || *length < 0 || (*length > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (direction != 0 && direction != 1)
        return KVAPI_E_INVALID_ARG;
    const auto n = static_cast<uint32_t>(*length);
    // Keeps the sums of header, data and the 4-byte reply count below within 32 bits, so no
    // allocation can come out too small by wrapping.
    if (uint64_t(n) + UsbVendorHeaderBytes > std::numeric_limits<uint32_t>::max() - 8)
        return KVAPI_E_INVALID_SIZE;
    uint8_t header[UsbVendorHeaderBytes] = {};
    header[0] = static_cast<uint8_t>(request);
    // The casts keep the low 16 bits: a value of 0x12345 goes out as 0x2345.
    const auto v16 = static_cast<uint16_t>(value);
    const auto i16 = static_cast<uint16_t>(index);
    std::memcpy(header + 2, &v16, 2);
    std::memcpy(header + 4, &i16, 2);
    Put32(header + 8, direction);
    Put32(header + 12, n);

    // When sending, the data must follow the header in one block, so both are copied into a new
    // buffer. The caller's length stays as it is.
    if (direction == 0) {
        std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[UsbVendorHeaderBytes + n]);
        if (!in)
            return KVAPI_E_OUT_OF_MEM;
        std::memcpy(in.get(), header, UsbVendorHeaderBytes);
        if (n > 0)
            std::memcpy(in.get() + UsbVendorHeaderBytes, buffer, n);
        // An output buffer of four bytes goes along when sending too; its content is not used.
        uint8_t unused[4] = {};
        return Sized(UsbVendorRequest, in.get(), UsbVendorHeaderBytes + n, unused, sizeof unused);
    }
    // The reply is a 4-byte count followed by the data, so 64 requested bytes need a buffer of 68.
    // It starts out zeroed, so a count that was not written reads as 0.
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[n + 4]());
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    if (auto r = Sized(UsbVendorRequest, header, sizeof header, reply.get(), n + 4); r != KVAPI_OK)
        return r;
    const auto actual = static_cast<uint32_t>(Get32(reply.get()));
    // Must stand before the copy, which would otherwise run past both buffers. The comparison is
    // unsigned, so a negative count is refused as well. The caller's length keeps its old value in
    // this case.
    if (actual > n)
        return KVAPI_E_BUF_TOO_SMALL;
    if (actual > 0)
        std::memcpy(buffer, reply.get() + 4, actual);
    *length = static_cast<int>(actual);
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::ExclusiveAccessRequest(int action, int value)
{
    if (action < 1 || action > 3)
        return KVAPI_E_NOT_SUPPORTED;
    // The order is operation, value, action: the action comes last, after the number it applies
    // to.
    int32_t rec[3] = {UsbPortExclusive, value, action};
    int32_t status = 0;
    // The driver's separate status is fetched along with the result because ClaimResult works from
    // both. Its last argument tells it whether this was action 2.
    const KVAPI_RESULT r = Record(UsbPortRequest, rec, &status);
    return ClaimResult(r, status, action == 2);
}

KVAPI_RESULT KvuHal::DeviceExclusiveAccess(int command, int)
{
    // Commands run from 1 to 4 here, one more than for a port. The second parameter is not used.
    if (command < 1 || command > 4)
        return KVAPI_E_NOT_SUPPORTED;
    int32_t rec[3] = {UsbDeviceExclusive, 0, command};
    int32_t status = 0;
    const KVAPI_RESULT r = Record(UsbPortRequest, rec, &status);
    return ClaimResult(r, status, command == 2);
}

KVAPI_RESULT KvuHal::ExclusiveAccess(int kind, int value)
{
    // These two types need the request for both 0 and 1. The second goes out even if the first
    // failed, and its own error takes precedence. If 0 fails and 1 succeeds, the caller gets the
    // error of 0.
    if (m_TypeNumber == 653 || m_TypeNumber == 671) {
        const KVAPI_RESULT first = ExclusiveAccessRequest(kind, 0);
        if (auto r = ExclusiveAccessRequest(kind, 1); r != KVAPI_OK)
            return r;
        return first;
    }
    // Kind 3 works on the number the caller gives; kinds 1 and 2 ignore it and use the port given
    // to Init.
    return ExclusiveAccessRequest(kind, kind == 3 ? value : m_OwnPort);
}

// ---- Events ---------------------------------------------------------------------------

KVAPI_RESULT KvuHal::InitEventRequest(IXpAsyncIoCtl* request)
{
    if (request == nullptr)
        return KVAPI_E_INVALID_ARG;
    request->m_code = UsbEventWait;
    // Twelve bytes are the three words that DecodeEventRequest reads; it refuses a shorter reply.
    request->ResizeOutput(12);
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value, int* extra)
{
    if (request == nullptr || type == nullptr || value == nullptr || extra == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t size = 0;
    const auto* reply = static_cast<const uint8_t*>(request->GetOutputBuffer(&size));
    // Without this test the three reads below could run past the end of the reply.
    if (reply == nullptr || size < 12)
        return KVAPI_E_DEV_DRIVER;
    const auto kind = static_cast<uint32_t>(Get32(reply));
    const int32_t a = Get32(reply + 4);
    const int32_t b = Get32(reply + 8);
    switch (kind) {
    // The first number is reported one higher than the driver gives it: 3 becomes 4, and -1
    // becomes 0.
    case UsbEventPower:
        *type = 16;
        // Modulo 2^32 like the core proxy: the largest driver value must not overflow.
        *value = static_cast<int>(static_cast<uint32_t>(a) + 1u);
        *extra = b;
        return KVAPI_OK;
    // Only the type is set. The value and the extra word keep what the caller had in them, so they
    // mean nothing for this event.
    case UsbEventRemoved:
        *type = static_cast<int>(UsbEventRemoved);
        return KVAPI_OK;
    case UsbEventFlags:
        // The two known flags change places, 1 becoming 2 and 2 becoming 1; other values are an
        // error. The extra word is not written.
        if (a != 1 && a != 2)
            return KVAPI_E_DEV_DRIVER;
        *type = 4;
        *value = a == 1 ? 2 : 1;
        return KVAPI_OK;
    default:
        return KVAPI_E_DEV_DRIVER;
    }
}

KVAPI_RESULT KvuHal::RegisterEvents(int mask)
{
    int32_t driverMask = -1;
    // A mask of -1 selects everything and is passed on unchanged instead of being reduced to three
    // bits.
    if (mask != -1) {
        const auto m = static_cast<uint32_t>(mask);
        // Bit 2 moves to bit 0, bit 4 to bit 1, and bit 31 stays where it is; the rest is dropped.
        // A mask of 0x14 thus becomes 3. Bits 2 and 4 have the values 4 and 16, the types that
        // DecodeEventRequest reports.
        driverMask = static_cast<int32_t>(((m >> 2) & 1u) | (((m >> 4) & 1u) << 1) | (m & 0x80000000u));
    }
    return Record(UsbRegisterEvents, &driverMask);
}

KVAPI_RESULT KvuHal::UnregisterEvents()
{
    return Record(UsbUnregisterEvents, nullptr);
}

// An event request must have been through InitEventRequest first, which sets its code and the size
// of its reply.
KVAPI_RESULT KvuHal::StartAsyncRequest(IXpAsyncIoCtl* request)
{
    return m_Driver != nullptr ? m_Driver->StartAsyncIoCtl(request) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvuHal::CancelAsyncRequest(IXpAsyncIoCtl* request)
{
    return m_Driver != nullptr ? m_Driver->CancelAsyncIoCtl(request) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvuHal::WaitAsyncRequest(IXpAsyncIoCtl* request)
{
    return m_Driver != nullptr ? m_Driver->WaitAsyncIoCtl(request) : KVAPI_E_NOT_INITIALIZED;
}

KVAPI_RESULT KvuHal::WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests, int* index)
{
    return m_Driver != nullptr ? m_Driver->WaitAsyncIoCtls(requests, index) : KVAPI_E_NOT_INITIALIZED;
}

// ---- Registers ------------------------------------------------------------------------

KVAPI_RESULT KvuHal::ReadRegister(int offset, uint32_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // One word carries the offset in and the register's content out. The caller's value changes
    // only on success.
    int32_t v = offset;
    const KVAPI_RESULT r = Record(UsbReadRegister, &v);
    if (r == KVAPI_OK)
        *value = static_cast<uint32_t>(v);
    return r;
}

// The whole register is read and the field is cut out here. The mask applies before the shift:
// 0x1234 with mask 0x0F00 and shift 8 gives 2. The shift count is limited to 0 to 31, because a
// larger one is undefined in C++.
KVAPI_RESULT KvuHal::ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint32_t word = 0;
    if (auto r = ReadRegister(offset, &word); r != KVAPI_OK)
        return r;
    *value = (word & mask) >> (shift & 31);
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::WriteRegister(int offset, uint32_t value)
{
    // A full mask and no shift make this a plain write, so single writes share one request code.
    return WriteRegisterMasked(offset, 0xFFFFFFFFu, 0, value);
}

KVAPI_RESULT KvuHal::WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value)
{
    // Mask, shift and value go to the driver unchanged. The register is not read here first, so
    // the merge is not split over two requests.
    int32_t rec[4] = {offset, static_cast<int32_t>(mask), shift, static_cast<int32_t>(value)};
    return Record(UsbWriteRegisterMasked, rec);
}

KVAPI_RESULT KvuHal::WriteRegisterList(const std::pair<uint32_t, uint32_t>* pairs, int count)
{
    // An empty list is an error, not a write of nothing. The upper limit of 536870911 pairs keeps
    // the byte count, 8 for each pair, within 32 bits.
    if (pairs == nullptr || count < 1 || count > int(std::numeric_limits<uint32_t>::max() / 8))
        return KVAPI_E_INVALID_ARG;
    // The driver reads {address, value} word pairs; std::pair is not a wire record.
    std::unique_ptr<uint32_t[]> list(new (std::nothrow) uint32_t[size_t(count) * 2]);
    if (!list)
        return KVAPI_E_OUT_OF_MEM;
    for (int i = 0; i < count; ++i) {
        list[2 * i] = pairs[i].first;
        list[2 * i + 1] = pairs[i].second;
    }
    uint8_t rec[16] = {};
    // The record holds the address of the list, not the list, so the list must stay allocated
    // until the request returns. The second part is its size in bytes: 24 for three pairs.
    PutAddress(rec, list.get());
    Put32(rec + 8, int64_t(count) * 8);
    return Record(UsbRegisterList, rec);
}

// A block that was never located has no address; nothing is sent.
KVAPI_RESULT KvuHal::BlockAddress(int32_t base, int offset, int* address) const
{
    if (base < 0)
        return KVAPI_E_NOT_SUPPORTED;
    *address = static_cast<int>(static_cast<uint32_t>(base) + static_cast<uint32_t>(offset));
    return KVAPI_OK;
}

// Generates four accessors for one block, each adding the base to the offset and calling the plain
// register method of the same kind. The base argument is a member name, so its value is read at
// each call and may be set by Init later.
#define KVU_BLOCK_PRIMITIVES(Name, base)                                                          \
    KVAPI_RESULT KvuHal::Read##Name##Register(int offset, uint32_t* value)                       \
    {                                                                                            \
        int a = 0;                                                                               \
        if (auto r = BlockAddress(base, offset, &a); r != KVAPI_OK)                              \
            return r;                                                                            \
        return ReadRegister(a, value);                                                           \
    }                                                                                            \
    KVAPI_RESULT KvuHal::Read##Name##RegisterField(int offset, uint32_t mask, int shift,         \
                                                   uint32_t* value)                              \
    {                                                                                            \
        int a = 0;                                                                               \
        if (auto r = BlockAddress(base, offset, &a); r != KVAPI_OK)                              \
            return r;                                                                            \
        return ReadRegisterField(a, mask, shift, value);                                         \
    }                                                                                            \
    KVAPI_RESULT KvuHal::Write##Name##Register(int offset, uint32_t value)                       \
    {                                                                                            \
        int a = 0;                                                                               \
        if (auto r = BlockAddress(base, offset, &a); r != KVAPI_OK)                              \
            return r;                                                                            \
        return WriteRegister(a, value);                                                          \
    }                                                                                            \
    KVAPI_RESULT KvuHal::Write##Name##RegisterMasked(int offset, uint32_t mask, int shift,       \
                                                     uint32_t value)                             \
    {                                                                                            \
        int a = 0;                                                                               \
        if (auto r = BlockAddress(base, offset, &a); r != KVAPI_OK)                              \
            return r;                                                                            \
        return WriteRegisterMasked(a, mask, shift, value);                                       \
    }

// Init looks these bases up only for a port of 0 or higher.
KVU_BLOCK_PRIMITIVES(Mod, m_ModBase)
KVU_BLOCK_PRIMITIVES(Rf, m_RfBase)
KVU_BLOCK_PRIMITIVES(Rx, m_RxBase)
KVU_BLOCK_PRIMITIVES(Tx, m_TxBase)
#undef KVU_BLOCK_PRIMITIVES


// ---- Properties -----------------------------------------------------------------------

KVAPI_RESULT KvuHal::GetPropertyValue(const char* name, const KvHalPropKey& key, int,
                                      int64_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!NameFits(name))
        return KVAPI_E_BUF_TOO_SMALL;
    uint8_t rec[UsbIntPropRequestBytes] = {};
    PutKeyHead(rec, key);
    // The copy leaves out the ending zero, which the cleared record supplies; NameFits has made
    // sure that there is room for it.
    std::memcpy(rec + 16, name, std::strlen(name));
    Put32(rec + 68, 6);
    Put32(rec + 72, 8);
    if (auto r = Record(UsbIntProperty, rec); r != KVAPI_OK)
        return r;
    // The answer lies at byte 8 of the same record, over the key words sent. It is 64 bits wide
    // and is copied because the byte buffer promises no alignment.
    std::memcpy(value, rec + 8, 8);
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                    int* length)
{
    if (length == nullptr)
        return KVAPI_E_INVALID_ARG;
    // On entry the length is the size of the buffer, on return that of the text without its zero.
    // It is cleared early so that the errors before the text is measured report 0.
    const int room = *length;
    *length = 0;
    if (!NameFits(name))
        return KVAPI_E_BUF_TOO_SMALL;
    if (room < 0 || (room > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    // The record has the size of the reply, which comes back over the key and the name.
    uint8_t rec[UsbTextPropReplyBytes] = {};
    PutKeyHead(rec, key);
    std::memcpy(rec + 16, name, std::strlen(name));
    if (auto r = Record(UsbTextProperty, rec); r != KVAPI_OK)
        return r;
    // A text without its zero is measured within the reply only.
    const char* text = reinterpret_cast<const char*>(rec + 4);
    const size_t n = strnlen(text, UsbTextPropReplyBytes - 4);
    *length = static_cast<int>(n);
    // The length is already set here, so a caller can ask with room 0 and then try again with one
    // byte more: a text of 5 characters needs a room of 6.
    if (n + 1 > static_cast<size_t>(room))
        return KVAPI_E_BUF_TOO_SMALL;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                      KvTableEntry* entries, int* count)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    // A missing or oversized name gives KVAPI_E_TOO_LONG here, unlike the other two property
    // calls.
    if (!NameFits(name))
        return KVAPI_E_TOO_LONG;
    // The limit keeps the header plus all entries within a 32-bit size; 64 bytes are set aside for
    // the header.
    constexpr int kMaxCapacity = int((std::numeric_limits<uint32_t>::max() - 64) / UsbTableEntryBytes);
    if (capacity < 0 || capacity > kMaxCapacity || (capacity > 0 && entries == nullptr))
        return KVAPI_E_INVALID_ARG;
    const uint32_t replySize = UsbTableHeaderBytes + UsbTableEntryBytes * uint32_t(capacity);
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]());
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    uint8_t request[UsbTablePropRequestBytes] = {};
    Put32(request + 0, key.m_TypeNumber);
    // Bytes 4 to 11 stay zero: Word3 and Word4 of the key are not sent for a table.
    Put32(request + 12, key.m_Word5);
    Put32(request + 16, key.m_Port);
    std::memcpy(request + UsbTableNameAt, name, std::strlen(name));
    Put32(request + 72, capacity);
    Put32(request + 76, 6);
    Put32(request + 80, 8);
    if (auto r = Sized(UsbTableProperty, request, sizeof request, reply.get(), replySize);
        r != KVAPI_OK)
        return r;
    // The reply starts with the number of entries. A negative one is refused before it could turn
    // into a huge copy size.
    const int32_t n = Get32(reply.get());
    if (n < 0)
        return KVAPI_E_DEV_DRIVER;
    *count = n;
    // The count already holds the number needed, so the caller can repeat the call with a larger
    // array; no entry is copied now.
    if (n > capacity)
        return KVAPI_E_BUF_TOO_SMALL;
    if (n > 0)
        std::memcpy(entries, reply.get() + UsbTableHeaderBytes, size_t(n) * UsbTableEntryBytes);
    return KVAPI_OK;
}

// ---- VPD ------------------------------------------------------------------------------

KVAPI_RESULT KvuHal::VpdItem(int command, int sections, const char* keyword, const uint8_t* data,
                             int length, int flags, uint8_t* reply, uint32_t replySize)
{
    // A missing keyword counts as an empty one and is sent with length 0.
    const size_t k = keyword != nullptr ? std::strlen(keyword) : 0;
    if (k > UsbVpdKeywordBytes)
        return KVAPI_E_INVALID_ARG;
    // A delete has a shorter header than a read or a write, as it needs neither the flags nor the
    // length at its end.
    const uint32_t head = command == UsbVpdDeleteItem ? UsbVpdDeleteBytes : UsbVpdItemHeaderBytes;
    // Only a write carries data behind the header. For a read the length is the room for the
    // answer and travels as a number.
    const uint32_t dataBytes = command == UsbVpdWriteItem ? uint32_t(length) : 0;
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[head + dataBytes]());
    if (!request)
        return KVAPI_E_OUT_OF_MEM;
    uint8_t* q = request.get();
    Put32(q, command);
    Put32(q + 4, MapVpdSection(sections));
    // The keyword is sent with its length and without an ending zero, so it may fill its field
    // completely.
    Put32(q + 8, int64_t(k));
    if (k > 0)
        std::memcpy(q + 12, keyword, k);
    // Flags of 1 go out as 2, 2 as 1, and 3 stays 3; higher bits are dropped.
    if (command == UsbVpdWriteItem) {
        // The driver's flag bits 0 and 1 are the other way round.
        Put32(q + 28, ((flags & 1) << 1) | ((flags >> 1) & 1));
        Put32(q + 32, length);
        if (dataBytes > 0)
            std::memcpy(q + head, data, dataBytes);
    } else if (command == UsbVpdReadItem) {
        Put32(q + 32, length);
    }
    return Sized(UsbVpd, q, head + dataBytes, reply, replySize);
}

KVAPI_RESULT KvuHal::VpdRead(int sections, const char* keyword, uint8_t* buffer, int* length,
                             int port)
{
    if (sections == 0 || port != -1 || length == nullptr || *length < 0)
        return KVAPI_E_INVALID_ARG;
    // VpdItem makes the same test, but its error would be turned into KVAPI_E_EEPROM_READ below.
    const size_t k = keyword != nullptr ? std::strlen(keyword) : 0;
    if (k > UsbVpdKeywordBytes)
        return KVAPI_E_INVALID_ARG;
    const int given = *length;
    // A length of 0 asks for the size only. The limit is then 63 bytes for a keyword of up to two
    // characters, or none, and 0xFFFF for a longer one.
    const int max = given != 0 ? given : (k < 3 ? 63 : 0xFFFF);
    // Four bytes more than the data, for the count in front of it.
    const auto replySize = uint32_t(max) + 4;
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[replySize]());
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    const KVAPI_RESULT r = VpdItem(UsbVpdReadItem, sections, keyword, nullptr, max, 0, reply.get(),
                                   replySize);
    // A missing item is an ordinary answer: it is returned as such with length 0. Other errors
    // become KVAPI_E_EEPROM_READ.
    if (r != KVAPI_OK && r != KVAPI_E_NOT_FOUND)
        return KVAPI_E_EEPROM_READ;
    const int32_t n = r == KVAPI_OK ? Get32(reply.get()) : 0;
    // The count comes from the driver and sets the size of the copy below, so it must lie between
    // 0 and the room asked for.
    if (n < 0 || n > max)
        return KVAPI_E_EEPROM_READ;
    *length = n;
    // With no length given only the length is reported: the buffer's size is unknown.
    if (buffer != nullptr && given != 0 && n > 0)
        std::memcpy(buffer, reply.get() + 4, size_t(n));
    return r;
}

KVAPI_RESULT KvuHal::VpdWrite(int sections, const char* keyword, const uint8_t* data, int length,
                              int flags, int port)
{
    // A write of length 0 is allowed and may then have null data.
    if (port != -1 || length < 0 || (length > 0 && data == nullptr) || length > 0xFFFF)
        return KVAPI_E_INVALID_ARG;
    return VpdItem(UsbVpdWriteItem, sections, keyword, data, length, flags, nullptr, 0);
}

KVAPI_RESULT KvuHal::VpdDelete(int sections, const char* keyword, int port)
{
    if (sections == 0 || port != -1)
        return KVAPI_E_INVALID_ARG;
    return VpdItem(UsbVpdDeleteItem, sections, keyword, nullptr, 0, 0, nullptr, 0);
}

KVAPI_RESULT KvuHal::VpdReadRaw(int flags, uint8_t* buffer, int offset, const int* length, int port)
{
    // The length is input only: it is the number of bytes wanted and is not changed.
    if (flags != 0 || port != -1 || length == nullptr || *length < 0 ||
        (*length > 0 && buffer == nullptr) || *length > 0xFFFF)
        return KVAPI_E_INVALID_ARG;
    const int n = *length;
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[size_t(n) + 4]());
    if (!reply)
        return KVAPI_E_OUT_OF_MEM;
    // Command, offset and length are three plain words, so no byte buffer is needed for the
    // request.
    int32_t request[3] = {UsbVpdReadRaw, offset, n};
    if (auto r = Sized(UsbVpd, request, sizeof request, reply.get(), uint32_t(n) + 4); r != KVAPI_OK)
        return r;
    if (n > 0)
        std::memcpy(buffer, reply.get() + 4, size_t(n));
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::VpdWriteRaw(int flags, const uint8_t* data, int offset, int length, int port)
{
    // One call writes at most 0xFFFF bytes. InitVpd keeps its whole image within this limit.
    if (flags != 0 || port != -1 || length < 0 || (length > 0 && data == nullptr) || length > 0xFFFF)
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[UsbVpdRawHeaderBytes + size_t(length)]);
    if (!request)
        return KVAPI_E_OUT_OF_MEM;
    Put32(request.get(), UsbVpdWriteRaw);
    Put32(request.get() + 4, offset);
    Put32(request.get() + 8, length);
    if (length > 0)
        std::memcpy(request.get() + UsbVpdRawHeaderBytes, data, size_t(length));
    return Sized(UsbVpd, request.get(), UsbVpdRawHeaderBytes + uint32_t(length), nullptr, 0);
}

// ---- IO configuration -----------------------------------------------------------------

KVAPI_RESULT KvuHal::GetIoConfig(IoConfigRecord* records, int count)
{
    // Keeps the size of the reply buffer within the 32 bits that Sized takes.
    constexpr int kMax = int((std::numeric_limits<uint32_t>::max() - 64) / sizeof(IoConfigReply));
    if (count < 0 || count > kMax || (count > 0 && records == nullptr))
        return KVAPI_E_INVALID_ARG;
    const size_t n = size_t(count);
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    // The vectors throw when memory runs out; the exception becomes an error code here, like the
    // failed allocations elsewhere in this class.
    try {
        request.assign(KvWire::IoConfigQueriesAt + n * sizeof(IoConfigQuery), 0);
        reply.assign(n * sizeof(IoConfigReply), 0);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    Put32(request.data(), count);
    const IoConfigNameMap& map = GetIoConfigNameMap();
    for (size_t i = 0; i < n; ++i) {
        IoConfigQuery q{};
        // Records count ports from 1 and the driver from 0, so port 1 becomes index 0.
        q.m_PortIndex = records[i].m_Port - 1;
        // The driver knows the groups by name. A group that cannot be translated ends the call
        // before anything is sent.
        if (auto r = IoConfigValueToName(map, records[i].m_Group, q.m_Group, IoConfigNameSize);
            r != KVAPI_OK)
            return r;
        std::memcpy(request.data() + KvWire::IoConfigQueriesAt + i * sizeof q, &q, sizeof q);
    }
    // One request carries all queries. A count of 0 is still sent, then without a reply buffer.
    if (auto r = Sized(UsbIoConfigGet, request.data(), uint32_t(request.size()),
                       reply.empty() ? nullptr : reply.data(), uint32_t(reply.size()));
        r != KVAPI_OK)
        return r;
    // Answers belong to queries by position. They are converted one by one, so if one fails, the
    // records before it are already filled.
    for (size_t i = 0; i < n; ++i) {
        IoConfigQuery q;
        IoConfigReply a;
        // Structures are copied out of the byte buffers, not accessed in place, so alignment does
        // not matter.
        std::memcpy(&q, request.data() + KvWire::IoConfigQueriesAt + i * sizeof q, sizeof q);
        std::memcpy(&a, reply.data() + i * sizeof a, sizeof a);
        // The driver's names are read only within their fields.
        a.m_Value[IoConfigNameSize - 1] = '\0';
        a.m_SubValue[IoConfigNameSize - 1] = '\0';
        const int64_t extra[2] = {a.m_ParXtra0, a.m_ParXtra1};
        if (auto r = IoConfigFromItem(q.m_PortIndex, q.m_Group, a.m_Value, a.m_SubValue, extra,
                                      &records[i]);
            r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::SetIoConfig(const IoConfigRecord* records, int count)
{
    constexpr int kMax = int((std::numeric_limits<uint32_t>::max() - 64) / sizeof(IoConfigItem));
    if (count < 0 || count > kMax || (count > 0 && records == nullptr))
        return KVAPI_E_INVALID_ARG;
    const size_t n = size_t(count);
    std::vector<uint8_t> request;
    try {
        request.assign(KvWire::IoConfigItemsAt + n * sizeof(IoConfigItem), 0);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    Put32(request.data(), count);
    for (size_t i = 0; i < n; ++i) {
        IoConfigItem item{};
        // All records are converted before the request goes out, so one that cannot be converted
        // leaves the configuration unchanged.
        if (auto r = IoConfigToItem(records[i], &item); r != KVAPI_OK)
            return r;
        // Marks items that concern the port of this HAL: one initialised with port 2 flags the
        // items whose index is 2.
        item.m_OwnPort = item.m_PortIndex == m_OwnPort ? 1 : 0;
        std::memcpy(request.data() + KvWire::IoConfigItemsAt + i * sizeof item, &item, sizeof item);
    }
    return Sized(UsbIoConfigSet, request.data(), uint32_t(request.size()), nullptr, 0);
}

// ---- I2C ------------------------------------------------------------------------------

KVAPI_RESULT KvuHal::I2cLock(int timeoutMs)
{
    // Locks with port -1; I2cUnlock passes the same number, so the two belong together.
    return I2cLockPort(-1, timeoutMs);
}

KVAPI_RESULT KvuHal::I2cLockPort(int port, int timeoutMs)
{
    uint8_t rec[UsbI2cRecordBytes] = {};
    // The same record serves all I2C operations, and its first word selects which one. Bytes
    // without a meaning for the operation stay zero.
    Put32(rec, UsbI2cLock);
    Put32(rec + 4, port);
    Put32(rec + 8, timeoutMs);
    return Record(UsbI2c, rec);
}

KVAPI_RESULT KvuHal::I2cUnlock()
{
    return I2cUnlockPort(-1);
}

KVAPI_RESULT KvuHal::I2cUnlockPort(int port)
{
    uint8_t rec[UsbI2cRecordBytes] = {};
    Put32(rec, UsbI2cUnlock);
    Put32(rec + 4, port);
    return Record(UsbI2c, rec);
}

KVAPI_RESULT KvuHal::I2cReadDev(int address, uint8_t* buffer, int length, int port)
{
    // The device-level call accepts only -1; a port has to go through the calls that take one
    // first.
    if (port != -1)
        return KVAPI_E_INVALID_ARG;
    return I2cRead(-1, address, buffer, length);
}

// The port is not used: the request goes out with -1.
KVAPI_RESULT KvuHal::I2cRead(int, int address, uint8_t* buffer, int length)
{
    // The data travels inside the fixed-size record, so its length must be checked before the
    // copy.
    if (length < 0 || length > int(UsbI2cMaxData))
        return KVAPI_E_INVALID_SIZE;
    if (length > 0 && buffer == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t rec[UsbI2cRecordBytes] = {};
    Put32(rec, UsbI2cRead);
    Put32(rec + 4, -1);
    // The lowest bit of an I2C address byte marks a read, so 0xA0 goes out as 0xA1 and 0xA1 stays.
    Put32(rec + 8, address | 1);
    Put32(rec + 12, length);
    // Whatever the driver reports, the caller gets KVAPI_E_I2C, and the buffer stays unchanged.
    if (Record(UsbI2c, rec) != KVAPI_OK)
        return KVAPI_E_I2C;
    if (length > 0)
        std::memcpy(buffer, rec + UsbI2cReplyDataAt, size_t(length));
    return KVAPI_OK;
}

KVAPI_RESULT KvuHal::I2cWriteDev(int address, const uint8_t* data, int length, int port)
{
    if (port != -1)
        return KVAPI_E_INVALID_ARG;
    return I2cWrite(-1, address, data, length);
}

KVAPI_RESULT KvuHal::I2cWrite(int port, int address, const uint8_t* data, int length)
{
    if (length < 0 || length > int(UsbI2cMaxData))
        return KVAPI_E_INVALID_SIZE;
    if (length > 0 && data == nullptr)
        return KVAPI_E_INVALID_ARG;
    uint8_t rec[UsbI2cRecordBytes] = {};
    Put32(rec, UsbI2cWrite);
    Put32(rec + 4, port);
    // Clears the read bit and everything above the low byte: 0xA1 goes out as 0xA0.
    Put32(rec + 8, address & 0xFE);
    Put32(rec + 12, length);
    if (length > 0)
        std::memcpy(rec + UsbI2cDataAt, data, size_t(length));
    return Record(UsbI2c, rec) == KVAPI_OK ? KVAPI_OK : KVAPI_E_I2C;
}

KVAPI_RESULT KvuHal::I2cWriteReadDev(int writeAddress, const uint8_t* data, int writeLength,
                                     int readAddress, uint8_t* buffer, int readLength, int port)
{
    if (port != -1)
        return KVAPI_E_INVALID_ARG;
    return I2cWriteRead(-1, writeAddress, data, writeLength, readAddress, buffer, readLength);
}

KVAPI_RESULT KvuHal::I2cWriteRead(int port, int writeAddress, const uint8_t* data, int writeLength,
                                  int readAddress, uint8_t* buffer, int readLength)
{
    // Write and read are two separate requests. The read is left out when the write fails, because
    // it would return data for an address or command the device did not get.
    if (auto r = I2cWrite(port, writeAddress, data, writeLength); r != KVAPI_OK)
        return r;
    return I2cRead(port, readAddress, buffer, readLength);
}

} // namespace Kvapi
