#pragma once
// A throwaway certificate authority for TLS tests, generated at run time so
// no key is ever committed. create() writes, into an existing directory:
//   ca.pem          the CA certificate (give it to clients as their CA file)
//   server.pem      a server certificate for 127.0.0.1, ::1, localhost and
//                   the extra host names given, signed by the CA
//   server.key      the server's private key
// Keys are P-256, certificates valid from an hour ago for a day.

#include <string>
#include <vector>

#include "internal/base/errors.h"

namespace tavrin::testing {

struct TestCa {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  static base::Result<TestCa> create(const std::string& dir,
                                     const std::vector<std::string>& extra_hosts = {});
};

}  // namespace tavrin::testing
