#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

constexpr uint16_t VERSION_MAGIC = 0xBE40;
constexpr uint8_t VERSION_MAJOR = 1;
constexpr uint8_t VERSION_MINOR = 1;

// The build's version record, fixed at build time. Read it through the getters below.
typedef struct Version {
    uint16_t magic;  // VERSION_MAGIC
    uint8_t major;   // record format
    uint8_t minor;
    const char* git_hash;  // abbreviated commit, 8 lower-case hex digits
    const char* git_branch;
    const char* build_date;       // YYYY-MM-DD
    const char* version;          // release version, such as "r1008"
    uint8_t target;               // hardware target number
    bool build_is_dirty;          // built from a tree with uncommitted changes
    const char* firmware_origin;  // who built it; "Official" for release builds
    const char* git_origin;       // address of the source repository
} Version;

// The getters take a record; given none they return the build's own compiled-in value.

const Version* version_get(void);
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
// Always "0": the record has no branch number.
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
// False when given none.
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
