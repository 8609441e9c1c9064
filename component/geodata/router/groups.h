// The two domain-matcher groups built from a GeoSite list entry's records.
//
// The succinct group keeps Domain and Full records in the compact domain set (compared without regard
// to case) and tries keywords and regular expressions in record order on the name as given
// (case-sensitive). The perfect-hash group lower-cases the name and answers from its minimal perfect
// hash (Domain and Full), its keyword automaton (letters match in either case) and its regular
// expressions, in that order.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "component/geodata/loader/records.h"
#include "component/geodata/router/domain_matcher.h"

namespace component::geodata::router {

// A regular expression that does not compile, or a Domain or Full value the domain set refuses,
// fails the build; records of an unknown kind are skipped.
common::Result<std::shared_ptr<const DomainMatcher>> NewSuccinctMatcherGroup(
    const std::vector<loader::Domain>& domains);

// A record of an unknown kind fails with "unsupported domain type <n>"; so does a regular
// expression that does not compile.
common::Result<std::shared_ptr<const DomainMatcher>> NewMphMatcherGroup(
    const std::vector<loader::Domain>& domains);

}  // namespace component::geodata::router
