// The product's data directory: the value of the environment variable
// LOCALAPPDATA joined with "CORVENTIDE". It holds the session logs (below
// "logs") and the broker's endpoint file.
//
// Threads: stateless; the variable is read anew on every call.
#pragma once

#include <filesystem>

namespace corventide {

// $LOCALAPPDATA/CORVENTIDE; empty when the variable is missing or empty.
std::filesystem::path dataDirectory();

}  // namespace corventide
