#include "internal/platformclient/records.h"

namespace tavrin::platformclient {

// Each record's members are declared once, in records.h.
#define TAVRIN_PLATFORM_RECORD(T)                        \
  Value encode(const T& v) { return json::to_value(v); } \
  base::Result<T> decode_##T(const Value& v) { return json::read_record<T>(v); }
TAVRIN_PLATFORM_RECORDS(TAVRIN_PLATFORM_RECORD)
#undef TAVRIN_PLATFORM_RECORD

}  // namespace tavrin::platformclient
