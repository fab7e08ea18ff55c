/*
 * Keeps a table of kernel tasks that is refreshed by snapshots and turns run-time counters into
 * processor shares. A snapshot starts in vesk_thread_enumerate, which suspends the scheduler,
 * finds or adds an item for each task the kernel reports, and stamps it with the current tick. It
 * then hands over to vesk_thread_list_process, which drops items without that stamp and computes
 * shares from the difference between the last two snapshots. The figures therefore mean something
 * only from the second snapshot on. Item pointers stay valid until a snapshot drops their task or
 * the list is freed.
 */
#include "core/thread_list.h"

#include <stdlib.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include <FreeRTOS.h>
#include <task.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/memmgr_heap.h"
#include "vesk_cpu.h"

namespace {

// Above this a share is an artefact of a wrapped counter, not a measurement.
constexpr float THREAD_LIST_CPU_MAX_PERCENT = 200.0f;

struct ThreadListEntry {
    // Must stay the first member: vesk_thread_enumerate casts the item pointer it gets back to a
    // ThreadListEntry pointer.
    VeskThreadListItem item;
    // Owned copies: the task and its VeskThread may be gone before the caller reads the list.
    char* app_id;
    char* name;
};

// Replaces the copy only when the text differs, so an unchanged name costs no heap work and keeps
// its address from one snapshot to the next. After a change, a text pointer the caller read
// earlier is dangling.
void entry_set_text(char*& copy, const char*& item_text, const char* text) {
    if (copy == nullptr || strcmp(copy, text) != 0) {
        free(copy);
        copy = strdup(text);
    }
    item_text = copy;
}

void entry_free(ThreadListEntry* entry) {
    free(entry->app_id);
    free(entry->name);
    delete entry;
}

}  // namespace

struct VeskThreadList {
    std::vector<ThreadListEntry*> items;                     // first-seen order
    // Borrows the entries that items owns, so an entry has to leave both containers before it is
    // freed.
    std::unordered_map<uintptr_t, ThreadListEntry*> search;  // task handle to item
    uint32_t runtime_previous;  // total kernel run time at the previous snapshot, cycles
    uint32_t runtime_current;
    // 64 bits wide, unlike the 32-bit run time beside it.
    uint64_t isr_previous;  // total cycles in interrupt handlers at the previous snapshot
    uint64_t isr_current;
};

VeskThreadList* vesk_thread_list_alloc(void) {
    return new VeskThreadList{};
}

void vesk_thread_list_free(VeskThreadList* list) {
    vesk_check(list);
    for (ThreadListEntry* entry : list->items) {
        entry_free(entry);
    }
    delete list;
}

size_t vesk_thread_list_size(VeskThreadList* list) {
    vesk_check(list);
    return list->items.size();
}

VeskThreadListItem* vesk_thread_list_get_at(VeskThreadList* list, size_t position) {
    vesk_check(list);
    vesk_check(position < list->items.size());
    return &list->items[position]->item;
}

// Each entry is its own heap object, so a returned pointer survives growth of the vector. A new
// item has tick 0 and must be stamped before vesk_thread_list_process runs with another tick, or
// it is dropped there.
VeskThreadListItem* vesk_thread_list_get_or_insert(VeskThreadList* list, VeskThreadId thread) {
    vesk_check(list);
    const auto key = reinterpret_cast<uintptr_t>(thread);
    auto found = list->search.find(key);
    if (found != list->search.end()) {
        return &found->second->item;
    }
    auto* entry = new ThreadListEntry{};
    entry->item.thread = thread;
    list->items.push_back(entry);
    list->search.emplace(key, entry);
    return &entry->item;
}

void vesk_thread_list_process(VeskThreadList* list, uint32_t runtime, uint32_t tick) {
    vesk_assert(list);
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = vesk_cpu_isr_cycles_total();
    // Unsigned subtraction stays right across one wrap of the counter: from 0xFFFFFF00 to
    // 0x00000100 gives 0x200, 512 cycles.
    const uint32_t span = list->runtime_current - list->runtime_previous;

    for (size_t i = 0; i < list->items.size();) {
        ThreadListEntry* entry = list->items[i];
        VeskThreadListItem& item = entry->item;
        // Not stamped by this snapshot, so the task is gone. The key is erased while the entry
        // still exists, and i stays put because the next item has moved into this position.
        if (item.tick != tick) {
            list->search.erase(reinterpret_cast<uintptr_t>(item.thread));
            list->items.erase(list->items.begin() + static_cast<ptrdiff_t>(i));
            entry_free(entry);
            continue;
        }
        const uint32_t delta = item.counter_current - item.counter_previous;
        // A zero previous counter marks a task seen for the first time; without this test its
        // whole lifetime would be charged to one interval.
        if (delta == 0 || item.counter_previous == 0 || item.counter_current == 0 || span == 0) {
            item.cpu = 0.0f;
        } else {
            // For example, 50,000 cycles of a 200,000 cycle span give 25 percent.
            item.cpu = static_cast<float>(delta) / static_cast<float>(span) * 100.0f;
            // A counter that went backwards, as when a new task reuses an old handle, wraps to a
            // huge delta: 5,000,000 down to 1,000 over a span of 64,000,000 comes out near 6,700
            // percent and is reported as 0.
            if (item.cpu > THREAD_LIST_CPU_MAX_PERCENT) {
                item.cpu = 0.0f;
            }
        }
        i++;
    }
}

float vesk_thread_list_get_isr_time(VeskThreadList* list) {
    vesk_check(list);
    const uint32_t span = list->runtime_current - list->runtime_previous;
    if (span == 0) {
        return 0.0f;
    }
    // For example, 3,000,000 interrupt cycles in a span of 60,000,000 give 0.05.
    return static_cast<float>(list->isr_current - list->isr_previous) / static_cast<float>(span);
}

bool vesk_thread_enumerate(VeskThreadList* list) {
    vesk_check(list);
    vesk_check(!vesk_kernel_is_irq_or_masked());

    // No task can be created, deleted or renamed by another one until xTaskResumeAll, so the count
    // still fits the array below and the handles stay valid while their details are read.
    vTaskSuspendAll();
    const uint32_t tick = xTaskGetTickCount();
    UBaseType_t count = uxTaskGetNumberOfTasks();
    auto* status = static_cast<TaskStatus_t*>(malloc(sizeof(TaskStatus_t) * count));
    configRUN_TIME_COUNTER_TYPE total_runtime = 0;
    // The kernel returns how many elements it filled, and only those are read.
    count = uxTaskGetSystemState(status, count, &total_runtime);

    for (UBaseType_t i = 0; i < count; i++) {
        const TaskStatus_t& task = status[i];
        auto* entry =
            reinterpret_cast<ThreadListEntry*>(vesk_thread_list_get_or_insert(list, task.xHandle));
        VeskThreadListItem& item = entry->item;
        item.thread = task.xHandle;
        entry_set_text(entry->app_id, item.app_id, vesk_thread_get_appid(task.xHandle));
        entry_set_text(entry->name, item.name, task.pcTaskName ? task.pcTaskName : "");
        item.priority = static_cast<VeskThreadPriority>(task.uxCurrentPriority);
        item.stack_address = reinterpret_cast<uintptr_t>(task.pxStackBase);
        const size_t heap = memmgr_heap_get_thread_memory(task.xHandle);
        item.heap = heap == MEMMGR_HEAP_THREAD_MEMORY_UNKNOWN ? 0 : heap;
        // The kernel's end pointer addresses the last stack word, not the byte after it, hence the
        // added word: with 4-byte words, 0x20001000 to 0x200017FC is 2,048 bytes.
        item.stack_size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task.pxEndOfStack) -
                                                reinterpret_cast<uintptr_t>(task.pxStackBase) +
                                                sizeof(StackType_t));
        item.stack_min_free = vesk_thread_get_stack_space(task.xHandle);
        item.state = vesk_thread_state_name(task.eCurrentState);
        // Has to come before the overwrite below. For a new item this moves the zero fill into the
        // previous counter.
        item.counter_previous = item.counter_current;
        item.counter_current = static_cast<uint32_t>(task.ulRunTimeCounter);
        item.tick = tick;
    }

    free(status);
    vesk_thread_list_process(list, static_cast<uint32_t>(total_runtime), tick);
    xTaskResumeAll();
    return true;
}
