// KvDeviceInt's register-mapped CFI flash: the bus bridge as the CFI driver's callbacks,
// its lock register, and reading and programming the flash with progress messages.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Device/Firmware/CfiProtocol.h"
#include "Device/Core/DeviceAccessScope.h"
#include "Device/Firmware/FlashProgrammer.h"
#include "KvDeviceInt.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

constexpr int IdleWaitMs = 50, DataWaitMs = 40;
// Bits of the register at the bridge base itself; the address, data, burst length and lock
// registers sit at offsets 4, 8, 12 and 16 from it.
constexpr uint32_t Busy = 1, DataReady = 2;

// Travels through CfiProtocol as the untyped ctx of both callbacks. The methods below keep it on
// their stack, so it has to outlive the protocol object that was given its address.
struct BridgeBus
{
    uint16_t base;
    int width;
    KvDeviceInt* dev;
};

KVAPI_RESULT CheckBusArgs(const void* buffer, uint32_t bytes, void* ctx, uint32_t& words)
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (ctx == nullptr)
        return KVAPI_E_INVALID_ARG;
    const int w = static_cast<BridgeBus*>(ctx)->width;
    if (bytes == 0 || (w != 1 && w != 2 && w != 4))
        return KVAPI_E_INVALID_SIZE;
    // Rounds up, so an incomplete last word still counts: 5 bytes at width 2 give (5 + 1) / 2 = 3
    // words. The callbacks then trim the copy of that last word.
    words = (bytes + uint32_t(w) - 1) / uint32_t(w);
    return KVAPI_OK;
}

// wordAddr counts bus words while bytes counts bytes, which is why direct callers pass a byte
// address divided by 2 for the 16-bit bus. The transfer is split into bursts, because the burst
// length is given to the bridge as a power of two.
KVAPI_RESULT BridgeRead(uint32_t wordAddr, uint8_t* buf, uint32_t bytes, void* ctx)
{
    uint32_t words = 0;
    if (auto r = CheckBusArgs(buf, bytes, ctx, words); r != KVAPI_OK)
        return r;
    const BridgeBus& bus = *static_cast<BridgeBus*>(ctx);
    KvDeviceInt& dev = *bus.dev;
    const uint32_t b = bus.base;
    if (auto r = dev.CheckFlashAccess(-1); r != KVAPI_OK)
        return r;
    if (auto r = dev.WaitRegisterValue(b, IdleWaitMs, Busy, 0); r != KVAPI_OK)
        return r;
    uint32_t done = 0;
    while (done < words) {
        uint32_t exp = 0;
        // Finds the largest power of two that fits in what is left. With 13 words to go, exp stops
        // at 3 and the burst is 8; the next rounds take 4 and then 1.
        while ((2u << exp) <= words - done)
            exp++;
        const uint32_t burst = 1u << exp;
        for (auto step : {0, 1}) {
            KVAPI_RESULT r = step == 0 ? dev.WriteRegister(b + 4, wordAddr + done, -1)
                                       : dev.WriteRegister(b + 12, exp, -1);
            if (r == KVAPI_OK)
                r = dev.WaitRegisterValue(b, IdleWaitMs, Busy, 0);
            if (r != KVAPI_OK)
                return r;
        }
        if (auto r = dev.WriteRegisterField(b, 1, 0x8, 3, -1); r != KVAPI_OK)
            return r;
        for (uint32_t i = 0; i < burst; i++) {
            if (auto r = dev.WaitRegisterValue(b, DataWaitMs, DataReady, DataReady); r != KVAPI_OK)
                return r;
            uint32_t v = 0;
            if (auto r = dev.ReadRegister(b + 8, v, -1); r != KVAPI_OK)
                return r;
            const uint32_t at = (done + i) * uint32_t(bus.width);
            // The last word may be wider than the room left in the caller's buffer. For 5 bytes at
            // width 2 it starts at offset 4 and only 1 byte is copied.
            std::memcpy(buf + at, &v, std::min<size_t>(size_t(bus.width), bytes - at));
        }
        done += burst;
    }
    return KVAPI_OK;
}

// Sets the word address once and then feeds data words one after another, relying on the bridge to
// move on to the next address by itself.
KVAPI_RESULT BridgeWrite(uint32_t wordAddr, const uint8_t* data, uint32_t bytes, void* ctx)
{
    uint32_t words = 0;
    if (auto r = CheckBusArgs(data, bytes, ctx, words); r != KVAPI_OK)
        return r;
    const BridgeBus& bus = *static_cast<BridgeBus*>(ctx);
    KvDeviceInt& dev = *bus.dev;
    const uint32_t b = bus.base;
    if (auto r = dev.CheckFlashAccess(-1); r != KVAPI_OK)
        return r;
    if (auto r = dev.WaitRegisterValue(b, IdleWaitMs, Busy, 0); r != KVAPI_OK)
        return r;
    if (auto r = dev.WriteRegister(b + 4, wordAddr, -1); r != KVAPI_OK)
        return r;
    if (auto r = dev.WaitRegisterValue(b, IdleWaitMs, Busy, 0); r != KVAPI_OK)
        return r;
    for (uint32_t i = 0; i < words; i++) {
        uint32_t v = 0;
        const uint32_t at = i * uint32_t(bus.width);
        std::memcpy(&v, data + at, std::min<size_t>(size_t(bus.width), bytes - at));
        if (auto r = dev.WriteRegister(b + 8, v, -1); r != KVAPI_OK)
            return r;
        if (auto r = dev.WaitRegisterValue(b, IdleWaitMs, Busy, 0); r != KVAPI_OK)
            return r;
    }
    return KVAPI_OK;
}

/// Identifies the chip behind the bridge once and reads its geometry.
KVAPI_RESULT BridgeInfo(BridgeBus& bus, CfiInfo& info)
{
    CfiProtocol cfi(2, BridgeRead, BridgeWrite, &bus);
    KVAPI_RESULT r = cfi.Identify();
    if (r == KVAPI_OK)
        r = cfi.GetInfo(&info);
    if (r == KVAPI_OK && info.maxBlockSize == 0)
        r = KVAPI_E_INTERNAL;
    return r;
}

void ErrorMessage(const FlashCallbacks& cb, KVAPI_RESULT r)
{
    cb.Message(L"An error occurred: %s", KvapiResultName(r));
}

} // namespace

// Polls without sleeping until the masked bits equal expected, which must therefore lie inside
// mask. The register is read at least once, even with a timeout of zero, and a read error ends the
// wait at once.
KVAPI_RESULT KvDeviceInt::WaitRegisterValue(uint32_t address, int timeoutMs, uint32_t mask,
                                            uint32_t expected)
{
    const uint32_t start = XpGetTickCount();
    for (;;) {
        // The time is taken before the read, so a register that becomes ready at the last moment
        // still counts even if the thread was held up in between.
        const uint32_t now = XpGetTickCount();
        uint32_t v = 0;
        if (auto r = ReadRegister(address, v, -1); r != KVAPI_OK)
            return r;
        if ((v & mask) == expected)
            return KVAPI_OK;
        // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 it
        // gives 32 ms. A negative timeout counts as zero.
        if (now - start > uint32_t(std::max(timeoutMs, 0)))
            return KVAPI_E_TIMEOUT;
    }
}

KVAPI_RESULT KvDeviceInt::LockCfiRegisters(uint32_t base)
{
    return WriteRegister(base + 16, 1, -1);
}

// Writes the unlock values in their given order to the register LockCfiRegisters uses, then reads
// it back, as successful writes alone do not prove that the bridge opened.
KVAPI_RESULT KvDeviceInt::UnlockCfiRegisters(uint32_t base)
{
    for (uint32_t value : RegFlashController::UnlockSequence)
        if (auto r = WriteRegister(base + 16, value, -1); r != KVAPI_OK)
            return r;
    XpSleep(1);
    uint32_t v = 0;
    if (auto r = ReadRegister(base + 16, v, -1); r != KVAPI_OK)
        return r;
    return (v & 0x10) ? KVAPI_E_LOCKED : KVAPI_OK;
}

namespace {

/// The common start: the code 4096, the progress start, the bridge base.
KVAPI_RESULT CfiStart(KvDeviceInt& dev, const FlashCallbacks* cb, int start, uint16_t& base,
                      bool statusRead)
{
    int primary = 0, secondary = 0;
    if (auto r = dev.GetProgrammingItf(-1, primary, secondary); r != KVAPI_OK)
        return r;
    if (primary != KV_PROGITF_CFI && secondary != KV_PROGITF_CFI)
        return KVAPI_E_NOT_SUPPORTED;
    // cb is null for the status and geometry queries, which report no progress. Otherwise the
    // start value is reported before the attachment and the property are checked.
    if (cb)
        cb->Progress(start);
    if (!dev.IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (auto r = dev.GetProperty("REGISTERS_CFI", -1, &base, -1, -1, 0, 0, -1); r != KVAPI_OK)
        return statusRead ? r : KVAPI_E_INTERNAL;
    return KVAPI_OK;
}

/// The start of programming and reading: the common start, the buffer, the access probe
/// and unlocking the bridge.
KVAPI_RESULT CfiOpen(KvDeviceInt& dev, const FlashCallbacks& cb, int start, bool buffer,
                     uint16_t& base)
{
    if (auto r = CfiStart(dev, &cb, start, base, false); r != KVAPI_OK)
        return r;
    // buffer says whether the caller's pointer is usable, which includes a null pointer with
    // length zero. Testing it before the unlock means a refused call leaves the bridge lock as it
    // was.
    if (!buffer)
        return KVAPI_E_INVALID_BUF;
    if (auto r = dev.CheckFlashAccess(-1); r != KVAPI_OK)
        return r;
    // After success the bridge is open, and the caller has to close it with LockCfiRegisters on
    // every path.
    return dev.UnlockCfiRegisters(base);
}

} // namespace

KVAPI_RESULT KvDeviceInt::ReadCfiStatus(uint32_t& value)
{
    uint16_t base = 0;
    if (auto r = CfiStart(*this, nullptr, 0, base, true); r != KVAPI_OK)
        return r;
    if (auto r = UnlockCfiRegisters(base); r != KVAPI_OK)
        return r;
    value = 0;
    KVAPI_RESULT r = WriteRegisterField(base, 3, 0x1C, 2, -1);
    if (r == KVAPI_OK) {
        uint32_t v = 0;
        r = ReadRegister(base + 8, v, -1);
        value = v & 0xFFFF;
    }
    // Locks again even if the read failed, and a failure to lock takes precedence over the read's
    // result.
    if (auto l = LockCfiRegisters(base); l != KVAPI_OK)
        return l;
    return r;
}

KVAPI_RESULT KvDeviceInt::GetCfiFlashInfo(uint32_t& size, uint32_t& maxBlock, uint32_t& minBlock)
{
    uint16_t base = 0;
    if (auto r = CfiStart(*this, nullptr, 0, base, false); r != KVAPI_OK)
        return r;
    if (auto r = UnlockCfiRegisters(base); r != KVAPI_OK)
        return r;
    BridgeBus bus{base, 2, this};
    CfiInfo info;
    KVAPI_RESULT r = BridgeInfo(bus, info);
    if (r == KVAPI_OK)
        size = info.deviceSize, maxBlock = info.maxBlockSize, minBlock = info.minBlockSize;
    LockCfiRegisters(base);
    return r;
}

KVAPI_RESULT KvDeviceInt::GetCfiFlashInfo(uint32_t& size, uint32_t& maxBlock)
{
    uint32_t minBlock = 0;
    return GetCfiFlashInfo(size, maxBlock, minBlock);
}

// Works in chunks of the largest block size, counted from address: erase, write, then optionally
// read back and compare. An error stops at the current chunk, so earlier chunks are already
// reprogrammed by then.
KVAPI_RESULT KvDeviceInt::ProgramCfiFlash(const uint8_t* data, uint32_t address, uint32_t length,
                                          void* ctx, KvFlashMessageFn message,
                                          KvFlashProgressFn progress, bool verify, int start,
                                          int end)
{
    const FlashCallbacks cb{ctx, message, progress, 128};
    uint16_t base = 0;
    if (auto r = CfiOpen(*this, cb, start, data != nullptr || length == 0, base); r != KVAPI_OK)
        return r;
    BridgeBus bus{base, 2, this};
    CfiProtocol cfi(2, BridgeRead, BridgeWrite, &bus);
    CfiInfo info;
    KVAPI_RESULT r = cfi.Identify();
    if (r == KVAPI_OK)
        r = cfi.GetInfo(&info);
    std::vector<uint8_t> check, sector;
    const uint32_t S = info.maxBlockSize;
    if (r == KVAPI_OK && S == 0)
        r = KVAPI_E_INTERNAL;
    if (r == KVAPI_OK) {
        try {
            // One spare byte leaves room for the padding of an odd chunk. Allocating before the
            // first erase means that running out of memory leaves the flash contents alone.
            sector.resize(S + 1);
            if (verify)
                check.resize(S + 1);
        } catch (const std::bad_alloc&) {
            r = KVAPI_E_OUT_OF_MEM;
        }
    }
    if (r == KVAPI_OK) {
        // Rounds up: 150000 bytes in blocks of 65536 make 3 chunks. The minimum of 1 keeps the
        // division below defined for length zero, where the loop is skipped and the call goes
        // straight to its closing messages.
        const uint32_t N = std::max(1u, (length + S - 1) / S);
        const double step = double(end - start) / N;
        double value = start;
        cb.Message(L"Reprogramming sectors 1 - %u of %u", N, info.deviceSize / S);
        uint32_t left = length, at = address, k = 1;
        const uint8_t* src = data;
        for (; left > 0 && r == KVAPI_OK; k++) {
            cb.Message(L"Erasing sector %u of %u", k, N);
            const uint32_t n = std::min(left, S);
            if ((r = cfi.Erase(at, n)) != KVAPI_OK)
                break;
            // An odd length ends with one erased byte, never a byte past the caller's data.
            const uint32_t even = (n + 1) & ~1u;
            std::memcpy(sector.data(), src, n);
            // With n = 5, even is 6 and this byte is the one written as padding. With an even n it
            // lies past the range and is not written.
            sector[n] = 0xFF;
            cb.Message(L"Writing sector %u of %u (0x%08X - 0x%08X)", k, N, at, at + even);
            if ((r = cfi.Program(at, sector.data(), even)) != KVAPI_OK)
                break;
            if (!check.empty() && message) {
                cb.Message(L"Verifying sector %u", k);
                if (BridgeRead(at / 2, check.data(), even, &bus) != KVAPI_OK) {
                    cb.Message(L"Verify read failed. Programming continues.");
                } else if (ReportDifferences(cb, at, check.data(), sector.data(), even)) {
                    r = KVAPI_E_EEPROM_READ;
                    break;
                }
            }
            value += step;
            at += even;
            src += n;
            left -= n;
            cb.Progress(int(value));
        }
        if (r == KVAPI_OK) {
            cb.Message(L"Done!");
            cb.Progress(end);
        } else {
            ErrorMessage(cb, r);
        }
    }
    // Runs after errors as well, and its own result is dropped so that the caller gets the outcome
    // of programming.
    LockCfiRegisters(base);
    return r;
}

KVAPI_RESULT KvDeviceInt::ProgramCfiFlash(const uint8_t* data, uint32_t length, void* ctx,
                                          KvFlashMessageFn message, KvFlashProgressFn progress,
                                          bool verify, int start, int end)
{
    return ProgramCfiFlash(data, 0, length, ctx, message, progress, verify, start, end);
}

KVAPI_RESULT KvDeviceInt::ReadCfiFlash(uint8_t* buffer, uint32_t address, uint32_t length,
                                       void* ctx, KvFlashMessageFn message,
                                       KvFlashProgressFn progress, int start, int end)
{
    const FlashCallbacks cb{ctx, message, progress, 128};
    uint16_t base = 0;
    if (auto r = CfiOpen(*this, cb, start, buffer != nullptr || length == 0, base); r != KVAPI_OK)
        return r;
    BridgeBus bus{base, 2, this};
    CfiInfo info;
    KVAPI_RESULT r = BridgeInfo(bus, info);
    if (r == KVAPI_OK) {
        const uint32_t S = info.maxBlockSize;
        const uint32_t N = std::max(1u, (length + S - 1) / S);
        const double step = double(end - start) / N;
        double value = start;
        cb.Message(L"Reading sectors 1 - %u of %u", N, info.deviceSize / S);
        uint32_t left = length, at = address;
        for (uint32_t k = 1; left > 0; k++) {
            const uint32_t n = std::min(left, S);
            cb.Message(L"Reading sector %u of %u (0x%08X - 0x%08X)", k, N, at, at + n);
            r = BridgeRead(at / 2, buffer, n, &bus);
            value += step;
            buffer += n;
            if (r != KVAPI_OK)
                break;
            cb.Progress(int(value));
            at += n;
            left -= n;
        }
        if (r == KVAPI_OK) {
            cb.Message(L"Done!");
            cb.Progress(end);
        } else {
            ErrorMessage(cb, r);
        }
    }
    // Unlike programming, a failure to lock replaces the read result here.
    if (auto l = LockCfiRegisters(base); l != KVAPI_OK)
        return l;
    return r;
}

KVAPI_RESULT KvDeviceInt::ReadCfiFlash(uint8_t* buffer, uint32_t length, void* ctx,
                                       KvFlashMessageFn message, KvFlashProgressFn progress,
                                       int start, int end)
{
    return ReadCfiFlash(buffer, 0, length, ctx, message, progress, start, end);
}

// Stores the record in block number index, counted in units of the smallest block size: header,
// values, a zero word and a 16-bit value, all low byte first, then 0xFF up to the end of the
// block.
KVAPI_RESULT KvDeviceInt::WriteCfiBlockRecord(int index, const KvCfiBlockRecord& record)
{
    if (index < 0)
        return KVAPI_E_INVALID_ARG;
    DeviceAccessScope access(*this);
    if (auto r = access.Open(); r != KVAPI_OK)
        return r;
    uint32_t size = 0, maxBlock = 0, minBlock = 0;
    KVAPI_RESULT r = GetCfiFlashInfo(size, maxBlock, minBlock);
    // Three values need 4 + 12 + 4 + 2 = 22 bytes. need is at least 10, so a minBlock of zero is
    // refused as well, and the 64-bit product cannot wrap before it is compared with size.
    const uint64_t need = 4 + 4 * uint64_t(record.m_Values.size()) + 4 + 2;
    if (r == KVAPI_OK && (need > minBlock || uint64_t(index) * minBlock >= size))
        r = KVAPI_E_INVALID_SIZE;
    if (r == KVAPI_OK) {
        std::vector<uint8_t> block(minBlock, 0xFF);
        size_t at = 0;
        auto put = [&](uint32_t v, size_t n) {
            for (size_t i = 0; i < n; i++)
                block[at++] = uint8_t(v >> (8 * i));
        };
        put(record.m_Header, 4);
        for (uint32_t v : record.m_Values)
            put(v, 4);
        put(0, 4);
        put(record.m_Value, 2);
        // The geometry query has closed the bridge again, so this call goes through its own unlock
        // and lock. The 32-bit product fits, since it was checked to be below size.
        r = ProgramCfiFlash(block.data(), uint32_t(index) * minBlock, minBlock, nullptr, nullptr,
                            nullptr, true, 0, 100);
    }
    return r;
}

} // namespace Kvapi
