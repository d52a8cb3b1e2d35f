// A strict reader of JSON text for the tests: it refuses anything that is not valid
// JSON, and gives the values by path.
//
//   test::Json j = test::Json::Parse(text);   // throws std::runtime_error when invalid
//   uint64_t pages = j["collection"]["file_pages"].Number();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace hs::test {

// Parses by recursive descent into a tree of nodes. Parse drives ParseValue, which calls itself
// for items and members; they share the position at by reference, and each step leaves it just
// behind what it consumed. A node's type_ tells which of text_, items_ and members_ carries its
// value, and the accessors check it before handing a value out. Numbers stay text until Number is
// called.
class Json {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  static Json Parse(const std::string& text) {
    size_t at = 0;
    Json j = ParseValue(text, at);
    SkipSpace(text, at);
    // ParseValue stops behind the first value, so this is what refuses "1 2" or a stray bracket at
    // the end.
    if (at != text.size()) throw std::runtime_error("JSON: text after the value");
    return j;
  }

  Type type() const { return type_; }
  // The member of an object; throws when there is none.
  const Json& operator[](const std::string& key) const {
    // Looking up before the type check is harmless: members_ is empty in a node that is not an
    // object.
    auto it = members_.find(key);
    if (type_ != Type::kObject || it == members_.end()) {
      throw std::runtime_error("JSON: no member " + key);
    }
    return it->second;
  }
  const Json& operator[](size_t i) const {
    if (type_ != Type::kArray || i >= items_.size()) throw std::runtime_error("JSON: no item");
    return items_[i];
  }
  // Gives false, without throwing, for a node that is not an object.
  bool Has(const std::string& key) const { return members_.count(key) != 0; }
  // Items of an array or members of an object; for the other types members_ is empty, so the size
  // is 0.
  size_t size() const { return type_ == Type::kArray ? items_.size() : members_.size(); }
  int64_t Number() const {
    if (type_ != Type::kNumber) throw std::runtime_error("JSON: not a number");
    // Parsing sets no limit on digits. A number outside int64_t gets through Parse and makes stoll
    // throw std::out_of_range here, which is not a std::runtime_error.
    return std::stoll(text_);
  }
  const std::string& String() const {
    if (type_ != Type::kString) throw std::runtime_error("JSON: not a string");
    return text_;
  }
  bool Bool() const {
    if (type_ != Type::kBool) throw std::runtime_error("JSON: not a boolean");
    // text_ holds the literal word for booleans, so comparing it is enough.
    return text_ == "true";
  }

 private:
  static void SkipSpace(const std::string& t, size_t& at) {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\n' || t[at] == '\t' || t[at] == '\r')) ++at;
  }
  // Skips space before the character it wants, and treats the end of the text like a wrong
  // character.
  static void Expect(const std::string& t, size_t& at, char c) {
    SkipSpace(t, at);
    if (at >= t.size() || t[at] != c) throw std::runtime_error(std::string("JSON: expected ") + c);
    ++at;
  }
  // Returns the decoded text with at behind the closing quote. Space is skipped only before the
  // opening quote; inside the string each byte counts.
  static std::string ParseString(const std::string& t, size_t& at) {
    Expect(t, at, '"');
    std::string s;
    while (true) {
      if (at >= t.size()) throw std::runtime_error("JSON: unterminated string");
      const char c = t[at++];
      if (c == '"') return s;
      // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
      // negative there and be refused as control characters. They are passed on unchanged.
      if (static_cast<unsigned char>(c) < 0x20) throw std::runtime_error("JSON: control character");
      if (c != '\\') {
        s += c;
        continue;
      }
      if (at >= t.size()) throw std::runtime_error("JSON: bad escape");
      const char e = t[at++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          s += e;
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u': {
          if (at + 4 > t.size()) throw std::runtime_error("JSON: bad \\u escape");
          const unsigned long code = std::stoul(t.substr(at, 4), nullptr, 16);
          at += 4;
          s += code < 0x80 ? static_cast<char>(code) : '?';
          break;
        }
        default:
          throw std::runtime_error("JSON: bad escape");
      }
    }
  }
  // Picks the kind of value by its first character. Each level of nesting is one more call, so the
  // depth of the text is the depth of the stack.
  static Json ParseValue(const std::string& t, size_t& at) {
    SkipSpace(t, at);
    if (at >= t.size()) throw std::runtime_error("JSON: no value");
    Json j;
    const char c = t[at];
    if (c == '{') {
      j.type_ = Type::kObject;
      ++at;
      SkipSpace(t, at);
      // The empty object is handled apart because the loop below starts by demanding a key. For
      // the same reason {"a":1,} is refused: after a comma a quote must follow.
      if (at < t.size() && t[at] == '}') {
        ++at;
        return j;
      }
      while (true) {
        const std::string key = ParseString(t, at);
        Expect(t, at, ':');
        // emplace would keep the first value and drop the second without a word, so a repeated key
        // is made an error.
        if (j.members_.count(key) != 0) throw std::runtime_error("JSON: duplicate key " + key);
        j.members_.emplace(key, ParseValue(t, at));
        SkipSpace(t, at);
        if (at < t.size() && t[at] == ',') {
          ++at;
          continue;
        }
        Expect(t, at, '}');
        return j;
      }
    }
    if (c == '[') {
      j.type_ = Type::kArray;
      ++at;
      SkipSpace(t, at);
      // As with objects, a comma must be followed by a value: in [1,] the closing bracket reaches
      // the number branch and is refused there.
      if (at < t.size() && t[at] == ']') {
        ++at;
        return j;
      }
      while (true) {
        j.items_.push_back(ParseValue(t, at));
        SkipSpace(t, at);
        if (at < t.size() && t[at] == ',') {
          ++at;
          continue;
        }
        Expect(t, at, ']');
        return j;
      }
    }
    if (c == '"') {
      j.type_ = Type::kString;
      j.text_ = ParseString(t, at);
      return j;
    }
    for (const char* word : {"true", "false", "null"}) {
      const std::string w = word;
      // compare stops at the end of the text, so a short remainder such as "tr" simply does not
      // match. For "trueish" the word matches and the caller then fails on "ish".
      if (t.compare(at, w.size(), w) == 0) {
        at += w.size();
        j.type_ = w == "null" ? Type::kNull : Type::kBool;
        j.text_ = w;
        return j;
      }
    }
    // A number: an optional minus, digits without a leading zero, no fraction or exponent
    // (the tool writes only integers).
    size_t end = at;
    if (end < t.size() && t[end] == '-') ++end;
    const size_t digits = end;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    // Refuses a lone minus and 007, and takes 0 and -0. Of 1.5 only the 1 is taken here; the
    // caller then fails on the point.
    if (end == digits || (t[digits] == '0' && end - digits > 1)) {
      throw std::runtime_error("JSON: bad value");
    }
    j.type_ = Type::kNumber;
    j.text_ = t.substr(at, end - at);
    at = end;
    return j;
  }

  // A node starts as null, so each branch of ParseValue must set its type.
  Type type_ = Type::kNull;
  // The decoded string, the digits of a number with their sign, or the word of a literal; empty
  // for arrays and objects.
  std::string text_;
  std::vector<Json> items_;
  std::map<std::string, Json> members_;
};

}  // namespace hs::test
