#include "Commands.hpp"

#include <stdexcept>

namespace tolvar::commands {

void createAdmin(const std::string&, const std::string&) { throw std::runtime_error("Not available yet."); }
void listClients(const std::string&) { throw std::runtime_error("Not available yet."); }
void revokeClient(const UUID&, const std::string&) { throw std::runtime_error("Not available yet."); }
void resetPairings(const std::string&) { throw std::runtime_error("Not available yet."); }

} // namespace tolvar::commands
