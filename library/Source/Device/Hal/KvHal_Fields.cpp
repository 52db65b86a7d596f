// The default operations on named register fields of the GPS, MOD, RF, RX and TX blocks,
// built on the family's four register primitives per block. A failing primitive stops the
// operation with its result; a successful one becomes KVAPI_OK, except where an operation
// returns its write's result unchanged.
#include "Device/Hal/KvHal.h"
#include "Device/Hal/RegBlock.h"

namespace Kvapi {

namespace {

constexpr uint32_t Bit(int n)
{
    // n must lie in 0 to 31; shifting a 32-bit value by 32 or more is undefined.
    return 1u << n;
}

constexpr uint32_t Bits(int first, int last)
{
    // Both ends are included: Bits(4, 7) is 256 - 16 = 0xF0. The arithmetic is done in 64 bits so
    // that last may be 31: Bits(28, 31) is 2^32 - 2^28 = 0xF0000000, where a 32-bit shift by 32
    // would be undefined.
    return static_cast<uint32_t>((uint64_t(1) << (last + 1)) - (uint64_t(1) << first));
}

constexpr uint32_t SetIf(uint32_t word, uint32_t bit, bool on)
{
    // Bits outside the given mask keep their value. Callers may pass a masked flag such as flags &
    // 0x4000 for on, since any non-zero value converts to true.
    return on ? (word | bit) : (word & ~bit);
}

} // namespace

// Field helpers.

KVAPI_RESULT KvHal::GetWord(RegBlock block, int offset, uint32_t* value)
{
    // Reading into a local first leaves the caller's value untouched when the read fails. Most
    // getters below rely on this.
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(block, offset, &word); KvapiFailed(r))
        return r;
    *value = word;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetWord(RegBlock block, int offset, uint32_t value)
{
    return RegResult(BlockWrite(block, offset, value));
}

KVAPI_RESULT KvHal::GetField(RegBlock block, int offset, uint32_t mask, int shift, int* value)
{
    // mask and shift describe the same field, with shift the number of the mask's lowest bit:
    // Bits(4, 7) goes with 4. The value handed back is already moved down to bit 0.
    uint32_t field = 0;
    if (const KVAPI_RESULT r = BlockReadField(block, offset, mask, shift, &field); KvapiFailed(r))
        return r;
    *value = static_cast<int>(field);
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetField(RegBlock block, int offset, uint32_t mask, int shift,
                             uint32_t value)
{
    // The value is given unshifted and is not checked here. SetRanged and SetMapped do their
    // checking before they get this far.
    return RegResult(BlockWriteField(block, offset, mask, shift, value));
}

KVAPI_RESULT KvHal::GetBool(RegBlock block, int offset, uint32_t mask, int shift, int* value)
{
    // Reduces the field to 0 or 1, whatever its width.
    int field = 0;
    if (const KVAPI_RESULT r = GetField(block, offset, mask, shift, &field); KvapiFailed(r))
        return r;
    *value = field != 0 ? 1 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::GetRanged(RegBlock block, int offset, uint32_t mask, int shift, int max,
                              int* value)
{
    int field = 0;
    if (const KVAPI_RESULT r = GetField(block, offset, mask, shift, &field); KvapiFailed(r))
        return r;
    // A field can hold more codes than are valid. GetModCtrlA reads four bits with a maximum of
    // 12, so 13 to 15 end here as an error and the caller's value stays as it was.
    if (field > max)
        return KVAPI_E_INTERNAL;
    *value = field;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetRanged(RegBlock block, int offset, uint32_t mask, int shift, int max,
                              int value)
{
    // Checked while still signed and before any register access, so a refused value leaves the
    // hardware unchanged.
    if (value < 0 || value > max)
        return KVAPI_E_INTERNAL;
    return SetField(block, offset, mask, shift, uint32_t(value));
}

KVAPI_RESULT KvHal::GetMapped(RegBlock block, int offset, uint32_t mask, int shift, Map map,
                              int* value)
{
    uint32_t field = 0;
    if (const KVAPI_RESULT r = BlockReadField(block, offset, mask, shift, &field); KvapiFailed(r))
        return r;
    // A map entry holds the register code first and the caller's value second, so {4, 7} makes
    // code 4 read as 7.
    return ValueOfReg(map, field, value);
}

KVAPI_RESULT KvHal::SetMapped(RegBlock block, int offset, uint32_t mask, int shift, Map map,
                              int value)
{
    uint32_t reg = 0;
    // The lookup precedes the write, so a value without a code never reaches the register. Several
    // values may share one code, as SetModType's maps do.
    if (const KVAPI_RESULT r = RegOfValue(map, value, &reg); r != KVAPI_OK)
        return r;
    return SetField(block, offset, mask, shift, reg);
}

// GPS block.

KVAPI_RESULT KvHal::GetGpsSyncStatus(int* status)
{
    // Each GPS operation makes this test before it touches the block, so cards without these
    // registers get a clear refusal instead of a register access.
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    int synced = 0;
    // Bit 1 of word 4 is reported as 2 when set and 0 when clear; the value 1 does not occur.
    if (const KVAPI_RESULT r = GetBool(RegBlock::Gps, 4, Bit(1), 1, &synced); KvapiFailed(r))
        return r;
    *status = synced ? 2 : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::ClearGpsErrors()
{
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    // Writing 15 puts a one in each of bits 4 to 7, the same four bits that GetGpsErrors reads, so
    // all the errors are cleared together.
    return SetField(RegBlock::Gps, 4, Bits(4, 7), 4, 15);  // write one to clear
}

KVAPI_RESULT KvHal::GetGpsErrors(int* flags)
{
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    // The flags arrive moved down to bits 0 to 3: bit 4 of the word is 1 for the caller and bit 7
    // is 8.
    return GetField(RegBlock::Gps, 4, Bits(4, 7), 4, flags);
}

KVAPI_RESULT KvHal::GetGpsPpsStatus(int* status)
{
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    return GetBool(RegBlock::Gps, 4, Bit(0), 0, status);
}

KVAPI_RESULT KvHal::GetGpsMode(int* mode)
{
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    // Two bits cannot exceed 3, so the limit never rejects a reading. In SetGpsMode the same limit
    // does matter, as it refuses 4 and above.
    return GetRanged(RegBlock::Gps, 0, Bits(0, 1), 0, 3, mode);
}

KVAPI_RESULT KvHal::SetGpsMode(int mode)
{
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    return SetRanged(RegBlock::Gps, 0, Bits(0, 1), 0, 3, mode);
}

KVAPI_RESULT KvHal::GetGpsCounter(uint32_t* value)
{
    if (!m_HasGpsRegs)
        return KVAPI_E_NOT_SUPPORTED;
    return GetWord(RegBlock::Gps, 8, value);
}

// Modulator and RF blocks.

namespace {

// Fields A, B and C and the common modulation type all lie in MOD word 40. A and B overlap in bits
// 9 to 11, so a write through one changes what the other reads: B set to 1 makes A read 2 or 3,
// depending on bit 8.
constexpr uint32_t kCtrlA = Bits(8, 11);
constexpr uint32_t kCtrlB = Bits(9, 11);
constexpr uint32_t kCtrlC = Bits(0, 3);
constexpr uint32_t kModType = Bits(4, 7);
// This field is in word 44, not in word 40 like the others.
constexpr uint32_t kModType5394 = Bits(16, 21);

} // namespace

KVAPI_RESULT KvHal::GetModReg48(uint32_t* value)
{
    return GetWord(RegBlock::Mod, 48, value);
}

KVAPI_RESULT KvHal::SetModReg48(uint32_t value)
{
    return SetWord(RegBlock::Mod, 48, value);
}

KVAPI_RESULT KvHal::GetModCtrlA(int* value)
{
    return GetRanged(RegBlock::Mod, 40, kCtrlA, 8, 12, value);
}

KVAPI_RESULT KvHal::SetModCtrlA(int value)
{
    return SetRanged(RegBlock::Mod, 40, kCtrlA, 8, 12, value);
}

KVAPI_RESULT KvHal::GetRfFlag0(int* value)
{
    // The field is two bits wide but only 0 and 1 are accepted; a reading of 2 or 3 gives
    // KVAPI_E_INTERNAL.
    return GetRanged(RegBlock::Rf, 48, Bits(0, 1), 0, 1, value);
}

KVAPI_RESULT KvHal::SetRfFlag0(int value)
{
    return SetRanged(RegBlock::Rf, 48, Bits(0, 1), 0, 1, value);
}

KVAPI_RESULT KvHal::GetRfFlag2(int* value)
{
    return GetRanged(RegBlock::Rf, 48, Bit(2), 2, 1, value);
}

KVAPI_RESULT KvHal::SetRfFlag2(int value)
{
    // Values other than 0 and 1 are refused here, while SetModFlag17 takes any non-zero value as
    // 1.
    return SetRanged(RegBlock::Rf, 48, Bit(2), 2, 1, value);
}

KVAPI_RESULT KvHal::SetRfFlag5()
{
    // There is no argument because this can only write a one; GetRfFlag5 reads the bit.
    return SetField(RegBlock::Rf, 48, Bit(5), 5, 1);
}

KVAPI_RESULT KvHal::GetRfFlag5(int* value)
{
    return GetBool(RegBlock::Rf, 48, Bit(5), 5, value);
}

KVAPI_RESULT KvHal::GetModFlag17(int* value)
{
    return GetBool(RegBlock::Mod, 16, Bit(17), 17, value);
}

KVAPI_RESULT KvHal::SetModFlag17(int value)
{
    return SetField(RegBlock::Mod, 16, Bit(17), 17, value != 0);
}

KVAPI_RESULT KvHal::GetModCtrlB(int* value)
{
    // Three bits with a limit of 1: if bit 10 or 11 is set, the reading is at least 2 and is
    // answered with an error.
    return GetRanged(RegBlock::Mod, 40, kCtrlB, 9, 1, value);
}

KVAPI_RESULT KvHal::SetModCtrlB(int value)
{
    return SetRanged(RegBlock::Mod, 40, kCtrlB, 9, 1, value);
}

KVAPI_RESULT KvHal::GetModCtrlC(int* value)
{
    static constexpr ValueMap map[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 7}, {5, 8}};
    return GetMapped(RegBlock::Mod, 40, kCtrlC, 0, map, value);
}

KVAPI_RESULT KvHal::SetModCtrlC(int value)
{
    // Must stay equal to the map in GetModCtrlC, or a value would not read back as written. Values
    // 1, 5 and 6 have no code.
    static constexpr ValueMap map[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 7}, {5, 8}};
    return SetMapped(RegBlock::Mod, 40, kCtrlC, 0, map, value);
}

// The modulation type's register field and its codes depend on the card.
KVAPI_RESULT KvHal::GetModType(int* type)
{
    // These cards use the common field in word 40 but give some codes another meaning: code 8 is
    // type 10 here and type 8 in the last map.
    if (m_TypeNumber == 934 || m_TypeNumber == 5238) {
        static constexpr ValueMap map[] = {{0, 0},   {8, 10},  {9, 11},
                                           {10, 12}, {14, 13}, {15, 14}};
        return GetMapped(RegBlock::Mod, 40, kModType, 4, map, type);
    }
    if (m_TypeNumber == 5394) {
        // This card has a six-bit field in word 44. From code 9 on, the type is one more than the
        // code, so code 9 reads as 10.
        static constexpr ValueMap map[] = {{0, 0}, {3, 3},   {4, 4},   {5, 5},   {6, 6},
                                           {7, 7}, {8, 8},   {9, 10},  {10, 11}, {11, 12},
                                           {12, 13}, {13, 14}};
        return GetMapped(RegBlock::Mod, 44, kModType5394, 16, map, type);
    }
    static constexpr ValueMap map[] = {{0, 0}, {1, 1}, {3, 3}, {4, 4},   {5, 5},  {6, 6},
                                       {7, 7}, {8, 8}, {9, 9}, {14, 13}, {15, 14}};
    return GetMapped(RegBlock::Mod, 40, kModType, 4, map, type);
}

KVAPI_RESULT KvHal::SetModType(int type)
{
    if (m_TypeNumber == 5394) {
        // Types 14 to 17 all write code 13, which GetModType reports as 14, so 15, 16 and 17 do
        // not read back as themselves.
        static constexpr ValueMap map[] = {
            {0, 0}, {3, 3},  {4, 4},  {5, 5},   {6, 6},   {7, 7},   {8, 8},   {9, 10},
            {10, 11}, {11, 12}, {12, 13}, {13, 14}, {13, 15}, {13, 16}, {13, 17}};
        return SetMapped(RegBlock::Mod, 44, kModType5394, 16, map, type);
    }
    // One map serves all the remaining cards, 934 and 5238 included, by listing the types of both
    // kinds. Types 8 and 10 both write code 8; on a 934 it reads back as 10, on a card using the
    // common read map as 8. It does not check whether a type suits the card.
    static constexpr ValueMap map[] = {{0, 0},  {1, 1}, {3, 3},  {4, 4},   {5, 5},
                                       {6, 6},  {7, 7}, {8, 8},  {8, 10},  {9, 9},
                                       {9, 11}, {10, 12}, {14, 13}, {15, 14}, {15, 16}};
    return SetMapped(RegBlock::Mod, 40, kModType, 4, map, type);
}

KVAPI_RESULT KvHal::SetModReg40Flags(uint8_t a, uint8_t b)
{
    uint32_t word = 0;
    // One read and one write change bits 26 and 27 together and keep the rest of the word, which
    // also holds the modulation type and the control fields.
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Mod, 40, &word); KvapiFailed(r))
        return r;
    word = SetIf(word, Bit(26), a != 0);
    word = SetIf(word, Bit(27), b != 0);
    return SetWord(RegBlock::Mod, 40, word);
}

KVAPI_RESULT KvHal::GetModReg52(uint32_t* value)
{
    return GetWord(RegBlock::Mod, 52, value);
}

KVAPI_RESULT KvHal::SetModReg52(uint32_t value)
{
    return SetWord(RegBlock::Mod, 52, value);
}

KVAPI_RESULT KvHal::GetModReg40Byte2(int* value)
{
    return GetField(RegBlock::Mod, 40, Bits(16, 23), 16, value);
}

KVAPI_RESULT KvHal::SetModReg40Byte2(int value)
{
    // No range check is made here; the field has room for 0 to 255.
    return SetField(RegBlock::Mod, 40, Bits(16, 23), 16, uint32_t(value));
}

KVAPI_RESULT KvHal::GetRfField60(int* value)
{
    // Ten bits, 0 to 1023. GetRfField60Mid reads the lower six of the same bits, so a value of 65
    // here appears there as 1, and a write through either operation affects both.
    return GetField(RegBlock::Rf, 60, Bits(12, 21), 12, value);
}

KVAPI_RESULT KvHal::SetRfField60(int value)
{
    return SetField(RegBlock::Rf, 60, Bits(12, 21), 12, uint32_t(value));
}

KVAPI_RESULT KvHal::GetModReg44Lo(int* value)
{
    int field = 0;
    // The four bits are a two's complement number from -8 to 7: 7 stays 7, 8 becomes -8 and 15
    // becomes -1.
    if (const KVAPI_RESULT r = GetField(RegBlock::Mod, 44, Bits(0, 3), 0, &field); KvapiFailed(r))
        return r;
    *value = (field & 8) ? field - 16 : field;  // signed 4-bit
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetModReg44Lo(int value)
{
    // The mask drops the upper sign bits of a negative value: -3 becomes 13, which GetModReg44Lo
    // turns back into 13 - 16 = -3. Values outside -8 to 7 wrap, so 8 reads back as -8.
    return SetField(RegBlock::Mod, 44, Bits(0, 3), 0, uint32_t(value) & 0xF);
}

KVAPI_RESULT KvHal::GetModReg32Bit0(int* value)
{
    return GetBool(RegBlock::Mod, 32, Bit(0), 0, value);
}

KVAPI_RESULT KvHal::SetModReg32Bit0(int value)
{
    return SetField(RegBlock::Mod, 32, Bit(0), 0, value != 0);
}

KVAPI_RESULT KvHal::GetModReg84Lo(int* value)
{
    return GetField(RegBlock::Mod, 84, Bits(0, 4), 0, value);
}

KVAPI_RESULT KvHal::SetModReg84Lo(int value)
{
    return SetField(RegBlock::Mod, 84, Bits(0, 4), 0, uint32_t(value));
}

KVAPI_RESULT KvHal::GetModReg40Nibble3(int* value)
{
    static constexpr ValueMap map[] = {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 2}};
    return GetMapped(RegBlock::Mod, 40, Bits(12, 15), 12, map, value);
}

KVAPI_RESULT KvHal::SetModReg40Nibble3(int value)
{
    // Same pairs as in GetModReg40Nibble3, and the two must be changed together. The value 2 is
    // out of sequence with code 4; 3 and 4 have no code.
    static constexpr ValueMap map[] = {{0, 5}, {1, 6}, {2, 7}, {3, 8}, {4, 2}};
    return SetMapped(RegBlock::Mod, 40, Bits(12, 15), 12, map, value);
}

KVAPI_RESULT KvHal::GetRfField60Mid(int* value)
{
    return GetField(RegBlock::Rf, 60, Bits(12, 17), 12, value);
}

KVAPI_RESULT KvHal::SetRfField60Mid(int value)
{
    return SetField(RegBlock::Rf, 60, Bits(12, 17), 12, uint32_t(value));
}

KVAPI_RESULT KvHal::SetModReg40Bit25(int value)
{
    return SetField(RegBlock::Mod, 40, Bit(25), 25, value != 0);
}

KVAPI_RESULT KvHal::GetModReg40Top(int* value)
{
    return GetRanged(RegBlock::Mod, 40, Bits(28, 31), 28, 5, value);
}

KVAPI_RESULT KvHal::SetModReg40Top(int value)
{
    return SetRanged(RegBlock::Mod, 40, Bits(28, 31), 28, 5, value);
}

KVAPI_RESULT KvHal::GetModReg96(int* value)
{
    // Twenty bits, 0 to 1048575. Bit 0 of the same word is a field of its own, reached through
    // GetModReg96Bit0.
    return GetField(RegBlock::Mod, 96, Bits(4, 23), 4, value);
}

KVAPI_RESULT KvHal::SetModReg96(int value)
{
    return SetField(RegBlock::Mod, 96, Bits(4, 23), 4, uint32_t(value));
}

KVAPI_RESULT KvHal::GetModReg96Bit0(int* value)
{
    return GetBool(RegBlock::Mod, 96, Bit(0), 0, value);
}

KVAPI_RESULT KvHal::SetModReg96Bit0(int value)
{
    return SetField(RegBlock::Mod, 96, Bit(0), 0, value != 0);
}

namespace {

// The four counters of MOD word 100: caller flag and the counter's nibble.
constexpr struct
{
    int m_Flag;
    // The shift is the lowest bit of the counter's nibble, so flag 0x40 stands for bits 12 to 15.
    // Clearing and reading both walk this table and so agree on the flags.
    int m_Shift;
} kModCounters[] = {{0x01, 4}, {0x02, 8}, {0x40, 12}, {0x80, 16}};

} // namespace

KVAPI_RESULT KvHal::ClearModCounters(int flags)
{
    // Flags 0x41 clear bits 4 to 7 and then bits 12 to 15. Unknown flags are ignored, and 0 writes
    // nothing and succeeds. The first failing write ends the loop, leaving the counters after it
    // uncleared.
    for (const auto& counter : kModCounters) {
        if ((flags & counter.m_Flag) == 0)
            continue;
        const int s = counter.m_Shift;
        if (const KVAPI_RESULT r = SetField(RegBlock::Mod, 100, Bits(s, s + 3), s, 15);
            KvapiFailed(r))
            return r;  // write ones to clear
    }
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::GetModCounterFlags(int* status, int* flags)
{
    *status = 0;
    *flags = 0;
    // Both outputs are already zero at this point, so a failed read leaves zeros behind rather
    // than the caller's old values.
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Mod, 100, &word); KvapiFailed(r))
        return r;
    *status = int(word & 1);
    // A counter's flag is raised when its nibble is not zero. A word of 0x2001 gives status 1 from
    // bit 0 and flags 0x40 from bit 13.
    for (const auto& counter : kModCounters)
        if (word & Bits(counter.m_Shift, counter.m_Shift + 3))
            *flags |= counter.m_Flag;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::GetModRegX78(uint32_t* value)
{
    return GetWord(RegBlock::Mod, 120, value);
}

// Receive block.

KVAPI_RESULT KvHal::SetAntPower(int on)
{
    // Only the value 1 switches the bit on; any other number, 2 for instance, clears it.
    return SetField(RegBlock::Rx, 4, Bit(6), 6, on == 1);
}

KVAPI_RESULT KvHal::SetAntPowerReg(int on)
{
    // SetRxLoopback writes this same bit 8 of word 28, so the later of the two calls decides its
    // state.
    return SetField(RegBlock::Rx, 28, Bit(8), 8, on == 1);
}

KVAPI_RESULT KvHal::GetRxStatus(int* a, int* b, int* c)
{
    // A single read supplies all three bits, so they belong to the same moment. A word of 0x18000
    // gives a = 1, b = 1 and c = 0.
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Rx, 8, &word); KvapiFailed(r))
        return r;
    *a = int(word >> 15 & 1);
    *b = int(word >> 16 & 1);
    *c = int(word >> 17 & 1);
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::GetRxControl(int* control)
{
    return GetRanged(RegBlock::Rx, 4, Bit(5), 5, 1, control);
}

KVAPI_RESULT KvHal::SetRxControl(int control)
{
    return SetRanged(RegBlock::Rx, 4, Bit(5), 5, 1, control);
}

// The load is written whatever the read answers, and the read's result is passed on as is.
KVAPI_RESULT KvHal::GetRxFifoLoad(int* bytes)
{
    // Starting from 0 gives the caller a defined load even if a failing read stores nothing.
    uint32_t word = 0;
    const KVAPI_RESULT r = BlockRead(RegBlock::Rx, 24, &word);
    *bytes = static_cast<int>(word);
    return r;
}

KVAPI_RESULT KvHal::GetTxFifoLoad(int* bytes)
{
    uint32_t word = 0;
    const KVAPI_RESULT r = BlockRead(RegBlock::Tx, 24, &word);
    *bytes = static_cast<int>(word);
    return r;
}

// Read once per HAL and kept: the FIFO does not change size under a channel.
KVAPI_RESULT KvHal::FifoSize(RegBlock block, int32_t* cache, int* bytes)
{
    // A cached -1 means not read yet. A failed read leaves it at -1, so the next call tries the
    // register again.
    if (*cache != -1) {
        *bytes = *cache;
        return KVAPI_OK;
    }
    uint32_t code = 0;
    if (const KVAPI_RESULT r = BlockReadField(block, 8, Bits(4, 7), 4, &code); KvapiFailed(r))
        return r;
    // Codes 1 to 4 double from 16 MiB: 16, 32, 64 and 128 MiB. Code 0 and the codes above 4 all
    // count as 8 MiB.
    constexpr int32_t kMiB = 1 << 20;
    *cache = (code >= 1 && code <= 4) ? (16 * kMiB) << (code - 1) : 8 * kMiB;
    *bytes = *cache;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::GetRxMaxFifoSize(int* bytes)
{
    return FifoSize(RegBlock::Rx, &m_RxFifoSize, bytes);
}

KVAPI_RESULT KvHal::GetTxFifoSize(int* bytes)
{
    // Each direction has its own cache, as the two sizes come from different blocks.
    return FifoSize(RegBlock::Tx, &m_TxFifoSize, bytes);
}

namespace {

// Receive and transmit formats: bits 0-1 of word 4 with one more bit as bit 2 of a code.
constexpr int FormatCode(uint32_t word, int highBit)
{
    // With highBit 4, a word of 0x11 has bit 4 set and 1 in its low bits, which gives code 4 + 1 =
    // 5.
    return int((word >> highBit & 1) << 2 | (word & 3));
}

constexpr uint32_t WithFormatCode(uint32_t word, int highBit, int code)
{
    // The old code's three bits are cleared first, since the OR below can only add bits. Code 6
    // with highBit 3 then becomes bits 3 and 1, that is 0xA.
    word &= ~(Bits(0, 1) | Bit(highBit));
    return word | uint32_t(code & 3) | uint32_t(code >> 2 & 1) << highBit;
}

// The packet-format flags: code 0 is 0x1100, code 1 is 0x1200, then two flag bits.
struct FormatBits
{
    int m_HighBit;  ///< bit 2 of the code
    // The number of the register bit that carries flag 0x4000; the next member does the same for
    // 0x2000.
    int m_Bit4000;
    int m_Bit2000;
};

// The two blocks place these bits differently: bit 4 is part of the code on the receive side but
// the stuffing bit on the transmit side, so the layouts cannot be exchanged.
constexpr FormatBits kRxFormat{4, 25, 26};
constexpr FormatBits kTxFormat{3, 26, 30};

constexpr int FormatFlags(uint32_t word, const FormatBits& bits)
{
    const int code = FormatCode(word, bits.m_HighBit);
    // Codes 2 to 7 give no packet-format flag, so the result then consists of the two single flags
    // at most.
    int flags = code == 0 ? 0x1100 : code == 1 ? 0x1200 : 0;
    if (word & Bit(bits.m_Bit4000))
        flags |= 0x4000;
    if (word & Bit(bits.m_Bit2000))
        flags |= 0x2000;
    return flags;
}

constexpr uint32_t WithFormatFlags(uint32_t word, const FormatBits& bits, int flags)
{
    // Only codes 0 and 1 are ever written. Anything but 0x1200 in the 0x1F00 bits, including no
    // format at all, selects code 0.
    word = WithFormatCode(word, bits.m_HighBit, (flags & 0x1F00) == 0x1200 ? 1 : 0);
    word = SetIf(word, Bit(bits.m_Bit4000), flags & 0x4000);
    return SetIf(word, Bit(bits.m_Bit2000), flags & 0x2000);
}

struct ModeCode
{
    // The three-bit number FormatCode yields, not the raw register bits.
    int m_Code;
    int m_Mode;
};

// The mode of a format code, or the code of a mode (its low five bits); -1 when none.
int ModeOfCode(std::span<const ModeCode> modes, int code)
{
    for (const ModeCode& m : modes)
        if (m.m_Code == code)
            return m.m_Mode;
    return -1;
}

int CodeOfMode(std::span<const ModeCode> modes, int mode)
{
    // Masking removes the option flags before the search: 0x34, which is mode 20 with flag 0x20,
    // is looked up as 20.
    for (const ModeCode& m : modes)
        if (m.m_Mode == (mode & 0x1F))
            return m.m_Code;
    return -1;
}

// Receive modes; codes 4 and 6 are not modes. Mode 21 sets code 4 and so cannot be read
// back.
constexpr ModeCode kRxModes[] = {{0, 17}, {1, 18}, {2, 19}, {3, 20}, {5, 24}, {7, 25}};
constexpr ModeCode kRxWriteOnlyMode{4, 21};

// Transmit modes; code 7 is not a mode.
constexpr ModeCode kTxModes[] = {{0, 17}, {1, 19}, {2, 20}, {3, 23}, {4, 18}, {5, 24}, {6, 21}};

} // namespace

KVAPI_RESULT KvHal::GetRxReg4(int* flags)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Rx, 4, &word); KvapiFailed(r))
        return r;
    int f = FormatFlags(word, kRxFormat);
    // Bits 7 and 8 are reported only with m_SdiTime set, and bit 8 needs m_Timestamp64 as well.
    // Otherwise they are ignored even when set in the register.
    if (m_SdiTime) {
        if (word & Bit(7))
            f |= 0x1000000;
        if ((word & Bit(8)) && m_Timestamp64)
            f |= 0x2000000;
    }
    *flags = f;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetRxReg4Flag(int flags)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Rx, 4, &word); KvapiFailed(r))
        return r;
    // Starting from the word just read keeps the polarity, control and antenna power bits, which
    // share word 4. The two capability members that GetRxReg4 consults play no part in this write.
    word = WithFormatFlags(word, kRxFormat, flags);
    word = SetIf(word, Bit(7), flags & 0x1000000);
    word = SetIf(word, Bit(8), flags & 0x2000000);
    return SetWord(RegBlock::Rx, 4, word);
}

KVAPI_RESULT KvHal::GetRxMode(int* mode)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Rx, 4, &word); KvapiFailed(r))
        return r;
    int result = ModeOfCode(kRxModes, FormatCode(word, kRxFormat.m_HighBit));
    // The caller's mode stays untouched for codes without a mode, among them code 4, which
    // SetRxMode can write for mode 21.
    if (result < 0)
        return KVAPI_E_INVALID_MODE;
    // In this one mode the timestamp bits are left out of the answer, whatever the register holds.
    if (result != KVAPI_RXMODE_STRAW) {
        if (word & Bit(7))
            result |= KVAPI_RXMODE_TIMESTAMP32;
        if ((word & Bit(8)) && m_Timestamp64)
            result |= KVAPI_RXMODE_TIMESTAMP64;
    }
    *mode = result;
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetRxMode(int mode)
{
    int code = CodeOfMode(kRxModes, mode);
    if (code < 0)
        code = CodeOfMode({&kRxWriteOnlyMode, 1}, mode);
    // An unknown mode is refused before the register is read or written.
    if (code < 0)
        return KVAPI_E_INVALID_MODE;
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Rx, 4, &word); KvapiFailed(r))
        return r;
    // Mode 24 with 0x1000000 has code 5, so bits 4 and 0 are set and bit 1 cleared; the flag then
    // sets bit 7. Without a flag, its timestamp bit is cleared.
    word = WithFormatCode(word, kRxFormat.m_HighBit, code);
    word = SetIf(word, Bit(7), mode & 0x1000000);
    word = SetIf(word, Bit(8), mode & 0x2000000);
    return BlockWrite(RegBlock::Rx, 4, word);
}

KVAPI_RESULT KvHal::RxPolarityControl(int polarity)
{
    // The value 1 would fit the two-bit field but is refused along with everything else outside 0,
    // 2 and 3.
    if (polarity != 0 && polarity != 2 && polarity != 3)
        return KVAPI_E_INVALID_MODE;
    return BlockWriteField(RegBlock::Rx, 4, Bits(2, 3), 2, uint32_t(polarity));
}

KVAPI_RESULT KvHal::SetRxReg4Bit25(int value)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Rx, 4, &word); KvapiFailed(r))
        return r;
    // Bit 25 is also the receive format's 0x4000 flag, so GetRxReg4 shows this change and
    // SetRxReg4Flag can undo it.
    return SetWord(RegBlock::Rx, 4, SetIf(word, Bit(25), value != 0));
}

// Transmit block.

KVAPI_RESULT KvHal::GetTxControl(int* control)
{
    // Codes 0 and 2 both read as 1, matching the two ways SetTxControl may write idle.
    static constexpr ValueMap map[] = {{0, 1}, {1, 2}, {2, 1}, {3, 3}};
    return GetMapped(RegBlock::Tx, 4, Bits(5, 6), 5, map, control);
}

// Idle (1) is written as 2 where the hardware sends null packets when idle, else as 0.
KVAPI_RESULT KvHal::SetTxControl(int control)
{
    uint32_t field = 0;
    switch (control) {
    case 1: field = m_TxNull ? 2 : 0; break;
    case 2: field = 1; break;
    case 3: field = 3; break;
    default: return KVAPI_E_INTERNAL;
    }
    return BlockWriteField(RegBlock::Tx, 4, Bits(5, 6), 5, field);
}

KVAPI_RESULT KvHal::GetTxMaxFifoSize(int* bytes)
{
    // This is word 20, which SetTxFifoSize writes. GetTxFifoSize is no counterpart to that setter:
    // it decodes a size code from word 8.
    uint32_t word = 0;
    if (const KVAPI_RESULT r = GetWord(RegBlock::Tx, 20, &word); KvapiFailed(r))
        return r;
    *bytes = static_cast<int>(word);
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetTxFifoSize(int bytes)
{
    return SetWord(RegBlock::Tx, 20, uint32_t(bytes));
}

KVAPI_RESULT KvHal::GetTxReg4Bit30(int* flags, int* stuffing)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Tx, 4, &word); KvapiFailed(r))
        return r;
    *flags = FormatFlags(word, kTxFormat);
    *stuffing = int(word >> 4 & 1);
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetTxReg4Flags(int flags, int stuffing)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Tx, 4, &word); KvapiFailed(r))
        return r;
    // Flags and stuffing go out in a single write, with the other bits of the word preserved.
    word = WithFormatFlags(word, kTxFormat, flags);
    word = SetIf(word, Bit(4), stuffing != 0);
    return SetWord(RegBlock::Tx, 4, word);
}

KVAPI_RESULT KvHal::GetTxMode(int* mode, int* stuffing)
{
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Tx, 4, &word); KvapiFailed(r))
        return r;
    int result = ModeOfCode(kTxModes, FormatCode(word, kTxFormat.m_HighBit));
    if (result < 0)
        return KVAPI_E_INVALID_MODE;
    if (word & Bit(2))
        result |= 0x20;
    // Without m_TxOnTime, bit 28 is not reported even if it is set.
    if ((word & Bit(28)) && m_TxOnTime)
        result |= 0x40;
    *mode = result;
    *stuffing = int(word >> 4 & 1);
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::SetTxMode(int mode, int stuffing)
{
    const int code = CodeOfMode(kTxModes, mode);
    if (code < 0)
        return KVAPI_E_INVALID_MODE;
    uint32_t word = 0;
    if (const KVAPI_RESULT r = BlockRead(RegBlock::Tx, 4, &word); KvapiFailed(r))
        return r;
    word = WithFormatCode(word, kTxFormat.m_HighBit, code);
    // SetTxMode(0x38, 1) is mode 24 with flag 0x20: code 5 sets bits 3 and 0, the flag bit 2 and
    // stuffing bit 4, so the low five bits become 0x1D.
    word = SetIf(word, Bit(2), mode & 0x20);
    // A request for 0x40 without m_TxOnTime is not an error; the bit is cleared and the rest of
    // the mode is written.
    word = SetIf(word, Bit(28), (mode & 0x40) && m_TxOnTime);
    word = SetIf(word, Bit(4), stuffing != 0);
    return BlockWrite(RegBlock::Tx, 4, word);
}

KVAPI_RESULT KvHal::GetTxReg(uint32_t* value)
{
    return BlockRead(RegBlock::Tx, 12, value);
}

KVAPI_RESULT KvHal::SetTxRegDefault(uint32_t value)
{
    return BlockWrite(RegBlock::Tx, 12, value);
}

KVAPI_RESULT KvHal::SetTxPolarity(int polarity)
{
    return SetField(RegBlock::Tx, 4, Bit(24), 24, polarity == 1);
}

// Channel operations composed of the slots: every call goes through the virtual table, so
// a family's own body of a slot serves them too.

KVAPI_RESULT KvHal::GetSdiRxMode(int* mode)
{
    // The value is the flag word of GetRxReg4, such as 0x1100, and not one of the mode numbers
    // GetRxMode returns.
    return GetRxReg4(mode);
}

KVAPI_RESULT KvHal::SetSdiRxMode(int mode)
{
    return SetRxReg4Flag(mode);
}

KVAPI_RESULT KvHal::GetRxLinkStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                    int* rateOk, int* inversion)
{
    // If this first part fails, the last three outputs are not touched; if the second part fails,
    // the first three may already be filled in.
    if (const KVAPI_RESULT r = GetRxStatusEx(packetSize, invalid, clock); KvapiFailed(r))
        return r;
    return RegResult(GetRxStatus(lock, rateOk, inversion));
}

KVAPI_RESULT KvHal::SetRxLoopback(uint8_t on)
{
    return SetField(RegBlock::Rx, 28, Bit(8), 8, on == 1);
}

KVAPI_RESULT KvHal::GetSdiTxMode(int* mode, int* stuffing)
{
    return GetTxReg4Bit30(mode, stuffing);
}

KVAPI_RESULT KvHal::SetSdiTxMode(int mode, int stuffing)
{
    return SetTxReg4Flags(mode, stuffing);
}

KVAPI_RESULT KvHal::TxLedControl(int state)
{
    return SetTxLed(state);
}

KVAPI_RESULT KvHal::SetSpiClkCtrl0(uint32_t value)
{
    return SpiWriteCmd0(value);
}

KVAPI_RESULT KvHal::SetSpiClkCtrl1(uint32_t value)
{
    // The limit is 24 bits: 0xFFFFFF is accepted and 0x1000000 refused before a command is sent.
    // SetSpiClkCtrl0 and SetSpiClkNco pass all 32 bits.
    if (value > 0xFFFFFF)
        return KVAPI_E_INVALID_ARG;
    return SpiWriteCmd1(value);
}

KVAPI_RESULT KvHal::SetSpiClkNco(uint32_t increment)
{
    return SpiWriteCmd4(increment);
}

KVAPI_RESULT KvHal::ApplySpiClk()
{
    // The three setters above send one command each and none of them latches, so this is a
    // separate step for the caller.
    return SpiLatch();
}

} // namespace Kvapi
