// The session component as its users include it: AuthService, Session, the shared errors and
// NewAuthService.
#pragma once

#include "internal/auth/service.h"  // IWYU pragma: export
