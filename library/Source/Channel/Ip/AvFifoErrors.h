// The errors of the media FIFOs; each holds only its message.
#pragma once

#include <stdexcept>

namespace Kvapi::AvFifo {

/// An operation was called in a state that does not allow it.
class UsageError : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

} // namespace Kvapi::AvFifo
