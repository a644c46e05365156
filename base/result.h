// Error values and results handed back across the whole program.
//
// An Error is either empty (success) or carries a text and an identity: it is true when
// something failed (`if (error)` or `if (error.failed())`). A Result is the opposite way
// round, true when it holds a value (`if (!result)` or `if (!result.ok())`). Both are
// [[nodiscard]], so a call whose outcome is dropped does not compile. Two Errors
// compare equal only when they are the same value (copies of one another), never by
// text, so a distinguished error such as errNoEntry is recognised by identity.
// An Error may also carry a typed detail record (for instance the fields of an error
// document from the certificate authority) that callers can look into with detail<T>().
#pragma once

#include <any>
#include <cassert>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tolvex {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : impl_(std::make_shared<const Impl>(Impl{std::move(text), {}})) {}

  template <class Detail>
  static Error WithDetail(std::string text, Detail detail) {
    Error e;
    e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), std::any(std::move(detail))});
    return e;
  }

  bool failed() const { return impl_ != nullptr; }
  explicit operator bool() const { return failed(); }
  const std::string& text() const {
    static const std::string none;
    return impl_ ? impl_->text : none;
  }
  template <class Detail>
  const Detail* detail() const {
    return impl_ ? std::any_cast<Detail>(&impl_->detail) : nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::any detail;
  };
  std::shared_ptr<const Impl> impl_;
};

// A value or an Error (never an empty one).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) { assert(std::get<1>(v_)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tolvex
