#pragma once

// The time-stamped log an upgrade service shows: lines "[09:05:07.042] text"
// joined by line feeds. Only the newest kMaxLines are kept, so a run that
// waits long for a replug cannot grow it without end.

#include <QString>

#include <deque>

namespace zeq::fw {

class UpgradeLog {
public:
    static constexpr int kMaxLines = 2000;

    // Appends one line stamped with the current local time.
    void append(const QString& message);
    // False when there was nothing to clear.
    bool clear();
    const QString& text() const { return text_; }
    int lineCount() const { return int(lengths_.size()); }

    static QString stampedLine(const QString& message);

private:
    QString text_;
    std::deque<qsizetype> lengths_;  // of each kept line, oldest first
};

}  // namespace zeq::fw
