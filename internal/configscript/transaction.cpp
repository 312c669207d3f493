#include "internal/configscript/transaction.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/configscript/prelude.h"

namespace tavrin::configscript {

namespace {

constexpr std::size_t kMaxJournal = 64u << 20;
constexpr std::size_t kMaxBackup = 256u << 20;

std::string temp_root() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

void remove_tree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Result<void> restore_line(const std::string& dir, std::string_view line, std::size_t index) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
    return base::error(std::string(kInvalidJournal));
  }
  auto path = base::base64_decode(line.substr(0, tab));
  if (!path || path->empty() || (*path)[0] != '/') return base::error(std::string(kInvalidPath));
  if (line.substr(tab + 1) == "1") {
    const std::string backup = dir + "/" + std::to_string(index) + ".bak";
    auto linked = RestoreLinkBackup(backup, *path);
    if (!linked) return base::error(linked.error());
    if (*linked) return {};
    auto saved = base::read_file(backup, kMaxBackup);
    if (!saved) return base::error(saved.error());
    return base::write_file(*path, *saved, 0600);
  }
  if (::remove(path->c_str()) != 0 && errno != ENOENT) {
    return base::error(base::errno_error("remove " + *path));
  }
  return {};
}

}  // namespace

Result<bool> RestoreLinkBackup(const std::string& backup, const std::string& target) {
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ::readlink(backup.c_str(), text.data(), text.size());
  if (n < 0) return base::error(base::errno_error("readlink " + backup));
  if (static_cast<std::size_t>(n) >= text.size())
    return base::error("readlink " + backup + ": link changed while read");
  text.resize(static_cast<std::size_t>(n));
  auto suffix = base::random_hex(8);
  if (!suffix) return base::error(suffix.error());
  const std::string temporary = target + ".tavrin-link-" + *suffix;
  if (::symlink(text.c_str(), temporary.c_str()) != 0)
    return base::error(base::errno_error("symlink " + temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    auto failed = base::errno_error("rename " + target);
    ::unlink(temporary.c_str());
    return base::error(std::move(failed));
  }
  return true;
}

void RemoveTemporaries(const std::string& dir) {
  auto text = base::read_file_if_exists(dir + "/temporary", kMaxJournal);
  if (!text || !*text) return;
  for (std::string_view line : base::split_lines(**text)) {
    auto path = base::base64_decode(line);
    struct stat st {};
    if (path && path->starts_with('/') && ::lstat(path->c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      ::unlink(path->c_str());
  }
}

Result<void> Transaction::Finish(bool commit) const {
  RemoveTemporaries(Directory);
  if (!commit) {
    auto journal = base::read_file_if_exists(Directory + "/journal", kMaxJournal);
    if (!journal) return base::error(journal.error());
    const std::string text = journal->value_or("");
    const std::string_view trimmed = base::trim_space(text);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; !trimmed.empty();) {
      const auto nl = trimmed.find('\n', start);
      lines.push_back(trimmed.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (base::is_blank(lines[i])) continue;
      if (auto r = restore_line(Directory, lines[i], i); !r) return r;
    }
  }
  remove_tree(Directory);
  return {};
}

Result<Transaction> Execute(std::string_view script, std::string_view interpreter,
                            const base::json::Value& parameters, Options options) {
  std::string templ = temp_root() + "/tavrin-route-config-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return base::error(base::errno_error("mkdirtemp " + templ));
  }
  Transaction tx{templ};
  // Every failure from here on leaves the files as they were.
  auto fail = [&](base::Error cause) -> Result<Transaction> {
    if (auto r = tx.Finish(false); !r) {
      return base::error(base::wrap(r.error(), "configuration failed and rollback failed"));
    }
    return base::error(std::move(cause));
  };

  const std::string params_path = tx.Directory + "/parameters.json";
  if (auto r = base::write_file(params_path, base::json::marshal(parameters), 0600); !r) {
    return fail(r.error());
  }
  if (interpreter != "shell") return fail(base::Error(std::string(kInvalidInterpreter)));
  const std::string apply_path = tx.Directory + "/apply.sh";
  std::string text;
  text.reserve(kPrelude.size() + 1 + script.size());
  text.append(kPrelude).append("\n").append(script);
  if (auto r = base::write_file(apply_path, text, 0600); !r) return fail(r.error());

  base::SpawnOptions spawn;
  spawn.argv = {"/bin/sh", apply_path};
  spawn.set_env = {{"TAVRIN_CONFIG_PARAMETERS", params_path},
                   {"TAVRIN_CONFIG_TRANSACTION", tx.Directory}};
  // Its own group, so a script's children go with it at the time limit.
  spawn.group = base::SpawnOptions::Group::kNewGroup;
  spawn.in = spawn.out = spawn.err = base::Stdio::null();
  auto child = base::spawn(spawn);
  if (!child) return fail(base::Error(std::string(kGeneratorFailed)));

  bool timed_out = false;
  auto status = child->wait_for(options.limit);
  if (status && !*status) {
    timed_out = true;
    (void)child->signal_group(SIGKILL);
    auto ended = child->wait();
    if (ended) status = std::optional<base::ExitStatus>(*ended);
  }
  if (!timed_out && status && *status && (*status)->success()) return tx;
  return fail(base::Error(std::string(timed_out ? kGeneratorTimedOut : kGeneratorFailed)));
}

}  // namespace tavrin::configscript
