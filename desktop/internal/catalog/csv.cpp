/*
 * Splits CSV text into records in a single forward pass. Read skips blank lines, calls ReadField
 * until a field ends the record, and checks the field count last. Both advance the shared cursor
 * pos_ and keep line_ and lineStart_ in step with it, because ParseError works out its line and
 * column from all three.
 */
#include "catalog/csv.h"

#include <fmt/format.h>

namespace sonavel::catalog::csv {

base::Error Reader::ParseError(std::string_view what) const {
  return base::Error::New(
      fmt::format("parse error on line {}, column {}: {}", line_, pos_ - lineStart_ + 1, what));
}

// Reads one field at pos_ and leaves pos_ after its separator. Sets
// `endOfRecord` when the field ended its record (a line feed or the end).
base::Result<void> Reader::ReadField(std::vector<std::string>& record, bool& endOfRecord) {
  std::string field;
  if (pos_ < text_.size() && text_[pos_] == '"') {
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) return ParseError("extraneous or missing \" in quoted-field");
      char c = text_[pos_];
      if (c == '"') {
        // A closing quote that is the last byte of the text is treated as if a line feed followed,
        // so the field and its record end there without an error.
        char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\n';
        if (next == '"') {
          field += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;
        if (next == ',') {
          ++pos_;
          break;
        }
        bool crlf = next == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n';
        if (crlf) ++pos_;
        if (next == '\n' || crlf) {
          if (pos_ < text_.size()) ++pos_;
          ++line_;
          lineStart_ = pos_;
          endOfRecord = true;
          break;
        }
        return ParseError("extraneous or missing \" in quoted-field");
      }
      if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
        // Only the "\r" is skipped here; the next turn appends the "\n" and counts the line.
        ++pos_;
        continue;  // a quoted line break is read as "\n"
      }
      if (c == '\n') {
        ++line_;
        lineStart_ = pos_ + 1;
      }
      field += c;
      ++pos_;
    }
  } else {
    size_t end = text_.find_first_of(",\n", pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view raw = text_.substr(pos_, end - pos_);
    bool lineEnd = end == text_.size() || text_[end] == '\n';
    // A "\r" belongs to the line ending only directly before the line feed or the end of the text;
    // in "a\r,b" it stays in the field.
    if (lineEnd && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (size_t q = raw.find('"'); q != std::string_view::npos) {
      // Moves to the stray quote so that the reported column points at it.
      pos_ += q;
      return ParseError("bare \" in non-quoted-field");
    }
    field.assign(raw);
    pos_ = end == text_.size() ? end : end + 1;
    if (lineEnd) {
      ++line_;
      lineStart_ = pos_;
      endOfRecord = true;
    }
  }
  record.push_back(std::move(field));
  if (!endOfRecord && pos_ >= text_.size()) {
    record.emplace_back();  // a "," right before the end starts an empty last field
    endOfRecord = true;
  }
  return base::Ok();
}

base::Result<std::optional<std::vector<std::string>>> Reader::Read() {
  // Blank lines are skipped.
  for (;;) {
    if (pos_ >= text_.size()) return std::optional<std::vector<std::string>>();
    if (text_[pos_] == '\n') {
      ++pos_;
    } else if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      break;
    }
    ++line_;
    lineStart_ = pos_;
  }
  size_t startLine = line_;
  std::vector<std::string> record;
  bool end = false;
  while (!end) SONAVEL_RETURN_IF_ERROR(ReadField(record, end));
  if (fields_ == 0) fields_ = record.size();
  // pos_ is already past the record here, so a further Read goes on with the following one.
  if (record.size() != fields_) {
    return base::Error::New(fmt::format("record on line {}: wrong number of fields", startLine));
  }
  return std::optional<std::vector<std::string>>(std::move(record));
}

}  // namespace sonavel::catalog::csv
