#pragma once

#include <cstddef>

// The firmware's one heap. The standard entry points (malloc, calloc, realloc, free, strdup,
// operator new and delete) are routed to the memmgr_ functions below by the platform; none of
// them returns nullptr for a request (out of memory is a crash) and all memory comes zeroed.
// Allocating or freeing from an interrupt handler is a crash.

/** malloc: size bytes, zeroed; size 0 crashes "malloc(0)". Thread context. */
void* memmgr_malloc(size_t size);

/** free: releases a heap block; nullptr is ignored. Thread context. */
void memmgr_free(void* pointer);

/** calloc: count × size bytes; a product beyond 32 bits crashes "out of memory". Thread. */
void* memmgr_calloc(size_t count, size_t size);

/** realloc: size 0 frees and returns nullptr; else a new block with the old contents. Thread. */
void* memmgr_realloc(void* pointer, size_t size);

/** strdup: a zero-terminated copy; text must not be nullptr. Thread context. */
char* memmgr_strdup(const char* text);

/** Bytes currently free in the heap (block headers included). Any context. */
size_t memmgr_get_free_heap(void);

/** Size of the heap region; a failed assertion before the first allocation. Any context. */
size_t memmgr_get_total_heap(void);

/** The lowest the free figure has ever been. Any context. */
size_t memmgr_get_minimum_free_heap(void);

/** Memory that is never given back: the board's pool, else the heap. Thread context. */
void* memmgr_alloc_from_pool(size_t size);

/** Bytes left in the board's pool. */
size_t memmgr_pool_get_free(void);

/** Largest block the board's pool can still give. */
size_t memmgr_pool_get_max_block(void);
