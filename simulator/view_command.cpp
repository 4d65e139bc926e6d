// voxelwater view: build or load a world, step it on a thread of its own, and
// serve the page that watches and changes it until Ctrl-C.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "simulator/commands.h"
#include "simulator/engine_start.h"
#include "simulator/scenario_catalog.h"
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

/// Ctrl-C and SIGTERM, blocked in this thread and every thread started after it,
/// so that one thread alone takes them with sigwait and stops the server.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace

int ViewCommand(const ViewOptions& _options) {
  sigset_t signals = BlockStopSignals();
  viewer::WorldSource source = ChooseSource(_options);
  std::unique_ptr<engine::Engine> engine = StartEngine(_options.threads, _options.build);
  viewer::LiveWorld world(*engine, std::move(source));
  viewer::ViewerServer server(world);
  int port = server.Bind(_options.host, _options.port);
  if (_options.host != LoopbackAddress)
    std::cerr << "voxelwater: listening on " << _options.host << ", not only on this machine (" << LoopbackAddress
              << "): whoever reaches that address can watch and change the world\n";
  std::string shown = _options.host == "0.0.0.0" ? LoopbackAddress : _options.host;
  std::cout << "open http://" << shown << ":" << port << "/\n" << "(Ctrl-C stops)" << std::endl;

  std::thread stopper([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.Stop();
  });
  server.Serve();
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}

}  // namespace voxelwater::simulator
