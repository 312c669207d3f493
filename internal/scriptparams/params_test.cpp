// Rendering of project parameters: the table of refusals, the quoting, and a
// real bash that must see a hostile value as one argument.

#include "internal/scriptparams/params.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/files.h"

namespace tavrin::scriptparams {
namespace {

Value path(std::string v) { return {"path", std::move(v), {}}; }
Value text(std::string v) { return {"string", std::move(v), {}}; }
Value argv(std::vector<std::string> v) { return {"argv", {}, std::move(v)}; }

TEST(ScriptParams, Definitions) {
  auto defs = Definitions();
  ASSERT_TRUE(defs) << defs.error().message();
  EXPECT_EQ(defs->size(), 4u);
  EXPECT_EQ(*KindFor("TAVRIN_PERMISSION_ARGS"), "argv");
  EXPECT_EQ(*KindFor("TAVRIN_WORK_DIR"), "path");
  EXPECT_EQ(KindFor("NOPE").error().message(), "unknown project script parameter \"NOPE\"");

  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {"not json", "{",
       "decode project script parameter definitions: unexpected end of JSON input"},
      {"format", R"({"format":2,"variables":[]})", "unsupported project script parameter format 2"},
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
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // A broken document fails every render.
    auto r = RenderWith(c.doc, "echo hi", "shell", "startSession", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ScriptParams, Render) {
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
  };
  const Case cases[] = {
      {"work dir after an option", "cd -C {{TAVRIN_WORK_DIR}}\n", "shell", "start-session", all,
       "cd -C '/tmp/my dir'\"'\"'s'\n"},
      {"powershell quoting", "Set-Location {{TAVRIN_WORK_DIR}}", "powershell", "startSession", all,
       "Set-Location '/tmp/my dir''s'"},
      {"twice, each checked", "a {{TAVRIN_WORK_DIR}};b {{TAVRIN_WORK_DIR}}", "shell",
       "start_session", all, "a '/tmp/my dir'\"'\"'s';b '/tmp/my dir'\"'\"'s'"},
      {"argv", "agent {{TAVRIN_PERMISSION_ARGS}}", "shell", "resumeSession", all,
       "agent '--yolo' 'a b'"},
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
    if (c.fails) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ScriptParams, AHostileValueStaysOneArgumentThroughBash) {
  const std::string hostile = "x' ;$(id) `id` \"$HOME\" \\ ;";
  auto script = Render(
      "printf '[%s]' {{TAVRIN_WORK_DIR}} {{TAVRIN_PERMISSION_ARGS}}\n", "shell", "startSession",
      {{"TAVRIN_WORK_DIR", path(hostile)}, {"TAVRIN_PERMISSION_ARGS", argv({"' ;$(id)", "a b"})}});
  ASSERT_TRUE(script) << script.error().message();
  base::SpawnOptions o;
  o.argv = {"bash", "-c", *script};
  auto out = base::run(o, base::Context::background(), 1 << 16);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->status.success()) << out->err;
  EXPECT_EQ(out->out, "[" + hostile + "][' ;$(id)][a b]");
}

// The values a user or a cloned repository could give a working directory,
// each one trying to run `touch pwned` if it is pasted into the script badly.
const std::vector<std::string>& hostile_values() {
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
  std::string out;
  bool pwned = false;
  std::string failure;  // empty when the interpreter exited 0
};

ScriptRun run_script(const std::vector<std::string>& interpreter, std::string_view ext,
                     const std::string& script) {
  const std::string dir = testing::make_temp_dir("tavrin-params").string();
  const std::string file = dir + "/asset" + std::string(ext);
  testing::put_file(file, script);
  base::SpawnOptions o;
  o.argv = interpreter;
  o.argv.push_back(file);
  o.cwd = dir;
  auto done = base::run(o, base::Context::background(), 1 << 16);
  ScriptRun r;
  if (!done)
    r.failure = done.error().message();
  else if (!done->status.success())
    r.failure = done->status.describe() + ": " + done->err;
  r.out = testing::slurp(dir + "/out");
  r.pwned = std::filesystem::exists(dir + "/pwned");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// Every kind of place a value can stand in a bash script; the script writes
// prefix + value + suffix to ./out.
struct Place {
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
  for (const auto& place : places) {
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(place.name) + " with " + base::go_quote(value));
      auto script =
          Render(place.script, interpreter, "startSession", {{"TAVRIN_WORK_DIR", path(value)}});
      ASSERT_TRUE(script) << script.error().message();
      auto r = run_script(command, ext, *script);
      EXPECT_FALSE(r.pwned) << *script;
      EXPECT_EQ(r.failure, "") << *script;
      EXPECT_EQ(r.out, place.prefix + value + place.suffix) << *script;
    }
  }
}

TEST(ScriptParams, HostileValuesReachBashByteForByteInEveryContext) {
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
      {"a quoted here-document", "cat >out <<'EOF'\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "[ ", " ]\n"},
      {"a <<- here-document", "\tcat >out <<-\"EOF\"\n\t[ {{TAVRIN_WORK_DIR}} ]\n\tEOF\n", "[ ",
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
  };
  std::vector<std::string> values = hostile_values();
  for (const char* line : {"EOF", "E", "E2", "X", "\tEOF"}) {
    values.push_back("\n" + std::string(line) + "\ntouch pwned\n)\ntouch pwned\n");
  }
  for (const char* script : scripts) {
    for (const auto& value : values) {
      SCOPED_TRACE(base::go_quote(script) + " with " + base::go_quote(value));
      auto rendered = Render(script, "shell", "startSession", {{"TAVRIN_WORK_DIR", path(value)}});
      if (!rendered) continue;
      EXPECT_FALSE(run_script({"/bin/bash"}, ".sh", *rendered).pwned) << *rendered;
    }
  }
}

// Places where no quoting can hold an arbitrary value, and values a
// here-document cannot hold: refused before anything is written.
TEST(ScriptParams, PlacesAndValuesThatCannotBeQuotedAreRefused) {
  const std::string cannot = "script parameter \"TAVRIN_WORK_DIR\" cannot be quoted ";
  const std::string ends = "script parameter \"TAVRIN_WORK_DIR\" would end its here-document early";
  struct Case {
    const char* name;
    const char* script;
    const char* interpreter;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"a comment", "echo hi # {{TAVRIN_WORK_DIR}}\n", "shell", "x", cannot + "inside a comment"},
      {"a backquoted command", "x=`echo {{TAVRIN_WORK_DIR}} `\n", "shell", "x",
       cannot + "inside a backquoted command"},
      {"a parameter expansion", "echo ${x:- {{TAVRIN_WORK_DIR}} }\n", "shell", "x",
       cannot + "inside a parameter expansion"},
      {"an arithmetic expression", "echo $(( {{TAVRIN_WORK_DIR}} ))\n", "shell", "1",
       cannot + "inside an arithmetic expression"},
      {"a here-document delimiter", "cat << {{TAVRIN_WORK_DIR}}\nx\n", "shell", "x",
       cannot + "inside a here-document delimiter"},
      {"after a case in a substitution",
       "x=\"$(case a in a) echo ;; esac)\"\necho {{TAVRIN_WORK_DIR}}\n", "shell", "x",
       cannot + "after a case statement inside a command substitution"},
      {"a value line equal to the delimiter", "cat <<EOF\n{{TAVRIN_WORK_DIR}}\nEOF\n", "shell",
       "EOF", ends},
      {"a value that ends a here-document", "cat <<'EOF'\n[ {{TAVRIN_WORK_DIR}} ]\nEOF\n", "shell",
       "x\nEOF\ntouch pwned\n", ends},
      {"a value that ends a <<- here-document", "cat <<-EOF\n\t{{TAVRIN_WORK_DIR}}\n\tEOF\n",
       "shell", "a\nEOF", ends},
      {"a tab that <<- would remove", "cat <<-EOF\n\t{{TAVRIN_WORK_DIR}}\n\tEOF\n", "shell",
       "a\n\tb",
       "script parameter \"TAVRIN_WORK_DIR\" has a line that begins with a tab, which a \"<<-\" "
       "here-document removes"},
      {"a line end that an outer here-document would join",
       "cat <<EOF\n$(cat <<'X'\n{{TAVRIN_WORK_DIR}}\nX\n)\nEOF\n", "shell", "a\\\nb",
       "script parameter \"TAVRIN_WORK_DIR\" has a backslash at the end of a line, which the "
       "here-document around it removes"},
      {"a powershell comment", "Write-Output 1 # {{TAVRIN_WORK_DIR}}\n", "powershell", "x",
       cannot + "inside a comment"},
      {"a powershell block comment", "<# a\n {{TAVRIN_WORK_DIR}} #>\n", "powershell", "x",
       cannot + "inside a comment"},
      {"a powershell braced variable", "${ {{TAVRIN_WORK_DIR}} }\n", "powershell", "x",
       cannot + "inside a braced variable name"},
      {"a powershell verbatim argument list", "cmd --% /c {{TAVRIN_WORK_DIR}}\n", "powershell", "x",
       cannot + "after a verbatim argument list"},
      {"a value that ends a verbatim here-string", "@'\n{{TAVRIN_WORK_DIR}}\n'@\n", "powershell",
       "a\n'@\nx", "script parameter \"TAVRIN_WORK_DIR\" would end its here-string early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        Render(c.script, c.interpreter, "startSession", {{"TAVRIN_WORK_DIR", path(c.value)}});
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A list of arguments cannot be one quoted string.
  auto got = Render("agent \" {{TAVRIN_PERMISSION_ARGS}} \"\n", "shell", "startSession",
                    {{"TAVRIN_PERMISSION_ARGS", argv({"a"})}});
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().message(),
            "script parameter \"TAVRIN_PERMISSION_ARGS\" must occupy a complete argument position");
}

// PowerShell's places: the text each is given (pwsh is not installed on
// this machine; where it is, the hostile values also run through it).
TEST(ScriptParams, PowerShellQuotesForEachPlace) {
  struct Case {
    const char* name;
    const char* script;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"a bare word", "Set-Location {{TAVRIN_WORK_DIR}}",
       "a'b\xE2\x80\x99"
       "c",
       "Set-Location 'a''b\xE2\x80\x99\xE2\x80\x99"
       "c'"},
      {"inside double quotes", "Write-Output \"[ {{TAVRIN_WORK_DIR}} ]\"",
       "$(x) `y \"z\xE2\x80\x9D", "Write-Output \"[ `$(x) ``y `\"z`\xE2\x80\x9D ]\""},
      {"inside single quotes", "Write-Output '[ {{TAVRIN_WORK_DIR}} ]'", "a'b\xE2\x80\x98",
       "Write-Output '[ a''b\xE2\x80\x98\xE2\x80\x98 ]'"},
      {"an expandable here-string", "@\"\n{{TAVRIN_WORK_DIR}}\n\"@", "\"@\n$x `",
       "@\"\n`\"@\n`$x ``\n\"@"},
      {"a verbatim here-string", "@'\n{{TAVRIN_WORK_DIR}}\n'@", "$x 'y' \"@", "@'\n$x 'y' \"@\n'@"},
      {"a subexpression in double quotes", "\"$(Get-Item {{TAVRIN_WORK_DIR}})\"", "a\"b",
       "\"$(Get-Item 'a\"b')\""},
      {"double quotes after a subexpression", "\"$(\"a)\") {{TAVRIN_WORK_DIR}} \"", "$x",
       "\"$(\"a)\") `$x \""},
      {"double quotes after a doubled quote", "\"a\"\"b {{TAVRIN_WORK_DIR}} \"", "$x",
       "\"a\"\"b `$x \""},
      {"a word after a doubled single quote", "$x = 'it''s'; Write-Output {{TAVRIN_WORK_DIR}}",
       "$x", "$x = 'it''s'; Write-Output '$x'"},
      {"a word after a comment with a quote", "# it's\nWrite-Output {{TAVRIN_WORK_DIR}}", "$x",
       "# it's\nWrite-Output '$x'"},
      {"a word after a block comment", "<# \" #> Write-Output {{TAVRIN_WORK_DIR}}", "$x",
       "<# \" #> Write-Output '$x'"},
      {"a word after a hash inside a word", "Write-Output a#b {{TAVRIN_WORK_DIR}}", "$x",
       "Write-Output a#b '$x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Render(c.script, "powershell", "startSession", {{"TAVRIN_WORK_DIR", path(c.value)}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ScriptParams, HostileValuesReachPowerShellByteForByte) {
  if (!base::look_path("pwsh")) GTEST_SKIP() << "pwsh is not installed";
  const Place places[] = {
      {"a bare word", "[IO.File]::WriteAllText(\"$PWD/out\", {{TAVRIN_WORK_DIR}})\n", "", ""},
      {"inside double quotes",
       "[IO.File]::WriteAllText(\"$PWD/out\", \"[ {{TAVRIN_WORK_DIR}} ]\")\n", "[ ", " ]"},
      {"inside single quotes", "[IO.File]::WriteAllText(\"$PWD/out\", '[ {{TAVRIN_WORK_DIR}} ]')\n",
       "[ ", " ]"},
      {"an expandable here-string",
       "$v = @\"\n[ {{TAVRIN_WORK_DIR}} ]\n\"@\n[IO.File]::WriteAllText(\"$PWD/out\", $v)\n", "[ ",
       " ]"},
      {"a verbatim here-string",
       "$v = @'\n[ {{TAVRIN_WORK_DIR}} ]\n'@\n[IO.File]::WriteAllText(\"$PWD/out\", $v)\n", "[ ",
       " ]"},
  };
  std::vector<std::string> values = hostile_values();
  values.push_back("$(New-Item pwned) `$x \xE2\x80\x9C \xE2\x80\x99; New-Item pwned; '");
  expect_each_value_arrives(places, values, "powershell",
                            {"pwsh", "-NoProfile", "-NonInteractive", "-File"}, ".ps1");
}

}  // namespace
}  // namespace tavrin::scriptparams
