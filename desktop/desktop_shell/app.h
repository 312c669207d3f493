#pragma once
// The application handle every desktop command receives. It carries what the
// window toolkit would otherwise provide: the application's directories and
// version, the process-wide managed stores, the exit request, the main
// window's operations, the native folder picker and the channels on which a
// command pushes messages to the page.
//
// Everything window-related goes through the abstract WindowHost, which the
// toolkit implements with the real window and the loopback bridge implements
// without one. An App without a host (tests) has no window: window_host() is
// null, the picker answers "cancelled", channel messages are dropped and an
// exit request is only remembered.
//
// Threads: every member of App may be called from any thread. The managed
// state registry is guarded by its own mutex; the host pointer is set once,
// before the first command is delivered, and not changed afterwards.
//
// Channels. A command argument of kind "channel" arrives in the JSON
// arguments as an object holding one unsigned integer under the key
// "__tavrinChannel", for example {"onEvent":{"__tavrinChannel":7}}. The page
// chooses the id; it is unique within one page load. The toolkit stamps each
// call with the page load it came from (CommandArgs::page_load), and a
// channel is the pair (page load, id): the host delivers a message only while
// that page load is still the current one and drops it afterwards, so a
// reloaded page never receives messages meant for its predecessor. Messages
// of one channel reach the page in the order they were sent.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/errors.h"

namespace tavrin::desktop_shell {

// Physical pixels are what the screen counts; logical = physical / scale.
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A monitor as the toolkit reports it: its work area (the screen minus panels
// and docks) in physical pixels and its scale factor.
struct MonitorInfo {
  PhysicalPosition work_area_origin;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// One channel to the page: the page load it belongs to and the page's id.
struct ChannelRef {
  uint64_t page_load = 0;
  uint64_t id = 0;
  bool operator==(const ChannelRef&) const = default;
};

// The key under which the page passes a channel in the arguments.
inline constexpr std::string_view kChannelKey = "__tavrinChannel";

// What the desktop needs of its window toolkit. Implementations marshal each
// call to their UI thread and wait for it, so callers may use any thread
// except, for the blocking calls, the UI thread itself. The window
// operations act on the main window ("main"); each answers nullopt / false
// when there is no main window or the toolkit refuses.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual bool has_main_window() = 0;
  virtual std::optional<MonitorInfo> current_monitor() = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual std::optional<PhysicalSize> inner_size() = 0;
  virtual std::optional<PhysicalSize> outer_size() = 0;
  virtual std::optional<PhysicalPosition> outer_position() = 0;
  virtual bool set_min_size(LogicalSize size) = 0;
  virtual bool set_max_size(PhysicalSize size) = 0;
  virtual bool set_inner_size(PhysicalSize size) = 0;
  virtual bool set_outer_position(PhysicalPosition position) = 0;
  virtual bool show() = 0;
  virtual bool focus() = 0;

  // The native folder picker, opened at `initial` when given. Blocks until
  // the user answers: the chosen folder, or nullopt when cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>& initial) = 0;

  // Queues one message (compact JSON text) for the page's callback of the
  // channel. False when the channel's page load is gone; never blocks on
  // the page.
  virtual bool send_channel(const ChannelRef& channel, std::string json_text) = 0;

  // Ends the event loop; the process exits with `code` once the exit hooks
  // have run. Returns at once.
  virtual void request_exit(int code) = 0;
};

// A host without a window (the loopback bridge, tests): every window
// operation answers that there is none and the picker answers "cancelled";
// channels and the exit request are left to the subclass.
class WindowlessHost : public WindowHost {
 public:
  bool has_main_window() override { return false; }
  std::optional<MonitorInfo> current_monitor() override { return std::nullopt; }
  std::optional<MonitorInfo> primary_monitor() override { return std::nullopt; }
  std::optional<PhysicalSize> inner_size() override { return std::nullopt; }
  std::optional<PhysicalSize> outer_size() override { return std::nullopt; }
  std::optional<PhysicalPosition> outer_position() override { return std::nullopt; }
  bool set_min_size(LogicalSize) override { return false; }
  bool set_max_size(PhysicalSize) override { return false; }
  bool set_inner_size(PhysicalSize) override { return false; }
  bool set_outer_position(PhysicalPosition) override { return false; }
  bool show() override { return false; }
  bool focus() override { return false; }
  std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>&) override {
    return std::nullopt;
  }
};

// The directories the toolkit's path resolver gives for the application
// identifier. A directory that could not be resolved holds the resolver's
// error (English, e.g. "HOME is not set"); users of the directory wrap it
// in their own Chinese sentence. None of them is created here.
struct AppDirs {
  base::Result<std::filesystem::path> data = base::error("not resolved");
  base::Result<std::filesystem::path> log = base::error("not resolved");
  base::Result<std::filesystem::path> cache = base::error("not resolved");
  // The application's resource directory (where the side programs may lie).
  std::filesystem::path resource;
};

// The directories of this user on this host (the platform layer's stand-ins
// for the application-local data, log and cache directories) and, as the
// resource directory, the directory of the running program.
AppDirs default_app_dirs();

// The host facts and tools the shell's commands use, behind one seam so a
// test can replace a single member. default_host_services() gives the
// platform layer's.
struct HostServices {
  // The operating system's product version.
  std::function<base::Result<std::string>()> os_version;
  // The machine's hardware identity (the raw text both the desktop and the
  // agent program derive the device id from).
  std::function<base::Result<std::string>()> machine_id;
  // The system opener: this argv, then the URL or folder as last argument.
  std::vector<std::string> open_command;
};
HostServices default_host_services();

class App;

// A handle on one channel. Copyable; sending after the page went away is a
// silent no-op that answers false.
class Channel {
 public:
  Channel() = default;
  Channel(App* app, ChannelRef ref) : app_(app), ref_(ref) {}

  bool send(const nlohmann::ordered_json& message) const;
  // `json_text` is one compact JSON value, sent as it is (a sender of many
  // large messages spares the serializer).
  bool send_text(std::string json_text) const;
  const ChannelRef& ref() const { return ref_; }

 private:
  App* app_ = nullptr;
  ChannelRef ref_;
};

class App {
 public:
  explicit App(AppDirs dirs, WindowHost* host = nullptr);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppDirs& dirs() const { return dirs_; }
  // The application version of the compiled-in configuration ("0.2.152").
  std::string_view version() const;

  // REQUIRES: changed only before the first command is delivered.
  HostServices& services() { return services_; }
  const HostServices& services() const { return services_; }

  // REQUIRES: called before the first command is delivered.
  void set_window_host(WindowHost* host) { host_ = host; }
  // Null when the application runs without a window.
  WindowHost* window_host() const { return host_.load(); }

  // Asks the toolkit to end the program with `code`. The first code asked
  // for is remembered (exit_code()); without a host nothing else happens.
  void request_exit(int code);
  std::optional<int> exit_code() const;

  bool send_channel(const ChannelRef& channel, const nlohmann::ordered_json& message);
  bool send_channel_text(const ChannelRef& channel, std::string json_text);
  // Folder picker; nullopt when cancelled or when there is no window.
  std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>& initial);

  // Managed state: one shared instance per type for the whole process
  // (TaskStore, SessionStore, DesktopInstanceGuard, ...). manage() keeps the
  // first instance registered for a type and answers whether `value` was
  // taken; state<T>() is null when nothing of that type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mu_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  AppDirs dirs_;
  HostServices services_;
  // Read by stream threads while a test or the shell swaps it: each use
  // loads it once.
  std::atomic<WindowHost*> host_{nullptr};

  mutable std::mutex exit_mu_;
  std::optional<int> exit_code_;  // guarded by exit_mu_

  mutable std::mutex state_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by state_mu_
};

}  // namespace tavrin::desktop_shell
