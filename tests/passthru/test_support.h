// What the tests need from the process (one source per OS, chosen by CMake).
#pragma once

#include <string>

void SetTestEnv(const char* name, const std::string& value);
// Open descriptors (posix) or handles (Windows) of this process.
int OpenHandleCount();
// Threads of this process.
int ThreadCount();
// True where a module carries resources (string table, icons): Windows.
bool ModulesHaveResources();
