#pragma once
// Project parameters of published lifecycle scripts: placeholders {{NAME}}
// (a capital letter, then capitals, digits and "_") that are replaced, just
// before a script is written to disk, by values only this machine knows.
// The set of parameters is a definitions document compiled into the
// program. A placeholder must stand as a whole argument, and its value is
// quoted for the place it stands in as the interpreter reads the script
// (script_context.h): a bare word, inside double or single quotes, in a
// here-document. A place where no quoting holds an arbitrary value is
// refused, so no value can change the shape of the command it lands in.
//
// Pure functions; thread-safe.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::scriptparams {

// "string", "path" or "argv".
using Kind = std::string;

struct Definition {
  std::string name;
  Kind type;
  std::string source;  // descriptive only
  std::vector<std::string> scope;
};

struct Value {
  Kind kind;
  std::string text;               // "string" and "path"
  std::vector<std::string> argv;  // "argv"
};
using Values = std::map<std::string, Value>;

// The compiled definitions, parsed and checked on every call:
// "decode project script parameter definitions: ...", "unsupported project
// script parameter format %d", "invalid project script parameter
// definition", "duplicate project script parameter %q".
base::Result<std::map<std::string, Definition>> Definitions();

// The kind a name is defined with; "unknown project script parameter %q".
base::Result<Kind> KindFor(std::string_view name);

// The script with each placeholder replaced. `interpreter` must be "shell"
// or "powershell" ("unsupported script template interpreter %q"). The first
// failing placeholder stops the render: "script uses undefined project
// parameter %q", "script parameter %q is not valid for operation %q",
// "script parameter %q is unavailable for this operation", "script
// parameter %q has type %q, want %q", "script parameter %q must occupy a
// complete argument position", "script parameter %q is empty"; a "{{" or
// "}}" left anywhere afterwards: "script contains a malformed or
// unresolved project parameter". Where quoting cannot hold the value:
// "script parameter %q cannot be quoted inside a comment" (or "inside a
// backquoted command", "... a parameter expansion", "... an arithmetic
// expression", "... a here-document delimiter", "... a braced variable
// name", "after <a construct the reader cannot follow>"); a list
// ("argv") anywhere but among bare words fails the whole-argument rule; a
// value that would end its here-document or here-string: "script parameter
// %q would end its here-document early" ("here-string" for PowerShell); a
// value line starting with a tab in a "<<-" here-document, or with a
// backslash before a line feed where an enclosing here-document would join
// the lines, is refused with its own text.
base::Result<std::string> Render(std::string_view script, std::string_view interpreter,
                                 std::string_view operation, const Values& values);

// One argument quoted for the interpreter as a bare word: single quotes
// around it, an inner single quote written '"'"' (shell) or doubled
// (powershell, which also reads U+2018..U+201B as single quotes).
std::string QuoteArgument(std::string_view interpreter, std::string_view value);

// True when the scope admits the operation: an entry "all", or one equal to
// it once both are trimmed, stripped of "-" and "_" and lower-cased.
bool ScopeAllows(const std::vector<std::string>& scope, std::string_view operation);

// As Definitions and Render over another definitions document (tests of a
// broken one).
base::Result<std::map<std::string, Definition>> ParseDefinitions(std::string_view document);
base::Result<std::string> RenderWith(std::string_view document, std::string_view script,
                                     std::string_view interpreter, std::string_view operation,
                                     const Values& values);

}  // namespace tavrin::scriptparams
