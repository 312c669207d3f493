#pragma once
// The Agents' stores, watched for the folders the running sessions work
// in. The kernel tells which conversation files of those folders are made
// or written (platform::DirWatch); only what was added to a file since it
// was last read is read, and each file's first record once. A folder of the
// store that does not exist yet is waited for the same way, from the
// nearest folder above it. Nothing is listed or read again on a timer:
// while the stores do not change, the watch does no work.
//
// Thread rule: one thread of its own (started at the first watch) reads
// the kernel's events and calls the listener; watch, unwatch and flush may
// be called from any thread. The listener is never called with the watch's
// lock held, and may be called from flush's caller too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/sessionadapter/adapter.h"

namespace tavrin::agentsession {

// One conversation file of a watched folder that was made or written.
struct StoreChange {
  std::string agentId;
  std::string path;
  // What the file stands for; nullopt while its first record is unwritten.
  std::optional<sessionadapter::ConversationFile> conversation;
  // The watched working directories its conversation belongs to.
  std::vector<std::string> folders;
  // The messages the user typed among what was added to it, oldest first.
  std::vector<sessionadapter::StoredMessage> messages;
};

class StoreWatch {
 public:
  using Listener = std::function<void(std::vector<StoreChange>)>;

  explicit StoreWatch(Listener listener);
  // Ends the thread (waits for it, unless called on it).
  ~StoreWatch();
  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

  // Watches the conversations of `folder` where `feed` (a static adapter)
  // says they lie, for the Agent `agent_id`. Counted: each watch of a
  // folder is ended by one unwatch. The first watch of a folder also reads
  // the files its store folders got in the last minutes (a daemon that
  // started again may have missed them).
  void watch(const std::string& agent_id, const sessionadapter::ConversationFeed& feed,
             const std::string& folder);
  void unwatch(const std::string& agent_id, const std::string& folder);

  // Handles what the kernel has told so far: the listener has had it when
  // this returns.
  void flush();

  // Folders watched through the kernel now (for tests and benchmarks).
  std::size_t watched_folders() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::agentsession
