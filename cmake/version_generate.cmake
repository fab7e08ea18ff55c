# Build-time half of version.cmake (cmake -P). Inputs: SOURCE_DIR, GIT_EXECUTABLE, HEADER,
# VERSION_ID_FILE, VERSION, FIRMWARE_ORIGIN, GIT_ORIGIN (empty: ask git), TARGET.

function(git_output out)
    set(${out} "" PARENT_SCOPE)
    if(NOT GIT_EXECUTABLE)
        return()
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks ${ARGN}
        WORKING_DIRECTORY "${SOURCE_DIR}"
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_QUIET
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(result EQUAL 0)
        set(${out} "${output}" PARENT_SCOPE)
    endif()
endfunction()

# Only this tree's own repository counts, not one that happens to contain it.
git_output(toplevel rev-parse --show-toplevel)
if(toplevel)
    file(REAL_PATH "${toplevel}" toplevel)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(NOT toplevel STREQUAL source_real)
        set(GIT_EXECUTABLE "")
    endif()
else()
    set(GIT_EXECUTABLE "")
endif()

git_output(head rev-parse --verify -q HEAD)
string(TOLOWER "${head}" head)
if(head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 8 git_hash)
else()
    set(git_hash "00000000")
endif()

git_output(branch symbolic-ref -q --short HEAD)
if(NOT branch)
    if(GIT_EXECUTABLE)
        set(branch "HEAD")  # detached
    else()
        set(branch "unknown")
    endif()
endif()

set(dirty 0)
if(GIT_EXECUTABLE)
    git_output(changes status --porcelain --untracked-files=no)
    if(changes)
        set(dirty 1)
    endif()
endif()

if(GIT_ORIGIN STREQUAL "")
    git_output(GIT_ORIGIN remote get-url origin)
    if(GIT_ORIGIN STREQUAL "")
        set(GIT_ORIGIN "unknown")
    endif()
endif()
# Credentials in a remote URL (https://user:token@host/...) must not end up in the image.
string(REGEX REPLACE "^([A-Za-z][A-Za-z0-9+.-]*://)[^/@]*@" "\\1" GIT_ORIGIN "${GIT_ORIGIN}")

string(TIMESTAMP build_date "%Y-%m-%d" UTC)

function(c_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REGEX REPLACE "[\r\n\t]" " " value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

c_string(q_hash "${git_hash}")
c_string(q_branch "${branch}")
c_string(q_date "${build_date}")
c_string(q_version "${VERSION}")
c_string(q_origin "${FIRMWARE_ORIGIN}")
c_string(q_git_origin "${GIT_ORIGIN}")

set(content "// Generated at build time by cmake/version_generate.cmake. Do not edit.
#ifndef PELORIX_VERSION_GENERATED_H
#define PELORIX_VERSION_GENERATED_H

#define PELORIX_GIT_HASH ${q_hash}
#define PELORIX_GIT_BRANCH ${q_branch}
#define PELORIX_BUILD_DATE ${q_date}
#define PELORIX_BUILD_IS_DIRTY ${dirty}
#define PELORIX_VERSION ${q_version}
#define PELORIX_FIRMWARE_ORIGIN ${q_origin}
#define PELORIX_GIT_ORIGIN ${q_git_origin}
#define PELORIX_TARGET ${TARGET}

#endif  // PELORIX_VERSION_GENERATED_H
")

# Written only on change, so that an unchanged record recompiles nothing.
function(write_if_changed path text)
    if(EXISTS "${path}")
        file(READ "${path}" old)
        if(old STREQUAL text)
            return()
        endif()
    endif()
    get_filename_component(dir "${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${path}.tmp" "${text}")
    file(RENAME "${path}.tmp" "${path}")
endfunction()

write_if_changed("${HEADER}" "${content}")
write_if_changed("${VERSION_ID_FILE}" "${git_hash}")
