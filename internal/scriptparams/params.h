#pragma once
// Project parameters of published lifecycle scripts: placeholders {{NAME}}
// (a capital letter, then capitals, digits and "_") that are replaced, just
// before a script is written to disk, by values only this machine knows.
// The set of parameters is a definitions document compiled into the
// program. Every value is quoted for the script's interpreter and a
// placeholder must stand as a whole argument, so no value can change the
// shape of the command it lands in.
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
// unresolved project parameter".
base::Result<std::string> Render(std::string_view script, std::string_view interpreter,
                                 std::string_view operation, const Values& values);

// One argument quoted for the interpreter: single quotes around it, an
// inner single quote doubled (powershell) or written '"'"' (shell).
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
