// One QCoreApplication for the automation tests. They run on the private bus
// of with_private_bus.sh, never on the user's own.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("AUTOMATION_TEST_FOLDER") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "Run through tests/app/with_private_bus.sh (ctest does).\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
