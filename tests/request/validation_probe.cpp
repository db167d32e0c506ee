#include "validation_probe.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "kavu_class_id.h"
#include "kavu_core.h"

namespace kavu::test {
namespace {

thread_local int probes_alive = 0;

// The next definition of name after this program's own: the core's.
template <typename Fn>
Fn next_definition(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "validation probe: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(symbol);
}

// Distinct statuses, none of which the functions under test produce themselves.
kavu_status_t marked(int32_t class_id, bool destroy)
{
    switch (class_id) {
        case PATHTRACE_PATHSPEC_CLASS:
            return destroy ? KAVU_ERR_INCONSISTENCY : KAVU_ERR_NO_DATA;
        case PATHTRACE_REQUEST_CLASS:
            return destroy ? KAVU_ERR_RESOURCE_BUSY : KAVU_ERR_DUPLICATE;
        case NETWORK_ELEMENT_CLASS:
            return KAVU_ERR_NOT_SUPPORTED;
        default:
            return KAVU_ERR_EXCEEDS_RANGE;
    }
}

kavu_status_t probed(kavu_status_t rc, int32_t class_id, bool destroy)
{
    return rc == KAVU_OK || probes_alive == 0 ? rc : marked(class_id, destroy);
}

}  // namespace

ValidationProbe::ValidationProbe()
{
    ++probes_alive;
}
ValidationProbe::~ValidationProbe()
{
    --probes_alive;
}

kavu_status_t ValidationProbe::refusal(int32_t class_id)
{
    return marked(class_id, false);
}
kavu_status_t ValidationProbe::destroy_refusal(int32_t class_id)
{
    return marked(class_id, true);
}

}  // namespace kavu::test

extern "C" {

KAVU_API kavu_status_t kavu_util_pl_api_init(const void *obj, int32_t class_id)
{
    using fn = kavu_status_t (*)(const void *, int32_t);
    static const fn core = kavu::test::next_definition<fn>("kavu_util_pl_api_init");
    return kavu::test::probed(core(obj, class_id), class_id, false);
}

KAVU_API kavu_status_t kavu_util_pl_api_destroy_valid(const void *handle_addr, int32_t class_id)
{
    using fn = kavu_status_t (*)(const void *, int32_t);
    static const fn core = kavu::test::next_definition<fn>("kavu_util_pl_api_destroy_valid");
    return kavu::test::probed(core(handle_addr, class_id), class_id, true);
}

}  // extern "C"
