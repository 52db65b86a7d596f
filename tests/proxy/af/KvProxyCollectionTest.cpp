/*
 * Pins down how the proxy collection stores and finds entries and when it deletes them. Entries
 * stay in the order added, equal keys may coexist, and a lookup takes the latest match. Deletion
 * happens on request, which the tests follow through a counter of live proxies.
 */
#include <gtest/gtest.h>

#include "Proxy/Core/KvProxyBase.h"
#include "Proxy/Af/KvProxyCollection.h"

using namespace Kvapi;

namespace {

int g_alive = 0;

// Has no driver, which is enough here because no request is sent.
class CountedProxy : public KvProxyBase<KvProxyType::IOSERIN>
{
public:
    explicit CountedProxy(const std::string& name) : KvProxyBase(nullptr, name, 0, 1) { ++g_alive; }
    ~CountedProxy() override { --g_alive; }
};

// Takes a plain int so that a test can build keys for numbers without a named type.
KvProxyKey Key(int type, const std::string& name)
{
    return KvProxyKey{KvProxyType(type), name};
}

} // namespace

TEST(KvProxyCollectionTest, KeysOrderByTypeThenName)
{
    EXPECT_TRUE(Key(9, "zzz") < Key(30, ""));
    EXPECT_TRUE(Key(30, "") < Key(30, "a"));
    EXPECT_TRUE(Key(30, "ab") < Key(30, "b"));
    EXPECT_FALSE(Key(30, "a") == Key(30, ""));
    EXPECT_TRUE(Key(30, "a") == Key(30, "a"));
}

TEST(KvProxyCollectionTest, EqualKeysKeepBothAndFindTheLatest)
{
    g_alive = 0;
    KvProxyCollection c;
    auto* first = new CountedProxy("x");
    auto* second = new CountedProxy("x");
    auto* other = new CountedProxy("");
    c.Add(Key(30, "x"), first);
    c.Add(Key(9, ""), other);
    c.Add(Key(30, "x"), second);

    EXPECT_EQ(c.Size(), 3);
    EXPECT_EQ(c.GetProxy(0), first);
    EXPECT_EQ(c.GetProxy(2), second);
    EXPECT_EQ(c.FindProxy(Key(30, "x")), second);
    // Entries 0 and 2 share this key, and the search returns the later one.
    EXPECT_EQ(c.IndexOf(Key(30, "x")), 2);
    EXPECT_EQ(c.IndexOf(Key(9, "")), 1);
    EXPECT_EQ(c.IndexOf(Key(30, "")), -1);
    EXPECT_EQ(c.FindProxy(Key(30, "")), nullptr);

    // One below the first index and one past the last of three entries. Both give neutral values
    // instead of failing.
    for (int i : {-1, 3}) {
        EXPECT_EQ(c.GetProxy(i), nullptr);
        EXPECT_EQ(c.GetKeyType(i), KvProxyType::None);
        EXPECT_EQ(c.GetKeyName(i), "");
    }
    EXPECT_EQ(c.GetKeyType(1), KvProxyType(9));
    EXPECT_EQ(c.GetKeyName(2), "x");

    c.DeleteAll();
    EXPECT_EQ(g_alive, 0);
    EXPECT_EQ(c.Size(), 0);
    EXPECT_EQ(c.FindProxy(Key(30, "x")), nullptr);
}

TEST(KvProxyCollectionTest, AddAllSharesAndClearDeletesNothing)
{
    g_alive = 0;
    KvProxyCollection a;
    KvProxyCollection b;
    auto* p = new CountedProxy("p");
    auto* q = new CountedProxy("q");
    a.Add(Key(30, "p"), p);
    b.Add(Key(30, "p"), q);
    // The same proxy under a second key: the collection does not compare a key with the proxy's
    // own type or name. After AddAll, a holds p, q, q.
    b.Add(Key(31, "q"), q);
    a.AddAll(b);
    EXPECT_EQ(a.Size(), 3);
    EXPECT_EQ(a.GetProxy(1), q);
    EXPECT_EQ(a.FindProxy(Key(30, "p")), q) << "the appended entry wins";

    b.Clear();
    EXPECT_EQ(b.Size(), 0);
    EXPECT_EQ(g_alive, 2);
    a.DeleteAll();  // q is in it twice and is deleted once
    EXPECT_EQ(g_alive, 0);
}
