/*
 * Turns the platform's JSON into plain structs and back without conversion code for each type. A
 * struct holds defaulted members and a compile-time tuple that ties each JSON key to a member; the
 * generic reader and writer in base/json_record.h walk that tuple. Records nest, so reading one
 * RuntimeConfig also reads its workflows, actions, steps, files and scripts. A macro list near the
 * end names the records that get an encode and decode pair, declared here and defined in
 * records.cpp from the same list, so a new record needs both its struct and a line in that list.
 */
#pragma once
// The records the agent program exchanges with the platform API, and their
// JSON forms. Members are named as the platform names them. Each record's
// go_fields() is its one member list (base/json_record.h): encode() writes
// the members in that order, decode() reads them with Go's rules (keys
// matched case-insensitively, unknown keys ignored, null leaves a member as
// it was); "optional" members are the omitempty ones.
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
#include "internal/base/json_record.h"

namespace tavrin::platformclient {

namespace json = base::json;
using Value = json::Value;
using Raw = std::optional<Value>;

// Each record reads as one that decodes itself (a nested record's errors
// name only it), and integers also take whole numbers written as floats.
inline constexpr json::GoRules kRecordRules{.standalone = true, .whole_floats = true};

// Gives a record the names that decode errors print. The # operator turns the struct's name into
// text, so Offering yields "Offering" for a field error and "platformclient.Offering" for the
// type, as in "of type []platformclient.Offering". Renaming a struct therefore changes error texts
// that the tests compare. The macro is undefined after the last record.
#define TAVRIN_PLATFORM_NAMES(T)                                    \
  static constexpr std::string_view kGoName = #T;                   \
  static constexpr std::string_view kGoType = "platformclient." #T; \
  static constexpr json::GoRules kGoRules = kRecordRules;

// One agent of the catalog. ListAgentCatalog compares supportedPlatforms with the platform asked
// for and refuses the whole answer when an entry does not list it.
struct AgentCatalogEntry {
  std::string agentId, displayName, description, publisher, iconKey;
  std::int32_t sortOrder = 0;
  // Required, unlike the Raw members further down. An entry read from {} is written back with
  // "capabilities":null, but with no "apiCheck" key at all.
  Raw capabilities;
  std::vector<std::string> supportedPlatforms;
  bool official = false, openSource = false;
  // For these texts, empty and absent are the same: a received "" is left out when the entry is
  // written again.
  std::string repositoryUrl, installCommand, iconUrl;  // optional
  Raw apiCheck, providerProfiles, runtimeSettings;     // optional
  std::string supportUrl;                              // optional
  // Not optional, so false is written out. An answer without the key also reads as false.
  bool hasOffering = false;

  TAVRIN_PLATFORM_NAMES(AgentCatalogEntry)
  static constexpr auto go_fields() {
    using T = AgentCatalogEntry;
    // A member missing from this tuple would compile, yet be neither read nor written. The key is
    // given apart from the member pointer, so renaming a member does not change the JSON.
    return std::tuple{json::field("agentId", &T::agentId),
                      json::field("displayName", &T::displayName),
                      json::field("description", &T::description),
                      json::field("publisher", &T::publisher),
                      json::field("iconKey", &T::iconKey),
                      json::field("sortOrder", &T::sortOrder),
                      json::field("capabilities", &T::capabilities),
                      json::field("supportedPlatforms", &T::supportedPlatforms),
                      json::field("official", &T::official),
                      json::field("openSource", &T::openSource),
                      json::omitempty("repositoryUrl", &T::repositoryUrl),
                      json::omitempty("installCommand", &T::installCommand),
                      json::omitempty("iconUrl", &T::iconUrl),
                      json::omitempty("apiCheck", &T::apiCheck),
                      json::omitempty("providerProfiles", &T::providerProfiles),
                      json::omitempty("runtimeSettings", &T::runtimeSettings),
                      json::omitempty("supportUrl", &T::supportUrl),
                      json::field("hasOffering", &T::hasOffering)};
  }
};

// One offering of an agent for an operation on a platform, as ListOfferings returns it in a list.
// Every member is required, so a default Offering still writes all eight keys.
struct Offering {
  std::string offeringId, agentId, operation, platform, channel, descriptorId;
  std::int32_t retryWindowSeconds = 0;
  std::int32_t revision = 0;

  TAVRIN_PLATFORM_NAMES(Offering)
  static constexpr auto go_fields() {
    using T = Offering;
    // The two numbers need no go_type: their std::int32_t already matches the type name that the
    // platform's errors use.
    return std::tuple{json::field("offeringId", &T::offeringId),
                      json::field("agentId", &T::agentId),
                      json::field("operation", &T::operation),
                      json::field("platform", &T::platform),
                      json::field("channel", &T::channel),
                      json::field("descriptorId", &T::descriptorId),
                      json::field("retryWindowSeconds", &T::retryWindowSeconds),
                      json::field("revision", &T::revision)};
  }
};

// The answer to RedeemGrant, and the argument of the later session calls. Heartbeat sends its
// credential as the bearer token in place of the account token, so a copy with another credential
// is refused with 401.
struct Session {
  std::string sessionId;
  std::string expiresAt;  // time
  std::string workerWebSocketUrl, workerFetchUrl;
  Raw workerEdgePolicy;  // optional; the install network's own record
  // Written as [] when empty, while workerEdgePolicy above drops its key when it is absent.
  std::vector<std::string> workerEdgeAddresses;
  std::string credential, descriptorId;

  TAVRIN_PLATFORM_NAMES(Session)
  static constexpr auto go_fields() {
    using T = Session;
    // time() on expiresAt is what turns an empty text into the zero time on writing. Without it
    // the key would carry "", which is no RFC 3339 time.
    return std::tuple{json::field("sessionId", &T::sessionId),
                      json::field("expiresAt", &T::expiresAt).time(),
                      json::field("workerWebSocketUrl", &T::workerWebSocketUrl),
                      json::field("workerFetchUrl", &T::workerFetchUrl),
                      json::omitempty("workerEdgePolicy", &T::workerEdgePolicy),
                      json::field("workerEdgeAddresses", &T::workerEdgeAddresses),
                      json::field("credential", &T::credential),
                      json::field("descriptorId", &T::descriptorId)};
  }
};

// An empty bound is left out, so a range with just min "1.2" is written as {"min":"1.2"} and a
// default range as {}. The bounds are plain text; nothing here compares them or checks that min
// comes before max.
struct RuntimeVersionRange {
  std::string min, max;  // optional

  TAVRIN_PLATFORM_NAMES(RuntimeVersionRange)
  static constexpr auto go_fields() {
    using T = RuntimeVersionRange;
    return std::tuple{json::omitempty("min", &T::min), json::omitempty("max", &T::max)};
  }
};

// An entry of RuntimeConfig::matchedOverrides. The lists and version limits are optional, so an
// empty one leaves no key behind, whereas priority and revision are written even when 0.
struct RuntimeConfigMatch {
  std::string configId, ruleId;
  std::string name;                                                        // optional
  std::vector<std::string> platforms, apiPlatformIds, groupIds, modelIds;  // optional
  std::string modelRegex, agentVersionMin, agentVersionMax, osVersionMin,
      osVersionMax;  // optional
  std::int64_t priority = 0;
  std::int64_t revision = 0;
  std::string updatedAt;  // time

  TAVRIN_PLATFORM_NAMES(RuntimeConfigMatch)
  static constexpr auto go_fields() {
    using T = RuntimeConfigMatch;
    // go_type sets the type name shown in decode errors. priority and revision are both 64-bit
    // here, but a bad priority is reported as type int, and revision keeps the name that belongs
    // to its own type. The value range stored is the same for both.
    return std::tuple{json::field("configId", &T::configId),
                      json::field("ruleId", &T::ruleId),
                      json::omitempty("name", &T::name),
                      json::omitempty("platforms", &T::platforms),
                      json::omitempty("apiPlatformIds", &T::apiPlatformIds),
                      json::omitempty("groupIds", &T::groupIds),
                      json::omitempty("modelIds", &T::modelIds),
                      json::omitempty("modelRegex", &T::modelRegex),
                      json::omitempty("agentVersionMin", &T::agentVersionMin),
                      json::omitempty("agentVersionMax", &T::agentVersionMax),
                      json::omitempty("osVersionMin", &T::osVersionMin),
                      json::omitempty("osVersionMax", &T::osVersionMax),
                      json::field("priority", &T::priority).go_type("int"),
                      json::field("revision", &T::revision),
                      json::field("updatedAt", &T::updatedAt).time()};
  }
};

// One entry of RuntimeAction::methods. It names its script by scriptId and does not contain it;
// the scripts themselves are listed in RuntimeConfig.
struct RuntimeActionMethod {
  std::string methodId;
  // Required, so index 0 is written as 0. Were it optional, the first entry of a list counted from
  // 0 would lose its key.
  std::int64_t methodIndex = 0;
  std::string scriptId;
  // For these two, 0 means the same as absent: a received "retryCount":0 is dropped when the
  // record is written again. Code that must tell the two apart cannot do so from this struct.
  std::int64_t retryCount = 0, timeoutSeconds = 0;  // optional
  bool enabled = false, useProxy = false;

  TAVRIN_PLATFORM_NAMES(RuntimeActionMethod)
  static constexpr auto go_fields() {
    using T = RuntimeActionMethod;
    return std::tuple{json::field("methodId", &T::methodId),
                      json::field("methodIndex", &T::methodIndex).go_type("int"),
                      json::field("scriptId", &T::scriptId),
                      json::omitempty("retryCount", &T::retryCount).go_type("int"),
                      json::omitempty("timeoutSeconds", &T::timeoutSeconds).go_type("int"),
                      json::field("enabled", &T::enabled),
                      json::field("useProxy", &T::useProxy)};
  }
};

// An action together with its methods. RuntimeWorkflow holds a list of these, and the steps of the
// workflow carry an actionId as well.
struct RuntimeAction {
  std::string actionId, actionKey;
  std::string agentId;  // optional
  std::string platform;
  std::string name, description;  // optional
  bool enabled = false;
  std::string state;          // optional
  // Optional here, unlike the revision of RuntimeWorkflow and RuntimeConfigMatch: an action with
  // revision 0 is written without the key, a workflow with "revision":0.
  std::int64_t revision = 0;  // optional
  bool aiEnabled = false;
  std::string aiPromptTemplate;  // optional
  std::int64_t aiMaxTurns = 0;   // optional
  // A required list. An action without methods is written with "methods":[], and a missing key
  // reads as an empty list.
  std::vector<RuntimeActionMethod> methods;

  TAVRIN_PLATFORM_NAMES(RuntimeAction)
  static constexpr auto go_fields() {
    using T = RuntimeAction;
    return std::tuple{json::field("actionId", &T::actionId),
                      json::field("actionKey", &T::actionKey),
                      json::omitempty("agentId", &T::agentId),
                      json::field("platform", &T::platform),
                      json::omitempty("name", &T::name),
                      json::omitempty("description", &T::description),
                      json::field("enabled", &T::enabled),
                      json::omitempty("state", &T::state),
                      json::omitempty("revision", &T::revision),
                      json::field("aiEnabled", &T::aiEnabled),
                      json::omitempty("aiPromptTemplate", &T::aiPromptTemplate),
                      json::omitempty("aiMaxTurns", &T::aiMaxTurns).go_type("int"),
                      json::field("methods", &T::methods)};
  }
};

// One step of a workflow. The actionId is plain text, and decoding does not check that the
// workflow's actions contain it, so a lookup must be ready to find nothing.
struct RuntimeWorkflowStep {
  std::string stepId;
  std::int64_t stepIndex = 0;
  std::string actionId;
  bool continueOnFailure = false, aiEnabled = false;
  // 0 stands for no value given and is left out on writing, whereas stepIndex 0 is kept.
  std::int64_t timeoutSeconds = 0;  // optional
  bool enabled = false;

  TAVRIN_PLATFORM_NAMES(RuntimeWorkflowStep)
  static constexpr auto go_fields() {
    using T = RuntimeWorkflowStep;
    return std::tuple{json::field("stepId", &T::stepId),
                      json::field("stepIndex", &T::stepIndex).go_type("int"),
                      json::field("actionId", &T::actionId),
                      json::field("continueOnFailure", &T::continueOnFailure),
                      json::field("aiEnabled", &T::aiEnabled),
                      json::omitempty("timeoutSeconds", &T::timeoutSeconds).go_type("int"),
                      json::field("enabled", &T::enabled)};
  }
};

// One rule of a workflow, with its own platforms, version ranges, priority and default flag. The
// order of a rules list is kept as received; reading sorts by neither ruleIndex nor priority.
struct RuntimeWorkflowRule {
  std::string ruleId;
  std::int64_t ruleIndex = 0;
  std::string name;                                                      // optional
  std::vector<std::string> subPlatforms;                                 // optional
  std::vector<RuntimeVersionRange> osVersionRanges, agentVersionRanges;  // optional
  std::int64_t priority = 0;
  bool isDefault = false, enabled = false;

  TAVRIN_PLATFORM_NAMES(RuntimeWorkflowRule)
  static constexpr auto go_fields() {
    using T = RuntimeWorkflowRule;
    // Under kRecordRules an error inside a rule names just the rule. A text in place of the
    // priority is reported for field RuntimeWorkflowRule.priority of type int, with no mention of
    // the workflow or list around it.
    return std::tuple{json::field("ruleId", &T::ruleId),
                      json::field("ruleIndex", &T::ruleIndex).go_type("int"),
                      json::omitempty("name", &T::name),
                      json::omitempty("subPlatforms", &T::subPlatforms),
                      json::omitempty("osVersionRanges", &T::osVersionRanges),
                      json::omitempty("agentVersionRanges", &T::agentVersionRanges),
                      json::field("priority", &T::priority).go_type("int"),
                      json::field("isDefault", &T::isDefault),
                      json::field("enabled", &T::enabled)};
  }
};

// A workflow with the actions, steps and rules that belong to it. The single version limits and
// the range lists are separate members: reading one does not fill the other, so code that looks at
// versions has to consider both.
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
  // Optional, unlike actions and steps. A workflow with three empty lists is written with
  // "actions":[] and "steps":[] but without "rules".
  std::vector<RuntimeWorkflowRule> rules;  // optional
  bool requiresProxy = false;

  TAVRIN_PLATFORM_NAMES(RuntimeWorkflow)
  static constexpr auto go_fields() {
    using T = RuntimeWorkflow;
    return std::tuple{json::field("workflowId", &T::workflowId),
                      json::field("workflowKey", &T::workflowKey),
                      json::field("operation", &T::operation),
                      json::omitempty("name", &T::name),
                      json::field("platform", &T::platform),
                      json::omitempty("subPlatforms", &T::subPlatforms),
                      json::omitempty("osVersionMin", &T::osVersionMin),
                      json::omitempty("osVersionMax", &T::osVersionMax),
                      json::omitempty("osVersionRanges", &T::osVersionRanges),
                      json::omitempty("agentVersionMin", &T::agentVersionMin),
                      json::omitempty("agentVersionMax", &T::agentVersionMax),
                      json::omitempty("agentVersionRanges", &T::agentVersionRanges),
                      json::field("priority", &T::priority).go_type("int"),
                      json::field("isDefault", &T::isDefault),
                      json::field("enabled", &T::enabled),
                      json::omitempty("state", &T::state),
                      json::field("revision", &T::revision),
                      json::field("actions", &T::actions),
                      json::field("steps", &T::steps),
                      json::omitempty("rules", &T::rules),
                      json::field("requiresProxy", &T::requiresProxy)};
  }
};

// One file entry of a RuntimeConfig. logicalPath and content are required, so an empty content is
// written as "" and the key stays, while an empty pathTemplate disappears.
struct RuntimeConfigFile {
  std::string fileId;  // optional
  std::string logicalPath;
  std::string pathTemplate;  // optional
  std::string format, operation, content;
  // Being an integer under kRecordRules, it also accepts a whole number written as a float: 384.0
  // reads as 384.
  std::int64_t mode = 0;
  // Optional but Raw, so absent and null stay distinct: a missing key is left out again, while a
  // received null is written back as null.
  Raw variables;  // optional

  TAVRIN_PLATFORM_NAMES(RuntimeConfigFile)
  static constexpr auto go_fields() {
    using T = RuntimeConfigFile;
    return std::tuple{json::omitempty("fileId", &T::fileId),
                      json::field("logicalPath", &T::logicalPath),
                      json::omitempty("pathTemplate", &T::pathTemplate),
                      json::field("format", &T::format),
                      json::field("operation", &T::operation),
                      json::field("content", &T::content),
                      json::field("mode", &T::mode).go_type("int"),
                      json::omitempty("variables", &T::variables)};
  }
};

// A script with its text, digest and signature. Reading copies sha256 and signature as text and
// compares neither with content, so a decoded record says nothing yet about whether they match.
struct RuntimeScript {
  std::string scriptId;
  std::string name, description;  // optional
  std::vector<std::string> platforms;
  std::string interpreter, content, sha256, signature;
  std::string signatureScheme;  // optional

  TAVRIN_PLATFORM_NAMES(RuntimeScript)
  static constexpr auto go_fields() {
    using T = RuntimeScript;
    return std::tuple{json::field("scriptId", &T::scriptId),
                      json::omitempty("name", &T::name),
                      json::omitempty("description", &T::description),
                      json::field("platforms", &T::platforms),
                      json::field("interpreter", &T::interpreter),
                      json::field("content", &T::content),
                      json::field("sha256", &T::sha256),
                      json::field("signature", &T::signature),
                      json::omitempty("signatureScheme", &T::signatureScheme)};
  }
};

// The outermost record of a runtime configuration fetch. Since missing keys are no decode error,
// even {} reads into a default RuntimeConfig; FetchRuntimeConfig checks afterwards and reports an
// incomplete one.
struct RuntimeConfig {
  std::string agentId;
  Raw capabilities;
  std::string platform;
  std::string osVersion, agentVersion;  // optional
  // Kept as JSON values instead of structs, so keys unknown to this program survive reading and
  // writing again.
  Raw baseConfig, effectiveConfig;
  std::vector<RuntimeConfigMatch> matchedOverrides;
  std::string configRevision;
  std::vector<RuntimeWorkflow> workflows;
  Raw configPaths;
  std::vector<RuntimeConfigFile> configFiles;
  std::vector<RuntimeScript> scripts;
  // Starts as false, so an answer that lacks the key reads as not supported.
  bool supported = false;
  std::string supportRuleId, supportReason;  // optional

  TAVRIN_PLATFORM_NAMES(RuntimeConfig)
  static constexpr auto go_fields() {
    using T = RuntimeConfig;
    return std::tuple{json::field("agentId", &T::agentId),
                      json::field("capabilities", &T::capabilities),
                      json::field("platform", &T::platform),
                      json::omitempty("osVersion", &T::osVersion),
                      json::omitempty("agentVersion", &T::agentVersion),
                      json::field("baseConfig", &T::baseConfig),
                      json::field("effectiveConfig", &T::effectiveConfig),
                      json::field("matchedOverrides", &T::matchedOverrides),
                      json::field("configRevision", &T::configRevision),
                      json::field("workflows", &T::workflows),
                      json::field("configPaths", &T::configPaths),
                      json::field("configFiles", &T::configFiles),
                      json::field("scripts", &T::scripts),
                      json::field("supported", &T::supported),
                      json::omitempty("supportRuleId", &T::supportRuleId),
                      json::omitempty("supportReason", &T::supportReason)};
  }
};

// The event that an AgentStateReport may carry. Only operation is required, so a default event is
// written as {"operation":""}.
struct AgentStateEvent {
  std::string eventId;  // optional
  std::string operation;
  std::string fromVersion, toVersion, status, errorMessage;  // optional
  // Both time and optional: an empty text leaves the key out, whereas an empty Session::expiresAt
  // is written as the zero time.
  std::string occurredAt;                                    // time, optional

  TAVRIN_PLATFORM_NAMES(AgentStateEvent)
  static constexpr auto go_fields() {
    using T = AgentStateEvent;
    return std::tuple{json::omitempty("eventId", &T::eventId),
                      json::field("operation", &T::operation),
                      json::omitempty("fromVersion", &T::fromVersion),
                      json::omitempty("toVersion", &T::toVersion),
                      json::omitempty("status", &T::status),
                      json::omitempty("errorMessage", &T::errorMessage),
                      json::omitempty("occurredAt", &T::occurredAt).time()};
  }
};

// The body of RecordAgentState, which refuses the report before sending when deviceId or agentId
// is blank. That check belongs to the client; encode() would write blank ids without complaint.
struct AgentStateReport {
  std::string deviceId, agentId;
  std::string platform, osVersion, architecture, version, installPath, configPath,
      manifestRevision;  // optional
  std::string status;
  std::string clientVersion;             // optional
  Raw detail;                            // optional
  // Presence decides, not content. nullopt leaves the key out, but an event that is set and still
  // all default is written as "event":{"operation":""}.
  std::optional<AgentStateEvent> event;  // optional

  TAVRIN_PLATFORM_NAMES(AgentStateReport)
  static constexpr auto go_fields() {
    using T = AgentStateReport;
    return std::tuple{json::field("deviceId", &T::deviceId),
                      json::field("agentId", &T::agentId),
                      json::omitempty("platform", &T::platform),
                      json::omitempty("osVersion", &T::osVersion),
                      json::omitempty("architecture", &T::architecture),
                      json::omitempty("version", &T::version),
                      json::omitempty("installPath", &T::installPath),
                      json::omitempty("configPath", &T::configPath),
                      json::omitempty("manifestRevision", &T::manifestRevision),
                      json::field("status", &T::status),
                      json::omitempty("clientVersion", &T::clientVersion),
                      json::omitempty("detail", &T::detail),
                      json::omitempty("event", &T::event)};
  }
};

// One log entry with a level, a message and, where given, its component and detail.
struct DiagnosticEvent {
  // Here time is an ordinary text without the time() mark, so an empty one is written as "" and
  // not as the zero time. The caller has to fill it in.
  std::string time, level;
  std::string component;  // optional
  std::string message;
  std::string detail;  // optional

  TAVRIN_PLATFORM_NAMES(DiagnosticEvent)
  static constexpr auto go_fields() {
    using T = DiagnosticEvent;
    return std::tuple{json::field("time", &T::time), json::field("level", &T::level),
                      json::omitempty("component", &T::component),
                      json::field("message", &T::message), json::omitempty("detail", &T::detail)};
  }
};

// The result of one turn of a run. A default record is written in full, as
// {"runId":"","turn":0,"maxTurns":0,"result":null}; contrast RuntimeAction::aiMaxTurns, which is
// dropped when 0.
struct AIInstallResult {
  std::string runId;
  std::int64_t turn = 0, maxTurns = 0;
  Raw result;

  TAVRIN_PLATFORM_NAMES(AIInstallResult)
  static constexpr auto go_fields() {
    using T = AIInstallResult;
    return std::tuple{json::field("runId", &T::runId), json::field("turn", &T::turn).go_type("int"),
                      json::field("maxTurns", &T::maxTurns).go_type("int"),
                      json::field("result", &T::result)};
  }
};

// Query values of a runtime configuration fetch that are not part of the
// platform's records.
struct RuntimeVersions {
  // An empty version adds no parameter to the fetch: with NodeVersion set and NPMVersion empty,
  // the query holds just nodeVersion.
  std::string NodeVersion, NPMVersion;

  TAVRIN_PLATFORM_NAMES(RuntimeVersions)
  static constexpr auto go_fields() {
    using T = RuntimeVersions;
    // These keys are not the query's names: the request spells the first one nodeVersion. Changing
    // a key here is therefore no way to rename a parameter.
    return std::tuple{json::field("NodeVersion", &T::NodeVersion),
                      json::field("NPMVersion", &T::NPMVersion)};
  }
};
// Narrows a runtime configuration fetch to a platform, group and model; an empty part is left out
// of the query. It is absent from the record list below, like RuntimeVersions, so neither gets an
// encode and decode pair.
struct RuntimeConfigTarget {
  // The order matters to callers that use brace initialization, such as RuntimeConfigTarget{"p1",
  // "", "m 1"}. All three are strings, so swapping two of them would still compile and send the
  // values under the wrong names.
  std::string APIPlatformID, GroupID, ModelID;

  TAVRIN_PLATFORM_NAMES(RuntimeConfigTarget)
  static constexpr auto go_fields() {
    using T = RuntimeConfigTarget;
    return std::tuple{json::field("APIPlatformID", &T::APIPlatformID),
                      json::field("GroupID", &T::GroupID), json::field("ModelID", &T::ModelID)};
  }
};

#undef TAVRIN_PLATFORM_NAMES

// Every record above, for the declarations below and their definitions.
// clang-format off
#define TAVRIN_PLATFORM_RECORDS(X) \
  X(AgentCatalogEntry) \
  X(Offering) \
  X(Session) \
  X(RuntimeVersionRange) \
  X(RuntimeConfigMatch) \
  X(RuntimeActionMethod) \
  X(RuntimeAction) \
  X(RuntimeWorkflowStep) \
  X(RuntimeWorkflowRule) \
  X(RuntimeWorkflow) \
  X(RuntimeConfigFile) \
  X(RuntimeScript) \
  X(RuntimeConfig) \
  X(AgentStateEvent) \
  X(AgentStateReport) \
  X(DiagnosticEvent) \
  X(AIInstallResult)
// clang-format on

// One pair per record. decode() takes the record's own JSON value; a value
// that is not an object (null aside, which gives the default record) fails.
#define TAVRIN_PLATFORM_RECORD(T) \
  Value encode(const T& v);       \
  base::Result<T> decode_##T(const Value& v);
// For Offering this declares encode(const Offering&) and decode_Offering(const Value&). The
// encoders can share one name because their arguments differ; the decoders all take a Value and
// differ just in what they return, which C++ cannot overload on, so the record's name is part of
// theirs. The helper macro is then undefined, and records.cpp reuses its name for the definitions.
TAVRIN_PLATFORM_RECORDS(TAVRIN_PLATFORM_RECORD)
#undef TAVRIN_PLATFORM_RECORD

// A JSON list of records, written in order.
template <class T>
Value encode_list(const std::vector<T>& items) {
  // Starting from an array, not a default Value, makes an empty vector come out as [].
  Value out = Value::array();
  // The overload of encode() is picked by the item type, so a list of a type without an encoder,
  // such as RuntimeVersions, does not compile.
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

}  // namespace tavrin::platformclient
