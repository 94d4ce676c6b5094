/*
 * Carries batches of orbits between memory and JSON text, one row per orbit, with angles in
 * degrees in the file and radians in memory. Reading pulls the whole file in, lets an event-driven
 * parser feed a state machine that fills rows without building a document tree, checks the names,
 * then converts the rows to coordinates and builds the batch. Writing goes over the batch twice:
 * the first pass refuses anything the format cannot hold before a file is created, the second
 * formats rows into a buffer flushed in large pieces. The output must be committed last, after all
 * its bytes are written. Rows may be objects with named keys or plain arrays in key order, and
 * both forms share the same field handling.
 */
#include "trelline/io/orbits_json.hpp"

#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <unistd.h>
#include <utility>

#include <nlohmann/json.hpp>

#include "trelline/coordinates/transforms.hpp"
#include "trelline/io/orbits_csv.hpp"
#include "trelline/regular_file.hpp"
#include "trelline/text/format.hpp"
#include "trelline/text/utf8.hpp"

namespace trelline::io {

OrbitJsonError OrbitJsonError::open(std::string_view path, const IoError& cause) {
  return {Kind::Open, "open: " + std::string(path) + ": " + cause.to_string()};
}
OrbitJsonError OrbitJsonError::parse(std::string_view description) {
  return {Kind::Parse, "json parse: " + std::string(description)};
}
// The name arrives already lowered by the caller, so the message shows the folded spelling and not
// the one in the file.
OrbitJsonError OrbitJsonError::unknown_representation(std::string_view lowered) {
  return {Kind::UnknownRepresentation, "unknown representation: " + std::string(lowered)};
}
OrbitJsonError OrbitJsonError::unknown_frame(std::string_view lowered) {
  return {Kind::UnknownFrame, "unknown frame: " + std::string(lowered)};
}
// Batch and not-writable messages are passed through without a prefix, because the callers have
// already put the orbit's index in them.
OrbitJsonError OrbitJsonError::batch(std::string message) { return {Kind::Batch, std::move(message)}; }
OrbitJsonError OrbitJsonError::not_writable(std::string message) { return {Kind::NotWritable, std::move(message)}; }
OrbitJsonError OrbitJsonError::create(std::string_view path, const IoError& cause) {
  return {Kind::Create, "create: " + std::string(path) + ": " + cause.to_string()};
}
// Covers a failed commit as well as a failed write; no path is given, unlike the open and create
// errors.
OrbitJsonError OrbitJsonError::write(const IoError& cause) {
  return {Kind::Write, "json write: " + cause.to_string()};
}

namespace json {

namespace {

// Key positions in declared order.
enum Key : std::size_t {
  // The values index kKeys and the decoder's seen_ flags, and they are also the positions of a row
  // written as an array. Reordering them therefore changes which array rows can be read.
  kOrbitId = 0,
  kObjectId,
  kEpoch,
  kElements,
  kRepresentation,
  kFrame,
  kOrigin,
  kCovariance,
  // From here to kNgK the order must stay unbroken: the writer names its eight trailing numbers as
  // kKeys[kA1 + k], and finish_row loops from kNgAlpha to kNgK.
  kA1,
  kA2,
  kA3,
  kNgAlpha,
  kNgR0,
  kNgM,
  kNgN,
  kNgK,
};

// Indexed by Key, so both lists change together. std::array accepts fewer initializers than its
// size, so a forgotten name would still compile and leave an empty one at the end.
constexpr std::array<std::string_view, kOrbitRowKeys> kKeys = {
    "orbit_id", "object_id", "epoch_mjd_tdb", "elements", "representation", "frame", "origin", "covariance",
    "a1",       "a2",        "a3",            "ng_alpha", "ng_r0",          "ng_m",  "ng_n",   "ng_k"};

// Keys a row object must hold, in the order a missing one is named.
constexpr std::array<Key, 6> kRequired = {kOrbitId, kEpoch, kElements, kRepresentation, kFrame, kOrigin};
// A row array's first seven values are required.
constexpr std::size_t kRequiredPositional = 7;

// Maps the keys that hold one plain number to their field and gives null for the rest. The decoder
// dereferences the result unchecked, which holds because fill has a case of its own for each key
// missing here; a new key that is not a number needs one too.
double* number_slot(OrbitRow& row, std::size_t key) {
  switch (key) {
    case kEpoch: return &row.epoch_mjd_tdb;
    case kA1: return &row.a1;
    case kA2: return &row.a2;
    case kA3: return &row.a3;
    case kNgAlpha: return &row.ng_alpha;
    case kNgR0: return &row.ng_r0;
    case kNgM: return &row.ng_m;
    case kNgN: return &row.ng_n;
    case kNgK: return &row.ng_k;
    default: return nullptr;
  }
}

// Folds A to Z and leaves other bytes alone, so multi-byte UTF-8 passes through intact and the
// locale plays no part.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the first argument is folded; the second must already be lower case, or a match is missed.
// "ICRF" against "icrf" is true, "icrf" against "ICRF" is false.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// --- decoding -------------------------------------------------------------------

// A character iterator that publishes how far the parser has read, so that a
// fault found in a callback can be placed in the text.
class TrackedChars {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share one cursor through the pointer, so the parser may copy the iterator freely and
  // the decoder still sees its progress. Constructing one does not move the cursor; only an
  // increment does.
  TrackedChars(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  TrackedChars& operator++() {
    // The cursor ends up one past the character just consumed, so the last one read is at cursor -
    // 1. last_character depends on this.
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedChars& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

// One JSON value as the decoder sees it.
struct Token {
  // The parser reports negative integers as Integer and the others as Unsigned. An integer too
  // large for 64 bits arrives as Float.
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Object, Array };
  explicit Token(Kind k) : kind(k) {}
  Kind kind;
  // Just the member that belongs to `kind` is meaningful; the others keep their defaults.
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  // This is a view into the parser's own string, valid during the callback alone, so whatever is
  // kept must be copied, as fill does.
  std::string_view literal;  // a string's value or a float's text

  bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
  double as_double() const {
    switch (kind) {
      // A "-0" literal is the only integer 0 reported as signed.
      case Kind::Integer: return integer == 0 ? -0.0 : static_cast<double>(integer);
      // Integers above 2^53 are rounded to the nearest double here, as they would be if written
      // with a decimal point.
      case Kind::Unsigned: return static_cast<double>(unsigned_integer);
      default: return number;
    }
  }
  // How an "invalid type" message names the value.
  std::string describe() const {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return text::format("boolean `{}`", boolean ? "true" : "false");
      case Kind::Integer: return text::format("integer `{}`", integer);
      case Kind::Unsigned: return text::format("integer `{}`", unsigned_integer);
      case Kind::Float: return text::format("floating point `{}`", literal);
      case Kind::String: return "string " + text::quote(literal);
      case Kind::Object: return "object";
      case Kind::Array: return "array";
    }
    return "value";
  }
};

// The event handler of the JSON parser: a small state machine that fills rows
// as their values go by, and stops at the first fault with its place.
class RowDecoder {
 public:
  using json = nlohmann::json;

  // `rows` null: the text is one row (OrbitRow::from_json); else an array of rows.
  RowDecoder(std::string_view text, std::vector<OrbitRow>* rows)
      : begin_(text.data()), end_(text.data() + text.size()), cursor_(text.data()), rows_(rows) {}

  // Runs the parser; the error text when the input is not what is expected.
  std::optional<std::string> run() {
    // Returns false on a syntax error and also when a handler returns false, which is how fail
    // stops the parse. Strict mode makes text after the closing bracket an error. The decoder's
    // state is not reset here, so one decoder serves one run.
    const bool ok = json::sax_parse(TrackedChars(begin_, &cursor_), TrackedChars(end_, &cursor_), this,
                                    json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return std::nullopt;
    if (error_.empty()) error_ = "unexpected end of input" + location(static_cast<std::size_t>(end_ - begin_));
    return std::move(error_);
  }

  // Meaningful after a successful run without a row list; with a list, finished rows have been
  // moved out of row_.
  OrbitRow& single() { return row_; }

  // --- parser events ---------------------------------------------------------------

  bool null() { return value(Token(Token::Kind::Null), Last::Token); }
  bool boolean(bool v) {
    Token t{Token::Kind::Boolean};
    t.boolean = v;
    return value(t, Last::Token);
  }
  bool number_integer(json::number_integer_t v) {
    Token t{Token::Kind::Integer};
    t.integer = v;
    return value(t, Last::Number);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Token t{Token::Kind::Unsigned};
    t.unsigned_integer = v;
    return value(t, Last::Number);
  }
  // The literal is kept beside the value so that a type message can show the number as the file
  // spells it.
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    Token t{Token::Kind::Float};
    t.number = v;
    t.literal = literal;
    return value(t, Last::Number);
  }
  bool string(json::string_t& v) {
    Token t{Token::Kind::String};
    t.literal = v;
    return value(t, Last::Token);
  }
  bool binary(json::binary_t&) { return fail("invalid type: binary value", Last::Token); }
  // Opening brackets go through value() like scalars, so one place decides whether a container is
  // allowed at this point. The size is ignored, as a text parser does not know it in advance.
  bool start_object(std::size_t) { return value(Token(Token::Kind::Object), Last::Token); }
  bool start_array(std::size_t) { return value(Token(Token::Kind::Array), Last::Token); }

  bool key(json::string_t& k) {
    // Keys inside a skipped value must not touch seen_ or field_, or a nested "epoch_mjd_tdb"
    // would count as the row's own.
    if (skip_depth_ > 0) return true;
    // Only a row object has keys outside skipped values.
    for (std::size_t p = 0; p < kOrbitRowKeys; ++p) {
      if (kKeys[p] == k) {
        // A repeated known key is refused instead of letting the last one win. Repeats of an
        // unknown key are not noticed, since those values are dropped anyway.
        if (seen_[p]) return fail(text::format("duplicate field `{}`", kKeys[p]), Last::Token);
        seen_[p] = true;
        field_ = static_cast<int>(p);
        return true;
      }
    }
    // An unknown key is accepted and its value ignored, whatever its type.
    field_ = kSkip;
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // The only object outside skipped values is a row.
    for (Key k : kRequired) {
      // Checked at the closing brace because keys may come in any order. Of several missing keys
      // the first in kRequired is named.
      if (!seen_[k]) return fail(text::format("missing field `{}`", kKeys[k]), Last::Token);
    }
    return finish_row();
  }

  bool end_array() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    switch (nest_) {
      case Nest::Elements:
      case Nest::CovarianceRow:
        // Closing a level returns to the one around it: elements go back to the row, a covariance
        // row goes back to the covariance.
        nest_ = nest_ == Nest::Elements ? Nest::None : Nest::Covariance;
        // count_ also counts the values that were too many to store, so an array of 8 numbers is
        // reported as "invalid length 8" and not as 6.
        if (count_ != 6) {
          return fail(text::format("invalid length {}, expected an array of 6 numbers", count_), Last::Token);
        }
        return true;
      case Nest::Covariance:
        nest_ = Nest::None;
        if (covariance_rows_ != 6) {
          return fail(text::format("invalid length {}, expected an array of 6 arrays of 6 numbers", covariance_rows_),
                      Last::Token);
        }
        // The matrix reaches the row after all six of its rows have been checked, so the row does
        // not hold a half-filled covariance.
        row_.covariance = covariance_;
        return true;
      case Nest::None: break;
    }
    if (form_ == Form::Array) {
      // Unlike an object, an array row cannot leave out object_id, since it sits before required
      // values; null stands in its place. Values past the last key are skipped but still counted,
      // so an overlong row is refused here with its true length.
      if (positional_ < kRequiredPositional || positional_ > kOrbitRowKeys) {
        return fail(text::format("invalid length {}, expected struct OrbitRow with {} elements", positional_,
                                 kOrbitRowKeys),
                    Last::Token);
      }
      return finish_row();
    }
    // The closing bracket of the file's array.
    top_ = Top::Done;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    // The parser's own text without its identifier and place, which are
    // given here in the form of every other fault.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.starts_with("parse error")) {
      const auto colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    // What the parser last read is shown by the place instead.
    std::string description(what);
    if (const auto last_read = what.find("; last read: '"); last_read != std::string_view::npos) {
      description = what.substr(0, last_read);
      // Searched from the end because the quoted input may itself contain this text. Starting one
      // past the match drops the closing quote and keeps "; expected ...".
      const auto expected = what.rfind("'; expected ");
      if (expected != std::string_view::npos && expected > last_read) description += what.substr(expected + 1);
    }
    // `position` counts the characters read, the offending one included.
    error_ = std::move(description) + location(position > 0 ? position - 1 : 0);
    return false;
  }

 private:
  enum class Top : std::uint8_t { Start, InArray, Done };
  enum class Form : std::uint8_t { None, Object, Array };
  enum class Nest : std::uint8_t { None, Elements, Covariance, CovarianceRow };
  // Where the current token's last character is: just before the cursor, or
  // one further back for a number, whose end the parser found by reading the
  // character after it.
  enum class Last : std::uint8_t { Token, Number };
  // Both markers are negative so that they cannot equal a key's index. kNone means no key is
  // waiting for its value, kSkip that the waiting value belongs to an unknown key.
  static constexpr int kNone = -1;
  static constexpr int kSkip = -2;

  // " at line L column C" for the character at byte offset `at`.
  std::string location(std::size_t at) const {
    std::size_t line = 1, line_start = 0;
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    for (std::size_t k = 0; k < at && k < size; ++k) {
      if (begin_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return text::format(" at line {} column {}", line, at - line_start + 1);
  }

  std::size_t last_character(Last last) const {
    // For "[5]" the number event comes after "]" was read, so read is 3, drops to 2, and offset 1
    // is returned, the digit. For the text "5" nothing follows: the cursor is at the end on a
    // digit, read stays 1 and offset 0 is returned.
    std::size_t read = static_cast<std::size_t>(cursor_ - begin_);
    if (last == Last::Number && read > 0) {
      // At the end of the text the number may have ended without a character
      // after it: then the last character read is still one of its own.
      const char c = begin_[read - 1];
      const bool own = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!(cursor_ == end_ && own)) --read;
    }
    return read > 0 ? read - 1 : 0;
  }

  // Returns false in all cases, so a handler can return the call directly and thereby stop the
  // parser. The place is taken from the cursor, so it must be called while the offending event is
  // being handled.
  bool fail(std::string description, Last last) {
    error_ = std::move(description) + location(last_character(last));
    return false;
  }

  bool invalid_type(const Token& t, std::string_view expected, Last last) {
    return fail(text::format("invalid type: {}, expected {}", t.describe(), expected), last);
  }

  static Last last_of(const Token& t) { return t.is_number() ? Last::Number : Last::Token; }

  // Clears what belongs to one row, so nothing leaks from the row before and absent optional keys
  // keep OrbitRow's defaults. nest_ and skip_depth_ are already at rest, because brackets balance
  // before a new row can start.
  void begin_row(Form form) {
    form_ = form;
    row_ = OrbitRow{};
    seen_ = {};
    field_ = kNone;
    positional_ = 0;
  }

  bool finish_row() {
    // The g(r) constants go together: a law given in part is no law.
    std::size_t given = 0;
    // Presence is what counts, not the value: a constant given as 0 is given. An array row may
    // therefore stop after a3 (11 values) or run to all 16, but 12 to 15 values end inside the
    // group and are refused.
    for (std::size_t p = kNgAlpha; p <= kNgK; ++p) given += seen_[p] ? 1 : 0;
    if (given > 0 && given < 5) {
      // Both lists are built in key order. With ng_alpha and ng_m present the message reads
      // "ng_alpha, ng_m given but ng_r0, ng_n, ng_k missing".
      std::string present, absent;
      for (std::size_t p = kNgAlpha; p <= kNgK; ++p) {
        std::string& list = seen_[p] ? present : absent;
        if (!list.empty()) list += ", ";
        list += kKeys[p];
      }
      return fail(text::format("partial g(r) constants: {} given but {} missing; give all five or none", present,
                               absent),
                  Last::Token);
    }
    // Leaving the row form makes the next value or closing bracket belong to the file's array
    // again.
    form_ = Form::None;
    field_ = kNone;
    if (rows_ == nullptr) {
      top_ = Top::Done;
    } else {
      // The moved-from row_ is not read again before begin_row assigns a fresh one.
      rows_->push_back(std::move(row_));
    }
    return true;
  }

  // Starts skipping a value nobody reads.
  void skip(const Token& t) {
    // A scalar is over in one event and needs no state. A container sets the depth to 1 and its
    // own end event brings it back to 0: {"y": [1]} goes 1, 2, 1, 0.
    if (t.kind == Token::Kind::Object || t.kind == Token::Kind::Array) skip_depth_ = 1;
  }

  bool value(const Token& t, Last last) {
    // The states are tested from the innermost out: skipped value, open number array, open row,
    // then top level. Testing the row first would take the numbers inside "elements" for fields of
    // the row.
    if (skip_depth_ > 0) {
      if (t.kind == Token::Kind::Object || t.kind == Token::Kind::Array) ++skip_depth_;
      return true;
    }
    switch (nest_) {
      case Nest::Elements:
        if (!t.is_number()) return invalid_type(t, "a number", last);
        // Numbers past the sixth are counted but not stored, which keeps the write in bounds and
        // leaves the length fault to end_array.
        if (count_ < 6) row_.elements[count_] = t.as_double();
        ++count_;
        return true;
      case Nest::Covariance:
        if (t.kind != Token::Kind::Array) return invalid_type(t, "an array of 6 numbers", last);
        nest_ = Nest::CovarianceRow;
        // Elements and covariance rows share count_, as the two are not open at the same time; it
        // must be zeroed whenever either opens.
        count_ = 0;
        ++covariance_rows_;
        return true;
      case Nest::CovarianceRow:
        if (!t.is_number()) return invalid_type(t, "a number", last);
        // covariance_rows_ was already raised when this row opened, so the first row is 1 and
        // writes to index 0. A seventh row is counted but not stored, and is refused when the
        // covariance closes.
        if (count_ < 6 && covariance_rows_ <= 6) covariance_[covariance_rows_ - 1][count_] = t.as_double();
        ++count_;
        return true;
      case Nest::None: break;
    }
    if (form_ == Form::Object) {
      // The pending key is taken and cleared in one step. The parser gives a key before each value
      // of an object, so field is a key index or kSkip at this point.
      const int field = std::exchange(field_, kNone);
      if (field == kSkip) {
        skip(t);
        return true;
      }
      return fill(static_cast<std::size_t>(field), t, last);
    }
    if (form_ == Form::Array) {
      // The position advances for surplus values too, so that end_array can report the real
      // length.
      const std::size_t p = positional_++;
      if (p >= kOrbitRowKeys) {
        skip(t);
        return true;
      }
      // Marks the key as an object's key would be marked, which lets finish_row check the g(r)
      // group the same way for both forms.
      seen_[p] = true;
      return fill(p, t, last);
    }
    // With a row list the outermost value must be the file's array. Without one this test is
    // passed over, and an outermost array is read as a single row in array form.
    if (top_ == Top::Start && rows_ != nullptr) {
      if (t.kind != Token::Kind::Array) return invalid_type(t, "an array of orbit rows", last);
      top_ = Top::InArray;
      return true;
    }
    if (top_ == Top::Done) return invalid_type(t, "the end of the input", last);
    // A row: the one row of a single text, or an element of the file's array.
    if (t.kind == Token::Kind::Object) {
      begin_row(Form::Object);
      return true;
    }
    if (t.kind == Token::Kind::Array) {
      begin_row(Form::Array);
      return true;
    }
    return invalid_type(t, "an orbit row (an object or an array)", last);
  }

  // Stores a scalar at once. For elements and covariance it just switches nest_, and the numbers
  // arrive through later calls of value().
  bool fill(std::size_t key, const Token& t, Last last) {
    switch (key) {
      case kOrbitId:
      case kRepresentation:
      case kFrame: {
        if (t.kind != Token::Kind::String) return invalid_type(t, "a string", last);
        std::string& slot = key == kOrbitId ? row_.orbit_id : key == kRepresentation ? row_.representation : row_.frame;
        // Copied because the token's text belongs to the parser. The spelling is kept as written;
        // whether a name is known is checked after decoding.
        slot.assign(t.literal);
        return true;
      }
      case kObjectId:
        // A null object_id means the same as an absent one.
        if (t.kind == Token::Kind::Null) {
          row_.object_id.reset();
          return true;
        }
        if (t.kind != Token::Kind::String) return invalid_type(t, "a string or null", last);
        row_.object_id.emplace(t.literal);
        return true;
      case kOrigin: {
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        // Negative values come as Integer and the rest as Unsigned, so each has its own range
        // test. 399 passes the second, 3000000000 exceeds 2147483647 and is an invalid value, and
        // 399.0 is a float and so an invalid type.
        if (t.kind == Token::Kind::Integer && t.integer >= lo && t.integer <= hi) {
          row_.origin = static_cast<std::int32_t>(t.integer);
          return true;
        }
        if (t.kind == Token::Kind::Unsigned && t.unsigned_integer <= static_cast<std::uint64_t>(hi)) {
          row_.origin = static_cast<std::int32_t>(t.unsigned_integer);
          return true;
        }
        if (t.kind == Token::Kind::Integer || t.kind == Token::Kind::Unsigned) {
          return fail(text::format("invalid value: {}, expected a signed 32-bit integer", t.describe()), last);
        }
        return invalid_type(t, "a signed 32-bit integer", last);
      }
      case kElements:
        if (t.kind != Token::Kind::Array) return invalid_type(t, "an array of 6 numbers", last);
        nest_ = Nest::Elements;
        count_ = 0;
        return true;
      case kCovariance:
        // Null reads the same as leaving the key out. Any other value must open the outer array,
        // whose six rows follow as separate events.
        if (t.kind == Token::Kind::Null) {
          row_.covariance.reset();
          return true;
        }
        if (t.kind != Token::Kind::Array) return invalid_type(t, "an array of 6 arrays of 6 numbers, or null", last);
        nest_ = Nest::Covariance;
        covariance_rows_ = 0;
        covariance_ = Matrix6{};
        return true;
      default: {
        // Null is not accepted for a plain number; an optional one is left out instead.
        if (!t.is_number()) return invalid_type(t, "a number", last);
        *number_slot(row_, key) = t.as_double();
        return true;
      }
    }
  }

  // begin_ and end_ point into the caller's text, which must outlive the decoder's run.
  const char* begin_;
  const char* end_;
  // Its address is handed to the iterators, so the decoder must stay in place while run() is
  // working.
  const char* cursor_;
  std::vector<OrbitRow>* rows_;
  std::string error_;

  Top top_ = Top::Start;
  Form form_ = Form::None;
  Nest nest_ = Nest::None;
  OrbitRow row_;
  // Which keys the current row has supplied, by name or by position; used for duplicates, missing
  // keys and the g(r) group.
  std::array<bool, kOrbitRowKeys> seen_{};
  int field_ = kNone;
  std::size_t positional_ = 0;
  // Numbers seen so far in the open elements array or covariance row, including those beyond six.
  std::size_t count_ = 0;
  std::size_t covariance_rows_ = 0;
  Matrix6 covariance_{};
  // Open containers within an ignored value; while it is above zero, the events change nothing but
  // this count.
  std::size_t skip_depth_ = 0;
};

// --- writing ----------------------------------------------------------------------

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // run marks the start of the bytes not yet copied, so plain stretches are appended in one piece.
  // For a"b the quote at offset 1 flushes a, writes the escape and sets run to 2; the b is copied
  // after the loop.
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Where char is signed, bytes of 0x80 and up would be negative and fall under the
    // control-character test; as unsigned they pass through as UTF-8.
    const auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// The key is written without escaping, so it must hold no quote, backslash or control character.
void append_key(std::string& out, std::string_view indent, std::string_view key) {
  out += indent;
  out.push_back('"');
  out += key;
  out += "\": ";
}

// `last` drops the comma, since JSON allows none before a closing bracket.
void append_number_line(std::string& out, std::string_view indent, double v, bool last) {
  out += indent;
  text::append_file_number(out, v);
  out += last ? "\n" : ",\n";
}

// Ends right after the closing brace, without comma or newline, because only the caller knows
// whether another row follows. It checks nothing: non-finite numbers and broken UTF-8 have to be
// refused beforehand.
void append_row(std::string& out, const OrbitRow& row) {
  constexpr std::string_view k2 = "  ", k4 = "    ", k6 = "      ", k8 = "        ";
  out += k2;
  out += "{\n";
  append_key(out, k4, "orbit_id");
  append_string(out, row.orbit_id);
  out += ",\n";
  append_key(out, k4, "object_id");
  if (row.object_id) {
    append_string(out, *row.object_id);
  } else {
    out += "null";
  }
  out += ",\n";
  append_key(out, k4, "epoch_mjd_tdb");
  text::append_file_number(out, row.epoch_mjd_tdb);
  out += ",\n";
  append_key(out, k4, "elements");
  out += "[\n";
  for (std::size_t k = 0; k < 6; ++k) append_number_line(out, k6, row.elements[k], k == 5);
  out += k4;
  out += "],\n";
  // Names in the writer's spelling; a name the reader would not know (the
  // caller skipped row_refusal) is kept as it is.
  append_key(out, k4, "representation");
  const auto representation = representation_from_json_name(row.representation);
  append_string(out, representation ? json_representation_name(*representation) : row.representation);
  out += ",\n";
  append_key(out, k4, "frame");
  // Reading the name and writing it back turns accepted variants into one spelling, so a row that
  // says "Ecliptic" is written as "ecliptic_j2000".
  const auto frame = frame_from_json_name(row.frame);
  append_string(out, frame ? json_frame_name(*frame) : row.frame);
  out += ",\n";
  append_key(out, k4, "origin");
  out += std::to_string(row.origin);
  out += ",\n";
  // Without a covariance the key is left out, while a missing object_id is written as null; the
  // reader takes both as absent.
  if (row.covariance) {
    append_key(out, k4, "covariance");
    out += "[\n";
    for (std::size_t a = 0; a < 6; ++a) {
      out += k6;
      out += "[\n";
      for (std::size_t b = 0; b < 6; ++b) append_number_line(out, k8, (*row.covariance)[a][b], b == 5);
      out += k6;
      out += a == 5 ? "]\n" : "],\n";
    }
    out += k4;
    out += "],\n";
  }
  // The order must match the keys from kA1 on, which name these values by offset. All five g(r)
  // constants are written even when zero, so the output cannot trip the reader's partial-group
  // check.
  const double tail[8] = {row.a1, row.a2, row.a3, row.ng_alpha, row.ng_r0, row.ng_m, row.ng_n, row.ng_k};
  for (std::size_t k = 0; k < 8; ++k) {
    append_key(out, k4, kKeys[kA1 + k]);
    text::append_file_number(out, tail[k]);
    out += k == 7 ? "\n" : ",\n";
  }
  out += k2;
  out += "}";
}

// Nothing is returned for valid text. The index goes into the message as orbit_id[3], for the
// fourth orbit.
std::optional<std::string> utf8_refusal(std::string_view what, std::size_t index, std::string_view s) {
  if (auto e = text::check_utf8(s)) return text::format("invalid UTF-8 in {}[{}]: {}", what, index, e->to_string());
  return std::nullopt;
}

std::string frame_refusal(std::size_t index, std::string_view name) {
  return text::format(
      "orbit {}: the JSON orbit format has no frame {}; it names only \"icrf\" and \"ecliptic_j2000\" (write CSV, "
      "which names every frame)",
      index, text::quote(name));
}

// JSON has no literal for NaN or infinity, so such a value could not be read back. The first one
// found is named down to its index, as in covariance[2][4].
std::optional<std::string> number_refusal(const OrbitRow& row, std::size_t index) {
  auto refuse = [&](std::string field, double v) {
    return text::format("orbit {}: {} is {}; the JSON orbit format holds finite numbers only", index, field, v);
  };
  if (!std::isfinite(row.epoch_mjd_tdb)) return refuse("epoch_mjd_tdb", row.epoch_mjd_tdb);
  for (std::size_t k = 0; k < 6; ++k) {
    if (!std::isfinite(row.elements[k])) return refuse(text::format("elements[{}]", k), row.elements[k]);
  }
  if (row.covariance) {
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 6; ++b) {
        const double v = (*row.covariance)[a][b];
        if (!std::isfinite(v)) return refuse(text::format("covariance[{}][{}]", a, b), v);
      }
    }
  }
  const double tail[8] = {row.a1, row.a2, row.a3, row.ng_alpha, row.ng_r0, row.ng_m, row.ng_n, row.ng_k};
  for (std::size_t k = 0; k < 8; ++k) {
    if (!std::isfinite(tail[k])) return refuse(std::string(kKeys[kA1 + k]), tail[k]);
  }
  return std::nullopt;
}

Result<Unit, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal that interrupts the call before any byte is written is no failure, so the same
    // bytes are tried again.
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno));
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest until nothing is
    // left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

// The file text is built in pieces of about this size and written as it goes.
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

// Writes `count` rows, row(i) filling the row to write, through the file's
// temporary twin.
template <class FillRow>
Result<Unit, OrbitJsonError> write_rows(const std::string& path, std::size_t count, FillRow&& row) {
  // An error on the way returns before commit, which is reached after the last byte has been
  // written.
  auto created = AtomicFile::create(path);
  if (!created.ok()) return err(OrbitJsonError::create(path, created.error()));
  AtomicFile file = std::move(created).value();
  std::string buffer;
  // A flush comes after the row that crosses the threshold, so the buffer overshoots by up to one
  // row; the extra 64 KiB gives that row room without growing the string.
  buffer.reserve(kFlushBytes + (std::size_t{1} << 16));
  buffer += count == 0 ? "[" : "[\n";
  for (std::size_t i = 0; i < count; ++i) {
    // The separator goes before each row but the first, so no row has to know whether it is the
    // last. No rows at all give "[]".
    if (i > 0) buffer += ",\n";
    // The row is formatted before row() is called again, so the callback may return a reference to
    // one object that it refills each time.
    append_row(buffer, row(i));
    if (buffer.size() >= kFlushBytes) {
      if (auto w = write_all(file.fd(), buffer); !w.ok()) return err(OrbitJsonError::write(w.error()));
      buffer.clear();
    }
  }
  buffer += count == 0 ? "]" : "\n]";
  if (auto w = write_all(file.fd(), buffer); !w.ok()) return err(OrbitJsonError::write(w.error()));
  if (auto c = file.commit(); !c.ok()) return err(OrbitJsonError::write(c.error()));
  return Unit{};
}

}  // namespace

const std::array<std::string_view, kOrbitRowKeys>& orbit_row_keys() { return kKeys; }

// Decodes one row, as an object or an array. The representation and frame names are taken as they
// stand; callers that need known names must check them.
Result<OrbitRow, std::string> OrbitRow::from_json(std::string_view text) {
  RowDecoder decoder(text, nullptr);
  if (auto e = decoder.run()) return err(std::move(*e));
  return std::move(decoder.single());
}

// The position in this list is cast to the enum, so the list has to follow the order of
// Representation's values.
std::optional<Representation> representation_from_json_name(std::string_view name) {
  constexpr std::array<std::string_view, 4> names = {"cartesian", "keplerian", "cometary", "spherical"};
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (equal_ignoring_ascii_case(name, names[k])) return static_cast<Representation>(k);
  }
  return std::nullopt;
}

// Three spellings lead to the ecliptic frame, in any mix of ASCII case; other frames give nothing,
// even those json_frame_name can name.
std::optional<Frame> frame_from_json_name(std::string_view name) {
  if (equal_ignoring_ascii_case(name, "icrf")) return Frame::ICRF;
  if (equal_ignoring_ascii_case(name, "ecliptic") || equal_ignoring_ascii_case(name, "eclipticj2000") ||
      equal_ignoring_ascii_case(name, "ecliptic_j2000")) {
    return Frame::EclipticJ2000;
  }
  return std::nullopt;
}

std::string_view json_representation_name(Representation r) { return representation_file_name(r); }

// The last two names are not ones the reader accepts; orbit_json_row uses them to say which frame
// it refuses.
std::string_view json_frame_name(Frame f) {
  switch (f) {
    case Frame::ICRF: return "icrf";
    case Frame::EclipticJ2000: return "ecliptic_j2000";
    case Frame::ITRF93: return "ITRF93";
    case Frame::Galactic: return "Galactic";
  }
  return "icrf";
}

void append_json_string(std::string& out, std::string_view s) { append_string(out, s); }

std::string cross_covariance_refusal(std::size_t index) {
  return text::format(
      "orbit {}: the JSON orbit format cannot represent a state↔Marsden cross-covariance "
      "(`state.has_non_grav_cross = 1`). Write parquet, which carries the full joint; this format holds the 6×6 "
      "only.",
      index);
}

std::string wide_carrier_refusal(std::size_t index, std::size_t state_columns, std::size_t parameter_pairs) {
  return text::format(
      "orbit {}: the JSON orbit format cannot represent a wide cross-covariance carrier ({} state column(s), {} "
      "parameter pair(s)). Write parquet, which carries the full joint; this format holds the 6×6 only.",
      index, state_columns, parameter_pairs);
}

// Gives the first reason why the row cannot be written, or nothing. A row that passes has names
// the reader knows, so append_row writes them in their standard spelling.
std::optional<std::string> row_refusal(const OrbitRow& row, std::size_t index) {
  if (auto e = utf8_refusal("orbit_id", index, row.orbit_id)) return e;
  if (row.object_id) {
    if (auto e = utf8_refusal("object_id", index, *row.object_id)) return e;
  }
  if (!representation_from_json_name(row.representation)) {
    return text::format("orbit {}: the JSON orbit format has no representation {}", index,
                        text::quote(row.representation));
  }
  if (!frame_from_json_name(row.frame)) return frame_refusal(index, row.frame);
  return number_refusal(row, index);
}

Result<std::vector<OrbitRow>, OrbitJsonError> parse_orbit_rows(std::string_view text) {
  std::vector<OrbitRow> rows;
  // Room for the rows of a file in the writer's layout without covariances
  // (about 600 bytes each), so that large files are not moved row by row
  // while the list grows; denser files grow it as usual.
  rows.reserve(text.size() / 600);
  RowDecoder decoder(text, &rows);
  if (auto e = decoder.run()) return err(OrbitJsonError::parse(*e));
  // Names are checked after the whole text has been decoded, so a syntax fault late in the file is
  // reported ahead of an unknown name in an early row. Callers rely on this check:
  // read_orbits_json dereferences both lookups untested.
  for (const OrbitRow& row : rows) {
    if (!representation_from_json_name(row.representation)) {
      return err(OrbitJsonError::unknown_representation(lower_ascii(row.representation)));
    }
    if (!frame_from_json_name(row.frame)) return err(OrbitJsonError::unknown_frame(lower_ascii(row.frame)));
  }
  return rows;
}

Result<std::vector<OrbitRow>, OrbitJsonError> read_orbit_rows(const std::string& path) {
  // No cap: a batch of a million orbits with covariances is a file of about
  // 1.7 GB, and a regular file always ends.
  auto bytes = read_regular_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!bytes.ok()) return err(OrbitJsonError::open(path, bytes.error()));
  // The rows own their strings, so the file's bytes can be released when this returns.
  return parse_orbit_rows(bytes.value());
}

// Produces the same layout as write_rows, in memory and without checks; run row_refusal on the
// rows first where their content is not known to fit.
void append_orbit_rows(std::string& out, std::span<const OrbitRow> rows) {
  if (rows.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ",\n";
    append_row(out, rows[i]);
  }
  out += "\n]";
}

Result<Unit, OrbitJsonError> write_orbit_rows(const std::string& path, std::span<const OrbitRow> rows) {
  // All rows are checked before the file is created, so a refused row leaves the path untouched.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (auto r = row_refusal(rows[i], i)) return err(OrbitJsonError::not_writable(std::move(*r)));
  }
  return write_rows(path, rows.size(), [&](std::size_t i) -> const OrbitRow& { return rows[i]; });
}

// Fills `row` from one orbit and returns nothing on success, or the reason for refusing. Callers
// reuse one row for many orbits, so each field has to be assigned on the success path, absent ones
// included. After a refusal the row's content should not be used.
std::optional<std::string> orbit_json_row(const Orbits& orbits, std::size_t i, OrbitRow& row) {
  const Coordinates& c = orbits.coordinates(i);
  // These two checks come first because a row has no place for such terms; going on would drop
  // them from the file without notice.
  if (c.extended_covariance) return cross_covariance_refusal(i);
  if (const auto& w = orbits.wide_cross(i); w && !w->empty()) {
    return wide_carrier_refusal(i, w->state_param_cross().size(), w->param_pair_cross().size());
  }
  if (auto e = utf8_refusal("orbit_id", i, orbits.orbit_id(i))) return e;
  if (const auto& object = orbits.object_id(i)) {
    if (auto e = utf8_refusal("object_id", i, *object)) return e;
  }
  // Compared on the enum rather than by name, and the name is looked up for the message alone.
  if (c.frame != Frame::ICRF && c.frame != Frame::EclipticJ2000) return frame_refusal(i, json_frame_name(c.frame));
  if (!c.origin.has_naif_id()) {
    if (c.origin.is_observatory()) {
      return text::format(
          "orbit {}: observatory {} has no NAIF ID; the JSON orbit format names an origin by its NAIF ID", i,
          c.origin.observatory_code_text());
    }
    return text::format("orbit {}: asteroid number {} has no NAIF ID", i, c.origin.signed_asteroid_number());
  }
  // The file holds epochs in TDB, so other scales are converted here; a failed conversion is
  // reported with the orbit's index.
  const auto tdb = c.t.to_tdb();
  if (!tdb.ok()) return text::format("orbit {}: epoch: {}", i, tdb.error().to_string());

  // Converts elements and covariance together, and both are taken from this copy below. Mixing
  // degree elements with the original covariance would give a file whose units disagree.
  const Coordinates degrees = angles_to_degrees(c);
  row.orbit_id = orbits.orbit_id(i);
  row.object_id = orbits.object_id(i);
  row.epoch_mjd_tdb = tdb.value().mjd;
  for (std::size_t k = 0; k < 6; ++k) row.elements[k] = degrees.elements[k];
  row.representation = json_representation_name(c.representation);
  row.frame = json_frame_name(c.frame);
  row.origin = c.origin.naif_id();
  row.covariance = degrees.covariance;
  if (const auto& ng = orbits.non_grav_params(i)) {
    row.a1 = ng->a1, row.a2 = ng->a2, row.a3 = ng->a3;
    row.ng_alpha = ng->alpha, row.ng_r0 = ng->r0, row.ng_m = ng->m, row.ng_n = ng->n, row.ng_k = ng->k;
  } else {
    // Needed because the row is reused: without it an orbit lacking these parameters would inherit
    // those of the orbit before. Zeros in all eight are read back as no parameters.
    row.a1 = row.a2 = row.a3 = 0.0;
    row.ng_alpha = row.ng_r0 = row.ng_m = row.ng_n = row.ng_k = 0.0;
  }
  // Checked last, on the values as they will be written, after the conversions to degrees and TDB.
  return number_refusal(row, i);
}

}  // namespace json

Result<Orbits, OrbitJsonError> read_orbits_json(const std::string& path) {
  auto read = json::read_orbit_rows(path);
  if (!read.ok()) return err(std::move(read).error());
  std::vector<json::OrbitRow> rows = std::move(read).value();
  std::vector<std::string> ids;
  std::vector<Coordinates> coords;
  ids.reserve(rows.size());
  coords.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::OrbitRow& row = rows[i];
    Coordinates c;
    c.representation = *json::representation_from_json_name(row.representation);
    c.frame = *json::frame_from_json_name(row.frame);
    // i > 0 guarantees that coords.front() exists, as each earlier pass pushed one entry. Checking
    // here lets the message name the first orbit that differs from orbit 0.
    if (i > 0 && c.representation != coords.front().representation) {
      return err(OrbitJsonError::batch(text::format(
          "orbit {}: {}", i,
          OrbitsError::mixed_representation(coords.front().representation, c.representation).to_string())));
    }
    const auto origin = Origin::from_naif_id(row.origin);
    if (!origin) return err(OrbitJsonError::batch(text::format("orbit {}: unknown NAIF ID: {}", i, row.origin)));
    c.origin = *origin;
    c.t = Epoch::from_mjd_tdb(row.epoch_mjd_tdb);
    for (std::size_t k = 0; k < 6; ++k) c.elements[k] = row.elements[k];
    // The file's angles are degrees: one written in radians mostly stays in
    // range unseen, but any outside its domain is refused here.
    if (auto fault = element_domain_fault(c.representation, c.elements, AngleUnit::Degrees)) {
      return err(OrbitJsonError::batch(text::format("orbit {} ({}): {}", i, text::quoted(row.orbit_id),
                                                    fault->reason)));
    }
    // The covariance must be set before the conversion on the next line, so that it is brought to
    // radians with the elements. The domain check above needs degrees and so has to come before
    // that conversion.
    c.covariance = row.covariance;
    coords.push_back(angles_to_radians(c));
    // Copied rather than moved, because rows is walked again after the batch has been built.
    ids.push_back(row.orbit_id);
  }
  auto built = Orbits::from_coordinates(std::move(ids), std::move(coords));
  if (!built.ok()) return err(OrbitJsonError::batch(built.error().to_string()));
  Orbits orbits = std::move(built).value();
  // Object ids and non-gravitational parameters are attached by index once the batch exists; row i
  // and orbit i correspond because both lists were filled in order.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    json::OrbitRow& row = rows[i];
    if (row.object_id) orbits.set_object_id(i, std::move(row.object_id));
    // With all three accelerations zero the orbit gets no parameters, even if the row gives g(r)
    // constants. A "-0" counts as zero too.
    if (row.a1 == 0.0 && row.a2 == 0.0 && row.a3 == 0.0) continue;
    NonGravParams ng;
    ng.a1 = row.a1, ng.a2 = row.a2, ng.a3 = row.a3;
    // Omitted constants and five written zeros look the same here. In the values set below, k = 0
    // turns the factor (1 + (r/r0)^n)^-k into 1, which leaves (r/r0)^-2: at r = 2 the acceleration
    // is 0.25 of its value at 1.
    if (row.ng_alpha == 0.0 && row.ng_r0 == 0.0 && row.ng_m == 0.0 && row.ng_n == 0.0 && row.ng_k == 0.0) {
      // No law given: the plain inverse-square fall-off, never the comet
      // constants of a default record.
      ng.alpha = 1.0, ng.r0 = 1.0, ng.m = 2.0, ng.n = 0.0, ng.k = 0.0;
    } else {
      ng.alpha = row.ng_alpha, ng.r0 = row.ng_r0, ng.m = row.ng_m, ng.n = row.ng_n, ng.k = row.ng_k;
    }
    orbits.set_non_grav_params(i, ng);
  }
  return orbits;
}

Result<Unit, OrbitJsonError> write_orbits_json(const std::string& path, const Orbits& orbits) {
  // One row serves both passes and keeps its string storage, which avoids fresh allocations for
  // each orbit.
  json::OrbitRow row;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    // The row made here is used for its checks and then overwritten, so an orbit that cannot be
    // written stops the call before the file is created.
    if (auto r = json::orbit_json_row(orbits, i, row)) return err(OrbitJsonError::not_writable(std::move(*r)));
  }
  // Every orbit passed; its row is made again as it is written rather than
  // kept, so the batch is not held twice in memory.
  return json::write_rows(path, orbits.size(), [&](std::size_t i) -> const json::OrbitRow& {
    (void)json::orbit_json_row(orbits, i, row);
    // The reference stays good until the next call refills the row, by which time write_rows has
    // already formatted it.
    return row;
  });
}

}  // namespace trelline::io
