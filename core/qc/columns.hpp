#pragma once
// The catalogue of the package's QC table columns (one row per series), with the LongName,
// Description and Units of a BIDS tabular-file sidecar.
#include <string>
#include <vector>

namespace taloqen::qc {

struct QcColumn {
  const char* name;
  const char* long_name;
  std::string description;
  const char* units;            // nullptr when the column has none
  const char* equivalent_name;  // DSI Studio's name of the same property (qsiprep's), or nullptr
};

/// The 17 columns in table order.
std::vector<QcColumn> qc_columns();

}  // namespace taloqen::qc
