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

/// How often the server looks for a stop signal.
constexpr std::chrono::milliseconds StopPoll{100};

}  // namespace

int ViewCommand(const ViewOptions& _options) {
  StopSignals stop(true);
  std::optional<StartingUp> startingUp(std::in_place);
  viewer::WorldSource source = ChooseSource(_options);
  // Taken from here on by the stopper thread alone; the engine's workers inherit the mask.
  StopSignalsOnOneThread stopsGoToTheStopper;
  std::unique_ptr<engine::Engine> engine = StartEngine(_options.threads, _options.build);
  viewer::LiveWorld world(*engine, std::move(source));
  viewer::ViewerServer server(world, _options.allowedHosts);
  int port = server.Bind(_options.host, _options.port);
  if (_options.host != LoopbackAddress)
    std::cerr << "voxelwater: listening on " << _options.host << ", not only on this machine (" << LoopbackAddress
              << "): whoever reaches that address can watch and change the world\n";
  std::string shown = _options.host == "0.0.0.0" ? LoopbackAddress : _options.host;
  std::cout << "open http://" << shown << ":" << port << "/\n" << "(Ctrl-C stops)" << std::endl;
  startingUp.reset();

  std::atomic<bool> served{false};
  std::thread stopper([&] {
    StopSignalsOnOneThread::TakeHere();
    while (!stop.Requested() && !served) std::this_thread::sleep_for(StopPoll);
    server.Stop();
  });
  server.Serve();
  served = true;
  stopper.join();
  return 0;
}

}  // namespace voxelwater::simulator
