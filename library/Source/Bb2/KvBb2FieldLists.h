// The vocabularies of the block drivers: the register fields each kind of driver uses and
// its enumerated fields with their settings, in the order the driver addresses them.
#pragma once

#include "Bb2/KvBb2BlockBinding.h"

namespace Kvapi {

extern const KvBb2FieldNames SelectorFields;
extern const KvBb2EnumFields SelectorEnums;
extern const KvBb2FieldNames DataBridgeFields;
extern const KvBb2EnumFields DataBridgeEnums;
extern const KvBb2FieldNames CouplerFields;
extern const KvBb2EnumFields CouplerEnums;
extern const KvBb2FieldNames ConstRateSourceFields;
extern const KvBb2EnumFields ConstRateSourceEnums;
extern const KvBb2FieldNames IqPackerFields;
extern const KvBb2EnumFields IqPackerEnums;
extern const KvBb2FieldNames BurstFifoFields;
extern const KvBb2EnumFields BurstFifoEnums;
extern const KvBb2FieldNames DownsamplerFields;
extern const KvBb2EnumFields DownsamplerEnums;
extern const KvBb2FieldNames InverterFields;
extern const KvBb2EnumFields InverterEnums;

} // namespace Kvapi
