#pragma once
// Facts about this machine and user: OS version, machine id, the user's
// shell, free disk space. Each function reads the system afresh; the *_from
// forms take the file to read so tests can use their own.

#include <cstdint>
#include <string>

#include "internal/base/errors.h"

namespace tavrin::platform {

// VERSION_ID of /etc/os-release, unquoted ("12" on Debian 12). Fails when
// the file cannot be read or holds no VERSION_ID.
base::Result<std::string> os_version();
base::Result<std::string> os_version_from(const std::string& os_release_path);

// The machine id from /etc/machine-id: 32 lowercase hex digits. The one
// function the desktop and the agent both use, so they derive the same
// device id. Fails when missing or malformed.
base::Result<std::string> machine_id();
base::Result<std::string> machine_id_from(const std::string& path);

// The program for user shells: $SHELL when it is an absolute path to an
// executable file, else /bin/bash when executable, else /bin/sh.
std::string user_shell();

// Bytes available to an unprivileged user on the file system holding
// `path` (statvfs f_bavail * f_frsize).
base::Result<std::uint64_t> free_space(const std::string& path);

}  // namespace tavrin::platform
