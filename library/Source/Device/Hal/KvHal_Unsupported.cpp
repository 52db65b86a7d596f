// What the default HAL cannot do without a driver: KVAPI_E_NOT_SUPPORTED, touching
// nothing. A family overrides what its hardware has.
#include "Device/Hal/KvHal.h"

namespace Kvapi {

// Operations that only some families have; the base has no way to them.
KVAPI_RESULT KvHal::SetPortMapping(int, int, int, int, bool)
{
    // Unnamed parameters take part in the signature only. No value is checked, so a port number
    // that is out of range gets the same answer as a valid one, and a caller can't use this code
    // to tell a bad argument from absent hardware.
    return KVAPI_E_NOT_SUPPORTED;
}

// Network devices alone have these.
KVAPI_RESULT KvHal::RegisterCheckA()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::RegisterCheckB()
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Input and output switches are separate operations, and neither definition calls the other. A
// family that overrides only this one still refuses SetOutputSwitch.
KVAPI_RESULT KvHal::SetInputSwitch(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetOutputSwitch(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The result goes through the pointer, which stays unwritten here. A caller has to look at the
// return code before it uses the int, which otherwise still holds whatever it held before the
// call.
KVAPI_RESULT KvHal::GetFanSpeed(int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetTemperature(int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The vector is neither cleared nor filled. Entries left from an earlier query survive a refusal,
// so an empty vector is not the sign of an unsupported device; the return code is.
KVAPI_RESULT KvHal::GetSubDvcPortMap(std::vector<SubDvcPortMapEntry>*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The three port map queries don't share a lookup at this level. Overriding GetSubDvcPortMap alone
// doesn't make the filtered forms work; a family has to supply each one that its callers use.
KVAPI_RESULT KvHal::GetSubDvcPortMapOfType(int, std::vector<SubDvcPortMapEntry>*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetSubDvcPortMapEntry(int, int, std::vector<SubDvcPortMapEntry>*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The refusal comes back at once, without a call on the transmitter pointer, so a null one makes
// no difference here. An override can't count on that and has to set its own rule for null.
KVAPI_RESULT KvHal::BlindScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiGetStatus(HdmiStatusRecord*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Both out values stay as they were. Code that reads several items in a loop with the same two
// variables would carry the previous item's numbers forward if it ignored the result.
KVAPI_RESULT KvHal::HdmiGetItem(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiSetValue3(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Setter and getter pairs are independent: HdmiSetPair8 stores nothing that a later get could
// return, because the base keeps no shadow copy of refused settings.
KVAPI_RESULT KvHal::HdmiSetPair8(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiGetPair9(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiSetFlag4(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiSetFlag5(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiReset()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiSetTriple10(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiGetTriple11(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiSetFlag6(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiSetFlag7(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The buffer isn't zeroed on refusal, so its bytes are not a block of zeros unless the caller
// cleared it first.
KVAPI_RESULT KvHal::HdmiReadBlock(int, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::HdmiWriteBlock(int, const uint8_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// These take no arguments and have no out values, so the return code is the whole of their
// behaviour. They are ordinary members, and each needs its definition for as long as the class
// declares it.
KVAPI_RESULT KvHal::Unsupported175()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::Unsupported176()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::Unsupported201()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::Unsupported202()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::Unsupported203()
{
    return KVAPI_E_NOT_SUPPORTED;
}

// IpPars comes by reference and the two byte arrays by pointer, and none of them is looked at.
// Invalid parameters are therefore not reported as such; the caller sees the same code as for a
// valid set.
KVAPI_RESULT KvHal::IpTxSetIpPars(int, const IpPars&, const uint8_t*, const uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Six ints in a row give the compiler nothing to check their order by. An override has to keep the
// order its callers use, since swapped arguments would still compile.
KVAPI_RESULT KvHal::IpRxSetBuffer(int, int, int, int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// A port needs no preparation for a channel unless the family says so.
KVAPI_RESULT KvHal::ClaimPort(int, uint8_t)
{
    // Success, unlike the rest of the defaults: a caller that claims a port first and stops at an
    // error could otherwise go no further on a family without an override. Nothing is recorded, so
    // claiming the same port twice, or with another second argument, succeeds as well. OK here
    // doesn't prove that the port exists.
    return KVAPI_OK;
}

// The SubDvc register calls have the same argument order as ReadRegister and its relatives, plus
// one trailing int. They don't fall back to the plain register calls, so a family with working
// register access still refuses these until it overrides them.
KVAPI_RESULT KvHal::ReadSubDvcRegister(int, uint32_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadSubDvcRegisterField(int, uint32_t, int, uint32_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteSubDvcRegister(int, uint32_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteSubDvcRegisterMasked(int, uint32_t, int, uint32_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The int behind the pointer is the test's answer and the return code says whether there is one.
// With this default there is none, so the int must not be read as a pass or a fail.
KVAPI_RESULT KvHal::ManufExecuteTest(int, int, int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ManufGetApplication(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetNwCounter(int, int, int64_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadPhyRegister(int, int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Setup, start, status and wait are refused one by one, and no state links them. A caller that
// ignores a failed setup isn't stopped by some other error later: it gets the same code again from
// the start.
KVAPI_RESULT KvHal::SetupBlockTransfer(int, uint32_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetBlockTransferStatus(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::StartBlockTransfer()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::StartBlockTransfer2()
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Returns at once instead of blocking, whatever the argument. A loop that repeats the wait until
// it succeeds would spin without end on a family that has no override.
KVAPI_RESULT KvHal::WaitBlockTransfer(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ManufSetApplication(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetPowerMode(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WritePhyRegister(int, int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::RebootDevice(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Neither buffer is used: the command bytes aren't read, and the reply and the int behind the last
// pointer stay unwritten. The reply length must not be taken from that int after a refusal.
KVAPI_RESULT KvHal::RegisterCmd(const uint8_t*, int, uint8_t*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ManufUploadFirmware(int, const uint8_t*, int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::RxLoopbackWrite(const uint8_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpTxWrite(const uint8_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetNwBypass(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// A refusal means that no exclusive access is held. The caller can't go on as if it had the device
// to itself, and there is nothing to release.
KVAPI_RESULT KvHal::DeviceExclusiveAccess(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Operations of each family's own driver and register window.
KVAPI_RESULT KvHal::AttachDevice(int, int, uint8_t)
{
    // No driver is opened, so this result should end the start-up of a device. The calls that
    // follow would not report a missing attach; those left at their defaults would just return
    // this code too.
    return KVAPI_E_NOT_SUPPORTED;
}

// The request object is left unprepared. It must not be handed on to StartAsyncRequest or
// DecodeEventRequest as if it had been set up.
KVAPI_RESULT KvHal::InitEventRequest(IXpAsyncIoCtl*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::DecodeEventRequest(IXpAsyncIoCtl*, int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::RegisterEvents(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::UnregisterEvents()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetDriverVersion(int*, int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetDeviceNodeNames(std::vector<std::string>*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The port forms are methods with names of their own, not overloads, and no default forwards to
// another. A family with several buses that overrides I2cLockPort and I2cUnlockPort still refuses
// the plain I2cLock and I2cUnlock.
KVAPI_RESULT KvHal::I2cLock(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::I2cLockPort(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Lock and unlock are refused alike, so an unlock on a clean-up path changes nothing after a lock
// that failed. A family should override them as a pair: with the lock alone, this default would
// leave the lock held.
KVAPI_RESULT KvHal::I2cUnlock()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::I2cUnlockPort(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::I2cReadDev(int, uint8_t*, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::I2cRead(int, int, uint8_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::I2cWriteDev(int, const uint8_t*, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::I2cWrite(int, int, const uint8_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The combined write and read isn't assembled from I2cWriteDev and I2cReadDev. A family that has
// both still has to override this one, which also lets it choose how the two halves are joined on
// the bus.
KVAPI_RESULT KvHal::I2cWriteReadDev(int, const uint8_t*, int, int, uint8_t*, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::I2cWriteRead(int, int, const uint8_t*, int, int, uint8_t*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetIoConfig(IoConfigRecord*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetIoConfig(const IoConfigRecord*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetUsbDriverValue(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// No terminator is written to the char buffer and the int isn't set to zero. Treating the buffer
// as a string after a refusal would read whatever the caller left in it.
KVAPI_RESULT KvHal::GetPropertyStr(const char*, const KvHalPropKey&, char*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetUsbDriverPair(uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetStatusWord96(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetGenlock(uint8_t, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::VpdDelete(int, const char*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The int pointer isn't written, so it can't serve as the length of what was read. The code also
// differs in meaning from a missing keyword: it says that reading isn't available at all.
KVAPI_RESULT KvHal::VpdRead(int, const char*, uint8_t*, int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::VpdWrite(int, const char*, const uint8_t*, int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SpiWriteCmd0(uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SpiWriteCmd1(uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SpiLatch()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SpiWriteCmd4(uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcCtrlBit0(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcCtrlBit4(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetAdcStatusBit0(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcParam12Hi(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcParam32(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcCtrlBit12(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcParam40(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcParam20(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Takes an int where SetAdcCtrlBit0, SetAdcCtrlBit4 and SetAdcCtrlBit12 take a uint8_t. An
// override has to repeat the type exactly: one written with uint8_t would be a different function,
// and calls through the base would still end here.
KVAPI_RESULT KvHal::SetAdcCtrlBit8(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcParam16(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::AdcChipWrite(uint8_t, uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcParam12Lo(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetAdcParam24(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetIqdCtrlBit0(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetIqdParam4(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The array isn't read, so a null pointer or a count of zero gets the same answer as a full table.
// An override has to settle those cases itself.
KVAPI_RESULT KvHal::LoadIqdCoefs(const int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetIqdParam8(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRpmField24(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRpmField16(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRpmEnable(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRpmStatusLo(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRpmStatusHi(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRpmField20(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetSrcEnable(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetSrcParam16(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Separate from DeviceExclusiveAccess despite the same two ints. Neither calls the other, so
// overriding one leaves the other refused.
KVAPI_RESULT KvHal::ExclusiveAccess(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The entry array and the int behind the last pointer stay unwritten. A loop over the entries must
// not start on a refusal, because the count may be left from an earlier query.
KVAPI_RESULT KvHal::GetTableProperty(const KvHalPropKey&, const char*, int, KvTableEntry*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModIndirect(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModIndirect(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfGainPair(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfGainPair(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Get and set of a table are overridden independently. Code that saves a table, changes it and
// puts it back has to stop when the get is refused, or it would write its own unfilled array to a
// family that has only the set.
KVAPI_RESULT KvHal::GetModCoefTable(int, int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModCoefTable(int, const int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModFilterCoefs(std::pair<int, int>*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModFilterCoefs(const std::pair<int, int>*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModReg40Lo(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModReg40Lo(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModPair88(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModPair88(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfLevelSet(uint8_t*, int*, int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfLevelSet(uint8_t, int, int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModSpectrum(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModSpectrum(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModPair44(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModPair44(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetClockSelect(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfFlag64b4(uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfFlag64b4(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfLoRange(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfLoRange(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfSelect(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfSelect(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfLock(uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfLock2(uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfStatusFlags(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfStatusBit(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfStatusBit2(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfPllPair(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfPllPair(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfPllTriple(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfPllTriple(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Takes the same three ints as SetRfPllTriple, so using one name for the other compiles without a
// warning. The two have defaults of their own and a family has to override both to offer both.
KVAPI_RESULT KvHal::SetRfPllFields(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfPllFields(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfPllEnable(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ClearModReg92()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModReg92(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModTableEntry(int, uint32_t*, uint32_t*, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModTableEntry(int, uint32_t, uint32_t, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetModReg84Hi(uint8_t*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModReg84Hi(uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRfField60Triple(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfField60Triple(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetModReg40Bit24(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRfParams(int, int, int, int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetNwLinkStatus(int, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetNwLinkControl(int, uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetNwSpeed(int, uint8_t*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetNwSpeed(int, uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetMacAddress(int, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// No value is stored through the pointer. The other IpTx calls take an int first, and a caller
// that passes on the unset one after a failed attach would be using whatever the variable held.
KVAPI_RESULT KvHal::IpTxAttach(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpTxClearFlags(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpTxDetach(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpTxGetFlags(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpTxReset(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpTxSetTxControl(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxAttach(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxClearFlags(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxDetach(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxGetFlags(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxGetIpPars(int, IpPars*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxGetStatistics(int, IpRxStatistics*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxSetIpPars(int, const IpPars&)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxSetRxMode(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxGetStatus(int, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The rate isn't set to zero. Unsupported and no signal are thus different answers: the first is
// this code, the second could only come from an override that returns success with a rate.
KVAPI_RESULT KvHal::IpRxGetTsRate(int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxReset(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::IpRxSetRxControl(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetDmaOwner(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The count behind the last pointer isn't cleared. A read loop that adds it to a total before it
// checks the result would count the previous read's bytes again.
KVAPI_RESULT KvHal::RxRead(uint8_t*, int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetRxIfAdcClock(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::RxClearFlags(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The answer is the fill level itself; without the FIFO it is the code.
int KvHal::GetRxFifoFill()
{
    // Level and error share one int, and there is no out value to tell them apart. A caller has to
    // compare with the code before it does arithmetic on the level, and an override must not
    // return a level equal to an error code. The cast spells out the change from result type to
    // int.
    return int(KVAPI_E_NOT_SUPPORTED);
}

KVAPI_RESULT KvHal::SetRxInvert(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRxFlags(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRxLoopStatus(int, uint8_t*, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::RxReset(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRxStatusEx(int*, int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRxTsRateBps(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetRxViolCount(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// No buffer is set up for the given memory, so the void pointer remains entirely the caller's and
// there is nothing for DmaBufferRelease to undo.
KVAPI_RESULT KvHal::DmaBufferCreate(int, int, int, int, void*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::DmaBufferRelease(int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::DmaBufferStart(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::DmaBufferStop(int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetDmaState(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::TxClearFlags(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetTxPacketOverhead(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetExtClkFreq(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The failsafe calls come in a plain form and a Port form with one more int in front. The plain
// form doesn't stand for port zero here: each is refused by itself, and a family that overrides
// one has to think of the other.
KVAPI_RESULT KvHal::SetFailsafeAlive()
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetFailsafeAlivePort(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetFailsafeConfig(uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetFailsafeConfigPort(int, uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetFailsafeInfo(uint8_t*, int*, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetFailsafeInfoPort(int, uint8_t*, int*, uint8_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetTxFlags(int*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetTxReg44(uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetTxReg44(uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetTxReg4Bit17(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetTxLoopSource(uint8_t*, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetTxLoopSource(uint8_t, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::TxReset(int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The data isn't consumed and the written count isn't set. A sender that moves its pointer on by
// that count without checking the result would skip bytes that were not sent.
KVAPI_RESULT KvHal::TxWrite(const uint8_t*, int, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Refused as a whole, with no pair applied. The list isn't split into WriteRegister calls, so
// overriding WriteRegister alone doesn't make this work.
KVAPI_RESULT KvHal::WriteRegisterList(const std::pair<uint32_t, uint32_t>*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadRegister(int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Not derived from ReadRegister, just as WriteRegisterMasked is not derived from ReadRegister and
// WriteRegister. A family has to override all four to give complete access to its window.
KVAPI_RESULT KvHal::ReadRegisterField(int, uint32_t, int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteRegister(int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteRegisterMasked(int, uint32_t, int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The request isn't started, so no completion will follow. Waiting for it or cancelling it has no
// purpose after this code.
KVAPI_RESULT KvHal::StartAsyncRequest(IXpAsyncIoCtl*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::CancelAsyncRequest(IXpAsyncIoCtl*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WaitAsyncRequest(IXpAsyncIoCtl*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The index isn't written, so it must not be used to pick a request from the vector. An empty
// vector gets this same code, and the call doesn't block in either case.
KVAPI_RESULT KvHal::WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>&, int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The Gps, Mod, Rf, Rx and Tx windows repeat the pattern of the plain register calls, each with
// four methods of its own. None redirects to ReadRegister with an offset, so a family overrides
// only the windows it has and the others keep refusing.
KVAPI_RESULT KvHal::ReadGpsRegister(int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadGpsRegisterField(int, uint32_t, int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteGpsRegister(int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteGpsRegisterMasked(int, uint32_t, int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadModRegister(int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadModRegisterField(int, uint32_t, int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteModRegister(int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteModRegisterMasked(int, uint32_t, int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadRfRegister(int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadRfRegisterField(int, uint32_t, int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteRfRegister(int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteRfRegisterMasked(int, uint32_t, int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadRxRegister(int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadRxRegisterField(int, uint32_t, int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteRxRegister(int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteRxRegisterMasked(int, uint32_t, int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadTxRegister(int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::ReadTxRegisterField(int, uint32_t, int, uint32_t*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteTxRegister(int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::WriteTxRegisterMasked(int, uint32_t, int, uint32_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::VpdReadRaw(int, uint8_t*, int, const int*, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::VpdWriteRaw(int, const uint8_t*, int, int, int)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// The caller's pointer is left unset, so it must not be dereferenced after a refusal. The volatile
// in the type obliges code that polls through the address to load the value again on each access.
KVAPI_RESULT KvHal::GetRefClkCntAddress(volatile uint32_t**)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::SetTxLoopback(uint8_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetSampleClockMhz(int*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

// Turns one list entry into one definition. The parameters arrive as a single argument with their
// own parentheses, as in (int, int*), so the commas inside don't split it, and the text after the
// name is already a valid parameter list. A // comment must not go on a continued line: the lines
// are joined first, so it would swallow the rest of the body.
#define KV_HAL_DEFINE_UNSUPPORTED(name, params) \
    KVAPI_RESULT KvHal::name params \
    { \
        return KVAPI_E_NOT_SUPPORTED; \
    }
// The list calls the macro handed to it for its entries, so an operation added there gets its
// refusing default here without an edit. Each entry needs a matching declaration in KvHal, or the
// definition doesn't compile. No semicolon is needed, since function bodies end themselves, and
// the #undef keeps the helper from later code.
KV_HAL_MOD_OUTPUT_OPS(KV_HAL_DEFINE_UNSUPPORTED)
#undef KV_HAL_DEFINE_UNSUPPORTED

} // namespace Kvapi
