/*
 * Builds JSON text by appending to one string, with a stack of open levels deciding the
 * punctuation. Each value first passes through BeforeValue, which writes the comma and line break
 * due, except right after a key, which has already written them. Opening pushes a level and
 * closing pops one, so the calls must pair up, and in an object a key must come before each value.
 */
#include "inspect/json.h"

#include <cstdio>

namespace hs::inspect {

// Requires at < s.size(), since the first byte is read before the length is checked.
size_t Utf8Length(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char b = byte(0);
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (b < 0x80) return 1;
  // Lead bytes 0x80 to 0xC1 end in the last branch: they are continuation bytes or would start an
  // overlong form.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + n > s.size() || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  if (b == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
  return n;
}

void JsonWriter::NewLine() {
  text_ += '\n';
  text_.append(2 * levels_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_items) text_ += ',';
  if (level.one_line) {
    if (level.has_items) text_ += ' ';
  } else {
    NewLine();
  }
  level.has_items = true;
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  Quoted(key);
  text_ += ": ";
  after_key_ = true;
}

void JsonWriter::Open(char bracket, bool one_line) {
  BeforeValue();
  text_ += bracket;
  // A level inside a one-line level is one-line too, or its line breaks would split the outer
  // line.
  levels_.push_back(Level{false, one_line || (!levels_.empty() && levels_.back().one_line)});
}

void JsonWriter::Close(char bracket) {
  const Level level = levels_.back();
  levels_.pop_back();
  // The level is popped first, so the bracket lines up with the line that opened it; an empty
  // level closes at once, as {}.
  if (level.has_items && !level.one_line) NewLine();
  text_ += bracket;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  Quoted(s);
}

void JsonWriter::Quoted(std::string_view s) {
  text_ += '"';
  for (size_t at = 0; at < s.size(); ++at) {
    const char c = s[at];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A character of UTF-8 text as it stands; any other byte as the code point of the
      // same number, so that the text stays valid JSON.
      const size_t n = Utf8Length(s, at);
      if (n != 0) {
        text_.append(s.substr(at, n));
        // The loop's own ++at steps over the last byte: for C3 A9, n is 2 and at moves by 1 here.
        at += n - 1;
        continue;
      }
    }
    switch (c) {
      case '"':
        text_ += "\\\"";
        break;
      case '\\':
        text_ += "\\\\";
        break;
      case '\n':
        text_ += "\\n";
        break;
      case '\t':
        text_ += "\\t";
        break;
      case '\r':
        text_ += "\\r";
        break;
      default:
        // Control characters, and bytes that are not UTF-8 text.
        if (u < 0x20 || u >= 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", u);
          text_ += escape;
        } else {
          text_ += c;
        }
    }
  }
  text_ += '"';
}

void JsonWriter::Number(int64_t v) {
  BeforeValue();
  text_ += std::to_string(v);
}

void JsonWriter::Unsigned(uint64_t v) {
  BeforeValue();
  text_ += std::to_string(v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  text_ += v ? "true" : "false";
}

}  // namespace hs::inspect
