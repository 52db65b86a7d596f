// The firmware status of a PCIe card of the new driver from what its flash and its
// driver's firmware table say about each firmware variant.
#pragma once

namespace Kvapi {

/// What is known of one variant of the programmed package.
struct VariantFirmwareFacts
{
    int m_LastVersion = -1;  ///< newest version the driver's table knows; -1 none
    int m_Version = 0;       ///< version in the flash
    bool m_Obsolete = false;
    bool m_DateKnown = false;  ///< the table has a build date for the version
    bool m_SameDate = false;   ///< and it equals the flash's
};

/// -1 unknown, 0 up to date, 1 beta, 2 old, 3 new, 4 tainted, 5 obsolete.
int VariantFirmwareStatus(const VariantFirmwareFacts& facts);
/// The worse of the two; an unknown status stays unknown.
int MergeFirmwareStatus(int status, int variant);

} // namespace Kvapi
