/*
 * zhg_nrmpp.h - host-facing interface of the Mandarin Chinese GB preprocessor
 * module (module path "pp/nrm/zhg").
 *
 * The library exports exactly two functions, mif_getModInfo and
 * nrmpp_GetInterface; everything else is reached through the InterfaceTable.
 * All memory comes from the host heap services HostAlloc, HostRealloc and
 * HostFree, which the host utility library (engutil) provides and which a
 * host may replace by exporting its own definitions.
 *
 * Binary convention: on the 32-bit ABI every record has the exact widths and
 * offsets the host relies on (ModuleInfo 1708 bytes, BufferSet 16,
 * BufferItem 16, InputDescriptor 16, HostRecord 28, OutputRecord 24,
 * ParamValue 8). On 64-bit builds the records keep their field order with
 * native pointer width and natural alignment.
 *
 * Ownership, written once:
 *  - ModuleInfo, InputDescriptor, ParamValue and the BufferSet belong to the
 *    host. The module copies the InputDescriptor at Open.
 *  - Buffers inside a BufferSet are created, resized and replaced by the
 *    module through HostAlloc/HostRealloc/HostFree on the set's heap.
 *  - HostRecords handed over by ReadCallback (input mode 1) must come from
 *    the instance's heap; the module owns them from then on and frees them
 *    with HostFree after copying them into buffer type 18.
 *  - A PreprocessorInstance belongs to the module from Open to Close.
 */
#ifndef ZHG_NRMPP_H
#define ZHG_NRMPP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZHG_EXPORT __declspec(dllexport)
#define ZHG_IMPORT __declspec(dllimport)
#else
#define ZHG_EXPORT __attribute__((visibility("default")))
#define ZHG_IMPORT
#endif

/* ---- Host memory services (host utility library) ---------------------- */

/* Opaque handle naming a host heap; every allocation names its heap. */
typedef void* HostHeap;

/* A block of at least size bytes, or null. Contents unspecified. */
void* HostAlloc(HostHeap heap, uint32_t size);
/* Resizes block (null acts as HostAlloc); on failure returns null and the old
 * block stays valid and unchanged. */
void* HostRealloc(HostHeap heap, void* block, uint32_t size);
/* Releases a block from either service; a null block is ignored. */
void HostFree(HostHeap heap, void* block);

/* ---- Status codes ------------------------------------------------------ */

#define ZHG_OK                 0x00000000u
#define ZHG_E_FAILED           0x80110080u /* creation or processing failure */
#define ZHG_E_UNSUPPORTED      0x80110081u /* version above 1, unknown parameter id */
#define ZHG_E_INVALID_ARG      0x80110082u /* bad input description, value out of range */
#define ZHG_E_NO_INSTANCE      0x80110089u /* Close without an instance */
#define ZHG_BUF_E_ABSENT       0x801A0001u
#define ZHG_BUF_E_EXISTS       0x801A0002u
#define ZHG_BUF_E_INVALID_ARG  0x801A0082u
#define ZHG_BUF_E_NO_MEMORY    0x801A0086u
#define ZHG_S_INPUT_END        0x00300070u /* input exhausted, nothing left */
#define ZHG_S_NO_INPUT         0x00300071u /* no input ready now; call again */
#define ZHG_S_RECORDS_DONE     0xFFFFFFFDu /* input exhausted after records-only call */

/* ---- Module information ------------------------------------------------ */

typedef struct ModuleAttribute {
  uint16_t id;
  char name[256];
  char code[32];
} ModuleAttribute;

typedef struct ModuleInfo {
  uint16_t version;          /* 1 */
  uint16_t version2;         /* 0 */
  char interfaceName[256];   /* "nrmpp_GetInterface" */
  char description[256];
  char modulePath[32];       /* "pp/nrm/zhg" */
  char languageName[256];
  char languageCode[32];     /* "zhg" */
  ModuleAttribute attributes[3];
  uint16_t attributeEnd;     /* 0xFFFF */
} ModuleInfo;

/* ---- Input description and callbacks ------------------------------------ */

/* A control record of the host (input mode 1); the layout of a record list
 * node: an OutputRecord followed by the link. outPos holds, on delivery, the
 * input byte offset at which the record applies. */
typedef struct HostRecord {
  uint32_t kind;
  uint32_t srcPos;
  uint32_t srcLen;
  uint32_t outPos;
  uint32_t outLen;
  uint32_t value;
  struct HostRecord* next;
} HostRecord;

/* ReadCallback: *slot holds the room (at most 1024 bytes) on entry and
 * receives the number of bytes delivered. Result by its low 7 bits: 0 data
 * (possibly none), 0x70 end of input, 0x71 nothing ready now; anything else
 * counts as end of input. In mode 1 the host may store a chain of
 * HostRecords (from the instance's heap) through records. */
typedef uint32_t (*ReadCallbackMode0)(uintptr_t ctx, uint32_t* slot, uint8_t* dest);
typedef uint32_t (*ReadCallbackMode1)(uintptr_t ctx, uint32_t* slot, uint8_t* dest,
                                      HostRecord** records);
/* Takes back count bytes read but not consumed (after a preprocessor switch). */
typedef uint32_t (*UnreadCallback)(uintptr_t ctx, uint32_t count, const uint8_t* first);
/* Host dictionary: result 0 with an answer 0x11 '/' '>' reading c c c in the
 * 1024-byte answer buffer, *answerLength counting all of it. */
typedef uint32_t (*LookupCallback)(uintptr_t ctx, const char* query,
                                   uint32_t* answerLength, uint8_t* answer);

typedef union ReadCallback {
  ReadCallbackMode0 mode0;
  ReadCallbackMode1 mode1;
} ReadCallback;

typedef struct InputDescriptor {
  uint32_t mode;               /* 0 or 1: shape of the ReadCallback */
  ReadCallback read;           /* required */
  UnreadCallback unread;       /* required when the text may switch preprocessor */
  LookupCallback lookup;       /* may be null */
} InputDescriptor;

/* ---- Typed buffer set (host-owned) -------------------------------------- */

typedef struct BufferItem {
  void* data;          /* capacity elements */
  uint16_t used;       /* valid elements */
  uint16_t unused1;
  uint32_t type;
  uint16_t capacity;
  uint16_t unused2;
} BufferItem;

typedef struct BufferSet {
  HostHeap heap;       /* heap of items, item array and storage */
  uint32_t unused1;
  uint8_t count;
  uint8_t unused2[3];
  BufferItem** items;  /* count pointers, null when empty */
} BufferSet;

#define ZHG_BUFFER_TEXT        6u
#define ZHG_BUFFER_ANNOTATION  10u
#define ZHG_BUFFER_COUNTS      12u
#define ZHG_BUFFER_RECORDS     18u

/* Element of buffer type 18. */
typedef struct OutputRecord {
  uint32_t kind;
  uint32_t srcPos;
  uint32_t srcLen;
  uint32_t outPos;
  uint32_t outLen;
  uint32_t value;
} OutputRecord;

/* ---- Parameters ---------------------------------------------------------- */

#define ZHG_PARAM_RECORD_FILTER 129u
#define ZHG_PARAM_READING_MODE  135u

typedef struct ParamValue {
  uint32_t id;
  uint16_t value;
  uint16_t unused;
} ParamValue;

/* ---- Interface table ------------------------------------------------------ */

typedef struct PreprocessorInstance PreprocessorInstance;

typedef uint32_t (*OpenFn)(HostHeap heap, uint32_t ignored, const InputDescriptor* input,
                           uintptr_t callbackContext, PreprocessorInstance** out);
typedef uint32_t (*CloseFn)(PreprocessorInstance* instance);
typedef uint32_t (*GetParamFn)(PreprocessorInstance* instance, ParamValue* param);
typedef uint32_t (*SetParamFn)(PreprocessorInstance* instance, ParamValue* param);
typedef uint32_t (*ResetParamFn)(PreprocessorInstance* instance, uint32_t id);
typedef uint32_t (*ResetModeFn)(PreprocessorInstance* instance);
typedef uint32_t (*ProcessFn)(PreprocessorInstance* instance, BufferSet* buffers);
typedef uint32_t (*ResetFn)(PreprocessorInstance* instance, uint32_t flag);

typedef struct InterfaceTable {
  void* slot0;
  void* slot1;
  void* slot2;
  void* slot3;
  OpenFn Open;
  CloseFn Close;
  GetParamFn GetParam;
  void* slot7;
  void* slot8;
  SetParamFn SetParam;
  ResetParamFn ResetParam;
  ResetModeFn ResetMode;
  ProcessFn Process;
  ResetFn Reset;
} InterfaceTable;

/* ---- Exports --------------------------------------------------------------- */

/* Fills the first 1708 bytes of *info; bytes after each string's NUL keep
 * what the host left there. */
ZHG_EXPORT void mif_getModInfo(ModuleInfo* info);
/* Only the low byte of version counts: above 1 gives ZHG_E_UNSUPPORTED and
 * leaves *table alone; otherwise *table receives the constant table. */
ZHG_EXPORT uint32_t nrmpp_GetInterface(uint32_t version, const InterfaceTable** table);

typedef void (*GetModInfoFn)(ModuleInfo* info);
typedef uint32_t (*GetInterfaceFn)(uint32_t version, const InterfaceTable** table);

#ifdef __cplusplus
}
#endif

#endif /* ZHG_NRMPP_H */
