// Stream buffers: a byte stream from one writer to one reader, with a trigger level.
#ifndef STREAM_BUFFER_H
#define STREAM_BUFFER_H

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StreamBufferDef_t* StreamBufferHandle_t;

/// Creates a buffer holding up to size bytes in storage of size + 1 bytes; a blocked reader wakes
/// once trigger_level bytes (0 counts as 1, at most size) are in it.
StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger_level, uint8_t* storage,
                                               StaticStreamBuffer_t* buffer);
/// As xStreamBufferCreateStatic with memory from pvPortMalloc; null if it has none.
StreamBufferHandle_t xStreamBufferCreate(size_t size, size_t trigger_level);
/// Deletes a buffer; no task may be waiting on it. Thread only.
void vStreamBufferDelete(StreamBufferHandle_t buffer);
/// Waits up to ticks for room for all of data, then writes what fits; returns bytes written.
/// Thread.
size_t xStreamBufferSend(StreamBufferHandle_t buffer, const void* data, size_t length,
                         TickType_t ticks);
/// Writes what fits without waiting. Interrupt context.
size_t xStreamBufferSendFromISR(StreamBufferHandle_t buffer, const void* data, size_t length,
                                BaseType_t* higher_priority_task_woken);
/// Reads up to length bytes; when empty waits up to ticks for the trigger level. Thread only.
size_t xStreamBufferReceive(StreamBufferHandle_t buffer, void* data, size_t length,
                            TickType_t ticks);
/// Reads up to length bytes without waiting. Interrupt context.
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t buffer, void* data, size_t length,
                                   BaseType_t* higher_priority_task_woken);
/// Empties the buffer; pdFAIL if a task is waiting on it. Thread only.
BaseType_t xStreamBufferReset(StreamBufferHandle_t buffer);
/// Changes the trigger level; pdFAIL if above the size. Any context.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t buffer, size_t trigger_level);
/// Bytes in the buffer / room left. Any context.
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t buffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t buffer);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t buffer);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t buffer);

#ifdef __cplusplus
}
#endif

#endif
