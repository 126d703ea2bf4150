#include "buffer_set.h"

#include <cstring>

namespace zhg {
namespace {

constexpr uint32_t kTypeRecordCounts = ZHG_BUFFER_COUNTS;  // zero-filled, not space-filled
constexpr unsigned kMaxBuffers = 255;                      // count is one byte wide

// A set whose count claims items it does not have cannot be read safely.
bool Unusable(const BufferSet* set) {
  return set == nullptr || (set->count != 0 && set->items == nullptr);
}

// Index of the first item of that type, or -1.
int FindBuffer(const BufferSet* set, uint32_t type) {
  for (unsigned i = 0; i < set->count; ++i) {
    const BufferItem* item = set->items[i];
    if (item != nullptr && item->type == type) return static_cast<int>(i);
  }
  return -1;
}

// Creates the item and its storage first and grows the item array last, so
// that a failure at any step leaves the set exactly as it was.
uint32_t AddBuffer(BufferSet* set, uint32_t type, uint16_t count) {
  uint16_t size = ElementSize(type);
  // Refused: without an element size the storage size would be meaningless.
  if (size == kNoElementSize) return ZHG_BUF_E_INVALID_ARG;
  // Refused: a 256th buffer would wrap the one-byte count.
  if (set->count >= kMaxBuffers) return ZHG_BUF_E_NO_MEMORY;

  auto* item = static_cast<BufferItem*>(HostAlloc(set->heap, sizeof(BufferItem)));
  if (item == nullptr) return ZHG_BUF_E_NO_MEMORY;
  std::memset(item, 0, sizeof *item);
  item->type = type;
  item->capacity = count;  // used and the unused words stay 0

  uint32_t bytes = static_cast<uint32_t>(size) * count;
  item->data = HostAlloc(set->heap, bytes);
  if (item->data == nullptr) {
    HostFree(set->heap, item);
    return ZHG_BUF_E_NO_MEMORY;
  }
  if (size == 1) std::memset(item->data, type == kTypeRecordCounts ? 0x00 : 0x20, bytes);

  uint32_t slots = (set->count + 1u) * static_cast<uint32_t>(sizeof(BufferItem*));
  auto* items = static_cast<BufferItem**>(HostRealloc(set->heap, set->items, slots));
  if (items == nullptr) {
    HostFree(set->heap, item->data);
    HostFree(set->heap, item);
    return ZHG_BUF_E_NO_MEMORY;
  }
  items[set->count] = item;
  set->items = items;
  set->count = static_cast<uint8_t>(set->count + 1);
  return ZHG_OK;
}

}  // namespace

uint16_t ElementSize(uint32_t type) {
  if ((type >= 1 && type <= 16) || (type >= 20 && type <= 22)) return 1;
  if (type == 17 || type == 23) return 2;
  if (type == ZHG_BUFFER_RECORDS) return 24;
  return kNoElementSize;
}

uint32_t GetBuffer(BufferSet* set, uint32_t type, BufferItem** item, uint16_t* capacity) {
  if (Unusable(set) || item == nullptr) return ZHG_BUF_E_INVALID_ARG;
  int index = FindBuffer(set, type);
  if (index < 0) return ZHG_BUF_E_ABSENT;
  *item = set->items[index];
  *capacity = set->items[index]->capacity;
  return ZHG_OK;
}

uint32_t CreateBuffer(BufferSet* set, uint32_t type, uint32_t count) {
  if (Unusable(set)) return ZHG_BUF_E_INVALID_ARG;
  if (FindBuffer(set, type) >= 0) return ZHG_BUF_E_EXISTS;
  return AddBuffer(set, type, static_cast<uint16_t>(count));
}

uint32_t ResizeBuffer(BufferSet* set, uint32_t type, uint32_t count) {
  if (Unusable(set)) return ZHG_BUF_E_INVALID_ARG;
  int index = FindBuffer(set, type);
  if (index < 0) return AddBuffer(set, type, static_cast<uint16_t>(count));

  uint16_t size = ElementSize(type);
  // A buffer the host made of a type without element size keeps its storage.
  if (size == kNoElementSize) return ZHG_BUF_E_INVALID_ARG;
  BufferItem* item = set->items[index];
  uint16_t elements = static_cast<uint16_t>(count);
  void* data = HostRealloc(set->heap, item->data, static_cast<uint32_t>(size) * elements);
  if (data == nullptr) return ZHG_BUF_E_NO_MEMORY;
  item->data = data;
  item->capacity = elements;
  return ZHG_OK;
}

uint32_t RemoveBuffer(BufferSet* set, uint32_t type) {
  if (Unusable(set)) return ZHG_BUF_E_INVALID_ARG;
  int index = FindBuffer(set, type);
  if (index < 0) return ZHG_BUF_E_ABSENT;

  BufferItem* item = set->items[index];
  HostFree(set->heap, item->data);
  HostFree(set->heap, item);
  unsigned last = set->count - 1u;
  set->items[index] = set->items[last];
  set->count = static_cast<uint8_t>(last);
  if (last == 0) {
    HostFree(set->heap, set->items);
    set->items = nullptr;
    return ZHG_OK;
  }
  // The removal stands even when the array cannot shrink: the old, larger
  // block still holds the remaining pointers.
  auto* items = static_cast<BufferItem**>(
      HostRealloc(set->heap, set->items, last * static_cast<uint32_t>(sizeof(BufferItem*))));
  if (items == nullptr) return ZHG_BUF_E_NO_MEMORY;
  set->items = items;
  return ZHG_OK;
}

}  // namespace zhg
