// A Windows host of the built module: it keeps zhg_nrmpp.dll and engutil.dll
// in a folder of their own, loads the module from there with LoadLibrary (the
// loader then takes engutil.dll from the module's folder), reaches both
// exports by ordinal and by name, and runs a short Process loop on a heap of
// engutil's. It links neither the module's code nor engutil.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zhg_nrmpp.h"

namespace {

using CreateHeapFn = HostHeap (*)();
using DestroyHeapFn = void (*)(HostHeap);
using HeapStatsFn = void (*)(HostHeap, uint64_t*, uint64_t*, uint64_t*);
using FreeFn = void (*)(HostHeap, void*);

// Takes either kind of slash and leaves the separator out. A path without one comes back whole,
// since substr then gets npos as its length.
std::wstring Directory(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// A null module stands for the running program itself.
std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  // The length returned doesn't count the terminating NUL. On failure it is 0 and the result is an
  // empty string.
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

// Looks up an export by name or by Ordinal() and gives it the caller's function type, which
// nothing checks: Fn must match the real signature. A missing export comes back as null.
template <typename Fn>
Fn Export(HMODULE module, const char* nameOrOrdinal) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, nameOrOrdinal)));
}

// GetProcAddress takes an ordinal in the low word of the name pointer, with the rest zero. The
// result is no string and must not be dereferenced.
const char* Ordinal(WORD ordinal) { return MAKEINTRESOURCEA(ordinal); }

// "你好。" in GB2312, delivered in one piece.
const char kSentence[] = "\xC4\xE3\xBA\xC3\xA1\xA3";

// Read callback of the input. ctx carries the address of a bool owned by the test: the first call
// copies the whole sentence and sets it, later calls report 0 bytes and return 0x70.
uint32_t ReadSentence(uintptr_t ctx, uint32_t* slot, uint8_t* dest) {
  bool* delivered = reinterpret_cast<bool*>(ctx);
  if (*delivered) {
    *slot = 0;
    return 0x70;
  }
  // The 1 taken off is the literal's NUL, which leaves the 6 bytes of three characters.
  std::memcpy(dest, kSentence, sizeof kSentence - 1);
  *slot = sizeof kSentence - 1;
  *delivered = true;
  return 0;
}

// Accepts whatever is given back and does nothing with it, so returned bytes aren't delivered
// again.
uint32_t Unread(uintptr_t, uint32_t, const uint8_t*) { return 0; }

// Returns the first item of the type, still owned by the set, or null if the set has none.
const BufferItem* Find(const BufferSet& set, uint32_t type) {
  for (unsigned i = 0; i < set.count; ++i) {
    if (set.items[i]->type == type) return set.items[i];
  }
  return nullptr;
}

// Each test gets a fresh copy of both DLLs, loaded before it and unloaded and deleted after it. A
// failed ASSERT in SetUp skips the test body, but TearDown still runs.
class DllHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The DLLs are built beside the test programs; this host installs its
    // own copies in a folder of their own, one per test process.
    std::wstring built = Directory(ModulePath(nullptr));
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // GetTempPathW ends its result with a backslash, so the folder name can follow directly.
    folder_ = std::wstring(temp) + L"zhg_dll_host_" + std::to_wstring(GetCurrentProcessId());
    // A folder left over by an earlier process with the same id is reused.
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    for (const wchar_t* name : {L"zhg_nrmpp.dll", L"engutil.dll"}) {
      // FALSE lets the copy overwrite an existing file, which a reused folder needs.
      ASSERT_TRUE(CopyFileW((built + L"\\" + name).c_str(), (folder_ + L"\\" + name).c_str(), FALSE))
          << "cannot copy " << std::string(name, name + wcslen(name)) << ", error " << GetLastError();
    }
    // The flag makes the loader search the module's own folder in place of the program's, where
    // another engutil.dll lies. It needs the absolute path given here.
    module_ = LoadLibraryExW((folder_ + L"\\zhg_nrmpp.dll").c_str(), nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module_, nullptr) << "LoadLibrary failed, error " << GetLastError();
    // This handle adds no reference, so it must not be freed; engutil.dll stays loaded just as
    // long as the module holds it.
    engutil_ = GetModuleHandleW(L"engutil.dll");
    ASSERT_NE(engutil_, nullptr) << "the module did not bring engutil.dll in";
  }

  void TearDown() override {
    // Null when SetUp failed before or at the load.
    if (module_ != nullptr) {
      EXPECT_TRUE(FreeLibrary(module_));
    }
    // Must come after FreeLibrary, as must the deletions below: Windows doesn't delete a DLL that
    // is still mapped.
    EXPECT_EQ(GetModuleHandleW(L"engutil.dll"), nullptr) << "engutil.dll stayed loaded";
    DeleteFileW((folder_ + L"\\zhg_nrmpp.dll").c_str());
    DeleteFileW((folder_ + L"\\engutil.dll").c_str());
    RemoveDirectoryW(folder_.c_str());
  }

  std::wstring folder_;
  HMODULE module_ = nullptr;
  HMODULE engutil_ = nullptr;
};

TEST_F(DllHost, EngutilIsTakenFromTheModulesFolderAndOffersItsServicesByOrdinalOnly) {
  // Paths are compared without regard to case, because the loader may report another spelling of
  // the same path.
  EXPECT_EQ(CompareStringOrdinal(ModulePath(engutil_).c_str(), -1,
                                 (folder_ + L"\\engutil.dll").c_str(), -1, TRUE),
            CSTR_EQUAL);
  for (WORD ordinal : {23, 25, 26}) {
    EXPECT_NE(GetProcAddress(engutil_, Ordinal(ordinal)), nullptr) << "ordinal " << ordinal;
  }
  // A lookup by name must fail for these services, so a host can reach them by ordinal alone.
  for (const char* name : {"HostAlloc", "HostRealloc", "HostFree"}) {
    EXPECT_EQ(GetProcAddress(engutil_, name), nullptr) << name << " is exported by name";
  }
}

TEST_F(DllHost, BothExportsAnswerByOrdinalAndByName) {
  auto getInterface = Export<GetInterfaceFn>(module_, Ordinal(1));
  auto getModInfo = Export<GetModInfoFn>(module_, Ordinal(2));
  ASSERT_NE(getInterface, nullptr);
  ASSERT_NE(getModInfo, nullptr);
  EXPECT_EQ(getInterface, Export<GetInterfaceFn>(module_, "nrmpp_GetInterface"));
  EXPECT_EQ(getModInfo, Export<GetModInfoFn>(module_, "mif_getModInfo"));
  // The module has nothing at ordinal 3.
  EXPECT_EQ(GetProcAddress(module_, Ordinal(3)), nullptr);

  const InterfaceTable* table = nullptr;
  ASSERT_EQ(getInterface(1, &table), ZHG_OK);
  ASSERT_NE(table, nullptr);
  // Four slots of the table are null on purpose; a host must not call them.
  EXPECT_TRUE(table->slot0 == nullptr && table->slot3 == nullptr && table->slot7 == nullptr &&
              table->slot8 == nullptr);
  EXPECT_TRUE(table->Open && table->Close && table->GetParam && table->SetParam &&
              table->ResetParam && table->ResetMode && table->Process && table->Reset);
  const InterfaceTable* again = nullptr;
  // 0x101 is accepted like 1 and gives the very same table, while 2 is refused below and leaves
  // the caller's pointer as it was.
  EXPECT_EQ(Export<GetInterfaceFn>(module_, "nrmpp_GetInterface")(0x101, &again), ZHG_OK);
  EXPECT_EQ(again, table);
  EXPECT_EQ(getInterface(2, &again), ZHG_E_UNSUPPORTED);
  EXPECT_EQ(again, table);

  // The record at its byte offsets; what follows each string stays the host's.
  unsigned char byOrdinal[1708 + 4];
  unsigned char byName[sizeof byOrdinal];
  // The fill shows which bytes the module writes, and the 4 extra bytes catch a write past the
  // record.
  std::memset(byOrdinal, 0xAA, sizeof byOrdinal);
  std::memset(byName, 0xAA, sizeof byName);
  getModInfo(reinterpret_cast<ModuleInfo*>(byOrdinal));
  Export<GetModInfoFn>(module_, "mif_getModInfo")(reinterpret_cast<ModuleInfo*>(byName));
  EXPECT_EQ(std::memcmp(byOrdinal, byName, sizeof byName), 0);
  const char* text = reinterpret_cast<const char*>(byOrdinal);
  EXPECT_STREQ(text + 4, "nrmpp_GetInterface");
  // The name has 18 characters, so its NUL lies at 4+18 and byte 4+19 is the first one that must
  // keep the fill.
  EXPECT_EQ(byOrdinal[4 + 19], 0xAA);
  EXPECT_STREQ(text + 516, "pp/nrm/zhg");
  EXPECT_STREQ(text + 548, "Mandaris Chinese GB");
  // The last two bytes of the record, put together as a little-endian 16-bit value.
  EXPECT_EQ(byOrdinal[1706] | byOrdinal[1707] << 8, 0xFFFF);
  EXPECT_EQ(byOrdinal[1708], 0xAA);
}

TEST_F(DllHost, AProcessLoopAllocatesFromEngutilsHeapAndGivesItAllBack) {
  auto createHeap = Export<CreateHeapFn>(engutil_, "EngutilCreateHeap");
  auto destroyHeap = Export<DestroyHeapFn>(engutil_, "EngutilDestroyHeap");
  auto heapStats = Export<HeapStatsFn>(engutil_, "EngutilHeapStats");
  auto hostFree = Export<FreeFn>(engutil_, Ordinal(26));
  auto getInterface = Export<GetInterfaceFn>(module_, "nrmpp_GetInterface");
  ASSERT_TRUE(createHeap && destroyHeap && heapStats && hostFree && getInterface);
  const InterfaceTable* table = nullptr;
  ASSERT_EQ(getInterface(1, &table), ZHG_OK);

  HostHeap heap = createHeap();
  ASSERT_NE(heap, nullptr);
  // The instance holds the address of this flag through ctx, so it has to outlive the instance.
  bool delivered = false;
  InputDescriptor input{};
  input.mode = 0;
  input.read.mode0 = ReadSentence;
  input.unread = Unread;
  PreprocessorInstance* instance = nullptr;
  ASSERT_EQ(table->Open(heap, 0, &input, reinterpret_cast<uintptr_t>(&delivered), &instance), ZHG_OK);
  uint64_t blocks = 0, bytes = 0, refused = 0;
  heapStats(heap, &blocks, &bytes, &refused);
  // Blocks counted here prove that Open took its memory from this heap.
  EXPECT_GT(blocks, 0u) << "the module's HostAlloc is not engutil's";

  BufferSet set{};
  set.heap = heap;
  std::string text, annotation;
  uint32_t status = ZHG_OK;
  // The limit of 20 calls keeps a module that never reports an end from hanging the test.
  for (int calls = 0; status == ZHG_OK && calls < 20; ++calls) {
    status = table->Process(instance, &set);
    if (status != ZHG_OK) break;
    const BufferItem* textItem = Find(set, ZHG_BUFFER_TEXT);
    const BufferItem* annotationItem = Find(set, ZHG_BUFFER_ANNOTATION);
    const BufferItem* records = Find(set, ZHG_BUFFER_RECORDS);
    ASSERT_TRUE(textItem && annotationItem && records && Find(set, ZHG_BUFFER_COUNTS));
    // Text and annotation run in parallel, byte for byte; the comparison of the reading below
    // relies on it.
    ASSERT_EQ(annotationItem->used, textItem->used);
    text.append(static_cast<const char*>(textItem->data), textItem->used);
    annotation.append(static_cast<const char*>(annotationItem->data), annotationItem->used);
    if (records->used > 0) {
      EXPECT_EQ(static_cast<const OutputRecord*>(records->data)->kind, 1u);
    }
  }
  EXPECT_TRUE(status == ZHG_S_INPUT_END || status == ZHG_S_RECORDS_DONE) << std::hex << status;
  // The reading from the built-in lexicons, the characters' codes behind it.
  size_t reading = text.find("ni3hao3~");
  ASSERT_NE(reading, std::string::npos) << text;
  // The 8 bytes of "ni3hao3~" have 8 hex digits at the same offset: c4e3 and bac3, the GB2312
  // codes of the two characters.
  EXPECT_EQ(annotation.substr(reading, 8), "c4e3bac3");
  // The instance has to be closed before the count, or its own blocks would show up as leaks.
  EXPECT_EQ(table->Close(instance), ZHG_OK);

  // The buffers belong to the host. Data goes before its item and the items before the array,
  // because each pointer is read from the block that is freed next.
  for (unsigned i = 0; i < set.count; ++i) {
    hostFree(heap, set.items[i]->data);
    hostFree(heap, set.items[i]);
  }
  hostFree(heap, set.items);
  heapStats(heap, &blocks, &bytes, &refused);
  EXPECT_EQ(blocks, 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(refused, 0u);
  // The statistics are read first, as the heap handle is of no use after this.
  destroyHeap(heap);
}

}  // namespace
