// Users: login, logout and deleting a user's folder.

#include <zeq/app_controller.h>

namespace zeq {

bool AppController::login(const QString&, QString*) { return false; }

void AppController::logout() {}

bool AppController::deleteUser(const QString&, QString*) { return false; }

QString AppController::lastUserName() const { return {}; }

}  // namespace zeq
