#pragma once

// A caption that names one control (a form row's label, the word beside a
// box), or a read-out of its value, looks off whenever its control is off,
// whoever switches the control off and however: by itself or with a parent.
// GUI thread.

class QLabel;
class QWidget;

namespace zeq {

// Makes `control` the buddy of `caption` and keeps the caption enabled
// exactly while the control is, from now on, for as long as both live.
// Without a caption (or a control) there is nothing to follow.
void followControlEnabled(QLabel* caption, QWidget* control);

}  // namespace zeq
