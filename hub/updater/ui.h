// The dashboard updater: fills the dashboard folder from an archive (zip or tar.gz) on the web, on
// request or, when a configuration is applied, while the folder is still empty. The archive is
// unpacked into "downloadUI.tmp" in the home directory first; only then is the dashboard folder
// emptied and filled, lifting a single top-level folder of the archive. A dashboard folder that is,
// or contains, the home directory or a SAFE_PATHS folder is refused, since it is emptied.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/net/conn.h"

namespace hub::updater {

class UIUpdater {
 public:
  UIUpdater(std::string url, std::string path, bool auto_download);

  // Downloads only when allowed and the folder is empty or missing; failures are logged.
  common::net::Task<void> AutoDownloadUI();
  // Downloads unconditionally.
  common::net::Task<common::Result<void>> DownloadUI();

  const std::string& Path() const { return externalUIPath; }
  const std::string& Url() const { return externalUIURL; }
  bool AutoDownload() const { return autoDownloadUI; }

 private:
  common::net::Task<common::Result<void>> downloadUI();

  const std::string externalUIURL;
  const std::string externalUIPath;
  const bool autoDownloadUI;
};

// From the configuration's `external-ui`, `external-ui-url` and `external-ui-name`.
std::shared_ptr<UIUpdater> NewUiUpdater(const std::string& external_ui, std::string url,
                                        const std::string& name);

// The process-wide updater the REST controller uses; until the first apply, one made from empty values.
std::shared_ptr<UIUpdater> DefaultUIUpdater();
void SetDefaultUIUpdater(std::shared_ptr<UIUpdater> updater);

}  // namespace hub::updater
