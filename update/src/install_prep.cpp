/*
 * Turns each CR LF into LF; a lone CR stays.
 */
#include "install_prep.h"

namespace zeq {

QByteArray unixLineEnds(const QByteArray& script) {
    QByteArray text = script;
    text.replace("\r\n", "\n");
    return text;
}

}  // namespace zeq
