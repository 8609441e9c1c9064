// The route groups of the controller, mounted by the router.
#pragma once

#include "hub/route/router.h"

namespace hub::route {

void AddInfoRoutes(Router& r, bool is_debug);
// PATCH /configs, POST /configs/geo, /upgrade/geo, /upgrade/ui, /upgrade and /restart.
void AddConfigRoutes(Router& r);
// PUT /debug/gc and the pages under GET /debug/.
void AddDebugRoutes(Router& r);
void AddProxyRoutes(Router& r);
void AddConnectionRoutes(Router& r);
// The DNS-over-HTTPS handler, for every method.
Task<Response> DohHandler(Call& call);
// GET /ui/* from the external UI directory (`rest` is the path after "/ui").
Response ServeUIFile(const std::string& root, std::string_view rest);

}  // namespace hub::route
