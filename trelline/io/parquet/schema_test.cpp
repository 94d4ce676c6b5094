/*
 * Checks the schema tree builder against small hand-made element lists, and the debug text of
 * errors. Two helpers make group and leaf elements, which the tests lay out in depth-first order
 * before calling `build`. Well-formed lists are judged by their columns, levels and node links.
 * Malformed ones are judged by the exact error message, which gives an element's index except when
 * the list is empty.
 */
#include "trelline/io/parquet/schema.hpp"

#include <gtest/gtest.h>

namespace trelline::io::parquet {
namespace { namespace TARSEL_UNITY_ID {

// Leaves `type` alone, so that a count of 0 still makes a group. The tests pass `std::nullopt` for
// the root, whose repetition `build` doesn't read.
SchemaElement group(const char* name, int children, std::optional<Repetition> rep = Repetition::Required) {
  SchemaElement e;
  e.name = name;
  e.num_children = children;
  e.repetition = rep;
  return e;
}

// Sets no type length, so a FixedLenByteArray leaf made here is rejected until the test fills one
// in.
SchemaElement leaf(const char* name, PhysicalType t, Repetition rep) {
  SchemaElement e;
  e.name = name;
  e.type = t;
  e.repetition = rep;
  return e;
}

// A flat column, a struct of optional fields inside an optional struct, and
// a list: the levels count the optional and repeated nodes on each path.
TEST(ParquetSchema, LevelsAndFlatColumns) {
  const std::vector<SchemaElement> schema = {
      group("schema", 4, std::nullopt),
      leaf("id", PhysicalType::Int64, Repetition::Required),
      group("s", 2, Repetition::Optional),
      leaf("x", PhysicalType::Double, Repetition::Optional),
      leaf("y", PhysicalType::Double, Repetition::Required),
      group("l", 1, Repetition::Optional),
      group("list", 1, Repetition::Repeated),
      leaf("element", PhysicalType::Int32, Repetition::Optional),
      leaf("name", PhysicalType::ByteArray, Repetition::Optional),
  };
  auto t = SchemaTree::build(schema);
  ASSERT_TRUE(t) << t.error().debug_string();
  struct Expected {
    const char* path;
    int def, rep;
    bool repeated;
  };
  // For `l.list.element`, the optional `l` gives definition level 1, the repeated `list` raises it
  // to 2 and the repetition level to 1, and the optional `element` makes it 3. The required `y`
  // adds nothing to the 1 it gets from `s`.
  const Expected expected[] = {
      {"id", 0, 0, false},        {"s.x", 2, 0, false},   {"s.y", 1, 0, false},
      {"l.list.element", 3, 1, true}, {"name", 1, 0, false},
  };
  ASSERT_EQ(t->columns().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& c = t->columns()[i];
    EXPECT_EQ(c.dotted_path(), expected[i].path);
    EXPECT_EQ(c.max_def_level, expected[i].def) << expected[i].path;
    EXPECT_EQ(c.max_rep_level, expected[i].rep) << expected[i].path;
    EXPECT_EQ(c.repeated, expected[i].repeated) << expected[i].path;
    // Compares addresses, not contents: the descriptor must point into the list passed in, and its
    // node must lead to the same element.
    EXPECT_EQ(c.element, &schema[t->nodes()[c.node].element]);
  }
  EXPECT_EQ(t->nodes()[0].children.size(), 4u);
}

// An empty group (no children, no type) is a group without columns; a
// repeated leaf is itself repeated.
TEST(ParquetSchema, EmptyGroupsAndRepeatedLeaves) {
  const std::vector<SchemaElement> schema = {
      group("schema", 3, std::nullopt),
      group("empty", 0, Repetition::Optional),
      leaf("r", PhysicalType::Int32, Repetition::Repeated),
      leaf("f", PhysicalType::FixedLenByteArray, Repetition::Required),
  };
  // The list without a length is kept as it is for the failing build below.
  auto fixed = schema;
  fixed[3].type_length = 16;
  auto t = SchemaTree::build(fixed);
  ASSERT_TRUE(t) << t.error().debug_string();
  ASSERT_EQ(t->columns().size(), 2u);
  EXPECT_TRUE(t->columns()[0].repeated);
  // The 1 comes from `r` itself being repeated; the optional empty group before it is a sibling
  // and adds nothing.
  EXPECT_EQ(t->columns()[0].max_def_level, 1);
  EXPECT_EQ(t->columns()[1].type_length, 16);

  auto no_length = SchemaTree::build(schema);
  ASSERT_FALSE(no_length);
  EXPECT_EQ(no_length.error().message(), "schema element 3: is a FIXED_LEN_BYTE_ARRAY without a positive length");
}

TEST(ParquetSchema, MalformedTreesAreErrors) {
  struct Case {
    const char* name;
    std::vector<SchemaElement> schema;
    const char* message;
  };
  std::vector<SchemaElement> deep = {group("schema", 1, std::nullopt)};
  // Elements 1 to 99 open without error. Element 100 then finds the root and 99 groups on the
  // stack, so the rest of the list isn't read.
  for (int i = 0; i < 150; ++i) deep.push_back(group("g", 1, Repetition::Optional));
  deep.push_back(leaf("x", PhysicalType::Int32, Repetition::Optional));
  const Case cases[] = {
      {"empty", {}, "the schema is empty"},
      {"root leaf", {leaf("schema", PhysicalType::Int32, Repetition::Required)}, "schema element 0: the root is not a group"},
      {"too many children", {group("schema", 3, std::nullopt), leaf("a", PhysicalType::Int32, Repetition::Required)},
       "schema element 0: names more children than the schema holds"},
      {"elements left over",
       {group("schema", 1, std::nullopt), leaf("a", PhysicalType::Int32, Repetition::Required),
        leaf("b", PhysicalType::Int32, Repetition::Required)},
       "schema element 2: lies outside the tree"},
      {"leaf without type", {group("schema", 1, std::nullopt), [] { SchemaElement e; e.name = "a"; return e; }()},
       "schema element 1: is a leaf without a physical type"},
      {"negative children", {group("schema", 1, std::nullopt), group("g", -2)},
       "schema element 1: has a negative number of children"},
      {"deep", deep, "schema element 100: nests deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    auto t = SchemaTree::build(c.schema);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().kind(), ParquetError::Kind::Format) << c.name;
    EXPECT_EQ(t.error().message(), c.message) << c.name;
  }
}

TEST(ParquetError, DebugStringNamesEveryPlace) {
  ParquetError e(ParquetError::Kind::Checksum, "page CRC \"mismatch\"");
  // No place is set yet, so each prints None; the chained calls below fill them in. Quotes inside
  // the message come out escaped.
  EXPECT_EQ(e.debug_string(),
            "Checksum { message: \"page CRC \\\"mismatch\\\"\", offset: None, row_group: None, column: None, page: None }");
  EXPECT_EQ(e.at_offset(4).at_row_group(1).at_column("a.b").at_page(2).debug_string(),
            "Checksum { message: \"page CRC \\\"mismatch\\\"\", offset: Some(4), row_group: Some(1), column: "
            "Some(\"a.b\"), page: Some(2) }");
}

}}  // namespace
}  // namespace trelline::io::parquet
