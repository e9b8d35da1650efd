#pragma once

// A piece of the installation that needs no running application: the
// updater script's text.

#include <QByteArray>

namespace zeq {

// The script with CR LF line ends made LF: a CR would end up in every
// command word under /bin/sh.
QByteArray unixLineEnds(const QByteArray& script);

}  // namespace zeq
