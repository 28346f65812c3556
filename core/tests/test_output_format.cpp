/*
 * Tests how an output format is chosen: inferred from a path's last component and its extensions
 * regardless of case, looked up by exact name, and resolved from a path plus an optional explicit
 * name and a fixel container. The container flag only splits the fixel-directory name into its MIF
 * and NIfTI variants. Every name round-trips through from_name, and exactly three formats are
 * directories. Errors are checked by their full message text.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/output/output_format.hpp"

using namespace taloqen;
using V = OutputFormat::Value;

TEST(OutputFormat, InferenceFromTheLastComponentIgnoresCase) {
  // Neither a bare .gz, .zip, an empty path, "/" nor ".." names a format, a trailing slash still
  // leaves "dir.kvf/" an archive, and "kvf.d/plain" shows that only the last component counts.
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"a/b/out.KVF", V::KvfArchive},       {"x.fz", V::DsiStudioFz},          {"r.FIB.GZ", V::DsiStudioFibGz},
      {"p.pam5", V::DipyPam5},              {"s.mif", V::MrtrixShImage},       {"s.mif.gz", V::MrtrixShImage},
      {"s.nii", V::MrtrixShImage},          {"out.nii.gz", V::MrtrixShImage},  {"dir.kvf/", V::KvfArchive},
      {"out.zip", std::nullopt},            {"out_dir", std::nullopt},         {"x.gz", std::nullopt},
      {"/", std::nullopt},                  {"a/..", std::nullopt},            {"", std::nullopt},
      {"kvf.d/plain", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    const auto got = OutputFormat::infer(path);
    // ASSERT ends this case before got is dereferenced when its presence differs from the
    // expectation.
    ASSERT_EQ(got.has_value(), want.has_value()) << path;
    if (want) {
      EXPECT_EQ(got->value, *want) << path;
    }
  }
}

TEST(OutputFormat, NamesAreExactAndTheFixelContainerTravelsWithThem) {
  EXPECT_EQ(OutputFormat::from_name("kvf-directory", false).value, V::KvfDirectory);
  EXPECT_EQ(OutputFormat::from_name("mrtrix-fixel-dir", true).value, V::MrtrixFixelDirMif);
  EXPECT_EQ(OutputFormat::from_name("mrtrix-fixel-dir", false).value, V::MrtrixFixelDirNifti);
  for (V v : {V::MrtrixFixelDirNifti, V::MrtrixFixelDirMif, V::KvfArchive, V::KvfDirectory, V::DsiStudioFz,
              V::DsiStudioFibGz, V::DipyPam5, V::MrtrixShImage}) {
    const OutputFormat f{v};
    // Only the MIF fixel variant needs true as the container flag to come back unchanged from its
    // own name.
    EXPECT_EQ(OutputFormat::from_name(f.name(), v == V::MrtrixFixelDirMif), f);
    EXPECT_EQ(f.is_directory(), v == V::MrtrixFixelDirNifti || v == V::MrtrixFixelDirMif || v == V::KvfDirectory);
  }
  try {
    // Names are case-sensitive, and the message lists every accepted name.
    OutputFormat::from_name("KVF-archive", false);
    FAIL();
  } catch (const TaloqenError& e) {
    EXPECT_EQ(e.text(),
              "unknown output format \"KVF-archive\"; expected one of kvf-archive, kvf-directory, dsistudio-fz, "
              "dsistudio-fibgz, dipy-pam5, mrtrix-sh-image, mrtrix-fixel-dir");
  }
}

TEST(OutputFormat, ResolutionChecksTheContainerFirst) {
  // An explicit name wins over the path's extension: "x.kvf" still resolves to the directory
  // format.
  EXPECT_EQ(resolve_format("x.kvf", std::string("kvf-directory"), "nifti").value, V::KvfDirectory);
  EXPECT_EQ(resolve_format("x", std::string("mrtrix-fixel-dir"), "mif").value, V::MrtrixFixelDirMif);
  const auto text_of = [](auto&& f) {
    try {
      f();
    } catch (const TaloqenError& e) {
      return e.text();
    }
    return std::string("no error");
  };
  // "MIF" is rejected before the uninferable path is reported, so the container is validated first
  // and case-sensitively.
  EXPECT_EQ(text_of([] { resolve_format("out_dir", std::nullopt, "MIF"); }),
            "fixel_container must be 'nifti' or 'mif', got \"MIF\"");
  EXPECT_EQ(text_of([] { resolve_format("out_dir", std::nullopt, "nifti"); }),
            "cannot infer the output format from \"out_dir\"; use a .kvf, .fz, .fib.gz, .pam5, .mif(.gz) or "
            ".nii(.gz) extension, or pass format= (e.g. 'kvf-directory' or 'mrtrix-fixel-dir')");
}
