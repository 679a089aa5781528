// The generated message classes of the node's API schema (packages api and nodestatus), as the
// front end sees them. The code is generated once, by the proto tree, and linked from there; the
// client stubs (grpc++) are included only by the gRPC client's own source files.
#pragma once

#include "dropnote.pb.h"    // IWYU pragma: export
#include "nodestatus.pb.h"  // IWYU pragma: export
