/*
 * Brings a daemon up in its own Wine prefix, checks the health answer given with its token, then
 * expects exit code 0 on SIGINT.
 */
#include <gtest/gtest.h>

#include "support/harness.h"

namespace e2e {
namespace {

TEST(Smoke, HealthAnswersWithToken) {
  WinePrefix::Use("smoke");
  Daemon d("smoke");
  d.Start();
  Response r = Call("GET", "/api/health", d.token());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"http\":true,\"service\":true}\n");
  EXPECT_EQ(d.Interrupt(), 0);
}

}  // namespace
}  // namespace e2e
