// Holds a dialog's control table and its .rc template together: the real dialog built from
// the program's dialog resource is compared with the table (kinds, ids, texts, initial
// visibility, positions through MapDialogRect), and the base units that the Linux window
// uses are compared with the ones Windows gives the template's font.
#pragma once

#include "os/dialog.h"

#include <string>
#include <vector>

namespace velarv_test {

// True where the real dialog can be compared (Windows); elsewhere there is no .rc.
bool CanCompareWithResource();

// Every difference as one line of text; empty when the two agree. The dialog resource
// `tmpl.id` must be in the test program's own resources.
std::vector<std::string> CompareWithResource(const os::DialogTemplate& tmpl);

} // namespace velarv_test
