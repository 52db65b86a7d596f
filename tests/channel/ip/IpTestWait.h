// A call that may wait for ever, run where a test can end it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "KvapiResult.h"

namespace Kvapi {

/// Runs the call on a thread of its own; true when it returned by itself within the limit.
/// Past the limit the detach flag ends it (and is cleared again); result gets its answer.
inline bool ReturnsByItself(const std::function<KVAPI_RESULT()>& call, std::atomic<bool>& detaching,
                            KVAPI_RESULT* result,
                            std::chrono::milliseconds limit = std::chrono::seconds(3))
{
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        *result = call();
        finished = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool byItself = finished;
    detaching = true;
    caller.join();
    detaching = false;
    return byItself;
}

} // namespace Kvapi
