// Values set through the proxies read back through them from blocks that keep them.
#include <gtest/gtest.h>

#include "../proxy/StateFixture.h"
#include "Proxy/KvProxyASIRX.h"

using namespace Kvapi;

namespace {

using StateRoundTripTest = StateFixture;

} // namespace

TEST_F(StateRoundTripTest, AsiReceiver)
{
    using P = KvProxyASIRX;
    P p = Make<P>();
    RoundTrip(p, &P::SetOperationalMode, &P::GetOperationalMode, {2, 0});
    RoundTrip(p, &P::SetRawMode, &P::GetRawMode, {1, 0});
    RoundTrip(p, &P::SetPolarityCtrl, &P::GetPolarityCtrl, {3, 2, 0});
}
