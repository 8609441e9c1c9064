// The configured sniffer dispatcher, installed in the dispatcher through UpdateSniffer.
#pragma once

#include <memory>

#include "tunnel/sniffer_iface.h"

namespace component::sniffer {
class Dispatcher;
}

namespace tunnel {

// The dispatcher's face of `dispatcher`; none for none.
SnifferDispatcherPtr NewSniffer(std::shared_ptr<component::sniffer::Dispatcher> dispatcher);

}  // namespace tunnel
