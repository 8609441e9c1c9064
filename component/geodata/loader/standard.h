// The standard loader: reads the whole list file and finds the entry in it. Stateless.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/geodata/loader/loader.h"

namespace component::geodata::loader {

std::unique_ptr<LoaderImplementation> NewStandardLoader();

// The whole file at `path`; the system's error when it cannot be opened or read.
common::Result<std::vector<uint8_t>> ReadFile(const std::string& path);
// The whole file of that name in the home directory.
common::Result<std::vector<uint8_t>> ReadAsset(std::string_view file_name);

}  // namespace component::geodata::loader
