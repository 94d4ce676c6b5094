/*
 * Turns a Parquet error into text. The kind is named by a plain switch, and debug_string puts that
 * name before the message and the four position fields, in a fixed order. Quoting and optional
 * numbers go through two local helpers that append to one string, so a field without a value
 * prints as None.
 */
#include "trelline/io/parquet/parquet_error.hpp"

namespace trelline::io::parquet {

const char* kind_name(ParquetError::Kind kind) {
  switch (kind) {
    case ParquetError::Kind::Io:
      return "Io";
    case ParquetError::Kind::Format:
      return "Format";
    case ParquetError::Kind::Unsupported:
      return "Unsupported";
    case ParquetError::Kind::Checksum:
      return "Checksum";
    case ParquetError::Kind::Limit:
      return "Limit";
    case ParquetError::Kind::Value:
      return "Value";
  }
  // Only a number cast to Kind that matches no enumerator gets here.
  return "Unknown";
}

namespace {

// Quotes text as a debug string: backslash and quote escaped, control bytes
// as \u{..}.
void append_quoted(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 15];
      out += '}';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

template <class T>
void append_number(std::string& out, const std::optional<T>& v) {
  if (v) {
    out += "Some(" + std::to_string(*v) + ")";
  } else {
    out += "None";
  }
}

}  // namespace

std::string ParquetError::debug_string() const {
  std::string out = kind_name(kind_);
  out += " { message: ";
  append_quoted(out, message_);
  out += ", offset: ";
  append_number(out, offset_);
  out += ", row_group: ";
  append_number(out, row_group_);
  out += ", column: ";
  if (column_) {
    out += "Some(";
    append_quoted(out, *column_);
    out += ")";
  } else {
    out += "None";
  }
  out += ", page: ";
  append_number(out, page_);
  out += " }";
  return out;
}

}  // namespace trelline::io::parquet
