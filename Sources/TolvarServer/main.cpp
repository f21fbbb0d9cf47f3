/*
 * Passes the arguments to the command runner, whose result becomes the exit status.
 */
#include "TolvarServer.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    tolvar::TolvarServer::limitAllocatorArenas();
    // With argc zero the range is empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tolvar::TolvarServer::main(arguments);
}
