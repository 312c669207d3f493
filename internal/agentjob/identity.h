#pragma once
// The job's own device identity: the fallback device and user ids of an
// install job (a request's own ids win) and the source of the device's
// fingerprint hashes. It is derived from the machine id, so the job and the
// desktop program arrive at the same device id on one machine, and it is
// kept in <base>/Tavrin/state/identity.json (directory 0700, file 0600) so
// that it stays stable when the machine id cannot be read.
//
// Several processes may create the file at once: each writes a temporary
// file and renames it into place; a loser whose rename fails adopts the
// winner's file. Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"
#include "internal/base/json.h"

namespace tavrin::agentjob {

struct Identity {
  std::string deviceId;                        // "device-" + base id
  std::string userId;                          // "desktop-" + base id
  std::vector<std::string> fingerprintHashes;  // left out of the file when empty
  std::string mode;                            // "machine"; left out when empty
};

base::json::Value encode(const Identity& identity);

using FingerprintSource = std::function<std::vector<std::string>()>;

// The lower-case hex SHA-256 of "platform:" + the machine id, as one list
// (empty when the machine id cannot be read).
std::vector<std::string> CollectFingerprintHashes();

// The identity under `base_dir`, read or created. A file that is missing,
// does not decode or lacks an id is replaced by a new identity whose base id
// is the first fingerprint hash, else 32 random hex digits. A file read
// with no hashes keeps its ids; the hashes are collected afresh in memory.
// Errors: a read failure other than a missing file, the random source, the
// write.
base::Result<Identity> LoadIdentityAt(
    const std::string& base_dir, const FingerprintSource& fingerprints = CollectFingerprintHashes);

// LoadIdentityAt of $LOCALAPPDATA when set and not empty, else of the
// user's configuration directory ("locate Tavrin state directory: ..."
// when neither is known).
base::Result<Identity> LoadIdentity();

// The file LoadIdentityAt(base_dir) uses.
std::string IdentityPath(const std::string& base_dir);

}  // namespace tavrin::agentjob
