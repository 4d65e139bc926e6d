// Stopping the program by a signal without leaving anything half-done. Ctrl-C
// (SIGINT), SIGTERM (what `timeout` and CI send) and SIGHUP (a closed terminal)
// are treated alike. A write in progress always finishes first, so a stop never
// leaves a temporary file or half a picture behind.
#pragma once

namespace voxelwater::simulator {

/// While it lives, the stop signals are caught. With _finishFirst, the first one
/// only asks the program to stop (Requested()), so it can end its work in order,
/// and the next stops it at once; otherwise the first stops it at once. "At once"
/// waits for a write in progress (WriteInProgress), then ends the process by that
/// signal. One at a time; restores the previous handlers when it ends.
class StopSignals {
 public:
  explicit StopSignals(bool _finishFirst);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Whether a stop signal arrived.
  bool Requested() const;
  /// The first stop signal that arrived, 0 for none.
  int Signal() const;
};

/// While it lives, this thread and the threads it starts hold the stop signals
/// back, and a thread that calls TakeHere() takes them for the whole process.
/// For a program whose main thread waits in a call that ThreadSanitizer does not
/// interrupt (accept): a signal it took would wait there for ever.
class StopSignalsOnOneThread {
 public:
  StopSignalsOnOneThread();
  ~StopSignalsOnOneThread();
  StopSignalsOnOneThread(const StopSignalsOnOneThread&) = delete;
  StopSignalsOnOneThread& operator=(const StopSignalsOnOneThread&) = delete;

  /// Lets the calling thread take the stop signals.
  static void TakeHere();
};

/// While it lives, the first stop signal ends the process at once, also under
/// StopSignals(true): the program is still reading its inputs and building its
/// world, and nothing is under way that a stop should let finish, so no read may
/// hold a stop off. Nests; any thread.
class StartingUp {
 public:
  StartingUp();
  ~StartingUp();
  StartingUp(const StartingUp&) = delete;
  StartingUp& operator=(const StartingUp&) = delete;
};

/// While it lives, a stop signal waits: the file being written is finished and
/// renamed (or removed on failure) before the process ends. Nests; any thread.
class WriteInProgress {
 public:
  WriteInProgress();
  ~WriteInProgress();
  WriteInProgress(const WriteInProgress&) = delete;
  WriteInProgress& operator=(const WriteInProgress&) = delete;
};

}  // namespace voxelwater::simulator
