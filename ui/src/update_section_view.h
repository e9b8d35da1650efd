#pragma once

// What the about dialog's online-update section shows for a state of the
// update service: a function of the service's read-outs alone.

#include <zeq/update_service.h>

#include <QString>

namespace zeq {

struct UpdateSectionView {
    QString text;
    int percent = 0;
    bool showDownload = false;
    bool showProgress = false;
    bool showInstall = false;
};

UpdateSectionView describeUpdateSection(UpdateService::State state, const QString& version, qint64 received,
                                        qint64 total, const QString& lastError, const QString& localVersion);

}  // namespace zeq
