/*
 * Copies selected environment variables once, so that later reads give the kept values even if the
 * environment changes; until then reads go to the environment itself.
 */
#include <zeq/runtime_variables.h>

#include <QByteArray>
#include <QFile>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace zeq {

namespace {

struct Kept {
    bool done = false;
    std::map<std::string, QByteArray> values;
};

Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

void keepRuntimeVariables() {
    Kept& k = kept();
    if (k.done) return;
    for (const char* name : kRuntimeVariables) {
        // Copied, since a later change to the environment may invalidate getenv's pointer.
        if (const char* value = std::getenv(name)) k.values[name] = QByteArray(value);
    }
    k.done = true;
}

QString runtimeVariable(const char* name) {
    const Kept& k = kept();
    if (!k.done) return QFile::decodeName(qgetenv(name));
    // After keeping, a name outside kRuntimeVariables reads as unset.
    const auto found = k.values.find(name);
    return found == k.values.end() ? QString() : QFile::decodeName(found->second);
}

}  // namespace zeq
