// The fast road's host without a window: frames, what a worker hands back for each slot, and
// the scheme carrier's checks, generations and tokens, with a hand-pumped UI thread.
#include "transport/host/road.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "support.h"
#include "transport/host/frames.h"

namespace tg::transport::host {
namespace {

using namespace testing;
using M = TransportMethod;

TEST(Frames, AreOneLineJsonByteForByte) {
  EXPECT_EQ(slot_notice(1, 2, 262144), R"({"t":"tg-transport","g":1,"slot":2,"cap":262144})");
  EXPECT_EQ(reply_frame(3, 4294967295u, 0, 307200),
            R"({"t":"tg-transport","g":3,"r":4294967295,"len":0,"total":307200})");
  // Quotes, newlines and control bytes are escaped, which keeps the frame on one line, but é goes
  // through as plain UTF-8.
  EXPECT_EQ(error_frame(3, 9, "a \"b\"\n\x01 é"),
            R"({"t":"tg-transport","g":3,"r":9,"err":"a \"b\"\n\u0001 é"})");
  // \xC3 needs a continuation byte and "(" is not one. A text that is not valid UTF-8 is replaced
  // as a whole by "failed", so the frame stays valid JSON.
  EXPECT_EQ(error_frame(3, 9, "\xC3("), R"({"t":"tg-transport","g":3,"r":9,"err":"failed"})");
  // The widest values for each number, with slot 0's full capacity as the length, must still fit
  // the room set aside for a frame.
  EXPECT_LE(reply_frame(4294967295u, 4294967295u, 12582912, UINT64_MAX).size(), kFrameRoom);
}

// An application whose mirror answers a scan with a JSON text of a chosen size, or throws.
class SizedApp : public ScratchApp {
 public:
  Result<std::string> scan_shelf_folder(const std::string& folder,
                                        const std::optional<std::string>&,
                                        const std::optional<std::string>&) override {
    if (folder == "throw") throw std::runtime_error("boom");
    // Blocks the thread that serves the scan until the test opens the gate, which lets a test
    // change the road's state in the middle of a request.
    if (gate) gate->wait();
    return std::string(answer_size, 'j');
  }
  std::size_t answer_size = 0;
  // Not owned: the future belongs to the test and must stay alive until the scan has passed it.
  // Null means that scans do not wait.
  std::shared_future<void>* gate = nullptr;
};

// Flag 0 after the folder says that neither a root id nor stamps follow, so this is a complete
// scan request.
Payload scan_request(const std::string& folder = "Notes") {
  return Payload().text(folder).u32(0);
}

struct Served {
  std::string frame;
  std::size_t bytes_after_frame;
};

// The outcome's body is the frame's text followed directly by the answer's bytes. This checks that
// the two copies of the frame agree and returns how many bytes come after it.
Served served(const RingOutcome& outcome) {
  const Bytes body = outcome.body.view();
  EXPECT_EQ(as_text(body.first(outcome.frame.size())), outcome.frame);
  return {outcome.frame, body.size() - outcome.frame.size()};
}

TEST(ServeRing, PlacesWhatFitsTheSlotAndHoldsTheRest) {
  SizedApp app;
  struct Row {
    const char* name;
    std::size_t slot;
    std::size_t answer;
    std::uint64_t len;
    bool held;
  };
  // An answer that fits its slot is placed whole, even when it is longer than a page, as 10 MiB in
  // the 12 MiB slot 0. One that does not fit is held, with its first page placed if that fits:
  // 8388608 bytes of the 20 MiB. The 300 KiB answer is a single page too long for its slot, so its
  // len is 0 and the caller must fetch page 0 as well.
  for (const Row& row : {
           Row{"300 KiB in a 256 KiB slot", 2, 307'200, 0, true},
           Row{"20 MiB in slot 0", 0, 20'971'520, 8'388'608, true},
           Row{"10 MiB in slot 0", 0, 10'485'760, 10'485'760, false},
           Row{"a whole small slot", 3, 262'144, 262'144, false},
       }) {
    app.answer_size = row.answer;
    const auto outcome = serve_ring(app, 4, kSlotCaps[row.slot], 17, M::mirrorScan, scan_request());
    const Served got = served(outcome);
    EXPECT_EQ(got.frame, reply_frame(4, 17, row.len, row.answer)) << row.name;
    EXPECT_EQ(got.bytes_after_frame, row.len) << row.name;
    EXPECT_EQ(app.held_replies().holds(4, 17), row.held) << row.name;
    // The rows share the key (4, 17). Without this, the reply held for the 20 MiB row would still
    // be there when the 10 MiB row expects none.
    app.held_replies().drop_source(4);
  }
}

TEST(ServeRing, PagesOfAHeldAnswerComeBackInTheirSlots) {
  SizedApp app;
  const auto bytes = patterned(20 * 1024 * 1024);
  // Slot 0 has room for 12 MiB, so the first of the three pages comes back at once and the answer
  // stays held under id 5.
  const auto first = serve_ring(app, 2, kSlotCaps[0], 5, M::ping, bytes);
  EXPECT_EQ(first.frame, reply_frame(2, 5, kPageSize, bytes.size()));
  std::vector<std::uint8_t> whole(first.body.view().begin() + first.frame.size(),
                                  first.body.view().end());
  // A full page is itself longer than a small slot, and is held in turn under the page
  // request's own id.
  const auto small = serve_ring(app, 2, kSlotCaps[2], 6, M::page, Payload().u32(5).u32(1));
  EXPECT_EQ(small.frame, reply_frame(2, 6, 0, kPageSize));
  EXPECT_TRUE(app.held_replies().holds(2, 6));
  // Page 2 is the last one, with 4 MiB, and fits the 8 MiB slot 1. Serving it drops reply 5, but
  // page 1 is not lost, since its bytes are now held under id 6.
  const auto two = serve_ring(app, 2, kSlotCaps[1], 7, M::page, Payload().u32(5).u32(2));
  EXPECT_EQ(two.frame, reply_frame(2, 7, 4 * 1024 * 1024, 4 * 1024 * 1024));
  EXPECT_FALSE(app.held_replies().holds(2, 5));  // its last page was served
  // Page 0 of reply 6 is the whole of page 1 of reply 5. It fits slot 0 this time, so it is not
  // held again.
  const auto one = serve_ring(app, 2, kSlotCaps[0], 8, M::page, Payload().u32(6).u32(0));
  EXPECT_EQ(one.frame, reply_frame(2, 8, kPageSize, kPageSize));
  // The pages are joined by their index and not by arrival: page 1 came last but goes before page
  // 2.
  whole.insert(whole.end(), one.body.view().begin() + one.frame.size(), one.body.view().end());
  whole.insert(whole.end(), two.body.view().begin() + two.frame.size(), two.body.view().end());
  EXPECT_EQ(whole, bytes);
}

TEST(ServeRing, FailuresBecomeErrorFramesAndHoldNothing) {
  SizedApp app;
  // A page request is two u32 fields, eight bytes, so seven end inside the second field.
  const auto refused = serve_ring(app, 3, kSlotCaps[2], 1, M::page, Payload().raw("1234567"));
  EXPECT_EQ(refused.frame, error_frame(3, 1, kEndedEarly));
  EXPECT_EQ(as_text(refused.body.view()), refused.frame);
  // The exception must not leave serve_ring, where it would end the worker's thread. The page gets
  // a fixed text, and "boom" does not reach it.
  const auto thrown = serve_ring(app, 3, kSlotCaps[2], 2, M::mirrorScan, scan_request("throw"));
  EXPECT_EQ(thrown.frame, error_frame(3, 2, kFailedInShell));
  EXPECT_EQ(app.held_replies().size(), 0u);
}

TEST(TransportInfo, SaysWhichRoadAndWhichCarrier) {
  // A default status is the state before the road has started: not fast, with a reason, and with
  // no carrier or route. The slot sizes and the page size are listed either way.
  EXPECT_EQ(
      transport_info_json({}).dump(),
      R"({"fast":false,"whyNot":"the fast road is not built yet","slotCaps":[12582912,)"
      R"(8388608,262144,262144,262144,262144],"pageMax":8388608,"carrier":null,"route":null})");
  // Once the road is fast the reason turns null, and the carrier and route are filled in.
  EXPECT_EQ(transport_info_json({true, std::nullopt}).dump(),
            R"({"fast":true,"whyNot":null,"slotCaps":[12582912,8388608,262144,262144,262144,)"
            R"(262144],"pageMax":8388608,"carrier":"scheme","route":"/__tg/road/"})");
}

TEST(AllowedOrigins, TakeTheDevelopmentPageOnlyInADebugBuild) {
  // The development address is given without a closing slash and comes back with one, so both
  // entries have the same form in a debug build.
  const auto origins = allowed_origins("tg-app://localhost/", "http://localhost:5173");
#if TG_DEBUG_BUILD
  EXPECT_EQ(origins, (std::vector<std::string>{"tg-app://localhost/", "http://localhost:5173/"}));
#else
  EXPECT_EQ(origins, (std::vector<std::string>{"tg-app://localhost/"}));
#endif
  // An empty development address adds no entry, in either kind of build.
  EXPECT_EQ(allowed_origins("tg-app://localhost/", "").size(), 1u);
}

// A UI thread the test pumps by hand, and responders that record what they answered.
struct Harness {
  // Shared by the test and the responder, so it can still be read after the road has destroyed the
  // responder. The answered flag tells a request that got no reply from one that did.
  struct Answer {
    int status = 0;
    std::string body;
    std::string token;
    bool answered = false;
  };
  class Recorder : public RoadResponder {
   public:
    explicit Recorder(std::shared_ptr<Answer> answer) : answer_(std::move(answer)) {}
    void respond(RoadResponse response) override {
      answer_->answered = true;
      answer_->status = response.status;
      answer_->body = as_text(response.body.view());
      // Answers without the token header leave token empty.
      for (const auto& [name, value] : response.headers) {
        if (name == kTokenHeader) answer_->token = value;
      }
    }

   private:
    std::shared_ptr<Answer> answer_;
  };

  explicit Harness(ThreadStarter starter = {}) {
    road = std::make_unique<FastRoad>(RoadHooks{&app,
                                                [this](std::function<void()> task) {
                                                  // Workers post from their own threads, so the queue
                                                  // is filled under the lock. Nothing posted here runs
                                                  // until the test pumps.
                                                  std::lock_guard guard(lock);
                                                  tasks.push_back(std::move(task));
                                                  ready.notify_all();
                                                  return true;
                                                },
                                                std::move(starter)});
  }
  // The road goes first, while the queue, its lock and its condition variable still exist. Members
  // are destroyed in reverse order of declaration, so otherwise those would be gone before the
  // road whose hook uses them.
  ~Harness() { road.reset(); }

  // Calls are accepted once both steps are done: the road needs its list of origins and the
  // address that the main window shows.
  void start() {
    road->start(true, allowed_origins("tg-app://localhost/", ""));
    road->on_main_address("tg-app://localhost/index.html");
  }

  // The defaults describe a call that passes the checks on its sender, so a test spells out just
  // the part it wants refused.
  std::shared_ptr<Answer> call(std::string name, std::string query = "",
                               std::vector<std::uint8_t> body = {}, std::string label = "main",
                               bool trusted = true, std::string method = "POST") {
    auto answer = std::make_shared<Answer>();
    // A ring call carries the token that init() stored. Before that there is none, and the query
    // goes out without one.
    if (name == "ring" && !token.empty()) query += "&token=" + token;
    road->on_call(RoadCall{std::move(label), trusted, std::move(method), std::move(name),
                           std::move(query), std::move(body)},
                  std::make_unique<Recorder>(answer));
    return answer;
  }

  // Unlike call("init"), this keeps the token for the ring calls that follow.
  std::shared_ptr<Answer> init() {
    auto answer = call("init");
    token = answer->token;
    return answer;
  }

  // Runs UI tasks until `done` holds.
  void pump_until(const std::function<bool()>& done) {
    while (!done()) {
      std::unique_lock guard(lock);
      // The wait ends after 50 ms even without a task, so that done is asked again.
      ready.wait_for(guard, std::chrono::milliseconds(50), [&] { return !tasks.empty(); });
      // The queue is emptied and the lock released before the tasks run. A task that posts another
      // would otherwise lock the same mutex twice; the new one waits for the next round.
      auto pending = std::move(tasks);
      tasks.clear();
      guard.unlock();
      for (auto& task : pending) task();
    }
  }

  // Declared before the road, which keeps a pointer to it, so that it is destroyed after it.
  SizedApp app;
  std::unique_ptr<FastRoad> road;
  std::string token;
  std::mutex lock;
  std::condition_variable ready;
  std::vector<std::function<void()>> tasks;
};

// Takes signed 64-bit numbers so that tests can send values outside the accepted ranges, such as
// -1 or 2^32.
std::string ring_query(std::int64_t slot, std::int64_t len, std::int64_t id, std::int64_t method) {
  return "slot=" + std::to_string(slot) + "&len=" + std::to_string(len) +
         "&id=" + std::to_string(id) + "&method=" + std::to_string(method);
}

TEST(FastRoad, RefusesEveryCallButThoseOfTheMainWindowsAllowedTopDocument) {
  Harness before;
  EXPECT_EQ(before.road->status().why_not, "the fast road is not built yet");
  EXPECT_EQ(before.call("ping")->status, 403);  // not attached yet

  Harness h;
  h.start();
  EXPECT_TRUE(h.road->status().fast);
  struct Row {
    const char* name;
    std::shared_ptr<Harness::Answer> answer;
    int status;
    std::string body;
  };
  // These answers arrive during the call itself, without pumping. Names are matched with their
  // case, so "Init" is unknown, and the ring row goes out without a token because nothing here has
  // called init().
  const std::vector<Row> rows = {
      {"ping", h.call("ping"), 200, "1"},
      {"ping with a body", h.call("ping", "", {1}), 400, "DISP_E_BADPARAMCOUNT"},
      {"not a POST", h.call("ping", "", {}, "main", true, "GET"), 404, "DISP_E_MEMBERNOTFOUND"},
      {"the tray window", h.call("ping", "", {}, "tray"), 403, "E_ACCESSDENIED"},
      {"a frame", h.call("init", "", {}, "main", false), 403, "E_ACCESSDENIED"},
      {"unknown name", h.call("Init"), 404, "DISP_E_MEMBERNOTFOUND"},
      {"ring before init", h.call("ring", ring_query(2, 0, 1, 0)), 403, "E_ACCESSDENIED"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.answer->status, row.status) << row.name;
    EXPECT_EQ(row.answer->body, row.body) << row.name;
  }
  // The check follows the window's present address: after it moves to another origin, the same
  // ping that gave 200 is refused.
  h.road->on_main_address("https://elsewhere.example/");
  EXPECT_EQ(h.call("ping")->status, 403);
}

TEST(FastRoad, InitHandsOutSixNoticesAndOneTokenPerGeneration) {
  Harness h;
  h.start();
  const auto first = h.init();
  std::string notices;
  // The body of init is six notices joined without a separator, for slots 0 to 5 in order, with
  // generation 1.
  for (std::size_t slot = 0; slot < 6; ++slot) notices += slot_notice(1, slot, kSlotCaps[slot]);
  EXPECT_EQ(first->body, notices);
  EXPECT_EQ(first->token.size(), 32u);
  const auto again = h.call("init");
  EXPECT_EQ(again->body, notices);  // the same generation, posted again
  EXPECT_EQ(again->token, first->token);
  h.road->end_generation();
  const std::string old_token = h.token;
  // The harness still sends the first token here, but between two generations there is no slot
  // table for it to match.
  EXPECT_EQ(h.call("ring", ring_query(2, 0, 1, 0))->status, 403);  // no table
  const auto next = h.init();
  EXPECT_EQ(h.road->current_generation(), 2u);
  EXPECT_NE(next->token, old_token);
  // init() has just stored the new token, so the old one is put back to show that a live table
  // does not accept it.
  h.token = old_token;
  EXPECT_EQ(h.call("ring", ring_query(2, 0, 1, 0))->status, 403);  // an old page's token
}

TEST(FastRoad, ChecksRingArgumentsAgainstTheSlots) {
  Harness h;
  h.start();
  h.init();
  struct Row {
    const char* name;
    std::string query;
    std::size_t body;
    std::string expected;
  };
  const std::string cap = std::to_string(kSlotCaps[2]);
  // The harness adds a token to each query, so the rows vary the other four arguments. A wrong
  // count, a value that is not a number and a number out of range each have their own error text.
  const std::vector<Row> rows = {
      {"three arguments", "slot=2&len=0&id=1", 0, "DISP_E_BADPARAMCOUNT"},
      {"an argument twice", "slot=2&len=0&id=1&id=1", 0, "DISP_E_BADPARAMCOUNT"},
      {"not a number", "slot=2&len=x&id=1&method=0", 0, "DISP_E_TYPEMISMATCH"},
      {"slot 6", ring_query(6, 0, 1, 0), 0, "E_INVALIDARG"},
      {"negative length", ring_query(2, -1, 1, 0), 0, "E_INVALIDARG"},
      {"a byte past the slot", ring_query(2, kSlotCaps[2] + 1, 1, 0), kSlotCaps[2] + 1,
       "E_INVALIDARG"},
      {"id 2^32", ring_query(2, 0, 4294967296, 0), 0, "E_INVALIDARG"},
      {"method code 2", ring_query(2, 0, 1, 2), 0, "E_INVALIDARG"},
      {"length not the body's", ring_query(2, 3, 1, 0), 2, "E_INVALIDARG"},
  };
  for (const Row& row : rows) {
    // The body is as long as each row says. The row with 262145 bytes has a matching body, so it
    // is the slot's size that refuses it; the last row claims 3 bytes and sends 2.
    auto answer = h.call("ring", row.query, std::vector<std::uint8_t>(row.body));
    EXPECT_EQ(answer->body, row.expected) << row.name;
  }
  // A request as long as its slot is accepted, and its answer comes back whole.
  const auto bytes = patterned(kSlotCaps[2]);
  // 4294967295 is the largest id, one below the refused 2^32, and method 0 is ping. Unlike the
  // refusals above, the answer comes from a worker, so it needs pumping.
  auto full = h.call("ring", ring_query(2, kSlotCaps[2], 4294967295, 0), bytes);
  h.pump_until([&] { return full->answered; });
  const std::string frame = reply_frame(1, 4294967295u, bytes.size(), bytes.size());
  // The frame comes on top of the slot's size: 262144 answer bytes still arrive whole behind it.
  EXPECT_EQ(full->body, frame + as_text(bytes));
}

TEST(FastRoad, APageGoneMidRequestGetsNoFrameAndItsHeldReplyGoes) {
  Harness h;
  h.start();
  h.init();
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  // Set before the call, because the worker may reach the scan as soon as the request is posted.
  h.app.gate = &gate;
  h.app.answer_size = 300 * 1024;  // longer than slot 2: held under (1, 9)
  const auto request = scan_request();
  auto answer = h.call("ring", ring_query(2, request.bytes().size(), 9, 20), request.bytes());
  // The generation ends while the gate is still shut. Opened first, the worker could finish early
  // and the answer might go out as usual.
  h.road->end_generation();  // the page navigates while the worker serves
  open.set_value();
  // The outcome is dropped on the UI thread, so the tasks must be pumped before the count can
  // reach one.
  h.pump_until([&] { return h.road->frames_dropped() == 1; });
  EXPECT_FALSE(answer->answered);
  EXPECT_FALSE(h.app.held_replies().holds(1, 9));
  // Nothing is left under any other key either, so a page that leaves does not keep 300 KiB in
  // memory.
  EXPECT_EQ(h.app.held_replies().size(), 0u);
}

TEST(FastRoad, AWorkerThatCannotStartIsTheRoadsFailureNotTheProgramsEnd) {
  int started = 0;
  Harness h([&](std::function<void()> body) -> Result<std::thread> {
    // The first worker starts and the second does not. One failure is enough to keep the whole
    // road off, and its text becomes why_not word for word.
    if (++started == 2) return Error{"failed to spawn thread: Resource temporarily unavailable"};
    return start_std_thread(std::move(body));
  });
  h.start();
  EXPECT_FALSE(h.road->status().fast);
  EXPECT_EQ(h.road->status().why_not, "failed to spawn thread: Resource temporarily unavailable");
  // Even init is refused on a road that failed to start, so a page gets neither slots nor a token
  // from it.
  EXPECT_EQ(h.call("init")->status, 403);
  Harness none;
  // Without a main window the road stays off with its own reason, whatever the origins are.
  none.road->start(false, {});
  EXPECT_EQ(none.road->status().why_not, "no main window");
}

}  // namespace
}  // namespace tg::transport::host
