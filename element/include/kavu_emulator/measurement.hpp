// The measurement models of a node: values that swing smoothly with time (processor and
// memory load). The answer writer turns them, the interface rates and the flow into the
// figures of each profile.
#ifndef KAVU_EMULATOR_MEASUREMENT_HPP
#define KAVU_EMULATOR_MEASUREMENT_HPP

namespace kavu::emulator {

// A value that swings smoothly around base: base + swing * sin(2 pi (t / period) + phase).
struct Wave {
    double base = 0;
    double swing = 0;
    double period = 600;  // seconds, > 0
    double phase = 0;     // radians; set from the node's name unless given
    double at(double t) const;
    // Mean over [t - window, t].
    double mean(double t, double window) const;
};

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_MEASUREMENT_HPP
