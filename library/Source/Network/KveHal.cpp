/*
 * Drives one network device through remote calls, with a local service client answering property
 * queries. Connect sets the endpoints, opens the service, attaches to the device and caches its
 * type, firmware version and serial; the attachment id it stores goes with most later device
 * calls. Results pass through Rpc and MapResult, which turn transport failures and device codes
 * into library results. Codes above 4095 are errors, while lower ones count as success in most
 * checks. Close undoes it all and runs before each new connection and on destruction.
 */
#include "Network/KveHal.h"

#include <cstdio>
#include <cstring>

#include "Device/Hal/KveSvcClient.h"
#include "IoConfigRecord.h"
#include "Network/KveInpHandler.h"
#include "Network/KveOutpHandler.h"
#include "Rpc/KvDebugRpc.h"
#include "Rpc/KvDeviceRpc.h"
#include "Rpc/KvInpChannelRpc.h"
#include "Rpc/KvOutpChannelRpc.h"
#include "Rpc/KveDeviceInfo.h"
#include "Rpc/KveManufSession.h"

namespace Kvapi {

namespace {
// "GENLOCKED" in the IO-configuration table.
constexpr int kKveIoGenlocked = 15;
} // namespace

KveHal::KveHal()
    : m_DeviceRpc(std::make_unique<KvDeviceRpc>())
    , m_TxRpc(std::make_unique<KvOutpChannelRpc>())
    , m_TxHandler(std::make_unique<KveOutpHandler>())
    , m_RxRpc(std::make_unique<KvInpChannelRpc>())
    , m_RxHandler(std::make_unique<KveInpHandler>())
    , m_Svc(std::make_unique<KveSvcClient>())
    , m_Manuf(std::make_unique<KveManufSession>())
    , m_DebugRpc(std::make_unique<KvDebugRpc>())
{
}

KveHal::~KveHal()
{
    Close();
}

KVAPI_RESULT KveHal::MapResult(uint32_t r)
{
    // Values 0 and 1 pass through; 2 to 4095 match nothing below and become KVAPI_E_INTERNAL.
    if (r <= 1)
        return KVAPI_RESULT(r);
    if (r == 4128)  // the device's J.83 annex code is the library's roll-off code
        return KVAPI_E_INVALID_ROLLOFF;
    // Codes in these ranges mean the same on both sides. The gaps at 4106 and 4180 are deliberate
    // parts of the mapping: 4106, for example, falls to the default and becomes KVAPI_E_INTERNAL.
    if ((r >= 4096 && r <= 4105) || (r >= 4107 && r <= 4127) || (r >= 4129 && r <= 4179) ||
        (r >= 4181 && r <= 4184))
        return KVAPI_RESULT(r);
    switch (r) {
    case 4191: case 4213: case 4219: case 4224: case 4238: case 4277:
        return KVAPI_RESULT(r);
    default:
        return KVAPI_E_INTERNAL;
    }
}

// deviceResult must stay a reference. Callers write the remote call and its result variable as
// arguments of the same call, and C++ does not fix their order, so a copy could be taken before
// the remote call has filled it in.
KVAPI_RESULT KveHal::Rpc(int soapCode, const KVAPI_RESULT& deviceResult)
{
    return soapCode != 0 ? KVAPI_E_COMMUNICATION : MapResult(uint32_t(deviceResult));
}

bool KveHal::NewerInterface() const
{
    // Both values are cached by Connect, so the answer means something only after a successful
    // connection.
    return m_TypeNumber == 8152 && m_FirmwareVersion >= 12;
}

void KveHal::SetRpcTimeoutMs(int ms)
{
    // Covers the five remote clients; the local service client m_Svc keeps its own timing.
    m_DeviceRpc->SetTimeoutMs(ms);
    m_RxRpc->SetTimeoutMs(ms);
    m_TxRpc->SetTimeoutMs(ms);
    m_DebugRpc->SetTimeoutMs(ms);
    m_Manuf->Client().SetTimeoutMs(ms);
}

void KveHal::FormatEndpoint(char* out, int port) const
{
    // Reads m_Ip, so the address must be stored first; out needs room for EndpointSize bytes.
    std::snprintf(out, EndpointSize, "%s//%d.%d.%d.%d:%d", "http:", m_Ip[0], m_Ip[1], m_Ip[2],
                  m_Ip[3], port);
}

KVAPI_RESULT KveHal::Connect(const uint8_t* ip)
{
    if (ip == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Must run before the address and endpoints change, so that the detach still goes to the
    // device attached before.
    Close();
    std::memcpy(m_Ip, ip, sizeof m_Ip);
    FormatEndpoint(m_DeviceEndpoint, DevicePort);
    m_DeviceRpc->SetEndpoint(m_DeviceEndpoint);
    FormatEndpoint(m_DebugEndpoint, DebugPort);
    m_DebugRpc->SetEndpoint(m_DebugEndpoint);

    // Only codes above 4095 stop the connection. From here on, every failure path has to close the
    // service again.
    if (const KVAPI_RESULT r = m_Svc->Open(); r > 4095)
        return r;
    KVAPI_RESULT result = KVAPI_OK;
    uint32_t id = 0;
    if (m_DeviceRpc->Attach(result, id) != 0) {
        m_Svc->Close();
        return KVAPI_E_COMMUNICATION;
    }
    // Here the service is closed but no detach is sent, since the device refused the attachment.
    if (result > 4095) {
        m_Svc->Close();
        return result;  // the device's own result, as sent
    }
    m_DeviceId = id;
    // Set before the descriptor is read; if that read fails, the steps below undo the attachment
    // by hand, in the same order as Close.
    m_Attached = true;
    KveDeviceInfo info;
    const KVAPI_RESULT r = GetDescriptor(&info);
    if (r != KVAPI_OK) {
        m_Attached = false;
        KVAPI_RESULT ignored = KVAPI_OK;
        m_DeviceRpc->Detach(m_DeviceId, ignored);
        m_Svc->Close();
        return r;
    }
    // Cached for property queries, which are answered per type and firmware version, and for
    // NewerInterface.
    m_TypeNumber = info.m_TypeNumber;
    m_FirmwareVersion = info.m_FirmwareVersion;
    m_Serial = info.m_Serial;
    return r;
}

void KveHal::Close()
{
    // Channels and the manufacturing session go first, while the device is still attached. The
    // method must work on an object that never connected, because Connect and the destructor call
    // it unconditionally.
    CloseInput();
    CloseOutput();
    if (m_Manuf->IsAttached())
        m_Manuf->Detach();
    if (m_Attached) {
        // The detach result is dropped: the local side is closed whether or not the device
        // answers.
        KVAPI_RESULT ignored = KVAPI_OK;
        m_DeviceRpc->Detach(m_DeviceId, ignored);
        m_Svc->Close();
        m_Attached = false;
    }
}

KVAPI_RESULT KveHal::DetachDevice()
{
    Close();
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::GetDescriptor(KveDeviceInfo* info)
{
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    // Received into a local so that the caller's record changes only on success. No attachment id
    // is needed for this call.
    KveDeviceInfo received;
    const KVAPI_RESULT r = Rpc(m_DeviceRpc->GetDescriptor(result, received), result);
    if (r == KVAPI_OK)
        *info = received;
    return r;
}

KVAPI_RESULT KveHal::GetDisplayName(char* name)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    // The public interface promises room for 16 bytes.
    return Rpc(m_DeviceRpc->GetDisplayName(m_DeviceId, result, name, 16), result);
}

KVAPI_RESULT KveHal::SetDisplayName(const char* name)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_DeviceRpc->SetDisplayName(m_DeviceId, name, result), result);
}

KVAPI_RESULT KveHal::FlashDisplay(int numFlashes, int onTime, int offTime)
{
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_DeviceRpc->FlashDisplay(m_DeviceId, numFlashes, onTime, offTime, result), result);
}

KVAPI_RESULT KveHal::I2cRead(int, int address, uint8_t* buffer, int length)
{
    // Too long gives KVAPI_E_INVALID_SIZE, negative gives KVAPI_E_INVALID_ARG. A length of 0 is
    // allowed, even with a null buffer, and is still sent to the device. The port argument is
    // ignored.
    if (length > MaxI2cBytes)
        return KVAPI_E_INVALID_SIZE;
    if (length < 0 || (buffer == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_DeviceRpc->I2CRead(m_DeviceId, address, length, result, buffer), result);
}

KVAPI_RESULT KveHal::I2cReadDev(int address, uint8_t* buffer, int length, int port)
{
    // Only -1, meaning no particular port, is accepted, as I2cRead has no use for a port.
    if (port != -1)
        return KVAPI_E_INVALID_ARG;
    return I2cRead(port, address, buffer, length);
}

KVAPI_RESULT KveHal::I2cWrite(int, int address, const uint8_t* data, int length)
{
    // Same limits and order of checks as I2cRead.
    if (length > MaxI2cBytes)
        return KVAPI_E_INVALID_SIZE;
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    KVAPI_RESULT result = KVAPI_OK;
    return Rpc(m_DeviceRpc->I2CWrite(m_DeviceId, address, length, data, result), result);
}

KVAPI_RESULT KveHal::I2cWriteDev(int address, const uint8_t* data, int length, int port)
{
    if (port != -1)
        return KVAPI_E_INVALID_ARG;
    return I2cWrite(port, address, data, length);
}

KVAPI_RESULT KveHal::GetPropertyValue(const char* name, const KvHalPropKey& key, int,
                                      int64_t* value)
{
    if (name == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (key.m_SubDevice != -1)
        return KVAPI_E_NOT_IMPLEMENTED;
    // A type number of -1 in the key stands for the connected device's own type. The firmware
    // version passed along is always the connected device's.
    const int type = key.m_TypeNumber == -1 ? m_TypeNumber : key.m_TypeNumber;
    int64_t v = 0;
    int v2 = 0, v3 = 0;
    const KVAPI_RESULT r =
        m_Svc->GetPropertyValue(name, type, m_FirmwareVersion, 0, key.m_Port, &v, &v2, &v3);
    // Lower codes are folded into KVAPI_OK, so callers can compare with KVAPI_OK alone; value is
    // untouched on an error.
    if (r > 4095)
        return r;
    *value = v;
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                    int* length)
{
    if (name == nullptr || buffer == nullptr || length == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (key.m_SubDevice != -1)
        return KVAPI_E_NOT_IMPLEMENTED;
    const int type = key.m_TypeNumber == -1 ? m_TypeNumber : key.m_TypeNumber;
    int extra = 0;
    // Takes two words from the key where GetPropertyValue passes the cached firmware version and
    // 0.
    const KVAPI_RESULT r = m_Svc->GetPropertyStr(type, key.m_Word4, key.m_Word5, name, key.m_Port,
                                                 buffer, length, &extra);
    return r > 4095 ? r : KVAPI_OK;
}

KVAPI_RESULT KveHal::CapabilityOf(const char* name, int port, int64_t* value)
{
    // port counts from 0 here while IO-configuration records count from 1, hence the m_Port - 1 in
    // the callers.
    KvHalPropKey key;
    key.m_Port = port;
    return GetPropertyValue(name, key, 0, value);
}

KVAPI_RESULT KveHal::ReadIoDir(int port, int* direction)
{
    // Port 0 is asked for as record port 1. direction is written only on success.
    IoConfigRecord rec{port + 1, IOCONFIG_IODIR, -1, -1, -1, -1};
    if (const KVAPI_RESULT r = GetIoConfig(&rec, 1); r != KVAPI_OK)
        return r;
    *direction = rec.m_Value;
    return KVAPI_OK;
}

KVAPI_RESULT KveHal::GetIoConfig(IoConfigRecord* records, int count)
{
    if (count <= 0)
        return KVAPI_OK;
    if (records == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Carries the mapped status of the latest direction query to the end, so a code below 4096
    // that is not an error still reaches the caller. The first failing record ends the loop, with
    // the records before it already filled in.
    KVAPI_RESULT running = KVAPI_OK;
    for (int i = 0; i < count; i++) {
        IoConfigRecord& rec = records[i];
        rec.m_SubValue = -1;
        rec.m_ParXtra0 = rec.m_ParXtra1 = -1;
        switch (rec.m_Group) {
        case IOCONFIG_IODIR: {
            KVAPI_RESULT result = KVAPI_OK;
            int code = 0, extra = -1;
            if (m_DeviceRpc->GetIoConfig(m_DeviceId, rec.m_Port, result, code, extra) != 0)
                return KVAPI_E_COMMUNICATION;
            running = MapResult(uint32_t(result));
            if (running > 4095)
                return running;
            // Codes 3 and 7 are outputs tied to another setting: the sub-value says which kind,
            // and the device's extra number goes into m_ParXtra0. Code 3 with extra 2 gives
            // OUTPUT, DBLBUF and 2.
            switch (code) {
            case 0: rec.m_Value = IOCONFIG_DISABLED; break;
            case 1: rec.m_Value = rec.m_SubValue = IOCONFIG_INPUT; break;
            case 2: rec.m_Value = rec.m_SubValue = IOCONFIG_OUTPUT; break;
            case 3:
                rec.m_Value = IOCONFIG_OUTPUT;
                rec.m_SubValue = IOCONFIG_DBLBUF;
                rec.m_ParXtra0 = int64_t(extra);
                break;
            case 7:
                rec.m_Value = IOCONFIG_OUTPUT;
                rec.m_SubValue = IOCONFIG_LOOPTHR;
                rec.m_ParXtra0 = int64_t(extra);
                break;
            default: return KVAPI_E_DEV_DRIVER;
            }
            break;
        }
        case IOCONFIG_IOSTD: {
            // The standard is derived from the port's capabilities, not read from the device. ASI
            // is tested first, so it wins on a port that has both.
            int64_t cap = 0;
            if (const KVAPI_RESULT r = CapabilityOf("CAP_ASI", rec.m_Port - 1, &cap); r != KVAPI_OK)
                return r;
            if (cap != 0) {
                rec.m_Value = IOCONFIG_ASI;
                break;
            }
            if (const KVAPI_RESULT r = CapabilityOf("CAP_DEMOD", rec.m_Port - 1, &cap); r != KVAPI_OK)
                return r;
            if (cap == 0)
                return KVAPI_E_NOT_SUPPORTED;
            rec.m_Value = IOCONFIG_DEMOD;
            break;
        }
        // This group and the ones below have one fixed answer and need no remote call.
        case IOCONFIG_TSRATESEL: rec.m_Value = IOCONFIG_INTTSRATE; break;
        case IOCONFIG_FAILSAFE:
        case kKveIoGenlocked:
        case IOCONFIG_GENREF: rec.m_Value = IOCONFIG_FALSE; break;
        default: return KVAPI_E_NOT_SUPPORTED;
        }
    }
    return running;
}

KVAPI_RESULT KveHal::SetIoConfig(const IoConfigRecord* records, int count)
{
    if (count <= 0)
        return KVAPI_OK;
    if (records == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Records are applied one by one, so those before a failing record stay in force.
    KVAPI_RESULT running = KVAPI_OK;
    for (int i = 0; i < count; i++) {
        const IoConfigRecord& rec = records[i];
        if (rec.m_Group == IOCONFIG_IOSTD) {
            // Nothing is sent for the IO standard; the request is only checked against the port's
            // capabilities. A sub-value other than ASI or DEMOD is passed over without an error.
            const char* cap = rec.m_SubValue == IOCONFIG_ASI     ? "CAP_ASI"
                              : rec.m_SubValue == IOCONFIG_DEMOD ? "CAP_DEMOD"
                                                                 : nullptr;
            if (cap == nullptr)
                continue;
            int64_t value = 0;
            if (const KVAPI_RESULT r = CapabilityOf(cap, rec.m_Port - 1, &value); r != KVAPI_OK)
                return r;
            if (value == 0)
                return KVAPI_E_NOT_SUPPORTED;
            continue;
        }
        if (rec.m_Group != IOCONFIG_IODIR)
            return KVAPI_E_NOT_SUPPORTED;
        int code;
        // The reverse of the code table in GetIoConfig, driven by the sub-value alone; m_Value is
        // not consulted.
        switch (rec.m_SubValue) {
        case IOCONFIG_DISABLED: code = 0; break;
        case IOCONFIG_INPUT: code = 1; break;
        case IOCONFIG_OUTPUT: code = 2; break;
        case IOCONFIG_DBLBUF: code = 3; break;
        case IOCONFIG_LOOPTHR: code = 7; break;
        default: return KVAPI_E_DEV_DRIVER;
        }
        KVAPI_RESULT result = KVAPI_OK;
        int current = 0, extra = -1;
        if (m_DeviceRpc->GetIoConfig(m_DeviceId, rec.m_Port, result, current, extra) != 0)
            return KVAPI_E_COMMUNICATION;
        running = MapResult(uint32_t(result));
        if (running > 4095)
            return running;
        // The current code is read first so that a port already in the wanted state gets no write.
        // Only the code is compared.
        if (current == code)
            continue;
        if (m_DeviceRpc->SetIoConfig(m_DeviceId, rec.m_Port, code, int(rec.m_ParXtra0), result) != 0)
            return KVAPI_E_COMMUNICATION;
        running = MapResult(uint32_t(result));
        if (running > 4095)
            return running;
    }
    return running;
}

} // namespace Kvapi
