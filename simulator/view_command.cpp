// voxelwater view: build or load a world, step it on a thread of its own, and
// serve the page that watches and changes it until Ctrl-C.
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "simulator/commands.h"
#include "simulator/engine_start.h"
#include "simulator/scenario_catalog.h"
#include "simulator/stop_signals.h"
#include "simulator/viewer/live_world.h"
#include "simulator/viewer/viewer_server.h"

namespace voxelwater::simulator {

namespace {

constexpr const char* LoopbackAddress = "127.0.0.1";

// A saved world wins over a named scenario. Its scenario then carries only a name, taken from the
// file: "pond.save" becomes "pond".
viewer::WorldSource ChooseSource(const ViewOptions& _options) {
  viewer::WorldSource source;
  if (!_options.load.empty()) {
    source.file = _options.load;
    source.scenario.name = std::filesystem::path(_options.load).stem().string();
    return source;
  }
  source.scenario = ResolveScenario(_options.scenario.empty() ? std::string(DefaultScenarioName()) : _options.scenario);
  return source;
}

/// How often the stopper looks for a stop signal.
constexpr std::chrono::milliseconds StopPoll{100};

/// The one thread that takes the stop signals, from before the world is read until
/// the server ends: while the program starts up the first signal ends it at once
/// (StartingUp), however long a read takes; once the server runs, it stops the server.
class Stopper {
 public:
  explicit Stopper(const StopSignals& _stop) : thread_([this, &_stop] { Run(_stop); }) {}
  ~Stopper() { Finish(); }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  /// From now on a stop signal stops _server, which must outlive Finish().
  void Serving(viewer::ViewerServer& _server) { server_ = &_server; }
  /// Ends the thread; call it before the server is destroyed.
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(const StopSignals& _stop) {
    StopSignalsOnOneThread::TakeHere();
    while (!done_ && !(_stop.Requested() && server_.load() != nullptr)) std::this_thread::sleep_for(StopPoll);
    if (viewer::ViewerServer* server = server_.load()) server->Stop();
  }

  std::atomic<bool> done_{false};
  std::atomic<viewer::ViewerServer*> server_{nullptr};
  std::thread thread_;
};

}  // namespace

int ViewCommand(const ViewOptions& _options) {
  StopSignals stop(true);
  std::optional<StartingUp> startingUp(std::in_place);
  // The stop signals go to the stopper alone; the engine's workers inherit the mask.
  StopSignalsOnOneThread stopsGoToTheStopper;
  Stopper stopper(stop);
  viewer::WorldSource source = ChooseSource(_options);
  std::unique_ptr<engine::Engine> engine = StartEngine(_options.threads, _options.build);
  viewer::LiveWorld world(*engine, std::move(source));
  viewer::ViewerServer server(world, _options.allowedHosts);
  int port = server.Bind(_options.host, _options.port);
  if (_options.host != LoopbackAddress)
    std::cerr << "voxelwater: listening on " << _options.host << ", not only on this machine (" << LoopbackAddress
              << "): whoever reaches that address can watch and change the world\n";
  std::string shown = _options.host == "0.0.0.0" ? LoopbackAddress : _options.host;
  std::cout << "open http://" << shown << ":" << port << "/\n" << "(Ctrl-C stops)" << std::endl;
  stopper.Serving(server);
  startingUp.reset();
  server.Serve();
  stopper.Finish();
  return 0;
}

}  // namespace voxelwater::simulator
