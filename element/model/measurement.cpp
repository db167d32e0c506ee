// The measurement models.
#include "kavu_emulator/measurement.hpp"

#include <cmath>
#include <numbers>

namespace kavu::emulator {

// Gives a sine around base at one moment, or its mean over [t - window, t] from the exact
// integral.
double Wave::at(double t) const
{
    return base + swing * std::sin(2 * std::numbers::pi * t / period + phase);
}

double Wave::mean(double t, double window) const
{
    // An empty window would divide by zero below.
    if (window <= 0) {
        return at(t);
    }
    const double w = 2 * std::numbers::pi / period;
    return base + swing * (std::cos(w * (t - window) + phase) - std::cos(w * t + phase)) / (w * window);
}

}  // namespace kavu::emulator
