#pragma once
// Where a place in a script stands as its interpreter reads it: an unquoted
// word, inside some kind of quotes, in a here-document, or somewhere no
// quoting can hold an arbitrary value (a comment, a backquoted command, a
// parameter expansion, arithmetic, a here-document delimiter). The readers
// follow bash and PowerShell far enough to tell these apart; past a
// construct whose end they cannot be sure of (a case statement inside a
// command substitution, quotes inside backquotes, a PowerShell verbatim
// argument list) every later place is reported as unquotable rather than
// guessed.
//
// Pure functions; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::scriptparams {

enum class Context {
  kWord,                // an unquoted word (PowerShell: a command argument or expression)
  kDoubleQuoted,        // bash "..." and $"..."; PowerShell's expandable "..."
  kSingleQuoted,        // bash '...'; PowerShell's verbatim '...'
  kAnsiQuoted,          // bash $'...'
  kHereDocument,        // an unquoted here-document; PowerShell's @"..."@
  kQuotedHereDocument,  // a quoted here-document; PowerShell's @'...'@
  kNone,                // no quoting holds an arbitrary value here
};

struct Site {
  Context context = Context::kNone;
  // kNone: what the place is, for an error text ("inside a comment", "after
  // a case statement inside a command substitution").
  std::string why;
  // The nesting of quotes, substitutions and here-documents at this place
  // (offsets left out): a value that leaves it different where it ends has
  // broken out of its place.
  std::string frames;
  bool in_here_document = false;
  bool strips_tabs = false;  // inside a bash <<- here-document
  // Inside an unquoted bash here-document, however deep: bash drops every
  // backslash-newline of the body before it reads what the body holds.
  bool joins_lines = false;
};

// A place to report: `offset` into the text, and `length` bytes there that
// are read as ordinary word characters and stepped over (a placeholder), or
// 0 for a bare position.
struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The site of each span, in the order given. REQUIRES: spans ascending and
// not overlapping, within the text; interpreter "shell" or "powershell".
std::vector<Site> FindSites(std::string_view text, std::string_view interpreter,
                            const std::vector<Span>& spans);

// `value` written so that the interpreter reads exactly its bytes at a
// place of `context`. bash: a word in single quotes (an inner ' as '"'"');
// inside '...' or $'...' the quotes are closed around such a word and
// reopened; inside double quotes \ $ ` " are escaped with a backslash, in an
// unquoted here-document \ $ `; a quoted here-document takes the bytes as
// they are. PowerShell: a word in single quotes, each single-quote
// character (' and U+2018..U+201B) doubled, which is also the form inside
// '...'; inside "..." and @"..."@ ` $ and each double-quote character (" and
// U+201C..U+201E) get a backtick; @'...'@ takes the bytes as they are.
// With `joins_lines` (the site's), a line feed in a bash word or '...' is
// written $'\n' so that no backslash-newline reaches the text.
// REQUIRES: context != kNone; not kQuotedHereDocument with joins_lines.
std::string QuoteFor(std::string_view interpreter, Context context, std::string_view value,
                     bool joins_lines = false);

// Why `value` cannot be written at `site` even quoted, "" when it can; the
// text follows "script parameter %q ": under bash "<<-" a line of the
// value that begins with a tab (`next`, the script's byte after the place,
// counts for the line after a final line feed; '\0' at the end) "has a line
// that begins with a tab, which a \"<<-\" here-document removes"; in a
// quoted here-document that an unquoted one encloses, a backslash before a
// line feed "has a backslash at the end of a line, which the here-document
// around it removes"; in a PowerShell @'...'@ a line that starts, after
// blanks, with a single quote and "@" "would end its here-string early".
std::string ValueRefusal(std::string_view interpreter, const Site& site, std::string_view value,
                         char next);

}  // namespace tavrin::scriptparams
