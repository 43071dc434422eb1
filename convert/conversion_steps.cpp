#include "convert/conversion_steps.hpp"

#include <array>
#include <cstddef>

namespace cuewright {

namespace {

__extension__ typedef unsigned __int128 uint128;

// Thousandths of a 12M-note run's time, from its phases (bench/README, "Where a whole run's
// time goes"): reading, the first pass, the merge, the rows, and the writing with the rest.
constexpr std::array<std::uint64_t, 5> STEP_SHARES = {51, 129, 234, 82, 504};
constexpr std::uint64_t WHOLE_SHARES = 1000;
static_assert(WHOLE_RUN % WHOLE_SHARES == 0);

}  // namespace

Progress step_progress(const Progress& whole, ConversionStep step) {
    if (!whole) {
        return {};
    }
    const auto index = static_cast<std::size_t>(step);
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < index; ++i) {
        before += STEP_SHARES[i];
    }
    const std::uint64_t start = before * (WHOLE_RUN / WHOLE_SHARES);
    const std::uint64_t share = STEP_SHARES[index] * (WHOLE_RUN / WHOLE_SHARES);
    return [&whole, start, share](std::uint64_t done, std::uint64_t total) {
        const std::uint64_t part =
            total == 0 ? share : static_cast<std::uint64_t>(uint128{done} * share / total);
        return whole(start + part, WHOLE_RUN);
    };
}

}  // namespace cuewright
