// List loaders: an implementation finds one entry of a GeoIP or GeoSite list file (by file name under
// the home directory, or in bytes already read); the Loader adds the two lookups in the current list
// files. Implementations are registered by name: "standard" decodes the whole list, "memconservative"
// (the default of the geodata service) scans the file's framing and decodes only the entry it wants.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/geodata/loader/records.h"

namespace component::geodata::loader {

inline constexpr std::string_view kStandardLoader = "standard";
inline constexpr std::string_view kMemConservativeLoader = "memconservative";

// Every operation may be called from any thread.
class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  virtual common::Result<std::vector<CIDR>> LoadIPByPath(std::string_view file_name,
                                                         std::string_view code) = 0;
  virtual common::Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> bytes,
                                                          std::string_view code) = 0;
  virtual common::Result<std::vector<Domain>> LoadSiteByPath(std::string_view file_name,
                                                             std::string_view list) = 0;
  virtual common::Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> bytes,
                                                              std::string_view list) = 0;
};

class Loader : public LoaderImplementation {
 public:
  explicit Loader(std::unique_ptr<LoaderImplementation> impl) : impl_(std::move(impl)) {}

  common::Result<std::vector<CIDR>> LoadIPByPath(std::string_view file_name, std::string_view code) override {
    return impl_->LoadIPByPath(file_name, code);
  }
  common::Result<std::vector<CIDR>> LoadIPByBytes(std::span<const uint8_t> bytes,
                                                  std::string_view code) override {
    return impl_->LoadIPByBytes(bytes, code);
  }
  common::Result<std::vector<Domain>> LoadSiteByPath(std::string_view file_name,
                                                     std::string_view list) override {
    return impl_->LoadSiteByPath(file_name, list);
  }
  common::Result<std::vector<Domain>> LoadSiteByBytes(std::span<const uint8_t> bytes,
                                                      std::string_view list) override {
    return impl_->LoadSiteByBytes(bytes, list);
  }

  // In the GeoIP and GeoSite list files last recorded by the home-directory model.
  common::Result<std::vector<CIDR>> LoadGeoIP(std::string_view code);
  common::Result<std::vector<Domain>> LoadGeoSite(std::string_view list);

 private:
  std::unique_ptr<LoaderImplementation> impl_;
};

using LoaderCreator = std::function<std::unique_ptr<LoaderImplementation>()>;

// Adds or replaces a creator; "standard" and "memconservative" are there from the start.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator);

// A new loader from the named creator on every call; an unknown name fails with "unable to locate
// GeoData loader <name>".
common::Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

}  // namespace component::geodata::loader
