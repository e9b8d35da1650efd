#pragma once

// A user's folder below the users folder: made at login, removed when the
// user is deleted. Free functions without state; any thread.
//
// The error argument may be null; it is written only on failure.

#include <QString>

namespace zeq {

// Creates the user's folder and every missing folder above it, the data root
// included. A folder that exists already counts as created.
bool createUserDir(const QString& name, QString* error);

// Deletes the user's folder with its contents. A missing folder counts as
// removed.
bool removeUserDir(const QString& name, QString* error);

}  // namespace zeq
