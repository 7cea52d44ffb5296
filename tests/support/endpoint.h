// The WebSocket endpoint over a session service's blocking calls, for tests that have an
// AuthService (often a fake) rather than the service's own non-blocking look-up.
#pragma once

#include <memory>

#include "internal/auth/service.h"
#include "internal/endpoint/ws_endpoint.h"

namespace testsupport {

// GetSession runs on a small pool of threads of the server's own (joined when the server
// goes); SessionsExist on the caller's thread.
std::unique_ptr<pusher::Server> NewServerOverAuth(pusher::Hub* hub, pusher::RedisBridge* bridge,
                                                  auth::AuthService* authService,
                                                  pusher::ConnLimits connLimits = {},
                                                  pusher::PresenceLimits presenceLimits = {});

}  // namespace testsupport
