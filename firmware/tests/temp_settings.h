#pragma once

// Application settings in a folder of the test's own, so that tests running
// side by side never see each other's values.

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

namespace zeq::fw::testsupport {

class TempSettings {
public:
    TempSettings() {
        QCoreApplication::setOrganizationName(QStringLiteral("zelora-test"));
        QCoreApplication::setApplicationName(QStringLiteral("firmware-test"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
        QSettings().clear();
    }
    ~TempSettings() { QSettings().clear(); }

    void set(const QString& key, const QVariant& value) { QSettings().setValue(key, value); }

private:
    QTemporaryDir dir_;
};

}  // namespace zeq::fw::testsupport
