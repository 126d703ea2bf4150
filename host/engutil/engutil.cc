// Stand-in for the host utility library: heaps that know their blocks, so
// that a block freed or resized with another heap's handle (or with a handle
// that names no heap, or twice) is refused instead of corrupting anything.
//
// The module makes and frees many small blocks (tokens, record nodes,
// texts), so each call must cost little:
// - A handle is the address of an entry of a fixed table of heaps, so it is
//   checked by a range test and one load, without a registry lookup. The
//   table's entries are handed out in turn, so a retired handle names no
//   heap until the table has gone round once.
// - Each heap has its own spinning lock: the module never calls the
//   services concurrently for one instance, so the lock is uncontended and
//   costs one atomic exchange.
// - Blocks of up to kLargestSlot bytes come from 64 KiB chunks aligned to
//   their size, one slot size per chunk. A pointer's chunk is found from
//   its address through a small hash table of the heap's own chunks (the
//   chunk found last is tried first: a block is often resized or freed
//   soon after another one of its chunk); it is
//   a block only at a slot of that chunk whose slot is in use. The
//   bookkeeping lives apart from the slots, so nothing a caller writes into
//   a block can forge it, and a pointer that is no block is never read.
//   Larger blocks come from the C runtime and are tracked by address.
#include "engutil.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

#ifdef _WIN32
#include <malloc.h>
#endif

#define ENGUTIL_API extern "C" ZHG_EXPORT

namespace {

constexpr uint32_t kChunkShift = 16;
constexpr uint32_t kChunkBytes = uint32_t{1} << kChunkShift;
constexpr uint32_t kLargestSlot = 4096;
constexpr uint16_t kFreeSlot = UINT16_MAX;  // size of a slot not in use
constexpr uint32_t kMaxHeaps = 1024;
static_assert(kLargestSlot < kFreeSlot, "slot sizes fit the bookkeeping");
static_assert(kChunkBytes / 16 <= UINT16_MAX, "slot numbers fit the bookkeeping");

// Slot sizes: steps of 16 bytes up to 256, then four steps per doubling, so
// that no block wastes more than a fifth of its slot beyond 256 bytes.
constexpr int kClasses = 32;
constexpr std::array<uint32_t, kClasses> kSlotBytes = {
    16,  32,  48,  64,  80,  96,   112,  128,  144,  160,  176,  192,  208,  224,  240,  256,
    320, 384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096};
static_assert(kSlotBytes[kClasses - 1] == kLargestSlot, "the last class holds the largest slot");

// Class of a size by sixteenths, rounded up: one load per allocation.
constexpr std::array<uint8_t, kLargestSlot / 16 + 1> MakeClassTable() {
  std::array<uint8_t, kLargestSlot / 16 + 1> table{};
  int cls = 0;
  for (uint32_t i = 0; i < table.size(); ++i) {
    while (kSlotBytes[cls] < i * 16) ++cls;
    table[i] = static_cast<uint8_t>(cls);
  }
  return table;
}
constexpr auto kClassOf = MakeClassTable();

int ClassOf(uint32_t size) { return kClassOf[(size + 15) / 16]; }

class SpinLock {
 public:
  // The uncontended lock is the one exchange; the waiting lives apart, so
  // that the services' common path keeps a small frame.
  void lock() {
    if (flag_.exchange(true, std::memory_order_acquire)) Wait();
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  [[gnu::noinline]] void Wait() {
    do {
      while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    } while (flag_.exchange(true, std::memory_order_acquire));
  }

  std::atomic<bool> flag_{false};
};

struct Guard {
  explicit Guard(SpinLock* lock) : lock(lock) { lock->lock(); }
  ~Guard() { lock->unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  SpinLock* lock;
};

struct Chunk {
  char* base;             // kChunkBytes, aligned to kChunkBytes
  Chunk* nextOpen;        // next chunk of the class with a slot to give
  uint32_t slotBytes;
  uint32_t reciprocal;    // 2^32 / slotBytes rounded up: offset / slotBytes by a multiply
  uint32_t slots;
  uint32_t used;          // slots handed out at least once
  uint32_t freeCount;     // entries of freeSlots
  int cls;
  bool open;              // on its class's list of chunks with a slot to give
  uint16_t* sizes;        // per slot: the block's size, or kFreeSlot
  uint16_t* freeSlots;    // slots given back, room for all of them
};

struct Heap {
  SpinLock lock;
  Chunk* open[kClasses] = {};  // chunks with a slot to give, per class
  Chunk** table = nullptr;     // open addressing by chunk number; null = empty
  Chunk* lastFound = nullptr;  // the chunk ChunkOf found last (chunks live as long as the heap)
  uint32_t tableMask = 0;
  uint32_t chunks = 0;
  std::unordered_map<void*, uint32_t> large;  // live block -> size
  // The two live counts stand apart: side by side, the compiler updates
  // them as one vector, which costs more than two additions.
  uint64_t liveBlocks = 0;
  uint64_t refused = 0;
  uint64_t liveBytes = 0;
};

// The handles. An entry is null while it names no heap.
std::atomic<Heap*> gHeaps[kMaxHeaps];
SpinLock gRegistry;       // guards the entries' changes and gNextEntry
uint32_t gNextEntry = 0;

// The heap a handle names, or null.
[[gnu::always_inline]] inline Heap* Find(HostHeap handle) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(handle) - reinterpret_cast<uintptr_t>(gHeaps);
  if (at >= sizeof gHeaps || at % sizeof gHeaps[0] != 0) return nullptr;
  return gHeaps[at / sizeof gHeaps[0]].load(std::memory_order_acquire);
}

void* AlignedAlloc(size_t bytes) {
#ifdef _WIN32
  return _aligned_malloc(bytes, kChunkBytes);
#else
  void* p = nullptr;
  return posix_memalign(&p, kChunkBytes, bytes) == 0 ? p : nullptr;
#endif
}

void AlignedFree(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}

uint32_t Probe(uintptr_t number, uint32_t mask) {
  return static_cast<uint32_t>(number ^ (number >> 11)) & mask;
}

Chunk* ChunkOf(Heap* heap, const void* block) {
  const uintptr_t number = reinterpret_cast<uintptr_t>(block) >> kChunkShift;
  Chunk* last = heap->lastFound;
  if (last != nullptr && reinterpret_cast<uintptr_t>(last->base) >> kChunkShift == number) {
    return last;
  }
  if (heap->table == nullptr) return nullptr;
  for (uint32_t i = Probe(number, heap->tableMask);; i = (i + 1) & heap->tableMask) {
    Chunk* chunk = heap->table[i];
    if (chunk == nullptr) return nullptr;
    if (reinterpret_cast<uintptr_t>(chunk->base) >> kChunkShift == number) {
      heap->lastFound = chunk;
      return chunk;
    }
  }
}

void Insert(Chunk** table, uint32_t mask, Chunk* chunk) {
  const uintptr_t number = reinterpret_cast<uintptr_t>(chunk->base) >> kChunkShift;
  uint32_t i = Probe(number, mask);
  while (table[i] != nullptr) i = (i + 1) & mask;
  table[i] = chunk;
}

// Room in the table for one more chunk, at most half full: false when it
// cannot grow.
bool MakeRoom(Heap* heap) {
  if (heap->table != nullptr && (heap->chunks + 1) * 2 <= heap->tableMask + 1) return true;
  const uint32_t capacity = heap->table == nullptr ? 16 : (heap->tableMask + 1) * 2;
  auto** table = static_cast<Chunk**>(std::calloc(capacity, sizeof(Chunk*)));
  if (table == nullptr) return false;
  if (heap->table != nullptr) {
    for (uint32_t i = 0; i <= heap->tableMask; ++i) {
      if (heap->table[i] != nullptr) Insert(table, capacity - 1, heap->table[i]);
    }
    std::free(heap->table);
  }
  heap->table = table;
  heap->tableMask = capacity - 1;
  return true;
}

// A new chunk of the class, open and in the table; null when any of it
// cannot be had.
Chunk* AddChunk(Heap* heap, int cls) {
  if (!MakeRoom(heap)) return nullptr;
  const uint32_t slots = kChunkBytes / kSlotBytes[cls];
  auto* chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk) + 2 * slots * sizeof(uint16_t)));
  if (chunk == nullptr) return nullptr;
  chunk->base = static_cast<char*>(AlignedAlloc(kChunkBytes));
  if (chunk->base == nullptr) {
    std::free(chunk);
    return nullptr;
  }
  chunk->slotBytes = kSlotBytes[cls];
  chunk->reciprocal = static_cast<uint32_t>((uint64_t{1} << 32) / kSlotBytes[cls] + 1);
  chunk->slots = slots;
  chunk->used = 0;
  chunk->freeCount = 0;
  chunk->cls = cls;
  chunk->sizes = reinterpret_cast<uint16_t*>(chunk + 1);
  chunk->freeSlots = chunk->sizes + slots;
  chunk->open = true;
  chunk->nextOpen = heap->open[cls];
  heap->open[cls] = chunk;
  Insert(heap->table, heap->tableMask, chunk);
  ++heap->chunks;
  return chunk;
}

[[gnu::always_inline]] inline void* AllocSmall(Heap* heap, uint32_t size) {
  const int cls = ClassOf(size);
  Chunk* chunk = heap->open[cls];
  if (chunk == nullptr) chunk = AddChunk(heap, cls);
  if (chunk == nullptr) return nullptr;
  const uint32_t slot = chunk->freeCount > 0 ? chunk->freeSlots[--chunk->freeCount] : chunk->used++;
  if (chunk->freeCount == 0 && chunk->used == chunk->slots) {
    heap->open[cls] = chunk->nextOpen;
    chunk->open = false;
  }
  chunk->sizes[slot] = static_cast<uint16_t>(size);
  ++heap->liveBlocks;
  heap->liveBytes += size;
  return chunk->base + static_cast<size_t>(slot) * chunk->slotBytes;
}

// The slot of block in chunk, or -1 when block is no block in use there.
int32_t SlotOf(const Chunk* chunk, const void* block) {
  const auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block) -
                                            reinterpret_cast<uintptr_t>(chunk->base));
  // Exact for offsets and slot sizes below 2^16: their product stays below 2^32.
  const auto slot = static_cast<uint32_t>((uint64_t{offset} * chunk->reciprocal) >> 32);
  if (slot * chunk->slotBytes != offset || slot >= chunk->used || chunk->sizes[slot] == kFreeSlot) {
    return -1;
  }
  return static_cast<int32_t>(slot);
}

[[gnu::always_inline]] inline void FreeSmall(Heap* heap, Chunk* chunk, uint32_t slot) {
  heap->liveBytes -= chunk->sizes[slot];
  --heap->liveBlocks;
  chunk->sizes[slot] = kFreeSlot;
  chunk->freeSlots[chunk->freeCount++] = static_cast<uint16_t>(slot);
  if (!chunk->open) {
    chunk->open = true;
    chunk->nextOpen = heap->open[chunk->cls];
    heap->open[chunk->cls] = chunk;
  }
}

// Nothing may throw into the module: bookkeeping that cannot grow fails the
// request instead. Apart, so that small blocks come through a small frame.
[[gnu::noinline]] void* AllocLarge(Heap* heap, uint32_t size) {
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

[[gnu::always_inline]] inline void* Alloc(Heap* heap, uint32_t size) {
  return size <= kLargestSlot ? AllocSmall(heap, size) : AllocLarge(heap, size);
}

// HostFree of a block that is in no chunk: a large block, or refused. Apart,
// so that freeing a small block keeps a small frame.
[[gnu::noinline]] void FreeLarge(Heap* heap, void* block) {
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

// HostRealloc of a small block that leaves its slot, or of a pointer at no
// slot in use (slot -1). Apart, as the large blocks are.
[[gnu::noinline]] void* MoveSmall(Heap* heap, Chunk* chunk, int32_t slot, void* block,
                                  uint32_t size) {
  if (slot < 0) {
    ++heap->refused;
    return nullptr;
  }
  const uint32_t old = chunk->sizes[slot];
  void* moved = Alloc(heap, size);
  if (moved == nullptr) return nullptr;  // the old block stays as it was
  std::memcpy(moved, block, old);
  FreeSmall(heap, chunk, static_cast<uint32_t>(slot));
  return moved;
}

// HostRealloc of a block that is in no chunk: a large block, or refused.
// Apart, so that resizing a small block keeps a small frame.
[[gnu::noinline]] void* ReallocLarge(Heap* heap, void* block, uint32_t size) {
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

void DestroyHeap(Heap* heap) {
  if (heap->table != nullptr) {
    for (uint32_t i = 0; i <= heap->tableMask; ++i) {
      Chunk* chunk = heap->table[i];
      if (chunk == nullptr) continue;
      AlignedFree(chunk->base);
      std::free(chunk);
    }
    std::free(heap->table);
  }
  for (auto& block : heap->large) std::free(block.first);
  delete heap;
}

}  // namespace

ENGUTIL_API HostHeap EngutilCreateHeap(void) {
  auto* heap = new (std::nothrow) Heap();
  if (heap == nullptr) return nullptr;
  Guard guard(&gRegistry);
  for (uint32_t tried = 0; tried < kMaxHeaps; ++tried) {
    const uint32_t entry = gNextEntry;
    gNextEntry = (gNextEntry + 1) % kMaxHeaps;
    if (gHeaps[entry].load(std::memory_order_relaxed) != nullptr) continue;
    gHeaps[entry].store(heap, std::memory_order_release);
    return &gHeaps[entry];
  }
  delete heap;
  return nullptr;
}

ENGUTIL_API void EngutilDestroyHeap(HostHeap handle) {
  Heap* heap;
  {
    Guard guard(&gRegistry);
    heap = Find(handle);
    if (heap == nullptr) return;
    static_cast<std::atomic<Heap*>*>(handle)->store(nullptr, std::memory_order_release);
  }
  DestroyHeap(heap);
}

ENGUTIL_API void EngutilHeapStats(HostHeap handle, uint64_t* liveBlocks, uint64_t* liveBytes,
                                  uint64_t* refused) {
  Heap* heap = Find(handle);
  uint64_t blocks = 0, bytes = 0, refusals = 0;
  if (heap != nullptr) {
    Guard guard(&heap->lock);
    blocks = heap->liveBlocks;
    bytes = heap->liveBytes;
    refusals = heap->refused;
  }
  if (liveBlocks != nullptr) *liveBlocks = blocks;
  if (liveBytes != nullptr) *liveBytes = bytes;
  if (refused != nullptr) *refused = refusals;
}

ENGUTIL_API void* HostAlloc(HostHeap handle, uint32_t size) {
  Heap* heap = Find(handle);
  if (heap == nullptr) return nullptr;
  Guard guard(&heap->lock);
  return Alloc(heap, size);
}

ENGUTIL_API void* HostRealloc(HostHeap handle, void* block, uint32_t size) {
  if (block == nullptr) return HostAlloc(handle, size);
  Heap* heap = Find(handle);
  if (heap == nullptr) return nullptr;
  Guard guard(&heap->lock);
  if (Chunk* chunk = ChunkOf(heap, block)) {
    const int32_t slot = SlotOf(chunk, block);
    if (slot >= 0 && size <= chunk->slotBytes) {  // stays in its slot
      heap->liveBytes = heap->liveBytes - chunk->sizes[slot] + size;
      chunk->sizes[slot] = static_cast<uint16_t>(size);
      return block;
    }
    return MoveSmall(heap, chunk, slot, block, size);
  }
  return ReallocLarge(heap, block, size);
}

ENGUTIL_API void HostFree(HostHeap handle, void* block) {
  if (block == nullptr) return;
  Heap* heap = Find(handle);
  if (heap == nullptr) return;
  Guard guard(&heap->lock);
  if (Chunk* chunk = ChunkOf(heap, block)) {
    const int32_t slot = SlotOf(chunk, block);
    if (slot < 0) {
      ++heap->refused;
    } else {
      FreeSmall(heap, chunk, static_cast<uint32_t>(slot));
    }
    return;
  }
  FreeLarge(heap, block);
}
