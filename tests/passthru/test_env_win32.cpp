/*
 * Sets an environment variable of this process through the C runtime's _putenv_s.
 */
#include "test_env.h"

#include <cstdlib>

void SetTestEnv(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}
