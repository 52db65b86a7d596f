// The demodulation-service client's version gate, which sends nothing.
#include <gtest/gtest.h>

#include "Device/Hal/DemodSvcClient.h"

using Kvapi::DemodSvcClient;

TEST(DemodSvcClientTest, ServiceMustBeNewerThan512)
{
    const struct
    {
        int m_Version[4];
        KVAPI_RESULT m_Result;
    } cases[] = {
        {{5, 1, 2, 999}, KVAPI_E_SERVICE_INCOMP}, {{5, 0, 99, 0}, KVAPI_E_SERVICE_INCOMP},
        {{4, 9, 9, 0}, KVAPI_E_SERVICE_INCOMP},   {{0, 0, 0, 0}, KVAPI_E_SERVICE_INCOMP},
        {{-1, 9, 9, 9}, KVAPI_E_SERVICE_INCOMP},  {{5, 1, 3, 0}, KVAPI_OK},
        {{5, 2, 0, 0}, KVAPI_OK},                 {{6, 0, 0, -1}, KVAPI_OK},
    };
    DemodSvcClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Version[0] << "." << c.m_Version[1] << "."
                                        << c.m_Version[2] << "." << c.m_Version[3]);
        EXPECT_EQ(client.CheckServiceVersion(c.m_Version[0], c.m_Version[1], c.m_Version[2],
                                             c.m_Version[3]),
                  c.m_Result);
    }
}
