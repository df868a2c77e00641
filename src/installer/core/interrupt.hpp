#pragma once
// The signal watcher of the installer: one background thread waits for the
// signals that end a run.
// - Ctrl+C (SIGINT): prints the goodbye line once and ends the process with
//   status 0 at once, whatever step is running. This is the one place that
//   ends the process from deep code: a step's partial work stays behind and
//   the next run repeats it (finished steps are skipped by their checks).
// - SIGTERM and SIGHUP: no goodbye; the process ends by the same signal, as
//   it would without the watcher (a shell reports 128 + the signal).
// Either way the console is put back into its normal mode first (a menu or
// a password prompt may hold it without echo), and a new platform owner's
// password that nothing has shown yet is printed.
namespace tandaru::installer {

struct Session;

// Blocks SIGINT, SIGTERM and SIGHUP on the calling thread and waits for them
// on a watcher thread. Child processes started afterwards get the default
// signal mask, so a program in the foreground still receives Ctrl+C itself.
// Safe to call more than once; one watcher serves the whole process.
void start_signal_watcher(Session& s);

// True once Ctrl+C has reached the process (taken by the watcher or still
// pending). A program killed by the same Ctrl+C makes its step fail at about
// the moment the watcher wakes; the main flow then leaves the ending to the
// watcher instead of reporting that failure.
bool interrupt_received();

// When SIGTERM or SIGHUP has reached the process (a hang-up also ends the
// programs in the foreground, whose steps then fail), the watcher is ending
// it: the calling thread waits for that instead of reporting an outcome of
// its own. Returns at once otherwise, and always when no watcher runs.
void await_ending_signal();

}  // namespace tandaru::installer
