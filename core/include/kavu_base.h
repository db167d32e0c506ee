/**
 * @file kavu_base.h
 * The common base record that heads the SDK's network element, topology graph and topology
 * node. Its first field is the class tag, so validation reads it like any record's tag.
 */
#ifndef KAVU_BASE_H
#define KAVU_BASE_H

#include <stdint.h>

/** The common base record: class tag, session and datastore. */
typedef struct kavu_common_base_ {
    int32_t classId;    /**< class tag (kavu_class_id.h) */
    uint32_t sessionId; /**< the element session the record belongs to; 0 for none */
    uint32_t datastore; /**< the element datastore the record describes; 0 for none */
} kavu_common_base_t;

#endif /* KAVU_BASE_H */
