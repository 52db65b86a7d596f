/*
 * Translates video-standard codes between the drivers' numbering and the library's, in both
 * directions, by a linear search of one shared table. Codes for "no standard" and "unknown" are
 * handled outside the table, and their values are swapped between the two numberings.
 */
#include "VidStd/VidStdDriverCodes.h"

#include "KvapiVidStd.h"

namespace Kvapi {

namespace {

struct DriverVidStd
{
    int m_driver;
    int m_library;
};

// Each driver code stands in one row, so the order of rows does not affect the lookup. A new row
// also needs the count in the assertion below raised.
constexpr DriverVidStd kDriverVidStds[] = {
    {1, KVAPI_VIDSTD_1080PSF23_98},  {2, KVAPI_VIDSTD_1080PSF24},     {3, KVAPI_VIDSTD_1080PSF25},
    {4, KVAPI_VIDSTD_1080PSF29_97},  {5, KVAPI_VIDSTD_1080PSF30},     {6, KVAPI_VIDSTD_480P59_94},
    {7, KVAPI_VIDSTD_525P59_94},     {8, KVAPI_VIDSTD_625P50},        {256, KVAPI_VIDSTD_720P60},
    {258, KVAPI_VIDSTD_720P30},      {260, KVAPI_VIDSTD_720P50},      {262, KVAPI_VIDSTD_720P25},
    {264, KVAPI_VIDSTD_720P24},      {266, KVAPI_VIDSTD_1080P60},     {267, KVAPI_VIDSTD_1080P30},
    {268, KVAPI_VIDSTD_1080P50},     {269, KVAPI_VIDSTD_1080P25},     {272, KVAPI_VIDSTD_1080P24},
    {330, KVAPI_VIDSTD_1080I60},     {332, KVAPI_VIDSTD_1080I50},     {344, KVAPI_VIDSTD_625I50},
    {384, KVAPI_VIDSTD_720P59_94},   {386, KVAPI_VIDSTD_720P29_97},   {392, KVAPI_VIDSTD_720P23_98},
    {394, KVAPI_VIDSTD_1080P59_94},  {395, KVAPI_VIDSTD_1080P29_97},  {400, KVAPI_VIDSTD_1080P23_98},
    {458, KVAPI_VIDSTD_1080I59_94},  {470, KVAPI_VIDSTD_525I59_94},   {778, KVAPI_VIDSTD_1080P60B},
    {780, KVAPI_VIDSTD_1080P50B},    {906, KVAPI_VIDSTD_1080P59_94B}, {4097, KVAPI_VIDSTD_2160P23_98},
    {4098, KVAPI_VIDSTD_2160P24},    {4099, KVAPI_VIDSTD_2160P25},    {4100, KVAPI_VIDSTD_2160P29_97},
    {4101, KVAPI_VIDSTD_2160P30},    {4102, KVAPI_VIDSTD_2160P50},    {4103, KVAPI_VIDSTD_2160P59_94},
    {4104, KVAPI_VIDSTD_2160P60},
};
static_assert(sizeof kDriverVidStds / sizeof kDriverVidStds[0] == 40);

// The drivers use -1 for none and 0 for undefined, the library 0 for none and -1 for unknown, so a
// code must not cross over untranslated.
constexpr int kDriverNone = -1;
constexpr int kLibraryNone = 0;
constexpr int kLibraryUnknown = -1;
constexpr int kDriverUndefined = 0;

} // namespace

int VidStdFromDriverCode(int driverCode)
{
    if (driverCode == kDriverNone)
        return kLibraryNone;
    for (const DriverVidStd& row : kDriverVidStds)
        if (row.m_driver == driverCode)
            return row.m_library;
    // Driver code 0 has no row and ends here as -1, which the reverse function turns back into 0.
    return kLibraryUnknown;
}

int VidStdToDriverCode(int libraryCode)
{
    if (libraryCode == kLibraryNone)
        return kDriverNone;
    for (const DriverVidStd& row : kDriverVidStds)
        if (row.m_library == libraryCode)
            return row.m_driver;
    return kDriverUndefined;
}

} // namespace Kvapi
