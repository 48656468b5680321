// The driver's settings key under HKEY_LOCAL_MACHINE: "Dll" for the open, the transmit
// settings for the channel.
#pragma once

inline constexpr const char* kDriverRegistryKey =
    "Software\\Norda Velmar GmbH\\Tarnic\\Interfaces\\TNN4vmrv";
