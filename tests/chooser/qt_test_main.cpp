// One QApplication for every chooser test.
#include <gtest/gtest.h>

#include <QApplication>

#include "support/package_writer.h"
#include "support/temp_files.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests and running them by hand need no display either.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt's file dialog remembers its folder and view in the user's settings:
  // keep the tests out of them and them out of the tests.
  tolvar::test::ScratchFolder config;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.path()));
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
