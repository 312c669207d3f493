#pragma once
// The records the agent program exchanges with the platform API, and their
// JSON forms. Members are named as the platform names them; encode() writes
// them in declared order with the project's Go-rule writer, decode() reads
// with Go's rules (keys matched case-insensitively, unknown keys ignored,
// null leaves a member as it was).
//
// Conventions shared by every record here:
//  - `Raw` is any JSON value passed on as received: nullopt when the key was
//    absent (written as null, or left out where the member is optional); a
//    present value, null included, is written back.
//  - Times are kept as the text received (RFC 3339); empty means the zero
//    time, written "0001-01-01T00:00:00Z" where the member is not optional.
//  - Lists that are not optional are written as [] when empty.
// Decoding errors carry Go's texts ("json: cannot unmarshal string into Go
// struct field Offering.revision of type int32").
//
// Pure value types; thread-compatible.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::platformclient {

using Value = base::json::Value;
using Raw = std::optional<Value>;

struct AgentCatalogEntry {
  std::string agentId, displayName, description, publisher, iconKey;
  std::int32_t sortOrder = 0;
  Raw capabilities;
  std::vector<std::string> supportedPlatforms;
  bool official = false, openSource = false;
  std::string repositoryUrl, installCommand, iconUrl;  // optional
  Raw apiCheck, providerProfiles, runtimeSettings;     // optional
  std::string supportUrl;                              // optional
  bool hasOffering = false;
};

struct Offering {
  std::string offeringId, agentId, operation, platform, channel, descriptorId;
  std::int32_t retryWindowSeconds = 0;
  std::int32_t revision = 0;
};

struct Session {
  std::string sessionId;
  std::string expiresAt;  // time
  std::string workerWebSocketUrl, workerFetchUrl;
  Raw workerEdgePolicy;  // optional; the install network's own record
  std::vector<std::string> workerEdgeAddresses;
  std::string credential, descriptorId;
};

struct RuntimeVersionRange {
  std::string min, max;  // optional
};

struct RuntimeConfigMatch {
  std::string configId, ruleId;
  std::string name;                                                        // optional
  std::vector<std::string> platforms, apiPlatformIds, groupIds, modelIds;  // optional
  std::string modelRegex, agentVersionMin, agentVersionMax, osVersionMin,
      osVersionMax;  // optional
  std::int64_t priority = 0;
  std::int64_t revision = 0;
  std::string updatedAt;  // time
};

struct RuntimeActionMethod {
  std::string methodId;
  std::int64_t methodIndex = 0;
  std::string scriptId;
  std::int64_t retryCount = 0, timeoutSeconds = 0;  // optional
  bool enabled = false, useProxy = false;
};

struct RuntimeAction {
  std::string actionId, actionKey;
  std::string agentId;  // optional
  std::string platform;
  std::string name, description;  // optional
  bool enabled = false;
  std::string state;          // optional
  std::int64_t revision = 0;  // optional
  bool aiEnabled = false;
  std::string aiPromptTemplate;  // optional
  std::int64_t aiMaxTurns = 0;   // optional
  std::vector<RuntimeActionMethod> methods;
};

struct RuntimeWorkflowStep {
  std::string stepId;
  std::int64_t stepIndex = 0;
  std::string actionId;
  bool continueOnFailure = false, aiEnabled = false;
  std::int64_t timeoutSeconds = 0;  // optional
  bool enabled = false;
};

struct RuntimeWorkflowRule {
  std::string ruleId;
  std::int64_t ruleIndex = 0;
  std::string name;                                                      // optional
  std::vector<std::string> subPlatforms;                                 // optional
  std::vector<RuntimeVersionRange> osVersionRanges, agentVersionRanges;  // optional
  std::int64_t priority = 0;
  bool isDefault = false, enabled = false;
};

struct RuntimeWorkflow {
  std::string workflowId, workflowKey, operation;
  std::string name;  // optional
  std::string platform;
  std::vector<std::string> subPlatforms;                // optional
  std::string osVersionMin, osVersionMax;               // optional
  std::vector<RuntimeVersionRange> osVersionRanges;     // optional
  std::string agentVersionMin, agentVersionMax;         // optional
  std::vector<RuntimeVersionRange> agentVersionRanges;  // optional
  std::int64_t priority = 0;
  bool isDefault = false, enabled = false;
  std::string state;  // optional
  std::int64_t revision = 0;
  std::vector<RuntimeAction> actions;
  std::vector<RuntimeWorkflowStep> steps;
  std::vector<RuntimeWorkflowRule> rules;  // optional
  bool requiresProxy = false;
};

struct RuntimeConfigFile {
  std::string fileId;  // optional
  std::string logicalPath;
  std::string pathTemplate;  // optional
  std::string format, operation, content;
  std::int64_t mode = 0;
  Raw variables;  // optional
};

struct RuntimeScript {
  std::string scriptId;
  std::string name, description;  // optional
  std::vector<std::string> platforms;
  std::string interpreter, content, sha256, signature;
  std::string signatureScheme;  // optional
};

struct RuntimeConfig {
  std::string agentId;
  Raw capabilities;
  std::string platform;
  std::string osVersion, agentVersion;  // optional
  Raw baseConfig, effectiveConfig;
  std::vector<RuntimeConfigMatch> matchedOverrides;
  std::string configRevision;
  std::vector<RuntimeWorkflow> workflows;
  Raw configPaths;
  std::vector<RuntimeConfigFile> configFiles;
  std::vector<RuntimeScript> scripts;
  bool supported = false;
  std::string supportRuleId, supportReason;  // optional
};

struct AgentStateEvent {
  std::string eventId;  // optional
  std::string operation;
  std::string fromVersion, toVersion, status, errorMessage;  // optional
  std::string occurredAt;                                    // time, optional
};

struct AgentStateReport {
  std::string deviceId, agentId;
  std::string platform, osVersion, architecture, version, installPath, configPath,
      manifestRevision;  // optional
  std::string status;
  std::string clientVersion;             // optional
  Raw detail;                            // optional
  std::optional<AgentStateEvent> event;  // optional
};

struct DiagnosticEvent {
  std::string time, level;
  std::string component;  // optional
  std::string message;
  std::string detail;  // optional
};

struct AIInstallResult {
  std::string runId;
  std::int64_t turn = 0, maxTurns = 0;
  Raw result;
};

// Query values of a runtime configuration fetch that are not part of the
// platform's records.
struct RuntimeVersions {
  std::string NodeVersion, NPMVersion;
};
struct RuntimeConfigTarget {
  std::string APIPlatformID, GroupID, ModelID;
};

// One pair per record. decode() takes the record's own JSON value; a value
// that is not an object (null aside, which gives the default record) fails.
#define TAVRIN_PLATFORM_RECORD(T) \
  Value encode(const T& v);       \
  base::Result<T> decode_##T(const Value& v);
TAVRIN_PLATFORM_RECORD(AgentCatalogEntry)
TAVRIN_PLATFORM_RECORD(Offering)
TAVRIN_PLATFORM_RECORD(Session)
TAVRIN_PLATFORM_RECORD(RuntimeVersionRange)
TAVRIN_PLATFORM_RECORD(RuntimeConfigMatch)
TAVRIN_PLATFORM_RECORD(RuntimeActionMethod)
TAVRIN_PLATFORM_RECORD(RuntimeAction)
TAVRIN_PLATFORM_RECORD(RuntimeWorkflowStep)
TAVRIN_PLATFORM_RECORD(RuntimeWorkflowRule)
TAVRIN_PLATFORM_RECORD(RuntimeWorkflow)
TAVRIN_PLATFORM_RECORD(RuntimeConfigFile)
TAVRIN_PLATFORM_RECORD(RuntimeScript)
TAVRIN_PLATFORM_RECORD(RuntimeConfig)
TAVRIN_PLATFORM_RECORD(AgentStateEvent)
TAVRIN_PLATFORM_RECORD(AgentStateReport)
TAVRIN_PLATFORM_RECORD(DiagnosticEvent)
TAVRIN_PLATFORM_RECORD(AIInstallResult)
#undef TAVRIN_PLATFORM_RECORD

// A JSON list of records, written in order.
template <class T>
Value encode_list(const std::vector<T>& items) {
  Value out = Value::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

}  // namespace tavrin::platformclient
