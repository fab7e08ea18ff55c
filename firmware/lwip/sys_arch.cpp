// lwIP's system layer on the runtime core: time, protection, mutexes, semaphores, mailboxes and
// the stack's thread.
#include "lwip/sys.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/thread.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"

namespace {

// Created once by sys_init, which must run before the first sys_arch_protect, and kept from then
// on.
VeskMutex* lwip_protect_mutex = nullptr;

// What sys_arch_thread_entry needs to call an lwIP thread function, which returns nothing, from a
// runtime thread, whose callback returns int32_t.
struct SysArchThreadBody {
    lwip_thread_fn function;
    void* argument;
};

int32_t sys_arch_thread_entry(void* context) {
    auto* body = static_cast<SysArchThreadBody*>(context);
    body->function(body->argument);
    // lwIP's threads never end; one that does is a fault of the stack.
    vesk_crash("lwIP thread returned");
}

}  // namespace

// The handle types are opaque to lwIP; here they are the runtime core's objects.
struct SysArchThread {
    VeskThread* thread;
    // Embedded here because the new thread reads it through its context pointer after
    // sys_thread_new may already have returned.
    SysArchThreadBody body;
};

extern "C" {

void sys_init(void) {
    vesk_check(lwip_protect_mutex == nullptr);
    lwip_protect_mutex = vesk_mutex_alloc(VeskMutexTypeRecursive);
}

// The tick count is passed on unconverted while lwIP reads it as milliseconds, so its timers are
// right only with a tick of 1 ms. The timeouts below go the other way under the same rule.
u32_t sys_now(void) {
    return vesk_get_tick();
}

// Protected sections may nest: the mutex is recursive and counts the levels itself, so two
// protects need two unprotects before another thread gets in. The returned 1 carries no state and
// sys_arch_unprotect ignores it. Being a mutex, this excludes other threads but not interrupt
// handlers.
sys_prot_t sys_arch_protect(void) {
    vesk_check(vesk_mutex_acquire(lwip_protect_mutex, VeskWaitForever) == VeskStatusOk);
    return 1;
}

void sys_arch_unprotect(sys_prot_t pval) {
    (void)pval;
    vesk_check(vesk_mutex_release(lwip_protect_mutex) == VeskStatusOk);
}

err_t sys_mutex_new(sys_mutex_t* mutex) {
    // The handle must be null on entry, so creating over a live mutex fails here instead of losing
    // it. sys_mutex_free sets it back to null, which lets the same variable be used again.
    vesk_check(mutex != nullptr && *mutex == nullptr);
    *mutex = reinterpret_cast<sys_mutex_t>(vesk_mutex_alloc(VeskMutexTypeNormal));
    SYS_STATS_INC_USED(mutex);
    return ERR_OK;
}

void sys_mutex_free(sys_mutex_t* mutex) {
    vesk_check(sys_mutex_valid(mutex));
    vesk_mutex_free(reinterpret_cast<VeskMutex*>(*mutex));
    *mutex = nullptr;
    SYS_STATS_DEC(mutex.used);
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    vesk_check(vesk_mutex_acquire(reinterpret_cast<VeskMutex*>(*mutex), VeskWaitForever) ==
               VeskStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    vesk_check(vesk_mutex_release(reinterpret_cast<VeskMutex*>(*mutex)) == VeskStatusOk);
}

// The maximum count is 1, so signals don't add up: two signals before a wait release one wait, and
// the next one blocks. A count of 1 creates it already given.
err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    vesk_check(sem != nullptr && *sem == nullptr && count <= 1);
    *sem = reinterpret_cast<sys_sem_t>(vesk_semaphore_alloc(1, count));
    SYS_STATS_INC_USED(sem);
    return ERR_OK;
}

void sys_sem_free(sys_sem_t* sem) {
    vesk_check(sys_sem_valid(sem));
    vesk_semaphore_free(reinterpret_cast<VeskSemaphore*>(*sem));
    *sem = nullptr;
    SYS_STATS_DEC(sem.used);
}

void sys_sem_signal(sys_sem_t* sem) {
    // A binary semaphore already given stays given.
    (void)vesk_semaphore_release(reinterpret_cast<VeskSemaphore*>(*sem));
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    // For lwIP a timeout of 0 means wait without limit, whereas a wait of 0 here would return at
    // once.
    const VeskWait wait = timeout == 0 ? VeskWaitForever : timeout;
    const VeskStatus status = vesk_semaphore_acquire(reinterpret_cast<VeskSemaphore*>(*sem), wait);
    if (status == VeskStatusErrorTimeout)
        return SYS_ARCH_TIMEOUT;
    vesk_check(status == VeskStatusOk);
    // Not the time waited: this only has to differ from SYS_ARCH_TIMEOUT.
    return 1;
}

// An element is one pointer. The mailbox carries the address of a message and never its contents,
// so the message must stay alive until the receiver is done with it.
err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    vesk_check(mbox != nullptr && size >= 1);
    *mbox = reinterpret_cast<sys_mbox_t>(
        vesk_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*)));
    SYS_STATS_INC_USED(mbox);
    return ERR_OK;
}

// Releases the queue only. Messages still in it are lost as bare pointers, so the caller has to
// drain it first.
void sys_mbox_free(sys_mbox_t* mbox) {
    vesk_check(sys_mbox_valid(mbox));
    vesk_message_queue_free(reinterpret_cast<VeskMessageQueue*>(*mbox));
    *mbox = nullptr;
    SYS_STATS_DEC(mbox.used);
}

// Takes the address of msg because the queue copies the pointer's own bytes. It blocks while the
// mailbox is full, so the thread that empties a mailbox must not post to it this way.
void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    vesk_check(vesk_message_queue_put(reinterpret_cast<VeskMessageQueue*>(*mbox), &msg,
                                      VeskWaitForever) == VeskStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    // Zero wait: a full mailbox fails at once, and the caller still owns the message after
    // ERR_MEM.
    if (vesk_message_queue_put(reinterpret_cast<VeskMessageQueue*>(*mbox), &msg, 0) !=
        VeskStatusOk) {
        SYS_STATS_INC(mbox.err);
        return ERR_MEM;
    }
    return ERR_OK;
}

// Relies on vesk_message_queue_put accepting a zero wait from an interrupt.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    // lwIP may pass a null msg to discard a message; the queue still needs somewhere to write the
    // pointer it removes.
    void* scratch = nullptr;
    void** slot = msg != nullptr ? msg : &scratch;
    const VeskWait wait = timeout == 0 ? VeskWaitForever : timeout;
    const VeskStatus status =
        vesk_message_queue_get(reinterpret_cast<VeskMessageQueue*>(*mbox), slot, wait);
    if (status == VeskStatusErrorTimeout) {
        *slot = nullptr;
        return SYS_ARCH_TIMEOUT;
    }
    // A timeout is an ordinary outcome, but another failure can't be reported through this return
    // value.
    if (status != VeskStatusOk)
        vesk_crash("sys_arch_mbox_fetch: unexpected error");
    return 1;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    void* scratch = nullptr;
    void** slot = msg != nullptr ? msg : &scratch;
    // Unlike the blocking fetch, this reports each failure as an empty mailbox. Success is 0 here,
    // not 1.
    if (vesk_message_queue_get(reinterpret_cast<VeskMessageQueue*>(*mbox), slot, 0) !=
        VeskStatusOk) {
        *slot = nullptr;
        return SYS_MBOX_EMPTY;
    }
    return 0;
}

// The priority lwIP asks for is ignored, so the thread keeps the Normal priority that
// vesk_thread_alloc gives it. stacksize is in bytes and must satisfy vesk_thread_set_stack_size,
// so a multiple of 4.
sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize,
                            int prio) {
    (void)prio;
    vesk_check(thread != nullptr && stacksize > 0);
    auto* wrapper = static_cast<SysArchThread*>(malloc(sizeof(SysArchThread)));
    wrapper->body = {thread, arg};
    wrapper->thread = vesk_thread_alloc_ex(name, static_cast<uint32_t>(stacksize),
                                           sys_arch_thread_entry, &wrapper->body);
    // Start comes last, since the new thread may run at once and read the body. The wrapper is
    // never freed, as the thread uses it for as long as it lives.
    vesk_thread_start(wrapper->thread);
    return wrapper;
}

void sys_check_core_locking(void) {
    // Before tcpip_init (the stack not yet running) nothing can race.
    if (lock_tcpip_core == nullptr)
        return;
    // Passes only when the calling task itself holds the core lock; a lock held by some other
    // thread is not enough. The cast works because sys_mutex_new stores a VeskMutex in the handle.
    vesk_check(vesk_mutex_get_owner(reinterpret_cast<VeskMutex*>(lock_tcpip_core)) ==
               vesk_thread_get_current_id());
}

// A xorshift generator shared by all callers without a lock. State 0 means not yet seeded, and it
// can't come back, since these shifts turn a nonzero value into another nonzero value.
uint32_t sys_arch_rand(void) {
    // Not for secrets: ND and MLD delays, initial ports, mDNS probe spacing.
    static std::atomic<uint32_t> state{0};
    uint32_t x = state.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // The OR with 1 keeps the seed from being 0, even at tick 0. That seed is 1 and the three
        // steps take it to 8193, 8193 and 270369.
        next = x != 0 ? x : (vesk_get_tick() * 2654435761U) | 1U;
        next ^= next << 13;
        next ^= next >> 17;
        next ^= next << 5;
    } while (!state.compare_exchange_weak(x, next, std::memory_order_relaxed));
    return next;
}

void sys_arch_diag(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    // Cuts the text at 159 characters plus the terminator.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The finished line goes through "%s" so that a percent sign in it isn't read as a format
    // again.
    vesk_log_print_format(VeskLogLevelDebug, "Lwip", "%s", line);
}

void sys_arch_assert(const char* message, const char* file, int line) {
    // Logged before the crash, because vesk_crash is given the message without the file and line.
    vesk_log_print_format(VeskLogLevelError, "Lwip", "%s (%s:%d)", message, file, line);
    vesk_crash(message);
}

}  // extern "C"
