// A host that brings its own memory services: exported from this executable,
// they take the place of libengutil's for every allocation of the loaded
// module. One of them can throw, as a C++ host allocator may; the module's
// entry points must turn that into a status instead of letting it through.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "zhg_nrmpp.h"

namespace {

struct CountingHeap {
  std::set<void*> live;
  int calls = 0;
  int foreignHandles = 0;  // calls naming a heap that is not this one
  bool throwNext = false;
};

CountingHeap* Heap(HostHeap handle, CountingHeap* expected);
CountingHeap* current = nullptr;

}  // namespace

#define HOST_EXPORT extern "C" __attribute__((visibility("default")))

HOST_EXPORT void* HostAlloc(HostHeap handle, uint32_t size) {
  CountingHeap* heap = Heap(handle, current);
  if (heap->throwNext) {
    heap->throwNext = false;
    throw std::bad_alloc();
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  heap->live.insert(block);
  return block;
}

HOST_EXPORT void* HostRealloc(HostHeap handle, void* block, uint32_t size) {
  if (block == nullptr) return HostAlloc(handle, size);
  CountingHeap* heap = Heap(handle, current);
  if (heap->live.erase(block) == 0) return nullptr;
  void* resized = std::realloc(block, size == 0 ? 1 : size);
  heap->live.insert(resized);
  return resized;
}

HOST_EXPORT void HostFree(HostHeap handle, void* block) {
  if (block == nullptr) return;
  CountingHeap* heap = Heap(handle, current);
  if (heap->live.erase(block) != 0) std::free(block);
}

namespace {

CountingHeap* Heap(HostHeap handle, CountingHeap* expected) {
  if (handle != expected) ++expected->foreignHandles;
  ++expected->calls;
  return expected;
}

uint32_t ReadSentence(uintptr_t, uint32_t* slot, uint8_t* dest) {
  static const char kText[] = "\xC4\xE3\xBA\xC3\xA1\xA3";  // a short GB sentence
  static bool done = false;
  if (done) {
    *slot = 0;
    return 0x70;
  }
  std::memcpy(dest, kText, sizeof kText - 1);
  *slot = sizeof kText - 1;
  done = true;
  return 0;
}

uint32_t Unread(uintptr_t, uint32_t, const uint8_t*) { return 0; }

class InterposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    current = &heap;
    module = dlopen(ZHG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getInterface =
        reinterpret_cast<GetInterfaceFn>(dlsym(module, "nrmpp_GetInterface"));
    ASSERT_NE(getInterface, nullptr);
    ASSERT_EQ(getInterface(1, &table), ZHG_OK);
  }
  void TearDown() override {
    if (module != nullptr) dlclose(module);
    EXPECT_EQ(heap.foreignHandles, 0);
    current = nullptr;
  }
  void FreeSet(BufferSet* set) {
    for (unsigned i = 0; i < set->count; ++i) {
      HostFree(&heap, set->items[i]->data);
      HostFree(&heap, set->items[i]);
    }
    HostFree(&heap, set->items);
  }

  CountingHeap heap;
  void* module = nullptr;
  const InterfaceTable* table = nullptr;
  InputDescriptor input{0, {ReadSentence}, Unread, nullptr};
};

TEST_F(InterposeTest, TheModuleAllocatesThroughTheHostsServices) {
  // The module needs libengutil and loaded it, yet the services it binds to
  // are this executable's.
  ASSERT_NE(dlopen("libengutil.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "HostAlloc"), reinterpret_cast<void*>(&HostAlloc));

  PreprocessorInstance* instance = nullptr;
  ASSERT_EQ(table->Open(&heap, 0, &input, 0, &instance), ZHG_OK);
  EXPECT_GT(heap.calls, 0);
  EXPECT_FALSE(heap.live.empty()) << "the instance lives in the host's heap";
  BufferSet set{};
  set.heap = &heap;
  uint32_t status = ZHG_OK;
  for (int calls = 0; status == ZHG_OK && calls < 20; ++calls) status = table->Process(instance, &set);
  EXPECT_TRUE(status == ZHG_S_INPUT_END || status == ZHG_S_RECORDS_DONE) << std::hex << status;
  EXPECT_GE(set.count, 4);
  EXPECT_EQ(table->Close(instance), ZHG_OK);
  FreeSet(&set);
  EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " blocks left";
}

TEST_F(InterposeTest, AThrowingAllocatorBecomesAFailureStatus) {
  PreprocessorInstance* instance = reinterpret_cast<PreprocessorInstance*>(&heap);
  heap.throwNext = true;
  EXPECT_EQ(table->Open(&heap, 0, &input, 0, &instance), ZHG_E_FAILED);
  EXPECT_EQ(instance, nullptr);
  EXPECT_FALSE(heap.throwNext) << "the allocator was reached";
  EXPECT_TRUE(heap.live.empty());
}

}  // namespace
