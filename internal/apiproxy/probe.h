#pragma once
// The probe request that tells whether a tripped provider/model/protocol
// combination works again. Pure.

#include <chrono>
#include <string>

#include "internal/apiproxy/config.h"
#include "internal/apiproxy/exchange.h"
#include "internal/base/errors.h"

namespace tavrin::apiproxy {

struct ProbeRequest {
  std::string method;
  std::string url;
  std::string body;
  HeaderList headers;
  std::chrono::milliseconds limit{0};
};

// The probe of `p` (whose `model` and `protocol` are those of the key being
// probed). Fails with "invalid provider URL".
base::Result<ProbeRequest> buildProbeRequest(const Provider& p);

// Whether a probe answered with `status` counts as healthy.
bool probe_succeeded(const Provider& p, int status);

}  // namespace tavrin::apiproxy
