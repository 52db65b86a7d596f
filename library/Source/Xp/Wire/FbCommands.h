// The command numbers of each function-block type, named after what the command does
// (or, where only its number is known, after its number). The library's proxies send them
// and the simulated blocks answer them.
#pragma once

#include <cstdint>

namespace KvWire::FbCmd {

/// The exclusive-access request of every block (KvWire::FbExclusiveAccessCode).
namespace ExclusiveAccess {
enum Command : int32_t {
    Acquire = 0,
    Release = 1,
    Check = 2,
    PassOn = 3,
};
} // namespace ExclusiveAccess

/// The command set of the I/Q FIR filters (IQFIR, IQFIR2XCLK).
namespace IqFir {
enum Command : int32_t {
    GetConfig = 0,
    GetCoefficients = 1,
    GetOperationalMode = 2,
    SetCoefficients = 3,
    SetOperationalMode = 4,
};
} // namespace IqFir

/// The command set of the demodulation front end and the decimating sample-rate converter
/// (IQDEMOD, IQDOWNSRC).
namespace IqConfig {
enum Command : int32_t {
    GetConfig = 0,
    GetOperationalMode = 1,
    SetConfig = 2,
    SetOperationalMode = 3,
};
} // namespace IqConfig

/// What the two channel SDI receivers share (CHSDIRX, CHSDIRXPHYONLY).
namespace ChSdiRx {
enum Command : int32_t {
    Open = 0,
    GetOperationalMode = 3,
    SetOperationalMode = 4,
};
} // namespace ChSdiRx

/// Register debug access of a device.
namespace CORE_DEBUG {
enum Command : int32_t {
    ReadRegisterBlock = 0,
    ReadRegisters = 1,
    WriteRegisters = 2,
    PortCommand = 3,
};
} // namespace CORE_DEBUG

/// Driver events of a device, waited for as asynchronous requests.
namespace CORE_EVENT {
enum Command : int32_t {
    PrepareEventWait = 0,
    Subscribe = 1,
    SendEventCommand = 2,
    Unsubscribe = 3,
};
} // namespace CORE_EVENT

/// IO configuration of a device and its ports, exchanged by name.
namespace CORE_IOCONFIG {
enum Command : int32_t {
    GetIoConfig = 0,
    SetIoConfig = 1,
};
} // namespace CORE_IOCONFIG

/// Device properties by name: integers, texts and tables.
namespace CORE_PROPS {
enum Command : int32_t {
    GetProperty = 0,
    GetStringProperty = 1,
    GetTableProperty = 2,
};
} // namespace CORE_PROPS

/// The device's time-of-day clock.
namespace CORE_TOD {
enum Command : int32_t {
    SetTime = 0,
    GetAdjustment = 1,
    GetConfig = 2,
    GetTimeOfDay = 3,
    SetAdjustment = 4,
    SetConfig = 5,
    AdjustTime = 6,
};
} // namespace CORE_TOD

/// The vital-product-data store of a device: items by keyword and the raw area.
namespace CORE_VPD {
enum Command : int32_t {
    EraseSections = 0,
    GetProperties = 1,
    ReadItem = 2,
    WriteItem = 3,
    DeleteItem = 4,
    ReadRaw = 5,
    WriteRaw = 6,
};
} // namespace CORE_VPD

/// Accumulating FIFO of the DMA throughput test.
namespace ACCUFIFO {
enum Command : int32_t {
    GetParam0 = 0,
    GetParam1 = 1,
    GetParams2 = 2,
    GetParam3 = 3,
    GetValues = 4,
    Command5 = 5,
    SetParam6 = 6,
    SetParam7 = 7,
};
} // namespace ACCUFIFO

/// Interface to the AD9789 modulator DAC of the I/Q modulator cards.
namespace AD9789ITF {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
};
} // namespace AD9789ITF

/// ASI receiver of a port.
namespace ASIRX {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetRawMode = 1,
    GetPolarityCtrl = 2,
    GetStatus = 3,
    GetParam4 = 4,
    GetParam5 = 5,
    GetParam6 = 6,
    SetOperationalMode = 7,
    SetRawMode = 8,
    SetPolarityCtrl = 9,
    SetParam10 = 10,
};
} // namespace ASIRX

/// ASI transmitter of a port.
namespace ASITXG {
enum Command : int32_t {
    GetParam0 = 0,
    GetOperationalMode = 1,
    SetParam2 = 2,
    SetOperationalMode = 3,
    ClearFlags = 4,
};
} // namespace ASITXG

/// ASI transmit serialiser of a port.
namespace ASITXSER {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
};
} // namespace ASITXSER

/// Burst FIFO between a port's DMA controller and its interface.
namespace BURSTFIFO {
enum Command : int32_t {
    SetFifoConfig = 0,
    GetParam1 = 1,
    GetFifoStatus = 2,
    GetOperationalMode = 3,
    GetEventCount = 4,
    GetProperties = 5,
    GetParam6 = 6,
    SetParam7 = 7,
    SetOperationalMode = 8,
    SetParam9 = 9,
};
} // namespace BURSTFIFO

/// DMA controller of a port: moves stream data between a ring in host memory and the
/// port's FIFO.
namespace CDMAC {
enum Command : int32_t {
    RegisterBuffer = 0,
    ClearFlags = 1,
    ReleaseBuffer = 2,
    GetStatus = 3,
    GetCounters = 4,
    GetProperties = 5,
    GetWriteOffset = 6,
    GetParams7 = 7,
    GetReadOffset = 8,
    ClearFifo = 9,
    SetOperationalMode = 10,
    SetReadOffset = 11,
    SetDmaMode = 12,
    SetWriteOffset = 13,
    Command14 = 14,
};
} // namespace CDMAC

/// Channel SDI receiver that writes received frames into a receive ring the driver maps
/// into the process.
namespace CHSDIRX {
enum Command : int32_t {
    Open = ChSdiRx::Open,
    SetConfig = 1,
    Close = 2,
    GetOperationalMode = ChSdiRx::GetOperationalMode,
    SetOperationalMode = ChSdiRx::SetOperationalMode,
    GetRxInfo = 5,
    GetWriteOffset = 6,
    SetReadOffset = 7,
    GetProperties = 8,
    GetStatus = 9,
    MapBuffer = 10,
};
} // namespace CHSDIRX

/// Physical layer of a channel SDI receiver, without a receive buffer.
namespace CHSDIRXPHYONLY {
enum Command : int32_t {
    Open = ChSdiRx::Open,
    SetConfig = 1,
    Close = 2,
    GetOperationalMode = ChSdiRx::GetOperationalMode,
    SetOperationalMode = ChSdiRx::SetOperationalMode,
    GetStatus = 5,
};
} // namespace CHSDIRXPHYONLY

/// Clock counter of the board.
namespace CLKCNT {
enum Command : int32_t {
    GetCounters = 0,
};
} // namespace CLKCNT

/// Constant-data sink of the DMA throughput test: consumes test data from the host.
namespace CONSTSINK {
enum Command : int32_t {
    GetParam0 = 0,
    GetParam1 = 1,
    GetParam2 = 2,
    GetParam3 = 3,
    GetOperationalMode = 4,
    GetParam5 = 5,
    GetParam6 = 6,
    GetParams7 = 7,
    SetParam8 = 8,
    SetParam9 = 9,
    SetParam10 = 10,
    SetOperationalMode = 11,
    SetParam12 = 12,
    Command13 = 13,
    Command14 = 14,
};
} // namespace CONSTSINK

/// Constant-data source of the DMA throughput test: produces test data towards the host.
namespace CONSTSOURCE {
enum Command : int32_t {
    GetParam1 = 1,
    GetOperationalMode = 2,
    GetParam3 = 3,
    GetParam4 = 4,
    GetParams5 = 5,
    SetParam6 = 6,
    SetParam7 = 7,
    SetOperationalMode = 8,
    SetParam9 = 9,
    Command10 = 10,
    Command11 = 11,
};
} // namespace CONSTSOURCE

/// DiSEqC controller of a satellite input.
namespace DISEQC {
enum Command : int32_t {
    SetParam0 = 0,
    SendMessage = 1,
    SendReceive = 2,
    SetParam3 = 3,
};
} // namespace DISEQC

/// Data-path converter block of a port.
namespace DATAC {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
};
} // namespace DATAC

/// Clock-domain crossing of a port's data path.
namespace DATACDC {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
};
} // namespace DATACDC

/// Data FIFO of a port's stream path.
namespace DATAFIFO {
enum Command : int32_t {
    SetFifoConfig = 0,
    GetParam1 = 1,
    GetFifoStatus = 2,
    GetOperationalMode = 3,
    GetParam4 = 4,
    GetEventCount = 5,
    GetProperties = 6,
    SetParam7 = 7,
    SetOperationalMode = 8,
};
} // namespace DATAFIFO

/// FIFO in the device's DDR memory.
namespace DDRFIFO {
enum Command : int32_t {
    GetFifoLoad = 0,
    GetOperationalMode = 1,
    GetStatus = 2,
    SetOperationalMode = 3,
};
} // namespace DDRFIFO

/// Front end of the device's DDR memory: raw word access.
namespace DDRFRONT {
enum Command : int32_t {
    ReadWords = 0,
    WriteWords = 1,
    GetParams2 = 2,
};
} // namespace DDRFRONT

/// Genlock controller of the board.
namespace GENLOCKCTRL {
enum Command : int32_t {
    GetEntries = 4,
    GetParams5 = 5,
    SetParams6 = 6,
    GetStatus = 7,
};
} // namespace GENLOCKCTRL

/// Named general-purpose IO of the board.
namespace GPIO {
enum Command : int32_t {
    GetValue = 0,
    SetValue = 1,
};
/// The pin's name field, after the request header.
inline constexpr uint32_t NameFieldSize = 36;
} // namespace GPIO

/// GPS time receiver of the board.
namespace GPSTIME {
enum Command : int32_t {
    GetStatus = 0,
    GetParam1 = 1,
    GetParam2 = 2,
    SetParam3 = 3,
};
} // namespace GPSTIME

/// I2C master.
namespace I2CM {
enum Command : int32_t {
    Read = 0,
    Write = 1,
    WriteRead = 2,
};
} // namespace I2CM

/// Parallel stream input of a port.
namespace IOPARIN {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
};
} // namespace IOPARIN

/// Serial stream input of a port.
namespace IOSERIN {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
};
} // namespace IOSERIN

/// Automatic gain control of the I/Q sample path.
namespace IQAGC {
enum Command : int32_t {
    GetParams0 = 0,
    GetParam1 = 1,
    GetConfig = 2,
    GetParam3 = 3,
    GetOperationalMode = 4,
    SetParam5 = 5,
    SetConfig = 6,
    SetOperationalMode = 7,
};
} // namespace IQAGC

namespace IQDEMOD = IqConfig;

namespace IQDOWNSRC = IqConfig;

/// FIR filter of the I/Q sample path.
namespace IQFIR {
enum Command : int32_t {
    GetConfig = IqFir::GetConfig,
    GetCoefficients = IqFir::GetCoefficients,
    GetOperationalMode = IqFir::GetOperationalMode,
    SetCoefficients = IqFir::SetCoefficients,
    SetOperationalMode = IqFir::SetOperationalMode,
    SetScale = 5,
};
} // namespace IQFIR

namespace IQFIR2XCLK = IqFir;

/// Spectrum inversion of the I/Q sample path.
namespace IQINV {
enum Command : int32_t {
    GetInversion = 0,
    GetOperationalMode = 1,
    SetInversion = 2,
    SetOperationalMode = 3,
};
} // namespace IQINV

/// JESD204 link to the data converter.
namespace IQJESD {
enum Command : int32_t {
    Command0 = 0,
    GetOperationalMode = 1,
    GetFlag2 = 2,
    Command3 = 3,
    SetOperationalMode = 4,
    SetFlag5 = 5,
};
} // namespace IQJESD

/// Mixed controls of the I/Q modulator: test tone, noise level, gain and output.
namespace IQMISC {
enum Command : int32_t {
    GetFlags = 0,
    GetParam1 = 1,
    GetParam2 = 2,
    GetOperationalMode = 3,
    GetParam4 = 4,
    GetOutputFlag = 5,
    GetOutputMode = 6,
    SetTestTone = 7,
    SetNoiseLevel = 8,
    SetParam9 = 9,
    SetOperationalMode = 10,
    SetGain = 11,
    SetOutputFlag = 12,
    SetOutputMode = 13,
};
} // namespace IQMISC

/// Noise generator of the I/Q modulator.
namespace IQNOISE {
enum Command : int32_t {
    GetParam0 = 0,
    GetOperationalMode = 1,
    SetOperationalMode = 2,
};
} // namespace IQNOISE

/// Power meter of the I/Q sample path.
namespace IQPWR {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetPower = 1,
    GetAvgLength = 2,
    SetOperationalMode = 3,
    SetAvgLength = 4,
};
} // namespace IQPWR

/// Synchronisation block of the I/Q sample path.
namespace IQSYNC {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetParams1 = 1,
    GetStatus = 2,
    GetSyncMode = 3,
    GetParam4 = 4,
    GetParam5 = 5,
    SetOperationalMode = 6,
    SetRateIncrement = 7,
    SetSfnMode = 8,
    SetTimeOffset = 9,
    SetCoarseDelay = 10,
};
} // namespace IQSYNC

/// Sample unpacker of the I/Q sample path.
namespace IQUNPCK {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetParam1 = 1,
    SetOperationalMode = 2,
    SetPackMode = 3,
};
} // namespace IQUNPCK

/// Interpolating up-converter of the I/Q sample path.
namespace IQUP {
enum Command : int32_t {
    GetParam0 = 0,
    GetConfig = 1,
    GetOperationalMode = 2,
    SetPhaseOffset = 3,
    SetConfig = 4,
    SetOperationalMode = 5,
};
} // namespace IQUP

/// Keep-alive block of the board.
namespace KA {
enum Command : int32_t {
    GetStatus = 0,
    Trigger = 1,
    SetConfig = 2,
};
} // namespace KA

/// LED block of the board.
namespace LEDB {
enum Command : int32_t {
    QueryLed = 0,
    SetLedControl = 1,
};
} // namespace LEDB

/// Network interface of a port with an Ethernet interface, and its network pipes.
namespace Nw {
enum Command : int32_t {
    GetMacAddress = 4,
    GetLinkStatus = 11,
};
} // namespace Nw

/// Requests of the network block's pipe code (KvWire::FbNwPipeCode).
namespace NwPipe {
enum Command : int32_t {
    CreatePipe = 2,
    ReleasePipe = 3,  ///< addressed to the pipe's id
    ReadSfpEeprom = 5,
};
/// Kinds and sub-kinds 0 to 3 of a pipe travel as codes 3 to 6; -1 is no sub-kind.
inline constexpr int32_t FirstKindCode = 3;
inline constexpr int32_t KindCodeCount = 4;
inline constexpr int32_t NoSubKindCode = -1;
} // namespace NwPipe

/// Requests of a network pipe's ring (KvWire::FbNwRingCode), addressed to the pipe's id.
namespace NwRing {
enum Command : int32_t {
    RegisterBuffer = 0,
    ReleaseBuffer = 2,
    GetProperties = 3,
    GetStatus = 4,
    ClearFlags = 5,
    SetOperationalMode = 6,
    SetReadOffset = 7,
    GetDriverWriteOffset = 8,
    SetWriteOffset = 9,
    GetDriverReadOffset = 10,
    RegisterEvent = 11,
    RegisterEvent2 = 12,
    SetIpPars = 13,
};
} // namespace NwRing

/// Sync separator of the reference input.
namespace LMH1981 {
enum Command : int32_t {
    GetStatus = 0,
};
} // namespace LMH1981

/// Multi-image reboot of the board.
namespace MBCREBOOT {
enum Command : int32_t {
    GetImageDirectory = 0,
    GetParams1 = 1,
    Reboot = 2,
};
} // namespace MBCREBOOT

/// Reboot of the board.
namespace REBOOT {
enum Command : int32_t {
    Reboot = 0,
};
} // namespace REBOOT

/// 12G-to-3G SDI converter.
namespace S12GTO3G {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetFlag1 = 1,
    SetOperationalMode = 2,
    SetFlag3 = 3,
};
} // namespace S12GTO3G

/// SDI transmit physical layer.
namespace SDITXPHY {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetConfig = 1,
    GetFlag2 = 2,
    GetFlag3 = 3,
    SetOperationalMode = 4,
    SetConfig = 5,
    SetFlag6 = 6,
    Command7 = 7,
    GetFlag8 = 8,
    GetFlag9 = 9,
    SetParams10 = 10,
    GetRateCode = 11,
    GetParam12 = 12,
    SetControl = 13,
};
} // namespace SDITXPHY

/// 12G-SDI demultiplexer.
namespace SDIDMX12G {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetMode = 1,
    SetOperationalMode = 2,
    SetMode = 3,
};
} // namespace SDIDMX12G

/// 12G-SDI multiplexer.
namespace SDIMUX12G {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 2,
};
} // namespace SDIMUX12G

/// SDI receiver with its measurement of the incoming signal.
namespace SDIRX {
enum Command : int32_t {
    GetRateCode0 = 0,
    GetOperationalMode = 1,
    GetFlag2 = 2,
    GetRateCode3 = 3,
    SetOperationalMode = 5,
    SetFlag6 = 6,
    SetRateCode = 7,
    GetStatus = 8,
};
} // namespace SDIRX

/// SDI receive framer.
namespace SDIRXF {
enum Command : int32_t {
    GetParams0 = 0,
    GetConfig = 1,
    GetRateCode2 = 2,
    GetOperationalMode = 3,
    SetParams4 = 4,
    SetConfig = 5,
    SetOperationalMode = 6,
    GetParams7 = 7,
    GetParam8 = 8,
};
} // namespace SDIRXF

/// SDI receive protocol stage.
namespace SDIRXP {
enum Command : int32_t {
    GetParam0 = 0,
    GetRateCode1 = 1,
    GetOperationalMode = 2,
    GetRateCode3 = 3,
    SetOperationalMode = 5,
    SetRateCode = 6,
    GetStatus = 7,
};
} // namespace SDIRXP

/// SDI transmit framer.
namespace SDITXF {
enum Command : int32_t {
    GetParams0 = 0,
    GetOperationalMode = 1,
    SetParams2 = 2,
    SetOperationalMode = 3,
    GetStatus = 4,
    GetRateCode = 5,
    GetParam6 = 6,
};
} // namespace SDITXF

/// SDI transmit protocol stage.
namespace SDITXP {
enum Command : int32_t {
    GetFlags = 1,
    GetRateCode = 2,
    GetOperationalMode = 3,
    GetConfig = 4,
    SetFlags = 5,
    SetConfig = 5,
    SetOperationalMode = 6,
};
} // namespace SDITXP

/// SDI port configuration block.
namespace SDIXCFG {
enum Command : int32_t {
    GetConfigTable = 0,
    SetConfig = 1,
};
} // namespace SDIXCFG

/// Temperature sensor.
namespace SENSTEMP {
enum Command : int32_t {
    GetProperties = 0,
    GetTemperature = 1,
};
} // namespace SENSTEMP

/// Interface to the Si2166 demodulator chip.
namespace SI2166ITF {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
    GetConfig = 2,
    SetEnable = 3,
};
} // namespace SI2166ITF

/// SPI master.
namespace SPIM {
enum Command : int32_t {
    GetProperties = 0,
    Read = 1,
    Write = 2,
    WriteRead = 3,
};
} // namespace SPIM

/// SPI master of the firmware flash.
namespace SPIMF {
enum Command : int32_t {
    SetWriteProtect = 0,
    GetProperties = 1,
    Erase = 2,
    Read = 3,
    Write = 4,
};
} // namespace SPIMF

/// SPI PROM.
namespace SPIPROM {
enum Command : int32_t {
    SetWriteProtect = 0,
    GetProperties = 1,
    Read = 2,
    Write = 3,
};
} // namespace SPIPROM

/// Quad-link mapping block of the SDI receivers.
namespace ST425LR {
enum Command : int32_t {
    GetMapping = 0,
    SetMapping = 2,
    SetOperationalMode = 3,
};
} // namespace ST425LR

/// Data-path switch.
namespace SWITCH {
enum Command : int32_t {
    GetParams0 = 0,
    GetParams1 = 1,
    SetPosition = 2,
    Command3 = 3,
    GetOperationalMode = 4,
    SetOperationalMode = 5,
};
} // namespace SWITCH

/// Temperature and fan manager.
namespace TEMPFANMGR {
enum Command : int32_t {
    GetFanState = 0,
    GetFanCount = 1,
    GetTempSensorCount = 2,
    GetTempSensorProperties = 3,
    GetTemperature = 4,
};
} // namespace TEMPFANMGR

/// Time-of-day clock control.
namespace TODCLKCTRL {
enum Command : int32_t {
    GetStatus = 0,
};
} // namespace TODCLKCTRL

/// Transport-stream receive formatter.
namespace TSRXFMT {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetRawMode = 1,
    GetParam2 = 2,
    GetParam3 = 3,
    SetOperationalMode = 4,
    SetRawMode = 5,
    SetParam6 = 6,
};
} // namespace TSRXFMT

/// I/O block of the 5807 I/Q modulator card.
namespace IO_5807 {
enum Command : int32_t {
    Command0 = 0,
    GetParam1 = 1,
    GetFlags2 = 2,
    GetStatusFlag = 3,
    GetFlag4 = 4,
    GetFlag5 = 5,
    SetParam6 = 6,
    SetOutput = 7,
    SetFlag8 = 8,
    SetFlag9 = 9,
    Command10 = 10,
};
} // namespace IO_5807

/// RF attenuator control of the 5807 I/Q modulator card.
namespace ATTNCTRL_5807 {
enum Command : int32_t {
    GetAttenuators = 0,
    SetAttenuators = 1,
};
} // namespace ATTNCTRL_5807

/// AD5320 DAC of the 5923 satellite receiver card.
namespace AD5320_5923 {
enum Command : int32_t {
    GetParams0 = 0,
    GetParams1 = 1,
    GetParams2 = 2,
    GetOperationalMode = 3,
    SetParams4 = 4,
    SetParams5 = 5,
    SetOperationalMode = 6,
};
} // namespace AD5320_5923

/// ADS4246 ADC of the 5923 satellite receiver card.
namespace ADS4246_5923 {
enum Command : int32_t {
    GetOperationalMode = 0,
    SetOperationalMode = 1,
};
} // namespace ADS4246_5923

/// Data-stream multiplexer of the 5923 satellite receiver card.
namespace DATASTMUX_5923 {
enum Command : int32_t {
    GetSelection = 0,
    SetSelection = 1,
};
} // namespace DATASTMUX_5923

/// I/Q FIR filter of the 5923 satellite receiver card.
namespace IQFIR_5923 {
enum Command : int32_t {
    GetParam0 = 0,
    GetParam1 = 1,
    SetParam2 = 2,
};
} // namespace IQFIR_5923

/// I/Q capture of the 5923 satellite receiver card.
namespace IQCGRAB_5923 {
enum Command : int32_t {
    GetParams0 = 0,
    GetValues = 1,
    SetValues = 2,
};
} // namespace IQCGRAB_5923

/// I/Q power meter of the 5923 satellite receiver card.
namespace IQPWR_5923 {
enum Command : int32_t {
    GetAvgLength = 0,
    SetAvgLength = 1,
};
} // namespace IQPWR_5923

/// I/Q sample source of the 5923 satellite receiver card, with a serial data port.
namespace IQSRC5923_5923 {
enum Command : int32_t {
    SetParam0 = 0,
    Write = 1,
    WriteRead = 2,
    SetParam3 = 3,
};
} // namespace IQSRC5923_5923

/// Receiver block of the 5923 with symbol rate, carrier offset and level ratio.
namespace LNBH25_5923 {
enum Command : int32_t {
    GetOperationalMode = 0,
    GetParam1 = 1,
    GetRatioDb = 2,
    GetParam3 = 3,
    GetStatus = 4,
    GetSymbolRate = 5,
    SetOperationalMode = 6,
    SetParam7 = 7,
    SetSymbolRate = 8,
    Command9 = 9,
    GetParams10 = 10,
    GetCarrierOffset = 11,
    Command12 = 12,
    GetParams13 = 13,
    SetParams14 = 14,
};
} // namespace LNBH25_5923

/// Receiver block of the 5923 that returns pairs of 16-bit values.
namespace S2STATS_5923 {
enum Command : int32_t {
    GetPairs = 0,
};
} // namespace S2STATS_5923

/// Receiver block of the 5923 with an operational mode, a status and a table.
namespace S2CRDEMOD_5923 {
enum Command : int32_t {
    Command0 = 0,
    GetOperationalMode = 1,
    GetStatus = 2,
    GetTable = 3,
    SetOperationalMode = 4,
};
} // namespace S2CRDEMOD_5923

} // namespace KvWire::FbCmd
