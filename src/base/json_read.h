// Reading JSON the way the service's clients expect. Every record the program reads (a request
// body, the board list the CLI prints) goes through these rules:
// - A member matches a field when their names are equal without regard to ASCII letter case.
// - The members that match a field are read in document order, each over what the ones before
//   it left, so that of two members for one field the later one counts, whatever the case of
//   either name.
// - A matching member of the wrong type fails the whole read, also one that a later member
//   would override.
// - Members that no field names are ignored, whatever they hold.
// What null means for a field (empty, absent, left as it is) is the record's own choice.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::json {

// One parsed JSON value. Unlike a map-based document it keeps every member of an object, in
// document order, duplicates included, so that the member rules above can be applied.
class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  bool isBool() const { return kind_ == Kind::boolean; }
  bool isString() const { return kind_ == Kind::string; }
  bool isArray() const { return kind_ == Kind::array; }
  bool isObject() const { return kind_ == Kind::object; }

  bool flag() const { return flag_; }                // a boolean's value
  const std::string& text() const { return text_; }  // a string's text
  const std::vector<Value>& items() const {
    return kids_;
  }                                                  // an array's entries or an
                                                     // object's members, in order
  const std::string& name() const { return name_; }  // a member's name (of an object's items)

 private:
  friend class Builder;
  Kind kind_ = Kind::null;
  bool flag_ = false;
  std::string text_;
  std::string name_;
  std::vector<Value> kids_;
};

// What becomes of bytes that are not UTF-8 inside strings, and of escaped lone surrogates
// ("\ud800"). Outside strings such bytes are a syntax error either way.
enum class BadText {
  refuse,  // the read fails
  repair,  // each bad byte, and each lone surrogate escape, reads as U+FFFD
  keep,    // bad bytes stay as they are (a lone surrogate escape still fails)
};

struct ReadOptions {
  BadText badText = BadText::refuse;
  // Only the first value counts and whatever follows it is not read; otherwise anything but
  // white space after the value fails the read.
  bool firstValueOnly = false;
  std::size_t maxDepth = 32;  // of nested arrays and objects
};

// The value of text, or nullopt when it is not JSON under the options.
std::optional<Value> parse(std::string_view text, const ReadOptions& options = {});

// One field of a record: its name, and what reads the value of one matching member (false for
// a value of the wrong type).
struct Field {
  std::string_view name;
  std::function<bool(const Value&)> read;
};

// Reads the members of object into fields by the rules above. False when object is not an
// object or a read fails.
bool readMembers(const Value& object, std::initializer_list<Field> fields);

}  // namespace tw::json
