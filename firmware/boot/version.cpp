/*
 * Holds one constant version record, filled from the generated build macros, and hands out its
 * fields through getters that also accept null. Callers normally pass the result of version_get,
 * which is never null.
 */
#include "boot/version.h"

#include "pelorix_version_generated.h"

namespace {

// The initialisers must stay in the order in which Version declares its fields, as C++ requires
// for designated initialisers.
constexpr Version version_build = {
    .magic = VERSION_MAGIC,
    .major = VERSION_MAJOR,
    .minor = VERSION_MINOR,
    .git_hash = PELORIX_GIT_HASH,
    .git_branch = PELORIX_GIT_BRANCH,
    .build_date = PELORIX_BUILD_DATE,
    .version = PELORIX_VERSION,
    .target = PELORIX_TARGET,
    .build_is_dirty = PELORIX_BUILD_IS_DIRTY != 0,
    .firmware_origin = PELORIX_FIRMWARE_ORIGIN,
    .git_origin = PELORIX_GIT_ORIGIN,
};

}  // namespace

const Version* version_get(void) {
    // The record has static storage, so the pointer stays valid for the whole run and must not be
    // freed.
    return &version_build;
}

const char* version_get_githash(const Version* v) {
    return v ? v->git_hash : PELORIX_GIT_HASH;
}

const char* version_get_gitbranch(const Version* v) {
    return v ? v->git_branch : PELORIX_GIT_BRANCH;
}

const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return v ? v->build_date : PELORIX_BUILD_DATE;
}

const char* version_get_version(const Version* v) {
    return v ? v->version : PELORIX_VERSION;
}

uint8_t version_get_target(const Version* v) {
    return v ? v->target : PELORIX_TARGET;
}

bool version_get_dirty_flag(const Version* v) {
    return v ? v->build_is_dirty : false;
}

const char* version_get_firmware_origin(const Version* v) {
    return v ? v->firmware_origin : PELORIX_FIRMWARE_ORIGIN;
}

const char* version_get_git_origin(const Version* v) {
    return v ? v->git_origin : PELORIX_GIT_ORIGIN;
}
