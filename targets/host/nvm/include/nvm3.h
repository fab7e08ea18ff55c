// The object store of the application core's flash: objects of up to NVM3_MAX_OBJECT_SIZE bytes
// and 32-bit counters, each under a 32-bit key. Only the calls the firmware makes.
//
// Every call takes the store's lock through the hooks nvm3_lockBegin/nvm3_lockEnd, which the
// firmware provides, so calls are thread-safe once the firmware's lock exists; none is
// interrupt-safe, and a call may block for a flash write. A write or delete either happens
// completely or not at all, also across a reset or a power loss.
#ifndef NVM3_H
#define NVM3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Ecode_t;
typedef uint32_t nvm3_ObjectKey_t;
typedef struct nvm3_Handle nvm3_Handle_t;

#define ECODE_NVM3_OK ((Ecode_t)0)
#define ECODE_EMDRV_NVM3_BASE ((Ecode_t)0xF000E000)
/// The store could not be read (no medium, unreadable directory).
#define ECODE_NVM3_ERR_READ_FAILED (ECODE_EMDRV_NVM3_BASE | 0x12)
/// The handle is not the opened default instance.
#define ECODE_NVM3_ERR_NOT_OPENED (ECODE_EMDRV_NVM3_BASE | 0x07)
/// A missing pointer for a non-empty transfer or an output.
#define ECODE_NVM3_ERR_PARAMETER (ECODE_EMDRV_NVM3_BASE | 0x09)
#define ECODE_NVM3_ERR_KEY_NOT_FOUND (ECODE_EMDRV_NVM3_BASE | 0x0B)
/// A data read of a counter.
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_DATA (ECODE_EMDRV_NVM3_BASE | 0x0C)
/// A counter read of a data object.
#define ECODE_NVM3_ERR_OBJECT_IS_NOT_A_COUNTER (ECODE_EMDRV_NVM3_BASE | 0x0D)
/// A data object larger than NVM3_MAX_OBJECT_SIZE.
#define ECODE_NVM3_ERR_WRITE_DATA_SIZE (ECODE_EMDRV_NVM3_BASE | 0x0F)
/// The medium refused the write; the object is as it was.
#define ECODE_NVM3_ERR_WRITE_FAILED (ECODE_EMDRV_NVM3_BASE | 0x10)
/// A read whose range does not fit the object or the caller's buffer; nothing was copied.
#define ECODE_NVM3_ERR_READ_DATA_SIZE (ECODE_EMDRV_NVM3_BASE | 0x11)

#define NVM3_OBJECTTYPE_DATA 0u
#define NVM3_OBJECTTYPE_COUNTER 1u

/// Largest data object in bytes, as the chip's store is configured.
#define NVM3_MAX_OBJECT_SIZE 4092u

/// The object's type (NVM3_OBJECTTYPE_*) and length in bytes (4 for a counter).
Ecode_t nvm3_getObjectInfo(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* type, size_t* len);

/// Copies the whole data object to value, which holds len bytes; an object larger than len is
/// ECODE_NVM3_ERR_READ_DATA_SIZE, a smaller one leaves the rest of value as it was.
Ecode_t nvm3_readData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t len);

/// Copies len bytes from offset ofs of the data object; a range past its end is
/// ECODE_NVM3_ERR_READ_DATA_SIZE (len 0 at the very end is allowed).
Ecode_t nvm3_readPartialData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, void* value, size_t ofs,
                             size_t len);

/// Creates or replaces the object under key (of either type) with len bytes from value.
Ecode_t nvm3_writeData(nvm3_Handle_t* h, nvm3_ObjectKey_t key, const void* value, size_t len);

Ecode_t nvm3_readCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t* value);

/// Creates or replaces the object under key (of either type) with a counter of value.
Ecode_t nvm3_writeCounter(nvm3_Handle_t* h, nvm3_ObjectKey_t key, uint32_t value);

/// Removes the object; ECODE_NVM3_ERR_KEY_NOT_FOUND when there is none.
Ecode_t nvm3_deleteObject(nvm3_Handle_t* h, nvm3_ObjectKey_t key);

/// Provided by the firmware: the store calls lockBegin before and lockEnd after every operation,
/// on the calling thread.
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);

#ifdef __cplusplus
}
#endif

#endif
