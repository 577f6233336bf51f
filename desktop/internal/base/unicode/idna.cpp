/*
 * Converts domain names to ASCII or Unicode form with ICU's UTS #46 processing. Both public
 * functions go through Convert, which takes a shared ICU object for the options, collects the
 * output in a string and turns the remaining faults into an IDNAError. Three options act before
 * the call as ICU flags; the hyphen and length options act after it, by masking reported fault
 * bits.
 */
#include "base/unicode/idna.h"

#include <unicode/idna.h>

#include <array>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/unicode/icu_sink.h"
#include "base/utf8.h"

namespace sonavel::base::unicode {

namespace {

struct ErrorName {
  uint32_t bit;
  const char* name;
};

// The order here is the order of names in IDNAError::Errors. A fault bit without an entry would
// still fail the conversion, but add no name.
constexpr ErrorName kErrorNames[] = {
    {UIDNA_ERROR_EMPTY_LABEL, "empty label"},
    {UIDNA_ERROR_LABEL_TOO_LONG, "label too long"},
    {UIDNA_ERROR_DOMAIN_NAME_TOO_LONG, "domain name too long"},
    {UIDNA_ERROR_LEADING_HYPHEN, "leading hyphen"},
    {UIDNA_ERROR_TRAILING_HYPHEN, "trailing hyphen"},
    {UIDNA_ERROR_HYPHEN_3_4, "hyphens in 3rd and 4th position"},
    {UIDNA_ERROR_LEADING_COMBINING_MARK, "leading combining mark"},
    {UIDNA_ERROR_DISALLOWED, "disallowed"},
    {UIDNA_ERROR_PUNYCODE, "punycode"},
    {UIDNA_ERROR_LABEL_HAS_DOT, "label has dot"},
    {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid ACE label"},
    {UIDNA_ERROR_BIDI, "bidi"},
    {UIDNA_ERROR_CONTEXTJ, "contextj"},
    {UIDNA_ERROR_CONTEXTO_PUNCTUATION, "contexto punctuation"},
    {UIDNA_ERROR_CONTEXTO_DIGITS, "contexto digits"},
};

// Faults the options switch off are masked after the fact: ICU always
// reports hyphen and length faults.
uint32_t IgnoredErrors(const IDNAOptions& o) {
  // With the default options only the three length bits are masked, so "a..b" passes despite its
  // empty label while "-a" is refused.
  uint32_t m = 0;
  if (!o.checkHyphens) {
    m |= UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  }
  if (!o.verifyDNSLength) {
    m |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  }
  return m;
}

// One shared ICU instance per combination of the three options ICU takes.
const icu::IDNA* Instance(const IDNAOptions& o) {
  static std::array<std::unique_ptr<icu::IDNA>, 8> instances;
  static std::array<std::once_flag, 8> once;
  // The defaults give 1 + 2 + 4 = 7. The hyphen and length options stay out of the key because
  // they do not change the ICU object.
  size_t key = (o.useSTD3Rules ? 1 : 0) | (o.checkJoiners ? 2 : 0) | (o.checkBidi ? 4 : 0);
  // Concurrent first callers with the same key wait for one creation. A failed creation also
  // counts as done: the slot stays null and is not tried again.
  std::call_once(once[key], [&] {
    uint32_t flags = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    if (o.useSTD3Rules) flags |= UIDNA_USE_STD3_RULES;
    if (o.checkJoiners) flags |= UIDNA_CHECK_CONTEXTJ;
    if (o.checkBidi) flags |= UIDNA_CHECK_BIDI;
    UErrorCode st = U_ZERO_ERROR;
    instances[key].reset(icu::IDNA::createUTS46Instance(flags, st));
    if (U_FAILURE(st)) instances[key].reset();
  });
  return instances[key].get();
}

// Reports every failure as an IDNAError, including a missing ICU instance, so callers have one
// error type to handle.
Result<std::string> Convert(std::string_view domain, const IDNAOptions& opts, bool toASCII) {
  const icu::IDNA* idna = Instance(opts);
  IDNAError fail{std::string(domain), {}, {}};
  if (!idna) {
    fail.Errors.push_back("ICU data missing");
    return Error::Of(std::move(fail));
  }
  std::string out;
  // The sink keeps a pointer to `out` and appends to it, so `out` must outlive it.
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode st = U_ZERO_ERROR;
  icu::StringPiece in(domain.data(), static_cast<int32_t>(domain.size()));
  if (toASCII) {
    idna->nameToASCII_UTF8(in, sink, info, st);
  } else {
    idna->nameToUnicodeUTF8(in, sink, info, st);
  }
  // ICU reports on two channels: `info` holds faults in the name, `st` a failure of the call
  // itself. Success needs both to be clear.
  uint32_t errors = info.getErrors() & ~IgnoredErrors(opts);
  if (U_SUCCESS(st) && errors == 0) {
    // ICU maps invalid UTF-8 to U+FFFD, which is disallowed, so `out` is valid here.
    return out;
  }
  fail.Output = std::move(out);
  if (U_FAILURE(st)) fail.Errors.push_back(u_errorName(st));
  // Several bits can be set at once, and each one adds its own name.
  for (const ErrorName& e : kErrorNames) {
    if (errors & e.bit) fail.Errors.push_back(e.name);
  }
  return Error::Of(std::move(fail));
}

}  // namespace

std::string IDNAError::Text() const {
  std::string t = fmt::format("{} {}:", ErrIDNA.Text(), Q(Input));
  // The first fault follows a space and later ones a comma, as in "...: disallowed, bidi".
  for (size_t i = 0; i < Errors.size(); ++i) t += (i ? ", " : " ") + Errors[i];
  return t;
}

Result<std::string> ToASCII(std::string_view domain, const IDNAOptions& opts) {
  return Convert(domain, opts, true);
}

Result<std::string> ToUnicode(std::string_view domain, const IDNAOptions& opts) {
  return Convert(domain, opts, false);
}

}  // namespace sonavel::base::unicode
