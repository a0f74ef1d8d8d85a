#pragma once

// JSON text for strings that may hold bytes that are not UTF-8 (file names on Linux are bytes).
// Such a byte b is written as the lone surrogate escape \udcXX (0xdc00 + b); a reader that maps
// those escapes back to bytes (the page bridge's decoder) gets the very same bytes again.

#include <string>
#include <string_view>
#include <vector>

#include "desktop_client/util/json.hpp"
#include "desktop_client/util/text.hpp"

namespace desktop_client::util {

// Appends bytes as a quoted JSON string: valid UTF-8 as itself, '"', '\\' and control
// characters escaped, U+2028/U+2029 escaped (the text may be evaluated as a script), every
// byte that is not part of a valid UTF-8 sequence as \udc80..\udcff.
void append_json_string(std::string& out, std::string_view bytes);
std::string json_string(std::string_view bytes);
// The same without the quotes: the inside of a string, for texts made of parts. Parts must not
// split a UTF-8 sequence (a part ending in a separator never does).
void append_json_chars(std::string& out, std::string_view bytes);

// Compact JSON text of a value, with strings written by append_json_string. Numbers as the
// JSON library writes them; a number that is not finite becomes null.
void append_json_text(std::string& out, const Json& value);
std::string json_text(const Json& value);

// A JSON value told as it is made: containers opened and closed, member names and complete
// values in between. A big answer is written this way so that it can leave in parts while
// the rest is still being made (the page bridge cuts it into pieces as it goes).
class JsonWriter {
 public:
  virtual ~JsonWriter() = default;
  virtual void begin_object() = 0;
  virtual void begin_array() = 0;
  virtual void end() = 0;  // closes the innermost open container
  // The name of the next member of the object being written, as JSON text (quoted).
  virtual void key(std::string_view json) = 0;
  // The next value: the caller appends its complete JSON text to the string answered, then
  // calls value_done(). Writing straight into the writer's text saves a copy per record.
  virtual std::string& value_text() = 0;
  virtual void value_done() = 0;

  void value(std::string_view json) {
    value_text().append(json);
    value_done();
  }
  void string(std::string_view bytes) {
    append_json_string(value_text(), bytes);
    value_done();
  }
  // The next value is the record {"name": name, "path": prefix + name, "type": "file"} (the
  // bulk of a folder tree): a writer may carry it in a shorter form. prefix and name are
  // bytes, as for append_json_string; prefix ends with a path separator.
  virtual void file_record(std::string_view prefix, std::string_view name);
};

// Writes the compact JSON text of what it is told to out.
class JsonTextWriter : public JsonWriter {
 public:
  explicit JsonTextWriter(std::string& out) : out_(out) {}
  void begin_object() override { open('{'); }
  void begin_array() override { open('['); }
  void end() override;
  void key(std::string_view json) override;
  std::string& value_text() override {
    separate();
    return out_;
  }
  void value_done() override {}

 private:
  void open(char bracket);
  void separate();

  std::string& out_;
  std::vector<char> closing_;  // of the open containers, innermost last
  bool empty_ = true;          // nothing written yet in the innermost container
  bool after_key_ = false;
};

}  // namespace desktop_client::util
