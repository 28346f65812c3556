#pragma once
// Writing a finished dataset in one output format, all or nothing: the writer fills a
// temporary sibling of the destination, which takes the destination's place by rename only
// after the writer succeeded. A failure leaves the old destination (if any) as it was and no
// temporary behind.
#include <filesystem>

#include "core/output/output_format.hpp"
#include "kvf/container/dataset.hpp"

namespace taloqen {

/// Refuses an existing destination unless `overwrite` ("refusing to overwrite existing {path}
/// — pass --overwrite to replace"), creates missing parent directories, writes into a
/// temporary sibling (for file formats a private directory holding the file under its final
/// name) and renames the result onto `path`. A directory destination that already exists
/// is first renamed aside (a second sibling) and removed only once the new tree is in place,
/// so the destination is never a half-deleted tree. File-system failures are Io errors;
/// writer failures the Other error "{label}: {writer's message}".
void write_dataset(const kvf::KvfDataset& dataset, const std::filesystem::path& path, OutputFormat format,
                   bool overwrite);

}  // namespace taloqen
