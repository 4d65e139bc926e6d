// The viewer's HTTP server: the page's embedded files and the API over a
// LiveWorld. Its handlers run on the server's threads and never touch the world:
// they read snapshots and queue requests.
#pragma once

#include <memory>
#include <string>

#include "simulator/viewer/live_world.h"

namespace httplib {
class Server;
}

namespace voxelwater::simulator::viewer {

class ViewerServer {
 public:
  explicit ViewerServer(LiveWorld& _world);
  ~ViewerServer();
  ViewerServer(const ViewerServer&) = delete;
  ViewerServer& operator=(const ViewerServer&) = delete;

  /// Listens on _host; _port 0 picks a free port. Returns the port; UserError when
  /// the address cannot be bound.
  int Bind(const std::string& _host, int _port);
  /// Answers requests until Stop(); any thread may call Stop.
  void Serve();
  void Stop();

 private:
  void AddFiles();
  void AddReads();
  void AddRequests();
  void AddTransfers();

  LiveWorld& world;
  std::unique_ptr<httplib::Server> server;
};

}  // namespace voxelwater::simulator::viewer
