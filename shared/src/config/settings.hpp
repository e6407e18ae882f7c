#pragma once

// The desktop application's settings file "orvikrc" in the XDG configuration home: one section
// "[server]" with the keys "host" and "token". Nothing caches it: every operation that needs
// host and token loads the file when it runs, so a save is seen by every later operation.

#include <string>

#include "core/error.hpp"
#include "core/orvik_configuration.hpp"

namespace orvik {

// The path of the settings file, or "" when there is no configuration home (no home directory
// and no absolute XDG_CONFIG_HOME) or it cannot be created. Creates the missing directories.
std::string config_path();

// The stored host and token; whatever goes wrong (no file, unreadable, malformed), the missing
// values are empty. Reports nothing.
OrvikConfiguration load_config();

// Stores `config` as the whole file, readable and writable by its owner only. The file is
// replaced atomically, so a load that overlaps a save sees the old or the new file, never a
// torn one. A value holding a line break (which would add lines of its own) is refused and
// nothing is written.
Result<void> save_config(OrvikConfiguration config);

}  // namespace orvik
