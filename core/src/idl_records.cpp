// The records of the remote call: creation, deep release and the list accessors.
//
// One generic piece serves every record: a record's owned() function names the fields that
// hold blocks of their own (texts, lists, sub-records), and free_record() releases those,
// each by the rule of its type, then the record itself. Lists have one generic set of
// accessors whatever their element type; a list of handles releases its elements with it.

#include <cstring>
#include <tuple>
#include <type_traits>

#include "InBoundToNeIdl.h"
#include "kavu_alloc.h"

namespace {

// Creates and releases the call's records and lists as heap blocks that own what they point to.
// Creation hands out zeroed blocks, so a half-filled record can be released at any moment. Release
// walks down from a handle: free_record asks owned() for the owning fields, the release() overload
// matching each field's type frees it, and nested records and lists lead back into the same
// functions. The extern "C" part at the end gives these templates plain C names, and
// NetworkAddressIDL_from_text builds on those.
template <typename Handle>
using Record = std::remove_pointer_t<Handle>;

template <typename Handle>
Handle new_record()
{
    // The zero fill matters: new_list returns an empty list without setting its fields, and
    // free_record depends on unset handles being null.
    return static_cast<Handle>(kavu_calloc(1, sizeof(Record<Handle>)));
}

// Declared ahead because the release() overloads call these two, whose definitions in turn call
// release().
template <typename Handle>
void free_record(Handle record);
template <typename List>
void free_list(List list);

// Releases one owned field by the rule of its type.
void release(char *text)
{
    kavu_free(text);
}
void release(list_byte_ list)
{
    free_list(list);
}
void release(list_PathTraceNodeIDL_ list)
{
    free_list(list);
}
// Catches the handles that have no overload above, since an exact non-template match wins over
// this template. A new list type needs its own overload: here it would reach free_record and fail
// to compile for lack of an owned().
template <typename Handle>
void release(Handle record)
{
    free_record(record);
}

// The fields of each record that own a block.
auto owned(NetworkAddressIDL_ &r)
{
    // std::tie holds references into the record, so the result must be used before the record is
    // freed.
    return std::tie(r.addr);
}
auto owned(PathSpecIDL_ &r)
{
    return std::tie(r.src_ip, r.dst_ip);
}
auto owned(PathTraceRequestIDL_ &r)
{
    return std::tie(r.pathspec);
}
auto owned(ExceptionIDL_ &r)
{
    return std::tie(r.text);
}
auto owned(PathTraceEchoProfileIDL_ &r)
{
    return std::tie(r.reachability_addr, r.ingress_intf_name, r.egress_intf_name);
}
auto owned(PathTraceIntfProfileIDL_ &)
{
    // Nothing owned, yet the function must exist because free_record calls owned() for its record
    // type; the empty tuple makes the release step do nothing.
    return std::tie();
}
auto owned(PathTraceCPUProfileIDL_ &)
{
    return std::tie();
}
auto owned(PathTraceMemProfileIDL_ &)
{
    return std::tie();
}
auto owned(PathTracePerfMonProfileIDL_ &r)
{
    return std::tie(r.src_ip, r.dst_ip, r.route_fwd_status);
}
auto owned(PathTraceProfilesIDL_ &r)
{
    return std::tie(r.EchoProfile, r.IntfProfile, r.CPUProfile, r.MemProfile, r.PerfMonProfile);
}
auto owned(PathTraceNodeIDL_ &r)
{
    return std::tie(r.hostname, r.Profiles);
}
auto owned(PathTraceGraphIDL_ &r)
{
    return std::tie(r.node_list);
}

template <typename Handle>
void free_record(Handle record)
{
    // Ends the descent at handles that were never set.
    if (record == nullptr) {
        return;
    }
    // Releases the fields in the order owned() lists them, and before the record, whose memory
    // holds their handles.
    std::apply([](auto &...field) { (release(field), ...); }, owned(*record));
    kavu_free(record);
}

// ---- lists -------------------------------------------------------------------------------

template <typename List>
using Element = std::remove_pointer_t<decltype(List {} -> list__)>;

template <typename List>
List new_list(uint32_t len)
{
    auto list = new_record<List>();
    // A length of zero is no failure: the caller gets a list with a null array and length 0.
    if (list == nullptr || len == 0) {
        return list;
    }
    list->list__ = static_cast<Element<List> *>(kavu_calloc(len, sizeof(Element<List>)));
    if (list->list__ == nullptr) {
        // The list owns nothing yet, so freeing its own block is enough.
        kavu_free(list);
        return nullptr;
    }
    list->len__ = len;
    return list;
}

template <typename List>
void free_list(List list)
{
    if (list == nullptr) {
        return;
    }
    // Decided at compile time: bytes need no release of their own, while handles are released one
    // by one. A handle must therefore sit in only one slot, or it would be released twice.
    if constexpr (std::is_pointer_v<Element<List>>) {
        for (uint32_t i = 0; list->list__ != nullptr && i < list->len__; ++i) {
            release(list->list__[i]);
        }
    }
    kavu_free(list->list__);
    kavu_free(list);
}

template <typename List>
uint32_t list_len(List list)
{
    return list != nullptr ? list->len__ : 0;
}

template <typename List>
Element<List> *list_array(List list)
{
    // Null stands for both a null list and an empty one.
    return list != nullptr ? list->list__ : nullptr;
}

template <typename List>
bool in_range(List list, uint32_t n)
{
    // With len__ 3, indexes 0 to 2 pass and 3 fails.
    return list != nullptr && list->list__ != nullptr && n < list->len__;
}

template <typename List>
Element<List> list_get(List list, uint32_t n)
{
    // Out of range gives 0 or a null handle, which a stored element may equal too; compare with
    // the length to tell them apart.
    return in_range(list, n) ? list->list__[n] : Element<List>{};
}

template <typename List>
void list_set(List list, uint32_t n, Element<List> value)
{
    // An index out of range is ignored and the value stays with the caller. Otherwise the old
    // element is overwritten without being released, and free_list will release a new handle.
    if (in_range(list, n)) {
        list->list__[n] = value;
    }
}

}  // namespace

extern "C" {

// Pastes the list's name into each function name: list_byte_ yields len_list_byte_ and
// list_byte__new.
#define KAVU_IDL_LIST_DEFS_(list, element)             \
    uint32_t len_##list(list l)                        \
    {                                                  \
        return list_len(l);                            \
    }                                                  \
    element *list_##list(list l)                       \
    {                                                  \
        return list_array(l);                          \
    }                                                  \
    element get_##list(list l, uint32_t n)             \
    {                                                  \
        return list_get(l, n);                         \
    }                                                  \
    void set_##list(list l, uint32_t n, element value) \
    {                                                  \
        list_set(l, n, value);                         \
    }                                                  \
    list list##_new(uint32_t len)                      \
    {                                                  \
        return new_list<list>(len);                    \
    }                                                  \
    void list##_free(list l)                           \
    {                                                  \
        free_list(l);                                  \
    }

KAVU_IDL_LIST_DEFS_(list_byte_, int8_t)
KAVU_IDL_LIST_DEFS_(list_PathTraceNodeIDL_, PathTraceNodeIDL)

#define KAVU_IDL_RECORD_DEFS_(name) \
    name name##_new(void)           \
    {                               \
        return new_record<name>();  \
    }                               \
    void name##_free(name record)   \
    {                               \
        free_record(record);        \
    }

KAVU_IDL_RECORD_DEFS_(NetworkAddressIDL)
KAVU_IDL_RECORD_DEFS_(PathSpecIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceRequestIDL)
KAVU_IDL_RECORD_DEFS_(ExceptionIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceEchoProfileIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceIntfProfileIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceCPUProfileIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceMemProfileIDL)
KAVU_IDL_RECORD_DEFS_(PathTracePerfMonProfileIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceProfilesIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceNodeIDL)
KAVU_IDL_RECORD_DEFS_(PathTraceGraphIDL)

NetworkAddressIDL NetworkAddressIDL_from_text(int32_t family, const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t size = strlen(text) + 1;  // the zero byte travels too
    // The list's length is 32 bits wide, so a larger size would be cut by the cast below.
    if (size > UINT32_MAX) {
        return nullptr;
    }
    NetworkAddressIDL address = NetworkAddressIDL_new();
    if (address == nullptr) {
        return nullptr;
    }
    address->family = family;
    address->addr = list_byte__new(static_cast<uint32_t>(size));
    if (address->addr == nullptr) {
        // Copes with the null addr and frees just the record.
        NetworkAddressIDL_free(address);
        return nullptr;
    }
    memcpy(address->addr->list__, text, size);
    return address;
}

}  // extern "C"
