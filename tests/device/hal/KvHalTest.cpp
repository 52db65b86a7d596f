// The HAL base's own logic: what a family without a driver gets, the capability probe,
// the RF-chip serial interface, the GPS time, the loop-back read, the reference clock and
// the video-standard codes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Device/Hal/IKvHalInt.h"
#include "KvapiIpPars.h"
#include "KvapiVidStd.h"
#include "RecordingDemodSvc.h"
#include "support/TestHal.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"

using namespace Kvapi;
using B = TestHal::RegBlock;

// Runs each table entry on a TestHal of its own and expects the same three things: the
// not-supported code, an empty access log and no property read. TestHal supplies the primitives
// under the base class and records their use, so a test can tell an operation that refused at once
// from one that tried the device first.
TEST(KvHalTest, WithOnlyThePrimitivesEveryOtherOperationIsNotSupportedAndTouchesNothing)
{
    // These three objects stand in for arguments that cannot be passed as null. The lambdas
    // capture them by reference, so they have to be declared before the table and outlive the
    // loop.
    IpPars ipPars;
    const KvHalPropKey key;
    const std::vector<IXpAsyncIoCtl*> requests;
    // Each operation is wrapped in a lambda because the signatures differ; the wrapper reduces
    // them to one call on a KvHal. The arguments are zeros and null pointers on purpose: an entry
    // that began to use its output pointer would fail here instead of returning the code.
    const struct
    {
        const char* m_Name;
        std::function<KVAPI_RESULT(KvHal&)> m_Op;
    } cases[] = {
        {"GetFanSpeed", [&](KvHal& h) { return h.GetFanSpeed(0, nullptr); }},
        {"GetTemperature", [&](KvHal& h) { return h.GetTemperature(0, nullptr); }},
        {"GetSubDvcPortMap", [&](KvHal& h) { return h.GetSubDvcPortMap(nullptr); }},
        {"GetSubDvcPortMapOfType", [&](KvHal& h) { return h.GetSubDvcPortMapOfType(0, nullptr); }},
        {"GetSubDvcPortMapEntry", [&](KvHal& h) { return h.GetSubDvcPortMapEntry(0, 0, nullptr); }},
        {"BlindScan", [&](KvHal& h) { return h.BlindScan(0, nullptr, nullptr, 0, 0, 0); }},
        {"HdmiGetStatus", [&](KvHal& h) { return h.HdmiGetStatus(nullptr); }},
        {"HdmiGetItem", [&](KvHal& h) { return h.HdmiGetItem(0, nullptr, nullptr); }},
        {"HdmiSetValue3", [&](KvHal& h) { return h.HdmiSetValue3(0); }},
        {"HdmiSetPair8", [&](KvHal& h) { return h.HdmiSetPair8(0, 0); }},
        {"HdmiGetPair9", [&](KvHal& h) { return h.HdmiGetPair9(nullptr, nullptr); }},
        {"HdmiSetFlag4", [&](KvHal& h) { return h.HdmiSetFlag4(0); }},
        {"HdmiSetFlag5", [&](KvHal& h) { return h.HdmiSetFlag5(0); }},
        {"HdmiReset", [&](KvHal& h) { return h.HdmiReset(); }},
        {"HdmiSetTriple10", [&](KvHal& h) { return h.HdmiSetTriple10(0, 0, 0); }},
        {"HdmiGetTriple11", [&](KvHal& h) { return h.HdmiGetTriple11(nullptr, nullptr, nullptr); }},
        {"HdmiSetFlag6", [&](KvHal& h) { return h.HdmiSetFlag6(0); }},
        {"HdmiSetFlag7", [&](KvHal& h) { return h.HdmiSetFlag7(0); }},
        {"HdmiReadBlock", [&](KvHal& h) { return h.HdmiReadBlock(0, nullptr); }},
        {"HdmiWriteBlock", [&](KvHal& h) { return h.HdmiWriteBlock(0, nullptr, 0); }},
        {"Unsupported175", [&](KvHal& h) { return h.Unsupported175(); }},
        {"Unsupported176", [&](KvHal& h) { return h.Unsupported176(); }},
        {"Unsupported201", [&](KvHal& h) { return h.Unsupported201(); }},
        {"Unsupported202", [&](KvHal& h) { return h.Unsupported202(); }},
        {"Unsupported203", [&](KvHal& h) { return h.Unsupported203(); }},
        {"IpTxSetIpPars", [&](KvHal& h) { return h.IpTxSetIpPars(0, ipPars, nullptr, nullptr); }},
        {"IpRxSetBuffer", [&](KvHal& h) { return h.IpRxSetBuffer(0, 0, 0, 0, 0, 0); }},
        {"ReadSubDvcRegister", [&](KvHal& h) { return h.ReadSubDvcRegister(0, nullptr, 0); }},
        {"ReadSubDvcRegisterField",
         [&](KvHal& h) { return h.ReadSubDvcRegisterField(0, 0, 0, nullptr, 0); }},
        {"WriteSubDvcRegister", [&](KvHal& h) { return h.WriteSubDvcRegister(0, 0, 0); }},
        {"WriteSubDvcRegisterMasked",
         [&](KvHal& h) { return h.WriteSubDvcRegisterMasked(0, 0, 0, 0, 0); }},
        {"ManufExecuteTest", [&](KvHal& h) { return h.ManufExecuteTest(0, 0, 0, nullptr); }},
        {"ManufGetApplication", [&](KvHal& h) { return h.ManufGetApplication(nullptr); }},
        {"GetNwCounter", [&](KvHal& h) { return h.GetNwCounter(0, 0, nullptr); }},
        {"ReadPhyRegister", [&](KvHal& h) { return h.ReadPhyRegister(0, 0, nullptr); }},
        {"SetupBlockTransfer", [&](KvHal& h) { return h.SetupBlockTransfer(0, 0, 0); }},
        {"GetBlockTransferStatus", [&](KvHal& h) { return h.GetBlockTransferStatus(nullptr); }},
        {"StartBlockTransfer", [&](KvHal& h) { return h.StartBlockTransfer(); }},
        {"StartBlockTransfer2", [&](KvHal& h) { return h.StartBlockTransfer2(); }},
        {"WaitBlockTransfer", [&](KvHal& h) { return h.WaitBlockTransfer(0); }},
        {"ManufSetApplication", [&](KvHal& h) { return h.ManufSetApplication(0, 0); }},
        {"SetPowerMode", [&](KvHal& h) { return h.SetPowerMode(0); }},
        {"WritePhyRegister", [&](KvHal& h) { return h.WritePhyRegister(0, 0, 0); }},
        {"RebootDevice", [&](KvHal& h) { return h.RebootDevice(0); }},
        {"RegisterCmd", [&](KvHal& h) { return h.RegisterCmd(nullptr, 0, nullptr, nullptr); }},
        {"ManufUploadFirmware",
         [&](KvHal& h) { return h.ManufUploadFirmware(0, nullptr, 0, nullptr); }},
        {"RxLoopbackWrite", [&](KvHal& h) { return h.RxLoopbackWrite(nullptr, 0); }},
        {"IpTxWrite", [&](KvHal& h) { return h.IpTxWrite(nullptr, 0); }},
        {"SetNwBypass", [&](KvHal& h) { return h.SetNwBypass(0); }},
        {"DeviceExclusiveAccess", [&](KvHal& h) { return h.DeviceExclusiveAccess(0, 0); }},
        {"AttachDevice", [&](KvHal& h) { return h.AttachDevice(0, 0, 0); }},
        {"InitEventRequest", [&](KvHal& h) { return h.InitEventRequest(nullptr); }},
        {"DecodeEventRequest",
         [&](KvHal& h) { return h.DecodeEventRequest(nullptr, nullptr, nullptr, nullptr); }},
        {"RegisterEvents", [&](KvHal& h) { return h.RegisterEvents(0); }},
        {"UnregisterEvents", [&](KvHal& h) { return h.UnregisterEvents(); }},
        {"GetDriverVersion",
         [&](KvHal& h) { return h.GetDriverVersion(nullptr, nullptr, nullptr, nullptr); }},
        {"GetDeviceNodeNames", [&](KvHal& h) { return h.GetDeviceNodeNames(nullptr); }},
        {"I2cLock", [&](KvHal& h) { return h.I2cLock(0); }},
        {"I2cLockPort", [&](KvHal& h) { return h.I2cLockPort(0, 0); }},
        {"I2cUnlock", [&](KvHal& h) { return h.I2cUnlock(); }},
        {"I2cUnlockPort", [&](KvHal& h) { return h.I2cUnlockPort(0); }},
        {"I2cReadDev", [&](KvHal& h) { return h.I2cReadDev(0, nullptr, 0, 0); }},
        {"I2cRead", [&](KvHal& h) { return h.I2cRead(0, 0, nullptr, 0); }},
        {"I2cWriteDev", [&](KvHal& h) { return h.I2cWriteDev(0, nullptr, 0, 0); }},
        {"I2cWrite", [&](KvHal& h) { return h.I2cWrite(0, 0, nullptr, 0); }},
        {"I2cWriteReadDev",
         [&](KvHal& h) { return h.I2cWriteReadDev(0, nullptr, 0, 0, nullptr, 0, 0); }},
        {"I2cWriteRead", [&](KvHal& h) { return h.I2cWriteRead(0, 0, nullptr, 0, 0, nullptr, 0); }},
        {"GetIoConfig", [&](KvHal& h) { return h.GetIoConfig(nullptr, 0); }},
        {"SetIoConfig", [&](KvHal& h) { return h.SetIoConfig(nullptr, 0); }},
        {"SetUsbDriverValue", [&](KvHal& h) { return h.SetUsbDriverValue(0); }},
        {"GetPropertyStr",
         [&](KvHal& h) { return h.GetPropertyStr(nullptr, key, nullptr, nullptr); }},
        {"SetUsbDriverPair", [&](KvHal& h) { return h.SetUsbDriverPair(0, 0); }},
        {"GetStatusWord96", [&](KvHal& h) { return h.GetStatusWord96(nullptr); }},
        {"SetGenlock", [&](KvHal& h) { return h.SetGenlock(0, 0, 0); }},
        {"VpdDelete", [&](KvHal& h) { return h.VpdDelete(0, nullptr, 0); }},
        {"VpdRead", [&](KvHal& h) { return h.VpdRead(0, nullptr, nullptr, nullptr, 0); }},
        {"VpdWrite", [&](KvHal& h) { return h.VpdWrite(0, nullptr, nullptr, 0, 0, 0); }},
        {"SpiWriteCmd0", [&](KvHal& h) { return h.SpiWriteCmd0(0); }},
        {"SpiWriteCmd1", [&](KvHal& h) { return h.SpiWriteCmd1(0); }},
        {"SpiLatch", [&](KvHal& h) { return h.SpiLatch(); }},
        {"SpiWriteCmd4", [&](KvHal& h) { return h.SpiWriteCmd4(0); }},
        {"SetAdcCtrlBit0", [&](KvHal& h) { return h.SetAdcCtrlBit0(0); }},
        {"SetAdcCtrlBit4", [&](KvHal& h) { return h.SetAdcCtrlBit4(0); }},
        {"GetAdcStatusBit0", [&](KvHal& h) { return h.GetAdcStatusBit0(nullptr); }},
        {"SetAdcParam12Hi", [&](KvHal& h) { return h.SetAdcParam12Hi(0); }},
        {"SetAdcParam32", [&](KvHal& h) { return h.SetAdcParam32(0); }},
        {"SetAdcCtrlBit12", [&](KvHal& h) { return h.SetAdcCtrlBit12(0); }},
        {"SetAdcParam40", [&](KvHal& h) { return h.SetAdcParam40(0); }},
        {"SetAdcParam20", [&](KvHal& h) { return h.SetAdcParam20(0); }},
        {"SetAdcCtrlBit8", [&](KvHal& h) { return h.SetAdcCtrlBit8(0); }},
        {"SetAdcParam16", [&](KvHal& h) { return h.SetAdcParam16(0); }},
        {"AdcChipWrite", [&](KvHal& h) { return h.AdcChipWrite(0, 0); }},
        {"SetAdcParam12Lo", [&](KvHal& h) { return h.SetAdcParam12Lo(0); }},
        {"SetAdcParam24", [&](KvHal& h) { return h.SetAdcParam24(0); }},
        {"SetIqdCtrlBit0", [&](KvHal& h) { return h.SetIqdCtrlBit0(0); }},
        {"SetIqdParam4", [&](KvHal& h) { return h.SetIqdParam4(0); }},
        {"LoadIqdCoefs", [&](KvHal& h) { return h.LoadIqdCoefs(nullptr, 0); }},
        {"SetIqdParam8", [&](KvHal& h) { return h.SetIqdParam8(0); }},
        {"SetRpmField24", [&](KvHal& h) { return h.SetRpmField24(0); }},
        {"SetRpmField16", [&](KvHal& h) { return h.SetRpmField16(0); }},
        {"SetRpmEnable", [&](KvHal& h) { return h.SetRpmEnable(0); }},
        {"GetRpmStatusLo", [&](KvHal& h) { return h.GetRpmStatusLo(nullptr); }},
        {"GetRpmStatusHi", [&](KvHal& h) { return h.GetRpmStatusHi(nullptr); }},
        {"SetRpmField20", [&](KvHal& h) { return h.SetRpmField20(0); }},
        {"SetSrcEnable", [&](KvHal& h) { return h.SetSrcEnable(0); }},
        {"SetSrcParam16", [&](KvHal& h) { return h.SetSrcParam16(0); }},
        {"ExclusiveAccess", [&](KvHal& h) { return h.ExclusiveAccess(0, 0); }},
        {"GetTableProperty",
         [&](KvHal& h) { return h.GetTableProperty(key, nullptr, 0, nullptr, nullptr); }},
        {"GetModIndirect", [&](KvHal& h) { return h.GetModIndirect(nullptr); }},
        {"SetModIndirect", [&](KvHal& h) { return h.SetModIndirect(0); }},
        {"GetRfGainPair", [&](KvHal& h) { return h.GetRfGainPair(nullptr, nullptr); }},
        {"SetRfGainPair", [&](KvHal& h) { return h.SetRfGainPair(0, 0); }},
        {"GetModCoefTable", [&](KvHal& h) { return h.GetModCoefTable(0, nullptr, 0); }},
        {"SetModCoefTable", [&](KvHal& h) { return h.SetModCoefTable(0, nullptr, 0); }},
        {"GetModFilterCoefs", [&](KvHal& h) { return h.GetModFilterCoefs(nullptr, 0); }},
        {"SetModFilterCoefs", [&](KvHal& h) { return h.SetModFilterCoefs(nullptr, 0); }},
        {"GetModReg40Lo", [&](KvHal& h) { return h.GetModReg40Lo(nullptr); }},
        {"SetModReg40Lo", [&](KvHal& h) { return h.SetModReg40Lo(0); }},
        {"GetModPair88", [&](KvHal& h) { return h.GetModPair88(nullptr, nullptr); }},
        {"SetModPair88", [&](KvHal& h) { return h.SetModPair88(0, 0); }},
        {"GetRfLevelSet",
         [&](KvHal& h) { return h.GetRfLevelSet(nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"SetRfLevelSet", [&](KvHal& h) { return h.SetRfLevelSet(0, 0, 0, 0, 0); }},
        {"GetModSpectrum", [&](KvHal& h) { return h.GetModSpectrum(nullptr); }},
        {"SetModSpectrum", [&](KvHal& h) { return h.SetModSpectrum(0); }},
        {"GetModPair44", [&](KvHal& h) { return h.GetModPair44(nullptr, nullptr); }},
        {"SetModPair44", [&](KvHal& h) { return h.SetModPair44(0, 0); }},
        {"SetClockSelect", [&](KvHal& h) { return h.SetClockSelect(0); }},
        {"GetRfFlag64b4", [&](KvHal& h) { return h.GetRfFlag64b4(nullptr); }},
        {"SetRfFlag64b4", [&](KvHal& h) { return h.SetRfFlag64b4(0); }},
        {"GetRfLoRange", [&](KvHal& h) { return h.GetRfLoRange(nullptr); }},
        {"SetRfLoRange", [&](KvHal& h) { return h.SetRfLoRange(0); }},
        {"GetRfSelect", [&](KvHal& h) { return h.GetRfSelect(nullptr); }},
        {"SetRfSelect", [&](KvHal& h) { return h.SetRfSelect(0); }},
        {"GetRfLock", [&](KvHal& h) { return h.GetRfLock(nullptr); }},
        {"GetRfLock2", [&](KvHal& h) { return h.GetRfLock2(nullptr); }},
        {"GetRfStatusFlags", [&](KvHal& h) { return h.GetRfStatusFlags(nullptr); }},
        {"GetRfStatusBit", [&](KvHal& h) { return h.GetRfStatusBit(nullptr); }},
        {"GetRfStatusBit2", [&](KvHal& h) { return h.GetRfStatusBit2(nullptr); }},
        {"GetRfPllPair", [&](KvHal& h) { return h.GetRfPllPair(nullptr, nullptr); }},
        {"SetRfPllPair", [&](KvHal& h) { return h.SetRfPllPair(0, 0); }},
        {"GetRfPllTriple", [&](KvHal& h) { return h.GetRfPllTriple(nullptr, nullptr, nullptr); }},
        {"SetRfPllTriple", [&](KvHal& h) { return h.SetRfPllTriple(0, 0, 0); }},
        {"SetRfPllFields", [&](KvHal& h) { return h.SetRfPllFields(0, 0, 0); }},
        {"GetRfPllFields", [&](KvHal& h) { return h.GetRfPllFields(nullptr, nullptr, nullptr); }},
        {"SetRfPllEnable", [&](KvHal& h) { return h.SetRfPllEnable(0); }},
        {"ClearModReg92", [&](KvHal& h) { return h.ClearModReg92(); }},
        {"GetModReg92", [&](KvHal& h) { return h.GetModReg92(nullptr); }},
        {"GetModTableEntry",
         [&](KvHal& h) { return h.GetModTableEntry(0, nullptr, nullptr, nullptr); }},
        {"SetModTableEntry", [&](KvHal& h) { return h.SetModTableEntry(0, 0, 0, 0); }},
        {"GetModReg84Hi", [&](KvHal& h) { return h.GetModReg84Hi(nullptr, nullptr); }},
        {"SetModReg84Hi", [&](KvHal& h) { return h.SetModReg84Hi(0, 0); }},
        {"GetRfField60Triple",
         [&](KvHal& h) { return h.GetRfField60Triple(nullptr, nullptr, nullptr); }},
        {"SetRfField60Triple", [&](KvHal& h) { return h.SetRfField60Triple(0, 0, 0); }},
        {"SetModReg40Bit24", [&](KvHal& h) { return h.SetModReg40Bit24(0); }},
        {"SetRfParams", [&](KvHal& h) { return h.SetRfParams(0, 0, 0, 0, 0, 0); }},
        {"GetNwLinkStatus", [&](KvHal& h) { return h.GetNwLinkStatus(0, nullptr); }},
        {"SetNwLinkControl", [&](KvHal& h) { return h.SetNwLinkControl(0, 0); }},
        {"GetNwSpeed", [&](KvHal& h) { return h.GetNwSpeed(0, nullptr, nullptr); }},
        {"SetNwSpeed", [&](KvHal& h) { return h.SetNwSpeed(0, 0, 0); }},
        {"GetMacAddress", [&](KvHal& h) { return h.GetMacAddress(0, nullptr); }},
        {"IpTxAttach", [&](KvHal& h) { return h.IpTxAttach(nullptr); }},
        {"IpTxClearFlags", [&](KvHal& h) { return h.IpTxClearFlags(0, 0); }},
        {"IpTxDetach", [&](KvHal& h) { return h.IpTxDetach(0); }},
        {"IpTxGetFlags", [&](KvHal& h) { return h.IpTxGetFlags(0, nullptr, nullptr); }},
        {"IpTxReset", [&](KvHal& h) { return h.IpTxReset(0); }},
        {"IpTxSetTxControl", [&](KvHal& h) { return h.IpTxSetTxControl(0, 0); }},
        {"IpRxAttach", [&](KvHal& h) { return h.IpRxAttach(nullptr); }},
        {"IpRxClearFlags", [&](KvHal& h) { return h.IpRxClearFlags(0, 0); }},
        {"IpRxDetach", [&](KvHal& h) { return h.IpRxDetach(0); }},
        {"IpRxGetFlags", [&](KvHal& h) { return h.IpRxGetFlags(0, nullptr, nullptr); }},
        {"IpRxGetIpPars", [&](KvHal& h) { return h.IpRxGetIpPars(0, nullptr); }},
        {"IpRxGetStatistics", [&](KvHal& h) { return h.IpRxGetStatistics(0, nullptr); }},
        {"IpRxSetIpPars", [&](KvHal& h) { return h.IpRxSetIpPars(0, ipPars); }},
        {"IpRxSetRxMode", [&](KvHal& h) { return h.IpRxSetRxMode(0, 0); }},
        {"IpRxGetStatus", [&](KvHal& h) { return h.IpRxGetStatus(0, nullptr, nullptr); }},
        {"IpRxGetTsRate", [&](KvHal& h) { return h.IpRxGetTsRate(0, nullptr); }},
        {"IpRxReset", [&](KvHal& h) { return h.IpRxReset(0); }},
        {"IpRxSetRxControl", [&](KvHal& h) { return h.IpRxSetRxControl(0, 0); }},
        {"SetDmaOwner", [&](KvHal& h) { return h.SetDmaOwner(0, 0); }},
        {"RxRead", [&](KvHal& h) { return h.RxRead(nullptr, 0, nullptr); }},
        {"SetRxIfAdcClock", [&](KvHal& h) { return h.SetRxIfAdcClock(0); }},
        {"RxClearFlags", [&](KvHal& h) { return h.RxClearFlags(0); }},
        {"SetRxInvert", [&](KvHal& h) { return h.SetRxInvert(0); }},
        {"GetRxFlags", [&](KvHal& h) { return h.GetRxFlags(nullptr, nullptr); }},
        {"GetRxLoopStatus", [&](KvHal& h) { return h.GetRxLoopStatus(0, nullptr, nullptr); }},
        {"RxReset", [&](KvHal& h) { return h.RxReset(0); }},
        {"GetRxStatusEx", [&](KvHal& h) { return h.GetRxStatusEx(nullptr, nullptr, nullptr); }},
        {"GetRxTsRateBps", [&](KvHal& h) { return h.GetRxTsRateBps(nullptr); }},
        {"GetRxViolCount", [&](KvHal& h) { return h.GetRxViolCount(nullptr); }},
        {"DmaBufferCreate", [&](KvHal& h) { return h.DmaBufferCreate(0, 0, 0, 0, nullptr); }},
        {"DmaBufferRelease", [&](KvHal& h) { return h.DmaBufferRelease(0, 0); }},
        {"DmaBufferStart", [&](KvHal& h) { return h.DmaBufferStart(0, 0, 0); }},
        {"DmaBufferStop", [&](KvHal& h) { return h.DmaBufferStop(0, 0, 0); }},
        {"GetDmaState", [&](KvHal& h) { return h.GetDmaState(nullptr, nullptr); }},
        {"TxClearFlags", [&](KvHal& h) { return h.TxClearFlags(0); }},
        {"GetTxPacketOverhead", [&](KvHal& h) { return h.GetTxPacketOverhead(nullptr); }},
        {"GetExtClkFreq", [&](KvHal& h) { return h.GetExtClkFreq(nullptr); }},
        {"SetFailsafeAlive", [&](KvHal& h) { return h.SetFailsafeAlive(); }},
        {"SetFailsafeAlivePort", [&](KvHal& h) { return h.SetFailsafeAlivePort(0); }},
        {"SetFailsafeConfig", [&](KvHal& h) { return h.SetFailsafeConfig(0, 0); }},
        {"SetFailsafeConfigPort", [&](KvHal& h) { return h.SetFailsafeConfigPort(0, 0, 0); }},
        {"GetFailsafeInfo", [&](KvHal& h) { return h.GetFailsafeInfo(nullptr, nullptr, nullptr); }},
        {"GetFailsafeInfoPort",
         [&](KvHal& h) { return h.GetFailsafeInfoPort(0, nullptr, nullptr, nullptr); }},
        {"GetTxFlags", [&](KvHal& h) { return h.GetTxFlags(nullptr, nullptr); }},
        {"GetTxReg44", [&](KvHal& h) { return h.GetTxReg44(nullptr); }},
        {"SetTxReg44", [&](KvHal& h) { return h.SetTxReg44(0); }},
        {"SetTxReg4Bit17", [&](KvHal& h) { return h.SetTxReg4Bit17(0); }},
        {"GetTxLoopSource", [&](KvHal& h) { return h.GetTxLoopSource(nullptr, nullptr); }},
        {"SetTxLoopSource", [&](KvHal& h) { return h.SetTxLoopSource(0, 0); }},
        {"TxReset", [&](KvHal& h) { return h.TxReset(0); }},
        {"TxWrite", [&](KvHal& h) { return h.TxWrite(nullptr, 0, nullptr); }},
        {"WriteRegisterList", [&](KvHal& h) { return h.WriteRegisterList(nullptr, 0); }},
        {"StartAsyncRequest", [&](KvHal& h) { return h.StartAsyncRequest(nullptr); }},
        {"CancelAsyncRequest", [&](KvHal& h) { return h.CancelAsyncRequest(nullptr); }},
        {"WaitAsyncRequest", [&](KvHal& h) { return h.WaitAsyncRequest(nullptr); }},
        {"WaitAnyAsyncRequest", [&](KvHal& h) { return h.WaitAnyAsyncRequest(requests, nullptr); }},
        {"VpdReadRaw", [&](KvHal& h) { return h.VpdReadRaw(0, nullptr, 0, nullptr, 0); }},
        {"VpdWriteRaw", [&](KvHal& h) { return h.VpdWriteRaw(0, nullptr, 0, 0, 0); }},
        {"GetRefClkCntAddress", [&](KvHal& h) { return h.GetRefClkCntAddress(nullptr); }},
        {"SetTxLoopback", [&](KvHal& h) { return h.SetTxLoopback(0); }},
    };
    for (const auto& c : cases) {
        // The entries share the assertions below, so the trace is what names the operation when
        // one fails.
        SCOPED_TRACE(c.m_Name);
        // A new object for each entry keeps the logs separate; with a shared one, a single stray
        // access would fail the entries after it as well.
        TestHal hal;
        // With the GPS block present there is one more register block that a call could reach, so
        // the empty log below covers that block too.
        hal.m_HasGpsRegs = true;
        EXPECT_EQ(c.m_Op(hal), KVAPI_E_NOT_SUPPORTED);
        EXPECT_TRUE(hal.m_Log.empty());
        // Property reads are recorded apart from register accesses, so an empty m_Log alone would
        // not show that the driver's properties were left alone.
        EXPECT_TRUE(hal.m_PropertyReads.empty());
    }

    // Two operations do not fit the table. ClaimPort succeeds on the base, and GetRxFifoFill gives
    // its error as an int, so the code is converted before comparing. Neither may touch a
    // register.
    TestHal hal;
    EXPECT_EQ(hal.ClaimPort(0, 1), KVAPI_OK);
    EXPECT_EQ(hal.GetRxFifoFill(), int(KVAPI_E_NOT_SUPPORTED));
    EXPECT_TRUE(hal.m_Log.empty());
}

// Calls the same operation through both interfaces of one object, then deletes it through one of
// them. This holds only if both interfaces lead to the same implementation and deletion through
// the interface runs the full destructor.
TEST(KvHalTest, BothViewsReachOneBodyAndDestroyOneObject)
{
    // Declared before the service that gets its address, because the flag is written while the hal
    // is being destroyed and read after that.
    bool destroyed = false;
    auto client = std::make_unique<RecordingDemodSvc>();
    client->m_Destroyed = &destroyed;
    // A raw pointer, since the test itself deletes the object through an interface below. The hal
    // takes over the service, so the service's end shows that the hal's members were destroyed
    // too.
    auto* hal = new TestHal(std::move(client));
    // Bit 8 of transmit word 28 says that loop-back is on; without it the read would end with
    // KVAPI_E_NO_LOOPBACK. Word 32 holds the data, and word mode 1 lets four bytes come from one
    // access.
    hal->Word(B::Tx, 28) = 1u << 8;
    hal->Word(B::Tx, 32) = 0x44332211;
    hal->m_TxLoopbackWordMode = 1;

    IKvHalInt& internal = *hal;
    IKvHal& outer = *hal;
    uint8_t viaInternal[4] = {};
    uint8_t viaOuter[4] = {};
    EXPECT_EQ(internal.TxLoopbackRead(viaInternal, 4), KVAPI_OK);
    EXPECT_EQ(outer.TxLoopbackRead(viaOuter, 4), KVAPI_OK);
    EXPECT_EQ(0, std::memcmp(viaInternal, viaOuter, 4));
    // The low byte of the word comes first: 0x44332211 is stored as 0x11, 0x22, 0x33, 0x44.
    EXPECT_EQ(viaInternal[0], 0x11);
    // Each call reads the control word once and the data word once, so two calls leave four
    // entries.
    EXPECT_EQ(hal->m_Log.size(), 4u);

    // Ends the whole object, so hal and outer dangle from here on; only the local flag may still
    // be looked at.
    delete &internal;
    EXPECT_TRUE(destroyed);
}

namespace {

// Gives the four capabilities that a probe of a port requires the same successful value. An absent
// one ends the probe with KVAPI_E_NOT_FOUND, so tests of the later properties call this first. The
// loop-back modes and the transmit-null flag stay absent.
void SetCaps(TestHal& hal, int64_t value)
{
    for (const char* name : {"CAP_DVBRAW10B", "CAP_TIMESTAMP64", "CAP_SDITIME", "CAP_TXONTIME"})
        hal.m_Properties[name] = {KVAPI_OK, value};
}

} // namespace

// Port -1 means the device itself and not a port. The probe then succeeds at once, with no
// property read and with the flags as they were.
TEST(KvHalTest, ProbeOfTheDeviceReadsNothing)
{
    TestHal hal;
    // Set beforehand so that a probe which reset its flags before looking at the port number would
    // be noticed.
    hal.m_Timestamp64 = hal.m_TxNull = true;
    hal.m_TxLoopbackWordMode = 1;
    EXPECT_EQ(hal.ProbeCapabilities(-1), KVAPI_OK);
    EXPECT_TRUE(hal.m_PropertyReads.empty());
    EXPECT_TRUE(hal.m_Timestamp64);
    EXPECT_TRUE(hal.m_TxNull);
    EXPECT_EQ(hal.m_TxLoopbackWordMode, 1);
}

// Fixes the order of the reads as well as where each value ends up. The order matters because a
// failing capability ends the probe, and so decides which flags have been updated by then.
TEST(KvHalTest, ProbeReadsThePortsCapabilitiesInOrder)
{
    TestHal hal;
    SetCaps(hal, 1);
    // One capability differs from the other three, so a value stored in the wrong flag shows up.
    hal.m_Properties["CAP_SDITIME"] = {KVAPI_OK, 0};
    // Bit 32 is set above a low word of 1. The mode is kept in 32 bits, so 0x100000001 has to
    // arrive as 1. The receive mode gets 0, which tells the two directions apart.
    hal.m_Properties["TESTING_LOOP_BACK_32B_TX"] = {KVAPI_OK, 0x100000001};
    hal.m_Properties["TESTING_LOOP_BACK_32B_RX"] = {KVAPI_OK, 0};
    hal.m_Properties["HARDWARE_SUPPORTS_TXNULL"] = {KVAPI_OK, 1};
    EXPECT_EQ(hal.ProbeCapabilities(3), KVAPI_OK);

    const std::vector<std::string> order = {
        "CAP_DVBRAW10B",           "CAP_TIMESTAMP64",          "CAP_SDITIME",
        "CAP_TXONTIME",            "TESTING_LOOP_BACK_32B_TX", "TESTING_LOOP_BACK_32B_RX",
        "HARDWARE_SUPPORTS_TXNULL"};
    EXPECT_EQ(hal.m_PropertyReads, order);
    // The port number is the one part of the key that comes from the argument. The type number,
    // the sub-device and the remaining words must be these fixed values in each of the seven
    // reads, or the lookup would ask for something else.
    for (const KvHalPropKey& key : hal.m_PropertyKeys) {
        EXPECT_EQ(key.m_Port, 3);
        EXPECT_EQ(key.m_TypeNumber, -1);
        EXPECT_EQ(key.m_SubDevice, -1);
        EXPECT_EQ(key.m_Word3, 0);
        EXPECT_EQ(key.m_Word4, 0);
        EXPECT_EQ(key.m_Word5, -1);
    }
    EXPECT_TRUE(hal.m_DvbRaw10b);
    EXPECT_TRUE(hal.m_Timestamp64);
    EXPECT_FALSE(hal.m_SdiTime);
    EXPECT_TRUE(hal.m_TxOnTime);
    EXPECT_EQ(hal.m_TxLoopbackWordMode, 1);  // the low 32 bits
    EXPECT_EQ(hal.m_RxLoopbackWordMode, 0);
    EXPECT_TRUE(hal.m_TxNull);
}

// The four capabilities are mandatory: the first read that fails ends the probe, and its code
// becomes the result. Flags set before that point keep their new values; nothing is rolled back.
TEST(KvHalTest, ProbeEndsAtAFailingCapabilityRead)
{
    TestHal hal;
    hal.m_Properties["CAP_DVBRAW10B"] = {KVAPI_OK, 1};
    // The failing read also carries a value of 1, as the driver may leave something in its output;
    // the result code decides, not the value.
    hal.m_Properties["CAP_TIMESTAMP64"] = {KVAPI_E_DEV_DRIVER, 1};
    // Set before the probe, because CAP_TXONTIME comes after the failing read and its flag must
    // survive unchanged.
    hal.m_TxOnTime = true;
    EXPECT_EQ(hal.ProbeCapabilities(0), KVAPI_E_DEV_DRIVER);
    // The read that failed is the last entry, which shows that the probe neither retried it nor
    // went on to CAP_SDITIME.
    EXPECT_EQ(hal.m_PropertyReads, (std::vector<std::string>{"CAP_DVBRAW10B", "CAP_TIMESTAMP64"}));
    EXPECT_TRUE(hal.m_DvbRaw10b);
    EXPECT_TRUE(hal.m_TxOnTime) << "a flag after the failure changed";

    // Nothing is configured here, so the very first read reports KVAPI_E_NOT_FOUND. This differs
    // from the loop-back modes and the transmit-null flag, whose absence does not fail the probe.
    TestHal absent;  // an absent capability is a failure too
    EXPECT_EQ(absent.ProbeCapabilities(0), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(absent.m_PropertyReads.size(), 1u);
}

// The loop-back modes are optional. A read that gives anything but KVAPI_OK, even another success
// code such as KVAPI_OK_PENDING, stores -1 for "no mode", and the probe goes on and succeeds.
TEST(KvHalTest, ProbeKeepsLoopbackModesOnlyOnAnExactSuccess)
{
    const struct
    {
        const char* m_Name;
        bool m_Present;
        KVAPI_RESULT m_Result;
        // The mode expected in both directions, as both properties get the same result and value
        // in a row.
        int32_t m_Mode;
    } cases[] = {
        {"present", true, KVAPI_OK, 1},
        {"other success", true, KVAPI_OK_PENDING, -1},
        {"failing", true, KVAPI_E_DEV_DRIVER, -1},
        {"absent", false, KVAPI_OK, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        TestHal hal;
        // The required capabilities have to succeed, or the probe would end before it reached the
        // two modes.
        SetCaps(hal, 0);
        // Neither 1 nor -1, so both outcomes prove that the probe stored something. A probe that
        // merely skipped a failing read would leave the 7.
        hal.m_TxLoopbackWordMode = hal.m_RxLoopbackWordMode = 7;
        if (c.m_Present) {
            hal.m_Properties["TESTING_LOOP_BACK_32B_TX"] = {c.m_Result, 1};
            hal.m_Properties["TESTING_LOOP_BACK_32B_RX"] = {c.m_Result, 1};
        }
        // The result is the same for each row: a driver error on a loop-back mode is not passed
        // on.
        EXPECT_EQ(hal.ProbeCapabilities(0), KVAPI_OK);
        EXPECT_EQ(hal.m_TxLoopbackWordMode, c.m_Mode);
        EXPECT_EQ(hal.m_RxLoopbackWordMode, c.m_Mode);
    }
}

// The transmit-null flag lies between the other two kinds of property. Its absence is accepted and
// means false, but another error fails the probe, and the flag is cleared in that case too.
TEST(KvHalTest, ProbeOfTheTxNullFlag)
{
    const struct
    {
        const char* m_Name;
        bool m_Present;
        // What the property read gives, as opposed to m_Result, which is what the probe makes of
        // it. They differ in handling only for an absent property, which becomes a success.
        KVAPI_RESULT m_Read;
        int64_t m_Value;
        KVAPI_RESULT m_Result;
        bool m_TxNull;
    } cases[] = {
        {"absent", false, KVAPI_OK, 0, KVAPI_OK, false},
        {"set", true, KVAPI_OK, 1, KVAPI_OK, true},
        {"clear", true, KVAPI_OK, 0, KVAPI_OK, false},
        {"failing", true, KVAPI_E_DEV_DRIVER, 0, KVAPI_E_DEV_DRIVER, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        TestHal hal;
        SetCaps(hal, 0);
        // Starts as the opposite of the expected value, so a row passes only if the probe really
        // wrote the flag, also where the property is absent or its read fails.
        hal.m_TxNull = !c.m_TxNull;
        if (c.m_Present)
            hal.m_Properties["HARDWARE_SUPPORTS_TXNULL"] = {c.m_Read, c.m_Value};
        EXPECT_EQ(hal.ProbeCapabilities(0), c.m_Result);
        EXPECT_EQ(hal.m_TxNull, c.m_TxNull);
    }
}

// Bounds both polls of the RF chip. Ready at the 101st read still succeeds; a chip that stays busy
// gives KVAPI_E_TIMEOUT after exactly 101 reads.
TEST(KvHalTest, RfReadyPollsReadAHundredAndOneTimesAtMost)
{
    uint8_t data[4] = {1, 2, 3, 4};
    const struct
    {
        const char* m_Name;
        int m_Offset;
        // The bit that ends the poll. The two operations watch different words: bit 18 of word 52
        // for the single commands and bit 0 of word 80 for the burst.
        uint32_t m_Ready;
        std::function<KVAPI_RESULT(KvHal&)> m_Op;
    } polls[] = {
        {"RfChipWaitReady", 52, 1u << 18, [](KvHal& h) { return h.RfChipWaitReady(); }},
        {"RfChipWriteBurst", 80, 1u << 0,
         [&](KvHal& h) { return h.RfChipWriteBurst(0, 1, data); }},
    };
    for (const auto& poll : polls) {
        // 1 is ready at once, 101 is the last read that counts, and 0 stands for a chip that does
        // not become ready. The values between check that the poll stops as soon as the bit
        // appears.
        for (const int readyAt : {1, 51, 52, 101, 0}) {
            SCOPED_TRACE(testing::Message() << poll.m_Name << " ready at read " << readyAt);
            TestHal hal;
            int reads = 0;
            // Runs before a read is served, so the read that brings the count to readyAt already
            // sees the bit. The count is incremented before it is compared and so starts at 1,
            // which is why 0 cannot match.
            hal.m_BeforeRead = [&](B block, int offset) {
                if (block == B::Rf && offset == poll.m_Offset && ++reads == readyAt)
                    hal.Word(B::Rf, offset) = poll.m_Ready;
            };
            EXPECT_EQ(poll.m_Op(hal), readyAt == 0 ? KVAPI_E_TIMEOUT : KVAPI_OK);
            // The exact count also shows that a successful burst does not poll word 80 again after
            // it has written its command.
            EXPECT_EQ(hal.Reads(B::Rf, poll.m_Offset), readyAt == 0 ? 101 : readyAt);
        }
    }
}

// Checks the words written for a single register read, a register write and a reset, and where
// each waits for the chip. Read and write wait before the command; reset writes first and waits
// afterwards.
TEST(KvHalTest, RfChipCommandsGoThroughTheCommandWord)
{
    // The chip answers ready with the data byte 0x3C on every read.
    const auto chip = [](TestHal& hal) {
        // Replaces the low byte and sets the ready bit but keeps the other bits, so the command
        // just written stays visible. After the command 0x18500 the next read gives 0x5853C. The
        // hook refers to the caller's hal, so it must not be moved to another object.
        hal.m_BeforeRead = [&hal](B block, int offset) {
            if (block == B::Rf && offset == 52)
                hal.Word(B::Rf, 52) = (hal.Word(B::Rf, 52) & ~0xFFu) | 1u << 18 | 0x3C;
        };
    };

    TestHal read;
    chip(read);
    uint8_t value = 0;
    EXPECT_EQ(read.RfChipRead(0x85, &value), KVAPI_OK);
    EXPECT_EQ(value, 0x3C);
    // One access comes before the command and two after it, since the data byte is valid only once
    // the chip has reported ready again.
    ASSERT_EQ(read.m_Log.size(), 4u);
    EXPECT_TRUE(read.m_Log[1].m_Write);
    // Register 0x85 loses its top bit and becomes 0x05, so the word is 0x18500. Without the cut,
    // the extra bit would run into bit 15, which is part of the read command.
    EXPECT_EQ(read.m_Log[1].m_Value, 0x18000u | 0x05u << 8);  // register cut to 7 bits

    TestHal write;
    chip(write);
    EXPECT_EQ(write.RfChipWrite(0xFF, 0x5A), KVAPI_OK);
    ASSERT_EQ(write.m_Log.size(), 2u);  // no wait after the write
    // Register 0xFF becomes 0x7F in bits 8 to 14 and the data goes into the low byte, which gives
    // 0x17F5A. Bit 15 is clear here and set in a read, and that is what tells the two commands
    // apart.
    EXPECT_EQ(write.m_Log[1].m_Value, 0x10000u | 0x7Fu << 8 | 0x5A);

    TestHal reset;
    chip(reset);
    EXPECT_EQ(reset.RfChipReset(), KVAPI_OK);
    ASSERT_EQ(reset.m_Log.size(), 2u);
    // The reset word goes out without a wait before it, so a chip that is stuck busy can still be
    // reset. The wait follows, and its single read is the second entry.
    EXPECT_TRUE(reset.m_Log[0].m_Write);
    EXPECT_EQ(reset.m_Log[0].m_Value, 0x20000u);
    EXPECT_FALSE(reset.m_Log[1].m_Write);
}

// A burst carries one to four bytes in a single data word. The command word holds the address of
// the last byte, not the first, together with the count less one.
TEST(KvHalTest, RfBurstPacksTheBytesAndRefusesBadArgumentsUntouched)
{
    const uint8_t data[4] = {0x01, 0x02, 0x03, 0x04};
    TestHal hal;
    // The burst waits for bit 0 of word 80 before it writes; without this line it would run into
    // the timeout.
    hal.Word(B::Rf, 80) = 1;
    EXPECT_EQ(hal.RfChipWriteBurst(83, 4, data), KVAPI_OK);
    // The first byte lands in the low eight bits, so 01 02 03 04 becomes 0x04030201.
    EXPECT_EQ(hal.Word(B::Rf, 84), 0x04030201u);
    // Four bytes from 83 end at 83 + 4 - 1 = 86, and the count field is 4 - 1 = 3, so the word is
    // 0x56000E. The start address is within the limit even though the end lies beyond it.
    EXPECT_EQ(hal.Word(B::Rf, 80), 86u << 16 | 3u << 2 | 2u);

    TestHal one;
    one.Word(B::Rf, 80) = 1;
    EXPECT_EQ(one.RfChipWriteBurst(10, 1, data), KVAPI_OK);
    // The bytes past the count must not leak into the word, although the array holds three more;
    // the unused part is zero.
    EXPECT_EQ(one.Word(B::Rf, 84), 0x01u);
    // With one byte the last address equals the first and the count field is 0, which leaves
    // 0xA0002.
    EXPECT_EQ(one.Word(B::Rf, 80), 10u << 16 | 2u);

    const struct
    {
        int m_Address;
        int m_Count;
        const uint8_t* m_Bytes;
    } refused[] = {{0, 0, data}, {0, 5, data}, {84, 1, data}, {0, -1, data}, {0, 2, nullptr}};
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << "address " << c.m_Address << " count " << c.m_Count);
        TestHal bad;
        // The chip is ready, so a refusal can come only from the check of the arguments.
        bad.Word(B::Rf, 80) = 1;
        EXPECT_EQ(bad.RfChipWriteBurst(c.m_Address, c.m_Count, c.m_Bytes), KVAPI_E_INVALID_PARS);
        // The arguments are checked before the first poll; a refused burst does not even read the
        // ready bit.
        EXPECT_TRUE(bad.m_Log.empty());
    }
}

// The time is two 32-bit words that cannot be read at once. Reading high, low, high and comparing
// the two high words rules out a low word from after a carry paired with a high word from before
// it. There are four attempts at most.
TEST(KvHalTest, GpsTimeIsReadBetweenTwoEqualHighWords)
{
    const struct
    {
        int m_ConsistentAt;  // attempt whose two high words agree; 0 never
        KVAPI_RESULT m_Result;
        uint32_t m_Low;
        uint32_t m_High;
    } cases[] = {
        {1, KVAPI_OK, 0x1001, 0x11},
        {4, KVAPI_OK, 0x1004, 0x41},
        {0, KVAPI_E_DEVICE, 0x1004, 0x42},  // the last attempt's low and second high word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_ConsistentAt);
        TestHal hal;
        hal.m_HasGpsRegs = true;
        int highReads = 0;
        int lowReads = 0;
        // Plays a clock whose high word changes in the middle of an attempt until the chosen one.
        // Low reads give 0x1001, 0x1002 and so on, so the value returned tells which attempt it
        // came from.
        hal.m_BeforeRead = [&](B block, int offset) {
            if (block != B::Gps)
                return;
            if (offset == 8) {
                hal.Word(B::Gps, 8) = 0x1000 + uint32_t(++lowReads);
            } else if (offset == 12) {
                // Each attempt reads the high word twice, so reads 0 and 1 belong to attempt 1 and
                // reads 2 and 3 to attempt 2. This has to be worked out before the next line
                // advances the counter.
                const int attempt = highReads / 2 + 1;
                const bool second = highReads++ % 2 == 1;
                const bool moves = attempt != c.m_ConsistentAt;
                // The upper digit is the attempt and the lower one tells the two reads apart.
                // Attempt 4 gives 0x41 and then 0x42 while the word moves, or 0x41 twice when it
                // is consistent.
                hal.Word(B::Gps, 12) = uint32_t(attempt) << 4 | (second && moves ? 2 : 1);
            }
        };
        uint32_t low = 0;
        uint32_t high = 0;
        EXPECT_EQ(hal.GetGpsTime(&low, &high), c.m_Result);
        // The outputs are compared in the failing row as well: after four inconsistent attempts
        // the last values are still stored along with KVAPI_E_DEVICE, so a caller has to go by the
        // result code.
        EXPECT_EQ(low, c.m_Low);
        EXPECT_EQ(high, c.m_High);
        // Three reads an attempt, with no further reads after a consistent one: 3 for the first
        // row and 12 for the other two.
        EXPECT_EQ(int(hal.m_Log.size()), 3 * (c.m_ConsistentAt == 0 ? 4 : c.m_ConsistentAt));
    }
}

// Covers the checks in front of the transfer and the two ways of moving data. Word mode 1 takes
// four bytes from each access and needs a length divisible by four; modes 0 and 2 take one byte
// from each access; -1 is not supported.
TEST(KvHalTest, TransmitLoopbackRead)
{
    const struct
    {
        const char* m_Name;
        bool m_On;
        int32_t m_WordMode;
        int m_Length;
        KVAPI_RESULT m_Result;
        std::vector<uint8_t> m_Data;
        // Includes the read of the control word, which comes first in each row. Eight bytes cost 1
        // + 2 accesses in word mode, while three bytes cost 1 + 3 in byte mode.
        size_t m_Accesses;
    } cases[] = {
        {"off", false, 1, 8, KVAPI_E_NO_LOOPBACK, {}, 1},
        {"no word mode", true, -1, 8, KVAPI_E_NOT_SUPPORTED, {}, 1},
        {"words", true, 1, 8, KVAPI_OK, {0x11, 0x22, 0x33, 0x44, 0x12, 0x22, 0x33, 0x44}, 3},
        {"part of a word", true, 1, 6, KVAPI_E_INVALID_SIZE, {}, 1},
        {"bytes", true, 0, 3, KVAPI_OK, {0x11, 0x12, 0x13}, 4},
        {"bytes in another mode", true, 2, 2, KVAPI_OK, {0x11, 0x12}, 3},
        {"nothing", true, 1, 0, KVAPI_OK, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        TestHal hal;
        hal.m_TxLoopbackWordMode = c.m_WordMode;
        // The "off" value has each bit but bit 8 set, so a check of the wrong bit, or of the whole
        // word against zero, would take the loop-back for on.
        hal.Word(B::Tx, 28) = c.m_On ? 1u << 8 : ~(1u << 8);
        uint32_t next = 0x44332211;
        // Each data read gives a new word, 0x44332211, then 0x44332212, as a FIFO would. Only the
        // low byte changes, so word mode shows 0x12 at index 4 and byte mode shows 0x11, 0x12,
        // 0x13.
        hal.m_BeforeRead = [&](B block, int offset) {
            if (block == B::Tx && offset == 32)
                hal.Word(B::Tx, 32) = next++;
        };
        // Exactly the length asked for, with a guard behind it.
        std::vector<uint8_t> buffer(size_t(c.m_Length) + 4, 0xEE);
        EXPECT_EQ(hal.TxLoopbackRead(buffer.data(), c.m_Length), c.m_Result);
        EXPECT_EQ(hal.m_Log.size(), c.m_Accesses);
        // The contents are defined only for a successful read; the failing rows are checked for
        // their result, their accesses and the guard.
        if (c.m_Result == KVAPI_OK) {
            EXPECT_TRUE(std::equal(c.m_Data.begin(), c.m_Data.end(), buffer.begin()));
        }
        // Runs for failing rows too. In the row with six bytes in word mode, a read that rounded
        // the length up to two whole words would spill into the guard.
        for (size_t i = size_t(c.m_Length); i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE) << "stored past the length at " << i;
    }
}

// Seconds become ticks of 54 MHz, rounded towards minus infinity. Integer division in C++
// truncates towards zero, so negative values with a remainder need one step down: -1/7 s is
// -7714285.7 ticks and becomes -7714286, while -1/3 s divides evenly and stays at -18000000.
TEST(KvHalTest, ReferenceClockTicksRoundDown)
{
    const struct
    {
        KvFraction m_Seconds;
        KVAPI_RESULT m_Result;
        // Used only where the conversion succeeds; for a failing row the output must keep the
        // value it had. The row with 1700000000123456 microseconds fits as a result, but its
        // numerator times 54000000 is about 9.18e22, so multiplying first in 64 bits would
        // overflow.
        int64_t m_Ticks;
    } cases[] = {
        {KvFraction(0), KVAPI_OK, 0},
        {KvFraction(1), KVAPI_OK, 54000000},
        {KvFraction(1, 3), KVAPI_OK, 18000000},
        {KvFraction(1, 7), KVAPI_OK, 7714285},
        {KvFraction(-1, 7), KVAPI_OK, -7714286},
        {KvFraction(-1, 3), KVAPI_OK, -18000000},  // exact: no step down
        {KvFraction(1, 54000001), KVAPI_OK, 0},
        {KvFraction(-1, 54000001), KVAPI_OK, -1},
        {KvFraction(1700000000123456, 1000000), KVAPI_OK, 91800000006666624},
        {KvFraction(1, 0), KVAPI_E_INTERNAL, 0},
        {KvFraction(INT64_MAX / 2), KVAPI_E_INTERNAL, 0},  // does not fit 64 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Seconds.m_num << "/" << c.m_Seconds.m_den);
        // A value that no row expects as a result, so an output that was written on failure, or
        // not written on success, is seen.
        int64_t ticks = -42;
        EXPECT_EQ(RefClkTicksFromSeconds(c.m_Seconds, &ticks), c.m_Result);
        EXPECT_EQ(ticks, c.m_Result == KVAPI_OK ? c.m_Ticks : -42);
    }
}

// The base has no hardware counter to read and derives the count from the time of day. The exact
// value cannot be predicted, so it is bracketed by the same conversion done just before and just
// after; the clock must not be set back in between.
TEST(KvHalTest, ReferenceClockFollowsTheWallClock)
{
    const auto ticksNow = [] {
        KvFraction now;
        EXPECT_EQ(now.FromTimeOfDay(), KVAPI_OK);
        int64_t ticks = 0;
        EXPECT_EQ(RefClkTicksFromSeconds(now, &ticks), KVAPI_OK);
        // Converted to unsigned to match the counter, so that the comparisons below do not mix
        // signed and unsigned values.
        return uint64_t(ticks);
    };
    TestHal hal;
    const uint64_t before = ticksNow();
    uint64_t count = 0;
    EXPECT_EQ(hal.GetRefClkCnt64(&count), KVAPI_OK);
    const uint64_t after = ticksNow();
    EXPECT_LE(before, count);
    EXPECT_LE(count, after);
    // The count comes from the system's clock alone, without a register access.
    EXPECT_TRUE(hal.m_Log.empty());
}

namespace {

// A family with a counter of its own: the 32-bit count is its low word.
class CountingHal : public TestHal
{
public:
    // Lets a test make the counter fail; it is both the result returned and the condition for
    // storing a count.
    KVAPI_RESULT m_Result = KVAPI_OK;
    KVAPI_RESULT GetRefClkCnt64(uint64_t* count) override
    {
        // The two halves of the constant differ, so taking the high word, 0x12345678, would not go
        // unnoticed. On failure the output is left alone.
        if (m_Result == KVAPI_OK)
            *count = 0x123456789ABCDEF0;
        return m_Result;
    }
};

} // namespace

// GetRefClkCnt gets its value through the virtual 64-bit read, so a family that overrides that one
// method has a matching 32-bit count without further code.
TEST(KvHalTest, ShortReferenceClockIsTheLowWord)
{
    CountingHal hal;
    uint32_t count = 0;
    EXPECT_EQ(hal.GetRefClkCnt(&count), KVAPI_OK);
    EXPECT_EQ(count, 0x9ABCDEF0u);

    hal.m_Result = KVAPI_E_DEV_DRIVER;
    // A recognisable value, to show that a failed 64-bit read passes its code on and leaves the
    // caller's variable untouched.
    count = 7;
    EXPECT_EQ(hal.GetRefClkCnt(&count), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(count, 7u);
}

// The driver and the library number the video standards differently. Each row is checked in both
// directions, so the mapping has to be one to one: two driver codes for one library code would
// break the way back.
TEST(KvHalTest, VideoStandardsBothWays)
{
    const struct
    {
        int m_Driver;
        int m_Library;
    } rows[] = {
        {1, KVAPI_VIDSTD_1080PSF23_98},  {2, KVAPI_VIDSTD_1080PSF24},
        {3, KVAPI_VIDSTD_1080PSF25},     {4, KVAPI_VIDSTD_1080PSF29_97},
        {5, KVAPI_VIDSTD_1080PSF30},     {6, KVAPI_VIDSTD_480P59_94},
        {7, KVAPI_VIDSTD_525P59_94},     {8, KVAPI_VIDSTD_625P50},
        {256, KVAPI_VIDSTD_720P60},      {258, KVAPI_VIDSTD_720P30},
        {260, KVAPI_VIDSTD_720P50},      {262, KVAPI_VIDSTD_720P25},
        {264, KVAPI_VIDSTD_720P24},      {266, KVAPI_VIDSTD_1080P60},
        {267, KVAPI_VIDSTD_1080P30},     {268, KVAPI_VIDSTD_1080P50},
        {269, KVAPI_VIDSTD_1080P25},     {272, KVAPI_VIDSTD_1080P24},
        {330, KVAPI_VIDSTD_1080I60},     {332, KVAPI_VIDSTD_1080I50},
        {344, KVAPI_VIDSTD_625I50},      {384, KVAPI_VIDSTD_720P59_94},
        {386, KVAPI_VIDSTD_720P29_97},   {392, KVAPI_VIDSTD_720P23_98},
        {394, KVAPI_VIDSTD_1080P59_94},  {395, KVAPI_VIDSTD_1080P29_97},
        {400, KVAPI_VIDSTD_1080P23_98},  {458, KVAPI_VIDSTD_1080I59_94},
        {470, KVAPI_VIDSTD_525I59_94},   {778, KVAPI_VIDSTD_1080P60B},
        {780, KVAPI_VIDSTD_1080P50B},    {906, KVAPI_VIDSTD_1080P59_94B},
        {4097, KVAPI_VIDSTD_2160P23_98}, {4098, KVAPI_VIDSTD_2160P24},
        {4099, KVAPI_VIDSTD_2160P25},    {4100, KVAPI_VIDSTD_2160P29_97},
        {4101, KVAPI_VIDSTD_2160P30},    {4102, KVAPI_VIDSTD_2160P50},
        {4103, KVAPI_VIDSTD_2160P59_94}, {4104, KVAPI_VIDSTD_2160P60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.m_Driver);
        EXPECT_EQ(KvHal::VidStdFromDriver(row.m_Driver), row.m_Library);
        EXPECT_EQ(KvHal::VidStdToDriver(row.m_Library), row.m_Driver);
    }
    // The special codes cross over. Driver -1 pairs with library 0, while library -1, the unknown
    // code, pairs with driver 0, so neither value may be passed through without translation.
    EXPECT_EQ(KvHal::VidStdFromDriver(-1), 0);
    EXPECT_EQ(KvHal::VidStdToDriver(0), -1);
    // Values next to the known ranges or in their gaps: 9 follows 8, 257 lies between 256 and 258,
    // and 4096 and 4105 enclose the 2160p codes. They must give the unknown code and not the
    // nearest standard; -2 shows that -1 is the one special negative value.
    for (const int driver : {0, 9, 257, 4096, 4105, -2})
        EXPECT_EQ(KvHal::VidStdFromDriver(driver), -1) << driver;
    // The "B" forms of 2160p and the unknown code have no driver code.
    for (const int library : {int(KVAPI_VIDSTD_2160P50B), int(KVAPI_VIDSTD_2160P59_94B),
                              int(KVAPI_VIDSTD_2160P60B), -1, 1003})
        EXPECT_EQ(KvHal::VidStdToDriver(library), 0) << library;
}
