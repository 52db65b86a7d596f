/*
 * Builds the name and setting tables of the block drivers when the program starts. Two helpers put
 * the shared entries ahead of each driver's own, so block-ID fields take positions 0 to 3 of every
 * field list and the two common enumerations lead every enumeration list. Order is part of the
 * data: inserting or moving a name shifts the positions of those behind it. Being filled by
 * function calls at start-up, the tables must not be relied on by static initializers in other
 * source files.
 */
#include "Bb2/KvBb2FieldLists.h"

namespace Kvapi {

namespace {

// A plain array of literals is ready before the lists below are built from it. A name added here
// moves the own fields of every driver.
const char* const kBlockId[] = {"BlockId.IdChar", "BlockId.IdIndex", "BlockId.NumInterrupts",
                                "BlockId.Version"};

// The block-ID fields, then the driver's own.
KvBb2FieldNames WithBlockId(std::initializer_list<const char*> own)
{
    KvBb2FieldNames names(std::begin(kBlockId), std::end(kBlockId));
    names.insert(names.end(), own.begin(), own.end());
    return names;
}

// Every driver enables its block and sets its operational mode.
KvBb2EnumFields WithCommonEnums(KvBb2EnumFields own)
{
    KvBb2EnumFields fields = {
        {"Control.BlockEnable", {"DISABLED", "ENABLED"}},
        {"Control.OperationalMode", {"IDLE", "STANDBY", "RUN"}},
    };
    fields.insert(fields.end(), own.begin(), own.end());
    return fields;
}

} // namespace

// Own fields start at position 4: Config.M is 4, Config.N is 5 and Control.SwitchPos is 8.
const KvBb2FieldNames SelectorFields = WithBlockId(
    {"Config.M", "Config.N", "Control.BlockEnable", "Control.OperationalMode", "Control.SwitchPos"});
// With no own entries, the table still holds the two common enumerations.
const KvBb2EnumFields SelectorEnums = WithCommonEnums({});

const KvBb2FieldNames DataBridgeFields =
    WithBlockId({"Control.BlockEnable", "Control.OperationalMode"});
const KvBb2EnumFields DataBridgeEnums = WithCommonEnums({});

const KvBb2FieldNames CouplerFields = WithBlockId({"Control.BlockEnable", "Control.OperationalMode"});
const KvBb2EnumFields CouplerEnums = WithCommonEnums({});

const KvBb2FieldNames ConstRateSourceFields = WithBlockId(
    {"DONE_Status.Status", "DONE_Status.Enable", "DONE_Status.InterruptIndex",
     "DONE_Status.InterruptId", "Config1.SysClockFreq", "Config2.DataWidth", "Control.BlockEnable",
     "Control.OperationalMode", "Control.DataPattern", "Control.TestInterval",
     "Control.StartTestInterval", "DataRatePhaseIncr", "OverflowCnt"});
// The data pattern follows the two common entries at position 2.
const KvBb2EnumFields ConstRateSourceEnums =
    WithCommonEnums({{"Control.DataPattern", {"INCREMENTING", "PRBS31"}}});

const KvBb2FieldNames IqPackerFields =
    WithBlockId({"Control.BlockEnable", "Control.Bypass", "Control.NumIqSamples",
                 "Control.OperationalMode", "Control.SampleSize", "WordCnt"});
const KvBb2EnumFields IqPackerEnums = WithCommonEnums({});

const KvBb2FieldNames BurstFifoFields = WithBlockId(
    {"Config.DataWidth", "Config.FifoSize", "Config.RxTxCapability", "Control.BlockEnable",
     "Control.OperationalMode", "Control.RxInputFlowControl", "Control.RxOrTx", "FreeSpace",
     "FreeSpaceMax.Clear", "FreeSpaceMax.Maximum", "Load", "LoadMax.Clear", "LoadMax.Maximum",
     "OverUnderflowCnt"});
// The transfer direction comes before the flow control here but after it in the field list, so
// entries of the two tables must be paired by name, not by relative order.
const KvBb2EnumFields BurstFifoEnums =
    WithCommonEnums({{"Config.RxTxCapability", {"RX_ONLY", "TX_ONLY", "RX_OR_TX", "RX_AND_TX"}},
                     {"Control.RxOrTx", {"RX", "TX"}},
                     {"Control.RxInputFlowControl", {"PUSHPULL", "VIRTUAL_PUSH"}}});

const KvBb2FieldNames DownsamplerFields = WithBlockId(
    {"Control.BlockEnable", "Control.Bypass", "Control.OperationalMode", "Ratio"});
const KvBb2EnumFields DownsamplerEnums = WithCommonEnums({});

const KvBb2FieldNames InverterFields =
    WithBlockId({"Control.BlockEnable", "Control.Invert", "Control.OperationalMode"});
const KvBb2EnumFields InverterEnums = WithCommonEnums({});

} // namespace Kvapi
