// The firmware block types of the SDR receive chain: the register fields and enumerated
// values their users name, by position.
#pragma once

#include "Bb2/KvBb2BlockBinding.h"

namespace Kvapi {

/// Fields 0-3 of every type.
enum Bb2FwIdField : int { FwIdChar = 0, FwIdIndex = 1, FwNumInterrupts = 2, FwVersion = 3 };

/// Values 0-4 of every type.
enum Bb2FwCommonValue : int {
    // Positions in the joined value list, not register contents: 0 and 1 belong to the BlockEnable
    // enumeration, 2 to 4 to OperationalMode. FwIdle is 2 because it is the third value listed.
    FwDisabled = 0,
    FwEnabled = 1,
    FwIdle = 2,
    FwStandby = 3,
    FwRun = 4,
};

// Holds no data; it is the Type argument of Bb2FwBlock. The shared helpers there look up
// BlockEnable and OperationalMode by name, so a type used with them needs both in its Field enum.
struct FwBlockDataBridge
{
    enum Field : int { BlockEnable = 4, OperationalMode = 5 };
    static const KvBb2FieldNames& Fields();
    static const KvBb2EnumFields& Enums();
};

/// The same lists as the data bridge.
struct FwBlockCoupler : FwBlockDataBridge
{};

struct FwBlockBurstFifo
{
    // Each number is 4 plus the entry's place in the list that Fields passes on, so a new field
    // must go into both at the same place.
    enum Field : int {
        DataWidth = 4,
        FifoSize = 5,
        RxTxCapability = 6,
        BlockEnable = 7,
        OperationalMode = 8,
        RxInputFlowControl = 9,
        RxOrTx = 10,
        FreeSpace = 11,
        FreeSpaceMaxClear = 12,
        FreeSpaceMaxMaximum = 13,
        Load = 14,
        LoadMaxClear = 15,
        LoadMaxMaximum = 16,
        OverUnderflowCnt = 17,
    };
    // Starts after the five common values. RxOrTxCap has its suffix because both enums are
    // unscoped and Field already uses the name RxOrTx.
    enum Value : int {
        RxOnly = 5,
        TxOnly = 6,
        RxOrTxCap = 7,
        RxAndTx = 8,
        Rx = 9,
        Tx = 10,
        PushPull = 11,
        VirtualPush = 12,
    };
    static const KvBb2FieldNames& Fields();
    static const KvBb2EnumFields& Enums();
};

struct FwBlockConstSource
{
    // BlockEnable is 10 here but 4 in the data bridge, so a position means something only together
    // with its block type.
    enum Field : int {
        DoneStatus = 4,
        DoneEnable = 5,
        DoneInterruptIndex = 6,
        DoneInterruptId = 7,
        SysClockFreq = 8,
        DataWidth = 9,
        BlockEnable = 10,
        OperationalMode = 11,
        DataPattern = 12,
        TestInterval = 13,
        StartTestInterval = 14,
        DataRatePhaseIncr = 15,
        OverflowCnt = 16,
    };
    enum Value : int { Incrementing = 5, Prbs31 = 6 };
    static const KvBb2FieldNames& Fields();
    static const KvBb2EnumFields& Enums();
};

struct FwBlockIqPacker
{
    enum Field : int {
        BlockEnable = 4,
        Bypass = 5,
        NumIqSamples = 6,
        OperationalMode = 7,
        SampleSize = 8,
        WordCnt = 9,
    };
    static const KvBb2FieldNames& Fields();
    static const KvBb2EnumFields& Enums();
};

struct FwBlockSwitch
{
    // No Value enum is needed, because this type has just the common values.
    enum Field : int { ConfigM = 4, ConfigN = 5, BlockEnable = 6, OperationalMode = 7, SwitchPos = 8 };
    static const KvBb2FieldNames& Fields();
    static const KvBb2EnumFields& Enums();
};

struct FwBlockDownsampler
{
    enum Field : int { BlockEnable = 4, Bypass = 5, OperationalMode = 6, Ratio = 7 };
    static const KvBb2FieldNames& Fields();
    static const KvBb2EnumFields& Enums();
};

struct FwBlockIqInvert
{
    enum Field : int { BlockEnable = 4, Invert = 5, OperationalMode = 6 };
    static const KvBb2FieldNames& Fields();
    static const KvBb2EnumFields& Enums();
};

} // namespace Kvapi
