// Kernel object types of lwIP's system layer. Each is an opaque handle that the firmware's
// lwip/ layer defines (a runtime-core mutex, semaphore or message queue, or the thread
// wrapper); null means "not created".
#ifndef PELORIX_LWIP_ARCH_SYS_ARCH_H
#define PELORIX_LWIP_ARCH_SYS_ARCH_H

#include <stddef.h>
#include <stdint.h>

typedef struct SysArchMutex* sys_mutex_t;
typedef struct SysArchSem* sys_sem_t;
typedef struct SysArchMbox* sys_mbox_t;
typedef struct SysArchThread* sys_thread_t;
// What sys_arch_protect returns and sys_arch_unprotect takes back.
typedef uint32_t sys_prot_t;

#ifdef __cplusplus
extern "C" {
#endif
/// A failed check unless the caller holds the stack's core lock (once the stack runs).
void sys_check_core_locking(void);
#ifdef __cplusplus
}
#endif

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

#define sys_mutex_valid(m) ((m) != NULL && *(m) != NULL)
#define sys_mutex_set_invalid(m) (*(m) = NULL)
#define sys_sem_valid(s) ((s) != NULL && *(s) != NULL)
#define sys_sem_valid_val(s) ((s) != NULL)
#define sys_sem_set_invalid(s) (*(s) = NULL)
#define sys_sem_set_invalid_val(s) ((s) = NULL)
#define sys_mbox_valid(m) ((m) != NULL && *(m) != NULL)
#define sys_mbox_valid_val(m) ((m) != NULL)
#define sys_mbox_set_invalid(m) (*(m) = NULL)
#define sys_mbox_set_invalid_val(m) ((m) = NULL)

#endif  // PELORIX_LWIP_ARCH_SYS_ARCH_H
