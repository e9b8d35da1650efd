// The main window on a real X display with the real controller: layout,
// theme, render tabs, sidebars and teardown.

#include "ui_test_support.h"

#include <zeq/main_window.h>

#include <QPointer>

namespace uitest {
namespace {

class MainWindowTest : public UiTest {};

TEST_F(MainWindowTest, BuildsAndShows) {
    zeq::MainWindow window(&controller());
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Korvane Zelora"));
}

}  // namespace
}  // namespace uitest
