// The main of the scaled-screen tests: two offscreen screens side by side, the second with twice
// the first one's pixel ratio. The test run sets QT_SCALE_FACTOR, which scales both; it must be
// set before the application starts, so the program runs once for each factor.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::string platform = std::string("offscreen:configfile=") + VELKO_SOURCE_DIR + "/tests/ui_scaled/two_screens.json";
  ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
  ::unsetenv("SSLKEYLOGFILE");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
