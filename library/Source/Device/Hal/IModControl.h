// The modulator-control interface that a modulator output channel drives.
#pragma once

#include <cstdint>

#include "KvFraction.h"
#include "KvapiResult.h"

namespace Kvapi {

struct KvTableEntry;

class IModControl
{
public:
    virtual ~IModControl() = default;

    virtual KVAPI_RESULT ClearFlags(int flags) = 0;
    virtual KVAPI_RESULT GetTransferSize(int* bytes) = 0;
    /// Entries of two 32-bit words.
    virtual KVAPI_RESULT GetFilterCoefs(int32_t* entries, int count) = 0;
    virtual KVAPI_RESULT GetUnpackerMode(int* mode) = 0;
    virtual KVAPI_RESULT GetUnpackerCoefs(int32_t* values, int count) = 0;
    virtual KVAPI_RESULT GetTestTone(bool* a, bool* b) = 0;
    virtual KVAPI_RESULT GetRfFrequency(double* hz) = 0;
    virtual KVAPI_RESULT GetSampleRate(KvFraction* rate) = 0;
    virtual KVAPI_RESULT GetNoise(int* mode, double* level) = 0;
    virtual KVAPI_RESULT GetOutputFlag(bool* on) = 0;
    /// Grows the caller's array (new[] of entries) when the table needs more room.
    virtual KVAPI_RESULT GetTableProperty(int port, int keyWord, const char* name,
                                          KvTableEntry** entries, int* capacity, int* count) = 0;
    virtual KVAPI_RESULT GetTxControl(int* control) = 0;
    virtual KVAPI_RESULT GetFifoLoad(int* bytes) = 0;
    virtual KVAPI_RESULT GetFifoSize(int* bytes) = 0;
    virtual KVAPI_RESULT GetMaxFifoSize(int* bytes) = 0;
    virtual KVAPI_RESULT GetFlags(int* flags, int* latched) = 0;
    virtual KVAPI_RESULT SetFilterCoefs(const int32_t* entries, int count) = 0;
    virtual KVAPI_RESULT SetUnpackerMode(int mode) = 0;
    virtual KVAPI_RESULT SetUnpackerCoefs(const int32_t* values, int count) = 0;
    virtual KVAPI_RESULT SetTestTone(bool a, bool b) = 0;
    virtual KVAPI_RESULT SetOutputLevel(double level, double b, double c) = 0;
    virtual KVAPI_RESULT SetRfFrequency(double hz) = 0;
    virtual KVAPI_RESULT SetTestMode(int kind, int type) = 0;
    virtual KVAPI_RESULT SetSampleRate(const KvFraction& rate) = 0;
    virtual KVAPI_RESULT SetNoise(int mode, double noiseLevel, double signalLevel) = 0;
    virtual KVAPI_RESULT SetOutputFlag(bool on) = 0;
    virtual KVAPI_RESULT SetTxControl(int control, int rate) = 0;
    virtual KVAPI_RESULT SetFifoSize(int bytes) = 0;
    virtual KVAPI_RESULT Reset(int mode) = 0;
    virtual KVAPI_RESULT Write(const uint8_t* data, int length, int* count) = 0;
};

} // namespace Kvapi
