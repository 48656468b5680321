// The deliverable that links the device link. Each selects its variant once, when it creates
// its device objects: open mode, waits, traces, tray icon record and device-change filter.
#pragma once

enum class Deliverable { Driver, PassThru, UpdateTool };
