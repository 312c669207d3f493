#include "internal/agentsession/store_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/time.h"
#include "internal/platform/dir_watch.h"

namespace tavrin::agentsession {

namespace sa = sessionadapter;

namespace {

// What is read of a file that grew before it was ever read: its messages
// before that are too old to be anybody's latest.
constexpr std::int64_t kTail = std::int64_t(1) << 20;
// The bytes before the read position kept to see a file written over in
// place: the same inode and no shorter, but other bytes where it was read.
constexpr std::size_t kBeforeBytes = 64;
// A longer line is passed over: no typed message is that long.
constexpr std::size_t kMaxLine = std::size_t(4) << 20;
constexpr std::size_t kReadPiece = std::size_t(1) << 20;
// Files whose reading state is kept; the least recently changed go first.
constexpr std::size_t kMaxFiles = 4096;
// How far back the first watch of a folder reads what was written.
constexpr std::int64_t kCatchUpMs = 3 * 60 * 1000;
// Messages older than this when read are nobody's latest.
constexpr std::int64_t kOldMs = 10 * 60 * 1000;
// One message an Agent records twice (Codex: as an event and as an item).
constexpr std::int64_t kSameMessageMs = 2000;

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t mtime_ms(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The entries of a folder: name, and whether it is a folder (links followed).
std::vector<std::pair<std::string, bool>> entries(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) folder = is_dir(dir + "/" + name);
    out.emplace_back(name, folder);
  }
  ::closedir(d);
  return out;
}

}  // namespace

struct StoreWatch::Impl : std::enable_shared_from_this<StoreWatch::Impl> {
  using Key = std::pair<std::string, std::string>;  // agent, folder

  struct Interest {
    const sa::ConversationFeed* feed = nullptr;
    int count = 0;
    std::vector<sa::ConversationFeed::Place> places;
  };
  // A place of an interest that a watched folder serves: `level` folders
  // below the place's root (below 0: that many above it, while the root
  // does not exist).
  struct Use {
    Key key;
    std::size_t place = 0;
    int level = 0;
    bool operator==(const Use&) const = default;
  };
  struct Node {
    std::string path;
    std::vector<Use> uses;
  };
  struct File {
    int watch = -1;
    std::string agent;
    bool known = false;  // read before: offset and inode hold
    bool fresh = false;  // made while watched: read from its start
    ino_t inode = 0;
    std::int64_t offset = 0;
    std::string partial;  // an unfinished last line
    std::string before;   // the bytes just before `offset`, as last read
    timespec changed{};   // the file's change time when it was last read
    bool skipping = false;  // up to the next line feed
    std::optional<sa::ConversationFile> conversation;
    std::vector<std::string> folders;
    std::uint64_t folders_of = 0;  // the generation they were found in
    std::int64_t last_at = 0;
    std::string last_text;
    std::uint64_t touched = 0;
  };

  Listener listener;
  mutable std::mutex mu;
  bool started = false;
  bool stopping = false;
  std::optional<platform::DirWatch> watch;
  base::UniqueFd wake;
  std::thread thread;
  std::map<Key, Interest> interests;
  std::uint64_t generation = 0;
  std::map<int, Node> nodes;
  std::map<std::string, int> by_path;
  std::unordered_map<std::string, File> files;
  std::set<std::string> dirty;
  std::uint64_t tick = 0;
  bool said_full = false;

  const sa::ConversationFeed::Place& place_of(const Use& u) const {
    return interests.at(u.key).places[u.place];
  }

  void start_locked() {
    if (started) return;
    started = true;
    auto w = platform::DirWatch::open();
    if (!w) {
      base::default_logger().warn("Agent stores cannot be watched; sessions are not followed",
                                  {{"error", w.error().message()}});
      return;
    }
    watch.emplace(std::move(*w));
    wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    try {
      thread = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error& e) {
      base::default_logger().warn("Agent store watch did not start", {{"error", e.what()}});
      watch.reset();
    }
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{watch->fd(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake.get(), &n, sizeof n);
      }
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      handle();
    }
  }

  void handle() {
    std::vector<StoreChange> changes;
    {
      std::lock_guard lock(mu);
      if (!watch) return;
      auto events = watch->read();
      if (events) apply(*events);
      changes = read_dirty();
    }
    if (!changes.empty()) listener(std::move(changes));
  }

  // ---- folders ----

  // Watches `path` for the use `u`, then what lies below it that the use
  // needs. `fresh`: the folder came after the watch began, so what it
  // holds is new.
  void descend(const std::string& path, Use u, bool fresh) {
    const int wd = watch_node(path, u);
    if (wd < 0) return;
    const auto& place = place_of(u);
    if (u.level < 0) {
      // The next folder on the way down to the root.
      const std::string root = base::clean_path(place.Root);
      std::string next = root;
      for (int up = u.level + 1; up < 0; ++up) next = base::parent_dir(next);
      if (is_dir(next)) descend(next, {u.key, u.place, u.level + 1}, true);
      return;
    }
    if (u.level < place.Depth) {
      for (const auto& [name, folder] : entries(path)) {
        if (!folder || !wanted_below(place, u.level, name)) continue;
        descend(path + "/" + name, {u.key, u.place, u.level + 1}, fresh);
      }
      return;
    }
    // The folder of conversation files: what came since a missed start
    // (all of it for a folder made while watched) is read.
    const auto* feed = interests.at(u.key).feed;
    const std::int64_t since = base::unix_millis_now() - kCatchUpMs;
    struct stat st {};
    if (!fresh && (::stat(path.c_str(), &st) != 0 || mtime_ms(st) < since)) return;
    for (const auto& [name, folder] : entries(path)) {
      if (folder || !feed->FeedFileName(name)) continue;
      const std::string file = path + "/" + name;
      if (!fresh && (::stat(file.c_str(), &st) != 0 || mtime_ms(st) < since)) continue;
      mark(file, wd, u.key.first, fresh);
    }
  }

  static bool wanted_below(const sa::ConversationFeed::Place& place, int level,
                           const std::string& name) {
    return level != 0 || place.Names.empty() ||
           std::find(place.Names.begin(), place.Names.end(), name) != place.Names.end();
  }

  int watch_node(const std::string& path, const Use& u) {
    if (auto it = by_path.find(path); it != by_path.end()) {
      auto& uses = nodes[it->second].uses;
      if (std::find(uses.begin(), uses.end(), u) == uses.end()) uses.push_back(u);
      return it->second;
    }
    auto wd = watch->add(path);
    if (!wd) {
      if (!said_full && wd.error().message().find("No space left") != std::string::npos) {
        said_full = true;
        base::default_logger().warn(
            "the system's table of watched folders is full; some Agent store folders are not "
            "watched",
            {{"path", path}});
      }
      return -1;
    }
    Node& n = nodes[*wd];
    if (n.path.empty()) n.path = path;
    if (std::find(n.uses.begin(), n.uses.end(), u) == n.uses.end()) n.uses.push_back(u);
    by_path[path] = *wd;
    return *wd;
  }

  // Starts every place of an interest from the folder nearest its root.
  void add_place(const Key& key, std::size_t place) {
    std::string p = base::clean_path(interests.at(key).places[place].Root);
    int level = 0;
    while (!is_dir(p)) {
      const std::string up = base::parent_dir(p);
      if (up == p) return;
      p = up;
      --level;
    }
    descend(p, {key, place, level}, false);
  }

  void drop_node(int wd) {
    auto it = nodes.find(wd);
    if (it == nodes.end()) return;
    const Node gone = std::move(it->second);
    nodes.erase(it);
    std::erase_if(by_path, [&](const auto& kv) { return kv.second == wd; });
    std::erase_if(files, [&](const auto& kv) {
      if (kv.second.watch != wd) return false;
      dirty.erase(kv.first);
      return true;
    });
    // The root or a folder above it went: wait for it from above again.
    for (const Use& u : gone.uses)
      if (u.level <= 0 && interests.contains(u.key)) add_place(u.key, u.place);
  }

  void apply(const std::vector<platform::DirWatch::Event>& events) {
    bool overflow = false;
    for (const auto& e : events) {
      if (e.overflow) {
        overflow = true;
        continue;
      }
      auto it = nodes.find(e.watch);
      if (it == nodes.end()) continue;
      if (e.ended) {
        drop_node(e.watch);
        continue;
      }
      const std::string path = it->second.path + "/" + e.name;
      const std::vector<Use> uses = it->second.uses;
      if (e.dir) {
        if (!e.created) continue;
        for (const Use& u : uses) {
          const auto& place = place_of(u);
          if (u.level < 0) {
            std::string next = base::clean_path(place.Root);
            for (int up = u.level + 1; up < 0; ++up) next = base::parent_dir(next);
            if (next == path) descend(path, {u.key, u.place, u.level + 1}, true);
          } else if (u.level < place.Depth && wanted_below(place, u.level, e.name)) {
            descend(path, {u.key, u.place, u.level + 1}, true);
          }
        }
        continue;
      }
      if (e.removed) {
        files.erase(path);
        dirty.erase(path);
        continue;
      }
      for (const Use& u : uses) {
        if (u.level != place_of(u).Depth || !interests.at(u.key).feed->FeedFileName(e.name))
          continue;
        mark(path, e.watch, u.key.first, e.created);
        break;
      }
    }
    if (overflow) {
      // Whatever was dropped: every file known is read on from where it
      // was, and every place listed again for folders that came meanwhile.
      for (auto& [path, f] : files) dirty.insert(path);
      for (const auto& [key, interest] : interests)
        for (std::size_t p = 0; p < interest.places.size(); ++p) add_place(key, p);
    }
  }

  void mark(const std::string& path, int wd, const std::string& agent, bool made) {
    File& f = files[path];
    f.watch = wd;
    f.agent = agent;
    f.touched = ++tick;
    if (made) {
      f.known = false;
      f.fresh = true;
    }
    dirty.insert(path);
    if (files.size() > kMaxFiles) forget_oldest();
  }

  void forget_oldest() {
    auto oldest = files.end();
    for (auto it = files.begin(); it != files.end(); ++it)
      if (!dirty.contains(it->first) && (oldest == files.end() || it->second.touched < oldest->second.touched))
        oldest = it;
    if (oldest != files.end()) files.erase(oldest);
  }

  // ---- files ----

  const sa::ConversationFeed* feed_of(const File& f) const {
    auto n = nodes.find(f.watch);
    if (n == nodes.end()) return nullptr;
    for (const Use& u : n->second.uses)
      if (u.key.first == f.agent && u.level == place_of(u).Depth) return interests.at(u.key).feed;
    return nullptr;
  }

  std::vector<std::string> folders_of(const std::string& path, const File& f) const {
    std::vector<std::string> out;
    auto n = nodes.find(f.watch);
    if (n == nodes.end() || !f.conversation) return out;
    for (const Use& u : n->second.uses) {
      if (u.key.first != f.agent || u.level != place_of(u).Depth) continue;
      const auto& interest = interests.at(u.key);
      if (std::find(out.begin(), out.end(), u.key.second) == out.end() &&
          interest.feed->FeedInFolder(*f.conversation, path, u.key.second))
        out.push_back(u.key.second);
    }
    return out;
  }

  std::vector<StoreChange> read_dirty() {
    std::vector<StoreChange> out;
    const std::set<std::string> todo = std::move(dirty);
    dirty.clear();
    for (const auto& path : todo) {
      auto it = files.find(path);
      if (it == files.end()) continue;
      File& f = it->second;
      const auto* feed = feed_of(f);
      if (feed == nullptr) continue;
      StoreChange c;
      c.agentId = f.agent;
      c.path = path;
      read_new(path, f, *feed, c.messages);
      if (!f.conversation) f.conversation = feed->FeedIdentify(path);
      if (!f.conversation) continue;
      if (f.folders_of != generation) {
        f.folders = folders_of(path, f);
        f.folders_of = generation;
      }
      c.conversation = f.conversation;
      c.folders = f.folders;
      out.push_back(std::move(c));
    }
    return out;
  }

  // What was added to the file since it was last read, as messages.
  void read_new(const std::string& path, File& f, const sa::ConversationFeed& feed,
                std::vector<sa::StoredMessage>& out) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Written again at the length read (no byte added, yet a later write)
    // or with other bytes where the last read ended: read again.
    const bool rewritten = (st.st_size == f.offset && !same_time(st.st_mtim, f.changed)) ||
                           !still_reads(fd.get(), f);
    if (!f.known || st.st_ino != f.inode || st.st_size < f.offset || rewritten) {
      // New to us, or replaced, cut short or written over: from its start
      // when it was made while watched, else its last part; messages seen
      // already are known by their time. A file another holds now may
      // stand for another conversation.
      if (f.known) {
        f.conversation.reset();
        f.folders.clear();
        f.folders_of = 0;
      }
      f.inode = st.st_ino;
      f.offset = f.fresh ? 0 : std::max<std::int64_t>(0, st.st_size - kTail);
      f.skipping = f.offset > 0;
      f.partial.clear();
      f.known = true;
      f.fresh = false;
    }
    const std::int64_t old = base::unix_millis_now() - kOldMs;
    std::string buf(kReadPiece, '\0');
    // To the file's end, past the length taken above: a write that lands
    // meanwhile may have no event of its own (the kernel folds it into the
    // one being served).
    for (;;) {
      const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), f.offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      f.offset += n;
      std::string_view piece(buf.data(), static_cast<std::size_t>(n));
      while (!piece.empty()) {
        const auto nl = piece.find('\n');
        if (nl == std::string_view::npos) {
          if (!f.skipping) f.partial.append(piece);
          if (f.partial.size() > kMaxLine) {
            f.partial.clear();
            f.skipping = true;
          }
          break;
        }
        if (f.skipping) {
          f.skipping = false;
        } else {
          f.partial.append(piece.substr(0, nl));
          take(f, feed.FeedMessage(f.partial), old, out);
        }
        f.partial.clear();
        piece.remove_prefix(nl + 1);
      }
    }
    // The time that goes with the length read, taken after the read: a
    // write during it is then no later rewrite. None when the file has
    // grown since; its growth is read at the next event.
    struct stat after {};
    f.changed = ::fstat(fd.get(), &after) == 0 && after.st_size == f.offset ? after.st_mtim
                                                                          : timespec{};
    const std::int64_t keep = std::min<std::int64_t>(f.offset, kBeforeBytes);
    f.before.assign(static_cast<std::size_t>(keep), '\0');
    if (keep > 0 && ::pread(fd.get(), f.before.data(), f.before.size(), f.offset - keep) != keep)
      f.before.clear();
  }

  static bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }

  // Whether the bytes before the read position are still those read there.
  static bool still_reads(int fd, const File& f) {
    if (f.before.empty()) return true;
    std::string now(f.before.size(), '\0');
    const auto at = f.offset - static_cast<std::int64_t>(now.size());
    return ::pread(fd, now.data(), now.size(), at) == static_cast<ssize_t>(now.size()) &&
           now == f.before;
  }

  static void take(File& f, std::optional<sa::StoredMessage> m, std::int64_t old,
                   std::vector<sa::StoredMessage>& out) {
    if (!m) return;
    const std::int64_t at = base::unix_millis(m->At);
    if (at < old || at < f.last_at) return;
    if (at - f.last_at < kSameMessageMs && m->Text == f.last_text) return;
    f.last_at = at;
    f.last_text = m->Text;
    out.push_back(std::move(*m));
  }

  // ---- interests ----

  std::vector<StoreChange> add(const std::string& agent, const sa::ConversationFeed& feed,
                               const std::string& folder) {
    start_locked();
    if (!watch) return {};
    Interest& in = interests[{agent, folder}];
    if (in.count++ > 0) return {};
    in.feed = &feed;
    in.places = feed.FeedPlaces(folder);
    ++generation;
    for (std::size_t p = 0; p < in.places.size(); ++p) add_place({agent, folder}, p);
    return read_dirty();
  }

  void remove(const std::string& agent, const std::string& folder) {
    auto it = interests.find({agent, folder});
    if (it == interests.end() || --it->second.count > 0) return;
    const Key key = it->first;
    ++generation;
    for (auto n = nodes.begin(); n != nodes.end();) {
      std::erase_if(n->second.uses, [&](const Use& u) { return u.key == key; });
      if (!n->second.uses.empty()) {
        ++n;
        continue;
      }
      const int wd = n->first;
      watch->remove(wd);
      std::erase_if(by_path, [&](const auto& kv) { return kv.second == wd; });
      std::erase_if(files, [&](const auto& kv) {
        if (kv.second.watch != wd) return false;
        dirty.erase(kv.first);
        return true;
      });
      n = nodes.erase(n);
    }
    interests.erase(it);
  }
};

StoreWatch::StoreWatch(Listener listener) : impl_(std::make_shared<Impl>()) {
  impl_->listener = std::move(listener);
}

StoreWatch::~StoreWatch() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  if (impl_->wake) {
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake.get(), &one, sizeof one);
  }
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      impl_->thread.detach();
    } else {
      impl_->thread.join();
    }
  }
}

void StoreWatch::watch(const std::string& agent_id, const sa::ConversationFeed& feed,
                       const std::string& folder) {
  std::vector<StoreChange> changes;
  {
    std::lock_guard lock(impl_->mu);
    changes = impl_->add(agent_id, feed, folder);
  }
  if (!changes.empty()) impl_->listener(std::move(changes));
}

void StoreWatch::unwatch(const std::string& agent_id, const std::string& folder) {
  std::lock_guard lock(impl_->mu);
  if (impl_->watch) impl_->remove(agent_id, folder);
}

void StoreWatch::flush() { impl_->handle(); }

std::size_t StoreWatch::watched_folders() const {
  std::lock_guard lock(impl_->mu);
  return impl_->nodes.size();
}

}  // namespace tavrin::agentsession
