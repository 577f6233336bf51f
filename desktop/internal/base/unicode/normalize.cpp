/*
 * Normalizes UTF-8 through ICU's shared normalizer objects and tells whether a text is already
 * normalized. Both public functions pick the normalizer by form and treat a null one as failure.
 * The converting one repairs invalid bytes first and falls back to the repaired text when ICU
 * fails, while the checking one answers false in both cases.
 */
#include "base/unicode/normalize.h"

#include <unicode/normalizer2.h>

#include "base/unicode/icu_sink.h"
#include "base/utf8.h"

namespace sonavel::base::unicode {

namespace {

// ICU's normalizer singletons live for the whole process; they are only null
// when ICU's data is missing, which the build rules out.
const icu::Normalizer2* Instance(Form form) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::kNFC:
      n = icu::Normalizer2::getNFCInstance(st);
      break;
    case Form::kNFD:
      n = icu::Normalizer2::getNFDInstance(st);
      break;
    case Form::kNFKC:
      n = icu::Normalizer2::getNFKCInstance(st);
      break;
    case Form::kNFKD:
      n = icu::Normalizer2::getNFKDInstance(st);
      break;
  }
  // A value outside the four forms leaves `n` null with a success status, so callers must test the
  // pointer.
  return U_SUCCESS(st) ? n : nullptr;
}

icu::StringPiece Piece(std::string_view s) {
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

}  // namespace

std::string Normalize(std::string_view s, Form form) {
  std::string valid = utf8::Valid(s) ? std::string(s) : utf8::ToValid(s);
  const icu::Normalizer2* n = Instance(form);
  if (!n) return valid;
  UErrorCode st = U_ZERO_ERROR;
  // Text already in the form skips the second pass. A failed check falls through to the full
  // conversion.
  if (n->isNormalizedUTF8(Piece(valid), st) && U_SUCCESS(st)) return valid;
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU calls do nothing when handed a failing status, so an error from the check must be cleared
  // first.
  st = U_ZERO_ERROR;
  n->normalizeUTF8(0, Piece(valid), sink, nullptr, st);
  if (U_FAILURE(st)) return valid;
  return out;
}

bool IsNormalized(std::string_view s, Form form) {
  if (!utf8::Valid(s)) return false;
  const icu::Normalizer2* n = Instance(form);
  if (!n) return false;
  UErrorCode st = U_ZERO_ERROR;
  bool ok = n->isNormalizedUTF8(Piece(s), st);
  return U_SUCCESS(st) && ok;
}

}  // namespace sonavel::base::unicode
