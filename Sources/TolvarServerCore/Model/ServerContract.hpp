#pragma once

#include <cstdint>

namespace tolvar {

// The client contract's constants.
struct TolvarServerContract {
    static constexpr std::int64_t apiVersion = 1;
    static constexpr int defaultPort = 45331;
};

} // namespace tolvar
