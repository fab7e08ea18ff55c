# Runs the version generator outside any git tree with given origins and checks the macro.
# Each case: origin given | expected PELORIX_GIT_ORIGIN line value (C literal).
set(cases
    "https://user:token@example.com/repo.git|\"https://example.com/repo.git\""
    "ssh://git@example.com/r.git|\"ssh://example.com/r.git\""
    "git@example.com:team/r.git|\"git@example.com:team/r.git\""
    "/srv/git/pelorix|\"/srv/git/pelorix\""
    "C:\\x \"q\"|\"C:\\\\x \\\"q\\\"\"")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/src")
set(failures 0)
foreach(case IN LISTS cases)
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} origin)
    math(EXPR rest "${bar} + 1")
    string(SUBSTRING "${case}" ${rest} -1 expected)
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${WORK_DIR}/src"
            "-DGIT_EXECUTABLE=" "-DHEADER=${WORK_DIR}/v.h" "-DVERSION_ID_FILE=${WORK_DIR}/id"
            "-DVERSION=r1" "-DFIRMWARE_ORIGIN=Local" "-DGIT_ORIGIN=${origin}" "-DTARGET=1"
            -P "${GENERATOR}"
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(SEND_ERROR "generator failed for origin [${origin}]")
        math(EXPR failures "${failures} + 1")
        continue()
    endif()
    file(STRINGS "${WORK_DIR}/v.h" line REGEX "^#define PELORIX_GIT_ORIGIN ")
    string(REPLACE "#define PELORIX_GIT_ORIGIN " "" got "${line}")
    if(NOT got STREQUAL expected)
        message(SEND_ERROR "origin [${origin}]: got [${got}], expected [${expected}]")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

# Outside a git tree: the placeholder hash, byte for byte in the id file.
file(READ "${WORK_DIR}/id" id)
if(NOT id STREQUAL "00000000")
    message(SEND_ERROR "version-id outside git is [${id}], expected [00000000]")
    math(EXPR failures "${failures} + 1")
endif()
if(failures)
    message(FATAL_ERROR "${failures} failure(s)")
endif()
