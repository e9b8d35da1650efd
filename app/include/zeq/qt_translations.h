#pragma once

// Qt's own texts (file dialogs, standard buttons, their messages) in the
// interface's language, which is Chinese whatever the system locale says.

#include <QString>

class QCoreApplication;
class QTranslator;

namespace zeq {

// The qtbase catalogue for the interface language: the copy shipped beside
// the program (<program folder>/../translations, the package's layout)
// first, then Qt's own translations folder. Empty when neither has it.
QString findQtTranslationFile();

// Loads that catalogue into a translator owned by the application and
// installs it; null when no catalogue was found or it does not load. Logs
// the file it took, or that Qt's texts stay English.
QTranslator* installQtTranslations(QCoreApplication* app);

}  // namespace zeq
