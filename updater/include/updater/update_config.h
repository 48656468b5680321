// The update configuration: white-space-separated entries ":T:path". Entries ending in
// ".h86" are external installers (kept joined, prefix and all); the first four others are
// binary images, tagged with T, in file order.
#pragma once

#include "devlink/firmware_image.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

constexpr std::size_t UPDATE_IMAGE_SLOTS = 4;
// Longest entry taken; a longer one is skipped whole.
constexpr std::size_t UPDATE_ENTRY_MAX = 511;
// The shortest entry that has a path: ":T:" and one character.
constexpr std::size_t UPDATE_ENTRY_MIN = 4;

// A piece of the file that did not become an image or an installer, with its line.
struct CConfigNote {
    enum Kind {
        TooShort,   // no file name behind the prefix
        TooLong,    // longer than UPDATE_ENTRY_MAX
        Surplus,    // a fifth or later image
        NotAnEntry, // not of the form :T:path (checked entries only)
        UnknownTag, // a tag other than B, I and A (checked entries only)
    };
    unsigned nLine = 0;
    Kind eKind = TooShort;
    std::string strText; // as in the file, cut to UPDATE_ENTRY_MAX
};

// What a note says, without its line and text: "no file name", "not an entry", ...
const char* ConfigNoteReason(CConfigNote::Kind kind);

struct CUpdateConfiguration {
    std::string m_strInstallers;
    std::unique_ptr<CVelaRvFirmware> m_pImages[UPDATE_IMAGE_SLOTS];
    // What was left out, in file order.
    std::vector<CConfigNote> m_notes;
    // Checked entries (velarv-flash): text that is not ":T:path" with a colon as first and
    // third character, and tags other than B, I and A, are left out and noted instead of
    // being read as entries. Off: the update tool's reader, which takes any such token.
    bool m_bCheckEntries = false;
};

// Reads `fileName` into `config` (which it first empties). A file that cannot be opened
// leaves the configuration empty. A UTF-8 byte-order mark at the start is skipped. Entries
// shorter than UPDATE_ENTRY_MIN or longer than UPDATE_ENTRY_MAX are skipped with a trace
// line; they take no slot. Returns false when the file could not be opened or a read
// failed (a folder, for one); `config` then holds what was read before.
bool ReadUpdateConfiguration(const char* fileName, CUpdateConfiguration& config);
// The same from an open file, read to its end (the caller closes it); false on a read error.
bool ReadUpdateConfiguration(std::FILE* file, CUpdateConfiguration& config);
