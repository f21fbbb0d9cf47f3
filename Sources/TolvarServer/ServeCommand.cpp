#include "Commands.hpp"

#include <stdexcept>

namespace tolvar::commands {

void serve(const std::string&, const std::vector<std::string>&) { throw std::runtime_error("Not available yet."); }

} // namespace tolvar::commands
