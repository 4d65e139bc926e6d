#include "simulator/viewer/viewer_server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "simulator/user_error.h"
#include "simulator/viewer/page_files.h"
#include "simulator/viewer/view_frames.h"
#include "simulator/viewer/viewer_requests.h"

namespace voxelwater::simulator::viewer {

namespace {

using nlohmann::ordered_json;

void SendJson(httplib::Response& _response, const ordered_json& _json, int _status = 200) {
  _response.status = _status;
  _response.set_header("Cache-Control", "no-store");
  // A message may quote a request's path or value, which need not be UTF-8.
  _response.set_content(_json.dump(-1, ' ', false, ordered_json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& _response, const std::string& _field, const std::string& _message,
               int _status = 400) {
  SendJson(_response, ErrorJson(_field, _message), _status);
}

/// Gzip, which every browser and cpp-httplib's client undo by themselves; the
/// server compresses text by itself, but not binary answers.
std::string Gzip(const std::string& _bytes) {
  // Zeroing the stream leaves its allocator pointers null, which makes zlib use its own.
  z_stream stream{};
  // 15 is zlib's largest window; the added 16 asks for a gzip header and trailer in place of
  // zlib's own.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start compressing");
  // The bound covers the worst case for the settings just made, so it is asked for after
  // deflateInit2, and one deflate call with Z_FINISH has room to complete.
  std::string out(deflateBound(&stream, static_cast<uLong>(_bytes.size())), '\0');
  // zlib declares its input pointer without const but only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(_bytes.data()));
  stream.avail_in = static_cast<uInt>(_bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Freed before the result is looked at, so the throw below leaks nothing.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("cannot compress an answer");
  return out;
}

void SendBinary(const httplib::Request& _request, httplib::Response& _response, const std::string& _bytes) {
  _response.set_header("Cache-Control", "no-store");
  // A request without this header reads as empty text and gets the plain bytes.
  if (_request.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
    _response.set_header("Content-Encoding", "gzip");
    _response.set_content(Gzip(_bytes), "application/octet-stream");
  } else {
    _response.set_content(_bytes, "application/octet-stream");
  }
}

/// A query parameter as a number; _fallback when the query does not name it.
int64_t QueryNumber(const httplib::Request& _request, const std::string& _name, int64_t _low, int64_t _high,
                    int64_t _fallback) {
  if (!_request.has_param(_name.c_str())) return _fallback;
  return ParseNumber(_name, _request.get_param_value(_name.c_str()), _low, _high);
}

/// Runs _handle, turning the errors of a bad request into a 400 that names the field.
template <class Handle>
void Answer(httplib::Response& _response, Handle&& _handle) {
  try {
    _handle();
  } catch (const RequestError& error) {
    SendError(_response, error.field, error.what());
  } catch (const std::out_of_range& error) {
    SendError(_response, "x", error.what());
  } catch (const std::invalid_argument& error) {
    SendError(_response, "body", error.what());
  } catch (const world::WorldFileError& error) {
    SendError(_response, "file", error.what());
  } catch (const world::WorldError& error) {
    SendError(_response, "action", error.what(), 409);
  } catch (const std::bad_alloc& error) {
    SendError(_response, "action", std::string("out of memory: ") + error.what(), 503);
  }
}

/// The scenario's name as a download's file name: letters, digits, '-', '_' and '.' only.
std::string FileNameOf(const std::string& _scenario) {
  // The name ends up inside a quoted header value, where a quote or line break would end it early.
  // Other characters are dropped, not replaced: "dam break/2" becomes "dambreak2".
  std::string name;
  for (char c : _scenario)
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.') name += c;
  return name.empty() ? "world" : name;
}

/// The connection the calling thread serves, for the handlers that decide whether it goes on.
thread_local ConnectionStream* currentConnection = nullptr;

void SendRefusal(httplib::Response& _response, const Refusal& _refusal) {
  if (!_refusal.allow.empty()) _response.set_header("Allow", _refusal.allow);
  SendError(_response, _refusal.field, _refusal.message, _refusal.status);
  // Its body, if any, stays unread: nothing more can be read from the connection.
  if (currentConnection != nullptr) currentConnection->CloseAfterAnswer();
}

/// Only SO_REUSEADDR, so a restarted viewer binds at once: cpp-httplib's default
/// also sets SO_REUSEPORT, which lets a second viewer share the port unnoticed.
void ListeningSocketOptions(socket_t _socket) {
  int yes = 1;
  setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

/// Why _host:_port cannot be bound, found by trying as the server does.
std::string WhyNotBindable(const std::string& _host, int _port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(_host.c_str(), std::to_string(_port).c_str(), &hints, &found) != 0 || found == nullptr)
    return "the address is not one of this machine's; choose another with --host";
  int socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  int error = socket < 0 ? errno : 0;
  if (socket >= 0) {
    ListeningSocketOptions(socket);
    if (bind(socket, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    close(socket);
  }
  freeaddrinfo(found);
  if (error == EADDRINUSE)
    return "another program holds port " + std::to_string(_port) +
           " (a viewer started before?); stop it, or choose another port with --port (0 picks a free one)";
  if (error == EADDRNOTAVAIL) return "the address is not one of this machine's; choose another with --host";
  if (error == EACCES) return "ports below 1024 need privileges; choose another with --port";
  return error != 0 ? std::string(strerror(error)) : "the address cannot be listened on";
}

}  // namespace

/// cpp-httplib's server with the viewer's connections: a thread each, their own
/// deadlines (viewer_connections.h), and the request guard before any body.
class ViewerServer::Http final : public httplib::Server {
 public:
  explicit Http(const ConnectionLimits& _limits) : limits_(_limits) {
    new_task_queue = [] { return new ConnectionThreads(); };
    set_socket_options(ListeningSocketOptions);
  }
  /// cpp-httplib listens with a backlog of 5, which drops the page's connections
  /// while a crowd of others waits to be accepted.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  void StopServing() {
    stopping_ = true;
    stop();
  }

 private:
  bool process_and_close_socket(socket_t _socket) override {
    ConnectionStream stream(_socket, limits_, stopping_);
    currentConnection = &stream;
    for (int served = 0; served < limits_.requestsPerConnection && stream.AwaitRequest(); ++served) {
      bool closed = false;
      bool last = served + 1 == limits_.requestsPerConnection;
      bool answered = process_request(stream, last, closed, [&](httplib::Request& _request) {
        stream.HeadRead(StatedBodyBytes(_request).value_or(0));
      });
      if (!answered || closed || !stream.MayContinue()) break;
    }
    currentConnection = nullptr;
    stream.Close();
    return true;
  }

  ConnectionLimits limits_;
  std::atomic<bool> stopping_{false};
};

ViewerServer::ViewerServer(LiveWorld& _world, std::vector<std::string> _allowedHosts, const ConnectionLimits& _limits)
    : world(_world), allowedHosts(std::move(_allowedHosts)), server(std::make_unique<Http>(_limits)) {
  server->set_payload_max_length(MaxUploadBytes);
  server->set_exception_handler([](const httplib::Request&, httplib::Response& _response, std::exception_ptr _error) {
    std::string message = "unexpected failure";
    try {
      std::rethrow_exception(_error);
    } catch (const std::exception& error) {
      message += std::string(": ") + error.what();
    } catch (...) {
    }
    SendError(_response, "", message, 500);
  });
  AddGuards();
  AddReads();
  AddStream();
  AddRequests();
  AddTransfers();
  AddFiles();
}

// Defined here because the header only declares httplib::Server, and unique_ptr needs the complete
// type to delete it.
ViewerServer::~ViewerServer() = default;

int ViewerServer::Bind(const std::string& _host, int _port) {
  int port = _port;
  bool bound = _port == 0 ? (port = server->bind_to_any_port(_host)) > 0 : server->bind_to_port(_host, _port);
  if (!bound)
    throw UserError("cannot listen on " + _host + " port " + std::to_string(_port) + ": " +
                    WhyNotBindable(_host, _port));
  server->WidenBacklog();
  guard = std::make_unique<RequestGuard>(_host, allowedHosts, port);
  return port;
}

void ViewerServer::Serve() {
  serving = true;
  if (!stopRequested) server->listen_after_bind();
  serving = false;
}

void ViewerServer::Stop() {
  stopRequested = true;
  // cpp-httplib forgets a stop that comes before its loop runs: wait for the loop.
  while (serving && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server->StopServing();
}

/// How long a stream waits for a publication before it looks whether the server stops.
constexpr std::chrono::milliseconds StreamWait{250};
/// A comment line after this many quiet waits, so that the client and anything
/// between see the connection alive while the world is paused.
constexpr int WaitsBetweenComments = 60;
/// The most events a second a stream sends: a world stepping as fast as it goes
/// publishes thousands of times a second, more than a page can draw.
constexpr std::chrono::milliseconds EventInterval{50};
/// Between events while the world stays settled: only the step count moves.
constexpr std::chrono::milliseconds SettledEventInterval{1000};

bool Settled(const Snapshot& _snapshot) { return _snapshot.activeChunks == 0 && _snapshot.pendingChanges == 0; }

void ViewerServer::AddStream() {
  // One connection a page: an event whenever a publication the page has not seen is out.
  server->Get("/api/stream", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      auto since = static_cast<uint32_t>(QueryNumber(_request, "since", 0, UINT32_MAX, 0));
      auto generation = static_cast<uint32_t>(QueryNumber(_request, "generation", 0, UINT32_MAX, 0));
      int64_t historySince = QueryNumber(_request, "history_since", -1, INT64_MAX, -1);
      _response.set_header("Cache-Control", "no-store");
      struct Position {
        uint32_t since, generation;
        int64_t historySince;
        bool sent = false;
        bool settled = false;  ///< the last event's world was settled
        Clock::time_point sentAt{};
        int quiet = 0;
      };
      auto at = std::make_shared<Position>(Position{since, generation, historySince});
      _response.set_chunked_content_provider("text/event-stream", [this, at](size_t, httplib::DataSink& _sink) {
        if (stopRequested) {
          _sink.done();
          return true;
        }
        Clock::time_point due = at->sentAt + EventInterval;
        if (at->sent && Clock::now() < due) {
          std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), StreamWait));
          return true;
        }
        std::shared_ptr<const Snapshot> now = at->sent ? world.NewerThan(at->since, StreamWait) : world.Latest();
        // While it stays settled, once a second; once it moves again, at once.
        if (at->settled && Settled(*now) && Clock::now() < at->sentAt + SettledEventInterval) {
          std::this_thread::sleep_for(EventInterval);
          return true;
        }
        if (at->sent && now->version == at->since) {
          if (++at->quiet < WaitsBetweenComments) return true;
          at->quiet = 0;
          return _sink.write(":\n\n", 3);
        }
        // A new world's steps count from its own start.
        if (now->generation != at->generation) at->historySince = -1;
        std::vector<StepRecord> history = world.History(at->historySince);
        ordered_json event = {{"state", StateJson(*now)},
                              {"history", HistoryJson(history)},
                              {"frame", Base64(Gzip(EncodeFrame(*now, at->since, at->generation)))}};
        std::string text = (at->sent ? "" : "retry: 1000\n") + std::string("data: ") + event.dump() + "\n\n";
        if (!history.empty()) at->historySince = history.back().step;
        at->since = now->version;
        at->generation = now->generation;
        at->sent = true;
        at->settled = Settled(*now);
        at->sentAt = Clock::now();
        at->quiet = 0;
        return _sink.write(text.data(), text.size());
      });
    });
  });
}

void ViewerServer::AddGuards() {
  server->set_pre_routing_handler([this](const httplib::Request& _request, httplib::Response& _response) {
    std::optional<Refusal> refusal = guard->Check(_request);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    SendRefusal(_response, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" before its body hears the refusal instead.
  server->set_expect_100_continue_handler([this](const httplib::Request& _request, httplib::Response& _response) {
    std::optional<Refusal> refusal = guard->Check(_request);
    if (!refusal) return 100;
    SendRefusal(_response, *refusal);
    return refusal->status;
  });
  server->set_post_routing_handler([](const httplib::Request&, httplib::Response& _response) {
    if (currentConnection == nullptr || currentConnection->MayContinue()) return;
    _response.headers.erase("Keep-Alive");
    if (_response.get_header_value("Connection") != "close") _response.set_header("Connection", "close");
  });
  // cpp-httplib's own refusals (a malformed request line, a path too long) come without a body.
  server->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& _response) {
        if (!_response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        SendError(_response, "request", "the request is malformed or too long", _response.status);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void ViewerServer::AddFiles() {
  // Only the embedded files: a request's path is looked up, never opened.
  server->Get(R"(/.*)", [](const httplib::Request& _request, httplib::Response& _response) {
    // Paths must match an embedded file exactly; unknown API paths asked for with GET also end
    // here, with a JSON 404.
    std::string path = _request.path == "/" ? "/index.html" : _request.path;
    for (const PageFile& file : PageFiles())
      if (file.path == path) {
        _response.set_content(std::string(file.bytes), std::string(file.contentType));
        return;
      }
    SendError(_response, "path", "no such page or API: " + _request.path, 404);
  });
}

void ViewerServer::AddReads() {
  server->Get("/api/state", [this](const httplib::Request&, httplib::Response& _response) {
    SendJson(_response, StateJson(*world.Latest()));
  });
  server->Get("/api/palette", [](const httplib::Request&, httplib::Response& _response) {
    SendJson(_response, PaletteJson());
  });
  server->Get("/api/history", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      int64_t since = QueryNumber(_request, "since", -1, INT64_MAX, -1);
      SendJson(_response, HistoryJson(world.History(since)));
    });
  });
  server->Get("/api/frame", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      auto since = static_cast<uint32_t>(QueryNumber(_request, "since", 0, UINT32_MAX, 0));
      auto generation = static_cast<uint32_t>(QueryNumber(_request, "generation", 0, UINT32_MAX, 0));
      SendBinary(_request, _response, EncodeFrame(*world.Latest(), since, generation));
    });
  });
  server->Get("/api/voxel", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      world::WorldPosition at{};
      for (auto [name, coordinate] : {std::pair{"x", &at.x}, {"y", &at.y}, {"z", &at.z}}) {
        if (!_request.has_param(name)) throw RequestError(name, std::string("\"") + name + "\" is missing");
        *coordinate = static_cast<int32_t>(ParseNumber(name, _request.get_param_value(name), INT32_MIN, INT32_MAX));
      }
      try {
        SendJson(_response, VoxelJson(at, world.Voxel(at)));
      } catch (const std::out_of_range& error) {
        throw RequestError("x", error.what());
      }
    });
  });
  server->Get("/api/section", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      std::string along = _request.has_param("along") ? _request.get_param_value("along") : "x";
      if (along != "x" && along != "z") throw RequestError("along", "\"along\" must be x or z, not \"" + along + "\"");
      if (!_request.has_param("at")) throw RequestError("at", "\"at\" is missing");
      auto at = static_cast<int32_t>(ParseNumber("at", _request.get_param_value("at"), INT32_MIN, INT32_MAX));
      try {
        SendBinary(_request, _response, EncodeSection(world.Section(along == "x" ? Axis::X : Axis::Z, at)));
      } catch (const std::out_of_range& error) {
        throw RequestError("at", error.what());
      }
    });
  });
}

void ViewerServer::AddRequests() {
  server->Post("/api/control", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      ControlAction action = ParseControl(ParseBody(_request.body));
      switch (action) {
        case ControlAction::Play:
          world.Play();
          break;
        case ControlAction::Pause:
          world.Pause();
          break;
        case ControlAction::Step:
          world.Step();
          break;
        case ControlAction::Reset:
          world.Reset();
          break;
      }
      std::shared_ptr<const Snapshot> now = world.Latest();
      SendJson(_response, {{"step", now->step}, {"playing", now->playing}});
    });
  });
  server->Post("/api/settings", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      Settings settings = ParseSettings(ParseBody(_request.body), world.Latest()->engineWorkers);
      if (settings.workers) world.SetWorkers(*settings.workers);
      if (settings.stepsPerSecond) world.SetSpeed(*settings.stepsPerSecond);
      if (settings.pauseWhenSettled) world.SetPauseWhenSettled(*settings.pauseWhenSettled);
      std::shared_ptr<const Snapshot> now = world.Latest();
      SendJson(_response, {{"steps_per_second", now->stepsPerSecond},
                           {"workers", now->workers},
                           {"pause_when_settled", now->pauseWhenSettled}});
    });
  });
  server->Post("/api/edit", [this](const httplib::Request& _request, httplib::Response& _response) {
    Answer(_response, [&] {
      EditRequest edit = ParseEdit(ParseBody(_request.body), *world.Latest());
      world::EditResult result = world.Edit(edit);
      SendJson(_response, {{"step", world.Latest()->step},
                           {"added", result.added},
                           {"removed", result.removed},
                           {"changed_voxels", result.changedVoxels}});
    });
  });
}

void ViewerServer::AddTransfers() {
  server->Get("/api/save", [this](const httplib::Request&, httplib::Response& _response) {
    _response.set_header("Content-Disposition", "attachment; filename=\"" + FileNameOf(world.Latest()->scenario) + ".world\"");
    _response.set_content(world.Save(), "application/octet-stream");
  });
  // The guard has checked the stated length against MaxUploadBytes; the body grows
  // only as its bytes arrive.
  server->Post("/api/load", [this](const httplib::Request&, httplib::Response& _response,
                                   const httplib::ContentReader& _read) {
    Answer(_response, [&] {
      std::unique_lock<std::mutex> onlyUpload(uploading, std::try_to_lock);
      if (!onlyUpload.owns_lock()) {
        if (currentConnection != nullptr) currentConnection->CloseAfterAnswer();
        SendError(_response, "file", "another upload is being received; send this one when it is done", 503);
        return;
      }
      std::string body;
      if (!_read([&](const char* _data, size_t _size) {
            body.append(_data, _size);
            return true;
          }))
        throw RequestError("file", "the upload ended before its Content-Length");
      world.Load(body);
      SendJson(_response, {{"step", world.Latest()->step}, {"chunks", world.Latest()->chunks.size()}});
    });
  });
}

}  // namespace voxelwater::simulator::viewer
