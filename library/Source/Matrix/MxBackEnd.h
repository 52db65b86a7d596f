// The choice of a matrix back end from the devices of a port, through a factory: the
// built-in one makes the function-block pipeline; tests may put their own in its place.
#pragma once

#include <functional>
#include <memory>

#include "KvapiResult.h"
#include "Matrix/IMxProcess.h"

namespace Kvapi {

class MxPortData;

struct MxBackEndFactory
{
    /// Makes the pipeline for function-block devices (true) or the frame engine (false).
    std::function<std::unique_ptr<IMxProcess>(bool memless)> m_Create;
    /// Whether an existing back end is the function-block pipeline.
    std::function<bool(const IMxProcess&)> m_IsMemless;
};

/// Replaces the factory; an empty one brings back the built-in one.
void SetMxBackEndFactory(MxBackEndFactory factory);

/// KVAPI_E_INVALID_PORT for a port without entries or with devices of both kinds,
/// KVAPI_E_NOT_IMPLEMENTED for a kind the factory does not make.
KVAPI_RESULT CreateMxBackEnd(const MxPortData& port, std::unique_ptr<IMxProcess>& backEnd);
/// The port's devices need the kind of the existing back end.
bool IsMxBackEndOfPorts(const IMxProcess& backEnd, const MxPortData& port);

} // namespace Kvapi
