#include "simulator/viewer/viewer_server.h"

#include <httplib.h>
#include <zlib.h>

#include <cctype>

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
  _response.set_content(_json.dump(), "application/json");
}

void SendError(httplib::Response& _response, const std::string& _field, const std::string& _message,
               int _status = 400) {
  SendJson(_response, ErrorJson(_field, _message), _status);
}

/// Gzip, which every browser and cpp-httplib's client undo by themselves; the
/// server compresses text by itself, but not binary answers.
std::string Gzip(const std::string& _bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("cannot start compressing");
  std::string out(deflateBound(&stream, static_cast<uLong>(_bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(_bytes.data()));
  stream.avail_in = static_cast<uInt>(_bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("cannot compress an answer");
  return out;
}

void SendBinary(const httplib::Request& _request, httplib::Response& _response, const std::string& _bytes) {
  _response.set_header("Cache-Control", "no-store");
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
  }
}

/// The scenario's name as a download's file name: letters, digits, '-', '_' and '.' only.
std::string FileNameOf(const std::string& _scenario) {
  std::string name;
  for (char c : _scenario)
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.') name += c;
  return name.empty() ? "world" : name;
}

}  // namespace

ViewerServer::ViewerServer(LiveWorld& _world) : world(_world), server(std::make_unique<httplib::Server>()) {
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
  AddReads();
  AddRequests();
  AddTransfers();
  AddFiles();
}

ViewerServer::~ViewerServer() = default;

int ViewerServer::Bind(const std::string& _host, int _port) {
  int port = _port;
  bool bound = _port == 0 ? (port = server->bind_to_any_port(_host)) > 0 : server->bind_to_port(_host, _port);
  if (!bound)
    throw UserError("cannot listen on " + _host + " port " + std::to_string(_port) +
                    ": the address is in use or not this machine's; choose another with --port or --host");
  return port;
}

void ViewerServer::Serve() { server->listen_after_bind(); }

void ViewerServer::Stop() { server->stop(); }

void ViewerServer::AddFiles() {
  // Only the embedded files: a request's path is looked up, never opened.
  server->Get(R"(/.*)", [](const httplib::Request& _request, httplib::Response& _response) {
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
      std::shared_ptr<const Snapshot> now = world.Latest();
      SendJson(_response, {{"steps_per_second", now->stepsPerSecond}, {"workers", now->workers}});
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
  server->Post("/api/load", [this](const httplib::Request& _request, httplib::Response& _response,
                                   const httplib::ContentReader& _read) {
    Answer(_response, [&] {
      std::string length = _request.get_header_value("Content-Length");
      if (length.empty()) throw RequestError("file", "the upload names no Content-Length");
      auto bytes = static_cast<size_t>(ParseNumber("file", length, 0, INT64_MAX));
      if (bytes > MaxUploadBytes) {
        _response.set_header("Connection", "close");
        throw RequestError("file", "the upload holds " + length + " bytes; a world file holds at most " +
                                       std::to_string(MaxUploadBytes));
      }
      std::string body;
      body.reserve(bytes);
      _read([&](const char* _data, size_t _size) {
        body.append(_data, _size);
        return body.size() <= MaxUploadBytes;
      });
      world.Load(body);
      SendJson(_response, {{"step", world.Latest()->step}, {"chunks", world.Latest()->chunks.size()}});
    });
  });
}

}  // namespace voxelwater::simulator::viewer
