// Simulated hosts described in text, for the preloaded library and for tests: one device
// per line, "<family> <index> [key=value ...]"; '#' starts a comment. Each family
// registers the builder of its keyword.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace KvSim {

class SimHost;

using SimOptions = std::map<std::string, std::string>;
/// Adds the device of one line; false with a message for a bad option.
using SimFamilyBuilder =
    std::function<bool(SimHost& host, int index, const SimOptions& options, std::string* error)>;

/// Makes a family keyword known (replacing a builder of the same keyword).
void RegisterSimFamily(const std::string& keyword, SimFamilyBuilder builder);

/// Adds every device of the description; false with a message naming the line.
bool BuildSimHost(SimHost& host, const std::string& description, std::string* error);

/// The description of a built-in host ("pcie", "pcie2", "none"); null for another name.
const char* BuiltInSimHost(const std::string& name);

/// A built-in host by name, or a description file by path.
bool LoadSimHost(SimHost& host, const std::string& source, std::string* error);

} // namespace KvSim
