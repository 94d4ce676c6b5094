// The schema tree of a Parquet file, rebuilt from the footer's flat,
// depth-first list of schema elements (each group names its number of
// children).
//
// Every leaf is a column chunk of each row group, in the tree's depth-first
// order. A leaf's maximum definition level counts the optional (and repeated)
// nodes on its path below the root, its maximum repetition level the
// repeated ones. A leaf with no repeated node on its path is a flat column:
// one value or null per row, even below optional groups (a null group makes
// all its leaves null). Leaves under a repeated node (lists, maps) are kept
// in the tree so that the column order holds, and marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trelline/io/parquet/metadata.hpp"

namespace trelline::io::parquet {

// Trees nest at most this deep below the root.
inline constexpr int kMaxSchemaDepth = 100;

struct SchemaNode {
  std::size_t element = 0;      // index in FileMetaData::schema
  std::ptrdiff_t parent = -1;   // node index, -1 for the root
  std::vector<std::size_t> children;
  std::int16_t def_level = 0;   // definition level when this node is present
  std::int16_t rep_level = 0;
  bool is_leaf = false;
};

struct ColumnDescriptor {
  std::size_t node = 0;  // index of the leaf in SchemaTree::nodes()
  std::vector<std::string> path;
  std::int16_t max_def_level = 0;
  std::int16_t max_rep_level = 0;
  // True when the leaf or one of its ancestors is repeated.
  bool repeated = false;
  PhysicalType physical = PhysicalType::Boolean;
  std::int32_t type_length = 0;  // FIXED_LEN_BYTE_ARRAY width
  Repetition repetition = Repetition::Required;
  // The leaf's own schema element (annotations).
  const SchemaElement* element = nullptr;

  // The dotted path ("a.b.c"), as errors name columns.
  std::string dotted_path() const;
};

class SchemaTree {
 public:
  // Builds the tree. Errors: an empty schema, a count of children that runs
  // past the list or leaves elements over, a leaf without a physical type, a
  // FIXED_LEN_BYTE_ARRAY without a positive length, nesting past the bound.
  // The tree points into `schema`, which must outlive it.
  static Result<SchemaTree, ParquetError> build(const std::vector<SchemaElement>& schema);

  const std::vector<SchemaNode>& nodes() const { return nodes_; }
  const std::vector<ColumnDescriptor>& columns() const { return columns_; }
  const SchemaElement& element(const SchemaNode& n) const { return (*schema_)[n.element]; }

 private:
  const std::vector<SchemaElement>* schema_ = nullptr;
  std::vector<SchemaNode> nodes_;
  std::vector<ColumnDescriptor> columns_;
};

}  // namespace trelline::io::parquet
