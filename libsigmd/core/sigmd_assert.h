// Invariant checks of the modulation library.
//
// A broken invariant is a programming error: the report names the expression, the
// source file, the line and the function, and the process stops. Values that come
// from a signal, a stream or a caller's parameter block never reach these checks;
// they are validated first and refused.
#pragma once

/// Prints "<file>:<line>: <function>: Assertion `<expr>' failed." on standard error
/// and aborts.
[[noreturn]] void sigmd_assert_fail(const char* expr, const char* file, int line, const char* function);

/// Always compiled in, also in release builds.
#define sigmd_assert(expr) \
    ((expr) ? static_cast<void>(0) : sigmd_assert_fail(#expr, __FILE__, __LINE__, __func__))
