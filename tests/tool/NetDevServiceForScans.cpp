// The tool's device listing scans for network devices too: these tests get the stand-in
// service.
#include "support/NetDevServiceGuard.h"

namespace {
const bool kToolNetDevServiceInstalled = (KvTest::NetDevServiceForScans::Install(), true);
}
