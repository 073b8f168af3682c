// A fixture for tests of the libpulse layer: a private sound server of the test's own and a
// session connected to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "kestrune_pulse/session.h"
#include "private_pulse_server.h"

namespace kestrune::testing {

// Each test starts its own server and connects; the session goes before the server.
class PrivateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    session =
        platform::live::Session::Connect(server.server(), std::chrono::seconds(10), {}, error);
    ASSERT_TRUE(session) << error;
  }
  void TearDown() override { session.reset(); }

  PrivatePulseServer server;
  std::unique_ptr<platform::live::Session> session;
};

}  // namespace kestrune::testing
