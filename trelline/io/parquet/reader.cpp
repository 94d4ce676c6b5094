#include "trelline/io/parquet/reader.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>

#include "trelline/io/parquet/codecs.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline::io::parquet {
namespace {

using Kind = ParquetError::Kind;

const char* encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Plain: return "PLAIN";
    case Encoding::GroupVarInt: return "GROUP_VAR_INT";
    case Encoding::PlainDictionary: return "PLAIN_DICTIONARY";
    case Encoding::Rle: return "RLE";
    case Encoding::BitPacked: return "BIT_PACKED";
    case Encoding::DeltaBinaryPacked: return "DELTA_BINARY_PACKED";
    case Encoding::DeltaLengthByteArray: return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::DeltaByteArray: return "DELTA_BYTE_ARRAY";
    case Encoding::RleDictionary: return "RLE_DICTIONARY";
    case Encoding::ByteStreamSplit: return "BYTE_STREAM_SPLIT";
  }
  return "unknown";
}

// Bytes per value of a fixed-width physical type as decoded (booleans one
// byte); 0 for BYTE_ARRAY.
std::size_t physical_width(const ColumnDescriptor& c) {
  switch (c.physical) {
    case PhysicalType::Boolean: return 1;
    case PhysicalType::Int32: return 4;
    case PhysicalType::Int64: return 8;
    case PhysicalType::Int96: return 12;
    case PhysicalType::Float: return 4;
    case PhysicalType::Double: return 8;
    case PhysicalType::ByteArray: return 0;
    case PhysicalType::FixedLenByteArray: return static_cast<std::size_t>(c.type_length);
  }
  return 0;
}

std::uint32_t load_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Non-null values of one column chunk, laid end to end in physical form.
struct DenseValues {
  std::vector<std::uint8_t> fixed;
  ByteArrays var;
  std::size_t count = 0;
};

// The decoding of one column chunk: its descriptor, codec and dictionary,
// and the values and validity gathered so far.
class ChunkDecoder {
 public:
  ChunkDecoder(const ColumnDescriptor& c, Codec codec, std::uint64_t limit)
      : col_(c), codec_(codec), limit_(limit), width_(physical_width(c)) {}

  std::optional<ParquetError> page(const PageHeader& h, std::span<const std::uint8_t> bytes, std::size_t rows_left);

  DenseValues dense;
  std::vector<std::uint8_t> validity;

 private:
  Result<std::span<const std::uint8_t>, ParquetError> inflate(std::span<const std::uint8_t> in,
                                                              std::int64_t declared);
  std::optional<ParquetError> values(Encoding enc, std::span<const std::uint8_t> in, std::size_t n);
  std::optional<ParquetError> dictionary(const PageHeader& h, std::span<const std::uint8_t> bytes);

  const ColumnDescriptor& col_;
  Codec codec_;
  std::uint64_t limit_;
  std::size_t width_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint32_t> levels_;
  std::vector<std::uint32_t> indices_;
  bool have_dictionary_ = false;
  bool seen_data_ = false;
  DenseValues dict_;
};

ParquetError format(std::string m) { return ParquetError(Kind::Format, std::move(m)); }
ParquetError from_fault(DecodeFault f) { return ParquetError(Kind::Format, std::move(f.message)); }

Result<std::span<const std::uint8_t>, ParquetError> ChunkDecoder::inflate(std::span<const std::uint8_t> in,
                                                                          std::int64_t declared) {
  if (declared < 0) return err(format("negative uncompressed page size " + std::to_string(declared)));
  const auto size = static_cast<std::uint64_t>(declared);
  if (size > limit_) {
    return err(ParquetError(Kind::Limit, "declared decompressed size " + std::to_string(size) +
                                             " exceeds the limit of " + std::to_string(limit_) + " bytes"));
  }
  if (codec_ == Codec::Uncompressed) {
    if (in.size() != size) {
      return err(format("uncompressed page of " + std::to_string(in.size()) + " bytes declares " +
                        std::to_string(size)));
    }
    return in;
  }
  if (size == 0 && in.empty()) return in;
  if (codec_ == Codec::Lzo) return err(ParquetError(Kind::Unsupported, "compression codec LZO is unsupported"));
  auto out = decompress(static_cast<std::int32_t>(codec_), in, size, limit_);
  if (!out) return err(from_fault(std::move(out).error()));
  buffer_ = std::move(*out);
  return std::span<const std::uint8_t>(buffer_);
}

std::optional<ParquetError> ChunkDecoder::values(Encoding enc, std::span<const std::uint8_t> in, std::size_t n) {
  DenseValues& d = dense;
  const bool is_bytes = col_.physical == PhysicalType::ByteArray;
  // Fixed-width values take their width each once decoded, booleans a byte:
  // a count a few bytes can declare (a run, a boolean dictionary) must not
  // ask for more than the limit.
  if (!is_bytes) {
    const std::uint64_t unit = col_.physical == PhysicalType::Boolean ? 1 : width_;
    if ((static_cast<std::uint64_t>(d.count) + n) * unit > limit_) {
      return ParquetError(Kind::Limit, "decoded values of " + std::to_string((d.count + n) * unit) +
                                           " bytes exceed the decoded-size limit of " + std::to_string(limit_) +
                                           " bytes");
    }
  }
  switch (enc) {
    case Encoding::Plain: {
      if (is_bytes) {
        auto r = decode_plain_byte_arrays(in, n, d.var);
        if (!r) return from_fault(std::move(r).error());
        // Each page is within the limit, but a column's pages add up.
        if (d.var.bytes.size() > limit_) {
          return ParquetError(Kind::Limit, "decoded text of " + std::to_string(d.var.bytes.size()) +
                                               " bytes exceeds the decoded-size limit of " + std::to_string(limit_) +
                                               " bytes");
        }
        break;
      }
      if (col_.physical == PhysicalType::Boolean) {
        if (n > in.size() * 8) return format("PLAIN BOOLEAN section too short for " + std::to_string(n) + " values");
        d.fixed.resize(d.count + n);
        auto r = decode_plain_booleans(in, n, d.fixed.data() + d.count);
        if (!r) return from_fault(std::move(r).error());
        break;
      }
      if (n > in.size() / width_) {
        return format("PLAIN section of " + std::to_string(in.size()) + " bytes holds fewer than " +
                      std::to_string(n) + " values");
      }
      d.fixed.resize((d.count + n) * width_);
      auto r = decode_plain_fixed(in, n, width_, d.fixed.data() + d.count * width_);
      if (!r) return from_fault(std::move(r).error());
      break;
    }
    case Encoding::PlainDictionary:
    case Encoding::RleDictionary: {
      if (!have_dictionary_) return format("dictionary-encoded page without a dictionary page");
      indices_.resize(n);
      if (auto f = decode_dictionary_indices(in, dict_.count, indices_)) return from_fault(std::move(*f));
      if (is_bytes) {
        // A long dictionary entry repeated by a cheap run of indices could
        // ask for far more memory than the file holds: the total is checked.
        std::uint64_t total = d.var.bytes.size();
        for (std::uint32_t i : indices_) total += dict_.var[i].size();
        if (total > limit_) {
          return ParquetError(Kind::Limit, "dictionary-decoded text of " + std::to_string(total) +
                                               " bytes exceeds the decoded-size limit of " + std::to_string(limit_) +
                                               " bytes");
        }
        gather_byte_arrays(dict_.var, indices_, d.var);
      } else {
        d.fixed.resize((d.count + n) * width_);
        gather_fixed(dict_.fixed, width_, indices_, d.fixed.data() + d.count * width_);
      }
      break;
    }
    case Encoding::Rle: {
      if (col_.physical != PhysicalType::Boolean) {
        return format("encoding RLE is not valid for values of a non-boolean column");
      }
      d.fixed.resize(d.count + n);
      if (auto f = decode_rle_booleans(in, n, d.fixed.data() + d.count)) return from_fault(std::move(*f));
      break;
    }
    case Encoding::ByteStreamSplit: {
      if (is_bytes || col_.physical == PhysicalType::Boolean || col_.physical == PhysicalType::Int96) {
        return format("encoding BYTE_STREAM_SPLIT is not valid for this column's type");
      }
      if (n > in.size() / width_) return format("BYTE_STREAM_SPLIT section too short for " + std::to_string(n) + " values");
      d.fixed.resize((d.count + n) * width_);
      if (auto f = decode_byte_stream_split(in, n, width_, d.fixed.data() + d.count * width_)) {
        return from_fault(std::move(*f));
      }
      break;
    }
    case Encoding::DeltaBinaryPacked:
    case Encoding::DeltaLengthByteArray:
    case Encoding::DeltaByteArray:
      return ParquetError(Kind::Unsupported, std::string("encoding ") + encoding_name(enc) + " is unsupported");
    default:
      return format(std::string("encoding ") + encoding_name(enc) + " is not valid for values");
  }
  d.count += n;
  return std::nullopt;
}

std::optional<ParquetError> ChunkDecoder::dictionary(const PageHeader& h, std::span<const std::uint8_t> bytes) {
  if (have_dictionary_ || seen_data_) return format("dictionary page is not the first page of its column chunk");
  const DictionaryPageHeader& dh = *h.dictionary_page_header;
  if (dh.encoding != Encoding::Plain && dh.encoding != Encoding::PlainDictionary) {
    return format(std::string("dictionary page encoding ") + encoding_name(dh.encoding) + " is not PLAIN");
  }
  if (dh.num_values < 0) return format("negative dictionary size " + std::to_string(dh.num_values));
  auto data = inflate(bytes, h.uncompressed_page_size);
  if (!data) return std::move(data).error();
  // The dictionary decodes with the values' own PLAIN decoder, into its own
  // store; the sizes are checked against the page there.
  std::swap(dense, dict_);
  auto f = values(Encoding::Plain, *data, static_cast<std::size_t>(dh.num_values));
  std::swap(dense, dict_);
  if (f) return f;
  have_dictionary_ = true;
  return std::nullopt;
}

std::optional<ParquetError> ChunkDecoder::page(const PageHeader& h, std::span<const std::uint8_t> bytes,
                                               std::size_t rows_left) {
  if (h.type == PageType::DictionaryPage) return dictionary(h, bytes);
  if (h.type != PageType::DataPage && h.type != PageType::DataPageV2) return std::nullopt;  // index pages
  seen_data_ = true;
  const bool v2 = h.type == PageType::DataPageV2;
  const std::int32_t declared_n = v2 ? h.data_page_header_v2->num_values : h.data_page_header->num_values;
  if (declared_n < 0) return format("negative value count " + std::to_string(declared_n));
  const auto n = static_cast<std::size_t>(declared_n);
  if (n > rows_left) {
    return format("page holds " + std::to_string(n) + " values but only " + std::to_string(rows_left) +
                  " rows of the row group remain");
  }
  const std::uint32_t max_def = static_cast<std::uint32_t>(col_.max_def_level);
  std::span<const std::uint8_t> section;
  std::span<const std::uint8_t> def_section;
  Encoding enc;
  if (!v2) {
    const DataPageHeader& d = *h.data_page_header;
    enc = d.encoding;
    auto data = inflate(bytes, h.uncompressed_page_size);
    if (!data) return std::move(data).error();
    section = *data;
    if (max_def > 0) {
      if (d.definition_level_encoding != Encoding::Rle) {
        return ParquetError(Kind::Unsupported, std::string("definition level encoding ") +
                                                   encoding_name(d.definition_level_encoding) + " is unsupported");
      }
      levels_.resize(n);
      auto used = decode_levels_v1(section, max_def, levels_);
      if (!used) return from_fault(std::move(used).error());
      section = section.subspan(*used);
    }
  } else {
    const DataPageHeaderV2& d = *h.data_page_header_v2;
    enc = d.encoding;
    if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0) {
      return format("negative level section length in a version 2 data page");
    }
    const auto rep_len = static_cast<std::size_t>(d.repetition_levels_byte_length);
    const auto def_len = static_cast<std::size_t>(d.definition_levels_byte_length);
    if (rep_len > bytes.size() || def_len > bytes.size() - rep_len) {
      return format("level sections of " + std::to_string(rep_len + def_len) + " bytes exceed the page's " +
                    std::to_string(bytes.size()));
    }
    if (d.num_rows != declared_n) {
      return format("version 2 data page of a flat column declares " + std::to_string(d.num_rows) + " rows and " +
                    std::to_string(declared_n) + " values");
    }
    def_section = bytes.subspan(rep_len, def_len);
    const auto rest = bytes.subspan(rep_len + def_len);
    const std::int64_t declared = std::int64_t{h.uncompressed_page_size} - static_cast<std::int64_t>(rep_len + def_len);
    if (d.is_compressed) {
      auto data = inflate(rest, declared);
      if (!data) return std::move(data).error();
      section = *data;
    } else {
      if (declared < 0 || rest.size() != static_cast<std::uint64_t>(declared)) {
        return format("uncompressed values section of " + std::to_string(rest.size()) + " bytes declares " +
                      std::to_string(declared));
      }
      section = rest;
    }
    if (max_def > 0) {
      levels_.resize(n);
      if (auto f = decode_levels_v2(def_section, max_def, levels_)) return from_fault(std::move(*f));
    }
  }
  std::size_t non_null = n;
  const std::size_t base = validity.size();
  validity.resize(base + n, 1);
  if (max_def > 0) {
    non_null = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool present = levels_[i] == max_def;
      validity[base + i] = present;
      non_null += present;
    }
  }
  if (v2 && static_cast<std::size_t>(h.data_page_header_v2->num_nulls) != n - non_null) {
    return format("version 2 data page declares " + std::to_string(h.data_page_header_v2->num_nulls) +
                  " nulls but its levels hold " + std::to_string(n - non_null));
  }
  return values(enc, section, non_null);
}

// Spreads the non-null values over the rows, converting the physical values
// to the column's type.
template <class Out, class In>
std::optional<ParquetError> scatter(const DenseValues& d, std::size_t width, const std::vector<std::uint8_t>& valid,
                                    std::vector<Out>& out) {
  out.assign(valid.size(), Out{});
  std::size_t k = 0;
  for (std::size_t r = 0; r < valid.size(); ++r) {
    if (!valid[r]) continue;
    In v;
    std::memcpy(&v, d.fixed.data() + k * width, sizeof(In));
    ++k;
    if constexpr (std::is_integral_v<Out> && !std::is_same_v<Out, In>) {
      if (!std::in_range<Out>(v)) {
        return ParquetError(Kind::Value, "value " + std::to_string(v) + " in row " + std::to_string(r) +
                                             " is out of range for the column's integer type");
      }
    }
    out[r] = static_cast<Out>(v);
  }
  return std::nullopt;
}

// A column of no rows with the value vector of its type.
Column empty_column(Column c) {
  switch (c.type) {
    case ColumnType::Boolean: c.values = std::vector<std::uint8_t>{}; break;
    case ColumnType::Int8: c.values = std::vector<std::int8_t>{}; break;
    case ColumnType::Int16: c.values = std::vector<std::int16_t>{}; break;
    case ColumnType::Int32: c.values = std::vector<std::int32_t>{}; break;
    case ColumnType::Int64: c.values = std::vector<std::int64_t>{}; break;
    case ColumnType::UInt8: c.values = std::vector<std::uint8_t>{}; break;
    case ColumnType::UInt16: c.values = std::vector<std::uint16_t>{}; break;
    case ColumnType::UInt32: c.values = std::vector<std::uint32_t>{}; break;
    case ColumnType::UInt64: c.values = std::vector<std::uint64_t>{}; break;
    case ColumnType::Float32: c.values = std::vector<float>{}; break;
    case ColumnType::Float64: c.values = std::vector<double>{}; break;
    case ColumnType::Utf8:
    case ColumnType::Binary: c.values = ByteArrays{}; break;
  }
  return c;
}

}  // namespace

const char* column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Boolean: return "Boolean";
    case ColumnType::Int8: return "Int8";
    case ColumnType::Int16: return "Int16";
    case ColumnType::Int32: return "Int32";
    case ColumnType::Int64: return "Int64";
    case ColumnType::UInt8: return "UInt8";
    case ColumnType::UInt16: return "UInt16";
    case ColumnType::UInt32: return "UInt32";
    case ColumnType::UInt64: return "UInt64";
    case ColumnType::Float32: return "Float32";
    case ColumnType::Float64: return "Float64";
    case ColumnType::Utf8: return "Utf8";
    case ColumnType::Binary: return "Binary";
  }
  return "unknown";
}

ColumnType column_type_of(const ColumnDescriptor& c) {
  const SchemaElement& e = *c.element;
  const std::optional<LogicalType>& lt = e.logical_type;
  // An annotation this layer does not know leaves the physical type.
  const bool unknown_logical = lt && lt->kind == LogicalType::Kind::Other;
  std::optional<ConvertedType> ct = unknown_logical ? std::nullopt : e.converted_type;
  auto integer = [&](int bits, bool is_signed) -> std::optional<ColumnType> {
    if (is_signed) {
      if (bits == 8) return ColumnType::Int8;
      if (bits == 16) return ColumnType::Int16;
      if (bits == 32) return ColumnType::Int32;
      if (bits == 64) return ColumnType::Int64;
    } else {
      if (bits == 8) return ColumnType::UInt8;
      if (bits == 16) return ColumnType::UInt16;
      if (bits == 32) return ColumnType::UInt32;
      if (bits == 64) return ColumnType::UInt64;
    }
    return std::nullopt;
  };
  std::optional<ColumnType> annotated;
  if (lt && lt->kind == LogicalType::Kind::Integer) {
    annotated = integer(lt->bit_width, lt->is_signed);
  } else if (ct && !lt) {
    switch (*ct) {
      case ConvertedType::Int8: annotated = ColumnType::Int8; break;
      case ConvertedType::Int16: annotated = ColumnType::Int16; break;
      case ConvertedType::Int32: annotated = ColumnType::Int32; break;
      case ConvertedType::Int64: annotated = ColumnType::Int64; break;
      case ConvertedType::Uint8: annotated = ColumnType::UInt8; break;
      case ConvertedType::Uint16: annotated = ColumnType::UInt16; break;
      case ConvertedType::Uint32: annotated = ColumnType::UInt32; break;
      case ConvertedType::Uint64: annotated = ColumnType::UInt64; break;
      default: break;
    }
  }
  switch (c.physical) {
    case PhysicalType::Boolean: return ColumnType::Boolean;
    case PhysicalType::Int32:
      if (annotated && *annotated != ColumnType::Int64 && *annotated != ColumnType::UInt64) return *annotated;
      return ColumnType::Int32;
    case PhysicalType::Int64:
      if (annotated == ColumnType::UInt64) return ColumnType::UInt64;
      return ColumnType::Int64;
    case PhysicalType::Float: return ColumnType::Float32;
    case PhysicalType::Double: return ColumnType::Float64;
    case PhysicalType::ByteArray: {
      const bool text = lt ? (lt->kind == LogicalType::Kind::String || lt->kind == LogicalType::Kind::Json ||
                              lt->kind == LogicalType::Kind::Enum)
                           : (ct == ConvertedType::Utf8 || ct == ConvertedType::Json || ct == ConvertedType::Enum);
      return text ? ColumnType::Utf8 : ColumnType::Binary;
    }
    case PhysicalType::Int96:
    case PhysicalType::FixedLenByteArray: return ColumnType::Binary;
  }
  return ColumnType::Binary;
}

Result<ParquetReader, ParquetError> ParquetReader::open(std::vector<std::uint8_t> file, ReaderOptions options) {
  ParquetReader r;
  r.file_ = std::move(file);
  r.options_ = options;
  const std::vector<std::uint8_t>& f = r.file_;
  if (f.size() < 12) {
    return err(format("file of " + std::to_string(f.size()) + " bytes is too short to be Parquet"));
  }
  if (std::memcmp(f.data(), "PAR1", 4) != 0) return err(format("file does not start with the magic PAR1").at_offset(0));
  const std::size_t tail = f.size() - 4;
  if (std::memcmp(f.data() + tail, "PARE", 4) == 0) {
    return err(ParquetError(Kind::Unsupported, "encrypted footer is unsupported").at_offset(tail));
  }
  if (std::memcmp(f.data() + tail, "PAR1", 4) != 0) {
    return err(format("file does not end with the magic PAR1").at_offset(tail));
  }
  const std::uint32_t footer_len = load_u32le(f.data() + f.size() - 8);
  if (footer_len > f.size() - 12) {
    return err(format("footer length " + std::to_string(footer_len) + " exceeds the file").at_offset(f.size() - 8));
  }
  r.footer_start_ = f.size() - 8 - footer_len;
  auto meta = read_file_metadata(std::span(f).subspan(r.footer_start_, footer_len), r.footer_start_);
  if (!meta) return err(std::move(meta).error());
  r.meta_ = std::make_unique<FileMetaData>(std::move(*meta));
  auto tree = SchemaTree::build(r.meta_->schema);
  if (!tree) return err(std::move(tree).error());
  r.schema_ = std::make_unique<SchemaTree>(std::move(*tree));
  return r;
}

Result<ParquetReader, ParquetError> ParquetReader::open_file(const std::string& path, ReaderOptions options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(ParquetError(Kind::Io, "cannot open " + path));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(ParquetError(Kind::Io, "cannot read " + path));
  return open(std::move(bytes), options);
}

Result<RecordBatch, ParquetError> ParquetReader::read_row_group(std::size_t row_group,
                                                                std::span<const std::size_t> columns) const {
  if (row_group >= meta_->row_groups.size()) {
    return err(ParquetError(Kind::Value, "row group " + std::to_string(row_group) + " does not exist"));
  }
  const RowGroup& rg = meta_->row_groups[row_group];
  if (rg.num_rows < 0) {
    return err(format("negative row count " + std::to_string(rg.num_rows)).at_row_group(row_group));
  }
  RecordBatch batch;
  batch.num_rows = static_cast<std::size_t>(rg.num_rows);
  for (std::size_t c : columns) {
    if (c >= this->columns().size()) {
      return err(ParquetError(Kind::Value, "column " + std::to_string(c) + " does not exist"));
    }
    auto col = read_column(row_group, c);
    if (!col) {
      ParquetError e = std::move(col).error().at_row_group(row_group);
      if (!e.column()) e = e.at_column(this->columns()[c].dotted_path());
      return err(std::move(e));
    }
    batch.column_indices.push_back(c);
    batch.columns.push_back(std::move(*col));
  }
  return batch;
}

Result<Column, ParquetError> ParquetReader::read_column(std::size_t row_group, std::size_t column) const {
  const ColumnDescriptor& desc = columns()[column];
  if (desc.repeated) {
    return err(ParquetError(Kind::Unsupported, "repeated column (list or map) is unsupported"));
  }
  const RowGroup& rg = meta_->row_groups[row_group];
  if (rg.columns.size() != columns().size()) {
    return err(format("row group has " + std::to_string(rg.columns.size()) + " column chunks for " +
                      std::to_string(columns().size()) + " columns"));
  }
  const ColumnChunk& cc = rg.columns[column];
  if (cc.file_path) return err(ParquetError(Kind::Unsupported, "column data in another file is unsupported"));
  if (!cc.meta_data) return err(ParquetError(Kind::Unsupported, "column chunk without metadata is unsupported"));
  const ColumnMetaData& md = *cc.meta_data;
  if (md.type != desc.physical) return err(format("column chunk's physical type differs from the schema's"));
  const auto rows = static_cast<std::size_t>(rg.num_rows);
  const std::size_t width = std::max<std::size_t>(physical_width(desc), 8);
  // The decoded column (values, validity, offsets) must fit the limit.
  if (static_cast<std::uint64_t>(rows) > options_.max_decoded_size / (width + 1)) {
    return err(ParquetError(Kind::Limit, "row group of " + std::to_string(rows) +
                                             " rows exceeds the decoded-size limit of " +
                                             std::to_string(options_.max_decoded_size) + " bytes"));
  }
  if (md.num_values != rg.num_rows) {
    return err(format("column chunk holds " + std::to_string(md.num_values) + " values but the row group has " +
                      std::to_string(rg.num_rows) + " rows"));
  }
  Column out;
  out.type = column_type_of(desc);
  if (rows == 0) {
    // A row group without rows has nothing to decode; writers leave its
    // chunks' offsets at odd values (a data page offset of 0 beside a lone
    // dictionary page, for one).
    return empty_column(std::move(out));
  }
  std::int64_t start = md.data_page_offset;
  // Some writers store a dictionary offset of 0 for "none".
  if (md.dictionary_page_offset && *md.dictionary_page_offset > 0 && *md.dictionary_page_offset < start) {
    start = *md.dictionary_page_offset;
  }
  if (start < 4 || static_cast<std::uint64_t>(start) >= footer_start_) {
    return err(format("column chunk offset " + std::to_string(start) + " lies outside the file's data"));
  }
  if (md.total_compressed_size < 0 ||
      static_cast<std::uint64_t>(md.total_compressed_size) > footer_start_ - static_cast<std::uint64_t>(start)) {
    return err(format("column chunk of " + std::to_string(md.total_compressed_size) + " bytes at offset " +
                      std::to_string(start) + " runs past the file's data")
                   .at_offset(static_cast<std::uint64_t>(start)));
  }
  const std::size_t end = static_cast<std::size_t>(start + md.total_compressed_size);
  std::size_t pos = static_cast<std::size_t>(start);
  ChunkDecoder dec(desc, md.codec, options_.max_decoded_size);
  dec.validity.reserve(rows);
  for (std::size_t page = 0; pos < end; ++page) {
    std::size_t consumed = 0;
    auto h = read_page_header(std::span(file_).subspan(pos, end - pos), consumed, pos);
    if (!h) return err(std::move(h).error().at_page(page));
    const std::size_t data = pos + consumed;
    if (h->compressed_page_size < 0 || static_cast<std::size_t>(h->compressed_page_size) > end - data) {
      return err(format("page of " + std::to_string(h->compressed_page_size) + " bytes runs past its column chunk")
                     .at_offset(pos)
                     .at_page(page));
    }
    const auto bytes = std::span(file_).subspan(data, static_cast<std::size_t>(h->compressed_page_size));
    if (h->crc && page_crc32(bytes) != static_cast<std::uint32_t>(*h->crc)) {
      return err(ParquetError(Kind::Checksum, "page CRC does not match its bytes").at_offset(pos).at_page(page));
    }
    if (auto f = dec.page(*h, bytes, rows - dec.validity.size())) return err(f->at_offset(pos).at_page(page));
    pos = data + bytes.size();
  }
  if (dec.validity.size() != rows) {
    return err(format("column chunk's pages hold " + std::to_string(dec.validity.size()) + " values for " +
                      std::to_string(rows) + " rows"));
  }

  out.validity = std::move(dec.validity);
  const DenseValues& d = dec.dense;
  const std::size_t pw = physical_width(desc);
  std::optional<ParquetError> f;
  auto fixed = [&]<class T, class In>(std::in_place_type_t<T>, std::in_place_type_t<In>) {
    std::vector<T> v;
    f = scatter<T, In>(d, pw, out.validity, v);
    out.values = std::move(v);
  };
  using std::in_place_type;
  switch (out.type) {
    case ColumnType::Boolean: fixed(in_place_type<std::uint8_t>, in_place_type<std::uint8_t>); break;
    case ColumnType::Int8: fixed(in_place_type<std::int8_t>, in_place_type<std::int32_t>); break;
    case ColumnType::Int16: fixed(in_place_type<std::int16_t>, in_place_type<std::int32_t>); break;
    case ColumnType::Int32: fixed(in_place_type<std::int32_t>, in_place_type<std::int32_t>); break;
    case ColumnType::UInt8: fixed(in_place_type<std::uint8_t>, in_place_type<std::int32_t>); break;
    case ColumnType::UInt16: fixed(in_place_type<std::uint16_t>, in_place_type<std::int32_t>); break;
    case ColumnType::UInt32: fixed(in_place_type<std::uint32_t>, in_place_type<std::uint32_t>); break;
    case ColumnType::Int64: fixed(in_place_type<std::int64_t>, in_place_type<std::int64_t>); break;
    case ColumnType::UInt64: fixed(in_place_type<std::uint64_t>, in_place_type<std::uint64_t>); break;
    case ColumnType::Float32: fixed(in_place_type<float>, in_place_type<float>); break;
    case ColumnType::Float64: fixed(in_place_type<double>, in_place_type<double>); break;
    case ColumnType::Utf8:
    case ColumnType::Binary: {
      ByteArrays b;
      b.offsets.reserve(rows + 1);
      std::size_t k = 0;
      if (desc.physical == PhysicalType::ByteArray) {
        b.bytes.reserve(d.var.bytes.size());
        for (std::size_t r = 0; r < rows; ++r) {
          if (out.validity[r]) {
            const auto v = d.var[k++];
            if (out.type == ColumnType::Utf8) {
              const std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
              if (auto bad = text::check_utf8(s)) {
                return err(ParquetError(Kind::Value, "text in row " + std::to_string(r) +
                                                         " is not UTF-8: " + bad->to_string()));
              }
            }
            b.bytes.insert(b.bytes.end(), v.begin(), v.end());
          }
          b.offsets.push_back(b.bytes.size());
        }
      } else {
        b.bytes.reserve(d.count * pw);
        for (std::size_t r = 0; r < rows; ++r) {
          if (out.validity[r]) {
            const std::uint8_t* p = d.fixed.data() + (k++) * pw;
            b.bytes.insert(b.bytes.end(), p, p + pw);
          }
          b.offsets.push_back(b.bytes.size());
        }
      }
      out.values = std::move(b);
      break;
    }
  }
  if (f) return err(std::move(*f));
  return out;
}

}  // namespace trelline::io::parquet
