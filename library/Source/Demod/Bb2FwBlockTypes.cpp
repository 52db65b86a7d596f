/*
 * Builds the name lists that tie the position enums of the block types to register fields and
 * enumerated values. Each type returns a field list and an enumeration list, both starting with a
 * common part that the two helpers put in front. Users pass only positions, so the order of the
 * strings must agree with the enums in the header; a moved entry would silently address another
 * field or value.
 */
#include "Demod/Bb2FwBlockTypes.h"

#include <initializer_list>

namespace Kvapi {

namespace {

// The four id names take positions 0 to 3, so entry i of own ends up at position 4 + i.
KvBb2FieldNames Bb2FwWithIdFields(std::initializer_list<const char*> own)
{
    KvBb2FieldNames names = {"BlockId.IdChar", "BlockId.IdIndex", "BlockId.NumInterrupts",
                             "BlockId.Version"};
    names.insert(names.end(), own.begin(), own.end());
    return names;
}

// The common enumerations hold 2 + 3 = 5 values, which take positions 0 to 4; the first value of
// own is therefore number 5.
KvBb2EnumFields Bb2FwWithCommonEnums(std::initializer_list<KvBb2EnumField> own)
{
    KvBb2EnumFields enums = {{"Control.BlockEnable", {"DISABLED", "ENABLED"}},
                             {"Control.OperationalMode", {"IDLE", "STANDBY", "RUN"}}};
    enums.insert(enums.end(), own.begin(), own.end());
    return enums;
}

} // namespace

const KvBb2FieldNames& FwBlockDataBridge::Fields()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good.
    static const KvBb2FieldNames names =
        Bb2FwWithIdFields({"Control.BlockEnable", "Control.OperationalMode"});
    return names;
}

const KvBb2EnumFields& FwBlockDataBridge::Enums()
{
    static const KvBb2EnumFields enums = Bb2FwWithCommonEnums({});
    return enums;
}

const KvBb2FieldNames& FwBlockBurstFifo::Fields()
{
    // Listed in the order of the Field enum. Load, for example, is entry 10 of this list, which
    // gives 4 + 10 = 14, the number the enum has for it.
    static const KvBb2FieldNames names = Bb2FwWithIdFields(
        {"Config.DataWidth", "Config.FifoSize", "Config.RxTxCapability", "Control.BlockEnable",
         "Control.OperationalMode", "Control.RxInputFlowControl", "Control.RxOrTx", "FreeSpace",
         "FreeSpaceMax.Clear", "FreeSpaceMax.Maximum", "Load", "LoadMax.Clear", "LoadMax.Maximum",
         "OverUnderflowCnt"});
    return names;
}

const KvBb2EnumFields& FwBlockBurstFifo::Enums()
{
    // Values are numbered straight through the enumerations: capability 5 to 8, RxOrTx 9 and 10,
    // flow control 11 and 12. The last two stand in the opposite order in the field list, so
    // sorting them alike would break the Value enum.
    static const KvBb2EnumFields enums = Bb2FwWithCommonEnums(
        {{"Config.RxTxCapability", {"RX_ONLY", "TX_ONLY", "RX_OR_TX", "RX_AND_TX"}},
         {"Control.RxOrTx", {"RX", "TX"}},
         {"Control.RxInputFlowControl", {"PUSHPULL", "VIRTUAL_PUSH"}}});
    return enums;
}

const KvBb2FieldNames& FwBlockConstSource::Fields()
{
    // The four status fields come first here, which moves BlockEnable to position 10.
    static const KvBb2FieldNames names = Bb2FwWithIdFields(
        {"DONE_Status.Status", "DONE_Status.Enable", "DONE_Status.InterruptIndex",
         "DONE_Status.InterruptId", "Config1.SysClockFreq", "Config2.DataWidth",
         "Control.BlockEnable", "Control.OperationalMode", "Control.DataPattern",
         "Control.TestInterval", "Control.StartTestInterval", "DataRatePhaseIncr", "OverflowCnt"});
    return names;
}

const KvBb2EnumFields& FwBlockConstSource::Enums()
{
    // The two patterns follow the five common values, as 5 and 6.
    static const KvBb2EnumFields enums =
        Bb2FwWithCommonEnums({{"Control.DataPattern", {"INCREMENTING", "PRBS31"}}});
    return enums;
}

const KvBb2FieldNames& FwBlockIqPacker::Fields()
{
    static const KvBb2FieldNames names =
        Bb2FwWithIdFields({"Control.BlockEnable", "Control.Bypass", "Control.NumIqSamples",
                           "Control.OperationalMode", "Control.SampleSize", "WordCnt"});
    return names;
}

const KvBb2EnumFields& FwBlockIqPacker::Enums()
{
    // Nothing of its own to add, so only values 0 to 4 exist for this type.
    static const KvBb2EnumFields enums = Bb2FwWithCommonEnums({});
    return enums;
}

const KvBb2FieldNames& FwBlockSwitch::Fields()
{
    static const KvBb2FieldNames names =
        Bb2FwWithIdFields({"Config.M", "Config.N", "Control.BlockEnable",
                           "Control.OperationalMode", "Control.SwitchPos"});
    return names;
}

const KvBb2EnumFields& FwBlockSwitch::Enums()
{
    static const KvBb2EnumFields enums = Bb2FwWithCommonEnums({});
    return enums;
}

const KvBb2FieldNames& FwBlockDownsampler::Fields()
{
    static const KvBb2FieldNames names = Bb2FwWithIdFields(
        {"Control.BlockEnable", "Control.Bypass", "Control.OperationalMode", "Ratio"});
    return names;
}

const KvBb2EnumFields& FwBlockDownsampler::Enums()
{
    static const KvBb2EnumFields enums = Bb2FwWithCommonEnums({});
    return enums;
}

const KvBb2FieldNames& FwBlockIqInvert::Fields()
{
    static const KvBb2FieldNames names =
        Bb2FwWithIdFields({"Control.BlockEnable", "Control.Invert", "Control.OperationalMode"});
    return names;
}

const KvBb2EnumFields& FwBlockIqInvert::Enums()
{
    static const KvBb2EnumFields enums = Bb2FwWithCommonEnums({});
    return enums;
}

} // namespace Kvapi
