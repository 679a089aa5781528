// PermissionsService: what the application asks the platform for before it starts. A Linux
// desktop grants a desktop program everything it uses (files, clipboard), so the request asks
// for nothing and completes at once.
#pragma once

#include "utils/task.hpp"

namespace fe {

class PermissionsService {
 public:
  Task<void> requestPermissions() { co_return; }
};

}  // namespace fe
