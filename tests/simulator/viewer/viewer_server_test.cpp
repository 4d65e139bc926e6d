// The viewer's server and API, driven over HTTP in this process: edits add
// exactly what they say, a step through the API is a step of the world, bad
// requests change nothing, edits sent while the world plays all land, and the
// server answers only with its embedded files.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "simulator/pictures/color_scales.h"
#include "simulator/run_summary.h"
#include "simulator/scenario_catalog.h"
#include "simulator/viewer/viewer_server.h"
#include "tests/support/engine_fixture.h"
#include "world/player_edits.h"

namespace voxelwater::simulator::viewer {
namespace {

using nlohmann::json;
using testing::EngineTest;

/// The dam break: small, no ground water, no rain, so its water must balance exactly.
WorldSource DamBreak() { return {ResolveScenario("dam-break"), std::nullopt}; }

// Runs the viewer's HTTP server on a thread of its own beside a test that talks to it through a
// blocking client, with both sides sharing one LiveWorld. Tests change the world by posting to the
// API and then read the state back to compare step, mass and digest. A digest taken before and
// after shows whether the world's content moved. The pieces are built from the engine upwards and
// must come down in the opposite order, since the server refers to the world and the world uses
// the engine.
class ViewerServerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    live = std::make_unique<LiveWorld>(Engine(), DamBreak());
    server = std::make_unique<ViewerServer>(*live);
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The client needs the number Bind returns, so binding comes before both the thread
    // and the client.
    port = server->Bind("127.0.0.1", 0);
    serving = std::thread([this] { server->Serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  void TearDown() override {
    // Serve() occupies the thread until the server is stopped, so Stop has to come before join or
    // the join would wait forever.
    server->Stop();
    serving.join();
    client.reset();
    server.reset();
    // The world goes before EngineTest::TearDown, which compares the engine's live allocations
    // with the count at the start and would report a world still standing as a leak.
    live.reset();
    EngineTest::TearDown();
  }

  json Get(const std::string& _path) {
    httplib::Result result = client->Get(_path.c_str());
    EXPECT_TRUE(result) << _path;
    EXPECT_EQ(result->status, 200) << _path << ": " << result->body;
    return json::parse(result->body);
  }
  // Leaves the status to the caller, because the tests of refused requests expect a 400 here.
  // PostOk adds the check for 200.
  httplib::Result Post(const std::string& _path, const std::string& _body) {
    httplib::Result result = client->Post(_path.c_str(), _body, "application/json");
    EXPECT_TRUE(result) << _path;
    return result;
  }
  json PostOk(const std::string& _path, const json& _body) {
    httplib::Result result = Post(_path, _body.dump());
    EXPECT_EQ(result->status, 200) << _path << " " << _body.dump() << ": " << result->body;
    return json::parse(result->body);
  }
  json State() { return Get("/api/state"); }

  std::unique_ptr<LiveWorld> live;
  std::unique_ptr<ViewerServer> server;
  std::thread serving;
  std::unique_ptr<httplib::Client> client;
  int port = 0;
};

TEST_F(ViewerServerTest, APourAddsExactlyItsMassAndStepsMatchTheWorldsOwnRun) {
  EXPECT_EQ(PostOk("/api/control", {{"action", "step"}})["step"], 1);
  EXPECT_EQ(PostOk("/api/control", {{"action", "step"}})["step"], 2);
  // Mass is read after two steps, so the pour lands in water already moving, and the difference
  // across the edit is the poured mass alone.
  int64_t before = State()["total_mass"];
  json poured = PostOk("/api/edit", {{"tool", "pour"}, {"x", 40}, {"z", 20}, {"radius", 3}, {"mass", 45001}});
  EXPECT_EQ(poured["added"], 45001);
  json after = State();
  EXPECT_EQ(after["total_mass"].get<int64_t>() - before, 45001);
  EXPECT_EQ(after["water"]["balance"], "conserved");
  for (int i = 0; i < 5; ++i) PostOk("/api/control", {{"action", "step"}});
  json state = State();
  EXPECT_EQ(state["step"], 7);
  // The balance and digest belong to the step that was last weighed. Requiring 7 here (2 steps
  // before the pour and 5 after) makes sure the digest compared below is that of the current step.
  EXPECT_EQ(state["weighed_step"], 7);
  EXPECT_EQ(state["water"]["balance"], "conserved");

  // The same run without server or API: two steps, the pour with the same centre, radius and mass,
  // then five steps. The pour must stay between the same steps as above, or the digests would
  // differ for a reason that has nothing to do with the API.
  world::World reference(Engine());
  BuildWorld(DamBreak().scenario, reference);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(reference.Step().Succeeded());
  world::PourOnDisc(reference, 40, 20, 3, 45001);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reference.Step().Succeeded());
  EXPECT_EQ(state["digest"], DigestText(reference.Digest()));
}

TEST_F(ViewerServerTest, BadRequestsGetA400NamingTheFieldAndChangeNothing) {
  PostOk("/api/control", {{"action", "step"}});
  // Taken after one step, as the value every refused request below must leave in place.
  std::string digest = State()["digest"];
  struct Case {
    const char* path;
    std::string body;
    const char* field;
  };
  // A field that is missing, of the wrong type or out of range is named itself. The name is "body"
  // when no single field is to blame: JSON cut off before its closing brace, an array in place of
  // an object, a body of over 5000 characters, or settings that set nothing. Several numbers sit
  // just past an edge, such as y 256, where the highest layer is 255.
  const Case cases[] = {
      {"/api/edit", R"({"tool": "flood", "x": 5, "z": 5})", "tool"},
      {"/api/edit", R"({"x": 5, "z": 5})", "tool"},
      {"/api/edit", R"({"tool": "pour", "x": 48, "z": 5, "mass": 100})", "x"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": -1, "mass": 100})", "z"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 0})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 58501})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 1.5})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "radius": 33})", "radius"},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 256})", "y"},
      {"/api/edit", R"({"tool": "rock", "x": 5, "z": 5})", "y"},
      {"/api/edit", R"({"tool": "close", "x": 5, "z": 5, "y": 9, "faces": ["up", "sideways"]})", "faces"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100)", "body"},
      {"/api/edit", "[1, 2]", "body"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "note": ")" + std::string(5000, 'a') + "\"}",
       "body"},
      {"/api/control", R"({"action": "rewind"})", "action"},
      {"/api/control", R"({"action": 3})", "action"},
      {"/api/settings", R"({"workers": 0})", "workers"},
      {"/api/settings", R"({"steps_per_second": -1})", "steps_per_second"},
      {"/api/settings", R"({})", "body"},
  };
  for (const Case& c : cases) {
    // The trace keeps 80 characters of the body, since one case carries 5000 letters of padding.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
    httplib::Result result = Post(c.path, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    json error = json::parse(result->body);
    EXPECT_EQ(error["field"], c.field) << error["error"];
  }
  // Queries are refused by the same rule: text for a number, an axis that cannot be cut along, a
  // position far outside, a negative version. Only the status is checked for these.
  for (const char* query : {"/api/frame?since=soon", "/api/section?along=y&at=3", "/api/section?along=x&at=9999",
                            "/api/history?since=-5"}) {
    SCOPED_TRACE(query);
    httplib::Result result = client->Get(query);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
  }
  json state = State();
  EXPECT_EQ(state["digest"], digest);
  EXPECT_EQ(state["step"], 1);
  // The digest alone would miss an edit that was accepted and still waits for the next step, so
  // the queue must be empty too.
  EXPECT_EQ(state["pending_changes"], 0);
}

TEST_F(ViewerServerTest, EditsSentWhileTheWorldPlaysAreAllApplied) {
  int64_t before = State()["total_mass"];
  PostOk("/api/control", {{"action", "play"}});
  constexpr int Senders = 4, EditsEach = 25;
  std::vector<std::thread> senders;
  for (int s = 0; s < Senders; ++s)
    senders.emplace_back([this, s] {
      // Each sender has its own client, so the requests arrive over separate connections and can
      // overlap instead of queueing behind one another.
      httplib::Client own("127.0.0.1", port);
      for (int i = 0; i < EditsEach; ++i) {
        // Sender s pours in its own column x = 4 + 9s, that is 4, 13, 22 and 31, and z runs from 3
        // to 22 before starting over. The mass differs by sender as well, so a lost edit shows in
        // the sum.
        json edit = {{"tool", "pour"}, {"x", 4 + 9 * s}, {"z", 3 + i % 20}, {"radius", 1}, {"mass", 1000 + s}};
        httplib::Result result = own.Post("/api/edit", edit.dump(), "application/json");
        EXPECT_TRUE(result && result->status == 200);
      }
    });
  for (std::thread& sender : senders) sender.join();
  // Every sender has been joined, so each edit has had its answer by now. Pausing then holds the
  // world still while its totals are read.
  PostOk("/api/control", {{"action", "pause"}});
  json state = State();
  // Shows that the world really stepped while the edits came in; otherwise the test would only
  // cover a standing world.
  EXPECT_GT(state["step"].get<int64_t>(), 0);
  int64_t added = 0;
  // 25 * (1000 + 1001 + 1002 + 1003) = 100150.
  for (int s = 0; s < Senders; ++s) added += EditsEach * (1000 + s);
  EXPECT_EQ(state["water"]["edits_added"], added);
  EXPECT_EQ(state["total_mass"].get<int64_t>() - before, added);
  EXPECT_EQ(state["water"]["balance"], "conserved");
}

TEST_F(ViewerServerTest, FramesSendOnlyWhatChangedSinceTheClientsVersion) {
  auto frame = [this](const std::string& _query) {
    httplib::Result result = client->Get(("/api/frame" + _query).c_str());
    EXPECT_TRUE(result && result->status == 200);
    return result->body;
  };
  // The chunk count is the last four bytes of the 40-byte frame header, at offset 36. It is copied
  // out with memcpy because a string's bytes carry no promise of alignment for a uint32_t.
  auto chunkCount = [](const std::string& _frame) {
    uint32_t count = 0;
    std::memcpy(&count, _frame.data() + 36, 4);
    return count;
  };
  std::string full = frame("");
  ASSERT_EQ(full.substr(0, 4), "VWF1");
  EXPECT_EQ(chunkCount(full), 6u);
  json state = State();
  // The query names both the version and the generation the client holds. It is built once and
  // reused below, so the later frames are all measured against this same state.
  std::string query = "?since=" + std::to_string(state["version"].get<int>()) +
                      "&generation=" + std::to_string(state["generation"].get<int>());
  EXPECT_EQ(chunkCount(frame(query)), 0u) << "nothing changed, yet chunks were sent";
  // Radius 0 limits the pour to a single column, so one chunk with one column is all that may be
  // sent: 40 + 41 + 10 = 91 bytes.
  PostOk("/api/edit", {{"tool", "pour"}, {"x", 40}, {"z", 20}, {"radius", 0}, {"mass", 500}});
  std::string changed = frame(query);
  ASSERT_EQ(chunkCount(changed), 1u);
  // One chunk's header (4 + 4 + 1 + 32 bytes) and one column of 10 bytes.
  EXPECT_EQ(changed.size(), 40u + 41u + 10u);
  // After a reset the query still carries the old world's generation, so its version number says
  // nothing about the new one and all 6 chunks must come.
  PostOk("/api/control", {{"action", "reset"}});
  EXPECT_EQ(chunkCount(frame(query)), 6u) << "a new world must be sent whole";
}

TEST_F(ViewerServerTest, ASavedWorldLoadsBackAndADamagedOneIsRefused) {
  PostOk("/api/control", {{"action", "step"}});
  std::string digest = State()["digest"];
  httplib::Result saved = client->Get("/api/save");
  ASSERT_TRUE(saved && saved->status == 200);
  std::string bytes = saved->body;

  std::string damaged = bytes;
  // XOR with a non-zero value always changes the byte, whatever it held, so the copy is sure to
  // differ from the save.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  httplib::Result refused = client->Post("/api/load", damaged, "application/octet-stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["field"], "file");
  EXPECT_NE(json::parse(refused->body)["error"].get<std::string>().find("the upload"), std::string::npos);
  EXPECT_EQ(State()["digest"], digest);

  // Moves the world on to step 2, so that finding step 1 and the old digest afterwards can only
  // come from the load.
  PostOk("/api/control", {{"action", "step"}});
  httplib::Result loaded = client->Post("/api/load", bytes, "application/octet-stream");
  ASSERT_TRUE(loaded && loaded->status == 200) << loaded->body;
  EXPECT_EQ(json::parse(loaded->body)["step"], 1);
  json state = State();
  EXPECT_EQ(state["digest"], digest);
  EXPECT_EQ(state["step"], 1) << "a save carries the step its run reached";
}

// A save carries the run: loaded back, a rainy world goes on at its step, under its
// scenario's name, with the rain its generator would have dropped had it never stopped.
TEST_F(ViewerServerTest, ASavedRainyRunLoadsBackAndRainsOnAsIfUnbroken) {
  // Drives a LiveWorld of its own directly, without the server, so that nothing but these calls
  // steps it.
  LiveWorld rainy(Engine(), {ResolveScenario("rain"), std::nullopt});
  for (int i = 0; i < 3; ++i) rainy.Step();
  std::string saved = rainy.Save();
  for (int i = 0; i < 2; ++i) rainy.Step();
  std::optional<uint64_t> unbroken = rainy.Latest()->weighing->digest;
  // The digest is optional. Without this check two empty values would compare equal below and the
  // test would pass without comparing anything.
  ASSERT_TRUE(unbroken);

  // Goes back from step 5 to the save of step 3. Two more steps reach step 5 again, where the
  // digest must equal the one from the unbroken run.
  rainy.Load(saved);
  EXPECT_EQ(rainy.Latest()->step, 3);
  EXPECT_EQ(rainy.Latest()->scenario, "rain");
  for (int i = 0; i < 2; ++i) rainy.Step();
  EXPECT_EQ(rainy.Latest()->weighing->digest, unbroken);
  // Rain must have fallen at all, or equal digests would say nothing about the rain generator.
  EXPECT_GT(rainy.Latest()->rainAdded, 0);
}

/// Sends a request head by hand, for what cpp-httplib's client will not send.
std::string RawRequest(int _port, const std::string& _head) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(send(socket, _head.data(), _head.size(), 0), static_cast<ssize_t>(_head.size()));
  std::string answer;
  char buffer[4096];
  // Reads until the server closes the connection, so a head passed in should carry "Connection:
  // close"; with the connection kept open, recv would go on waiting after the answer.
  for (ssize_t got; (got = recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  close(socket);
  return answer;
}

TEST_F(ViewerServerTest, AnUploadOverTheLargestWorldFileIsRefusedUnread) {
  // Announces 4294967296 bytes (2^32) but sends none of them, so the refusal has to come from the
  // Content-Length header alone.
  std::string answer = RawRequest(port, "POST /api/load HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
  EXPECT_NE(answer.find("\"field\":\"file\""), std::string::npos) << answer;
}

TEST_F(ViewerServerTest, ThePageGetsThePicturesColourScales) {
  json scales = Get("/api/palette");
  ASSERT_EQ(scales["ground_ramp"].size(), std::size(GroundRamp));
  // A ramp entry is a pair of position and colour: [1][0] is the second entry's position, and
  // back()[1][2] is the blue of the last entry's colour.
  EXPECT_EQ(scales["ground_ramp"][1][0], GroundRamp[1].at);
  EXPECT_EQ(scales["water_ramp"].back()[1][2], WaterRamp[std::size(WaterRamp) - 1].color.blue);
  EXPECT_EQ(scales["colours"]["overFull"][0], palette::OverFull.red);
  EXPECT_EQ(scales["flat_ground"], FlatGround);
}

TEST_F(ViewerServerTest, OnlyTheEmbeddedFilesAreServed) {
  httplib::Result page = client->Get("/");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  // Paths that climb out of the root, name a system file, or add a slash to a page's name must all
  // get a 404. They go out by hand so that the server sees them exactly as written.
  for (const char* path : {"/../CMakeLists.txt", "/src/../../viewer_server.cpp", "/etc/passwd", "/index.html/"}) {
    SCOPED_TRACE(path);
    std::string answer = RawRequest(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 404");
  }
}

}  // namespace
}  // namespace voxelwater::simulator::viewer
