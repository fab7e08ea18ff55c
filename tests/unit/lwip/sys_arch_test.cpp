/*
 * Tests the lwIP system layer on top of the kernel: mailboxes, the nesting protection lock and the
 * check that guards the raw API. StartStack has to run first in each test, and the calls are then
 * made inside run_in_thread.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "firmware_env.h"
#include "log_capture.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"

namespace {

using firmware_env::run_in_thread;

// Brings the stack up once per process. tcpip_init returns before its thread is ready, so the
// semaphore is signalled from the init callback, and a wait with timeout 0 blocks until then.
void StartStack() {
    static std::once_flag once;
    std::call_once(once, [] {
        firmware_env::start();
        run_in_thread([] {
            static sys_sem_t started = nullptr;
            ASSERT_EQ(sys_sem_new(&started, 0), ERR_OK);
            tcpip_init([](void*) { sys_sem_signal(&started); }, nullptr);
            EXPECT_EQ(sys_arch_sem_wait(&started, 0), 1u);
        });
    });
}

TEST(LwipSysArch, MailboxesKeepOrderRefuseWhenFullAndTimeOut) {
    StartStack();
    run_in_thread([] {
        sys_mbox_t mbox = nullptr;
        ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
        int a = 1, b = 2, c = 3;
        const auto errors = lwip_stats.sys.mbox.err;
        EXPECT_EQ(sys_mbox_trypost(&mbox, &a), ERR_OK);
        sys_mbox_post(&mbox, &b);
        // The box holds two messages, so a and b fill it and c is refused and counted as an error.
        // A blocking post would wait here instead.
        EXPECT_EQ(sys_mbox_trypost(&mbox, &c), ERR_MEM);
        EXPECT_EQ(lwip_stats.sys.mbox.err, errors + 1);

        void* msg = nullptr;
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 10), 1u);
        EXPECT_EQ(msg, &a);
        // No place for the message: it is taken all the same.
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, nullptr, 10), 1u);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &msg), SYS_MBOX_EMPTY);
        EXPECT_EQ(msg, nullptr);
        // Set to a non-null value so that the null found afterwards proves the timeout cleared it.
        msg = &c;
        const u32_t before = sys_now();
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &msg, 20), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(msg, nullptr);
        EXPECT_GE(sys_now() - before, 20u);
        sys_mbox_free(&mbox);
        EXPECT_EQ(mbox, nullptr);
    });
}

TEST(LwipSysArch, ProtectionNestsOnOneThread) {
    StartStack();
    run_in_thread([] {
        const sys_prot_t outer = sys_arch_protect();
        // Taken again by the same thread, so a lock that did not nest would block here. The values
        // are given back in reverse order.
        const sys_prot_t inner = sys_arch_protect();
        sys_arch_unprotect(inner);
        sys_arch_unprotect(outer);
    });
}

TEST(LwipSysArch, RawApiWithoutTheCoreLockIsAFailedCheck) {
    StartStack();
    EXPECT_EXIT(
        {
            log_crash_to_stderr();
            run_in_thread([] { (void)udp_new(); });
        },
        testing::ExitedWithCode(70), "vesk_check failed");
    // With it, the same call is fine.
    run_in_thread([] {
        // The lock is held over udp_remove as well, since that is also a raw API call.
        LOCK_TCPIP_CORE();
        udp_pcb* pcb = udp_new();
        EXPECT_NE(pcb, nullptr);
        udp_remove(pcb);
        UNLOCK_TCPIP_CORE();
    });
}

}  // namespace
