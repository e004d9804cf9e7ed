#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#endif

namespace tavro::test {

#ifdef _WIN32
inline void rerun_on_small_disk(const std::string&) {
  GTEST_SKIP() << "a small disk of the test's own needs Linux user and mount namespaces";
}
#else
// Runs the current test again in a user and mount namespace, where it may
// mount a tmpfs of `size` at the folder named by TAVRO_TEST_SMALL_DISK, and
// expects it to pass there. Skips where the machine cannot make one.
inline void rerun_on_small_disk(const std::string& size) {
  TempDir mount;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto in_namespace = [&](const std::string& then) {
    return run_command("unshare -rm sh -c 'mount -t tmpfs -o size=" + size + " tmpfs \"$0\" && " + then + "' " +
                       shell_quote(mount.path.string()) + " " +
                       shell_quote(std::filesystem::read_symlink("/proc/self/exe").string()) + " " +
                       shell_quote(filter) + " 2>&1");
  };
  if (in_namespace("true").status != 0) GTEST_SKIP() << "no tmpfs can be mounted in a user and mount namespace here";
  auto child = in_namespace("TAVRO_TEST_SMALL_DISK=\"$0\" exec \"$1\" --gtest_filter=\"$2\"");
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}
#endif

}  // namespace tavro::test
