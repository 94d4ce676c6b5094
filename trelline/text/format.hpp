// Message texts: one way of turning values into the words of error messages,
// warnings and result files, so that every component prints numbers and
// identifiers alike.
//
// Templates use `{}` placeholders, filled in order, `{N}` to repeat argument N,
// `{:.P}` / `{N:.P}` for a double printed with P decimals, and `{:0W}` for a
// number zero-padded to W characters. `{{` and `}}` are literal braces. The forms of a double:
//   {}          shortest decimal that reads back to the same double, never in
//               exponent notation and without a fractional part when the value
//               is integral: 30000, 36933.5, 0.0000001
//   general(x)  shortest form with a fractional part always present, in
//               exponent notation below 1e-4 or from 1e16 on: 2.0, 1e-7, 2.5e16
//   exponent(x) shortest digits in exponent notation: 4e9, 1.5e-3
//   {:.P}       P decimals, correctly rounded from the double's exact value
// Non-finite values print as NaN, inf and -inf in every form. quoted(s) writes
// an identifier in double quotes with backslash escapes.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace trelline::text {

// --- single values ----------------------------------------------------------

std::string number(double v);
std::string general_number(double v);
// The number form of files: general_number's layout, except that plain
// notation already starts at 1e-5 (0.00001, 0.00001234; 1e-6 and below in
// exponent form). Zero is 0.0 and -0.0; non-finite values NaN, inf, -inf.
std::string file_number(double v);
// Appends file_number(v) to out without building a string of its own.
void append_file_number(std::string& out, double v);
std::string exponent_number(double v);
std::string fixed(double v, int decimals);
// "..." with '"', '\' and non-printable characters as backslash sequences
// (\n, \r, \t, \0, and \u{hex} for other control characters).
std::string quote(std::string_view s);

// --- placeholder arguments --------------------------------------------------

struct General {
  double v;
};
struct Exponent {
  double v;
};
struct Quoted {
  std::string_view s;
};
inline General general(double v) { return General{v}; }
// Shortest digits always in exponent notation: 4e9, 1.5e-3.
inline Exponent exponent(double v) { return Exponent{v}; }
inline Quoted quoted(std::string_view s) { return Quoted{s}; }

// A type that prints itself provides `std::string display(const T&)`, found by
// argument-dependent lookup.
template <class T>
concept Displayable = requires(const T& t) {
  { display(t) } -> std::convertible_to<std::string>;
};

class Arg {
 public:
  enum class Kind : std::uint8_t { Double, General, Exponent, Signed, Unsigned, Text, Quoted, Bool };

  Arg(double v) : kind_(Kind::Double), d_(v) {}
  Arg(float v) : kind_(Kind::Double), d_(v) {}
  Arg(General g) : kind_(Kind::General), d_(g.v) {}
  Arg(Exponent e) : kind_(Kind::Exponent), d_(e.v) {}
  Arg(bool b) : kind_(Kind::Bool), b_(b) {}
  template <std::signed_integral I>
  Arg(I v) : kind_(Kind::Signed), i_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Arg(U v) : kind_(Kind::Unsigned), u_(static_cast<std::uint64_t>(v)) {}
  Arg(const char* s) : kind_(Kind::Text), s_(s) {}
  Arg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  Arg(Quoted q) : kind_(Kind::Quoted), s_(q.s) {}

  // Appends the argument to out; precision < 0 means none.
  void render(std::string& out, int precision) const;

 private:
  Kind kind_;
  union {
    double d_;
    std::int64_t i_;
    std::uint64_t u_;
    bool b_;
  };
  std::string_view s_{};
};

std::string format_args(std::string_view tmpl, const Arg* args, std::size_t n);

namespace detail {
template <class T>
decltype(auto) as_arg(const T& v) {
  if constexpr (Displayable<T> && !std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view>) {
    return display(v);  // a temporary std::string, kept alive by format()
  } else {
    return (v);
  }
}
}  // namespace detail

template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format_args(tmpl, nullptr, 0);
  } else {
    // Rendered display() texts live in this full expression, so the
    // string_views inside the Args stay valid while formatting.
    return [&](const auto&... shown) {
      const Arg list[] = {Arg(shown)...};
      return format_args(tmpl, list, sizeof...(Args));
    }(detail::as_arg(args)...);
  }
}

// --- diagnostic form: Name { field: value, ... } ----------------------------

// Builds the diagnostic form of a record with its fields in declaration order:
// texts quoted, doubles in general form, integers plain; `raw` inserts an
// already rendered value (a nested record, an enumeration name).
//
// The alternate form spreads the record over lines, one field per line:
//   Name {
//       field: value,
//       nested: Inner {
//           x: 1.0,
//       },
//   }
// A nested value must then be rendered in its own alternate form; `raw`
// indents each of its lines after the first by the four spaces of this level,
// so nesting of any depth stays aligned.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name, bool alternate = false);
  DebugStruct& field(std::string_view name, double v);
  DebugStruct& field(std::string_view name, std::int64_t v);
  DebugStruct& field(std::string_view name, std::uint64_t v);
  DebugStruct& field(std::string_view name, int v) { return field(name, static_cast<std::int64_t>(v)); }
  DebugStruct& field(std::string_view name, unsigned v) { return field(name, static_cast<std::uint64_t>(v)); }
  DebugStruct& field(std::string_view name, bool v);
  DebugStruct& field(std::string_view name, std::string_view v);
  DebugStruct& field(std::string_view name, const char* v) { return field(name, std::string_view(v)); }
  DebugStruct& raw(std::string_view name, std::string_view rendered);
  bool alternate() const { return alternate_; }
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
  bool alternate_ = false;
};

// Name(a, b) for a tuple-like variant; (a, b) for a pair (empty name); the
// name alone without fields. Alternate form: "Name(", each field on its own
// line indented by four spaces and ended by ",", then ")".
std::string debug_tuple(std::string_view name, const std::vector<std::string>& rendered_fields,
                        bool alternate = false);

// [a, b] for a list; "[]" when empty in both forms. Alternate form: "[", each
// element on its own line indented by four spaces and ended by ",", then "]".
std::string debug_list(const std::vector<std::string>& rendered_elements, bool alternate = false);

// "Some(v)" of an already rendered present value (the tuple rule); an absent
// one is written "None".
std::string debug_some(std::string_view rendered, bool alternate = false);

}  // namespace trelline::text
