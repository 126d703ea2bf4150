// Stand-in for the host utility library: heaps over the C runtime allocator
// that know their blocks, so that a block freed or resized with another
// heap's handle (or with a handle that names no heap) is refused instead of
// corrupting anything. One lock guards all heaps; the module never calls the
// services concurrently for one instance, and hosts with several threads
// only need them to be safe, not fast.
#include "engutil.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#define ENGUTIL_API extern "C" ZHG_EXPORT

namespace {

struct Heap {
  std::unordered_map<void*, uint32_t> blocks;  // live block -> size
  uint64_t liveBytes = 0;
  uint64_t refused = 0;
};

std::mutex& Lock() {
  static auto* lock = new std::mutex();  // never destroyed: usable until exit
  return *lock;
}

std::unordered_set<Heap*>& Heaps() {
  static auto* heaps = new std::unordered_set<Heap*>();
  return *heaps;
}

// The heap a handle names, or null. Call with the lock held.
Heap* Find(HostHeap handle) {
  auto* heap = static_cast<Heap*>(handle);
  return Heaps().count(heap) != 0 ? heap : nullptr;
}

// Nothing may throw into the module: bookkeeping that cannot grow fails the
// request instead.
void* Track(Heap* heap, void* block, uint32_t size) {
  try {
    heap->blocks.emplace(block, size);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  heap->liveBytes += size;
  return block;
}

}  // namespace

ENGUTIL_API HostHeap EngutilCreateHeap(void) {
  auto* heap = new (std::nothrow) Heap();
  if (heap == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(Lock());
  try {
    Heaps().insert(heap);
  } catch (...) {
    delete heap;
    return nullptr;
  }
  return heap;
}

ENGUTIL_API void EngutilDestroyHeap(HostHeap handle) {
  std::lock_guard<std::mutex> guard(Lock());
  Heap* heap = Find(handle);
  if (heap == nullptr) return;
  Heaps().erase(heap);
  for (auto& block : heap->blocks) std::free(block.first);
  delete heap;
}

ENGUTIL_API void EngutilHeapStats(HostHeap handle, uint64_t* liveBlocks, uint64_t* liveBytes,
                                  uint64_t* refused) {
  std::lock_guard<std::mutex> guard(Lock());
  Heap* heap = Find(handle);
  if (liveBlocks != nullptr) *liveBlocks = heap != nullptr ? heap->blocks.size() : 0;
  if (liveBytes != nullptr) *liveBytes = heap != nullptr ? heap->liveBytes : 0;
  if (refused != nullptr) *refused = heap != nullptr ? heap->refused : 0;
}

ENGUTIL_API void* HostAlloc(HostHeap handle, uint32_t size) {
  std::lock_guard<std::mutex> guard(Lock());
  Heap* heap = Find(handle);
  if (heap == nullptr) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  return Track(heap, block, size);
}

ENGUTIL_API void* HostRealloc(HostHeap handle, void* block, uint32_t size) {
  if (block == nullptr) return HostAlloc(handle, size);
  std::lock_guard<std::mutex> guard(Lock());
  Heap* heap = Find(handle);
  if (heap == nullptr) return nullptr;
  auto it = heap->blocks.find(block);
  if (it == heap->blocks.end()) {
    ++heap->refused;
    return nullptr;
  }
  void* resized = std::realloc(block, size == 0 ? 1 : size);
  if (resized == nullptr) return nullptr;  // the old block stays as it was
  heap->liveBytes = heap->liveBytes - it->second + size;
  // Re-keying the node allocates nothing, so it cannot fail.
  auto node = heap->blocks.extract(it);
  node.key() = resized;
  node.mapped() = size;
  heap->blocks.insert(std::move(node));
  return resized;
}

ENGUTIL_API void HostFree(HostHeap handle, void* block) {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> guard(Lock());
  Heap* heap = Find(handle);
  if (heap == nullptr) return;
  auto it = heap->blocks.find(block);
  if (it == heap->blocks.end()) {
    ++heap->refused;
    return;
  }
  heap->liveBytes -= it->second;
  heap->blocks.erase(it);
  std::free(block);
}
