#pragma once

// Application-modal, stay-on-top, non-native file dialogs. An empty result
// means nothing was chosen. GUI thread.

#include <QString>

class QWidget;

namespace zeq {

// "~" and "~/..." become the home folder (cleaned); every other path,
// "~bob/x" included, is returned as it is.
QString expandHomePath(const QString& path);

// fileMode is a QFileDialog::FileMode. Empty for a null parent or a
// cancelled dialog; otherwise the first selected path.
QString execFileDialog(QWidget* parent, int fileMode, const QString& title, const QString& startDir,
                       const QString& nameFilter);

QString chooseDirectory(QWidget* parent, const QString& title, const QString& startDir);

}  // namespace zeq
