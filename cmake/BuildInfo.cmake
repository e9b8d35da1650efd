# The build's identity for the about dialog: the application version, the
# commit the sources were built from ("unknown" outside a git tree) and the
# time that commit was first built here.
#
# As an included module it offers zelora_build_info(<target>): the target
# gets <zeq/build_info.h> from a header regenerated at every build. Run as a
# script (cmake -P) it writes that header, and rewrites it only when the
# commit changed, so an unchanged tree rebuilds nothing.

if(CMAKE_SCRIPT_MODE_FILE)
  set(commit "unknown")
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE git_out ERROR_QUIET RESULT_VARIABLE git_result
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(git_result EQUAL 0 AND git_out MATCHES "^[0-9a-f]+$")
      set(commit "${git_out}")
    endif()
  endif()
  if(EXISTS ${OUTPUT})
    file(STRINGS ${OUTPUT} old_commit REGEX "kCommitId\\[\\] = \"${commit}\"")
    if(old_commit)
      return()
    endif()
  endif()
  string(TIMESTAMP built "%Y-%m-%d %H:%M:%S")
  file(WRITE ${OUTPUT}.tmp
"#pragma once

// Generated at build time; do not edit.

namespace zeq::buildinfo {

inline constexpr char kAppVersion[] = \"${VERSION}\";
inline constexpr char kBuildTime[] = \"${built}\";
inline constexpr char kCommitId[] = \"${commit}\";

}  // namespace zeq::buildinfo
")
  file(RENAME ${OUTPUT}.tmp ${OUTPUT})
  return()
endif()

set(ZELORA_BUILD_INFO_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zelora_build_info target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/build_info)
  set(header ${dir}/zeq/build_info.h)
  add_custom_target(${target}_build_info
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${header}
            -DVERSION=${PROJECT_VERSION} -P ${ZELORA_BUILD_INFO_SCRIPT}
    BYPRODUCTS ${header}
    COMMENT "Build identity"
    VERBATIM)
  add_dependencies(${target} ${target}_build_info)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
