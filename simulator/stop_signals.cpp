/*
 * Counts stop signals in atomics and decides whether the process must end now. The handler asks
 * MustStopNow() when a signal arrives; the StartingUp constructor and the WriteInProgress
 * destructor ask again, because a signal put off earlier may have become due there. The counters
 * serve the whole process, while the signal mask belongs to a thread.
 */
#include "simulator/stop_signals.h"

#include <pthread.h>

#include <atomic>
#include <csignal>

namespace voxelwater::simulator {

namespace {

constexpr int StopSignalNumbers[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free atomics: the handler may run on any thread, the engine's workers too.
std::atomic<int> signalsSeen{0};
std::atomic<int> firstSignal{0};
std::atomic<int> signalsToFinish{0};  ///< how many signals only ask to stop
std::atomic<int> writesInProgress{0};
std::atomic<int> startingUp{0};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction previousActions[std::size(StopSignalNumbers)];
sigset_t maskBeforeOneThread;

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : StopSignalNumbers) sigaddset(&set, number);
  return set;
}

/// Ends the process by _signal, as if it had never been caught.
void StopNow(int _signal) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(_signal, &fallback, nullptr);
  // Raised inside the handler of the same signal, it stays pending until that handler returns and
  // then ends the process.
  raise(_signal);
}

bool MustStopNow() {
  // With _finishFirst the limit is 1: one signal gives 1 > 1, so the program goes on; a second
  // gives 2 > 1.
  int seen = signalsSeen.load();
  return (seen > signalsToFinish.load() || (seen > 0 && startingUp.load() > 0)) && writesInProgress.load() == 0;
}

extern "C" void OnStopSignal(int _signal) {
  int none = 0;
  // Swaps only while the value is 0, which keeps the first signal; done before counting, so a
  // count above 0 comes with a signal number.
  firstSignal.compare_exchange_strong(none, _signal);
  signalsSeen.fetch_add(1);
  if (MustStopNow()) StopNow(firstSignal.load());
}

}  // namespace

StopSignals::StopSignals(bool _finishFirst) {
  signalsSeen = 0;
  firstSignal = 0;
  signalsToFinish = _finishFirst ? 1 : 0;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;  // a write caught mid-way goes on
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(StopSignalNumbers); ++i)
    sigaction(StopSignalNumbers[i], &action, &previousActions[i]);
}

StopSignals::~StopSignals() {
  signalsSeen = 0;
  for (size_t i = 0; i < std::size(StopSignalNumbers); ++i)
    sigaction(StopSignalNumbers[i], &previousActions[i], nullptr);
}

bool StopSignals::Requested() const { return signalsSeen.load() > 0; }

int StopSignals::Signal() const { return firstSignal.load(); }

StopSignalsOnOneThread::StopSignalsOnOneThread() {
  sigset_t stops = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stops, &maskBeforeOneThread);
}

StopSignalsOnOneThread::~StopSignalsOnOneThread() { pthread_sigmask(SIG_SETMASK, &maskBeforeOneThread, nullptr); }

void StopSignalsOnOneThread::TakeHere() {
  sigset_t stops = StopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

StartingUp::StartingUp() {
  startingUp.fetch_add(1);
  if (MustStopNow()) StopNow(firstSignal.load());
}

StartingUp::~StartingUp() { startingUp.fetch_sub(1); }

WriteInProgress::WriteInProgress() { writesInProgress.fetch_add(1); }

WriteInProgress::~WriteInProgress() {
  // Lowered before asking, as MustStopNow() wants 0; an inner nested write still leaves 1.
  writesInProgress.fetch_sub(1);
  if (MustStopNow()) StopNow(firstSignal.load());
}

}  // namespace voxelwater::simulator
