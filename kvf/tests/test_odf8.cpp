// The embedded odf8 sphere: DSI Studio's first rows and faces, unit vertices, exact antipodal
// halves, a closed triangulation, and one shared table under concurrent first access.
#include <array>
#include <cmath>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvf/sphere/odf8.hpp"

namespace {

using namespace kvf::odf8;

// Checks the embedded odf8 sphere tables. It compares their sizes and leading rows to fixed
// reference values, and checks that each vertex has unit length and that the second half of the
// vertices is the exact negation of the first. It also checks that the faces close the sphere and
// that concurrent first calls all see one set of storage. hemisphere() is checked to start at the
// same address as the full vertex table.
TEST(Odf8, FirstRowsAndFacesAreDsiStudios) {
  const auto& v = VERTICES_RAS();
  const auto& f = FACES();
  ASSERT_EQ(v.size(), kVertexCount);
  ASSERT_EQ(f.size(), kFaceCount);
  const kvf::Direction first[] = {{0.f, 0.f, 1.f},
                                  {0.0426295921f, 0.131200388f, 0.990438879f},
                                  {-0.111605711f, 0.0810863003f, 0.990438879f},
                                  {0.137952268f, 0.f, 0.990438879f}};
  // The reference literals are compared with EXPECT_EQ, not a tolerance, so the stored values must
  // match these decimals as parsed to float.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(v[i], first[i]) << "vertex " << i;
  const Face first_faces[] = {{2, 0, 1}, {6, 2, 1}, {4, 0, 2}, {8, 4, 2}, {1, 0, 3}};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(f[i], first_faces[i]) << "face " << i;
}

TEST(Odf8, UnitVerticesInExactAntipodalHalves) {
  const auto& v = VERTICES_RAS();
  for (std::size_t i = 0; i < kVertexCount; ++i) {
    // The norm is summed in double so float rounding in the squares does not eat into the 1e-6
    // tolerance.
    const double n = std::sqrt(double(v[i][0]) * v[i][0] + double(v[i][1]) * v[i][1] + double(v[i][2]) * v[i][2]);
    EXPECT_NEAR(n, 1.0, 1e-6) << "vertex " << i;
  }
  for (std::size_t i = 0; i < kHemisphereCount; ++i) {
    // The upper half (z ≥ 0) comes first. Vertex i + kHemisphereCount is the exact negation of
    // vertex i, so the antipode of any upper vertex is found by adding kHemisphereCount.
    EXPECT_GE(v[i][2], 0.0f) << "vertex " << i;
    const kvf::Direction anti = {-v[i][0], -v[i][1], -v[i][2]};
    EXPECT_EQ(v[i + kHemisphereCount], anti) << "vertex " << i;
  }
  const auto hemi = hemisphere();
  EXPECT_EQ(hemi.size(), kHemisphereCount);
  // The same data pointer means hemisphere() views the first half of the full table rather than
  // holding its own copy.
  EXPECT_EQ(hemi.data(), v.data());
}

TEST(Odf8, FacesCloseTheSphere) {
  const auto& f = FACES();
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  std::vector<int> used(kVertexCount, 0);
  for (const Face& t : f) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_LT(t[c], kVertexCount);
      ++used[t[c]];
      const std::uint32_t a = t[c], b = t[(c + 1) % 3];
      ASSERT_NE(a, b);
      // Each undirected edge is keyed by (min, max) so both orientations count as one edge. In a
      // closed triangulated surface every edge borders exactly two faces.
      ++edges[{std::min(a, b), std::max(a, b)}];
    }
  }
  for (const auto& [e, count] : edges) EXPECT_EQ(count, 2) << "edge " << e.first << "-" << e.second;
  // Euler characteristic of a sphere: V − E + F = 2.
  EXPECT_EQ(static_cast<long>(kVertexCount) - static_cast<long>(edges.size()) + static_cast<long>(f.size()), 2);
  // No vertex may be left out of every face.
  for (std::size_t i = 0; i < kVertexCount; ++i) EXPECT_GT(used[i], 0) << "vertex " << i;
}

TEST(Odf8, ConcurrentAccessSharesOneTable) {
  constexpr int kThreads = 8;
  std::array<const void*, kThreads> vptr{}, fptr{};
  std::vector<std::thread> pool;
  for (int i = 0; i < kThreads; ++i) {
    pool.emplace_back([i, &vptr, &fptr] {
      // Each thread's call may be the first to touch the tables. Every thread must get the same
      // pointer, and that pointer must equal what a later call on the main thread returns.
      vptr[i] = VERTICES_RAS().data();
      fptr[i] = FACES().data();
    });
  }
  for (auto& t : pool) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(vptr[i], VERTICES_RAS().data());
    EXPECT_EQ(fptr[i], FACES().data());
  }
}

}  // namespace
