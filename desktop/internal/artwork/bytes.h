// Image bytes shared without copying.
//
// Covers and logos travel from the fetcher through caches, the chain and
// every frame's `Image` to the UI; all of them hold the same immutable
// buffer.
//
//   artwork::Bytes b(std::move(body));
//   image::Decode(b.Span());
//
// Thread safety: immutable; copy and read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sonavel::artwork {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data)
      : p_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data))) {}

  std::string_view View() const { return p_ ? std::string_view(*p_) : std::string_view(); }
  std::span<const uint8_t> Span() const {
    auto v = View();
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
  }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  // Equal contents (the same buffer compares equal at once).
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.p_ == b.p_ || a.View() == b.View();
  }

 private:
  std::shared_ptr<const std::string> p_;
};

}  // namespace sonavel::artwork
