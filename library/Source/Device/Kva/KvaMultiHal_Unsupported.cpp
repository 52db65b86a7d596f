// What a card of sub-devices does not offer: the USB, SPI, front-end, modulator, RF,
// network, IP and block-transfer operations answer without reaching any sub-device.
#include "Device/Kva/KvaMultiHal.h"

namespace Kvapi {

// The parameter is unnamed because nothing reads it, so the answer says nothing about whether the
// value was in range.
KVAPI_RESULT KvaMultiHal::SetUsbDriverValue(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetUsbDriverPair(uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The word is not kept for later, so no following call can complete the write.
KVAPI_RESULT KvaMultiHal::SpiWriteCmd0(uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SpiWriteCmd1(uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// There is nothing to latch, as the SPI write operations store no word; a caller should give up at
// the first failed step of such a sequence.
KVAPI_RESULT KvaMultiHal::SpiLatch()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SpiWriteCmd4(uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcCtrlBit0(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcCtrlBit4(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The pointer is not written, not even with 0, so a caller must check the result before it reads
// its variable. Null gives the same answer.
KVAPI_RESULT KvaMultiHal::GetAdcStatusBit0(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcParam12Hi(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcParam32(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcCtrlBit12(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcParam40(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcParam20(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcCtrlBit8(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcParam16(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Neither byte is looked at, so probing different values cannot find one that is accepted.
KVAPI_RESULT KvaMultiHal::AdcChipWrite(uint8_t, uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcParam12Lo(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetAdcParam24(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetIqdCtrlBit0(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetIqdParam4(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The array is not read, so a null pointer or a count of 0 ends in the same error instead of
// counting as an empty load that succeeded.
KVAPI_RESULT KvaMultiHal::LoadIqdCoefs(const int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetIqdParam8(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRpmField24(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRpmField16(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRpmEnable(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The caller's int keeps its former content; a variable set to 0 beforehand must not be taken for
// a status of 0.
KVAPI_RESULT KvaMultiHal::GetRpmStatusLo(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRpmStatusHi(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRpmField20(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetSrcEnable(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetSrcParam16(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The get and the set both fail, so a read-modify-write has to stop at the read, before it
// computes with an unset value.
KVAPI_RESULT KvaMultiHal::GetModIndirect(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModIndirect(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Neither output is written, so there is no half-filled pair to handle.
KVAPI_RESULT KvaMultiHal::GetRfGainPair(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfGainPair(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The buffer keeps what it held, and neither int is checked: 0 and -1 give the same result as a
// plausible value.
KVAPI_RESULT KvaMultiHal::GetModCoefTable(int, int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModCoefTable(int, const int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModFilterCoefs(std::pair<int, int>*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The pairs stay the caller's and are not looked at, so they need not outlive the call.
KVAPI_RESULT KvaMultiHal::SetModFilterCoefs(const std::pair<int, int>*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModReg40Lo(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModReg40Lo(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModPair88(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModPair88(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The five outputs are left alone together; a caller that wants defaults must set them itself
// after the error.
KVAPI_RESULT KvaMultiHal::GetRfLevelSet(uint8_t*, int*, int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfLevelSet(uint8_t, int, int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModSpectrum(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModSpectrum(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModPair44(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModPair44(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModReg32Bit0(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModReg32Bit0(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// No selection is remembered, so a later call cannot behave as if a clock had been chosen.
KVAPI_RESULT KvaMultiHal::SetClockSelect(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfFlag64b4(uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfFlag64b4(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfLoRange(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfLoRange(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfSelect(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfSelect(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// An error here differs from a flag that reads 0: the byte is not written, so nothing can be
// concluded about a lock.
KVAPI_RESULT KvaMultiHal::GetRfLock(uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfLock2(uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfStatusFlags(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfStatusBit(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfStatusBit2(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Both ints stay as they were, so they must not be handed on to the matching setter.
KVAPI_RESULT KvaMultiHal::GetRfPllPair(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfPllPair(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfPllTriple(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfPllTriple(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfPllFields(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfPllFields(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfPllEnable(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Nothing is cleared, so success must not be assumed just because the call takes no arguments that
// could be wrong.
KVAPI_RESULT KvaMultiHal::ClearModReg92()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModReg92(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The index is not range-checked: 0 fails exactly as 1000 does, so a loop cannot use this result
// to find the end of a table.
KVAPI_RESULT KvaMultiHal::GetModTableEntry(int, uint32_t*, uint32_t*, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModTableEntry(int, uint32_t, uint32_t, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetModReg84Hi(uint8_t*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModReg84Hi(uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetRfField60Triple(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRfField60Triple(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetModReg40Bit24(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The six values are dropped together; no part of the set takes effect.
KVAPI_RESULT KvaMultiHal::SetRfParams(int, int, int, int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The first int is not mapped to a sub-device as in the port routes, so 0 and 99 get the same
// answer.
KVAPI_RESULT KvaMultiHal::GetNwLinkStatus(int, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetNwLinkControl(int, uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetNwSpeed(int, uint8_t*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetNwSpeed(int, uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// No bytes are stored, so the caller's buffer must not be printed or compared as an address after
// this call.
KVAPI_RESULT KvaMultiHal::GetMacAddress(int, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// No number is stored through the pointer, so there is nothing from this call to pass on to the
// other IpTx operations.
KVAPI_RESULT KvaMultiHal::IpTxAttach(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpTxClearFlags(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Fails as the attach does, so clean-up code that calls it regardless must tolerate the error.
KVAPI_RESULT KvaMultiHal::IpTxDetach(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpTxGetFlags(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The two pointers may be null as they are not followed, but the reference still has to bind to a
// real IpPars object.
KVAPI_RESULT KvaMultiHal::IpTxSetIpPars(int, const IpPars&, const uint8_t*, const uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpTxReset(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpTxSetTxControl(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxAttach(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxClearFlags(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxDetach(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxGetFlags(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxGetIpPars(int, IpPars*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The structure is not zeroed, so counters left over from an earlier use would still look valid.
KVAPI_RESULT KvaMultiHal::IpRxGetStatistics(int, IpRxStatistics*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxSetIpPars(int, const IpPars&)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxSetRxMode(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxGetStatus(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The rate is not set to 0, which keeps an unsupported query distinct from a measured rate of
// zero.
KVAPI_RESULT KvaMultiHal::IpRxGetTsRate(int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxReset(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::IpRxSetRxControl(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetRxIfAdcClock(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The result type is a plain int, so the error code travels as a number; a caller must compare it
// with int(KVAPI_E_NOT_SUPPORTED) before using it as a fill level.
int KvaMultiHal::GetRxFifoFill()
{
    return int(KVAPI_E_NOT_SUPPORTED);
}

KVAPI_RESULT KvaMultiHal::GetDmaState(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetTxLoopSource(uint8_t*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetTxLoopSource(uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The list is refused whole: no pair is applied, so there is no partial write to undo.
KVAPI_RESULT KvaMultiHal::WriteRegisterList(const std::pair<uint32_t, uint32_t>*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The transfer operations below keep no state between them, so failing here means that starting or
// waiting afterwards fails too.
KVAPI_RESULT KvaMultiHal::SetupBlockTransfer(int, uint32_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::GetBlockTransferStatus(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::StartBlockTransfer()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::StartBlockTransfer2()
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Returns at once whatever int is passed, so a loop that repeats until success would spin without
// end.
KVAPI_RESULT KvaMultiHal::WaitBlockTransfer(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvaMultiHal::SetPowerMode(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The bytes are neither read nor copied, and the caller keeps the buffer.
KVAPI_RESULT KvaMultiHal::RxLoopbackWrite(const uint8_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

} // namespace Kvapi
