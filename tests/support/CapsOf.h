// Capability sets written out in tests: a list of indices, or a run of them.
#pragma once

#include <initializer_list>

#include "KvCaps.h"

namespace kvtest {

inline Kvapi::KvCaps CapsOf(std::initializer_list<int> indices)
{
    Kvapi::KvCaps c;
    for (int i : indices)
        c.OrAssign(Kvapi::KvCaps::FromIndex(i));
    return c;
}

/// The indices first to last, both included.
inline Kvapi::KvCaps CapsRange(int first, int last)
{
    Kvapi::KvCaps c;
    for (int i = first; i <= last; ++i)
        c.OrAssign(Kvapi::KvCaps::FromIndex(i));
    return c;
}

} // namespace kvtest
