// A writer of JSON text: objects and arrays nested as they are opened, two spaces of
// indent per level (short objects on one line), strings escaped.
//
//   JsonWriter j;
//   j.BeginObject();
//   j.Field("pages", 6);
//   j.Key("areas");
//   j.BeginArray();
//   ...
//   j.EndArray();
//   j.EndObject();
//   std::string text = j.Text();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hs::inspect {

// The length of the well-formed UTF-8 sequence of one character that starts at s[at], or
// 0 when the bytes there are none (file names need not be UTF-8). U+FFFE and U+FFFF,
// which are no characters of XML, count as none.
size_t Utf8Length(std::string_view s, size_t at);

class JsonWriter {
 public:
  void BeginObject() { Open('{', false); }
  // An object on one line, for the many small objects of a long array.
  void BeginShortObject() { Open('{', true); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('[', false); }
  void EndArray() { Close(']'); }
  // The key of the next value of the object being written.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Number(int64_t v);
  void Unsigned(uint64_t v);
  void Bool(bool v);

  void Field(std::string_view key, std::string_view s) {
    Key(key);
    String(s);
  }
  void Field(std::string_view key, const char* s) { Field(key, std::string_view(s)); }
  void Field(std::string_view key, const std::string& s) { Field(key, std::string_view(s)); }
  void Field(std::string_view key, int64_t v) {
    Key(key);
    Number(v);
  }
  void Field(std::string_view key, int32_t v) { Field(key, int64_t{v}); }
  void Field(std::string_view key, uint64_t v) {
    Key(key);
    Unsigned(v);
  }
  void Field(std::string_view key, uint32_t v) { Field(key, uint64_t{v}); }
  void Field(std::string_view key, bool v) {
    Key(key);
    Bool(v);
  }

  // The text written, with a final newline.
  std::string Text() const { return text_ + "\n"; }

 private:
  void Open(char bracket, bool one_line);
  void Close(char bracket);
  // Before a value: the comma and line break that separate it from the one before.
  void BeforeValue();
  void NewLine();
  void Quoted(std::string_view s);

  std::string text_;
  struct Level {
    bool has_items = false;  // whether it holds a value yet
    bool one_line = false;   // its values follow each other on one line
  };
  std::vector<Level> levels_;  // the levels open
  bool after_key_ = false;
};

}  // namespace hs::inspect
