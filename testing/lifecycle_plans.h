#pragma once
// Published lifecycle data for process tests: a one-step workflow whose one
// method runs a shell script, as a runtime plan on standard input or as a
// runtime configuration cache file for `profile --cache-file`. Header-only;
// needs tavrin_base.

#include <fstream>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace tavrin::testing {

// The published script "s1": shell, for "macos", with its true sha256.
inline base::json::Value lifecycle_script(const std::string& content) {
  return {{"scriptId", "s1"},
          {"platforms", {"macos"}},
          {"interpreter", "shell"},
          {"content", content},
          {"sha256", base::sha256_hex(content)},
          {"signature", ""}};
}

// A workflow for `operation` (canonical name) with one step, action
// "demo.<operation>" and one method running "s1".
inline base::json::Value one_step_workflow(const std::string& operation) {
  return {{"workflowId", "wf"},
          {"operation", operation},
          {"platform", "macos"},
          {"enabled", true},
          {"actions",
           {{{"actionId", "a1"},
             {"actionKey", "demo." + operation},
             {"enabled", true},
             {"methods",
              {{{"methodId", "m1"}, {"methodIndex", 0}, {"scriptId", "s1"}, {"enabled", true}}}}}}},
          {"steps", {{{"stepId", "st1"}, {"actionId", "a1"}, {"enabled", true}}}}};
}

// The plan document, with extra keys as the desktop's profile carries them.
inline std::string one_step_plan(const std::string& operation, const std::string& content) {
  return base::json::marshal(base::json::Value{{"runnerKind", "workflow"},
                                               {"config", base::json::Value::object()},
                                               {"scripts", {lifecycle_script(content)}},
                                               {"workflow", one_step_workflow(operation)},
                                               {"agentId", "demo"},
                                               {"iconKey", "x"}});
}

// The runtime configuration of Agent "demo" on "macos-x86_64" with that one
// workflow. With `proxy`, the workflow asks for the install proxy and its
// method uses it.
inline base::json::Value one_step_runtime_config(const std::string& operation,
                                                 const std::string& content, bool proxy = false) {
  base::json::Value workflow = one_step_workflow(operation);
  if (proxy) {
    workflow["requiresProxy"] = true;
    workflow["actions"][0]["methods"][0]["useProxy"] = true;
  }
  return {{"agentId", "demo"},
          {"platform", "macos-x86_64"},
          {"effectiveConfig", base::json::Value::object()},
          {"workflows", {workflow}},
          {"scripts", {lifecycle_script(content)}},
          {"supported", true}};
}

// A runtime cache file for Agent "demo" on "macos-x86_64".
inline void write_one_step_cache(const std::string& path, const std::string& operation,
                                 const std::string& content) {
  std::ofstream(path) << base::json::marshal(base::json::Value{
      {"schemaVersion", 1}, {"config", one_step_runtime_config(operation, content)}});
}

}  // namespace tavrin::testing
