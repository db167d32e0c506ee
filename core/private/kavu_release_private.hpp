// The destroy pattern of the kavu libraries' tagged records (C++ only; not installed).
//
// Every record that crosses the API begins with its class tag (kavu_class_id.h). A record is
// released by clearing that tag and freeing its block, so that a stale copy of its handle is
// refused by validation like any foreign pointer; a destroy function first validates the
// caller's handle, releases what the record owns, then the record, and nulls the handle.
#ifndef KAVU_RELEASE_PRIVATE_HPP
#define KAVU_RELEASE_PRIVATE_HPP

#include <cstdint>
#include <cstring>

#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "kavu_constants.h"
#include "kavu_core.h"

namespace kavu {

// Clears the class tag at the start of record and frees it; a null record is left alone.
inline void release_tagged(void *record)
{
    if (record == nullptr) {
        return;
    }
    const int32_t invalid = KAVU_INVALID_CLASS;
    std::memcpy(record, &invalid, sizeof invalid);
    kavu_free(record);
}

// The release of what a record owns besides its own block, for records that own nothing.
struct OwnsNothing {
    template <typename Record>
    void operator()(Record &) const
    {
    }
};

// Destroys the record of class class_id behind *handle and sets *handle to NULL.
// A null handle address gets KAVU_ERR_BAD_ARGUMENT before any other service is called; a
// handle that destroy validation refuses (null, or a record of another class) gets that
// status, with nothing touched. Otherwise release_owned(record) releases what the record
// owns, then the record is released (release_tagged).
template <typename Record, typename ReleaseOwned = OwnsNothing>
kavu_status_t destroy_tagged(Record **handle, int32_t class_id, ReleaseOwned release_owned = {})
{
    if (handle == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    const kavu_status_t status = kavu_util_pl_api_destroy_valid(handle, class_id);
    if (status != KAVU_OK) {
        return status;
    }
    Record *record = *handle;
    release_owned(*record);
    release_tagged(record);
    *handle = nullptr;
    return KAVU_OK;
}

}  // namespace kavu

#endif  // KAVU_RELEASE_PRIVATE_HPP
