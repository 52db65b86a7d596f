/*
 * Keeps one error record per thread, which failing calls fill in and callers read afterwards. The
 * pointer handed out refers to that live record, so a later failure or clear on the same thread
 * changes what it shows.
 */
#include "core/sigmd_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

thread_local sigmd_error t_error{};

void set_field(const char* field)
{
    std::snprintf(t_error.field, sizeof t_error.field, "%s", field ? field : "");
}

void record(int code, const char* field, const char* format, va_list args)
{
    // A code of 0 would leave the record looking empty to sigmd_fail_default.
    t_error.code = code;
    set_field(field);
    std::vsnprintf(t_error.text, sizeof t_error.text, format, args);
}

}  // namespace

const sigmd_error* sigmd_last_error(void)
{
    return &t_error;
}

void sigmd_clear_error(void)
{
    t_error = sigmd_error{};
}

int sigmd_fail(int code, const char* field, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record(code, field, format, args);
    va_end(args);
    return code;
}

std::nullptr_t sigmd_fail_null(int code, const char* field, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record(code, field, format, args);
    va_end(args);
    return nullptr;
}

void sigmd_fail_default(int code, const char* field, const char* text)
{
    // Keeps the more specific reason if one is already recorded.
    if (t_error.code == 0)
        sigmd_fail(code, field, "%s", text);
}

void sigmd_error_prefix(const char* prefix)
{
    if (t_error.field[0] == '\0' || !prefix)
        return;
    // Built in a separate buffer because snprintf may not read from its own output. A result too
    // long is cut at its end.
    char joined[sizeof t_error.field];
    std::snprintf(joined, sizeof joined, "%s%s", prefix, t_error.field);
    std::memcpy(t_error.field, joined, sizeof joined);
}
