#include "cmd/tavrin-desktop/desktop_main.h"

#include "internal/base/process.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "desktop/command_table/command_table.h"
#include "desktop/daemon_client/task_store.h"
#include "desktop/desktop_shell/app_config.h"
#include "desktop/desktop_shell/instance_guard.h"
#include "desktop/desktop_shell/terminate.h"
#include "desktop/terminal_sessions/session_store.h"
#include "desktop/toolkit/window_fit.h"
#include "web_ui/interface_assets.h"

namespace tavrin::desktop {
namespace {

namespace shell = desktop_shell;

constexpr std::size_t kContextStack = 8u * 1024 * 1024;

// The compiled-in application context: everything the window is built
// from. Made once, off the main thread.
struct Context {
  toolkit::WebviewConfig window;
};

Context create_application_context(const shell::App& app) {
  Context ctx;
  auto& w = ctx.window;
  w.title = std::string(shell::kMainWindowTitle);
  w.width = shell::kMainWindowWidth;
  w.height = shell::kMainWindowHeight;
  w.min_width = shell::kMainWindowMinWidth;
  w.min_height = shell::kMainWindowMinHeight;
  w.page = std::string(shell::kMainWindowPage);
  w.content_security_policy = shell::content_security_policy();
  w.assets = &web_ui::interface_assets();
  w.builtin_allowed = shell::is_allowed_builtin_command;
  // The page's local storage lives with the application's data; without a
  // data directory it lasts for this run only.
  if (app.dirs().data) w.website_data_dir = *app.dirs().data / "webview";
  return ctx;
}

base::Result<Context> create_context_on_own_thread(const shell::App& app) {
  struct Job {
    const shell::App* app;
    Context ctx;
    std::string failure;
  } job{&app, {}, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->ctx = create_application_context(*j->app);
        } catch (const std::exception& e) {
          j->failure =
              std::string("creating the generated application context failed: ") + e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return base::error(std::string("unable to create thread with 8MiB stack: ") +
                       std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) return base::error(job.failure);
  return std::move(job.ctx);
}

void show_and_focus(toolkit::Webview& window) {
  (void)window.show();
  (void)window.focus();
}

}  // namespace

toolkit::CommandSurface command_surface(shell::App& app) {
  toolkit::CommandSurface surface;
  surface.mode_of = [](std::string_view name) -> std::optional<toolkit::RunMode> {
    const auto* cmd = command_table::find_command(name);
    if (!cmd) return std::nullopt;
    // Task-mode work runs off the delivery thread like pool work.
    return cmd->mode == command_table::CommandMode::kThread ? toolkit::RunMode::kThread
                                                            : toolkit::RunMode::kPool;
  };
  surface.run = [&app](std::string_view name, std::string args_text,
                       std::uint64_t page_load) -> toolkit::CallResult {
    const auto* cmd = command_table::find_command(name);
    if (!cmd) return base::error(command_table::command_not_found(name));
    auto out = command_table::run_command(
        app, *cmd, command_table::command_args(std::move(args_text), page_load));
    if (!out) return std::unexpected(out.error());
    return out->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  return surface;
}

base::Result<> setup_desktop(shell::App& app, toolkit::Webview& window) {
  auto guard = shell::acquire_desktop_instance(app);
  if (!guard) return base::error(guard.error());
  app.manage(std::make_shared<shell::DesktopInstanceGuard>(std::move(*guard)));
  command_table::settle_at_start(app);
  if (window.has_main_window()) toolkit::fit_window(window);
  window.set_activation_policy_regular();
  if (window.has_main_window()) show_and_focus(window);
  return {};
}

base::Result<int> run() {
  // Opened from a session's terminal, the window would otherwise be taken
  // for that session's work, and so would all it starts.
  base::drop_job_variables();
  std::signal(SIGPIPE, SIG_IGN);
  // The App lives as long as the process: commands on other threads hold it
  // until the process ends inside the loop.
  auto* app = new shell::App(shell::default_app_dirs());
  // A logout, a newer start, a closed terminal or Ctrl-C in it ends the
  // program by a signal, past the window's exit: its children end as at a
  // window close.
  shell::end_on_terminate([app] { command_table::end_children_at_exit(*app); });
  app->manage(std::make_shared<daemon_client::TaskStore>());
  app->manage(std::make_shared<terminal_sessions::SessionStore>());
  auto ctx = create_context_on_own_thread(*app);
  if (!ctx) return base::error(ctx.error());

  auto built = toolkit::Webview::create(std::move(ctx->window), command_surface(*app));
  if (!built) {
    // Without a display it is the configured window that cannot be made.
    if (built.error().message() == toolkit::kNoDisplay)
      return base::error("Failed to setup app: " + built.error().message());
    return base::error("error while building Tavrin desktop: " + built.error().message());
  }
  toolkit::Webview* window = built->release();
  app->set_window_host(window);

  auto code = window->run(
      [&] { return setup_desktop(*app, *window); },
      [app, window](toolkit::RunEvent event) {
        if (event == toolkit::RunEvent::kReady && window->has_main_window()) {
          show_and_focus(*window);
        }
        if (event == toolkit::RunEvent::kExitRequested || event == toolkit::RunEvent::kExit) {
          command_table::end_children_at_exit(*app);
        }
      });
  if (!code) {
    return base::error("Failed to setup app: error encountered during setup hook: " +
                       code.error().message());
  }
  return code;
}

void exit_with(const base::Result<int>& code) {
  if (!code) std::fprintf(stderr, "%s\n", code.error().message().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Managed state is not torn down: worker threads may still hold it.
  std::_Exit(code ? *code : kStartFailed);
}

}  // namespace tavrin::desktop
