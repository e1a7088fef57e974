#pragma once
// Rovan's short state for the service manager (systemctl status):
// "Com1 Com2 polling, 32 terminals, 0 requests waiting", lost lines named.
#include <string>

#include "rovan/link/link_health.h"

namespace rovan {

std::string ServiceStatus(const LinkHealth& health);

}  // namespace rovan
