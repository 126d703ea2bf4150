// Stand-in for the host utility library: heaps that know their blocks, so
// that a block freed or resized with another heap's handle (or with a handle
// that names no heap, or twice) is refused instead of corrupting anything.
// One lock guards all heaps; the module never calls the services
// concurrently for one instance, and hosts with several threads only need
// them to be safe.
//
// The module makes and frees many small blocks (tokens, texts), so a heap
// serves blocks of up to kLargestSlot bytes from slots of its own chunks,
// one size class per chunk, with a free list per class: an allocation or a
// free touches no C runtime allocator and no hash table. A pointer is one of
// the heap's blocks only if it lies at a slot of one of its chunks whose
// slot is in use; the bookkeeping lives apart from the slots, so nothing a
// caller writes into a block can forge it. Larger blocks come from the C
// runtime and are tracked by address.
#include "engutil.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#define ENGUTIL_API extern "C" ZHG_EXPORT

namespace {

constexpr int kClasses = 9;                 // slots of 16, 32, ..., 4096 bytes
constexpr uint32_t kSmallestSlot = 16;
constexpr uint32_t kLargestSlot = kSmallestSlot << (kClasses - 1);
constexpr uint32_t kChunkBytes = 64 * 1024;
constexpr uint16_t kFreeSlot = UINT16_MAX;  // size of a slot not in use
static_assert(kLargestSlot < kFreeSlot, "slot sizes fit the bookkeeping");

struct Chunk {
  char* base;
  uint32_t slotBytes;
  int cls;
  uint32_t used;               // slots handed out at least once
  std::vector<uint16_t> sizes;  // per slot: the block's size, or kFreeSlot
};

struct FreeSlot {
  Chunk* chunk;
  uint32_t slot;
};

struct Heap {
  std::vector<Chunk*> chunks;  // sorted by base
  Chunk* lastFreed = nullptr;  // blocks freed together often share a chunk
  Chunk* current[kClasses] = {};
  // Room reserved for every slot of the class, so a free never allocates.
  std::vector<FreeSlot> freeSlots[kClasses];
  size_t slots[kClasses] = {};
  std::unordered_map<void*, uint32_t> large;  // live block -> size
  uint64_t liveBlocks = 0;
  uint64_t liveBytes = 0;
  uint64_t refused = 0;
};

// The one lock. The calls it guards are short and rarely contended, where a
// spinning flag costs a fraction of a mutex; a waiter yields its turn.
std::atomic_flag gLocked = ATOMIC_FLAG_INIT;  // constant-initialised: usable until exit

class Guard {
 public:
  Guard() {
    while (gLocked.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~Guard() { gLocked.clear(std::memory_order_release); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

std::unordered_set<Heap*>& Heaps() {
  static auto* heaps = new std::unordered_set<Heap*>();
  return *heaps;
}

Heap* gLastFound = nullptr;  // the heap Find named last, while it lives

// The heap a handle names, or null. Call with the lock held.
Heap* Find(HostHeap handle) {
  auto* heap = static_cast<Heap*>(handle);
  if (heap != nullptr && heap == gLastFound) return heap;
  if (Heaps().count(heap) == 0) return nullptr;
  gLastFound = heap;
  return heap;
}

// The size class of a small block: the smallest slot that holds size bytes.
int ClassOf(uint32_t size) {
  uint32_t slots = size <= kSmallestSlot ? 0 : (size - 1) / kSmallestSlot;  // 0 .. 255
  int cls = 0;
  if (slots >= 16) {
    slots >>= 4;
    cls = 4;
  }
  if (slots >= 4) {
    slots >>= 2;
    cls += 2;
  }
  if (slots >= 2) {
    slots >>= 1;
    cls += 1;
  }
  return cls + static_cast<int>(slots);
}

// The chunk and slot of block, or false when block is no block in use in a
// chunk of heap.
bool FindSlot(Heap* heap, void* block, Chunk** chunk, uint32_t* slot) {
  char* p = static_cast<char*>(block);
  Chunk* c = heap->lastFreed;
  uintptr_t offset = c != nullptr ? reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(c->base)
                                  : kChunkBytes;
  if (offset >= kChunkBytes) {
    auto after =
        std::upper_bound(heap->chunks.begin(), heap->chunks.end(), p,
                         [](char* q, const Chunk* k) { return std::less<char*>()(q, k->base); });
    if (after == heap->chunks.begin()) return false;
    c = *(after - 1);
    offset = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(c->base);
    if (offset >= kChunkBytes) return false;
    heap->lastFreed = c;
  }
  if (offset % c->slotBytes != 0) return false;
  const uint32_t s = static_cast<uint32_t>(offset / c->slotBytes);
  if (s >= c->used || c->sizes[s] == kFreeSlot) return false;
  *chunk = c;
  *slot = s;
  return true;
}

// A new chunk of the class, registered with room in the free list for all
// its slots; null when any of it cannot be had.
Chunk* AddChunk(Heap* heap, int cls) {
  auto* chunk = new (std::nothrow) Chunk();
  if (chunk == nullptr) return nullptr;
  chunk->slotBytes = kSmallestSlot << cls;
  chunk->cls = cls;
  chunk->used = 0;
  chunk->base = static_cast<char*>(std::malloc(kChunkBytes));
  try {
    if (chunk->base == nullptr) throw std::bad_alloc();
    const uint32_t slots = kChunkBytes / chunk->slotBytes;
    chunk->sizes.assign(slots, kFreeSlot);
    heap->freeSlots[cls].reserve(heap->slots[cls] + slots);
    auto at = std::upper_bound(heap->chunks.begin(), heap->chunks.end(), chunk->base,
                               [](char* q, const Chunk* c) { return std::less<char*>()(q, c->base); });
    heap->chunks.insert(at, chunk);
  } catch (...) {
    std::free(chunk->base);
    delete chunk;
    return nullptr;
  }
  heap->slots[cls] += kChunkBytes / chunk->slotBytes;
  heap->current[cls] = chunk;
  return chunk;
}

void* AllocSmall(Heap* heap, uint32_t size) {
  const int cls = ClassOf(size);
  Chunk* chunk;
  uint32_t slot;
  std::vector<FreeSlot>& free = heap->freeSlots[cls];
  if (!free.empty()) {
    chunk = free.back().chunk;
    slot = free.back().slot;
    free.pop_back();
  } else {
    chunk = heap->current[cls];
    if (chunk == nullptr || chunk->used == chunk->sizes.size()) chunk = AddChunk(heap, cls);
    if (chunk == nullptr) return nullptr;
    slot = chunk->used++;
  }
  chunk->sizes[slot] = static_cast<uint16_t>(size);
  ++heap->liveBlocks;
  heap->liveBytes += size;
  return chunk->base + static_cast<size_t>(slot) * chunk->slotBytes;
}

void FreeSmall(Heap* heap, Chunk* chunk, uint32_t slot) {
  const int cls = chunk->cls;
  heap->liveBytes -= chunk->sizes[slot];
  --heap->liveBlocks;
  chunk->sizes[slot] = kFreeSlot;
  heap->freeSlots[cls].push_back({chunk, slot});  // within the reserved room
}

// Nothing may throw into the module: bookkeeping that cannot grow fails the
// request instead.
void* AllocLarge(Heap* heap, uint32_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  try {
    heap->large.emplace(block, size);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  ++heap->liveBlocks;
  heap->liveBytes += size;
  return block;
}

void* Alloc(Heap* heap, uint32_t size) {
  return size <= kLargestSlot ? AllocSmall(heap, size) : AllocLarge(heap, size);
}

void DestroyHeap(Heap* heap) {
  for (Chunk* chunk : heap->chunks) {
    std::free(chunk->base);
    delete chunk;
  }
  for (auto& block : heap->large) std::free(block.first);
  delete heap;
}

}  // namespace

ENGUTIL_API HostHeap EngutilCreateHeap(void) {
  auto* heap = new (std::nothrow) Heap();
  if (heap == nullptr) return nullptr;
  Guard guard;
  try {
    Heaps().insert(heap);
  } catch (...) {
    delete heap;
    return nullptr;
  }
  return heap;
}

ENGUTIL_API void EngutilDestroyHeap(HostHeap handle) {
  Guard guard;
  Heap* heap = Find(handle);
  if (heap == nullptr) return;
  Heaps().erase(heap);
  gLastFound = nullptr;
  DestroyHeap(heap);
}

ENGUTIL_API void EngutilHeapStats(HostHeap handle, uint64_t* liveBlocks, uint64_t* liveBytes,
                                  uint64_t* refused) {
  Guard guard;
  Heap* heap = Find(handle);
  if (liveBlocks != nullptr) *liveBlocks = heap != nullptr ? heap->liveBlocks : 0;
  if (liveBytes != nullptr) *liveBytes = heap != nullptr ? heap->liveBytes : 0;
  if (refused != nullptr) *refused = heap != nullptr ? heap->refused : 0;
}

ENGUTIL_API void* HostAlloc(HostHeap handle, uint32_t size) {
  Guard guard;
  Heap* heap = Find(handle);
  return heap != nullptr ? Alloc(heap, size) : nullptr;
}

ENGUTIL_API void* HostRealloc(HostHeap handle, void* block, uint32_t size) {
  if (block == nullptr) return HostAlloc(handle, size);
  Guard guard;
  Heap* heap = Find(handle);
  if (heap == nullptr) return nullptr;
  Chunk* chunk;
  uint32_t slot;
  if (FindSlot(heap, block, &chunk, &slot)) {
    const uint32_t old = chunk->sizes[slot];
    if (size <= chunk->slotBytes) {  // stays in its slot
      heap->liveBytes = heap->liveBytes - old + size;
      chunk->sizes[slot] = static_cast<uint16_t>(size);
      return block;
    }
    void* moved = Alloc(heap, size);
    if (moved == nullptr) return nullptr;  // the old block stays as it was
    std::memcpy(moved, block, old);
    FreeSmall(heap, chunk, slot);
    return moved;
  }
  auto it = heap->large.find(block);
  if (it == heap->large.end()) {
    ++heap->refused;
    return nullptr;
  }
  const uint32_t old = it->second;
  if (size <= kLargestSlot) {
    void* moved = AllocSmall(heap, size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(old, size));
    heap->large.erase(it);
    --heap->liveBlocks;
    heap->liveBytes -= old;
    std::free(block);
    return moved;
  }
  void* resized = std::realloc(block, size);
  if (resized == nullptr) return nullptr;
  heap->liveBytes = heap->liveBytes - old + size;
  // Re-keying the node allocates nothing, so it cannot fail.
  auto node = heap->large.extract(it);
  node.key() = resized;
  node.mapped() = size;
  heap->large.insert(std::move(node));
  return resized;
}

ENGUTIL_API void HostFree(HostHeap handle, void* block) {
  if (block == nullptr) return;
  Guard guard;
  Heap* heap = Find(handle);
  if (heap == nullptr) return;
  Chunk* chunk;
  uint32_t slot;
  if (FindSlot(heap, block, &chunk, &slot)) {
    FreeSmall(heap, chunk, slot);
    return;
  }
  auto it = heap->large.find(block);
  if (it == heap->large.end()) {
    ++heap->refused;
    return;
  }
  heap->liveBytes -= it->second;
  --heap->liveBlocks;
  heap->large.erase(it);
  std::free(block);
}
