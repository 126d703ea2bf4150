// The host-facing records, pinned at compile time. On the 32-bit ABI every
// width and offset is the one the host and its other modules rely on; on
// 64-bit builds the fields keep their order with native pointers and natural
// alignment. Built in every configuration: a wrong layout fails the build.
#include <cstddef>

#include "zhg_nrmpp.h"

namespace {

// Pins sizes and member offsets with static_asserts, so there is nothing to run: compiling is the
// test. k32 tells the two ABIs apart and At picks the expected number for the one being built,
// while an assertion with a plain number must hold on both. A change to a field in the header has
// to be matched here, and on the 32-bit ABI it also changes what the host sees.
constexpr bool k32 = sizeof(void*) == 4;
// Without this, any other pointer size would silently be checked against the 64-bit numbers.
static_assert(k32 || sizeof(void*) == 8, "only 32- and 64-bit ABIs are laid out");

// Offset on the 32-bit ABI, or on a 64-bit one.
constexpr size_t At(size_t offset32, size_t offset64) { return k32 ? offset32 : offset64; }

static_assert(sizeof(ModuleAttribute) == 290);
static_assert(offsetof(ModuleAttribute, name) == 2);
static_assert(offsetof(ModuleAttribute, code) == 258);
static_assert(sizeof(ModuleInfo) == 1708);
static_assert(offsetof(ModuleInfo, version2) == 2);
static_assert(offsetof(ModuleInfo, interfaceName) == 4);
static_assert(offsetof(ModuleInfo, description) == 260);
static_assert(offsetof(ModuleInfo, modulePath) == 516);
static_assert(offsetof(ModuleInfo, languageName) == 548);
static_assert(offsetof(ModuleInfo, languageCode) == 804);
static_assert(offsetof(ModuleInfo, attributes) == 836);
// The attributes are packed without gaps: 836 + 290 = 1126, 836 + 2 * 290 = 1416, and 836 + 3 *
// 290 = 1706, where attributeEnd begins.
static_assert(offsetof(ModuleInfo, attributes) + sizeof(ModuleAttribute) == 1126);
static_assert(offsetof(ModuleInfo, attributes) + 2 * sizeof(ModuleAttribute) == 1416);
static_assert(offsetof(ModuleInfo, attributeEnd) == 1706);

static_assert(sizeof(BufferSet) == At(16, 24));
static_assert(offsetof(BufferSet, heap) == 0);
static_assert(offsetof(BufferSet, unused1) == At(4, 8));
static_assert(offsetof(BufferSet, count) == At(8, 12));
static_assert(sizeof(BufferSet::count) == 1);
// The one-byte count is followed by three bytes of padding: 8 + 1 rounds up to 12 with 4-byte
// pointers, and 12 + 1 to 16 with 8-byte ones.
static_assert(offsetof(BufferSet, items) == At(12, 16));

static_assert(sizeof(BufferItem) == At(16, 24));
static_assert(offsetof(BufferItem, data) == 0);
static_assert(offsetof(BufferItem, used) == At(4, 8));
static_assert(sizeof(BufferItem::used) == 2);
static_assert(offsetof(BufferItem, type) == At(8, 12));
static_assert(sizeof(BufferItem::type) == 4);
static_assert(offsetof(BufferItem, capacity) == At(12, 16));
static_assert(sizeof(BufferItem::capacity) == 2);

static_assert(sizeof(InputDescriptor) == At(16, 32));
static_assert(offsetof(InputDescriptor, mode) == 0);
// The mode takes 4 bytes, but 8-byte alignment of the pointer moves read to 8 on 64-bit builds.
static_assert(offsetof(InputDescriptor, read) == At(4, 8));
static_assert(sizeof(ReadCallback) == sizeof(void*));
static_assert(offsetof(InputDescriptor, unread) == At(8, 16));
static_assert(offsetof(InputDescriptor, lookup) == At(12, 24));

static_assert(sizeof(HostRecord) == At(28, 32));
static_assert(offsetof(HostRecord, kind) == 0);
static_assert(offsetof(HostRecord, srcPos) == 4);
static_assert(offsetof(HostRecord, srcLen) == 8);
static_assert(offsetof(HostRecord, outPos) == 12);
static_assert(offsetof(HostRecord, outLen) == 16);
static_assert(offsetof(HostRecord, value) == 20);
// Six 4-byte fields end at 24, a multiple of both 4 and 8, so next needs no padding on either ABI
// and only its own width makes the sizes differ.
static_assert(offsetof(HostRecord, next) == 24);

// Same six fields at the same offsets as HostRecord, without the link.
static_assert(sizeof(OutputRecord) == 24);
static_assert(offsetof(OutputRecord, kind) == 0);
static_assert(offsetof(OutputRecord, srcPos) == 4);
static_assert(offsetof(OutputRecord, srcLen) == 8);
static_assert(offsetof(OutputRecord, outPos) == 12);
static_assert(offsetof(OutputRecord, outLen) == 16);
static_assert(offsetof(OutputRecord, value) == 20);

// 4 bytes of id and 2 of value are 6, so two more bytes complete the record.
static_assert(sizeof(ParamValue) == 8);
static_assert(offsetof(ParamValue, id) == 0);
static_assert(offsetof(ParamValue, value) == 4);
static_assert(sizeof(ParamValue::value) == 2);

// Fourteen pointer-sized slots, the operations at 4, 5, 6, 9, 10, 11, 12, 13.
constexpr size_t kSlot = sizeof(void*);
static_assert(sizeof(InterfaceTable) == 14 * kSlot);
static_assert(offsetof(InterfaceTable, Open) == 4 * kSlot);
static_assert(offsetof(InterfaceTable, Close) == 5 * kSlot);
static_assert(offsetof(InterfaceTable, GetParam) == 6 * kSlot);
static_assert(offsetof(InterfaceTable, SetParam) == 9 * kSlot);
static_assert(offsetof(InterfaceTable, ResetParam) == 10 * kSlot);
static_assert(offsetof(InterfaceTable, ResetMode) == 11 * kSlot);
static_assert(offsetof(InterfaceTable, Process) == 12 * kSlot);
static_assert(offsetof(InterfaceTable, Reset) == 13 * kSlot);

}  // namespace
