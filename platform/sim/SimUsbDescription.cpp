// Host descriptions: the "usb" family, devices of the USB driver, and "usbold", its older
// nodes that answer only the version query.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "sim/SimDescriptionValues.h"
#include "sim/SimHost.h"
#include "sim/SimHostFamilies.h"
#include "sim/SimUsbDevice.h"

namespace KvSim {

namespace {

// Turns the option pairs into a configuration and adds the device to host at the end. The first
// unknown key or bad value sets error and returns false, so host is unchanged by a failed build.
bool BuildUsbDevice(SimHost& host, int index, const SimOptions& options, SimDescribedCard* described,
                    std::string* error)
{
    SimUsbConfig config;
    for (const auto& [key, value] : options) {
        // Starts at zero because the branches copy n before ok is checked; after a failed parse
        // the build ends and the copy is dropped.
        long long n = 0;
        bool ok;
        if (key == "driver") {
            ok = SimParseVersion(value, &config.m_driverVersion);
        } else if (key == "type") {
            ok = SimParseInt(value, 600, 799, &n);
            config.m_typeNumber = int32_t(n);
        } else if (key == "id") {
            ok = SimParseInt(value, 0, 0xFFFF, &n);
            config.m_usbDeviceId = uint16_t(n);
        } else if (key == "subtype") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_subType = int32_t(n);
        } else if (key == "vendor") {
            ok = SimParseInt(value, 0, 0xFFFF, &n);
            config.m_usbVendorId = uint16_t(n);
        } else if (key == "address") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_usbAddress = int32_t(n);
        } else if (key == "serial") {
            ok = SimParseInt(value, 0, INT64_MAX, &n);
            config.m_serial = int64_t(n);
        } else if (key == "fw") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVersion = int32_t(n);
        } else if (key == "variant") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_firmwareVariant = int32_t(n);
        } else if (key == "hwrev") {
            ok = SimParseInt(value, 0, INT32_MAX, &n);
            config.m_hwRevision = int32_t(n);
        } else if (key == "ports") {
            // -1 is allowed beside 0 to 64: the device then sets no PORT_COUNT property.
            ok = SimParseInt(value, -1, 64, &n);
            config.m_portCount = int32_t(n);
        } else {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!ok) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    // These fields are read here because config is moved into the device below.
    described->m_type = config.m_typeNumber;
    // An unset count of -1 is reported as 0 ports, while the device itself keeps the -1.
    described->m_portCount = std::max(config.m_portCount, 0);
    described->m_serial = uint64_t(config.m_serial);
    SimUsbDevice::AddTo(host, index, std::move(config));
    described->m_node = host.FindNode(SimUsbDevice::NodePath(index));
    return true;
}

// Accepts the driver option alone and leaves the described card untouched, since its parameter is
// unnamed.
bool BuildUsbOldNode(SimHost& host, int index, const SimOptions& options, SimDescribedCard*, std::string* error)
{
    // The version the node reports when no driver option is given.
    std::array<int32_t, 4> version{3, 9, 2, 41};
    for (const auto& [key, value] : options) {
        if (key != "driver") {
            *error = "unknown option \"" + key + "\"";
            return false;
        }
        if (!SimParseVersion(value, &version)) {
            *error = "bad value \"" + value + "\" for " + key;
            return false;
        }
    }
    SimUsbOldNode::AddTo(host, index, version);
    return true;
}

} // namespace

SimFamily SimUsbFamily()
{
    // The default type comes from a default-constructed configuration, so the number is kept in
    // one place.
    return {.m_card = BuildUsbDevice, .m_port = BuildSimPortOfKind, .m_cable = BuildSimCableOfFamilies,
            .m_defaultType = SimUsbConfig{}.m_typeNumber};
}

SimFamily SimUsbOldFamily()
{
    // No port or cable builder is supplied for this family, and its default type is 0.
    return {.m_card = BuildUsbOldNode, .m_port = {}, .m_cable = {}, .m_defaultType = 0};
}

} // namespace KvSim
