/*
 * Carries out the device operations that are built from smaller calls on the HAL itself. LED,
 * RF-chip, GPS-time and loop-back routines name a register block and an offset, and the Block
 * functions near the end turn the block into the matching register call. ProbeCapabilities asks
 * the driver what a port can do and stores the answers in members; the loop-back word mode it
 * stores decides later how TxLoopbackRead reads. The reference clock count is computed from the
 * time of day, and network adapter states live in one atomic bit mask.
 */
#include "Device/Hal/KvHal.h"

#include "Proxy/Core/IoConfigConvert.h"
#include "VidStd/VidStdDriverCodes.h"
#include "Xp/Wire/DriverStatus.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int64_t kRefClkHz = 54000000;

// Property key of a port's own properties.
KvHalPropKey PortKey(int port)
{
    return KvHalPropKey{port, -1, -1, 0, 0, -1};
}

constexpr int kPropBool = 0;
constexpr int kPropInt = 1;

} // namespace

// Rounds down to whole 54 MHz ticks, also below zero. Half a second gives 27000000; -1/108000000 s
// gives a product of -1/2, which truncates to 0 and is then lowered to -1. An exact -1 s stays at
// -54000000, since the product is not below its quotient. Nothing is written to ticks on failure.
KVAPI_RESULT RefClkTicksFromSeconds(const KvFraction& seconds, int64_t* ticks)
{
    const KvFraction product = seconds * KvFraction(kRefClkHz, 1);
    if (product.m_den == 0)
        return KVAPI_E_INTERNAL;
    int64_t q = product.m_num / product.m_den;
    // Division truncates towards zero; below zero that is one above the floor.
    if (product < KvFraction(q))
        --q;
    *ticks = q;
    return KVAPI_OK;
}

KvHal::KvHal()
    : KvHal(nullptr)
{
}

// Ownership of a given client passes to the member; a null one, as the default constructor hands
// in, is replaced by a new client.
KvHal::KvHal(std::unique_ptr<IDemodSvcClient> demodSvc)
    : m_DemodSvc(demodSvc ? std::move(demodSvc) : NewDemodSvcClient())
{
}

KvHal::~KvHal() = default;

// Turns the failure of a claim into KVAPI_E_IN_USE when the driver's status says so, accepting the
// status with either sign. A release keeps its own result, and so does a call that succeeded,
// whatever the status holds.
KVAPI_RESULT KvHal::ClaimResult(KVAPI_RESULT r, int32_t status, bool release)
{
    // A lost connection says nothing about other holders.
    if (KvapiFailed(r) && r != KVAPI_E_COMMUNICATION && !release &&
        (status == KvWire::DRV_E_IN_USE || status == -KvWire::DRV_E_IN_USE))
        return KVAPI_E_IN_USE;
    return r;
}

// A negative port leaves the members as they are and succeeds. The four CAP_ properties are
// required: the first failure ends the probe, with the flags read before it already stored.
KVAPI_RESULT KvHal::ProbeCapabilities(int port)
{
    if (port < 0)
        return KVAPI_OK;
    const KvHalPropKey key = PortKey(port);
    const struct
    {
        const char* m_Name;
        bool* m_Flag;
    } caps[] = {
        {"CAP_DVBRAW10B", &m_DvbRaw10b},
        {"CAP_TIMESTAMP64", &m_Timestamp64},
        {"CAP_SDITIME", &m_SdiTime},
        {"CAP_TXONTIME", &m_TxOnTime},
    };
    for (const auto& cap : caps) {
        int64_t value = 0;
        if (const KVAPI_RESULT r = GetPropertyValue(cap.m_Name, key, kPropBool, &value);
            KvapiFailed(r))
            return r;
        *cap.m_Flag = value != 0;
    }

    // Loop-back word modes are kept only on an exact success; anything else means absent.
    const struct
    {
        const char* m_Name;
        int32_t* m_Mode;
    } modes[] = {
        {"TESTING_LOOP_BACK_32B_TX", &m_TxLoopbackWordMode},
        {"TESTING_LOOP_BACK_32B_RX", &m_RxLoopbackWordMode},
    };
    // The mode is set to -1 before the query, so a failed query cannot leave a value from an
    // earlier probe. TxLoopbackRead answers KVAPI_E_NOT_SUPPORTED for -1.
    for (const auto& mode : modes) {
        *mode.m_Mode = -1;
        int64_t value = 0;
        if (GetPropertyValue(mode.m_Name, key, kPropInt, &value) == KVAPI_OK)
            *mode.m_Mode = static_cast<int32_t>(value);
    }

    // Here a missing property simply means no support, unlike the CAP_ properties above, where a
    // failure ends the probe. Other failures are passed on.
    int64_t value = 0;
    const KVAPI_RESULT r = GetPropertyValue("HARDWARE_SUPPORTS_TXNULL", key, kPropBool, &value);
    if (r == KVAPI_E_NOT_FOUND) {
        m_TxNull = false;
        return KVAPI_OK;
    }
    m_TxNull = value != 0;
    return r;
}

int KvHal::VidStdFromDriver(int driverCode)
{
    return VidStdFromDriverCode(driverCode);
}

int KvHal::VidStdToDriver(int libraryCode)
{
    return VidStdToDriverCode(libraryCode);
}

KVAPI_RESULT KvHal::IoConfigToItem(const IoConfigRecord& record, IoConfigItem* item)
{
    // The namespace qualifier is needed: the bare name would find this member function first and
    // call it again without end.
    return Kvapi::IoConfigToItem(record, item);
}

KVAPI_RESULT KvHal::IoConfigFromItem(int portIndex, const char* group, const char* value,
                                     const char* subValue, const int64_t extra[2],
                                     IoConfigRecord* record)
{
    return Kvapi::IoConfigFromItem(portIndex, group, value, subValue, extra, record);
}

// Keeps the low 32 bits of the 64-bit count, so the value wraps about every 79.5 seconds (2^32 /
// 54000000).
KVAPI_RESULT KvHal::GetRefClkCnt(uint32_t* count)
{
    uint64_t ticks = 0;
    if (const KVAPI_RESULT r = GetRefClkCnt64(&ticks); KvapiFailed(r))
        return r;
    *count = static_cast<uint32_t>(ticks);
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::GetRefClkCnt64(uint64_t* count)
{
    KvFraction now;
    if (const KVAPI_RESULT r = now.FromTimeOfDay(); KvapiFailed(r))
        return r;
    int64_t ticks = 0;
    if (const KVAPI_RESULT r = RefClkTicksFromSeconds(now, &ticks); KvapiFailed(r))
        return r;
    *count = static_cast<uint64_t>(ticks);
    return KVAPI_OK;
}

// The LED of a state word: a control bit C that takes the LED from the hardware, then the
// two colour bits A and B. State 5 gives the LED back and keeps the colours.
KVAPI_RESULT KvHal::StateLed(RegBlock block, int offset, int firstBit, int state)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(block, offset, &word); KvapiFailed(r))
        return r;
    // With firstBit 19 the masks are C = 0x80000, A = 0x100000 and B = 0x200000. The rest of the
    // word is written back as it was read.
    const uint32_t c = 1u << firstBit;
    const uint32_t a = c << 1;
    const uint32_t b = c << 2;
    if (state == 5) {
        word &= ~c;
    } else {
        // State 1 lights A, 2 lights B, 3 lights both; other values, such as 0, hold the LED dark
        // under software control.
        word |= c;
        word = (state == 1 || state == 3) ? (word | a) : (word & ~a);
        word = (state == 2 || state == 3) ? (word | b) : (word & ~b);
    }
    const KVAPI_RESULT r = BlockWrite(block, offset, word);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT KvHal::LedControl(int state)
{
    return StateLed(RegBlock::General, 0, 24, state);
}

KVAPI_RESULT KvHal::RxLedControl(int state)
{
    return StateLed(RegBlock::Rx, 4, 19, state);
}

KVAPI_RESULT KvHal::SetTxLed(int state)
{
    return StateLed(RegBlock::Tx, 4, 19, state);
}

// One read, 50 more at once, then 50 more a millisecond apart: a chip that answers at
// once costs no sleep, a slow one at most 50 ms.
KVAPI_RESULT KvHal::WaitRfReady(int offset, uint32_t readyBit)
{
    constexpr int kReads = 101;
    constexpr int kReadsWithoutPause = 51;
    // Passes 0 to 50 run back to back, and 51 to 100 sleep before they read, so no sleep follows
    // the last read. A failed read ends the wait at once.
    for (int i = 0; i < kReads; ++i) {
        if (i >= kReadsWithoutPause)
            XpSleep(1);
        uint32_t word = 0;
        if (const KVAPI_RESULT r = BlockRead(RegBlock::Rf, offset, &word); KvapiFailed(r))
            return r;
        if (word & readyBit)
            return KVAPI_OK;
    }
    return KVAPI_E_TIMEOUT;
}

namespace {

// One word serves both directions: commands are written here, and the ready bit and the byte read
// back appear in it. Bursts have a command word, data word and ready bit of their own.
constexpr int kRfChipCmd = 52;
constexpr uint32_t kRfChipReady = 1u << 18;
constexpr int kRfBurstCmd = 80;
constexpr int kRfBurstData = 84;
constexpr uint32_t kRfBurstReady = 1u << 0;

} // namespace

KVAPI_RESULT KvHal::RfChipWaitReady()
{
    return WaitRfReady(kRfChipCmd, kRfChipReady);
}

KVAPI_RESULT KvHal::RfChipRead(int reg, uint8_t* value)
{
    // Waiting first keeps the new command from overwriting one still in progress.
    if (const KVAPI_RESULT r = RfChipWaitReady(); KvapiFailed(r))
        return r;
    // Register 0x12 gives 0x19200. Bit 15 is what sets a read apart from the write command in
    // RfChipWrite.
    const uint32_t cmd = 0x18000u | (uint32_t(reg) & 0x7F) << 8;
    if (const KVAPI_RESULT r = BlockWrite(RegBlock::Rf, kRfChipCmd, cmd); KvapiFailed(r))
        return r;
    // The low byte is taken as the answer only after the chip reports ready again.
    if (const KVAPI_RESULT r = RfChipWaitReady(); KvapiFailed(r))
        return r;
    uint32_t byte = 0;
    if (const KVAPI_RESULT r = BlockReadField(RegBlock::Rf, kRfChipCmd, 0xFF, 0, &byte);
        KvapiFailed(r))
        return r;
    *value = static_cast<uint8_t>(byte);
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::RfChipWrite(int reg, uint8_t value)
{
    if (const KVAPI_RESULT r = RfChipWaitReady(); KvapiFailed(r))
        return r;
    // Register 5 with value 0xA0 gives 0x105A0. The function returns without waiting for
    // completion; the wait at the start of the next read or write covers that.
    const uint32_t cmd = 0x10000u | (uint32_t(reg) & 0x7F) << 8 | value;
    const KVAPI_RESULT r = BlockWrite(RegBlock::Rf, kRfChipCmd, cmd);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT KvHal::RfChipReset()
{
    // No wait comes before the reset, so it can be issued even while the chip does not report
    // ready.
    if (const KVAPI_RESULT r = BlockWrite(RegBlock::Rf, kRfChipCmd, 0x20000); KvapiFailed(r))
        return r;
    return RfChipWaitReady();
}

KVAPI_RESULT KvHal::RfChipWriteBurst(int address, int count, const uint8_t* bytes)
{
    if (count < 1 || count > 4 || address > 83 || bytes == nullptr)
        return KVAPI_E_INVALID_PARS;
    if (const KVAPI_RESULT r = WaitRfReady(kRfBurstCmd, kRfBurstReady); KvapiFailed(r))
        return r;
    // The first byte goes into the lowest bits: 0x11, 0x22, 0x33 become 0x00332211.
    uint32_t data = 0;
    for (int i = 0; i < count; ++i)
        data |= uint32_t(bytes[i]) << (8 * i);
    // The data word must be in place before the command that refers to it is written.
    if (const KVAPI_RESULT r = BlockWrite(RegBlock::Rf, kRfBurstData, data); KvapiFailed(r))
        return r;
    // The command carries the count less one and the last address of the burst, not the first:
    // address 10 with 3 bytes gives 0xC000A.
    const uint32_t cmd = (uint32_t(count - 1) & 3) << 2 | 2 |
                         (uint32_t(address + count - 1) & 0xFFFF) << 16;
    const KVAPI_RESULT r = BlockWrite(RegBlock::Rf, kRfBurstCmd, cmd);
    return KvapiFailed(r) ? r : KVAPI_OK;
}

// The high word may roll over between the two reads of the 64-bit time; a value read
// between two equal high words is consistent.
KVAPI_RESULT KvHal::GetGpsTime(uint32_t* low, uint32_t* high)
{
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    constexpr int kAttempts = 4;
    uint32_t lo = 0;
    uint32_t hi2 = 0;
    // If the low word wraps after the first read, the high words might be 5 and then 6; the pair
    // is rejected and the next attempt normally sees 6 twice.
    for (int i = 0; i < kAttempts; ++i) {
        uint32_t hi1 = 0;
        if (const KVAPI_RESULT r = BlockRead(RegBlock::Gps, 12, &hi1); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = BlockRead(RegBlock::Gps, 8, &lo); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = BlockRead(RegBlock::Gps, 12, &hi2); KvapiFailed(r))
            return r;
        if (hi1 == hi2) {
            *low = lo;
            *high = hi2;
            return KVAPI_OK;
        }
    }
    *low = lo;
    *high = hi2;
    // After four mismatches the last pair has still been handed out, so callers must go by the
    // result, not by the values.
    return KVAPI_E_DEVICE;
}

KVAPI_RESULT KvHal::TxLoopbackRead(uint8_t* buffer, int length)
{
    uint32_t on = 0;
    if (const KVAPI_RESULT r = BlockReadField(RegBlock::Tx, 28, 1u << 8, 8, &on); KvapiFailed(r))
        return r;
    if (on == 0)
        return KVAPI_E_NO_LOOPBACK;
    if (m_TxLoopbackWordMode == -1)
        return KVAPI_E_NOT_SUPPORTED;
    // Mode 1 takes four bytes from each register read; other modes take one. For 8 bytes that is
    // two reads or eight.
    const bool words = m_TxLoopbackWordMode == 1;
    // Whole words only: a remainder would be stored past the caller's buffer.
    if (length < 0 || (words && length % 4 != 0))
        return KVAPI_E_INVALID_SIZE;
    const int step = words ? 4 : 1;
    // The offset stays at 32 on every pass. If a read fails, the bytes already stored remain in
    // the buffer; a length of 0 succeeds without reading data.
    for (int i = 0; i < length; i += step) {
        uint32_t value = 0;
        if (const KVAPI_RESULT r = BlockRead(RegBlock::Tx, 32, &value); KvapiFailed(r))
            return r;
        if (words) {
            // Bytes are stored lowest first: 0x44332211 becomes 11 22 33 44.
            for (int k = 0; k < 4; ++k)
                buffer[i + k] = static_cast<uint8_t>(value >> (8 * k));
        } else {
            buffer[i] = static_cast<uint8_t>(value);
        }
    }
    return KVAPI_OK;
}

// A new RegBlock value needs a case in all four of these switches; a value without one ends in
// KVAPI_E_INTERNAL.
KVAPI_RESULT KvHal::BlockRead(RegBlock block, int offset, uint32_t* value)
{
    switch (block) {
    case RegBlock::General: return ReadRegister(offset, value);
    case RegBlock::Gps: return ReadGpsRegister(offset, value);
    case RegBlock::Mod: return ReadModRegister(offset, value);
    case RegBlock::Rf: return ReadRfRegister(offset, value);
    case RegBlock::Rx: return ReadRxRegister(offset, value);
    case RegBlock::Tx: return ReadTxRegister(offset, value);
    }
    return KVAPI_E_INTERNAL;
}

// The mask is given in register position along with its shift, as TxLoopbackRead does for bit 8
// with 1u << 8 and 8.
KVAPI_RESULT KvHal::BlockReadField(RegBlock block, int offset, uint32_t mask, int shift,
                                   uint32_t* value)
{
    switch (block) {
    case RegBlock::General: return ReadRegisterField(offset, mask, shift, value);
    case RegBlock::Gps: return ReadGpsRegisterField(offset, mask, shift, value);
    case RegBlock::Mod: return ReadModRegisterField(offset, mask, shift, value);
    case RegBlock::Rf: return ReadRfRegisterField(offset, mask, shift, value);
    case RegBlock::Rx: return ReadRxRegisterField(offset, mask, shift, value);
    case RegBlock::Tx: return ReadTxRegisterField(offset, mask, shift, value);
    }
    return KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvHal::BlockWrite(RegBlock block, int offset, uint32_t value)
{
    switch (block) {
    case RegBlock::General: return WriteRegister(offset, value);
    case RegBlock::Gps: return WriteGpsRegister(offset, value);
    case RegBlock::Mod: return WriteModRegister(offset, value);
    case RegBlock::Rf: return WriteRfRegister(offset, value);
    case RegBlock::Rx: return WriteRxRegister(offset, value);
    case RegBlock::Tx: return WriteTxRegister(offset, value);
    }
    return KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvHal::BlockWriteField(RegBlock block, int offset, uint32_t mask, int shift,
                                    uint32_t value)
{
    switch (block) {
    case RegBlock::General: return WriteRegisterMasked(offset, mask, shift, value);
    case RegBlock::Gps: return WriteGpsRegisterMasked(offset, mask, shift, value);
    case RegBlock::Mod: return WriteModRegisterMasked(offset, mask, shift, value);
    case RegBlock::Rf: return WriteRfRegisterMasked(offset, mask, shift, value);
    case RegBlock::Rx: return WriteRxRegisterMasked(offset, mask, shift, value);
    case RegBlock::Tx: return WriteTxRegisterMasked(offset, mask, shift, value);
    }
    return KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvHal::GetNwMacAddress(int port, uint8_t* mac)
{
    return GetMacAddress(port, mac);
}

namespace {
// One port for each bit of the 64-bit mask. The range checks come before the shifts because
// shifting by 64 or more, or by a negative count, is undefined.
constexpr int kHalNwAdapterPorts = 64;
} // namespace

KVAPI_RESULT KvHal::GetNwAdapterState(int port, bool* up)
{
    if (up == nullptr || port < 0 || port >= kHalNwAdapterPorts)
        return KVAPI_E_INVALID_ARG;
    *up = (m_NwAdaptersDown.load() & (uint64_t(1) << port)) == 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetNwAdapterState(int port, bool up)
{
    if (port < 0 || port >= kHalNwAdapterPorts)
        return KVAPI_E_INVALID_ARG;
    // A set bit means down: taking port 3 down sets 0x8, bringing it up clears it. The atomic
    // operations let concurrent calls for different ports change the mask without losing each
    // other's bits.
    const uint64_t bit = uint64_t(1) << port;
    if (up)
        m_NwAdaptersDown.fetch_and(~bit);
    else
        m_NwAdaptersDown.fetch_or(bit);
    return KVAPI_OK;
}

} // namespace Kvapi
