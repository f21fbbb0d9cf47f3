#pragma once

#include "Platform/Date.hpp"

#include <functional>

namespace tolvar {

// Where time windows (pairing code life, rate limits, throttles, signature window) read "now".
// Tests pass a clock of their own; everything else uses the wall clock.
using NowFunction = std::function<Date()>;

inline NowFunction systemClock() {
    return [] { return Date::now(); };
}

} // namespace tolvar
