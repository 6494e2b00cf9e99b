#include "platform/process/OwnEnvironment.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace os {
namespace {

std::vector<std::string> &addedNames()
{
    static std::vector<std::string> names;
    return names;
}

} // namespace

void setForOwnProcess(const char *name, const char *value)
{
    if (std::getenv(name) || ::setenv(name, value, 0) != 0)
        return;
    addedNames().push_back(name);
}

std::vector<char *> receivedEnvironment()
{
    std::vector<char *> received;
    for (char **entry = environ; *entry; ++entry) {
        bool added = false;
        for (const std::string &name : addedNames()) {
            added = added || (std::strncmp(*entry, name.c_str(), name.size()) == 0 &&
                              (*entry)[name.size()] == '=');
        }
        if (!added)
            received.push_back(*entry);
    }
    received.push_back(nullptr);
    return received;
}

} // namespace os
