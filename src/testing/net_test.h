// The fixture of tests that talk to the local update hosts.
#pragma once

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_site.h"

// Fails a test run outside the test network at once, and gives each test a folder of its own.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestSitesFolder().empty())
        << "run inside the test network: tests/support/run_in_testnet.py";
  }
  TestFolder dir_;
};
