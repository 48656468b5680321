// The update configuration: white-space-separated entries ":T:path". Entries ending in
// ".h86" are external installers (kept joined, prefix and all); the first four others are
// binary images, tagged with T, in file order.
#pragma once

#include "devlink/firmware_image.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

constexpr std::size_t UPDATE_IMAGE_SLOTS = 4;
// Longest entry taken; a longer one is skipped whole.
constexpr std::size_t UPDATE_ENTRY_MAX = 511;
// The shortest entry that has a path: ":T:" and one character.
constexpr std::size_t UPDATE_ENTRY_MIN = 4;

struct CUpdateConfiguration {
    std::string m_strInstallers;
    std::unique_ptr<CVelaRvFirmware> m_pImages[UPDATE_IMAGE_SLOTS];
};

// Reads `fileName` into `config` (which it first empties). A file that cannot be opened
// leaves the configuration empty. A UTF-8 byte-order mark at the start is skipped. Entries
// shorter than UPDATE_ENTRY_MIN or longer than UPDATE_ENTRY_MAX are skipped with a trace
// line; they take no slot. Returns false when the file could not be opened or a read
// failed (a folder, for one); `config` then holds what was read before.
bool ReadUpdateConfiguration(const char* fileName, CUpdateConfiguration& config);
// The same from an open file, read to its end (the caller closes it); false on a read error.
bool ReadUpdateConfiguration(std::FILE* file, CUpdateConfiguration& config);
