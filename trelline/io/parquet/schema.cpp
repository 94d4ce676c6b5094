/*
 * Turns a flat, depth-first list of schema elements into a tree of nodes plus one descriptor per
 * leaf column. The build walks the list once with an explicit stack of open groups, each counting
 * the children still due, and derives a node's levels from its parent's. The path of names grows
 * and shrinks with the stack. A mismatch between the counts and the list's length ends the build
 * with a Format error naming an element.
 */
#include "trelline/io/parquet/schema.hpp"

namespace trelline::io::parquet {

std::string ColumnDescriptor::dotted_path() const {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

namespace {

ParquetError schema_error(std::size_t index, std::string message) {
  return ParquetError(ParquetError::Kind::Format,
                      "schema element " + std::to_string(index) + ": " + std::move(message));
}

}  // namespace

Result<SchemaTree, ParquetError> SchemaTree::build(const std::vector<SchemaElement>& schema) {
  if (schema.empty()) return err(ParquetError(ParquetError::Kind::Format, "the schema is empty"));
  const auto& root = schema[0];
  if (!root.num_children || *root.num_children < 0) {
    return err(schema_error(0, "the root is not a group"));
  }
  SchemaTree t;
  t.schema_ = &schema;
  t.nodes_.reserve(schema.size());
  t.nodes_.push_back(SchemaNode{});

  // Depth-first: a stack of open groups with the children they still await.
  struct Open {
    std::size_t node;
    std::int64_t left;
  };
  std::vector<Open> stack{{0, *root.num_children}};
  std::vector<std::string> path;
  std::size_t next = 1;
  while (!stack.empty()) {
    if (stack.back().left == 0) {
      stack.pop_back();
      // The root has no entry in the path, so closing it finds the path empty; closing another
      // group drops that group's name.
      if (!path.empty()) path.pop_back();
      continue;
    }
    if (next >= schema.size()) {
      return err(schema_error(stack.back().node == 0 ? 0 : t.nodes_[stack.back().node].element,
                              "names more children than the schema holds"));
    }
    --stack.back().left;
    const auto& e = schema[next];
    const std::size_t parent = stack.back().node;
    SchemaNode n;
    n.element = next;
    n.parent = static_cast<std::ptrdiff_t>(parent);
    const auto rep = e.repetition.value_or(Repetition::Required);
    n.def_level = static_cast<std::int16_t>(t.nodes_[parent].def_level + (rep != Repetition::Required ? 1 : 0));
    n.rep_level = static_cast<std::int16_t>(t.nodes_[parent].rep_level + (rep == Repetition::Repeated ? 1 : 0));
    // A zero count next to a type makes a leaf, a zero count without a type an empty group.
    const bool group = e.num_children.has_value() && (*e.num_children > 0 || !e.type.has_value());
    if (e.num_children && *e.num_children < 0) return err(schema_error(next, "has a negative number of children"));
    n.is_leaf = !group;
    const std::size_t index = t.nodes_.size();
    t.nodes_[parent].children.push_back(index);
    t.nodes_.push_back(n);
    path.push_back(e.name);
    if (group) {
      // The stack already holds the root, so with 99 groups nested below it the next one finds 100
      // entries and is refused. This also keeps the levels far inside int16.
      if (static_cast<int>(stack.size()) >= kMaxSchemaDepth) {
        return err(schema_error(next, "nests deeper than " + std::to_string(kMaxSchemaDepth) + " levels"));
      }
      stack.push_back({index, *e.num_children});
    } else {
      if (!e.type) return err(schema_error(next, "is a leaf without a physical type"));
      ColumnDescriptor c;
      c.node = index;
      c.path = path;
      c.max_def_level = n.def_level;
      c.max_rep_level = n.rep_level;
      c.repeated = n.rep_level > 0;
      c.physical = *e.type;
      c.repetition = rep;
      c.element = &e;
      if (c.physical == PhysicalType::FixedLenByteArray) {
        if (!e.type_length || *e.type_length <= 0) {
          return err(schema_error(next, "is a FIXED_LEN_BYTE_ARRAY without a positive length"));
        }
        c.type_length = *e.type_length;
      }
      t.columns_.push_back(std::move(c));
      path.pop_back();
    }
    ++next;
  }
  // Every group has its children by now, so `next` is the first surplus element: a root with one
  // leaf child and three elements stops at 2.
  if (next != schema.size()) return err(schema_error(next, "lies outside the tree"));
  return t;
}

}  // namespace trelline::io::parquet
