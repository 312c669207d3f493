/*
 * Applies a list of operations to configuration files under the user's home, one after another.
 * For each operation the path template is expanded, moved onto the real home directory, matched
 * against the allowed roots and walked for symbolic links; only then does the operation word
 * choose the write, write-if-missing or delete handler. The handlers do no path checks of their
 * own, so resolution has to come first. Both write handlers check the content, create the parent,
 * fill a temporary file and read it back before moving it into place. Operations share nothing but
 * the file system, so a later one sees what an earlier one did.
 */
#include "desktop/agent_environment/runtime_config_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "internal/agentconfig/toml_text.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tavrin::agent_environment {
namespace {

// Bounds values that refer to themselves without growing: with A set to "${A}" every pass replaces
// one match, and after 32 passes the "${" still left makes the expansion fail.
constexpr int kMaxPasses = 32;
// Stops growth that the pass limit alone would allow: a value holding its own name twice doubles
// the text at each pass, up to 2^32 copies after 32 passes.
constexpr std::size_t kMaxExpandedBytes = 1u << 20;
// Limit, 64 MiB, for each read of a configuration file: the current content, the backup's source
// and the read-back.
constexpr std::size_t kMaxFileBytes = 64u << 20;
// Kept permission bits: setuid, setgid and sticky are no configuration
// file's business.
constexpr mode_t kKeptBits = 0777;

// The unexpected value converts to a Result of any type, so every function here can return it
// directly.
std::unexpected<base::Error> fail(std::string text) { return base::error(std::move(text)); }

std::string sys_error(int errnum) { return ::strerror(errnum); }

// A file call would end a path at a NUL, after the checks had passed the
// whole text; no other control character belongs in one either.
std::unexpected<base::Error> control_refusal(std::string_view shown) {
  // Quoting turns the control character into a visible escape in the message.
  return fail("配置文件路径包含控制字符：" + base::go_quote(shown));
}

// The parts carry no slashes, so `rooted` is what tells "/a" from "a".
struct Split {
  bool rooted = false;
  std::vector<std::string> parts;
};

// Empty components vanish: "/a//b/" gives a rooted split with parts a and b, and "/" gives a
// rooted one with no parts. "." and ".." are kept; callers must deal with them.
Split split_path(std::string_view path) {
  Split s;
  s.rooted = path.starts_with('/');
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) s.parts.emplace_back(part);
    // Must leave the loop before remove_prefix: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return s;
}

std::string join(bool rooted, const std::vector<std::string>& parts, std::size_t from = 0) {
  // Without parts this gives "/" for a rooted path and an empty string otherwise.
  std::string out = rooted ? "/" : "";
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// `path` begins with `prefix`, component by component; the rest in `rest`.
bool strip_prefix(const std::string& path, const std::string& prefix,
                  std::vector<std::string>* rest) {
  // Comparing whole components keeps "/home/al" from matching "/home/alice", which a plain string
  // prefix would do.
  Split p = split_path(path), pre = split_path(prefix);
  if (p.rooted != pre.rooted || pre.parts.size() > p.parts.size()) return false;
  for (std::size_t i = 0; i < pre.parts.size(); ++i)
    if (p.parts[i] != pre.parts[i]) return false;
  // Filled only on a match; on a mismatch the caller's vector stays as it was.
  if (rest)
    rest->assign(p.parts.begin() + static_cast<std::ptrdiff_t>(pre.parts.size()), p.parts.end());
  return true;
}

// `base` followed by `rest`, normalised.
base::Result<std::string> below(const std::string& base, const std::vector<std::string>& rest) {
  // A base of "/" gives "//x" here, which the normalisation turns into "/x"; it also refuses any
  // ".." in `rest`.
  std::string out = base;
  for (const auto& part : rest) out += "/" + part;
  return normalize_runtime_config_path(out);
}

std::optional<std::string> utf8_env(const char* name) {
  const char* v = ::getenv(name);
  // Text that is not valid UTF-8 counts as unset, so a HOME of that kind falls through to
  // USERPROFILE.
  if (!v || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The caller's variables completed from this process's environment.
TemplateVariables operation_variables(const TemplateVariables& caller) {
  TemplateVariables vars = caller;
  std::optional<std::string> home = utf8_env("HOME");
  if (!home) home = utf8_env("USERPROFILE");
  // These values override the caller's. HOME sets the boundary that every target must stay inside,
  // so a caller's HOME counts only when the process offers no usable one. An empty HOME does not
  // fall through to USERPROFILE.
  if (home && !home->empty()) {
    vars["HOME"] = *home;
    vars["USERPROFILE"] = *home;
  }
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "TMP", "TEMP"}) {
    if (auto v = utf8_env(name)) vars[name] = *v;
  }
  return vars;
}

// Builds the result in a new string: replacing in place moves the tail once
// per match, which is quadratic in a template that doubles every pass.
// Gives up (returns nullopt) once the result passes `limit`.
std::optional<std::size_t> replace_all(std::string& text, const std::string& from,
                                       const std::string& to, std::size_t limit) {
  std::size_t at = text.find(from);
  // No match is reported as 0 without copying the text; the expansion loop stops once a whole pass
  // adds up to 0.
  if (at == std::string::npos) return 0;
  std::string out;
  std::size_t count = 0;
  std::size_t done = 0;
  // The search goes on in the original text after each match, so inserted text is not scanned
  // again in this call. That keeps a value containing its own name from looping here; the next
  // pass picks it up.
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    done = at + from.size();
    ++count;
    if (out.size() > limit) return std::nullopt;
  }
  out.append(text, done);
  if (out.size() > limit) return std::nullopt;
  // Assigned only on success: when the limit is passed, `text` still holds its old content.
  text = std::move(out);
  return count;
}

base::Result<std::uint64_t> nanos_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would become a huge number in the unsigned conversion below and end up in
  // file names.
  if (since.count() < 0) return fail("读取时间失败：clock before the Unix epoch");
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool exists_nofollow(const std::string& path, struct stat* st = nullptr) {
  struct stat local {};
  // lstat looks at the entry itself, so a dangling symbolic link counts as existing, where stat
  // would report it missing.
  return ::lstat(path.c_str(), st ? st : &local) == 0;
}

// A named pipe, socket or device at the target: reading it could wait for
// good, so it is refused before anything opens it. A directory goes on to
// fail where it is read or copied.
base::Result<void> refuse_special(const std::string& target, const struct stat& st) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return fail("配置文件不是普通文件：" + target);
}

// The target path of one operation, checked.
base::Result<std::string> resolve_target(const RuntimeConfigFileOperation& op,
                                         const TemplateVariables& vars,
                                         const std::vector<std::string>& roots) {
  auto expanded = expand_runtime_config_template(op.pathTemplate, vars);
  if (!expanded) return std::unexpected(expanded.error());
  // A relative path would depend on the process's working directory.
  if (!expanded->starts_with('/'))
    return fail("配置文件路径必须使用用户目录绝对路径：" + op.pathTemplate);
  auto home = vars.find("HOME");
  if (home == vars.end()) return fail("无法确定用户目录");
  // Has to precede realpath, which takes a C string and would see only the part before a NUL.
  if (base::path_has_control(home->second)) return control_refusal(home->second);
  char resolved[PATH_MAX];
  // Follows links in the home path itself, so a home reached through a link is accepted, while
  // links below it are refused later. The home must exist.
  if (!::realpath(home->second.c_str(), resolved))
    return fail("无法解析用户目录：" + sys_error(errno));
  const std::string canonical = resolved;
  auto home_text = normalize_runtime_config_path(home->second);
  if (!home_text) return std::unexpected(home_text.error());
  std::vector<std::string> rest;
  // Templates expand to the home as written, so the prefix is compared in that form and the rest
  // is then put under the real home. With HOME=/home/u linking to /data/u, "~/.x/c.toml" expands
  // to /home/u/.x/c.toml, leaves .x/c.toml and becomes /data/u/.x/c.toml.
  if (!strip_prefix(*expanded, *home_text, &rest))
    return fail("配置文件路径必须位于用户目录内：" + op.pathTemplate);
  auto target = below(canonical, rest);
  if (!target) return std::unexpected(target.error());

  // An empty list allows nothing, as opposed to everything.
  if (roots.empty()) return fail("服务端运行配置没有声明允许写入的配置目录");
  bool matched = false;
  // Roots are examined in order up to the first match, so an invalid root fails the operation only
  // when it stands before the matching one.
  for (const auto& root_template : roots) {
    auto root = expand_runtime_config_template(root_template, vars);
    if (!root) return std::unexpected(root.error());
    if (!root->starts_with('/')) return fail("允许配置目录必须使用绝对路径：" + root_template);
    std::vector<std::string> root_rest;
    if (!strip_prefix(*root, *home_text, &root_rest))
      return fail("允许配置目录必须位于用户目录内：" + root_template);
    // The home as a root would admit every file in it and make the list meaningless.
    if (root_rest.empty()) return fail("不允许将整个用户目录作为 Agent 配置目录");
    auto canonical_root = below(canonical, root_rest);
    if (!canonical_root) return std::unexpected(canonical_root.error());
    // Matched by components: a root ending in .app does not admit a file under .app2.
    if (strip_prefix(*target, *canonical_root, nullptr)) {
      matched = true;
      break;
    }
  }
  if (!matched) return fail("配置文件路径不在服务端声明的允许目录内：" + op.pathTemplate);
  // Walks the real path, since that is the one the handlers open, and does so before anything is
  // created.
  if (auto walk = reject_runtime_config_symlinks(*target, canonical); !walk)
    return std::unexpected(walk.error());
  return *target;
}

// The mode as permission bits, checked.
base::Result<std::optional<mode_t>> permission_bits(const std::optional<std::uint32_t>& mode) {
  if (!mode) return std::nullopt;
  // The decimal digits are reread as octal: 600 becomes the text "600" and then 0600, which is
  // 384.
  const std::string digits = std::to_string(*mode);
  // stoul stops quietly at the first digit that is not octal, so 689 would otherwise be read as 6.
  if (digits.find_first_of("89") != std::string::npos)
    return fail("配置文件权限无效：" + digits + "，请使用八进制权限，例如 600 或 644");
  // Cannot overflow: a 32-bit number has at most ten digits, and ten octal digits need 30 bits.
  const unsigned long bits = std::stoul(digits, nullptr, 8);
  if (bits > 0777) return fail("配置文件权限超出允许范围：" + digits);
  // Without them the file could not be read back, nor later by its user.
  if ((bits & 0600) != 0600) return fail("配置文件权限必须包含所有者读写（600）：" + digits);
  return static_cast<mode_t>(bits);
}

// Content for a TOML file must parse as TOML before anything is written.
base::Result<void> check_format(const std::string& target, const std::string& content) {
  // Files with other endings are written without any check of their syntax.
  if (!agentconfig::is_toml_path(target)) return {};
  if (auto ok = agentconfig::check_toml(content); !ok)
    return fail("配置内容不是有效的 TOML：" + ok.error().message());
  return {};
}

base::Result<void> make_parent(const std::string& target) {
  const std::string parent = target.substr(0, target.rfind('/'));
  // The target lies directly under the root, so there is nothing to create.
  if (parent.empty()) return {};
  std::string at;
  for (const auto& part : split_path(parent).parts) {
    at += "/" + part;
    // Levels that already exist are fine, and so is another process creating one meanwhile. The
    // umask narrows the mode 0777.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
      return fail("创建配置目录失败：" + sys_error(errno));
  }
  // EEXIST does not tell a directory from a file of the same name, so the finished parent is
  // checked once more.
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("创建配置目录失败：" + sys_error(errno ? errno : ENOTDIR));
  return {};
}

// Reads `written` back before it replaces `target`, and removes it when it
// does not hold `content`: a file that cannot be read back never replaces
// one that could.
base::Result<void> verify_before_replacing(const std::string& written, const std::string& target,
                                           const std::string& content) {
  // Reads through the path, after the final bits are set, so a file that its owner cannot read
  // shows up here while the old target is still in place.
  auto back = base::read_regular_file(written, kMaxFileBytes);
  std::optional<std::string> failure;
  if (!back) {
    failure = "写入后验证配置失败：" + back.error().message();
  } else if (*back != content) {
    failure = "写入后验证配置内容不一致：" + target;
  }
  if (!failure) return {};
  (void)::unlink(written.c_str());
  return fail(std::move(*failure));
}

// The temporary file a write goes through, beside the target.
base::Result<std::string> temporary_beside(const std::string& target) {
  auto nanos = nanos_now();
  if (!nanos) return std::unexpected(nanos.error());
  // The same directory means the same file system, which rename needs. Process id and time keep
  // the names of concurrent runs apart, and the exclusive creation refuses a name that is already
  // taken.
  return target.substr(0, target.rfind('/')) + "/.tavrin-config-" + std::to_string(::getpid()) +
         "-" + std::to_string(*nanos);
}

// Writes `content` to a new file at `path` (exclusive, no link followed,
// 0600), syncs it and gives it `bits`. `what` words a failed write,
// `what_mode` failed bits. On failure the file is removed again: nothing
// half-written stays.
base::Result<void> write_new(const std::string& path, const std::string& content, mode_t bits,
                             const char* what, const char* what_mode = "设置配置权限失败：") {
  auto fd = base::create_exclusive(path, 0600);
  // No unlink here: when the creation fails, a file at this path belongs to someone else.
  if (!fd) return fail(what + fd.error().message());
  // Callers build the message, errno included, before this runs, so the unlink cannot change the
  // reported cause.
  auto failed = [&](std::string text) {
    (void)::unlink(path.c_str());
    return fail(std::move(text));
  };
  if (auto w = base::write_all(fd->get(), content); !w) return failed(what + w.error().message());
  // A full disk may only show at the sync.
  if (::fsync(fd->get()) != 0) return failed(what + sys_error(errno));
  // Widened only after the content is complete. fchmod also ignores the umask: 0644 under umask
  // 077 gives 0644, where passing it at creation would give 0600.
  if (::fchmod(fd->get(), bits) != 0) return failed(what_mode + sys_error(errno));
  return {};
}

base::Result<RuntimeConfigFileResult> write_file_op(const std::string& target,
                                                    const RuntimeConfigFileOperation& op,
                                                    std::optional<mode_t> mode) {
  RuntimeConfigFileResult result;
  struct stat st {};
  const bool exists = exists_nofollow(target, &st);
  if (exists) {
    // Must come before the read below, which could wait on a pipe.
    if (auto ok = refuse_special(target, st); !ok) return std::unexpected(ok.error());
  }
  // Checked before the backup and the parent, so refused content leaves nothing behind.
  if (auto ok = check_format(target, op.content); !ok) return std::unexpected(ok.error());
  auto current = base::read_regular_file(target, kMaxFileBytes);
  // A target that cannot be read, a missing one included, counts as different.
  bool differs = !current || *current != op.content;
  // A mode that differs from the file's bits is a change in itself, even with equal content.
  if (mode && exists && (st.st_mode & 0777) != *mode) differs = true;
  if (differs) {
    result.changed = true;
    // Taken while the target is untouched, and a failed backup ends the operation. For a new file
    // it answers no path, so `changed` is true with no backup.
    auto backup = runtime_config_backup(target);
    if (!backup) return std::unexpected(backup.error());
    result.backup = *backup;
  }
  // Reached even when nothing differs: the file is still rewritten, but `changed` stays false and
  // no backup is made.
  if (auto ok = make_parent(target); !ok) return std::unexpected(ok.error());
  auto temp = temporary_beside(target);
  if (!temp) return std::unexpected(temp.error());
  // A given mode wins; otherwise an existing 0644 file stays 0644 and a new file gets 0600.
  const mode_t bits = mode                            ? *mode
                      : exists && S_ISREG(st.st_mode) ? (st.st_mode & kKeptBits)
                                                      : 0600;
  if (auto ok = write_new(*temp, op.content, bits, "写入临时配置失败："); !ok)
    return std::unexpected(ok.error());
  if (auto ok = verify_before_replacing(*temp, target, op.content); !ok)
    return std::unexpected(ok.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    // Saved because the calls that follow can overwrite errno, and the message reports the first
    // cause.
    const int first = errno;
    (void)::unlink(target.c_str());
    if (::rename(temp->c_str(), target.c_str()) != 0) {
      (void)::unlink(temp->c_str());
      return fail("替换配置文件失败：" + sys_error(first));
    }
  }
  return result;
}

base::Result<RuntimeConfigFileResult> write_if_missing_op(const std::string& target,
                                                          const RuntimeConfigFileOperation& op,
                                                          std::optional<mode_t> mode) {
  RuntimeConfigFileResult result;
  // Anything at the target, whatever its kind or content, ends the operation unchanged, before the
  // new content is even checked.
  if (exists_nofollow(target)) return result;
  if (auto ok = check_format(target, op.content); !ok) return std::unexpected(ok.error());
  if (auto ok = make_parent(target); !ok) return std::unexpected(ok.error());
  // Through a temporary file, so that a failed write leaves nothing that a
  // later call would take for the file; moved in only while the target is
  // still missing.
  auto temp = temporary_beside(target);
  if (!temp) return std::unexpected(temp.error());
  if (auto ok = write_new(*temp, op.content, mode.value_or(0600), "写入配置文件失败："); !ok)
    return std::unexpected(ok.error());
  if (auto ok = verify_before_replacing(*temp, target, op.content); !ok)
    return std::unexpected(ok.error());
  // RENAME_NOREPLACE joins the test and the move in one step; a plain rename would overwrite a
  // file created since the check at the top.
  if (::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved because the unlink may overwrite errno, which decides the outcome below.
    const int err = errno;
    (void)::unlink(temp->c_str());
    if (err == EEXIST) return result;  // made meanwhile: left as it is
    return fail("写入配置文件失败：" + sys_error(err));
  }
  result.changed = true;
  return result;
}

base::Result<RuntimeConfigFileResult> delete_op(const std::string& target) {
  RuntimeConfigFileResult result;
  // A target that does not exist is a success with `changed` false and no backup.
  if (struct stat st{}; exists_nofollow(target, &st)) {
    if (auto ok = refuse_special(target, st); !ok) return std::unexpected(ok.error());
    // Comes before the unlink, so a failed backup leaves the file in place. A directory stops here
    // too, because only regular files can be backed up.
    auto backup = runtime_config_backup(target);
    if (!backup) return std::unexpected(backup.error());
    result.backup = *backup;
    if (::unlink(target.c_str()) != 0) return fail("删除配置文件失败：" + sys_error(errno));
    result.changed = true;
  }
  // Also runs when there was nothing to delete; it catches an entry that another process has
  // created meanwhile.
  if (exists_nofollow(target)) return fail("删除后验证配置仍存在：" + target);
  return result;
}

}  // namespace

base::Result<std::string> expand_runtime_config_template(std::string_view path_template,
                                                         const TemplateVariables& variables) {
  std::string text(base::trim_space(path_template));
  if (text.empty()) return fail("配置文件路径不能为空");
  // Built from the template as given, so the message shows what the caller wrote and not a
  // half-expanded text.
  const std::string unrecognised = "配置文件路径包含未识别变量：" + std::string(path_template);
  if (!variables.empty()) {
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      std::size_t replaced = 0;
      // Names are replaced in map order. With A=y and B=${A}, "${B}" becomes "${A}" in the first
      // pass, after A has had its turn, then "y" in the second; the third finds nothing and ends
      // the loop.
      for (const auto& [name, value] : variables) {
        for (const std::string& from : {"${" + name + "}", "%" + name + "%"}) {
          auto n = replace_all(text, from, value, kMaxExpandedBytes);
          if (!n) return fail(unrecognised);
          replaced += *n;
        }
      }
      if (replaced == 0) break;
    }
  }
  // A single "%" is allowed because it can belong to a file name: "100%" passes, while "a%b%c" is
  // refused as a possible variable. This also runs when there are no variables.
  if (text.find("${") != std::string::npos || std::count(text.begin(), text.end(), '%') >= 2)
    return fail(unrecognised);
  // Only the bare "~" is expanded; "~bob/x" stays as it is and resolve_target then refuses it as
  // not absolute.
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    auto home = variables.find("HOME");
    if (home == variables.end()) return fail("无法确定用户目录");
    text.replace(0, 1, home->second);
  }
  // Normalising would refuse this as well, but its message would show the expanded text instead of
  // the template.
  if (base::path_has_control(text)) return control_refusal(path_template);
  return normalize_runtime_config_path(text);
}

base::Result<std::string> normalize_runtime_config_path(std::string_view path) {
  if (base::path_has_control(path)) return control_refusal(path);
  Split s = split_path(path);
  std::vector<std::string> kept;
  for (auto& part : s.parts) {
    if (part == ".") continue;
    // Refused, not resolved: dropping the component before ".." can name a different directory
    // when that component is a symbolic link.
    if (part == "..") return fail("配置文件路径不能包含上级目录");
    kept.push_back(std::move(part));
  }
  return join(s.rooted, kept);
}

base::Result<void> reject_runtime_config_symlinks(const std::string& target,
                                                  const std::string& base) {
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) {
    // A missing base is accepted; the names below it are still checked.
    if (errno != ENOENT) return fail("检查 Agent 配置目录失败：" + sys_error(errno));
  } else if (S_ISLNK(st.st_mode)) {
    return fail("Agent 配置目录不能是符号链接：" + base);
  } else if (!S_ISDIR(st.st_mode)) {
    return fail("Agent 配置路径不是目录：" + base);
  }
  std::vector<std::string> rest;
  if (!strip_prefix(target, base, &rest)) return fail("配置文件路径超出 Agent 配置目录");
  // For the base "/" the walk starts from an empty string, so the first step gives "/x" and not
  // "//x".
  std::string at = split_path(base).parts.empty() && base.starts_with('/') ? "" : base;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // strip_prefix only splits the path, so a target that was not normalised can still carry these
    // names here.
    if (rest[i] == "." || rest[i] == ".." || base::path_has_control(rest[i]))
      return fail("配置文件路径包含无效目录");
    at += "/" + rest[i];
    if (::lstat(at.c_str(), &st) != 0) {
      // Goes on instead of stopping, so the names below a missing directory are still checked.
      if (errno == ENOENT) continue;
      return fail("检查配置文件路径失败：" + sys_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail("配置文件路径不能经过符号链接：" + at);
    // The last component may be of any kind except a link; the handlers decide about pipes,
    // devices and directories.
    if (i + 1 < rest.size() && !S_ISDIR(st.st_mode))
      return fail("配置文件路径的父级不是目录：" + at);
  }
  return {};
}

base::Result<std::optional<std::string>> runtime_config_backup(const std::string& target) {
  if (!exists_nofollow(target)) return std::nullopt;
  auto nanos = nanos_now();
  if (!nanos) return std::unexpected(nanos.error());
  const std::string backup = target + ".backup-" + std::to_string(*nanos);
  // The entry may have changed since the check above: O_NOFOLLOW refuses a link as the last
  // component, and O_NONBLOCK keeps the open from waiting on a pipe.
  auto src = base::open_file(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!src) return fail("备份配置文件失败：" + src.error().message());
  struct stat st {};
  // Type and bits are taken from the opened file, not from the path, so they belong to the bytes
  // that are copied.
  if (::fstat(src->get(), &st) != 0) return fail("备份配置文件失败：" + sys_error(errno));
  if (!S_ISREG(st.st_mode))
    return fail("备份配置文件失败：" + sys_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  auto bytes = base::read_all(src->get(), kMaxFileBytes, target);
  if (!bytes) return fail("备份配置文件失败：" + bytes.error().message());
  // Created exclusively, so an earlier backup of the same name is never overwritten.
  if (auto ok = write_new(backup, *bytes, st.st_mode & kKeptBits, "备份配置文件失败：",
                          "备份配置文件失败：");
      !ok)
    return std::unexpected(ok.error());
  return backup;
}

base::Result<std::vector<RuntimeConfigFileResult>> apply_runtime_config_files_blocking(
    const std::vector<RuntimeConfigFileOperation>& files, const TemplateVariables& variables,
    const std::vector<std::string>& allowed_roots) {
  std::vector<RuntimeConfigFileResult> results;
  for (const auto& op : files) {
    // Resolved before the operation word is looked at, so an operation with both a bad path and an
    // unknown word reports the path.
    auto resolved = resolve_target(op, operation_variables(variables), allowed_roots);
    if (!resolved) return std::unexpected(resolved.error());
    const std::string word = base::ascii_lower(base::trim_space(op.operation));
    // These three words do the same thing: each writes `content`, and "copy" reads no source file.
    const bool writes = word == "copy" || word == "write" || word == "replace";
    if (!writes && word != "write-if-missing" && word != "delete")
      return fail("应用 Agent 配置任务异常：不支持的配置文件操作：" + word);
    std::optional<mode_t> mode;
    // A delete ignores its mode, so an invalid one does not make it fail.
    if (word != "delete") {
      auto bits = permission_bits(op.mode);
      if (!bits) return std::unexpected(bits.error());
      mode = *bits;
    }
    auto done = writes                       ? write_file_op(*resolved, op, mode)
                : word == "write-if-missing" ? write_if_missing_op(*resolved, op, mode)
                                             : delete_op(*resolved);
    // Results of earlier operations are dropped with this return, although their changes stay on
    // disk.
    if (!done) return std::unexpected(done.error());
    // The handlers fill in only `changed` and `backup`. `operation` reports the trimmed,
    // lower-case word, so " Write " comes back as "write".
    done->logicalPath = op.logicalPath;
    done->path = *resolved;
    done->operation = word;
    done->variables = op.variables;
    results.push_back(std::move(*done));
  }
  return results;
}

}  // namespace tavrin::agent_environment
