// Who may ask the viewer for what, decided from a request's head alone, before
// its handler runs or a byte of its body is read. A page of another site can make
// a browser send requests here without asking (a form, a no-cors fetch), and a
// page whose name is rebound to 127.0.0.1 can read the answers too; neither can
// send a JSON or octet-stream Content-Type without a preflight the server never
// grants, nor a Host that names this server, nor this server's Origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace voxelwater::simulator::viewer {

/// A route that takes a body: its path, the one Content-Type it takes, and its cap.
struct BodyRoute {
  const char* path;
  const char* contentType;
  size_t maxBytes;
  const char* field;  ///< what a refusal of the body names
};

/// Every POST route of the viewer.
const std::vector<BodyRoute>& BodyRoutes();

/// Why a request is turned away: the status, the field at fault and the message;
/// allow lists the methods the path takes, for a 405.
struct Refusal {
  int status;
  std::string field;
  std::string message;
  std::string allow;
};

class RequestGuard {
 public:
  /// _listenHost: the address the server listens on; _allowedHosts: further names
  /// a Host may give (--allow-host); _port: the port it is bound to.
  RequestGuard(const std::string& _listenHost, const std::vector<std::string>& _allowedHosts, int _port);

  /// Why the request must be refused, or none.
  std::optional<Refusal> Check(const httplib::Request& _request) const;

 private:
  std::optional<Refusal> CheckHost(const httplib::Request& _request) const;

  std::vector<std::string> names_;
  int port_;
};

/// The body length a request's head states: its Content-Length when that is one
/// decimal number, else none.
std::optional<uint64_t> StatedBodyBytes(const httplib::Request& _request);

}  // namespace voxelwater::simulator::viewer
