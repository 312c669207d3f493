/*
 * Hands web pages, folders and other targets to the configured opener command. Pages and folders
 * are first brought into a checked, normalised form, and only that form is passed on. The command
 * line is the configured one with the target as last argument, and it is then either left to be
 * reaped in the background or waited for.
 */
#include "desktop/desktop_shell/opener.h"

#include <filesystem>

#include "desktop/desktop_base/child_process.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace tavrin::desktop_shell {
namespace {

constexpr std::string_view kBadUrl = "外部链接格式无效";
constexpr std::string_view kNotWebPage = "只能打开有效的 HTTP 或 HTTPS 网页链接";

}  // namespace

base::Result<std::string> normalize_external_url(std::string_view url) {
  const std::string_view text = base::trim_space(url);
  const std::string scheme = base::url_scheme(text);
  if (scheme.empty()) return base::error(std::string(kBadUrl));
  if (scheme != "http" && scheme != "https") return base::error(std::string(kNotWebPage));
  auto parsed = base::parse_web_url(text);
  if (!parsed) return base::error(std::string(kBadUrl));
  if (!parsed->username.empty() || !parsed->password.empty())
    return base::error(std::string(kNotWebPage));
  return parsed->href();
}

base::Result<void> open_external_url(const App& app, std::string_view url) {
  auto normalized = normalize_external_url(url);
  if (!normalized) return std::unexpected(normalized.error());
  return open_with_system_opener(app, *normalized, "无法打开页面");
}

base::Result<void> open_directory(const App& app, const std::string& path) {
  std::error_code ec;
  // canonical() needs an existing path, so a missing folder shows up in ec. Its result is absolute
  // with links resolved, so the opener cannot mistake it for an option starting with "-".
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec) || ec) {
    return base::error("工作目录不存在或无法访问");
  }
  return open_with_system_opener(app, canonical.string(), "无法打开工作目录");
}

namespace {

base::Result<base::SpawnOptions> opener_command(const App& app, const std::string& target) {
  base::SpawnOptions options;
  options.argv = app.services().open_command;
  // With no configured program the target itself would become argv[0] and be run.
  if (options.argv.empty()) return base::error("no program to run");
  options.argv.push_back(target);
  return options;
}

base::Result<base::Child> start_opener(const App& app, const std::string& target) {
  auto command = opener_command(app, target);
  if (!command) return std::unexpected(command.error());
  return base::spawn(*command);
}

}  // namespace

base::Result<void> open_with_system_opener(const App& app, const std::string& target,
                                           std::string_view context) {
  auto command = opener_command(app, target);
  if (!command) return base::error(std::string(context) + "：" + command.error().message());
  return desktop_base::spawn_and_reap(*command, context);
}

base::Result<base::ExitStatus> run_system_opener(const App& app, const std::string& target) {
  auto child = start_opener(app, target);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace tavrin::desktop_shell
