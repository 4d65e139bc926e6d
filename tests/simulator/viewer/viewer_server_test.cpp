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
#include <atomic>
#include <mutex>
#include <thread>

#include "simulator/pictures/color_scales.h"
#include "simulator/run_summary.h"
#include "simulator/scenario_catalog.h"
#include "simulator/user_error.h"
#include "simulator/viewer/view_frames.h"
#include "simulator/viewer/viewer_server.h"
#include "tests/support/engine_fixture.h"
#include "world/player_edits.h"

namespace voxelwater::simulator::viewer {
namespace {

using nlohmann::json;
using testing::EngineTest;

/// The dam break: small, no ground water, no rain, so its water must balance exactly.
WorldSource DamBreak() { return {ResolveScenario("dam-break"), std::nullopt}; }

// Runs the real server over a live dam break for each test, with a serving thread beside the
// test's own. Tests talk to it through `client`, through sockets opened by hand, or past it
// through `live`. The members depend on each other in the order live, server, thread, client, so
// SetUp builds them that way round.
class ViewerServerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    live = std::make_unique<LiveWorld>(Engine(), DamBreak());
    server = std::make_unique<ViewerServer>(*live);
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. Bind
    // returns the chosen port, which the client and the hand-written Host headers need.
    port = server->Bind("127.0.0.1", 0);
    serving = std::thread([this] { server->Serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  void TearDown() override {
    // Stop must come before the join, since the thread stays inside Serve until then. The server
    // refers to `*live` and goes before it, and the world goes before the engine it was built on.
    server->Stop();
    serving.join();
    client.reset();
    server.reset();
    live.reset();
    EngineTest::TearDown();
  }

  json Get(const std::string& _path) {
    httplib::Result result = client->Get(_path.c_str());
    EXPECT_TRUE(result) << _path;
    EXPECT_EQ(result->status, 200) << _path << ": " << result->body;
    return json::parse(result->body);
  }
  // Hands back the response whatever its status, so that tests of refusals can look at it. PostOk
  // is the variant that expects a 200 and parses the answer.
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

// Runs one sequence twice, through the API and directly on a World, and compares the digests.
// Agreement shows that the server's stepping and pouring add nothing to, and lose nothing from,
// what the world does by itself.
TEST_F(ViewerServerTest, APourAddsExactlyItsMassAndStepsMatchTheWorldsOwnRun) {
  EXPECT_EQ(PostOk("/api/control", {{"action", "step"}})["step"], 1);
  EXPECT_EQ(PostOk("/api/control", {{"action", "step"}})["step"], 2);
  int64_t before = State()["total_mass"];
  // The mass is deliberately not round: a single unit lost while sharing it over the disc would
  // show in `added` and in the difference of the totals.
  json poured = PostOk("/api/edit", {{"tool", "pour"}, {"x", 40}, {"z", 20}, {"radius", 3}, {"mass", 45001}});
  EXPECT_EQ(poured["added"], 45001);
  json after = State();
  EXPECT_EQ(after["total_mass"].get<int64_t>() - before, 45001);
  EXPECT_EQ(after["water"]["balance"], "conserved");
  for (int i = 0; i < 5; ++i) PostOk("/api/control", {{"action", "step"}});
  json state = State();
  EXPECT_EQ(state["step"], 7);
  // The masses in the state belong to the step named by `weighed_step`. Here it must be the
  // current one, 2 + 5 = 7, or the balance checked next would speak of an older world.
  EXPECT_EQ(state["weighed_step"], 7);
  EXPECT_EQ(state["water"]["balance"], "conserved");

  // The reference repeats the same order: two steps, the pour, five steps. Pouring at another step
  // would give the water a different history and so could give another digest.
  world::World reference(Engine());
  BuildWorld(DamBreak().scenario, reference);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(reference.Step().Succeeded());
  world::PourOnDisc(reference, 40, 20, 3, 45001);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reference.Step().Succeeded());
  EXPECT_EQ(state["digest"], DigestText(reference.Digest()));
}

// Sends one faulty request after another to the same world and compares its digest, step and
// pending changes only at the end, so a single request that got through would show there.
TEST_F(ViewerServerTest, BadRequestsGetA400NamingTheFieldAndChangeNothing) {
  PostOk("/api/control", {{"action", "step"}});
  std::string digest = State()["digest"];
  struct Case {
    const char* path;
    std::string body;
    const char* field;
    // The status most cases expect. Only the undo with nothing to take back (409) and the
    // oversized body (413) give their own.
    int status = 400;
  };
  // `field` is the name the answer must blame: the offending key where there is one, a key that is
  // required but absent, or "body" when the text as a whole is unusable. Repeated and unknown keys
  // count as errors too, so a misspelt "radus" is reported instead of being ignored. The case with
  // a zero byte starts from a std::string because a plain C string would end at that byte and hide
  // the junk after it.
  const Case cases[] = {
      {"/api/edit", R"({"tool": "flood", "x": 5, "z": 5})", "tool"},
      {"/api/edit", R"({"x": 5, "z": 5})", "tool"},
      {"/api/edit", R"({"tool": "pour", "x": 48, "z": 5, "mass": 100})", "x"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": -1, "mass": 100})", "z"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 0})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 58501})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 1.5})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "radius": 65})", "radius"},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 3, "radius": 33})", "radius"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "amount": "lake"})", "amount"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 1300000, "amount": "column"})", "mass"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "amount": "fill"})", "y"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "y": 9, "mass": 5, "amount": "fill"})", "mass"},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 3, "shape": "box"})", "to"},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 3, "shape": "box", "to": [1, 2]})", "to"},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 3, "shape": "box", "to": [48, 2, 3]})", "to"},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 3, "shape": "box", "to": [1, 2, 3], "radius": 2})", "radius"},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 3, "to": [1, 2, 3]})", "to"},
      {"/api/edit", R"({"tool": "rock", "x": 5, "z": 5, "y": 3, "shape": "cone", "to": [1, 2, 3]})", "shape"},
      {"/api/edit", R"({"tool": "undo", "x": 5})", "x"},
      {"/api/edit", R"({"tool": "undo"})", "action", 409},
      {"/api/edit", R"({"tool": "dig", "x": 5, "z": 5, "y": 256})", "y"},
      {"/api/edit", R"({"tool": "rock", "x": 5, "z": 5})", "y"},
      {"/api/edit", R"({"tool": "close", "x": 5, "z": 5, "y": 9, "faces": ["up", "sideways"]})", "faces"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100)", "body"},
      {"/api/edit", "[1, 2]", "body"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "note": ")" + std::string(5000, 'a') + "\"}",
       "body", 413},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "extra": 1})", "extra"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "radus": 3})", "radus"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "y": 999})", "y"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "faces": ["bad"]})", "faces"},
      {"/api/edit", R"({"tool": "remove", "x": 5, "z": 5, "mass": 100})", "mass"},
      {"/api/edit", R"({"tool": "close", "x": 5, "z": 5, "y": 9, "faces": ["up", "up"]})", "faces"},
      {"/api/edit", R"({"tool": "close", "x": 5, "z": 5, "y": 9, "faces": ["up", "+x", "x+"]})", "faces"},
      {"/api/edit", R"({"tool": "pour", "x": 5, "z": 5, "mass": 100, "mass": 200})", "mass"},
      {"/api/control", std::string(R"({"action":"step"})") + '\0' + "junk", "body"},
      {"/api/control", R"({"action": "step", "extra": 1})", "extra"},
      {"/api/control", R"({"action": "step", "action": "reset"})", "action"},
      {"/api/settings", R"({"workers": 1, "speed": 3})", "speed"},
      {"/api/control", R"({"action": "rewind"})", "action"},
      {"/api/control", R"({"action": 3})", "action"},
      {"/api/settings", R"({"workers": 0})", "workers"},
      {"/api/settings", R"({"steps_per_second": -1})", "steps_per_second"},
      {"/api/settings", R"({})", "body"},
      {"/api/settings", R"({"pause_when_settled": 1})", "pause_when_settled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
    httplib::Result result = Post(c.path, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    json error = json::parse(result->body);
    EXPECT_EQ(error["field"], c.field) << error["error"];
  }
  // Queries are checked for their status alone. The last one decodes to a byte that is not valid
  // UTF-8, which must still end in a 400.
  for (const char* query : {"/api/frame?since=soon", "/api/section?along=y&at=3", "/api/section?along=x&at=9999",
                            "/api/history?since=-5", "/api/section?along=%c0&at=1"}) {
    SCOPED_TRACE(query);
    httplib::Result result = client->Get(query);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
  }
  // Only the one step made at the start may show. Zero pending changes matters beside the digest,
  // as it shows that no refused edit left a voxel marked for the next step.
  json state = State();
  EXPECT_EQ(state["digest"], digest);
  EXPECT_EQ(state["step"], 1);
  EXPECT_EQ(state["pending_changes"], 0);
}

// Chains the larger edits on one world and asks for the water balance at the end, so that whatever
// the dig, the fill and the undo add or take away has to be accounted for.
TEST_F(ViewerServerTest, LargeBrushesABoxDugAndAnUndoKeepTheWaterBalanced) {
  json column = PostOk("/api/edit", {{"tool", "pour"}, {"x", 40}, {"z", 20}, {"radius", 4}, {"mass", 3 * 19500}, {"amount", "column"}});
  // With "column" the mass goes to each column instead of being shared out, so the total is a
  // whole multiple of 3 * 19500 = 58500. The next check wants more than 40 columns to have taken
  // it.
  EXPECT_EQ(column["added"].get<int64_t>() % (3 * 19500), 0);
  EXPECT_GT(column["added"].get<int64_t>(), 40 * 3 * 19500);
  PostOk("/api/control", {{"action", "step"}});
  // A "fill" is given a level, y = 6, instead of a mass; the table of bad requests shows it
  // refused without y or with a mass. How much it adds depends on the water already there, so only
  // a positive amount is expected.
  json filled = PostOk("/api/edit", {{"tool", "pour"}, {"x", 44}, {"z", 5}, {"radius", 2}, {"y", 6}, {"amount", "fill"}});
  EXPECT_GT(filled["added"].get<int64_t>(), 0);
  // The rock in the dam break's basin, dug as one box of 4 x 9 x 10 voxels, then put back.
  json dug = PostOk("/api/edit", {{"tool", "dig"}, {"x", 24}, {"y", 4}, {"z", 11}, {"shape", "box"}, {"to", {27, 12, 20}}});
  // Both corners belong to the box: x 24 to 27 is 4, y 4 to 12 is 9 and z 11 to 20 is 10, so 360
  // voxels. Getting the full count means that each voxel in the box was changed.
  EXPECT_EQ(dug["changed_voxels"], 4 * 9 * 10);
  PostOk("/api/control", {{"action", "step"}});
  // A step lies between the dig and its undo, so water may have run into the hole. The undo must
  // still restore all 360 voxels.
  json undone = PostOk("/api/edit", {{"tool", "undo"}});
  EXPECT_EQ(undone["changed_voxels"], 4 * 9 * 10);
  // (25, 8, 15) lies inside the box. Six closed faces and no mass mean it is rock again, holding
  // none of the water that may have entered it.
  json voxel = Get("/api/voxel?x=25&y=8&z=15");
  EXPECT_EQ(voxel["closed_faces"].size(), 6u);
  EXPECT_EQ(voxel["mass"], 0);
  for (int i = 0; i < 3; ++i) PostOk("/api/control", {{"action", "step"}});
  EXPECT_EQ(State()["water"]["balance"], "conserved");
  EXPECT_EQ(Post("/api/edit", json{{"tool", "undo"}}.dump())->status, 409) << "one level of undo";
}

// Lets the world play by itself and polls until it pauses, at most 600 times 50 ms, or 30 s. The
// history then shows whether it stopped at the right step.
TEST_F(ViewerServerTest, AWorldAskedToPauseWhenSettledStopsAtTheStepItSettles) {
  PostOk("/api/settings", {{"pause_when_settled", true}});
  PostOk("/api/control", {{"action", "play"}});
  json state;
  for (int wait = 0; wait < 600; ++wait) {
    state = State();
    if (!state["playing"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(state["playing"].get<bool>()) << "the dam break did not settle and pause within 30 s";
  EXPECT_EQ(state["active_chunks"], 0);
  EXPECT_TRUE(state["pause_when_settled"].get<bool>());
  // The step it settled at, and not one more: that step still visited voxels.
  int64_t settledAt = state["step"];
  // Asking from two steps back keeps the last step in the answer. This relies on the world taking
  // at least two steps to settle, as a negative `since` is not accepted.
  json history = Get("/api/history?since=" + std::to_string(settledAt - 2));
  ASSERT_FALSE(history["steps"].empty());
  EXPECT_EQ(history["steps"].back()[0], settledAt);
  // Column 2 of a history row is the number of voxels visited, column 0 the step. Had the world
  // run one idle step too many, the last row would show no visits.
  EXPECT_GT(history["steps"].back()[2], 0) << history.dump();
}

// Four threads pour while the world steps. How edits fall between steps depends on timing, so no
// digest is compared; only the sums, which hold in any order, are.
TEST_F(ViewerServerTest, EditsSentWhileTheWorldPlaysAreAllApplied) {
  int64_t before = State()["total_mass"];
  PostOk("/api/control", {{"action", "play"}});
  constexpr int Senders = 4, EditsEach = 25;
  std::vector<std::thread> senders;
  for (int s = 0; s < Senders; ++s)
    senders.emplace_back([this, s] {
      // Each sender has a client and so a connection of its own, which lets edits reach the server
      // side by side instead of taking turns on the fixture's client.
      httplib::Client own("127.0.0.1", port);
      for (int i = 0; i < EditsEach; ++i) {
        // The senders pour around x = 4, 13, 22 and 31 with radius 1, so their discs never meet. z
        // runs from 3 to 22 and then starts over, so the last five edits go to places already
        // poured on. The masses differ by sender, which makes a lost edit visible in the sum.
        json edit = {{"tool", "pour"}, {"x", 4 + 9 * s}, {"z", 3 + i % 20}, {"radius", 1}, {"mass", 1000 + s}};
        httplib::Result result = own.Post("/api/edit", edit.dump(), "application/json");
        EXPECT_TRUE(result && result->status == 200);
      }
    });
  for (std::thread& sender : senders) sender.join();
  PostOk("/api/control", {{"action", "pause"}});
  json state = State();
  EXPECT_GT(state["step"].get<int64_t>(), 0);
  int64_t added = 0;
  // 25 * (1000 + 1001 + 1002 + 1003) = 100150, which must be found both in the server's own count
  // of edits and in the change of the total mass.
  for (int s = 0; s < Senders; ++s) added += EditsEach * (1000 + s);
  EXPECT_EQ(state["water"]["edits_added"], added);
  EXPECT_EQ(state["total_mass"].get<int64_t>() - before, added);
  EXPECT_EQ(state["water"]["balance"], "conserved");
}

// The page's stream: the world at once, then an event for each publication it has
// not seen, and nothing while the world is paused.
TEST_F(ViewerServerTest, TheStreamSendsWhatChangedAndNothingWhilePaused) {
  // Guards `text`, which the reader thread appends to while the test parses it.
  std::mutex mutex;
  std::string text;
  std::atomic<bool> done{false};
  // Parses all the text received so far from the start on each call. An event runs from "data: ",
  // six characters, to a blank line; a last one without its blank line is still arriving and is
  // left for a later call.
  auto events = [&] {
    std::lock_guard lock(mutex);
    std::vector<json> parsed;
    for (size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
      size_t end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      parsed.push_back(json::parse(text.substr(at + 6, end - at - 6)));
    }
    return parsed;
  };
  // Waits about 2 s at most and returns what has arrived, be it too few events or too many.
  // Callers therefore check the exact size before they index.
  auto waitFor = [&](size_t _count) {
    for (int wait = 0; wait < 200 && events().size() < _count; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return events();
  };
  // The streaming Get blocks for as long as the receiver returns true, so it needs a thread and a
  // client of its own.
  std::thread reader([&] {
    httplib::Client own("127.0.0.1", port);
    own.Get("/api/stream", [&](const char* _data, size_t _size) {
      std::lock_guard lock(mutex);
      text.append(_data, _size);
      return !done;
    });
  });
  std::vector<json> first = waitFor(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["state"]["step"], 0);
  EXPECT_FALSE(first[0]["frame"].get<std::string>().empty());
  // Silence can only be shown by waiting: after 600 ms the first event must still be the only one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(events().size(), 1u) << "a paused world sent an event";
  PostOk("/api/control", {{"action", "step"}});
  std::vector<json> stepped = waitFor(2);
  ASSERT_EQ(stepped.size(), 2u);
  EXPECT_EQ(stepped[1]["state"]["step"], 1);
  // The second event carries just the one step that the first did not include, not the history
  // from the start.
  ASSERT_EQ(stepped[1]["history"]["steps"].size(), 1u);
  EXPECT_EQ(stepped[1]["history"]["steps"][0][0], 1);
  // The receiver looks at `done` only when data arrives, and a paused world sends none. The flag
  // is therefore set first and one more step made, whose event wakes the receiver, ends the Get
  // and lets the join return.
  done = true;
  PostOk("/api/control", {{"action", "step"}});
  reader.join();
}

TEST(ViewFramesTest, Base64IsRfc4648) {
  // The lengths 1, 2 and 3 cover both amounts of padding and none at all. For "f", 01100110 splits
  // into 011001 and 10 filled up to 100000, that is 25 and 32, hence "Zg" and two padding signs.
  for (auto [bytes, text] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}})
    EXPECT_EQ(Base64(bytes), text) << bytes;
  // The length is given because the middle byte is zero and would end a C string. The bits split
  // into 63, 48, 3 and 62, so the result holds both '/' and '+', the two characters in which the
  // URL variant of the alphabet differs.
  EXPECT_EQ(Base64(std::string("\xff\x00\xfe", 3)), "/wD+");
}

// Fetches frames with one fixed version and generation while the world goes from unchanged, to one
// edit, to a reset, and counts the chunks sent each time.
TEST_F(ViewerServerTest, FramesSendOnlyWhatChangedSinceTheClientsVersion) {
  auto frame = [this](const std::string& _query) {
    httplib::Result result = client->Get(("/api/frame" + _query).c_str());
    EXPECT_TRUE(result && result->status == 200);
    return result->body;
  };
  // The chunk count is the four bytes at offset 36, the end of a 40-byte frame header. It is
  // copied out with memcpy because the string's bytes need not be aligned for a uint32_t, and is
  // read in the machine's own byte order.
  auto chunkCount = [](const std::string& _frame) {
    uint32_t count = 0;
    std::memcpy(&count, _frame.data() + 36, 4);
    return count;
  };
  std::string full = frame("");
  ASSERT_EQ(full.substr(0, 4), "VWF1");
  EXPECT_EQ(chunkCount(full), 6u);
  json state = State();
  std::string query = "?since=" + std::to_string(state["version"].get<int>()) +
                      "&generation=" + std::to_string(state["generation"].get<int>());
  EXPECT_EQ(chunkCount(frame(query)), 0u) << "nothing changed, yet chunks were sent";
  // Radius 0 wets a single column, so exactly one chunk may appear in the next frame.
  PostOk("/api/edit", {{"tool", "pour"}, {"x", 40}, {"z", 20}, {"radius", 0}, {"mass", 500}});
  std::string changed = frame(query);
  ASSERT_EQ(chunkCount(changed), 1u);
  // One chunk's header (4 + 4 + 1 + 32 bytes) and one column of 10 bytes.
  EXPECT_EQ(changed.size(), 40u + 41u + 10u);
  PostOk("/api/control", {{"action", "reset"}});
  // The query still names the old generation. The reset starts a new one, so the version it gives
  // says nothing about this world and all six chunks must come.
  EXPECT_EQ(chunkCount(frame(query)), 6u) << "a new world must be sent whole";
}

TEST_F(ViewerServerTest, ASavedWorldLoadsBackAndADamagedOneIsRefused) {
  PostOk("/api/control", {{"action", "step"}});
  std::string digest = State()["digest"];
  httplib::Result saved = client->Get("/api/save");
  ASSERT_TRUE(saved && saved->status == 200);
  std::string bytes = saved->body;

  std::string damaged = bytes;
  // XOR with a value other than zero always changes the byte, whatever it was, so the upload is
  // sure to differ from the save.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  httplib::Result refused = client->Post("/api/load", damaged, "application/octet-stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["field"], "file");
  EXPECT_NE(json::parse(refused->body)["error"].get<std::string>().find("the upload"), std::string::npos);
  // The refused upload must leave the running world as it was, not half replaced.
  EXPECT_EQ(State()["digest"], digest);

  // Moves the world on to step 2 first; otherwise finding it at step 1 after the load would prove
  // nothing.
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
  // Uses a LiveWorld of its own without a server, as the fixture's dam break has no rain.
  LiveWorld rainy(Engine(), {ResolveScenario("rain"), std::nullopt});
  for (int i = 0; i < 3; ++i) rainy.Step();
  std::string saved = rainy.Save();
  for (int i = 0; i < 2; ++i) rainy.Step();
  std::optional<uint64_t> unbroken = rainy.Latest()->weighing->digest;
  // The digest is optional. Without this check two empty ones would compare equal below and the
  // test would pass without comparing anything.
  ASSERT_TRUE(unbroken);

  rainy.Load(saved);
  EXPECT_EQ(rainy.Latest()->step, 3);
  EXPECT_EQ(rainy.Latest()->scenario, "rain");
  // Three steps before the save and two after the load reach step 5, the step at which `unbroken`
  // was taken. The digests can agree only if the rain resumed where it stood at the save.
  for (int i = 0; i < 2; ++i) rainy.Step();
  EXPECT_EQ(rainy.Latest()->weighing->digest, unbroken);
  // Shows that it did rain, without which the comparison above would say nothing about the rain.
  EXPECT_GT(rainy.Latest()->rainAdded, 0);
}

// Opens a blocking TCP connection to this machine over IPv4. The caller owns the socket and has to
// close it.
int Connect(int _port) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return socket;
}

/// Sends a request by hand, for what cpp-httplib's client will not send, and reads
/// the answer to its end.
std::string RawRequest(int _port, const std::string& _request) {
  int socket = Connect(_port);
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; the SIGPIPE it
  // would otherwise raise ends the whole test program.
  EXPECT_EQ(send(socket, _request.data(), _request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(_request.size()));
  std::string answer;
  char buffer[4096];
  // Reads until the server closes the connection or an error occurs. A request that leaves the
  // connection open would keep this waiting, which is why the requests built here ask for
  // "Connection: close".
  for (ssize_t got; (got = recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  close(socket);
  return answer;
}

/// A request head naming this server as its Host, with _headers (each ending in CR LF).
std::string Head(int _port, const std::string& _method, const std::string& _path, const std::string& _headers = "") {
  return _method + " " + _path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_port) + "\r\n" + _headers +
         "Connection: close\r\n\r\n";
}

// In "HTTP/1.1 200" the code takes up positions 9 to 11, so an answer needs at least 12
// characters. A shorter one, such as that of a connection cut without an answer, gives 0.
int StatusOf(const std::string& _answer) { return _answer.size() >= 12 ? std::atoi(_answer.substr(9, 3).c_str()) : 0; }

// The body starts after the first blank line. Parsing is told not to throw, so text that is not
// JSON gives a discarded value, and an answer without a blank line gives null.
json BodyOf(const std::string& _answer) {
  size_t start = _answer.find("\r\n\r\n");
  return start == std::string::npos ? json() : json::parse(_answer.substr(start + 4), nullptr, false);
}

// Each of these states a body the server must not read: the answer comes without
// a byte of it sent, which is what keeps a gigabyte out of memory.
TEST_F(ViewerServerTest, BodiesTooLargeOrWithoutALengthAreRefusedBeforeTheyAreRead) {
  struct Case {
    std::string head;
    int status;
    const char* field;
  };
  // These are heads only, with no body following. 4294967296 is 2^32, which a 32-bit length would
  // turn into 0, and 4097 is one byte over 4 KiB. A chunked body and a POST without any length
  // both get 411, a negative length gets 400, and so does a GET that announces a body.
  const Case cases[] = {
      {Head(port, "POST", "/api/load", "Content-Type: application/octet-stream\r\nContent-Length: 4294967296\r\n"), 413,
       "file"},
      {Head(port, "POST", "/api/control", "Content-Type: application/json\r\nContent-Length: 1000000000\r\n"), 413,
       "body"},
      {Head(port, "POST", "/api/edit", "Content-Type: application/json\r\nContent-Length: 4097\r\n"), 413, "body"},
      {Head(port, "POST", "/api/edit", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"), 411,
       "Content-Length"},
      {Head(port, "POST", "/api/control", "Content-Type: application/json\r\n"), 411, "Content-Length"},
      {Head(port, "POST", "/api/control", "Content-Type: application/json\r\nContent-Length: -1\r\n"), 400,
       "Content-Length"},
      {Head(port, "GET", "/api/state", "Content-Length: 1000000000\r\n"), 400, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    std::string answer = RawRequest(port, c.head);
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_EQ(BodyOf(answer)["field"], c.field) << answer;
  }
  EXPECT_EQ(State()["step"], 0);
}

// What a page of another site, or one whose name was rebound to 127.0.0.1, can
// make a browser send: each is refused, and the world's saved bytes, its step and
// its settings stay as they were.
TEST_F(ViewerServerTest, ForgedHostsOriginsAndContentTypesAreRefusedAndChangeNothing) {
  // Takes one step so that a reset that got through would show as step 0.
  PostOk("/api/control", {{"action", "step"}});
  std::string saved = client->Get("/api/save")->body;
  json before = State();
  std::string self = "127.0.0.1:" + std::to_string(port);
  // Writes the correct Content-Length itself and leaves all other headers to the caller, so a
  // refusal comes from the header under test and not from a badly framed request.
  auto request = [&](const std::string& _path, const std::string& _headers, const std::string& _body) {
    return "POST " + _path + " HTTP/1.1\r\n" + _headers + "Content-Length: " + std::to_string(_body.size()) +
           "\r\nConnection: close\r\n\r\n" + _body;
  };
  const std::string jsonType = "Content-Type: application/json\r\n";
  // A valid command that would visibly change the world if it were carried out.
  const std::string reset = R"({"action":"reset"})";
  struct Case {
    std::string request;
    int status;
    const char* field;
  };
  // The Host must match in both name and port, and must be given exactly once. An Origin must be
  // the server's own, so another port on localhost or "null" is refused. Browsers may send
  // text/plain and form bodies to another site without asking it first, which is why a valid JSON
  // text under such a type still gets 415.
  const Case cases[] = {
      {request("/api/control", "Host: evil.example\r\n" + jsonType, reset), 403, "Host"},
      {request("/api/control", "Host: evil.example:" + std::to_string(port) + "\r\n" + jsonType, reset), 403, "Host"},
      {request("/api/control", "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n" + jsonType, reset), 403, "Host"},
      {request("/api/control", jsonType, reset), 403, "Host"},
      {request("/api/control", "Host: " + self + "\r\nHost: evil.example\r\n" + jsonType, reset), 403, "Host"},
      {request("/api/control", "Host: " + self + "\r\nOrigin: http://evil.example\r\n" + jsonType, reset), 403, "Origin"},
      {request("/api/control", "Host: " + self + "\r\nOrigin: http://localhost:8799\r\n" + jsonType, reset), 403,
       "Origin"},
      {request("/api/control", "Host: " + self + "\r\nOrigin: null\r\n" + jsonType, reset), 403, "Origin"},
      {request("/api/control", "Host: " + self + "\r\nContent-Type: text/plain\r\n", reset), 415, "Content-Type"},
      {request("/api/control", "Host: " + self + "\r\n", reset), 415, "Content-Type"},
      {request("/api/settings", "Host: " + self + "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
               R"({"steps_per_second":1,"workers":1})"),
       415, "Content-Type"},
      {request("/api/edit", "Host: " + self + "\r\nContent-Type: text/plain\r\n",
               R"({"tool":"rock","x":40,"z":20,"y":10,"radius":8})"),
       415, "Content-Type"},
      {request("/api/control", "Host: " + self + "\r\nContent-Encoding: gzip\r\n" + jsonType, reset), 415,
       "Content-Encoding"},
      {request("/api/load", "Host: " + self + "\r\nContent-Type: text/plain\r\n", saved), 415, "Content-Type"},
      {request("/api/load", "Host: " + self + "\r\nContent-Type: application/json\r\n", saved), 415,
       "Content-Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 160));
    std::string answer = RawRequest(port, c.request);
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_EQ(BodyOf(answer)["field"], c.field) << answer;
    // Without such a header a browser does not let a page of another site read the answer.
    EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos) << answer;
  }
  EXPECT_EQ(client->Get("/api/save")->body, saved);
  json after = State();
  for (const char* field : {"step", "steps_per_second", "workers", "digest"}) EXPECT_EQ(after[field], before[field]) << field;

  // The server's own page, under each name it may be reached by.
  for (const std::string& host : {self, "localhost:" + std::to_string(port), "[::1]:" + std::to_string(port)}) {
    std::string answer = RawRequest(
        port, request("/api/control", "Host: " + host + "\r\nOrigin: http://" + host + "\r\n" + jsonType, R"({"action":"step"})"));
    EXPECT_EQ(StatusOf(answer), 200) << host << ": " << answer;
  }
}

// Serves the same live world through a second server that is given one extra name. The Host
// carries that server's own port, and the Origin has to agree with it.
TEST_F(ViewerServerTest, AHostNamedWithAllowHostIsTaken) {
  ViewerServer named(*live, {"viewer.example"});
  int namedPort = named.Bind("127.0.0.1", 0);
  std::thread namedServing([&] { named.Serve(); });
  std::string host = "viewer.example:" + std::to_string(namedPort);
  std::string answer = RawRequest(namedPort, "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                                 "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  // Both the thread and `named` are local, so serving has to be stopped and joined before the
  // server is destroyed.
  named.Stop();
  namedServing.join();
}

TEST_F(ViewerServerTest, AMethodAPathDoesNotTakeGetsA405InJson) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  const Case cases[] = {{"POST", "/api/state", "GET, HEAD"},
                        {"DELETE", "/api/state", "GET, HEAD"},
                        {"PUT", "/", "GET, HEAD"},
                        {"GET", "/api/control", "POST"},
                        {"DELETE", "/api/load", "POST"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // These heads carry no Content-Length, yet the POST to /api/state must get 405 and not 411:
    // the method is judged before the body's length.
    std::string answer = RawRequest(port, Head(port, c.method, c.path));
    EXPECT_EQ(StatusOf(answer), 405) << answer;
    EXPECT_EQ(BodyOf(answer)["field"], "method") << answer;
    EXPECT_NE(answer.find(std::string("Allow: ") + c.allow + "\r\n"), std::string::npos) << answer;
  }
}

// The fixture's server already holds the port, so the second Bind has to throw. Only a UserError
// is caught; returning normally or throwing anything else fails the test.
TEST_F(ViewerServerTest, ASecondViewerOnATakenPortIsRefusedNamingThePort) {
  ViewerServer second(*live);
  try {
    second.Bind("127.0.0.1", port);
    FAIL() << "a second server bound the port the first one holds";
  } catch (const UserError& error) {
    EXPECT_NE(std::string(error.what()).find("another program holds port " + std::to_string(port)), std::string::npos)
        << error.what();
  }
}

/// Clients that send a request a byte at a time, each reconnecting when the server
/// closes it, until stopped.
class SlowClients {
 public:
  // A socket of -1 stands for "not connected", so the first pass of Send opens them all. The
  // thread is started last, once the text it sends is ready.
  SlowClients(int _port, int _count) : port_(_port), sockets_(_count, -1), sent_(_count, 0) {
    // Ends in the middle of a header's value, with no line end, so the request head never becomes
    // complete.
    prefix_ = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(_port) + "\r\nX-Slow: ";
    sender_ = std::thread([this] { Send(); });
  }
  // The sockets are closed only after the join, as until then Send may still be using or replacing
  // them. The thread notices `stop_` between passes, so this can wait out one pause of 200 ms.
  ~SlowClients() {
    stop_ = true;
    sender_.join();
    for (int socket : sockets_)
      if (socket >= 0) close(socket);
  }
  int Reconnections() const { return reconnections_; }

 private:
  // One thread serves all the connections, one byte each per pass, so each sends at most about
  // five bytes a second.
  void Send() {
    while (!stop_) {
      for (size_t i = 0; i < sockets_.size(); ++i) {
        if (sockets_[i] < 0) {
          sockets_[i] = Connect(port_);
          sent_[i] = 0;
        }
        char byte = sent_[i] < prefix_.size() ? prefix_[sent_[i]] : 'a';
        // MSG_DONTWAIT keeps one stalled connection from holding up the others. A failed send
        // counts as a closed connection. After the server closes, a first byte may still be
        // accepted and only a later one fail, so a cut can be noticed a pass or more late.
        if (send(sockets_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++sent_[i];
        } else {
          close(sockets_[i]);
          sockets_[i] = -1;
          ++reconnections_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  int port_;
  std::string prefix_;
  std::vector<int> sockets_;
  std::vector<size_t> sent_;
  // Set by the destructor's thread and read by the sender; `reconnections_` goes the other way.
  // The sockets and counts need no such care, as only the sender touches them until it is joined.
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnections_{0};
  std::thread sender_;
};

// Each header line stays under cpp-httplib's cap, but there is no end to them.
TEST_F(ViewerServerTest, AHeadPastItsCapIsCutOff) {
  std::string headers;
  // Each line is a little over 1000 bytes, from 1014 for the first, so it takes about a thousand
  // of them to pass 1 MiB.
  for (int i = 0; headers.size() < (size_t{1} << 20); ++i) headers += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  std::string answer = RawRequest(port, Head(port, "GET", "/api/state", headers));
  // Any ending but a success will do here: an error status, or a connection closed without an
  // answer.
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(State()["step"], 0) << "the server still answers";
}

TEST_F(ViewerServerTest, TwoHundredSlowConnectionsLeaveThePageAnswering) {
  SlowClients slow(port, 200);
  // Gives the slow clients time to connect and send a few bytes, so that they already hold their
  // connections when the page asks.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  httplib::Client page("127.0.0.1", port);
  // Generous: it only tells a page that answers from one locked out.
  page.set_read_timeout(std::chrono::seconds(30));
  page.set_connection_timeout(std::chrono::seconds(30));
  for (int i = 0; i < 5; ++i) {
    httplib::Result result = page.Get("/api/state");
    ASSERT_TRUE(result) << "request " << i << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
  }
}

// Gives a second server a deadline of 500 ms for a request head and counts how often slow clients
// lose their connection. Sending a byte now and then must not extend the deadline.
TEST_F(ViewerServerTest, ARequestHeadStillArrivingAtItsDeadlineIsCutOff) {
  ViewerServer strict(*live, {}, {.head = std::chrono::milliseconds(500)});
  int strictPort = strict.Bind("127.0.0.1", 0);
  std::thread strictServing([&] { strict.Serve(); });
  {
    // The inner scope ends the slow clients, thread and sockets included, before the server they
    // talk to is stopped.
    SlowClients slow(strictPort, 3);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The count is the sum over the three clients. In 3 s there is room for several cuts each, so
    // three in all allows for late noticing and a slow machine.
    EXPECT_GE(slow.Reconnections(), 3) << "slow connections were not closed at their deadline";
  }
  strict.Stop();
  strictServing.join();
}

// Compares single entries of the JSON with the C++ tables the pictures use. A ramp entry is a pair
// of position and colour, so [1][0] is the second entry's position and back()[1][2] the last
// entry's blue.
TEST_F(ViewerServerTest, ThePageGetsThePicturesColourScales) {
  json scales = Get("/api/palette");
  ASSERT_EQ(scales["ground_ramp"].size(), std::size(GroundRamp));
  EXPECT_EQ(scales["ground_ramp"][1][0], GroundRamp[1].at);
  EXPECT_EQ(scales["water_ramp"].back()[1][2], WaterRamp[std::size(WaterRamp) - 1].color.blue);
  EXPECT_EQ(scales["colours"]["overFull"][0], palette::OverFull.red);
  EXPECT_EQ(scales["flat_ground"], FlatGround);
}

TEST_F(ViewerServerTest, OnlyTheEmbeddedFilesAreServed) {
  httplib::Result page = client->Get("/");
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  for (const char* path :
       {"/../CMakeLists.txt", "/src/../../viewer_server.cpp", "/etc/passwd", "/index.html/", "/%c0%ae%c0%ae/etc/passwd"}) {
    SCOPED_TRACE(path);
    // Sent by hand so that the paths reach the server exactly as written, dots and escapes
    // included. "%c0%ae" is an overlong UTF-8 form of a dot, which must not be taken for one.
    std::string answer = RawRequest(port, Head(port, "GET", path));
    EXPECT_EQ(StatusOf(answer), 404) << answer;
    EXPECT_EQ(BodyOf(answer)["field"], "path") << answer;
  }
}

}  // namespace
}  // namespace voxelwater::simulator::viewer
