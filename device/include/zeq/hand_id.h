#pragma once

#include <QDataStream>
#include <QMetaType>

namespace zeq {

// Which hand: 0 left, 1 right. Code that takes a hand reads 0 as left and
// every other value as right.
enum HandId : int { LeftHand = 0, RightHand = 1 };

// Queued signals carry the hand as a plain int.
inline QDataStream& operator<<(QDataStream& out, HandId hand) {
    return out << static_cast<qint32>(hand);
}

inline QDataStream& operator>>(QDataStream& in, HandId& hand) {
    qint32 value = 0;
    in >> value;
    hand = static_cast<HandId>(value);
    return in;
}

// "L" for hand 0, "R" otherwise: the prefix of a hand's progress lines.
inline const char* handLetter(int hand) { return hand == 0 ? "L" : "R"; }

}  // namespace zeq

Q_DECLARE_METATYPE(zeq::HandId)
