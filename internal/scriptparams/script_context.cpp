#include "internal/scriptparams/script_context.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "internal/scriptparams/shell_command.h"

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

// Why no reference can stand inside a frame of this kind; nullptr when one can.
const char* refusal(Kind k) {
  switch (k) {
    case Kind::kComment:
    case Kind::kBlockComment:
      return "inside a comment";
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

// Lists of span indexes threaded through one array, so that a list moves
// into another in constant time: each span is in at most one list.
struct SiteList {
  std::size_t head = kNpos, tail = kNpos;
  bool empty() const { return head == kNpos; }
};

class SiteLists {
 public:
  explicit SiteLists(std::size_t n) : next_(n, kNpos) {}
  void push(SiteList& l, std::size_t i) {
    next_[i] = kNpos;
    if (l.empty()) {
      l.head = l.tail = i;
    } else {
      next_[l.tail] = i;
      l.tail = i;
    }
  }
  // Moves every span of `from` to the end of `to`.
  void splice(SiteList& to, SiteList& from) {
    if (from.empty()) return;
    if (to.empty()) {
      to = from;
    } else {
      next_[to.tail] = from.head;
      to.tail = from.tail;
    }
    from = {};
  }
  // Empties `l`, calling f on each span it held.
  template <class F>
  void drain(SiteList& l, F&& f) {
    for (std::size_t i = l.head; i != kNpos;) {
      const std::size_t n = next_[i];
      f(i);
      i = n;
    }
    l = {};
  }

 private:
  std::vector<std::size_t> next_;
};

// Who reads what a command reads, kept as the first of each kind seen.
void merge(InputReaders& into, const InputReaders& from) {
  if (into.who.empty()) into.who = from.who;
  if (into.other.empty()) into.other = from.other;
}

// A here-document whose body follows the next line feed.
struct Pending {
  std::string delim;
  bool quoted = false;
  bool strip = false;
  InputReaders input;  // who reads the body
  std::string code;    // the body is read as a script by this: "exec makes ..."
};

// What a word of a simple command may hold is decided when it ends; until
// then the spans found in it wait here.
struct WordSites {
  SiteList direct;                                 // in the word's own text
  SiteList nested;                                 // in a $(...) inside it
  SiteList process;                                // in a <(...) or >(...) it is
  int subs = 0;                                    // command substitutions in it
  std::size_t sub_begin = kNpos, sub_end = kNpos;  // the last one's extent
  // Substitutions in the word's own text that it reads otherwise than as
  // written: one that runs no command is nothing, and a process
  // substitution is the name of a file.
  struct Splice {
    std::size_t begin, end;
    std::string_view text;
  };
  std::vector<Splice> splices;
  bool reads_process = false;  // a <(...) is in it
};

// What a process substitution is, as the word it stands in reads it.
constexpr std::string_view kProcessFile = "/dev/fd/63";

enum class CasePhase { kSubject, kIn, kPattern, kBody };
enum class Keyword { kNone, kForName, kForIn, kForList, kFunctionName };

struct Frame {
  Kind kind = Kind::kTop;
  int depth = 0;                 // parentheses (or brackets) opened inside and not yet closed
  char open = '(', close = ')';  // kArith
  bool word_start = true;        // command frames: the next character begins a word
  std::vector<Pending> pending;  // bash command frames: bodies that follow the next line feed
  std::size_t end = kNpos;       // here-documents: where the body ends
  std::size_t resume = kNpos;    // and where reading goes on after the terminator
  std::string delim;
  Pending body;               // here-documents: who reads this one
  std::size_t start = kNpos;  // where the frame opened
  std::uint64_t parent_sig = 0;
  const char* refuse = nullptr;  // no reference can stand in this frame or one it is in
  bool in_here = false;          // inside a here-document
  std::size_t owner = kNpos;     // the nearest command or here-document frame below
  // bash command frames: the simple command being read.
  std::size_t word_begin = kNpos;  // the current word's first byte
  bool target_word = false;        // it names a redirection's file
  bool herestring_word = false;    // it is a here-string
  bool input_word = false;         // it names a file the command reads its input from
  bool redirect_next = false, herestring_next = false, input_next = false;
  bool process = false;     // a <(...) or >(...)
  bool output_sub = false;  // a >(...), which reads what its command writes
  WordSites word;
  SimpleCommand cmd{nullptr, nullptr};
  std::string_view first_word;    // the command's first word as written
  bool last_assignment = false;   // the word that ended last is a leading assignment
  SiteList assign;                // in leading assignments: judged by the command's name
  SiteList test_operand;          // in an operand of [[ that the next word may make arithmetic
  SiteList here_word, here_text;  // in here-strings: a whole value, or text with one in it
  SiteList cmd_word, cmd_text;    // kept by the command's words, on their way to its output
  SiteList pipe_word, pipe_text;  // kept by the commands piped into this one
  SiteList done;                  // kept and read no further in this frame
  InputReaders sub_input;         // readers in substitutions of the command
  InputReaders frame_input;       // readers anywhere in the frame
  InputReaders closed;            // a compound command just closed: its readers
  std::string output_reader;      // who runs what the command writes, as a script
  // A <(...) of the command is a file it may run as code: what reads the
  // command's input in there writes that code.
  bool process_code = false;
  bool after_pipe = false;        // the last command ended in "|"
  std::size_t pending_mark = 0;   // pending bodies this command added start here
  std::vector<std::size_t> piped_bodies;  // pending bodies of commands piped into it
  // Compound commands open here ("(", "{", "if", a loop, "case"): each
  // takes what is piped into it for all its commands.
  struct Group {
    char kind = 0;
    SiteList fed_word, fed_text;          // piped into the group
    SiteList sites_word, sites_text;      // kept by the group's own commands
    std::vector<std::size_t> fed_bodies;  // pending bodies piped into it
    InputReaders input;                   // who in it reads its input
    std::size_t def = kNpos;              // the function it is the body of
  };
  std::vector<Group> groups;
  std::vector<CasePhase> cases;  // case statements open here, innermost last
  Keyword keyword = Keyword::kNone;
  bool double_test = false;           // inside [[ ... ]]
  bool array = false;                 // inside name=( ... )
  bool array_assignment = false;      // it is a leading assignment
  std::string_view pending_function;  // a function's name, before its body
  std::size_t stmt_begin = 0;         // PowerShell: where the statement began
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

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}
std::uint64_t mix(std::uint64_t h, std::string_view s) {
  for (char c : s) h = mix(h, static_cast<unsigned char>(c));
  return mix(h, s.size());
}

std::string reads_input(std::string_view who) {
  return "inside text that " + std::string(who) + " reads from its standard input";
}
std::string may_run(std::string_view what, std::string_view who) {
  return "inside " + std::string(what) + " that " + std::string(who) + " may run as a script";
}
std::string piped_into(std::string_view who) {
  return "inside text piped into " + std::string(who) + ", which may run it as a script";
}

constexpr std::string_view kExecInput = "exec makes the input of every later command";

// The script's functions, read once before the places are: what each one's
// body does with its standard input.
struct Functions {
  std::set<std::string, std::less<>> names;  // defined as functions
  FunctionInputs inputs;
};

// Every name the script may define as a function, wherever it stands: a
// body may call one defined further down. A name found inside quotes as
// well only makes the reader warier.
std::set<std::string, std::less<>> named_as_functions(std::string_view t) {
  std::set<std::string, std::less<>> out;
  const auto at = [&](std::size_t i) { return i < t.size() ? t[i] : '\0'; };
  const auto is_name = [](char c) { return ascii_word(c) || c == '-' || c == '.' || c == ':'; };
  for (std::size_t i = t.find('('); i != kNpos; i = t.find('(', i + 1)) {
    std::size_t j = i + 1;
    while (at(j) == ' ' || at(j) == '\t') ++j;
    if (at(j) != ')') continue;
    std::size_t e = i;
    while (e > 0 && (t[e - 1] == ' ' || t[e - 1] == '\t')) --e;
    std::size_t b = e;
    while (b > 0 && is_name(t[b - 1])) --b;
    if (b < e) out.insert(std::string(t.substr(b, e - b)));
  }
  for (std::size_t i = t.find("function"); i != kNpos; i = t.find("function", i + 1)) {
    std::size_t j = i + 8;
    if (at(j) != ' ' && at(j) != '\t') continue;
    while (at(j) == ' ' || at(j) == '\t') ++j;
    std::size_t e = j;
    while (e < t.size() && is_name(t[e])) ++e;
    if (e > j) out.insert(std::string(t.substr(j, e - j)));
  }
  return out;
}

const std::vector<Span> kNoSpans;

class Reader {
 public:
  Reader(std::string_view text, bool pwsh, const std::vector<Span>& spans)
      : Reader(text, pwsh, spans, nullptr, nullptr) {
    if (pwsh_) return;
    own_ = read_functions(text);
    names_ = &own_.names;
    inputs_ = &own_.inputs;
    stack_.front().cmd = command();
  }

  std::vector<Site> run() {
    for (;;) {
      if (next_ < spans_.size() && spans_[next_].offset == pos_) {
        report();
        continue;
      }
      if (!here_docs_.empty() && pos_ >= stack_[here_docs_.back()].end) {
        close_here_doc(here_docs_.back());
        continue;
      }
      if (pos_ >= t_.size()) break;
      if (pwsh_)
        pwsh_step();
      else
        bash_step();
    }
    if (!pwsh_) {
      // What is left open at the end closes there.
      while (stack_.size() > 1) pop();
      end_word(false);
      end_command(false);
    }
    while (next_ < spans_.size()) refuse_next("inside another token");
    return std::move(sites_);
  }

 private:
  // Reads `text` with the functions of the script it is part of (`names`,
  // `inputs`), or, with no inputs, to learn what those functions do.
  Reader(std::string_view text, bool pwsh, const std::vector<Span>& spans,
         const std::set<std::string, std::less<>>* names, const FunctionInputs* inputs)
      : t_(text),
        pwsh_(pwsh),
        spans_(spans),
        sites_(spans.size()),
        lists_(spans.size()),
        quote_start_(spans.size(), kNpos),
        names_(names),
        inputs_(inputs) {
    stack_.emplace_back().cmd = command();
  }

  // The script's functions and what each body does with its standard
  // input, a function that calls another taking on what that one does.
  static Functions read_functions(std::string_view text) {
    Functions out;
    const std::set<std::string, std::less<>> names = named_as_functions(text);
    if (names.empty()) return out;
    Reader r(text, false, kNoSpans, &names, nullptr);
    r.run();
    std::map<std::string, std::vector<std::string>, std::less<>> calls;
    for (auto& d : r.defs_) {
      out.names.insert(d.name);
      merge(out.inputs[d.name], d.input);
      auto& c = calls[d.name];
      c.insert(c.end(), d.calls.begin(), d.calls.end());
    }
    std::map<std::string, std::vector<std::string>, std::less<>> callers;
    for (const auto& [f, callees] : calls) {
      for (const auto& g : callees) {
        if (out.inputs.contains(g)) callers[g].push_back(f);
      }
    }
    std::vector<std::string> work;
    for (const auto& [f, in] : out.inputs) {
      if (!in.who.empty() || !in.other.empty()) work.push_back(f);
    }
    while (!work.empty()) {
      const std::string g = std::move(work.back());
      work.pop_back();
      const InputReaders from = out.inputs[g];
      for (const auto& f : callers[g]) {
        InputReaders& in = out.inputs[f];
        const InputReaders before = in;
        if (in.who.empty() && !from.who.empty()) in.who = "a function of the script";
        if (in.other.empty() && !from.other.empty()) in.other = "a function of the script";
        if (in.who != before.who || in.other != before.other) work.push_back(f);
      }
    }
    return out;
  }

  SimpleCommand command() const { return SimpleCommand(names_, inputs_); }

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
    const std::uint64_t sig = signature();
    const std::size_t below = stack_.size() - 1;
    Frame& f = stack_.emplace_back();
    const Frame& p = stack_[below];
    f.kind = k;
    f.start = pos_;
    f.stmt_begin = pos_;
    f.parent_sig = sig;
    f.refuse = p.refuse ? p.refuse : refusal(k);
    f.in_here = p.in_here || is_here_doc(k);
    f.owner = is_command(p.kind) || is_here_doc(p.kind) ? below : p.owner;
    if (is_command(k)) f.cmd = command();
    if (is_here_doc(k)) here_docs_.push_back(stack_.size() - 1);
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
    const Kind k = stack_.back().kind;
    if (!pwsh_ && k == Kind::kCommandSub) fold_substitution(stack_.back());
    stack_.pop_back();
    if (is_here_doc(k)) here_docs_.pop_back();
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
  void refuse(SiteList& l, const std::string& why) {
    lists_.drain(l, [&](std::size_t i) { refuse_site(i, why); });
  }

  bool span_here() const { return next_ < spans_.size() && spans_[next_].offset == pos_; }

  // The nesting of frames here, as one number: computed from the frame
  // below's at each push, so it costs the same at any depth.
  std::uint64_t signature() const {
    const Frame& f = stack_.back();
    std::uint64_t h = mix(f.parent_sig, static_cast<std::uint64_t>(f.kind) + 1);
    h = mix(h, static_cast<std::uint64_t>(f.depth));
    if (is_here_doc(f.kind)) h = mix(h, f.delim);
    for (const auto& p : f.pending) h = mix(h, p.delim);
    if (!uncertain_.empty()) h = mix(h, 1);
    return h;
  }

  void report() {
    const std::size_t index = next_;
    Site& s = sites_[index];
    s.frames = signature();
    s.in_here_document = top().in_here;
    s.context = context_of(top().kind);
    if (top().refuse) {
      s.context = Context::kNone;
      s.why = top().refuse;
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
        bash_place(index);
    }
    ++next_;
    pos_ = std::min(pos_ + len, t_.size());
    if (len > 0 && is_command(top().kind)) top().word_start = false;
  }

  void close_here_doc(std::size_t h) {
    // A substitution left open in the body ends with it.
    while (stack_.size() > h + 1) pop();
    const std::size_t resume = stack_[h].resume;
    pop();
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
        if (c == '`') return backquote();
        if (c == '$') return bash_dollar(false);
        return step(1);
      case Kind::kSingle:
        if (c == '\'') pop();
        return step(1);
      case Kind::kAnsi:
        if (c == '\\') return step(2);
        if (c == '\'') pop();
        return step(1);
      case Kind::kParam:
        if (c == '\\') return step(2);
        if (c == '}') {
          if (top().depth == 0) return leave(1);
          --top().depth;
          return step(1);
        }
        // bash counts braces inside, and quotes hide them.
        if (c == '{') return ++top().depth, step(1);
        if (c == '"') return enter(Kind::kDouble, 1);
        if (c == '\'') return enter(Kind::kSingle, 1);
        if (c == '`') return backquote();
        if (c == '$') return bash_dollar(false);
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
        if (c == '`') return backquote();
        return step(1);
      default:
        return step(1);
    }
  }

  // After "$": substitutions, expansions and, among commands, $'...' and $"...".
  void bash_dollar(bool among_commands) {
    const char n = peek(1);
    if (n == '(') {
      if (peek(2) == '(' && arithmetic_at(joined(joined(pos_) + 1)))
        return enter_arith('(', ')', 2, 3);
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
    if (c == '\'') return enter(Kind::kSingle, 1);
    if (c == '`') return backquote();
    if (c == '$') return bash_dollar(false);
    step(1);
  }

  // Whether the "((" whose first "(" is at `open` is arithmetic: bash reads
  // it so when the ")" matching its second "(" is followed by ")", and
  // otherwise as a subshell (or a command substitution) that begins with
  // one. One scan answers for every "((" inside it too.
  bool arithmetic_at(std::size_t open) {
    if (at(open + 1) != '(') return false;
    if (auto it = arith_.find(open); it != arith_.end()) return it->second;
    if (open >= arith_from_ && open < arith_to_) return false;
    std::vector<std::size_t> opened;
    std::size_t i = open;
    for (; i < t_.size(); ++i) {
      const char c = t_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        i = t_.find('\'', i + 1);
        if (i == kNpos) break;
      } else if (c == '"') {
        for (++i; i < t_.size() && t_[i] != '"'; ++i) {
          if (t_[i] == '\\') ++i;
        }
      } else if (c == '(') {
        opened.push_back(i);
      } else if (c == ')') {
        if (opened.empty()) break;
        const std::size_t o = opened.back();
        opened.pop_back();
        if (o > 0 && t_[o - 1] == '(' && !opened.empty() && opened.back() == o - 1)
          arith_[o - 1] = at(i + 1) == ')';
        if (opened.empty()) break;
      }
    }
    arith_from_ = open;
    arith_to_ = std::min(i, t_.size());
    auto it = arith_.find(open);
    return it != arith_.end() && it->second;
  }

  // `...`: the command ends at the first backquote no backslash escapes.
  // Its text, with the backslashes bash removes removed (and, inside double
  // quotes, the one before a double quote), is read as a command of its
  // own; what it keeps goes where its output goes, as for $(...).
  void backquote() {
    const std::size_t open = pos_;
    const bool in_double = top().kind == Kind::kDouble;
    const std::size_t first = next_;
    std::vector<Span> inside;  // the spans in it, at their place in `inner`
    std::size_t e = pos_ + 1;
    std::string inner;
    for (;;) {
      while (next_ < spans_.size() && spans_[next_].offset <= e &&
             spans_[next_].offset > open) {
        inside.push_back({inner.size(), spans_[next_].length});
        ++next_;
      }
      if (e >= t_.size() || t_[e] == '`') break;
      if (t_[e] == '\\' && e + 1 < t_.size()) {
        const char n = t_[e + 1];
        e += 2;
        if (n == '\n') continue;
        if (n != '$' && n != '`' && n != '\\' && !(in_double && n == '"')) inner += '\\';
        inner += n;
        continue;
      }
      inner += t_[e++];
    }
    if (e >= t_.size()) {
      // No end: bash reads no command here.
      next_ = first;
      jump_to(e, "inside a backquoted command");
      return;
    }
    const std::uint64_t sig = signature();
    Reader r(inner, false, inside, names_, inputs_);
    std::vector<Site> sites = r.run();
    for (std::size_t j = 0; j < sites.size(); ++j) {
      Site& site = sites_[first + j];
      site = std::move(sites[j]);
      site.frames = mix(sig, site.frames);
      site.in_here_document = site.in_here_document || top().in_here;
    }
    SiteList kept, theirs = r.gather(r.stack_.front());
    r.lists_.drain(theirs, [&](std::size_t j) { lists_.push(kept, first + j); });
    pos_ = e + 1;

    Frame& t = top();
    Frame& f = is_command(t.kind) ? t : stack_[t.owner];
    if (t.refuse) {
      for (std::size_t j = 0; j < inside.size(); ++j) {
        if (sites_[first + j].context != Context::kNone) refuse_site(first + j, t.refuse);
      }
      refuse(kept, t.refuse);
    } else if (!script_output_.empty()) {
      refuse(kept, script_output_);
    } else if (t.kind == Kind::kHereDoc) {
      if (std::string why = body_refusal(t.body); !why.empty()) refuse(kept, why);
      lists_.splice(stack_[t.owner].done, kept);
    } else if (!is_command(f.kind)) {
      refuse(kept, "inside another token");
    } else {
      lists_.splice(f.word.nested, kept);
      ++f.word.subs;
      f.word.sub_begin = open;
      f.word.sub_end = pos_;
      if (&f == &t && r.no_command(0, inner.size())) f.word.splices.push_back({open, pos_, ""});
    }
    if (is_command(f.kind)) merge(f.sub_input, r.stack_.front().frame_input);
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

  // A span where a reference could stand, in a command frame or a
  // here-document: it waits for its word to end, or is judged at once.
  void bash_place(std::size_t index) {
    if (!script_output_.empty()) return refuse_site(index, script_output_);
    Frame& t = top();
    if (t.kind == Kind::kQuotedHereDoc) return;
    if (t.kind == Kind::kHereDoc) {
      if (std::string why = body_refusal(t.body); !why.empty()) return refuse_site(index, why);
      lists_.push(stack_[t.owner].done, index);
      return;
    }
    Frame& f = is_command(t.kind) ? t : stack_[t.owner];
    if (!is_command(f.kind)) return refuse_site(index, "inside another token");
    if (t.kind == Kind::kSingle) quote_start_[index] = t.start;
    lists_.push(f.word.direct, index);
  }

  static std::string body_refusal(const Pending& p) {
    if (!p.input.who.empty()) return reads_input(p.input.who);
    if (!p.code.empty()) return "inside text that " + p.code;
    if (!p.input.other.empty()) return may_run("a here-document", p.input.other);
    return {};
  }

  // Every span a command frame still keeps, in one list.
  SiteList gather(Frame& f) {
    SiteList all = f.done;
    f.done = {};
    for (SiteList* l :
         {&f.cmd_word, &f.cmd_text, &f.pipe_word, &f.pipe_text, &f.assign, &f.here_word,
          &f.here_text, &f.test_operand, &f.word.direct, &f.word.nested, &f.word.process}) {
      lists_.splice(all, *l);
    }
    for (auto& g : f.groups) {
      for (SiteList* l : {&g.fed_word, &g.fed_text, &g.sites_word, &g.sites_text})
        lists_.splice(all, *l);
    }
    return all;
  }

  // Whether bash reads no command in [from, to): blanks, line feeds, joined
  // lines and comments only.
  bool no_command(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to;) {
      const char c = t_[i];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++i;
      } else if (c == '\\' && at(i + 1) == '\n') {
        i += 2;
      } else if (c == '#') {
        i = t_.find('\n', i);
        if (i == kNpos) return true;
      } else {
        return false;
      }
    }
    return true;
  }

  // A $(...), <(...) or >(...) has closed: what it kept becomes part of the
  // word it stands in, or of the here-document it is in.
  void fold_substitution(Frame& f) {
    SiteList all = gather(f);
    if (f.owner == kNpos) return;
    Frame& o = stack_[f.owner];
    if (f.owner + 2 == stack_.size() && is_command(o.kind)) {
      // Unquoted in the word: bash drops a substitution that runs no
      // command, and names a file for a process substitution.
      const bool empty = no_command(joined(f.start + 1) + 1, pos_);
      if (empty || f.process)
        o.word.splices.push_back({f.start, pos_ + 1, empty ? "" : kProcessFile});
    }
    if (is_here_doc(o.kind)) {
      if (std::string why = body_refusal(o.body); !why.empty()) return refuse(all, why);
      lists_.splice(stack_[o.owner].done, all);
      return;
    }
    if (f.output_sub) {
      if (!f.frame_input.who.empty() && o.output_reader.empty())
        o.output_reader = f.frame_input.who;
    } else {
      // It gets the input of the command it stands in.
      merge(o.sub_input, f.frame_input);
    }
    if (f.process) {
      if (!f.output_sub) o.word.reads_process = true;
      lists_.splice(o.word.process, all);
    } else {
      lists_.splice(o.word.nested, all);
      ++o.word.subs;
      o.word.sub_begin = f.start;
      o.word.sub_end = pos_ + 1;
    }
  }

  // The spans of a word that has ended, judged by what the word is.
  void settle(Frame& f, const WordVerdict& v, std::size_t begin, std::size_t end,
              SiteList* process_to = nullptr) {
    const auto keep = [&](SiteList& l) {
      if (v.assignment)
        lists_.splice(f.assign, l);
      else if (v.test_operand)
        lists_.splice(f.test_operand, l);
      else
        lists_.splice(f.cmd_word, l);
    };
    SiteList kept;
    lists_.drain(f.word.direct, [&](std::size_t i) {
      const bool whole = spans_[i].offset == begin && spans_[i].offset + spans_[i].length == end;
      sites_[i].in_larger_word = !whole;
      std::string why = whole ? v.whole : v.larger;
      if (!why.empty() && v.literal_ok && sites_[i].context == Context::kSingleQuoted &&
          quote_start_[i] == begin) {
        why = inner_reference(i, why);
      }
      if (!why.empty()) return refuse_site(i, why);
      lists_.push(kept, i);
    });
    keep(kept);
    const bool single =
        f.word.subs == 1 &&
        ((f.word.sub_begin == begin && f.word.sub_end == end) ||
         (f.word.sub_begin == begin + 1 && f.word.sub_end + 1 == end && at(begin) == '"'));
    if (const std::string& why = single ? v.whole : v.larger; !why.empty())
      refuse(f.word.nested, why);
    keep(f.word.nested);
    if (!v.file.empty()) refuse(f.word.process, v.file);
    if (process_to)
      lists_.splice(*process_to, f.word.process);
    else
      keep(f.word.process);
    f.word.subs = 0;
    f.word.reads_process = false;
  }

  // A here-string's spans: a value that is the whole string, or text that
  // holds one.
  void settle_here_string(Frame& f, std::size_t begin, std::size_t end) {
    lists_.drain(f.word.direct, [&](std::size_t i) {
      const bool whole = spans_[i].offset == begin && spans_[i].offset + spans_[i].length == end;
      lists_.push(whole ? f.here_word : f.here_text, i);
    });
    const bool single =
        f.word.subs == 1 &&
        ((f.word.sub_begin == begin && f.word.sub_end == end) ||
         (f.word.sub_begin == begin + 1 && f.word.sub_end + 1 == end && at(begin) == '"'));
    lists_.splice(single ? f.here_word : f.here_text, f.word.nested);
    lists_.splice(f.cmd_word, f.word.process);
    f.word.subs = 0;
    f.word.reads_process = false;
  }

  // The current word ends here; before "<" or ">" digits (or {name}) name
  // a descriptor.
  void end_word(bool before_redirection) {
    Frame& f = top();
    if (!is_command(f.kind) || f.word_begin == kNpos) return;
    const std::size_t begin = f.word_begin, end = pos_;
    const std::string_view raw = t_.substr(begin, end - begin);
    f.word_begin = kNpos;
    // The word as bash reads it.
    std::string read;
    const bool spliced = !f.word.splices.empty();
    if (spliced) {
      std::size_t from = begin;
      for (const auto& s : f.word.splices) {
        read.append(t_.substr(from, s.begin - from));
        read.append(s.text);
        from = s.end;
      }
      read.append(t_.substr(from, end - from));
      f.word.splices.clear();
    }
    if (f.target_word) {
      // A file to redirect to: a value there is its name.
      settle(f, WordVerdict{}, begin, end,
             f.input_word && raw.starts_with("<(") ? &f.here_word : nullptr);
      return;
    }
    if (f.herestring_word) return settle_here_string(f, begin, end);
    if (before_redirection && is_descriptor(raw)) return;
    if (keyword(f, raw, begin, end)) return;
    if (spliced && no_word(read)) {
      // Nothing is left of it: the next word takes its place.
      settle(f, WordVerdict{}, begin, end);
      return;
    }
    const ShellWord w = ReadShellWord(spliced ? std::string_view(read) : raw);
    if (!f.test_operand.empty()) {
      if (w.literal && (w.text == "-eq" || w.text == "-ne" || w.text == "-lt" || w.text == "-le" ||
                        w.text == "-gt" || w.text == "-ge")) {
        refuse(f.test_operand, "inside text that [[ evaluates as arithmetic");
      } else {
        lists_.splice(f.cmd_word, f.test_operand);
      }
    }
    if (f.cmd.Empty()) f.first_word = raw;
    const WordVerdict v = f.cmd.Add(w);
    if (f.cmd.Words() == 1 && raw == "[[") f.double_test = true;
    if (f.double_test && raw == "]]") f.double_test = false;
    f.last_assignment = v.assignment;
    if (f.word.reads_process && !v.file.empty()) f.process_code = true;
    settle(f, v, begin, end);
  }

  // A word that is nothing once its substitutions are read.
  static bool no_word(std::string_view read) {
    for (std::size_t i = 0; i < read.size(); i += 2) {
      if (read[i] != '\\' || i + 1 == read.size() || read[i + 1] != '\n') return false;
    }
    return true;
  }

  static bool is_descriptor(std::string_view raw) {
    if (raw.empty()) return false;
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
    return raw.size() > 2 && raw.front() == '{' && raw.back() == '}' &&
           std::all_of(raw.begin() + 1, raw.end() - 1, ascii_word);
  }

  // Words that are no command's: reserved words, a loop's list, case
  // patterns, an array's elements. True when `raw` was one.
  bool keyword(Frame& f, std::string_view raw, std::size_t begin, std::size_t end) {
    if (!f.cases.empty() && f.cases.back() != CasePhase::kBody) {
      CasePhase& c = f.cases.back();
      if (c == CasePhase::kSubject) {
        settle(f, WordVerdict{}, begin, end);
        c = CasePhase::kIn;
      } else if (c == CasePhase::kIn) {
        if (raw == "in") c = CasePhase::kPattern;
      } else if (raw == "esac") {
        f.cases.pop_back();
        close_group('c');
      } else {
        settle(f, WordVerdict{}, begin, end);
      }
      return true;
    }
    switch (f.keyword) {
      case Keyword::kForName: {
        WordVerdict v;
        v.whole = v.file = v.larger = "inside text that for reads as a variable name";
        settle(f, v, begin, end);
        f.keyword = Keyword::kForIn;
        return true;
      }
      case Keyword::kForIn:
        f.keyword = Keyword::kNone;
        if (raw == "in") {
          f.keyword = Keyword::kForList;
          return true;
        }
        break;
      case Keyword::kForList:
        settle(f, WordVerdict{}, begin, end);
        return true;
      case Keyword::kFunctionName:
        f.pending_function = raw;
        f.keyword = Keyword::kNone;
        return true;
      case Keyword::kNone:
        break;
    }
    if (f.array) {
      WordVerdict v;
      v.assignment = f.array_assignment;
      settle(f, v, begin, end);
      return true;
    }
    if (!f.cmd.Empty()) return false;
    static constexpr std::pair<std::string_view, char> kOpen[] = {
        {"{", '{'},   {"if", 'i'},     {"while", 'l'}, {"until", 'l'},
        {"for", 'l'}, {"select", 'l'}, {"case", 'c'}};
    for (auto [k, kind] : kOpen) {
      if (raw != k) continue;
      open_group(kind);
      if (kind == 'c') f.cases.push_back(CasePhase::kSubject);
      if (raw == "for" || raw == "select") f.keyword = Keyword::kForName;
      return true;
    }
    f.pending_function = {};
    static constexpr std::pair<std::string_view, char> kClose[] = {
        {"}", '{'}, {"fi", 'i'}, {"done", 'l'}, {"esac", 'c'}};
    for (auto [k, kind] : kClose) {
      if (raw != k) continue;
      if (kind == 'c' && !f.cases.empty()) f.cases.pop_back();
      close_group(kind);
      return true;
    }
    if (raw == "function") {
      f.keyword = Keyword::kFunctionName;
      return true;
    }
    for (std::string_view k : {"then", "else", "elif", "do", "!"}) {
      if (raw == k) return true;
    }
    return false;
  }

  void open_group(char kind) {
    Frame& f = top();
    Frame::Group g;
    g.kind = kind;
    if (f.after_pipe) {
      lists_.splice(g.fed_word, f.pipe_word);
      lists_.splice(g.fed_text, f.pipe_text);
      g.fed_bodies = std::move(f.piped_bodies);
      f.piped_bodies.clear();
    }
    f.after_pipe = false;
    if (!f.pending_function.empty()) {
      defs_.push_back({std::string(f.pending_function), {}, {}});
      f.pending_function = {};
      g.def = defs_.size() - 1;
      def_stack_.push_back(g.def);
    }
    f.groups.push_back(std::move(g));
  }

  // A group closes: to what follows it is one command with all its spans.
  void close_group(char kind) {
    Frame& f = top();
    if (f.groups.empty() || f.groups.back().kind != kind) return;
    Frame::Group g = std::move(f.groups.back());
    f.groups.pop_back();
    if (g.def != kNpos) {
      // A function's definition runs nothing yet.
      merge(defs_[g.def].input, g.input);
      if (!def_stack_.empty()) def_stack_.pop_back();
      for (SiteList* l : {&g.sites_word, &g.sites_text, &g.fed_word, &g.fed_text})
        lists_.splice(f.done, *l);
      f.closed = {};
      return;
    }
    lists_.splice(f.cmd_word, g.sites_word);
    lists_.splice(f.cmd_word, g.fed_word);
    lists_.splice(f.cmd_text, g.sites_text);
    lists_.splice(f.cmd_text, g.fed_text);
    f.closed = g.input;
    f.piped_bodies = std::move(g.fed_bodies);
  }

  // A command in the group reads its input as `in` says.
  void group_reads(Frame::Group& g, const InputReaders& in) {
    if (!in.who.empty() && g.input.who.empty()) {
      g.input.who = in.who;
      refuse(g.fed_word, reads_input(in.who));
      refuse(g.fed_text, reads_input(in.who));
    }
    if (!in.other.empty() && g.input.other.empty()) {
      g.input.other = in.other;
      refuse(g.fed_word, piped_into(in.other));
      refuse(g.fed_text, piped_into(in.other));
    }
  }

  // The simple command ends here, piped into the next one or not.
  void end_command(bool piped) {
    Frame& f = top();
    if (!is_command(f.kind)) return;
    lists_.splice(f.cmd_word, f.test_operand);
    InputReaders in = f.cmd.Empty() ? f.closed : f.cmd.Input();
    if (std::exchange(f.process_code, false) && in.who.empty())
      in.who = "a process substitution run as code";
    merge(in, f.sub_input);
    f.closed = {};
    f.sub_input = {};
    if (!def_stack_.empty() && !f.cmd.Function().empty())
      defs_[def_stack_.back()].calls.push_back(f.cmd.Function());
    const bool moves = f.cmd.MovesScript();
    // What it writes into a >(...) that runs it as a script.
    if (!f.output_reader.empty()) {
      const std::string why = reads_input(f.output_reader);
      for (SiteList* l : {&f.cmd_word, &f.cmd_text, &f.here_word, &f.here_text, &f.assign})
        refuse(*l, why);
      if (moves && script_output_.empty())
        script_output_ =
            "after output of the script that " + f.output_reader + " reads as a script";
      // It may pass on what it reads.
      merge(in, {f.output_reader, f.output_reader});
      f.output_reader.clear();
    }
    if (moves && in.who.empty()) {
      refuse(f.here_word, "inside text that " + std::string(kExecInput));
      refuse(f.here_text, "inside text that " + std::string(kExecInput));
      for (std::size_t i = f.pending_mark; i < f.pending.size(); ++i)
        f.pending[i].code = kExecInput;
    }
    if (!in.who.empty()) {
      refuse(f.here_word, reads_input(in.who));
      refuse(f.here_text, reads_input(in.who));
    } else if (!in.other.empty()) {
      refuse(f.here_word, may_run("a here-string", in.other));
      refuse(f.here_text, may_run("a here-string", in.other));
    }
    lists_.splice(f.cmd_word, f.here_word);
    lists_.splice(f.cmd_text, f.here_text);
    if (std::string why = f.cmd.AssignmentRefusal(); !why.empty())
      refuse(f.assign, why);
    else
      lists_.splice(f.cmd_word, f.assign);
    // The bodies it reads, its own and those of commands piped into it.
    for (std::size_t i = f.pending_mark; i < f.pending.size(); ++i) merge(f.pending[i].input, in);
    for (std::size_t i : f.piped_bodies) {
      if (i < f.pending.size()) merge(f.pending[i].input, in);
    }
    if (!in.who.empty()) {
      refuse(f.pipe_word, reads_input(in.who));
      refuse(f.pipe_text, reads_input(in.who));
    } else if (!in.other.empty()) {
      refuse(f.pipe_word, piped_into(in.other));
      refuse(f.pipe_text, piped_into(in.other));
    }
    if (!in.who.empty() || !in.other.empty()) {
      if (!f.groups.empty()) group_reads(f.groups.back(), in);
      merge(f.frame_input, in);
    }
    if (piped) {
      lists_.splice(f.pipe_word, f.cmd_word);
      lists_.splice(f.pipe_text, f.cmd_text);
      for (std::size_t i = f.pending_mark; i < f.pending.size(); ++i) f.piped_bodies.push_back(i);
    } else {
      SiteList& to_word = f.groups.empty() ? f.done : f.groups.back().sites_word;
      SiteList& to_text = f.groups.empty() ? f.done : f.groups.back().sites_text;
      lists_.splice(to_word, f.pipe_word);
      lists_.splice(to_word, f.cmd_word);
      lists_.splice(to_text, f.pipe_text);
      lists_.splice(to_text, f.cmd_text);
      f.piped_bodies.clear();
    }
    f.after_pipe = piped;
    f.cmd = command();
    f.first_word = {};
    f.keyword = Keyword::kNone;
    f.double_test = false;
    f.word_begin = kNpos;
    f.redirect_next = f.herestring_next = f.input_next = false;
    f.pending_mark = f.pending.size();
  }

  // A span in a '...' that another shell runs: where it stands in that
  // script decides how a reference kept inside the quotes is written.
  // Returns why it cannot stay there, or "".
  std::string inner_reference(std::size_t index, const std::string& outer) {
    const std::size_t open = quote_start_[index];
    // The inner script is read once, for all the spans in it.
    if (inner_open_ != open) {
      const std::size_t close = t_.find('\'', open + 1);
      if (close == kNpos) return outer;
      inner_open_ = open;
      inner_first_ = index;
      std::vector<Span> inside;
      for (std::size_t i = index; i < spans_.size() && spans_[i].offset < close; ++i) {
        inside.push_back({spans_[i].offset - open - 1, spans_[i].length});
      }
      inner_sites_ = Reader(t_.substr(open + 1, close - open - 1), false, inside).run();
    }
    if (index - inner_first_ >= inner_sites_.size()) return outer;
    const Site& site = inner_sites_[index - inner_first_];
    Site& s = sites_[index];
    switch (site.context) {
      case Context::kWord:
      case Context::kDoubleQuoted:
      case Context::kHereDocument:
        s.literal = true;
        s.inner = site.context;
        return {};
      case Context::kNone:
        return site.why;
      case Context::kQuotedHereDocument:
        return "inside a quoted here-document";
      default:
        return outer;
    }
  }

  void bash_command(char c) {
    Frame& f = top();
    const bool at_word = f.word_start;
    f.word_start = false;
    const auto in_patterns = [&] {
      return !f.cases.empty() && f.cases.back() == CasePhase::kPattern;
    };
    if (in_patterns() && (c == '(' || c == ')' || c == '|')) {
      // A pattern's "(" and ")", and the "|" between patterns; "esac"
      // before them ends the statement.
      end_word(false);
      if (in_patterns()) {
        f.word_start = true;
        if (c == ')') f.cases.back() = CasePhase::kBody;
        return step(1);
      }
    }
    if (f.double_test &&
        (c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>' || c == '\n')) {
      // Operators of [[ ... ]], which are no pipes or redirections.
      end_word(false);
      f.word_start = true;
      if ((c == '&' || c == '|') && peek(1) == c) return advance(2);
      return step(1);
    }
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
        return backquote();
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
        if (!f.cases.empty() && f.cases.back() == CasePhase::kBody &&
            (peek(1) == ';' || peek(1) == '&')) {
          // ";;", ";&" and ";;&" end a case branch: patterns follow.
          end_command(false);
          f.word_start = true;
          f.cases.back() = CasePhase::kPattern;
          return advance(peek(1) == ';' && peek(2) == '&' ? 3 : 2);
        }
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
        // bash reads >(...) and <(...) inside a word too ("--file=<(...)").
        if (peek(1) == '(' && (at_word || f.word_begin != kNpos)) {
          begin_word();
          enter(Kind::kCommandSub, 2);
          top().process = top().output_sub = true;
          return;
        }
        end_word(true);
        f.word_start = true;
        f.redirect_next = true;
        return advance(peek(1) == '>' || peek(1) == '|' || peek(1) == '&' ? 2 : 1);
      case '\n':
        end_word(false);
        f.word_start = true;
        // An array goes on past the line; so does a pipeline after "|".
        if (!f.array && !(f.after_pipe && f.cmd.Empty())) end_command(false);
        step(1);
        if (!f.pending.empty()) start_here_doc();
        return;
      case '<':
        if (peek(1) == '(' && (at_word || f.word_begin != kNpos)) {
          begin_word();
          enter(Kind::kCommandSub, 2);
          top().process = true;
          return;
        }
        end_word(true);
        f.word_start = true;
        return bash_less();
      case '(':
        return bash_open_paren(at_word);
      case ')':
        if (f.array) {
          end_word(false);
          f.array = false;
          return step(1);
        }
        end_word(false);
        end_command(false);
        f.word_start = true;
        if (f.kind == Kind::kCommandSub) {
          if (f.depth == 0) {
            // A body that never began in here follows the line outside.
            if (!f.pending.empty() && f.owner != kNpos && is_command(stack_[f.owner].kind)) {
              auto& to = stack_[f.owner].pending;
              to.insert(to.end(), f.pending.begin(), f.pending.end());
            }
            return leave(1);
          }
          --f.depth;
        }
        close_group('(');
        return step(1);
      default:
        begin_word();
        return step(1);
    }
  }

  void bash_open_paren(bool at_word) {
    Frame& f = top();
    // name=( ... ): the elements of an array.
    if (f.word_begin != kNpos && at(pos_ - 1) == '=') {
      const ShellWord w = ReadShellWord(t_.substr(f.word_begin, pos_ - f.word_begin));
      if (w.assignment) {
        end_word(false);
        f.array = true;
        // Its elements are values kept, whatever command takes the array.
        f.array_assignment = f.last_assignment;
        f.word_start = true;
        return step(1);
      }
    }
    end_word(false);
    f.word_start = true;
    if (at_word && peek(1) == '(' && arithmetic_at(joined(pos_)))
      return enter_arith('(', ')', 2, 2);
    // name () and function name (): a function's body follows.
    std::size_t close = joined(pos_) + 1;
    while (at(close) == ' ' || at(close) == '\t') ++close;
    if (at(close) == ')' && (f.cmd.Words() == 1 || !f.pending_function.empty())) {
      if (f.pending_function.empty()) f.pending_function = f.first_word;
      f.cmd = command();
      f.first_word = {};
      return step(close + 1 - pos_);
    }
    if (f.cmd.Empty()) {
      open_group('(');
    } else {
      end_command(false);
    }
    if (f.kind == Kind::kCommandSub) ++f.depth;
    return step(1);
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
    const char* kDelimiter = "inside a here-document delimiter";
    // The delimiter is the word with its quotes removed; nothing in it
    // expands.
    for (;;) {
      step(joined(pos_) - pos_);
      if (pos_ >= t_.size()) break;
      if (span_here()) {
        refuse_next(kDelimiter);
        step(spans_[next_ - 1].length);
        continue;
      }
      const char c = t_[pos_];
      if (bash_meta(c)) break;
      if (c == '\'' || c == '"' || (c == '$' && (at(pos_ + 1) == '\'' || at(pos_ + 1) == '"'))) {
        p.quoted = true;
        const char q = c == '$' ? at(pos_ + 1) : c;
        step(c == '$' ? 2 : 1);
        while (pos_ < t_.size() && t_[pos_] != q) {
          if (span_here()) {
            refuse_next(kDelimiter);
            step(spans_[next_ - 1].length);
            continue;
          }
          const char d = t_[pos_];
          if (q == '"' && d == '\\' && std::string_view("$`\"\\\n").find(at(pos_ + 1)) != kNpos) {
            if (at(pos_ + 1) != '\n') p.delim += at(pos_ + 1);
            step(2);
            continue;
          }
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
      p.delim += c;
      step(1);
    }
    // An empty delimiter ends the body at an empty line; unquoted, it is
    // no here-document bash would take.
    if (p.delim.empty() && !p.quoted) return;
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
    if (piped && f.after_pipe && p.code.empty() && p.input.who.empty()) {
      p.code = "a later command of the pipeline may read as a script";
    }
    auto [end, resume] = bash_here_doc_extent(pos_, p);
    push(p.quoted ? Kind::kQuotedHereDoc : Kind::kHereDoc);
    top().end = end;
    top().resume = resume;
    top().delim = p.delim;
    top().body = std::move(p);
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
  SiteLists lists_;
  // The '...' each span in one is in, by where it opens.
  std::vector<std::size_t> quote_start_;
  std::size_t next_ = 0;  // the next span to report
  std::size_t pos_ = 0;
  std::deque<Frame> stack_;             // frames never move while the stack grows
  std::vector<std::size_t> here_docs_;  // the here-document frames, innermost last
  std::string uncertain_;               // PowerShell: once set, no later place is trusted
  // exec moved the script's output into a shell: why every later place is refused.
  std::string script_output_;
  // The script's functions, and the functions whose bodies are being read.
  Functions own_;
  const std::set<std::string, std::less<>>* names_ = nullptr;
  const FunctionInputs* inputs_ = nullptr;
  struct Definition {
    std::string name;
    InputReaders input;
    std::vector<std::string> calls;  // the functions its body calls
  };
  std::vector<Definition> defs_;
  std::vector<std::size_t> def_stack_;
  // Which "((" are arithmetic, and the text the last scan for that covered.
  std::map<std::size_t, bool> arith_;
  std::size_t arith_from_ = kNpos, arith_to_ = 0;
  // The sites of the spans inside the '...' opened at inner_open_, as the
  // shell that runs it reads them; the first is span inner_first_.
  std::size_t inner_open_ = kNpos;
  std::size_t inner_first_ = 0;
  std::vector<Site> inner_sites_;
};

}  // namespace

std::vector<Site> FindSites(std::string_view text, std::string_view interpreter,
                            const std::vector<Span>& spans) {
  if (spans.empty()) return {};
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
