// Expected driver buffers written field by field, little-endian, independently of the
// library's request builder.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "sim/SimHost.h"

struct Wire
{
    std::vector<uint8_t> m_bytes;

    template <class T>
    Wire& Field(T value)
    {
        uint8_t raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        m_bytes.insert(m_bytes.end(), raw, raw + sizeof value);
        return *this;
    }
    Wire& U16(uint16_t v) { return Field(v); }
    Wire& U32(uint32_t v) { return Field(v); }
    Wire& I32(int32_t v) { return Field(v); }
    Wire& I64(int64_t v) { return Field(v); }
    Wire& U64(uint64_t v) { return Field(v); }
    /// The text and its terminator, zero-padded to the field size.
    Wire& Text(const std::string& text, size_t field)
    {
        std::vector<uint8_t> f(field, 0);
        std::memcpy(f.data(), text.c_str(), text.size() + 1);
        m_bytes.insert(m_bytes.end(), f.begin(), f.end());
        return *this;
    }
    Wire& Append(const Wire& other)
    {
        m_bytes.insert(m_bytes.end(), other.m_bytes.begin(), other.m_bytes.end());
        return *this;
    }
    Wire& Zeros(size_t n)
    {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    /// The 16-byte function-block header.
    Wire& Fb(uint32_t fbId, int32_t port, int32_t command) { return U32(fbId).I32(port).I32(command).I32(-1); }
    operator std::vector<uint8_t>() const { return m_bytes; }
};

/// The first request recorded with this code.
inline std::optional<KvSim::SimRequest> FindRequest(const KvSim::SimHost& host, uint32_t code)
{
    for (const KvSim::SimRequest& r : host.Requests())
        if (r.m_code == code)
            return r;
    return std::nullopt;
}

/// A buffer of exactly these bytes.
inline Wire WireBytes(std::initializer_list<uint8_t> bytes)
{
    Wire w;
    w.m_bytes.assign(bytes);
    return w;
}
