/*
 * Answers HTTP requests from a page and carries messages the other way, from running commands to
 * that page. start() creates the bridge, routes requests to handle() and registers the bridge as
 * the app's window host; handle() checks the peer and, where needed, the token, then picks a
 * handler. Commands queue messages through send_channel(), and polls in handle_channel() collect
 * and acknowledge them. The queues, byte counts, call log and exit code share mu_, while cv_ wakes
 * senders, polls and wait_for_exit(). Setting the exit code releases all three kinds of waiter.
 */
#include "testing/bridge_loopback/bridge_server.h"

#include <charconv>
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/command_table/command_table.h"
#include "internal/base/crypto.h"
#include "internal/base/random.h"
#include "testing/http_server.h"

namespace tavrin::bridge_loopback {
namespace {

using testing::RecordedRequest;
using testing::Reply;

// Counts messages of a whole page load, across its channels; kChannelHold separately limits the
// bytes of one channel.
constexpr std::size_t kMessagesPerLoad = 20000;
constexpr auto kPollWait = std::chrono::seconds(20);

std::string dump(const nlohmann::ordered_json& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler dump() would
  // throw on such text, for example in an error message that quotes a file name.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply answer(int status, const nlohmann::ordered_json& body) {
  Reply r = Reply::json(status, dump(body));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Reply refused(std::string_view why) {
  return answer(403, {{"ok", false}, {"error", std::string(why)}});
}

std::optional<std::uint64_t> parse_u64(std::string_view v) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be digits: "7" gives 7, while "7x" stops before the end and
  // 18446744073709551616 is out of range, so both give nullopt.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// Takes the first part whose name is exactly `key`, without percent-decoding. For "load=7&after=0"
// and "after", the part "load=7" fails the comparison, then "after=0" matches and gives 0. A first
// match with a bad number gives nullopt, even if a later part repeats the key.
std::optional<std::uint64_t> query_number(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The size test comes first because it keeps part[key.size()] in range. The '=' test stops
    // "load" from matching "loader=1".
    if (part.size() > key.size() && part.substr(0, key.size()) == key && part[key.size()] == '=') {
      return parse_u64(part.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

LoopbackBridge::LoopbackBridge(desktop_shell::App& app, const asset_table::AssetTable& assets,
                               std::string csp, std::string token)
    : app_(app), assets_(assets), csp_(std::move(csp)), token_(std::move(token)) {}

LoopbackBridge::~LoopbackBridge() {
  {
    std::lock_guard lock(mu_);
    // An exit code lets blocked senders and polls return before the server is stopped;
    // send_channel() waits without a timeout, so it needs this wake-up. A code that was already
    // requested is kept.
    if (!exit_code_) exit_code_ = 0;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  app_.set_window_host(nullptr);
}

base::Result<std::unique_ptr<LoopbackBridge>> LoopbackBridge::start(
    desktop_shell::App& app, const asset_table::AssetTable& assets, std::string csp) {
  auto token = base::random_hex(32);
  if (!token) return base::error(base::wrap(token.error(), "make bridge token"));
  std::unique_ptr<LoopbackBridge> bridge(
      new LoopbackBridge(app, assets, std::move(csp), std::move(*token)));
  auto server = testing::HttpServer::start();
  if (!server) return base::error(base::wrap(server.error(), "start loopback bridge"));
  bridge->server_ = std::move(*server);
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself does not move. The route is added after server_ is set because handle() reads the port
  // from it.
  LoopbackBridge* self = bridge.get();
  bridge->server_->route("", "/*",
                         [self](const RecordedRequest& req) { return self->handle(req); });
  app.set_window_host(self);
  return bridge;
}

std::uint16_t LoopbackBridge::port() const { return server_->port(); }

std::string LoopbackBridge::page_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/#token=" + token_;
}

int LoopbackBridge::wait_for_exit() {
  std::unique_lock lock(mu_);
  // The predicate also covers a request made before this call, which then returns at once.
  cv_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void LoopbackBridge::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code wins; later requests leave it unchanged.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

void LoopbackBridge::forget_front(std::uint64_t load, std::deque<Message>& queue) {
  auto held = held_.find({load, queue.front().channel});
  // Must run before pop_front(), which destroys the message whose size is subtracted here.
  if (held != held_.end()) held->second -= queue.front().json->size();
  queue.pop_front();
}

// Blocks while the channel is too full, and returns false once the page has closed the channel or
// an exit was requested. `json_text` must be valid JSON, because handle_channel() pastes it into
// its answer unparsed.
bool LoopbackBridge::send_channel(const desktop_shell::ChannelRef& channel, std::string json_text) {
  const std::pair key{channel.page_load, channel.id};
  const std::size_t size = json_text.size();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      if (exit_code_ || closed_.contains(key)) return true;
      auto held = held_.find(key);
      // An empty channel takes a message of any size; otherwise one larger than kChannelHold would
      // wait forever. With 3 MiB held, a 1 MiB message fits the 4 MiB limit exactly and a larger
      // one waits.
      return held == held_.end() || held->second == 0 || held->second + size <= kChannelHold;
    });
    // A channel the page closed has nobody to listen: its sender stops, as
    // with the window's own bridge.
    if (exit_code_ || closed_.contains(key)) return false;
    auto& queue = messages_[channel.page_load];
    queue.push_back(
        {next_seq_++, channel.id, std::make_shared<const std::string>(std::move(json_text))});
    held_[key] += size;
    // Message 20001 of a page load pushes out its oldest one, which may belong to another channel;
    // forget_front() lowers that channel's byte count.
    if (queue.size() > kMessagesPerLoad) forget_front(channel.page_load, queue);
  }
  cv_.notify_all();
  return true;
}

Reply LoopbackBridge::close_channel(std::uint64_t load, std::uint64_t channel) {
  {
    std::lock_guard lock(mu_);
    // The mark goes in under the same lock as the clean-up, so a sender woken by the notify below
    // sees the channel closed and returns false.
    closed_.insert({load, channel});
    held_.erase({load, channel});
    if (auto it = messages_.find(load); it != messages_.end()) {
      std::erase_if(it->second, [&](const Message& m) { return m.channel == channel; });
    }
  }
  cv_.notify_all();
  return answer(200, {{"ok", true}});
}

bool LoopbackBridge::peer_allowed(const RecordedRequest& req) const {
  std::string port = std::to_string(server_->port());
  auto host = req.header("Host");
  if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) return false;
  auto origin = req.header("Origin");
  return !origin || *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
}

Reply LoopbackBridge::handle(const RecordedRequest& req) {
  if (!peer_allowed(req)) return refused("forbidden peer");
  if (req.path.starts_with("/ipc/") || req.path == "/channel" || req.path == "/calls") {
    auto token = req.header("X-Tavrin-Token");
    if (!token || !base::constant_time_equal(*token, token_)) return refused("forbidden");
    if (req.path == "/calls") return handle_calls();
    return req.path == "/channel" ? handle_channel(req) : handle_ipc(req);
  }
  return handle_asset(req);
}

Reply LoopbackBridge::handle_ipc(const RecordedRequest& req) {
  if (req.method != "POST") return answer(405, {{"ok", false}, {"error", "method not allowed"}});
  // Drops the five characters of "/ipc/", which handle() has already matched.
  std::string name = req.path.substr(5);
  const auto* cmd = command_table::find_command(name);
  // Command failures are sent with status 200 and "ok" false. An unknown name returns here, before
  // the call log is written.
  if (!cmd) return answer(200, {{"ok", false}, {"error", command_table::command_not_found(name)}});

  auto load = req.header("X-Tavrin-Load");
  // A missing or malformed load header counts as page load 0.
  const desktop_shell::CommandArgs args =
      command_table::command_args(req.body, load ? parse_u64(*load).value_or(0) : 0);
  {
    nlohmann::ordered_json call = {{"command", name}};
    if (args.value.is_object()) {
      if (auto a = args.value.find("action"); a != args.value.end() && a->is_string()) {
        call["action"] = *a;
      }
      if (auto c = args.value.find("commit"); c != args.value.end() && c->is_boolean()) {
        call["commit"] = *c;
      }
    }
    // Logged before the command runs, so failing and unfinished commands appear too. The block
    // ends first because send_channel() and request_exit() lock mu_ themselves, and a command
    // calling them with it held would deadlock.
    std::lock_guard lock(mu_);
    calls_.push_back(dump(call));
  }
  command_table::CommandResult out;
  if (cmd->mode == command_table::CommandMode::kThread) {
    // Separate from mu_, so polls can still drain a channel while a thread-mode command waits in
    // send_channel().
    std::lock_guard lock(delivery_mu_);
    out = command_table::run_command(app_, *cmd, args);
  } else {
    out = command_table::run_command(app_, *cmd, args);
  }
  if (!out) return answer(200, {{"ok", false}, {"error", out.error().message()}});
  nlohmann::ordered_json body = {{"ok", true}, {"value", std::move(*out)}};
  return answer(200, body);
}

Reply LoopbackBridge::handle_channel(const RecordedRequest& req) {
  auto load = query_number(req.query, "load");
  // Sequence numbers start at 1, so the default 0 acknowledges nothing.
  std::uint64_t after = query_number(req.query, "after").value_or(0);
  if (!load) return answer(400, {{"ok", false}, {"error", "missing load"}});
  if (req.method == "POST") {
    auto channel = query_number(req.query, "close");
    if (!channel) return answer(400, {{"ok", false}, {"error", "missing close"}});
    return close_channel(*load, *channel);
  }
  std::vector<Message> picked;
  {
    std::unique_lock lock(mu_);
    if (auto it = messages_.find(*load); it != messages_.end()) {
      auto& queue = it->second;
      bool forgot = false;
      while (!queue.empty() && queue.front().seq <= after) {
        forget_front(*load, queue);
        forgot = true;
      }
      // Forgetting messages frees room in their channels, so senders waiting on the byte limit
      // must check again.
      if (forgot) cv_.notify_all();
    }
    auto ready = [&] {
      if (exit_code_) return true;
      auto it = messages_.find(*load);
      return it != messages_.end() && !it->second.empty() && it->second.back().seq > after;
    };
    cv_.wait_for(lock, kPollWait, ready);
    // Looked up again because the wait released mu_, and the queue may have been created or
    // changed meanwhile.
    if (auto it = messages_.find(*load); it != messages_.end()) {
      std::size_t bytes = 0;
      for (const auto& m : it->second) {
        if (m.seq <= after) continue;
        // The first message is taken whatever its size, so an oversized one cannot stall the page.
        // With messages of 1.2 MiB, the second would make 2.4 MiB, over the 2 MiB bound, and is
        // left for the next poll.
        if (!picked.empty() && bytes + m.json->size() > kAnswerBytes) break;
        bytes += m.json->size();
        picked.push_back(m);
      }
    }
  }
  std::string list;
  for (const auto& m : picked) {
    if (!list.empty()) list += ',';
    list += "{\"seq\":" + std::to_string(m.seq) + ",\"channel\":" + std::to_string(m.channel) +
            ",\"message\":" + *m.json + "}";
  }
  Reply r = Reply::json(200, "{\"messages\":[" + list + "]}");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Reply LoopbackBridge::handle_calls() {
  std::string list;
  {
    std::lock_guard lock(mu_);
    // Each record is already JSON text from handle_ipc(), so joining them with commas makes a
    // valid array.
    for (const auto& c : calls_) {
      if (!list.empty()) list += ',';
      list += c;
    }
  }
  Reply r = Reply::json(200, "[" + list + "]");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Needs no token, but handle() has already checked Host and Origin.
Reply LoopbackBridge::handle_asset(const RecordedRequest& req) {
  if (req.method != "GET" && req.method != "HEAD")
    return answer(405, {{"ok", false}, {"error", "method not allowed"}});
  const asset_table::AssetEntry* entry = asset_table::resolve_asset(assets_, req.path);
  if (!entry) return Reply::text(404, "not found");
  auto body = asset_table::decompress_asset(*entry);
  if (!body) return Reply::text(500, body.error().message());
  Reply r = Reply::text(200, std::move(*body), entry->mime_type);
  r.headers.emplace_back("Content-Security-Policy", csp_);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace tavrin::bridge_loopback
