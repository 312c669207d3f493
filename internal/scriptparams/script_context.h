#pragma once
// Where a place in a script stands as its interpreter reads it: an unquoted
// word, inside some kind of quotes, in a here-document, or somewhere no
// reference to a variable can stand for a value, with why.
//
// bash: the places a reference can stand are closed, not a list of
// programs to beware of. It stands as a whole word, bare or quoted, of a
// command, unless the command is a shell, eval or a program known to run
// that word as code (sh -c, python3 -c, awk's program, git's aliases), or
// is named by an expansion and the word may be its code; inside a larger
// word only of the shell's own builtins and assignments, echo, printf after
// its format, cd, mkdir, test and [, or as a redirection's file. Text with
// a value in it reaches another command through a pipe, a here-document, a
// here-string or a process substitution only if that command is known to
// read it as data (cat, grep, tee, read, a function of the script that
// does) or is a script file the author runs. A command substitution, in
// either form, is read as bash reads it (a backquoted one with the
// backslashes bash removes removed), and what it keeps goes where its
// output goes. Anywhere else it is unusable: a comment, a parameter
// expansion, arithmetic, text any command may read as code. The reader
// follows every form of bash through to its end, joining backslash-newline
// where bash does, and reads the words bash reads (a substitution that runs
// no command is no word, a process substitution the name of a file), so a
// place is refused only for what it is, never for a construct before it.
// PowerShell: past a construct whose end the reader cannot be sure of (a
// verbatim argument list, a "#" that may or may not start a comment) every
// later place is reported as unusable rather than guessed.
//
// With no span to report the text is not read.
//
// Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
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
  // kNone: what the place is, for an error text ("inside a comment",
  // "inside text that eval runs as a script").
  std::string why;
  // The nesting of quotes, substitutions and here-documents at this place
  // (offsets left out), as one number: a reference that leaves it different
  // where it ends has broken out of its place.
  std::uint64_t frames = 0;
  bool in_here_document = false;
  // A word of a command with more than the place in it (quotes count): a
  // value there is part of a word, never words of its own.
  bool in_larger_word = false;
  // kSingleQuoted only: the quoted text is a script of its own (the
  // argument of eval, of sh -c, of trap), so the reference stays inside the
  // quotes, written for `inner`, its place in that script.
  bool literal = false;
  Context inner = Context::kWord;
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

// What a shell that expands a kept reference says, after the variable's
// name, when the variable did not reach it.
inline constexpr std::string_view kNotPassedOn =
    "not set: this shell did not get the environment of the Agent script";

// The text that makes the interpreter read the environment variable `name`
// as exactly one value at `site`. bash: "${name}" as a word, ${name} inside
// double quotes and unquoted here-documents, '"${name}"' inside '...' (the
// quotes closed around it) and '"${name}"$' inside $'...'; a literal site
// keeps the reference inside its quotes as "${name?<kNotPassedOn>}", which
// every POSIX shell reads alike (no site is kept for a shell that is not
// one of those by name). PowerShell: ${env:name} as a word,
// inside "..." and inside @"..."@. Only ASCII the caller passed in `name`.
// REQUIRES: site.context is not kNone, kQuotedHereDocument, nor (PowerShell)
// kSingleQuoted; `name` a valid variable name.
std::string Reference(std::string_view interpreter, const Site& site, std::string_view name);

// Why no reference can stand at `site` (the text follows "script parameter
// %q cannot be quoted "), "" when one can.
std::string ReferenceRefusal(std::string_view interpreter, const Site& site);

}  // namespace tavrin::scriptparams
