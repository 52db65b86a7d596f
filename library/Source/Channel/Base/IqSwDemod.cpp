/*
 * Keeps two process-wide creator pointers, set by the install functions and called by the create
 * functions, which return null while none is installed.
 */
#include "Channel/Base/IqSwDemod.h"

#include <atomic>

namespace Kvapi {

namespace {

std::atomic<IqSwDemodCreator> g_IqSwDemodCreator{nullptr};
std::atomic<HalSwDemodCreator> g_HalSwDemodCreator{nullptr};

} // namespace

void InstallIqSwDemodCreator(IqSwDemodCreator creator)
{
    g_IqSwDemodCreator.store(creator);
}

std::unique_ptr<IqSwDemod> CreateIqSwDemod(IqDemodRxChannel* path)
{
    // Loaded once, so the null test and the call use the same pointer.
    const IqSwDemodCreator creator = g_IqSwDemodCreator.load();
    return creator != nullptr ? creator(path) : nullptr;
}

void InstallHalSwDemodCreator(HalSwDemodCreator creator)
{
    g_HalSwDemodCreator.store(creator);
}

std::unique_ptr<IqSwDemod> CreateHalSwDemod(IKvHal* hal, int typeNumber)
{
    const HalSwDemodCreator creator = g_HalSwDemodCreator.load();
    return creator != nullptr ? creator(hal, typeNumber) : nullptr;
}

} // namespace Kvapi
