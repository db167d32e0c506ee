// A session to a network element that is destroyed with the object, and a wait for a
// session's state, for the suites that open sessions of their own.
#ifndef KAVU_TESTS_SESSION_GUARD_HPP
#define KAVU_TESTS_SESSION_GUARD_HPP

#include <chrono>
#include <string>
#include <thread>

#include "kavu_constants.h"
#include "kavu_element.h"

namespace kavu::test {

// Connects on construction; get() is null when connect failed, status() says why.
class SessionGuard {
  public:
    SessionGuard() = default;
    SessionGuard(const std::string &target, const kavu_element_options_t &options)
    {
        status_ = kavu_network_element_connect(target.c_str(), &options, &element_);
    }
    ~SessionGuard() { kavu_network_element_destroy(&element_); }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;

    kavu_status_t status() const { return status_; }
    network_element_t *get() const { return element_; }
    network_element_t *operator->() const { return element_; }

  private:
    kavu_status_t status_ = KAVU_ERR_BAD_ARGUMENT;
    network_element_t *element_ = nullptr;
};

// Waits up to timeout until the session is in state; true when it got there.
inline bool wait_for_state(const network_element_t *element, kavu_session_state_e state,
                           std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (kavu_network_element_get_state(element) != state) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_SESSION_GUARD_HPP
