// The built-in modulator property table: its rows, its misses and its first fill, which
// threads may race to make.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Device/Core/ModPropertyTable.h"

namespace {

TEST(ModPropertyTable, RowsOfBothDevices)
{
    // A row is found by type, subtype, port and full name together. The misses change one part
    // each: a subtype or port without rows, a name one letter short. MOD_SFN_FW_DELAY shows that a
    // stored -1 is a value, not a miss.
    const struct
    {
        int m_type, m_sub, m_port;
        const char* m_name;
        KVAPI_RESULT m_want;
        int64_t m_value;
    } cases[] = {
        {5062, 2, 0, "MOD_HW_SYM_SAMP_GEN", KVAPI_OK, 50622},
        {5062, 2, 0, "MOD_HW_HAS_AD9789", KVAPI_OK, 1},
        {5062, 2, 0, "MOD_LEVEL_MAX", KVAPI_OK, -90},
        {5807, 0, 0, "MOD_LEVEL_RANGE", KVAPI_OK, 700},
        {5807, 0, 0, "MOD_SAMPRATE_SRC_ABSMIN", KVAPI_OK, 20000},
        {5807, 0, 0, "MOD_SFN_HW_DELAY", KVAPI_OK, 0},
        {5062, 2, 0, "MOD_SFN_FW_DELAY", KVAPI_OK, -1},
        {5062, 0, 0, "MOD_LEVEL_MAX", KVAPI_E_NOT_FOUND, 77},
        {5807, 0, 1, "MOD_LEVEL_MAX", KVAPI_E_NOT_FOUND, 77},
        {5807, 0, 0, "MOD_LEVEL_MA", KVAPI_E_NOT_FOUND, 77},
        {5807, 0, 0, "MOD_SAMPRATE_HW_MAX_TX_16MHZ", KVAPI_E_NOT_FOUND, 77},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.m_type << "." << k.m_sub << " " << k.m_name);
        // 77 is no row's value, so finding it afterwards proves that a miss leaves the output
        // alone.
        int64_t v = 77;
        EXPECT_EQ(Kvapi::GetModPropertyValue(nullptr, k.m_name, k.m_port, k.m_type, k.m_sub, 0, 0, -1, v), k.m_want);
        EXPECT_EQ(v, k.m_value);
    }
    EXPECT_EQ(Kvapi::ModPropertyTable().size(), 54u);
    // Without a device to ask, the type must be given; -1 is an argument error, not a miss.
    int64_t v = 0;
    EXPECT_EQ(Kvapi::GetModPropertyValue(nullptr, "MOD_LEVEL_MAX", 0, -1, 0, 0, 0, -1, v), KVAPI_E_INVALID_ARG);
}

TEST(ModPropertyTable, ConcurrentFirstLookupsFillOnce)
{
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // The threads spin here until all eight exist, so that their lookups overlap. They
            // race for the fill itself only if nothing in the process has used the table before.
            while (go.load() == 0) {
            }
            int64_t v = 0;
            if (Kvapi::GetModPropertyValue(nullptr, "MOD_FREQ_MAX", 0, 5807, 0, 0, 0, -1, v) == KVAPI_OK && v == 3225)
                found++;
        });
    go = 1;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(found.load(), 8);
    // A second fill would show as more than 54 rows.
    EXPECT_EQ(Kvapi::ModPropertyTable().size(), 54u);
}

} // namespace
