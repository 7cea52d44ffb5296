# Writes OUT with the version from `git describe`, or FALLBACK outside a git checkout. Runs on
# every build and rewrites the file only when the text changed, so nothing relinks needlessly.
execute_process(
  COMMAND git -C "${SRC}" describe --tags --always --dirty
  OUTPUT_VARIABLE version
  RESULT_VARIABLE rc
  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR version STREQUAL "")
  set(version "${FALLBACK}")
endif()
set(text "#include \"internal/core/version.h\"\n\nnamespace core {\n\nconst char* Version() { return \"${version}\"; }\n\n}  // namespace core\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
