// Calls a getter of the form kavu_status_t fn(record *, out *) through untyped pointers, so
// that tables of test cases can hold getters of every record and out-parameter type alike.
#ifndef KAVU_TESTS_ERASED_GETTER_HPP
#define KAVU_TESTS_ERASED_GETTER_HPP

#include "kavu_constants.h"

namespace kavu::test {

template <typename>
struct getter_args;
template <typename H, typename O>
struct getter_args<kavu_status_t (*)(H *, O *)> {
    using handle = H;
    using out = O;
};

template <auto Fn>
kavu_status_t erased(void *handle, void *out)
{
    using A = getter_args<decltype(Fn)>;
    return Fn(static_cast<typename A::handle *>(handle), static_cast<typename A::out *>(out));
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_ERASED_GETTER_HPP
