// Rendering of project parameters: the table of refusals, the quoting, and a
// real bash that must see a hostile value as one argument.

#include "internal/scriptparams/params.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"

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

}  // namespace
}  // namespace tavrin::scriptparams
