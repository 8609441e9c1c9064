// The memory-conserving loader: finds an entry by scanning the list file's framing (scan.h) and
// decodes only that entry, falling back to a full decode when the framing is not what the scan
// expects. Each instance keeps the entries it loaded, keyed by lower-cased path and code, and hands
// freed memory back to the system after every load.
#pragma once

#include <memory>

#include "component/geodata/loader/loader.h"

namespace component::geodata::loader {

std::unique_ptr<LoaderImplementation> NewMemConservativeLoader();

}  // namespace component::geodata::loader
