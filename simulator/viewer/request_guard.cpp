/*
 * Decides from a request's head whether it may go on, answering with nothing or with a Refusal
 * that holds the status and message to send. RequestGuard::Check asks about the host first, then
 * the method, then the body, and the first refusal ends it. The route table ties the last two
 * together: a path listed there takes only POST with a body, while other paths take GET or HEAD
 * without one. The guard's own state is the accepted names and the port, set in the constructor
 * and only read afterwards.
 */
#include "simulator/viewer/request_guard.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "simulator/viewer/viewer_requests.h"

namespace voxelwater::simulator::viewer {

namespace {

// Accepted whatever address the server listens on. They must stay in lower case, with IPv6 in
// brackets, because CheckHost compares them exactly with a lowercased Host.
constexpr const char* LoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

std::string Lowercase(std::string _text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::transform(_text.begin(), _text.end(), _text.begin(),
                 [](unsigned char _c) { return static_cast<char>(std::tolower(_c)); });
  return _text;
}

/// An address as a Host header gives it: an IPv6 literal in brackets.
std::string HostName(const std::string& _address) {
  // A colon marks an IPv6 literal, so "::1" becomes "[::1]", while "[::1]" and "localhost" keep
  // their form. Names must therefore come without a port.
  bool ipv6 = _address.find(':') != std::string::npos && _address.front() != '[';
  return Lowercase(ipv6 ? "[" + _address + "]" : _address);
}

// A wildcard means every interface and is no name a client could rightly give, so the constructor
// leaves it out of the accepted names.
bool IsWildcard(const std::string& _address) { return _address == "0.0.0.0" || _address == "::" || _address.empty(); }

/// The media type of a Content-Type, without parameters, in lower case.
std::string MediaType(const std::string& _contentType) {
  // Without a semicolon, find gives npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" ends up as "application/json".
  std::string type = _contentType.substr(0, _contentType.find(';'));
  auto notSpace = [](unsigned char _c) { return std::isspace(_c) == 0; };
  type.erase(type.begin(), std::find_if(type.begin(), type.end(), notSpace));
  type.erase(std::find_if(type.rbegin(), type.rend(), notSpace).base(), type.end());
  return Lowercase(type);
}

// Matches the whole path exactly. The pointer stays valid because it points into the static table
// of BodyRoutes.
const BodyRoute* BodyRouteOf(const std::string& _path) {
  for (const BodyRoute& route : BodyRoutes())
    if (_path == route.path) return &route;
  return nullptr;
}

Refusal Refuse(int _status, std::string _field, std::string _message) {
  return {_status, std::move(_field), std::move(_message), ""};
}

// HEAD counts as a read, so a body route refuses it as it does GET.
std::optional<Refusal> CheckMethod(const httplib::Request& _request, const BodyRoute* _route) {
  const std::string& method = _request.method;
  bool reads = method == "GET" || method == "HEAD";
  if (reads && _route == nullptr) return std::nullopt;
  if (method == "POST" && _route != nullptr) return std::nullopt;
  std::string allow = _route != nullptr ? "POST" : "GET, HEAD";
  Refusal refusal = Refuse(405, "method", _request.path + " takes " + allow + ", not " + method);
  refusal.allow = allow;
  return refusal;
}

std::optional<Refusal> CheckBody(const httplib::Request& _request, const BodyRoute* _route) {
  // A chunked body's size is known only at its end, so the cap below could not be applied from the
  // head.
  if (_request.has_header("Transfer-Encoding"))
    return Refuse(411, "Content-Length", "a body must come with its Content-Length; a chunked one is not taken");
  std::optional<uint64_t> bytes = StatedBodyBytes(_request);
  // StatedBodyBytes gives none both for a missing length and for a bad or repeated one. Testing
  // the header's presence here separates the bad one (400) from the missing one (411 below).
  if (_request.has_header("Content-Length") && !bytes)
    return Refuse(400, "Content-Length", "the Content-Length \"" + _request.get_header_value("Content-Length") +
                                             "\" is not one whole number of bytes");
  // CheckMethod has already passed, so no route means GET or HEAD. A stated length of 0 is still
  // accepted.
  if (_route == nullptr) {
    if (bytes.value_or(0) > 0) return Refuse(400, "body", "a " + _request.method + " request carries no body");
    return std::nullopt;
  }
  if (!bytes) return Refuse(411, "Content-Length", "the request names no Content-Length");
  std::string type = _request.get_header_value("Content-Type");
  if (MediaType(type) != _route->contentType)
    return Refuse(415, "Content-Type", _request.path + " takes Content-Type " + _route->contentType + ", not \"" +
                                           type + "\"");
  if (_request.has_header("Content-Encoding") && Lowercase(_request.get_header_value("Content-Encoding")) != "identity")
    return Refuse(415, "Content-Encoding", _request.path + " takes no compressed body");
  if (*bytes > _route->maxBytes)
    return Refuse(413, _route->field, "the body holds " + std::to_string(*bytes) + " bytes; " + _request.path +
                                          " takes at most " + std::to_string(_route->maxBytes));
  return std::nullopt;
}

}  // namespace

// A function-local static is built once, on the first call, even when several threads arrive
// together.
const std::vector<BodyRoute>& BodyRoutes() {
  static const std::vector<BodyRoute> routes = {
      {"/api/control", "application/json", MaxJsonBytes, "body"},
      {"/api/settings", "application/json", MaxJsonBytes, "body"},
      {"/api/edit", "application/json", MaxJsonBytes, "body"},
      {"/api/load", "application/octet-stream", MaxUploadBytes, "file"},
  };
  return routes;
}

RequestGuard::RequestGuard(const std::string& _listenHost, const std::vector<std::string>& _allowedHosts, int _port)
    : names_(std::begin(LoopbackNames), std::end(LoopbackNames)), port_(_port) {
  if (!IsWildcard(_listenHost)) names_.push_back(HostName(_listenHost));
  for (const std::string& name : _allowedHosts) names_.push_back(HostName(name));
}

std::optional<Refusal> RequestGuard::CheckHost(const httplib::Request& _request) const {
  if (_request.get_header_value_count("Host") != 1)
    return Refuse(403, "Host", "a request must name this server in exactly one Host header");
  std::string host = Lowercase(_request.get_header_value("Host"));
  size_t colon = host.rfind(':');
  // A colon with a "]" after it belongs to an IPv6 literal: "[::1]" has no port, while
  // "[::1]:8080" splits into "[::1]" and "8080".
  bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
  std::string name = hasPort ? host.substr(0, colon) : host;
  // Clients leave out the port when it is HTTP's default, so a bare name matches only a server
  // bound to port 80.
  std::string port = hasPort ? host.substr(colon + 1) : "80";
  bool known = std::find(names_.begin(), names_.end(), name) != names_.end();
  if (!known || port != std::to_string(port_))
    return Refuse(403, "Host", "the Host \"" + _request.get_header_value("Host") +
                                   "\" is not this server's; name it as 127.0.0.1:" + std::to_string(port_) +
                                   " (or start the viewer with --allow-host NAME)");
  if (_request.get_header_value_count("Origin") > 1) return Refuse(403, "Origin", "a request names one Origin at most");
  // The Origin must repeat the Host as sent, port included. A request without an Origin passes,
  // and the Origin "null" does not.
  if (_request.has_header("Origin") && Lowercase(_request.get_header_value("Origin")) != "http://" + host)
    return Refuse(403, "Origin", "requests from the page at \"" + _request.get_header_value("Origin") +
                                     "\" are not taken; only this server's own page may send them");
  return std::nullopt;
}

std::optional<Refusal> RequestGuard::Check(const httplib::Request& _request) const {
  if (std::optional<Refusal> refusal = CheckHost(_request)) return refusal;
  const BodyRoute* route = BodyRouteOf(_request.path);
  if (std::optional<Refusal> refusal = CheckMethod(_request, route)) return refusal;
  return CheckBody(_request, route);
}

std::optional<uint64_t> StatedBodyBytes(const httplib::Request& _request) {
  if (_request.get_header_value_count("Content-Length") != 1) return std::nullopt;
  std::string text = _request.get_header_value("Content-Length");
  uint64_t bytes = 0;
  // from_chars skips no spaces and takes no plus sign, and a value beyond 64 bits sets fault.
  // Requiring end at the last character rejects "12abc" and "12, 12".
  auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (fault != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return bytes;
}

}  // namespace voxelwater::simulator::viewer
