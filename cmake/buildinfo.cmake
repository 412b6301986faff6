# Run with cmake -P at every build: records the source revision and whether the tree had
# uncommitted changes, rewriting OUT only when they changed.
set(revision "")
set(modified "false")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(revision "")
  else()
    execute_process(COMMAND "${GIT}" -C "${SRC}" status --porcelain
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND NOT changes STREQUAL "")
      set(modified "true")
    endif()
  endif()
endif()
set(body "// Generated at build time; do not edit.\n#include \"connector/core/version.hpp\"\n\n")
string(APPEND body "namespace connector {\nconst BuildInfo buildInfo = {true, \"${revision}\", ${modified}};\n}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
