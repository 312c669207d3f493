/*
 * Turns a script template into a script plus the environment variables it reads, so that parameter
 * values travel beside the text instead of inside it. Definitions are parsed from JSON, the
 * placeholders are located and their surroundings classified, then each one is checked and
 * replaced by a reference to a variable. The finished text is analysed a second time to confirm
 * that the references left its structure alone. Whoever runs the script must also pass the
 * variables on, which ApplyEnvironment does. No state is kept: the definitions are parsed again on
 * each call.
 */
#include "internal/scriptparams/params.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/scriptparams/script_context.h"

namespace tavrin::scriptparams {

namespace {

namespace json = base::json;

// Goes through the same ParseDefinitions as a caller's document, so a mistake in it shows up as an
// error from Render and KindFor at run time, not when compiling.
constexpr std::string_view kDocument = R"({
  "format": 1,
  "variables": [
    {"name": "TAVRIN_WORK_DIR", "type": "path", "source": "session.workingDirectory",
     "scope": ["startSession", "resumeSession"]},
    {"name": "TAVRIN_NATIVE_SESSION_ID", "type": "string",
     "source": "selectedSession.nativeSessionId", "scope": ["resumeSession"]},
    {"name": "TAVRIN_PERMISSION_ARGS", "type": "argv",
     "source": "runtime.permissionProfiles[selected]", "scope": ["startSession", "resumeSession"]},
    {"name": "TAVRIN_RUNTIME_PORT", "type": "string", "source": "daemon.allocatedPort",
     "scope": ["launchApp"]}
  ]
})";

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_name_char(char c) { return is_upper(c) || (c >= '0' && c <= '9') || c == '_'; }

// Quotes and "=" are not in the set, so a placeholder directly inside quotes or after "--dir="
// doesn't count as a whole argument.
bool is_boundary(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '&' || c == '(' || c == ')' ||
         c == ';' || c == '|';
}

// pos stays npos when nothing was found. len covers the braces, name doesn't: {{AB}} has length 6
// and name AB.
struct Placeholder {
  std::size_t pos = std::string_view::npos;
  std::size_t len = 0;
  std::string name;
};

// The next placeholder at or after `from`.
Placeholder next_placeholder(std::string_view s, std::size_t from) {
  // Resumes one character further, not two, so overlapping braces are found: in "{{{A}}" the match
  // at 0 fails and the one at 1 gives A.
  for (std::size_t i = s.find("{{", from); i != std::string_view::npos; i = s.find("{{", i + 1)) {
    std::size_t j = i + 2;
    // Something like {{name}} is passed over here and stays in the text, where render later
    // refuses it for its braces.
    if (j >= s.size() || !is_upper(s[j])) continue;
    while (j < s.size() && is_name_char(s[j])) ++j;
    // At the end of the text substr gives fewer than two characters, which simply don't match.
    if (s.substr(j, 2) != "}}") continue;
    return {i, j + 2 - i, std::string(s.substr(i + 2, j - i - 2))};
  }
  return {};
}

// The ends of the script count as boundaries: in "cd {{D}}" the placeholder follows a space and
// ends the text, so it passes; in "x{{D}}" it doesn't.
bool whole_argument(std::string_view s, std::size_t pos, std::size_t len) {
  bool before = pos == 0 || is_boundary(s[pos - 1]);
  bool after = pos + len >= s.size() || is_boundary(s[pos + len]);
  return before && after;
}

// Makes spellings of one operation equal: "start-session", "start_session" and "startSession" all
// become "startsession".
std::string normalise(std::string_view op) {
  std::string out;
  for (char c : base::trim_space(op)) {
    if (c != '-' && c != '_') out += c;
  }
  return base::unicode_lower(out);
}

// site points into the vector of sites in render, which must not be changed while these records
// are in use.
struct Replacement {
  std::size_t start = 0, end = 0;  // in the rendered text
  std::string name;
  const Site* site = nullptr;
};

// The variable that carries a parameter (element `index` of a list, from 1;
// 0 for a single value).
std::string variable_for(std::string_view name, std::size_t index) {
  // Element 2 of TAVRIN_PERMISSION_ARGS gets the prefix followed by PERMISSION_ARGS_2. Names can
  // meet: TAVRIN_A and A give the same variable, as do a single A_1 and the first element of a
  // list A. render detects this through its owners map.
  std::string_view base = name;
  if (base.starts_with("TAVRIN_")) base.remove_prefix(7);
  std::string v = std::string(kVariablePrefix) + std::string(base);
  if (index > 0) v += "_" + std::to_string(index);
  return v;
}

// Takes the definitions as a Result so that both entry points can hand over a parse failure
// unopened; an unsupported interpreter is reported ahead of it.
base::Result<Rendered> render(const base::Result<std::map<std::string, Definition>>& defs,
                              std::string_view script, std::string_view interpreter,
                              std::string_view operation, const Values& values) {
  if (interpreter != "shell" && interpreter != "powershell") {
    return base::error("unsupported script template interpreter " + base::go_quote(interpreter));
  }
  if (!defs) return base::error(defs.error());
  std::vector<Placeholder> found;
  for (Placeholder p = next_placeholder(script, 0); p.pos != std::string_view::npos;
       p = next_placeholder(script, p.pos + p.len)) {
    found.push_back(std::move(p));
  }
  std::vector<Span> spans;
  for (const auto& p : found) spans.push_back({p.pos, p.len});
  // All spans are passed in one call, and the loop below relies on sites[i] describing found[i].
  const std::vector<Site> sites = FindSites(script, interpreter, spans);

  Rendered rendered;
  std::string& out = rendered.text;
  // Which parameter element each variable carries: no two share one.
  std::map<std::string, std::pair<std::string, std::size_t>> owners;
  // A parameter used twice shares one variable, and its value is added to the environment once. If
  // another parameter or element already owns the name, rendering fails instead of letting one
  // value replace the other.
  auto variable = [&](const std::string& name, std::size_t index,
                      const std::string& value) -> base::Result<std::string> {
    std::string v = variable_for(name, index);
    auto [it, added] = owners.try_emplace(v, name, index);
    if (!added && it->second != std::pair(name, index)) {
      return base::error("script parameter " + base::go_quote(name) +
                         " has no environment variable of its own");
    }
    if (added) rendered.env.emplace_back(v, value);
    return v;
  };
  std::vector<Replacement> done;
  // The end of the part of the script already copied to out.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Placeholder& p = found[i];
    const Site& site = sites[i];
    const std::string q = base::go_quote(p.name);
    auto def = defs->find(p.name);
    if (def == defs->end()) return base::error("script uses undefined project parameter " + q);
    if (!ScopeAllows(def->second.scope, operation)) {
      return base::error("script parameter " + q + " is not valid for operation " +
                         base::go_quote(operation));
    }
    auto value = values.find(p.name);
    if (value == values.end()) {
      return base::error("script parameter " + q + " is unavailable for this operation");
    }
    // The kinds must be equal, with no conversion: a "string" value for a "path" parameter is
    // refused.
    if (value->second.kind != def->second.type) {
      return base::error("script parameter " + q + " has type " +
                         base::go_quote(value->second.kind) + ", want " +
                         base::go_quote(def->second.type));
    }
    const std::string not_whole =
        "script parameter " + q + " must occupy a complete argument position";
    if (!whole_argument(script, p.pos, p.len)) return base::error(not_whole);
    // A list of arguments is only ever separate words.
    if (def->second.type == "argv" && site.in_larger_word) return base::error(not_whole);
    // An empty reason means that a reference can be written at this place; otherwise the reason
    // completes the error message.
    if (std::string why = ReferenceRefusal(interpreter, site); !why.empty()) {
      return base::error("script parameter " + q + " cannot be quoted " + why);
    }
    std::string replacement;
    if (def->second.type == "argv") {
      // A list of arguments is only ever separate words.
      if (site.context != Context::kWord || site.literal) return base::error(not_whole);
      // An empty list runs no iteration: the placeholder vanishes and no variable is set. An empty
      // single value, by contrast, is an error below.
      for (std::size_t a = 0; a < value->second.argv.size(); ++a) {
        // Elements count from 1 because 0 marks a single value in variable_for.
        auto v = variable(p.name, a + 1, value->second.argv[a]);
        if (!v) return base::error(v.error());
        if (!replacement.empty()) replacement += ' ';
        replacement += Reference(interpreter, site, *v);
      }
    } else {
      const std::string& text = value->second.text;
      if (text.empty()) return base::error("script parameter " + q + " is empty");
      auto v = variable(p.name, 0, text);
      if (!v) return base::error(v.error());
      replacement = Reference(interpreter, site, *v);
    }
    out.append(script.substr(copied, p.pos - copied));
    // Must stand between the two appends: out.size() is the start of the reference only once the
    // text before it is in and the reference itself is not.
    done.push_back({out.size(), out.size() + replacement.size(), p.name, &site});
    out += replacement;
    copied = p.pos + p.len;
  }
  // Without placeholders copied is still 0, and the whole script passes through here.
  out.append(script.substr(copied));
  // A value that reads as a placeholder is refused as if it stood in the
  // text, as it did when values were pasted.
  const bool braces_in_a_value = std::ranges::any_of(rendered.env, [](const auto& e) {
    return e.second.find("{{") != std::string::npos || e.second.find("}}") != std::string::npos;
  });
  // This also refuses braces that were never meant as a placeholder, such as the closing pair in
  // the shell text ${A:-${B}}.
  if (braces_in_a_value || out.find("{{") != std::string::npos ||
      out.find("}}") != std::string::npos) {
    return base::error("script contains a malformed or unresolved project parameter");
  }
  // Read the result again: each reference must leave the script as it
  // found it.
  std::vector<Span> marks;
  // Two empty marks per replacement, one at each end, so replacement i owns entries 2i and 2i+1 of
  // the second analysis.
  for (const auto& r : done) {
    marks.push_back({r.start, 0});
    marks.push_back({r.end, 0});
  }
  const std::vector<Site> after = FindSites(out, interpreter, marks);
  for (std::size_t i = 0; i < done.size(); ++i) {
    const Site& before = *done[i].site;
    // Both ends must have the frames the placeholder had in the template. A difference means that
    // the inserted text shifted the structure around it.
    if (after[2 * i].frames == before.frames && after[2 * i + 1].frames == before.frames) continue;
    return base::error("script parameter " + base::go_quote(done[i].name) +
                       " would change the script around it");
  }
  return rendered;
}

}  // namespace

// Returns the definitions by name and stops at the first bad one. Absent or null "variables" give
// an empty map, with which any placeholder counts as undefined.
base::Result<std::map<std::string, Definition>> ParseDefinitions(std::string_view document) {
  const char* kInvalid = "invalid project script parameter definition";
  // Numbers keep their text, so an error names the number as published.
  auto doc = json::decode_all(document, {.keep_number_text = true});
  if (!doc)
    return base::error(base::wrap(doc.error(), "decode project script parameter definitions"));
  if (!doc->is_object()) {
    return base::error(
        "decode project script parameter definitions: " +
        json::unmarshal_error(json::kind_name(*doc), "scriptparams.document").message());
  }
  auto format = json::get_int64(*doc, "format", "document.format");
  if (!format)
    return base::error(base::wrap(format.error(), "decode project script parameter definitions"));
  // A missing format counts as 0 and is reported as unsupported format 0.
  if (format->value_or(0) != 1) {
    return base::error("unsupported project script parameter format " +
                       std::to_string(format->value_or(0)));
  }
  std::map<std::string, Definition> out;
  const json::Value* vars = json::find_member(*doc, "variables");
  if (vars == nullptr || vars->is_null()) return out;
  if (!vars->is_array()) return base::error(kInvalid);
  for (const auto& v : *vars) {
    if (!v.is_object()) return base::error(kInvalid);
    Definition d;
    // Reports false just for a value of the wrong kind. An absent or null member leaves the text
    // empty, which the check after the scope then refuses for name, type and source alike.
    auto text = [&](const char* key, std::string& into) {
      const json::Value* m = json::find_member(v, key);
      if (m && m->is_string()) into = m->get<std::string>();
      return m == nullptr || m->is_null() || m->is_string();
    };
    if (!text("name", d.name) || !text("type", d.type) || !text("source", d.source)) {
      return base::error(kInvalid);
    }
    // Without a scope the list stays empty, and ScopeAllows then permits no operation.
    if (const json::Value* s = json::find_member(v, "scope"); s && s->is_array()) {
      for (const auto& e : *s) {
        if (!e.is_string()) return base::error(kInvalid);
        d.scope.push_back(e.get<std::string>());
      }
    }
    if (d.name.empty() || d.source.empty() ||
        (d.type != "string" && d.type != "path" && d.type != "argv")) {
      return base::error(kInvalid);
    }
    if (out.contains(d.name)) {
      return base::error("duplicate project script parameter " + base::go_quote(d.name));
    }
    // The pair's key is built before its value, so the name is copied before d is moved from.
    out.emplace(d.name, std::move(d));
  }
  return out;
}

base::Result<std::map<std::string, Definition>> Definitions() {
  return ParseDefinitions(kDocument);
}

// Gives the type as written in the built-in definitions: "path" for TAVRIN_WORK_DIR.
base::Result<Kind> KindFor(std::string_view name) {
  auto defs = Definitions();
  if (!defs) return base::error(defs.error());
  auto it = defs->find(std::string(name));
  if (it == defs->end()) {
    return base::error("unknown project script parameter " + base::go_quote(name));
  }
  return it->second.type;
}

bool ScopeAllows(const std::vector<std::string>& scope, std::string_view operation) {
  std::string op = normalise(operation);
  // The session host runs a resume as "resume", and an action of the resume
  // workflow whose key names no operation of its own ("<agent>.resumeSession")
  // runs with that: it is a session's resume all the same.
  if (op == "resume") op = "resumesession";
  for (const auto& entry : scope) {
    // The wildcard is compared as written, so it has to be "all" in lower case; other entries are
    // normalised like the operation.
    if (entry == "all" || normalise(entry) == op) return true;
  }
  return false;
}

// Clears inherited variables with the prefix first, so a script can't see values left from an
// earlier rendering. The removal has to precede the additions, or it would take the new ones too.
void ApplyEnvironment(std::vector<std::string>& env, const Rendered& rendered) {
  std::erase_if(env, [](const std::string& e) { return e.starts_with(kVariablePrefix); });
  for (const auto& [name, value] : rendered.env) env.push_back(name + "=" + value);
}

base::Result<Rendered> Render(std::string_view script, std::string_view interpreter,
                              std::string_view operation, const Values& values) {
  return render(Definitions(), script, interpreter, operation, values);
}

// Differs from Render in the source of the definitions alone: here the caller's document replaces
// the built-in one and isn't merged with it.
base::Result<Rendered> RenderWith(std::string_view document, std::string_view script,
                                  std::string_view interpreter, std::string_view operation,
                                  const Values& values) {
  return render(ParseDefinitions(document), script, interpreter, operation, values);
}

}  // namespace tavrin::scriptparams
