/*
 * Keeps header fields in a plain vector searched front to back, formats request errors, and wraps
 * an exchange as a readable body. Body forwards reads to the exchange it owns, and its state is
 * two members: `closed_` makes reads fail, while a null `x_` with `closed_` false stands for an
 * empty body. ReadAll is a loop over Read, so both share those rules. Close finishes the exchange
 * before releasing it, and the destructor and move assignment go through Close as well.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/http/internal.h"
#include "base/http/message.h"

namespace sonavel::base::http {
namespace {

// The size test comes first because `std::equal` takes b's length on trust. The casts keep bytes
// from 0x80 up from reaching `tolower` as negative values, which is undefined.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const HeaderField& f) { return EqualFoldASCII(f.name, name); });
  if (it == fields_.end()) {
    Add(std::move(name), std::move(value));
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  auto first = it - fields_.begin();
  // `name` was moved from above, so the comparison uses the stored copy. The view stays valid
  // because `remove_if` starts one past this field and never shifts it. With A:1, B:2, a:3,
  // setting A to 9 leaves A:9, B:2.
  std::string_view n = fields_[first].name;
  auto rest = std::remove_if(fields_.begin() + first + 1, fields_.end(),
                             [&](const HeaderField& f) { return EqualFoldASCII(f.name, n); });
  fields_.erase(rest, fields_.end());
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualFoldASCII(f.name, name); });
}

// An absent field and a field with an empty value both give ""; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) return f.value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return EqualFoldASCII(f.name, name); });
}

std::string SysErrno::Text() const {
  char buf[128];
  return strerror_r(Errno, buf, sizeof buf);
}

Error RequestError(std::string_view method, std::string_view address, const Error& cause) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  // The address is quoted without escapes, as the scrubber's request-line
  // pattern expects; request URLs hold no quote or control characters.
  return Errorf("{} \"{}\": {}", op, address, cause);
}

// ---- Body ----

Body::Body() = default;
Body::Body(std::unique_ptr<internal::Exchange> x) : x_(std::move(x)) {}
Body::~Body() { Close(); }
// The source is left with a null `x_`, so destroying it finishes nothing.
Body::Body(Body&& o) noexcept : x_(std::move(o.x_)), closed_(o.closed_) {}
Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    // Finishes the exchange held so far before it is replaced.
    Close();
    x_ = std::move(o.x_);
    closed_ = o.closed_;
  }
  return *this;
}

Result<size_t> Body::Read(std::span<char> out) {
  if (closed_) return ErrBodyClosed;
  if (!x_) return size_t{0};
  return x_->Read(out);
}

Result<std::string> Body::ReadAll(int64_t limit) {
  if (closed_) return ErrBodyClosed;
  std::string all;
  if (!x_) return all;
  // A declared length within the limit proves nothing here; the loop still counts what arrives.
  if (limit > 0 && x_->DeclaredLength() > limit) {
    return Errorf("{}: declared {} bytes, limit {}", ErrBodyTooLarge, x_->DeclaredLength(), limit);
  }
  char chunk[64 * 1024];
  for (;;) {
    std::span<char> want(chunk);
    if (limit > 0) {
      // Never more than one byte past the limit: that byte tells.
      auto left = static_cast<uint64_t>(limit) + 1 - all.size();
      if (left < want.size()) want = want.first(static_cast<size_t>(left));
    }
    SONAVEL_ASSIGN_OR_RETURN(size_t n, Read(want));
    if (n == 0) return all;
    all.append(chunk, n);
    if (limit > 0 && static_cast<int64_t>(all.size()) > limit) {
      return Errorf("{}: limit {}", ErrBodyTooLarge, limit);
    }
  }
}

Result<bool> Body::Stream(const std::function<Flow(std::string_view)>& fn) {
  if (closed_) return ErrBodyClosed;
  // An empty body ends at once, without a call to `fn`.
  if (!x_) return true;
  return x_->Stream(fn);
}

size_t Body::Buffered() const noexcept { return x_ ? x_->Buffered() : 0; }

void Body::Close() {
  closed_ = true;
  // `x_` is null after the first call, so closing again does nothing.
  if (x_) {
    x_->Finish();
    x_.reset();
  }
}

}  // namespace sonavel::base::http
