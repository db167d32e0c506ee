/**
 * @file kavu_collection.h
 * kavu collections: a list of untyped elements behind a table of nine operations.
 *
 * Contract
 * - A collection owns its links, not its elements, except at destroy: destroy applies the
 *   release function given at creation (if any) to every element still in the collection,
 *   then frees the collection and sets the caller's handle to NULL.
 * - Elements keep the order in which they were added; indexes count from 0.
 * - Every operation validates the collection (KAVU_COLLECTION_CLASS) and its out-parameters:
 *   KAVU_ERR_BAD_ARGUMENT for a null or foreign handle or a null out-parameter,
 *   KAVU_ERR_NO_DATA for an index or object that is not in the collection,
 *   KAVU_ERR_MEM_FAIL when a link cannot be allocated (the collection is then unchanged).
 *   Out-parameters are written only on KAVU_OK.
 * - Not guarded: a caller that shares a collection between threads serialises its use.
 */
#ifndef KAVU_COLLECTION_H
#define KAVU_COLLECTION_H

#include <stdint.h>

#include "kavu_constants.h"
#include "kavu_export.h"

KAVU_BEGIN_DECLS

/** A collection: its class tag and its table of operations (below). */
typedef struct kavu_collection_ kavu_collection_t;
/** An iterator over a collection (kavu_collection_t::get_iterator). */
typedef struct kavu_iterator_ kavu_iterator_t;

/** Releases one element (the collection's release function). */
typedef void (*kavu_release_fn_t)(void *element);
/** Orders two elements: negative, 0 or positive as a sorts before, with or after b. */
typedef int (*kavu_compare_fn_t)(const void *a, const void *b);
/** Tells whether element has the given key (nonzero) or not (0); used by get_by_key. */
typedef int (*kavu_key_match_fn_t)(const void *element, const void *key);

/** A list of untyped elements behind a table of operations; each operation validates the
 * collection and its out-parameters as the contract above says. */
struct kavu_collection_ {
    int32_t classId; /**< KAVU_COLLECTION_CLASS */
    /** Releases the elements (release function) and the list; nulls the handle. */
    kavu_status_t (*destroy)(kavu_collection_t **collection);
    /** The element at index. */
    kavu_status_t (*get_by_index)(kavu_collection_t *collection, uint32_t index, void **element);
    /** The first element that matches key. */
    kavu_status_t (*get_by_key)(kavu_collection_t *collection, const void *key, void **element);
    /** The number of elements. */
    kavu_status_t (*get_size)(kavu_collection_t *collection, uint32_t *size);
    /** Appends an element. */
    kavu_status_t (*add)(kavu_collection_t *collection, void *element);
    /** The index of an element. */
    kavu_status_t (*get_index)(kavu_collection_t *collection, const void *element, uint32_t *index);
    /** A new iterator from the first element. */
    kavu_status_t (*get_iterator)(kavu_collection_t *collection, kavu_iterator_t **iterator);
    /** Removes and delivers the element at index. */
    kavu_status_t (*remove_by_index)(kavu_collection_t *collection, uint32_t index, void **element);
    /** Removes an element. */
    kavu_status_t (*remove_by_object)(kavu_collection_t *collection, const void *element);
    void *impl_; /**< private to the core */
};

/** A new, empty linked list. release (may be NULL) is applied by destroy to every element
 * still in the list; compare (may be NULL) is kept for callers that sort; key_match (may be
 * NULL) serves get_by_key, which then compares element addresses with the key; flags must be
 * 0. NULL when the list cannot be allocated.
 * @param release applied by destroy to every element left (may be NULL).
 * @param compare kept for callers that sort (may be NULL).
 * @param key_match serves get_by_key (may be NULL).
 * @param flags must be 0.
 * @return the list, or NULL.
 */
KAVU_API kavu_collection_t *kavu_linked_list_new(kavu_release_fn_t release, kavu_compare_fn_t compare,
                                                 kavu_key_match_fn_t key_match, uint32_t flags);

/** The release function a list was created with (NULL for none or a bad handle).
 * @param collection the list.
 * @return its release function, or NULL.
 */
KAVU_API kavu_release_fn_t kavu_collection_release_fn(const kavu_collection_t *collection);

/** Iterators walk a collection from first to last element. The collection must not change
 * while an iterator over it is alive. next() delivers the following element and KAVU_OK,
 * or KAVU_ERR_NO_DATA past the last element.
 * @param iterator the iterator.
 * @param element receives the next element.
 * @return KAVU_OK; KAVU_ERR_NO_DATA past the last element; KAVU_ERR_BAD_ARGUMENT for a refused
 *     iterator or a null element.
 */
KAVU_API kavu_status_t kavu_iterator_next(kavu_iterator_t *iterator, void **element);
/**
 * Releases an iterator and sets *iterator to NULL.
 * @param iterator address of the iterator handle.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null address or a refused iterator.
 */
KAVU_API kavu_status_t kavu_iterator_destroy(kavu_iterator_t **iterator);

KAVU_END_DECLS

#endif /* KAVU_COLLECTION_H */
