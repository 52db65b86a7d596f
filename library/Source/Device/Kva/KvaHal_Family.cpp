// The operations of the card family interface: value maps, the receive and general
// register words, the port, port-standard, device-data, message, log and flash requests.
#include <cstring>
#include <memory>
#include <new>

#include "Device/Kva/KvaHal.h"
#include "Device/Hal/RegBlock.h"
#include "Xp/Wire/KvaRequests.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

using namespace KvWire;

namespace {

// Reduces a port mode to 1, 2 or 0 for anything else. GetPortModes and SetPortModes both use it,
// so the same rule holds in each direction.
int KeepOneTwo(int mode)
{
    return (mode == 1 || mode == 2) ? mode : 0;
}

} // namespace

// --- value maps -------------------------------------------------------------------------

int KvaHal::MapNwSpeed(int v) { return (v >= 0 && v <= 5) ? v + 1 : 0; }
// The fallback outside the accepted range differs from map to map: 2 here, 0 or -1 in others.
// Callers have to test for the value of the map they use.
int KvaHal::MapTwoState(int v) { return (v == 0 || v == 1) ? v : 2; }
// Keeps bits 1 to 3 and drops the rest, so 0x3F becomes 0x0E. The Tx maps below keep bit 5 as
// well, which gives 0x2E for the same input.
int KvaHal::MapRxFlags(int v) { return v & 0xE; }
int KvaHal::MapRxFlagsOut(int v) { return v & 0xE; }
int KvaHal::MapTxFlags(int v) { return v & 0x2E; }
int KvaHal::MapTxFlagsOut(int v) { return v & 0x2E; }
int KvaHal::MapLinkCode(int v) { return (v >= 1 && v <= 3) ? v : 0; }
// Folds four kinds into two: 1 and 3 give 1, 2 and 4 give 2, anything else 0.
int KvaHal::MapFecKind(int v) { return (v == 1 || v == 3) ? 1 : (v == 2 || v == 4) ? 2 : 0; }
// Packs bits 5 and 4 of v above bit 0 and adds 1, so that no input gives 0. For 0x31 the upper
// part is 3, making (3 << 2 | 1) + 1 = 14; for 0 the result is 1.
int KvaHal::MapFecLayout(int v) { return ((((v >> 4) & 3) << 2) | (v & 1)) + 1; }
int KvaHal::MapIdentity(int v) { return v; }
// Reverses MapNwSpeed for 1 to 6, giving 0 to 5. The fallback is 6, just past the valid indices,
// because 0 is a valid index here.
int KvaHal::MapNwSpeedIndex(int v) { return (v >= 1 && v <= 6) ? v - 1 : 6; }
int KvaHal::MapTriState(int v) { return (v == 0 || v == 1) ? v : 2; }
int KvaHal::MapRxControl(int v) { return (v == 0 || v == 1) ? v : -1; }
int KvaHal::MapVpdSection(int v) { return v & 7; }
int KvaHal::MapHdmiCode(int v) { return (v >= 0 && v <= 2) ? v : -1; }
int KvaHal::MapHdmiCode2(int v) { return (v >= 0 && v <= 2) ? v : -1; }
int KvaHal::MapNwCounter(int v) { return (v >= 1 && v <= 20) ? v : 0; }

// The codes are not consecutive: 3 stays 3, and 2 is never a result. Unknown input gives -1.
int KvaHal::MapTxControl(int v)
{
    switch (v) {
    case 1: return 0;
    case 2: return 1;
    case 3: return 3;
    }
    return -1;
}

// Checks a size code against the kind and returns it unchanged, or -1 if the pair is not allowed.
// Kind 3 has two code sets, picked by flag: code 3 passes with flag 0 but gives -1 with flag 1,
// while code 1 does the opposite.
int KvaHal::MapPacketSize(int kind, int code, int flag)
{
    if (kind == 3 && flag == 0)
        return (code == 0 || code == 2 || code == 3) ? code : -1;
    if (kind == 3 || kind == 12)
        return (code >= 0 && code <= 2) ? code : -1;
    return -1;
}

// --- register words ---------------------------------------------------------------------

namespace {

// The value is taken by reference: it is read after the call that fills it.
KVAPI_RESULT OutBool(KVAPI_RESULT r, const uint32_t& v, bool* out)
{
    // On failure *out keeps its old value, and r is handed on so that a getter can return this
    // call directly.
    if (r == KVAPI_OK)
        *out = v != 0;
    return r;
}

KVAPI_RESULT OutInt(KVAPI_RESULT r, const uint32_t& v, int* out)
{
    if (r == KVAPI_OK)
        *out = int(v);
    return r;
}

} // namespace

// Returns from the enclosing method, so it fits just where a KVAPI_RESULT is returned, and it
// belongs ahead of the register access or request that would need the pointer.
#define KVA_NEED(p)                                                                            \
    if ((p) == nullptr)                                                                        \
    return KVAPI_E_INVALID_ARG

// Writes a one-bit field. The value is passed unshifted, with mask and shift beside it: bit 3
// gives mask 0x8, shift 3 and value 0 or 1.
KVAPI_RESULT KvaHal::SetBit(Block block, int offset, int bit, bool set)
{
    return WriteField(block, offset, 1u << bit, bit, set ? 1 : 0);
}

KVAPI_RESULT KvaHal::SetFrmBufRxPolarity(int polarity)
{
    // The field is two bits wide, yet 1 is refused; 0, 2 and 3 are written as they are.
    if (polarity != 0 && polarity != 2 && polarity != 3)
        return KVAPI_E_INVALID_MODE;
    return WriteField(Block::Rx, 0, 3u << 18, 18, uint32_t(polarity));
}

KVAPI_RESULT KvaHal::SetFrmBufTxPolarity(int polarity)
{
    if (polarity != 0 && polarity != 1)
        return KVAPI_E_INVALID_MODE;
    return WriteField(Block::Rx, 0, 3u << 18, 18, uint32_t(polarity));
}

KVAPI_RESULT KvaHal::GetRxBit27(bool* set)
{
    KVA_NEED(set);
    uint32_t v = 0;
    return OutBool(ReadField(Block::Rx, 8, 1u << 27, 27, &v), v, set);
}

KVAPI_RESULT KvaHal::GetRxField25(int* value)
{
    KVA_NEED(value);
    uint32_t v = 0;
    if (const KVAPI_RESULT r = ReadField(Block::Rx, 8, 3u << 25, 25, &v); r != KVAPI_OK)
        return r;
    // The two-bit value 1 is treated as an error, so callers see 0, 2 or 3, and *value is not
    // touched in the error case.
    if (v == 1)
        return KVAPI_E_INTERNAL;
    *value = int(v);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetGenCtrlNibble(int* value)
{
    KVA_NEED(value);
    uint32_t v = 0;
    return OutInt(ReadField(Block::General, 0, 0xF, 0, &v), v, value);
}

// The field is four bits wide, so it can hold 0 to 15; value is not range checked here.
KVAPI_RESULT KvaHal::SetGenCtrlNibble(int value)
{
    return WriteField(Block::General, 0, 0xF, 0, uint32_t(value));
}

KVAPI_RESULT KvaHal::SetGenCtrlBit4(bool set)
{
    return SetBit(Block::General, 0, 4, set);
}

KVAPI_RESULT KvaHal::SetGenReg4Bit0()
{
    return WriteField(Block::General, 4, 1, 0, 1);
}

// Sets the mode in register 12 of the given block, shared by the General and Rx variants below.
// Mode 5 clears bit 0 and leaves the mode bits alone. Other modes set or clear bits 2, 1 and 3
// first and then set bit 0.
KVAPI_RESULT KvaHal::SetCtrlMode(Block block, int mode)
{
    if (mode == 5) {
        WriteField(block, 12, 1, 0, 0);
        return KVAPI_OK;
    }
    // Modes 1 and 2 have a bit each and mode 3 sets both, while mode 4 has bit 3 to itself. A mode
    // outside 1 to 5 clears all three bits, and bit 0 is still set afterwards.
    WriteField(block, 12, 1u << 2, 2, (mode == 2 || mode == 3) ? 1 : 0);
    WriteField(block, 12, 1u << 1, 1, (mode == 1 || mode == 3) ? 1 : 0);
    WriteField(block, 12, 1u << 3, 3, mode == 4 ? 1 : 0);
    // Comes last, so the mode bits are already written when bit 0 goes to 1.
    WriteField(block, 12, 1, 0, 1);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetGenCtrlMode(int mode)
{
    return SetCtrlMode(Block::General, mode);
}

KVAPI_RESULT KvaHal::SetRxCtrlMode(int mode)
{
    return SetCtrlMode(Block::Rx, mode);
}

// Writes ones to the low 16 bits, the same bits that GetGenReg8 returns.
KVAPI_RESULT KvaHal::ClearGenReg8()
{
    return WriteWord(Block::General, 8, 0xFFFF);
}

KVAPI_RESULT KvaHal::GetGenReg8(uint32_t* value)
{
    KVA_NEED(value);
    return ReadField(Block::General, 8, 0xFFFF, 0, value);
}

// Reads two neighbouring words in two accesses. If the second read fails, words[0] has already
// been filled, so the pair is valid only on KVAPI_OK.
KVAPI_RESULT KvaHal::GetGenRegs16(uint32_t words[2])
{
    KVA_NEED(words);
    if (const KVAPI_RESULT r = ReadWord(Block::General, 16, &words[0]); r != KVAPI_OK)
        return r;
    return ReadWord(Block::General, 20, &words[1]);
}

KVAPI_RESULT KvaHal::GetRxBit0(int* mode)
{
    KVA_NEED(mode);
    uint32_t v = 0;
    ReadField(Block::Rx, 0, 1, 0, &v);  // the result is not examined
    *mode = v != 0 ? 1 : 2;
    return KVAPI_OK;
}

// Mode 1 sets the bit and any other mode clears it, which matches GetRxBit0: it reports 1 for a
// set bit and 2 for a clear one.
KVAPI_RESULT KvaHal::SetRxBit0(int mode)
{
    return WriteField(Block::Rx, 0, 1, 0, mode == 1 ? 1 : 0);
}

KVAPI_RESULT KvaHal::SetRxBit1(bool set)
{
    return SetBit(Block::Rx, 0, 1, set);
}

KVAPI_RESULT KvaHal::SetRxBit2(bool set)
{
    return SetBit(Block::Rx, 0, 2, set);
}

KVAPI_RESULT KvaHal::SetRxBit3(bool set)
{
    return SetBit(Block::Rx, 0, 3, set);
}

// Takes bits 4 to 7 and shifts them down, so a register value of 0x5A gives 5.
KVAPI_RESULT KvaHal::GetRxNibble4(int* value)
{
    KVA_NEED(value);
    uint32_t v = 0;
    return OutInt(ReadField(Block::Rx, 0, 0xF0, 4, &v), v, value);
}

KVAPI_RESULT KvaHal::GetRxBit10(bool* set)
{
    KVA_NEED(set);
    uint32_t v = 0;
    return OutBool(ReadField(Block::Rx, 8, 1u << 10, 10, &v), v, set);
}

KVAPI_RESULT KvaHal::GetRxBit9(bool* set)
{
    KVA_NEED(set);
    uint32_t v = 0;
    return OutBool(ReadField(Block::Rx, 8, 1u << 9, 9, &v), v, set);
}

KVAPI_RESULT KvaHal::GetRxNcoWord(uint32_t* value)
{
    KVA_NEED(value);
    uint32_t unused = 0;
    // The value of this field is dropped, but the read acts as a gate: if it fails, the method
    // returns before touching word 124.
    if (const KVAPI_RESULT r = ReadField(Block::Rx, 8, 3u << 25, 25, &unused); r != KVAPI_OK)
        return r;
    return ReadWord(Block::Rx, 124, value);
}

KVAPI_RESULT KvaHal::GetRxField15(int* value)
{
    KVA_NEED(value);
    uint32_t v = 0;
    ReadField(Block::Rx, 0, 3u << 15, 15, &v);  // the result is not examined
    // The field has two bits but three valid values. SetRxField15 refuses 3 in the same way, so
    // both methods agree on 0 to 2.
    if (v == 3)
        return KVAPI_E_INTERNAL;
    *value = int(v);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetRxField15(int value)
{
    if (value < 0 || value > 2)
        return KVAPI_E_INTERNAL;
    return WriteField(Block::Rx, 0, 3u << 15, 15, uint32_t(value));
}

KVAPI_RESULT KvaHal::ClearRxReg4Bit0()
{
    return WriteField(Block::Rx, 4, 1, 0, 0);
}

KVAPI_RESULT KvaHal::ClearRxReg4Bit1()
{
    return WriteField(Block::Rx, 4, 2, 1, 0);
}

// Translates bits 21 to 25 of Rx word 0 into a mode value. The result is ORed into *mode, so the
// caller must set it beforehand, normally to 0; bits already there survive and mix with the new
// ones.
KVAPI_RESULT KvaHal::GetRxModeBits(int* mode)
{
    KVA_NEED(mode);
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::Rx, 0, &word); r != KVAPI_OK)
        return r;
    int base = 0;
    // The codes 4, 5 and 6 have no mode and end in KVAPI_E_INVALID_MODE before *mode is changed.
    switch ((word >> 21) & 7) {
    case 0: base = 17; break;
    case 1: base = 18; break;
    case 2: base = 19; break;
    case 3: base = 20; break;
    case 7: base = 25; break;
    default: return KVAPI_E_INVALID_MODE;
    }
    *mode |= base;
    // Bit 25 counts only while bit 24 is set. With code 2 and both bits set, the result is 19 |
    // 0x2000000; with bit 24 alone it is 19 | 0x1000000.
    if (word & (1u << 24))
        *mode |= (word & (1u << 25)) ? 0x2000000 : 0x1000000;
    return KVAPI_OK;
}

// The reverse of GetRxModeBits, done as read, change and write because word 0 also holds the other
// fields set in this file, such as bits 15 and 16. An unknown mode is refused before the register
// is read.
KVAPI_RESULT KvaHal::SetRxModeBits(int mode)
{
    uint32_t bits = 0;
    switch (mode & 0x1F) {
    case 17: bits = 0; break;
    case 18: bits = 1; break;
    case 19: bits = 2; break;
    case 20: bits = 3; break;
    case 25: bits = 7; break;
    default: return KVAPI_E_INVALID_MODE;
    }
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::Rx, 0, &word); r != KVAPI_OK)
        return r;
    // The mask covers bits 21 to 25, the three code bits and the two flags, so flags from an
    // earlier mode do not linger.
    word &= ~(0x1Fu << 21);
    word |= bits << 21;
    if (mode & (1 << 24))
        word |= 1u << 24;
    // This flag sets both register bits, since the getter looks at bit 25 only when bit 24 is set.
    // Mode 19 | 0x2000000 becomes 2 << 21 plus bits 24 and 25, and reads back the same.
    if (mode & (1 << 25))
        word |= (1u << 24) | (1u << 25);
    return WriteWord(Block::Rx, 0, word);
}

KVAPI_RESULT KvaHal::SetRxBit26(bool set)
{
    return SetBit(Block::Rx, 0, 26, set);
}

KVAPI_RESULT KvaHal::SetRxBit27(bool set)
{
    return SetBit(Block::Rx, 0, 27, set);
}

// Converts the word to Hz as word * 216000000 / 2^32. The 64-bit product cannot overflow for a
// 32-bit word. The shift rounds down: 0x20000000, an eighth of the range, gives 27000000.
KVAPI_RESULT KvaHal::GetRxNcoFreq(int64_t* hz)
{
    KVA_NEED(hz);
    uint32_t word = 0;
    if (const KVAPI_RESULT r = ReadWord(Block::Rx, 124, &word); r != KVAPI_OK)
        return r;
    *hz = int64_t((uint64_t(word) * 216000000ull) >> 32);
    return KVAPI_OK;
}

// The inverse of GetRxNcoFreq: 27000000 Hz gives 0x20000000. The word holds 0 to 215999999 Hz;
// from 216000000 on, the quotient no longer fits into 32 bits and the cast drops the upper part.
// Both directions round down, so a value read back can be 1 Hz below the one set.
KVAPI_RESULT KvaHal::SetRxNcoFreq(int64_t hz)
{
    return WriteWord(Block::Rx, 124, uint32_t((uint64_t(hz) << 32) / 216000000ull));
}

namespace {

// Picks one of two register offsets. Any selector but 0 and 1 gives -1, which the callers below
// turn into KVAPI_E_INTERNAL without a register access. In all four of them the second offset lies
// 16 bytes above the first.
int SelectorOffset(int selector, int offset0, int offset1)
{
    return selector == 0 ? offset0 : selector == 1 ? offset1 : -1;
}

} // namespace

KVAPI_RESULT KvaHal::SetRxRegA(int selector, uint32_t value)
{
    const int offset = SelectorOffset(selector, 68, 84);
    return offset < 0 ? KVAPI_E_INTERNAL : WriteWord(Block::Rx, offset, value);
}

KVAPI_RESULT KvaHal::SetRxRegB(int selector, uint32_t value)
{
    const int offset = SelectorOffset(selector, 72, 88);
    return offset < 0 ? KVAPI_E_INTERNAL : WriteWord(Block::Rx, offset, value);
}

KVAPI_RESULT KvaHal::SetRxRegC(int selector, uint32_t value)
{
    const int offset = SelectorOffset(selector, 76, 92);
    return offset < 0 ? KVAPI_E_INTERNAL : WriteWord(Block::Rx, offset, value);
}

// Packs two 16-bit halves into one word and writes it in a single access. Upper bits of both
// inputs are lost: low 0x12345 and high 2 give 0x00022345.
KVAPI_RESULT KvaHal::SetRxRegD(int selector, uint32_t low, uint32_t high)
{
    const int offset = SelectorOffset(selector, 80, 96);
    return offset < 0 ? KVAPI_E_INTERNAL
                      : WriteWord(Block::Rx, offset, (low & 0xFFFF) | (high << 16));
}

// Changes the word in two steps. If the second write fails, the low half already has its new
// value.
KVAPI_RESULT KvaHal::SetRxPairA(uint32_t low, bool bit16)
{
    if (const KVAPI_RESULT r = WriteField(Block::Rx, 100, 0xFFFF, 0, low); r != KVAPI_OK)
        return r;
    return WriteField(Block::Rx, 100, 1u << 16, 16, bit16 ? 1 : 0);
}

// Generates a setter that writes the low and the high half of one Rx word as separate fields. As
// in SetRxPairA, a failure of the second write leaves the new low half in place.
#define KVA_RX_PAIR(Name, Offset)                                                              \
    KVAPI_RESULT KvaHal::Name(uint32_t low, uint32_t high)                                     \
    {                                                                                          \
        if (const KVAPI_RESULT r = WriteField(Block::Rx, Offset, 0xFFFF, 0, low); r != KVAPI_OK) \
            return r;                                                                          \
        return WriteField(Block::Rx, Offset, 0xFFFF0000u, 16, high);                           \
    }

KVA_RX_PAIR(SetRxPairB, 104)
KVA_RX_PAIR(SetRxPairC, 108)
KVA_RX_PAIR(SetRxPairD, 112)
KVA_RX_PAIR(SetRxPairE, 116)

#undef KVA_RX_PAIR

// Waits for the done bit of the indirect register word: 1 ms apart, ten sleeps at most.
KVAPI_RESULT KvaHal::IndirectDone(uint16_t* value)
{
    for (int sleeps = 0;; ++sleeps) {
        uint32_t word = 0;
        if (const KVAPI_RESULT r = ReadWord(Block::Rx, 128, &word); r != KVAPI_OK)
            return r;
        // Bit 31 marks the access as done, and in that same word the low 16 bits carry the data,
        // so no second read is needed.
        if (word & 0x80000000u) {
            *value = uint16_t(word & 0xFFFF);
            return KVAPI_OK;
        }
        // The limit is tested after the read, so the word is looked at once more after the tenth
        // sleep: eleven reads in total before the timeout.
        if (sleeps == 10)
            return KVAPI_E_TIMEOUT;
        XpSleep(1);
    }
}

// Starts a read through word 128 and waits for it. The address takes 12 bits from bit 16 up, so
// 0x123 gives the command 0x71230000. Bit 31 is left clear, since IndirectDone waits for it to be
// set.
KVAPI_RESULT KvaHal::RxIndirectRead(int address, uint16_t* value)
{
    KVA_NEED(value);
    if (const KVAPI_RESULT r =
            WriteWord(Block::Rx, 128, 0x70000000u | ((uint32_t(address) & 0xFFF) << 16));
        r != KVAPI_OK)
        return r;
    return IndirectDone(value);
}

// Like RxIndirectRead, but with 5 in the top digit and the data in the low half: address 0x123 and
// value 0xABCD give 0x5123ABCD. Reads and writes share word 128, so one access must finish before
// the next is started.
KVAPI_RESULT KvaHal::RxIndirectWrite(int address, uint16_t value)
{
    if (const KVAPI_RESULT r = WriteWord(Block::Rx, 128,
                                         0x50000000u | ((uint32_t(address) & 0xFFF) << 16) | value);
        r != KVAPI_OK)
        return r;
    // IndirectDone stores through its pointer whenever it succeeds, so a write has to give it a
    // place too.
    uint16_t unused = 0;
    return IndirectDone(&unused);
}

KVAPI_RESULT KvaHal::WaitTxReady()
{
    return WaitBit(Block::Tx, 84, 1, true, 500);
}

// --- port group -------------------------------------------------------------------------

KVAPI_RESULT KvaHal::GetPortTiming(KvaPortTiming* timing)
{
    KVA_NEED(timing);
    KvaTiming t{};
    if (const KVAPI_RESULT r = PortRequest(KvaPortCmd::GetTiming, m_OwnPort, nullptr, 0, &t, sizeof t);
        r != KVAPI_OK)
        return r;
    // Checked before *timing is filled, so a mode above 2 leaves the caller's structure alone.
    if (t.m_mode > 2)
        return KVAPI_E_INTERNAL;
    *timing = {t.m_word0, int32_t(t.m_mode), VidStdFromDriver(int(t.m_vidStd)),
               VidStdFromDriver(int(t.m_vidStd2)), t.m_word4, t.m_word5};
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetPortTiming(const KvaPortTiming& timing)
{
    // The negative test is needed before the cast to uint32_t below, which would turn -1 into a
    // large positive mode. The range 0 to 2 is the one GetPortTiming accepts.
    if (timing.m_Mode < 0 || timing.m_Mode > 2)
        return KVAPI_E_INTERNAL;
    const KvaTiming t{timing.m_Word0, uint32_t(timing.m_Mode),
                      uint32_t(VidStdToDriver(timing.m_VidStd)),
                      uint32_t(VidStdToDriver(timing.m_VidStd2)), timing.m_Word4, timing.m_Word5};
    return RegResult(PortRequest(KvaPortCmd::SetTiming, m_OwnPort, &t, sizeof t, nullptr, 0));
}

// Each output pointer may be null, and that value is then skipped. The request is made even if all
// of them are null.
KVAPI_RESULT KvaHal::GetPortVidStd(int port, int vidStd[2], uint32_t* value1, uint32_t* value2,
                                   int* linkCode)
{
    uint32_t reply[4] = {};
    if (const KVAPI_RESULT r = PortRequest(KvaPortCmd::VidStd, port, nullptr, 0, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (vidStd != nullptr) {
        vidStd[0] = VidStdFromDriver(int(reply[0]));
        // The reply carries one standard, so the second place is set to 0 and not left undefined.
        vidStd[1] = 0;
    }
    if (value1 != nullptr)
        *value1 = reply[1];
    if (value2 != nullptr)
        *value2 = reply[2];
    if (linkCode != nullptr)
        *linkCode = MapLinkCode(int(reply[3]));
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::GetPortAvList(int port, std::vector<int>* list)
{
    KVA_NEED(list);
    // Ties the array size to the constant used in the count check below. If they drifted apart, a
    // count that passes could run past the array.
    static_assert(std::size(KvWire::KvaAvListReply{}.m_entries) == KvaAvListMax);
    auto reply = std::make_unique<KvWire::KvaAvListReply>();
    if (const KVAPI_RESULT r =
            PortRequest(KvaPortCmd::AvList, port, nullptr, 0, reply.get(), sizeof *reply);
        r != KVAPI_OK)
        return r;
    // Checked before the assign, so a bad count leaves the caller's list as it was.
    if (reply->m_count > uint32_t(KvaAvListMax))
        return KVAPI_E_DEV_DRIVER;
    list->assign(reply->m_entries, reply->m_entries + reply->m_count);
    return KVAPI_OK;
}

// Copies at most size bytes of the captured data. A smaller buffer is no error: with 300 bytes
// captured and size 100, the first 100 are copied and *length is 100, with no sign that more was
// there. Size 0 is allowed, but buffer must still not be null.
KVAPI_RESULT KvaHal::ReadAncCapture(int port, uint8_t* buffer, int size, int* length)
{
    KVA_NEED(buffer);
    KVA_NEED(length);
    if (size < 0 || size > KvaAncCaptureMax)
        return KVAPI_E_INVALID_ARG;
    auto reply = std::make_unique<KvWire::KvaAncCaptureReply>();
    if (const KVAPI_RESULT r =
            PortRequest(KvaPortCmd::AncCapture, port, nullptr, 0, reply.get(), sizeof *reply);
        r != KVAPI_OK)
        return r;
    // The driver's count is outside input: more than it could have written is a fault.
    if (reply->m_length > sizeof reply->m_bytes)
        return KVAPI_E_DEV_DRIVER;
    const int n = std::min(int(reply->m_length), size);
    std::memcpy(buffer, reply->m_bytes, size_t(n));
    *length = n;
    return KVAPI_OK;
}

// Reads the port's table and converts each entry. All lengths are checked in a pass of their own
// before the table is resized, so one bad entry leaves the caller's table untouched.
KVAPI_RESULT KvaHal::GetPortTable(int port, std::vector<KvaPortTableEntry>* table)
{
    KVA_NEED(table);
    std::unique_ptr<KvWire::KvaPortTableReply> reply(new (std::nothrow) KvWire::KvaPortTableReply{});
    if (reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r =
            PortRequest(KvaPortCmd::Table, port, nullptr, 0, reply.get(), sizeof *reply);
        r != KVAPI_OK)
        return r;
    if (reply->m_count > KvaMaxPortTable)
        return KVAPI_E_DEV_DRIVER;
    for (uint32_t i = 0; i < reply->m_count; ++i)
        if (reply->m_entries[i].m_dataLength > uint32_t(KvaPortTableEntry::MaxData))
            return KVAPI_E_DEV_DRIVER;
    table->resize(reply->m_count);
    for (uint32_t i = 0; i < reply->m_count; ++i) {
        const KvWire::KvaPortTableEntry& in = reply->m_entries[i];
        KvaPortTableEntry& out = (*table)[i];
        out.m_Id = in.m_id;
        out.m_Flag = in.m_flag != 0 ? 1 : 0;
        out.m_Value = in.m_value;
        // Brings the driver's codes into the range 0 to 3: 1 and 2 stay, -1 becomes 3, and
        // everything else becomes 0.
        out.m_Code = in.m_code == 1 ? 1 : in.m_code == 2 ? 2 : in.m_code == -1 ? 3 : 0;
        out.m_DataLength = int32_t(in.m_dataLength);
        // Copies the whole array whatever the length says; m_DataLength tells how many of the
        // bytes count.
        std::memcpy(out.m_Data, in.m_data, sizeof out.m_Data);
    }
    return KVAPI_OK;
}

// Takes the record apart at fixed positions in a 24-byte reply. The argument value goes where the
// other port requests pass the port number.
KVAPI_RESULT KvaHal::GetDmaRecord(int value, KvaDmaRecord* record)
{
    KVA_NEED(record);
    uint8_t reply[24] = {};
    if (const KVAPI_RESULT r = PortRequest(KvaPortCmd::DmaRecord, value, nullptr, 0, reply, 24);
        r != KVAPI_OK)
        return r;
    std::memcpy(&record->m_A, reply, 8);
    // Four bytes are taken at 8, and the next part starts at 16, so bytes 12 to 15 are skipped.
    std::memcpy(&record->m_B, reply + 8, 4);
    std::memcpy(&record->m_C, reply + 16, 8);
    return KVAPI_OK;
}

// --- port modes and log -----------------------------------------------------------------

KVAPI_RESULT KvaHal::GetPortModes(int port, std::vector<int>* modes)
{
    KVA_NEED(modes);
    KvaModesReply reply{};
    // Port -1 stands for the own port, here and in SetPortModes.
    if (const KVAPI_RESULT r = GroupRequest(KvaPortModeLog, KvaModeLogCmd::ModesRead,
                                            port == -1 ? m_OwnPort : port, nullptr, 0, &reply,
                                            sizeof reply);
        r != KVAPI_OK)
        return r;
    if (reply.m_count > KvaMaxModes)
        return KVAPI_E_DEV_DRIVER;
    modes->resize(reply.m_count);
    // Unknown modes from the driver reach the caller as 0, so the list keeps its length and each
    // mode its position.
    for (uint32_t i = 0; i < reply.m_count; ++i)
        (*modes)[i] = KeepOneTwo(reply.m_modes[i]);
    return KVAPI_OK;
}

KVAPI_RESULT KvaHal::SetPortModes(int port, const std::vector<int>& modes)
{
    if (modes.size() > KvaMaxSetModes)
        return KVAPI_E_INVALID_ARG;
    // Starts out cleared, as the whole structure is sent and just the first m_count places are
    // filled below.
    KvaModesWrite request{};
    request.m_head = {KvaModeLogCmd::ModesWrite, port == -1 ? m_OwnPort : port};
    request.m_count = uint32_t(modes.size());
    for (size_t i = 0; i < modes.size(); ++i) {
        // Each mode travels with its index. The indices run from 0 without gaps, so a call sets
        // the first modes.size() places and cannot skip one.
        request.m_indices[i] = int32_t(i);
        request.m_modes[i] = KeepOneTwo(modes[i]);
    }
    return RegResult(Request(KvaPortModeLog, &request, sizeof request, nullptr, 0));
}

KVAPI_RESULT KvaHal::ReadDeviceLog(int value, uint8_t* buffer, int bufferSize, int* length)
{
    if (buffer == nullptr || length == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The buffer must hold the largest possible log even when the actual one is short. Together
    // with the length check after the request, this keeps the final copy inside the buffer.
    if (bufferSize < int(KvaMaxLog))
        return KVAPI_E_BUF_TOO_SMALL;
    std::unique_ptr<KvaLogReply> reply(new (std::nothrow) KvaLogReply{});
    if (reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r = GroupRequest(KvaPortModeLog, KvaModeLogCmd::LogRead, value, nullptr,
                                            0, reply.get(), sizeof *reply);
        r != KVAPI_OK)
        return r;
    if (reply->m_length > KvaMaxLog)
        return KVAPI_E_DEV_DRIVER;
    std::memcpy(buffer, reply->m_data, reply->m_length);
    *length = int(reply->m_length);
    return KVAPI_OK;
}

// --- messages ---------------------------------------------------------------------------

KVAPI_RESULT KvaHal::MsgReset()
{
    return RegResult(GroupRequest(KvaMessage, KvaMsgCmd::Reset, m_OwnPort, nullptr, 0, nullptr, 0));
}

// There is no size argument: the caller must supply at least KvaMaxMessage bytes, because a
// message of that length is accepted and copied in full.
KVAPI_RESULT KvaHal::MsgRead(uint8_t* buffer, int value1, int value2, int* length)
{
    if (buffer == nullptr || length == nullptr)
        return KVAPI_E_INVALID_ARG;
    const int32_t args[2] = {value1, value2};
    KvaMsgReply reply{};
    if (const KVAPI_RESULT r = GroupRequest(KvaMessage, KvaMsgCmd::Read, m_OwnPort, args,
                                            sizeof args, &reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (reply.m_length > KvaMaxMessage)
        return KVAPI_E_DEV_DRIVER;
    std::memcpy(buffer, reply.m_data, reply.m_length);
    *length = int(reply.m_length);
    return KVAPI_OK;
}

// Sends one message in a request of fixed size. The unused rest of the data area stays 0, and
// m_length tells how much counts. An empty message is allowed, with or without a data pointer.
KVAPI_RESULT KvaHal::MsgWrite(const uint8_t* data, int length, uint8_t flag)
{
    // Tested first, so an oversized length gives KVAPI_E_BUF_TOO_LARGE even if data is null.
    if (length > int(KvaMaxMessage))
        return KVAPI_E_BUF_TOO_LARGE;
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    std::unique_ptr<KvaMsgWrite> request(new (std::nothrow) KvaMsgWrite{});
    if (request == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    request->m_head = {KvaMsgCmd::Write, m_OwnPort};
    if (length > 0)
        std::memcpy(request->m_data, data, size_t(length));
    request->m_length = uint32_t(length);
    request->m_flag = flag;
    return RegResult(Request(KvaMessage, request.get(), sizeof *request, nullptr, 0));
}

// --- port standard ----------------------------------------------------------------------

KVAPI_RESULT KvaHal::GetPortStd(int* vidStd)
{
    KVA_NEED(vidStd);
    uint32_t v = 0;
    if (const KVAPI_RESULT r =
            GroupRequest(KvaPortStd, KvaPortStdCmd::GetStd, m_OwnPort, nullptr, 0, &v, 4);
        r != KVAPI_OK)
        return r;
    *vidStd = VidStdFromDriver(int(v));
    return KVAPI_OK;
}

// The standard is converted to the driver's numbering on the way out, and GetPortStd converts it
// back on the way in.
KVAPI_RESULT KvaHal::SetPortStd(int vidStd)
{
    const uint32_t v = uint32_t(VidStdToDriver(vidStd));
    return RegResult(GroupRequest(KvaPortStd, KvaPortStdCmd::SetStd, m_OwnPort, &v, 4, nullptr, 0));
}

KVAPI_RESULT KvaHal::GetPortStdValue(uint32_t* value)
{
    KVA_NEED(value);
    // The reply goes straight into the caller's variable, so there is no local copy or conversion
    // as in GetPortStd.
    return GroupRequest(KvaPortStd, KvaPortStdCmd::GetValue, m_OwnPort, nullptr, 0, value, 4);
}

KVAPI_RESULT KvaHal::SetPortStdValue(int value)
{
    return RegResult(
        GroupRequest(KvaPortStd, KvaPortStdCmd::SetValue, m_OwnPort, &value, 4, nullptr, 0));
}

// --- device data ------------------------------------------------------------------------

namespace {

// Unpacks a device data reply: a signed 4-byte count, then that many bytes. The count is checked
// against the capacity before anything is copied. Both device data methods end here, and *length
// changes only on success.
KVAPI_RESULT TakeDevData(const uint8_t* reply, uint8_t* buffer, int* length, int capacity)
{
    int32_t n = 0;
    std::memcpy(&n, reply, 4);
    if (n < 0 || n > capacity)
        return KVAPI_E_DEV_DRIVER;
    // A null buffer is possible when the capacity is 0; the count is then 0 as well and the copy
    // is skipped.
    if (n > 0)
        std::memcpy(buffer, reply + 4, size_t(n));
    *length = n;
    return KVAPI_OK;
}

} // namespace

// Sends data and receives an answer in one request. *length is the capacity of buffer on entry and
// the received count on success.
KVAPI_RESULT KvaHal::DevDataExchange(const uint8_t* data, int dataLength, uint8_t* buffer,
                                     int* length, int extra)
{
    if (length == nullptr || *length < 0 || dataLength < 0 || (data == nullptr && dataLength > 0) ||
        (buffer == nullptr && *length > 0))
        return KVAPI_E_INVALID_ARG;
    // Kept aside because *length is overwritten at the end, while the request, the allocation and
    // the check all need the original capacity.
    const int capacity = *length;
    const KvaDevDataRequest head{KvaDevDataCmd::Exchange, m_OwnPort, uint32_t(dataLength),
                                 uint32_t(capacity), uint32_t(extra)};
    const size_t size = sizeof head + size_t(dataLength);
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[size]);
    // Four bytes more than the capacity, for the count in front of the data.
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[4 + size_t(capacity)]);
    if (request == nullptr || reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::memcpy(request.get(), &head, sizeof head);
    if (dataLength > 0)
        std::memcpy(request.get() + sizeof head, data, size_t(dataLength));
    // Clearing the count is enough: if nothing is written to the reply it reads as 0 bytes, and
    // the data area behind it is not looked at.
    std::memset(reply.get(), 0, 4);
    if (const KVAPI_RESULT r = Request(KvaDevData, request.get(), uint32_t(size), reply.get(),
                                       4 + uint32_t(capacity));
        r != KVAPI_OK)
        return r;
    return TakeDevData(reply.get(), buffer, length, capacity);
}

// The same exchange without outgoing data. The second word of the request carries value, where
// DevDataExchange sends the own port.
KVAPI_RESULT KvaHal::DevDataRead(int value, uint8_t* buffer, int* length, int extra)
{
    if (length == nullptr || *length < 0 || (buffer == nullptr && *length > 0))
        return KVAPI_E_INVALID_ARG;
    const int capacity = *length;
    const uint32_t request[4] = {KvaDevDataCmd::Read, uint32_t(value), uint32_t(capacity),
                                 uint32_t(extra)};
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[4 + size_t(capacity)]);
    if (reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::memset(reply.get(), 0, 4);
    if (const KVAPI_RESULT r =
            Request(KvaDevData, request, sizeof request, reply.get(), 4 + uint32_t(capacity));
        r != KVAPI_OK)
        return r;
    return TakeDevData(reply.get(), buffer, length, capacity);
}

KVAPI_RESULT KvaHal::GetDevStatusWords(uint32_t words[4])
{
    KVA_NEED(words);
    return GroupRequest(KvaDevData, KvaDevDataCmd::Status, m_OwnPort, nullptr, 0, words, 16);
}

KVAPI_RESULT KvaHal::SetDevValue()
{
    return SetDevValuePort(m_OwnPort);
}

KVAPI_RESULT KvaHal::SetDevValuePort(int port)
{
    return RegResult(GroupRequest(KvaDevData, KvaDevDataCmd::Select, port, nullptr, 0, nullptr, 0));
}

// --- SPI flash --------------------------------------------------------------------------

KVAPI_RESULT KvaHal::FlashSetWriteProtect(int flash, uint8_t on)
{
    // The switch takes the place that the erase request uses for its start position.
    const KvaFlashRequest request{KvaFlashCmd::WriteProtect, uint32_t(flash), on, 0};
    // Only the first 12 bytes of the request are sent, unlike the other flash requests, which pass
    // the full structure.
    return RegResult(Request(KvaSpiFlash, &request, 12, nullptr, 0));
}

KVAPI_RESULT KvaHal::FlashErase(int flash, int start, int length)
{
    const KvaFlashRequest request{KvaFlashCmd::Erase, uint32_t(flash), start, uint32_t(length)};
    return RegResult(Request(KvaSpiFlash, &request, sizeof request, nullptr, 0));
}

// Each output may be null and is then skipped. The order is reversed against the reply: a comes
// from word 4, b from word 3 and c from word 2, while words 0 and 1 are not passed on.
KVAPI_RESULT KvaHal::FlashGetProperties(int flash, uint32_t* a, uint32_t* b, uint32_t* c)
{
    const uint32_t request[2] = {KvaFlashCmd::Properties, uint32_t(flash)};
    uint32_t reply[5] = {};
    if (const KVAPI_RESULT r = Request(KvaSpiFlash, request, sizeof request, reply, sizeof reply);
        r != KVAPI_OK)
        return r;
    if (a != nullptr)
        *a = reply[4];
    if (b != nullptr)
        *b = reply[3];
    if (c != nullptr)
        *c = reply[2];
    return KVAPI_OK;
}

// Reads length bytes from address through a temporary reply buffer, so the caller's buffer stays
// unchanged if the request fails.
KVAPI_RESULT KvaHal::FlashRead(int flash, uint8_t* buffer, int address, int length)
{
    if (length < 0 || (buffer == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    const KvaFlashRequest request{KvaFlashCmd::Read, uint32_t(flash), address, uint32_t(length)};
    // The reply has four bytes ahead of the flash data; the copy below therefore starts at offset
    // 4.
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[4 + size_t(length)]);
    if (reply == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    if (const KVAPI_RESULT r =
            Request(KvaSpiFlash, &request, sizeof request, reply.get(), 4 + uint32_t(length));
        r != KVAPI_OK)
        return r;
    if (length > 0)
        std::memcpy(buffer, reply.get() + 4, size_t(length));
    return KVAPI_OK;
}

// Header and data are handed over separately, so no joined buffer is built here as in
// DevDataExchange. A null data pointer is accepted for length 0, and the request is still sent.
KVAPI_RESULT KvaHal::FlashWrite(int flash, const uint8_t* data, int address, int length)
{
    if (length < 0 || (data == nullptr && length > 0))
        return KVAPI_E_INVALID_ARG;
    const KvaFlashRequest head{KvaFlashCmd::Write, uint32_t(flash), address, uint32_t(length)};
    return RegResult(RequestWithData(KvaSpiFlash, &head, sizeof head, data, length));
}

#undef KVA_NEED

} // namespace Kvapi
