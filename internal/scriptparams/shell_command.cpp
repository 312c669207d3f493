#include "internal/scriptparams/shell_command.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

namespace tavrin::scriptparams {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), ascii_word);
}

// The character a $'...' escape at raw[i] (just after the backslash)
// stands for, appended to out; returns the index of its last byte.
std::size_t ansi_escape(std::string_view raw, std::size_t i, std::string& out) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const char c = raw[i];
  static constexpr std::pair<char, char> kSimple[] = {{'a', '\a'},   {'b', '\b'}, {'e', '\x1b'},
                                                      {'E', '\x1b'}, {'f', '\f'}, {'n', '\n'},
                                                      {'r', '\r'},   {'t', '\t'}, {'v', '\v'}};
  for (auto [k, v] : kSimple) {
    if (c == k) {
      out += v;
      return i;
    }
  }
  if (c >= '0' && c <= '7') {
    int v = 0;
    std::size_t j = i;
    for (; j < raw.size() && j < i + 3 && raw[j] >= '0' && raw[j] <= '7'; ++j)
      v = v * 8 + raw[j] - '0';
    out += static_cast<char>(v);
    return j - 1;
  }
  if (c == 'x' || c == 'u' || c == 'U') {
    const std::size_t most = c == 'x' ? 2 : c == 'u' ? 4 : 8;
    std::uint32_t v = 0;
    std::size_t j = i + 1;
    for (; j < raw.size() && j < i + 1 + most && hex(raw[j]) >= 0; ++j) v = v * 16 + hex(raw[j]);
    if (j == i + 1) {
      out += '\\';
      out += c;
      return i;
    }
    // No command named here has a letter past ASCII in its name.
    out += c == 'x' || v < 0x80 ? static_cast<char>(v) : '\x80';
    return j - 1;
  }
  if (c == 'c' && i + 1 < raw.size()) {
    out += static_cast<char>(raw[i + 1] & 0x1f);
    return i + 1;
  }
  if (c != '\\' && c != '\'' && c != '"' && c != '?') out += '\\';
  out += c;
  return i;
}

std::string_view base_name(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  return slash == kNpos ? s : s.substr(slash + 1);
}

bool is_option(const ShellWord& w) {
  return w.literal && w.text.size() > 1 && (w.text[0] == '-' || w.text[0] == '+') && w.text != "--";
}
bool is_long(const ShellWord& w) { return w.literal && w.text.starts_with("--") && w.text != "--"; }
bool is_stdin_path(std::string_view p) {
  return p == "-" || p == "/dev/stdin" || p == "/dev/fd/0" || p == "/proc/self/fd/0";
}

bool in(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// A long option's name without an attached "=value".
std::string_view long_name(std::string_view opt) {
  const std::size_t eq = opt.find('=');
  return eq == kNpos ? opt : opt.substr(0, eq);
}

enum class Kind {
  kPlain,      // a program that is none of the below
  kExpansion,  // named by an expansion: any program at all
  kWrapper,    // runs the command named in its operands
  kShell,
  kInterp,   // python, node, perl...: code options, or a script file
  kProgram,  // awk and sed: a program operand unless given one by option
  kEval,
  kSource,
  kTrap,
  kAllCode,  // every word after its name is code (ssh, watch, tmux, alias)
  kSu,
  kSg,
  kCodeOption,  // only its code options matter (script, git, npx, npm)
  kNames,       // declare, typeset, local, readonly
  kLet,
  kRead,
  kPrintf,
  kUnset,
  kTest,
  kDoubleTest,
  kFind,
};

struct Spec {
  Kind kind = Kind::kPlain;
  std::string_view short_code = {};  // one-letter options whose argument is code
  std::string_view short_file = {};  // ... a file or module of code
  std::string_view short_arg = {};   // ... anything else
  std::vector<std::string_view> long_code = {}, long_file = {}, long_arg = {};
  int operands = 0;  // wrappers: operands before the command
  // kCodeOption: its first operand names a command to run; kAllCode and
  // kSu: it reads its standard input as a script.
  bool runs_operand = false;
  bool reads_input = false;
};

const std::map<std::string_view, Spec>& programs() {
  static const std::map<std::string_view, Spec> table = [] {
    std::map<std::string_view, Spec> t;
    Spec shell{.kind = Kind::kShell, .long_file = {"--rcfile", "--init-file"}};
    for (std::string_view n : {"sh", "bash", "dash", "zsh", "ksh", "ksh93", "mksh", "lksh", "pdksh",
                               "ash", "yash", "posh", "rbash", "fish", "tcsh", "csh"})
      t[n] = shell;
    t["python"] = t["pypy"] = {
        .kind = Kind::kInterp, .short_code = "c", .short_file = "m", .short_arg = "WXQ"};
    t["node"] = t["nodejs"] =
        t["bun"] = {.kind = Kind::kInterp,
                    .short_code = "ep",
                    .short_file = "r",
                    .long_code = {"--eval", "--print"},
                    .long_file = {"--require", "--import", "--loader", "--experimental-loader"}};
    t["perl"] = {.kind = Kind::kInterp, .short_code = "eE", .short_file = "mM"};
    t["ruby"] = {.kind = Kind::kInterp, .short_code = "e", .short_file = "r", .short_arg = "CI"};
    t["php"] = {.kind = Kind::kInterp, .short_code = "rBREd", .short_file = "fFc"};
    t["lua"] = t["luajit"] = {.kind = Kind::kInterp, .short_code = "e", .short_file = "l"};
    t["Rscript"] = {.kind = Kind::kInterp, .short_code = "e"};
    t["osascript"] = {.kind = Kind::kInterp, .short_code = "e", .short_arg = "ls"};
    t["expect"] = {.kind = Kind::kInterp, .short_code = "c", .short_file = "f"};
    t["tclsh"] = t["wish"] = {.kind = Kind::kInterp};
    t["awk"] = t["gawk"] = t["mawk"] = t["nawk"] = {.kind = Kind::kProgram,
                                                    .short_code = "e",
                                                    .short_file = "fil",
                                                    .short_arg = "vF",
                                                    .long_code = {"--source"},
                                                    .long_file = {"--file", "--include", "--load"},
                                                    .long_arg = {"--assign", "--field-separator"}};
    t["sed"] = t["gsed"] = {.kind = Kind::kProgram,
                            .short_code = "e",
                            .short_file = "f",
                            .short_arg = "l",
                            .long_code = {"--expression"},
                            .long_file = {"--file"},
                            .long_arg = {"--line-length"}};
    t["eval"] = {.kind = Kind::kEval};
    t["source"] = t["."] = {.kind = Kind::kSource};
    t["trap"] = {.kind = Kind::kTrap};
    t["ssh"] = {.kind = Kind::kAllCode, .reads_input = true};
    t["watch"] = t["tmux"] = t["alias"] = t["bind"] = t["fc"] = {.kind = Kind::kAllCode};
    t["su"] = t["runuser"] = {.kind = Kind::kSu,
                              .short_code = "cs",
                              .short_arg = "gGwu",
                              .long_code = {"--command", "--session-command", "--shell"},
                              .long_arg = {"--group", "--supp-group", "--whitelist-environment"},
                              .reads_input = true};
    t["sg"] = {.kind = Kind::kSg, .reads_input = true};
    t["script"] = {.kind = Kind::kCodeOption,
                   .short_code = "c",
                   .short_arg = "EoTIOBm",
                   .long_code = {"--command"},
                   .reads_input = true};
    t["git"] = {.kind = Kind::kCodeOption,
                .short_code = "c",
                .short_arg = "C",
                .long_code = {"--config-env", "--exec-path"},
                .long_arg = {"--git-dir", "--work-tree", "--namespace"}};
    t["npx"] = t["pnpx"] = {.kind = Kind::kCodeOption,
                            .short_code = "cp",
                            .long_code = {"--call", "--package"},
                            .runs_operand = true};
    t["npm"] = t["pnpm"] = {
        .kind = Kind::kCodeOption, .short_code = "cp", .long_code = {"--call", "--package"}};
    t["declare"] = t["typeset"] = t["local"] = t["readonly"] = {.kind = Kind::kNames};
    t["let"] = {.kind = Kind::kLet};
    t["read"] = {.kind = Kind::kRead};
    t["printf"] = {.kind = Kind::kPrintf};
    t["unset"] = {.kind = Kind::kUnset};
    t["test"] = t["["] = {.kind = Kind::kTest};
    t["[["] = {.kind = Kind::kDoubleTest};
    t["mapfile"] =
        t["readarray"] = {.kind = Kind::kCodeOption, .short_code = "C", .short_arg = "cdnOsu"};
    t["compgen"] =
        t["complete"] = {.kind = Kind::kCodeOption, .short_code = "WCF", .short_arg = "AGPSXo"};
    t["enable"] = {.kind = Kind::kCodeOption, .short_code = "f"};
    t["make"] = t["gmake"] = {.kind = Kind::kCodeOption,
                              .short_code = "E",
                              .short_file = "f",
                              .short_arg = "CIjlo",
                              .long_code = {"--eval"},
                              .long_file = {"--file", "--makefile"},
                              .long_arg = {"--directory", "--include-dir", "--jobs"}};
    t["find"] = {.kind = Kind::kFind};
    // Wrappers: options, then `operands` words, then the command they run.
    t["builtin"] = t["nohup"] = t["busybox"] = {.kind = Kind::kWrapper};
    t["command"] = {.kind = Kind::kWrapper};
    t["exec"] = {.kind = Kind::kWrapper, .short_arg = "a"};
    t["setsid"] = t["time"] = {.kind = Kind::kWrapper};
    t["nice"] = {.kind = Kind::kWrapper, .short_arg = "n", .long_arg = {"--adjustment"}};
    t["stdbuf"] = {
        .kind = Kind::kWrapper, .short_arg = "ioe", .long_arg = {"--input", "--output", "--error"}};
    t["timeout"] = {.kind = Kind::kWrapper,
                    .short_arg = "sk",
                    .long_arg = {"--signal", "--kill-after"},
                    .operands = 1};
    t["xargs"] = {.kind = Kind::kWrapper,
                  .short_arg = "IndPLsEa",
                  .long_arg = {"--arg-file", "--delimiter", "--max-args", "--max-procs",
                               "--max-lines", "--max-chars", "--eof", "--process-slot-var"}};
    t["env"] = {.kind = Kind::kWrapper,
                .short_code = "S",
                .short_arg = "uC",
                .long_code = {"--split-string"},
                .long_arg = {"--unset", "--chdir"}};
    t["sudo"] = {.kind = Kind::kWrapper,
                 .short_arg = "ugCDhprtUT",
                 .long_arg = {"--user", "--group", "--close-from", "--chdir", "--host", "--prompt",
                              "--role", "--type", "--other-user", "--command-timeout"}};
    t["doas"] = {.kind = Kind::kWrapper, .short_arg = "uC"};
    t["chroot"] = {.kind = Kind::kWrapper, .operands = 1};
    t["ionice"] = {.kind = Kind::kWrapper, .short_arg = "cnp"};
    t["chrt"] = t["taskset"] = {.kind = Kind::kWrapper, .operands = 1};
    t["flock"] = {.kind = Kind::kWrapper,
                  .short_code = "c",
                  .short_arg = "wE",
                  .long_code = {"--command"},
                  .long_arg = {"--timeout", "--conflict-exit-code"},
                  .operands = 1};
    return t;
  }();
  return table;
}

// The table's entry for a command name: its base name, or that name
// without a version ("python3.11", "perl5.36-x86_64-linux-gnu").
const Spec* spec_for(std::string_view text) {
  const auto& t = programs();
  const std::string_view b = base_name(text);
  if (auto it = t.find(b); it != t.end()) return &it->second;
  const std::size_t digit = b.find_first_of("0123456789");
  if (digit == kNpos || digit == 0) return nullptr;
  const std::string_view stem = b.substr(0, digit);
  if (!in(stem,
          {"python", "pypy", "perl", "ruby", "php", "lua", "luajit", "tclsh", "wish", "node"}))
    return nullptr;
  auto it = t.find(stem);
  return it == t.end() ? nullptr : &it->second;
}

// Programs that may hold a value inside a larger word: the shell's own
// builtins that take data, and a few programs of the same kind.
bool takes_text(std::string_view name) {
  return in(name, {":", "true", "false", "echo", "printf", "cd", "pushd", "pwd", "mkdir", "test",
                   "[", "[[", "export", "set", "shift", "exit", "return", "read"});
}

// Programs that read their standard input and the files they are given as
// data only, or not at all: any other may read them as code.
bool reads_as_data(std::string_view name) {
  static const std::set<std::string_view> kData = {
      "cat", "tee", "date", "basename", "dirname", "sleep", "mkdir", "grep", "egrep", "fgrep",
      "head", "tail", "wc", "sort", "uniq", "cut", "tr", "paste", "join", "comm", "diff", "cmp",
      "fold", "fmt", "nl", "rev", "tac", "od", "xxd", "hexdump", "base64", "base32", "basenc",
      "md5sum", "sha1sum", "sha224sum", "sha256sum", "sha384sum", "sha512sum", "b2sum", "cksum",
      "sum", "gzip", "gunzip", "zcat", "bzip2", "bunzip2", "xz", "unxz", "zstd", "iconv", "column",
      "expand", "unexpand", "strings", "logger", "jq", "pbcopy", "xclip", "xsel", "wl-copy",
      "touch", "rm", "ls", "stat", "realpath", "readlink",
      // bash's builtins but those that run commands or read code.
      ":", "[", "[[", "bg", "break", "caller", "cd", "compopt", "continue", "declare", "dirs",
      "disown", "echo", "exit", "export", "false", "fg", "getopts", "hash", "help", "history",
      "jobs", "kill", "let", "local", "logout", "mapfile", "popd", "printf", "pushd", "pwd", "read",
      "readarray", "readonly", "return", "set", "shift", "shopt", "suspend", "test", "times",
      "true", "type", "typeset", "ulimit", "umask", "unalias", "unset", "wait"};
  return kData.contains(name);
}

// Variables whose text the shell itself runs or expands as a prompt.
bool shell_code_variable(std::string_view name) {
  return in(name, {"PS1", "PS2", "PS3", "PS4", "PROMPT_COMMAND", "BASH_ENV", "ENV"});
}

WordVerdict all(const std::string& why, bool literal_ok = false) {
  WordVerdict v;
  v.whole = v.file = v.larger = why;
  v.literal_ok = literal_ok;
  return v;
}
WordVerdict data(std::string larger) {
  WordVerdict v;
  v.larger = std::move(larger);
  return v;
}
std::string runs(std::string_view who) {
  return "inside text that " + std::string(who) + " runs as a script";
}

constexpr std::string_view kCommandName = "as the name of a command";

// A word with an expansion in it: what it expands to is not known, and
// its text is not read further, so that reading a word costs no more than
// the bytes before its first expansion.
ShellWord expanded(ShellWord w) {
  w.literal = false;
  w.text.clear();
  return w;
}

}  // namespace

ShellWord ReadShellWord(std::string_view raw) {
  ShellWord w;
  // NAME=... or NAME+=...: only the name's bytes are looked at.
  std::size_t n = 0;
  while (n < raw.size() && ascii_word(raw[n])) ++n;
  const std::size_t eq = n < raw.size() && raw[n] == '+' ? n + 1 : n;
  if (eq < raw.size() && raw[eq] == '=' && ascii_name(raw.substr(0, n))) {
    w.assignment = true;
    w.name = std::string(raw.substr(0, n));
  }
  // The test commands, which no glob could be.
  if (raw == "[" || raw == "[[" || raw == "]" || raw == "]]") {
    w.literal = true;
    w.text = std::string(raw);
    return w;
  }
  // bash sets BASH to its own path: that shell is bash.
  for (std::string_view s : {"$BASH", "${BASH}", "\"$BASH\"", "\"${BASH}\""}) {
    if (raw == s) {
      w.literal = true;
      w.text = "bash";
      return w;
    }
  }
  w.literal = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      ++i;
    } else if (c == '\\' && i + 1 < raw.size()) {
      w.text += raw[++i];
    } else if (c == '\'') {
      const std::size_t e = raw.find('\'', i + 1);
      if (e == kNpos) break;
      w.text += raw.substr(i + 1, e - i - 1);
      i = e;
    } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      // $'...': its escapes are decoded before the command is looked up.
      for (i += 2; i < raw.size() && raw[i] != '\''; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          i = ansi_escape(raw, i + 1, w.text);
        } else {
          w.text += raw[i];
        }
      }
    } else if (c == '"' || (c == '$' && i + 1 < raw.size() && raw[i + 1] == '"')) {
      if (c == '$') ++i;
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '$' || raw[i] == '`') return expanded(std::move(w));
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        w.text += raw[i];
      }
    } else {
      if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || c == '{' || c == '~')
        return expanded(std::move(w));
      w.text += c;
    }
  }
  return w;
}

// One program named among a command's words, reading the words after it.
struct SimpleCommand::Program {
  const Spec* spec = nullptr;
  Kind kind = Kind::kPlain;
  std::string name;        // its base name, for error texts
  bool effective = false;  // it is the command that runs, not one of its arguments
  bool options_done = false;
  int operands = 0;
  // The next word is an option's argument: what it is.
  // kFile: a file of code, which may be its standard input.
  enum class Next { kNone, kData, kCode, kFile, kName } next = Next::kNone;
  std::string next_why;
  bool c = false, s = false;   // shells: -c and -s
  bool code_given = false;     // a code option or program file was given
  bool stdin_program = false;  // its program is its standard input
  bool unknown = false;        // an option nobody can read
  bool unset_next = false;     // env -u: the next word names a variable
  int left = 0;                // wrappers: operands before the command

  Program(const Spec* sp, std::string n, bool eff)
      : spec(sp), kind(sp ? sp->kind : Kind::kPlain), name(std::move(n)), effective(eff) {
    if (sp) left = sp->operands;
  }

  // Reads one option word: what follows it and the flags it sets. Returns
  // why the word itself is code (an attached program), or "".
  std::string option(const ShellWord& w) {
    static const Spec kNone;
    const Spec& sp = spec ? *spec : kNone;
    if (is_long(w)) {
      const std::string_view n = long_name(w.text);
      const bool attached = n.size() != w.text.size();
      const auto listed = [&](const std::vector<std::string_view>& l) {
        return std::find(l.begin(), l.end(), n) != l.end();
      };
      const bool code = listed(sp.long_code);
      if (code || listed(sp.long_file)) {
        code_given = true;
        // Named by its one-letter form, as scripts mostly write it.
        const std::string why = runs(
            name + (code && !sp.short_code.empty() ? " -" + std::string(1, sp.short_code[0]) : ""));
        if (attached) {
          if (is_stdin_path(std::string_view(w.text).substr(n.size() + 1))) stdin_program = true;
          return why;
        }
        next = code ? Next::kCode : Next::kFile;
        next_why = why;
      } else if (listed(sp.long_arg) && !attached) {
        next = Next::kData;
      }
      return {};
    }
    for (std::size_t i = 1; i < w.text.size(); ++i) {
      const char l = w.text[i];
      const bool last = i + 1 == w.text.size();
      if (kind == Kind::kShell) {
        if (l == 'c') c = true;
        if (l == 's') s = true;
        if ((l == 'o' || l == 'O') && last) next = Next::kData;
        continue;
      }
      const bool code = sp.short_code.find(l) != kNpos;
      if (code || sp.short_file.find(l) != kNpos) {
        code_given = true;
        const std::string why = runs(name + (code ? " -" + std::string(1, l) : ""));
        if (last) {
          next = code ? Next::kCode : Next::kFile;
          next_why = why;
          return {};
        }
        if (!code && is_stdin_path(std::string_view(w.text).substr(i + 1))) stdin_program = true;
        return why;
      }
      if (sp.short_arg.find(l) != kNpos) {
        if (last) next = Next::kData;
        return {};
      }
    }
    return {};
  }

  // The next word's role when this program is named among the arguments
  // of another: only what its code options and command strings give it.
  std::string secondary(const ShellWord& w) {
    if (kind == Kind::kEval) return runs("eval");
    if (next != Next::kNone) {
      const Next n = std::exchange(next, Next::kNone);
      return n == Next::kCode || n == Next::kFile ? next_why : "";
    }
    const bool ordered = kind == Kind::kShell || kind == Kind::kInterp || kind == Kind::kProgram;
    if ((!ordered || !options_done) && is_option(w)) return option(w);
    if (!ordered || options_done) return {};
    options_done = true;
    return kind == Kind::kShell && c ? runs(name + " -c") : "";
  }
};

SimpleCommand::SimpleCommand(const std::set<std::string, std::less<>>* functions,
                             const FunctionInputs* inputs)
    : functions_(functions), inputs_(inputs) {}
SimpleCommand::~SimpleCommand() = default;
SimpleCommand::SimpleCommand(SimpleCommand&&) noexcept = default;
SimpleCommand& SimpleCommand::operator=(SimpleCommand&&) noexcept = default;

namespace {

// Who the command is, in an error text.
std::string who_is(bool expansion, const std::string& function, const std::string& name) {
  if (expansion) return "a command named by an expansion";
  if (!function.empty()) return "a function of the script";
  return name;
}

constexpr std::string_view kBehind = "inside text that a shell behind ";
constexpr std::string_view kWithout = " runs without the script's environment";

}  // namespace

WordVerdict SimpleCommand::Add(const ShellWord& w) {
  ++words_;
  if (eval_) eval_->Add(w);
  if (!sticky_.empty()) return all(sticky_);
  if (leading_ && w.assignment) {
    WordVerdict v;
    v.assignment = true;
    if (shell_code_variable(w.name)) v.whole = v.file = v.larger = runs("the shell");
    return v;
  }
  leading_ = false;
  const bool wrapped = wrapper_ != nullptr;
  WordVerdict v;
  if (auto wv = wrapped ? wrapper_word(w) : std::nullopt) {
    v = std::move(*wv);
  } else if (!named_) {
    return name_word(w);
  } else {
    v = argument(w);
  }
  // A file the word names (a process substitution): data only to the
  // programs known to read files as data.
  if (v.file.empty()) {
    if (wrapped && wrapper_) {
      v.file = "inside text that " + wrapper_->name + " may run as a script";
    } else if (!wrapped && !(reads_as_data(name_) && function_.empty() && !expansion_)) {
      v.file = "inside text that " + who_is(expansion_, function_, name_) + " may run as a script";
    }
  }
  return v;
}

std::optional<WordVerdict> SimpleCommand::wrapper_word(const ShellWord& w) {
  Program& p = *wrapper_;
  const std::string& who = p.name;
  const std::string larger = "inside text that " + who + " may run as a script";
  const auto strip = [&](std::string_view why) {
    if (strips_.empty()) strips_ = why;
  };
  if (p.next != Program::Next::kNone) {
    const auto next = std::exchange(p.next, Program::Next::kNone);
    if (next == Program::Next::kCode) {
      // flock -c runs its command string and nothing after it.
      if (who == "flock") sticky_ = p.next_why;
      return all(p.next_why);
    }
    if (std::exchange(p.unset_next, false) && (!w.literal || w.text.starts_with("TAVRIN_")))
      strip("env -u");
    return data(larger);
  }
  if (!p.options_done) {
    if (w.literal && w.text == "--") {
      p.options_done = true;
      return WordVerdict{};
    }
    if (who == "env" && ((w.literal && w.text == "-") || w.assignment || !w.literal)) {
      if (!w.literal) strip("env");  // options nobody can read here
      if (w.literal && w.text == "-") strip("env -i");
      WordVerdict v;
      // What env puts into the environment of the command it runs.
      v.assignment = w.assignment;
      if (!w.assignment) v.larger = larger;
      return v;
    }
    if (is_option(w) && w.text[0] == '-') {
      const std::string& o = w.text;
      const bool cluster = !o.starts_with("--");
      const auto has = [&](char l) { return cluster && o.find(l, 1) != kNpos; };
      if (who == "exec" && has('c')) strip("exec -c");
      if (who == "env" && (o == "--ignore-environment" || has('i'))) strip("env -i");
      if (who == "env" && (o == "-u" || o == "--unset")) p.unset_next = true;
      if (who == "env" && ((o.starts_with("-u") && o != "-u") || o.starts_with("--unset=")))
        strip("env -u");
      if ((who == "sudo" || who == "doas") &&
          (o == "--shell" || o == "--login" || has('s') || has('i'))) {
        // Its words are joined into a shell's command line.
        sticky_ = runs("sudo -s");
      }
      if (who == "command" && (has('v') || has('V'))) {
        no_command_ = named_ = true;
        name_ = "command";
        program_ = std::make_unique<Program>(nullptr, name_, true);
        wrapper_.reset();
        return WordVerdict{};
      }
      if (std::string why = p.option(w); !why.empty()) return all(why);
      return WordVerdict{};
    }
  }
  if (p.left > 0) {
    --p.left;
    return data(larger);
  }
  if (who == "flock" && w.literal && (w.text == "-c" || w.text == "--command")) {
    p.next = Program::Next::kCode;
    p.next_why = runs("flock -c");
    return WordVerdict{};
  }
  wrapper_.reset();
  return std::nullopt;
}

WordVerdict SimpleCommand::name_word(const ShellWord& w) {
  const WordVerdict v = all(std::string(kCommandName));
  if (!w.literal) {
    named_ = expansion_ = true;
    program_ = std::make_unique<Program>(nullptr, "", true);
    program_->kind = Kind::kExpansion;
    return v;
  }
  if (words_ == 1 && w.text == "exec") exec_ = true;
  const Spec* spec = spec_for(w.text);
  const bool function = functions_ && functions_->contains(w.text);
  if (spec && spec->kind == Kind::kWrapper && !function) {
    wrapper_ = std::make_unique<Program>(spec, std::string(base_name(w.text)), false);
    if (wrapper_->name == "sudo" || wrapper_->name == "doas") {
      if (strips_.empty()) strips_ = wrapper_->name;
    }
    if (wrapper_->name == "xargs") xargs_ = "xargs";
    return v;
  }
  named_ = true;
  name_ = std::string(base_name(w.text));
  function_ = function ? w.text : "";
  program_ = std::make_unique<Program>(spec, name_, true);
  if (program_->kind == Kind::kAllCode) sticky_ = runs(name_);
  if (program_->kind == Kind::kEval) eval_ = std::make_unique<SimpleCommand>(functions_, inputs_);
  return v;
}

WordVerdict SimpleCommand::argument(const ShellWord& w) {
  Program& p = *program_;
  const bool text_ok = takes_text(name_) && function_.empty() && !expansion_;
  WordVerdict v = data(text_ok ? ""
                               : "inside text that " + who_is(expansion_, function_, name_) +
                                     " may run as a script");
  using Next = Program::Next;
  // The argument of an option that takes one.
  const auto option_argument = [&]() {
    if (p.next == Next::kNone) return false;
    const Next n = std::exchange(p.next, Next::kNone);
    if (n != Next::kData) v = all(p.next_why);
    if (n == Next::kFile && (!w.literal || is_stdin_path(w.text))) p.stdin_program = true;
    return true;
  };
  const auto read_option = [&]() {
    if (std::string why = p.option(w); !why.empty()) v = all(why);
  };
  // An option, its argument or "--" before the first operand.
  const auto leading_option = [&]() {
    if (option_argument()) return true;
    if (p.options_done) return false;
    if (w.literal && w.text == "--") {
      p.options_done = true;
    } else if (is_option(w)) {
      read_option();
    } else {
      return false;
    }
    return true;
  };
  switch (p.kind) {
    case Kind::kExpansion: {
      // Any program at all, a shell or an interpreter among them.
      const std::string why =
          "inside text that a command named by an expansion may run as a script";
      v.larger = why;
      if (option_argument()) break;
      if (!p.options_done && is_option(w)) {
        const bool cluster = !w.text.starts_with("--");
        if (cluster && w.text.find('c', 1) != kNpos) p.c = true;
        if (in(w.text, {"-e", "-E", "--eval"})) p.next = Next::kCode, p.next_why = why;
        break;
      }
      p.options_done = true;
      if (p.operands++ > 0) break;
      if (p.c) {
        v = all(why);
      } else {
        v.file = why;  // a script it may run
      }
      break;
    }
    case Kind::kShell: {
      if (leading_option()) break;
      if (!p.options_done && !w.literal) p.unknown = true;
      p.options_done = true;
      if (p.operands++ > 0 || p.s) break;
      if (!w.literal || is_stdin_path(w.text)) p.stdin_program = true;
      if (!p.c) {
        v = all(runs(p.name));  // its script
      } else if (!strips_.empty()) {
        v = all(std::string(kBehind) + strips_ + std::string(kWithout));
      } else {
        v = all(runs(p.name + " -c"), true);
      }
      break;
    }
    case Kind::kInterp:
    case Kind::kProgram:
      if (leading_option()) break;
      // Options after the script are the script's.
      p.options_done = true;
      if (p.operands++ > 0 || p.code_given) break;
      if (w.literal && is_stdin_path(w.text)) p.stdin_program = true;
      v = all(runs(p.name));
      break;
    case Kind::kEval:
      v = all(runs("eval"), p.operands++ == 0);
      break;
    case Kind::kSource:
      if (p.operands++ > 0) break;
      if (!w.literal || is_stdin_path(w.text)) p.stdin_program = true;
      v = all(runs("source"));
      break;
    case Kind::kTrap:
      if (!p.options_done && is_option(w)) break;
      p.options_done = true;
      if (p.operands++ == 0) v = all(runs("trap"), true);
      break;
    case Kind::kSu:
      if (option_argument()) break;
      if (is_option(w)) {
        read_option();
        break;
      }
      if (w.literal && w.text == "-") break;
      // The user, then arguments of the user's shell.
      if (p.operands++ > 0) v = all(runs(p.name));
      break;
    case Kind::kSg:
      if (w.literal && (w.text == "-" || w.text == "-c")) break;
      if (p.operands++ > 0) v = all(runs("sg -c"));
      break;
    case Kind::kCodeOption:
      if (leading_option()) break;
      if (p.spec->runs_operand && p.operands == 0) v = all(std::string(kCommandName));
      ++p.operands;
      // Past git's subcommand, options are the subcommand's own.
      if (p.name == "git") p.options_done = true;
      break;
    case Kind::kNames:
      v = all("inside text that " + p.name + " reads as a variable name");
      break;
    case Kind::kLet:
      v = all("inside text that let evaluates as arithmetic");
      break;
    case Kind::kUnset:
      v = all("inside text that unset reads as a variable name");
      break;
    case Kind::kRead: {
      const std::string names = "inside text that read reads as a variable name";
      if (p.next != Next::kNone) {
        // A prompt, a delimiter, a count: data; read -a: a name.
        if (std::exchange(p.next, Next::kNone) == Next::kName) v = all(names);
        break;
      }
      if (is_option(w)) {
        const char l = w.text.back();
        if (std::string_view("pdintNu").find(l) != kNpos) p.next = Next::kData;
        if (l == 'a') p.next = Next::kName;
        break;
      }
      v = all(names);
      break;
    }
    case Kind::kPrintf:
      if (p.next != Next::kNone) {
        p.next = Next::kNone;
        v = all("inside text that printf -v reads as a variable name");
        break;
      }
      if (!p.options_done && w.literal && w.text == "-v") {
        p.next = Next::kName;
        break;
      }
      if (!p.options_done && w.literal && w.text == "--") {
        p.options_done = true;
        break;
      }
      p.options_done = true;
      if (p.operands++ == 0) v.larger = "inside text that printf reads as its format";
      break;
    case Kind::kTest:
      if (p.next != Next::kNone) {
        p.next = Next::kNone;
        v = all("inside text that " + p.name + " reads as a variable name");
      } else if (w.literal && w.text == "-v") {
        p.next = Next::kName;
      }
      break;
    case Kind::kDoubleTest:
      if (p.next == Next::kName) {
        p.next = Next::kNone;
        v = all("inside text that [[ reads as a variable name");
      } else if (p.next == Next::kCode) {
        p.next = Next::kNone;
        v = all("inside text that [[ evaluates as arithmetic");
      } else if (w.literal && w.text == "-v") {
        p.next = Next::kName;
      } else if (w.literal && in(w.text, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})) {
        p.next = Next::kCode;
      } else {
        v.test_operand = true;
      }
      break;
    case Kind::kFind:
      if (w.literal && in(w.text, {"-exec", "-execdir", "-ok", "-okdir"})) {
        // The command it runs, up to ";" or "+", is read as a command.
        find_ = std::move(program_);
        secondary_.reset();
        named_ = false;
        name_.clear();
        return v;
      }
      break;
    case Kind::kPlain:
    case Kind::kWrapper:
    case Kind::kAllCode:
      break;
  }
  if (find_ && w.literal && (w.text == ";" || w.text == "+")) {
    program_ = std::move(find_);
    secondary_.reset();
    name_ = "find";
    function_.clear();
    expansion_ = false;
    return {};
  }

  // A program named among the arguments runs what its code options give
  // it (find -exec, a function that runs its arguments, sudo).
  if (secondary_ && v.whole.empty()) {
    Program& s = *secondary_;
    if (std::string why = s.secondary(w); !why.empty()) {
      v = all(why);
      if (s.kind == Kind::kShell && !strips_.empty()) {
        v = all(std::string(kBehind) + strips_ + std::string(kWithout));
      }
    }
  }
  if (v.whole.empty() && w.literal) {
    const Spec* spec = spec_for(w.text);
    if (spec && in(base_name(w.text), {"mapfile", "readarray", "compgen", "complete", "enable"}))
      spec = nullptr;
    if (spec && (spec->kind == Kind::kShell || spec->kind == Kind::kInterp ||
                 spec->kind == Kind::kProgram || spec->kind == Kind::kEval ||
                 spec->kind == Kind::kSu || spec->kind == Kind::kCodeOption)) {
      secondary_ = std::make_unique<Program>(spec, std::string(base_name(w.text)), false);
    }
  }
  return v;
}

InputReaders SimpleCommand::Input() const {
  InputReaders r;
  if (!xargs_.empty()) r.who = xargs_;
  if (!named_ || no_command_) return r;
  if (r.who.empty() && expansion_) r.who = "a command named by an expansion";
  if (r.who.empty() && !function_.empty()) {
    // While the functions are being read, nothing is known of them yet.
    if (!inputs_) return r;
    if (const auto it = inputs_->find(function_); it != inputs_->end()) {
      if (!it->second.who.empty()) r.who = "a function of the script";
      if (!it->second.other.empty()) r.other = "a function of the script";
      return r;
    }
  }
  if (r.who.empty() && eval_) r = eval_->Empty() ? InputReaders{} : eval_->Input();
  if (r.who.empty() && program_ && !eval_) {
    const Program& p = *program_;
    switch (p.kind) {
      case Kind::kShell:
        if (!p.c && (p.s || p.operands == 0 || p.stdin_program || p.unknown)) r.who = "a shell";
        break;
      case Kind::kInterp:
        if (!p.code_given && (p.operands == 0 || p.stdin_program)) r.who = p.name;
        break;
      case Kind::kProgram:
        if (p.stdin_program) r.who = p.name;
        break;
      case Kind::kSource:
        if (p.stdin_program) r.who = "a shell";
        break;
      default:
        if ((p.spec && p.spec->reads_input) || p.stdin_program ||
            in(p.name, {"at", "batch", "crontab"}))
          r.who = p.name;
        break;
    }
  }
  // awk and sed with their program given read their input as data; a
  // shell or an interpreter running a script file gives its input to that
  // script, which is the script author's own.
  const Program* p = program_.get();
  const bool given_program =
      p && !p->stdin_program &&
      ((p->kind == Kind::kProgram && (p->code_given || p->operands > 0)) ||
       (p->kind == Kind::kShell && !p->c && !p->s && !p->unknown && p->operands > 0) ||
       (p->kind == Kind::kInterp && !p->code_given && p->operands > 0));
  if (r.other.empty()) {
    if (!r.who.empty()) {
      r.other = r.who;
    } else if (expansion_ || !function_.empty()) {
      r.other = who_is(expansion_, function_, name_);
    } else if (!eval_ && !reads_as_data(name_) && !given_program) {
      r.other = name_;
    }
  }
  return r;
}

std::string SimpleCommand::AssignmentRefusal() const {
  if (!named_ || no_command_ || (takes_text(name_) && function_.empty() && !expansion_)) return {};
  return "inside an assignment that " + who_is(expansion_, function_, name_) +
         " may run as a script";
}

bool SimpleCommand::MovesScript() const { return exec_ && !named_; }

}  // namespace tavrin::scriptparams
