/*
 * Sets an environment variable of this process through setenv, replacing any value it already has.
 */
#include "test_env.h"

#include <cstdlib>

void SetTestEnv(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}
