// Operations on the host's typed buffer set.
#ifndef ZHG_FRAME_BUFFER_SET_H
#define ZHG_FRAME_BUFFER_SET_H

#include <cstdint>

#include "zhg_nrmpp.h"

namespace zhg {

constexpr uint16_t kNoElementSize = 0xFFFF;

// Element size in bytes by type id; 0xFFFF for types without one.
uint16_t ElementSize(uint32_t type);
// Item and capacity of the buffer of that type.
uint32_t GetBuffer(BufferSet* set, uint32_t type, BufferItem** item, uint16_t* capacity);
// Adds a buffer of count elements (bytes filled with spaces, type 12 zeros).
uint32_t CreateBuffer(BufferSet* set, uint32_t type, uint32_t count);
// Resizes the buffer of that type, or creates it when absent.
uint32_t ResizeBuffer(BufferSet* set, uint32_t type, uint32_t count);
// Releases the buffer and takes it out of the set.
uint32_t RemoveBuffer(BufferSet* set, uint32_t type);

}  // namespace zhg

#endif  // ZHG_FRAME_BUFFER_SET_H
