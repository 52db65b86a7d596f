// What a device scan asks of each family: describe every device, or find one by serial
// number, PCI slot, type and index, or network address. Below the families so each of them
// can name the modes.
#pragma once

namespace Kvapi {

/// Dispatcher modes.
enum DeviceScanMode : int {
    SCAN_DESCRIBE = 0,
    SCAN_BY_SERIAL = 1,
    SCAN_BY_SLOT = 2,
    SCAN_BY_TYPE = 3,
    SCAN_BY_IP = 4,
};

} // namespace Kvapi
