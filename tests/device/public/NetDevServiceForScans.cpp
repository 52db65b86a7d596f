// Scans of these tests list network devices too: they get the stand-in service.
#include "support/NetDevServiceGuard.h"

namespace {
const bool kDevicesNetDevServiceInstalled = (KvTest::NetDevServiceForScans::Install(), true);
}
