// The network devices of a host description: what a netdev line's keys make of one stand-in
// device (identity, ports, where its data goes), its row in the network-device service's
// list and the properties the service answers for its type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Rpc/KveDeviceInfo.h"
#include "sim/SimHostDescription.h"

namespace KvSim {

enum class SimNetPortKind { kInput, kOutput, kDisabled };

struct SimNetDevConfig
{
    int m_address = 0;  ///< 127.0.0.N
    int m_line = 0;
    int64_t m_serial = 0;
    int m_type = 8120;
    int m_firmware = 3;
    int m_variant = 0;
    std::string m_name;
    uint8_t m_mac[6] = {};
    // Ports from 0 here (the keys count them from 1, as the library's interface does).
    std::vector<SimNetPortKind> m_ports;
    std::map<int, int> m_loops;          ///< output port: the input port it feeds
    std::map<int, std::string> m_files;  ///< port: the file it writes (output) or reads (input)
    std::map<int, int> m_rates;          ///< input port: the bit rate it reads its file at

    /// The bit rate an input reads its file at when no rate<i>= says.
    static constexpr int kDefaultFileRate = 10000000;
    int FileRate(int port) const;
};

/// Reads the keys of `netdev <address> ...`; false with a message naming the key.
bool ParseSimNetDev(int address, const SimOptions& options, SimNetDevConfig* config, std::string* error);

/// A second device of one type must have the same ports: the service answers properties by
/// type. False with a message naming the earlier line.
bool CheckSimNetDevAgainst(const SimNetDevEntry& entry, const std::vector<SimNetDevEntry>& before,
                           std::string* error);

/// The network devices of a built-in host or a description file ("<path>: line N: ...").
bool LoadSimNetDevs(const std::string& source, std::vector<SimNetDevConfig>* configs, std::string* error);
bool SimNetDevConfigs(const SimHostServices& services, std::vector<SimNetDevConfig>* configs,
                      std::string* error);

/// The device's row in the service's list.
Kvapi::KveDeviceInfo SimNetDevListEntry(const SimNetDevConfig& config);

/// A property the service answers for the device's type; port -1 for the device.
struct SimNetDevProperty
{
    std::string m_name;
    int m_port;
    int64_t m_value;
};
std::vector<SimNetDevProperty> SimNetDevProperties(const SimNetDevConfig& config);

/// Puts the devices into a network-device service: its list holds exactly them, and it
/// answers their types' properties.
template <class Service>
void SimListNetDevs(Service& service, const std::vector<SimNetDevConfig>& configs)
{
    std::vector<Kvapi::KveDeviceInfo> list;
    for (const SimNetDevConfig& config : configs) {
        list.push_back(SimNetDevListEntry(config));
        for (const SimNetDevProperty& p : SimNetDevProperties(config))
            service.SetTypeProperty(config.m_type, p.m_name, p.m_port, p.m_value);
    }
    service.SetDevices(list);
}

} // namespace KvSim
