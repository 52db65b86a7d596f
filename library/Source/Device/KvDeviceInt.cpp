/*
 * Adds the internal operations to the device handle: wider attach and scan options, typed
 * properties, I2C and register access, family-specific calls, the time-of-day block, and the
 * choice of programming interface. Nearly all of it is a gate followed by a forward. CheckClassic
 * or one of the local macros first turns a detached handle or the wrong kind of device into a
 * result code, and only then is the held object called. Attaching reuses Dispatch and FinishAttach
 * of the base class, so both handles share the same cleanup and firmware results. Exclusive access
 * builds on GetProgrammingItf, which decides whether the flash function or the HAL is in charge.
 */
#include "KvDeviceInt.h"

#include "Bb2/KvBb2Device.h"
#include "Common/DeviceScanMode.h"
#include "Device/Core/Device.h"
#include "Device/Core/DeviceScanDispatch.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Core/IKveDevice.h"
#include "Device/Kva/KvaDevice.h"
#include "Device/Pcie/PcieDevice.h"
#include "Device/Kvu/KvuDevice.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Core/KvProxyCORE_TOD.h"

namespace Kvapi {

namespace {

// Serials from 4611686018427387904 upwards are treated as those of local network adapters, far
// above the range that NetworkSerial accepts.
constexpr int64_t FirstNicSerial = int64_t(1) << 62;
// The type number that local network adapters carry.
constexpr int NicTypeNumber = 858;

bool NetworkSerial(int64_t serial)
{
    // The range is wider than the one in KvDevice::AttachToSerial: 8250000000 counts here but not
    // there. A serial of -1, which names no particular device, also lets network devices into the
    // scan.
    return (serial >= 8100000000LL && serial <= 8299999999LL) || serial == -1;
}

// The family interface of a held classic device, null when the device lacks it.
template <class I>
I* FamilyOf(Device* device)
{
    // A null device gives null as well, so callers need a single test to answer
    // KVAPI_E_NOT_SUPPORTED.
    return dynamic_cast<I*>(device);
}

} // namespace

KVAPI_RESULT KvDeviceInt::AttachInt(int mode, bool internalCaller, int bus, int slot,
                                    int typeNumber, int index, int64_t serial,
                                    const uint8_t* address, bool skip, bool networkDevices,
                                    bool nics)
{
    const KVAPI_RESULT r = Dispatch(mode, internalCaller, bus, slot, typeNumber, index, serial,
                                    address, skip, networkDevices, nics);
    // A refused second attach must skip FinishAttach, whose failure path would release the device
    // that is already held.
    return r == KVAPI_E_ATTACHED ? r : FinishAttach(r);
}

KVAPI_RESULT KvDeviceInt::AttachToSerialInt(int64_t serial, bool skipDriverCheck)
{
    // The serial alone decides what is scanned: 8100000001 adds network devices, a value from
    // FirstNicSerial upwards adds network adapters, and -1 adds only the former.
    return AttachInt(SCAN_BY_SERIAL, true, -1, -1, -1, 0, serial, nullptr, skipDriverCheck,
                     NetworkSerial(serial), serial >= FirstNicSerial);
}

KVAPI_RESULT KvDeviceInt::AttachToSlotInt(int bus, int slot, bool skipDriverCheck)
{
    // Unlike KvDevice::AttachToSlot, which calls two card families itself, this goes through the
    // common scan and can skip the driver check.
    KVAPI_RESULT r =
        Dispatch(SCAN_BY_SLOT, false, bus, slot, -1, 0, -1, nullptr, skipDriverCheck, false, false);
    if (r == KVAPI_E_ATTACHED)
        return r;
    // Only these three results keep their meaning. Without this step FinishAttach would accept any
    // other code below 4096 as long as a device was received. The incompatible-driver result has
    // to survive because FinishAttach passes it on to the caller.
    if (r != KVAPI_OK && r != KVAPI_OK_PARTIAL_DEV && r != KVAPI_E_DRIVER_INCOMP)
        r = KVAPI_E_NO_SUCH_DEVICE;
    return FinishAttach(r);
}

KVAPI_RESULT KvDeviceInt::AttachToTypeInt(int typeNumber, int index, bool skipDriverCheck)
{
    // Types 8100 to 8299 bring in network devices and type 858 brings in local adapters; for any
    // other type both stay out of the scan.
    return AttachInt(SCAN_BY_TYPE, true, -1, -1, typeNumber, index, -1, nullptr, skipDriverCheck,
                     typeNumber >= 8100 && typeNumber <= 8299, typeNumber == NicTypeNumber);
}

KVAPI_RESULT KvDeviceInt::AttachToIpAddr(const uint8_t address[4])
{
    // Differs from the base class method in that network adapters are scanned too and the driver
    // check is skipped.
    return AttachInt(SCAN_BY_IP, true, -1, -1, -1, 0, -1, address, true, true, true);
}

KVAPI_RESULT KvDeviceInt::ScanDevicesInt(int entries, int* count, DeviceDescriptor* descriptors,
                                         bool networkDevices, bool nics, bool)
{
    // A null array is answered with KVAPI_E_BUF_TOO_SMALL before any scan, so this call cannot be
    // used to ask for the count alone.
    if (descriptors == nullptr)
        return KVAPI_E_BUF_TOO_SMALL;
    // The scan wants a holder for an m_Bb2 kind of device even when it only describes. This local
    // one frees anything left in it on return, and the handle's own attachment is not touched.
    std::unique_ptr<KvBb2Device> unclaimed;
    return DeviceScanDispatch(SCAN_DESCRIBE, true, entries, count, descriptors, nullptr,
                              &unclaimed, -1, -1, -1, 0, -1, nullptr, false, networkDevices, nics,
                              0);
}

KVAPI_RESULT KvDeviceInt::CheckClassic() const
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // KVAPI_OK from here means that m_Device may be dereferenced, which the callers do without a
    // further test. A detached handle and a device held in m_Bb2 get different codes, so the
    // caller can tell them apart.
    return m_Bb2 != nullptr ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetFirmwareReleaseInfo(KvFirmwareReleaseInfo* record, bool reread)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (record == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The release record is available only from a PcieDevice with a core proxy. Other classic
    // cards are refused here, before the device is asked.
    auto* pcie = dynamic_cast<PcieDevice*>(m_Device.Get());
    if (pcie == nullptr || !pcie->HasCoreProxy())
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = pcie->GetFirmwareReleaseInfo(record, reread);
    // Success codes with extra meaning are flattened: 4095 still becomes KVAPI_OK, while 4096 and
    // above are returned unchanged.
    return r < 4096 ? KVAPI_OK : r;
}

KVAPI_RESULT KvDeviceInt::QueryLastFirmwareVersion(int& version, int a, int b, int c, int d)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (m_Bb2 != nullptr) {
        // For an m_Bb2 device the cached descriptor answers, so the value is as old as the last
        // descriptor refresh, and the four qualifiers are not used.
        version = m_Descriptor.m_FirmwareVersion;
        return KVAPI_OK;
    }
    // The last argument goes into the fifth qualifier, with the fourth fixed at 0. Passing
    // &version, an int*, selects the overload that ends in GetPropertyInt.
    return GetProperty("FIRMWARE_LAST_VER", -1, &version, a, b, c, 0, d);
}

// ---- properties ------------------------------------------------------------------------

#define KV_TYPED_PROPERTY(Name, Type, Getter)                                                    \
    KVAPI_RESULT KvDeviceInt::Name(const char* name, int port, Type* value, int q1, int q2,      \
                                   int q3, int q4, int q5)                                       \
    {                                                                                            \
        if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)                                \
            return r;                                                                            \
        return m_Device->Getter(name, port, value, PropQualifiers{q1, q2, q3, q4, q5});         \
    }
// The pointer type of the value picks the overload, and with it the device getter. The uint32_t
// and int32_t forms need names of their own: where these are the same types as unsigned and int,
// two overloads called GetProperty would collide.
KV_TYPED_PROPERTY(GetProperty, bool, GetProperty)
KV_TYPED_PROPERTY(GetProperty, unsigned, GetPropertyUInt)
KV_TYPED_PROPERTY(GetProperty, uint8_t, GetPropertyUInt8)
KV_TYPED_PROPERTY(GetProperty, uint16_t, GetPropertyUInt16)
KV_TYPED_PROPERTY(GetPropertyU32, uint32_t, GetPropertyUInt32)
KV_TYPED_PROPERTY(GetProperty, uint64_t, GetPropertyUInt64)
KV_TYPED_PROPERTY(GetProperty, int, GetPropertyInt)
KV_TYPED_PROPERTY(GetProperty, int8_t, GetPropertyInt8)
KV_TYPED_PROPERTY(GetProperty, int16_t, GetPropertyInt16)
KV_TYPED_PROPERTY(GetPropertyI32, int32_t, GetPropertyInt32)
KV_TYPED_PROPERTY(GetProperty, int64_t, GetPropertyInt64)
#undef KV_TYPED_PROPERTY

KVAPI_RESULT KvDeviceInt::GetProperty(const char* name, int port, char* buffer, int* length,
                                      int q1, int q2, int q3, int q4, int q5)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Text is the one property form that also takes a length pointer, which is why it is written
    // out instead of using the macro.
    return m_Device->GetPropertyStr(name, port, buffer, length, PropQualifiers{q1, q2, q3, q4, q5});
}

KVAPI_RESULT KvDeviceInt::GetPropertyTable(int port, const char* name, int capacity,
                                           KvTableEntry* entries, int* count)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // The new generation's table query comes with its firmware-variant operations.
    if (m_Bb2 != nullptr)
        return KVAPI_E_NOT_IMPLEMENTED;
    return m_Device->GetTableProperty(port, name, capacity, entries, count);
}

bool KvDeviceInt::HasSubPorts(int port)
{
    // The order of the tests matters, since m_Device is dereferenced only once the first two have
    // ruled out an empty holder.
    return IsAttached() && m_Bb2 == nullptr && m_Device->HasSubPorts(port);
}

std::vector<int> KvDeviceInt::GetSubPorts(int port)
{
    // An empty list does not tell a detached handle or an m_Bb2 device from a device without
    // sub-ports.
    if (!IsAttached() || m_Bb2 != nullptr)
        return {};
    return m_Device->GetSubPorts(port);
}

// ---- I2C -------------------------------------------------------------------------------

KVAPI_RESULT KvDeviceInt::I2cRead(int address, uint8_t* buffer, int length, int selector)
{
    // Port -1 selects the device as a whole, which is also the only port value that may be
    // combined with a selector.
    return I2cRead(-1, address, buffer, length, selector);
}

KVAPI_RESULT KvDeviceInt::I2cRead(int port, int address, uint8_t* buffer, int length,
                                  int selector)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (length < 0)
        return KVAPI_E_INVALID_SIZE;
    // A port and a selector exclude each other, so at least one must be -1: port 2 with selector
    // -1 passes, port 2 with selector 0 does not.
    if (port != -1 && selector != -1)
        return KVAPI_E_INVALID_ARG;
    // An empty read succeeds without touching the bus. It is tested before the buffer, so a null
    // buffer is fine with length 0.
    if (length == 0)
        return KVAPI_OK;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    return m_Device->I2cRead(port, address, buffer, length);
}

KVAPI_RESULT KvDeviceInt::I2cWrite(int address, const uint8_t* buffer, int length, int selector)
{
    return I2cWrite(-1, address, buffer, length, selector);
}

KVAPI_RESULT KvDeviceInt::I2cWrite(int port, int address, const uint8_t* buffer, int length,
                                   int selector)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (length < 0)
        return KVAPI_E_INVALID_SIZE;
    // The empty write returns before the port and selector are compared. A conflicting pair with
    // length 0 is therefore accepted here, while I2cRead refuses it.
    if (length == 0)
        return KVAPI_OK;
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (port != -1 && selector != -1)
        return KVAPI_E_INVALID_ARG;
    return m_Device->I2cWrite(port, address, buffer, length);
}

KVAPI_RESULT KvDeviceInt::I2cWriteRead(int address, const uint8_t* writeBuffer, int writeLength,
                                       int readAddress, uint8_t* readBuffer, int readLength,
                                       int selector)
{
    return I2cWriteRead(-1, address, writeBuffer, writeLength, readAddress, readBuffer,
                        readLength, selector);
}

KVAPI_RESULT KvDeviceInt::I2cWriteRead(int port, int address, const uint8_t* writeBuffer,
                                       int writeLength, int readAddress, uint8_t* readBuffer,
                                       int readLength, int selector)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Zero lengths are allowed on either side and, unlike in I2cRead and I2cWrite, do not end the
    // call early: the transaction still goes to the device. A null buffer is accepted only for a
    // side whose length is 0.
    if (writeLength < 0 || readLength < 0)
        return KVAPI_E_INVALID_SIZE;
    if ((writeLength > 0 && writeBuffer == nullptr) || (readLength > 0 && readBuffer == nullptr))
        return KVAPI_E_INVALID_BUF;
    if (port != -1 && selector != -1)
        return KVAPI_E_INVALID_ARG;
    return m_Device->I2cWriteRead(port, address, writeBuffer, writeLength,
                                  readAddress, readBuffer, readLength);
}

KVAPI_RESULT KvDeviceInt::I2cLock(int timeoutMs)
{
    // The form without a port locks with -1, matching what the port-less I2cUnlock passes.
    return I2cLock(-1, timeoutMs);
}

KVAPI_RESULT KvDeviceInt::I2cLock(int port, int timeoutMs)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // This class keeps no record of the lock, and the I2C transfers above do not take it
    // themselves. A caller that needs several transfers undisturbed must pair this with I2cUnlock.
    return m_Device->I2cLock(port, timeoutMs);
}

KVAPI_RESULT KvDeviceInt::I2cUnlock()
{
    return I2cUnlock(-1);
}

KVAPI_RESULT KvDeviceInt::I2cUnlock(int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    return m_Device->I2cUnlock(port);
}

// ---- registers -------------------------------------------------------------------------

KVAPI_RESULT KvDeviceInt::ReadRegisterBlock(uint32_t first, int count,
                                            std::vector<uint32_t>& values, int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Must come before the conversion to size_t below, where -1 would become an enormous vector
    // size.
    if (count < 0)
        return KVAPI_E_INVALID_ARG;
    std::vector<uint32_t> offsets(static_cast<size_t>(count));
    // Registers lie 4 bytes apart: first 0x100 with count 3 reads 0x100, 0x104 and 0x108. The
    // unsigned arithmetic wraps at the top of the address range instead of overflowing.
    for (int i = 0; i < count; i++)
        offsets[size_t(i)] = first + uint32_t(i) * 4;
    // Every negative port is reduced to -1, so the device sees a single value for "no port".
    return m_Device->ReadRegisters(offsets, count, &values, port < 0 ? -1 : port);
}

KVAPI_RESULT KvDeviceInt::ReadRegisterList(const std::vector<uint32_t>& addresses,
                                           std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                                           int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    return m_Device->ReadRegisterPairs(addresses, &pairs, port < 0 ? -1 : port);
}

KVAPI_RESULT KvDeviceInt::ReadRegister(uint32_t address, uint32_t& value, int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // A negative port reads the card's own register; 0 and above go to the sub-device behind that
    // port, so 0 is a real port here. The cast to int keeps the bits, although addresses from
    // 0x80000000 upwards turn negative.
    return port < 0 ? m_Device->ReadRegister(int(address), &value)
                    : m_Device->ReadSubDvcRegister(int(address), &value, port);
}

KVAPI_RESULT KvDeviceInt::ReadRegisterField(uint32_t address, uint32_t& value, uint32_t mask,
                                            int shift, int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // The device takes the mask and shift ahead of the result, unlike this method's own parameter
    // list.
    return port < 0
               ? m_Device->ReadRegisterField(int(address), mask, shift, &value)
               : m_Device->ReadSubDvcRegisterField(int(address), mask, shift, &value, port);
}

KVAPI_RESULT KvDeviceInt::WriteRegisterList(
    const std::vector<std::pair<uint32_t, uint32_t>>& pairs, int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // The pairs go down in one call and in the caller's order, with negative ports reduced to -1
    // as in the block read.
    return m_Device->WriteRegisters(pairs, port < 0 ? -1 : port);
}

KVAPI_RESULT KvDeviceInt::WriteRegister(uint32_t address, uint32_t value, int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Uses the same split as ReadRegister, so a value written with a given port is read back with
    // that port.
    return port < 0 ? m_Device->WriteRegister(int(address), value)
                    : m_Device->WriteSubDvcRegister(int(address), value, port);
}

KVAPI_RESULT KvDeviceInt::WriteRegisterField(uint32_t address, uint32_t value, uint32_t mask,
                                             int shift, int port)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Value and mask are both uint32_t and change places between this signature and the device's.
    // The compiler would not notice a mix-up, so keep the order when editing.
    return port < 0
               ? m_Device->WriteRegisterMasked(int(address), mask, shift, value)
               : m_Device->WriteSubDvcRegisterMasked(int(address), mask, shift, value, port);
}

KVAPI_RESULT KvDeviceInt::RegisterCommand(const uint8_t* commands, int length, uint8_t* reply,
                                          int* replyLength)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Only the kind of device is checked at this level; the command bytes, the reply buffer and
    // its length are for the device to judge.
    return m_Device->RegisterCmd(commands, length, reply, replyLength);
}

// ---- network-device manufacturing -------------------------------------------------------

KVAPI_RESULT KvDeviceInt::ExecuteTest(int command, int argument, int flags, int* code)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Whether the operation exists is found from the object itself and not from a type number: a
    // classic device that does not implement IKveDeviceInt gets KVAPI_E_NOT_SUPPORTED.
    auto* kve = FamilyOf<IKveDeviceInt>(m_Device.Get());
    return kve != nullptr ? kve->ExecuteTest(command, argument, flags, code)
                          : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDeviceInt::GetApplication(int* application)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    auto* kve = FamilyOf<IKveDeviceInt>(m_Device.Get());
    return kve != nullptr ? kve->GetApplication(application) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDeviceInt::SetApplication(int application, int* flags)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    auto* kve = FamilyOf<IKveDeviceInt>(m_Device.Get());
    return kve != nullptr ? kve->SetApplication(application, flags) : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvDeviceInt::UploadFirmware(const uint8_t* data, int length, int* progress)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    auto* kve = FamilyOf<IKveDeviceInt>(m_Device.Get());
    // Null data is turned into an explicit flag, the third argument, so a call without an image is
    // still forwarded and not refused here.
    return kve != nullptr ? kve->UploadFirmware(data, length, data == nullptr, progress)
                          : KVAPI_E_NOT_SUPPORTED;
}

// ---- the new generation's internal interface ----------------------------------------------

namespace {

std::vector<KvBb2AddressMask> Fields(const std::vector<std::pair<int, int>>& fields)
{
    // The order and the number of fields are kept, so the values that go with them can be matched
    // by position.
    std::vector<KvBb2AddressMask> out;
    out.reserve(fields.size());
    for (const auto& [address, mask] : fields)
        out.push_back(KvBb2AddressMask{address, mask});
    return out;
}

} // namespace

// Attached and new-generation: the device's internal interface, else null and the result.
#define KV_BB2_INT(target)                                                                       \
    if (!IsAttached())                                                                           \
        return KVAPI_E_NOT_ATTACHED;                                                             \
    IDeviceInt2* target = dynamic_cast<IDeviceInt2*>(m_Bb2.get());                                     \
    if (target == nullptr)                                                                       \
        return KVAPI_E_NOT_SUPPORTED

KVAPI_RESULT KvDeviceInt::Bb2ReadRegisters(const std::vector<int>& addresses,
                                           std::vector<uint32_t>& values)
{
    // The macro returns from this method by itself when there is no usable target, so the code
    // after it can rely on a non-null pointer. A classic device leaves m_Bb2 empty, the cast gives
    // null, and the result is KVAPI_E_NOT_SUPPORTED.
    KV_BB2_INT(target);
    return target->ReadRegisters(addresses, values);
}

KVAPI_RESULT KvDeviceInt::Bb2WriteRegisters(const std::vector<int>& addresses,
                                            const std::vector<uint32_t>& values)
{
    KV_BB2_INT(target);
    return target->WriteRegisters(addresses, values);
}

KVAPI_RESULT KvDeviceInt::Bb2ReadFields(const std::vector<std::pair<int, int>>& fields,
                                        std::vector<uint32_t>& values)
{
    KV_BB2_INT(target);
    // Each pair is an address followed by a mask. The converted list is a temporary that lives
    // until the call returns.
    return target->ReadFields(Fields(fields), values);
}

KVAPI_RESULT KvDeviceInt::Bb2WriteFields(const std::vector<std::pair<int, int>>& fields,
                                         const std::vector<uint32_t>& values)
{
    KV_BB2_INT(target);
    // The number of values is not compared with the number of fields at this level.
    return target->WriteFields(Fields(fields), values);
}

KVAPI_RESULT KvDeviceInt::Bb2I2cRead(int address, int length, std::vector<uint8_t>& data)
{
    KV_BB2_INT(target);
    return target->I2cRead(address, length, data);
}

KVAPI_RESULT KvDeviceInt::Bb2I2cWrite(int address, const std::vector<uint8_t>& data)
{
    KV_BB2_INT(target);
    return target->I2cWrite(address, data);
}

KVAPI_RESULT KvDeviceInt::Bb2I2cWriteRead(int address, const std::vector<uint8_t>& data,
                                          int length, std::vector<uint8_t>& read)
{
    KV_BB2_INT(target);
    return target->I2cWriteRead(address, data, length, read);
}

KVAPI_RESULT KvDeviceInt::Bb2ExclusiveAccess(bool acquire)
{
    KV_BB2_INT(target);
    // This is the counterpart of ExclusiveAccess below, which refuses m_Bb2 devices through
    // CheckClassic, so a caller has to choose by the kind of device.
    return target->ExclusiveAccess(acquire);
}

#undef KV_BB2_INT

// ---- the card family's internal interface ---------------------------------------------------

// Attached and classic: the card family's internal interface, else null and the result.
#define KV_KVA_INT(target)                                                                       \
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)                                    \
        return r;                                                                                \
    IKvaDeviceInt* target = dynamic_cast<IKvaDeviceInt*>(m_Device.Get());                        \
    if (target == nullptr)                                                                       \
        return KVAPI_E_NOT_SUPPORTED

KVAPI_RESULT KvDeviceInt::KvaDevDataRead(int value, uint8_t* buffer, int* length, int extra)
{
    // Two different cases end in KVAPI_E_NOT_SUPPORTED here: a device held in m_Bb2, stopped by
    // CheckClassic, and a classic device outside this card family, stopped by the cast.
    KV_KVA_INT(target);
    return target->DevDataRead(value, buffer, length, extra);
}

KVAPI_RESULT KvDeviceInt::KvaGetRefClkCntAddress(volatile uint32_t** address)
{
    KV_KVA_INT(target);
    // Hands out an address instead of a value. It is volatile-qualified, so each read through it
    // is a real access and is not optimized away.
    return target->GetRefClkCntAddress(address);
}

KVAPI_RESULT KvDeviceInt::KvaGetDmaRecord(int port, KvaDmaRecord* record)
{
    KV_KVA_INT(target);
    // The port counts from 1 here and from 0 in the card interface, so port 1 becomes 0.
    return target->GetDmaRecord(port - 1, record);
}

KVAPI_RESULT KvDeviceInt::KvaGetBlockTransferStatus(uint32_t* mask)
{
    KV_KVA_INT(target);
    return target->GetBlockTransferStatus(mask);
}

KVAPI_RESULT KvDeviceInt::KvaSetupBlockTransfer(int offset, uint32_t mask, int count)
{
    KV_KVA_INT(target);
    // Setting up, running and waiting are separate calls, and this class keeps no state between
    // them; whatever links them lives in the device.
    return target->SetupBlockTransfer(offset, mask, count);
}

KVAPI_RESULT KvDeviceInt::KvaRunBlockTransfer(int timeoutMs)
{
    KV_KVA_INT(target);
    return target->RunBlockTransfer(timeoutMs);
}

KVAPI_RESULT KvDeviceInt::KvaWaitBlockTransfer(int timeoutMs)
{
    KV_KVA_INT(target);
    return target->WaitBlockTransfer(timeoutMs);
}

KVAPI_RESULT KvDeviceInt::KvaSetPowerMode(uint8_t mode)
{
    KV_KVA_INT(target);
    return target->SetPowerMode(mode);
}

#undef KV_KVA_INT

// Attached and classic: the USB family's internal interface, else null and the result.
#define KV_KVU_INT(target)                                                                       \
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)                                    \
        return r;                                                                                \
    IKvuDeviceInt* target = dynamic_cast<IKvuDeviceInt*>(m_Device.Get());                        \
    if (target == nullptr)                                                                       \
        return KVAPI_E_NOT_SUPPORTED

KVAPI_RESULT KvDeviceInt::KvuSetDriverValue(int value)
{
    // Works like the card family's macro, but casts to the USB interface, so a card is refused
    // here just as a USB device is refused there.
    KV_KVU_INT(target);
    return target->SetUsbDriverValue(value);
}

KVAPI_RESULT KvDeviceInt::KvuSendDriverTrigger()
{
    KV_KVU_INT(target);
    return target->SendDriverTrigger();
}

KVAPI_RESULT KvDeviceInt::KvuSetPortValue(int port, int value)
{
    KV_KVU_INT(target);
    // The port is passed on as given, without the shift to 0-based that KvaGetDmaRecord makes.
    return target->SetPortValue(port, value);
}

KVAPI_RESULT KvDeviceInt::KvuVendorRequest(int request, int value, int index, int direction,
                                           uint8_t* buffer, int* length)
{
    KV_KVU_INT(target);
    return target->VendorRequest(request, value, index, direction, buffer, length);
}

#undef KV_KVU_INT

// ---- the core's time-of-day block -------------------------------------------------------------

// A classic device with a function-block core: its time-of-day block, else null and the result.
#define KV_TOD(target)                                                                           \
    if (!m_Device)                                                                               \
        return KVAPI_E_NOT_ATTACHED;                                                             \
    KvProxyCORE_TOD* target =                                                                    \
        m_Device->HasCoreProxy() ? m_Device->GetCoreProxy()->GetTod() : nullptr;                 \
    if (target == nullptr)                                                                       \
        return KVAPI_E_NOT_SUPPORTED

KVAPI_RESULT KvDeviceInt::TodAdjustTime(uint64_t value)
{
    // This gate looks at m_Device directly and not through CheckClassic, so a handle holding an
    // m_Bb2 device gets KVAPI_E_NOT_ATTACHED instead of KVAPI_E_NOT_SUPPORTED. The core proxy is
    // fetched only after HasCoreProxy has confirmed it.
    KV_TOD(tod);
    return tod->AdjustTime(value);
}

KVAPI_RESULT KvDeviceInt::TodSetTime(uint64_t value)
{
    KV_TOD(tod);
    return tod->SetTime(value);
}

KVAPI_RESULT KvDeviceInt::TodSetConfig(int a, int b)
{
    KV_TOD(tod);
    return tod->SetConfig(a, b);
}

KVAPI_RESULT KvDeviceInt::TodGetAdjustment(KvFraction& adjustment)
{
    KV_TOD(tod);
    return tod->GetAdjustment(&adjustment);
}

#undef KV_TOD

// ---- programming interface -------------------------------------------------------------

namespace {

// Property value to code; -1 for a value the table does not hold.
int ProgrammingCode(int64_t value, bool secondary)
{
    // Only the listed values are accepted: 4 gives 4, while 8 is missing from the list and gives
    // -1. Zero is a valid code, so callers must test for a negative result and not for zero.
    switch (value) {
    case 0: case 1: case 2: case 4: case 16: case 32: case 64: case 128:
        return int(value);
    case 256:
        // 256 and 512 are the two values translated to named codes, and only for the primary
        // interface; as a secondary interface they are rejected.
        return secondary ? -1 : KV_PROGITF_CFI;
    case 512:
        return secondary ? -1 : KV_PROGITF_SPIMF;
    default:
        return -1;
    }
}

} // namespace

KVAPI_RESULT KvDeviceInt::GetProgrammingItf(int port, const std::string& name, int& code,
                                            int& secondary)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // The category settles network devices before any name or property is looked at.
    if (m_Device->Category() == KV_CAT_NW) {
        code = KV_PROGITF_JTAG4;
        secondary = 0;
        return KVAPI_OK;
    }
    // A name that has a flash proxy wins over the properties. An unknown name is no error: the
    // search simply goes on with the port's properties.
    if (!name.empty() && m_Device->GetFlashProxy(name) != nullptr) {
        code = KV_PROGITF_SPIMF;
        secondary = 0;
        return KVAPI_OK;
    }
    int64_t value = 0;
    if (const KVAPI_RESULT r = m_Device->GetPropertyInt64("PROGRAMMING_ITF", port, &value);
        r != KVAPI_OK)
        return r;
    // The raw property is translated before it is stored, so an unknown value returns
    // KVAPI_E_INTERNAL and leaves the caller's code as it was.
    const int primary = ProgrammingCode(value, false);
    if (primary < 0)
        return KVAPI_E_INTERNAL;
    code = primary;
    // The secondary interface is optional. Zero stands for none and is set before the query, so a
    // missing property still ends in KVAPI_OK.
    secondary = 0;
    if (m_Device->GetPropertyInt64("PROGRAMMING_SEC_ITF", port, &value) != KVAPI_OK)
        return KVAPI_OK;
    const int second = ProgrammingCode(value, true);
    // A secondary value that is present but unknown fails the whole call, although code has
    // already been written. Callers must look at the result before using the outputs.
    if (second < 0)
        return KVAPI_E_INTERNAL;
    secondary = second;
    return KVAPI_OK;
}

KVAPI_RESULT KvDeviceInt::GetProgrammingItf(int port, int& code, int& secondary)
{
    return GetProgrammingItf(port, std::string(), code, secondary);
}

KVAPI_RESULT KvDeviceInt::GetProgrammingItf(int& code, int& secondary)
{
    return GetProgrammingItf(-1, code, secondary);
}

KVAPI_RESULT KvDeviceInt::GetProgrammingItf(int& code)
{
    // The secondary code is dropped, but a bad secondary property still makes this shorter form
    // fail.
    int secondary = 0;
    return GetProgrammingItf(-1, code, secondary);
}

bool KvDeviceInt::UsesFlashFunction(int port, const std::string& name)
{
    int code = 0, secondary = 0;
    // Any failure of the lookup, a detached handle included, reads as false, so ExclusiveAccess
    // then falls back to the HAL path.
    return GetProgrammingItf(port, name, code, secondary) == KVAPI_OK && code == KV_PROGITF_SPIMF;
}

// ---- exclusive access ------------------------------------------------------------------

KVAPI_RESULT KvDeviceInt::ExclusiveAccess(int port, const std::string& name, bool acquire)
{
    if (const KVAPI_RESULT r = CheckClassic(); r != KVAPI_OK)
        return r;
    // The flash function is tried first because it can serve a single port or a named flash. The
    // HAL path below covers only the device as a whole.
    if (UsesFlashFunction(port, name))
        return FlashFunctionExclusiveAccess(port, name, acquire);
    // Without a flash function there is nothing that could lock one port alone, so any port other
    // than -1 is refused.
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    IKvHal* hal = m_Device->GetHal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The HAL takes a command number: 1 to acquire, 2 to release.
    return hal->DeviceExclusiveAccess(acquire ? 1 : 2, 0);
}

KVAPI_RESULT KvDeviceInt::ExclusiveAccess(int port, bool acquire)
{
    // The empty name skips the flash proxy lookup, so the port's properties decide which path is
    // taken.
    return ExclusiveAccess(port, std::string(), acquire);
}

KVAPI_RESULT KvDeviceInt::ExclusiveAccess(bool acquire)
{
    return ExclusiveAccess(-1, std::string(), acquire);
}

bool KvDeviceInt::HasCoreProxy() const
{
    // An m_Bb2 device leaves m_Device empty and so answers false, just like a detached handle.
    return m_Device && m_Device->HasCoreProxy();
}

} // namespace Kvapi
