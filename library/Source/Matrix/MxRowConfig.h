// The back end's reference-counted copy of a row configuration, completed for the row's
// video standard before frames are built.
#pragma once

#include <atomic>
#include <cstdint>

#include "KvMxRowConfig.h"
#include "KvapiResult.h"

namespace Kvapi {

class MxVidStdPropsSdi;

class MxRowConfig : public KvMxRowConfig
{
public:
    explicit MxRowConfig(const KvMxRowConfig& config) : KvMxRowConfig(config) {}
    MxRowConfig(const MxRowConfig&) = delete;
    MxRowConfig& operator=(const MxRowConfig&) = delete;

    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
    /// The last release deletes the object.
    void Release()
    {
        if (m_RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    int32_t GetRefCount() const { return m_RefCount.load(); }

    /// Fills in what the standard decides (line counts, alignments, audio groups, the
    /// auxiliary defaults of 525 and 625 lines); only the first call changes anything.
    void Resolve(const MxVidStdPropsSdi& standard);
    bool IsResolved() const { return m_Resolved; }

    /// Maintained by the frame engine.
    bool m_IsOutput = false;

protected:
    ~MxRowConfig() override = default;

private:
    std::atomic<int32_t> m_RefCount{1};
    bool m_Resolved = false;
};

/// KVAPI_E_INVALID_ARG for worker counts other than -1 and 1..4, scheduling policies
/// outside 0..2, priorities outside the policy's range or negative CPU numbers.
KVAPI_RESULT CheckProcessOptions(const KvMxProcessOptions& options);

} // namespace Kvapi
