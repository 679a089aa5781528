// Entry point of the front end's GUI test programs: a QApplication with the kit's theme (so
// sizes and fonts are those of the real program), then GoogleTest.
#include "widgets/theme.hpp"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Test discovery runs the program without the tests' environment: never look for a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  fe::theme::apply(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
