/*
 * Turns the text values of a host description into numbers, lists, flags and choices, with a
 * message for the user when a value does not fit. The SimParse functions work on bare text, write
 * their result only on success and build on SimParseInt and SimSplit where numbers or parts are
 * involved. SimKeyReader adds the lookup by key: its typed readers go through Find, which records
 * the key as used. Done compares that record with the options, so it has to be called after all
 * the reads.
 */
#include "sim/SimDescriptionValues.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace KvSim {

// Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8.
bool SimParseInt(const std::string& text, long long min, long long max, long long* value)
{
    // strtoll would skip a leading space and accept the rest, so it is refused here.
    if (text.empty() || text.front() == ' ')
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success; an old value would make a
    // good number fail.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    // Text left after the number refuses the whole value, so "12x" does not pass as 12.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Collects into a local array, so a bad fourth number does not leave the caller with three new
// ones. "1.2.3" fails on the count and "1..2.3" on its empty part.
bool SimParseVersion(const std::string& text, std::array<int32_t, 4>* version)
{
    const std::vector<std::string> parts = SimSplit(text, '.');
    if (parts.size() != 4)
        return false;
    std::array<int32_t, 4> v{};
    for (size_t i = 0; i < 4; ++i) {
        long long n;
        if (!SimParseInt(parts[i], 0, INT32_MAX, &n))
            return false;
        v[i] = int32_t(n);
    }
    *version = v;
    return true;
}

// Keeps empty parts: "a,,b" gives three and "a," gives two, the last one empty. Callers rely on
// this to refuse stray separators.
std::vector<std::string> SimSplit(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

// Checks the form only: "0x100+16" gives 256 and 16, and negative numbers pass too. A leading plus
// makes a third, empty part and is refused.
bool SimParseRegion(const std::string& text, int* start, int* size)
{
    const std::vector<std::string> parts = SimSplit(text, '+');
    long long a, b;
    if (parts.size() != 2 || !SimParseInt(parts[0], INT32_MIN, INT32_MAX, &a) ||
        !SimParseInt(parts[1], INT32_MIN, INT32_MAX, &b))
        return false;
    *start = int(a);
    *size = int(b);
    return true;
}

// The limits must lie within int, since the numbers are stored as int. Duplicates are compared by
// value, so "1,0x1" is refused, and so is an empty text.
bool SimParseIntList(const std::string& text, long long min, long long max, std::vector<int>* values)
{
    std::vector<int> out;
    for (const std::string& part : SimSplit(text, ',')) {
        long long n;
        if (!SimParseInt(part, min, max, &n) || std::find(out.begin(), out.end(), int(n)) != out.end())
            return false;
        out.push_back(int(n));
    }
    *values = std::move(out);
    return true;
}

// The words are matched exactly, so "Yes" is refused.
bool SimParseBool(const std::string& text, bool* value)
{
    if (text == "yes" || text == "on" || text == "true" || text == "1") {
        *value = true;
        return true;
    }
    if (text == "no" || text == "off" || text == "false" || text == "0") {
        *value = false;
        return true;
    }
    return false;
}

std::string SimBadValue(const std::string& key, const std::string& value)
{
    return "bad value \"" + value + "\" for " + key;
}

std::string SimUnknownKey(const std::string& key)
{
    return "unknown option \"" + key + "\"";
}

} // namespace KvSim

namespace KvSim {

// The pointer leads into the caller's map, which must outlive the reader and stay unchanged while
// the pointer is in use.
const std::string* SimKeyReader::Find(const std::string& key)
{
    const auto it = m_options.find(key);
    if (it == m_options.end())
        return nullptr;
    // Marked even if the value turns out to be bad: Done reports keys nobody knows, not bad
    // values.
    m_used.insert(key);
    return &it->second;
}

// False means a bad value, never a missing key; a caller that needs the key has to ask Has.
bool SimKeyReader::Int(const std::string& key, long long min, long long max, long long* value, std::string* error)
{
    const std::string* text = Find(key);
    if (text == nullptr)
        return true;
    if (SimParseInt(*text, min, max, value))
        return true;
    *error = SimBadValue(key, *text) + " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    return false;
}

bool SimKeyReader::Bool(const std::string& key, bool* value, std::string* error)
{
    const std::string* text = Find(key);
    if (text == nullptr || SimParseBool(*text, value))
        return true;
    *error = SimBadValue(key, *text) + " (yes or no)";
    return false;
}

// Any text is acceptable, so this returns true on each path and can be chained with the other
// readers.
bool SimKeyReader::Text(const std::string& key, std::string* value)
{
    const std::string* text = Find(key);
    if (text != nullptr)
        *value = *text;
    return true;
}

bool SimKeyReader::Choice(const std::string& key, const std::vector<std::string>& names, int* index,
                          std::string* error)
{
    const std::string* text = Find(key);
    if (text == nullptr)
        return true;
    // The list for the message grows during the search and is complete exactly when no name
    // matched. Three names give "a, b or c", a single one just itself.
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *text) {
            *index = int(i);
            return true;
        }
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    *error = SimBadValue(key, *text) + " (" + list + ")";
    return false;
}

// Goes through the map in key order, so of several unknown keys the alphabetically first is
// reported.
bool SimKeyReader::Done(std::string* error) const
{
    for (const auto& [key, value] : m_options) {
        if (m_used.count(key) == 0) {
            *error = SimUnknownKey(key);
            return false;
        }
    }
    return true;
}

} // namespace KvSim
