// The conversion of IoConfigRecord to and from the named form the drivers exchange.
#pragma once

#include <cstdint>

#include "IoConfigRecord.h"
#include "KvapiResult.h"
#include "Xp/Wire/IoConfigItem.h"

namespace Kvapi {

using KvWire::IoConfigItem;
using KvWire::IoConfigNameSize;
using KvWire::IoConfigQuery;
using KvWire::IoConfigReply;

/// Fills the item from the record (own-port flag 0). The IO-direction sub-modes that name
/// another port carry it 0-based; LOOPS2TS needs its second parameter in 0..255
/// (else KVAPI_E_INVALID_ISI).
KVAPI_RESULT IoConfigToItem(const IoConfigRecord& record, IoConfigItem* item);

/// The inverse, from the names of one query and its reply.
KVAPI_RESULT IoConfigFromItem(int portIndex, const char* group, const char* value,
                              const char* subValue, const int64_t extra[2], IoConfigRecord* record);

} // namespace Kvapi
