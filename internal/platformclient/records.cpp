#include "internal/platformclient/records.h"

namespace tavrin::platformclient {

// Each record's members are declared once, in records.h.
#define TAVRIN_PLATFORM_RECORD(T)                        \
  Value encode(const T& v) { return json::to_value(v); } \
  base::Result<T> decode_##T(const Value& v) { return json::read_record<T>(v); }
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

}  // namespace tavrin::platformclient
