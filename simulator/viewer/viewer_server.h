// The viewer's HTTP server: the page's embedded files and the API over a
// LiveWorld. Its handlers run on the server's threads and never touch the world:
// they read snapshots and queue requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/viewer/live_world.h"
#include "simulator/viewer/request_guard.h"
#include "simulator/viewer/viewer_connections.h"

namespace voxelwater::simulator::viewer {

class ViewerServer {
 public:
  /// _allowedHosts: names besides the loopback ones and the listening address that
  /// a request's Host may give (--allow-host).
  explicit ViewerServer(LiveWorld& _world, std::vector<std::string> _allowedHosts = {},
                        const ConnectionLimits& _limits = {});
  ~ViewerServer();
  ViewerServer(const ViewerServer&) = delete;
  ViewerServer& operator=(const ViewerServer&) = delete;

  /// Listens on _host; _port 0 picks a free port. Returns the port; UserError, naming
  /// the port and why, when the address cannot be bound (another program holds the
  /// port, or the address is not this machine's).
  int Bind(const std::string& _host, int _port);
  /// Answers requests until Stop(); any thread may call Stop, also before Serve
  /// begins, and it returns once the server no longer takes connections.
  void Serve();
  void Stop();

 private:
  void AddFiles();
  void AddReads();
  void AddRequests();
  void AddTransfers();

  void AddGuards();
  void AddStream();

  class Http;
  LiveWorld& world;
  std::vector<std::string> allowedHosts;
  std::unique_ptr<Http> server;
  std::unique_ptr<RequestGuard> guard;
  std::atomic<bool> serving{false};
  std::atomic<bool> stopRequested{false};  ///< also ends the open streams within a wait
  /// Held while an upload is received: one at a time, as each may take a gigabyte.
  std::mutex uploading;
};

}  // namespace voxelwater::simulator::viewer
