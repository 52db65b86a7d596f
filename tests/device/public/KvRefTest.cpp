// The holder of a counted device: it releases exactly the references it took, and the
// device deletes itself when the last one goes.
#include <gtest/gtest.h>

#include <utility>

#include "Device/Core/Device.h"
#include "KvRef.h"
#include "support/TestDevice.h"

using namespace Kvapi;

namespace {

class CountedDevice : public TestDevice
{
public:
    explicit CountedDevice(bool* deleted) : m_Deleted(deleted) {}
    ~CountedDevice() override { *m_Deleted = true; }

private:
    bool* m_Deleted;
};

// The count as AddRef reports it, without changing it.
int32_t Count(Device* device)
{
    const int32_t count = device->AddRef() - 1;
    device->Release();
    return count;
}

} // namespace

TEST(KvRefTest, CopiesCountMovesHandOverAndTheLastHolderDeletes)
{
    bool deleted = false, replaced = false;
    {
        KvRef<Device> a{new CountedDevice(&deleted)};
        EXPECT_EQ(Count(a.Get()), 1) << "adopting takes no reference";
        {
            KvRef<Device> b = a;
            EXPECT_EQ(b.Get(), a.Get());
            EXPECT_EQ(Count(a.Get()), 2);
            const KvRef<Device> c = std::move(b);
            EXPECT_FALSE(b);
            EXPECT_EQ(Count(a.Get()), 2);
        }
        EXPECT_EQ(Count(a.Get()), 1);

        KvRef<Device> other{new CountedDevice(&replaced)};
        other = a;
        EXPECT_TRUE(replaced) << "assignment releases what was held";
        EXPECT_EQ(Count(a.Get()), 2);
        other.Reset();
        other.Reset();
        EXPECT_EQ(Count(a.Get()), 1);
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
}

TEST(KvRefTest, ReceiveReleasesFirstAndDetachHandsTheReferenceOver)
{
    bool first = false, second = false;
    KvRef<Device> ref{new CountedDevice(&first)};
    Device** slot = ref.Receive();
    EXPECT_TRUE(first);
    ASSERT_EQ(*slot, nullptr);
    *slot = new CountedDevice(&second);  // what a factory's out-parameter does
    ASSERT_TRUE(ref);

    Device* raw = ref.Detach();
    EXPECT_FALSE(ref);
    EXPECT_FALSE(second);
    EXPECT_EQ(raw->Release(), 0);
    EXPECT_TRUE(second);
}
