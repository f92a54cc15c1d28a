// The files this command works on.  The build sets them (CMake cache
// variables QUILLET_GROUP_FILE and QUILLET_GSHADOW_FILE); the defaults are
// the system's own.
#pragma once

#ifndef QUILLET_GROUP_FILE
#define QUILLET_GROUP_FILE "/etc/group"
#endif
#ifndef QUILLET_GSHADOW_FILE
#define QUILLET_GSHADOW_FILE "/etc/gshadow"
#endif

inline constexpr char group_file_path[] = QUILLET_GROUP_FILE;
inline constexpr char gshadow_file_path[] = QUILLET_GSHADOW_FILE;
