#pragma once

// One unattended capture driven by the environment: ZEQ_AUTO_COM or
// ZEQ_AUTO_LEFT / ZEQ_AUTO_RIGHT name the port(s); ZEQ_AUTO_SECONDS the run
// time (12 s when absent), ZEQ_AUTO_RECORD whether to record,
// ZEQ_AUTO_STORAGE where, ZEQ_AUTO_USER who (default "auto"). Without a port
// variable nothing happens.

namespace zeq {

struct AppShell;

// Called once by the start-up after the main window is shown and before the
// event loop runs: logs in, sets the connection and schedules the start,
// the recording, the stop and the quit on the GUI thread.
void scheduleAutoRun(AppShell& shell);

// The run time ZEQ_AUTO_SECONDS asks for: 12 when absent; 0 when empty, not
// a number or negative; at most what a single-shot timer can still reach.
int autoRunSeconds();

}  // namespace zeq
