#include "internal/scriptparams/script_context.h"

#include <algorithm>
#include <utility>

namespace tavrin::scriptparams {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

enum class Kind {
  kTop,           // the script's own commands
  kCommandSub,    // bash $(...), PowerShell $(...)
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

// One letter a kind, in the order of Kind, for the nesting signature.
char letter(Kind k) { return std::string_view("TCAPDSNB##VHQ")[static_cast<std::size_t>(k)]; }

// Why no value can be quoted inside a frame of this kind; nullptr when one can.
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
  bool strip = false;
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

class Reader {
 public:
  Reader(std::string_view text, bool pwsh, const std::vector<Span>& spans)
      : t_(text), pwsh_(pwsh), spans_(spans), sites_(spans.size()) {
    stack_.push_back(Frame{});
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
    while (next_ < spans_.size()) refuse_next("inside another token");
    return std::move(sites_);
  }

 private:
  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
  Frame& top() { return stack_.back(); }

  void push(Kind k) {
    Frame f;
    f.kind = k;
    stack_.push_back(std::move(f));
  }
  // Arithmetic opened by n bytes, `depth` of them its open brackets.
  void enter_arith(char open, char close, int depth, std::size_t n) {
    push(Kind::kArith);
    top().open = open;
    top().close = close;
    top().depth = depth;
    step(n);
  }
  void pop() {
    if (stack_.size() > 1) stack_.pop_back();
    // What the frame held is one piece of the enclosing word.
    if (is_command(top().kind)) top().word_start = false;
  }
  // Opens a frame with the n bytes that open it, or closes the top one
  // with the n bytes that close it.
  void enter(Kind k, std::size_t n) {
    push(k);
    step(n);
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

  bool span_here() const { return next_ < spans_.size() && spans_[next_].offset == pos_; }

  std::string signature() const {
    std::string s;
    for (const auto& f : stack_) {
      s += letter(f.kind);
      if (f.depth != 0) s += std::to_string(f.depth);
      if (f.kind == Kind::kHereDoc || f.kind == Kind::kQuotedHereDoc) s += "<" + f.delim + ">";
      for (const auto& p : f.pending) s += "[" + p.delim + "]";
    }
    if (!uncertain_.empty()) s += "?";
    return s;
  }

  void report() {
    Site& s = sites_[next_];
    s.frames = signature();
    for (const auto& f : stack_) {
      if (f.kind == Kind::kHereDoc || f.kind == Kind::kQuotedHereDoc) {
        s.in_here_document = true;
        s.strips_tabs = s.strips_tabs || f.strip;
        s.joins_lines = s.joins_lines || (!pwsh_ && f.kind == Kind::kHereDoc);
      }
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
    ++next_;
    pos_ = std::min(pos_ + len, t_.size());
    if (len > 0 && is_command(top().kind)) top().word_start = false;
  }

  std::size_t innermost_here_doc() const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].kind == Kind::kHereDoc || stack_[i].kind == Kind::kQuotedHereDoc) return i;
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
          return step(n == '$' || n == '`' || n == '\\' || n == '\n' ? 2 : 1);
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
    const char n = at(pos_ + 1);
    if (n == '(') {
      if (at(pos_ + 2) == '(') return enter_arith('(', ')', 2, 3);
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

  void bash_command(char c) {
    Frame& f = top();
    const bool at_word = f.word_start;
    f.word_start = false;
    switch (c) {
      case '\\':
        if (at(pos_ + 1) == '\n') f.word_start = at_word;
        return step(2);
      case '\'':
        return enter(Kind::kSingle, 1);
      case '"':
        return enter(Kind::kDouble, 1);
      case '`':
        return enter(Kind::kBackquote, 1);
      case '$':
        return bash_dollar(true);
      case '#':
        if (at_word) push(Kind::kComment);
        return step(1);
      case ' ':
      case '\t':
      case ';':
      case '&':
      case '|':
      case '>':
        f.word_start = true;
        return step(1);
      case '\n':
        f.word_start = true;
        step(1);
        if (!f.pending.empty()) start_here_doc();
        return;
      case '<':
        f.word_start = true;
        return bash_less();
      case '(':
        f.word_start = true;
        if (at_word && at(pos_ + 1) == '(') return enter_arith('(', ')', 2, 2);
        if (f.kind == Kind::kCommandSub) ++f.depth;
        return step(1);
      case ')':
        f.word_start = true;
        if (f.kind == Kind::kCommandSub) {
          if (f.depth == 0) {
            if (!f.pending.empty())
              uncertain("a here-document left open in a command substitution");
            return leave(1);
          }
          --f.depth;
        }
        return step(1);
      default:
        // A case pattern's ")" would close the substitution to a reader
        // that counts parentheses.
        if (at_word && f.kind == Kind::kCommandSub && t_.substr(pos_, 4) == "case" &&
            (pos_ + 4 >= t_.size() || bash_meta(t_[pos_ + 4]))) {
          uncertain("a case statement inside a command substitution");
        }
        return step(1);
    }
  }

  // "<": a here-string "<<<", a here-document "<<" or "<<-", or a redirection.
  void bash_less() {
    if (at(pos_ + 1) != '<') return step(1);
    if (at(pos_ + 2) == '<') return step(3);
    step(2);
    Pending p;
    if (at(pos_) == '-') {
      p.strip = true;
      step(1);
    }
    while (at(pos_) == ' ' || at(pos_) == '\t') step(1);
    bool unreadable = false;
    const char* kDelimiter = "inside a here-document delimiter";
    while (pos_ < t_.size()) {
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
    Pending p = std::move(top().pending.front());
    top().pending.erase(top().pending.begin());
    auto [end, resume] = bash_here_doc_extent(pos_, p);
    push(p.quoted ? Kind::kQuotedHereDoc : Kind::kHereDoc);
    top().end = end;
    top().resume = resume;
    top().delim = p.delim;
    top().strip = p.strip;
  }

  // Where a body that starts at `from` ends, and where its terminator line
  // ends. bash compares logical lines: leading tabs go first under "<<-",
  // and in an unquoted body a line ending in an odd run of backslashes
  // joins the next.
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
        if (p.strip) {
          while (!raw.empty() && raw.front() == '\t') raw.remove_prefix(1);
        }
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
      if (logical == p.delim) return {line_start, i};
    }
    return {t_.size(), t_.size()};
  }

  // ---- PowerShell ----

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
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ';':
      case '{':
      case '}':
      case '|':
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
};

void escape_each(std::string& out, std::string_view value, std::string_view special, char esc) {
  for (char c : value) {
    if (special.find(c) != std::string_view::npos) out += esc;
    out += c;
  }
}

std::string bash_word(std::string_view value, bool joins_lines) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\"'\"'";
    else if (c == '\n' && joins_lines)
      out += "'$'\\n''";
    else
      out += c;
  }
  return out + "'";
}

// PowerShell: each single-quote character doubled; with `backtick`, a
// backtick before ` $ and each double-quote character instead.
std::string pwsh_escaped(std::string_view value, bool backtick) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t n = backtick ? ps_double_at(value, i) : ps_single_at(value, i);
    if (n > 0) {
      std::string_view q = value.substr(i, n);
      if (backtick) {
        out += '`';
        out += q;
      } else {
        out += q;
        out += q;
      }
      i += n;
      continue;
    }
    if (backtick && (value[i] == '`' || value[i] == '$')) out += '`';
    out += value[i++];
  }
  return out;
}

}  // namespace

std::vector<Site> FindSites(std::string_view text, std::string_view interpreter,
                            const std::vector<Span>& spans) {
  return Reader(text, interpreter == "powershell", spans).run();
}

std::string ValueRefusal(std::string_view interpreter, const Site& site, std::string_view value,
                         char next) {
  if (interpreter == "powershell") {
    if (site.context != Context::kQuotedHereDocument) return {};
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '\n' && value[i] != '\r') continue;
      std::size_t j = i + 1;
      while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
      const std::size_t q = ps_single_at(value, j);
      if (q > 0 && j + q < value.size() && value[j + q] == '@')
        return "would end its here-string early";
    }
    return {};
  }
  const bool tab_line =
      value.find("\n\t") != std::string_view::npos || (value.ends_with('\n') && next == '\t');
  if (site.strips_tabs && tab_line) {
    return "has a line that begins with a tab, which a \"<<-\" here-document removes";
  }
  if (site.joins_lines && site.context == Context::kQuotedHereDocument &&
      value.find("\\\n") != std::string_view::npos) {
    return "has a backslash at the end of a line, which the here-document around it removes";
  }
  return {};
}

std::string QuoteFor(std::string_view interpreter, Context context, std::string_view value,
                     bool joins_lines) {
  std::string out;
  if (interpreter == "powershell") {
    switch (context) {
      case Context::kWord:
        return "'" + pwsh_escaped(value, false) + "'";
      case Context::kSingleQuoted:
        return pwsh_escaped(value, false);
      case Context::kDoubleQuoted:
      case Context::kHereDocument:
        return pwsh_escaped(value, true);
      case Context::kQuotedHereDocument:
        return std::string(value);
      default:
        return "'" + pwsh_escaped(value, false) + "'";
    }
  }
  switch (context) {
    case Context::kWord:
      return bash_word(value, joins_lines);
    case Context::kSingleQuoted:
      return "'" + bash_word(value, joins_lines) + "'";
    case Context::kAnsiQuoted:
      return "'" + bash_word(value, joins_lines) + "$'";
    case Context::kDoubleQuoted:
      escape_each(out, value, "\\$`\"", '\\');
      return out;
    case Context::kHereDocument:
      escape_each(out, value, "\\$`", '\\');
      return out;
    case Context::kQuotedHereDocument:
      return std::string(value);
    default:
      return bash_word(value, joins_lines);
  }
}

}  // namespace tavrin::scriptparams
