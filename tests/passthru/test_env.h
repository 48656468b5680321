// Environment variables for the tests (one source per OS, chosen by CMake).
#pragma once

#include <string>

void SetTestEnv(const char* name, const std::string& value);
