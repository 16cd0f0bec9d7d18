// Small private state files the agent keeps beside agent.json: written
// atomically (temporary file, fsync, rename, directory fsync) with mode 0600,
// and read back only when they still look private.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace fm::nft {

// Replaces dir/name with data. The directory (and missing parents) is created
// with mode 0700. A crash leaves either the old or the new content.
Status WriteStateFile(const std::string& dir, std::string_view name, std::string_view data);

// Reads dir/name (at most max_bytes). Fails when the file is missing, not a
// regular file, owned by another user, readable or writable by group or
// others, or larger than max_bytes. A missing file fails with
// ErrorKind::NotFound.
Result<std::string> ReadStateFile(const std::string& dir, std::string_view name, size_t max_bytes);

// Removes dir/name; a missing file is no error.
Status RemoveStateFile(const std::string& dir, std::string_view name);

// dir/name, with "." for an empty dir.
std::string StateFilePath(const std::string& dir, std::string_view name);

}  // namespace fm::nft
