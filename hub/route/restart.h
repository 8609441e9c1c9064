// Replacing the running process with a fresh start of its program file.
#pragma once

#include <string>

#include "common/error.h"
#include "common/net/conn.h"

namespace hub::route {

// The path of the running program's file.
common::Result<std::string> ExecutablePath();

// Shuts the engine down, starts the program at `path` with this process's arguments, standard
// input, output and error, and ends this process: status 0 once the successor started, 1 if it
// could not be started.
common::net::Task<void> restartExecutable(std::string path);

}  // namespace hub::route
