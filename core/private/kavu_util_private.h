/*
 * Private helpers of the kavu libraries: the class-tag test behind handle validation.
 * Not installed for applications.
 */
#ifndef KAVU_UTIL_PRIVATE_H
#define KAVU_UTIL_PRIVATE_H

#include <stdint.h>
#include <string.h>

/* True when obj is non-null and its first 32-bit field, the class tag, equals id. The tag is
 * read with memcpy so that any record address is read safely whatever its declared type. */
static inline int kavu_class_valid_(const void *obj, int32_t id)
{
    int32_t tag;
    if (obj == NULL) {
        return 0;
    }
    memcpy(&tag, obj, sizeof tag);
    return tag == id;
}

#define KAVU_CLASS_VALID(obj, id) kavu_class_valid_((const void *)(obj), (int32_t)(id))

#endif /* KAVU_UTIL_PRIVATE_H */
