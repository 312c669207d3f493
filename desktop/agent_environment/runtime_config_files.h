#pragma once
// Runtime configuration files: an Agent's published runtime configuration
// lists files (a path template, an operation, the full content) and the
// directories it may write in; apply_runtime_config_files_blocking applies
// such a list on this machine, one operation after another. Every target
// must lie inside the user's home and inside one of the allowed roots, with
// no ".." and no symbolic link from the home down to it; every change is
// read back. A file that is changed or deleted is first copied beside
// itself as <file>.backup-<nanoseconds> (never removed by us).
//
// Writes (write-if-missing too) go through a temporary file
// .tavrin-config-<pid>-<nanoseconds> in the target's directory, created
// exclusively with mode 0600, synced and read back, then moved over the
// target (write-if-missing: only while the target is still missing). A
// failed write, read-back, temporary file or backup removes what it made,
// so no empty, partial or unreadable file stays. A rewritten file keeps its
// permission bits (at most 0777) unless a mode is given; a new file gets
// the given mode, else 0600. A mode must give the owner read and write. A
// file whose name ends with ".toml" (any case) is written only with content
// that parses as TOML. A target that is neither a regular file nor a
// directory (a named pipe, a device) is refused before it is opened. A
// control character in an expanded path, root or home (a NUL would cut the
// path short at the file calls) is refused before anything is touched.
//
// The first failure ends the run; what earlier operations did stays (no
// rollback). Keeps no state; no lock (two runs may race on one file).
// Blocking; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/strict_json.h"

namespace tavrin::agent_environment {

// One file operation; also accepted as an array of exactly these six values.
struct RuntimeConfigFileOperation {
  std::string logicalPath;
  std::string pathTemplate;
  std::string operation;  // copy, write, replace, write-if-missing, delete
  std::string content;
  // Permission bits written with octal digits as a decimal number (600).
  std::optional<std::uint32_t> mode;
  base::strict::Value variables;  // only reported back

  static constexpr std::string_view kStrictName = "RuntimeConfigFileOperation";
  static constexpr std::size_t kStrictArrayMin = 6;
  static constexpr auto strict_fields() {
    using T = RuntimeConfigFileOperation;
    namespace strict = base::strict;
    return std::tuple{strict::required("logicalPath", &T::logicalPath),
                      strict::required("pathTemplate", &T::pathTemplate),
                      strict::required("operation", &T::operation),
                      strict::required("content", &T::content),
                      strict::field("mode", &T::mode),
                      strict::field("variables", &T::variables)};
  }
};

struct RuntimeConfigFileResult {
  std::string logicalPath;
  std::string path;
  std::string operation;
  bool changed = false;
  std::optional<std::string> backup;
  base::strict::Value variables;

  static constexpr std::string_view kStrictName = "RuntimeConfigFileResult";
  static constexpr auto strict_fields() {
    using T = RuntimeConfigFileResult;
    namespace strict = base::strict;
    return std::tuple{strict::required("logicalPath", &T::logicalPath),
                      strict::required("path", &T::path),
                      strict::required("operation", &T::operation),
                      strict::required("changed", &T::changed),
                      strict::field("backup", &T::backup),
                      strict::field("variables", &T::variables)};
  }
};

using TemplateVariables = std::map<std::string, std::string>;

// Trims, replaces ${NAME} and %NAME% in passes (at most 32) until a pass
// changes nothing, expands a leading "~" from HOME, and normalises.
// Failures: "配置文件路径不能为空", "配置文件路径包含未识别变量：<template as
// given>" (a "${" or two "%" left, or an expansion that keeps growing past
// 1 MiB), "无法确定用户目录", "配置文件路径包含控制字符：<template, Go-quoted>"
// (for the expanded text), and normalize_runtime_config_path's.
base::Result<std::string> expand_runtime_config_template(std::string_view path_template,
                                                         const TemplateVariables& variables);

// Lexical: repeated "/", "." and a trailing "/" dropped, a leading root kept.
// Failures: "配置文件路径包含控制字符：<path, Go-quoted>",
// "配置文件路径不能包含上级目录" for any ".." component.
base::Result<std::string> normalize_runtime_config_path(std::string_view path);

// From `base` down to `target`, no component may be a symbolic link and
// every existing one above the target must be a directory; every component
// must be a plain name ("配置文件路径包含无效目录" for ".", ".." or a control
// character). Failures carry the texts of the walk ("Agent 配置目录不能是符号
// 链接：…", "配置文件路径不能经过符号链接：…", "配置文件路径的父级不是目录：…", …).
base::Result<void> reject_runtime_config_symlinks(const std::string& target,
                                                  const std::string& base);

// Copies the file (bytes and permission bits) to <target>.backup-<ns> and
// answers that path; none when nothing exists at the target. Failures:
// "读取时间失败：…", "备份配置文件失败：…".
base::Result<std::optional<std::string>> runtime_config_backup(const std::string& target);

// One result per operation, in order (an empty list answers [] without
// looking at the rest), or the first failure's text. An operation word that
// is none of the five fails with "应用 Agent 配置任务异常：不支持的配置文件操作：
// <word>" before its file is touched; so does a mode without owner read and
// write, with "配置文件权限必须包含所有者读写（600）：<mode>", and content for a
// TOML file that does not parse, with "配置内容不是有效的 TOML：line L, column
// C: <cause>"; a write or delete whose target is neither a regular file nor
// a directory fails with "配置文件不是普通文件：<path>" before it is opened.
base::Result<std::vector<RuntimeConfigFileResult>> apply_runtime_config_files_blocking(
    const std::vector<RuntimeConfigFileOperation>& files, const TemplateVariables& variables,
    const std::vector<std::string>& allowed_roots);

}  // namespace tavrin::agent_environment
