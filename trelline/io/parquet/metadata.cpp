/*
 * Converts Parquet footers and page headers between compact Thrift bytes and the metadata structs.
 * Reading goes down from read_file_metadata or read_page_header through one function per Thrift
 * struct, all sharing one Reader, so a field's value must be read or skipped before the next field
 * header is taken. Unknown field ids are skipped, and required fields are checked once their
 * struct has ended. The first error passes up through all levels by way of the two PQ macros.
 * Writing mirrors this with a Writer that appends to the caller's buffer, leaves out unset
 * optional fields and reports no errors.
 */
#include "trelline/io/parquet/metadata.hpp"

#include <utility>

#include "trelline/io/parquet/thrift_compact.hpp"

namespace trelline::io::parquet {

namespace {

using thrift::FieldHeader;
using thrift::Reader;
using thrift::Type;
using thrift::Writer;
template <class T>
using R = Result<T, ParquetError>;

// Evaluates expr once, then either returns its error from the enclosing function or declares
// `name` with the value moved out. It expands to several statements that declare variables, so it
// cannot be the unbraced body of an if or a loop, and a switch case that uses it needs its own
// braces.
#define PQ_TRY(name, expr)                                    \
  auto name##_result = (expr);                                \
  if (!name##_result) return err(std::move(name##_result.error())); \
  auto name = std::move(name##_result).value()

// For results whose value is not needed. The do-while makes it a single statement, so it may
// follow an unbraced if or for. Inside a lambda the return leaves only the lambda; the error goes
// on upwards because read_struct and read_list check what the lambda returned.
#define PQ_CHECK(expr)                       \
  do {                                       \
    auto check_result_ = (expr);             \
    if (!check_result_) return err(std::move(check_result_.error())); \
  } while (0)

// Reads the fields of one struct, handing each to `on_field`, which reads
// the fields it knows and skips the rest.
template <class F>
R<Unit> read_struct(Reader& r, F&& on_field) {
  // Compact Thrift codes a field id as a step from the previous id in the same struct, so nested
  // structs need their begin and end calls to pair up, or the parent's later ids would come out
  // wrong.
  PQ_CHECK(r.begin_struct());
  for (;;) {
    PQ_TRY(h, r.field_header());
    if (h.type == Type::Stop) break;
    // on_field must consume the field's value in full, by reading or skipping it. Otherwise the
    // next field_header call would take bytes of the value for a header.
    PQ_CHECK(on_field(h));
  }
  // Reached only after the stop marker. On an error the Reader is left in mid-struct, which does
  // no harm because the whole read is given up.
  r.end_struct();
  return Unit{};
}

R<Unit> expect(const Reader& r, const FieldHeader& h, Type t, const char* what) {
  // Compact Thrift keeps a struct's bool in the type code of the field header, so a bool arrives
  // as BoolTrue or BoolFalse. Callers pass BoolTrue to accept both.
  const bool ok = h.type == t || (t == Type::BoolTrue && h.type == Type::BoolFalse);
  if (!ok) return err(r.error(std::string(what) + " has the wrong thrift type " + std::to_string(int(h.type))));
  return Unit{};
}

// Has no success result. It returns R<Unit> so that PQ_CHECK can pass its error on from functions
// of any result type.
R<Unit> missing(const Reader& r, const char* what) {
  return err(r.error(std::string("required field ") + what + " is missing"));
}

// Takes no field header, so it serves list elements as well as fields. The range test comes before
// the cast and keeps numbers outside 0 to max from becoming enum values: a codec of 8 with max 7
// is an error.
template <class E>
R<E> read_enum(Reader& r, std::int32_t max, const char* what) {
  PQ_TRY(v, r.read_i32());
  if (v < 0 || v > max) return err(r.error(std::string(what) + " has the out-of-range value " + std::to_string(v)));
  return static_cast<E>(v);
}

// The type is checked before the value is read, since integers of several widths share one
// variable-length coding and the bytes alone would not show a mismatch. The field helpers below
// work the same way.
R<std::int32_t> read_i32_field(Reader& r, const FieldHeader& h, const char* what) {
  PQ_CHECK(expect(r, h, Type::I32, what));
  return r.read_i32();
}
R<std::int64_t> read_i64_field(Reader& r, const FieldHeader& h, const char* what) {
  PQ_CHECK(expect(r, h, Type::I64, what));
  return r.read_i64();
}
R<std::string> read_string_field(Reader& r, const FieldHeader& h, const char* what) {
  PQ_CHECK(expect(r, h, Type::Binary, what));
  return r.read_string();
}
R<bool> read_bool_field(Reader& r, const FieldHeader& h, const char* what) {
  PQ_CHECK(expect(r, h, Type::BoolTrue, what));
  // The header is passed along because it, not the bytes that follow, carries the value.
  return r.read_bool(h);
}
template <class E>
R<E> read_enum_field(Reader& r, const FieldHeader& h, std::int32_t max, const char* what) {
  PQ_CHECK(expect(r, h, Type::I32, what));
  return read_enum<E>(r, max, what);
}

// Reads a list whose elements `element` reads one by one.
template <class F>
R<Unit> read_list(Reader& r, const FieldHeader& h, Type element_type, const char* what, F&& element) {
  PQ_CHECK(expect(r, h, Type::List, what));
  PQ_TRY(lh, r.read_list_header());
  // An empty list passes with any element type, as no element will be read by it.
  if (lh.size > 0 && lh.element != element_type) {
    return err(r.error(std::string(what) + " holds elements of the wrong thrift type"));
  }
  // The size comes from the file and is not used to reserve memory. A list that claims a million
  // elements but holds three stops at the first element that fails to read.
  for (std::uint32_t i = 0; i < lh.size; ++i) PQ_CHECK(element());
  return Unit{};
}

// An empty struct, as the unit members of the logical-type union are.
R<Unit> read_empty(Reader& r, const FieldHeader& h, const char* what) {
  PQ_CHECK(expect(r, h, Type::Struct, what));
  // Fields found inside are skipped rather than refused, so a member that gains fields later can
  // still be read.
  return read_struct(r, [&](const FieldHeader& f) { return r.skip(f.type); });
}

R<TimeUnit> read_time_unit(Reader& r, const FieldHeader& h) {
  PQ_CHECK(expect(r, h, Type::Struct, "TimeUnit"));
  std::optional<TimeUnit> unit;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& f) -> R<Unit> {
    // The unit is a union: the id of its one member carries the meaning, and the member itself is
    // empty. Ids 1, 2 and 3 are milliseconds, microseconds and nanoseconds; should several appear,
    // the last one wins.
    if (f.id >= 1 && f.id <= 3 && f.type == Type::Struct) {
      PQ_CHECK(read_empty(r, f, "TimeUnit member"));
      unit = f.id == 1 ? TimeUnit::Millis : f.id == 2 ? TimeUnit::Micros : TimeUnit::Nanos;
      return Unit{};
    }
    return r.skip(f.type);
  }));
  // An unknown unit is an error, unlike an unknown logical type, which becomes Kind::Other.
  // Without a unit the stored numbers of a time column have no scale.
  if (!unit) return err(r.error("TimeUnit names no known unit"));
  return *unit;
}

// Reads a union as if it were a struct: the field id picks the kind, and the parameters, if the
// kind has some, come from the member's own fields. If more than one member is present, the last
// one sets the kind.
R<LogicalType> read_logical_type(Reader& r, const FieldHeader& h) {
  PQ_CHECK(expect(r, h, Type::Struct, "SchemaElement.logicalType"));
  LogicalType lt;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& f) -> R<Unit> {
    using K = LogicalType::Kind;
    // The known members are all structs, so a field of another type cannot be one of them,
    // whatever its id.
    if (f.type != Type::Struct) return r.skip(f.type);
    switch (f.id) {
      case 1:
        lt.kind = K::String;
        return read_empty(r, f, "StringType");
      case 2:
        lt.kind = K::Map;
        return read_empty(r, f, "MapType");
      case 3:
        lt.kind = K::List;
        return read_empty(r, f, "ListType");
      case 4:
        lt.kind = K::Enum;
        return read_empty(r, f, "EnumType");
      case 5:
        lt.kind = K::Decimal;
        // Neither field is demanded here; one that is absent leaves the LogicalType's starting
        // value in place.
        return read_struct(r, [&](const FieldHeader& g) -> R<Unit> {
          if (g.id == 1) {
            PQ_TRY(v, read_i32_field(r, g, "DecimalType.scale"));
            lt.decimal_scale = v;
          } else if (g.id == 2) {
            PQ_TRY(v, read_i32_field(r, g, "DecimalType.precision"));
            lt.decimal_precision = v;
          } else {
            return r.skip(g.type);
          }
          return Unit{};
        });
      case 6:
        lt.kind = K::Date;
        return read_empty(r, f, "DateType");
      case 7:
      case 8:
        // Both members have the same layout, UTC flag then unit, so one reader serves them and
        // only the kind differs.
        lt.kind = f.id == 7 ? K::Time : K::Timestamp;
        return read_struct(r, [&](const FieldHeader& g) -> R<Unit> {
          if (g.id == 1) {
            PQ_TRY(v, read_bool_field(r, g, "isAdjustedToUTC"));
            lt.adjusted_to_utc = v;
          } else if (g.id == 2) {
            PQ_TRY(u, read_time_unit(r, g));
            lt.unit = u;
          } else {
            return r.skip(g.type);
          }
          return Unit{};
        });
      case 10:
        lt.kind = K::Integer;
        return read_struct(r, [&](const FieldHeader& g) -> R<Unit> {
          if (g.id == 1) {
            // The width is a single Thrift byte, not an i32, so the i32 helper does not fit.
            PQ_CHECK(expect(r, g, Type::Byte, "IntType.bitWidth"));
            PQ_TRY(v, r.read_i8());
            // Checked here so that code using the type only has to deal with these four widths.
            if (v != 8 && v != 16 && v != 32 && v != 64) {
              return err(r.error("IntType.bitWidth has the invalid value " + std::to_string(int(v))));
            }
            lt.bit_width = v;
          } else if (g.id == 2) {
            PQ_TRY(v, read_bool_field(r, g, "IntType.isSigned"));
            lt.is_signed = v;
          } else {
            return r.skip(g.type);
          }
          return Unit{};
        });
      case 11:
        lt.kind = K::Null;
        return read_empty(r, f, "NullType");
      case 12:
        lt.kind = K::Json;
        return read_empty(r, f, "JsonType");
      case 13:
        lt.kind = K::Bson;
        return read_empty(r, f, "BsonType");
      case 14:
        lt.kind = K::Uuid;
        return read_empty(r, f, "UUIDType");
      case 15:
        lt.kind = K::Float16;
        return read_empty(r, f, "Float16Type");
      default:
        // A union member added after this reader: the physical type rules.
        lt.kind = K::Other;
        return r.skip(f.type);
    }
  }));
  // A width of 0 cannot come from the file, because the check above refuses it; it can only be the
  // starting value, so the field was absent.
  if (lt.kind == LogicalType::Kind::Integer && lt.bit_width == 0) {
    return err(r.error("IntType has no bitWidth"));
  }
  return lt;
}

// Reads one node of the schema, which the footer stores as a flat list. Only the name is required:
// a group has no physical type and a leaf may have no child count, so the other fields stay unset
// when absent, and the caller can tell unset from zero.
R<SchemaElement> read_schema_element(Reader& r) {
  SchemaElement e;
  bool has_name = false;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1: {
        // The number is the highest one accepted: 7 for physical types, 2 for repetitions and 21
        // for converted types. A new enumerator in the format needs its limit raised here as well
        // as its enum extended.
        PQ_TRY(v, read_enum_field<PhysicalType>(r, h, 7, "SchemaElement.type"));
        e.type = v;
        return Unit{};
      }
      case 2: {
        PQ_TRY(v, read_i32_field(r, h, "SchemaElement.type_length"));
        e.type_length = v;
        return Unit{};
      }
      case 3: {
        PQ_TRY(v, read_enum_field<Repetition>(r, h, 2, "SchemaElement.repetition_type"));
        e.repetition = v;
        return Unit{};
      }
      case 4: {
        PQ_TRY(v, read_string_field(r, h, "SchemaElement.name"));
        e.name = std::move(v);
        has_name = true;
        return Unit{};
      }
      case 5: {
        PQ_TRY(v, read_i32_field(r, h, "SchemaElement.num_children"));
        // Stored as read. Whether the count agrees with the rest of the schema list cannot be
        // judged from a single element.
        e.num_children = v;
        return Unit{};
      }
      case 6: {
        PQ_TRY(v, read_enum_field<ConvertedType>(r, h, 21, "SchemaElement.converted_type"));
        e.converted_type = v;
        return Unit{};
      }
      case 7: {
        PQ_TRY(v, read_i32_field(r, h, "SchemaElement.scale"));
        e.scale = v;
        return Unit{};
      }
      case 8: {
        PQ_TRY(v, read_i32_field(r, h, "SchemaElement.precision"));
        e.precision = v;
        return Unit{};
      }
      case 9: {
        PQ_TRY(v, read_i32_field(r, h, "SchemaElement.field_id"));
        e.field_id = v;
        return Unit{};
      }
      case 10: {
        PQ_TRY(v, read_logical_type(r, h));
        e.logical_type = v;
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  // Runs after the struct has ended, because Thrift fields may come in any order and absence is
  // known only then.
  if (!has_name) PQ_CHECK(missing(r, "SchemaElement.name"));
  return e;
}

R<KeyValue> read_key_value(Reader& r) {
  KeyValue kv;
  bool has_key = false;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    if (h.id == 1) {
      PQ_TRY(v, read_string_field(r, h, "KeyValue.key"));
      kv.key = std::move(v);
      has_key = true;
    } else if (h.id == 2) {
      PQ_TRY(v, read_string_field(r, h, "KeyValue.value"));
      // An absent value stays unset and is thus distinct from an empty string; write_key_values
      // keeps the difference.
      kv.value = std::move(v);
    } else {
      return r.skip(h.type);
    }
    return Unit{};
  }));
  if (!has_key) PQ_CHECK(missing(r, "KeyValue.key"));
  return kv;
}

// Appends to `out`, so callers clear it first.
R<Unit> read_key_values(Reader& r, const FieldHeader& h, std::vector<KeyValue>& out, const char* what) {
  return read_list(r, h, Type::Struct, what, [&]() -> R<Unit> {
    PQ_TRY(kv, read_key_value(r));
    out.push_back(std::move(kv));
    return Unit{};
  });
}

// The caller must have checked that the field is a struct, since this function starts straight at
// its contents. The same holds for the other struct readers here that take no field header.
R<ColumnMetaData> read_column_meta_data(Reader& r) {
  ColumnMetaData m;
  unsigned seen = 0;  // bit per required field id
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    // The range test keeps the shift within the width of `seen`, as the id comes from the file.
    // Marking before the value is read is harmless, because a failed read gives up the whole
    // struct.
    if (h.id >= 1 && h.id <= 9) seen |= 1u << h.id;
    switch (h.id) {
      case 1: {
        PQ_TRY(v, read_enum_field<PhysicalType>(r, h, 7, "ColumnMetaData.type"));
        m.type = v;
        return Unit{};
      }
      case 2:
        // A repeated field replaces the earlier list instead of adding to it. The other list
        // fields are cleared for the same reason.
        m.encodings.clear();
        return read_list(r, h, Type::I32, "ColumnMetaData.encodings", [&]() -> R<Unit> {
          // One encoding number above 9 fails the whole footer, not just this column.
          PQ_TRY(v, read_enum<Encoding>(r, 9, "ColumnMetaData.encodings"));
          m.encodings.push_back(v);
          return Unit{};
        });
      case 3:
        m.path_in_schema.clear();
        return read_list(r, h, Type::Binary, "ColumnMetaData.path_in_schema", [&]() -> R<Unit> {
          PQ_TRY(v, r.read_string());
          m.path_in_schema.push_back(std::move(v));
          return Unit{};
        });
      case 4: {
        PQ_TRY(v, read_enum_field<Codec>(r, h, 7, "ColumnMetaData.codec"));
        m.codec = v;
        return Unit{};
      }
      case 5: {
        PQ_TRY(v, read_i64_field(r, h, "ColumnMetaData.num_values"));
        m.num_values = v;
        return Unit{};
      }
      case 6: {
        PQ_TRY(v, read_i64_field(r, h, "ColumnMetaData.total_uncompressed_size"));
        m.total_uncompressed_size = v;
        return Unit{};
      }
      case 7: {
        PQ_TRY(v, read_i64_field(r, h, "ColumnMetaData.total_compressed_size"));
        m.total_compressed_size = v;
        return Unit{};
      }
      case 8:
        m.key_value_metadata.clear();
        return read_key_values(r, h, m.key_value_metadata, "ColumnMetaData.key_value_metadata");
      case 9: {
        PQ_TRY(v, read_i64_field(r, h, "ColumnMetaData.data_page_offset"));
        m.data_page_offset = v;
        return Unit{};
      }
      case 10: {
        PQ_TRY(v, read_i64_field(r, h, "ColumnMetaData.index_page_offset"));
        m.index_page_offset = v;
        return Unit{};
      }
      case 11: {
        PQ_TRY(v, read_i64_field(r, h, "ColumnMetaData.dictionary_page_offset"));
        m.dictionary_page_offset = v;
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  // Indexed by field id. The empty strings hold the places of id 0, which is not used, and id 8,
  // which is optional, so that the later names keep their index.
  static const char* names[] = {"",
                                "ColumnMetaData.type",
                                "ColumnMetaData.encodings",
                                "ColumnMetaData.path_in_schema",
                                "ColumnMetaData.codec",
                                "ColumnMetaData.num_values",
                                "ColumnMetaData.total_uncompressed_size",
                                "ColumnMetaData.total_compressed_size",
                                "",
                                "ColumnMetaData.data_page_offset"};
  // Ids 2 and 6 are marked above but not demanded, so a chunk without them is accepted. For
  // example, ids 1, 3, 4, 5 and 7 give seen = 186; bit 9 (512) is clear, and the error names
  // data_page_offset.
  for (int id : {1, 3, 4, 5, 7, 9}) {
    if ((seen & (1u << id)) == 0) PQ_CHECK(missing(r, names[id]));
  }
  return m;
}

// No field is demanded here. A chunk without meta_data is returned with that optional unset, so
// callers must test it before use.
R<ColumnChunk> read_column_chunk(Reader& r) {
  ColumnChunk c;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1: {
        PQ_TRY(v, read_string_field(r, h, "ColumnChunk.file_path"));
        c.file_path = std::move(v);
        return Unit{};
      }
      case 2: {
        PQ_TRY(v, read_i64_field(r, h, "ColumnChunk.file_offset"));
        c.file_offset = v;
        return Unit{};
      }
      case 3: {
        PQ_CHECK(expect(r, h, Type::Struct, "ColumnChunk.meta_data"));
        PQ_TRY(v, read_column_meta_data(r));
        c.meta_data = std::move(v);
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  return c;
}

R<RowGroup> read_row_group(Reader& r) {
  RowGroup g;
  bool has_columns = false, has_rows = false;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1:
        // Set before the list is read, so an empty list counts as present; only a missing field is
        // an error.
        has_columns = true;
        g.columns.clear();
        return read_list(r, h, Type::Struct, "RowGroup.columns", [&]() -> R<Unit> {
          PQ_TRY(c, read_column_chunk(r));
          g.columns.push_back(std::move(c));
          return Unit{};
        });
      case 2: {
        PQ_TRY(v, read_i64_field(r, h, "RowGroup.total_byte_size"));
        g.total_byte_size = v;
        return Unit{};
      }
      case 3: {
        PQ_TRY(v, read_i64_field(r, h, "RowGroup.num_rows"));
        g.num_rows = v;
        has_rows = true;
        return Unit{};
      }
      case 5: {
        PQ_TRY(v, read_i64_field(r, h, "RowGroup.file_offset"));
        g.file_offset = v;
        return Unit{};
      }
      case 6: {
        PQ_TRY(v, read_i64_field(r, h, "RowGroup.total_compressed_size"));
        g.total_compressed_size = v;
        return Unit{};
      }
      case 7: {
        // The ordinal is the only i16 read here, so its type check and read are spelled out.
        PQ_CHECK(expect(r, h, Type::I16, "RowGroup.ordinal"));
        PQ_TRY(v, r.read_i16());
        g.ordinal = v;
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  // Only the columns and the row count are demanded. The size and offset fields may be missing,
  // and an id without a case above, such as 4, was skipped.
  if (!has_columns) PQ_CHECK(missing(r, "RowGroup.columns"));
  if (!has_rows) PQ_CHECK(missing(r, "RowGroup.num_rows"));
  // Thrift has no unsigned integers, so a count can arrive negative; refusing it here lets later
  // code use it as a count.
  if (g.num_rows < 0) return err(r.error("RowGroup.num_rows is negative"));
  return g;
}

R<DataPageHeader> read_data_page_header(Reader& r) {
  DataPageHeader d;
  // Bit 1 stands for num_values and bit 2 for encoding. These are plain flags, not 1 << id as in
  // read_column_meta_data.
  unsigned seen = 0;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1: {
        PQ_TRY(v, read_i32_field(r, h, "DataPageHeader.num_values"));
        d.num_values = v;
        seen |= 1;
        return Unit{};
      }
      case 2: {
        PQ_TRY(v, read_enum_field<Encoding>(r, h, 9, "DataPageHeader.encoding"));
        d.encoding = v;
        seen |= 2;
        return Unit{};
      }
      case 3: {
        PQ_TRY(v, read_enum_field<Encoding>(r, h, 9, "DataPageHeader.definition_level_encoding"));
        d.definition_level_encoding = v;
        return Unit{};
      }
      case 4: {
        PQ_TRY(v, read_enum_field<Encoding>(r, h, 9, "DataPageHeader.repetition_level_encoding"));
        d.repetition_level_encoding = v;
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  // The two level encodings are not demanded; when absent they keep the struct's starting values.
  if ((seen & 1) == 0) PQ_CHECK(missing(r, "DataPageHeader.num_values"));
  if ((seen & 2) == 0) PQ_CHECK(missing(r, "DataPageHeader.encoding"));
  if (d.num_values < 0) return err(r.error("DataPageHeader.num_values is negative"));
  return d;
}

R<DictionaryPageHeader> read_dictionary_page_header(Reader& r) {
  DictionaryPageHeader d;
  unsigned seen = 0;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1: {
        PQ_TRY(v, read_i32_field(r, h, "DictionaryPageHeader.num_values"));
        d.num_values = v;
        seen |= 1;
        return Unit{};
      }
      case 2: {
        PQ_TRY(v, read_enum_field<Encoding>(r, h, 9, "DictionaryPageHeader.encoding"));
        d.encoding = v;
        seen |= 2;
        return Unit{};
      }
      case 3: {
        PQ_TRY(v, read_bool_field(r, h, "DictionaryPageHeader.is_sorted"));
        // Stays unset when the field is absent, so "not stated" differs from "not sorted";
        // write_page_header writes it only when set.
        d.is_sorted = v;
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  if ((seen & 1) == 0) PQ_CHECK(missing(r, "DictionaryPageHeader.num_values"));
  if ((seen & 2) == 0) PQ_CHECK(missing(r, "DictionaryPageHeader.encoding"));
  if (d.num_values < 0) return err(r.error("DictionaryPageHeader.num_values is negative"));
  return d;
}

R<DataPageHeaderV2> read_data_page_header_v2(Reader& r) {
  DataPageHeaderV2 d;
  unsigned seen = 0;
  // Reads one required count or length, refuses a negative one and marks its id. The mark uses the
  // field id itself, so the check at the end can walk the ids in order.
  auto i32 = [&](const FieldHeader& h, std::int32_t& dst, const char* what) -> R<Unit> {
    PQ_TRY(v, read_i32_field(r, h, what));
    if (v < 0) return err(r.error(std::string(what) + " is negative"));
    dst = v;
    seen |= 1u << h.id;
    return Unit{};
  };
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1:
        return i32(h, d.num_values, "DataPageHeaderV2.num_values");
      case 2:
        return i32(h, d.num_nulls, "DataPageHeaderV2.num_nulls");
      case 3:
        return i32(h, d.num_rows, "DataPageHeaderV2.num_rows");
      case 4: {
        PQ_TRY(v, read_enum_field<Encoding>(r, h, 9, "DataPageHeaderV2.encoding"));
        d.encoding = v;
        // Marked by hand because the encoding does not go through the i32 helper.
        seen |= 1u << 4;
        return Unit{};
      }
      case 5:
        return i32(h, d.definition_levels_byte_length, "DataPageHeaderV2.definition_levels_byte_length");
      case 6:
        return i32(h, d.repetition_levels_byte_length, "DataPageHeaderV2.repetition_levels_byte_length");
      case 7: {
        PQ_TRY(v, read_bool_field(r, h, "DataPageHeaderV2.is_compressed"));
        d.is_compressed = v;
        // Not marked in `seen`, as the flag is optional; without it the struct's starting value
        // stands.
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  static const char* names[] = {"",
                                "DataPageHeaderV2.num_values",
                                "DataPageHeaderV2.num_nulls",
                                "DataPageHeaderV2.num_rows",
                                "DataPageHeaderV2.encoding",
                                "DataPageHeaderV2.definition_levels_byte_length",
                                "DataPageHeaderV2.repetition_levels_byte_length"};
  // Ids 1 to 6 are all required, so a complete header has seen = 126. With num_rows missing it is
  // 118, and bit 3 leads to its name in the table.
  for (int id = 1; id <= 6; ++id) {
    if ((seen & (1u << id)) == 0) PQ_CHECK(missing(r, names[id]));
  }
  return d;
}

}  // namespace

// The span must hold the metadata struct and nothing else, so the caller first cuts off the
// footer's length and magic bytes. The result owns its strings and lists in the FileMetaData
// returned by value, and on an error no partial result comes back.
Result<FileMetaData, ParquetError> read_file_metadata(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  Reader r(bytes, base);
  FileMetaData m;
  unsigned seen = 0;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1: {
        PQ_TRY(v, read_i32_field(r, h, "FileMetaData.version"));
        m.version = v;
        return Unit{};
      }
      case 2:
        // The values 2, 8 and 16 only have to be distinct and match the checks at the end; they do
        // not follow the field ids. Like RowGroup.columns, an empty list counts as present here.
        seen |= 2;
        m.schema.clear();
        return read_list(r, h, Type::Struct, "FileMetaData.schema", [&]() -> R<Unit> {
          PQ_TRY(e, read_schema_element(r));
          m.schema.push_back(std::move(e));
          return Unit{};
        });
      case 3: {
        PQ_TRY(v, read_i64_field(r, h, "FileMetaData.num_rows"));
        m.num_rows = v;
        seen |= 8;
        return Unit{};
      }
      case 4:
        seen |= 16;
        m.row_groups.clear();
        return read_list(r, h, Type::Struct, "FileMetaData.row_groups", [&]() -> R<Unit> {
          PQ_TRY(g, read_row_group(r));
          m.row_groups.push_back(std::move(g));
          return Unit{};
        });
      case 5:
        m.key_value_metadata.clear();
        return read_key_values(r, h, m.key_value_metadata, "FileMetaData.key_value_metadata");
      case 6: {
        PQ_TRY(v, read_string_field(r, h, "FileMetaData.created_by"));
        m.created_by = std::move(v);
        return Unit{};
      }
      default:
        return r.skip(h.type);
    }
  }));
  // The version is not demanded, so a footer without one is still read.
  if ((seen & 2) == 0) PQ_CHECK(missing(r, "FileMetaData.schema"));
  if ((seen & 8) == 0) PQ_CHECK(missing(r, "FileMetaData.num_rows"));
  if ((seen & 16) == 0) PQ_CHECK(missing(r, "FileMetaData.row_groups"));
  if (m.num_rows < 0) return err(r.error("FileMetaData.num_rows is negative"));
  // A struct that ends before the span does means the footer length and its contents disagree,
  // even though each field was read without error.
  if (r.position() != bytes.size()) return err(r.error("the footer holds bytes after its metadata"));
  return m;
}

// Unlike the footer, the span may run on past the header, since a header's length is not known
// until it has been read. `consumed` then tells where the page's data starts: 21 after a 21-byte
// header. It is set only on success and left as it was on an error.
Result<PageHeader, ParquetError> read_page_header(std::span<const std::uint8_t> bytes, std::size_t& consumed,
                                                  std::uint64_t base) {
  Reader r(bytes, base);
  PageHeader p;
  unsigned seen = 0;
  PQ_CHECK(read_struct(r, [&](const FieldHeader& h) -> R<Unit> {
    switch (h.id) {
      case 1: {
        PQ_TRY(v, read_enum_field<PageType>(r, h, 3, "PageHeader.type"));
        p.type = v;
        seen |= 2;
        return Unit{};
      }
      case 2: {
        PQ_TRY(v, read_i32_field(r, h, "PageHeader.uncompressed_page_size"));
        p.uncompressed_page_size = v;
        seen |= 4;
        return Unit{};
      }
      case 3: {
        PQ_TRY(v, read_i32_field(r, h, "PageHeader.compressed_page_size"));
        p.compressed_page_size = v;
        seen |= 8;
        return Unit{};
      }
      case 4: {
        PQ_TRY(v, read_i32_field(r, h, "PageHeader.crc"));
        // Thrift has only signed integers, so a CRC of 0xffffffff arrives as -1. It must be cast
        // to unsigned before it is compared with the result of page_crc32.
        p.crc = v;
        return Unit{};
      }
      case 5: {
        PQ_CHECK(expect(r, h, Type::Struct, "PageHeader.data_page_header"));
        PQ_TRY(v, read_data_page_header(r));
        p.data_page_header = v;
        return Unit{};
      }
      case 7: {
        PQ_CHECK(expect(r, h, Type::Struct, "PageHeader.dictionary_page_header"));
        PQ_TRY(v, read_dictionary_page_header(r));
        p.dictionary_page_header = v;
        return Unit{};
      }
      case 8: {
        PQ_CHECK(expect(r, h, Type::Struct, "PageHeader.data_page_header_v2"));
        PQ_TRY(v, read_data_page_header_v2(r));
        p.data_page_header_v2 = v;
        return Unit{};
      }
      // Also takes id 6, the index page's header, which has no case above.
      default:
        return r.skip(h.type);
    }
  }));
  if ((seen & 2) == 0) PQ_CHECK(missing(r, "PageHeader.type"));
  if ((seen & 4) == 0) PQ_CHECK(missing(r, "PageHeader.uncompressed_page_size"));
  if ((seen & 8) == 0) PQ_CHECK(missing(r, "PageHeader.compressed_page_size"));
  // Refused here because callers turn these into buffer sizes, and a negative one would become
  // huge as an unsigned number.
  if (p.uncompressed_page_size < 0 || p.compressed_page_size < 0) {
    return err(r.error("PageHeader has a negative page size"));
  }
  // The page type and its sub-header are separate fields, so they can disagree. Past these three
  // checks, the sub-header that belongs to a data, dictionary or V2 page is set; a sub-header of
  // another kind may be present too and is not an error.
  if (p.type == PageType::DataPage && !p.data_page_header) PQ_CHECK(missing(r, "PageHeader.data_page_header"));
  if (p.type == PageType::DictionaryPage && !p.dictionary_page_header) {
    PQ_CHECK(missing(r, "PageHeader.dictionary_page_header"));
  }
  if (p.type == PageType::DataPageV2 && !p.data_page_header_v2) {
    PQ_CHECK(missing(r, "PageHeader.data_page_header_v2"));
  }
  consumed = r.position();
  return p;
}

namespace {

// The list header states the count first, so exactly that many structs must follow. List elements
// carry no field id, which is why each opens with begin_struct and not with field_struct.
void write_key_values(Writer& w, std::int16_t id, const std::vector<KeyValue>& kvs) {
  w.field_list(id, Type::Struct, static_cast<std::uint32_t>(kvs.size()));
  for (const auto& kv : kvs) {
    w.begin_struct();
    w.field_string(1, kv.key);
    if (kv.value) w.field_string(2, *kv.value);
    w.end_struct();
  }
}

// Writes the whole logicalType field of a schema element, including its header, so it must be
// called between that element's begin_struct and end_struct. Its member ids must stay in step with
// read_logical_type. A timestamp in microseconds is written as field 10 holding member 8, which
// holds the UTC flag as 1 and, as 2, a unit whose only member is 2.
void write_logical_type(Writer& w, const LogicalType& lt) {
  using K = LogicalType::Kind;
  // A member without parameters: the field id says everything, and the struct is closed at once.
  auto empty = [&](std::int16_t id) {
    w.field_struct(id);
    w.end_struct();
  };
  // Two levels deep: field 2 holds the unit union, and inside it the empty member chosen by u.
  auto unit = [&](TimeUnit u) {
    w.field_struct(2);
    empty(u == TimeUnit::Millis ? 1 : u == TimeUnit::Micros ? 2 : 3);
    w.end_struct();
  };
  // This 10 is the field id of logicalType in SchemaElement; the 10 in the Integer case below is
  // the member id of the integer type within the union.
  w.field_struct(10);
  switch (lt.kind) {
    case K::String: empty(1); break;
    case K::Map: empty(2); break;
    case K::List: empty(3); break;
    case K::Enum: empty(4); break;
    case K::Decimal:
      w.field_struct(5);
      w.field_i32(1, lt.decimal_scale);
      w.field_i32(2, lt.decimal_precision);
      w.end_struct();
      break;
    case K::Date: empty(6); break;
    case K::Time:
    case K::Timestamp:
      w.field_struct(lt.kind == K::Time ? 7 : 8);
      w.field_bool(1, lt.adjusted_to_utc);
      unit(lt.unit);
      w.end_struct();
      break;
    case K::Integer:
      w.field_struct(10);
      w.field_i8(1, lt.bit_width);
      w.field_bool(2, lt.is_signed);
      w.end_struct();
      break;
    case K::Null: empty(11); break;
    case K::Json: empty(12); break;
    case K::Bson: empty(13); break;
    case K::Uuid: empty(14); break;
    case K::Float16: empty(15); break;
    case K::Other: break;  // an empty union: readers see no known member
  }
  w.end_struct();
}

}  // namespace

// Appends the struct alone to `out`; the footer's length and magic bytes are not written here.
// Fields that the reader skips have no place in FileMetaData, so a footer that is read and written
// again loses them.
void write_file_metadata(const FileMetaData& m, std::vector<std::uint8_t>& out) {
  Writer w(out);
  w.begin_struct();
  w.field_i32(1, m.version);
  // The schema goes out in the order of the vector, which matters: the format stores the tree
  // flattened, parents before children, and restores it from the child counts.
  w.field_list(2, Type::Struct, static_cast<std::uint32_t>(m.schema.size()));
  for (const auto& e : m.schema) {
    w.begin_struct();
    // Leaving an unset field out is what marks it as absent. Writing a 0 instead would turn a
    // group into a column of the first physical type.
    if (e.type) w.field_i32(1, static_cast<std::int32_t>(*e.type));
    if (e.type_length) w.field_i32(2, *e.type_length);
    if (e.repetition) w.field_i32(3, static_cast<std::int32_t>(*e.repetition));
    w.field_string(4, e.name);
    if (e.num_children) w.field_i32(5, *e.num_children);
    if (e.converted_type) w.field_i32(6, static_cast<std::int32_t>(*e.converted_type));
    if (e.scale) w.field_i32(7, *e.scale);
    if (e.precision) w.field_i32(8, *e.precision);
    if (e.field_id) w.field_i32(9, *e.field_id);
    // Comes last because its id, 10, is the highest; ids in rising order fit compact Thrift's
    // short form of the field header.
    if (e.logical_type) write_logical_type(w, *e.logical_type);
    w.end_struct();
  }
  w.field_i64(3, m.num_rows);
  w.field_list(4, Type::Struct, static_cast<std::uint32_t>(m.row_groups.size()));
  for (const auto& g : m.row_groups) {
    w.begin_struct();
    w.field_list(1, Type::Struct, static_cast<std::uint32_t>(g.columns.size()));
    for (const auto& c : g.columns) {
      w.begin_struct();
      if (c.file_path) w.field_string(1, *c.file_path);
      w.field_i64(2, c.file_offset);
      if (c.meta_data) {
        const auto& cm = *c.meta_data;
        w.field_struct(3);
        w.field_i32(1, static_cast<std::int32_t>(cm.type));
        w.field_list(2, Type::I32, static_cast<std::uint32_t>(cm.encodings.size()));
        // List elements are bare values without a field header, hence i32 and not field_i32; the
        // same goes for string below.
        for (auto e : cm.encodings) w.i32(static_cast<std::int32_t>(e));
        w.field_list(3, Type::Binary, static_cast<std::uint32_t>(cm.path_in_schema.size()));
        for (const auto& p : cm.path_in_schema) w.string(p);
        w.field_i32(4, static_cast<std::int32_t>(cm.codec));
        w.field_i64(5, cm.num_values);
        w.field_i64(6, cm.total_uncompressed_size);
        w.field_i64(7, cm.total_compressed_size);
        // The list is optional, so an empty one is left out. It reads back as empty either way.
        if (!cm.key_value_metadata.empty()) write_key_values(w, 8, cm.key_value_metadata);
        w.field_i64(9, cm.data_page_offset);
        if (cm.index_page_offset) w.field_i64(10, *cm.index_page_offset);
        if (cm.dictionary_page_offset) w.field_i64(11, *cm.dictionary_page_offset);
        w.end_struct();
      }
      w.end_struct();
    }
    w.field_i64(2, g.total_byte_size);
    w.field_i64(3, g.num_rows);
    if (g.file_offset) w.field_i64(5, *g.file_offset);
    if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
    if (g.ordinal) w.field_i16(7, *g.ordinal);
    w.end_struct();
  }
  if (!m.key_value_metadata.empty()) write_key_values(w, 5, m.key_value_metadata);
  if (m.created_by) w.field_string(6, *m.created_by);
  w.end_struct();
}

// The sizes, and the CRC if there is one, must be final before this call, because the header
// precedes the page's data in the file. No check is made that the sub-header set matches h.type,
// but read_page_header refuses a data, dictionary or V2 page without its own.
void write_page_header(const PageHeader& h, std::vector<std::uint8_t>& out) {
  Writer w(out);
  w.begin_struct();
  w.field_i32(1, static_cast<std::int32_t>(h.type));
  w.field_i32(2, h.uncompressed_page_size);
  w.field_i32(3, h.compressed_page_size);
  // Optional: a page without a CRC has no field 4, so a reader can tell there is nothing to
  // compare.
  if (h.crc) w.field_i32(4, *h.crc);
  if (h.data_page_header) {
    const auto& d = *h.data_page_header;
    w.field_struct(5);
    w.field_i32(1, d.num_values);
    w.field_i32(2, static_cast<std::int32_t>(d.encoding));
    w.field_i32(3, static_cast<std::int32_t>(d.definition_level_encoding));
    w.field_i32(4, static_cast<std::int32_t>(d.repetition_level_encoding));
    w.end_struct();
  }
  if (h.dictionary_page_header) {
    const auto& d = *h.dictionary_page_header;
    w.field_struct(7);
    w.field_i32(1, d.num_values);
    w.field_i32(2, static_cast<std::int32_t>(d.encoding));
    if (d.is_sorted) w.field_bool(3, *d.is_sorted);
    w.end_struct();
  }
  if (h.data_page_header_v2) {
    const auto& d = *h.data_page_header_v2;
    w.field_struct(8);
    w.field_i32(1, d.num_values);
    w.field_i32(2, d.num_nulls);
    w.field_i32(3, d.num_rows);
    w.field_i32(4, static_cast<std::int32_t>(d.encoding));
    w.field_i32(5, d.definition_levels_byte_length);
    w.field_i32(6, d.repetition_levels_byte_length);
    // Written even when it is true, so a reader need not rely on a default for it.
    w.field_bool(7, d.is_compressed);
    w.end_struct();
  }
  w.end_struct();
}

#undef PQ_TRY
#undef PQ_CHECK

}  // namespace trelline::io::parquet
