// The version of this build: `git describe` of the checkout it was built from, or the
// project's version when built outside git.
#pragma once

namespace core {

const char* Version();

}  // namespace core
