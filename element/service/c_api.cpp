// The C face of the embeddable emulator (kavu_emulator.h).
#include <cstdio>
#include <new>

#include "kavu_emulator.h"
#include "kavu_emulator.hpp"

struct kavu_emulator_ {
    std::unique_ptr<kavu::emulator::Emulator> emulator;
};

// Returns 0 with a new handle in *emulator, or -1 with *emulator left as it was. A null
// topology_path is passed on as an empty path. What is derived from std::exception ends here as a
// reason text, since a C caller could not catch it.
extern "C" int kavu_emulator_start(const char *topology_path, kavu_emulator_t **emulator, char *error,
                                   size_t error_size)
{
    std::string reason;
    try {
        if (emulator == nullptr) {
            reason = "null emulator argument";
        } else {
            kavu::emulator::EmulatorOptions options;
            options.topology_path = topology_path != nullptr ? topology_path : "";
            auto started = kavu::emulator::Emulator::start(options, &reason);
            if (started) {
                *emulator = new kavu_emulator_{std::move(started)};
                return 0;
            }
        }
    } catch (const std::exception &e) {
        reason = e.what();
    }
    // The caller may pass no buffer. snprintf cuts a long reason to error_size - 1 characters and
    // still ends it with a zero byte.
    if (error != nullptr && error_size > 0) {
        std::snprintf(error, error_size, "%s", reason.c_str());
    }
    return -1;
}

extern "C" const char *kavu_emulator_target(const kavu_emulator_t *emulator)
{
    return emulator == nullptr ? nullptr : emulator->emulator->target().c_str();
}

// Sets the caller's pointer to null after deleting, so a second stop through the same pointer does
// nothing.
extern "C" void kavu_emulator_stop(kavu_emulator_t **emulator)
{
    if (emulator == nullptr || *emulator == nullptr) {
        return;
    }
    delete *emulator;
    *emulator = nullptr;
}
