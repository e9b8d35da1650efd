// The 3-D view inside the main window.
#include <zeq/main_window.h>

#include <zeq/app_controller.h>

#include <QStackedWidget>

namespace zeq {

QWidget* MainWindow::createGlView() {
    auto* placeholder = new QWidget(renderStack);
    placeholder->setObjectName(QStringLiteral("glViewPlaceholder"));
    return placeholder;
}

void MainWindow::connectGlView() {}

}  // namespace zeq
