// Status codes and the calling thread's last error: why a parameter block, a write or
// an output was refused, with the name of the field at fault and a text.
//
// Every failing open (sigmd_mod_open, sigmd_demod_open and the classes' own opens
// behind them), every class's parameter check and every write or output call that
// the generic layer refuses records its reason here before it returns. The record
// belongs to the calling thread. The opens and the checks empty it when they start,
// so after one of them failed it holds that failure; writes and output calls only set
// it when they fail.
#pragma once

#include <cstddef>
#include <cstdint>

/// Negative results shared by every class. Calls that return bytes or counts give one
/// of these instead; a class's own check may add codes of its own (dvbt2_check_result,
/// dvbc2_check_result), documented beside it.
enum sigmd_status {
    SIGMD_OK = 0,
    SIGMD_E_PARAM = -1,        ///< a parameter out of range or inconsistent with another
    SIGMD_E_STREAM = -2,       ///< no such stream or output
    SIGMD_E_LENGTH = -3,       ///< a negative length, or one the call cannot take
    SIGMD_E_NULL = -4,         ///< a null handle, class, block or data pointer
    SIGMD_E_UNSUPPORTED = -5,  ///< the class has no such operation
    SIGMD_E_NO_MEMORY = -6,    ///< an allocation failed
    SIGMD_E_NOT_BUILT = -7,    ///< the library lacks something this configuration needs
    SIGMD_E_AGAIN = -8,        ///< nothing to do now: a run without input found none due
};

/// The last failure of the calling thread.
struct sigmd_error {
    int32_t code;     ///< a sigmd_status, or the class's own check result
    char field[64];   ///< the parameter at fault, as written in C ("comp0.plps[1].cod"); "" when none
    char text[192];   ///< one line of English, NUL-terminated
};

/// The calling thread's record; code 0 and empty texts before any failure.
const sigmd_error* sigmd_last_error(void);
/// Empties the calling thread's record.
void sigmd_clear_error(void);

/// Records a failure (the text is printf-formatted and cut to fit) and returns code,
/// so a refusal reads `return sigmd_fail(SIGMD_E_PARAM, "symbol_rate", "...")`.
int sigmd_fail(int code, const char* field, const char* format, ...) __attribute__((format(printf, 3, 4)));
/// sigmd_fail for functions that answer null.
std::nullptr_t sigmd_fail_null(int code, const char* field, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// Records only when the thread's record is empty: the generic layer's fallback after
/// a class that failed without saying why.
void sigmd_fail_default(int code, const char* field, const char* text);
/// Puts prefix before the recorded field name ("comp1." + "plps[0].cod"); nothing
/// without a field.
void sigmd_error_prefix(const char* prefix);
