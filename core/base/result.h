#pragma once
// The result type of every fallible function, and the small TRY macros that pass a failure up.
//
// GCC 12 gives us std::expected. The libFuzzer build uses clang 14, whose libstdc++ view hides
// <expected>, so that build alone gets a minimal stand-in with the same surface.

#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace zovodevado {
using std::expected;
using std::unexpected;
}  // namespace zovodevado
#else
#include <new>
#include <type_traits>
namespace zovodevado {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  expected() requires std::is_default_constructible_v<T> : has_(true) { new (&v_) T(); }
  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, expected>)
  expected(U&& v) : has_(true) {
    new (&v_) T(std::forward<U>(v));
  }
  template <class G>
  expected(unexpected<G> u) : has_(false) {
    new (&e_) E(std::move(u).error());
  }
  expected(const expected& o) : has_(o.has_) {
    if (has_) new (&v_) T(o.v_); else new (&e_) E(o.e_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (has_) new (&v_) T(std::move(o.v_)); else new (&e_) E(std::move(o.e_));
  }
  expected& operator=(expected o) {
    this->~expected();
    new (this) expected(std::move(o));
    return *this;
  }
  ~expected() {
    if (has_) v_.~T(); else e_.~E();
  }
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T&& operator*() && { return std::move(v_); }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  T& value() & { return v_; }
  const T& value() const& { return v_; }
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }
  template <class U>
  T value_or(U&& d) const& { return has_ ? v_ : static_cast<T>(std::forward<U>(d)); }

 private:
  bool has_;
  union {
    T v_;
    E e_;
  };
};

template <class E>
class expected<void, E> {
 public:
  expected() : has_(true) {}
  template <class G>
  expected(unexpected<G> u) : has_(false), e_(std::move(u).error()) {}
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void operator*() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  bool has_;
  E e_{};
};

}  // namespace zovodevado
#endif

#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)

// ZV_TRY(auto x, f());  declares x from the value of f(), or returns f()'s error.
#define ZV_TRY_IMPL(tmp, decl, expr, ret)                         \
  auto&& tmp = (expr);                                            \
  if (!tmp) ret ::zovodevado::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define ZV_TRY(decl, expr) ZV_TRY_IMPL(ZV_CONCAT(zv_try_, __LINE__), decl, expr, return)
#define ZV_CO_TRY(decl, expr) ZV_TRY_IMPL(ZV_CONCAT(zv_try_, __LINE__), decl, expr, co_return)

// ZV_CHECK(f());  returns f()'s error when it failed; the value, if any, is dropped.
#define ZV_CHECK_IMPL(tmp, expr, ret) \
  do {                                \
    auto&& tmp = (expr);              \
    if (!tmp) ret ::zovodevado::unexpected(std::move(tmp).error()); \
  } while (0)
#define ZV_CHECK(expr) ZV_CHECK_IMPL(ZV_CONCAT(zv_check_, __LINE__), expr, return)
#define ZV_CO_CHECK(expr) ZV_CHECK_IMPL(ZV_CONCAT(zv_check_, __LINE__), expr, co_return)
