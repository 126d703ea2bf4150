/*
 * A host written in C from the published record tables alone (it does not
 * include the module's header): it loads zhg_nrmpp.so, reads the module-info
 * record at its byte offsets, opens an instance over libengutil's heap,
 * processes one sentence through its own buffer set and closes everything,
 * leaving the heap empty.
 */
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The host utility library's heap API, as its documentation gives it. */
void* EngutilCreateHeap(void);
void EngutilDestroyHeap(void* heap);
void EngutilHeapStats(void* heap, uint64_t* liveBlocks, uint64_t* liveBytes, uint64_t* refused);
void HostFree(void* heap, void* block);

/* Picks the expected value by pointer width. Both operands are constants, so the result can be
   used in a static assertion. */
#define P32(offset32, offset64) (sizeof(void*) == 4 ? (offset32) : (offset64))

/* With 8-byte pointers, `data` and two 16-bit fields put `type` at 12 and `capacity` at 16, and
   padding brings the size to 24. The fields marked unused hold the offsets in place. */
struct Item {
  void* data;
  uint16_t used;
  uint16_t unused1;
  uint32_t type;
  uint16_t capacity;
  uint16_t unused2;
};

struct Set {
  void* heap;
  uint32_t unused1;
  uint8_t count;
  uint8_t unused2[3];
  struct Item** items;
};

struct Input {
  uint32_t mode;
  uint32_t (*read)(uintptr_t ctx, uint32_t* slot, uint8_t* dest);
  uint32_t (*unread)(uintptr_t ctx, uint32_t count, const uint8_t* first);
  uint32_t (*lookup)(uintptr_t ctx, const char* query, uint32_t* length, uint8_t* answer);
};

struct Record {
  uint32_t kind, srcPos, srcLen, outPos, outLen, value;
};

struct Param {
  uint32_t id;
  uint16_t value;
  uint16_t unused;
};

/* Slots are found by position alone. The gaps of four and two pointers must stay, or calls would
   go to the wrong function: 4 + 3 + 2 + 3 puts `process` at slot 12. */
struct Table {
  void* none0[4];
  uint32_t (*open)(void* heap, uint32_t ignored, const struct Input* input, uintptr_t ctx,
                   void** instance);
  uint32_t (*close)(void* instance);
  uint32_t (*getParam)(void* instance, struct Param* param);
  void* none7[2];
  uint32_t (*setParam)(void* instance, struct Param* param);
  uint32_t (*resetParam)(void* instance, uint32_t id);
  uint32_t (*resetMode)(void* instance);
  uint32_t (*process)(void* instance, struct Set* set);
  uint32_t (*reset)(void* instance, uint32_t flag);
};

_Static_assert(sizeof(struct Item) == P32(16, 24), "BufferItem");
_Static_assert(offsetof(struct Item, type) == P32(8, 12), "BufferItem.type");
_Static_assert(offsetof(struct Item, capacity) == P32(12, 16), "BufferItem.capacity");
_Static_assert(sizeof(struct Set) == P32(16, 24), "BufferSet");
_Static_assert(offsetof(struct Set, count) == P32(8, 12), "BufferSet.count");
_Static_assert(offsetof(struct Set, items) == P32(12, 16), "BufferSet.items");
_Static_assert(sizeof(struct Input) == P32(16, 32), "InputDescriptor");
_Static_assert(sizeof(struct Record) == 24, "OutputRecord");
_Static_assert(sizeof(struct Param) == 8, "ParamValue");
_Static_assert(offsetof(struct Table, process) == 12 * sizeof(void*), "Process slot");

static int failures = 0;
static int checks = 0;

/* Records a failure and carries on, so code that would use a null pointer after a failed check
   needs its own test as well. */
#define CHECK(condition)                                              \
  do {                                                                \
    ++checks;                                                         \
    if (!(condition)) {                                               \
      ++failures;                                                     \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                 \
  } while (0)

/* "你好。" in GB2312, delivered in one piece. */
static const uint8_t kText[] = {0xC4, 0xE3, 0xBA, 0xC3, 0xA1, 0xA3};
static int delivered = 0;

/* On entry `*slot` is the room available; on return it is the number of bytes written. A slot
   below 6 bytes gets nothing but leaves `delivered` at 0, so the text can still be fetched by a
   later call. Once delivered, the text is not given again in this process. */
static uint32_t Read(uintptr_t ctx, uint32_t* slot, uint8_t* dest) {
  CHECK(ctx == 0x5EED);
  if (delivered || *slot < sizeof kText) {
    *slot = 0;
    return 0x70;
  }
  memcpy(dest, kText, sizeof kText);
  *slot = sizeof kText;
  delivered = 1;
  return 0;
}

static uint32_t Unread(uintptr_t ctx, uint32_t count, const uint8_t* first) {
  (void)ctx;
  (void)count;
  (void)first;
  return 0;
}

/* Assembles the value low byte first from single bytes, so the offset needs no alignment: 0x02,
   0x01 gives 0x0102. */
static uint16_t U16(const unsigned char* bytes, size_t offset) {
  return (uint16_t)(bytes[offset] | bytes[offset + 1] << 8);
}

static struct Item* Find(const struct Set* set, uint32_t type) {
  for (unsigned i = 0; i < set->count; ++i) {
    if (set->items[i]->type == type) return set->items[i];
  }
  return NULL;
}

static void CheckModuleInfo(void (*getModInfo)(void*)) {
  /* The four extra bytes and the 0xAA fill reveal stray writes. The interface name has 18
     characters, so its zero is at 4 + 18 and the byte at 4 + 19 must still be fill: strings are
     not padded. The last field ends at 1708, where fill must begin again. */
  unsigned char info[1708 + 4];
  memset(info, 0xAA, sizeof info);
  getModInfo(info);
  CHECK(U16(info, 0) == 1 && U16(info, 2) == 0);
  CHECK(strcmp((const char*)info + 4, "nrmpp_GetInterface") == 0 && info[4 + 19] == 0xAA);
  CHECK(strcmp((const char*)info + 516, "pp/nrm/zhg") == 0);
  CHECK(strcmp((const char*)info + 548, "Mandaris Chinese GB") == 0);
  CHECK(strcmp((const char*)info + 804, "zhg") == 0);
  CHECK(U16(info, 836) == 17 && strcmp((const char*)info + 1094, "pp") == 0);
  CHECK(U16(info, 1126) == 1 && strcmp((const char*)info + 1384, "nrm") == 0);
  CHECK(U16(info, 1416) == 0 && info[1418] == 0 && info[1419] == 0xAA);
  CHECK(info[1674] == 0 && info[1675] == 0xAA);
  CHECK(U16(info, 1706) == 0xFFFF && info[1708] == 0xAA);
}

static void CheckSession(const struct Table* table) {
  void* heap = EngutilCreateHeap();
  struct Input input = {0, Read, Unread, NULL};
  void* instance = NULL;
  CHECK(table->open(heap, 0, &input, 0x5EED, &instance) == 0 && instance != NULL);
  if (instance == NULL) return;
  struct Param mode = {135, 2, 0};
  CHECK(table->setParam(instance, &mode) == 0);
  /* Cleared so that the 2 read back can only have come from the instance. */
  mode.value = 0;
  CHECK(table->getParam(instance, &mode) == 0 && mode.value == 2);

  struct Set set;
  /* The host supplies an empty set and a heap; the buffers looked up below are the ones `process`
     adds. */
  memset(&set, 0, sizeof set);
  set.heap = heap;
  uint32_t status = 0;
  int segments = 0;
  /* The limit of 20 keeps a module that never reports an end from hanging the test. In that case
     the status is still 0 and the check after the loop fails. */
  for (int calls = 0; status == 0 && calls < 20; ++calls) {
    status = table->process(instance, &set);
    if (status != 0) break;
    struct Item* text = Find(&set, 6);
    struct Item* annotation = Find(&set, 10);
    struct Item* counts = Find(&set, 12);
    struct Item* records = Find(&set, 18);
    CHECK(text && annotation && counts && records);
    if (!(text && annotation && counts && records)) break;
    CHECK(text->capacity == 1280 && annotation->used == text->used && counts->used == text->used);
    if (text->used > 0) ++segments;
    if (records->used > 0) {
      const struct Record* first = (const struct Record*)records->data;
      CHECK(first->kind == 1); /* a segment starts with its header */
    }
  }
  CHECK(status == 0x00300070u || status == 0xFFFFFFFDu);
  CHECK(segments >= 1);
  CHECK(table->close(instance) == 0);

  /* The buffers outlive the instance and are the host's to release. Storage goes before the item
     that points to it, and the pointer array goes last. */
  for (unsigned i = 0; i < set.count; ++i) {
    HostFree(heap, set.items[i]->data);
    HostFree(heap, set.items[i]);
  }
  HostFree(heap, set.items);
  /* Starting at 1 makes the check fail if the statistics call writes nothing. */
  uint64_t blocks = 1, bytes = 1, refused = 1;
  EngutilHeapStats(heap, &blocks, &bytes, &refused);
  CHECK(blocks == 0 && bytes == 0 && refused == 0);
  EngutilDestroyHeap(heap);
}

int main(void) {
  /* `RTLD_NOW` resolves the module's undefined functions at load, so a missing one is reported
     here and not in the middle of a session. */
  void* module = dlopen(ZHG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", ZHG_MODULE_PATH, dlerror());
    return 1;
  }
  /* The symbols are stored through `void**` because ISO C defines no conversion from an object
     pointer to a function pointer. */
  void (*getModInfo)(void*) = NULL;
  uint32_t (*getInterface)(uint32_t, const struct Table**) = NULL;
  *(void**)&getModInfo = dlsym(module, "mif_getModInfo");
  *(void**)&getInterface = dlsym(module, "nrmpp_GetInterface");
  CHECK(getModInfo != NULL && getInterface != NULL);
  if (getModInfo == NULL || getInterface == NULL) return 1;

  CheckModuleInfo(getModInfo);
  const struct Table* table = NULL;
  /* The refused version must also leave `table` null; otherwise the next check could pass on a
     stale pointer. */
  CHECK(getInterface(2, &table) == 0x80110081u && table == NULL);
  CHECK(getInterface(1, &table) == 0 && table != NULL);
  if (table != NULL) CheckSession(table);

  /* Comes last because the table and both function pointers refer to memory inside the module. */
  dlclose(module);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
