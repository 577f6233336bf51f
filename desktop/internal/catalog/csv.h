// A small CSV reader with the rules of the built-in station list: fields
// separated by ",", records ending at "\n" (a "\r" before it is accepted),
// fields holding ",", '"' or a line break enclosed in '"' with '"' doubled
// inside, a '"' inside an unquoted field refused, blank lines skipped.
// It can start at any byte offset and reports where the next record begins,
// so one row of a large text can be read without reading the rest.
//
// Internal to the catalog. One thread at a time; the text must outlive it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::catalog::csv {

class Reader {
 public:
  // Reads `text` from byte `offset` on. `fields` > 0 fixes the number of
  // fields every record must have; 0 takes it from the first record.
  explicit Reader(std::string_view text, size_t offset = 0, size_t fields = 0)
      : text_(text), pos_(offset), fields_(fields) {}

  // The next record, or nullopt at the end of the text. Errors (plain,
  // message only): "record on line N: wrong number of fields", "parse error
  // on line N, column C: bare \" in non-quoted-field", "parse error on line
  // N, column C: extraneous or missing \" in quoted-field". Lines count from
  // the reader's starting offset.
  base::Result<std::optional<std::vector<std::string>>> Read();

  // The byte offset right after the last record read (where the next one
  // begins, blank lines before it included).
  size_t Offset() const noexcept { return pos_; }

 private:
  base::Result<void> ReadField(std::vector<std::string>& record, bool& endOfRecord);
  base::Error ParseError(std::string_view what) const;

  std::string_view text_;
  size_t pos_;
  size_t fields_;
  size_t line_ = 1;       // line of the reading position, from 1
  size_t lineStart_ = 0;  // offset where that line begins
};

}  // namespace sonavel::catalog::csv
