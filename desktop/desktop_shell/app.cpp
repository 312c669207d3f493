/*
 * Forwards channel messages, exit requests and folder picking to the window host, and fills the
 * default directories and host services from the platform layer. A message goes from Channel
 * through App to the host, and without a host it is dropped with false.
 */
#include "desktop/desktop_shell/app.h"

#include "desktop/desktop_shell/app_config.h"
#include "internal/platform/dirs.h"
#include "internal/platform/opener.h"
#include "internal/platform/proc.h"
#include "internal/platform/system.h"

namespace tavrin::desktop_shell {

bool Channel::send(const nlohmann::ordered_json& message) const {
  // A default-constructed Channel has no App.
  if (app_ == nullptr) return false;
  return app_->send_channel(ref_, message);
}

bool Channel::send_text(std::string json_text) const {
  if (app_ == nullptr) return false;
  return app_->send_channel_text(ref_, std::move(json_text));
}

namespace {

// A failed lookup keeps its error, so whoever uses the directory can report it.
base::Result<std::filesystem::path> as_dir(base::Result<std::string> dir) {
  if (!dir) return std::unexpected(dir.error());
  return std::filesystem::path(*dir);
}

}  // namespace

AppDirs default_app_dirs() {
  AppDirs dirs;
  dirs.data = as_dir(platform::app_data_dir());
  dirs.log = as_dir(platform::app_logs_dir());
  dirs.cache = as_dir(platform::app_cache_dir());
  // On failure the resource path stays empty, since this field cannot hold an error.
  if (auto exe_dir = platform::self_exe_dir()) dirs.resource = *exe_dir;
  return dirs;
}

HostServices default_host_services() {
  HostServices services;
  services.os_version = [] { return platform::os_version(); };
  services.machine_id = [] { return platform::machine_id(); };
  services.open_command = platform::system_open_command();
  return services;
}

App::App(AppDirs dirs, WindowHost* host)
    : dirs_(std::move(dirs)), services_(default_host_services()), host_(host) {}

std::string_view App::version() const { return kAppVersion; }

void App::request_exit(int code) {
  {
    // The lock ends before the host is called, so a host may call exit_code() without deadlock.
    // After requests 1 and 2, 1 is remembered but the host receives both.
    std::lock_guard lock(exit_mu_);
    if (!exit_code_) exit_code_ = code;
  }
  if (WindowHost* host = host_.load()) host->request_exit(code);
}

std::optional<int> App::exit_code() const {
  std::lock_guard lock(exit_mu_);
  return exit_code_;
}

bool App::send_channel(const ChannelRef& channel, const nlohmann::ordered_json& message) {
  // Invalid UTF-8 is replaced, because the default handler would throw; indent -1 keeps the text
  // compact.
  return send_channel_text(
      channel, message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool App::send_channel_text(const ChannelRef& channel, std::string json_text) {
  WindowHost* host = host_.load();
  if (host == nullptr) return false;
  return host->send_channel(channel, std::move(json_text));
}

std::optional<std::filesystem::path> App::pick_folder(
    const std::optional<std::filesystem::path>& initial) {
  WindowHost* host = host_.load();
  if (host == nullptr) return std::nullopt;
  return host->pick_folder(initial);
}

}  // namespace tavrin::desktop_shell
