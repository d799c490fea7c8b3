// The main of the tests that run under umockdev-wrapper: without its
// preloaded library the emulated devices are not there, so the test is
// reported as skipped rather than failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
    std::printf("not run under umockdev-wrapper: skipped\n");
    return SKIP_RETURN_CODE;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
