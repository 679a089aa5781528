// Whether the request message of a call arrived flagged as compressed. grpc core hands such a
// message to the application as it is when the call declares no encoding; the flag is visible
// only through a test accessor of grpc core (exported by libgrpc 1.51, declared in no public
// header). The build checks that the accessor still links (dropnote_be/CMakeLists.txt), and the
// black-box test of a compressed-flagged frame checks what the server answers.
#pragma once

struct grpc_call;

namespace dropnote::api_server {

bool last_message_flagged_compressed(grpc_call* call);

}  // namespace dropnote::api_server
