/*
 * Keeps one process-wide creator of software demodulators in an atomic pointer; until one is
 * installed, CreateIqSwDemod answers null instead of failing.
 */
#include "Channel/Sdr/IqSwDemod.h"

#include <atomic>

namespace Kvapi {

namespace {

std::atomic<IqSwDemodCreator> g_IqSwDemodCreator{nullptr};

} // namespace

void InstallIqSwDemodCreator(IqSwDemodCreator creator)
{
    g_IqSwDemodCreator.store(creator);
}

std::unique_ptr<IqSwDemod> CreateIqSwDemod(IqDemodRxChannel* path)
{
    const IqSwDemodCreator creator = g_IqSwDemodCreator.load();
    return creator != nullptr ? creator(path) : nullptr;
}

} // namespace Kvapi
