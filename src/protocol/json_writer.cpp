#include "protocol/json_writer.h"

#include <charconv>
#include <cstring>

#include "protocol/utf8_scan.h"

namespace palix::protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of a byte below 0x20, '"' or '\\'; 0 where the byte is written as is.
struct EscapeTable {
  char short_form[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) short_form[c] = 'u';
    short_form['\b'] = 'b';
    short_form['\t'] = 't';
    short_form['\n'] = 'n';
    short_form['\f'] = 'f';
    short_form['\r'] = 'r';
    short_form['"'] = '"';
    short_form['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // One growth for the common case of text that needs few escapes.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = utf8_scan::plain_ascii_run(p + i, n - i);
    if (run) {
      out.append(text.data() + i, run);
      i += run;
      if (i >= n) break;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      char e = kEscapes.short_form[c];
      if (e == 'u') {
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(buf, 6);
      } else {
        char buf[2] = {'\\', e};
        out.append(buf, 2);
      }
      ++i;
      continue;
    }
    size_t bad = 0;
    size_t len = utf8_scan::sequence_length(p + i, n - i, bad);
    if (len) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  out.push_back('"');
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}

void JsonWriter::value(std::string_view text) {
  separate();
  append_json_string(out_, text);
  need_comma_ = true;
}

void JsonWriter::value(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::write_unsigned(uint64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void JsonWriter::write_signed(int64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void JsonWriter::raw_value(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
}

void JsonWriter::open(char c) {
  separate();
  out_.push_back(c);
  need_comma_ = false;
}

void JsonWriter::close(char c) {
  out_.push_back(c);
  need_comma_ = true;
}

}  // namespace palix::protocol
