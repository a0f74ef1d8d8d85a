#pragma once

// The engine-independent part of the page bridge: reading one call message from the page
// (bounded before and while it is parsed), the origin rule for who may call, the answer text,
// and the lanes of worker threads that run the calls, each bounded in threads and in what waits. No GUI or OS header: every web
// engine (WebKitGTK, the DevTools-protocol view) uses the same rules.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop_client/platform/facilities.hpp"
#include "desktop_client/util/json.hpp"
#include "desktop_client/util/json_text.hpp"

namespace desktop_client::platform::bridge {

// ---- call messages ----------------------------------------------------------------------------

// Far above any real call (paths and small records), far below what hurts.
inline constexpr std::size_t kMaxMessageBytes = 4u << 20;
// Nesting of the whole message: the message object, its argument list and what is inside.
inline constexpr int kMaxNesting = 64;

inline constexpr const char* kTooLarge = "message too large";
inline constexpr const char* kTooDeep = "arguments nested too deeply";
inline constexpr const char* kMalformed = "malformed bridge call";

// A page's call: {"id": <integer>, "page": <text>, "name": <text>, "args": [...]}. "page"
// names the page instance that made it; answers carry it back so that only that page settles.
struct Call {
  long long id = 0;
  std::string page;
  std::string name;
  Json args = Json::array();  // always a list
};

// What reading a message gave: a call to run, or a rejection for the caller (id known), or
// nothing to answer (no id could be read: nobody waits for an answer).
struct Decoded {
  std::optional<Call> call;
  std::optional<long long> id;  // set whenever an answer can be addressed
  std::string page;
  std::string name;             // the operation, when the message's head named it
  std::string rejection;        // when !call and id: the text the caller's promise rejects with
};

// Size and nesting are checked on the raw text before anything is built; strings decode
// \udc80-\udcff lone escapes to the bytes 0x80-0xff, other lone surrogates to U+FFFD.
Decoded decode_call(std::string_view message, std::size_t max_bytes = kMaxMessageBytes,
                    int max_nesting = kMaxNesting);

// A rejection for a call whose whole text is not read (too large to be sent, or from a page not
// allowed to call, or refused before it is read): the id, page and name come from the leading
// members of head.
Decoded reject_call(std::string_view head, std::string rejection);

// The deepest nesting of arrays and objects in a JSON text (strings skipped); stops counting
// once past limit and answers limit + 1.
int nesting_of(std::string_view text, int limit);

// Parses one JSON text with the same string rules and an iterative parser; throws
// std::invalid_argument when the text is not JSON or nests deeper than max_nesting.
Json parse_json(std::string_view text, int max_nesting = kMaxNesting);

// ---- answers ---------------------------------------------------------------------------------

// JSON text of a result: pre-serialised text as it is, a value with bytes that are not UTF-8
// as \udcXX escapes.
std::string answer_text(BridgeResult&& result);
std::string answer_text(const BridgeResult& result);

// The JSON value of a result (pre-serialised text parsed back), for callers inside the program.
Json result_value(const BridgeResult& result);

// Whether a JSON text evaluated as a script literal might give another value than JSON.parse
// does: a member named "__proto__" (also spelt with escapes) sets the prototype instead.
// Errs on the safe side; such texts are handed to the page to parse.
bool literal_may_differ(std::string_view json);

// A big answer cut into pieces that the page evaluates one at a time and joins into the same
// value, so no single evaluation holds the page or the GUI thread for long. Each piece is the
// inside of a JSON list: a text of steps, then the values the steps take, in order.
//   'v'  a value, preceded by its member name when the container being filled is an object;
//   'p'  the same, but the value comes as the JSON text of it, to be parsed (it holds a member
//        named "__proto__", which a script literal would take as the prototype);
//   'o', 'a'  opens an object or a list (after its member name inside an object);
//   'c'  closes the innermost open container;
//   'x'  sets the path prefix of the file records that follow (its value is a string);
//   'f'  a file record {"name": n, "path": prefix + n, "type": "file"} given by its name n
//        (after its member name inside an object).
// Values are cut at member boundaries only, so every value the page evaluates is complete and
// below about piece_bytes / 2 unless it is a single scalar or record that large; a piece stays
// below about 1.5 * piece_bytes. A text that is not one JSON value comes back as a single 'p'
// piece holding it. Every piece is written between before and after (the script around it).
std::vector<std::string> answer_pieces(std::string_view json, std::size_t piece_bytes,
                                       std::string_view before = {}, std::string_view after = {});

// Cuts a value into the pieces of answer_pieces while it is being written: each piece goes to
// deliver as soon as it is complete, so the first ones travel while the rest is still made. A
// container is kept as text until it grows beyond about piece_bytes / 2; only then is it
// opened by a step of its own. A value that never grows that far is never cut.
class PieceWriter : public util::JsonWriter {
 public:
  PieceWriter(std::size_t piece_bytes, std::string before, std::string after,
              std::function<void(std::string)> deliver);

  void begin_object() override { open(true); }
  void begin_array() override { open(false); }
  void end() override;
  void key(std::string_view json) override;
  std::string& value_text() override;
  void value_done() override;
  void file_record(std::string_view prefix, std::string_view name) override;

  // Once the whole value is written: true when it went in pieces (the last is delivered now);
  // false when it stayed small, and whole() holds its JSON text.
  bool finish();
  const std::string& whole() const { return buf_; }

 private:
  struct Member {
    std::size_t key_begin, key_end;  // its name in buf_ (empty in a list)
    std::size_t begin, end;          // its value in buf_
    bool may_differ;
  };
  struct Frame {
    bool object = false;
    bool has_member = false;
    bool may_differ = false;  // a member name in it might set the prototype in a literal
    // Not sent yet: where its text and its name begin in buf_, and its complete members.
    std::size_t begin = 0;
    std::size_t key_begin = 0, key_end = 0;
    std::vector<Member> members;
  };

  Frame& top() { return frames_[depth_ - 1]; }
  void open(bool object);
  void completed(std::size_t begin, std::size_t key_begin, std::size_t key_end, bool differ);
  void cut();
  void add_key(std::string_view key);
  void send_member(std::string_view key, std::string_view value, bool differ);
  void flush();

  std::size_t piece_bytes_;
  std::size_t leaf_bytes_;
  std::string before_;
  std::string after_;
  std::function<void(std::string)> deliver_;
  // frames_[0, depth_) are the open containers, outermost first; those below sent_depth_ went
  // as steps of their own. Closed frames keep their lists' room for the next container.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t sent_depth_ = 0;
  // Text not sent yet: the member of the innermost sent container being written (or the whole
  // value while nothing is sent), and that member's name.
  std::string buf_;
  std::string key_;
  std::size_t key_begin_ = 0, key_end_ = 0;  // the name written last, in buf_
  std::size_t value_begin_ = 0;
  std::string steps_;
  std::string values_;
  std::string prefix_;  // of the file records sent last
  bool prefix_sent_ = false;
  // What the file records of the piece being filled count beyond their bytes.
  static constexpr std::size_t kRecordWeight = 64;
  std::size_t record_bytes_ = 0;
  bool cut_ = false;
  bool done_ = false;
};

// ---- origins ---------------------------------------------------------------------------------

// "scheme://host:port" with scheme and host in lower case and the default port of http(s) and
// ws(s) written out; nullopt for addresses without a host (about:, data:, file:...) and for
// texts that are no address.
std::optional<std::string> origin_of(std::string_view uri);

struct OriginRule {
  std::vector<std::string> allowed;  // any spelling origin_of understands
  // localhost, 127.0.0.1 and [::1] name one service (same scheme and port).
  bool loopback_alike = false;
};

bool origin_allowed(std::string_view uri, const OriginRule& rule);

enum class SenderCheck {
  serve,   // the page shown now, of an allowed origin
  refuse,  // the page shown now, not allowed to call
  drop,    // a page that has been replaced since: nobody there waits for an answer
};

// Judges a call relayed from the page at sender_href while committed_uri is the page shown.
SenderCheck check_sender(std::string_view sender_href, std::string_view committed_uri,
                         const OriginRule& rule);

// ---- worker pool -----------------------------------------------------------------------------

// What the calls waiting in one lane may hold: each counts its message's bytes and
// kQueuedCallBytes more (the call's own records), so a flood of small calls is bounded too.
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;
inline constexpr std::size_t kQueuedCallBytes = 1024;

// A call refused because the calls waiting before it hold the lane's bound already.
class QueueFull : public std::runtime_error {
 public:
  explicit QueueFull(std::size_t bound);
};

// Runs tasks on at most max_threads threads, made as the load needs them; tasks beyond that
// wait in order, together weighing at most max_queued_bytes. The destructor runs what is
// queued, then joins: never destroy a pool from one of its own tasks.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads,
                      std::size_t max_queued_bytes = std::numeric_limits<std::size_t>::max());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // weight: what the task holds while it waits (see kQueuedCallBytes). Throws QueueFull when
  // the waiting tasks and this one would weigh more than the bound (nothing is queued then),
  // std::system_error only when no thread at all can be made.
  void submit(std::function<void()> task, std::size_t weight = 0);

  std::size_t threads() const;
  std::size_t max_threads() const { return max_threads_; }
  // The weight of the tasks that wait for a thread now.
  std::size_t queued_bytes() const;
  // Whether a task of that weight would be queued now rather than refused.
  bool has_room(std::size_t weight) const;

  // From the number of cores, with room for calls that wait a little (disks, large folders).
  static std::size_t default_size();

 private:
  struct Task {
    std::function<void()> run;
    std::size_t weight = 0;
  };
  void work();

  const std::size_t max_threads_;
  const std::size_t max_queued_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The pool of a lane, shared by every bridge of this process; lives until the process ends.
// Each lane has its own threads and its own bound, so a lane whose calls all wait (a silent
// service, an open dialog) holds up nothing in the others.
WorkerPool& shared_pool(BridgeLane lane = BridgeLane::local);

// Hands a call to the pool of its operation's lane; message_bytes: the size of the call's
// message as the page sent it. Throws as WorkerPool::submit.
void submit_call(BridgeLane lane, std::size_t message_bytes, std::function<void()> task);

// The rejection submit_call would give a call of at least message_bytes, judged from its head
// alone (lane_of: the lane of a registered operation, nullopt for another name), so an engine
// can refuse it before it copies out and reads the whole text; nullopt when it may be read.
std::optional<Decoded> refuse_early(std::string_view head, std::size_t message_bytes,
                                    const std::function<std::optional<BridgeLane>(const std::string&)>& lane_of);

}  // namespace desktop_client::platform::bridge
