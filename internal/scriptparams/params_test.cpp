// Rendering of project parameters: the table of refusals, the quoting, and a
// real bash that must see a hostile value as one argument.

#include "internal/scriptparams/params.h"
#include "internal/scriptparams/script_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/files.h"

namespace tavrin::scriptparams {
namespace {

// The three builders fill Value in field order: kind, text, argv. A path and a string both carry
// their bytes in text and differ only in kind, which Render compares with the type in the
// definition; the "wrong kind" case depends on that by giving path("1") to a parameter defined as
// a string.
Value path(std::string v) { return {"path", std::move(v), {}}; }
Value text(std::string v) { return {"string", std::move(v), {}}; }
// A list leaves text empty and keeps its elements apart, so that each can become a variable of its
// own. An empty list is a legitimate value and renders to nothing, unlike an empty string, which
// is refused.
Value argv(std::vector<std::string> v) { return {"argv", {}, std::move(v)}; }

// The first half reads the compiled document through Definitions and KindFor; the second feeds
// broken documents to ParseDefinitions and RenderWith, the two entry points that take a document
// as an argument, and compares whole messages.
TEST(ScriptParams, Definitions) {
  auto defs = Definitions();
  ASSERT_TRUE(defs) << defs.error().message();
  // The count pins the compiled document. Its four names are the ones the cases below use:
  // TAVRIN_WORK_DIR, TAVRIN_PERMISSION_ARGS, TAVRIN_RUNTIME_PORT and TAVRIN_NATIVE_SESSION_ID.
  // Defining a fifth parameter means changing this number.
  EXPECT_EQ(defs->size(), 4u);
  EXPECT_EQ(*KindFor("TAVRIN_PERMISSION_ARGS"), "argv");
  EXPECT_EQ(*KindFor("TAVRIN_WORK_DIR"), "path");
  EXPECT_EQ(KindFor("NOPE").error().message(), "unknown project script parameter \"NOPE\"");

  // Each case is a complete definitions document and the exact message it must produce. One
  // message serves two checks, because ParseDefinitions and RenderWith have to report the same
  // error for the same document.
  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // Wrong formats come first, then wrong entries under a good format. 18446744073709551616 is 2 to
  // the 64th, one more than 64 unsigned bits can hold, so it must fail while decoding and not wrap
  // round to 0. 1.0 equals 1 but is still refused, since a fraction is no int64, and the message
  // repeats the number as the document spells it. In the duplicate case the two sources differ,
  // which shows that the name alone decides what a duplicate is.
  const Case cases[] = {
      {"not json", "{",
       "decode project script parameter definitions: unexpected end of JSON input"},
      {"format", R"({"format":2,"variables":[]})", "unsupported project script parameter format 2"},
      {"format past 64 bits", R"({"format":18446744073709551616,"variables":[]})",
       "decode project script parameter definitions: json: cannot unmarshal number "
       "18446744073709551616 into Go struct field document.format of type int64"},
      {"format with a fraction", R"({"format":1.0,"variables":[]})",
       "decode project script parameter definitions: json: cannot unmarshal number "
       "1.0 into Go struct field document.format of type int64"},
      {"no source", R"({"format":1,"variables":[{"name":"A","type":"path","source":""}]})",
       "invalid project script parameter definition"},
      {"bad type", R"({"format":1,"variables":[{"name":"A","type":"int","source":"x"}]})",
       "invalid project script parameter definition"},
      {"duplicate",
       R"({"format":1,"variables":[{"name":"A","type":"path","source":"x"},{"name":"A","type":"path","source":"y"}]})",
       "duplicate project script parameter \"A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDefinitions(c.doc);
    // An assertion is needed here and not an expectation: the next line reads the error, and a
    // document that parsed has none to read.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // A broken document fails every render.
    auto r = RenderWith(c.doc, "echo hi", "shell", "startSession", {});
    // The script "echo hi" holds no placeholder and would otherwise come back as it is. The
    // failure therefore shows that the definitions are checked before the script is looked at, so
    // a broken document cannot go unnoticed until a script first uses a parameter.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// One table covers both outcomes. An accepted case checks the text and the environment together,
// because a reference is of use only with its variable beside it; a refused case checks the whole
// message.
TEST(ScriptParams, Render) {
  // The work directory holds a blank and an apostrophe, so a value pasted in would show in the
  // text at once. TAVRIN_NATIVE_SESSION_ID is left out on purpose: the case "native id without a
  // session" needs a parameter that is defined, admitted for the operation and yet has no value.
  const Values all = {{"TAVRIN_WORK_DIR", path("/tmp/my dir's")},
                      {"TAVRIN_PERMISSION_ARGS", argv({"--yolo", "a b"})},
                      {"TAVRIN_RUNTIME_PORT", text("4100")}};
  struct Case {
    const char* name;
    const char* script;
    const char* interpreter;
    const char* operation;
    Values values;
    const char* want;  // rendered text, or the error when `fails`
    bool fails = false;
    // Compared only when the render succeeds. It is a list of pairs, so order and repeats count as
    // well: a variable listed twice, or list elements out of order, would fail the case.
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  // The same bytes as the work directory in `all`. The expected environment carries them unquoted
  // and unescaped, since no shell parses a variable's value on its way in.
  const std::string work = "/tmp/my dir's";
  // Operations are spelt "start-session", "start_session" and " Resume " to exercise the trimming
  // and folding in ScopeAllows. The list of "--yolo" and "a b" becomes two quoted references
  // ending in _1 and _2, while the empty list leaves "agent " with its blank and no variables. In
  // "cd \"{{TAVRIN_WORK_DIR}}\"" the quotes touch the braces, which breaks the whole-argument
  // rule; that is why later scripts write a blank on each side of a placeholder inside quotes. The
  // value "{{x" is refused although its bytes would not enter the text.
  const Case cases[] = {
      {"work dir after an option",
       "cd -C {{TAVRIN_WORK_DIR}}\n",
       "shell",
       "start-session",
       all,
       "cd -C \"${TAVRIN_PARAM_WORK_DIR}\"\n",
       false,
       {{"TAVRIN_PARAM_WORK_DIR", work}}},
      {"powershell reference",
       "Set-Location {{TAVRIN_WORK_DIR}}",
       "powershell",
       "startSession",
       all,
       "Set-Location ${env:TAVRIN_PARAM_WORK_DIR}",
       false,
       {{"TAVRIN_PARAM_WORK_DIR", work}}},
      {"twice, each checked, one variable",
       "a {{TAVRIN_WORK_DIR}};b {{TAVRIN_WORK_DIR}}",
       "shell",
       "start_session",
       all,
       "a \"${TAVRIN_PARAM_WORK_DIR}\";b \"${TAVRIN_PARAM_WORK_DIR}\"",
       false,
       {{"TAVRIN_PARAM_WORK_DIR", work}}},
      {"argv",
       "agent {{TAVRIN_PERMISSION_ARGS}}",
       "shell",
       "resumeSession",
       all,
       "agent \"${TAVRIN_PARAM_PERMISSION_ARGS_1}\" \"${TAVRIN_PARAM_PERMISSION_ARGS_2}\"",
       false,
       {{"TAVRIN_PARAM_PERMISSION_ARGS_1", "--yolo"}, {"TAVRIN_PARAM_PERMISSION_ARGS_2", "a b"}}},
      {"default profile renders nothing",
       "agent {{TAVRIN_PERMISSION_ARGS}}",
       "shell",
       "startSession",
       {{"TAVRIN_PERMISSION_ARGS", argv({})}},
       "agent "},
      {"in double quotes", "cd \"{{TAVRIN_WORK_DIR}}\"", "shell", "startSession", all,
       "script parameter \"TAVRIN_WORK_DIR\" must occupy a complete argument position", true},
      {"glued to a word", "cd x{{TAVRIN_WORK_DIR}}", "shell", "startSession", all,
       "script parameter \"TAVRIN_WORK_DIR\" must occupy a complete argument position", true},
      {"work dir for start", "cd {{TAVRIN_WORK_DIR}}", "shell", "start", all,
       "script parameter \"TAVRIN_WORK_DIR\" is not valid for operation \"start\"", true},
      {"native id for start-session", "x {{TAVRIN_NATIVE_SESSION_ID}}", "shell", "startSession",
       all,
       "script parameter \"TAVRIN_NATIVE_SESSION_ID\" is not valid for operation \"startSession\"",
       true},
      // The session host runs a resume as "resume": an action of the resume
      // workflow whose key names no operation the engine knows gets that.
      {"native id for a resume",
       "agent --resume {{TAVRIN_NATIVE_SESSION_ID}}",
       "shell",
       "resume",
       {{"TAVRIN_NATIVE_SESSION_ID", text("abc")}},
       "agent --resume \"${TAVRIN_PARAM_NATIVE_SESSION_ID}\"",
       false,
       {{"TAVRIN_PARAM_NATIVE_SESSION_ID", "abc"}}},
      {"work dir for a resume",
       "cd {{TAVRIN_WORK_DIR}}",
       "shell",
       " Resume ",
       all,
       "cd \"${TAVRIN_PARAM_WORK_DIR}\"",
       false,
       {{"TAVRIN_PARAM_WORK_DIR", work}}},
      {"native id for a resume of an app",
       "x {{TAVRIN_NATIVE_SESSION_ID}}",
       "shell",
       "resumeApp",
       {{"TAVRIN_NATIVE_SESSION_ID", text("abc")}},
       "script parameter \"TAVRIN_NATIVE_SESSION_ID\" is not valid for operation \"resumeApp\"",
       true},
      {"native id without a session", "x {{TAVRIN_NATIVE_SESSION_ID}}", "shell", "resumeSession",
       all, "script parameter \"TAVRIN_NATIVE_SESSION_ID\" is unavailable for this operation",
       true},
      {"wrong kind",
       "x {{TAVRIN_RUNTIME_PORT}}",
       "shell",
       "launchApp",
       {{"TAVRIN_RUNTIME_PORT", path("1")}},
       "script parameter \"TAVRIN_RUNTIME_PORT\" has type \"path\", want \"string\"",
       true},
      {"empty value",
       "x {{TAVRIN_RUNTIME_PORT}}",
       "shell",
       "launchApp",
       {{"TAVRIN_RUNTIME_PORT", text("")}},
       "script parameter \"TAVRIN_RUNTIME_PORT\" is empty",
       true},
      {"undefined", "x {{OTHER}}", "shell", "launchApp", all,
       "script uses undefined project parameter \"OTHER\"", true},
      {"lower case is no placeholder", "x {{tavrin_work_dir}}", "shell", "startSession", all,
       "script contains a malformed or unresolved project parameter", true},
      {"stray braces", "echo }}", "shell", "startSession", all,
       "script contains a malformed or unresolved project parameter", true},
      {"braces inside a value",
       "x {{TAVRIN_RUNTIME_PORT}}",
       "shell",
       "launchApp",
       {{"TAVRIN_RUNTIME_PORT", text("{{x")}},
       "script contains a malformed or unresolved project parameter",
       true},
      {"node", "x", "node", "startSession", all, "unsupported script template interpreter \"node\"",
       true},
      {"Shell", "x", "Shell", "startSession", all,
       "unsupported script template interpreter \"Shell\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Render(c.script, c.interpreter, c.operation, c.values);
    // The branches differ in which half of the result they may read: the error after a refusal,
    // the text and environment after a success. The streamed got->text is evaluated only when the
    // assertion fails, which is when a text exists.
    if (c.fails) {
      ASSERT_FALSE(got) << got->text;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->text, c.want);
      // For the script that names the work directory twice this also proves that the variable is
      // listed once, and for the empty list that none is listed at all.
      EXPECT_EQ(got->env, c.env);
    }
  }
}

// The table above compares text; here bash itself decides whether that text means one argument for
// each value. A single value and a list stand side by side in one command, so a word split in
// either would show in the same output.
TEST(ScriptParams, AHostileValueStaysOneArgumentThroughBash) {
  // One string gathers what ends or escapes a shell word: an apostrophe, a semicolon, both forms
  // of command substitution, double quotes, a variable and a backslash. HOME would be replaced and
  // id would be run if bash parsed the value again after expanding the reference.
  const std::string hostile = "x' ;$(id) `id` \"$HOME\" \\ ;";
  auto script = Render(
      "printf '[%s]' {{TAVRIN_WORK_DIR}} {{TAVRIN_PERMISSION_ARGS}}\n", "shell", "startSession",
      {{"TAVRIN_WORK_DIR", path(hostile)}, {"TAVRIN_PERMISSION_ARGS", argv({"' ;$(id)", "a b"})}});
  ASSERT_TRUE(script) << script.error().message();
  base::SpawnOptions o;
  // The rendered text is the command string and the values travel only in the environment, as
  // Rendered requires. Without set_env the references would have nothing to expand to.
  o.argv = {"bash", "-c", script->text};
  o.set_env = script->env;
  auto out = base::run(o, base::Context::background(), 1 << 16);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.success()) << out->err;
  // The printf of bash repeats its format for each argument left, so "[%s]" brackets every
  // argument it received. One path and a list of two must give three pairs of brackets; a value
  // split in two would add a fourth pair, and an expanded one would change the bytes between them.
  EXPECT_EQ(out->out, "[" + hostile + "][' ;$(id)][a b]");
}

// The values a user or a cloned repository could give a working directory,
// each one trying to run `touch pwned` if it is pasted into the script badly.
const std::vector<std::string>& hostile_values() {
  // Between them the values close a double quote, close a single quote with and without a line
  // feed before it, end in a backslash that could escape the quote after it, and hold a backslash
  // before a line feed, which a shell drops when it is script text. The lone line feed shows
  // whether trailing line feeds survive. The list is built once and shared; callers that need more
  // values copy it first.
  static const std::vector<std::string> v = {
      "$(touch pwned)",    "`touch pwned`",        "\"; touch pwned; \"",
      "'; touch pwned; '", "\n'; touch pwned; '",  "\n",
      "ends in \\",        "$HOME ${HOME} !x \\$", "a\\\nb",
      "'\"'\"'",           "\t\"a\" 'b'\t",
  };
  return v;
}

// What each script wrote to ./out and whether ./pwned appeared, run by a
// real interpreter in a fresh directory.
struct ScriptRun {
  // The contents of ./out, compared byte for byte by the callers, so that a lost line feed or an
  // extra blank counts as a failure.
  std::string out;
  // The payloads create the file by a relative name, so this is meaningful only because the script
  // runs with the fresh directory as its working directory.
  bool pwned = false;
  std::string failure;  // empty when the interpreter exited 0
};

// Writes the text to a file in a new directory, runs the interpreter on it there with the rendered
// variables set, then collects ./out and ./pwned before deleting the directory. Nothing is
// asserted here: callers decide whether a failure matters, and one of them expects it.
ScriptRun run_script(const std::vector<std::string>& interpreter, std::string_view ext,
                     const Rendered& script) {
  const std::string dir = testing::make_temp_dir("tavrin-params").string();
  // The extension is the caller's choice because PowerShell wants ".ps1" for a script given with
  // -File, while bash takes any name.
  const std::string file = dir + "/asset" + std::string(ext);
  testing::put_file(file, script.text);
  base::SpawnOptions o;
  o.set_env = script.env;
  o.argv = interpreter;
  // The script's path goes last, after whatever options the interpreter came with; for PowerShell
  // it must directly follow -File.
  o.argv.push_back(file);
  o.cwd = dir;
  auto done = base::run(o, base::Context::background(), 1 << 16);
  ScriptRun r;
  // Two different failures end up in one string: base::run giving no result, and an interpreter
  // that ended without success. The second keeps the standard error, in which the test of lost
  // values looks for the name of the variable.
  if (!done)
    r.failure = done.error().message();
  else if (!done->status.success())
    r.failure = done->status.describe() + ": " + done->err;
  // Read even after a failure, since a caller may need to know that a stopped script wrote
  // nothing. Both reads have to come before remove_all.
  r.out = testing::slurp(dir + "/out");
  r.pwned = std::filesystem::exists(dir + "/pwned");
  // The overload with an error code does not throw for a failed removal, so trouble in cleaning up
  // cannot hide the result already collected.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// Every kind of place a value can stand in a bash script; the script writes
// prefix + value + suffix to ./out.
struct Place {
  // A place is accepted by definition: the script must render, exit with 0 and write exactly
  // prefix, value, suffix. The prefix and suffix are what the script itself writes round the
  // value, such as "[ " and " ]\n" for a here-document, whose last line feed cat copies too.
  const char* name;
  const char* script;
  const char* prefix;
  const char* suffix;
};

// Renders each place with each value and runs it: nothing may be created
// and the script must see the value's bytes.
template <std::size_t N>
void expect_each_value_arrives(const Place (&places)[N], const std::vector<std::string>& values,
                               std::string_view interpreter,
                               const std::vector<std::string>& command, std::string_view ext) {
  // Each pair of place and value gets its own render, its own directory and its own process, so
  // one script cannot leave a file behind that another is blamed for.
  for (const auto& place : places) {
    for (const auto& value : values) {
      // The value goes through go_quote because several values hold line feeds and quotes, which
      // would make the trace of a failing pair hard to read.
      SCOPED_TRACE(std::string(place.name) + " with " + base::go_quote(value));
      auto script =
          Render(place.script, interpreter, "startSession", {{"TAVRIN_WORK_DIR", path(value)}});
      // A refused render ends this whole function and not just the pair, so the places after it
      // are not tried. The three checks below are expectations, so one bad run does not hide the
      // next.
      ASSERT_TRUE(script) << script.error().message();
      auto r = run_script(command, ext, *script);
      EXPECT_FALSE(r.pwned) << script->text;
      EXPECT_EQ(r.failure, "") << script->text;
      // The strongest of the three checks. A value that was split, expanded or trimmed may create
      // no file and still let the script exit with 0, but it cannot leave these exact bytes.
      EXPECT_EQ(r.out, place.prefix + value + place.suffix) << script->text;
    }
  }
}

// Every script here must be accepted, unlike those of the next test, and the value must come
// through whole. The places run from a bare word through each kind of quote to here-documents and
// substitutions nested in one another.
TEST(ScriptParams, HostileValuesReachBashByteForByteInEveryContext) {
  // Some scripts are shaped by what bash does to output. A command substitution drops trailing
  // line feeds, so "echo ." follows the value: the value "\n" then arrives as "\n." and not as
  // nothing. For the same reason the here-document inside a substitution ends in " ]" without the
  // line feed that the plain one keeps. The last two cases hold an apostrophe in a comment and in
  // the body of a quoted here-document, where it must not count as an opening quote for the lines
  // after it.
  const Place places[] = {
      {"a bare word", "printf '%s' {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      {"a bare word in a case branch",
       "case x in x) printf '%s' {{TAVRIN_WORK_DIR}} >out ;; esac\n", "", ""},
      {"inside double quotes", "printf '%s' \"[ {{TAVRIN_WORK_DIR}} ]\" >out\n", "[ ", " ]"},
      {"inside $\"\"", "printf '%s' $\"[ {{TAVRIN_WORK_DIR}} ]\" >out\n", "[ ", " ]"},
      {"inside single quotes", "printf '%s' '[ {{TAVRIN_WORK_DIR}} ]' >out\n", "[ ", " ]"},
      {"inside $''", "printf '%s' $'[ {{TAVRIN_WORK_DIR}} ]' >out\n", "[ ", " ]"},
      {"a substitution inside double quotes",
       "printf '%s' \"$(printf '%s' {{TAVRIN_WORK_DIR}}; echo .)\" >out\n", "", "."},
      {"double quotes in a substitution in double quotes",
       "printf '%s' \"$(printf '%s' \"< {{TAVRIN_WORK_DIR}} >\")\" >out\n", "< ", " >"},
      {"an unquoted here-document", "cat >out <<EOF\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "[ ", " ]\n"},
      {"a <<- here-document", "\tcat >out <<-EOF\n\t[ {{TAVRIN_WORK_DIR}} ]\n\tEOF\n", "[ ",
       " ]\n"},
      {"a here-document after a quoted line feed",
       "cat >out <<EOF; echo \"a\nb\" >/dev/null\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "[ ", " ]\n"},
      {"a here-document inside a substitution",
       "printf '%s' \"$(cat <<EOF\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n)\" >out\n", "[ ", " ]"},
      {"a substitution inside a here-document",
       "cat >out <<EOF\n$(printf '%s.' {{TAVRIN_WORK_DIR}})\nEOF\n", "", ".\n"},
      {"after a comment with a quote", "# it's\nprintf '%s' \"[ {{TAVRIN_WORK_DIR}} ]\" >out\n",
       "[ ", " ]"},
      {"after a here-document with quotes",
       "cat >/dev/null <<'EOF'\nit's \"odd\nEOF\nprintf '%s' \"[ {{TAVRIN_WORK_DIR}} ]\" >out\n",
       "[ ", " ]"},
  };
  expect_each_value_arrives(places, hostile_values(), "shell", {"/bin/bash"}, ".sh");
}

// Constructs around a placeholder that a careless reader of bash gets
// wrong: whatever the render answers, no value may run.
TEST(ScriptParams, TrickyNeighboursNeverLetAValueRun) {
  // Pairs of near twins make up much of the list. In $'\'' the backslash escapes the quote and the
  // string goes on to the third one, while in '\' the string ends right after the backslash. A
  // backslash and line feed between "a" and "#b" make the one word a#b, so no comment starts;
  // after "echo " the same join leaves "#" at the start of a word, and the placeholder is in a
  // comment. With <<E1 <<E2 the bodies follow in that order, so the placeholder belongs to the
  // second.
  const char* scripts[] = {
      "echo \"$(echo \")\" {{TAVRIN_WORK_DIR}} \")\"\n",
      "echo $( echo ')' ) {{TAVRIN_WORK_DIR}}\n",
      "x=$(cat <<'E'\n)\nE\n) ; echo \" {{TAVRIN_WORK_DIR}} \"\n",
      "echo \"${x:-\"}\"}\" {{TAVRIN_WORK_DIR}}\n",
      "echo $'\\'' {{TAVRIN_WORK_DIR}}\n",
      "echo '\\' {{TAVRIN_WORK_DIR}}\n",
      "echo \"\\\" {{TAVRIN_WORK_DIR}} \"\n",
      "cat <<E1 <<E2\na\nE1\n {{TAVRIN_WORK_DIR}}\nE2\n",
      "# comment \"\necho {{TAVRIN_WORK_DIR}}\n",
      "echo a\\\n#b {{TAVRIN_WORK_DIR}}\n",
      "echo \\\n# {{TAVRIN_WORK_DIR}}\n",
      "echo \"$(case x in x) echo y;; esac)\" {{TAVRIN_WORK_DIR}}\n",
      "cat <<EOF\nfoo\\\n{{TAVRIN_WORK_DIR}}\nEOF\n",
      "cat <<EOF\n\\\nEOF\necho {{TAVRIN_WORK_DIR}}\nEOF\n",
      "echo ${x:-$(echo })} {{TAVRIN_WORK_DIR}}\n",
      "echo \"$(# \"\necho {{TAVRIN_WORK_DIR}} )\"\n",
      "echo $(cat <<EOF\n)\nEOF\n) {{TAVRIN_WORK_DIR}}\n",
      "cat <<EOF\n${x:-)} {{TAVRIN_WORK_DIR}}\nEOF\n",
      "echo $(: <<'X'\n'\nX\n) {{TAVRIN_WORK_DIR}}\n",
      "while read -r l; do echo \"$l\"; done <<EOF\n {{TAVRIN_WORK_DIR}}\nEOF\n",
      "x=`echo \\` {{TAVRIN_WORK_DIR}} `\n",
      "echo \"`echo \\\"`\" {{TAVRIN_WORK_DIR}} \"`\"\n",
      "cat <<EOF\n`echo \\`\n{{TAVRIN_WORK_DIR}}\nEOF\n",
      "x=`echo '\\`' {{TAVRIN_WORK_DIR}} `\n",
  };
  std::vector<std::string> values = hostile_values();
  // These values spell out the delimiters of the scripts above on a line of their own, and the tab
  // serves the <<- form. With "EOF" the value reads: line feed, EOF, touch pwned, a closing
  // parenthesis, touch pwned. Pasted into a here-document it would end the body and run the first
  // touch; inside a substitution the parenthesis would end that too and reach the second.
  for (const char* line : {"EOF", "E", "E2", "X", "\tEOF"}) {
    values.push_back("\n" + std::string(line) + "\ntouch pwned\n)\ntouch pwned\n");
  }
  for (const char* script : scripts) {
    for (const auto& value : values) {
      SCOPED_TRACE(base::go_quote(script) + " with " + base::go_quote(value));
      auto rendered = Render(script, "shell", "startSession", {{"TAVRIN_WORK_DIR", path(value)}});
      // A refusal is a good answer here, because the test asks only that no value runs. For the
      // same reason the exit status and ./out are not looked at: some of these scripts are not
      // complete commands.
      if (!rendered) continue;
      EXPECT_FALSE(run_script({"/bin/bash"}, ".sh", *rendered).pwned) << rendered->text;
    }
  }
}

// The forms a start or resume script is made of keep rendering beside the
// refusals: a command found at run time given bare words, compound
// commands, pipes out of a value into plain programs.
TEST(ScriptParams, CommonSessionScriptsRender) {
  // The scripts combine what the refusals come close to: a command held in a variable that is
  // given bare words, "exec" with a substitution as the command's name, a brace group redirected
  // to a file, and a pipe into tee. Tightening a rule in the reader should not cost any of these
  // forms.
  const char* scripts[] = {
      "#!/bin/bash\nset -euo pipefail\ncd {{TAVRIN_WORK_DIR}}\n"
      "cmd=\"${TAVRIN_RESULT_COMMAND_PATH:-agent}\"\n"
      "exec \"$cmd\" --resume {{TAVRIN_NATIVE_SESSION_ID}} {{TAVRIN_PERMISSION_ARGS}}\n",
      "if [ -d {{TAVRIN_WORK_DIR}} ]; then cd {{TAVRIN_WORK_DIR}}; else exit 1; fi\n"
      "exec \"$(command -v agent)\" {{TAVRIN_PERMISSION_ARGS}}\n",
      "{ printf 'dir=%s\\n' {{TAVRIN_WORK_DIR}}; } >>\"$TAVRIN_RESULT_FILE\"\n",
      "printf '%s' {{TAVRIN_WORK_DIR}} | tee -a log >/dev/null\n",
      "for d in {{TAVRIN_WORK_DIR}} /tmp; do [ -d \"$d\" ] && break; done\n",
      "exec nohup env AGENT_HOME=\"$HOME\" agent --cwd {{TAVRIN_WORK_DIR}} </dev/null\n",
      "exec \"$AGENT\" --session {{TAVRIN_NATIVE_SESSION_ID}} --cwd {{TAVRIN_WORK_DIR}}\n",
  };
  // Plain values will do, since nothing is run and only the places are judged. All three
  // parameters are given in every case, whether or not the script uses them.
  const Values values = {{"TAVRIN_WORK_DIR", path("/w")},
                         {"TAVRIN_NATIVE_SESSION_ID", text("abc")},
                         {"TAVRIN_PERMISSION_ARGS", argv({"--yolo"})}};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    // The operation is resumeSession because the scripts use the native session id, which
    // startSession does not admit; the work directory and the permission arguments are admitted
    // for it as well.
    auto got = Render(script, "shell", "resumeSession", values);
    EXPECT_TRUE(got) << got.error().message();
  }
}

// A reference kept for another shell to expand stops that shell, naming the
// variable, when the variable did not reach it (a script that unset it, a
// wrapper the reader cannot see), in every POSIX shell on the machine; where
// it did reach it the value arrives.
TEST(ScriptParams, AKeptReferenceStopsAShellThatLostTheValue) {
  // The value holds a blank, both kinds of quote and a command substitution, but no slash, because
  // the first case uses it as the name of one directory.
  const std::string value = "a b'c\"$(touch pwned)";
  struct Case {
    const char* name;
    // It is placed between single quotes after -c, so it must not contain a single quote itself;
    // that is why its printf formats are written bare, as %s.
    const char* inner;  // the command string
    // Compared with the end of ./out and not with the whole of it, because $PWD begins with the
    // path of a temporary directory that differs on each run.
    std::string want;   // ./out when the value arrives
  };
  // The first case writes to ../out since it has already entered the value's directory, and
  // run_script reads ./out one level up. Its $PWD is the temporary directory, a slash and the
  // value, so the expected ending is "/" followed by the value.
  const Case cases[] = {
      {"a word", "cd {{TAVRIN_WORK_DIR}} && printf %s \"$PWD\" >../out", "/" + value},
      {"double quotes", "printf %s \"[ {{TAVRIN_WORK_DIR}} ]\" >out", "[ " + value + " ]"},
      {"a here-document", "cat >out <<EOF\n[ {{TAVRIN_WORK_DIR}} ]\nEOF", "[ " + value + " ]\n"},
  };
  int shells = 0;
  for (const char* shell : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "yash"}) {
    // A shell that is not on this machine is passed over. The count kept beside it lets the last
    // line of the test tell a real pass from one that ran next to nothing.
    if (!base::look_path(shell)) continue;
    ++shells;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ", " + c.name);
      // The outer script is run by /bin/bash and starts the shell under test with the command
      // string in single quotes. The outer bash therefore leaves the reference alone, and the
      // inner shell is the one that expands it.
      const std::string script = std::string(shell) + " -c '" + c.inner + "'\n";
      auto got = Render(script, "shell", "startSession", {{"TAVRIN_WORK_DIR", path(value)}});
      ASSERT_TRUE(got) << got.error().message();
      // The value's directory, for the case that enters it.
      Rendered with_dir = *got;
      // The outer bash makes the directory from the same variable, before the inner shell tries to
      // enter it. Only the first case needs it; in the others an unused directory does no harm.
      // The "--" keeps a name that begins with a hyphen from being read as an option.
      with_dir.text = "mkdir -p -- \"$TAVRIN_PARAM_WORK_DIR\" && " + with_dir.text;
      auto arrived = run_script({"/bin/bash"}, ".sh", with_dir);
      EXPECT_EQ(arrived.failure, "") << got->text;
      // Takes the last want.size() bytes of the output. The min keeps the subtraction from
      // wrapping round when the output is the shorter one: with 3 bytes against a wanted 10 the
      // start is 3 - 3 = 0, and the comparison fails with a readable message instead of an
      // exception from substr.
      EXPECT_EQ(
          arrived.out.substr(arrived.out.size() - std::min(arrived.out.size(), c.want.size())),
          c.want)
          << got->text;
      EXPECT_FALSE(arrived.pwned);
      // Starts again from the text as rendered, without the mkdir line, and takes away the
      // variables. This is what a shell sees when something between it and the script dropped the
      // environment.
      Rendered lost = *got;
      lost.env.clear();
      auto stopped = run_script({"/bin/bash"}, ".sh", lost);
      // The shell must fail and must say why: its message has to carry both the name of the
      // variable and the text kNotPassedOn. An empty ./out then shows that the command did not go
      // on with an empty value, which for "cd" could have meant working in another directory.
      EXPECT_NE(stopped.failure.find("TAVRIN_PARAM_WORK_DIR"), std::string::npos) << got->text;
      EXPECT_NE(stopped.failure.find(kNotPassedOn), std::string::npos) << stopped.failure;
      EXPECT_EQ(stopped.out, "") << got->text;
    }
  }
  // Two shells at the least, so the test cannot pass by finding none installed, and the claim
  // about other shells than bash is tried on one of them or on sh.
  EXPECT_GE(shells, 2);
}

// Places where no reference can stand for a value: refused before anything
// is written.
TEST(ScriptParams, PlacesWithoutAReferenceAreRefused) {
  // The common start of the messages below, so each case states only the place. The blank at its
  // end belongs to it.
  const std::string cannot = "script parameter \"TAVRIN_WORK_DIR\" cannot be quoted ";
  struct Case {
    const char* name;
    const char* script;
    const char* interpreter;
    // Most values are a harmless "x" or "1", because it is the place that is refused and not what
    // the value holds. The two here-document cases carry a value that would end the body or be
    // joined across lines.
    std::string value;
    std::string want;
  };
  // The message names the innermost place: a quoted here-document inside an unquoted one is
  // reported as quoted, as no reference expands there. "echo \\\n# " counts as a comment because
  // the joined line has a blank before the "#". The last two PowerShell cases stand in double
  // quotes, where a reference would expand well enough, but the resulting text is then handed on
  // to be read as a script.
  const Case cases[] = {
      {"a comment", "echo hi # {{TAVRIN_WORK_DIR}}\n", "shell", "x", cannot + "inside a comment"},
      {"a backquoted command without its end", "x=`echo {{TAVRIN_WORK_DIR}} \n", "shell", "x",
       cannot + "inside a backquoted command"},
      {"a parameter expansion", "echo ${x:- {{TAVRIN_WORK_DIR}} }\n", "shell", "x",
       cannot + "inside a parameter expansion"},
      {"an arithmetic expression", "echo $(( {{TAVRIN_WORK_DIR}} ))\n", "shell", "1",
       cannot + "inside an arithmetic expression"},
      {"a here-document delimiter", "cat << {{TAVRIN_WORK_DIR}}\nx\n", "shell", "x",
       cannot + "inside a here-document delimiter"},
      {"a quoted here-document", "cat <<'EOF'\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "shell",
       "x\nEOF\ntouch pwned\n", cannot + "inside a quoted here-document"},
      {"a quoted here-document inside an unquoted one",
       "cat <<EOF\n$(cat <<'X'\n{{TAVRIN_WORK_DIR}}\nX\n)\nEOF\n", "shell", "a\\\nb",
       cannot + "inside a quoted here-document"},
      {"a comment joined to the line before", "echo \\\n# {{TAVRIN_WORK_DIR}}\n", "shell", "x",
       cannot + "inside a comment"},
      {"a powershell comment", "Write-Output 1 # {{TAVRIN_WORK_DIR}}\n", "powershell", "x",
       cannot + "inside a comment"},
      {"a powershell block comment", "<# a\n {{TAVRIN_WORK_DIR}} #>\n", "powershell", "x",
       cannot + "inside a comment"},
      {"a powershell braced variable", "${ {{TAVRIN_WORK_DIR}} }\n", "powershell", "x",
       cannot + "inside a braced variable name"},
      {"a powershell verbatim argument list", "cmd --% /c {{TAVRIN_WORK_DIR}}\n", "powershell", "x",
       cannot + "after a verbatim argument list"},
      {"a powershell verbatim string", "Write-Output '[ {{TAVRIN_WORK_DIR}} ]'", "powershell", "x",
       cannot + "inside a verbatim string"},
      {"a powershell verbatim here-string", "@'\n{{TAVRIN_WORK_DIR}}\n'@\n", "powershell",
       "a\n'@\nx", cannot + "inside a verbatim here-string"},
      {"powershell Invoke-Expression", "Invoke-Expression \"Set-Location {{TAVRIN_WORK_DIR}} \"",
       "powershell", "x", cannot + "inside text that invoke-expression runs as a script"},
      {"powershell handing text to bash", "& /bin/bash -c \"cd {{TAVRIN_WORK_DIR}} \"",
       "powershell", "x", cannot + "inside text that bash runs as a script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        Render(c.script, c.interpreter, "startSession", {{"TAVRIN_WORK_DIR", path(c.value)}});
    // Streams the text on failure, so that a place accepted by mistake shows what was written for
    // it.
    ASSERT_FALSE(got) << got->text;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A list of arguments cannot be one quoted string.
  auto got = Render("agent \" {{TAVRIN_PERMISSION_ARGS}} \"\n", "shell", "startSession",
                    {{"TAVRIN_PERMISSION_ARGS", argv({"a"})}});
  // Even a list of one element is refused in quotes, so whether a script renders does not depend
  // on how long the list is today. The message is the whole-argument one and not "cannot be
  // quoted", because the same place would accept a single value.
  ASSERT_FALSE(got) << got->text;
  EXPECT_EQ(got.error().message(),
            "script parameter \"TAVRIN_PERMISSION_ARGS\" must occupy a complete argument position");
}

// PowerShell's places: the text each is given, whatever the value (pwsh is
// not installed on this machine; where it is, the hostile values also run
// through it).
TEST(ScriptParams, PowerShellReferencesForEachPlace) {
  // The same reference serves a bare word and the inside of double quotes alike. The braces end
  // the name, so text that follows it cannot become part of it.
  const std::string ref = "${env:TAVRIN_PARAM_WORK_DIR}";
  struct Case {
    const char* name;
    const char* script;
    std::string want;
  };
  // Most cases put something before the placeholder that could throw off a reader's count of
  // quotes. In "$(\"a)\") the parenthesis stands in quotes of its own and does not end the
  // subexpression; a doubled quote, \"\" or '', stands for one quote and leaves the string open;
  // "#" opens a comment at the start of a word but not in a#b. If the reader lost its place in any
  // of these, it would refuse the script or take the placeholder for something else.
  const Case cases[] = {
      {"a bare word", "Set-Location {{TAVRIN_WORK_DIR}}", "Set-Location " + ref},
      {"inside double quotes", "Write-Output \"[ {{TAVRIN_WORK_DIR}} ]\"",
       "Write-Output \"[ " + ref + " ]\""},
      {"an expandable here-string", "@\"\n{{TAVRIN_WORK_DIR}}\n\"@", "@\"\n" + ref + "\n\"@"},
      {"a subexpression in double quotes", "\"$(Get-Item {{TAVRIN_WORK_DIR}})\"",
       "\"$(Get-Item " + ref + ")\""},
      {"double quotes after a subexpression", "\"$(\"a)\") {{TAVRIN_WORK_DIR}} \"",
       "\"$(\"a)\") " + ref + " \""},
      {"double quotes after a doubled quote", "\"a\"\"b {{TAVRIN_WORK_DIR}} \"",
       "\"a\"\"b " + ref + " \""},
      {"a word after a doubled single quote", "$x = 'it''s'; Write-Output {{TAVRIN_WORK_DIR}}",
       "$x = 'it''s'; Write-Output " + ref},
      {"a word after a comment with a quote", "# it's\nWrite-Output {{TAVRIN_WORK_DIR}}",
       "# it's\nWrite-Output " + ref},
      {"a word after a block comment", "<# \" #> Write-Output {{TAVRIN_WORK_DIR}}",
       "<# \" #> Write-Output " + ref},
      {"a word after a hash inside a word", "Write-Output a#b {{TAVRIN_WORK_DIR}}",
       "Write-Output a#b " + ref},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The curly marks U+2019 and U+201D are written as their UTF-8 bytes because PowerShell
    // accepts them as quotes too, so a value that held them could end a string if it were pasted
    // in. The first literal is split before "c" because a hexadecimal escape takes in every
    // hexadecimal digit that follows, and "c" is one. The third value begins with the end mark of
    // a here-string.
    for (const std::string value : {"a'b\xE2\x80\x99"
                                    "c",
                                    "$(x) `y \"z\xE2\x80\x9D", "\"@\n$x `"}) {
      auto got = Render(c.script, "powershell", "startSession", {{"TAVRIN_WORK_DIR", path(value)}});
      ASSERT_TRUE(got) << got.error().message();
      // The expected text does not mention the value, so the same string must come out for all
      // three; the value itself is looked for in the environment just below.
      EXPECT_EQ(got->text, c.want);
      EXPECT_EQ(
          got->env,
          (std::vector<std::pair<std::string, std::string>>{{"TAVRIN_PARAM_WORK_DIR", value}}));
    }
  }
}

TEST(ScriptParams, HostileValuesReachPowerShellByteForByte) {
  // The placement test above still checks the text where this one is skipped. What is added here
  // is a real PowerShell expanding the references.
  if (!base::look_path("pwsh")) GTEST_SKIP() << "pwsh is not installed";
  // WriteAllText writes the string with no line feed added, where a PowerShell output command
  // would end the line and change the bytes compared. The path is built from $PWD because .NET
  // methods resolve relative names against the process's directory and not PowerShell's own
  // location. The line feed before the closing mark of a here-string is not part of the string, so
  // its suffix is " ]" alone.
  const Place places[] = {
      {"a bare word", "[IO.File]::WriteAllText(\"$PWD/out\", {{TAVRIN_WORK_DIR}})\n", "", ""},
      {"inside double quotes",
       "[IO.File]::WriteAllText(\"$PWD/out\", \"[ {{TAVRIN_WORK_DIR}} ]\")\n", "[ ", " ]"},
      {"an expandable here-string",
       "$v = @\"\n[ {{TAVRIN_WORK_DIR}} ]\n\"@\n[IO.File]::WriteAllText(\"$PWD/out\", $v)\n", "[ ",
       " ]"},
  };
  std::vector<std::string> values = hostile_values();
  // The payloads in hostile_values use touch, which is written for a Unix shell; this one creates
  // the same file with New-Item, by way of a substitution, a curly quote and a plain one.
  values.push_back("$(New-Item pwned) `$x \xE2\x80\x9C \xE2\x80\x99; New-Item pwned; '");
  // -NoProfile keeps the user's own start-up script out of the run and -NonInteractive keeps a
  // prompt from waiting for an answer. -File stands last because run_script appends the path of
  // the script right after it.
  expect_each_value_arrives(places, values, "powershell",
                            {"pwsh", "-NoProfile", "-NonInteractive", "-File"}, ".ps1");
}

// ---- Every place, every hostile value, every locale, through one real bash
// per value and locale.

// A script as rendered for bash: its text and the environment it must be
// started with, or why it was refused.
struct Rendering {
  // When false, error holds the reason and text and env stay empty; when true, error stays empty.
  // The table relies on the second half: comparing error with a refusal also fails for a script
  // that rendered.
  bool ok = false;
  std::string text;
  std::vector<std::pair<std::string, std::string>> env;
  std::string error;
};

// Fixes the interpreter, operation and parameter for the whole table, so its cases vary only in
// script and value. It reports a refusal as data and asserts nothing, because there a refusal is
// often the wanted answer.
Rendering render_work_dir(const std::string& script, const std::string& value) {
  auto got = Render(script, "shell", "startSession", {{"TAVRIN_WORK_DIR", path(value)}});
  Rendering r;
  if (!got) {
    r.error = got.error().message();
    return r;
  }
  r.ok = true;
  r.text = got->text;
  r.env = got->env;
  return r;
}

// Locales whose double-byte characters can end in "\" or "`".
const char* const kLocales[] = {"C.UTF-8", "zh_CN.GBK", "zh_CN.GB18030", "zh_TW.BIG5",
                                "ja_JP.SJIS"};

// Whether a shell in `locale` may read the bytes of `value` otherwise than
// one in the first locale: a byte of a multibyte character, and in Shift
// JIS the "\\" and "~" it reads as yen and overline. The scripts are ASCII,
// so a value every locale reads alike runs only in the first.
bool reads_differently(std::string_view value, std::string_view locale) {
  // The first locale is the baseline and runs every value; the others add only those they could
  // read in another way.
  if (locale == kLocales[0]) return true;
  // The cast matters where char is signed: the byte 0xE4 would be negative there and would fail
  // the comparison with 0x80. As an example, "ends in \\" is ASCII and so runs in the first locale
  // and, for its backslash, in ja_JP.SJIS, but not again in the three Chinese ones.
  return std::ranges::any_of(value, [&](char c) {
    return static_cast<unsigned char>(c) >= 0x80 ||
           (locale == "ja_JP.SJIS" && (c == '\\' || c == '~'));
  });
}

// Asks the system's own list, so a locale that is merely named in the environment does not count.
// A failure to run the command gives the same answer as a missing locale.
bool locale_installed(const std::string& name) {
  base::SpawnOptions o;
  o.argv = {"locale", "-a"};
  auto out = base::run(o, base::Context::background(), 1 << 16);
  if (!out) return false;
  std::string want = base::ascii_lower(name);
  // The list spells the character set without its hyphen: "C.UTF-8" is lowered to "c.utf-8", loses
  // its last five characters and becomes "c.utf8". The other names in kLocales have no such second
  // spelling and are only lowered.
  if (want.ends_with("utf-8")) want = want.substr(0, want.size() - 5) + "utf8";
  const std::string all = base::ascii_lower(out->out);
  // Walks the list line by line and compares whole trimmed lines. A plain search in the output
  // would also find a name that is only part of a longer one.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t nl = all.find('\n', at);
    // A last line without a line feed is still compared; setting nl to the size then makes the
    // next start lie past the end, which stops the loop.
    if (nl == std::string::npos) nl = all.size();
    if (base::trim_space(std::string_view(all).substr(at, nl - at)) == want) return true;
    at = nl + 1;
  }
  return false;
}

// The values of hostile_values(), and ones that break out of a multibyte
// locale, a second parse or a here-document once their bytes are in the text.
std::vector<std::string> table_values() {
  std::vector<std::string> v = hostile_values();
  // The double-byte values aim at escaping done byte by byte. Suppose 0x95, backslash, quote were
  // escaped into double quotes as 0x95 and three backslashes before the quote: a GBK shell takes
  // 0x95 with the first backslash as one character, the next two as an escaped backslash, and the
  // quote then closes the string. The plain "EOF" and the values with it on a line of their own
  // test the ends of here-documents, and "a\n\tb" a tab that <<- would strip from script text.
  for (const char* s : {
           "\xE4\xB8\xAD\\\";touch pwned;#",          // UTF-8 whose last byte GBK pairs with "\"
           "\xE4\xB8\xAD`touch pwned \xE4\xB8\xAD`",  // the same with "`"
           "\x95\\\"; touch pwned; #",                // GBK: 0x95 0x5C is one character
           "\x95`touch pwned\x95`",                   // GBK: 0x95 0x60
           "\xA5\\'; touch pwned; '",                 // BIG5: 0xA5 0x5C
           "\x83\\$(touch pwned)\x83\\",              // Shift JIS: 0x83 0x5C
           "x;touch pwned",
           "$(touch pwned)x",
           "\nEOF\ntouch pwned\n",
           "\n\tEOF\ntouch pwned\n\t",
           "a\\\nEOF\ntouch pwned",
           "'\"'\"'; touch pwned #",
           "EOF",
           "a\nEOF",
           "a\n\tb",
           "x\nEOF\ntouch pwned\n",
           // A subscript: run where the value is read as a name.
           "a[$(touch pwned)]",
           // Code for the programs that read text as their own language.
           "__import__(\"os\").system(\"touch pwned\")",
           "require(\"fs\").writeFileSync(\"pwned\", \"\")",
           "system(\"touch pwned\")",
       }) {
    v.emplace_back(s);
  }
  return v;
}

// One table holds accepted and refused places together, so that near twins can stand next to each
// other. A refused row leaves prefix and suffix empty and they are not read.
struct TablePlace {
  const char* name;
  const char* script;
  const char* prefix;  // accepted: ./out holds prefix + value + suffix
  const char* suffix;
  const char* refusal = nullptr;  // refused: the error's text
  // A refused place that is rendered anyway is run to show what the value
  // did there, unless running it would reach outside the test (another
  // user, another host, a program that never ends).
  bool run_if_rendered = true;
};

// Every value at every place, in the first locale (`multibyte` false) or in
// the others, each given the values it reads otherwise.
void every_place_holds_every_value(bool multibyte) {
  // Splits the work between the two tests without overlap. With `multibyte` false only C.UTF-8
  // qualifies, and it takes every value; with true the other four do, each for the values it reads
  // otherwise. "x;touch pwned" is plain ASCII without a backslash or tilde and so runs in the
  // first locale alone.
  const auto runs_in = [&](std::string_view value, const char* locale) {
    return multibyte == (locale != kLocales[0]) && reads_differently(value, locale);
  };
  std::vector<std::string> locales;
  for (const char* l : kLocales) {
    if (locale_installed(l)) locales.emplace_back(l);
  }
  // A missing locale is a failure and not a skip, since skipping would quietly drop the very cases
  // the second test is for. Both tests ask for all five, although the first one uses only C.UTF-8.
  ASSERT_EQ(locales.size(), std::size(kLocales)) << "run scripts/setup to generate the locales";
  const std::string refused = "script parameter \"TAVRIN_WORK_DIR\" cannot be quoted ";
  // Shared by the many rows in which a shell takes its script from a pipe, a here-document or a
  // here-string; the two names keep the wording of those rows the same.
  const char* const kStdin = "inside text that a shell reads from its standard input";
  const char* const kNamed = "inside text that a command named by an expansion may run as a script";
  // Many rows come in pairs that mark where a rule ends. A value in bash -c '...' is accepted
  // because the reference is kept for the inner shell, while in sh -c "..." the outer shell would
  // expand it into the command string. A bare word for a function or for "$p" is accepted, but
  // quoted text for them is refused, since they may run it. A pipe into the function log is
  // accepted when its body only reads with cat or read, and refused when the body of feed runs sh.
  // A new rule should bring both sides of its edge.
  const TablePlace places[] = {
      {"word", "printf '%s' {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      {"double quotes", "printf \"%s\" \"[ {{TAVRIN_WORK_DIR}} ]\" >out\n", "[ ", " ]"},
      {"single quotes", "printf '%s' '[ {{TAVRIN_WORK_DIR}} ]' >out\n", "[ ", " ]"},
      {"ansi quotes", "printf '%s' $'[ {{TAVRIN_WORK_DIR}} ]' >out\n", "[ ", " ]"},
      {"unquoted here-document", "cat >out <<EOF\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "[ ", " ]\n"},
      {"<<- here-document", "\tcat >out <<-EOF\n\t[ {{TAVRIN_WORK_DIR}} ]\n\tEOF\n", "[ ", " ]\n"},
      {"quoted here-document", "cat >out <<'EOF'\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "", "",
       "inside a quoted here-document"},
      {"bash -c '...'", "bash -c 'printf \"%s\" {{TAVRIN_WORK_DIR}} >out'\n", "", ""},
      {"bash -c with double quotes inside",
       "bash -c 'printf \"%s\" \"[ {{TAVRIN_WORK_DIR}} ]\" >out'\n", "[ ", " ]"},
      {"sh -ec '...' after an option", "sh -e -c 'printf %s {{TAVRIN_WORK_DIR}} >out'\n", "", ""},
      {"a value handed to bash -c as $1", "bash -c 'printf %s \"$1\" >out' _ {{TAVRIN_WORK_DIR}}\n",
       "", ""},
      {"sh -c \"...\"", "sh -c \"cd {{TAVRIN_WORK_DIR}} && pwd\"\n", "", "",
       "inside text that sh -c runs as a script"},
      {"zsh -c word", "/bin/zsh -c {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that zsh -c runs as a script"},
      {"eval \"...\"", "eval \"printf %s {{TAVRIN_WORK_DIR}} \"\n", "", "",
       "inside text that eval runs as a script"},
      {"bare eval", "eval printf %s {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that eval runs as a script"},
      {"eval '...'", "eval 'printf %s {{TAVRIN_WORK_DIR}} >out'\n", "", ""},
      {"eval of a substitution", "eval \"$(printf 'echo %s' {{TAVRIN_WORK_DIR}})\"\n", "", "",
       "inside text that eval runs as a script"},
      {"eval of a backquoted command", "eval \"`printf 'echo %s' {{TAVRIN_WORK_DIR}} `\"\n", "",
       "", "inside text that eval runs as a script"},
      {"a backquoted command as sh -c's command string",
       "sh -c \"`printf 'printf %%s %s > out' {{TAVRIN_WORK_DIR}} `\"\n", "", "",
       "inside text that sh -c runs as a script"},
      {"a backquoted command in a here-document read by bash",
       "bash <<EOF\n`printf 'printf %%s %s > out' {{TAVRIN_WORK_DIR}} `\nEOF\n", "", "",
       "inside text that a shell reads from its standard input"},
      {"source of a generated string", "source <(printf 'echo %s' {{TAVRIN_WORK_DIR}})\n", "", "",
       "inside text that source runs as a script"},
      {"a here-document read by bash", "bash <<EOF\nprintf %s {{TAVRIN_WORK_DIR}}\nEOF\n", "", "",
       "inside text that a shell reads from its standard input"},
      {"a pipe into sh", "printf 'echo %s' {{TAVRIN_WORK_DIR}} | sh\n", "", "",
       "inside text that a shell reads from its standard input"},
      // Backslash-newline, which bash joins before it reads the words.
      {"a delimiter joined across lines", "cat >out <<EOF\\\nX\n[ {{TAVRIN_WORK_DIR}} ]\nEOFX\n",
       "[ ", " ]\n"},
      {"a here-document operator joined across lines",
       "cat >out <\\\n<EOF\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "[ ", " ]\n"},
      {"a substitution joined across lines",
       "printf \"%s\" \"$\\\n(printf \"%s\" \"[ {{TAVRIN_WORK_DIR}} ]\")\" >out\n", "[ ", " ]"},
      {"a here-string joined across lines",
       "cat <<\\\n<x >/dev/null\nprintf %s {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      {"a <<- terminator joined across lines",
       "cat >out <<-EOF\n\tA\n\tEO\\\n\tF\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "A\nEO\tF\n[ ", " ]\n"},
      {"a word continued on the next line", "printf '%s' \\\n{{TAVRIN_WORK_DIR}} >out\n", "", ""},
      // Here-strings: the word is the command's input, not one of its words.
      {"a here-string into cat", "cat <<< {{TAVRIN_WORK_DIR}} >out\n", "", "\n"},
      {"a here-string into bash", "bash <<< {{TAVRIN_WORK_DIR}}\n", "", "", kStdin},
      {"a here-string into sh", "sh <<< {{TAVRIN_WORK_DIR}}\n", "", "", kStdin},
      {"a quoted here-string into bash", "bash <<< \"printf %s {{TAVRIN_WORK_DIR}} > out\"\n", "",
       "", kStdin},
      {"a here-document into bash with options that may be empty",
       "bash $opts <<EOF\nprintf %s {{TAVRIN_WORK_DIR}} > out\nEOF\n", "", "", kStdin},
      // A shell's script operand that is its standard input.
      {"bash /dev/stdin", "bash /dev/stdin <<EOF\nprintf %s {{TAVRIN_WORK_DIR}} > out\nEOF\n", "",
       "", kStdin},
      {"bash /dev/fd/0", "bash /dev/fd/0 <<EOF\nprintf %s {{TAVRIN_WORK_DIR}} > out\nEOF\n", "", "",
       kStdin},
      {"bash -", "bash - <<EOF\nprintf %s {{TAVRIN_WORK_DIR}} > out\nEOF\n", "", "", kStdin},
      {"a shell's operand from a variable",
       "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | sh \"$f\"\n", "", "", kStdin},
      // Commands the reader does not know by name: any of them may be a
      // shell.
      {"a shell named by a variable",
       "\"${SHELL:-/bin/bash}\" -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "", kNamed},
      {"exec of a login shell named by a variable",
       "exec \"${SHELL:-/bin/sh}\" -lc 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "", kNamed},
      {"$SHELL -c", "$SHELL -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "", kNamed},
      {"a command string after a variable", "sh=bash; $sh -c {{TAVRIN_WORK_DIR}}\n", "", "",
       kNamed},
      {"double quotes for a command named by a variable",
       "sh=bash; $sh -c \"printf %s {{TAVRIN_WORK_DIR}} > out\"\n", "", "", kNamed},
      {"a substitution for a command named by a variable",
       "sh=bash; $sh -c \"$(printf 'printf %s %s' {{TAVRIN_WORK_DIR}})\"\n", "", "", kNamed},
      {"a bare word for a command named by a variable",
       "p=printf; \"$p\" %s {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      {"$BASH -c", "$BASH -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", ""},
      {"a pipe into a command named by a variable",
       "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | \"${SHELL:-sh}\"\n", "", "",
       "inside text that a command named by an expansion reads from its standard input"},
      // Input into compound commands, and out of them.
      {"a pipe into a subshell", "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | (sh)\n", "", "",
       kStdin},
      {"a pipe into a brace group", "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | { sh; }\n", "", "",
       kStdin},
      {"a pipe into a group that reads a line first",
       "printf 'x\\n%s\\n' {{TAVRIN_WORK_DIR}} | { read -r l; sh; }\n", "", "", kStdin},
      {"a pipe into a loop", "printf '%s' {{TAVRIN_WORK_DIR}} | while true; do sh; break; done\n",
       "", "", kStdin},
      {"a pipe continued on the next line", "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} |\n  sh\n",
       "", "", kStdin},
      {"a here-string into a brace group", "{ sh; } <<< {{TAVRIN_WORK_DIR}}\n", "", "", kStdin},
      {"a here-document into a subshell", "(sh) <<EOF\nprintf %s {{TAVRIN_WORK_DIR}}\nEOF\n", "",
       "", kStdin},
      {"a subshell piped into a shell", "(printf 'printf %s %s' {{TAVRIN_WORK_DIR}}) | sh\n", "",
       "", kStdin},
      {"a here-document piped into a shell", "cat <<EOF | sh\nprintf %s {{TAVRIN_WORK_DIR}}\nEOF\n",
       "", "", kStdin},
      {"a substitution reading a pipe",
       "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | echo \"$(sh)\"\n", "", "", kStdin},
      {"a pipe into a subshell that writes it", "printf %s {{TAVRIN_WORK_DIR}} | (cat >out)\n", "",
       ""},
      {"a brace group piped into cat", "{ printf %s {{TAVRIN_WORK_DIR}}; } | cat >out\n", "", ""},
      // A shell's script from a process substitution, and an eval spelt
      // in quotes.
      {"bash of a process substitution", "bash <(printf 'printf %%s %s' {{TAVRIN_WORK_DIR}})\n", "",
       "", "inside text that bash runs as a script"},
      {"$'eval'", "$'eval' printf %s {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that eval runs as a script"},
      {"an escaped $'eval' with its own quotes",
       "$'ev\\x61l' 'printf %s {{TAVRIN_WORK_DIR}} >out'\n", "", ""},
      {"$\"eval\"", "$\"eval\" printf %s {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that eval runs as a script"},
      // Programs that hand a command string to a shell of their own choosing,
      // as another user, on another host or again and again.
      {"su -c", "su root -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that su -c runs as a script", false},
      {"su -c as a bare word", "su -c {{TAVRIN_WORK_DIR}} root\n", "", "",
       "inside text that su -c runs as a script", false},
      {"runuser -c", "runuser -u root -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that runuser -c runs as a script", false},
      {"script -qc", "script -qc 'printf %s {{TAVRIN_WORK_DIR}} > out' /dev/null\n", "", "",
       "inside text that script -c runs as a script"},
      {"script --command=", "script -q --command='printf %s {{TAVRIN_WORK_DIR}} > out' /dev/null\n",
       "", "", "inside text that script -c runs as a script"},
      {"flock -c", "flock ./lock -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that flock -c runs as a script"},
      {"ssh", "ssh localhost 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that ssh runs as a script", false},
      {"ssh with bare words", "ssh localhost printf %s {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that ssh runs as a script", false},
      {"watch", "watch -n1 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that watch runs as a script", false},
      {"sudo sh -c", "sudo sh -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that a shell behind sudo runs without the script's environment", false},
      {"sudo -s", "sudo -s printf %s {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that sudo -s runs as a script", false},
      {"sudo -i", "sudo -u root -i printf %s {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that sudo -s runs as a script", false},
      {"xargs putting its input into a command string",
       "printf '%s\\n' {{TAVRIN_WORK_DIR}} | xargs -I{} sh -c 'printf %s {} > out'\n", "", "",
       "inside text that xargs reads from its standard input"},
      {"xargs sh -c with the value kept for the shell",
       "xargs sh -c 'printf %s {{TAVRIN_WORK_DIR}} >out' _ </dev/null\n", "", ""},
      {"a here-document into su", "su root <<EOF\nprintf %s {{TAVRIN_WORK_DIR}}\nEOF\n", "", "",
       "inside text that su reads from its standard input", false},
      {"a pipe into ssh", "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | ssh localhost\n", "", "",
       "inside text that ssh reads from its standard input", false},
      {"a plain argument of flock's command", "flock ./lock printf %s {{TAVRIN_WORK_DIR}} >out\n",
       "", ""},
      // A shell that does not get the script's environment would see no value.
      {"env -i", "env -i PATH=/usr/bin:/bin sh -c 'cd {{TAVRIN_WORK_DIR}} && pwd > out'\n", "", "",
       "inside text that a shell behind env -i runs without the script's environment"},
      {"exec env -i of a login shell",
       "exec env -i HOME=\"$HOME\" PATH=\"$PATH\" bash -lc 'cd {{TAVRIN_WORK_DIR}} && pwd > out'\n",
       "", "", "inside text that a shell behind env -i runs without the script's environment"},
      {"env -", "env - sh -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that a shell behind env -i runs without the script's environment"},
      {"env -u of the value",
       "env -u TAVRIN_PARAM_WORK_DIR sh -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that a shell behind env -u runs without the script's environment"},
      {"exec -c", "exec -c sh -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that a shell behind exec -c runs without the script's environment"},
      {"env with a setting", "env LC_ALL=C sh -c 'printf %s {{TAVRIN_WORK_DIR}} >out'\n", "", ""},
      {"nohup and nice",
       "nohup nice -n 5 sh -c 'printf %s {{TAVRIN_WORK_DIR}} >out' >/dev/null 2>&1\n", "", ""},
      // Process substitutions that are a shell's input or its start-up file.
      {"a process substitution redirected into a shell",
       "sh < <(printf 'printf %s %s' {{TAVRIN_WORK_DIR}})\n", "", "", kStdin},
      {"output into a process substitution run by a shell",
       "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} > >(sh)\nwait\n", "", "", kStdin},
      {"a pipe through tee into a shell",
       "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | tee >(sh) >/dev/null\nwait\n", "", "", kStdin},
      {"a start-up file from a process substitution",
       "bash --rcfile <(printf 'printf %s %s' {{TAVRIN_WORK_DIR}}) -i </dev/null\n", "", "",
       "inside text that bash runs as a script"},
      {"a script file's input from a process substitution",
       "echo 'cat >out' >s.sh\nsh s.sh < <(printf %s {{TAVRIN_WORK_DIR}})\n", "", ""},
      {"a process substitution read by cat", "cat < <(printf %s {{TAVRIN_WORK_DIR}}) >out\n", "",
       ""},
      // exec without a command: the rest of the script reads and writes there.
      {"the script's output into a shell",
       "exec > >(sh)\nprintf 'printf %s %s' {{TAVRIN_WORK_DIR}}\n", "", "",
       "after output of the script that a shell reads as a script"},
      {"the script's input from a here-string", "exec <<< {{TAVRIN_WORK_DIR}}\nsh\n", "", "",
       "inside text that exec makes the input of every later command"},
      {"the script's output into a file", "exec >out\nprintf %s {{TAVRIN_WORK_DIR}}\n", "", ""},
      // Builtins that read a word as a variable's name or as arithmetic, where
      // a subscript runs a command substitution.
      {"declare", "declare {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that declare reads as a variable name"},
      {"local", "f() { local {{TAVRIN_WORK_DIR}}; }\nf\n", "", "",
       "inside text that local reads as a variable name"},
      {"let", "let {{TAVRIN_WORK_DIR}}\n", "", "", "inside text that let evaluates as arithmetic"},
      {"read's variable", "read {{TAVRIN_WORK_DIR}} <<< x\n", "", "",
       "inside text that read reads as a variable name"},
      {"printf -v", "printf -v {{TAVRIN_WORK_DIR}} x\n", "", "",
       "inside text that printf -v reads as a variable name"},
      {"[[ -v", "[[ -v {{TAVRIN_WORK_DIR}} ]]\n", "", "",
       "inside text that [[ reads as a variable name"},
      {"[[ -eq after", "[[ {{TAVRIN_WORK_DIR}} -eq 1 ]]\n", "", "",
       "inside text that [[ evaluates as arithmetic"},
      {"[[ -lt before", "[[ 1 -lt {{TAVRIN_WORK_DIR}} ]]\n", "", "",
       "inside text that [[ evaluates as arithmetic"},
      {"[[ == a pattern", "[[ {{TAVRIN_WORK_DIR}} == x ]] || printf %s {{TAVRIN_WORK_DIR}} >out\n",
       "", ""},
      {"printf -v of a value", "printf -v x %s {{TAVRIN_WORK_DIR}}; printf %s \"$x\" >out\n", "",
       ""},
      {"read's prompt",
       "read -r -p {{TAVRIN_WORK_DIR}} x </dev/null; printf %s {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      // A function of the script is any program too.
      {"quoted text for a function",
       "run() { sh -c \"$1\"; }\nrun 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that a function of the script may run as a script"},
      {"a pipe into a function",
       "feed() { sh; }\nprintf 'printf %s %s' {{TAVRIN_WORK_DIR}} | feed\n", "", "",
       "inside text that a function of the script reads from its standard input"},
      {"quoted text for a function declared with its keyword",
       "function run { eval \"$1\"; }\nrun 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that a function of the script may run as a script"},
      {"a function called before its definition is read",
       "main() { run 'printf %s {{TAVRIN_WORK_DIR}} > out'; }\nrun() { sh -c \"$1\"; }\nmain\n", "",
       "", "inside text that a function of the script may run as a script"},
      {"a bare word for a function", "put() { printf %s \"$1\" >out; }\nput {{TAVRIN_WORK_DIR}}\n",
       "", ""},
      {"a script file with input", "echo 'cat >out' >s.sh\nsh s.sh <<< {{TAVRIN_WORK_DIR}}\n", "",
       "\n"},
      // Programs that read text as code of their own: a value is data to
      // them only as a whole word, and not even that where they take code.
      {"python3 -c", "python3 -c 'print( {{TAVRIN_WORK_DIR}} )' >out\n", "", "",
       "inside text that python3 -c runs as a script"},
      {"python3 -c given the value as its code", "python3 -c {{TAVRIN_WORK_DIR}} >out\n", "", "",
       "inside text that python3 -c runs as a script"},
      {"node -e", "node -e 'process.stdout.write( {{TAVRIN_WORK_DIR}} )' >out\n", "", "",
       "inside text that node -e runs as a script"},
      {"perl -e", "perl -e 'print( {{TAVRIN_WORK_DIR}} )' >out\n", "", "",
       "inside text that perl -e runs as a script"},
      {"awk's program", "awk 'BEGIN { printf \"%s\", {{TAVRIN_WORK_DIR}} }' </dev/null >out\n", "",
       "", "inside text that awk runs as a script"},
      {"tmux new-session", "tmux new-session -d 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that tmux runs as a script", false},
      {"tmux new-window", "tmux new-window 'cd {{TAVRIN_WORK_DIR}} '\n", "", "",
       "inside text that tmux runs as a script", false},
      // tmux expands its start directory as a format, whose "#(...)" it
      // runs as a command.
      {"tmux new-session -c", "tmux new-session -d -c {{TAVRIN_WORK_DIR}} true\n", "", "",
       "inside text that tmux runs as a script", false},
      {"sg -c", "sg \"$(id -gn)\" -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that sg -c runs as a script"},
      {"a git alias given with -c", "git -c alias.x='!printf %s {{TAVRIN_WORK_DIR}} > out' x\n", "",
       "", "inside text that git -c runs as a script"},
      {"npx -c", "npx -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that npx -c runs as a script", false},
      {"npm exec -c", "npm exec -c 'printf %s {{TAVRIN_WORK_DIR}} > out'\n", "", "",
       "inside text that npm -c runs as a script", false},
      {"a larger word of any other program", "touch \"./ {{TAVRIN_WORK_DIR}} \"\n", "", "",
       "inside text that touch may run as a script"},
      {"a here-document that another program reads",
       "sqlite3 <<EOF\nselect {{TAVRIN_WORK_DIR}} ;\nEOF\n", "", "",
       "inside a here-document that sqlite3 may run as a script", false},
      {"a python script on standard input", "python3 - <<EOF\nprint( {{TAVRIN_WORK_DIR}} )\nEOF\n",
       "", "", "inside text that python3 reads from its standard input"},
      // eval as a wrapper of a shell, and a shell's command string from a
      // process substitution.
      {"a pipe into eval sh", "printf 'printf %s %s' {{TAVRIN_WORK_DIR}} | eval sh\n", "", "",
       kStdin},
      {"a here-document into eval bash",
       "eval bash <<EOF\nprintf %s {{TAVRIN_WORK_DIR}} > out\nEOF\n", "", "", kStdin},
      {"sh -c of a process substitution",
       "sh -c <(printf 'printf %%s %s > out' {{TAVRIN_WORK_DIR}})\n", "", "",
       "inside text that sh -c runs as a script"},
      // An empty substitution is no word to bash, nor any part of one: the
      // word after it takes its place.
      {"sh -c of an empty process substitution", "sh -c <() {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that sh -c runs as a script"},
      {"sh -c of a process substitution holding only a comment",
       "sh -c <( # nothing\n) {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that sh -c runs as a script"},
      {"sh -c of an empty command substitution", "sh -c $( ) {{TAVRIN_WORK_DIR}}\n", "", "",
       "inside text that sh -c runs as a script"},
      {"a shell's name around an empty process substitution", "s<()h -c {{TAVRIN_WORK_DIR}}\n",
       "", "", "inside text that sh -c runs as a script"},
      // What a command reads reaches a <(...) of it, whose output may be
      // the command's code.
      {"a pipe into a shell whose script is a process substitution",
       "printf '%s' {{TAVRIN_WORK_DIR}} | sh <(cat)\n", "", "",
       "inside text that a process substitution run as code reads from its standard input"},
      {"a pipe into awk whose program is a process substitution",
       "printf '%s' {{TAVRIN_WORK_DIR}} | awk -f <(cat) /dev/null\n", "", "",
       "inside text that a process substitution run as code reads from its standard input"},
      {"a value after a process substitution that is sh -c's $0",
       "sh -c 'printf %s \"$1\" >out' <(:) {{TAVRIN_WORK_DIR}}\n", "", ""},
      // What a program reads from a pipe, a here-string or a file named by
      // a process substitution is data only to programs known to read it so.
      {"a value piped into make", "printf '%s' {{TAVRIN_WORK_DIR}} | make -f - >out\n", "", "",
       "inside text that make reads from its standard input"},
      {"a value piped into another program",
       "printf 'select %s;' {{TAVRIN_WORK_DIR}} | sqlite3 >out\n", "", "",
       "inside text piped into sqlite3, which may run it as a script"},
      {"a value piped into sed's script",
       "printf '%s' {{TAVRIN_WORK_DIR}} | sed -f - /dev/null >out\n", "", "",
       "inside text that sed reads from its standard input"},
      {"a here-string into sqlite3", "sqlite3 <<< {{TAVRIN_WORK_DIR}} >out\n", "", "",
       "inside a here-string that sqlite3 may run as a script"},
      {"a process substitution that a shell's script may source",
       "sh -c '. \"$1\"' _ <(printf '%s' {{TAVRIN_WORK_DIR}}) >out\n", "", "",
       "inside text that sh may run as a script"},
      {"a process substitution inside an option's word",
       "sed --file=<(printf '%s' {{TAVRIN_WORK_DIR}}) /dev/null >out\n", "", "",
       "inside text that sed runs as a script"},
      {"a value piped into a program that reads data",
       "printf '%s' {{TAVRIN_WORK_DIR}} | head -c 100000 >out\n", "", ""},
      // Ordinary shell around a value: none of it may stop the value
      // arriving.
      {"quotes inside a backquoted command",
       "x=`echo \"a b\" | tr a c`\nprintf '%s' {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      {"single quotes in a parameter expansion's default",
       "printf '%s' \"${X:-'d'}\" >/dev/null\nprintf '%s' {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      {"braces in a parameter expansion", ": ${X:-{a} b}\nprintf '%s' {{TAVRIN_WORK_DIR}} >out\n",
       "", ""},
      {"case inside a command substitution",
       "x=$(case a in a) echo y ;; esac)\nprintf '%s' {{TAVRIN_WORK_DIR}} >out\n", "", ""},
      {"a value in a case branch inside a command substitution",
       "x=$(case a in (a) printf '%s' {{TAVRIN_WORK_DIR}} >out ;; esac)\n", "", ""},
      {"a pipe into one of the script's functions",
       "log() { cat >out; }\nprintf '%s' {{TAVRIN_WORK_DIR}} 2>&1 | log\n", "", ""},
      {"a here-document into one of the script's functions",
       "log() { cat >out; }\nlog <<EOF\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "[ ", " ]\n"},
      {"a pipe into a function that reads it with read",
       "log() { IFS= read -r -d '' l; printf '%s' \"$l\" >out; }\n"
       "printf '%s' {{TAVRIN_WORK_DIR}} | log\n",
       "", ""},
      {"a subshell written $((", "x=$((echo a) | cat)\nprintf '%s' {{TAVRIN_WORK_DIR}} >out\n", "",
       ""},
      // A backquoted command is read as bash reads it, with the backslashes
      // it removes removed, and its output goes where it stands.
      {"a backquoted command in an assignment",
       "x=`printf '%s.' {{TAVRIN_WORK_DIR}} `\nprintf '%s' \"$x\" >out\n", "", "."},
      {"cd in a backquoted command",
       "x=`cd {{TAVRIN_WORK_DIR}} 2>/dev/null; printf '%s.' {{TAVRIN_WORK_DIR}} `\n"
       "printf '%s' \"$x\" >out\n",
       "", "."},
      {"a backquoted command inside double quotes",
       "printf '%s' \"`printf '%s.' {{TAVRIN_WORK_DIR}} `\" >out\n", "", "."},
      {"escaped double quotes in a backquoted command inside double quotes",
       "printf '%s' \"`printf '%s' \\\"[ {{TAVRIN_WORK_DIR}} ]\\\"`\" >out\n", "[ ", " ]"},
      {"escaped double quotes in a backquoted command",
       "x=`printf '%s' \\\" {{TAVRIN_WORK_DIR}} .\\\"`\nprintf '%s' \"$x\" >out\n", "\"", ".\""},
      {"a backquoted command inside a backquoted one",
       "x=`printf '%s' \"\\`printf '%s.' {{TAVRIN_WORK_DIR}} \\`\"`\nprintf '%s' \"$x\" >out\n",
       "", "."},
      {"a backquoted command in a here-document",
       "cat >out <<EOF\n`printf '%s.' {{TAVRIN_WORK_DIR}} `\nEOF\n", "", ".\n"},
      {"arithmetic across lines", "x=$(( 1 +\n 2 ))\nprintf '%s' {{TAVRIN_WORK_DIR}} >out\n", "",
       ""},
      {"a here-document delimiter with a dollar",
       "cat <<$EOF >/dev/null\nx\n$EOF\nprintf '%s' {{TAVRIN_WORK_DIR}} >out\n", "", ""},
  };
  // The position of a value in this list is its number from here on: it names the value's
  // variable, its directory in the tree and its place in the checks, so the list must not change
  // order between these steps.
  const std::vector<std::string> values = table_values();
  const std::string root = testing::make_temp_dir("tavrin-params-table").string();
  // One tree: <root>/<locale>/<value>/<place>/asset.sh.
  std::vector<std::size_t> accepted;
  // Indexed by the number of the place, like the table itself. The entries of refused places stay
  // empty and are not used, as only the numbers in `accepted` are looked up again.
  std::vector<std::string> plain_text(std::size(places));
  for (std::size_t p = 0; p < std::size(places); ++p) {
    const TablePlace& place = places[p];
    SCOPED_TRACE(place.name);
    // Rendered once with the harmless value "x". For an accepted place this is the text that every
    // other value must give as well.
    const Rendering plain = render_work_dir(place.script, "x");
    if (place.refusal) {
      // A refusal depends on the reader and not on a locale, so the second test goes straight on
      // to the accepted places.
      if (multibyte) continue;  // the first test has said so
      for (const auto& value : values) {
        const Rendering r = render_work_dir(place.script, value);
        // Compares the whole message for each value, so a place refused for "x" but accepted for
        // some longer value would be found. If the script rendered, the error is empty and this
        // expectation has already failed; what follows only adds detail.
        EXPECT_EQ(r.error, refused + place.refusal);
        if (!r.ok) continue;
        std::string ran = "(not run)";
        // Shows what the accepted text would have done, with the rendered variables set as they
        // would be in earnest. Rows that would start a session elsewhere, change the user or run
        // on without end turn this off and are reported as "(not run)".
        if (place.run_if_rendered) {
          const ScriptRun run = run_script({"/bin/bash"}, ".sh", {r.text, r.env});
          ran = run.pwned ? "it ran touch" : "./out held " + base::go_quote(run.out);
        }
        ADD_FAILURE() << base::go_quote(value) << " rendered as " << r.text << "; " << ran;
      }
      // Keeps refused places out of `accepted`, so no file is written for them and no driver runs
      // them.
      continue;
    }
    // Ends the whole function and not just this row, because the later steps count on a baseline
    // text for each accepted place.
    ASSERT_TRUE(plain.ok) << plain.error;
    plain_text[p] = plain.text;
    // These scripts are later sourced one after another by the same bash, in a driver that counts
    // with i and keeps its place in d and v. An accepted script must therefore not call exit,
    // replace the shell with exec and a command, or assign those three names, or the scripts after
    // it would be lost. Functions and variables it defines stay for the next ones too.
    accepted.push_back(p);
  }
  // Each value reaches the driver through the environment, and the driver
  // hands it on in the variable the scripts name (bash copies it as bytes).
  std::vector<std::pair<std::string, std::string>> env;
  for (std::size_t v = 0; v < values.size(); ++v) {
    const std::string& value = values[v];
    SCOPED_TRACE(base::go_quote(value));
    // Value number 11 becomes TAVRIN_TEST_VALUE_11. The name lacks the prefix of the rendered
    // variables on purpose of the driver's job: it copies the right one into TAVRIN_PARAM_WORK_DIR
    // before each script.
    env.emplace_back("TAVRIN_TEST_VALUE_" + std::to_string(v), value);
    for (std::size_t p : accepted) {
      const Rendering r = render_work_dir(places[p].script, value);
      // A place accepted for "x" must be accepted for every value, or a script would work on one
      // machine and be refused on another with a stranger directory name.
      ASSERT_TRUE(r.ok) << places[p].name << ": " << r.error;
      // The text is the same whatever the value: none of its bytes are in it.
      EXPECT_EQ(r.text, plain_text[p]) << places[p].name;
      // The search makes sense only for a value the script does not hold by itself. "EOF" stands
      // in the here-document rows and a lone line feed in every row, so finding them in the
      // rendered text would prove nothing.
      if (std::string_view(places[p].script).find(value) == std::string_view::npos) {
        EXPECT_EQ(r.text.find(value), std::string::npos) << r.text;
      }
      // ASCII text is read alike by the shells of all five locales, which is what lets them share
      // one rendering. The cast keeps the test right where char is signed and a high byte would be
      // negative.
      EXPECT_TRUE(std::all_of(r.text.begin(), r.text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) << r.text;
      // Exactly one variable, even for the rows that name the parameter twice, and with the bytes
      // as they were given.
      EXPECT_EQ(
          r.env,
          (std::vector<std::pair<std::string, std::string>>{{"TAVRIN_PARAM_WORK_DIR", value}}));
      for (const char* locale : kLocales) {
        if (!runs_in(value, locale)) continue;
        // The text is the same for each value, yet it is written once per locale, value and place,
        // since every run needs a directory of its own for ./out and ./pwned. Value 11 at place 0
        // for the second locale is zh_CN.GBK/11/0/asset.sh. The driver reads the number of the
        // value back from that path, so the order of the levels matters.
        testing::put_file(
            root + "/" + locale + "/" + std::to_string(v) + "/" + std::to_string(p) + "/asset.sh",
            r.text);
      }
    }
  }
  // Drivers side by side, two for the one locale, else one per locale:
  // each sources its share of the scripts of a locale's tree in turn, in a
  // shell started in that locale.
  testing::put_file(root + "/driver.sh",
                    "i=0\n"
                    "for d in \"$1\"/*/*/; do\n"
                    "  (( i++ % $3 == $2 )) || continue\n"
                    "  v=${d%/*/}; v=TAVRIN_TEST_VALUE_${v##*/}\n"
                    "  export TAVRIN_PARAM_WORK_DIR=\"${!v}\"\n"
                    "  cd \"$d\" && . ./asset.sh </dev/null >/dev/null 2>&1\n"
                    "done\n");
  // The driver takes a directory when its running count modulo the number of shares equals its own
  // share: with two, share 0 runs the 1st, 3rd and 5th, share 1 the rest. For a directory ending
  // in /11/0/ it cuts off /0/, then everything up to the last slash, and is left with 11, hence
  // TAVRIN_TEST_VALUE_11. One share per locale is enough for the multibyte run, whose four drivers
  // already work side by side.
  const int shares = multibyte ? 1 : 2;
  base::SpawnOptions o;
  // The word "bash" after the command string is its $0; the root and the number of shares are $1
  // and $2, and after the shift only locale names remain for the loop. Each driver is started with
  // its locale in LC_ALL, as bash has to be in that locale when it reads the scripts. The wait
  // holds this process until the last driver is done, so the files checked below are complete.
  o.argv = {"/bin/bash", "-c",
            "root=$1 n=$2; shift 2\n"
            "for l; do for ((k = 0; k < n; k++)); do\n"
            "  LC_ALL=$l /bin/bash \"$root/driver.sh\" \"$root/$l\" $k $n &\n"
            "done; done\n"
            "wait\n",
            "bash", root, std::to_string(shares)};
  // Uses the same split as runs_in, so a driver is started for exactly the locales whose trees
  // were written above.
  for (const char* locale : kLocales) {
    if (multibyte == (locale != kLocales[0])) o.argv.emplace_back(locale);
  }
  // All the values travel at once, under their numbered names. Handing them over in the
  // environment keeps their bytes out of the driver's text, where they would need the very quoting
  // under test.
  o.set_env = env;
  // Takes the tester's own language settings away from the outer shell; the drivers get LC_ALL set
  // for each of them.
  o.unset_env = {"LANG", "LANGUAGE", "LC_ALL"};
  auto done = base::run(o, base::Context::background(), 1 << 16);
  // This asserts only that base::run gave a result. What the individual scripts did is judged from
  // the files they left, because the driver sends their output to /dev/null and goes on after one
  // that fails.
  ASSERT_TRUE(done) << done.error().message();
  for (const char* locale : kLocales) {
    for (std::size_t v = 0; v < values.size(); ++v) {
      if (!runs_in(values[v], locale)) continue;
      for (std::size_t p : accepted) {
        const std::string dir =
            root + "/" + locale + "/" + std::to_string(v) + "/" + std::to_string(p);
        // The loops repeat the conditions under which the files were written, so each script on
        // disk is checked once. A script that did not run at all leaves no ./out with the value's
        // bytes and fails here as well. The locale, the place and the script's text are added to
        // the message, since the directory is gone by the time anyone reads it.
        EXPECT_EQ(testing::slurp(dir + "/out"),
                  std::string(places[p].prefix) + values[v] + places[p].suffix)
            << locale << ", " << places[p].name << ":\n"
            << testing::slurp(dir + "/asset.sh");
      }
    }
  }
  // Nothing any value held ran, wherever it might have run.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The walk covers the whole tree and not only the directories of the scripts, as a script may
    // have changed directory before a value ran. An expectation lets it go on, so each path found
    // is reported, and the path tells locale, value and place.
    EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
  }
  // Comes last, since both the comparison of ./out and the walk need the tree.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Runs every value in C.UTF-8 and is the one of the two tests that checks the refusals.
TEST(ScriptParams, EveryPlaceHoldsEveryValue) { every_place_holds_every_value(false); }

// Adds the four double-byte locales for the values they may read otherwise, over the accepted
// places only. It is a separate test so that a failure here points to the locale and not to the
// reader's rules.
TEST(ScriptParams, EveryPlaceHoldsEveryValueInEveryMultibyteLocale) {
  every_place_holds_every_value(true);
}

// The shell scripts of this machine, from /usr/bin and /usr/sbin: each one
// that bash accepts, with a line printing the work directory added at its
// end, renders that line as the value's reference, or is refused for a
// rule about values; never for a form of the shell the reader does not
// know. Which scripts there are differs from machine to machine.
TEST(ScriptParams, TheMachinesShellScriptsTakeAValueAtTheirEnd) {
  namespace fs = std::filesystem;
  std::vector<std::string> candidates;
  // Holds resolved paths, so a script reached by several links, or through both directories where
  // one is a link to the other, is taken once.
  std::set<fs::path> seen;
  for (const char* dir : {"/usr/bin", "/usr/sbin"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const fs::path real = fs::weakly_canonical(entry.path(), ec);
      // The order of the conditions matters: a path is entered in `seen` only after it was
      // resolved and found to be a regular file. Trouble with one entry passes over that entry and
      // lets the search go on.
      if (ec || !fs::is_regular_file(real, ec) || !seen.insert(real).second) continue;
      std::string head(256, '\0');
      std::ifstream in(real);
      // Shrinks the buffer to the bytes actually read. A file shorter than 256 bytes would
      // otherwise keep zero bytes at its end, and one that cannot be opened gives a count of 0, an
      // empty head and so no "#!".
      head.resize(in.read(head.data(), head.size()).gcount());
      if (!head.starts_with("#!")) continue;
      std::vector<std::string> words;
      // Cuts the first line into words, without its "#!". For "#!/bin/sh -e" the line feed is at
      // 12, so 12 - 2 = 10 characters are taken from position 2, which is "/bin/sh -e". If the
      // first 256 bytes hold no line feed, the count is huge and substr stops at the end of the
      // head.
      for (std::string_view line = std::string_view(head).substr(2, head.find('\n') - 2);;) {
        line = base::trim_space(line);
        if (line.empty()) break;
        const std::size_t blank = line.find_first_of(" \t");
        words.emplace_back(line.substr(0, blank));
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank);
      }
      // Turns "#!/usr/bin/env bash" into the word bash. If an option follows env, that option
      // becomes the first word, matches no shell below, and the file is left out.
      if (!words.empty() && fs::path(words[0]).filename() == "env") words.erase(words.begin());
      if (words.empty()) continue;
      const std::string shell = fs::path(words[0]).filename();
      // Other shells are left out, zsh and ksh among them, as their scripts may use forms that are
      // not bash's.
      if (shell == "sh" || shell == "bash" || shell == "dash") candidates.push_back(real.string());
    }
  }
  // One bash asks bash of each.
  base::SpawnOptions o;
  // The -n option makes bash parse a file without running it, so none of the machine's scripts is
  // executed by this test. The names of those it accepts are printed one to a line. The closing
  // "bash" is the $0 of the command string; without it the first candidate would be taken for that
  // and not be checked.
  o.argv = {"/bin/bash", "-c",
            "for f; do bash -n \"$f\" 2>/dev/null && printf '%s\\n' \"$f\"; done", "bash"};
  o.argv.insert(o.argv.end(), candidates.begin(), candidates.end());
  auto checked = base::run(o, base::Context::background(), 1 << 20);
  ASSERT_TRUE(checked) << checked.error().message();
  // The doubled backslash leaves \n in the script for printf to read, and the last \n is the real
  // end of the line. The placeholder is a bare word given to printf, a place that is accepted on
  // its own, so a refusal must come from what the script before it does.
  const std::string line = "printf '%s\\n' {{TAVRIN_WORK_DIR}}\n";
  const std::string rendered_line = "printf '%s\\n' \"${TAVRIN_PARAM_WORK_DIR}\"\n";
  // Where a value at the end of a script cannot stand for a reason the
  // script gives.
  const std::string cannot = "script parameter \"TAVRIN_WORK_DIR\" cannot be quoted ";
  // Sorts refusals by their wording. Those listed are about where a value would go, such as a
  // script that redirected its output into a shell. Any other, above all one that begins "after"
  // and names a construct the reader could not follow, makes the test fail. A new rule about
  // values with a new wording has to be added here.
  const auto about_values = [&](const std::string& e) {
    if (!e.starts_with(cannot)) return false;
    const std::string_view why = std::string_view(e).substr(cannot.size());
    for (std::string_view rule :
         {"inside text that ", "inside text piped into ", "inside a here-document that ",
          "inside a here-string that ", "inside an assignment that ",
          "after output of the script that "}) {
      if (why.starts_with(rule)) return true;
    }
    // Compared as a whole because this message ends with the place; the ones above go on with the
    // name of a command and can be matched only by their start.
    return why == "inside a quoted here-document";
  };
  std::size_t scripts = 0, rendered = 0;
  std::map<std::string, std::size_t> refusals;
  for (std::string_view file : base::split_lines(checked->out)) {
    const std::string text = testing::slurp(std::string(file));
    // Scripts with doubled braces of their own are left out, as Render would take them for
    // malformed placeholders and refuse them for a reason that has nothing to do with the shell. A
    // zero byte or more than 1 MiB of text also rules a file out.
    if (text.find("{{") != std::string::npos || text.find("}}") != std::string::npos ||
        text.find('\0') != std::string::npos || text.size() > (1u << 20))
      continue;
    ++scripts;
    // A file that does not end in a line feed gets one first. Otherwise the added line would be
    // joined to the last line of the script and the placeholder would stand in the middle of some
    // other command.
    const std::string script = text + (text.ends_with('\n') ? "" : "\n") + line;
    auto got = Render(script, "shell", "startSession", {{"TAVRIN_WORK_DIR", path("/w")}});
    if (got) {
      ++rendered;
      // To get here, the reader has followed the whole script and come out of it among bare words.
      // Had it lost count of a quote on the way, the reference would be written in another form or
      // the render refused.
      EXPECT_TRUE(got->text.ends_with(rendered_line)) << file;
      continue;
    }
    // Counted before the check, so that the summary lists the unexpected refusals as well as the
    // expected ones.
    ++refusals[got.error().message()];
    EXPECT_TRUE(about_values(got.error().message())) << file << ": " << got.error().message();
  }
  std::string summary = std::to_string(rendered) + " of " + std::to_string(scripts) + " rendered";
  for (const auto& [why, n] : refusals) summary += "; " + std::to_string(n) + " refused: " + why;
  // Kept as a property of the test and also printed, since the numbers differ from machine to
  // machine and a fall in the share that renders would not fail the test by itself.
  RecordProperty("scripts", summary);
  std::cout << summary << "\n";
  // Every Debian system holds some (gzip's and debianutils' among them).
  EXPECT_GE(scripts, 10u) << checked->out;
}

}  // namespace
}  // namespace tavrin::scriptparams
