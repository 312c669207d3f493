#include "internal/scriptparams/script_context.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tavrin::scriptparams {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

enum class Kind {
  kTop,           // the script's own commands
  kCommandSub,    // bash $(...), <(...), >(...); PowerShell $(...)
  kArith,         // bash $((...)), ((...)), $[...]
  kParam,         // bash ${...}
  kDouble,        // "..."
  kSingle,        // '...'
  kAnsi,          // bash $'...'
  kBackquote,     // bash `...`
  kComment,       // to the end of the line
  kBlockComment,  // PowerShell <# ... #>
  kBracedVar,     // PowerShell ${...}
  kHereDoc,       // an unquoted here-document body; PowerShell @"..."@
  kQuotedHereDoc,
};

bool is_command(Kind k) { return k == Kind::kTop || k == Kind::kCommandSub; }
bool is_here_doc(Kind k) { return k == Kind::kHereDoc || k == Kind::kQuotedHereDoc; }

// bash drops backslash-newline before it reads these; inside '...', $'...',
// comments and quoted here-document bodies the two bytes stay.
bool joins_lines(Kind k) {
  return k != Kind::kSingle && k != Kind::kAnsi && k != Kind::kComment && k != Kind::kQuotedHereDoc;
}

// One letter a kind, in the order of Kind, for the nesting signature.
char letter(Kind k) { return std::string_view("TCAPDSNB##VHQ")[static_cast<std::size_t>(k)]; }

// Why no reference can stand inside a frame of this kind; nullptr when one can.
const char* refusal(Kind k) {
  switch (k) {
    case Kind::kComment:
    case Kind::kBlockComment:
      return "inside a comment";
    case Kind::kBackquote:
      return "inside a backquoted command";
    case Kind::kParam:
      return "inside a parameter expansion";
    case Kind::kArith:
      return "inside an arithmetic expression";
    case Kind::kBracedVar:
      return "inside a braced variable name";
    default:
      return nullptr;
  }
}

Context context_of(Kind k) {
  switch (k) {
    case Kind::kTop:
    case Kind::kCommandSub:
      return Context::kWord;
    case Kind::kDouble:
      return Context::kDoubleQuoted;
    case Kind::kSingle:
      return Context::kSingleQuoted;
    case Kind::kAnsi:
      return Context::kAnsiQuoted;
    case Kind::kHereDoc:
      return Context::kHereDocument;
    case Kind::kQuotedHereDoc:
      return Context::kQuotedHereDocument;
    default:
      return Context::kNone;
  }
}

struct Pending {
  std::string delim;
  bool quoted = false;
  bool strip = false;
  std::string code;  // the command reads the body as a script: who, for an error
};

// A word of a bash simple command, as far as it matters here.
struct Word {
  bool literal = false;  // no expansion in it: `text` is what the command sees
  bool assignment = false;
  bool function = false;  // names a function the script defined: not literal either
  std::string text;
};

// What a word of a simple command is to the command that gets it.
struct Role {
  // kCode: the word is a script. kCodeInside: what a substitution in it
  // prints is. kQuotedCode: its quoted text and substitutions may be.
  // kTestOperand: an operand of [[ that arithmetic may read, once the
  // word after it is known.
  enum Kind { kData, kCode, kCodeInside, kQuotedCode, kTestOperand } kind = kData;
  std::string why;          // "inside text that eval runs as a script"
  bool literal_ok = false;  // '...' starting the word may keep a reference inside
};

struct Frame {
  Kind kind = Kind::kTop;
  int depth = 0;                 // parentheses (or brackets) opened inside and not yet closed
  char open = '(', close = ')';  // kArith
  bool word_start = true;        // command frames: the next character begins a word
  std::vector<Pending> pending;  // bash command frames: bodies that follow the next line feed
  std::size_t end = kNpos;       // here-documents: where the body ends
  std::size_t resume = kNpos;    // and where reading goes on after the terminator
  std::string delim;
  std::string code;           // here-documents: read as a script by this
  std::size_t start = kNpos;  // where the frame opened
  // bash command frames: the simple command being read.
  std::size_t word_begin = kNpos;  // the current word's first byte
  bool target_word = false;        // it names a redirection's file
  bool herestring_word = false;    // it is a here-string
  bool input_word = false;         // it names a file the command reads its input from
  bool redirect_next = false, herestring_next = false, input_next = false;
  bool output_sub = false;          // a >(...) that reads what its command writes
  std::string output_reader;        // who reads the output of the command being read, as a script
  std::vector<Word> words;          // the command's words before it
  std::vector<std::size_t> shells;  // those that name a shell
  // Spans in operands of [[ and the index of their word: refused when an
  // arithmetic comparison follows.
  std::vector<std::pair<std::size_t, std::size_t>> test_operands;
  std::size_t pending_mark = 0;           // pending bodies this command added start here
  std::vector<std::size_t> cmd_sites;     // spans inside the command
  std::vector<std::size_t> stdin_sites;   // spans in its here-strings
  std::vector<std::size_t> pipe_sites;    // spans in commands piped into it
  bool after_pipe = false;                // the last command ended in "|"
  std::vector<std::size_t> piped_bodies;  // pending bodies of commands piped into it
  // Compound commands open here ("(", "{", "if", a loop, "case"): each
  // takes what is piped into it for all its commands.
  struct Group {
    char kind;
    std::vector<std::size_t> fed;    // spans piped into the group
    std::vector<std::size_t> sites;  // spans of the group's own commands
    bool reads = false;              // a command in it reads its input as a script
    std::string reader;
  };
  std::vector<Group> groups;
  std::string closed_reader;   // a group just closed read its input: who
  std::size_t stmt_begin = 0;  // PowerShell: where the statement began
  // PowerShell: how far the statement has been read for a program that
  // runs text, and what was found.
  std::size_t ps_from = kNpos, ps_scanned = 0;
  std::string ps_token, ps_tail, ps_who;
};

bool bash_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == '(' || c == ')';
}

bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), ascii_word);
}

// PowerShell reads these as single and double quotes alike.
std::size_t ps_single_at(std::string_view t, std::size_t i) {
  if (i < t.size() && t[i] == '\'') return 1;
  if (i + 2 < t.size() && t[i] == '\xE2' && t[i + 1] == '\x80' &&
      (t[i + 2] >= '\x98' && t[i + 2] <= '\x9B'))
    return 3;
  return 0;
}
std::size_t ps_double_at(std::string_view t, std::size_t i) {
  if (i < t.size() && t[i] == '"') return 1;
  if (i + 2 < t.size() && t[i] == '\xE2' && t[i + 1] == '\x80' &&
      (t[i + 2] >= '\x9C' && t[i + 2] <= '\x9E'))
    return 3;
  return 0;
}

// Bytes of the UTF-8 sequence a lead byte opens (1 for anything else).
std::size_t char_len(char lead) {
  auto b = static_cast<unsigned char>(lead);
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// ---- bash simple commands: which words another parse reads as a script ----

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
  switch (c) {
    case 'a':
      out += '\a';
      return i;
    case 'b':
      out += '\b';
      return i;
    case 'e':
    case 'E':
      out += '\x1b';
      return i;
    case 'f':
      out += '\f';
      return i;
    case 'n':
      out += '\n';
      return i;
    case 'r':
      out += '\r';
      return i;
    case 't':
      out += '\t';
      return i;
    case 'v':
      out += '\v';
      return i;
    default:
      break;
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
    if (c == 'x' || v < 0x80) {
      out += static_cast<char>(v);
    } else {
      // No command the reader knows has a letter past ASCII in its name.
      out += '\x80';
    }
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

// A word's text as the command sees it when nothing in it expands.
Word read_word(std::string_view raw) {
  Word w;
  std::size_t eq = raw.find('=');
  if (eq != kNpos && eq > 0) {
    std::string_view name = raw.substr(0, raw[eq - 1] == '+' ? eq - 1 : eq);
    w.assignment = ascii_name(name);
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
        if (raw[i] == '$' || raw[i] == '`') w.literal = false;
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        w.text += raw[i];
      }
    } else {
      if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || c == '{' || c == '~')
        w.literal = false;
      w.text += c;
    }
  }
  return w;
}

std::string_view base_name(std::string_view s) {
  const std::size_t slash = s.rfind('/');
  return slash == kNpos ? s : s.substr(slash + 1);
}

bool is_shell(const Word& w) {
  if (!w.literal) return false;
  const std::string_view b = base_name(w.text);
  for (std::string_view s : {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "yash"}) {
    if (b == s) return true;
  }
  return false;
}

bool is_option(const Word& w) {
  return w.literal && w.text.size() > 1 && (w.text[0] == '-' || w.text[0] == '+') && w.text != "--";
}

// A cluster of one-letter options ("-lc") that holds `letter`.
bool short_option_has(const Word& w, char letter) {
  return is_option(w) && w.text[1] != '-' && w.text.find(letter, 1) != std::string::npos;
}

bool is_named(const Word& w, std::initializer_list<std::string_view> names) {
  if (!w.literal) return false;
  for (std::string_view n : names) {
    if (w.text == n || base_name(w.text) == n) return true;
  }
  return false;
}

bool is_stdin_path(std::string_view p) {
  return p == "/dev/stdin" || p == "/dev/fd/0" || p == "/proc/self/fd/0";
}

// Past the options of a wrapper starting at `i`; `with_arg` lists the
// options that take the next word.
std::size_t skip_options(const std::vector<Word>& w, std::size_t i, std::size_t n,
                         std::initializer_list<std::string_view> with_arg) {
  while (i < n && (is_option(w[i]) || w[i].text == "--")) {
    if (w[i].text == "--") return i + 1;
    const std::string& o = w[i].text;
    ++i;
    for (std::string_view a : with_arg) {
      if (o == a) {
        ++i;
        break;
      }
    }
  }
  return i;
}

// A simple command's name, seen through the wrappers that run another
// command, and what those wrappers do on the way.
struct CommandName {
  std::size_t index = 0;      // among the words; n when it is not among them
  std::string strips;         // a wrapper that does not pass the environment on: "env -i"
  bool xargs = false;         // xargs runs it with words read from its input
  bool joined = false;        // sudo -s or -i: its words are joined into a shell's command line
  std::size_t split = kNpos;  // the index of an `env -S` string
};

CommandName command_name(const std::vector<Word>& w, std::size_t n) {
  CommandName c;
  std::size_t& i = c.index;
  const auto strip = [&](std::string_view who) {
    if (c.strips.empty()) c.strips = who;
  };
  while (i < n && w[i].assignment) ++i;
  while (i < n) {
    const Word& name = w[i];
    if (is_named(name, {"builtin", "nohup", "setsid", "command", "time"})) {
      i = skip_options(w, i + 1, n, {});
    } else if (is_named(name, {"exec"})) {
      for (std::size_t j = i + 1; j < n && is_option(w[j]); ++j) {
        if (short_option_has(w[j], 'c')) strip("exec -c");
      }
      i = skip_options(w, i + 1, n, {"-a"});
    } else if (is_named(name, {"nice"})) {
      i = skip_options(w, i + 1, n, {"-n"});
    } else if (is_named(name, {"sudo", "doas"})) {
      strip(base_name(name.text));
      const std::size_t past =
          skip_options(w, i + 1, n, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "-T"});
      for (std::size_t j = i + 1; j < past; ++j) {
        const std::string& o = w[j].text;
        if (o == "--shell" || o == "--login" || short_option_has(w[j], 's') ||
            short_option_has(w[j], 'i')) {
          c.joined = true;
        }
      }
      i = past;
    } else if (is_named(name, {"stdbuf"})) {
      i = skip_options(w, i + 1, n, {"-i", "-o", "-e"});
    } else if (is_named(name, {"timeout"})) {
      i = skip_options(w, i + 1, n, {"-s", "-k"}) + 1;  // and the duration
    } else if (is_named(name, {"xargs"})) {
      c.xargs = true;
      i = skip_options(w, i + 1, n, {"-I", "-n", "-d", "-P", "-L", "-s", "-E", "-a"});
    } else if (is_named(name, {"env"})) {
      ++i;
      while (i < n && (is_option(w[i]) || w[i].text == "--" || w[i].text == "-" ||
                       w[i].assignment || !w[i].literal)) {
        const Word& o = w[i];
        ++i;
        if (!o.literal) {
          strip("env");  // options nobody can read here
          continue;
        }
        if (o.text == "-" || o.text == "--ignore-environment" || short_option_has(o, 'i')) {
          strip("env -i");
        }
        if (o.text == "-u" || o.text == "--unset") {
          if (i < n && (!w[i].literal || w[i].text.starts_with("TAVRIN_"))) strip("env -u");
          ++i;
        } else if (o.text.starts_with("-u") || o.text.starts_with("--unset=")) {
          strip("env -u");
        }
        if (o.text == "-C") ++i;
        if (o.text == "-S" || o.text == "--split-string") c.split = i;
        if (o.text == "--") break;
      }
    } else {
      return c;
    }
  }
  i = n;
  return c;
}

// Whether word n is the command string of the shell at w[k]: options
// that hold "c" and nothing else between them.
bool shell_command_string(const std::vector<Word>& w, std::size_t k, std::size_t n) {
  bool has_c = false;
  for (std::size_t j = k + 1; j < n; ++j) {
    const Word& o = w[j];
    if (o.text == "--" && o.literal) continue;
    if (!is_option(o)) return false;
    if (short_option_has(o, 'c')) has_c = true;
    if (o.text == "-o" || o.text == "+o" || o.text == "-O" || o.text == "+O" ||
        o.text == "--rcfile" || o.text == "--init-file")
      ++j;
  }
  return has_c;
}

// Whether word n is the script operand of the shell at w[k] (no -c, no -s).
bool shell_script_operand(const std::vector<Word>& w, std::size_t k, std::size_t n) {
  for (std::size_t j = k + 1; j < n; ++j) {
    const Word& o = w[j];
    if (o.literal && o.text == "--") return j + 1 == n;
    if (!is_option(o)) return false;
    if (short_option_has(o, 'c') || short_option_has(o, 's')) return false;
    if (o.text == "-o" || o.text == "+o" || o.text == "-O" || o.text == "+O" ||
        o.text == "--rcfile" || o.text == "--init-file")
      ++j;
  }
  return true;
}

// Whether word n is the command of a program that takes one with -c or
// --command (su, runuser, script, flock), or is itself "--command=...".
bool command_option_argument(const std::vector<Word>& w, std::size_t name, std::size_t n,
                             std::string_view current) {
  if (current.starts_with("--command=") || current.starts_with("--session-command=")) return true;
  if (n == name + 1) return false;
  const Word& o = w[n - 1];
  return o.literal &&
         (o.text == "--command" || o.text == "--session-command" || short_option_has(o, 'c'));
}

bool is_arithmetic_test(std::string_view op) {
  return op == "-eq" || op == "-ne" || op == "-lt" || op == "-le" || op == "-gt" || op == "-ge";
}

// Who a command not named by a literal word is, for an error text.
std::string unknown_command(const Word& w) {
  return w.function ? "a function of the script" : "a command named by an expansion";
}

// The role of the next word of a simple command whose words before it are
// w, `shells` the indexes of those that name a shell; `current` is that
// word's text up to where it is being read.
Role word_role(const std::vector<Word>& w, const std::vector<std::size_t>& shells,
               std::string_view current) {
  const std::size_t n = w.size();
  const CommandName c = command_name(w, n);
  const auto code = [](std::string who, bool literal_ok = false) {
    return Role{Role::kCode, "inside text that " + who + " runs as a script", literal_ok};
  };
  const bool substitution = current.starts_with("<(");
  if (c.split == n) return code("env -S");
  if (c.index < n && !w[c.index].literal) {
    // Any program at all, a shell among them.
    const std::string why =
        "inside text that " + unknown_command(w[c.index]) + " may run as a script";
    if (shell_command_string(w, c.index, n)) return {Role::kCode, why};
    if (substitution && shell_script_operand(w, c.index, n)) return {Role::kCodeInside, why};
    return {Role::kQuotedCode, why};
  }
  if (c.joined) return code("sudo -s");
  if (c.index < n) {
    const Word& name = w[c.index];
    // Every word is one line for another shell, on another host or again
    // and again.
    if (is_named(name, {"ssh", "watch"})) return code(std::string(base_name(name.text)));
    if (is_named(name, {"su", "runuser", "script", "flock"}) &&
        command_option_argument(w, c.index, n, current)) {
      return code(std::string(base_name(name.text)) + " -c");
    }
  }
  // A shell's command string, wherever the shell stands (find -exec).
  for (std::size_t k : shells) {
    if (!shell_command_string(w, k, n)) continue;
    const std::string shell = std::string(base_name(w[k].text)) + " -c";
    if (k == c.index && !c.strips.empty()) {
      return {Role::kCode, "inside text that a shell behind " + c.strips +
                               " runs without the script's environment"};
    }
    // Only where the shell is known to get this script's environment may
    // a reference stay for it to expand.
    const bool inherits = k == c.index || (c.index < n && is_named(w[c.index], {"find"}));
    return code(shell, inherits);
  }
  if (c.index >= n) return {};
  const Word& name = w[c.index];
  if (is_shell(name) && substitution && shell_script_operand(w, c.index, n)) {
    return {Role::kCodeInside,
            "inside text that " + std::string(base_name(name.text)) + " runs as a script"};
  }
  // Builtins that read a word as a variable's name or as arithmetic: a
  // subscript there runs what it holds.
  const auto parsed = [](std::string who, const char* as) {
    return Role{Role::kCode, "inside text that " + who + " " + as, false};
  };
  const std::string_view before = n > c.index + 1 ? std::string_view(w[n - 1].text) : "";
  const bool after_literal = n > c.index + 1 && w[n - 1].literal;
  if (name.literal && (name.text == "declare" || name.text == "typeset" || name.text == "local" ||
                       name.text == "readonly")) {
    return parsed(name.text, "reads as a variable name");
  }
  if (name.literal && name.text == "let") return parsed("let", "evaluates as arithmetic");
  if (name.literal && name.text == "read" &&
      !(after_literal && (before == "-p" || before == "-d" || before == "-i"))) {
    return parsed("read", "reads as a variable name");
  }
  if (name.literal && name.text == "printf" && after_literal && before == "-v") {
    return parsed("printf -v", "reads as a variable name");
  }
  if (name.literal && name.text == "[[") {
    if (after_literal && before == "-v") return parsed("[[", "reads as a variable name");
    if (after_literal && is_arithmetic_test(before)) return parsed("[[", "evaluates as arithmetic");
    return {Role::kTestOperand, "inside text that [[ evaluates as arithmetic"};
  }
  if (is_named(name, {"eval"})) return code("eval", c.index + 1 == n);
  if (is_named(name, {"source", "."}) && c.index + 1 == n) {
    return {Role::kCodeInside, "inside text that source runs as a script"};
  }
  if (is_named(name, {"trap"}) && skip_options(w, c.index + 1, n, {}) == n) {
    return code("trap", true);
  }
  return {};
}

// Who reads a finished simple command's standard input as a script, or
// parses it again ("a shell", "xargs"); empty when nothing does.
std::string stdin_reader(const std::vector<Word>& w) {
  const std::size_t n = w.size();
  const CommandName c = command_name(w, n);
  if (c.xargs) return "xargs";
  if (c.index >= n) return {};
  const Word& name = w[c.index];
  if (!name.literal) return unknown_command(name);
  if (is_named(name, {"su", "runuser", "ssh", "script"})) {
    return std::string(base_name(name.text));
  }
  if (is_shell(name)) {
    bool has_s = false;
    std::size_t j = c.index + 1;
    for (; j < n; ++j) {
      const Word& o = w[j];
      // Options that may be none at all, or a script operand that may be
      // the standard input.
      if (!o.literal) return "a shell";
      if (o.text == "--") {
        ++j;
        break;
      }
      if (!is_option(o)) break;
      if (short_option_has(o, 'c')) return {};
      if (short_option_has(o, 's')) has_s = true;
      if (o.text == "-o" || o.text == "+o" || o.text == "-O" || o.text == "+O" ||
          o.text == "--rcfile" || o.text == "--init-file")
        ++j;
    }
    if (has_s || j >= n) return "a shell";
    const Word& f = w[j];
    return !f.literal || f.text == "-" || is_stdin_path(f.text) ? "a shell" : "";
  }
  if (is_named(name, {"source", "."}) && c.index + 1 < n) {
    const Word& f = w[c.index + 1];
    if (!f.literal || f.text == "-" || is_stdin_path(f.text)) return "a shell";
  }
  return {};
}

class Reader {
 public:
  Reader(std::string_view text, bool pwsh, const std::vector<Span>& spans)
      : t_(text), pwsh_(pwsh), spans_(spans), sites_(spans.size()) {
    stack_.push_back(Frame{});
    if (!pwsh_) find_functions();
  }

  std::vector<Site> run() {
    for (;;) {
      if (next_ < spans_.size() && spans_[next_].offset == pos_) {
        report();
        continue;
      }
      if (std::size_t h = innermost_here_doc(); h != kNpos && pos_ >= stack_[h].end) {
        close_here_doc(h);
        continue;
      }
      if (pos_ >= t_.size()) break;
      if (pwsh_)
        pwsh_step();
      else
        bash_step();
    }
    if (!pwsh_) {
      end_word(false);
      end_command(false);
    }
    while (next_ < spans_.size()) refuse_next("inside another token");
    return std::move(sites_);
  }

 private:
  // Every name the script may define as a function, wherever it stands: a
  // body may call one defined further down. A name found inside quotes as
  // well only makes the reader warier.
  void find_functions() {
    const auto is_name = [](char c) { return ascii_word(c) || c == '-' || c == '.' || c == ':'; };
    for (std::size_t i = t_.find('('); i != kNpos; i = t_.find('(', i + 1)) {
      std::size_t j = i + 1;
      while (at(j) == ' ' || at(j) == '\t') ++j;
      if (at(j) != ')') continue;
      std::size_t e = i;
      while (e > 0 && (t_[e - 1] == ' ' || t_[e - 1] == '\t')) --e;
      std::size_t b = e;
      while (b > 0 && is_name(t_[b - 1])) --b;
      if (b < e) functions_.insert(std::string(t_.substr(b, e - b)));
    }
    for (std::size_t i = t_.find("function"); i != kNpos; i = t_.find("function", i + 1)) {
      std::size_t j = i + 8;
      if (at(j) != ' ' && at(j) != '\t') continue;
      while (at(j) == ' ' || at(j) == '\t') ++j;
      std::size_t e = j;
      while (e < t_.size() && is_name(t_[e])) ++e;
      if (e > j) functions_.insert(std::string(t_.substr(j, e - j)));
    }
  }

  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
  Frame& top() { return stack_.back(); }

  // bash: where reading really goes on from i, past any backslash-newline.
  std::size_t joined(std::size_t i) const {
    while (at(i) == '\\' && at(i + 1) == '\n') i += 2;
    return i;
  }
  // The k-th character from here as bash reads it, backslash-newline dropped.
  char peek(std::size_t k) const {
    std::size_t i = joined(pos_);
    for (; k > 0; --k) i = joined(i + 1);
    return at(i);
  }
  // Moves on k characters as bash reads them.
  void advance(std::size_t k) {
    for (; k > 0; --k) {
      step(joined(pos_) - pos_);
      step(1);
    }
  }

  void push(Kind k) {
    Frame f;
    f.kind = k;
    f.start = pos_;
    f.stmt_begin = pos_;
    stack_.push_back(std::move(f));
  }
  // Arithmetic opened by n bytes, `depth` of them its open brackets.
  void enter_arith(char open, char close, int depth, std::size_t n) {
    push(Kind::kArith);
    top().open = open;
    top().close = close;
    top().depth = depth;
    advance(n);
  }
  void pop() {
    if (stack_.size() > 1) stack_.pop_back();
    // What the frame held is one piece of the enclosing word.
    if (is_command(top().kind)) top().word_start = false;
  }
  // Opens a frame with the n characters that open it, or closes the top one
  // with the n characters that close it.
  void enter(Kind k, std::size_t n) {
    push(k);
    if (pwsh_)
      step(n);
    else
      advance(n);
  }
  void leave(std::size_t n) {
    pop();
    step(n);
  }

  void uncertain(std::string why) {
    if (uncertain_.empty()) uncertain_ = std::move(why);
  }

  // Moves on k bytes; a place that starts inside them is inside a token.
  void step(std::size_t k) {
    const std::size_t to = std::min(pos_ + k, t_.size());
    while (next_ < spans_.size() && spans_[next_].offset > pos_ && spans_[next_].offset < to) {
      refuse_next("inside another token");
    }
    pos_ = to;
  }

  // Moves to `to`; every place on the way is refused with `why`.
  void jump_to(std::size_t to, const char* why) {
    while (next_ < spans_.size() && spans_[next_].offset < to) refuse_next(why);
    pos_ = std::max(pos_, to);
  }

  void refuse_next(const char* why) {
    Site& s = sites_[next_];
    s.context = Context::kNone;
    s.why = why;
    s.frames = signature();
    ++next_;
  }

  void refuse_site(std::size_t i, const std::string& why) {
    sites_[i].context = Context::kNone;
    sites_[i].literal = false;
    sites_[i].why = why;
  }

  bool span_here() const { return next_ < spans_.size() && spans_[next_].offset == pos_; }

  std::string signature() const {
    std::string s;
    for (const auto& f : stack_) {
      s += letter(f.kind);
      if (f.depth != 0) s += std::to_string(f.depth);
      if (is_here_doc(f.kind)) s += "<" + f.delim + ">";
      for (const auto& p : f.pending) s += "[" + p.delim + "]";
    }
    if (!uncertain_.empty()) s += "?";
    return s;
  }

  void report() {
    const std::size_t index = next_;
    Site& s = sites_[index];
    s.frames = signature();
    for (const auto& f : stack_) {
      if (is_here_doc(f.kind)) s.in_here_document = true;
    }
    s.context = context_of(top().kind);
    for (const auto& f : stack_) {
      if (const char* why = refusal(f.kind)) {
        s.context = Context::kNone;
        s.why = why;
        break;
      }
    }
    if (!uncertain_.empty()) {
      s.context = Context::kNone;
      s.why = "after " + uncertain_;
    }
    const std::size_t len = spans_[next_].length;
    if (len > 0 && is_command(top().kind)) begin_word();
    if (len > 0 && s.context != Context::kNone) {
      if (pwsh_)
        pwsh_reparsed(index);
      else
        bash_reparsed(index);
    }
    ++next_;
    pos_ = std::min(pos_ + len, t_.size());
    if (len > 0 && is_command(top().kind)) top().word_start = false;
  }

  std::size_t innermost_here_doc() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (is_here_doc(stack_[i].kind)) return i;
    }
    return kNpos;
  }

  void close_here_doc(std::size_t h) {
    if (h + 1 != stack_.size()) uncertain("a substitution left open at the end of a here-document");
    const std::size_t resume = stack_[h].resume;
    stack_.resize(h);
    jump_to(resume, "inside a here-document delimiter");
    if (!pwsh_ && is_command(top().kind)) {
      top().word_start = true;
      if (!top().pending.empty()) start_here_doc();
    }
  }

  // ---- bash ----

  void bash_step() {
    if (joins_lines(top().kind) && joined(pos_) != pos_) return step(joined(pos_) - pos_);
    const char c = t_[pos_];
    switch (top().kind) {
      case Kind::kTop:
      case Kind::kCommandSub:
        bash_command(c);
        return;
      case Kind::kDouble:
        if (c == '\\') return step(2);
        if (c == '"') return leave(1);
        if (c == '`') return enter(Kind::kBackquote, 1);
        if (c == '$') return bash_dollar(false);
        return step(1);
      case Kind::kSingle:
        if (c == '\'') pop();
        return step(1);
      case Kind::kAnsi:
        if (c == '\\') return step(2);
        if (c == '\'') pop();
        return step(1);
      case Kind::kBackquote:
        if (c == '\\') return step(2);
        if (c == '`') return leave(1);
        if (c == '\'' || c == '"') uncertain("quotes inside a backquoted command");
        return step(1);
      case Kind::kParam:
        if (c == '\\') return step(2);
        if (c == '}') return leave(1);
        if (c == '"') return enter(Kind::kDouble, 1);
        if (c == '`') return enter(Kind::kBackquote, 1);
        if (c == '$') return bash_dollar(false);
        if (c == '{') uncertain("braces inside a parameter expansion");
        if (c == '\'') uncertain("single quotes inside a parameter expansion");
        return step(1);
      case Kind::kArith:
        bash_arith(c);
        return;
      case Kind::kComment:
        // The line feed belongs to the commands: it may start here-documents.
        if (c == '\n') return pop();
        return step(1);
      case Kind::kHereDoc:
        if (c == '\\') {
          const char n = at(pos_ + 1);
          return step(n == '$' || n == '`' || n == '\\' ? 2 : 1);
        }
        if (c == '$') return bash_dollar(false);
        if (c == '`') return enter(Kind::kBackquote, 1);
        return step(1);
      case Kind::kQuotedHereDoc:
        return step(1);
      default:
        return step(1);
    }
  }

  // After "$": substitutions, expansions and, among commands, $'...' and $"...".
  void bash_dollar(bool among_commands) {
    const char n = peek(1);
    if (n == '(') {
      if (peek(2) == '(') return enter_arith('(', ')', 2, 3);
      return enter(Kind::kCommandSub, 2);
    }
    if (n == '{') return enter(Kind::kParam, 2);
    if (n == '[') return enter_arith('[', ']', 1, 2);
    if (among_commands && n == '\'') return enter(Kind::kAnsi, 2);
    if (among_commands && n == '"') return enter(Kind::kDouble, 2);
    step(1);
  }

  void bash_arith(char c) {
    Frame& f = top();
    if (c == '\\') return step(2);
    if (c == f.open) return ++f.depth, step(1);
    if (c == f.close) {
      if (--f.depth == 0) pop();
      return step(1);
    }
    if (c == '"') return enter(Kind::kDouble, 1);
    if (c == '`') return enter(Kind::kBackquote, 1);
    if (c == '$') return bash_dollar(false);
    // Not arithmetic after all (a subshell written "$((") or not bash.
    if (c == '\'' || c == '\n' || c == '#')
      uncertain("an arithmetic expression that cannot be read");
    step(1);
  }

  // The command frame's current word begins here, unless it has begun.
  void begin_word() {
    Frame& f = top();
    if (f.word_begin != kNpos) return;
    f.word_begin = pos_;
    f.target_word = f.redirect_next;
    f.herestring_word = f.herestring_next;
    f.input_word = f.input_next;
    f.redirect_next = f.herestring_next = f.input_next = false;
  }

  // The current word ends here; before "<" or ">" digits name a descriptor.
  void end_word(bool before_redirection) {
    Frame& f = top();
    if (!is_command(f.kind) || f.word_begin == kNpos) return;
    std::string_view raw = t_.substr(f.word_begin, pos_ - f.word_begin);
    f.word_begin = kNpos;
    // A file to redirect to and a here-string are no words of the command.
    if (f.target_word || f.herestring_word) return;
    if (before_redirection && !raw.empty() &&
        std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return;
    Word w = read_word(raw);
    // After these the next word is a command's name again; the compound
    // commands they open and close take a pipe or redirection as a whole.
    if (f.words.empty()) {
      static constexpr std::pair<std::string_view, char> kOpen[] = {
          {"{", '{'},   {"if", 'i'},     {"while", 'l'}, {"until", 'l'},
          {"for", 'l'}, {"select", 'l'}, {"case", 'c'}};
      static constexpr std::pair<std::string_view, char> kClose[] = {
          {"}", '{'}, {"fi", 'i'}, {"done", 'l'}, {"esac", 'c'}};
      for (auto [k, kind] : kOpen) {
        if (raw == k) open_group(kind);
      }
      for (auto [k, kind] : kClose) {
        if (raw == k) close_group(kind);
      }
      for (std::string_view k : {"if", "then", "else", "elif", "fi", "do", "done", "while", "until",
                                 "!", "{", "}", "esac"}) {
        if (raw == k) return;
      }
    }
    if (f.words.size() == 1 && f.words[0].literal && f.words[0].text == "function" && w.literal) {
      functions_.insert(w.text);
    }
    // A call of one of the script's functions runs whatever its body does.
    if (w.literal && functions_.contains(w.text) &&
        command_name(f.words, f.words.size()).index == f.words.size()) {
      w.literal = false;
      w.function = true;
    }
    if (is_shell(w)) f.shells.push_back(f.words.size());
    f.words.push_back(std::move(w));
  }

  void open_group(char kind) {
    Frame& f = top();
    Frame::Group g{kind, {}, {}, false, {}};
    if (f.after_pipe) g.fed = std::move(f.pipe_sites);
    f.pipe_sites.clear();
    f.after_pipe = false;
    f.groups.push_back(std::move(g));
  }

  // A group closes: to what follows it is one command with all its spans.
  void close_group(char kind) {
    Frame& f = top();
    if (f.groups.empty() || f.groups.back().kind != kind) return;
    Frame::Group g = std::move(f.groups.back());
    f.groups.pop_back();
    f.cmd_sites.insert(f.cmd_sites.end(), g.sites.begin(), g.sites.end());
    f.closed_reader = g.reader;
  }

  // Spans that reach the standard input of a command in the frame at
  // `level` are refused: a command there reads it as a script.
  void refuse_inputs(std::size_t level, const std::string& who) {
    const std::string why = "inside text that " + who + " reads from its standard input";
    for (std::size_t l = level + 1; l-- > 0;) {
      Frame& f = stack_[l];
      if (!is_command(f.kind)) continue;
      for (std::size_t i : f.pipe_sites) refuse_site(i, why);
      for (auto& g : f.groups) {
        for (std::size_t i : g.fed) refuse_site(i, why);
        if (!g.reads) g.reader = who;
        g.reads = true;
      }
      // A substitution gets the input of the command it stands in.
    }
  }

  // The simple command ends here, piped into the next one or not.
  void end_command(bool piped) {
    Frame& f = top();
    if (!is_command(f.kind)) return;
    std::string who = stdin_reader(f.words);
    if (who.empty()) who = f.closed_reader;
    f.closed_reader.clear();
    // What this command writes into a >(...) that runs it: its own words,
    // and whatever it passes on from its input.
    if (!who.empty() && f.output_sub) {
      for (std::size_t l = stack_.size() - 1; l-- > 0;) {
        if (!is_command(stack_[l].kind)) continue;
        if (stack_[l].output_reader.empty()) stack_[l].output_reader = who;
        break;
      }
    }
    // exec with no command moves the script's own input or output.
    const bool moves_script = !f.words.empty() && is_named(f.words[0], {"exec"}) &&
                              command_name(f.words, f.words.size()).index >= f.words.size();
    if (!f.output_reader.empty()) {
      const std::string why =
          "inside text that " + f.output_reader + " reads from its standard input";
      for (std::size_t i : f.cmd_sites) refuse_site(i, why);
      if (moves_script) uncertain("output of the script that a shell reads as a script");
      if (who.empty()) who = f.output_reader;
      f.output_reader.clear();
    }
    if (moves_script && who.empty()) {
      const std::string code = "exec makes the input of every later command";
      for (std::size_t i : f.stdin_sites) refuse_site(i, "inside text that " + code);
      for (std::size_t i = f.pending_mark; i < f.pending.size(); ++i) f.pending[i].code = code;
    }
    if (!who.empty()) {
      const std::string why = "inside text that " + who + " reads from its standard input";
      refuse_inputs(stack_.size() - 1, who);
      for (std::size_t i : f.stdin_sites) refuse_site(i, why);
      for (std::size_t i = f.pending_mark; i < f.pending.size(); ++i) {
        f.pending[i].code = who + " reads from its standard input";
      }
      for (std::size_t i : f.piped_bodies) {
        if (i < f.pending.size()) f.pending[i].code = who + " reads from its standard input";
      }
    }
    if (piped) {
      f.pipe_sites.insert(f.pipe_sites.end(), f.cmd_sites.begin(), f.cmd_sites.end());
      for (std::size_t i = f.pending_mark; i < f.pending.size(); ++i) f.piped_bodies.push_back(i);
    } else {
      f.pipe_sites.clear();
      f.piped_bodies.clear();
    }
    f.after_pipe = piped;
    if (!f.groups.empty()) {
      auto& into = f.groups.back().sites;
      into.insert(into.end(), f.cmd_sites.begin(), f.cmd_sites.end());
    }
    f.cmd_sites.clear();
    for (auto [i, k] : f.test_operands) {
      if (k + 1 < f.words.size() && f.words[k + 1].literal &&
          is_arithmetic_test(f.words[k + 1].text)) {
        refuse_site(i, "inside text that [[ evaluates as arithmetic");
      }
    }
    f.test_operands.clear();
    f.stdin_sites.clear();
    f.words.clear();
    f.shells.clear();
    f.word_begin = kNpos;
    f.redirect_next = f.herestring_next = f.input_next = false;
    f.pending_mark = f.pending.size();
  }

  // Whether the span `index` stands in text that is read again as a
  // script; refuses it, or lets a '...' of its own stay a reference there.
  void bash_reparsed(std::size_t index) {
    bool owner = false;  // the frame below a here-document: another command
    bool innermost = true;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      Frame& f = stack_[i];
      if (is_here_doc(f.kind)) {
        if (!f.code.empty()) return refuse_site(index, "inside text that " + f.code);
        owner = true;
        continue;
      }
      if (!is_command(f.kind)) continue;
      if (owner) {
        owner = false;
        innermost = false;
        continue;
      }
      f.cmd_sites.push_back(index);
      if (f.word_begin != kNpos && (f.herestring_word || (f.target_word && f.input_word &&
                                                          t_.substr(f.word_begin, 2) == "<("))) {
        f.stdin_sites.push_back(index);
      }
      if (f.word_begin != kNpos && !f.target_word && !f.herestring_word) {
        const Role role =
            word_role(f.words, f.shells, t_.substr(f.word_begin, pos_ - f.word_begin));
        if (role.kind == Role::kCode) {
          const bool own_quotes = innermost && i + 2 == stack_.size() &&
                                  top().kind == Kind::kSingle && top().start == f.word_begin;
          if (!own_quotes || !role.literal_ok || !inner_reference(index)) {
            return refuse_site(index, role.why);
          }
        }
        if (role.kind == Role::kCodeInside && !innermost) return refuse_site(index, role.why);
        if (role.kind == Role::kTestOperand) f.test_operands.push_back({index, f.words.size()});
        // Only a bare word of its own is no script to such a command.
        if (role.kind == Role::kQuotedCode && (!innermost || i + 1 != stack_.size())) {
          return refuse_site(index, role.why);
        }
      }
      innermost = false;
    }
  }

  // A span in a '...' that another shell runs: where it stands in that
  // script decides how a reference kept inside the quotes is written.
  bool inner_reference(std::size_t index) {
    const std::size_t open = top().start;
    // The inner script is read once, for all the spans in it.
    if (inner_open_ != open) {
      const std::size_t close = t_.find('\'', open + 1);
      if (close == kNpos) return false;
      inner_open_ = open;
      inner_first_ = index;
      std::vector<Span> inside;
      for (std::size_t i = index; i < spans_.size() && spans_[i].offset < close; ++i) {
        inside.push_back({spans_[i].offset - open - 1, spans_[i].length});
      }
      inner_sites_ = Reader(t_.substr(open + 1, close - open - 1), false, inside).run();
    }
    if (index - inner_first_ >= inner_sites_.size()) return false;
    const Site site = inner_sites_[index - inner_first_];
    Site& s = sites_[index];
    switch (site.context) {
      case Context::kWord:
      case Context::kDoubleQuoted:
      case Context::kHereDocument:
        s.literal = true;
        s.inner = site.context;
        return true;
      case Context::kNone:
        if (site.why.starts_with("inside text that")) return false;
        s.context = Context::kNone;
        s.why = site.why;
        return true;
      default:
        return false;
    }
  }

  void bash_command(char c) {
    Frame& f = top();
    const bool at_word = f.word_start;
    f.word_start = false;
    switch (c) {
      case '\\':
        begin_word();
        return step(2);
      case '\'':
        begin_word();
        return enter(Kind::kSingle, 1);
      case '"':
        begin_word();
        return enter(Kind::kDouble, 1);
      case '`':
        begin_word();
        return enter(Kind::kBackquote, 1);
      case '$':
        begin_word();
        return bash_dollar(true);
      case '#':
        if (at_word) {
          push(Kind::kComment);
          return step(1);
        }
        begin_word();
        return step(1);
      case ' ':
      case '\t':
        end_word(false);
        f.word_start = true;
        return step(1);
      case ';':
        end_word(false);
        end_command(false);
        f.word_start = true;
        return step(1);
      case '&':
        end_word(false);
        f.word_start = true;
        if (peek(1) == '>') {  // &> and &>>
          f.redirect_next = true;
          return advance(peek(2) == '>' ? 3 : 2);
        }
        end_command(false);
        return advance(peek(1) == '&' ? 2 : 1);
      case '|':
        end_word(false);
        f.word_start = true;
        if (peek(1) == '|') {
          end_command(false);
          return advance(2);
        }
        end_command(true);
        return advance(peek(1) == '&' ? 2 : 1);
      case '>':
        if (at_word && peek(1) == '(') {
          begin_word();
          enter(Kind::kCommandSub, 2);
          top().output_sub = true;
          return;
        }
        end_word(true);
        f.word_start = true;
        f.redirect_next = true;
        return advance(peek(1) == '>' || peek(1) == '|' || peek(1) == '&' ? 2 : 1);
      case '\n':
        end_word(false);
        // "|" at the end of a line: the pipeline goes on past it.
        if (!(f.after_pipe && f.words.empty())) end_command(false);
        f.word_start = true;
        step(1);
        if (!f.pending.empty()) start_here_doc();
        return;
      case '<':
        if (at_word && peek(1) == '(') {
          begin_word();
          return enter(Kind::kCommandSub, 2);
        }
        end_word(true);
        f.word_start = true;
        return bash_less();
      case '(':
        end_word(false);
        f.word_start = true;
        if (at_word && peek(1) == '(') return enter_arith('(', ')', 2, 2);
        if (f.words.empty()) {
          open_group('(');
        } else {
          // name() opens a function's definition.
          if (f.words.size() == 1 && peek(1) == ')') functions_.insert(f.words[0].text);
          end_command(false);
        }
        if (f.kind == Kind::kCommandSub) ++f.depth;
        return step(1);
      case ')':
        end_word(false);
        end_command(false);
        f.word_start = true;
        if (f.kind == Kind::kCommandSub) {
          if (f.depth == 0) {
            if (!f.pending.empty())
              uncertain("a here-document left open in a command substitution");
            return leave(1);
          }
          --f.depth;
        }
        close_group('(');
        return step(1);
      default:
        begin_word();
        // A case pattern's ")" would close the substitution to a reader
        // that counts parentheses.
        if (at_word && f.kind == Kind::kCommandSub && peek(0) == 'c' && peek(1) == 'a' &&
            peek(2) == 's' && peek(3) == 'e' && (peek(4) == '\0' || bash_meta(peek(4)))) {
          uncertain("a case statement inside a command substitution");
        }
        return step(1);
    }
  }

  // "<": a here-string "<<<", a here-document "<<" or "<<-", or a redirection.
  void bash_less() {
    if (peek(1) != '<') {
      top().redirect_next = true;
      top().input_next = peek(1) != '>';
      return advance(peek(1) == '&' || peek(1) == '>' ? 2 : 1);
    }
    if (peek(2) == '<') {
      top().herestring_next = true;
      return advance(3);
    }
    advance(2);
    Pending p;
    if (peek(0) == '-') {
      p.strip = true;
      advance(1);
    }
    while (peek(0) == ' ' || peek(0) == '\t') advance(1);
    bool unreadable = false;
    const char* kDelimiter = "inside a here-document delimiter";
    for (;;) {
      step(joined(pos_) - pos_);
      if (pos_ >= t_.size()) break;
      if (span_here()) {
        refuse_next(kDelimiter);
        step(spans_[next_ - 1].length);
        unreadable = true;
        continue;
      }
      const char c = t_[pos_];
      if (bash_meta(c)) break;
      if (c == '\'' || c == '"') {
        p.quoted = true;
        step(1);
        while (pos_ < t_.size() && t_[pos_] != c) {
          if (span_here()) {
            refuse_next(kDelimiter);
            step(spans_[next_ - 1].length);
            unreadable = true;
            continue;
          }
          const char d = t_[pos_];
          if (d == '\n' || (c == '"' && (d == '\\' || d == '$' || d == '`'))) unreadable = true;
          p.delim += d;
          step(1);
        }
        step(1);
        continue;
      }
      if (c == '\\') {
        p.quoted = true;
        if (pos_ + 1 < t_.size()) p.delim += t_[pos_ + 1];
        step(2);
        continue;
      }
      if (c == '$' || c == '`') unreadable = true;
      p.delim += c;
      step(1);
    }
    if (unreadable || p.delim.empty()) {
      uncertain("a here-document whose delimiter cannot be read");
      return;
    }
    top().pending.push_back(std::move(p));
  }

  // The body of the command frame's first pending here-document starts here.
  void start_here_doc() {
    Frame& f = top();
    Pending p = std::move(f.pending.front());
    f.pending.erase(f.pending.begin());
    if (f.pending_mark > 0) --f.pending_mark;
    // A body piped into a pipeline that goes on past this line: what
    // reads it is not known yet.
    bool piped = false;
    for (std::size_t& i : f.piped_bodies) {
      if (i == 0) piped = true;
      i = i == 0 ? kNpos : i - 1;
    }
    std::erase(f.piped_bodies, kNpos);
    if (piped && f.after_pipe && p.code.empty()) {
      p.code = "a later command of the pipeline may read as a script";
    }
    auto [end, resume] = bash_here_doc_extent(pos_, p);
    push(p.quoted ? Kind::kQuotedHereDoc : Kind::kHereDoc);
    top().end = end;
    top().resume = resume;
    top().delim = p.delim;
    top().code = p.code;
  }

  // Where a body that starts at `from` ends, and where its terminator line
  // ends. bash compares logical lines: in an unquoted body a line ending in
  // an odd run of backslashes joins the next, and then, under "<<-", the
  // joined line loses its leading tabs.
  std::pair<std::size_t, std::size_t> bash_here_doc_extent(std::size_t from,
                                                           const Pending& p) const {
    std::size_t i = from;
    while (i < t_.size()) {
      const std::size_t line_start = i;
      std::string logical;
      for (;;) {
        std::size_t e = t_.find('\n', i);
        if (e == kNpos) e = t_.size();
        std::string_view raw = t_.substr(i, e - i);
        std::size_t slashes = 0;
        while (slashes < raw.size() && raw[raw.size() - 1 - slashes] == '\\') ++slashes;
        i = e < t_.size() ? e + 1 : e;
        if (!p.quoted && slashes % 2 == 1 && e < t_.size()) {
          logical.append(raw.substr(0, raw.size() - 1));
          continue;
        }
        logical.append(raw);
        break;
      }
      std::string_view line = logical;
      if (p.strip) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      if (line == p.delim) return {line_start, i};
    }
    return {t_.size(), t_.size()};
  }

  // ---- PowerShell ----

  // A span in a statement that hands text to something that runs it as a
  // script (Invoke-Expression, another shell) is refused.
  void pwsh_reparsed(std::size_t index) {
    for (auto& f : stack_) {
      if (!is_command(f.kind) || f.stmt_begin > pos_) continue;
      if (std::string who = pwsh_runner(f); !who.empty())
        return refuse_site(index, "inside text that " + who + " runs as a script");
    }
  }

  // What in the frame's statement so far runs text as a script; the
  // statement is read on from where the last question left it.
  std::string pwsh_runner(Frame& f) {
    if (f.ps_from != f.stmt_begin) {
      f.ps_from = f.ps_scanned = f.stmt_begin;
      f.ps_token.clear();
      f.ps_tail.clear();
      f.ps_who.clear();
    }
    static constexpr std::string_view kCreate = "scriptblock]::create";
    for (; f.ps_scanned < pos_ && f.ps_who.empty(); ++f.ps_scanned) {
      char c = t_[f.ps_scanned];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      f.ps_tail += c;
      if (f.ps_tail.size() > kCreate.size()) f.ps_tail.erase(0, 1);
      if (f.ps_tail == kCreate) f.ps_who = "[scriptblock]::Create";
      if (std::string_view(" \t\r\n()&'\",=;{}|").find(c) != std::string_view::npos) {
        if (f.ps_who.empty()) f.ps_who = pwsh_runner_named(f.ps_token);
        f.ps_token.clear();
      } else {
        f.ps_token += c;
      }
    }
    return f.ps_who.empty() ? pwsh_runner_named(f.ps_token) : f.ps_who;
  }

  // The program or cmdlet a lower-cased token names, when it runs text.
  static std::string pwsh_runner_named(std::string_view t) {
    const std::size_t sep = t.find_last_of("/\\");
    if (sep != kNpos) t = t.substr(sep + 1);
    if (t.ends_with(".exe")) t.remove_suffix(4);
    for (std::string_view r :
         {"invoke-expression", "iex", "pwsh", "powershell", "cmd", "bash", "sh", "zsh", "wsl",
          "start-process", "saps", "invoke-command", "icm"}) {
      if (t == r) return std::string(r);
    }
    return {};
  }

  void pwsh_step() {
    const char c = t_[pos_];
    switch (top().kind) {
      case Kind::kTop:
      case Kind::kCommandSub:
        pwsh_command(c);
        return;
      case Kind::kDouble:
        if (std::size_t q = ps_double_at(t_, pos_)) {
          // A doubled quote is one quote inside the string.
          if (std::size_t q2 = ps_double_at(t_, pos_ + q)) return step(q + q2);
          return leave(q);
        }
        return pwsh_expandable(c);
      case Kind::kSingle:
        if (std::size_t q = ps_single_at(t_, pos_)) {
          if (std::size_t q2 = ps_single_at(t_, pos_ + q)) return step(q + q2);
          return leave(q);
        }
        return step(1);
      case Kind::kHereDoc:
        return pwsh_expandable(c);
      case Kind::kComment:
        if (c == '\n' || c == '\r') return pop();
        return step(1);
      case Kind::kBlockComment:
        if (c == '#' && at(pos_ + 1) == '>') return leave(2);
        return step(1);
      case Kind::kBracedVar:
        if (c == '`') return step(1 + char_len(at(pos_ + 1)));
        if (c == '}') return leave(1);
        return step(1);
      default:
        return step(1);
    }
  }

  // Inside "..." and @"..."@: escapes, subexpressions and braced variables.
  void pwsh_expandable(char c) {
    if (c == '`') return step(1 + char_len(at(pos_ + 1)));
    if (c == '$' && at(pos_ + 1) == '(') return enter(Kind::kCommandSub, 2);
    if (c == '$' && at(pos_ + 1) == '{') return enter(Kind::kBracedVar, 2);
    step(1);
  }

  void pwsh_command(char c) {
    Frame& f = top();
    const bool at_token = f.word_start;
    f.word_start = false;
    if (std::size_t q = ps_single_at(t_, pos_)) return enter(Kind::kSingle, q);
    if (std::size_t q = ps_double_at(t_, pos_)) return enter(Kind::kDouble, q);
    switch (c) {
      case '`':
        return step(1 + char_len(at(pos_ + 1)));
      case '@':
        if (std::size_t q = ps_double_at(t_, pos_ + 1)) return pwsh_here_string(Kind::kHereDoc, q);
        if (std::size_t q = ps_single_at(t_, pos_ + 1))
          return pwsh_here_string(Kind::kQuotedHereDoc, q);
        if (at(pos_ + 1) == '(') {
          f.word_start = true;
          if (f.kind == Kind::kCommandSub) ++f.depth;
          return step(2);
        }
        return step(1);
      case '$':
        if (at(pos_ + 1) == '(') return enter(Kind::kCommandSub, 2);
        if (at(pos_ + 1) == '{') return enter(Kind::kBracedVar, 2);
        return step(1);
      case '#':
        if (at_token) return enter(Kind::kComment, 1);
        if (pos_ > 0 && !ascii_word(t_[pos_ - 1]) &&
            std::string_view("-.:/\\").find(t_[pos_ - 1]) == std::string_view::npos) {
          uncertain("a \"#\" that may or may not start a comment");
        }
        return step(1);
      case '<':
        f.word_start = true;
        if (at(pos_ + 1) == '#') {
          if (at_token) return enter(Kind::kBlockComment, 2);
          uncertain("a \"<#\" that may or may not start a comment");
        }
        return step(1);
      case '-':
        if (at_token && t_.substr(pos_, 3) == "--%" &&
            (pos_ + 3 >= t_.size() ||
             std::string_view(" \t\r\n").find(t_[pos_ + 3]) != std::string_view::npos)) {
          uncertain("a verbatim argument list");
          return step(3);
        }
        return step(1);
      case '(':
        f.word_start = true;
        if (f.kind == Kind::kCommandSub) ++f.depth;
        return step(1);
      case ')':
        f.word_start = true;
        if (f.kind == Kind::kCommandSub) {
          if (f.depth == 0) return leave(1);
          --f.depth;
        }
        return step(1);
      case '\r':
      case '\n':
      case ';':
      case '{':
      case '}':
      case '|':
        f.stmt_begin = pos_ + 1;
        f.word_start = true;
        return step(1);
      case ' ':
      case '\t':
      case '&':
      case ',':
      case '=':
        f.word_start = true;
        return step(1);
      default:
        return step(1);
    }
  }

  // "@" and a quote of `q` bytes: the header must end its line; the body
  // runs to the line that starts with a quote of the same kind and "@".
  void pwsh_here_string(Kind kind, std::size_t q) {
    step(1 + q);
    while (at(pos_) == ' ' || at(pos_) == '\t') step(1);
    if (at(pos_) == '\r') step(1);
    if (at(pos_) == '\n') {
      step(1);
    } else if (pos_ < t_.size() && t_[pos_ - 1] != '\r') {
      uncertain("a here-string header with text after it");
      return;
    }
    const auto closes = [&](std::size_t i) {
      std::size_t n = kind == Kind::kHereDoc ? ps_double_at(t_, i) : ps_single_at(t_, i);
      return n > 0 && at(i + n) == '@' ? n + 1 : 0;
    };
    std::size_t end = t_.size(), resume = t_.size();
    for (std::size_t i = pos_; i <= t_.size(); ++i) {
      const bool line_start =
          i == pos_ || t_[i - 1] == '\n' || (t_[i - 1] == '\r' && at(i) != '\n');
      if (!line_start) continue;
      if (std::size_t n = closes(i)) {
        end = i;
        resume = i + n;
        break;
      }
      if (i == t_.size()) break;
    }
    push(kind);
    top().end = end;
    top().resume = resume;
  }

  std::string_view t_;
  const bool pwsh_;
  const std::vector<Span>& spans_;
  std::vector<Site> sites_;
  std::size_t next_ = 0;  // the next span to report
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::string uncertain_;  // once set, no later place is trusted
  // The sites of the spans inside the '...' opened at inner_open_, as the
  // shell that runs it reads them; the first is span inner_first_.
  std::set<std::string> functions_;  // the functions the script has defined so far
  std::size_t inner_open_ = kNpos;
  std::size_t inner_first_ = 0;
  std::vector<Site> inner_sites_;
};

}  // namespace

std::vector<Site> FindSites(std::string_view text, std::string_view interpreter,
                            const std::vector<Span>& spans) {
  return Reader(text, interpreter == "powershell", spans).run();
}

std::string ReferenceRefusal(std::string_view interpreter, const Site& site) {
  switch (site.context) {
    case Context::kNone:
      return site.why;
    case Context::kQuotedHereDocument:
      return interpreter == "powershell" ? "inside a verbatim here-string"
                                         : "inside a quoted here-document";
    case Context::kSingleQuoted:
      return interpreter == "powershell" ? "inside a verbatim string" : "";
    default:
      return {};
  }
}

std::string Reference(std::string_view interpreter, const Site& site, std::string_view name) {
  const std::string n(name);
  if (interpreter == "powershell") return "${env:" + n + "}";
  const Context place = site.literal ? site.inner : site.context;
  const std::string bare = "${" + n + "}";
  const std::string quoted = "\"" + bare + "\"";
  if (site.literal) {
    // Another shell expands it: one that somehow lost the variable stops
    // there, rather than running with an empty value.
    const std::string guarded = "${" + n + "?" + std::string(kNotPassedOn) + "}";
    return place == Context::kWord ? "\"" + guarded + "\"" : guarded;
  }
  switch (place) {
    case Context::kWord:
      return quoted;
    case Context::kSingleQuoted:
      return "'" + quoted + "'";
    case Context::kAnsiQuoted:
      return "'" + quoted + "$'";
    default:  // inside double quotes, an unquoted here-document
      return bare;
  }
}

}  // namespace tavrin::scriptparams
