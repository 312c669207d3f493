#include "internal/platformclient/records.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "internal/base/time.h"

namespace tavrin::platformclient {

namespace json = base::json;

namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Reads the members of one record; the first failure is kept and later
// reads do nothing (Go reports the first mismatch too).
class Reader {
 public:
  Reader(const Value& v, std::string_view type) : v_(v), type_(type) {
    if (!v.is_null() && !v.is_object()) {
      err_ = json::unmarshal_error(json::kind_name(v), "platformclient." + std::string(type));
    }
  }

  void text(std::string_view key, std::string& out) {
    const Value* m = member(key);
    if (!m) return;
    if (!m->is_string()) return mismatch(key, json::kind_name(*m), "string");
    out = m->get<std::string>();
  }

  void time(std::string_view key, std::string& out) {
    const Value* m = member(key);
    if (!m) return;
    if (!m->is_string()) return mismatch(key, json::kind_name(*m), "time.Time");
    std::string s = m->get<std::string>();
    if (s != kZeroTime && !base::parse_rfc3339(s)) {
      err_ = base::Error("parsing time " + json::quote(s) + " as \"2006-01-02T15:04:05Z07:00\"");
      return;
    }
    out = std::move(s);
  }

  void flag(std::string_view key, bool& out) {
    const Value* m = member(key);
    if (!m) return;
    if (!m->is_boolean()) return mismatch(key, json::kind_name(*m), "bool");
    out = m->get<bool>();
  }

  template <class I>
  void integer(std::string_view key, I& out, std::string_view go_type) {
    const Value* written = member(key);
    if (!written) return;
    // A number kept as written is read as the float64 it denotes.
    Value number;
    const Value* m = written;
    if (json::is_number_text(*written)) {
      number = json::number_value(*written);
      m = &number;
    }
    if (!m->is_number()) return mismatch(key, json::kind_name(*m), go_type);
    constexpr auto lo = std::numeric_limits<I>::min();
    constexpr auto hi = std::numeric_limits<I>::max();
    bool ok = false;
    if (m->is_number_unsigned()) {
      auto u = m->get<std::uint64_t>();
      ok = u <= static_cast<std::uint64_t>(hi);
      if (ok) out = static_cast<I>(u);
    } else if (m->is_number_integer()) {
      auto i = m->get<std::int64_t>();
      ok = i >= lo && i <= hi;
      if (ok) out = static_cast<I>(i);
    } else {
      double d = m->get<double>();
      ok = std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(lo) &&
           d < static_cast<double>(hi) + 1.0;
      if (ok) out = static_cast<I>(d);
    }
    if (!ok) mismatch(key, "number " + json::marshal(*written), go_type);
  }

  void raw(std::string_view key, Raw& out) {
    if (err_) return;
    // A present null is kept: it is written back as null.
    if (const Value* m = json::find_member(v_, key)) out = *m;
  }

  void texts(std::string_view key, std::vector<std::string>& out) {
    const Value* m = member(key);
    if (!m) return;
    if (!m->is_array()) return mismatch(key, json::kind_name(*m), "[]string");
    out.clear();
    for (const auto& item : *m) {
      if (item.is_null()) {
        out.emplace_back();
      } else if (!item.is_string()) {
        return mismatch(key, json::kind_name(item), "string");
      } else {
        out.push_back(item.get<std::string>());
      }
    }
  }

  // `type` is the element's record name.
  template <class T>
  void list(std::string_view key, std::vector<T>& out, base::Result<T> (*decode)(const Value&),
            std::string_view type) {
    const Value* m = member(key);
    if (!m) return;
    if (!m->is_array())
      return mismatch(key, json::kind_name(*m), "[]platformclient." + std::string(type));
    out.clear();
    for (const auto& item : *m) {
      auto r = decode(item);
      if (!r) {
        err_ = r.error();
        return;
      }
      out.push_back(std::move(*r));
    }
  }

  template <class T>
  void record(std::string_view key, std::optional<T>& out,
              base::Result<T> (*decode)(const Value&)) {
    const Value* m = member(key);
    if (!m) return;
    auto r = decode(*m);
    if (!r) {
      err_ = r.error();
      return;
    }
    out = std::move(*r);
  }

  template <class T>
  base::Result<T> finish(T value) {
    if (err_) return base::error(*err_);
    return value;
  }

 private:
  // The member to read, or nullptr when it is absent or null or an error
  // was already seen.
  const Value* member(std::string_view key) {
    if (err_ || !v_.is_object()) return nullptr;
    const Value* m = json::find_member(v_, key);
    return m && !m->is_null() ? m : nullptr;
  }

  void mismatch(std::string_view key, std::string_view what, std::string_view go_type) {
    err_ = json::unmarshal_error(what, type_ + "." + std::string(key), go_type);
  }

  const Value& v_;
  std::string type_;
  std::optional<base::Error> err_;
};

// Writes the members of one record in the order of the calls. The *_omit
// forms leave a member out when it is empty.
class Writer {
 public:
  void text(const char* key, const std::string& s) { v_[key] = s; }
  void text_omit(const char* key, const std::string& s) {
    if (!s.empty()) v_[key] = s;
  }
  void time(const char* key, const std::string& s) { v_[key] = s.empty() ? kZeroTime : s; }
  void number(const char* key, std::int64_t n) { v_[key] = n; }
  void number_omit(const char* key, std::int64_t n) {
    if (n != 0) v_[key] = n;
  }
  void flag(const char* key, bool b) { v_[key] = b; }
  void raw(const char* key, const Raw& r) { v_[key] = r ? *r : Value(nullptr); }
  void raw_omit(const char* key, const Raw& r) {
    if (r) v_[key] = *r;
  }
  void texts(const char* key, const std::vector<std::string>& list) {
    Value a = Value::array();
    for (const auto& s : list) a.push_back(s);
    v_[key] = std::move(a);
  }
  void texts_omit(const char* key, const std::vector<std::string>& list) {
    if (!list.empty()) texts(key, list);
  }
  template <class T>
  void list(const char* key, const std::vector<T>& items) {
    v_[key] = encode_list(items);
  }
  template <class T>
  void list_omit(const char* key, const std::vector<T>& items) {
    if (!items.empty()) list(key, items);
  }
  void value(const char* key, Value v) { v_[key] = std::move(v); }

  Value take() { return std::move(v_); }

 private:
  Value v_ = Value::object();
};

}  // namespace

// ---- AgentCatalogEntry ----

Value encode(const AgentCatalogEntry& e) {
  Writer w;
  w.text("agentId", e.agentId);
  w.text("displayName", e.displayName);
  w.text("description", e.description);
  w.text("publisher", e.publisher);
  w.text("iconKey", e.iconKey);
  w.number("sortOrder", e.sortOrder);
  w.raw("capabilities", e.capabilities);
  w.texts("supportedPlatforms", e.supportedPlatforms);
  w.flag("official", e.official);
  w.flag("openSource", e.openSource);
  w.text_omit("repositoryUrl", e.repositoryUrl);
  w.text_omit("installCommand", e.installCommand);
  w.text_omit("iconUrl", e.iconUrl);
  w.raw_omit("apiCheck", e.apiCheck);
  w.raw_omit("providerProfiles", e.providerProfiles);
  w.raw_omit("runtimeSettings", e.runtimeSettings);
  w.text_omit("supportUrl", e.supportUrl);
  w.flag("hasOffering", e.hasOffering);
  return w.take();
}

base::Result<AgentCatalogEntry> decode_AgentCatalogEntry(const Value& v) {
  Reader r(v, "AgentCatalogEntry");
  AgentCatalogEntry e;
  r.text("agentId", e.agentId);
  r.text("displayName", e.displayName);
  r.text("description", e.description);
  r.text("publisher", e.publisher);
  r.text("iconKey", e.iconKey);
  r.integer("sortOrder", e.sortOrder, "int32");
  r.raw("capabilities", e.capabilities);
  r.texts("supportedPlatforms", e.supportedPlatforms);
  r.flag("official", e.official);
  r.flag("openSource", e.openSource);
  r.text("repositoryUrl", e.repositoryUrl);
  r.text("installCommand", e.installCommand);
  r.text("iconUrl", e.iconUrl);
  r.raw("apiCheck", e.apiCheck);
  r.raw("providerProfiles", e.providerProfiles);
  r.raw("runtimeSettings", e.runtimeSettings);
  r.text("supportUrl", e.supportUrl);
  r.flag("hasOffering", e.hasOffering);
  return r.finish(std::move(e));
}

// ---- Offering ----

Value encode(const Offering& o) {
  Writer w;
  w.text("offeringId", o.offeringId);
  w.text("agentId", o.agentId);
  w.text("operation", o.operation);
  w.text("platform", o.platform);
  w.text("channel", o.channel);
  w.text("descriptorId", o.descriptorId);
  w.number("retryWindowSeconds", o.retryWindowSeconds);
  w.number("revision", o.revision);
  return w.take();
}

base::Result<Offering> decode_Offering(const Value& v) {
  Reader r(v, "Offering");
  Offering o;
  r.text("offeringId", o.offeringId);
  r.text("agentId", o.agentId);
  r.text("operation", o.operation);
  r.text("platform", o.platform);
  r.text("channel", o.channel);
  r.text("descriptorId", o.descriptorId);
  r.integer("retryWindowSeconds", o.retryWindowSeconds, "int32");
  r.integer("revision", o.revision, "int32");
  return r.finish(std::move(o));
}

// ---- Session ----

Value encode(const Session& s) {
  Writer w;
  w.text("sessionId", s.sessionId);
  w.time("expiresAt", s.expiresAt);
  w.text("workerWebSocketUrl", s.workerWebSocketUrl);
  w.text("workerFetchUrl", s.workerFetchUrl);
  w.raw_omit("workerEdgePolicy", s.workerEdgePolicy);
  w.texts("workerEdgeAddresses", s.workerEdgeAddresses);
  w.text("credential", s.credential);
  w.text("descriptorId", s.descriptorId);
  return w.take();
}

base::Result<Session> decode_Session(const Value& v) {
  Reader r(v, "Session");
  Session s;
  r.text("sessionId", s.sessionId);
  r.time("expiresAt", s.expiresAt);
  r.text("workerWebSocketUrl", s.workerWebSocketUrl);
  r.text("workerFetchUrl", s.workerFetchUrl);
  r.raw("workerEdgePolicy", s.workerEdgePolicy);
  r.texts("workerEdgeAddresses", s.workerEdgeAddresses);
  r.text("credential", s.credential);
  r.text("descriptorId", s.descriptorId);
  return r.finish(std::move(s));
}

// ---- RuntimeVersionRange ----

Value encode(const RuntimeVersionRange& x) {
  Writer w;
  w.text_omit("min", x.min);
  w.text_omit("max", x.max);
  return w.take();
}

base::Result<RuntimeVersionRange> decode_RuntimeVersionRange(const Value& v) {
  Reader r(v, "RuntimeVersionRange");
  RuntimeVersionRange x;
  r.text("min", x.min);
  r.text("max", x.max);
  return r.finish(std::move(x));
}

// ---- RuntimeConfigMatch ----

Value encode(const RuntimeConfigMatch& m) {
  Writer w;
  w.text("configId", m.configId);
  w.text("ruleId", m.ruleId);
  w.text_omit("name", m.name);
  w.texts_omit("platforms", m.platforms);
  w.texts_omit("apiPlatformIds", m.apiPlatformIds);
  w.texts_omit("groupIds", m.groupIds);
  w.texts_omit("modelIds", m.modelIds);
  w.text_omit("modelRegex", m.modelRegex);
  w.text_omit("agentVersionMin", m.agentVersionMin);
  w.text_omit("agentVersionMax", m.agentVersionMax);
  w.text_omit("osVersionMin", m.osVersionMin);
  w.text_omit("osVersionMax", m.osVersionMax);
  w.number("priority", m.priority);
  w.number("revision", m.revision);
  w.time("updatedAt", m.updatedAt);
  return w.take();
}

base::Result<RuntimeConfigMatch> decode_RuntimeConfigMatch(const Value& v) {
  Reader r(v, "RuntimeConfigMatch");
  RuntimeConfigMatch m;
  r.text("configId", m.configId);
  r.text("ruleId", m.ruleId);
  r.text("name", m.name);
  r.texts("platforms", m.platforms);
  r.texts("apiPlatformIds", m.apiPlatformIds);
  r.texts("groupIds", m.groupIds);
  r.texts("modelIds", m.modelIds);
  r.text("modelRegex", m.modelRegex);
  r.text("agentVersionMin", m.agentVersionMin);
  r.text("agentVersionMax", m.agentVersionMax);
  r.text("osVersionMin", m.osVersionMin);
  r.text("osVersionMax", m.osVersionMax);
  r.integer("priority", m.priority, "int");
  r.integer("revision", m.revision, "int64");
  r.time("updatedAt", m.updatedAt);
  return r.finish(std::move(m));
}

// ---- RuntimeActionMethod ----

Value encode(const RuntimeActionMethod& m) {
  Writer w;
  w.text("methodId", m.methodId);
  w.number("methodIndex", m.methodIndex);
  w.text("scriptId", m.scriptId);
  w.number_omit("retryCount", m.retryCount);
  w.number_omit("timeoutSeconds", m.timeoutSeconds);
  w.flag("enabled", m.enabled);
  w.flag("useProxy", m.useProxy);
  return w.take();
}

base::Result<RuntimeActionMethod> decode_RuntimeActionMethod(const Value& v) {
  Reader r(v, "RuntimeActionMethod");
  RuntimeActionMethod m;
  r.text("methodId", m.methodId);
  r.integer("methodIndex", m.methodIndex, "int");
  r.text("scriptId", m.scriptId);
  r.integer("retryCount", m.retryCount, "int");
  r.integer("timeoutSeconds", m.timeoutSeconds, "int");
  r.flag("enabled", m.enabled);
  r.flag("useProxy", m.useProxy);
  return r.finish(std::move(m));
}

// ---- RuntimeAction ----

Value encode(const RuntimeAction& a) {
  Writer w;
  w.text("actionId", a.actionId);
  w.text("actionKey", a.actionKey);
  w.text_omit("agentId", a.agentId);
  w.text("platform", a.platform);
  w.text_omit("name", a.name);
  w.text_omit("description", a.description);
  w.flag("enabled", a.enabled);
  w.text_omit("state", a.state);
  w.number_omit("revision", a.revision);
  w.flag("aiEnabled", a.aiEnabled);
  w.text_omit("aiPromptTemplate", a.aiPromptTemplate);
  w.number_omit("aiMaxTurns", a.aiMaxTurns);
  w.list("methods", a.methods);
  return w.take();
}

base::Result<RuntimeAction> decode_RuntimeAction(const Value& v) {
  Reader r(v, "RuntimeAction");
  RuntimeAction a;
  r.text("actionId", a.actionId);
  r.text("actionKey", a.actionKey);
  r.text("agentId", a.agentId);
  r.text("platform", a.platform);
  r.text("name", a.name);
  r.text("description", a.description);
  r.flag("enabled", a.enabled);
  r.text("state", a.state);
  r.integer("revision", a.revision, "int64");
  r.flag("aiEnabled", a.aiEnabled);
  r.text("aiPromptTemplate", a.aiPromptTemplate);
  r.integer("aiMaxTurns", a.aiMaxTurns, "int");
  r.list("methods", a.methods, &decode_RuntimeActionMethod, "RuntimeActionMethod");
  return r.finish(std::move(a));
}

// ---- RuntimeWorkflowStep ----

Value encode(const RuntimeWorkflowStep& s) {
  Writer w;
  w.text("stepId", s.stepId);
  w.number("stepIndex", s.stepIndex);
  w.text("actionId", s.actionId);
  w.flag("continueOnFailure", s.continueOnFailure);
  w.flag("aiEnabled", s.aiEnabled);
  w.number_omit("timeoutSeconds", s.timeoutSeconds);
  w.flag("enabled", s.enabled);
  return w.take();
}

base::Result<RuntimeWorkflowStep> decode_RuntimeWorkflowStep(const Value& v) {
  Reader r(v, "RuntimeWorkflowStep");
  RuntimeWorkflowStep s;
  r.text("stepId", s.stepId);
  r.integer("stepIndex", s.stepIndex, "int");
  r.text("actionId", s.actionId);
  r.flag("continueOnFailure", s.continueOnFailure);
  r.flag("aiEnabled", s.aiEnabled);
  r.integer("timeoutSeconds", s.timeoutSeconds, "int");
  r.flag("enabled", s.enabled);
  return r.finish(std::move(s));
}

// ---- RuntimeWorkflowRule ----

Value encode(const RuntimeWorkflowRule& x) {
  Writer w;
  w.text("ruleId", x.ruleId);
  w.number("ruleIndex", x.ruleIndex);
  w.text_omit("name", x.name);
  w.texts_omit("subPlatforms", x.subPlatforms);
  w.list_omit("osVersionRanges", x.osVersionRanges);
  w.list_omit("agentVersionRanges", x.agentVersionRanges);
  w.number("priority", x.priority);
  w.flag("isDefault", x.isDefault);
  w.flag("enabled", x.enabled);
  return w.take();
}

base::Result<RuntimeWorkflowRule> decode_RuntimeWorkflowRule(const Value& v) {
  Reader r(v, "RuntimeWorkflowRule");
  RuntimeWorkflowRule x;
  r.text("ruleId", x.ruleId);
  r.integer("ruleIndex", x.ruleIndex, "int");
  r.text("name", x.name);
  r.texts("subPlatforms", x.subPlatforms);
  r.list("osVersionRanges", x.osVersionRanges, &decode_RuntimeVersionRange, "RuntimeVersionRange");
  r.list("agentVersionRanges", x.agentVersionRanges, &decode_RuntimeVersionRange,
         "RuntimeVersionRange");
  r.integer("priority", x.priority, "int");
  r.flag("isDefault", x.isDefault);
  r.flag("enabled", x.enabled);
  return r.finish(std::move(x));
}

// ---- RuntimeWorkflow ----

Value encode(const RuntimeWorkflow& x) {
  Writer w;
  w.text("workflowId", x.workflowId);
  w.text("workflowKey", x.workflowKey);
  w.text("operation", x.operation);
  w.text_omit("name", x.name);
  w.text("platform", x.platform);
  w.texts_omit("subPlatforms", x.subPlatforms);
  w.text_omit("osVersionMin", x.osVersionMin);
  w.text_omit("osVersionMax", x.osVersionMax);
  w.list_omit("osVersionRanges", x.osVersionRanges);
  w.text_omit("agentVersionMin", x.agentVersionMin);
  w.text_omit("agentVersionMax", x.agentVersionMax);
  w.list_omit("agentVersionRanges", x.agentVersionRanges);
  w.number("priority", x.priority);
  w.flag("isDefault", x.isDefault);
  w.flag("enabled", x.enabled);
  w.text_omit("state", x.state);
  w.number("revision", x.revision);
  w.list("actions", x.actions);
  w.list("steps", x.steps);
  w.list_omit("rules", x.rules);
  w.flag("requiresProxy", x.requiresProxy);
  return w.take();
}

base::Result<RuntimeWorkflow> decode_RuntimeWorkflow(const Value& v) {
  Reader r(v, "RuntimeWorkflow");
  RuntimeWorkflow x;
  r.text("workflowId", x.workflowId);
  r.text("workflowKey", x.workflowKey);
  r.text("operation", x.operation);
  r.text("name", x.name);
  r.text("platform", x.platform);
  r.texts("subPlatforms", x.subPlatforms);
  r.text("osVersionMin", x.osVersionMin);
  r.text("osVersionMax", x.osVersionMax);
  r.list("osVersionRanges", x.osVersionRanges, &decode_RuntimeVersionRange, "RuntimeVersionRange");
  r.text("agentVersionMin", x.agentVersionMin);
  r.text("agentVersionMax", x.agentVersionMax);
  r.list("agentVersionRanges", x.agentVersionRanges, &decode_RuntimeVersionRange,
         "RuntimeVersionRange");
  r.integer("priority", x.priority, "int");
  r.flag("isDefault", x.isDefault);
  r.flag("enabled", x.enabled);
  r.text("state", x.state);
  r.integer("revision", x.revision, "int64");
  r.list("actions", x.actions, &decode_RuntimeAction, "RuntimeAction");
  r.list("steps", x.steps, &decode_RuntimeWorkflowStep, "RuntimeWorkflowStep");
  r.list("rules", x.rules, &decode_RuntimeWorkflowRule, "RuntimeWorkflowRule");
  r.flag("requiresProxy", x.requiresProxy);
  return r.finish(std::move(x));
}

// ---- RuntimeConfigFile ----

Value encode(const RuntimeConfigFile& f) {
  Writer w;
  w.text_omit("fileId", f.fileId);
  w.text("logicalPath", f.logicalPath);
  w.text_omit("pathTemplate", f.pathTemplate);
  w.text("format", f.format);
  w.text("operation", f.operation);
  w.text("content", f.content);
  w.number("mode", f.mode);
  w.raw_omit("variables", f.variables);
  return w.take();
}

base::Result<RuntimeConfigFile> decode_RuntimeConfigFile(const Value& v) {
  Reader r(v, "RuntimeConfigFile");
  RuntimeConfigFile f;
  r.text("fileId", f.fileId);
  r.text("logicalPath", f.logicalPath);
  r.text("pathTemplate", f.pathTemplate);
  r.text("format", f.format);
  r.text("operation", f.operation);
  r.text("content", f.content);
  r.integer("mode", f.mode, "int");
  r.raw("variables", f.variables);
  return r.finish(std::move(f));
}

// ---- RuntimeScript ----

Value encode(const RuntimeScript& s) {
  Writer w;
  w.text("scriptId", s.scriptId);
  w.text_omit("name", s.name);
  w.text_omit("description", s.description);
  w.texts("platforms", s.platforms);
  w.text("interpreter", s.interpreter);
  w.text("content", s.content);
  w.text("sha256", s.sha256);
  w.text("signature", s.signature);
  w.text_omit("signatureScheme", s.signatureScheme);
  return w.take();
}

base::Result<RuntimeScript> decode_RuntimeScript(const Value& v) {
  Reader r(v, "RuntimeScript");
  RuntimeScript s;
  r.text("scriptId", s.scriptId);
  r.text("name", s.name);
  r.text("description", s.description);
  r.texts("platforms", s.platforms);
  r.text("interpreter", s.interpreter);
  r.text("content", s.content);
  r.text("sha256", s.sha256);
  r.text("signature", s.signature);
  r.text("signatureScheme", s.signatureScheme);
  return r.finish(std::move(s));
}

// ---- RuntimeConfig ----

Value encode(const RuntimeConfig& c) {
  Writer w;
  w.text("agentId", c.agentId);
  w.raw("capabilities", c.capabilities);
  w.text("platform", c.platform);
  w.text_omit("osVersion", c.osVersion);
  w.text_omit("agentVersion", c.agentVersion);
  w.raw("baseConfig", c.baseConfig);
  w.raw("effectiveConfig", c.effectiveConfig);
  w.list("matchedOverrides", c.matchedOverrides);
  w.text("configRevision", c.configRevision);
  w.list("workflows", c.workflows);
  w.raw("configPaths", c.configPaths);
  w.list("configFiles", c.configFiles);
  w.list("scripts", c.scripts);
  w.flag("supported", c.supported);
  w.text_omit("supportRuleId", c.supportRuleId);
  w.text_omit("supportReason", c.supportReason);
  return w.take();
}

base::Result<RuntimeConfig> decode_RuntimeConfig(const Value& v) {
  Reader r(v, "RuntimeConfig");
  RuntimeConfig c;
  r.text("agentId", c.agentId);
  r.raw("capabilities", c.capabilities);
  r.text("platform", c.platform);
  r.text("osVersion", c.osVersion);
  r.text("agentVersion", c.agentVersion);
  r.raw("baseConfig", c.baseConfig);
  r.raw("effectiveConfig", c.effectiveConfig);
  r.list("matchedOverrides", c.matchedOverrides, &decode_RuntimeConfigMatch, "RuntimeConfigMatch");
  r.text("configRevision", c.configRevision);
  r.list("workflows", c.workflows, &decode_RuntimeWorkflow, "RuntimeWorkflow");
  r.raw("configPaths", c.configPaths);
  r.list("configFiles", c.configFiles, &decode_RuntimeConfigFile, "RuntimeConfigFile");
  r.list("scripts", c.scripts, &decode_RuntimeScript, "RuntimeScript");
  r.flag("supported", c.supported);
  r.text("supportRuleId", c.supportRuleId);
  r.text("supportReason", c.supportReason);
  return r.finish(std::move(c));
}

// ---- Agent state ----

Value encode(const AgentStateEvent& e) {
  Writer w;
  w.text_omit("eventId", e.eventId);
  w.text("operation", e.operation);
  w.text_omit("fromVersion", e.fromVersion);
  w.text_omit("toVersion", e.toVersion);
  w.text_omit("status", e.status);
  w.text_omit("errorMessage", e.errorMessage);
  w.text_omit("occurredAt", e.occurredAt);
  return w.take();
}

base::Result<AgentStateEvent> decode_AgentStateEvent(const Value& v) {
  Reader r(v, "AgentStateEvent");
  AgentStateEvent e;
  r.text("eventId", e.eventId);
  r.text("operation", e.operation);
  r.text("fromVersion", e.fromVersion);
  r.text("toVersion", e.toVersion);
  r.text("status", e.status);
  r.text("errorMessage", e.errorMessage);
  r.time("occurredAt", e.occurredAt);
  return r.finish(std::move(e));
}

Value encode(const AgentStateReport& s) {
  Writer w;
  w.text("deviceId", s.deviceId);
  w.text("agentId", s.agentId);
  w.text_omit("platform", s.platform);
  w.text_omit("osVersion", s.osVersion);
  w.text_omit("architecture", s.architecture);
  w.text_omit("version", s.version);
  w.text_omit("installPath", s.installPath);
  w.text_omit("configPath", s.configPath);
  w.text_omit("manifestRevision", s.manifestRevision);
  w.text("status", s.status);
  w.text_omit("clientVersion", s.clientVersion);
  w.raw_omit("detail", s.detail);
  if (s.event) w.value("event", encode(*s.event));
  return w.take();
}

base::Result<AgentStateReport> decode_AgentStateReport(const Value& v) {
  Reader r(v, "AgentStateReport");
  AgentStateReport s;
  r.text("deviceId", s.deviceId);
  r.text("agentId", s.agentId);
  r.text("platform", s.platform);
  r.text("osVersion", s.osVersion);
  r.text("architecture", s.architecture);
  r.text("version", s.version);
  r.text("installPath", s.installPath);
  r.text("configPath", s.configPath);
  r.text("manifestRevision", s.manifestRevision);
  r.text("status", s.status);
  r.text("clientVersion", s.clientVersion);
  r.raw("detail", s.detail);
  r.record("event", s.event, &decode_AgentStateEvent);
  return r.finish(std::move(s));
}

// ---- DiagnosticEvent ----

Value encode(const DiagnosticEvent& d) {
  Writer w;
  w.text("time", d.time);
  w.text("level", d.level);
  w.text_omit("component", d.component);
  w.text("message", d.message);
  w.text_omit("detail", d.detail);
  return w.take();
}

base::Result<DiagnosticEvent> decode_DiagnosticEvent(const Value& v) {
  Reader r(v, "DiagnosticEvent");
  DiagnosticEvent d;
  r.text("time", d.time);
  r.text("level", d.level);
  r.text("component", d.component);
  r.text("message", d.message);
  r.text("detail", d.detail);
  return r.finish(std::move(d));
}

// ---- AIInstallResult ----

Value encode(const AIInstallResult& a) {
  Writer w;
  w.text("runId", a.runId);
  w.number("turn", a.turn);
  w.number("maxTurns", a.maxTurns);
  w.raw("result", a.result);
  return w.take();
}

base::Result<AIInstallResult> decode_AIInstallResult(const Value& v) {
  Reader r(v, "AIInstallResult");
  AIInstallResult a;
  r.text("runId", a.runId);
  r.integer("turn", a.turn, "int");
  r.integer("maxTurns", a.maxTurns, "int");
  r.raw("result", a.result);
  return r.finish(std::move(a));
}

}  // namespace tavrin::platformclient
