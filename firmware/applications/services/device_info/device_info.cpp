/*
 * Keeps a linked list of property sources and runs them in turn for a query. Each source writes to
 * device_info_filter instead of the caller's output; the filter corrects the last flag and passes
 * the property on. The start hook must run first, because it creates the registry that the command
 * opens by record name.
 */
#include "applications/services/device_info/device_info.h"

#include <stdlib.h>

#include "core/check.h"
#include "core/mutex.h"
#include "core/record.h"
#include "print/printf.h"
#include "vesk_hal/info.h"

struct DeviceInfoSegment {
    DeviceInfoCallback callback;
    void* context;
    DeviceInfoSegment* next;  // in registration order
};

struct DeviceInfo {
    VeskMutex* mutex;  // guards segments and serialises queries
    DeviceInfoSegment* segments;
};

namespace {

struct DeviceInfoFilterContext {
    PropertyValueCallback print_callback;
    void* print_context;
    bool is_last_segment;
};

// A source knows only its own final property, so its last flag counts only in the final segment.
// With sources of 3 and 2 properties, last arrives true on the third and fifth, and the caller
// sees it only on the fifth.
void device_info_filter(const char* key, const char* value, bool last, void* context) {
    auto* filter = static_cast<DeviceInfoFilterContext*>(context);
    filter->print_callback(key, value, last && filter->is_last_segment, filter->print_context);
}

void device_info_report_segment(PropertyValueCallback out, char sep, void* segment_context,
                                void* out_context) {
    (void)segment_context;
    vesk_hal_info_get(out, sep, out_context);
}

void device_info_print(const char* key, const char* value, bool last, void* context) {
    (void)last;
    (void)context;
    printf_("%-30s: %s\r\n", key, value);
}

}  // namespace

void device_info_register_segment(DeviceInfo* info, DeviceInfoCallback callback, void* context) {
    vesk_check(info != nullptr && callback != nullptr);
    auto* segment = static_cast<DeviceInfoSegment*>(calloc(1, sizeof(DeviceInfoSegment)));
    segment->callback = callback;
    segment->context = context;
    vesk_check(vesk_mutex_acquire(info->mutex, VeskWaitForever) == VeskStatusOk);
    // Walking the link fields rather than the nodes lets an empty list and a filled one share the
    // same append. The zeroed next of the new segment ends the list.
    DeviceInfoSegment** tail = &info->segments;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = segment;
    vesk_check(vesk_mutex_release(info->mutex) == VeskStatusOk);
}

void device_info_query(DeviceInfo* info, PropertyValueCallback out, char sep, void* out_context) {
    vesk_check(info != nullptr && out != nullptr);
    // Held for the whole walk, so a registration waits and the segment judged final stays final.
    vesk_check(vesk_mutex_acquire(info->mutex, VeskWaitForever) == VeskStatusOk);
    for (DeviceInfoSegment* segment = info->segments; segment != nullptr; segment = segment->next) {
        // Lives on the stack for one iteration, so a source must not keep the pointer after it
        // returns.
        DeviceInfoFilterContext filter = {out, out_context, segment->next == nullptr};
        segment->callback(device_info_filter, sep, segment->context, &filter);
    }
    vesk_check(vesk_mutex_release(info->mutex) == VeskStatusOk);
}

void device_info_on_system_start(void) {
    auto* info = static_cast<DeviceInfo*>(calloc(1, sizeof(DeviceInfo)));
    // Registration locks this mutex, so it has to exist first; the record is published last, with
    // the built-in source already listed.
    info->mutex = vesk_mutex_alloc(VeskMutexTypeNormal);
    device_info_register_segment(info, device_info_report_segment, nullptr);
    vesk_record_create(RECORD_DEVICE_INFO, info);
}

void cli_command_device_info(PipeSide* pipe, VeskString* args, void* context) {
    (void)pipe;
    (void)args;
    (void)context;
    auto* info = static_cast<DeviceInfo*>(vesk_record_open(RECORD_DEVICE_INFO));
    device_info_query(info, device_info_print, '_', nullptr);
    vesk_record_close(RECORD_DEVICE_INFO);
}
