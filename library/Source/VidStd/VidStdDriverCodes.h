// The drivers' own video-standard codes and the library's.
#pragma once

namespace Kvapi {

/// The library's video-standard code of a driver code: 0 (no video standard) for -1, -1
/// (unknown) for a code the drivers do not define.
int VidStdFromDriverCode(int driverCode);

/// The driver code of a library code: -1 for 0 (no video standard), 0 for a code the
/// drivers do not define.
int VidStdToDriverCode(int libraryCode);

} // namespace Kvapi
