// The 3-D view inside the main window.
#include <zeq/main_window.h>

#include <zeq/app_controller.h>
#include <zeq/hand_gl_view.h>

#include <QStackedWidget>

namespace zeq {

QWidget* MainWindow::createGlView() {
    glView = new HandGlView(renderStack);
    glView->setObjectName(QStringLiteral("glView"));
    return glView;
}

void MainWindow::connectGlView() {
    // Call this once createGlView() has run and the controller exists: with either missing it
    // returns without connecting anything.
    if (controller == nullptr || glView == nullptr) return;
    connect(glView, &HandGlView::readyChanged, this, [this](bool ready) {
        // Only a change to ready refreshes the configuration; the controller is tested again
        // because the signal arrives after this method returns.
        if (ready && controller != nullptr) controller->refreshViewConfig();
    });
    connect(glView, &HandGlView::embedVisibleChanged, controller, &AppController::setVizVisible);
    controller->attachVizSink(glView);
    glView->setFrameSource(controller->frameBuffers());
}

}  // namespace zeq
