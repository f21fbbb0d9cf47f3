#include "Commands.hpp"

#include <stdexcept>

namespace tolvar::commands {

void scan(const std::string&, const std::optional<std::string>&) { throw std::runtime_error("Not available yet."); }

} // namespace tolvar::commands
