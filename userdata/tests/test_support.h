#pragma once

// Shared helpers of the app tests: environment and working-directory
// overrides that undo themselves, test data, and a stand-in for the hand IK
// library's profile functions.

#include "zeq/hand_profile_library.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace zeq::test {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<QString>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> previous_;
};

class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const QString& dir);
    ~ScopedWorkingDir();
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

private:
    QString previous_;
};

QString testDataText(const QString& fileName);
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// A ZQP1 profile writer and reader with the library's file format and
// failure codes (HMAC-SHA-256 under a test key), and the seed texts from the
// test data. Installed for its lifetime.
class FakeHandProfileLibrary {
public:
    FakeHandProfileLibrary();
    ~FakeHandProfileLibrary();
    FakeHandProfileLibrary(const FakeHandProfileLibrary&) = delete;
    FakeHandProfileLibrary& operator=(const FakeHandProfileLibrary&) = delete;

    static QByteArray profileImage(const QByteArray& text);

    // Makes the writer lose the file's last byte yet report success, as a
    // write error that surfaces only when the data reaches the disk would.
    void setLoseLastByteOnSave(bool lose);

private:
    HandProfileLibrary functions_;
};

}  // namespace zeq::test
