// Readers of the values a host description gives its keys, shared by the family builders.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace KvSim {

/// A whole number (decimal, 0x hex or 0 octal) within [min, max].
bool SimParseInt(const std::string& text, long long min, long long max, long long* value);
/// "a.b.c.d", four non-negative numbers.
bool SimParseVersion(const std::string& text, std::array<int32_t, 4>* version);
/// The parts between separators; an empty text gives one empty part.
std::vector<std::string> SimSplit(const std::string& text, char separator);
/// "<start>+<size>".
bool SimParseRegion(const std::string& text, int* start, int* size);
/// "a,b,c": numbers within [min, max], each once.
bool SimParseIntList(const std::string& text, long long min, long long max, std::vector<int>* values);
/// "yes"/"no", "on"/"off", "true"/"false", "1"/"0".
bool SimParseBool(const std::string& text, bool* value);

/// The messages every builder gives for its keys.
std::string SimBadValue(const std::string& key, const std::string& value);
std::string SimUnknownKey(const std::string& key);

} // namespace KvSim

namespace KvSim {

/// Reads the keys of one line: each read marks its key, Done refuses the others.
class SimKeyReader
{
public:
    explicit SimKeyReader(const std::map<std::string, std::string>& options) : m_options(options) {}

    /// The value, or null when the key is not given.
    const std::string* Find(const std::string& key);
    bool Has(const std::string& key) { return Find(key) != nullptr; }
    /// Each leaves the value as it was when the key is not given.
    bool Int(const std::string& key, long long min, long long max, long long* value, std::string* error);
    bool Bool(const std::string& key, bool* value, std::string* error);
    bool Text(const std::string& key, std::string* value);
    /// One of the names; its index into the list.
    bool Choice(const std::string& key, const std::vector<std::string>& names, int* index, std::string* error);
    /// False with a message for the first key no read asked for.
    bool Done(std::string* error) const;

private:
    const std::map<std::string, std::string>& m_options;
    std::set<std::string> m_used;
};

} // namespace KvSim
