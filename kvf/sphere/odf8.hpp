#pragma once
// The system's fixed sampling sphere: DSI Studio's "odf8" tessellation (an icosahedron split
// eight-fold: 642 unit vertices, 1280 triangles) in DSI Studio's own row order, which files
// written for DSI Studio and every per-vertex output depend on.
//
// Rows 0…320 of the vertex table are the upper hemisphere (z ≥ 0, row 0 is (0, 0, 1)) and row
// i + 321 is the exact negation of row i. The tables are compiled into the library as text,
// parsed on first access under a once-only initialiser, and then shared read-only for the
// life of the process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kvf/sphere/mrtrix_sh.hpp"

namespace kvf::odf8 {

inline constexpr std::size_t kVertexCount = 642;
inline constexpr std::size_t kHemisphereCount = 321;
inline constexpr std::size_t kFaceCount = 1280;

using Face = std::array<std::uint32_t, 3>;

/// The 642 vertices (x, y, z) in RAS orientation.
const std::vector<Direction>& VERTICES_RAS();

/// The 1280 triangles as 0-based vertex indices.
const std::vector<Face>& FACES();

/// The first 321 vertices: the hemisphere on which DSI Studio stores ODFs.
std::span<const Direction> hemisphere();

}  // namespace kvf::odf8
