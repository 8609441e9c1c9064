/*
 * Keeps one process-wide table from loader names to creator functions, and wraps what the chosen
 * creator returns in a Loader. The two lookups defined here ask the home-directory model for the
 * current list file's name on each call and hand it to the wrapped implementation.
 */
#include "component/geodata/loader/loader.h"

#include <map>
#include <mutex>

#include "component/geodata/loader/memconservative.h"
#include "component/geodata/loader/standard.h"
#include "constant/path.h"

namespace component::geodata::loader {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderCreator, std::less<>> creators{
      {std::string(kStandardLoader), NewStandardLoader},
      {std::string(kMemConservativeLoader), NewMemConservativeLoader},
  };
};

Registry& TheRegistry() {
  // Built on first use, so a registration made during static initialisation already finds the
  // built-in creators.
  static Registry r;
  return r;
}

}  // namespace

common::Result<std::vector<CIDR>> Loader::LoadGeoIP(std::string_view code) {
  return impl_->LoadIPByPath(constant::Path().GeoIPName(), code);
}

common::Result<std::vector<Domain>> Loader::LoadGeoSite(std::string_view list) {
  return impl_->LoadSiteByPath(constant::Path().GeoSiteName(), list);
}

void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.creators.insert_or_assign(std::move(name), std::move(creator));
}

common::Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  LoaderCreator creator;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(name);
    if (it == r.creators.end())
      return common::Fail(common::Errorf("unable to locate GeoData loader {}", name));
    // Copied so that the creator runs after the lock is released; one that used the registry
    // itself would otherwise deadlock.
    creator = it->second;
  }
  return std::make_unique<Loader>(creator());
}

}  // namespace component::geodata::loader
