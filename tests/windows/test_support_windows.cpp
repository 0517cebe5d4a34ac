// Test helpers that differ on Windows: the environment.
#include <cstdlib>

#include "test_support.h"

namespace velmora::test {

// _putenv_s changes the C runtime's copy and the system's; an empty value removes the variable.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace velmora::test
