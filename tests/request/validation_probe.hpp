// Validation probe for the test suites: while a probe is alive on the calling thread, a handle
// that kavu_util_pl_api_init() or kavu_util_pl_api_destroy_valid() refuses comes back with a
// status that names the class being validated, instead of the core's common
// KAVU_ERR_BAD_ARGUMENT. A test can then tell which handle a function validated first, and
// tell a refusal by validation apart from the function's own KAVU_ERR_BAD_ARGUMENT.
//
// It works by interposing the two core functions in the test program (the libraries call them
// through the dynamic linker); outside a probe they behave as the core's own.
#ifndef KAVU_TESTS_VALIDATION_PROBE_HPP
#define KAVU_TESTS_VALIDATION_PROBE_HPP

#include <cstdint>

#include "kavu_constants.h"

namespace kavu::test {

class ValidationProbe {
  public:
    ValidationProbe();
    ~ValidationProbe();
    ValidationProbe(const ValidationProbe &) = delete;
    ValidationProbe &operator=(const ValidationProbe &) = delete;

    // The status a refused handle of class_id gets from validation while a probe is alive.
    static kavu_status_t refusal(int32_t class_id);
    // The same for destroy validation.
    static kavu_status_t destroy_refusal(int32_t class_id);
};

}  // namespace kavu::test

#endif  // KAVU_TESTS_VALIDATION_PROBE_HPP
