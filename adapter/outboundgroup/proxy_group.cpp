/*
 * Steps through a health wrapper, one layer deep, and finds the group faces with a dynamic cast.
 */
#include "adapter/outboundgroup/proxy_group.h"

namespace adapter::outboundgroup {

namespace {
constant::ProxyAdapter* LookThrough(constant::ProxyAdapter* adapter) {
  // The result is not owned, so the outbound must outlive its use.
  if (auto* proxy = dynamic_cast<constant::Proxy*>(adapter)) return proxy->Adapter().get();
  return adapter;
}
}  // namespace

ProxyGroup* AsProxyGroup(constant::ProxyAdapter* adapter) {
  return dynamic_cast<ProxyGroup*>(LookThrough(adapter));
}

SelectAble* AsSelectAble(constant::ProxyAdapter* adapter) {
  return dynamic_cast<SelectAble*>(LookThrough(adapter));
}

}  // namespace adapter::outboundgroup
