#pragma once

// The scene method that a message comes from begins its text; the helpers that build records or
// shapes for these methods, in files of their own, use the same prefixes.

#include <string>

namespace tarvex::vesprin {

inline const std::string kAttach = "Vesprin::attach_collision_object: ";
inline const std::string kExport = "Vesprin::get_geometries_from_vesprin: ";

} // namespace tarvex::vesprin
