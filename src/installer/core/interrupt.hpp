#pragma once
// The Ctrl+C watcher of the installer: one background thread waits for the
// first interrupt, prints the goodbye line once and ends the process with
// status 0 at once, whatever step is running. This is the one place that
// ends the process from deep code: a step's partial work stays behind and
// the next run repeats it (finished steps are skipped by their checks).
namespace tandaru::installer {

struct Session;

// Blocks SIGINT on the calling thread and waits for it on a watcher thread.
// Child processes started afterwards get the default signal mask, so a
// program in the foreground still receives Ctrl+C itself. Safe to call more
// than once; one watcher serves the whole process.
void start_signal_watcher(Session& s);

// True once Ctrl+C has reached the process (taken by the watcher or still
// pending). A program killed by the same Ctrl+C makes its step fail at about
// the moment the watcher wakes; the main flow then leaves the ending to the
// watcher instead of reporting that failure.
bool interrupt_received();

}  // namespace tandaru::installer
