#pragma once
// The one error type of every command and internal operation, and Result<T>.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace bc {

class AppError {
public:
  // Declaration order is part of the contract (debug form, tests).
  enum class Kind { Db, Migrate, Io, Validation, Crypto, Json, NotFound, Ssh, Net };

  static AppError db(std::string m) { return {Kind::Db, std::move(m)}; }
  static AppError migrate(std::string m) { return {Kind::Migrate, std::move(m)}; }
  static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AppError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static AppError crypto(std::string m) { return {Kind::Crypto, std::move(m)}; }
  static AppError json(std::string m) { return {Kind::Json, std::move(m)}; }
  // `entity` is a fixed word such as "connection" or "credential".
  static AppError not_found(std::string_view entity) { return {Kind::NotFound, std::string(entity)}; }
  static AppError ssh(std::string m) { return {Kind::Ssh, std::move(m)}; }
  static AppError net(std::string m) { return {Kind::Net, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The payload: the wrapped error's text, the message, or the entity word.
  const std::string& detail() const { return detail_; }
  // The text the user interface receives.
  std::string display() const;
  // Variant name and payload, e.g. Validation("Host is required").
  std::string debug() const;

  bool operator==(const AppError&) const = default;

private:
  AppError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = Result<void>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace bc

// Propagate an error from an expression returning Result<...>; yields nothing.
#define BC_TRY_VOID(expr)                                            \
  do {                                                               \
    auto&& bc_try_r_ = (expr);                                       \
    if (!bc_try_r_) return ::bc::fail(std::move(bc_try_r_).error()); \
  } while (0)

// Evaluate a Result and bind its value to `var`, or return its error.
#define BC_TRY_CONCAT_(a, b) a##b
#define BC_TRY_NAME_(a, b) BC_TRY_CONCAT_(a, b)
#define BC_TRY(var, expr)                                                                                              \
  auto BC_TRY_NAME_(bc_try_tmp_, __LINE__) = (expr);                                                                   \
  if (!BC_TRY_NAME_(bc_try_tmp_, __LINE__)) return ::bc::fail(std::move(BC_TRY_NAME_(bc_try_tmp_, __LINE__)).error()); \
  var = std::move(*BC_TRY_NAME_(bc_try_tmp_, __LINE__))

// The same two for coroutines (asio::awaitable, ssh::Co): `expr` may hold a co_await, and the
// error leaves through co_return. The Result is held by value: a reference bound to what a
// co_await returned does not survive the coroutine's suspension in g++ 12.
#define BC_CO_TRY_VOID(expr)                                                  \
  do {                                                                        \
    auto bc_co_try_r_ = (expr);                                               \
    if (!bc_co_try_r_) co_return ::bc::fail(std::move(bc_co_try_r_).error()); \
  } while (0)

#define BC_CO_TRY(var, expr)                                                         \
  auto BC_TRY_NAME_(bc_co_try_tmp_, __LINE__) = (expr);                              \
  if (!BC_TRY_NAME_(bc_co_try_tmp_, __LINE__))                                       \
    co_return ::bc::fail(std::move(BC_TRY_NAME_(bc_co_try_tmp_, __LINE__)).error()); \
  var = std::move(*BC_TRY_NAME_(bc_co_try_tmp_, __LINE__))
