// The operations a card of sub-devices only forwards, one table per route. An entry is
// X(name, (parameters), route arguments..., (arguments of the sub-device's call)); the
// class declares each entry once and KvaMultiHal_Routes.cpp defines it once.
#pragma once

// To the sub-device of the own port.
#define KVA_MULTI_OWN_PORT_OPS(X) \
    X(DevDataExchange, \
      (const uint8_t* data, int dataLength, uint8_t* buffer, int* length, int extra), \
      (data, dataLength, buffer, length, extra)) \
    X(GetDevStatusWords, (uint32_t words[4]), (words)) \
    X(GetSampleClockMhz, (int* mhz), (mhz)) \
    X(SetFrmBufRxPolarity, (int polarity), (polarity)) \
    X(SetFrmBufTxPolarity, (int polarity), (polarity)) \
    X(SetFrmBufRxControl, (int control), (control)) \
    X(GetRxBit27, (bool* set), (set)) \
    X(GetRxField25, (int* value), (value)) \
    X(SetFrmBufTxControl, (int control), (control)) \
    X(GetFrmBufFifoLoad, (int* load), (load)) \
    X(GetDmaValueB, (int* value), (value)) \
    X(GetFrmBufMaxFifoSize, (int* size), (size)) \
    X(SetFrmBufFifoSize, (int size), (size)) \
    X(FifoDmaRead, (uint8_t* buffer, int* size), (buffer, size)) \
    X(FifoDmaWrite, (const uint8_t* buffer, int* size), (buffer, size)) \
    X(GetRxBit0, (int* mode), (mode)) \
    X(SetRxBit0, (int mode), (mode)) \
    X(SetRxBit1, (bool set), (set)) \
    X(SetRxBit2, (bool set), (set)) \
    X(SetRxBit3, (bool set), (set)) \
    X(GetRxNibble4, (int* value), (value)) \
    X(SetRxCtrlMode, (int mode), (mode)) \
    X(GetRxBit10, (bool* set), (set)) \
    X(GetRxBit9, (bool* set), (set)) \
    X(GetRxNcoWord, (uint32_t* value), (value)) \
    X(GetRxField15, (int* value), (value)) \
    X(SetRxField15, (int value), (value)) \
    X(ClearRxReg4Bit0, (), ()) \
    X(ClearRxReg4Bit1, (), ()) \
    X(GetRxModeBits, (int* mode), (mode)) \
    X(SetRxModeBits, (int mode), (mode)) \
    X(SetRxBit26, (bool set), (set)) \
    X(SetRxBit27, (bool set), (set)) \
    X(GetRxNcoFreq, (int64_t* hz), (hz)) \
    X(SetRxNcoFreq, (int64_t hz), (hz)) \
    X(SetRxRegA, (int selector, uint32_t value), (selector, value)) \
    X(SetRxRegB, (int selector, uint32_t value), (selector, value)) \
    X(SetRxRegC, (int selector, uint32_t value), (selector, value)) \
    X(SetRxRegD, (int selector, uint32_t low, uint32_t high), (selector, low, high)) \
    X(SetRxPairA, (uint32_t low, bool bit16), (low, bit16)) \
    X(SetRxPairB, (uint32_t low, uint32_t high), (low, high)) \
    X(SetRxPairC, (uint32_t low, uint32_t high), (low, high)) \
    X(SetRxPairD, (uint32_t low, uint32_t high), (low, high)) \
    X(SetRxPairE, (uint32_t low, uint32_t high), (low, high)) \
    X(RxIndirectRead, (int address, uint16_t* value), (address, value)) \
    X(RxIndirectWrite, (int address, uint16_t value), (address, value)) \
    X(DmaConfigure, \
      (uint64_t value, uint8_t flagA, uint8_t flagB, int valueC, int valueD, int valueE, \
       uint8_t flagF), \
      (value, flagA, flagB, valueC, valueD, valueE, flagF)) \
    X(DmaStop, (), ()) \
    X(DmaGetFrameCounter, (uint8_t out[8]), (out)) \
    X(DmaGetPairs, (int a, int b, uint8_t out1[8], uint8_t out2[8]), (a, b, out1, out2)) \
    X(DmaSetValue64, (uint64_t value), (value)) \
    X(DmaReadChunk, \
      (uint64_t cardOffset, int* length, const DmaTransferDesc& desc), \
      (cardOffset, length, desc)) \
    X(DmaWriteChunk, \
      (uint64_t cardOffset, int* length, const DmaTransferDesc& desc), \
      (cardOffset, length, desc)) \
    X(DmaGetStatus, (int* vidStd, int* value), (vidStd, value)) \
    X(DmaPrepare, (const DmaTransferDesc& desc, int* value), (desc, value)) \
    X(MsgReset, (), ()) \
    X(MsgRead, \
      (uint8_t* buffer, int value1, int value2, int* length), \
      (buffer, value1, value2, length)) \
    X(MsgWrite, (const uint8_t* data, int length, uint8_t flag), (data, length, flag)) \
    X(EncMessage, \
      (const uint8_t* request, int requestLength, uint8_t* reply, int* replyLength, int timeoutMs), \
      (request, requestLength, reply, replyLength, timeoutMs)) \
    X(GetEncStatus, \
      (int* state, int* status1, int* status2, int* status3), \
      (state, status1, status2, status3)) \
    X(ResetEnc, (), ()) \
    X(SetEncVidStd, (int vidStd), (vidStd)) \
    X(GetEncSourcePort, (int* port), (port)) \
    X(SetEncSourcePort, (int port), (port)) \
    X(FlashSetWriteProtect, (int flash, uint8_t on), (flash, on)) \
    X(FlashErase, (int flash, int start, int length), (flash, start, length)) \
    X(FlashAccess, (int flash, int kind), (flash, kind)) \
    X(FlashGetProperties, (int flash, uint32_t* a, uint32_t* b, uint32_t* c), (flash, a, b, c)) \
    X(FlashRead, \
      (int flash, uint8_t* buffer, int address, int length), \
      (flash, buffer, address, length)) \
    X(FlashWrite, \
      (int flash, const uint8_t* data, int address, int length), \
      (flash, data, address, length)) \
    X(RxRead, (uint8_t* buffer, int length, int* count), (buffer, length, count)) \
    X(RxClearFlags, (int flags), (flags)) \
    X(SetRxInvert, (int mode), (mode)) \
    X(GetRxFlags, (int* flags, int* latched), (flags, latched)) \
    X(RxLedControl, (int state), (state)) \
    X(RxReset, (int kind), (kind)) \
    X(GetRxStatusEx, \
      (int* packetSize, int* secondSize, int* clock), \
      (packetSize, secondSize, clock)) \
    X(GetRxTsRateBps, (int* bps), (bps)) \
    X(GetRxViolCount, (int* count), (count)) \
    X(TxClearFlags, (int flags), (flags)) \
    X(GetTxPacketOverhead, (int* value), (value)) \
    X(GetExtClkFreq, (int* hz), (hz)) \
    X(GetTxFlags, (int* flags, int* latched), (flags, latched)) \
    X(GetTxReg44, (uint32_t* value), (value)) \
    X(SetTxReg44, (uint32_t value), (value)) \
    X(SetTxReg4Bit17, (int value), (value)) \
    X(TxReset, (int kind), (kind)) \
    X(TxWrite, (const uint8_t* buffer, int length, int* count), (buffer, length, count)) \
    X(SetTxLoopback, (uint8_t on), (on)) \
    X(SetFailsafeAlive, (), ()) \
    X(SetFailsafeConfig, (uint8_t enable, int timeout), (enable, timeout)) \
    X(GetFailsafeInfo, (uint8_t* enable, int* timeout, uint8_t* alive), (enable, timeout, alive)) \
    X(SetDmaOwner, (int kind, int value), (kind, value)) \
    X(DmaBufferCreate, \
      (int mode, int channel, int kind, int size, void* buffer), \
      (mode, channel, kind, size, buffer)) \
    X(DmaBufferRelease, (int channel, int kind), (channel, kind)) \
    X(DmaBufferStart, (int unused, int value, int size), (unused, value, size)) \
    X(DmaBufferStop, (int unused, int value, int size), (unused, value, size)) \
    X(ReadRegister, (int offset, uint32_t* value), (offset, value)) \
    X(SetPortMapping, (int block, int size, int shift, int count, bool flag), \
      (block, size, shift, count, flag)) \
    X(ReadRegisterField, \
      (int offset, uint32_t mask, int shift, uint32_t* value), \
      (offset, mask, shift, value)) \
    X(WriteRegister, (int offset, uint32_t value), (offset, value)) \
    X(WriteRegisterMasked, \
      (int offset, uint32_t mask, int shift, uint32_t value), \
      (offset, mask, shift, value)) \
    X(ReadGpsRegister, (int offset, uint32_t* value), (offset, value)) \
    X(ReadGpsRegisterField, \
      (int offset, uint32_t mask, int shift, uint32_t* value), \
      (offset, mask, shift, value)) \
    X(WriteGpsRegister, (int offset, uint32_t value), (offset, value)) \
    X(WriteGpsRegisterMasked, \
      (int offset, uint32_t mask, int shift, uint32_t value), \
      (offset, mask, shift, value)) \
    X(ReadModRegister, (int offset, uint32_t* value), (offset, value)) \
    X(ReadModRegisterField, \
      (int offset, uint32_t mask, int shift, uint32_t* value), \
      (offset, mask, shift, value)) \
    X(WriteModRegister, (int offset, uint32_t value), (offset, value)) \
    X(WriteModRegisterMasked, \
      (int offset, uint32_t mask, int shift, uint32_t value), \
      (offset, mask, shift, value)) \
    X(ReadRfRegister, (int offset, uint32_t* value), (offset, value)) \
    X(ReadRfRegisterField, \
      (int offset, uint32_t mask, int shift, uint32_t* value), \
      (offset, mask, shift, value)) \
    X(WriteRfRegister, (int offset, uint32_t value), (offset, value)) \
    X(WriteRfRegisterMasked, \
      (int offset, uint32_t mask, int shift, uint32_t value), \
      (offset, mask, shift, value)) \
    X(ReadRxRegister, (int offset, uint32_t* value), (offset, value)) \
    X(ReadRxRegisterField, \
      (int offset, uint32_t mask, int shift, uint32_t* value), \
      (offset, mask, shift, value)) \
    X(WriteRxRegister, (int offset, uint32_t value), (offset, value)) \
    X(WriteRxRegisterMasked, \
      (int offset, uint32_t mask, int shift, uint32_t value), \
      (offset, mask, shift, value)) \
    X(ReadTxRegister, (int offset, uint32_t* value), (offset, value)) \
    X(ReadTxRegisterField, \
      (int offset, uint32_t mask, int shift, uint32_t* value), \
      (offset, mask, shift, value)) \
    X(WriteTxRegister, (int offset, uint32_t value), (offset, value)) \
    X(WriteTxRegisterMasked, \
      (int offset, uint32_t mask, int shift, uint32_t value), \
      (offset, mask, shift, value))

// To the first sub-device.
#define KVA_MULTI_FIRST_OPS(X) \
    X(GetDriverVersion, \
      (int* major, int* minor, int* patch, int* build), \
      (major, minor, patch, build)) \
    X(GetRefClkCnt, (uint32_t* count), (count)) \
    X(GetRefClkCnt64, (uint64_t* count), (count)) \
    X(GetSubDvcPortMap, (std::vector<SubDvcPortMapEntry>* map), (map)) \
    X(GetSubDvcPortMapOfType, \
      (int typeNumber, std::vector<SubDvcPortMapEntry>* map), \
      (typeNumber, map)) \
    X(GetSubDvcPortMapEntry, \
      (int typeNumber, int subDevice, std::vector<SubDvcPortMapEntry>* map), \
      (typeNumber, subDevice, map)) \
    X(RebootDevice, (int value), (value)) \
    X(GetFanSpeed, (int fan, int* rpm), (fan, rpm)) \
    X(GetTemperature, (int sensor, int* degrees), (sensor, degrees)) \
    X(GetStatusWord96, (uint32_t* value), (value)) \
    X(SetGenlock, (uint8_t enable, int value, int architecture), (enable, value, architecture)) \
    X(GetRefClkCntAddress, (volatile uint32_t** address), (address)) \
    X(GetDeviceInfo, (KvaDeviceInfo* info), (info)) \
    X(GetDeviceState, (uint32_t* state), (state)) \
    X(GetGenlockStatus, (int* state, int* vidStd), (state, vidStd)) \
    X(GetGenCtrlNibble, (int* value), (value)) \
    X(SetGenCtrlNibble, (int value), (value)) \
    X(SetGenCtrlBit4, (bool set), (set)) \
    X(SetGenReg4Bit0, (), ()) \
    X(SetGenCtrlMode, (int mode), (mode)) \
    X(ClearGenReg8, (), ()) \
    X(GetGenReg8, (uint32_t* value), (value)) \
    X(GetGenRegs16, (uint32_t words[2]), (words))

// To the sub-device of a card port argument (-1: the first), given its port there.
#define KVA_MULTI_PORT_OPS(X) \
    X(I2cLockPort, (int port, int timeoutMs), port, (subPort, timeoutMs)) \
    X(I2cUnlockPort, (int port), port, (subPort)) \
    X(I2cRead, \
      (int port, int address, uint8_t* buffer, int length), \
      port, (subPort, address, buffer, length)) \
    X(I2cWrite, \
      (int port, int address, const uint8_t* data, int length), \
      port, (subPort, address, data, length)) \
    X(I2cWriteRead, \
      (int port, int writeAddress, const uint8_t* data, int writeLength, int readAddress, \
       uint8_t* buffer, int readLength), \
      port, (subPort, writeAddress, data, writeLength, readAddress, buffer, readLength)) \
    X(GetRxLoopStatus, (int port, uint8_t* a, uint8_t* b), port, (subPort, a, b)) \
    X(DevDataRead, \
      (int value, uint8_t* buffer, int* length, int extra), \
      value, (subPort, buffer, length, extra)) \
    X(GetPortAvList, (int port, std::vector<int>* list), port, (subPort, list)) \
    X(ReadAncCapture, (int port, uint8_t* buffer, int size, int* length), port, \
      (subPort, buffer, size, length)) \
    X(GetPortVidStd, \
      (int port, int vidStd[2], uint32_t* value1, uint32_t* value2, int* linkCode), \
      port, (subPort, vidStd, value1, value2, linkCode)) \
    X(GetDmaRecord, (int value, KvaDmaRecord* record), value, (subPort, record)) \
    X(DmaQueryEx, \
      (int port, uint64_t* a, int value, uint64_t* b, uint64_t* c, uint64_t* d, uint32_t* e), \
      port == -1 ? 0 : port, (subPort, a, value, b, c, d, e))

// The failsafe of a card port argument, given its port there; -1: the own port's sub-device.
#define KVA_MULTI_FAILSAFE_PORT_OPS(X) \
    X(SetFailsafeAlivePort, (int port), port, (subPort)) \
    X(SetFailsafeConfigPort, \
      (int port, uint8_t enable, int timeout), \
      port, (subPort, enable, timeout)) \
    X(GetFailsafeInfoPort, \
      (int port, uint8_t* enable, int* timeout, uint8_t* alive), \
      port, (subPort, enable, timeout, alive)) \
    X(EncAccess, (int code, int port), port, (code, subPort)) \
    X(GetAudPairModes, (int port, std::vector<int>* modes), port, (subPort, modes)) \
    X(SetAudPairModes, (int port, const std::vector<int>& modes), port, (subPort, modes))

// To the sub-device a request's tag names; the third column answers a missing one.
#define KVA_MULTI_REQUEST_OPS(X) \
    X(InitEventRequest, (IXpAsyncIoCtl* request), KVAPI_E_NO_SUCH_DEVICE, (request)) \
    X(StartAsyncRequest, (IXpAsyncIoCtl* request), KVAPI_E_NO_SUCH_PORT, (request)) \
    X(CancelAsyncRequest, (IXpAsyncIoCtl* request), KVAPI_E_NO_SUCH_PORT, (request)) \
    X(WaitAsyncRequest, (IXpAsyncIoCtl* request), KVAPI_E_NO_SUCH_PORT, (request))

// To the sub-device an index argument names (-1 means 0 unless strict), as the named call.
#define KVA_MULTI_SUB_DEVICE_OPS(X) \
    X(ReadSubDvcRegister, \
      (int offset, uint32_t* value, int subDevice), \
      subDevice, true, ReadRegister, (offset, value)) \
    X(WriteSubDvcRegister, \
      (int offset, uint32_t value, int subDevice), \
      subDevice, true, WriteRegister, (offset, value)) \
    X(I2cReadDev, \
      (int address, uint8_t* buffer, int length, int port), \
      port, false, I2cRead, (-1, address, buffer, length)) \
    X(I2cWriteDev, \
      (int address, const uint8_t* data, int length, int port), \
      port, false, I2cWrite, (-1, address, data, length)) \
    X(I2cWriteReadDev, \
      (int writeAddress, const uint8_t* data, int writeLength, int readAddress, uint8_t* buffer, \
       int readLength, int port), \
      port, false, I2cWriteRead, \
      (-1, writeAddress, data, writeLength, readAddress, buffer, readLength)) \
    X(VpdDelete, \
      (int sections, const char* keyword, int port), \
      port, false, VpdDelete, (sections, keyword, -1)) \
    X(VpdRead, \
      (int sections, const char* keyword, uint8_t* buffer, int* length, int port), \
      port, false, VpdRead, (sections, keyword, buffer, length, -1)) \
    X(VpdWrite, \
      (int sections, const char* keyword, const uint8_t* data, int length, int flags, int port), \
      port, false, VpdWrite, (sections, keyword, data, length, flags, -1)) \
    X(VpdReadRaw, \
      (int flags, uint8_t* buffer, int offset, const int* length, int port), \
      port, false, VpdReadRaw, (flags, buffer, offset, length, -1)) \
    X(VpdWriteRaw, \
      (int flags, const uint8_t* data, int offset, int length, int port), \
      port, false, VpdWriteRaw, (flags, data, offset, length, -1)) \
    X(ReadSubDvcRegisterField, \
      (int offset, uint32_t mask, int shift, uint32_t* value, int subDevice), \
      subDevice, true, ReadRegisterField, (offset, mask, shift, value)) \
    X(WriteSubDvcRegisterMasked, \
      (int offset, uint32_t mask, int shift, uint32_t value, int subDevice), \
      subDevice, true, WriteRegisterMasked, (offset, mask, shift, value))
