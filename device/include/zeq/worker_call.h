#pragma once

// The one way into a hand worker's thread from outside it. A job runs only
// on the worker's own live hand thread: a finished worker moves to the GUI
// thread and takes its queued events along, so a job that finds itself
// dequeued anywhere else does not run and counts as "not run"; a caller
// that waits stops waiting once the hand thread has ended.

#include <functional>

namespace zeq {

class HandWorker;

// Posts `job` into the worker's own live hand thread and returns at once.
// Returns false when the worker has no live hand thread (then nothing is
// posted). If the job is dequeued anywhere but that thread, it does not run;
// `notRun`, if given, runs instead (in whatever thread dequeued it). A
// posted job that is discarded unrun (the worker deleted with the job still
// queued) also runs `notRun`, in the discarding thread: every posted job
// ends in exactly one of the two.
bool postToWorker(HandWorker* worker, std::function<void()> job, std::function<void()> notRun = {});

// Runs `job` in the worker's live hand thread and waits for it. Returns true
// when the job ran; false ("not run") when there is no live thread, the job
// was dequeued elsewhere, or the thread ended before running it (the caller
// stops waiting then, and the job never runs later). Must not be called from
// the worker's own thread (returns false, does nothing).
bool callInWorker(HandWorker* worker, std::function<void()> job);

}  // namespace zeq
