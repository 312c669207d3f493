#pragma once
// Project parameters of published lifecycle scripts: placeholders {{NAME}}
// (a capital letter, then capitals, digits and "_") that are replaced, just
// before a script is written to disk, by values only this machine knows.
// The set of parameters is a definitions document compiled into the
// program. A placeholder must stand as a whole argument. A value's bytes
// never enter the script: the placeholder becomes a reference to an
// environment variable that holds the value, written for the place it
// stands in as the interpreter reads the script (script_context.h): a bare
// word, inside double or single quotes, in an unquoted here-document. The
// text then holds only what the script held and ASCII the renderer wrote,
// and a value arrives byte for byte whatever the locale. A place where no
// reference can stand (a comment, a quoted here-document) or where the text
// is read again as a script (an argument of eval, the command string of
// sh -c) is refused; so is every place that is not a command's data
// (script_context.h has the rule). What no reader can see, a value kept in
// a variable and run later, is the script author's part: the README says
// so. A script with no placeholder is returned as it is, unread.
//
// Pure functions; thread-safe.

#include <map>
#include <utility>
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

// Every variable a rendered script refers to begins with this; the value
// of a single parameter is in kVariablePrefix + its name without "TAVRIN_"
// (TAVRIN_PARAM_WORK_DIR), a list's elements in that name + "_1", "_2"...
inline constexpr std::string_view kVariablePrefix = "TAVRIN_PARAM_";

// A rendered script and the environment it must run with: each variable
// its text names, with the value, once.
struct Rendered {
  std::string text;
  std::vector<std::pair<std::string, std::string>> env;
};

// The compiled definitions, parsed and checked on every call:
// "decode project script parameter definitions: ...", "unsupported project
// script parameter format %d", "invalid project script parameter
// definition", "duplicate project script parameter %q".
base::Result<std::map<std::string, Definition>> Definitions();

// The kind a name is defined with; "unknown project script parameter %q".
base::Result<Kind> KindFor(std::string_view name);

// The script with each placeholder replaced by a reference. `interpreter`
// must be "shell" or "powershell" ("unsupported script template interpreter
// %q"). The first failing placeholder stops the render: "script uses
// undefined project parameter %q", "script parameter %q is not valid for
// operation %q", "script parameter %q is unavailable for this operation",
// "script parameter %q has type %q, want %q", "script parameter %q must
// occupy a complete argument position", "script parameter %q is empty"; a
// "{{" or "}}" left anywhere afterwards: "script contains a malformed or
// unresolved project parameter". Where no reference can stand: "script
// parameter %q cannot be quoted inside a comment" (or "inside a quoted
// here-document", "inside a backquoted command" that has no end, "... a parameter
// expansion", "... an arithmetic expression", "... a here-document
// delimiter", "... a braced variable name", "inside a verbatim string",
// "after <a construct the reader cannot follow>", "inside text that eval
// runs as a script", "inside text that sh -c runs as a script", "inside
// text that a shell reads from its standard input", "inside text that a
// command named by an expansion may run as a script", "inside text that
// su -c runs as a script", "inside text that a shell behind env -i runs
// without the script's environment"); a list ("argv")
// anywhere but among bare words fails the whole-argument rule. Inside a
// '...' that is itself the argument of eval, sh -c or trap, the reference
// stays inside the quotes, for the inner script to expand.
base::Result<Rendered> Render(std::string_view script, std::string_view interpreter,
                              std::string_view operation, const Values& values);

// Puts the rendered script's variables into `env` ("NAME=value" entries):
// every entry whose name begins with kVariablePrefix goes first, so nothing
// inherited can stand in for a value or shadow it.
void ApplyEnvironment(std::vector<std::string>& env, const Rendered& rendered);

// True when the scope admits the operation: an entry "all", or one equal to
// it once both are trimmed, stripped of "-" and "_" and lower-cased; a
// "resume" is a resumeSession.
bool ScopeAllows(const std::vector<std::string>& scope, std::string_view operation);

// As Definitions and Render over another definitions document (tests of a
// broken one).
base::Result<std::map<std::string, Definition>> ParseDefinitions(std::string_view document);
base::Result<Rendered> RenderWith(std::string_view document, std::string_view script,
                                  std::string_view interpreter, std::string_view operation,
                                  const Values& values);

}  // namespace tavrin::scriptparams
