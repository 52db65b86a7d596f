#pragma once
// A property a fuzz target checks: when it does not hold the run aborts, and libFuzzer
// reports the input as a crash of the target it was running.
#include <cstdlib>

inline void FuzzCheck(bool condition)
{
    if (!condition)
        std::abort();
}
