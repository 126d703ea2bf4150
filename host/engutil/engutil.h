/*
 * engutil.h - our stand-in for the host utility library (libengutil.so,
 * engutil.dll). Besides the three memory services declared in zhg_nrmpp.h
 * it lets a host make and inspect heaps. A HostHeap handle names a heap
 * object that counts its live blocks and bytes; a block freed or resized
 * with another heap's handle is refused (and counted as an error).
 */
#ifndef ZHG_ENGUTIL_H
#define ZHG_ENGUTIL_H

#include <stdint.h>

#include "zhg_nrmpp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new, empty heap, or null. */
HostHeap EngutilCreateHeap(void);
/* Releases the heap and every block still live in it. */
void EngutilDestroyHeap(HostHeap heap);
/* Live blocks and bytes of the heap, and operations refused so far. */
void EngutilHeapStats(HostHeap heap, uint64_t* liveBlocks, uint64_t* liveBytes,
                      uint64_t* refused);

#ifdef __cplusplus
}
#endif

#endif /* ZHG_ENGUTIL_H */
