// The linked list behind kavu_collection_t, and its iterator.
//
// A list is one block: the public record (class tag and the table of operations) followed by
// the private state that impl_ points at. Links are singly linked with a tail pointer, so add
// is O(1); lookups by index or object walk from the head.

#include <cstddef>

#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "kavu_collection.h"
#include "kavu_release_private.hpp"
#include "kavu_util_private.h"

// Keeps element pointers in insertion order behind the table of operations that
// kavu_linked_list_new fills in. Each operation turns the public record into its private state
// with state_of; lookups and removals then share find_link, and only list_add, unlink and
// list_destroy change or free links. Elements are released only when the whole list is destroyed,
// while a removal frees just the link. An iterator holds a bare pointer to a link, so that link
// must stay in the list until it is delivered. Nothing here locks, so callers serialize access to
// a list and its iterators.
struct kavu_iterator_ {
    int32_t classId;   // KAVU_ITERATOR_CLASS
    const void *next;  // the link to deliver next, or NULL past the end
};

namespace {

struct Link {
    void *element;
    Link *next;
};

// An empty list has head and tail both NULL and size 0. Otherwise tail is the last link, its next
// is NULL, and size equals the number of links reachable from head.
struct ListState {
    Link *head;
    Link *tail;
    uint32_t size;
    // NULL means that destroying the list leaves the elements alone.
    kavu_release_fn_t release;
    kavu_compare_fn_t compare;  // kept for callers that sort
    // A nonzero result means a match; when this is NULL, the key is compared with the element
    // pointer itself.
    kavu_key_match_fn_t key_match;
};

struct ListBlock {
    kavu_collection_t pub;  // first, so the block's address is the collection's
    ListState state;
};

// The class tag is checked before impl_ is read, and callers report a NULL result as a bad
// argument.
ListState *state_of(const kavu_collection_t *collection)
{
    if (!KAVU_CLASS_VALID(collection, KAVU_COLLECTION_CLASS) || collection->impl_ == nullptr) {
        return nullptr;
    }
    return static_cast<ListState *>(collection->impl_);
}

// The link before the first one whose element satisfies match, with its index; found is
// false when none does. prev is NULL when the match is the head.
template <typename Match>
bool find_link(const ListState &list, Match match, Link **prev, Link **link, uint32_t *index)
{
    Link *before = nullptr;
    uint32_t i = 0;
    // before trails at by one link, because a singly linked list cannot step back from the match.
    // In A, B, C a match on C gives prev B and index 2.
    for (Link *at = list.head; at != nullptr; before = at, at = at->next, ++i) {
        if (match(at, i)) {
            *prev = before;
            *link = at;
            *index = i;
            return true;
        }
    }
    // The outputs are left unwritten here, so callers use them only after a true result.
    return false;
}

bool find_index(const ListState &list, uint32_t index, Link **prev, Link **link)
{
    uint32_t found = 0;
    // The size check refuses an index past the end without walking the list: with three elements,
    // index 2 is found and 3 is not.
    return index < list.size &&
           find_link(
               list, [index](const Link *, uint32_t i) { return i == index; }, prev, link, &found);
}

// Compares addresses, not contents, and finds the first of several equal pointers.
bool find_object(const ListState &list, const void *element, Link **prev, Link **link, uint32_t *index)
{
    return find_link(
        list, [element](const Link *at, uint32_t) { return at->element == element; }, prev, link, index);
}

// prev must be the link directly before link, or NULL when link is the head. The element is not
// released, and link is invalid afterwards.
void unlink(ListState &list, Link *prev, Link *link)
{
    (prev != nullptr ? prev->next : list.head) = link->next;
    // Removing C from A, B, C moves tail back to B. Removing the only link makes tail NULL, just
    // as head has become.
    if (list.tail == link) {
        list.tail = prev;
    }
    --list.size;
    kavu_free(link);
}

kavu_status_t list_destroy(kavu_collection_t **collection)
{
    // Checked up front because the callback below uses the result of state_of without a test.
    if (collection == nullptr || state_of(*collection) == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    return kavu::destroy_tagged(collection, KAVU_COLLECTION_CLASS, [](kavu_collection_t &doomed) {
        const ListState *list = state_of(&doomed);
        for (Link *at = list->head; at != nullptr;) {
            // Read before the link is freed. The release function must not call back into this
            // list, whose head may already point at freed memory.
            Link *next = at->next;
            if (list->release != nullptr && at->element != nullptr) {
                list->release(at->element);
            }
            kavu_free(at);
            at = next;
        }
    });
}

// Delivers the element at index, taking it out of the list when remove is set.
kavu_status_t element_at(kavu_collection_t *collection, uint32_t index, void **element, bool remove)
{
    ListState *list = state_of(collection);
    if (list == nullptr || element == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    Link *prev = nullptr;
    Link *link = nullptr;
    if (!find_index(*list, index, &prev, &link)) {
        return KAVU_ERR_NO_DATA;
    }
    *element = link->element;
    // The element was copied out first, since unlink frees the link that held it. After a removal
    // the list no longer releases that element.
    if (remove) {
        unlink(*list, prev, link);
    }
    return KAVU_OK;
}

kavu_status_t list_get_by_index(kavu_collection_t *collection, uint32_t index, void **element)
{
    return element_at(collection, index, element, false);
}

kavu_status_t list_get_by_key(kavu_collection_t *collection, const void *key, void **element)
{
    const ListState *list = state_of(collection);
    if (list == nullptr || element == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    const kavu_key_match_fn_t key_match = list->key_match;
    Link *prev = nullptr;
    Link *link = nullptr;
    uint32_t index = 0;
    const bool found = find_link(
        *list,
        [key, key_match](const Link *at, uint32_t) {
            // The stored element comes first and the key second. list_add accepts NULL elements,
            // so key_match may be handed one.
            return key_match != nullptr ? key_match(at->element, key) != 0 : at->element == key;
        },
        &prev, &link, &index);
    if (!found) {
        return KAVU_ERR_NO_DATA;
    }
    *element = link->element;
    return KAVU_OK;
}

kavu_status_t list_get_size(kavu_collection_t *collection, uint32_t *size)
{
    const ListState *list = state_of(collection);
    if (list == nullptr || size == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    *size = list->size;
    return KAVU_OK;
}

kavu_status_t list_add(kavu_collection_t *collection, void *element)
{
    ListState *list = state_of(collection);
    if (list == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    // One more add would wrap size to 0, and find_index would then refuse every index.
    if (list->size == UINT32_MAX) {
        return KAVU_ERR_NO_SPACE;  // indexes are 32-bit
    }
    // Allocated before the list is touched, so a failure leaves the list unchanged and the element
    // with the caller.
    auto *link = static_cast<Link *>(kavu_malloc(sizeof(Link)));
    if (link == nullptr) {
        return KAVU_ERR_MEM_FAIL;
    }
    link->element = element;
    link->next = nullptr;
    (list->tail != nullptr ? list->tail->next : list->head) = link;
    // On an empty list the new link has just become head too, so both ends point at it.
    list->tail = link;
    ++list->size;
    return KAVU_OK;
}

kavu_status_t list_get_index(kavu_collection_t *collection, const void *element, uint32_t *index)
{
    const ListState *list = state_of(collection);
    if (list == nullptr || index == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    Link *prev = nullptr;
    Link *link = nullptr;
    uint32_t found = 0;
    if (!find_object(*list, element, &prev, &link, &found)) {
        return KAVU_ERR_NO_DATA;
    }
    *index = found;
    return KAVU_OK;
}

kavu_status_t list_get_iterator(kavu_collection_t *collection, kavu_iterator_t **iterator)
{
    const ListState *list = state_of(collection);
    if (list == nullptr || iterator == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    auto *it = static_cast<kavu_iterator_t *>(kavu_malloc(sizeof(kavu_iterator_t)));
    if (it == nullptr) {
        return KAVU_ERR_MEM_FAIL;
    }
    it->classId = KAVU_ITERATOR_CLASS;
    // NULL for an empty list, so the first kavu_iterator_next reports KAVU_ERR_NO_DATA.
    it->next = list->head;
    *iterator = it;
    return KAVU_OK;
}

kavu_status_t list_remove_by_index(kavu_collection_t *collection, uint32_t index, void **element)
{
    return element_at(collection, index, element, true);
}

// Removes only the first occurrence: taking A out of A, B, A leaves B, A. The element is not
// released.
kavu_status_t list_remove_by_object(kavu_collection_t *collection, const void *element)
{
    ListState *list = state_of(collection);
    if (list == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    Link *prev = nullptr;
    Link *link = nullptr;
    uint32_t index = 0;
    if (!find_object(*list, element, &prev, &link, &index)) {
        return KAVU_ERR_NO_DATA;
    }
    unlink(*list, prev, link);
    return KAVU_OK;
}

}  // namespace

extern "C" {

kavu_collection_t *kavu_linked_list_new(kavu_release_fn_t release, kavu_compare_fn_t compare,
                                        kavu_key_match_fn_t key_match, uint32_t flags)
{
    if (flags != 0) {
        return nullptr;  // no flags are defined
    }
    // Zeroed memory is already a valid empty list, so head, tail and size need no setup.
    auto *block = static_cast<ListBlock *>(kavu_calloc(1, sizeof(ListBlock)));
    if (block == nullptr) {
        return nullptr;
    }
    block->state.release = release;
    block->state.compare = compare;
    block->state.key_match = key_match;
    kavu_collection_t &list = block->pub;
    list.classId = KAVU_COLLECTION_CLASS;
    list.destroy = list_destroy;
    list.get_by_index = list_get_by_index;
    list.get_by_key = list_get_by_key;
    list.get_size = list_get_size;
    list.add = list_add;
    list.get_index = list_get_index;
    list.get_iterator = list_get_iterator;
    list.remove_by_index = list_remove_by_index;
    list.remove_by_object = list_remove_by_object;
    list.impl_ = &block->state;
    return &list;
}

// NULL means either an invalid collection or a list made without a release function.
kavu_release_fn_t kavu_collection_release_fn(const kavu_collection_t *collection)
{
    const ListState *list = state_of(collection);
    return list != nullptr ? list->release : nullptr;
}

kavu_status_t kavu_iterator_next(kavu_iterator_t *iterator, void **element)
{
    if (!KAVU_CLASS_VALID(iterator, KAVU_ITERATOR_CLASS) || element == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    const auto *link = static_cast<const Link *>(iterator->next);
    if (link == nullptr) {
        return KAVU_ERR_NO_DATA;
    }
    *element = link->element;
    // Having moved on, the iterator survives removal of the element just delivered, but not of the
    // one after it. Once it reaches NULL it stays there, even if elements are added later.
    iterator->next = link->next;
    return KAVU_OK;
}

kavu_status_t kavu_iterator_destroy(kavu_iterator_t **iterator)
{
    // No cleanup callback is passed, as the iterator owns neither links nor elements.
    return kavu::destroy_tagged(iterator, KAVU_ITERATOR_CLASS);
}

}  // extern "C"
